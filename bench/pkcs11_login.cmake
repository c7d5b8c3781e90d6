# The PKCS#11 module's start on a warm card: C_Initialize, C_OpenSession,
# C_Login and the first C_FindObjects on the MyEID with the standard PKCS#15
# card in a private pcscd's vpcd reader, beside opensc-pkcs11 with its file
# cache on.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_LOGIN_P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
vesk_bench(pkcs11_login vesk vesk_cardsim vesk_testing PkgConfig::BENCH_LOGIN_P11KIT ${CMAKE_DL_LIBS})
target_compile_definitions(bench_pkcs11_login PRIVATE VESK_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  VESK_TESTROOT="$<TARGET_FILE:vesk-testroot>")
add_dependencies(bench_pkcs11_login qocard vesksm vesk-testroot)
