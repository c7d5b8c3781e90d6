# The agent's HTTPS client: 100 POSTs on one connection to a loopback TLS
# server beside one curl process doing the same requests; and the choice of
# certificates over a "MY" store of 1000.
vesk_bench(kvapp_https kvapp_net kvapp_certchoice vesk vesk_os vesk_testing OpenSSL::Crypto ${CMAKE_DL_LIBS})
