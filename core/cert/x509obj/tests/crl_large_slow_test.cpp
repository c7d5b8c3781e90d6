// A 100,000-entry CRL made with libcrypto: it decodes, re-encodes byte for
// byte and verifies, and check_revoked agrees with X509_CRL_get0_by_serial
// for first, last, present, absent and non-minimally written serials.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <random>

#include "core/cert/x509obj/crl.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"

namespace vesk {
namespace {

using namespace x509obj_test;

// serial_of writes i in three octets, so the count has to stay below 2^24. Since 99999 isn't a
// multiple of 1000, the last entry has no reason code, which the lookup cases rely on.
constexpr int kEntries = 100000;

using Crl = std::unique_ptr<X509_CRL, OpenSslFree<X509_CRL, X509_CRL_free>>;

// Serial contents of entry i: distinct (the first octet tells the length,
// the next three i), unordered, 5 to 12 octets; every 7th has its top bit
// set and so is written with a leading 00.
Bytes serial_of(int i) {
    // i + 1 keeps entry 0 from giving an all-zero tail; the product wraps modulo 2^64, which is
    // defined for unsigned types.
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
    x ^= x >> 29;
    const int len = 1 + i % 8;
    Bytes b;
    // Entry 7 has len 8, so it starts 88 00 00 07, eight tail octets follow, and 00 goes in front:
    // 13 octets in all. Entry 1 starts 42 00 00 01 with two tail octets and needs no 00.
    b.push_back(static_cast<std::uint8_t>((i % 7 == 0 ? 0x80 : 0x40) | len));
    b.push_back(static_cast<std::uint8_t>(i >> 16));
    b.push_back(static_cast<std::uint8_t>(i >> 8));
    b.push_back(static_cast<std::uint8_t>(i));
    for (int k = 0; k < len; ++k) b.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
    if (b[0] & 0x80) b.insert(b.begin(), 0x00);
    return b;
}

// Holds one list twice: crl_ is libcrypto's decoded copy and answers as the oracle, der_ is the
// encoding fed to the code under test. SetUp runs anew for both tests, so the list is built twice.
class LargeCrlTest : public CertTest {
protected:
    // ca.der / ca.key by the openssl CLI, then the list by libcrypto, every
    // 1000th entry with reason keyCompromise.
    void SetUp() override {
        CertTest::SetUp();
        make_self_signed("rsa:2048", "", "ca");
        OpenSslCert ca = openssl_cert("ca.der");
        OpenSslKey key = openssl_key("ca.key");
        ASSERT_TRUE(ca && key);

        crl_.reset(X509_CRL_new());
        // Version 1 in the encoding means v2, which entry extensions and the CRL number need.
        ASSERT_TRUE(X509_CRL_set_version(crl_.get(), 1));
        ASSERT_TRUE(X509_CRL_set_issuer_name(crl_.get(), X509_get_subject_name(ca.get())));
        ASN1_TIME* now = ASN1_TIME_set(nullptr, 1767225600); // 2026-01-01
        ASN1_TIME* next = ASN1_TIME_set(nullptr, 1767225600 + 7 * 86400);
        ASSERT_TRUE(X509_CRL_set1_lastUpdate(crl_.get(), now));
        ASSERT_TRUE(X509_CRL_set1_nextUpdate(crl_.get(), next));
        for (int i = 0; i < kEntries; ++i) {
            X509_REVOKED* r = X509_REVOKED_new();
            // BN_bin2bn reads the octets as an unsigned number and drops the leading 00; the
            // INTEGER encoder puts it back where the top bit is set.
            const Bytes s = serial_of(i);
            BIGNUM* bn = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
            ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
            ASSERT_TRUE(X509_REVOKED_set_serialNumber(r, serial));
            ASSERT_TRUE(X509_REVOKED_set_revocationDate(r, now));
            if (i % 1000 == 0) {
                ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
                ASN1_ENUMERATED_set(reason, 1);
                ASSERT_TRUE(X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, reason, 0, 0));
                ASN1_ENUMERATED_free(reason);
            }
            ASN1_INTEGER_free(serial);
            BN_free(bn);
            // add0 passes ownership of r to the list, so r isn't freed here. The serial and the
            // date were copied by their setters, which is why serial is freed in the loop and now
            // serves for all entries.
            ASSERT_TRUE(X509_CRL_add0_revoked(crl_.get(), r));
        }
        ASN1_INTEGER* number = ASN1_INTEGER_new();
        ASN1_INTEGER_set(number, 42);
        ASSERT_TRUE(X509_CRL_add1_ext_i2d(crl_.get(), NID_crl_number, number, 0, 0));
        ASN1_INTEGER_free(number);
        // The signature covers entries and extensions, so signing comes after the last of them.
        ASSERT_GT(X509_CRL_sign(crl_.get(), key.get(), EVP_sha256()), 0);
        ASN1_TIME_free(now);
        ASN1_TIME_free(next);
        unsigned char* out = nullptr;
        const int n = i2d_X509_CRL(crl_.get(), &out);
        ASSERT_GT(n, 0);
        der_.assign(out, out + n);
        OPENSSL_free(out);
        // Read back, so that the oracle looks up in a decoded list as we do.
        const unsigned char* p = der_.data();
        crl_.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(der_.size())));
        ASSERT_NE(crl_, nullptr);
    }

    // OpenSSL's word on a serial, given as INTEGER contents.
    bool openssl_revoked(const Bytes& contents) {
        const unsigned char* p = nullptr;
        // Wraps the contents as a DER INTEGER with a one-octet length, which reaches up to 127;
        // entry 0, with 6 octets, becomes 02 06 00 81 and so on.
        Bytes tlv = {0x02, 0};
        if (contents.size() < 128) {
            tlv[1] = static_cast<std::uint8_t>(contents.size());
        } else {
            ADD_FAILURE() << "serial too long";
        }
        tlv.insert(tlv.end(), contents.begin(), contents.end());
        p = tlv.data();
        ASN1_INTEGER* serial = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(tlv.size()));
        if (!serial) {
            // OpenSSL refuses non-minimal INTEGERs; compare the number instead.
            BIGNUM* bn = positive_bignum(contents);
            serial = BN_to_ASN1_INTEGER(bn, nullptr);
            BN_free(bn);
        }
        X509_REVOKED* r = nullptr;
        // The call can also return 2, for an entry with reason removeFromCRL; no entry here has
        // that reason, so 1 is the whole positive answer.
        const int found = X509_CRL_get0_by_serial(crl_.get(), &r, serial);
        ASN1_INTEGER_free(serial);
        return found == 1;
    }
    static BIGNUM* positive_bignum(const Bytes& c) {
        // Only non-negative contents reach here (leading 00 octets).
        return BN_bin2bn(c.data(), static_cast<int>(c.size()), nullptr);
    }

    // A certificate with nothing but a serial is enough: this list isn't indirect, and
    // check_revoked answers from the serial without the certificate's issuer. The result is null
    // if the empty certificate can't be made, so callers assert on it.
    Ref<ICertCertificate> probe(const Bytes& serial) {
        Ref<ICertCertificate> c;
        EXPECT_EQ(VeskLoadCertificate(nullptr, c.put()), 0u);
        if (c) { EXPECT_EQ(c->set_serial(buf(serial)), 0u) << VeskGetErrorDesc(); }
        return c;
    }

    Crl crl_;
    Bytes der_;
};

