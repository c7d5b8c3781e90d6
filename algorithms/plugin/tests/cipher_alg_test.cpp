// The cipher objects against OpenSSL's EVP (legacy provider for DES, RC2 and
// RC4) for every variant, padding mode and streaming split; the Wycheproof
// AES-CBC file; padding, IV and key checks; DER parameters; current_iv;
// copies and key generation. CTest runs every case on both code paths.
#include <openssl/evp.h>
#include <openssl/provider.h>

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

using alg_test::Providers;
using alg_test::View;
using alg_test::bytes_of;
using alg_test::hex;
using alg_test::random_bytes;

using Bytes = std::vector<std::uint8_t>;
using testing::from_hex;
using testing::Json;
using testing::to_hex;


// A key whose first 8 bytes are no weak DES key.
Bytes random_key(std::mt19937& rng, std::size_t n) {
    Bytes k = random_bytes(rng, n);
    if (n >= 8) k[0] = static_cast<std::uint8_t>(k[0] | 0x10) & 0xdf;  // never 01/1F/E0/FE...
    return k;
}

// EVP over the whole input; empty optional on failure.
bool evp(const char* name, bool enc, bool pad, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out) {
    // The fetch searches the providers loaded at that moment, so a test that needs DES, RC2 or RC4
    // must keep a Providers object alive around this call.
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!c) {
        ADD_FAILURE() << "no " << name;
        return false;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher is set first without a key, because RC2 and RC4 take keys of several lengths and
    // the length must be known before the key bytes are read by the second init below.
    bool ok = EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1;
    // RC2 has an effective key size in bits apart from its length in bytes. It is tied to the
    // length here, so a 5-byte key gives 40 bits.
    if (ok && std::strcmp(name, "RC2-CBC") == 0)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(8 * key.size()), nullptr) == 1;
    ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc) == 1;
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough. For example, 16
    // bytes of AES input with padding grow to 32.
    out.assign(in.size() + 32, 0);
    int n1 = 0, n2 = 0;
    ok = ok && EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1;
    // This step fails when padding is off and a partial block is left over. The main test relies
    // on that to learn which inputs must be refused.
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    // The buffer is cut to the bytes really written, or emptied on failure, so a caller never
    // compares the zero filler.
    out.resize(ok ? static_cast<std::size_t>(n1 + n2) : 0);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return ok;
}

// Builds a cipher object by its registry name, with optional DER parameters. A failure is recorded
// with the library's error text but doesn't stop the test, so a caller that can't go on checks the
// returned reference itself.
Ref<IAlgCipher> make_cipher(const char* name, const Bytes& params = {}) {
    Ref<IAlgCipher> c;
    EXPECT_EQ(alg_from_name(name, AlgType::symmetric, View(params), c), 0u) << name << VeskGetErrorDesc();
    return c;
}

// Makes a key under the fixed name "test", which the copy test later reads back. As with
// make_cipher, a failure is only recorded, and the caller decides whether to stop.
Ref<IAlgCipherKey> make_key(IAlgCipher& c, const Bytes& key) {
    Ref<IAlgCipherKey> k;
    EXPECT_EQ(c.create_key("test", View(key), k.put()), 0u);
    return k;
}

// One row pairs a registry name with the EVP ciphers that must give the same bytes. A block size
// of 1 marks the stream cipher, which has no padding to test, and an IV size of 0 means the tests
// pass an empty IV.
struct Variant {
    const char* name;
    const char* evp;       // for 24-byte (or the only) keys
    const char* evp16;     // for 16-byte triple-DES keys
    std::size_t key_size;  // 0: any from 1 (RC2: to 16, RC4: to 256)
    std::size_t block;
    std::size_t iv;
    bool pad_mode_any;     // RC2 and AES pad for any mode but 0
};

// The two triple-DES CBC names share the same EVP ciphers, since they differ only in the name and
// object identifier they answer with. A null 16-byte name means the variant isn't tried with a
// two-key triple-DES key.
const Variant kVariants[] = {
    {"pkcs-rc2-cbc", "RC2-CBC", nullptr, 0, 8, 8, true},
    {"ISO-algorithm-rc4", "RC4", nullptr, 0, 1, 0, true},
    {"ISO-algorithm-desECB", "DES-ECB", nullptr, 8, 8, 0, false},
    {"ISO-algorithm-desCBC", "DES-CBC", nullptr, 8, 8, 8, false},
    {"ISO-algorithm-desECB3", "DES-EDE3", "DES-EDE", 24, 8, 0, false},
    {"ISO-algorithm-desCBC3", "DES-EDE3-CBC", "DES-EDE-CBC", 24, 8, 8, false},
    {"RSADSI-des-EDE3-CBC", "DES-EDE3-CBC", "DES-EDE-CBC", 24, 8, 8, false},
    {"aes-128-cbc", "AES-128-CBC", nullptr, 16, 16, 16, true},
    {"aes-256-cbc", "AES-256-CBC", nullptr, 32, 16, 16, true},
};

