// The response signature with soft EIDs whose certificates an openssl CA
// issued: the signed document as xmlsec1 and openssl cms see it, the edge
// cases of one press, values of the server that must not become markup,
// and a signature of another card's key.
#include <gtest/gtest.h>

#include "agent/challenge/tests/response_signature_test_util.h"
#include "core/runtime/base/errors.h"
#include "core/security/tests/issued_eid_fixture.h"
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

    // A signature object of the role for the EID's card, with a challenge.
    static void fill(ResponseSignature& rs, const Eid& e) {
        rs.m_card = e.card;
        rs.m_data = kChallenge;
        rs.m_random = "r0c1d2e3";
        rs.m_authnRequestId = "_a7f0";
        rs.m_date = "2026-12-28T07:30:00Z";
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
        std::uint32_t key_spec;
    };
    for (const Case& c : {Case{&kSignerRole, "sign", 2}, Case{&kAutherRole, "auth", 1}}) {
        SCOPED_TRACE(c.pair);
        certchoice::CCertStore store(u"", u"", c.role == &kAutherRole);
        choose(cert_der(alice, c.pair), c.key_spec, store);
        if (HasFatalFailure()) return;
        ResponseSignature rs(*c.role);
        fill(rs, alice);
        ASSERT_EQ(rs.CryptSignMessage(store, SecureBuffer(kPin)), 0u) << VeskGetErrorDesc();
        check_outside(scratch_.path(), rs.m_signature, cert_file(alice, c.pair), ca_der(), kChallenge);
        EXPECT_EQ(child_text(rs.m_signature, "random"), "r0c1d2e3");
        EXPECT_EQ(child_text(rs.m_signature, "authnrequestid"), "_a7f0");
        EXPECT_EQ(child_text(rs.m_signature, "date"), "2026-12-28T07:30:00Z");
        EXPECT_NE(rs.m_signature.find("<oobresponse ID=\"r0c1d2e3\">"), std::string::npos) << rs.m_signature;
        const std::string cn = std::string("<KeyName>CN=alice") + (c.pair == std::string("sign") ? " signature" : "");
        EXPECT_NE(rs.m_signature.find(cn + "</KeyName>"), std::string::npos) << rs.m_signature;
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
             certchoice::CCertStore store(u"", u"", false);
             choose(cert_der(alice, "sign"), 2, store);
             ResponseSignature rs(kSignerRole);
             fill(rs, alice);
             ASSERT_EQ(remaining(*alice.card, kPinSign), 3);
             EXPECT_EQ(rs.CryptSignMessage(store, SecureBuffer(std::string_view("54321"))), E_CARD_WRONG_AUTHPIN);
             EXPECT_TRUE(rs.m_signature.empty());
             EXPECT_EQ(remaining(*alice.card, kPinSign), 2);
             // The right PIN then signs, and the counter is full again.
             EXPECT_EQ(rs.CryptSignMessage(store, SecureBuffer(kPin)), 0u) << VeskGetErrorDesc();
             EXPECT_EQ(remaining(*alice.card, kPinSign), 3);
         }},
        {"a credential set without a sign certificate makes no XML signature",
         [&] {
             // The PKCS#7 is made with bob's authentication key (unlocked
             // beforehand); the sign dialog's card object is missing.
             certchoice::CCertStore store(u"", u"", false);
             choose(cert_der(bob, "auth"), 2, store);
             ASSERT_EQ(bob.card->verify_pin(kPin.c_str(), kPinAuth), 0u);
             ResponseSignature rs(kSignerRole);
             fill(rs, bob);
             EXPECT_EQ(rs.CryptSignMessage(store, SecureBuffer(kPin)), kXmlSignatureNotMade);
             EXPECT_TRUE(rs.m_signature.empty());
         }},
        {"a document that holds a Signature gets the new one in its place",
         [&] {
             certchoice::CCertStore store(u"", u"", true);
             choose(cert_der(alice, "auth"), 1, store);
             ResponseSignature rs(kAutherRole);
             fill(rs, alice);
             ASSERT_EQ(rs.CryptSignMessage(store, SecureBuffer(kPin)), 0u) << VeskGetErrorDesc();
             // A stale signature in the document: its value no longer fits.
             std::string stale = rs.m_signature;
             const std::size_t from = stale.find("<SignatureValue>") + 16;
             stale.replace(from, stale.find("</SignatureValue>") - from, "c3RhbGU=");
             ASSERT_NE(rs.xml_verify(stale), 0u);
             std::string again;
             ASSERT_EQ(rs.xml_sign(stale, again, SecureBuffer(kPin)), 0u) << VeskGetErrorDesc();
             EXPECT_EQ(count_of(again, "</Signature>"), 1u) << again;
             // The same key over the same document: the signature as first made.
             EXPECT_EQ(again, rs.m_signature);
             EXPECT_EQ(rs.xml_verify(again), 0u) << VeskGetErrorDesc();
             check_outside(scratch_.path(), again, cert_file(alice, "auth"), ca_der(), kChallenge);
         }},
        {"one character of data changed after signing does not verify",
         [&] {
             certchoice::CCertStore store(u"", u"", true);
             choose(cert_der(alice, "auth"), 1, store);
             ResponseSignature rs(kAutherRole);
             fill(rs, alice);
             ASSERT_EQ(rs.CryptSignMessage(store, SecureBuffer(kPin)), 0u) << VeskGetErrorDesc();
             EXPECT_EQ(rs.xml_verify(rs.m_signature), 0u) << VeskGetErrorDesc();
             std::string changed = rs.m_signature;
             const std::size_t at = changed.find("<data>") + 6 + 40;
             changed[at] = changed[at] == 'A' ? 'B' : 'A';
             EXPECT_EQ(rs.xml_verify(changed), E_VERIFICATION_ERROR);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// The server's random value, request identifier and date stay text.
TEST_F(ResponseSignatureTest, ServerValuesCannotBecomeMarkup) {
    Eid alice = make("alice", true);
    struct Case {
        const char* random;
        const char* authn;
        const char* date;
        std::uint32_t rc;
    };
    const Case cases[] = {
        {"x\"><inject/>", "_a7", "2026-12-28", E_INVALID_DATA},
        {"has:colon", "_a7", "2026-12-28", E_INVALID_DATA},
        {"", "_a7", "2026-12-28", E_INVALID_DATA},
        {"r1", "_a7", "bad\x01" "control", E_INVALID_DATA},
        {"r1", "a]]>b", "1 < 2 & 3 > 2", 0},
        {"r1", "<authnrequestid>x</authnrequestid>", "&amp; stays\r\nas typed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.random);
        certchoice::CCertStore store(u"", u"", true);
        choose(cert_der(alice, "auth"), 1, store);
        ResponseSignature rs(kAutherRole);
        fill(rs, alice);
        rs.m_random = c.random;
        rs.m_authnRequestId = c.authn;
        rs.m_date = c.date;
        ASSERT_EQ(rs.CryptSignMessage(store, SecureBuffer(kPin)), c.rc) << VeskGetErrorDesc();
        if (c.rc) {
            EXPECT_TRUE(rs.m_signature.empty());
            continue;
        }
        EXPECT_EQ(child_text(rs.m_signature, "authnrequestid"), c.authn);
        EXPECT_EQ(child_text(rs.m_signature, "date"), c.date);
        EXPECT_EQ(count_of(rs.m_signature, "<authnrequestid>"), 1u) << rs.m_signature;
        check_outside(scratch_.path(), rs.m_signature, cert_file(alice, "auth"), ca_der(), kChallenge);
    }
    // A random value too long for an ID.
    certchoice::CCertStore store(u"", u"", true);
    choose(cert_der(alice, "auth"), 1, store);
    ResponseSignature rs(kAutherRole);
    fill(rs, alice);
    rs.m_random = std::string(kMaxRandomLength, 'r');
    EXPECT_EQ(rs.CryptSignMessage(store, SecureBuffer(kPin)), 0u) << VeskGetErrorDesc();
    rs.m_random += 'r';
    EXPECT_EQ(rs.CryptSignMessage(store, SecureBuffer(kPin)), E_INVALID_DATA);
}

// An XML signature that verifies, but by another card than the one that
// made the PKCS#7, is refused.
TEST_F(ResponseSignatureTest, SignatureOfAnotherCardIsRefused) {
    Eid alice = make("alice", true);
    Eid carol = make("carol", true);
    certchoice::CCertStore store(u"", u"", true);
    choose(cert_der(alice, "auth"), 1, store);
    ResponseSignature rs(kAutherRole);
    fill(rs, alice);
    ASSERT_EQ(rs.CryptSignMessage(store, SecureBuffer(kPin)), 0u) << VeskGetErrorDesc();

    ResponseSignature other(kAutherRole);
    other.m_card = carol.card;
    std::string substituted;
    ASSERT_EQ(other.xml_sign(rs.m_signature, substituted, SecureBuffer(kPin)), 0u) << VeskGetErrorDesc();
    // xmlsec1 takes it with carol's certificate: only the PKCS#7 tells.
    write_bytes(scratch_ / "carol.xml", substituted);
    int status = -1;
    const std::string out = run_command("xmlsec1 --verify --pubkey-cert-der " + soft_test::q(cert_file(carol, "auth")) + " " +
                                            soft_test::q(scratch_ / "carol.xml") + " 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(rs.xml_verify(substituted), E_VERIFICATION_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find(kNotSelectedCertificateText), std::string::npos)
        << VeskGetErrorDesc();
}

// The PKCS#7 of the selected certificate's key: a certificate without a key
// on the card is not signed with.
TEST_F(ResponseSignatureTest, CertificateWithoutCardKeyIsNotSigned) {
    Eid alice = make("alice", true);
    Eid carol = make("carol", true);
    certchoice::CCertStore store(u"", u"", true);
    choose(cert_der(carol, "auth"), 1, store);
    ResponseSignature rs(kAutherRole);
    fill(rs, alice);
    EXPECT_EQ(rs.CryptSignMessage(store, SecureBuffer(kPin)), capi::NTE_BAD_KEYSET);
    // Nor is a certificate without a key provider.
    store.m_certificates.front().properties.key_provider.reset();
    EXPECT_EQ(rs.CryptSignMessage(store, SecureBuffer(kPin)), capi::NTE_BAD_KEYSET);
}

} // namespace
} // namespace vesk::agent::challenge::testing
