# TLS handshakes through the SSL facade, the libssl engine and the TLS
# handlers beside two OpenSSL sessions over memory BIOs, same key and suite.
find_package(OpenSSL REQUIRED)
vesk_bench(tls vesk OpenSSL::SSL OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_tls PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
add_dependencies(bench_tls veskalg)
