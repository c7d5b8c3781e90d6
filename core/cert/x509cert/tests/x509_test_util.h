/*
 * Gives tests two independent readings of one certificate. make_cert leaves its files in a TempDir
 * and returns the DER, which OpenSslCert parses with libcrypto and decode_from feeds to the
 * library's own types. The _der methods and der_of both return plain byte vectors, so results from
 * the two sides can be compared directly.
 */
#pragma once
// Helpers of the X.509 tests: bytes and hex, a temporary folder, certificates
// made by the openssl CLI, and OpenSSL's own view of them (libcrypto) as the
// oracle.
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/command.h"
#include "testing/der_bytes.h"
#include "core/cert/x509cert/tests/test_certificate.h"
#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509cert/cert_time.h"
#include "core/cert/x509cert/extension.h"
#include "core/cert/x509cert/name.h"
#include "core/runtime/base/errors.h"

namespace vesk::x509_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using vesk::testing::der_bytes::hex;
using vesk::testing::der_bytes::to_hex;
using vesk::testing::der_bytes::buf;
using vesk::testing::der_bytes::bytes;
using vesk::testing::der_bytes::last_error;
using vesk::testing::der_bytes::run;

// Takes the length from the view, so a NUL inside the text is kept.
inline Buffer buf(std::string_view s) {
    Buffer out;
    (void)out.assign(s.data(), s.size());
    return out;
}
inline Buffer oid_buf(const ObjectIdentifierConst& o) {
    Buffer out;
    (void)out.assign(o.data, o.size);
    return out;
}

// Output is discarded; only the shell's exit status tells whether the program could run.
inline bool have_openssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

using vesk::testing::read_file;

using vesk::testing::TempDir;

inline std::string quote(const std::string& s) { return vesk::testing::shell_quote(s); }

// A self-signed EC certificate for the subject, made by openssl req; extra
// goes to the command line (-utf8, -multivalue-rdn, -set_serial ...) and
// config, when given, is a configuration file body.
inline Bytes make_cert(const TempDir& dir, const std::string& subject, const std::string& extra = "",
                       const std::string& config = "", const std::string& tag = "c") {
    // All three file names come from tag: a second call with the same tag and folder overwrites
    // the first key and certificate.
    const fs::path key = dir / (tag + ".key"), der = dir / (tag + ".der"), cfg = dir / (tag + ".cnf");
    // The subject is quoted for the shell, but extra is pasted in as it stands so that it can hold
    // several options; its own special characters need quoting by the caller.
    std::string cmd = "openssl req -x509 -nodes -days 30 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " +
                      quote(key.string()) + " -outform DER -out " + quote(der.string()) + " -subj " + quote(subject) +
                      " " + extra;
    if (!config.empty()) {
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // openssl reads it.
        std::ofstream(cfg) << config;
        cmd += " -config " + quote(cfg.string());
    }
    int status = 0;
    const std::string out = run(cmd + " 2>&1", &status);
    // EXPECT records the failure without leaving the function; the command and its joined output
    // explain it.
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
    return read_file(der);
}

// OpenSSL's view of a certificate.
struct OpenSslCert {
    explicit OpenSslCert(const Bytes& der) {
        // d2i_X509 moves the pointer it is given, hence the copy. On bytes that do not parse x
        // stays null, and the accessors need it non-null.
        const unsigned char* p = der.data();
        x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    }
    ~OpenSslCert() { X509_free(x); }
    // The destructor frees x, so a copied object would free it twice.
    OpenSslCert(const OpenSslCert&) = delete;
    OpenSslCert& operator=(const OpenSslCert&) = delete;

    static Bytes name_der(const X509_NAME* n) {
        // With a null out, OpenSSL allocates the buffer and the caller frees it. A negative length
        // becomes an empty result.
        unsigned char* out = nullptr;
        const int len = i2d_X509_NAME(n, &out);
        Bytes b(out, out + (len > 0 ? len : 0));
        OPENSSL_free(out);
        return b;
    }
    Bytes subject_der() const { return name_der(X509_get_subject_name(x)); }
    Bytes issuer_der() const { return name_der(X509_get_issuer_name(x)); }
    Bytes spki_der() const {
        unsigned char* out = nullptr;
        const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &out);
        Bytes b(out, out + (len > 0 ? len : 0));
        OPENSSL_free(out);
        return b;
    }
    static Bytes time_der(const ASN1_TIME* t) {
        unsigned char* out = nullptr;
        const int len = i2d_ASN1_TIME(t, &out);
        Bytes b(out, out + (len > 0 ? len : 0));
        OPENSSL_free(out);
        return b;
    }
    // The subject as "openssl x509 -nameopt RFC2253" prints it.
    std::string subject_rfc2253() const {
        BIO* bio = BIO_new(BIO_s_mem());
        X509_NAME_print_ex(bio, X509_get_subject_name(x), 0, XN_FLAG_RFC2253);
        char* data = nullptr;
        // data points into the BIO's own memory and has no terminating NUL, so the text is copied
        // by length before BIO_free.
        const long n = BIO_get_mem_data(bio, &data);
        std::string s(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return s;
    }

    X509* x = nullptr;
};


// The bytes are whatever the stream holds, even after a failed encode; pass rc to tell the cases
// apart.
inline Bytes der_of(IAsn1Type& v, std::uint32_t* rc = nullptr) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    const std::uint32_t r = v.encode(s, &n, 0);
    if (rc) *rc = r;
    auto view = s.view();
    return Bytes(view.begin(), view.end());
}

inline std::uint32_t decode_from(IAsn1Type& v, const Bytes& b) {
    Asn1DerStream s(b.data(), b.size());
    return v.decode(s);
}

// An error becomes text with its code, so a comparison with the expected name fails and shows the
// reason.
inline std::string text_of(ICertName* n) {
    LibString s;
    const std::uint32_t rc = n->to_string(s.put());
    return rc ? "<error " + std::to_string(rc) + ">" : std::string(s.c_str());
}

} // namespace vesk::x509_test
