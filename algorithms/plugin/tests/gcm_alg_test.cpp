// The AES-GCM keys' AEAD face against the Wycheproof file and OpenSSL's EVP,
// in one shot and streamed; the IV and tag rules; what a failed tag check
// leaves behind; the cipher-key face of a GCM key. CTest runs every case on
// both code paths.
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "algorithms/plugin/tests/alg_test_util.h"
#include "testing/json.h"

namespace vesk {
namespace {

using alg_test::View;
using alg_test::hex;
using alg_test::random_bytes;

using Bytes = std::vector<std::uint8_t>;
using testing::from_hex;
using testing::Json;
using testing::to_hex;


// A GCM key's AEAD face, made from the key bytes.
Ref<IAlgAeadCipherKey> make_gcm(const Bytes& key, const Bytes& params = {}) {
    // The key length alone picks the algorithm: 16 bytes asks for aes-128-gcm, and every other
    // length asks for aes-256-gcm. A failed lookup is recorded and gives an empty reference, so
    // callers that go on to use the key should check it first.
    Ref<IAlgCipher> c;
    EXPECT_EQ(alg_from_name(key.size() == 16 ? "aes-128-gcm" : "aes-256-gcm", AlgType::symmetric, View(params), c), 0u);
    if (!c) return {};
    Ref<IAlgCipherKey> k;
    EXPECT_EQ(c->create_key("gcm", View(key), k.put()), 0u);
    return k.query<IAlgAeadCipherKey>();
}

struct Sealed {
    Bytes ct, tag;
};

// The reference result the plug-in is compared with. The IV length is never set on the context, so
// EVP reads its GCM default of 12 bytes from iv; a shorter vector would be read past its end.
Sealed evp_seal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& msg) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    Sealed s;
    // The 16 spare bytes keep data() non-null for an empty message. EVP takes a null output
    // pointer to mean AAD, so the message update below must never pass one.
    s.ct.assign(msg.size() + 16, 0);
    s.tag.assign(16, 0);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.data()), 1);
    // With a null output the bytes are only authenticated. The count left in n is overwritten by
    // the message update, so the AAD length does not enter the ciphertext size.
    if (!aad.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
    }
    EXPECT_EQ(EVP_EncryptUpdate(ctx, s.ct.data(), &n, msg.data(), static_cast<int>(msg.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, s.ct.data() + n, &m), 1);
    // GCM is a stream mode and its final adds no bytes, so m is 0 and the spare room is cut off: a
    // 100-byte message has a 116-byte buffer here and ends with 100.
    s.ct.resize(static_cast<std::size_t>(n + m));
    // The tag can be read only after the final call, because that is what completes it.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, s.tag.data()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return s;
}

using GcmTest = testing::PluginTest;

