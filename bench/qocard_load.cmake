# One card server under load: signatures per second through qocard for one
# client and a hundred client processes beside the same signature in-process,
# and eight threads over two readers beside eight on one reader.
vesk_bench(qocard_load vesk_pkcs15 vesk_cardserver vesk_cardsim vesk_pcsc vesk_testing)
target_compile_definitions(bench_qocard_load PRIVATE VESK_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  VESK_TESTROOT="$<TARGET_FILE:vesk-testroot>")
add_dependencies(bench_qocard_load qocard vesksm vesk-testroot)
