# sCom: the null call round trip and a 1 MiB buffer between two processes, beside a plain Unix socket.
vesk_bench(scom_call vesk_scom)
