find_package(OpenSSL REQUIRED)
vesk_bench(random vesk_base OpenSSL::Crypto)
