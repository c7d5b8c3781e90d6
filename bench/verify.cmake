# VeskVerifyCertificate (engine 1) on a three-level RSA-2048 chain, without
# revocation and with its CRLs cached, beside X509_verify_cert on the same
# objects.
find_package(OpenSSL REQUIRED)
vesk_bench(verify vesk vesk_os vesk_testing OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_verify PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
target_compile_options(bench_verify PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_verify veskalg)
