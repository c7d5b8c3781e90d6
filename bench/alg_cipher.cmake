find_package(OpenSSL REQUIRED)
vesk_bench(alg_cipher vesk OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_alg_cipher PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
add_dependencies(bench_alg_cipher veskalg)
