# The PKCS#11 object token: C_FindObjects by class over 1,000 trusted
# certificates beside SoftHSM2 holding the same certificates.
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_OBJECTS_P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
vesk_bench(pkcs11_objects vesk vesk_os vesk_testing OpenSSL::Crypto PkgConfig::BENCH_OBJECTS_P11KIT ${CMAKE_DL_LIBS})
target_compile_definitions(bench_pkcs11_objects PRIVATE VESK_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  VESK_TESTROOT="$<TARGET_FILE:vesk-testroot>")
add_dependencies(bench_pkcs11_objects vesksm vesk-testroot)
