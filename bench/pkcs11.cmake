# The PKCS#11 module: C_GetSlotList per second with one vpcd reader of a
# private pcscd (through vesksm's qocard) beside opensc-pkcs11 on the same
# pcscd.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
vesk_bench(pkcs11 vesk vesk_cardsim vesk_testing PkgConfig::BENCH_P11KIT ${CMAKE_DL_LIBS})
target_compile_definitions(bench_pkcs11 PRIVATE VESK_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  VESK_TESTROOT="$<TARGET_FILE:vesk-testroot>")
add_dependencies(bench_pkcs11 qocard vesksm vesk-testroot)
