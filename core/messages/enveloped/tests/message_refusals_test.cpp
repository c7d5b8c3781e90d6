// Enveloped data that openssl makes for a key transport the suite does not
// offer (RSA-OAEP): refused with E_UNSUPPORTED_ALG naming the OID before the
// key is used, whichever key is offered; a wrong key for PKCS#1 v1.5 still
// gets the one decryption failure.
#include "core/messages/enveloped/tests/enveloped_test_util.h"

namespace vesk::enveloped_test {
namespace {

class MessageRefusalsEnveloped : public testing::PluginTest {
protected:
    Pki pki{{{"alice", encipherment()}, {"bob", encipherment()}}};
    const Bytes data = Bytes(1500, 0xA5);
};

struct TransportCase {
    const char* what;
    const char* keyopt; // after the recipient, "" for PKCS#1 v1.5
    bool right_key;
    std::uint32_t expect;
    const char* text; // a part of the error text
};

const TransportCase kCases[] = {
    {"OAEP, the recipient's key", "-keyopt rsa_padding_mode:oaep", true, E_UNSUPPORTED_ALG, "1.2.840.113549.1.1.7"},
    {"OAEP, another key", "-keyopt rsa_padding_mode:oaep", false, E_UNSUPPORTED_ALG, "1.2.840.113549.1.1.7"},
    {"OAEP with SHA-256, the recipient's key", "-keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256", true,
     E_UNSUPPORTED_ALG, "1.2.840.113549.1.1.7"},
    {"PKCS#1 v1.5, another key", "", false, E_DECRYPT_ERROR, "Content could not be decrypted with this key"},
    {"PKCS#1 v1.5, the recipient's key", "", true, 0, ""},
};

TEST_F(MessageRefusalsEnveloped, AnUnsupportedKeyTransportIsNamedBeforeTheKeyIsUsed) {
    pki.write("data.bin", data);
    const Party& alice = pki.parties[0];
    const Party& bob = pki.parties[1];
    for (const TransportCase& c : kCases) {
        SCOPED_TRACE(c.what);
        run_ok("openssl cms -encrypt -binary -aes256 -in " + pki.q("data.bin") + " -recip " + pki.q(alice.cert_pem) +
               " " + c.keyopt + " -outform DER -out " + pki.q("enc.der"));
        const Bytes message = read_file(pki.path("enc.der"));
        ASSERT_FALSE(message.empty());
        Ref<IEnvelopeEnvelopedContent> env = load_enveloped(message);
        ASSERT_TRUE(env);
        const std::uint32_t rc =
            env->decrypt_with_key(c.right_key ? alice.key.get() : bob.key.get(), alice.cert.get());
        const std::string text = last_error();
        EXPECT_EQ(rc, c.expect) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        if (c.expect == E_UNSUPPORTED_ALG) {
            EXPECT_NE(text.find("Unsupported algorithm"), std::string::npos) << text;
            // The credential path refuses alike.
            Ref<IEnvelopeEnvelopedContent> again = load_enveloped(message);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->decrypt(credential_of(alice).get()), E_UNSUPPORTED_ALG) << last_error();
        }
        if (c.expect == 0) {
            Ref<IEnvelopeContent> inner = inner_of(*env);
            ASSERT_TRUE(inner);
            Buffer der;
            ASSERT_EQ(inner->encode(der), 0u);
            EXPECT_NE(bytes(der).size(), 0u);
        }
    }
}

} // namespace
} // namespace vesk::enveloped_test
