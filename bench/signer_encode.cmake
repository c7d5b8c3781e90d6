# The signing control's document codecs: a 10 MiB text turned into bytes,
# base64 and url-encoded, beside coreutils' base64 on the same bytes.
vesk_bench(signer_encode kvsigner_control)
