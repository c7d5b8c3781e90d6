# Authentication token protocol: wrap plus unwrap of 16 KiB messages on an
# established context beside OpenSSL doing triple-DES ECB and SHA-1 over the
# same bytes.
find_package(OpenSSL REQUIRED)
vesk_bench(auth_token vesk OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_auth_token PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
add_dependencies(bench_auth_token veskalg)
