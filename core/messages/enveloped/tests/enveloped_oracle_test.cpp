// No padding oracle: every bad key transport and every bad content block
// ends in the same code and the same text (the trace scope that keeps the
// steps out of the log is tested with the trace facility). The recipient's key is the one of Wycheproof's
// PKCS#1 v1.5 decryption vectors, so that their ciphertexts, valid ones
// with keys of the wrong length included, stand in as encrypted keys.
#include "core/messages/enveloped/tests/enveloped_test_util.h"
#include "testing/json.h"

namespace vesk::enveloped_test {
namespace {

using testing::Json;

const Json& vectors() {
    static const Json* doc = new Json(Json::load_file(testing::wycheproof_path("rsa_pkcs1_2048_test.json")));
    return *doc;
}

// A DER element as a tree (one-octet tags, definite lengths), so that a
// test can put other bytes into one element and write the message again.
struct Tlv {
    std::uint8_t tag = 0;
    Bytes value;           // primitive contents
    std::vector<Tlv> kids; // constructed contents
};

Tlv parse_tlv(const Bytes& der, std::size_t& at) {
    Tlv t;
    t.tag = der.at(at++);
    std::size_t n = der.at(at++);
    if (n & 0x80) {
        const std::size_t k = n & 0x7F;
        n = 0;
        for (std::size_t i = 0; i < k; ++i) n = (n << 8) | der.at(at++);
    }
    const std::size_t end = at + n;
    if (t.tag & 0x20) {
        while (at < end) t.kids.push_back(parse_tlv(der, at));
    } else {
        t.value.assign(der.begin() + static_cast<std::ptrdiff_t>(at), der.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    return t;
}

Tlv parse_tlv(const Bytes& der) {
    std::size_t at = 0;
    return parse_tlv(der, at);
}

Bytes write_tlv(const Tlv& t) {
    if (!(t.tag & 0x20)) return testing::der_bytes::tlv(t.tag, t.value);
    Bytes inner;
    for (const Tlv& k : t.kids) {
        const Bytes b = write_tlv(k);
        inner.insert(inner.end(), b.begin(), b.end());
    }
    return testing::der_bytes::tlv(t.tag, inner);
}

// ContentInfo / [0] / EnvelopedData: its recipient infos and its encrypted
// content info.
Tlv& enveloped_of(Tlv& info) { return info.kids.at(1).kids.at(0); }
Bytes& first_encrypted_key(Tlv& info) { return enveloped_of(info).kids.at(1).kids.at(0).kids.at(3).value; }
Bytes& encrypted_content(Tlv& info) { return enveloped_of(info).kids.at(2).kids.at(2).value; }

// The message with the first recipient's encrypted key replaced.
Bytes with_encrypted_key(const Bytes& message, const Bytes& key) {
    Tlv t = parse_tlv(message);
    first_encrypted_key(t) = key;
    return write_tlv(t);
}

class EnvelopedOracleTest : public testing::PluginTest {
protected:
    EnvelopedOracleTest() {
        // The Wycheproof key with a certificate openssl makes for it.
        const Json& group = vectors()["testGroups"][0];
        const std::string pem = group["privateKeyPem"].as_string();
        scratch.write_text("wy.key", pem);
        run_ok("openssl req -new -x509 -key " + scratch.q("wy.key") + " -subj /CN=wycheproof -days 30 -out " +
               scratch.q("wy.pem"));
        wy = scratch.load_party("wy");
        other = scratch.parties[0];
    }

    // Decrypts with the Wycheproof key; the code and the error text.
    std::pair<std::uint32_t, std::string> open(const Bytes& message, IAlgPrivateKey* key = nullptr) {
        Ref<IEnvelopeEnvelopedContent> env = load_enveloped(message);
        if (!env) return {0xFFFFFFFF, "no message"};
        const std::uint32_t rc = env->decrypt_with_key(key ? key : wy.key.get(), wy.cert.get());
        return {rc, last_error()};
    }

    Pki scratch{{{"other", encipherment()}}};
    Party wy, other;
    const Bytes data = Bytes(100, 0x5A);
};

TEST_F(EnvelopedOracleTest, EveryBadKeyOrBlockGivesOneResult) {
    Ref<IEnvelopeContent> inner = new_data(data);
    Ref<IEnvelopeEnvelopedContent> env = new_enveloped(inner.get());
    ASSERT_EQ(env->add_recipient_certificate(wy.cert.get()), 0u);
    const Bytes message = encode_info(*env);
    ASSERT_EQ(open(message).first, 0u) << open(message).second;

    struct Bad {
        std::string what;
        Bytes message;
        IAlgPrivateKey* key;
    };
    std::vector<Bad> bad;
    bad.push_back({"a wrong private key", message, other.key.get()});
    Tlv parsed = parse_tlv(message);
    const Bytes key = first_encrypted_key(parsed);
    ASSERT_EQ(key.size(), 256u);
    for (std::size_t i = 0; i < key.size(); ++i) {
        Bytes changed = key;
        changed[i] ^= 0x01;
        bad.push_back({"encrypted key byte " + std::to_string(i) + " changed", with_encrypted_key(message, changed),
                       nullptr});
    }
    // Wycheproof's ciphertexts: the invalid ones do not unwrap, the valid
    // ones unwrap to keys that are no 24-byte Triple-DES key.
    for (const Json& t : vectors()["testGroups"][0]["tests"].as_array()) {
        const Bytes ct = testing::from_hex(t["ct"].as_string());
        const Bytes msg = testing::from_hex(t["msg"].as_string());
        if (t["result"].as_string() == "valid" && msg.size() == 24) continue;
        bad.push_back({"Wycheproof case " + t["tcId"].as_string() + " (" + t["result"].as_string() + ")",
                       with_encrypted_key(message, ct), nullptr});
    }
    // A well-formed, wrongly padded last block: one of the padding octets changed.
    {
        Tlv t = parse_tlv(message);
        Bytes& c = encrypted_content(t);
        // The last octet of the block before the last: CBC flips the same bit
        // of the last plaintext octet, the pad length.
        c[c.size() - 9] ^= 0x01;
        bad.push_back({"padding octet changed", write_tlv(t), nullptr});
    }

    const std::string text = "Failed to decrypt data Content could not be decrypted with this key";
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        const auto [rc, error] = open(b.message, b.key);
        EXPECT_EQ(rc, E_DECRYPT_ERROR);
        EXPECT_EQ(error, text);
    }

    // A damaged last cipher block decrypts to a random block, whose padding
    // still reads about once in 256: each of four damaged forms either
    // opens or gives the one error, and not all four open.
    int failed = 0;
    for (std::size_t back = 1; back <= 4; ++back) {
        SCOPED_TRACE("last cipher block damaged " + std::to_string(back) + " octets from its end");
        Tlv t = parse_tlv(message);
        Bytes& c = encrypted_content(t);
        c[c.size() - back] ^= 0x80;
        const auto [rc, error] = open(write_tlv(t), nullptr);
        if (rc == 0) continue;
        ++failed;
        EXPECT_EQ(rc, E_DECRYPT_ERROR);
        EXPECT_EQ(error, text);
    }
    EXPECT_GT(failed, 0);
}

TEST_F(EnvelopedOracleTest, FailedDecryptionKeepsWhatAnEarlierOneGave) {
    Ref<IEnvelopeContent> inner = new_data(data);
    Ref<IEnvelopeEnvelopedContent> env = new_enveloped(inner.get());
    ASSERT_EQ(env->add_recipient_certificate(wy.cert.get()), 0u);
    const Bytes message = encode_info(*env);

    Bytes changed = Bytes(256, 0x01);
    const Bytes bad = with_encrypted_key(message, changed);
    Ref<IEnvelopeEnvelopedContent> target = load_enveloped(message);
    ASSERT_EQ(target->decrypt_with_key(wy.key.get(), wy.cert.get()), 0u);
    ASSERT_EQ(target->decode_content_info(buf(bad)), 0u);
    EXPECT_EQ(target->decrypt_with_key(wy.key.get(), wy.cert.get()), E_DECRYPT_ERROR);
    // What the earlier decryption gave stays.
    EXPECT_EQ(content_blob(*target), data);

}

} // namespace
} // namespace vesk::enveloped_test
