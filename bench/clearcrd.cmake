# Worker-card formatting: format_card on the IP10 model in a private pcscd's
# vpcd reader, beside the same APDUs sent by opensc-tool -s from a script.
vesk_bench(clearcrd vesk_clearcrd vesk_cardsim)
