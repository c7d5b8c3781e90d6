# Signed data: signing and verifying 1 KiB and 1 MiB with one RSA-2048 key,
# SHA-256 and signed attributes, against OpenSSL's CMS_sign and CMS_verify.
find_package(OpenSSL REQUIRED)
vesk_bench(cms vesk OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_cms PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
target_compile_options(bench_cms PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_cms veskalg)