TEST_F(LargeCrlTest, LargeOpenSslCrlReencodesIdenticallyAndVerifies) {
    Ref<ICertCRL> crl;
    Buffer in = buf(der_);
    ASSERT_EQ(VeskLoadCrl(&in, crl.put()), 0u) << VeskGetErrorDesc();
    Buffer out;
    ASSERT_EQ(crl->encode(out), 0u) << VeskGetErrorDesc();
    // Compared with == inside EXPECT_TRUE, so that a mismatch doesn't print millions of octets.
    EXPECT_TRUE(bytes(out) == der_);
    auto ca = load(file("ca.der"));
    ASSERT_TRUE(ca);
    EXPECT_EQ(crl->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    std::uint32_t number = 0;
    ASSERT_EQ(crl->get_crl_number(&number), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(number, 42u);
    // The walk sees every entry in order.
    IBase* it = nullptr;
    ICertCRLEntry* e = nullptr;
    int n = 0;
    bool in_order = true;
    while (crl->next_revoked(&it, &e) == 0) {
        Buffer s;
        ASSERT_EQ(e->get_serial(s), 0u);
        // 997 shares no factor with 7 or 8, so the sampled entries run through tail lengths and
        // top-bit cases; 101 samples and the last entry are compared.
        if (n % 997 == 0 || n == kEntries - 1) in_order = in_order && bytes(s) == serial_of(n);
        e->release();
        ++n;
    }
    EXPECT_EQ(n, kEntries);
    EXPECT_TRUE(in_order);
}

TEST_F(LargeCrlTest, CheckRevokedAgreesWithOpenSslOnALargeList) {
    Ref<ICertCRL> crl;
    Buffer in = buf(der_);
    ASSERT_EQ(VeskLoadCrl(&in, crl.put()), 0u) << VeskGetErrorDesc();

    auto with_zeros = [](Bytes b, int zeros) {
        b.insert(b.begin(), static_cast<std::size_t>(zeros), 0x00);
        return b;
    };
    Bytes top_bit = serial_of(7); // 00 8x ...: the number is positive
    ASSERT_EQ(top_bit[0], 0x00);
    const Bytes negative(top_bit.begin() + 1, top_bit.end()); // same octets without the 00: negative
    struct Case {
        const char* what;
        Bytes serial;
        bool revoked;
        std::uint32_t reason;
    };
    // Reasons follow i % 1000: entries 0 and 50000 carry 1, while 99999 and 4242 have no reason
    // extension and report 0. Changing the last octet of entry 1234 keeps its first octets, which
    // are unique to it, so the result can't hit another entry.
    const Case cases[] = {
        {"first entry", serial_of(0), true, 1},
        {"last entry", serial_of(kEntries - 1), true, 0},
        {"middle entry with a reason", serial_of(50000), true, 1},
        {"middle entry", serial_of(4242), true, 0},
        {"first entry after two 00 octets", with_zeros(serial_of(0), 2), true, 1},
        {"last entry after one 00 octet", with_zeros(serial_of(kEntries - 1), 1), true, 0},
        {"top-bit entry after extra 00 octets", with_zeros(top_bit, 3), true, 0},
        {"top-bit octets read as a negative number", negative, false, 0},
        {"absent small number", Bytes{0x05}, false, 0},
        {"absent zero", Bytes{0x00}, false, 0},
        {"absent neighbour of an entry", [] { Bytes b = serial_of(1234); b.back() ^= 1; return b; }(), false, 0},
        {"absent long number", Bytes(20, 0x11), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto cert = probe(c.serial);
        ASSERT_TRUE(cert);
        CrlRevocationStatus st{};
        ASSERT_EQ(crl->check_revoked(cert.get(), &st), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(st.revoked, c.revoked ? 1u : 0u);
        // Negative contents aren't put to the oracle, whose fallback reads octets as unsigned:
        // there, entry 7 without its 00 would count as entry 7.
        if (c.serial.empty() || !(c.serial[0] & 0x80)) { EXPECT_EQ(openssl_revoked(c.serial), c.revoked); }
        if (c.revoked) {
            EXPECT_EQ(st.reason, c.reason);
            EXPECT_EQ(st.time.year, 2026);
            EXPECT_EQ(st.time.month, 1);
            EXPECT_EQ(st.time.day, 1);
        }
    }

    // Many lookups, present and absent mixed, each checked against OpenSSL.
    std::mt19937 rng(7);
    int mismatches = 0;
    for (int k = 0; k < 4000; ++k) {
        Bytes s = serial_of(static_cast<int>(rng() % kEntries));
        // Odd rounds spoil the last octet, which makes the serial absent, as the leading octets
        // still name the entry it came from: 2000 present and 2000 absent lookups.
        if (k % 2) s.back() ^= 0x5A;
        auto cert = probe(s);
        CrlRevocationStatus st{};
        ASSERT_EQ(crl->check_revoked(cert.get(), &st), 0u) << VeskGetErrorDesc();
        if ((st.revoked == 1) != openssl_revoked(s)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
} // namespace vesk
