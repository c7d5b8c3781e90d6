// Enveloped data against openssl: what we make, openssl cms and smime open
// for every recipient (Triple-DES and AES-256-CBC, a data and a signed inner
// content, one and three recipients, contents on either side of the size
// of the pieces the encryption runs in); what they make, we open with a key
// and with a credentials object, and encode again unchanged; the recipients
// of a message from Debian's cryptography vectors are those openssl prints.
// <regex> trips GCC 12's maybe-uninitialized warning inside its own code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "core/messages/enveloped/tests/enveloped_test_util.h"

namespace vesk::enveloped_test {
namespace {

class EnvelopedOpensslTest : public testing::PluginTest {
protected:
    Pki pki{{{"alice", encipherment()}, {"bob", ""}, {"carol", encipherment()}}};
    const Bytes data = [] {
        Bytes d(3000);
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 13 + 5);
        return d;
    }();
};

struct MakeCase {
    const char* what;
    const Bytes* cipher; // null: the default
    bool signed_inner;
    std::size_t recipients;
};

const MakeCase kMakeCases[] = {
    {"default Triple-DES, data, one recipient", nullptr, false, 1},
    {"default Triple-DES, data, three recipients", nullptr, false, 3},
    {"AES-256-CBC, data, one recipient", &kAes256Cbc, false, 1},
    {"AES-256-CBC, data, three recipients", &kAes256Cbc, false, 3},
    {"default Triple-DES, signed data, three recipients", nullptr, true, 3},
    {"AES-256-CBC, signed data, one recipient", &kAes256Cbc, true, 1},
};

TEST_F(EnvelopedOpensslTest, OpensslOpensWhatWeMake) {
    for (const MakeCase& c : kMakeCases) {
        SCOPED_TRACE(c.what);
        Ref<IEnvelopeContent> inner = new_data(data);
        Bytes expected = data;
        if (c.signed_inner) {
            Ref<IEnvelopeContent> sdc;
            ASSERT_EQ(VeskNewContent("pkcs7-signed", object_value<IEnvelopeContent>(inner.get()).get(), sdc.put()), 0u);
            Ref<IEnvelopeSignedContent> sd = sdc.query<IEnvelopeSignedContent>();
            Ref<IEnvelopeSigner> signer;
            ASSERT_EQ(sd->add_signer_key(pki.parties[0].key.get(), pki.parties[0].cert.get(), signer.put()), 0u);
            ASSERT_EQ(sd->add_certificate(buf(pki.parties[0].cert_der)), 0u);
            inner = sdc;
            // openssl hands out the decrypted octets: the SignedData
            // SEQUENCE without its identifier and length.
            Buffer der;
            ASSERT_EQ(inner->encode(der), 0u) << last_error();
            const Bytes full = bytes(der);
            const std::size_t header = full[1] < 0x80 ? 2 : 2 + (full[1] & 0x7F);
            expected.assign(full.begin() + static_cast<std::ptrdiff_t>(header), full.end());
        }
        Ref<IEnvelopeEnvelopedContent> env = new_enveloped(inner.get());
        ASSERT_TRUE(env);
        if (c.cipher) {
            ASSERT_EQ(env->set_algorithm(cipher_of(*c.cipher).get()), 0u) << last_error();
        }
        for (std::size_t i = 0; i < c.recipients; ++i) {
            ASSERT_EQ(env->add_recipient_certificate(pki.parties[i].cert.get()), 0u) << last_error();
        }
        const Bytes message = encode_info(*env);
        ASSERT_FALSE(message.empty());
        pki.write("made.der", message);
        const std::string printed = run_ok("openssl cms -cmsout -print -inform DER -in " + pki.q("made.der"));
        EXPECT_NE(printed.find(c.cipher ? "aes-256-cbc" : "des-ede3-cbc"), std::string::npos) << printed;
        for (std::size_t i = 0; i < c.recipients; ++i) {
            for (const char* tool : {"cms", "smime"}) {
                Bytes out;
                std::string text;
                EXPECT_EQ(pki.openssl_decrypt(tool, message, pki.parties[i], &out, &text), 0) << tool << "\n" << text;
                EXPECT_EQ(out, expected) << tool << " recipient " << i;
            }
        }
        // A party that is no recipient is refused by openssl.
        if (c.recipients == 1) {
            Bytes out;
            EXPECT_NE(pki.openssl_decrypt("cms", message, pki.parties[2], &out), 0);
        }
    }
}

// The content is encrypted in pieces of 16 KiB: sizes on either side of a
// piece and of a cipher block come out whole, padded once at the end.
TEST_F(EnvelopedOpensslTest, OpensslOpensContentsOfEveryPieceBoundary) {
    for (const Bytes* cipher : {static_cast<const Bytes*>(nullptr), &kAes256Cbc}) {
        for (std::size_t size : {std::size_t{16383}, std::size_t{16384}, std::size_t{16385}, std::size_t{3 * 16384 + 8}}) {
            SCOPED_TRACE(std::string(cipher ? "AES-256-CBC " : "Triple-DES ") + std::to_string(size));
            Bytes plain(size);
            for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
            Ref<IEnvelopeContent> inner = new_data(plain);
            Ref<IEnvelopeEnvelopedContent> env = new_enveloped(inner.get());
            ASSERT_TRUE(env);
            if (cipher) {
                ASSERT_EQ(env->set_algorithm(cipher_of(*cipher).get()), 0u) << last_error();
            }
            ASSERT_EQ(env->add_recipient_certificate(pki.parties[0].cert.get()), 0u) << last_error();
            const Bytes message = encode_info(*env);
            Bytes out;
            std::string text;
            EXPECT_EQ(pki.openssl_decrypt("cms", message, pki.parties[0], &out, &text), 0) << text;
            EXPECT_EQ(out, plain);
            // The encoding keeps what it encrypted: the object opens its own message.
            ASSERT_EQ(env->decrypt_with_key(pki.parties[0].key.get(), pki.parties[0].cert.get()), 0u) << last_error();
            EXPECT_EQ(content_blob(*env), plain);
        }
    }
}

struct OpenCase {
    const char* tool;
    const char* cipher;
    std::size_t recipients;
};

const OpenCase kOpenCases[] = {
    {"cms", "-des3", 1}, {"cms", "-des3", 3}, {"cms", "-aes256", 1}, {"cms", "-aes256", 3},
    {"smime", "-des3", 1}, {"smime", "-aes256", 3},
};

TEST_F(EnvelopedOpensslTest, WeOpenWhatOpensslMakesAndEncodeItUnchanged) {
    for (const OpenCase& c : kOpenCases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.cipher + " " + std::to_string(c.recipients));
        std::vector<const Party*> to;
        for (std::size_t i = 0; i < c.recipients; ++i) to.push_back(&pki.parties[i]);
        const Bytes message = pki.openssl_encrypt(c.tool, c.cipher, data, to);
        for (std::size_t i = 0; i < c.recipients; ++i) {
            Ref<IEnvelopeEnvelopedContent> env = load_enveloped(message);
            ASSERT_TRUE(env);
            int is = 0;
            EXPECT_EQ(env->is_recipient(pki.parties[i].cert.get(), &is), 0u);
            EXPECT_EQ(is, 1);
            ASSERT_EQ(env->decrypt_with_key(pki.parties[i].key.get(), pki.parties[i].cert.get()), 0u) << last_error();
            EXPECT_EQ(content_blob(*env), data);
            Ref<IEnvelopeContent> inner = inner_of(*env);
            ASSERT_TRUE(inner);
            Buffer inner_der;
            ASSERT_EQ(inner->encode(inner_der), 0u);
            EXPECT_EQ(bytes(inner_der), concat({hex("04820BB8"), data}));
            // Decoded, then encoded: the same bytes, decryption or not.
            EXPECT_EQ(encode_info(*env), message);

            Ref<IEnvelopeEnvelopedContent> by_credential = load_enveloped(message);
            ASSERT_TRUE(by_credential);
            ASSERT_EQ(by_credential->decrypt(credential_of(pki.parties[i]).get()), 0u) << last_error();
            EXPECT_EQ(content_blob(*by_credential), data);
        }
        // The algorithm read from the message is the one openssl used.
        Ref<IEnvelopeEnvelopedContent> env = load_enveloped(message);
        Ref<IAlgCipher> alg;
        ASSERT_EQ(env->get_algorithm(alg.put()), 0u);
        Buffer id;
        ASSERT_EQ(alg->get_id(id), 0u);
        EXPECT_EQ(bytes(id), std::string(c.cipher) == "-des3" ? kDes3Cbc : kAes256Cbc);
    }
}

