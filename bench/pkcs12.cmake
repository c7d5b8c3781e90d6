# PKCS#12: opening a file of one key and one certificate (2048 iterations)
# against OpenSSL's PKCS12_parse, and writing it again against PKCS12_create.
find_package(OpenSSL REQUIRED)
vesk_bench(pkcs12 vesk OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_pkcs12 PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
target_compile_options(bench_pkcs12 PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_pkcs12 veskalg)
