# CSP contexts: acquisition by certificate fingerprint over 1, 4 and 10 soft
# EID readers, with the fingerprint cache dropped before each (cold) and
# filled (warm), beside as many VeskOpenReader calls; vesksm and qocard as a
# caller finds them.
find_package(OpenSSL REQUIRED)
vesk_bench(csp_acquire kvcsp_globals OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_csp_acquire PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>"
  VESK_CAPI_SOFT="$<TARGET_FILE:capi_soft>" VESK_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(bench_csp_acquire veskalg capi_soft vesksm qocard)
