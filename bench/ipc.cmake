vesk_bench(ipc vesk_ipc)
