find_package(OpenSSL REQUIRED)
vesk_bench(capi veskcapi OpenSSL::Crypto)
target_compile_definitions(bench_capi PRIVATE VESK_CAPI_SOFT="$<TARGET_FILE:capi_soft>")
add_dependencies(bench_capi capi_soft)