// Where Debian's python3-cryptography-vectors keeps its PKCS#7 files.
const char* const kVectorMessage = "/usr/lib/python3/dist-packages/cryptography_vectors/pkcs7/enveloped.pem";

TEST_F(EnvelopedOpensslTest, RecipientsOfAForeignMessageAreThoseOpensslPrints) {
    run_ok(std::string("openssl cms -cmsout -inform PEM -outform DER -in ") + shell_quote(kVectorMessage) + " -out " +
           pki.q("vector.der"));
    const Bytes message = read_file(pki.path("vector.der"));
    ASSERT_FALSE(message.empty());
    const std::string printed = run_ok(std::string("openssl cms -cmsout -print -inform PEM -in ") + shell_quote(kVectorMessage));
    const std::regex row("issuer: (.*)\\n\\s*serialNumber: (0x)?([0-9A-Fa-f]+)");
    std::vector<std::pair<std::string, std::string>> want;
    for (auto it = std::sregex_iterator(printed.begin(), printed.end(), row); it != std::sregex_iterator(); ++it)
        want.emplace_back((*it)[1].str(), (*it)[3].str());
    ASSERT_GE(want.size(), 2u) << printed;

    Ref<IEnvelopeEnvelopedContent> env = load_enveloped(message);
    ASSERT_TRUE(env);
    EXPECT_EQ(encode_info(*env), message);
    std::vector<std::pair<std::string, std::string>> got;
    IBase* it = nullptr;
    RecipientIssuerSerial r;
    while (env->list_recipients(&it, r) == 0) {
        ASSERT_TRUE(r.issuer);
        LibString text;
        ASSERT_EQ(r.issuer->to_string(text.put()), 0u);
        got.emplace_back(text.c_str(), to_hex(r.serial.span()));
    }
    if (it) it->release();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NE(want[i].first.find("Sample LAMPS Certificate Authority"), std::string::npos);
        EXPECT_NE(got[i].first.find("Sample LAMPS Certificate Authority"), std::string::npos) << got[i].first;
        std::string w = want[i].second;
        for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::string g;
        for (char ch : got[i].second)
            if (ch != ' ') g += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(g, w);
    }
}

} // namespace
} // namespace vesk::enveloped_test