TEST_F(GcmTest, PassesTheWycheproofFileAndRefusesIvsOtherThan12Bytes) {
    Json doc = Json::load_file(testing::wycheproof_path("aes_gcm_test.json"));
    int checked = 0, refused_iv = 0;
    for (const Json& group : doc["testGroups"].as_array()) {
        // Groups with other key sizes, such as 192 bits, are skipped, since make_gcm would ask for
        // aes-256-gcm with a key that does not fit it.
        const auto key_bits = group["keySize"].as_int();
        if (key_bits != 128 && key_bits != 256) continue;
        const std::size_t tag_bytes = static_cast<std::size_t>(group["tagSize"].as_int()) / 8;
        for (const Json& t : group["tests"].as_array()) {
            SCOPED_TRACE(t["tcId"].as_int());
            const Bytes key = from_hex(t["key"].as_string()), iv = from_hex(t["iv"].as_string()),
                        aad = from_hex(t["aad"].as_string()), msg = from_hex(t["msg"].as_string()),
                        ct = from_hex(t["ct"].as_string()), tag = from_hex(t["tag"].as_string());
            const bool valid = t["result"].as_string() == "valid";
            // A new key object for each vector keeps the rule against repeating an IV from linking
            // one case to the next.
            Ref<IAlgAeadCipherKey> k = make_gcm(key);
            ASSERT_TRUE(k);
            Buffer out, our_tag;
            // The IV length decides before the vector's own verdict does: even a case marked valid
            // must be refused in both directions. These cases are counted apart and never reach
            // the tag checks below.
            if (iv.size() != 12) {
                EXPECT_EQ(k->decrypt(View(iv), View(aad), View(ct), View(tag), out), E_INVALID_ICV_SIZE);
                EXPECT_EQ(k->encrypt(View(iv), View(aad), View(msg), out, our_tag), E_INVALID_ICV_SIZE);
                ++refused_iv;
                continue;
            }
            const std::uint32_t rc = k->decrypt(View(iv), View(aad), View(ct), View(tag), out);
            // A vector marked valid whose tag is shorter than 12 bytes goes to the failure branch,
            // because such a tag is refused however correct its bytes are.
            if (valid && tag_bytes >= 12) {
                ASSERT_EQ(rc, 0u);
                EXPECT_EQ(hex(out), to_hex(msg));
                // Encrypting under the IV just used to decrypt must work: a decryption does not
                // count as a use of the IV.
                ASSERT_EQ(k->encrypt(View(iv), View(aad), View(msg), out, our_tag), 0u);
                EXPECT_EQ(hex(out), to_hex(ct));
                // encrypt returns its full tag while the file may hold a truncated one, so only
                // the leading part is compared. Two hex digits stand for a byte, so a 12-byte tag
                // compares 24 digits.
                EXPECT_EQ(hex(our_tag).substr(0, 2 * tag_bytes), to_hex(tag));
            } else {
                EXPECT_EQ(rc, E_DATA_ERROR);
                // Nothing of the plaintext: zeros of the input's length.
                EXPECT_EQ(hex(out), std::string(2 * ct.size(), '0'));
            }
            ++checked;
        }
    }
    // These floors stop the test from passing on a file that yields few or no cases, where the
    // loops would check next to nothing.
    EXPECT_GT(checked, 100);
    EXPECT_GT(refused_iv, 10);
}

TEST_F(GcmTest, AgreesWithEvpInOneShotAndStreamsInAnySplit) {
    // The fixed seed makes keys, messages and piece sizes repeat from run to run, so a failing
    // trace can be reproduced.
    std::mt19937 rng(3107);
    for (std::size_t key_size : {16, 32}) {
        // The sizes sit on and around the 16-byte block (15, 16, 17), then run through partial and
        // whole multiples up to one byte past 4096. Zero covers a tag over AAD alone.
        for (std::size_t n : {0, 1, 15, 16, 17, 53, 64, 100, 1000, 4097}) {
            SCOPED_TRACE(std::to_string(key_size) + " " + std::to_string(n));
            const Bytes key = random_bytes(rng, key_size), iv = random_bytes(rng, 12),
                        aad = random_bytes(rng, rng() % 3 == 0 ? 0 : rng() % 70), msg = random_bytes(rng, n);
            const Sealed want = evp_seal(key, iv, aad, msg);
            Ref<IAlgAeadCipherKey> k = make_gcm(key);
            Buffer ct, tag;
            ASSERT_EQ(k->encrypt(View(iv), View(aad), View(msg), ct, tag), 0u);
            EXPECT_EQ(hex(ct), to_hex(want.ct));
            EXPECT_EQ(hex(tag), to_hex(want.tag));
            // Streamed through the cipher-key face in random pieces, on a
            // second key (the first one refuses the same IV twice running).
            Ref<IAlgAeadCipherKey> k2 = make_gcm(key);
            // A stream needs both faces of one object: the AEAD face starts it and finishes it
            // with the tag, while the cipher-key face takes the data in between.
            Ref<IAlgCipherKey> face = k2.query<IAlgCipherKey>();
            ASSERT_TRUE(face);
            // Encryption has to come first. The decryption pass then reuses the same key and IV,
            // which is allowed, and shows that a finished stream leaves the key ready for another
            // start.
            for (bool enc : {true, false}) {
                const Bytes& in = enc ? msg : want.ct;
                ASSERT_EQ(enc ? k2->encrypt_init(View(iv), View(aad)) : k2->decrypt_init(View(iv), View(aad)), 0u);
                Bytes got;
                // For an empty message the loop does not run, so the start is followed directly by
                // the final. A piece may be 0 to 39 bytes; a zero draw sends an empty update and
                // leaves the position where it was.
                for (std::size_t at = 0; at < in.size();) {
                    std::size_t piece = std::min<std::size_t>(in.size() - at, rng() % 40);
                    Buffer part;
                    // Either update carries the data the way the start set.
                    ASSERT_EQ(rng() % 2 ? face->encrypt_update(View(in.data() + at, piece), part)
                                        : face->decrypt_update(View(in.data() + at, piece), part),
                              0u);
                    // Each update must return exactly as many bytes as it took, so a partial block
                    // is not held back for the next call or for the final.
                    EXPECT_EQ(part.size, piece);
                    got.insert(got.end(), part.begin(), part.end());
                    at += piece;
                }
                EXPECT_EQ(to_hex(got), to_hex(enc ? want.ct : msg));
                Buffer none;
                if (enc) {
                    ASSERT_EQ(k2->encrypt_final(none, tag), 0u);
                    EXPECT_EQ(hex(tag), to_hex(want.tag));
                } else {
                    EXPECT_EQ(k2->decrypt_final(View(want.tag), none), 0u);
                }
            }
        }
    }
}

