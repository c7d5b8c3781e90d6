# On-card key generation: generate_keys on the IP10 model in a private
# pcscd's vpcd reader, in APDUs per second, beside the same count of plain
# APDUs sent by opensc-tool -s from a script.
vesk_bench(clearcrd_keygen vesk_clearcrd vesk_cardsim)
target_compile_definitions(bench_clearcrd_keygen PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
add_dependencies(bench_clearcrd_keygen veskalg)
