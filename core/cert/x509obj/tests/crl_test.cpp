// CRLs against OpenSSL: lists made by "openssl ca -gencrl" decode, verify
// and agree with openssl on which certificates are revoked and why; lists
// built and signed here pass "openssl crl -CAfile".
#include <fstream>

#include "core/cert/x509obj/crl.h"
#include "core/cert/x509obj/request.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"

namespace vesk {
namespace {

using namespace x509obj_test;

const Bytes kSha256Rsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};

class CrlTest : public CertTest {
protected:
    // A CA (ca.pem, ca.key) with a database, and two certificates it issued:
    // a.pem (serial 0x1001, revoked for keyCompromise) and b.pem (0x1002).
    void make_ca_with_revocation() {
        std::ofstream(dir_ / "ca.cnf") << "[ca]\ndefault_ca=d\n[d]\ndir=.\ndatabase=index.txt\n"
                                          "crlnumber=crlnumber\ndefault_md=sha256\ndefault_crl_days=7\n"
                                          "certificate=ca.pem\nprivate_key=ca.key\n";
        std::ofstream(dir_ / "index.txt");
        std::ofstream(dir_ / "crlnumber") << "07\n";
        make_self_signed("rsa:2048", "", "ca");
        ASSERT_TRUE(openssl("x509 -inform DER -in ca.der -out ca.pem"));
        for (const char* leaf : {"a", "b"}) {
            const std::string l = leaf;
            ASSERT_TRUE(openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + l +
                                ".key -subj /CN=" + l + " -out " + l + ".csr"));
            ASSERT_TRUE(openssl("x509 -req -in " + l + ".csr -CA ca.pem -CAkey ca.key -days 5 -set_serial " +
                                (l == "a" ? "0x1001" : "0x1002") + " -out " + l + ".pem"));
            ASSERT_TRUE(openssl("x509 -in " + l + ".pem -outform DER -out " + l + ".der"));
        }
        ASSERT_TRUE(openssl("ca -config ca.cnf -revoke a.pem -crl_reason keyCompromise"));
        ASSERT_TRUE(openssl("ca -config ca.cnf -gencrl -out crl.pem"));
        ASSERT_TRUE(openssl("crl -in crl.pem -outform DER -out crl.der"));
    }
    Ref<ICertCRL> load_crl(const Bytes& der) {
        Ref<ICertCRL> c;
        Buffer b = buf(der);
        EXPECT_EQ(VeskLoadCrl(&b, c.put()), 0u) << VeskGetErrorDesc();
        return c;
    }
};

