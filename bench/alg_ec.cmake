find_package(OpenSSL REQUIRED)
vesk_bench(alg_ec vesk OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_alg_ec PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
add_dependencies(bench_alg_ec veskalg)
