# The certificate store against NSS's certificate database (libnss3-dev):
# adds, duplicate adds, subject lookups, listing and CRL adds on the same
# certificates and CRLs, made with libcrypto.
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NSS REQUIRED IMPORTED_TARGET nss)
vesk_bench(store vesk OpenSSL::Crypto PkgConfig::NSS)
target_compile_options(bench_store PRIVATE -fno-devirtualize-speculatively)
