# The challenge answer of a soft EID (PKCS#7, XML signature, its check) beside
# openssl cms -sign, xmlsec1 --sign and xmlsec1 --verify of the same inputs.
vesk_bench(response_signature kvapp_challenge vesk vesk_os vesk_testing ${CMAKE_DL_LIBS})
target_compile_definitions(bench_response_signature PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>"
  VESK_TESTROOT="$<TARGET_FILE:vesk-testroot>")
target_compile_options(bench_response_signature PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_response_signature veskalg vesk-testroot)