// A stream over random pieces; false when a call fails.
bool stream(IAlgCipherKey& k, bool enc, const Bytes& iv, const Bytes& in, std::mt19937& rng, Bytes& out,
            std::uint32_t* rc_out = nullptr) {
    out.clear();
    std::uint32_t rc = enc ? k.encrypt_init(View(iv)) : k.decrypt_init(View(iv));
    for (std::size_t at = 0; rc == 0 && at < in.size();) {
        // About a quarter of the pieces are 0 to 2 bytes long and the rest 0 to 69, cut to what is
        // left: with 17 bytes to go, a draw of 40 becomes 17. Empty pieces are wanted, as an
        // update with no data must not disturb the stream; the loop then simply draws again.
        std::size_t piece = std::min<std::size_t>(in.size() - at, rng() % 4 == 0 ? rng() % 3 : rng() % 70);
        Buffer part;
        rc = enc ? k.encrypt_update(View(in.data() + at, piece), part) : k.decrypt_update(View(in.data() + at, piece), part);
        out.insert(out.end(), part.begin(), part.end());
        at += piece;
    }
    // The final call is made only after all updates succeeded. After a failure the output keeps
    // what earlier pieces produced, which lets the padding test check how much plaintext came out.
    if (rc == 0) {
        Buffer last;
        rc = enc ? k.encrypt_final(last) : k.decrypt_final(last);
        out.insert(out.end(), last.begin(), last.end());
    }
    // The code of the first failing call is handed back, because some tests need to tell a length
    // error from a padding error.
    if (rc_out) *rc_out = rc;
    return rc == 0;
}

using CipherTest = testing::PluginTest;

// Each variant is compared with EVP over key sizes, both padding modes and many lengths, first in
// one call and then in random pieces. Encryption and decryption are both covered.
TEST_F(CipherTest, EveryVariantAgreesWithEvpInOneShotAndInRandomPieces) {
    // Loading a provider by hand stops OpenSSL from bringing in the default one by itself, so this
    // object loads both. It must outlive every evp() call in the test.
    Providers providers;
    ASSERT_TRUE(providers.legacy());
    // A fixed seed repeats the same keys, messages and splits on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(3106);
    // The lengths sit just below, on and above multiples of the 8-byte and 16-byte blocks, where
    // buffering and padding change behaviour. Zero is included because a padded empty message
    // still gives a whole block.
    const std::size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100, 1000, 4099};
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        Ref<IAlgCipher> c = make_cipher(v.name);
        ASSERT_TRUE(c);
        std::vector<std::size_t> key_sizes = {v.key_size};
        // A table size of 0 means a range, so both ends are tried with some values between: 1 to
        // 256 bytes for RC4 and 1 to 16 for RC2.
        if (v.key_size == 0) key_sizes = std::strcmp(v.evp, "RC4") == 0 ? std::vector<std::size_t>{1, 5, 16, 256}
                                                                       : std::vector<std::size_t>{1, 5, 8, 16};
        if (v.evp16) key_sizes.push_back(16);
        for (std::size_t ks : key_sizes) {
            const Bytes key = random_key(rng, ks);
            // Both conditions are needed. A 16-byte key picks the two-key cipher for triple DES,
            // while aes-128-cbc also has 16-byte keys but no second name and keeps its only one.
            const char* evp_name = ks == 16 && v.evp16 ? v.evp16 : v.evp;
            Ref<IAlgCipherKey> k = make_key(*c, key);
            ASSERT_TRUE(k) << ks;
            for (bool pad : {true, false}) {
                // The same key object serves both modes, so this also shows that the mode can be
                // changed between messages without making a new key.
                ASSERT_EQ(k->set_mode(pad ? 1 : 0), 0u);
                for (std::size_t n : lengths) {
                    SCOPED_TRACE(std::string("key ") + std::to_string(ks) + (pad ? " padded " : " raw ") + std::to_string(n));
                    const Bytes iv = random_bytes(rng, v.iv), msg = random_bytes(rng, n);
                    Bytes want;
                    const bool evp_ok = evp(evp_name, true, pad, key, iv, msg, want);
                    Buffer ct;
                    std::uint32_t rc = k->encrypt(View(iv), View(msg), ct);
                    // With padding off, 17 bytes under AES end up here, while 0 or 32 bytes go on
                    // to the comparison. The streamed form may fail in an update or in the final
                    // call, so only its failure is checked.
                    if (!evp_ok) {
                        // EVP refuses a partial block without padding; so do we.
                        EXPECT_EQ(rc, E_ALG_BAD_PARAM);
                        Bytes streamed;
                        EXPECT_FALSE(stream(*k, true, iv, msg, rng, streamed));
                        continue;
                    }
                    ASSERT_EQ(rc, 0u);
                    EXPECT_EQ(hex(ct), to_hex(want));
                    Bytes streamed;
                    ASSERT_TRUE(stream(*k, true, iv, msg, rng, streamed));
                    EXPECT_EQ(to_hex(streamed), to_hex(want));
                    // Back again, in one shot and in pieces.
                    Buffer pt;
                    // Decryption starts from EVP's ciphertext and not from the object's own, so it
                    // is judged apart from the encryption above.
                    ASSERT_EQ(k->decrypt(View(iv), View(want), pt), 0u);
                    EXPECT_EQ(hex(pt), to_hex(msg));
                    ASSERT_TRUE(stream(*k, false, iv, want, rng, streamed));
                    EXPECT_EQ(to_hex(streamed), to_hex(msg));
                }
            }
        }
    }
}

