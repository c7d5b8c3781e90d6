# sCom marshal stream: a typical request written and read back, typed values, large blobs.
vesk_bench(scom vesk_scom)