TEST_F(GcmTest, AStreamOf16And32And5BytesEqualsTheOneShot) {
    std::mt19937 rng(53);
    const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12), aad = random_bytes(rng, 20),
                msg = random_bytes(rng, 53);
    // Two key objects are needed because both encryptions use the same IV, and a single key would
    // refuse the second.
    Ref<IAlgAeadCipherKey> one = make_gcm(key), streamed = make_gcm(key);
    Buffer ct, tag;
    ASSERT_EQ(one->encrypt(View(iv), View(aad), View(msg), ct, tag), 0u);
    Ref<IAlgCipherKey> face = streamed.query<IAlgCipherKey>();
    ASSERT_EQ(streamed->encrypt_init(View(iv), View(aad)), 0u);
    Bytes got;
    std::size_t at = 0;
    // The pieces add up to the 53-byte message: one whole block, then two blocks at once, then a
    // 5-byte tail.
    for (std::size_t piece : {16, 32, 5}) {
        Buffer part;
        ASSERT_EQ(face->encrypt_update(View(msg.data() + at, piece), part), 0u);
        got.insert(got.end(), part.begin(), part.end());
        at += piece;
    }
    Buffer stream_tag, none;
    ASSERT_EQ(streamed->encrypt_final(none, stream_tag), 0u);
    EXPECT_EQ(to_hex(got), hex(ct));
    EXPECT_EQ(hex(stream_tag), hex(tag));
    // The comparison with EVP rules out the case where the one-shot and the stream agree with each
    // other but are both wrong.
    const Sealed want = evp_seal(key, iv, aad, msg);
    EXPECT_EQ(hex(ct), to_hex(want.ct));
    EXPECT_EQ(hex(tag), to_hex(want.tag));
}

