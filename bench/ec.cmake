find_package(OpenSSL REQUIRED)
vesk_bench(ec veskalg_crypto OpenSSL::Crypto)
