# X.509 names: decode and re-encode, text form and parsing, against OpenSSL's X509_NAME.
find_package(OpenSSL REQUIRED)
vesk_bench(x509 vesk_x509 OpenSSL::Crypto)
