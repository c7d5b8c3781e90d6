# The PKCS#11 module's C_Sign: a soft EID's key beside SoftHSM2 with the
# same key imported.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_SIGN_P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
vesk_bench(pkcs11_sign vesk vesk_testing PkgConfig::BENCH_SIGN_P11KIT ${CMAKE_DL_LIBS})
target_compile_definitions(bench_pkcs11_sign PRIVATE VESK_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  VESK_TESTROOT="$<TARGET_FILE:vesk-testroot>")
add_dependencies(bench_pkcs11_sign vesksm vesk-testroot)