TEST_F(GcmTest, EveryEncryptionNamesAFreshTwelveByteIv) {
    std::mt19937 rng(1002);
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12), msg = random_bytes(rng, 30);
    // GCMParameters with the nonce: decoded, but never used in place of an IV.
    Bytes params = from_hex("3011040c");
    // The nonce completes a DER sequence whose header promises 0x11 = 17 content bytes: 2 for the
    // octet string's header, 12 for the nonce, and 3 for the integer 16 pushed below.
    params.insert(params.end(), nonce.begin(), nonce.end());
    params.push_back(0x02);
    params.push_back(0x01);
    params.push_back(0x10);
    Ref<IAlgAeadCipherKey> k = make_gcm(key, params);
    ASSERT_TRUE(k);
    Buffer ct, tag, none;
    // The empty IV must fail although the parameters hold a usable nonce; success here would mean
    // that the nonce had been taken as a default.
    EXPECT_EQ(k->encrypt(View(Bytes{}), View(Bytes{}), View(msg), ct, tag), E_INVALID_ICV_SIZE);
    EXPECT_EQ(k->encrypt_init(View(Bytes{}), View(Bytes{})), E_INVALID_ICV_SIZE);
    EXPECT_EQ(k->decrypt(View(Bytes{}), View(Bytes{}), View(msg), View(Bytes(16, 0)), ct), E_INVALID_ICV_SIZE);
    EXPECT_EQ(k->decrypt_init(View(Bytes{}), View(Bytes{})), E_INVALID_ICV_SIZE);
    // 11 and 13 are the nearest misses on either side of 12, and 16 is a full AES block.
    for (std::size_t bad : {1, 8, 11, 13, 16}) {
        EXPECT_EQ(k->encrypt(View(random_bytes(rng, bad)), View(Bytes{}), View(msg), ct, tag), E_INVALID_ICV_SIZE);
        EXPECT_EQ(k->decrypt_init(View(random_bytes(rng, bad)), View(Bytes{})), E_INVALID_ICV_SIZE);
    }
    // The same IV twice running under one key is refused, in one shot and streamed.
    ASSERT_EQ(k->encrypt(View(nonce), View(Bytes{}), View(msg), ct, tag), 0u);
    // The first encryption with this nonce passed, so naming it in the parameters did not count as
    // a use. Only the repeat is refused, and with a different code from a wrong length.
    EXPECT_EQ(k->encrypt(View(nonce), View(Bytes{}), View(msg), ct, tag), E_INVALID_PARAMETER);
    EXPECT_EQ(k->encrypt_init(View(nonce), View(Bytes{})), E_INVALID_PARAMETER);
    const Bytes other = random_bytes(rng, 12);
    // A refusal does not block the key: the next encryption with a new IV goes through.
    EXPECT_EQ(k->encrypt(View(other), View(Bytes{}), View(msg), ct, tag), 0u);
    // Decryption under a used IV is fine.
    Buffer pt;
    EXPECT_EQ(k->decrypt(View(other), View(Bytes{}), ct, tag, pt), 0u);
    EXPECT_EQ(hex(pt), to_hex(msg));
    // A GCM algorithm has no parameters to give back.
    Ref<IAlgCipher> c;
    // The algorithm is built with the same nonce-bearing parameters, so the empty answer below
    // shows that they are not handed back, rather than that none were given.
    ASSERT_EQ(alg_from_name("aes-256-gcm", AlgType::symmetric, View(params), c), 0u);
    Buffer der;
    ASSERT_EQ(c->get_parameters(der), 0u);
    EXPECT_EQ(der.size, 0u);
}

TEST_F(GcmTest, TagsAreCheckedWholeAndAFailureLeavesNoPlaintext) {
    std::mt19937 rng(504);
    const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12), aad = random_bytes(rng, 9),
                msg = random_bytes(rng, 77);
    const Sealed good = evp_seal(key, iv, aad, msg);
    Ref<IAlgAeadCipherKey> k = make_gcm(key);
    Buffer pt;
    // The leading 12 to 16 bytes of the tag pass.
    for (std::size_t n : {12, 13, 16}) {
        // The view covers only the first n bytes of the 16-byte tag, so each pass is a correct but
        // truncated tag.
        ASSERT_EQ(k->decrypt(View(iv), View(aad), View(good.ct), View(good.tag.data(), n), pt), 0u) << n;
        EXPECT_EQ(hex(pt), to_hex(msg));
    }
    struct Bad {
        Bytes tag;
        const char* what;
    };
    // Two tags differ from the good one by a single bit, at either end, which a comparison that
    // skipped an end would miss. The long one keeps all 16 correct bytes and adds a zero, so only
    // its length is wrong.
    Bytes last = good.tag, first = good.tag, long_tag = good.tag;
    last.back() ^= 1;
    first.front() ^= 0x80;
    long_tag.push_back(0);
    for (const Bad& b : {Bad{last, "last byte"}, Bad{first, "first byte"}, Bad{{}, "empty"},
                         Bad{Bytes(good.tag.begin(), good.tag.begin() + 11), "11 bytes"}, Bad{long_tag, "17 bytes"}}) {
        // Old contents are placed in the output first, so that the zeros checked below must have
        // been written by decrypt itself.
        ASSERT_EQ(pt.assign("plaintext?", 10), 0u);
        EXPECT_EQ(k->decrypt(View(iv), View(aad), View(good.ct), View(b.tag), pt), E_DATA_ERROR) << b.what;
        // The text is the same for a wrong value and a wrong length, so a caller cannot tell from
        // it which of the two failed.
        EXPECT_STREQ(VeskGetErrorDesc(), "Data error Bad tag in AEAD encryption");
        // Zeros are expected only for tags of an acceptable length, here the two with a flipped
        // bit: 77 message bytes give 154 '0' digits. For the other lengths the output is left
        // unchecked.
        if (b.tag.size() >= 12 && b.tag.size() <= 16) {
            EXPECT_EQ(hex(pt), std::string(2 * msg.size(), '0')) << b.what;
        }
    }
    // Changed AAD or ciphertext fail as well.
    Bytes ct2 = good.ct;
    // Byte 40 lies in the third block, and one flipped bit there must be enough to fail the tag.
    ct2[40] ^= 4;
    EXPECT_EQ(k->decrypt(View(iv), View(aad), View(ct2), View(good.tag), pt), E_DATA_ERROR);
    EXPECT_EQ(k->decrypt(View(iv), View(Bytes{}), View(good.ct), View(good.tag), pt), E_DATA_ERROR);
    // A stream hands its plaintext out before the tag; the final says whether to keep it.
    Ref<IAlgCipherKey> face = k.query<IAlgCipherKey>();
    ASSERT_EQ(k->decrypt_init(View(iv), View(aad)), 0u);
    ASSERT_EQ(face->decrypt_update(View(good.ct), pt), 0u);
    Buffer none;
    // The update above succeeded on the whole ciphertext, so this is the first point at which a
    // streaming caller learns that the data must be thrown away.
    EXPECT_EQ(k->decrypt_final(View(last), none), E_DATA_ERROR);
    // A final ends the stream.
    EXPECT_EQ(k->decrypt_final(View(good.tag), none), E_BAD_CALL_ORDER);
}

