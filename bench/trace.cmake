vesk_bench(trace vesk_os)
