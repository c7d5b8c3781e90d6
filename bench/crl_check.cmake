# The CRL checker's full check of one certificate against a cached
# 100,000-entry CRL, cold and warm, against OpenSSL's d2i_X509_CRL,
# X509_CRL_verify and X509_CRL_get0_by_serial on the same CRL.
find_package(OpenSSL REQUIRED)
vesk_bench(crl_check vesk vesk_os vesk_testing OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_crl_check PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
target_compile_options(bench_crl_check PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_crl_check veskalg)