// Covers how decryption with padding on reports bad endings: a wrong pad is a data error, while a
// wrong length is a parameter error. In neither case may the last block's plaintext reach the
// caller.
TEST_F(CipherTest, BadPaddingFailsWithADataErrorAndNoPlaintext) {
    std::mt19937 rng(504);
    for (const Variant& v : kVariants) {
        // RC4 has no blocks, so there is no padding that could be wrong.
        if (v.block == 1) continue;
        SCOPED_TRACE(v.name);
        Ref<IAlgCipher> c = make_cipher(v.name);
        const Bytes key = random_key(rng, v.key_size ? v.key_size : 16), iv = random_bytes(rng, v.iv);
        Ref<IAlgCipherKey> k = make_key(*c, key);
        ASSERT_TRUE(k);
        // Plaintexts whose last block is no valid padding: last byte 0,
        // block + 1 (the 0x09 / 0x11 of old), and a right last byte over a
        // wrong earlier pad byte.
        std::vector<Bytes> last_blocks;
        for (std::uint8_t last : {std::uint8_t(0), std::uint8_t(v.block + 1), std::uint8_t(0xff)}) {
            Bytes b(v.block, 0x41);
            b.back() = last;
            last_blocks.push_back(b);
        }
        // For 8-byte blocks this gives 03 03 03 03 03 03 02 03. The last byte claims three pad
        // bytes, but the one before it is 2, so a check that reads only the last byte would let it
        // pass.
        Bytes wrong_inner(v.block, 3);
        wrong_inner[v.block - 2] = 2;
        last_blocks.push_back(wrong_inner);
        for (const Bytes& tail : last_blocks) {
            Bytes plain = random_bytes(rng, 2 * v.block);
            plain.insert(plain.end(), tail.begin(), tail.end());
            // Encrypting with padding off puts the chosen tail into the ciphertext as it is. With
            // padding on, a valid block would be added after it and the bad one would never be
            // checked. The mode goes back to 1 before decrypting.
            ASSERT_EQ(k->set_mode(0), 0u);
            Buffer ct;
            ASSERT_EQ(k->encrypt(View(iv), View(plain), ct), 0u);
            ASSERT_EQ(k->set_mode(1), 0u);
            Buffer out;
            // The buffer is filled beforehand so that the test can see whether a failed decryption
            // writes to it or clears it.
            ASSERT_EQ(out.assign("previous", 8), 0u);
            EXPECT_EQ(k->decrypt(View(iv), View(bytes_of(ct)), out), E_DATA_ERROR) << to_hex(tail);
            EXPECT_EQ(hex(out), to_hex(Bytes{'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));  // untouched
            Bytes streamed;
            std::uint32_t rc = 0;
            EXPECT_FALSE(stream(*k, false, iv, bytes_of(ct), rng, streamed, &rc));
            EXPECT_EQ(rc, E_DATA_ERROR);
            // The pieces before the last block came out; the last never does.
            EXPECT_LE(streamed.size(), 2 * v.block);
        }
        // Truncated or empty ciphertext with padding on: refused too.
        Buffer out;
        // Eleven bytes for an 8-byte block, or 19 for a 16-byte one, can't be whole blocks, so the
        // length alone is refused before any padding is looked at.
        Bytes partial = random_bytes(rng, v.block + 3);
        EXPECT_EQ(k->decrypt(View(iv), View(partial), out), E_ALG_BAD_PARAM);
        // Padded plaintext always fills at least one block, so no ciphertext at all is an error
        // here and not an empty message.
        EXPECT_EQ(k->decrypt(View(iv), View(Bytes{}), out), E_ALG_BAD_PARAM);
        Bytes streamed;
        std::uint32_t rc = 0;
        EXPECT_FALSE(stream(*k, false, iv, partial, rng, streamed, &rc));
        EXPECT_EQ(rc, E_ALG_BAD_PARAM);
    }
}

TEST_F(CipherTest, AesCbcPassesTheWycheproofFile) {
    Json doc = Json::load_file(testing::wycheproof_path("aes_cbc_pkcs5_test.json"));
    int checked = 0;
    for (const Json& group : doc["testGroups"].as_array()) {
        const auto bits = group["keySize"].as_int();
        // The variants tested here have AES keys of 128 and 256 bits only, so groups with another
        // key size are passed over.
        if (bits != 128 && bits != 256) continue;
        Ref<IAlgCipher> c = make_cipher(bits == 128 ? "aes-128-cbc" : "aes-256-cbc");
        for (const Json& t : group["tests"].as_array()) {
            SCOPED_TRACE(t["tcId"].as_int());
            Ref<IAlgCipherKey> k = make_key(*c, from_hex(t["key"].as_string()));
            ASSERT_TRUE(k);
            const Bytes iv = from_hex(t["iv"].as_string()), msg = from_hex(t["msg"].as_string()),
                        ct = from_hex(t["ct"].as_string());
            Buffer out;
            const std::uint32_t rc = k->decrypt(View(iv), View(ct), out);
            if (t["result"].as_string() == "valid") {
                ASSERT_EQ(rc, 0u);
                EXPECT_EQ(hex(out), to_hex(msg));
                // CBC with this padding gives one fixed result for a given key, IV and message, so
                // encrypting again must return exactly the file's ciphertext.
                ASSERT_EQ(k->encrypt(View(iv), View(msg), out), 0u);
                EXPECT_EQ(hex(out), to_hex(ct));
            } else {
                // A bad vector may have a wrong length or wrong padding, and each has its own
                // error code. Either is accepted, but success is not.
                EXPECT_TRUE(rc == E_DATA_ERROR || rc == E_ALG_BAD_PARAM) << rc;
            }
            ++checked;
        }
    }
    // Without this bound, a file whose groups were all skipped would pass with nothing tested.
    EXPECT_GT(checked, 100);
}

// The first four are the weak keys, under which encrypting twice gives the plaintext back. The
// other twelve are six semi-weak pairs, where one key of a pair undoes the other. The key
// generation test picks entries by index, so the order matters.
const char* const kWeakDesKeys[] = {
    "0101010101010101", "fefefefefefefefe", "e0e0e0e0f1f1f1f1", "1f1f1f1f0e0e0e0e",
    "011f011f010e010e", "1f011f010e010e01", "01e001e001f101f1", "e001e001f101f101",
    "01fe01fe01fe01fe", "fe01fe01fe01fe01", "1fe01fe00ef10ef1", "e01fe01ff10ef10e",
    "1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e", "e0fee0fef1fef1fe", "fee0fee0fef1fef1",
};

TEST_F(CipherTest, DesRefusesTheSixteenWeakKeysAndAcceptsThemWithAParityBitFlipped) {
    for (const char* name : {"ISO-algorithm-desECB", "ISO-algorithm-desCBC", "ISO-algorithm-desECB3",
                             "ISO-algorithm-desCBC3", "RSADSI-des-EDE3-CBC"}) {
        SCOPED_TRACE(name);
        Ref<IAlgCipher> c = make_cipher(name);
        // The names of the triple-DES variants contain a 3 and those of single DES don't, which
        // decides the key length used below.
        const bool triple = std::strstr(name, "3") != nullptr;
        for (const char* weak : kWeakDesKeys) {
            Bytes key = from_hex(weak);
            // The weak 8 bytes are followed by 16 ordinary ones to make a 24-byte key. One weak
            // part in front is therefore enough for the whole key to be refused.
            if (triple) {
                Bytes rest = from_hex("0123456789abcdeffedcba9876543210");
                key.insert(key.end(), rest.begin(), rest.end());
            }
            Ref<IAlgCipherKey> k;
            // The pointer starts as a junk value that isn't null, so the null check below proves
            // that a failed create_key overwrites it.
            IAlgCipherKey* raw = reinterpret_cast<IAlgCipherKey*>(0x1);
            EXPECT_EQ(c->create_key("k", View(key), &raw), E_INVALID_KEY) << weak;
            EXPECT_EQ(raw, nullptr);
            // The lowest bit of each DES key byte is parity and takes no part in the cipher.
            // Turning 01 into 00 leaves the same working key, yet it must be accepted: the check
            // compares whole bytes, and wrong parity alone is no reason to refuse.
            key[0] ^= 1;
            EXPECT_EQ(c->create_key("k", View(key), k.put()), 0u) << weak;
        }
    }
}

TEST_F(CipherTest, KeysOfTheWrongLengthAreRefusedWithNoKey) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    // The sizes lie outside what each variant takes: just past the ends for RC2 (0 and 17) and RC4
    // (0 and 257), and between the two allowed sizes for triple DES (20, where 16 and 24 are
    // right).
    const Case cases[] = {{"ISO-algorithm-desCBC", 7}, {"ISO-algorithm-desCBC", 16}, {"ISO-algorithm-desCBC3", 8},
                          {"ISO-algorithm-desCBC3", 20}, {"aes-128-cbc", 32}, {"aes-256-cbc", 16},
                          {"aes-128-cbc", 0}, {"pkcs-rc2-cbc", 0}, {"pkcs-rc2-cbc", 17},
                          {"ISO-algorithm-rc4", 0}, {"ISO-algorithm-rc4", 257}};
    for (const Case& cs : cases) {
        Ref<IAlgCipher> c = make_cipher(cs.name);
        IAlgCipherKey* k = reinterpret_cast<IAlgCipherKey*>(0x1);
        Bytes key(cs.size, 0x5a);
        EXPECT_EQ(c->create_key("k", View(key), &k), E_INVALID_KEY) << cs.name << " " << cs.size;
        EXPECT_EQ(k, nullptr);
    }
    Ref<IAlgCipher> rc4 = make_cipher("ISO-algorithm-rc4");
    IAlgCipherKey* k = nullptr;
    EXPECT_EQ(rc4->create_key("k", View(Bytes(300, 1)), &k), E_INVALID_KEY);
    // The text is compared in full, so the general message, the detail and the numbers in it are
    // all fixed by this test.
    EXPECT_STREQ(VeskGetErrorDesc(), "Invalid key size Invalid RC4 keysize 300, max is 256");
}

TEST_F(CipherTest, Rc2ParametersCarryVersionAndIvBothWays) {
    // Without parameters: version 58, empty IV.
    Ref<IAlgCipher> plain = make_cipher("pkcs-rc2-cbc");
    Buffer der;
    ASSERT_EQ(plain->get_parameters(der), 0u);
    // Read as DER, 30 05 opens a SEQUENCE of five bytes, 02 01 3a is the INTEGER 58 and 04 00 is
    // an empty OCTET STRING.
    EXPECT_EQ(hex(der), "300502013a0400");
    // Version 160 (40 bits) and 120 (64 bits) come back as they went in.
    for (const char* p : {"300e020200a004080102030405060708", "300d0201780408a1a2a3a4a5a6a7a8"}) {
        Ref<IAlgCipher> c = make_cipher("pkcs-rc2-cbc", from_hex(p));
        ASSERT_TRUE(c);
        ASSERT_EQ(c->get_parameters(der), 0u);
        EXPECT_EQ(hex(der), p);
    }
    IAlgAlgorithm* alg = nullptr;
    Bytes v100 = from_hex("300d0201640408a1a2a3a4a5a6a7a8");
    EXPECT_EQ(VeskAlgFromName("pkcs-rc2-cbc", AlgType::symmetric, View(v100), &alg), E_BAD_ALG_PARAM);
    EXPECT_STREQ(VeskGetErrorDesc(), "Bad algorithm parameters Unsupported RC2 parameter version 100");
    EXPECT_EQ(alg, nullptr);
    // Not a SEQUENCE, a missing IV, bytes after the value.
    for (const char* bad : {"0408a1a2a3a4a5a6a7a8", "3003020178", "300d0201780408a1a2a3a4a5a6a7a80500"}) {
        Bytes b = from_hex(bad);
        EXPECT_NE(VeskAlgFromName("pkcs-rc2-cbc", AlgType::symmetric, View(b), &alg), 0u) << bad;
        EXPECT_EQ(alg, nullptr);
    }
}

// Follows the IV that keys share through their cipher object: an empty IV takes the stored one,
// and an explicit IV is used and also stored. A key call can therefore change what its algorithm
// reports.
TEST_F(CipherTest, CbcKeysStartFromTheAlgorithmsIvAndExplicitIvsReplaceIt) {
    Providers providers;
    std::mt19937 rng(7);
    const Bytes key = random_key(rng, 16), iv1 = random_bytes(rng, 16), iv2 = random_bytes(rng, 16),
                msg = random_bytes(rng, 40);
    // The AES parameters are a bare OCTET STRING, with 04 as its tag and 10 as its length of 16,
    // and no SEQUENCE around it as RC2 has.
    Bytes param = from_hex("0410");
    param.insert(param.end(), iv1.begin(), iv1.end());
    Ref<IAlgCipher> c = make_cipher("aes-128-cbc", param);
    ASSERT_TRUE(c);
    Ref<IAlgCipherKey> k = make_key(*c, key);
    Buffer ct;
    ASSERT_EQ(k->encrypt(View(Bytes{}), View(msg), ct), 0u);
    Bytes want;
    ASSERT_TRUE(evp("AES-128-CBC", true, true, key, iv1, msg, want));
    EXPECT_EQ(hex(ct), to_hex(want));
    // An explicit IV becomes the algorithm's, for get_parameters and later keys.
    ASSERT_EQ(k->encrypt(View(iv2), View(msg), ct), 0u);
    Buffer der;
    ASSERT_EQ(c->get_parameters(der), 0u);
    Bytes expect = from_hex("0410");
    expect.insert(expect.end(), iv2.begin(), iv2.end());
    EXPECT_EQ(hex(der), to_hex(expect));
    // This key is made after the IV was replaced and gets none of its own, so it can read the
    // ciphertext only if it starts from the second IV.
    Ref<IAlgCipherKey> later = make_key(*c, key);
    Buffer pt;
    ASSERT_EQ(later->decrypt(View(Bytes{}), ct, pt), 0u);
    EXPECT_EQ(hex(pt), to_hex(msg));
    // No IV at all, or one of the wrong length: 1002.
    Ref<IAlgCipher> bare = make_cipher("ISO-algorithm-desCBC");
    Ref<IAlgCipherKey> dk = make_key(*bare, random_key(rng, 8));
    // The message is 40 bytes, a whole number of 8-byte blocks, and padding is on, so the missing
    // IV is the only thing that can fail.
    EXPECT_EQ(dk->encrypt(View(Bytes{}), View(msg), ct), E_INVALID_ICV_SIZE);
    EXPECT_EQ(dk->decrypt_init(View(random_bytes(rng, 16))), E_INVALID_ICV_SIZE);
    EXPECT_EQ(k->encrypt_init(View(random_bytes(rng, 8))), E_INVALID_ICV_SIZE);
    // ECB and RC4 keys take no IV and ignore one.
    Ref<IAlgCipher> ecb = make_cipher("ISO-algorithm-desECB");
    Ref<IAlgCipherKey> ek = make_key(*ecb, random_key(rng, 8));
    Buffer a, b;
    ASSERT_EQ(ek->encrypt(View(Bytes{}), View(msg), a), 0u);
    ASSERT_EQ(ek->encrypt(View(iv1), View(msg), b), 0u);
    EXPECT_EQ(hex(a), hex(b));
    // The size starts at 1 so that the zero below must have been written by the call.
    std::uint32_t size = 1;
    ASSERT_EQ(ecb->get_iv_size(size), 0u);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(ecb->get_parameters(der), 0u);
    EXPECT_EQ(der.size, 0u);
}

TEST_F(CipherTest, PaddedDecryptingStreamsHoldTheLastBlockBackUntilFinal) {
    std::mt19937 rng(10);
    Ref<IAlgCipher> c = make_cipher("aes-128-cbc");
    Ref<IAlgCipherKey> k = make_key(*c, random_key(rng, 16));
    const Bytes iv = random_bytes(rng, 16), msg = random_bytes(rng, 20);
    Buffer ct;
    ASSERT_EQ(k->encrypt(View(iv), View(msg), ct), 0u);
    // The 20 bytes take 12 bytes of padding to fill two blocks of 16.
    ASSERT_EQ(ct.size, 32u);
    ASSERT_EQ(k->decrypt_init(View(iv)), 0u);
    Buffer part, last;
    ASSERT_EQ(k->decrypt_update(ct, part), 0u);
    // While decrypting, any whole block may turn out to be the last one and hold the padding. The
    // update therefore gives out only the first 16 bytes, and the final call strips 12 from the
    // rest and returns 4.
    EXPECT_EQ(part.size, 16u);
    ASSERT_EQ(k->decrypt_final(last), 0u);
    EXPECT_EQ(last.size, 4u);
    Bytes joined = bytes_of(part);
    joined.insert(joined.end(), last.begin(), last.end());
    EXPECT_EQ(to_hex(joined), to_hex(msg));
    // Without padding the update gives both blocks and the final nothing.
    ASSERT_EQ(k->set_mode(0), 0u);
    ASSERT_EQ(k->decrypt_init(View(iv)), 0u);
    ASSERT_EQ(k->decrypt_update(ct, part), 0u);
    EXPECT_EQ(part.size, 32u);
    // The buffer gets a byte beforehand to show that a final call with nothing to give empties it,
    // so a caller never sees old contents.
    ASSERT_EQ(last.assign("x", 1), 0u);
    ASSERT_EQ(k->decrypt_final(last), 0u);
    EXPECT_EQ(last.size, 0u);
    // A stream goes one way: the other direction's calls are refused.
    ASSERT_EQ(k->encrypt_init(View(iv)), 0u);
    EXPECT_EQ(k->decrypt_update(ct, part), E_BAD_CALL_ORDER);
    EXPECT_EQ(k->decrypt_final(part), E_BAD_CALL_ORDER);
}

// In CBC the last ciphertext block is mixed into the next plaintext block, and that value can be
// read and set as a key parameter. The test checks it before any data, after one block and after
// being replaced.
TEST_F(CipherTest, CurrentIvFollowsTheChainingValue) {
    std::mt19937 rng(11);
    struct Case {
        const char* name;
        std::size_t key, block;
        const char* text;
    };
    for (const Case& cs : {Case{"aes-256-cbc", 32, 16, "aes"}, Case{"pkcs-rc2-cbc", 16, 8, "RC2"},
                           Case{"ISO-algorithm-desCBC", 8, 8, "des"}, Case{"ISO-algorithm-desCBC3", 24, 8, "3des"},
                           Case{"RSADSI-des-EDE3-CBC", 24, 8, "3des"}}) {
        SCOPED_TRACE(cs.name);
        Ref<IAlgCipher> c = make_cipher(cs.name);
        Ref<IAlgCipherKey> k = make_key(*c, random_key(rng, cs.key));
        const Bytes iv = random_bytes(rng, cs.block), block = random_bytes(rng, cs.block);
        ASSERT_EQ(k->encrypt_init(View(iv)), 0u);
        Buffer value;
        ASSERT_EQ(k->get_param("current_iv", value), 0u);
        EXPECT_EQ(hex(value), to_hex(iv));
        Buffer ct;
        ASSERT_EQ(k->encrypt_update(View(block), ct), 0u);
        // The name is written in three ways in this test, because parameter names are matched
        // without regard to case.
        ASSERT_EQ(k->get_param("CURRENT_IV", value), 0u);
        EXPECT_EQ(hex(value), hex(ct));
        // Writing it changes how the stream goes on: the next block chains on it.
        const Bytes chain = random_bytes(rng, cs.block);
        ASSERT_EQ(k->set_param("Current_IV", View(chain)), 0u);
        Buffer next;
        ASSERT_EQ(k->encrypt_update(View(block), next), 0u);
        Buffer expect;
        // A second key with the same bytes encrypts the block with the new value as its IV. This
        // must equal the next block of the running stream, which proves that the written value was
        // really used.
        Ref<IAlgCipherKey> same;
        Buffer key_bytes;
        ASSERT_EQ(k->get_data(key_bytes), 0u);
        ASSERT_EQ(c->create_key("again", key_bytes, same.put()), 0u);
        // With padding on, the result would have a second block and couldn't equal the single
        // block from the update.
        ASSERT_EQ(same->set_mode(0), 0u);
        ASSERT_EQ(same->encrypt(View(chain), View(block), expect), 0u);
        EXPECT_EQ(hex(next), hex(expect));
        EXPECT_EQ(k->set_param("current_iv", View(random_bytes(rng, cs.block + 1))), E_INVALID_ICV_SIZE);
        EXPECT_EQ(std::string(VeskGetErrorDesc()), std::string("ICV is of wrong length ") + cs.text);
        EXPECT_EQ(k->get_param("iv", value), E_NOT_SUPPORTED);
    }
    for (const char* name : {"ISO-algorithm-rc4", "ISO-algorithm-desECB", "ISO-algorithm-desECB3"}) {
        Ref<IAlgCipher> c = make_cipher(name);
        // The same test for a 3 gives triple DES its 24 bytes. The other two get 8, which suits
        // DES exactly and lies inside RC4's range.
        Ref<IAlgCipherKey> k = make_key(*c, random_key(rng, std::strstr(name, "3") ? 24 : 8));
        Buffer value;
        EXPECT_EQ(k->get_param("current_iv", value), E_NOT_SUPPORTED) << name;
        EXPECT_EQ(k->set_param("current_iv", View(Bytes(8, 0))), E_NOT_SUPPORTED) << name;
    }
}

TEST_F(CipherTest, ACopyContinuesTheStreamAfterTheSourceAndAlgorithmAreGone) {
    Providers providers;
    std::mt19937 rng(12);
    const Bytes key = random_key(rng, 24), iv = random_bytes(rng, 8), msg = random_bytes(rng, 37);
    Ref<IAlgCipherKey> copy;
    Buffer head;
    {
        // The cipher and the source key live only in this inner scope, so the copy must keep alive
        // or own everything it needs afterwards.
        Ref<IAlgCipher> c = make_cipher("ISO-algorithm-desCBC3");
        Ref<IAlgCipherKey> k = make_key(*c, key);
        ASSERT_EQ(k->encrypt_init(View(iv)), 0u);
        // Thirteen bytes are one block of 8 and 5 over. The copy must take along those 5 waiting
        // bytes as well as the chaining value, or its output will differ from EVP's.
        ASSERT_EQ(k->encrypt_update(View(msg.data(), 13), head), 0u);
        Ref<IAlgKey> cl;
        ASSERT_EQ(k->clone(cl.put()), 0u);
        copy = cl.query<IAlgCipherKey>();
        ASSERT_TRUE(copy);
        // The source goes its own way from here.
        Buffer other;
        // Feeding the source more data would spoil the copy's result if the two still shared a
        // buffer or cipher state.
        ASSERT_EQ(k->encrypt_update(View(msg), other), 0u);
    }
    Buffer rest, last;
    // The copy adds the other 24 bytes to the 5 it holds. Together with the first part and 3 bytes
    // of padding, that makes 40 bytes to compare with a single EVP run.
    ASSERT_EQ(copy->encrypt_update(View(msg.data() + 13, msg.size() - 13), rest), 0u);
    ASSERT_EQ(copy->encrypt_final(last), 0u);
    Bytes got = bytes_of(head);
    got.insert(got.end(), rest.begin(), rest.end());
    got.insert(got.end(), last.begin(), last.end());
    Bytes want;
    ASSERT_TRUE(evp("DES-EDE3-CBC", true, true, key, iv, msg, want));
    EXPECT_EQ(to_hex(got), to_hex(want));
    LibString name;
    ASSERT_EQ(copy->get_name(name.put()), 0u);
    EXPECT_STREQ(name.get(), "test");
    Buffer data;
    ASSERT_EQ(copy->get_data(data), 0u);
    EXPECT_EQ(hex(data), to_hex(key));
    // The algorithm can still be reached through the copy, although the test's own reference to it
    // is gone.
    Ref<IAlgAlgorithm> owner;
    ASSERT_EQ(copy->get_alg(owner.put()), 0u);
    ASSERT_EQ(owner->get_name(name.put()), 0u);
    EXPECT_STREQ(name.get(), "ISO-algorithm-desCBC3");
}

// A random source that hands out fixed draws, then repeats the last.
class ScriptedRandom final : public IAlgRandom {
public:
    explicit ScriptedRandom(std::vector<Bytes> draws) : draws_(std::move(draws)) {}
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgRandom, IAlgAlgorithm>(this, id, out);
    }
    // The reference counts are constants because the object lives on the test's stack. Releasing
    // it must never delete it, and it has to outlive the calls it is passed to.
    std::uint32_t add_ref() override { return 2; }
    std::uint32_t release() override { return 1; }
    std::uint32_t create(const Buffer&) override { return 0; }
    std::uint32_t get_id(Buffer& b) override { b.clear(); return 0; }
    std::uint32_t get_parameters(Buffer& b) override { b.clear(); return 0; }
    std::uint32_t get_name(char** n) override { *n = VeskStringDup("scripted"); return 0; }
    std::uint32_t get_type(std::uint32_t& k) override { k = 5; return 0; }
    std::uint32_t seed(const Buffer&) override { return 0; }
    std::uint32_t get_bytes(std::uint32_t count, Buffer& out) override {
        ++calls;
        // The index stops at the last entry, so with three draws the fourth call returns the third
        // again. The list must hold at least one draw.
        const Bytes& d = draws_[std::min(next_++, draws_.size() - 1)];
        // The scripted draw is returned whole whatever was asked for, so this check catches a
        // caller that wants another key size.
        EXPECT_EQ(d.size(), count);
        return out.assign(d.data(), d.size());
    }
    int calls = 0;

private:
    std::vector<Bytes> draws_;
    std::size_t next_ = 0;
};

// Stands in for real key wrapping by inverting every byte, which is its own inverse, so unwrap
// repeats the same step. It also notes the name it was given.
class RecordingWrapper final : public IAlgKeyWrapper {
public:
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgKeyWrapper>(this, id, out);
    }
    std::uint32_t add_ref() override { return 2; }
    std::uint32_t release() override { return 1; }
    std::uint32_t wrap(const char* name, const Buffer& key, Buffer& wrapped) override {
        seen_name = name;
        Bytes w = bytes_of(key);
        for (auto& b : w) b ^= 0xff;
        return wrapped.assign(w.data(), w.size());
    }
    // The name returned is a fixed one and not the name passed to wrap, so the test can tell that
    // the new key took its name from this call.
    std::uint32_t unwrap(const Buffer& wrapped, char** name, Buffer& key) override {
        Bytes k = bytes_of(wrapped);
        for (auto& b : k) b ^= 0xff;
        *name = VeskStringDup("unwrapped");
        return key.assign(k.data(), k.size());
    }
    std::string seen_name;
};

