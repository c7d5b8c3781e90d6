# PC/SC: APDUs through PcscDevice::command against raw SCardTransmit, and
# insertion to card_in against pcsc-lite's own SCardGetStatusChange, with the
# simulator's iso card in a private pcscd's vpcd reader.
vesk_bench(pcsc vesk_pcsc vesk_cardsim)