TEST_F(GcmTest, TheCipherKeyFaceOfAGcmKeyOffersOnlyTheUpdates) {
    std::mt19937 rng(503);
    const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12), msg = random_bytes(rng, 20);
    Ref<IAlgAeadCipherKey> aead = make_gcm(key);
    Ref<IAlgCipherKey> k = aead.query<IAlgCipherKey>();
    ASSERT_TRUE(k);
    Buffer out;
    // One-shots, starts and finals on this face have no place for AAD or a tag, so a GCM key
    // refuses them and points to the other interface in the error text.
    EXPECT_EQ(k->encrypt(View(iv), View(msg), out), E_NOT_SUPPORTED);
    EXPECT_STREQ(VeskGetErrorDesc(), "Not supported Wrong interface for AEAD");
    EXPECT_EQ(k->decrypt(View(iv), View(msg), out), E_NOT_SUPPORTED);
    EXPECT_EQ(k->encrypt_init(View(iv)), E_NOT_SUPPORTED);
    EXPECT_EQ(k->decrypt_init(View(iv)), E_NOT_SUPPORTED);
    EXPECT_EQ(k->encrypt_final(out), E_NOT_SUPPORTED);
    EXPECT_EQ(k->decrypt_final(out), E_NOT_SUPPORTED);
    EXPECT_EQ(k->get_param("current_iv", out), E_NOT_SUPPORTED);
    // Updates need a start first.
    EXPECT_EQ(k->encrypt_update(View(msg), out), E_BAD_CALL_ORDER);
    // Both faces are one object.
    Ref<IBase> a = aead.query<IBase>(), b = k.query<IBase>();
    // Under COM's identity rule, asking any face of an object for its base interface gives the
    // same pointer, so equal pointers prove that there is one object.
    EXPECT_EQ(a.get(), b.get());
    Ref<IAlgKey> as_key = aead.query<IAlgKey>();
    EXPECT_TRUE(as_key);
    // A copy keeps the AEAD face and the key.
    Ref<IAlgKey> copy;
    ASSERT_EQ(k->clone(copy.put()), 0u);
    Ref<IAlgAeadCipherKey> copy_aead = copy.query<IAlgAeadCipherKey>();
    ASSERT_TRUE(copy_aead);
    Buffer ct, tag, ct2, tag2;
    // The original encrypts and the copy decrypts, which can succeed only if both hold the same
    // key. The copy's own encryption in between uses a different IV and shows that it works in
    // that direction too.
    ASSERT_EQ(aead->encrypt(View(iv), View(Bytes{}), View(msg), ct, tag), 0u);
    ASSERT_EQ(copy_aead->encrypt(View(random_bytes(rng, 12)), View(Bytes{}), View(msg), ct2, tag2), 0u);
    Buffer pt;
    ASSERT_EQ(copy_aead->decrypt(View(iv), View(Bytes{}), ct, tag, pt), 0u);
    EXPECT_EQ(hex(pt), to_hex(msg));
}

} // namespace
} // namespace vesk
