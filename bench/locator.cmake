# The certificate locator building a three-level chain: cold through a
# private slapd (the test fixture's), warm from "CertificateCache"; no anchor.
find_package(OpenSSL REQUIRED)
vesk_bench(locator vesk vesk_os vesk_testing OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_locator PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>"
  VESK_TEST_BINDIR="${CMAKE_BINARY_DIR}/testbin")
target_compile_options(bench_locator PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_locator veskalg)
