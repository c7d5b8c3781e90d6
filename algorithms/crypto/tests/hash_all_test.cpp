// Every hash kind against OpenSSL (MD2 against its RFC vectors), with the
// state format, the figures of each kind and both SHA-256 paths.
#include "algorithms/crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/hash_paths.h"
#include "testing/json.h"

namespace vesk::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::to_hex;

constexpr HashKind kAllKinds[] = {HashKind::sha1,   HashKind::md2,    HashKind::md4,    HashKind::md5,
                                  HashKind::sha256, HashKind::sha384, HashKind::sha512, HashKind::md5_sha1};

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

Bytes ours(HashKind k, const Bytes& m) {
    Bytes out(kMaxDigestSize);
    EXPECT_EQ(hash_digest(k, m.data(), m.size(), out.data(), out.size()), kHashOk);
    out.resize(hash_info(k)->digest_size);
    return out;
}

// OpenSSL with the legacy provider too (MD4 lives there); MD2 is not built.
class Oracle {
public:
    Oracle() {
        lib_ = OSSL_LIB_CTX_new();
        default_ = OSSL_PROVIDER_load(lib_, "default");
        legacy_ = OSSL_PROVIDER_load(lib_, "legacy");
    }
    ~Oracle() {
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
        if (default_) OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(lib_);
    }
    bool has(HashKind k) const { return k != HashKind::md2; }
    Bytes digest(HashKind k, const Bytes& m) const {
        if (k == HashKind::md5_sha1) {
            Bytes a = one("MD5", m), b = one("SHA1", m);
            a.insert(a.end(), b.begin(), b.end());
            return a;
        }
        static const char* names[] = {"", "SHA1", "", "MD4", "MD5", "SHA256", "SHA384", "SHA512"};
        return one(names[static_cast<int>(k)], m);
    }

private:
    Bytes one(const char* name, const Bytes& m) const {
        EVP_MD* md = EVP_MD_fetch(lib_, name, nullptr);
        EXPECT_NE(md, nullptr) << name;
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned len = 0;
        EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &len, md, nullptr), 1);
        out.resize(len);
        EVP_MD_free(md);
        return out;
    }
    OSSL_LIB_CTX* lib_;
    OSSL_PROVIDER* default_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
};

std::string name_of(HashKind k) { return std::string(hash_info(k)->name); }

TEST(HashTest, KindsCarryTheirDigestBlockAndStateSizes) {
    struct Row {
        HashKind k;
        const char* name;
        std::size_t digest, block, state;
    } rows[] = {
        {HashKind::sha1, "sha1", 20, 64, 96},       {HashKind::md2, "md2", 16, 16, 52},
        {HashKind::md4, "md4", 16, 64, 88},         {HashKind::md5, "md5", 16, 64, 88},
        {HashKind::sha256, "sha256", 32, 64, 104},  {HashKind::sha384, "sha384", 48, 128, 208},
        {HashKind::sha512, "sha512", 64, 128, 208}, {HashKind::md5_sha1, "ssl-hash-md5-sha1", 36, 64, 184},
    };
    for (const Row& r : rows) {
        const HashInfo* i = hash_info(r.k);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->name, r.name);
        EXPECT_EQ(i->digest_size, r.digest) << r.name;
        EXPECT_EQ(i->block_size, r.block) << r.name;
        EXPECT_EQ(i->state_size, r.state) << r.name;
        HashContext h;
        ASSERT_EQ(h.select(r.k), kHashOk);
        EXPECT_EQ(h.kind(), r.k);
        EXPECT_EQ(h.state_size(), r.state);
    }
}

TEST(HashTest, UnknownKindIsRefused) {
    HashContext h;
    EXPECT_EQ(h.select(static_cast<HashKind>(0)), kHashErrBadKind);
    EXPECT_EQ(h.select(static_cast<HashKind>(9)), kHashErrBadKind);
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(hash_info(static_cast<HashKind>(9)), nullptr);
    std::uint8_t st[4] = {};
    EXPECT_EQ(h.set_state(st, sizeof st), kHashErrBadKind);
    std::uint8_t out[64];
    EXPECT_EQ(hash_digest(static_cast<HashKind>(0), "", 0, out, sizeof out), kHashErrBadKind);
    EXPECT_EQ(hash_digest(HashKind::sha256, "", 0, out, 31), kHashErrBadArgument);
}

