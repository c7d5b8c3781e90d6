# ASN.1 runtime: generic-tree and typed decode/encode of certificates against OpenSSL's d2i_X509/i2d_X509.
find_package(OpenSSL REQUIRED)
vesk_bench(asn1 vesk_asn1 OpenSSL::Crypto)
