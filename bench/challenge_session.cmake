# A whole challenge session with a soft EID against the scripted TLS server
# beside openssl cms -sign, xmlsec1 --sign and curl doing the same exchange.
vesk_bench(challenge_session kvapp_session vesk_ui_script vesk vesk_os vesk_testing ${CMAKE_DL_LIBS})
target_compile_definitions(bench_challenge_session PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>"
  VESK_TESTROOT="$<TARGET_FILE:vesk-testroot>")
target_compile_options(bench_challenge_session PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_challenge_session veskalg vesk-testroot)