TEST_F(CrlTest, OpenSslCrlVerifiesAndAgreesOnRevokedCertificates) {
    make_ca_with_revocation();
    const Bytes der = file("crl.der");
    auto crl = load_crl(der);
    auto ca = load(file("ca.der"));
    auto a = load(file("a.der"));
    auto b = load(file("b.der"));
    ASSERT_TRUE(crl && ca && a && b);
    EXPECT_EQ(crl->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    EXPECT_NE(crl->verify_with_issuer(a.get()), 0u);
    Buffer out;
    ASSERT_EQ(crl->encode(out), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(out), der);
    std::uint16_t v = 0;
    ASSERT_EQ(crl->get_version(&v), 0u);
    EXPECT_EQ(v, 2);
    std::uint32_t number = 0;
    ASSERT_EQ(crl->get_crl_number(&number), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(number, 7u);
    CrlRevocationStatus st{};
    ASSERT_EQ(crl->check_revoked(a.get(), &st), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(st.revoked, 1u);
    EXPECT_EQ(st.reason, 1u);
    EXPECT_GE(st.time.year, 2020);
    ASSERT_EQ(crl->check_revoked(b.get(), &st), 0u);
    EXPECT_EQ(st.revoked, 0u);
    int delta = 1;
    ASSERT_EQ(crl->is_delta(&delta), 0u);
    EXPECT_EQ(delta, 0);
    int same = 0;
    ASSERT_EQ(crl->is_same(load_crl(der).get(), &same), 0u);
    EXPECT_EQ(same, 1);
}

TEST_F(CrlTest, ChangedSignedBytesDoNotVerify) {
    make_ca_with_revocation();
    Bytes der = file("crl.der");
    const Bytes serial = {0x02, 0x02, 0x10, 0x01};
    auto at = std::search(der.begin(), der.end(), serial.begin(), serial.end());
    ASSERT_NE(at, der.end());
    *(at + 3) = 0x03;
    auto crl = load_crl(der);
    auto ca = load(file("ca.der"));
    ASSERT_TRUE(crl && ca);
    EXPECT_NE(crl->verify_with_issuer(ca.get()), 0u);
}

TEST_F(CrlTest, CrlBuiltAndSignedHerePassesOpenSslAndListsItsEntries) {
    make_ca_with_revocation();
    auto ca = load(file("ca.der"));
    auto a = load(file("a.der"));
    auto b = load(file("b.der"));
    auto key = rsa_private("ca.key");
    ASSERT_TRUE(ca && a && b && key);
    Ref<ICertCRL> crl;
    ASSERT_EQ(VeskLoadCrl(nullptr, crl.put()), 0u);
    Ref<ICertExtensionList> none;
    EXPECT_EQ(crl->get_extensions(none.put()), E_DATA_ERROR);
    EXPECT_EQ(crl->set_version(3), E_INVALID_PARAMETER);
    ASSERT_EQ(crl->set_version(2), 0u);
    ASSERT_EQ(crl->set_sign_alg(buf(kSha256Rsa)), 0u);
    Ref<ICertName> issuer, ca_subject;
    ASSERT_EQ(crl->get_issuer(issuer.put()), 0u);
    ASSERT_EQ(ca->get_subject(ca_subject.put()), 0u);
    Buffer name;
    ASSERT_EQ(ca_subject->encode(name), 0u);
    ASSERT_EQ(issuer->decode(name), 0u);
    Ref<ICertUTCTime> this_update, next_update, ca_nb;
    ASSERT_EQ(ca->get_not_before(ca_nb.put()), 0u);
    std::int64_t now = 0;
    ASSERT_EQ(ca_nb->get_seconds(&now), 0u);
    ASSERT_EQ(crl->get_this_update(this_update.put()), 0u);
    ASSERT_EQ(this_update->set_seconds(now), 0u);
    ASSERT_EQ(crl->get_next_update(next_update.put()), 0u);
    ASSERT_EQ(next_update->set_seconds(now + 86400), 0u);
    TTime when{};
    ASSERT_EQ(this_update->get_time(when), 0u);
    Ref<ICertCRLEntry> e1, e2;
    // A serial with a redundant leading octet is the same number.
    ASSERT_EQ(crl->add_revoked(buf({0x00, 0x10, 0x01}), when, e1.put()), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(crl->add_revoked(buf({0x05}), when, e2.put()), 0u);
    TTime early = when;
    early.year = 1949;
    Ref<ICertCRLEntry> bad;
    EXPECT_EQ(crl->add_revoked(buf({0x06}), early, bad.put()), 5017u);
    ASSERT_EQ(crl->set_crl_number(5), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(crl->set_crl_number(6), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(crl->sign(key.get()), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(crl->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    Buffer der;
    ASSERT_EQ(crl->encode(der), 0u) << VeskGetErrorDesc();
    write("mine.der", der);
    std::string out;
    ASSERT_TRUE(openssl("crl -inform DER -in mine.der -CAfile ca.pem -noout", &out));
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    ASSERT_TRUE(openssl("crl -inform DER -in mine.der -noout -text", &out));
    EXPECT_NE(out.find("X509v3 CRL Number: \n"), std::string::npos) << out;  // not critical
    EXPECT_NE(out.find("                6\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("critical"), std::string::npos) << out;

    auto back = load_crl(bytes(der));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    CrlRevocationStatus st{};
    ASSERT_EQ(back->check_revoked(a.get(), &st), 0u);
    EXPECT_EQ(st.revoked, 1u);
    EXPECT_EQ(st.reason, 0u);
    ASSERT_EQ(back->check_revoked(b.get(), &st), 0u);
    EXPECT_EQ(st.revoked, 0u);
    IBase* it = nullptr;
    std::vector<Bytes> serials;
    for (;;) {
        Ref<ICertCRLEntry> e;
        const std::uint32_t rc = back->next_revoked(&it, e.put());
        if (rc == kIteratorEnd) break;
        ASSERT_EQ(rc, 0u);
        Buffer s;
        ASSERT_EQ(e->get_serial(s), 0u);
        serials.push_back(bytes(s));
    }
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(serials, (std::vector<Bytes>{{0x10, 0x01}, {0x05}}));
}


Bytes der_tlv(std::uint8_t tag, const Bytes& c) {
    Bytes out = {tag};
    if (c.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(c.size()));
    } else {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(c.size())});
    }
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

std::uint32_t add_ext(ICertExtensionList* list, const Bytes& oid, const Bytes& value) {
    IBase* at_end = nullptr;
    Ref<ICertExtension> ext;
    if (std::uint32_t rc = list->add_extension(&at_end, buf(oid), 0, ext.put())) return rc;
    return ext->set_der(buf(value));
}

TEST_F(CrlTest, IndirectCrlCarriesTheEntryIssuerToLaterEntries) {
    make_ca_with_revocation();
    auto ca = load(file("ca.der"));
    auto a = load(file("a.der"));  // issued by ca, serial 0x1001
    ASSERT_TRUE(ca && a);
    Ref<ICertName> ca_subject, other;
    ASSERT_EQ(ca->get_subject(ca_subject.put()), 0u);
    Buffer ca_name;
    ASSERT_EQ(ca_subject->encode(ca_name), 0u);
    Ref<ICertCertificate> scratch;
    ASSERT_EQ(VeskLoadCertificate(nullptr, scratch.put()), 0u);
    ASSERT_EQ(scratch->get_subject(other.put()), 0u);
    ASSERT_EQ(other->from_string("CN=Other CA"), 0u);
    Buffer other_name;
    ASSERT_EQ(other->encode(other_name), 0u);

    // Entries: serial 5 with a certificateIssuer, then 0x1001 without one,
    // which inherits it. The issuer of the list itself must not count once
    // an entry has named another.
    for (bool first_names_ca : {false, true}) {
        SCOPED_TRACE(first_names_ca);
        Ref<ICertCRL> crl;
        ASSERT_EQ(VeskLoadCrl(nullptr, crl.put()), 0u);
        ASSERT_EQ(crl->set_version(2), 0u);
        Ref<ICertName> issuer;
        ASSERT_EQ(crl->get_issuer(issuer.put()), 0u);
        ASSERT_EQ(issuer->decode(first_names_ca ? other_name : ca_name), 0u);
        Ref<ICertExtensionList> exts;
        ASSERT_EQ(crl->get_extensions(exts.put()), 0u);
        // issuingDistributionPoint { indirectCRL [4] TRUE }
        ASSERT_EQ(add_ext(exts.get(), {0x55, 0x1D, 0x1C}, {0x30, 0x03, 0x84, 0x01, 0xFF}), 0u) << VeskGetErrorDesc();
        TTime when{2024, 1, 2, 3, 4, 5, 0, 0};
        Ref<ICertCRLEntry> e1, e2;
        ASSERT_EQ(crl->add_revoked(buf({0x05}), when, e1.put()), 0u);
        ASSERT_EQ(crl->add_revoked(buf({0x10, 0x01}), when, e2.put()), 0u);
        Ref<ICertExtensionList> e1x;
        ASSERT_EQ(e1->get_extensions(e1x.put()), 0u);
        const Buffer& named = first_names_ca ? ca_name : other_name;
        const Bytes name_der(named.data, named.data + named.size);
        // certificateIssuer: GeneralNames { directoryName [4] Name }
        ASSERT_EQ(add_ext(e1x.get(), {0x55, 0x1D, 0x1D}, der_tlv(0x30, der_tlv(0xA4, name_der))), 0u)
            << VeskGetErrorDesc();
        CrlRevocationStatus st{};
        ASSERT_EQ(crl->check_revoked(a.get(), &st), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(st.revoked, first_names_ca ? 1u : 0u);
        if (first_names_ca) EXPECT_EQ(st.time.year, 2024);
    }
}

TEST_F(CrlTest, TruncatedListsAndRequestsAreRefusedWithACode) {
    make_ca_with_revocation();
    ASSERT_TRUE(openssl("req -new -key a.key -subj /CN=a -outform DER -out a.req"));
    const Bytes crl = file("crl.der"), req = file("a.req");
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{40}, crl.size() / 2, crl.size() - 1}) {
        Bytes part(crl.begin(), crl.begin() + static_cast<std::ptrdiff_t>(cut));
        Buffer b = buf(part);
        Ref<ICertCRL> c;
        EXPECT_NE(VeskLoadCrl(&b, c.put()), 0u) << cut;
        EXPECT_FALSE(c);
    }
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, req.size() / 2, req.size() - 1}) {
        Bytes part(req.begin(), req.begin() + static_cast<std::ptrdiff_t>(cut));
        Buffer b = buf(part);
        Ref<ICertCertificateRequest> r;
        EXPECT_NE(VeskLoadCertificateRequest(&b, r.put()), 0u) << cut;
        EXPECT_FALSE(r);
    }
}

} // namespace
} // namespace vesk
