# PKCS#15: opening a personalised MyEID card in a private pcscd's vpcd
# reader, cold (empty registry cache) and warm, beside OpenSC's pkcs15-tool
# --list-certificates on the same card.
vesk_bench(pkcs15 vesk_pkcs15 vesk_cardserver vesk_cardsim vesk_testing)
