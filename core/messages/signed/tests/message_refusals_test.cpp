// Signed data that openssl makes with algorithms the suite does not offer:
// every such signer is refused with E_UNSUPPORTED_ALG naming the OID, the
// message still loads, and its RSA PKCS#1 v1.5 signers verify beside it.
#include <algorithm>

#include "core/messages/signed/tests/signed_test_util.h"

namespace vesk::signed_test {
namespace {

class MessageRefusalsSigned : public testing::PluginTest {
protected:
    void SetUp() override {
        testing::PluginTest::SetUp();
        // An ECDSA P-256 signer from the same CA.
        run_ok("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ec-signer -keyout " +
               pki.q("ec.key") + " -out " + pki.q("ec.csr"));
        run_ok("openssl x509 -req -in " + pki.q("ec.csr") + " -CA " + pki.q("ca.pem") + " -CAkey " + pki.q("ca.key") +
               " -set_serial 300 -days 30 -out " + pki.q("ec.pem"));
        pki.write("content.bin", data);
    }

    // The signer options of a party: "rsa0", "rsa1" or "ec".
    std::string signer(const std::string& who) const {
        if (who == "ec") return " -signer " + pki.q("ec.pem") + " -inkey " + pki.q("ec.key");
        const Party& p = pki.signers[who == "rsa0" ? 0 : 1];
        return " -signer " + pki.q(p.cert_pem) + " -inkey " + pki.q(p.key_pem);
    }

    Pki pki;
    const Bytes data = Bytes(700, 0x5A);
};

struct RefusalCase {
    const char* what;
    const char* options;                 // after "openssl cms -sign", before the signers
    std::vector<const char*> signers;    // "rsa0", "rsa1", "ec"; each may be followed by its -keyopt
    std::vector<const char*> keyopts;    // per signer, "" for none
    std::uint32_t verify;                // what the message's verify answers
    const char* oid;                     // the OID the refusal names, null when none
    std::vector<std::uint32_t> verdicts; // each signer's status word, in order
};

const RefusalCase kCases[] = {
    {"RSA-PSS with signed attributes", "-md sha256 -nodetach -binary", {"rsa0"}, {"-keyopt rsa_padding_mode:pss"},
     E_UNSUPPORTED_ALG, "1.2.840.113549.1.1.10", {E_UNSUPPORTED_ALG}},
    {"RSA-PSS without signed attributes", "-md sha256 -noattr -nodetach -binary", {"rsa0"},
     {"-keyopt rsa_padding_mode:pss"}, E_UNSUPPORTED_ALG, "1.2.840.113549.1.1.10", {E_UNSUPPORTED_ALG}},
    {"ECDSA P-256 with signed attributes", "-md sha256 -nodetach -binary", {"ec"}, {""}, E_UNSUPPORTED_ALG,
     "1.2.840.10045.4.3.2", {E_UNSUPPORTED_ALG}},
    {"ECDSA P-256 without signed attributes", "-md sha256 -noattr -nodetach -binary", {"ec"}, {""},
     E_UNSUPPORTED_ALG, "1.2.840.10045.4.3.2", {E_UNSUPPORTED_ALG}},
    {"three signers, the middle one ECDSA", "-md sha256 -nodetach -binary", {"rsa0", "ec", "rsa1"}, {"", "", ""},
     E_UNSUPPORTED_ALG, "1.2.840.10045.4.3.2", {0, E_UNSUPPORTED_ALG, 0}},
    {"two RSA PKCS#1 v1.5 signers", "-md sha256 -nodetach -binary", {"rsa0", "rsa1"}, {"", ""}, 0, nullptr, {0, 0}},
};

TEST_F(MessageRefusalsSigned, UnsupportedSignersAreNamedAndTheOthersVerify) {
    for (const RefusalCase& c : kCases) {
        SCOPED_TRACE(c.what);
        std::string cmd = std::string("openssl cms -sign ") + c.options + " -in " + pki.q("content.bin");
        for (std::size_t i = 0; i < c.signers.size(); ++i) cmd += signer(c.signers[i]) + " " + c.keyopts[i];
        run_ok(cmd + " -outform DER -out " + pki.q("theirs.der"));
        const Bytes message = read_file(pki.path("theirs.der"));
        ASSERT_FALSE(message.empty());

        Ref<IEnvelopeSignedContent> sd = load_signed(message);
        ASSERT_TRUE(sd);
        no_certificate_check(*sd);
        const std::uint32_t rc = sd->verify();
        const std::string text = last_error();
        EXPECT_EQ(rc, c.verify) << text;
        if (c.oid) {
            EXPECT_NE(text.find("Unsupported algorithm"), std::string::npos) << text;
            EXPECT_NE(text.find(c.oid), std::string::npos) << text;
        }
        // Each signer says how its own verification ended.
        IBase* it = nullptr;
        Ref<IEnvelopeSigner> s;
        std::vector<std::uint32_t> verdicts;
        while (sd->list_signers(&it, s.put()) == 0) {
            std::uint32_t word = 0xFFFFFFFF;
            EXPECT_EQ(s->get_status_word(&word), 0u);
            verdicts.push_back(word);
            Buffer why;
            ASSERT_EQ(s->get_info("error", why), 0u);
            const std::string reason(why.begin(), why.end());
            if (word == E_UNSUPPORTED_ALG) {
                EXPECT_NE(reason.find(c.oid), std::string::npos) << reason;
            } else {
                EXPECT_EQ(reason, "");
            }
        }
        if (it) it->release();
        // openssl sorts the SET of signer infos: their order is not the command's.
        std::vector<std::uint32_t> expected = c.verdicts;
        std::sort(expected.begin(), expected.end());
        std::sort(verdicts.begin(), verdicts.end());
        EXPECT_EQ(verdicts, expected);
    }
}

// A genuine failure outweighs a refusal: with one RSA signature changed the
// message answers 7023, and the ECDSA signer is still only refused.
TEST_F(MessageRefusalsSigned, AChangedSignatureIsReportedBeforeARefusal) {
    run_ok("openssl cms -sign -md sha256 -nodetach -binary -in " + pki.q("content.bin") + signer("ec") +
           signer("rsa0") + " -outform DER -out " + pki.q("theirs.der"));
    Bytes message = read_file(pki.path("theirs.der"));
    ASSERT_FALSE(message.empty());
    // The RSA signature: the only OCTET STRING of 256 octets (04 82 01 00).
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i + 4 + 256 <= message.size(); ++i)
        if (message[i] == 0x04 && message[i + 1] == 0x82 && message[i + 2] == 0x01 && message[i + 3] == 0x00) at = i;
    ASSERT_NE(at, std::string::npos);
    message[at + 4 + 100] ^= 0x01;
    Ref<IEnvelopeSignedContent> sd = load_signed(message);
    ASSERT_TRUE(sd);
    no_certificate_check(*sd);
    EXPECT_EQ(sd->verify(), E_VERIFICATION_ERROR) << last_error();
    IBase* it = nullptr;
    Ref<IEnvelopeSigner> s;
    std::vector<std::uint32_t> verdicts;
    while (sd->list_signers(&it, s.put()) == 0) {
        std::uint32_t word = 0;
        EXPECT_EQ(s->get_status_word(&word), 0u);
        verdicts.push_back(word);
    }
    if (it) it->release();
    std::sort(verdicts.begin(), verdicts.end());
    EXPECT_EQ(verdicts, (std::vector<std::uint32_t>{E_UNSUPPORTED_ALG, E_VERIFICATION_ERROR}));
}

} // namespace
} // namespace vesk::signed_test
