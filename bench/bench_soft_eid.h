#pragma once
// Soft EID folders for the benchmarks: an authentication certificate of
// its own (self-signed, serial and CN from `serial`) and its key as
// PKCS#12 under kSoftEidPin.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "bench/bench_openssl.h"

namespace vesk::bench {

inline constexpr const char kSoftEidPin[] = "bench pin";

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One soft EID folder with an authentication certificate of its own; its
// SHA-1 fingerprint in hex.
inline std::string make_soft_eid(const std::filesystem::path& folder, EVP_PKEY* key, int serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    const std::string cn = "bench " + std::to_string(serial);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    bench::add_extension(cert, cert, NID_key_usage, "digitalSignature");
    X509_sign(cert, key, EVP_sha256());
    const std::vector<std::uint8_t> der = bench::der_of(cert, i2d_X509);
    PKCS12* p12 = PKCS12_create(kSoftEidPin, "auth", key, nullptr, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, -1, 2048,
                                2048, 0);
    std::filesystem::create_directories(folder);
    write_file(folder / "auth.crt", der);
    write_file(folder / "auth.key", bench::der_of(p12, i2d_PKCS12));
    PKCS12_free(p12);
    X509_free(cert);
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), md);
    char hex[2 * SHA_DIGEST_LENGTH + 1] = {};
    if (!OPENSSL_buf2hexstr_ex(hex, sizeof hex, nullptr, md, sizeof md, '\0')) return "";
    return hex;
}

} // namespace vesk::bench
