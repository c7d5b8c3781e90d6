#include "algorithms/crypto/gcm.h"
#include "algorithms/crypto/ghash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <vector>

#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/crypto/cpu.h"
#include "testing/json.h"

namespace vesk::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

class GcmPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) portable_.emplace();
        else if (!cpu_has_aesni() || !cpu_has_pclmul()) GTEST_SKIP() << "no AES-NI/PCLMULQDQ here";
    }
    void expect_path(const AesGcm& g) {
        EXPECT_EQ(g.aes_accelerated(), !GetParam());
        EXPECT_EQ(g.ghash_accelerated(), !GetParam());
    }
    std::optional<ScopedPortableCpu> portable_;
};

INSTANTIATE_TEST_SUITE_P(Path, GcmPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Accelerated"; });

Bytes openssl_gcm(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt, Bytes& tag) {
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data());
    int n = 0;
    if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size()));
    Bytes ct(pt.size() + 16);
    int len = 0;
    EVP_EncryptUpdate(ctx, ct.data(), &len, pt.data(), int(pt.size()));
    int fin = 0;
    EVP_EncryptFinal_ex(ctx, ct.data() + len, &fin);
    ct.resize(std::size_t(len + fin));
    tag.resize(16);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return ct;
}

TEST_P(GcmPaths, MatchesWycheproofVectors) {
    auto doc = testing::Json::load_file(testing::wycheproof_path("aes_gcm_test.json"));
    int checked = 0;
    for (const auto& group : doc["testGroups"].as_array()) {
        for (const auto& t : group["tests"].as_array()) {
            const Bytes key = from_hex(t["key"].as_string()), iv = from_hex(t["iv"].as_string());
            const Bytes aad = from_hex(t["aad"].as_string()), msg = from_hex(t["msg"].as_string());
            const Bytes ct = from_hex(t["ct"].as_string()), tag = from_hex(t["tag"].as_string());
            const bool valid = t["result"].as_string() != "invalid";
            const std::string id = "tcId " + t["tcId"].as_string();
            AesGcm g;
            ASSERT_EQ(g.set_key(key), kCipherOk) << id;
            expect_path(g);
            Bytes out(msg.size()), got_tag(tag.size() ? tag.size() : 16);
            std::uint32_t rc = g.encrypt(iv, aad, msg, out.data(), got_tag);
            if (valid) {
                ASSERT_EQ(rc, kCipherOk) << id;
                EXPECT_EQ(out, ct) << id;
                EXPECT_EQ(got_tag, tag) << id;
            }
            Bytes plain(ct.size(), 0xAA);
            rc = g.decrypt(iv, aad, ct, tag, plain.data());
            if (valid) {
                ASSERT_EQ(rc, kCipherOk) << id;
                EXPECT_EQ(plain, msg) << id;
            } else {
                EXPECT_NE(rc, kCipherOk) << id;
                EXPECT_EQ(plain, Bytes(ct.size(), 0xAA)) << id << ": plaintext written despite failure";
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 250);
}

TEST_P(GcmPaths, StreamOverRandomSplitsMatchesOneShot) {
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        Bytes key(round % 2 ? 32 : 16), iv(round % 5 == 0 ? 1 + rng() % 40 : 12), aad(rng() % 50), pt(rng() % 300);
        for (auto* v : {&key, &iv, &aad, &pt})
            for (auto& b : *v) b = std::uint8_t(rng());
        AesGcm one;
        ASSERT_EQ(one.set_key(key), kCipherOk);
        expect_path(one);
        Bytes ct(pt.size()), tag(16);
        ASSERT_EQ(one.encrypt(iv, aad, pt, ct.data(), tag), kCipherOk);

        Bytes ref_tag;
        EXPECT_EQ(openssl_gcm(key, iv, aad, pt, ref_tag), ct);
        EXPECT_EQ(ref_tag, tag);

        AesGcm s = one;  // a copy streams independently
        for (bool enc : {true, false}) {
            Bytes out(pt.size());
            const Bytes& src = enc ? pt : ct;
            // Encrypt on a new object: the copy already encrypted under this IV and refuses to again.
            AesGcm fresh;
            ASSERT_EQ(fresh.set_key(key), kCipherOk);
            AesGcm& g = enc ? fresh : s;
            ASSERT_EQ(enc ? g.start_encrypt(iv, aad) : g.start_decrypt(iv, aad), kCipherOk);
            std::size_t pos = 0;
            while (pos < src.size()) {
                std::size_t n = std::min<std::size_t>(src.size() - pos, rng() % 40);
                ASSERT_EQ(g.update({src.data() + pos, n}, out.data() + pos), kCipherOk);
                pos += n;
            }
            if (enc) {
                Bytes t(16);
                ASSERT_EQ(g.finish_encrypt(t), kCipherOk);
                EXPECT_EQ(out, ct);
                EXPECT_EQ(t, tag);
            } else {
                EXPECT_EQ(out, pt);
                EXPECT_EQ(g.finish_decrypt(tag), kCipherOk);
            }
        }
    }
}

TEST_P(GcmPaths, RejectsTamperedTagOrDataWithoutOutput) {
    const Bytes key = from_hex("feffe9928665731c6d6a8f9467308308"), iv = from_hex("cafebabefacedbaddecaf888");
    Bytes pt(53, 0x5A), ct(53), tag(16);
    AesGcm g;
    ASSERT_EQ(g.set_key(key), kCipherOk);
    ASSERT_EQ(g.encrypt(iv, {}, pt, ct.data(), tag), kCipherOk);
    for (int what = 0; what < 3; ++what) {
        Bytes c = ct, t = tag, aad;
        if (what == 0) t[15] ^= 1;
        if (what == 1) c[40] ^= 0x80;
        if (what == 2) aad = {1};
        Bytes out(53, 0xEE);
        EXPECT_EQ(g.decrypt(iv, aad, c, t, out.data()), kCipherErrDecrypt) << what;
        EXPECT_EQ(out, Bytes(53, 0xEE)) << what;
        ASSERT_EQ(g.start_decrypt(iv, aad), kCipherOk);
        ASSERT_EQ(g.update(c, out.data()), kCipherOk);
        EXPECT_EQ(g.finish_decrypt(t), kCipherErrDecrypt) << what;
    }
}

TEST_P(GcmPaths, LongMessagesMatchOpenSsl) {
    std::mt19937 rng(31);
    for (std::size_t len : {std::size_t(16 * 1024 + 5), std::size_t(4096), std::size_t(129)}) {
        Bytes key(32), iv(12), aad(rng() % 40), pt(len);
        for (auto* v : {&key, &iv, &aad, &pt})
            for (auto& b : *v) b = std::uint8_t(rng());
        Bytes ref_tag;
        const Bytes ref = openssl_gcm(key, iv, aad, pt, ref_tag);
        AesGcm g;
        ASSERT_EQ(g.set_key(key), kCipherOk);
        expect_path(g);
        Bytes ct(len), tag(16), back(len);
        ASSERT_EQ(g.encrypt(iv, aad, pt, ct.data(), tag), kCipherOk);
        EXPECT_EQ(ct, ref) << len;
        EXPECT_EQ(tag, ref_tag) << len;
        ASSERT_EQ(g.decrypt(iv, aad, ct, tag, back.data()), kCipherOk);
        EXPECT_EQ(back, pt);
    }
}

TEST(Ghash, HardwareAndPortableAgreeOnLongInputs) {
    if (!cpu_has_pclmul()) GTEST_SKIP() << "no PCLMULQDQ here";
    std::mt19937 rng(37);
    for (int round = 0; round < 20; ++round) {
        std::uint8_t h[16];
        for (auto& b : h) b = std::uint8_t(rng());
        Bytes data(rng() % 1200);
        for (auto& b : data) b = std::uint8_t(rng());
        Ghash fast, slow;
        fast.set_key(h);
        {
            ScopedPortableCpu portable;
            slow.set_key(h);
        }
        ASSERT_TRUE(fast.accelerated());
        ASSERT_FALSE(slow.accelerated());
        std::size_t cut = data.size() / 3 / 16 * 16;  // absorbed in two calls
        fast.update(data.data(), cut);
        fast.update(data.data() + cut, data.size() - cut);
        slow.update(data.data(), data.size());
        std::uint8_t a[16], b[16];
        fast.digest(a);
        slow.digest(b);
        EXPECT_EQ(to_hex(a, 16), to_hex(b, 16)) << data.size();
    }
}

TEST(Gcm, EmptyInputWithoutAadGivesTagOfJ0Alone) {
    // GCM specification test case 1: E(K, J0) with the zero key.
    AesGcm g;
    ASSERT_EQ(g.set_key(Bytes(16, 0)), kCipherOk);
    Bytes tag(16);
    ASSERT_EQ(g.encrypt(Bytes(12, 0), {}, {}, nullptr, tag), kCipherOk);
    EXPECT_EQ(to_hex(tag), "58e2fccefa7e3061367f1d57a4e7455a");
}

TEST(Gcm, TagLengthsFromTwelveToSixteenAreAcceptedOthersRefused) {
    AesGcm g;
    ASSERT_EQ(g.set_key(Bytes(16, 3)), kCipherOk);
    const Bytes iv(12, 9), pt(20, 1);
    Bytes ct(20), tag(16);
    ASSERT_EQ(g.encrypt(iv, {}, pt, ct.data(), tag), kCipherOk);
    Bytes out(20);
    for (std::size_t n = 0; n <= 17; ++n) {
        Bytes t(tag.begin(), tag.begin() + std::min<std::size_t>(n, 16));
        if (n == 17) t.push_back(0);
        std::uint32_t expect = n >= 12 && n <= 16 ? kCipherOk : kCipherErrDecrypt;
        EXPECT_EQ(g.decrypt(iv, {}, ct, t, out.data()), expect) << n;
    }
    Bytes short_tag(11), iv2(12, 10);
    EXPECT_EQ(g.encrypt(iv2, {}, pt, ct.data(), short_tag), kCipherErrBadArgument);
    Bytes tag12(12), iv3(12, 11);
    ASSERT_EQ(g.encrypt(iv3, {}, pt, ct.data(), tag12), kCipherOk);
    EXPECT_EQ(g.decrypt(iv3, {}, ct, tag12, out.data()), kCipherOk);
}

TEST(Gcm, EncryptionNeedsAFreshCallerIv) {
    AesGcm g;
    ASSERT_EQ(g.set_key(Bytes(32, 7)), kCipherOk);
    const Bytes pt(16, 1), iv(12, 2);
    Bytes ct(16), tag(16);
    EXPECT_EQ(g.encrypt({}, {}, pt, ct.data(), tag), kCipherErrBadIv);
    EXPECT_EQ(g.start_encrypt({}, {}), kCipherErrBadIv);
    ASSERT_EQ(g.encrypt(iv, {}, pt, ct.data(), tag), kCipherOk);
    EXPECT_EQ(g.encrypt(iv, {}, pt, ct.data(), tag), kCipherErrBadArgument);
    EXPECT_EQ(g.start_encrypt(iv, {}), kCipherErrBadArgument);
    // Decryption under the same IV stays possible, and a new IV encrypts again.
    Bytes out(16);
    EXPECT_EQ(g.decrypt(iv, {}, ct, tag, out.data()), kCipherOk);
    EXPECT_EQ(g.encrypt(Bytes(12, 3), {}, pt, ct.data(), tag), kCipherOk);
}

TEST(Gcm, RefusesCallsOutOfOrderOrWithoutKey) {
    AesGcm g;
    Bytes tag(16), out(4);
    EXPECT_EQ(g.encrypt(Bytes(12, 1), {}, Bytes(4), out.data(), tag), kCipherErrCallOrder);
    EXPECT_EQ(g.set_key(Bytes(20, 1)), kCipherErrInvalidKey);
    ASSERT_EQ(g.set_key(Bytes(16, 1)), kCipherOk);
    EXPECT_EQ(g.update(Bytes(4), out.data()), kCipherErrCallOrder);
    EXPECT_EQ(g.finish_encrypt(tag), kCipherErrCallOrder);
    ASSERT_EQ(g.start_decrypt(Bytes(12, 1), {}), kCipherOk);
    EXPECT_EQ(g.finish_encrypt(tag), kCipherErrCallOrder);
    EXPECT_EQ(g.finish_decrypt(tag), kCipherErrDecrypt);
    EXPECT_EQ(g.finish_decrypt(tag), kCipherErrCallOrder);  // a finish ends the stream
}

} // namespace
} // namespace vesk::crypto
