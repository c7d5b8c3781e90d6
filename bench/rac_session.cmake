# One 60-second administration session on a manual clock against the
# scripted TLS server: its requests beside the count of the polling rule,
# the bytes it sent and the connections it used.
vesk_bench(rac_session kvapp_rac vesk vesk_os vesk_testing ${CMAKE_DL_LIBS})
