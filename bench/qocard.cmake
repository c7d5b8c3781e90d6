# The card server program: get_reader_count through qocard beside the same
# call on an in-process card server, and the cold start of a card server
# through vesksm.
vesk_bench(qocard vesk vesk_os)
target_compile_definitions(bench_qocard PRIVATE VESK_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(bench_qocard qocard vesksm)
