# Soft EIDs: submit_pin (the card's verify_pin on "auth") beside OpenSSL's
# PKCS12_parse of the same key file with the same PIN, and a scan of 20 soft
# EID folders.
find_package(OpenSSL REQUIRED)
vesk_bench(soft vesk OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_soft PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
add_dependencies(bench_soft veskalg)
