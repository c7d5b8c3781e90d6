find_package(OpenSSL REQUIRED)
vesk_bench(rsa veskalg_crypto OpenSSL::Crypto)