TEST_F(CipherTest, GeneratedKeysSkipWeakDrawsAndPassThroughTheWrapper) {
    Ref<IAlgCipher> c = make_cipher("ISO-algorithm-desCBC");
    const Bytes good = from_hex("133457799bbcdff1");
    ScriptedRandom random({from_hex(kWeakDesKeys[0]), from_hex(kWeakDesKeys[5]), good});
    RecordingWrapper wrapper;
    Buffer wrapped;
    Ref<IAlgCipherKey> k;
    ASSERT_EQ(c->generate_key("cek", &random, &wrapper, wrapped, k.put()), 0u);
    // Two weak draws are thrown away and the third is kept, so exactly three calls show that each
    // refused key costs one new draw.
    EXPECT_EQ(random.calls, 3);
    EXPECT_EQ(wrapper.seen_name, "cek");
    Buffer data;
    ASSERT_EQ(k->get_data(data), 0u);
    EXPECT_EQ(hex(data), to_hex(good));
    // And back through unwrap_key.
    Ref<IAlgCipherKey> back;
    ASSERT_EQ(c->unwrap_key(&wrapper, wrapped, back.put()), 0u);
    ASSERT_EQ(back->get_data(data), 0u);
    EXPECT_EQ(hex(data), to_hex(good));
    LibString name;
    ASSERT_EQ(back->get_name(name.put()), 0u);
    EXPECT_STREQ(name.get(), "unwrapped");
    // A source that only ever gives weak keys is given up on, not looped on.
    ScriptedRandom stuck({from_hex(kWeakDesKeys[1])});
    IAlgCipherKey* none = nullptr;
    // The source repeats one weak key for ever, so the call returns only if the number of tries is
    // limited. The null wrapper means that the key is made without being wrapped.
    EXPECT_EQ(c->generate_key("cek", &stuck, nullptr, wrapped, &none), E_INTERNAL);
    EXPECT_EQ(none, nullptr);
    // The registry's generator and the default sizes: 24 for triple DES, 16 for RC4.
    Ref<IAlgRandom> rnd;
    ASSERT_EQ(alg_from_name("random", AlgType::random, rnd), 0u);
    for (auto [alg, size] : {std::pair{"RSADSI-des-EDE3-CBC", 24u}, std::pair{"ISO-algorithm-rc4", 16u},
                             std::pair{"aes-256-cbc", 32u}}) {
        Ref<IAlgCipher> g = make_cipher(alg);
        ASSERT_EQ(g->generate_key("cek", rnd.get(), nullptr, wrapped, k.put()), 0u);
        ASSERT_EQ(k->get_data(data), 0u);
        EXPECT_EQ(data.size, size) << alg;
    }
    // RC4 reports the length of its last key.
    Ref<IAlgCipher> rc4 = make_cipher("ISO-algorithm-rc4");
    std::uint32_t size = 0;
    ASSERT_EQ(rc4->create_key("k", View(Bytes(40, 7)), k.put()), 0u);
    ASSERT_EQ(rc4->get_key_size(size), 0u);
    EXPECT_EQ(size, 40u);
}

