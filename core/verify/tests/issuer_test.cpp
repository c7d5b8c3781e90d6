// The issuer tests and list helpers over a small PKI made by the openssl CLI:
// authority key identifiers by key identifier, by issuer and serial, both
// and absent, on certificates and CRLs; signature tests against openssl's
// own verdicts; the list walks and the text of a chain.
#include <memory>

#include "core/cert/x509obj/tests/x509obj_test_util.h"
#include "core/verify/issuer.h"
#include "core/verify/tests/issuer_pki.h"

namespace vesk::x509obj_test {
namespace {

// Checks issuer matching, signature verification, list lookup and chain text against certificates
// and CRLs that the openssl command line generated. The suite shares one set of generated files,
// which the tests only read, and each helper call decodes a file into a new object. Most tests
// walk a table that pairs a subject with a candidate issuer and states the expected result. The
// signature test also puts each pair to openssl itself before asking the code under test.
class IssuerTest : public CertTest {
protected:
    // Generating the keys and certificates takes dozens of openssl processes, so it happens once
    // for the suite and not for each test.
    static void SetUpTestSuite() { pki_ = new Pki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        CertTest::SetUp();
        // The failure text holds the first openssl command that failed and its output, so a broken
        // setup prints its cause here. A fatal failure in SetUp also keeps the test body from
        // running on missing files.
        ASSERT_EQ(pki_->failure, "");
    }

    // Each call reads and decodes the file again, so two calls with one name give two distinct
    // objects. The list test relies on this to show that lookup does not go by pointer.
    Ref<ICertCertificate> cert(const std::string& name) { return load(read_file(pki_->dir / (name + ".der"))); }
    Ref<ICertCRL> crl(const std::string& name) { return load_crl(read_file(pki_->dir / ("crl_" + name + ".der"))); }
    // openssl's verdict on the signature over `what` by the candidate.
    bool openssl_accepts_cert(const std::string& what, const std::string& candidate) {
        int status = 0;
        // The exit status is the verdict and the output is dropped. Without -partial_chain openssl
        // would insist on a chain up to a self-signed root, and an intermediate such as "ca" could
        // not serve as the anchor.
        run_command("cd " + shell_quote(pki_->dir.path().string()) + " && openssl verify -partial_chain -trusted " +
                        candidate + ".pem " + what + ".pem >/dev/null 2>&1",
                    &status);
        return status == 0;
    }
    bool openssl_accepts_crl(const std::string& what, const std::string& candidate) {
        const std::string out = run_command("cd " + shell_quote(pki_->dir.path().string()) + " && openssl crl -in crl_" +
                                            what + ".pem -CAfile " + candidate + ".pem -noout 2>&1");
        // The verdict is taken from the printed text, with stderr merged in. Any other outcome,
        // including a candidate whose name does not fit the CRL's issuer, counts as a rejection.
        return out.find("verify OK") != std::string::npos;
    }