TEST(HashTest, RfcVectorsOfMd2Md4Md5) {
    const char* inputs[] = {"", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                            "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
    const char* md2[] = {"8350e5a3e24c153df2275c9f80692773", "32ec01ec4a6dac72c0ab96fb34c0b5d1",
                         "da853b0d3f88d99b30283a69e6ded6bb", "ab4f496bfb2a530b219ff33031fe06b0",
                         "4e8ddff3650292ab5a4108c3aa47940b", "da33def2a42df13975352846c30338cd",
                         "d5976f79d83d3a0dc9806c3c66f3efd8"};
    const char* md4[] = {"31d6cfe0d16ae931b73c59d7e0c089c0", "bde52cb31de33e46245e05fbdbd6fb24",
                         "a448017aaf21d8525fc10ae87aa6729d", "d9130a8164549fe818874806e1c7014b",
                         "d79e1c308aa5bbcdeea8ed63df412da9", "043f8582f241db351ce627e153e7f0e4",
                         "e33b4ddc9c38f2199c3e7b164fcc0536"};
    const char* md5[] = {"d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661",
                         "900150983cd24fb0d6963f7d28e17f72", "f96b697d7cb7938d525a2f31aaf161d0",
                         "c3fcd3d76192e4007dfb496cca67e13b", "d174ab98d277d9f5a5611c2c9f419d9f",
                         "57edf4a22be3c955ac49da2e2107b67a"};
    for (int i = 0; i < 7; ++i) {
        Bytes m(inputs[i], inputs[i] + std::strlen(inputs[i]));
        EXPECT_EQ(to_hex(ours(HashKind::md2, m)), md2[i]) << inputs[i];
        EXPECT_EQ(to_hex(ours(HashKind::md4, m)), md4[i]) << inputs[i];
        EXPECT_EQ(to_hex(ours(HashKind::md5, m)), md5[i]) << inputs[i];
    }
}

TEST(HashTest, KnownDigestsOfShortMessages) {
    Bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(to_hex(ours(HashKind::md5_sha1, abc)),
              "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(to_hex(ours(HashKind::sha256, {})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(ours(HashKind::sha384, abc)),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
}

TEST(HashTest, MatchesOpenSslAcrossBlockBoundaries) {
    Oracle oracle;
    std::mt19937 rng(11);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (int i = 0; i < 30; ++i) lengths.push_back(rng() % 20000);
    for (HashKind k : kAllKinds) {
        if (!oracle.has(k)) continue;
        for (std::size_t n : lengths) {
            Bytes m = random_bytes(rng, n);
            ASSERT_EQ(to_hex(ours(k, m)), to_hex(oracle.digest(k, m))) << name_of(k) << " length " << n;
        }
    }
}

TEST(HashTest, PortableSha2MatchesOpenSsl) {
    Oracle oracle;
    ScopedPortableCpu portable;
    std::mt19937 rng(12);
    for (HashKind k : {HashKind::sha256, HashKind::sha384, HashKind::sha512}) {
        for (std::size_t n = 0; n < 600; n += 7) {
            Bytes m = random_bytes(rng, n);
            ASSERT_EQ(ours(k, m), oracle.digest(k, m)) << name_of(k) << " " << n;
        }
    }
}

TEST(HashTest, EverySha2PathTheCpuOffersAgreesWithThePortableOne) {
    const CpuFeatures& f = cpu_features_hardware();
    std::mt19937 rng(13);
    for (int i = 0; i < 200; ++i) {
        Bytes blocks = random_bytes(rng, 128 * (1 + rng() % 4));
        std::uint32_t ref256[8], st256[8];
        std::uint64_t ref512[8], st512[8];
        for (int k = 0; k < 8; ++k) {
            ref256[k] = static_cast<std::uint32_t>(rng());
            ref512[k] = (static_cast<std::uint64_t>(rng()) << 32) | rng();
        }
        const std::uint32_t init256[8] = {ref256[0], ref256[1], ref256[2], ref256[3],
                                          ref256[4], ref256[5], ref256[6], ref256[7]};
        const std::uint64_t init512[8] = {ref512[0], ref512[1], ref512[2], ref512[3],
                                          ref512[4], ref512[5], ref512[6], ref512[7]};
        detail::sha256_compress_portable(ref256, blocks.data(), blocks.size() / 64);
        detail::sha512_compress_portable(ref512, blocks.data(), blocks.size() / 128);
        if (f.bmi2) {
            std::memcpy(st256, init256, sizeof st256);
            detail::sha256_compress_bmi2(st256, blocks.data(), blocks.size() / 64);
            ASSERT_EQ(0, std::memcmp(st256, ref256, sizeof st256)) << "sha256 bmi2";
            std::memcpy(st512, init512, sizeof st512);
            detail::sha512_compress_bmi2(st512, blocks.data(), blocks.size() / 128);
            ASSERT_EQ(0, std::memcmp(st512, ref512, sizeof st512)) << "sha512 bmi2";
        }
        if (f.avx2 && f.bmi2) {
            std::memcpy(st512, init512, sizeof st512);
            detail::sha512_compress_avx2(st512, blocks.data(), blocks.size() / 128);
            ASSERT_EQ(0, std::memcmp(st512, ref512, sizeof st512)) << "sha512 avx2";
            if (f.avx512vl) {
                std::memcpy(st512, init512, sizeof st512);
                detail::sha512_compress_avx512vl(st512, blocks.data(), blocks.size() / 128);
                ASSERT_EQ(0, std::memcmp(st512, ref512, sizeof st512)) << "sha512 avx512vl";
            }
            std::memcpy(st256, init256, sizeof st256);
            detail::sha256_compress_avx2(st256, blocks.data(), blocks.size() / 64);
            ASSERT_EQ(0, std::memcmp(st256, ref256, sizeof st256)) << "sha256 avx2";
        }
        if (f.sha_ni && f.sse41 && f.ssse3) {
            std::memcpy(st256, init256, sizeof st256);
            detail::sha256_compress_shani(st256, blocks.data(), blocks.size() / 64);
            ASSERT_EQ(0, std::memcmp(st256, ref256, sizeof st256)) << "sha256 sha-ni";
        }
    }
}

TEST(HashTest, PiecewiseUpdatesGiveTheOneShotDigest) {
    std::mt19937 rng(14);
    Bytes m = random_bytes(rng, 1500);
    for (HashKind k : kAllKinds) {
        Bytes expect = ours(k, m);
        for (std::size_t piece : {1u, 3u, 64u, 127u, 129u}) {
            HashContext h;
            ASSERT_EQ(h.select(k), kHashOk);
            h.init();
            for (std::size_t at = 0; at < m.size(); at += piece) h.update(m.data() + at, std::min(piece, m.size() - at));
            h.update(m.data(), 0);
            Bytes out(h.digest_size());
            h.final(out.data());
            EXPECT_EQ(out, expect) << name_of(k) << " piece " << piece;
        }
    }
}

TEST(HashTest, StateExportImportContinueGivesTheSameDigest) {
    std::mt19937 rng(15);
    Bytes m = random_bytes(rng, 700);
    for (HashKind k : kAllKinds) {
        Bytes expect = ours(k, m);
        for (std::size_t cut : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 128u, 129u, 333u}) {
            HashContext a;
            ASSERT_EQ(a.select(k), kHashOk);
            a.init();
            a.update(m.data(), cut);
            Bytes st(a.state_size());
            a.get_state(st.data());
            HashContext b;
            ASSERT_EQ(b.select(k), kHashOk);
            ASSERT_EQ(b.set_state(st.data(), st.size()), kHashOk);
            // The imported state exports the same bytes again.
            Bytes again(b.state_size());
            b.get_state(again.data());
            EXPECT_EQ(again, st) << name_of(k) << " cut " << cut;
            b.update(m.data() + cut, m.size() - cut);
            Bytes out(b.digest_size());
            b.final(out.data());
            EXPECT_EQ(out, expect) << name_of(k) << " cut " << cut;
        }
    }
}

TEST(HashTest, StateLayoutsPlaceLengthAndWaitingBytes) {
    Bytes m = {1, 2, 3, 4, 5, 6, 7};
    struct Row {
        HashKind k;
        std::size_t len_at, len_size, block_at;
    } rows[] = {{HashKind::md4, 16, 8, 24}, {HashKind::md5, 16, 8, 24}, {HashKind::sha256, 32, 8, 40},
                {HashKind::sha384, 64, 16, 80}, {HashKind::sha512, 64, 16, 80}};
    for (const Row& r : rows) {
        HashContext h;
        ASSERT_EQ(h.select(r.k), kHashOk);
        h.init();
        h.update(m.data(), m.size());
        Bytes st(h.state_size());
        h.get_state(st.data());
        Bytes len(r.len_size, 0);
        len[0] = 56;
        EXPECT_EQ(Bytes(st.begin() + r.len_at, st.begin() + r.len_at + r.len_size), len) << name_of(r.k);
        EXPECT_EQ(Bytes(st.begin() + r.block_at, st.begin() + r.block_at + 7), m) << name_of(r.k);
        EXPECT_EQ(st[r.block_at + 7], 0) << name_of(r.k);
    }
    // MD2: state, checksum, count, block.
    HashContext h;
    ASSERT_EQ(h.select(HashKind::md2), kHashOk);
    h.init();
    h.update(m.data(), m.size());
    Bytes st(52);
    h.get_state(st.data());
    EXPECT_EQ(Bytes(st.begin(), st.begin() + 32), Bytes(32, 0));
    EXPECT_EQ(Bytes(st.begin() + 32, st.begin() + 36), (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(Bytes(st.begin() + 36, st.begin() + 43), m);
    // The composite is the MD5 state followed by the SHA-1 state.
    HashContext c, md5, sha1;
    ASSERT_EQ(c.select(HashKind::md5_sha1), kHashOk);
    ASSERT_EQ(md5.select(HashKind::md5), kHashOk);
    ASSERT_EQ(sha1.select(HashKind::sha1), kHashOk);
    for (HashContext* x : {&c, &md5, &sha1}) {
        x->init();
        x->update(m.data(), m.size());
    }
    Bytes cs(184), s1(88), s2(96);
    c.get_state(cs.data());
    md5.get_state(s1.data());
    sha1.get_state(s2.data());
    s1.insert(s1.end(), s2.begin(), s2.end());
    EXPECT_EQ(cs, s1);
}

TEST(HashTest, FinalClearsTheContextExceptSha1) {
    for (HashKind k : kAllKinds) {
        HashContext h;
        ASSERT_EQ(h.select(k), kHashOk);
        h.init();
        h.update("abc", 3);
        Bytes out(h.digest_size());
        h.final(out.data());
        Bytes st(h.state_size());
        h.get_state(st.data());
        if (k == HashKind::sha1) {
            // Only the waiting-byte count is reset.
            EXPECT_EQ(Bytes(st.end() - 4, st.end()), Bytes(4, 0));
            EXPECT_NE(st, Bytes(st.size(), 0));
        } else if (k == HashKind::md5_sha1) {
            EXPECT_EQ(Bytes(st.begin(), st.begin() + 88), Bytes(88, 0));
        } else {
            EXPECT_EQ(st, Bytes(st.size(), 0)) << name_of(k);
        }
    }
}

TEST(HashTest, SetStateRefusesWrongSizesAndCountsAndKeepsTheContext) {
    for (HashKind k : kAllKinds) {
        HashContext h;
        ASSERT_EQ(h.select(k), kHashOk);
        h.init();
        h.update("ab", 2);
        Bytes before(h.state_size() + 1);
        h.get_state(before.data());
        EXPECT_EQ(h.set_state(before.data(), h.state_size() - 1), kHashErrBadState) << name_of(k);
        EXPECT_EQ(h.set_state(before.data(), h.state_size() + 1), kHashErrBadState) << name_of(k);
        EXPECT_EQ(h.set_state(nullptr, h.state_size()), kHashErrBadState) << name_of(k);
        EXPECT_EQ(h.set_state(before.data(), 0), kHashErrBadState) << name_of(k);
        Bytes after(h.state_size());
        h.get_state(after.data());
        EXPECT_EQ(Bytes(before.begin(), before.end() - 1), after) << name_of(k);
    }
    // Waiting counts beyond the block: MD2 at offset 32, SHA-1 at 92, and the
    // SHA-1 part of the composite.
    struct Row {
        HashKind k;
        std::size_t at;
        std::uint8_t bad;
    } rows[] = {{HashKind::md2, 32, 16}, {HashKind::sha1, 92, 64}, {HashKind::md5_sha1, 88 + 92, 200}};
    for (const Row& r : rows) {
        HashContext h;
        ASSERT_EQ(h.select(r.k), kHashOk);
        h.init();
        Bytes st(h.state_size());
        h.get_state(st.data());
        st[r.at] = r.bad;
        EXPECT_EQ(h.set_state(st.data(), st.size()), kHashErrBadState) << name_of(r.k);
    }
}

TEST(HashTest, ArbitraryImportedStatesNeverReachOutsideTheContext) {
    // The state comes from applications: any bytes of the right size are
    // either refused or hashed on from, never read or written out of bounds.
    std::mt19937 rng(17);
    for (HashKind k : kAllKinds) {
        for (int i = 0; i < 300; ++i) {
            HashContext h;
            ASSERT_EQ(h.select(k), kHashOk);
            Bytes st = random_bytes(rng, h.state_size());
            if (h.set_state(st.data(), st.size()) != kHashOk) continue;
            Bytes m = random_bytes(rng, rng() % 300);
            h.update(m.data(), m.size());
            Bytes out(h.digest_size());
            h.final(out.data());
        }
    }
}

TEST(HashTest, BitLengthCarriesIntoTheHighWord) {
    // SHA-1: low word FFFFFFF8 with 63 bytes waiting, then one more byte.
    HashContext h;
    ASSERT_EQ(h.select(HashKind::sha1), kHashOk);
    h.init();
    Bytes st(96);
    h.get_state(st.data());
    st[20] = 0xF8, st[21] = st[22] = st[23] = 0xFF;
    st[92] = 63;
    ASSERT_EQ(h.set_state(st.data(), st.size()), kHashOk);
    h.update("x", 1);
    h.get_state(st.data());
    EXPECT_EQ(Bytes(st.begin() + 20, st.begin() + 28), (Bytes{0, 0, 0, 0, 1, 0, 0, 0}));
    // SHA-512: the low 64-bit word wraps into the high one.
    ASSERT_EQ(h.select(HashKind::sha512), kHashOk);
    h.init();
    Bytes st5(208);
    h.get_state(st5.data());
    for (int i = 64; i < 72; ++i) st5[i] = 0xFF;
    st5[64] = 0xF8;  // 127 bytes waiting
    ASSERT_EQ(h.set_state(st5.data(), st5.size()), kHashOk);
    h.update("x", 1);
    h.get_state(st5.data());
    EXPECT_EQ(Bytes(st5.begin() + 64, st5.begin() + 80), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(HashTest, DigestOfAFileMatchesSha256sum) {
    char path[] = "/tmp/vesk-sha256-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::mt19937 rng(16);
    Bytes m = random_bytes(rng, 250000 + 3);
    ASSERT_EQ(write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    close(fd);
    for (const char* tool : {"sha256sum", "sha512sum", "md5sum"}) {
        FILE* p = popen((std::string(tool) + " " + path).c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[256] = {};
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        HashKind k = tool[3] == '2' ? HashKind::sha256 : tool[3] == '5' ? HashKind::sha512 : HashKind::md5;
        std::string hex = to_hex(ours(k, m));
        EXPECT_EQ(std::string(line, hex.size()), hex) << tool;
    }
    unlink(path);
}

} // namespace
} // namespace vesk::crypto
