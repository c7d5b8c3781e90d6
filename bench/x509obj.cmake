# Signed X.509 objects: certificate decoding and verification against
# OpenSSL's d2i_X509 and X509_verify, and a 100,000-entry CRL's decoding and
# serial lookups against d2i_X509_CRL and X509_CRL_get0_by_serial.
find_package(OpenSSL REQUIRED)
vesk_bench(x509obj vesk OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_x509obj PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
# The library classes behind the interfaces are not exported; keep the
# compiler from guessing them as call targets.
target_compile_options(bench_x509obj PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_x509obj veskalg)
