# CSP card keys: a SHA-256 signature through the CryptoAPI host and kvcsp on
# a soft EID with the signature PIN given, beside libcrypto signing with the
# same key in-process; a decryption the decrypt cache answers beside one the
# card makes (the card key's unwrap); vesksm and qocard as a caller finds them.
find_package(OpenSSL REQUIRED)
vesk_bench(csp_sign vesk veskcapi vesk_os OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_csp_sign PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>"
  VESK_CAPI_SOFT="$<TARGET_FILE:capi_soft>" VESK_KVCSP="$<TARGET_FILE:kvcsp>" VESK_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(bench_csp_sign veskalg capi_soft kvcsp vesksm qocard)
