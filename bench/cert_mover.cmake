# Certificate mover: one move of a two-certificate card's credentials into
# "MY" beside the openssl CLI taking both SHA-1 fingerprints and a copy of
# the same two files.
find_package(OpenSSL REQUIRED)
vesk_bench(cert_mover kvapp_certmove vesk ${CMAKE_DL_LIBS})
target_compile_definitions(bench_cert_mover PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
target_compile_options(bench_cert_mover PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_cert_mover veskalg)
