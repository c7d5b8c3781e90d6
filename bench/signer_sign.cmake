# The signing control's signature of 1, 10 and 16 MiB documents through the
# CryptoAPI host and the software provider, beside `openssl cms -sign` with
# the same key file.
vesk_bench(signer_sign kvsigner_control ${CMAKE_DL_LIBS})
target_compile_definitions(bench_signer_sign PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>"
  VESK_CAPI_SOFT="$<TARGET_FILE:capi_soft>" VESK_CAPI_TOOL="$<TARGET_FILE:vesk-capi>")
add_dependencies(bench_signer_sign veskalg capi_soft vesk-capi)
