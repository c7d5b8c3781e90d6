# The worker cards' P-256: signatures and shared secrets per second beside
# OpenSSL's EVP_PKEY_sign and EVP_PKEY_derive, and the shared secret's time
# over scalars of low and high Hamming weight.
find_package(OpenSSL REQUIRED)
vesk_bench(clearcrd_p256 vesk_clearcrd OpenSSL::Crypto)
