find_package(OpenSSL REQUIRED)
vesk_bench(hash veskalg_crypto OpenSSL::Crypto)
