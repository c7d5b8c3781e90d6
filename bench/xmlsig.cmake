# XML signatures of a 4 KiB response document: the engine with a 2048-bit key
# of soft credentials beside xmlsec1's OpenSSL engine with the same key and
# certificate, both in one process. Only this yardstick links
# libxmlsec1-openssl.
find_package(OpenSSL REQUIRED)
find_library(VESK_XMLSEC1_OPENSSL NAMES xmlsec1-openssl REQUIRED)
vesk_bench(xmlsig vesk_xmlsec_engine vesk ${VESK_XMLSEC1_OPENSSL} OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_xmlsig PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
target_compile_options(bench_xmlsig PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_xmlsig veskalg)
