# The card pages' refresh: one refresh of the soft EID page's worker over 10
# soft readers (each card opened, its state and tries read, the handle
# closed) beside 10 VeskOpenReader calls.
find_package(OpenSSL REQUIRED)
vesk_bench(card_pages kvapi_pages OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(bench_card_pages PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
target_compile_options(bench_card_pages PRIVATE -fno-devirtualize-speculatively)
add_dependencies(bench_card_pages veskalg)
