# IDUP sign-protect (service type 0) of 1 KiB with a soft EID, libveskgss
# named in the machine hive and the scripted backend giving the
# signature PIN, against OpenSSL's CMS_sign with the same key.
find_package(OpenSSL REQUIRED)
vesk_bench(idup vesk vesk_os OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_idup PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>"
  VESK_GSS_LIBRARY="$<TARGET_SONAME_FILE:veskgss>")
add_dependencies(bench_idup veskalg veskgss)
