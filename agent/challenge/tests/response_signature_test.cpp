// The response signature with soft EIDs whose certificates an openssl CA
// issued: the signed document as xmlsec1 and openssl cms see it, the edge
// cases of one press, values of the server that must not become markup,
// and a signature of another card's key.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "agent/challenge/tests/response_signature_test_util.h"
#include "core/runtime/base/errors.h"
#include "core/security/tests/issued_eid_fixture.h"
#include "core/verify/tests/option_values.h"
#include "platform/capi/host/capi.h"

namespace vesk::agent::challenge::testing {
namespace {

const std::string kPin = "12345";
// Challenge bytes with a NUL and bytes that are no text.
const std::string kChallenge = std::string("challenge\0\x01\xfe\xff data", 19);

class ResponseSignatureTest : public token_test::IssuedEidTest {
protected:
    void SetUp() override {
        IssuedEidTest::SetUp();
        if (HasFatalFailure()) return;
        prepare_ca();
        soft_test::run_ok("cd " + soft_test::q(scratch_.path()) + " && openssl x509 -in ca.pem -outform DER -out ca.der");
    }

    // An EID with its PIN counter at 3, as the import leaves it.
    Eid make(const std::string& name, bool sign) {
        set_counter(name, 3);
        return eid(name, sign);
    }
    Path cert_file(const Eid& e, const char* pair) const { return root() / e.name / (std::string(pair) + ".crt"); }
    Bytes cert_der(const Eid& e, const char* pair) const { return vesk::testing::read_file(cert_file(e, pair)); }

