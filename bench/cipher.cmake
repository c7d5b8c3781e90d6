find_package(OpenSSL REQUIRED)
vesk_bench(cipher veskalg_crypto OpenSSL::Crypto)
