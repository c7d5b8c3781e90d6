# Card drivers: signatures per second of the setcos44, myeid, cardos43b and
# teid models at 2048 bits and of starcos and cryptoflex at 1024 through the
# driver, pcscd and vpcd, beside OpenSSL's private-key operation on the same
# block with the same key; and the APDUs per signature.
vesk_bench(card_drivers vesk_cardserver vesk_cardsim vesk_pcsc vesk_testing)