TEST_F(CipherTest, AlgorithmsAndKeysAnswerTheObjectModel) {
    // The identifier is the hex of the encoded value alone, without the DER tag and length in
    // front. The key size is the default, reported before any key exists.
    struct Entry {
        const char* name;
        const char* oid;
        std::uint32_t block, iv, key;
    };
    const Entry entries[] = {
        {"pkcs-rc2-cbc", "2a864886f70d0302", 8, 8, 16},
        {"ISO-algorithm-rc4", "2a864886f70d0304", 1, 0, 16},
        {"ISO-algorithm-desECB", "2b0e030206", 8, 0, 8},
        {"ISO-algorithm-desCBC", "2b0e030207", 8, 8, 8},
        {"ISO-algorithm-desECB3", "2b0e030233", 8, 0, 24},
        {"ISO-algorithm-desCBC3", "2b0e030234", 8, 8, 24},
        {"RSADSI-des-EDE3-CBC", "2a864886f70d0307", 8, 8, 24},
        {"aes-128-cbc", "608648016503040102", 16, 16, 16},
        {"aes-256-cbc", "60864801650304012a", 16, 16, 32},
        {"aes-128-gcm", "608648016503040106", 16, 12, 16},
        {"aes-256-gcm", "60864801650304012e", 16, 12, 32},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        Ref<IAlgCipher> c = make_cipher(e.name);
        ASSERT_TRUE(c);
        Buffer id;
        ASSERT_EQ(c->get_id(id), 0u);
        EXPECT_EQ(hex(id), e.oid);
        // The starting value 99 makes sure that the expected type 0 was written by the call and
        // wasn't there before.
        std::uint32_t v = 99;
        ASSERT_EQ(c->get_type(v), 0u);
        EXPECT_EQ(v, 0u);
        ASSERT_EQ(c->get_block_size(v), 0u);
        EXPECT_EQ(v, e.block);
        ASSERT_EQ(c->get_iv_size(v), 0u);
        EXPECT_EQ(v, e.iv);
        ASSERT_EQ(c->get_key_size(v), 0u);
        EXPECT_EQ(v, e.key);
        LibString name;
        ASSERT_EQ(c->get_name(name.put()), 0u);
        EXPECT_STREQ(name.get(), e.name);
        Ref<IAlgCipherKey> k = make_key(*c, Bytes(e.key, 0x3c));
        ASSERT_TRUE(k);
        std::uint32_t mode = 0;
        ASSERT_EQ(k->get_mode(mode), 0u);
        // A new key has padding on, so code that wants raw blocks must set mode 0 itself.
        EXPECT_EQ(mode, 1u);
        void* out = nullptr;
        // Of the entries only the two GCM ciphers have a 12-byte IV, so that size tells them
        // apart. Their keys must answer for the AEAD interface and all others must refuse it.
        const bool gcm = e.iv == 12;
        EXPECT_EQ(k->query_interface(IAlgAeadCipherKey::iid, &out), gcm ? 0u : 100u);
        // A successful query hands out a counted reference, which has to be given back or the key
        // would never be freed.
        if (out) static_cast<IAlgAeadCipherKey*>(out)->release();
        out = nullptr;
        EXPECT_EQ(k->query_interface(IAlgMacKey::iid, &out), 100u);
        EXPECT_EQ(c->query_interface(IAlgHash::iid, &out), 100u);
        // Clearing the pointer before the two refused queries lets this check show that neither
        // left anything behind in it.
        EXPECT_EQ(out, nullptr);
    }
}

} // namespace
} // namespace vesk
