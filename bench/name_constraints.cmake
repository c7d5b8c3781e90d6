# The path verifier on a chain whose CA has 4,096 permitted subtrees and whose
# end entity has 4,096 names, beside X509_verify_cert on the same chain.
find_package(OpenSSL REQUIRED)
vesk_bench(name_constraints vesk vesk_os vesk_testing OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_name_constraints PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
target_compile_options(bench_name_constraints PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_name_constraints veskalg)
