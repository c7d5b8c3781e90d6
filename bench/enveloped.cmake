# Enveloped data: enveloping and decrypting 1 KiB and 1 MiB for one RSA-2048
# recipient with Triple-DES and AES-256-CBC, against OpenSSL's CMS_encrypt
# and CMS_decrypt.
find_package(OpenSSL REQUIRED)
vesk_bench(enveloped vesk OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_enveloped PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
target_compile_options(bench_enveloped PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_enveloped veskalg)