    // One press of a dialog of the role on the card's EID, with the pair
    // of `owner` chosen in "MY" and a challenge.
    struct Press {
        explicit Press(const DialogRole& role) : store(u"", u"", &role == &kAutherRole), rs(role) {}
        certchoice::CCertStore store;
        ResponseSignature rs;
        std::uint32_t sign(const std::string& pin) { return rs.CryptSignMessage(store, SecureBuffer(pin)); }
    };
    std::unique_ptr<Press> press(const DialogRole& role, const Eid& card, const Eid& owner, const char* pair) {
        auto p = std::make_unique<Press>(role);
        choose(cert_der(owner, pair), std::string(pair) == "sign" ? 2 : 1, p->store);
        p->rs.m_card = card.card;
        p->rs.m_data = kChallenge;
        p->rs.m_random = "r0c1d2e3";
        p->rs.m_authnRequestId = "_a7f0";
        p->rs.m_date = "2026-12-28T07:30:00Z";
        return p;
    }
    static std::uint16_t remaining(ICardCard& card, std::uint8_t pin) {
        std::uint16_t n = 0xFFFF;
        EXPECT_EQ(card.pin_remain(pin, n), 0u) << VeskGetErrorDesc();
        return n;
    }
    Path ca_der() const { return scratch_.path() / "ca.der"; }
};

// Both dialogs' signatures: the signature key locks after each signature
// (so the card is asked again for the XML signature), the authentication
// key does not.
TEST_F(ResponseSignatureTest, SignedDocumentPassesXmlsec1AndOpensslCms) {
    Eid alice = make("alice", true);
    struct Case {
        const DialogRole* role;
        const char* pair;
        const char* key_name;
    };
    for (const Case& c : {Case{&kSignerRole, "sign", "CN=alice signature"}, Case{&kAutherRole, "auth", "CN=alice"}}) {
        SCOPED_TRACE(c.pair);
        auto p = press(*c.role, alice, alice, c.pair);
        if (HasFatalFailure()) return;
        const std::string& doc = p->rs.m_signature;
        ASSERT_EQ(p->sign(kPin), 0u) << VeskGetErrorDesc();
        check_outside(scratch_.path(), doc, cert_file(alice, c.pair), ca_der(), kChallenge);
        EXPECT_EQ(child_text(doc, "random"), "r0c1d2e3");
        EXPECT_EQ(child_text(doc, "authnrequestid"), "_a7f0");
        EXPECT_EQ(child_text(doc, "date"), "2026-12-28T07:30:00Z");
        EXPECT_NE(doc.find("<oobresponse ID=\"r0c1d2e3\">"), std::string::npos) << doc;
        EXPECT_NE(doc.find(std::string("<KeyName>") + c.key_name + "</KeyName>"), std::string::npos) << doc;
        EXPECT_EQ(remaining(*alice.card, c.role->pin_reference), 3);
    }
}

// The edge cases of one press of OK.
TEST_F(ResponseSignatureTest, EdgeCasesOfOnePress) {
    Eid alice = make("alice", true);
    Eid bob = make("bob", false); // an authentication pair alone
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a wrong PIN fails at the card before the XML step and costs one try",
         [&] {
             auto p = press(kSignerRole, alice, alice, "sign");
             ASSERT_EQ(remaining(*alice.card, kPinSign), 3);
             EXPECT_EQ(p->sign("54321"), E_CARD_WRONG_AUTHPIN);
             EXPECT_TRUE(p->rs.m_signature.empty());
             EXPECT_EQ(remaining(*alice.card, kPinSign), 2);
             // The right PIN then signs, and the counter is full again.
             EXPECT_EQ(p->sign(kPin), 0u) << VeskGetErrorDesc();
             EXPECT_EQ(remaining(*alice.card, kPinSign), 3);
         }},
        {"a credential set without a sign certificate makes no XML signature",
         [&] {
             // The PKCS#7 is made with bob's authentication key (unlocked
             // beforehand); the sign dialog's card object is missing.
             auto p = press(kSignerRole, bob, bob, "auth");
             ASSERT_EQ(bob.card->verify_pin(kPin.c_str(), kPinAuth), 0u);
             EXPECT_EQ(p->sign(kPin), kXmlSignatureNotMade);
             EXPECT_TRUE(p->rs.m_signature.empty());
         }},
        {"a document that holds a Signature gets the new one in its place",
         [&] {
             auto p = press(kAutherRole, alice, alice, "auth");
             ASSERT_EQ(p->sign(kPin), 0u) << VeskGetErrorDesc();
             // A stale signature in the document: its value no longer fits.
             std::string stale = p->rs.m_signature;
             const std::size_t from = stale.find("<SignatureValue>") + 16;
             stale.replace(from, stale.find("</SignatureValue>") - from, "c3RhbGU=");
             ASSERT_NE(p->rs.xml_verify(stale), 0u);
             std::string again;
             ASSERT_EQ(p->rs.xml_sign(stale, again, SecureBuffer(kPin)), 0u) << VeskGetErrorDesc();
             EXPECT_EQ(count_of(again, "</Signature>"), 1u) << again;
             // The same key over the same document: the signature as first made.
             EXPECT_EQ(again, p->rs.m_signature);
             EXPECT_EQ(p->rs.xml_verify(again), 0u) << VeskGetErrorDesc();
             check_outside(scratch_.path(), again, cert_file(alice, "auth"), ca_der(), kChallenge);
         }},
        {"one character of data changed after signing does not verify",
         [&] {
             auto p = press(kAutherRole, alice, alice, "auth");
             ASSERT_EQ(p->sign(kPin), 0u) << VeskGetErrorDesc();
             EXPECT_EQ(p->rs.xml_verify(p->rs.m_signature), 0u) << VeskGetErrorDesc();
             std::string changed = p->rs.m_signature;
             const std::size_t at = changed.find("<data>") + 6 + 40;
             changed[at] = changed[at] == 'A' ? 'B' : 'A';
             EXPECT_EQ(p->rs.xml_verify(changed), E_VERIFICATION_ERROR);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// The server's random value, request identifier and date stay text; a
// random value that cannot be the ID is refused before the card is used.
TEST_F(ResponseSignatureTest, ServerValuesCannotBecomeMarkup) {
    Eid alice = make("alice", true);
    struct Case {
        std::string random;
        const char* authn;
        const char* date;
        std::uint32_t rc;
    };
    const Case cases[] = {
        {"x\"><inject/>", "_a7", "2026-12-28", E_INVALID_DATA},
        {"has:colon", "_a7", "2026-12-28", E_INVALID_DATA},
        {"", "_a7", "2026-12-28", E_INVALID_DATA},
        {std::string(kMaxRandomLength + 1, 'r'), "_a7", "2026-12-28", E_INVALID_DATA},
        {"r1", "_a7", "bad\x01" "control", E_INVALID_DATA},
        {std::string(kMaxRandomLength, 'r'), "_a7", "2026-12-28", 0},
        {"r1", "a]]>b", "1 < 2 & 3 > 2", 0},
        {"r1", "<authnrequestid>x</authnrequestid>", "&amp; stays\r\nas typed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.random);
        auto p = press(kAutherRole, alice, alice, "auth");
        p->rs.m_random = c.random;
        p->rs.m_authnRequestId = c.authn;
        p->rs.m_date = c.date;
        std::uint32_t needed = 0;
        ASSERT_EQ(p->sign(kPin), c.rc) << VeskGetErrorDesc();
        const std::string& doc = p->rs.m_signature;
        if (c.rc) {
            EXPECT_TRUE(doc.empty());
            // The card was not asked: the key is still locked (the refused
            // cases come first).
            ASSERT_EQ(alice.card->pin_needed(kPinAuth, needed), 0u);
            EXPECT_EQ(needed, 1u);
            continue;
        }
        EXPECT_EQ(child_text(doc, "random"), c.random);
        EXPECT_EQ(child_text(doc, "authnrequestid"), c.authn);
        EXPECT_EQ(child_text(doc, "date"), c.date);
        EXPECT_EQ(count_of(doc, "<authnrequestid>"), 1u) << doc;
        check_outside(scratch_.path(), doc, cert_file(alice, "auth"), ca_der(), kChallenge);
    }
}

// An XML signature that verifies, but by another card than the one that
// made the PKCS#7, is refused.
TEST_F(ResponseSignatureTest, SignatureOfAnotherCardIsRefused) {
    Eid alice = make("alice", true);
    Eid carol = make("carol", true);
    auto p = press(kAutherRole, alice, alice, "auth");
    ASSERT_EQ(p->sign(kPin), 0u) << VeskGetErrorDesc();

    ResponseSignature other(kAutherRole);
    other.m_card = carol.card;
    std::string substituted;
    ASSERT_EQ(other.xml_sign(p->rs.m_signature, substituted, SecureBuffer(kPin)), 0u) << VeskGetErrorDesc();
    // xmlsec1 takes it with carol's certificate: only the PKCS#7 tells.
    write_bytes(scratch_ / "carol.xml", substituted);
    int status = -1;
    const std::string out = run_command("xmlsec1 --verify --pubkey-cert-der " + soft_test::q(cert_file(carol, "auth")) +
                                            " " + soft_test::q(scratch_ / "carol.xml") + " 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(p->rs.xml_verify(substituted), E_VERIFICATION_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find(kNotSelectedCertificateText), std::string::npos)
        << VeskGetErrorDesc();
}

// The PKCS#7's forms: detached leaves the challenge out; with the chain it
// carries the signer's intermediate CA but not the self-issued root.
TEST_F(ResponseSignatureTest, DetachedAndChainFormsOfThePkcs7) {
    // dave's authentication pair from an intermediate CA that the root CA
    // issued; the intermediate is in the certificate cache.
    const Path folder = root() / "dave";
    std::filesystem::create_directories(folder);
    const std::string cd = "cd " + soft_test::q(scratch_.path()) + " && ";
    soft_test::run_ok("(" + cd + "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' > sub.ext"
                           " && printf 'keyUsage=digitalSignature\\nbasicConstraints=CA:FALSE\\n' > dave.ext"
                           " && openssl req -newkey rsa:2048 -nodes -subj /CN=sub-ca -keyout sub.key -out sub.csr"
                           " && openssl x509 -req -in sub.csr -CA ca.pem -CAkey ca.key -set_serial 900 -days 30"
                           " -extfile sub.ext -out sub.pem && openssl x509 -in sub.pem -outform DER -out sub.der"
                           " && openssl req -newkey rsa:2048 -nodes -subj /CN=dave -keyout dave.key.pem -out dave.csr"
                           " && openssl x509 -req -in dave.csr -CA sub.pem -CAkey sub.key -set_serial 901 -days 30"
                           " -extfile dave.ext -out dave.pem && cat ca.pem sub.pem > both.pem && openssl x509 -in dave.pem -outform DER -out " +
                      soft_test::q(folder / "auth.crt") +
                      " && openssl pkcs12 -export -nocerts -inkey dave.key.pem -keypbe PBE-SHA1-3DES -macalg sha1"
                      " -passout pass:12345 -out " + soft_test::q(folder / "auth.key") + ")");
    x509obj_test::fill_store("CertificateCache", {load_cert(vesk::testing::read_file(scratch_ / "sub.der"))});
    set_counter("dave", 3);
    Eid dave;
    dave.name = "dave";
    dave.card = card("dave");
    ASSERT_TRUE(dave.card);
    struct Case {
        std::int32_t detached;
        bool chain;
        std::size_t certificates;
        bool content;
    };
    for (const Case& c : {Case{1, false, 1, false}, Case{0, true, 2, true}, Case{2, false, 1, true}}) {
        SCOPED_TRACE(std::to_string(c.detached) + (c.chain ? " with the chain" : ""));
        auto p = press(kAutherRole, dave, dave, "auth");
        p->rs.m_detached = c.detached;
        p->rs.m_includeChain = c.chain;
        // A second press makes the same form, not a longer chain.
        ASSERT_EQ(p->sign(kPin), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(p->sign(kPin), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(p->rs.xml_verify(p->rs.m_signature), 0u) << VeskGetErrorDesc();
        const Bytes der = pkcs7_of(p->rs.m_signature);
        write_bytes(scratch_ / "form.der", std::string(der.begin(), der.end()));
        write_bytes(scratch_ / "challenge.bin", kChallenge);
        int status = -1;
        std::string out = run_command("openssl pkcs7 -inform DER -in " + soft_test::q(scratch_ / "form.der") +
                                          " -print_certs -noout",
                                      &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(count_of(out, "subject="), c.certificates) << out;
        EXPECT_EQ(count_of(out, "subject=CN = mech-ca"), 0u) << out;
        // openssl finds the path to the root only when the message carries
        // the intermediate; a detached message needs the challenge beside it.
        const std::string verify = "openssl cms -verify -binary -inform DER -in " + soft_test::q(scratch_ / "form.der") +
                                   " -CAfile " + soft_test::q(scratch_ / (c.chain ? "ca.pem" : "both.pem")) +
                                   " -out " + soft_test::q(scratch_ / "out.bin");
        out = run_command(verify + (c.content ? "" : " -content " + soft_test::q(scratch_ / "challenge.bin")) + " 2>&1",
                          &status);
        EXPECT_EQ(status, 0) << out;
        const Bytes got = vesk::testing::read_file(scratch_ / "out.bin");
        EXPECT_EQ(std::string(got.begin(), got.end()), kChallenge);
        if (!c.content) {
            out = run_command(verify + " 2>&1", &status);
            EXPECT_NE(status, 0) << "a detached message carries no content: " << out;
        }
    }
}

// Documents the check cannot take give a code with its text, never a crash.
TEST_F(ResponseSignatureTest, VerificationRefusesBrokenDocuments) {
    const std::string dsig = "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">";
    struct Case {
        std::string document;
        std::uint32_t rc;
        const char* text;
    };
    const Case cases[] = {
        {"", E_INVALID_DATA, "Failed to load XML document"},
        {"<oobresponse>", E_INVALID_DATA, "Failed to load XML document"},
        {"<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>", E_INVALID_DATA, "Failed to load XML document"},
        {"<r><Signature/></r>", E_INVALID_DATA, "Signature node not found"},
        {"<r>" + dsig + "<KeyInfo/></Signature></r>", E_INVALID_DATA, "Certificate node not found"},
        {"<r>" + dsig + "<KeyInfo><X509Data><X509Certificate><!----></X509Certificate></X509Data></KeyInfo>"
                        "</Signature></r>",
         E_INVALID_DATA, "did not contain a certificate"},
        {"<r>" + dsig + "<KeyInfo><X509Data><X509Certificate>AAAA</X509Certificate></X509Data></KeyInfo>"
                        "</Signature></r>",
         0, "Failed to load certificate"},
    };
    ResponseSignature rs(kAutherRole);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        const std::uint32_t rc = rs.xml_verify(c.document);
        if (c.rc) EXPECT_EQ(rc, c.rc);
        else EXPECT_NE(rc, 0u);
        EXPECT_NE(std::string(VeskGetErrorDesc()).find(c.text), std::string::npos) << VeskGetErrorDesc();
    }
}

// The PKCS#7 is made with the selected certificate's key: a certificate
// without a key on the card, or without a key provider, is not signed with.
TEST_F(ResponseSignatureTest, CertificateWithoutCardKeyIsNotSigned) {
    Eid alice = make("alice", true);
    Eid carol = make("carol", true);
    auto p = press(kAutherRole, alice, carol, "auth");
    EXPECT_EQ(p->sign(kPin), capi::NTE_BAD_KEYSET);
    p->store.m_certificates.front().properties.key_provider.reset();
    EXPECT_EQ(p->sign(kPin), capi::NTE_BAD_KEYSET);
    EXPECT_TRUE(p->rs.m_signature.empty());
}

} // namespace
} // namespace vesk::agent::challenge::testing