    static Pki* pki_;
};

Pki* IssuerTest::pki_ = nullptr;

struct AkiCase {
    const char* subject; // a certificate, or crl_<name> for a CRL
    const char* candidate;
    // A "checked" value of 1 means that the comparison was made, not that it succeeded; only match
    // gives the outcome.
    std::uint32_t issuer_serial_checked, key_id_checked, match;
};

TEST_F(IssuerTest, AuthorityKeyIdentifierAgainstCandidates) {
    // leaf_full names issuer Root and serial 0x1001, plus the key identifier of "ca". Against "ca"
    // the issuer and serial agree, so the key identifier is not looked at: 1, 0, 1. "ca_reissued"
    // has serial 0x1002, so the test falls through to the key identifier, which is equal: 1, 1, 1.
    // "ca_self" has CA as its issuer name, which ends the test at once: 1, 0, 0. "forged" matches
    // leaf_keyid because it carries a copied key identifier; only the signature test rejects it.
    const AkiCase cases[] = {
        // No authority key identifier: every candidate, nothing checked.
        {"leaf_none", "ca", 0, 0, 1},
        {"leaf_none", "other", 0, 0, 1},
        // By key identifier.
        {"leaf_keyid", "ca", 0, 1, 1},
        {"leaf_keyid", "ca_self", 0, 1, 1},
        {"leaf_keyid", "other", 0, 1, 0},
        {"leaf_keyid", "forged", 0, 1, 1},
        // A candidate without SubjectKeyIdentifier matches, unchecked.
        {"leaf_keyid", "ca_noski", 0, 0, 1},
        // By issuer and serial only.
        {"leaf_issuer", "ca", 1, 0, 1},
        {"leaf_issuer", "ca_reissued", 1, 0, 0},
        {"leaf_issuer", "ca_self", 1, 0, 0},
        // Both: the serial decides first, then the key identifier; other
        // issuer names end the test before the key identifier.
        {"leaf_full", "ca", 1, 0, 1},
        {"leaf_full", "ca_reissued", 1, 1, 1},
        {"leaf_full", "other", 1, 1, 0},
        {"leaf_full", "ca_noski", 1, 0, 1},
        {"leaf_full", "ca_self", 1, 0, 0},
        // A self-signed root with its own issuer name and serial.
        {"root", "root", 1, 0, 1},
        {"root", "ca", 1, 1, 0},
        // CRLs: version 1 has no extensions; version 2 names the key.
        {"crl_v1", "other", 0, 0, 1},
        {"crl_v2", "ca", 0, 1, 1},
        {"crl_v2", "other", 0, 1, 0},
        {"crl_v2", "ca_noski", 0, 0, 1},
    };
    for (const AkiCase& c : cases) {
        SCOPED_TRACE(std::string(c.subject) + " / " + c.candidate);
        auto candidate = cert(c.candidate);
        ASSERT_TRUE(candidate);
        // 9 is never an expected value, so a field that the call leaves unwritten fails the
        // comparison below.
        AkiMatch m{9, 9, 9};
        const std::string subject = c.subject;
        // The prefix selects the CRL path and is cut off again, because crl() adds it to the file
        // name itself.
        if (subject.rfind("crl_", 0) == 0) {
            auto l = crl(subject.substr(4));
            ASSERT_TRUE(l);
            ASSERT_EQ(crl_aki_matches_issuer(l.get(), candidate.get(), &m), 0u) << VeskGetErrorDesc();
        } else {
            auto s = cert(subject);
            ASSERT_TRUE(s);
            ASSERT_EQ(cert_aki_matches_issuer(s.get(), candidate.get(), &m), 0u) << VeskGetErrorDesc();
        }
        EXPECT_EQ(m.issuer_serial_checked, c.issuer_serial_checked);
        EXPECT_EQ(m.key_id_checked, c.key_id_checked);
        EXPECT_EQ(m.match, c.match);
    }
}

// Records openssl cannot write: authorityCertIssuer without a directory
// name, a serial without an issuer, an issuer without a serial, nothing.
TEST_F(IssuerTest, RecordsWithoutAUsableIssuerAndSerial) {
    Ref<ICertExtensionList> list;
    auto leaf = cert("leaf_full");
    ASSERT_TRUE(leaf);
    ASSERT_EQ(leaf->get_extensions(list.put()), 0u);
    AuthorityKeyIdValue full;
    ASSERT_EQ(get_authority_key_id(list.get(), &full), 0u) << VeskGetErrorDesc();
    // If any of these were empty, the rows below would build records without the parts they claim
    // to have.
    ASSERT_TRUE(full.keyIdentifier.size && full.authorityCertSerialNumber.size);
    ASSERT_EQ(full.authorityCertIssuer.size(), 1u);

    // Uses EXPECT and not ASSERT, because a fatal assertion returns void and cannot stand in a
    // lambda that returns a value.
    auto general_name = [](std::uint32_t type, const char* text) {
        CertGeneralName g;
        g.type = type;
        EXPECT_EQ(sComCreateAny(g.value.put()), 0u);
        EXPECT_EQ(g.value->set_type(kAnyText), 0u);
        EXPECT_EQ(g.value->write_string(text), 0u);
        return g;
    };
    // "ca_self" shares its key with "ca" but has another issuer name, so a usable issuer and
    // serial would give 1, 0, 0 as in the table above. Getting 0, 1, 1 proves that the incomplete
    // pair was passed over and the key identifier decided. The last row differs from a certificate
    // without the extension: an empty record handed in directly matches nothing, while leaf_none
    // matches every candidate tried.
    struct Case {
        const char* what;
        bool key_id, uri_issuer, dns_issuer, dir_issuer, serial;
        const char* candidate;
        std::uint32_t issuer_serial_checked, key_id_checked, match;
    } cases[] = {
        {"URI issuer: the key identifier decides", true, true, false, false, true, "ca_self", 0, 1, 1},
        {"DNS issuer: the key identifier decides", true, false, true, false, true, "other", 0, 1, 0},
        {"serial without issuer", true, false, false, false, true, "ca_self", 0, 1, 1},
        {"issuer without serial", true, false, false, true, false, "ca_self", 0, 1, 1},
        {"URI then directory name", false, true, false, true, true, "ca", 1, 0, 1},
        {"nothing given", false, false, false, false, false, "ca", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AuthorityKeyIdValue r;
        if (c.key_id) {
            ASSERT_EQ(r.keyIdentifier.assign(full.keyIdentifier.data, full.keyIdentifier.size), 0u);
        }
        if (c.serial) {
            ASSERT_EQ(r.authorityCertSerialNumber.assign(full.authorityCertSerialNumber.data,
                                                         full.authorityCertSerialNumber.size),
                      0u);
        }
        // The order of these pushes matters: the directory name goes in last, so the row with both
        // forms shows that the search continues past an unusable first entry.
        if (c.uri_issuer) r.authorityCertIssuer.push_back(general_name(6, "ldap://127.0.0.1/cn=Root"));
        if (c.dns_issuer) r.authorityCertIssuer.push_back(general_name(2, "root.example"));
        if (c.dir_issuer) r.authorityCertIssuer.push_back(full.authorityCertIssuer.front());
        auto candidate = cert(c.candidate);
        AkiMatch m{9, 9, 9};
        ASSERT_EQ(aki_matches_issuer(r, candidate.get(), &m), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(m.issuer_serial_checked, c.issuer_serial_checked);
        EXPECT_EQ(m.key_id_checked, c.key_id_checked);
        EXPECT_EQ(m.match, c.match);
    }
}

TEST_F(IssuerTest, ReadsTheIdentifiersOpenSslWrote) {
    auto ca = cert("ca");
    auto leaf = cert("leaf_full");
    Buffer ski;
    ASSERT_EQ(get_subject_key_id(ca.get(), ski), 0u) << VeskGetErrorDesc();
    Ref<ICertExtensionList> list;
    ASSERT_EQ(leaf->get_extensions(list.put()), 0u);
    AuthorityKeyIdValue aki;
    ASSERT_EQ(get_authority_key_id(list.get(), &aki), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(aki.keyIdentifier), bytes(ski));
    // The authority key identifier names the issuer's own certificate by that certificate's issuer
    // and serial. Hence the serial is 0x1001, which root gave to "ca", and not the leaf's 0x2003.
    EXPECT_EQ(bytes(aki.authorityCertSerialNumber), (Bytes{0x10, 0x01}));
    ASSERT_EQ(aki.authorityCertIssuer.size(), 1u);
    EXPECT_EQ(aki.authorityCertIssuer[0].type, 4u);

    // What openssl prints as the CA's key identifier.
    const std::string printed = run_command("cd " + shell_quote(pki_->dir.path().string()) +
                                            " && openssl x509 -in ca.pem -noout -ext subjectKeyIdentifier | tail -1 "
                                            "| tr -d ' \\n'");
    EXPECT_EQ(hex(ski), printed);

    // No list: an empty record. No extension: the lookup's code.
    AuthorityKeyIdValue none;
    EXPECT_EQ(get_authority_key_id(nullptr, &none), 0u);
    EXPECT_EQ(none.keyIdentifier.size, 0u);
    Ref<ICertExtensionList> bare;
    ASSERT_EQ(cert("leaf_none")->get_extensions(bare.put()), 0u);
    EXPECT_EQ(get_authority_key_id(bare.get(), &none), E_NOT_FOUND);
    Buffer missing;
    // Only failure is required here; the exact code is left open.
    EXPECT_NE(get_subject_key_id(cert("ca_noski").get(), missing), 0u);
}

// openssl verify -partial_chain with the candidate as the only anchor also
// asks for matching names; every pair here has them or fails by signature.
TEST_F(IssuerTest, SignatureTestsAgreeWithOpenSsl) {
    // The telling rows are those where names agree and keys do not: "forged" has the name and key
    // identifier of "ca", and "fakeroot" has the name and serial of "root". "ca_self" verifies the
    // leaf because it holds the same key as "ca".
    struct Case {
        bool crl;
        const char* what;
        const char* candidate;
        bool verifies;
    } cases[] = {
        {false, "leaf_keyid", "ca", true},        {false, "leaf_keyid", "ca_self", true},
        {false, "leaf_keyid", "forged", false},   {false, "leaf_keyid", "other", false},
        {false, "leaf_keyid", "ca_noski", false}, {false, "leaf_keyid", "root", false},
        {false, "ca", "root", true},              {false, "root", "root", true},
        {false, "twin", "root", false},           {false, "twin", "fakeroot", true},
        {true, "v1", "ca", true},                 {true, "v2", "ca", true},
        {true, "v2", "forged", false},            {true, "v2", "other", false},
        {true, "v1", "root", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.crl ? "CRL " : "") + c.what + " by " + c.candidate);
        // openssl's verdict first, so that a broken oracle shows as such.
        ASSERT_EQ(c.crl ? openssl_accepts_crl(c.what, c.candidate) : openssl_accepts_cert(c.what, c.candidate),
                  c.verifies);
        std::uint32_t signed_by = 9;
        // The temporaries live until the end of the full expression, so the raw pointers stay
        // valid throughout the call.
        const std::uint32_t rc = c.crl ? crl_verify_signed_by(crl(c.what).get(), cert(c.candidate).get(), &signed_by)
                                       : verify_signed_by(cert(c.what).get(), cert(c.candidate).get(), &signed_by);
        // signed_by must be written as 0 on a failed verification too, although the call then also
        // returns a non-zero code.
        EXPECT_EQ(signed_by, c.verifies ? 1u : 0u);
        EXPECT_EQ(rc == 0, c.verifies) << rc;
    }
}

TEST_F(IssuerTest, ListsCompareByTheObjectsOwnCompare) {
    // The empty first entry makes each lookup step over a null reference. "twin" is found although
    // another key signed it, since only issuer name and serial count; "ca_reissued" has the same
    // key and subject but serial 0x1002, so it is not.
    const CertificateList certs = {Ref<ICertCertificate>{}, cert("root"), cert("ca")};
    EXPECT_TRUE(cert_in_list(cert("ca").get(), certs));   // another object, the same certificate
    EXPECT_TRUE(cert_in_list(cert("twin").get(), certs)); // same issuer name and serial
    EXPECT_FALSE(cert_in_list(cert("ca_reissued").get(), certs));
    EXPECT_FALSE(cert_in_list(cert("ca").get(), CertificateList{}));

    const CrlList crls = {crl("v2")};
    EXPECT_TRUE(crl_in_list(crl("v2").get(), crls));
    EXPECT_FALSE(crl_in_list(crl("v2b").get(), crls)); // the next CRL number
    EXPECT_FALSE(crl_in_list(crl("v1").get(), crls));
    EXPECT_FALSE(crl_in_list(crl("v2").get(), CrlList{}));

    // Decoding an empty buffer yields a pair with neither half set; a null argument leaves its
    // half that way.
    auto pair_of = [](ICertCertificate* forward, ICertCertificate* reverse) {
        Ref<ICertCertificatePair> p;
        EXPECT_EQ(VeskLoadCertificatePair(Buffer{}, p.put()), 0u) << VeskGetErrorDesc();
        if (forward) {
            EXPECT_EQ(p->set_forward(forward), 0u);
        }
        if (reverse) {
            EXPECT_EQ(p->set_reverse(reverse), 0u);
        }
        return p;
    };
    auto ca = cert("ca"), other = cert("other");
    // Both halves have to agree in their own places. Swapping them fails, and so does a pair with
    // only the forward "ca", since a missing half does not act as a wildcard for "other".
    const CertificatePairList pairs = {pair_of(ca.get(), other.get()), pair_of(nullptr, ca.get())};
    EXPECT_TRUE(certpair_in_list(pair_of(cert("ca").get(), cert("other").get()).get(), pairs));
    EXPECT_TRUE(certpair_in_list(pair_of(nullptr, cert("ca").get()).get(), pairs));
    EXPECT_FALSE(certpair_in_list(pair_of(other.get(), ca.get()).get(), pairs));
    EXPECT_FALSE(certpair_in_list(pair_of(ca.get(), nullptr).get(), pairs));
}

TEST_F(IssuerTest, TextOfAChain) {
    EXPECT_EQ(to_string(CertificateList{}), "empty chain");
    auto leaf = cert("leaf_keyid"), ca = cert("ca"), root = cert("root");
    // Names print in the reverse of the order given to openssl, so /CN=CA/O=Vesk becomes
    // O=Vesk,CN=CA. The serial prints byte by byte in hex, 0x1001 as "10 01".
    const std::string ca_line = R"(Subject: "O=Vesk,CN=CA" Issuer: "O=Vesk,CN=Root" Serial: "10 01")";
    EXPECT_EQ(to_string(CertificateList{ca}), ca_line);
    // Certificates appear in list order, joined by a newline with none after the last.
    EXPECT_EQ(to_string(CertificateList{leaf, ca, root}),
              R"(Subject: "O=Vesk,CN=Leaf keyid" Issuer: "O=Vesk,CN=CA" Serial: "20 01")"
              "\n" +
                  ca_line + "\n" + R"(Subject: "O=Vesk,CN=Root" Issuer: "O=Vesk,CN=Root" Serial: "01 00")");
}

} // namespace
} // namespace vesk::x509obj_test
