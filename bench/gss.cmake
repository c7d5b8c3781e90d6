# wrap+unwrap through libveskgss.so.1 beside the session mechanism's own
# wrap/unwrap, on contexts between the same named credentials.
find_package(OpenSSL REQUIRED)
vesk_bench(gss veskgss vesk vesk_os vesk_testing OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_gss PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
target_compile_options(bench_gss PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_gss veskalg)
