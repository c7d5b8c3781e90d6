// The block modes over every block cipher: streams against one-shot calls,
// padding against OpenSSL, and the rules shared by all ciphers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "algorithms/crypto/aes.h"
#include "algorithms/crypto/cipher.h"
#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/crypto/cipher_mode.h"
#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/des.h"
#include "algorithms/crypto/rc2.h"
#include "testing/json.h"

namespace vesk::crypto {
namespace {

using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// A named cipher of any concrete type, so that one loop can run the same checks over all of them
// and still say which one failed.
struct Keyed {
    std::string name;
    // The deleter is a plain function pointer that remembers the concrete type, so destruction
    // does not depend on BlockCipher having a virtual destructor.
    std::unique_ptr<BlockCipher, void (*)(BlockCipher*)> cipher;
};

// Builds and keys a cipher of type C. The lambda captures nothing, so it converts to the function
// pointer Keyed stores, and it casts back to C before deleting.
template <class C>
Keyed make(const std::string& name, const Bytes& key) {
    auto* c = new C;
    EXPECT_EQ(c->set_key(key), kCipherOk) << name;
    return {name, {c, [](BlockCipher* p) { delete static_cast<C*>(p); }}};
}

// Keys come from the caller's generator, so a fixed seed gives the same ciphers on each run. The
// list mixes 16-byte blocks (AES) with 8-byte blocks (DES, triple DES, RC2), so tests must take
// sizes from block_size() instead of assuming 16.
std::vector<Keyed> all_ciphers(std::mt19937& rng) {
    auto rnd = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = std::uint8_t(rng());
        return b;
    };
    std::vector<Keyed> v;
    v.push_back(make<Aes>("aes-128", rnd(16)));
    v.push_back(make<Aes>("aes-256", rnd(32)));
    {
        // The override covers only the creation and keying of this one entry; it has ended by the
        // time a test uses the cipher. The scope also keeps the entries after it unaffected.
        ScopedPortableCpu portable;
        v.push_back(make<Aes>("aes-192-portable", rnd(24)));
    }
    Bytes dk = rnd(8);
    dk[0] = 0x55;  // never a weak key
    v.push_back(make<Des>("des", dk));
    Bytes tk = rnd(24);
    // Pins the first of the three DES keys inside the triple key, as a weak key there would make
    // set_key refuse the whole key.
    tk[0] = 0x55;
    v.push_back(make<TripleDes>("3des", tk));
    v.push_back(make<Rc2>("rc2", rnd(5)));
    return v;
}

// Runs a stream over `in` in random pieces and returns everything it wrote.
std::uint32_t stream(const BlockCipher& c, CipherDirection dir, CipherMode mode, BlockPadding pad, const Bytes& iv,
                     const Bytes& in, std::mt19937& rng, Bytes& out) {
    BlockModeStream s;
    std::uint32_t rc = s.start(c, dir, mode, pad, iv);
    if (rc) return rc;
    // Cleared only after a successful start, so a caller that reuses its buffer gets this run's
    // output alone.
    out.clear();
    std::size_t pos = 0;
    while (pos < in.size()) {
        // Pieces are 0 to 36 bytes long: empty ones, ones shorter than a block and ones spanning
        // several blocks. An empty piece leaves pos where it is and the loop simply draws again.
        std::size_t n = std::min<std::size_t>(in.size() - pos, rng() % 37);
        // The size has to be asked for before update, since it depends on the bytes already
        // pending. The piece gets exactly that much room, so the prediction is tested in both
        // directions: too small and update refuses, too large and the count below differs.
        Bytes piece(s.update_size(n));
        std::size_t w = 0;
        rc = s.update(c, {in.data() + pos, n}, piece.data(), piece.size(), &w);
        if (rc) return rc;
        EXPECT_EQ(w, piece.size());
        out.insert(out.end(), piece.begin(), piece.end());
        pos += n;
    }
    // Sixteen bytes hold the largest block in use here, and finish never has more than one block
    // to deliver.
    Bytes last(16);
    std::size_t w = 0;
    rc = s.finish(c, last.data(), last.size(), &w);
    // Output is appended before the code is returned, so after a padding error the caller can
    // still inspect what the earlier updates released.
    out.insert(out.end(), last.begin(), last.begin() + std::ptrdiff_t(w));
    return rc;
}

// The one-shot result serves as the reference. Each round then streams the plaintext to the same
// ciphertext, streams that back, and finally decrypts it in one call, so an error in either
// interface shows up as a mismatch.
TEST(BlockModes, StreamsOverRandomSplitsMatchOneShotForEveryCipher) {
    std::mt19937 rng(17);
    for (auto& k : all_ciphers(rng)) {
        const BlockCipher& c = *k.cipher;
        const std::size_t b = c.block_size();
        for (CipherMode mode : {CipherMode::Ecb, CipherMode::Cbc}) {
            for (BlockPadding pad : {BlockPadding::None, BlockPadding::Pkcs7}) {
                for (int round = 0; round < 12; ++round) {
                    // ECB gets an empty IV and CBC one block. Plaintexts run from 0 to 119 bytes,
                    // enough for several blocks plus a remainder.
                    Bytes iv(mode == CipherMode::Cbc ? b : 0), pt(rng() % 120);
                    for (auto& x : iv) x = std::uint8_t(rng());
                    for (auto& x : pt) x = std::uint8_t(rng());
                    // Without padding only whole blocks are allowed, so the length is rounded
                    // down: 119 bytes become 112 for a 16-byte block. Lengths under one block
                    // become 0, which makes empty unpadded input a tested case too.
                    if (pad == BlockPadding::None) pt.resize(pt.size() / b * b);
                    Bytes ct(block_encrypt_size(b, pad, pt.size()));
                    std::size_t n = 0;
                    ASSERT_EQ(block_encrypt(c, mode, pad, iv, pt, ct.data(), ct.size(), &n), kCipherOk) << k.name;
                    ASSERT_EQ(n, ct.size());
                    Bytes got;
                    ASSERT_EQ(stream(c, CipherDirection::Encrypt, mode, pad, iv, pt, rng, got), kCipherOk) << k.name;
                    EXPECT_EQ(got, ct) << k.name;
                    ASSERT_EQ(stream(c, CipherDirection::Decrypt, mode, pad, iv, ct, rng, got), kCipherOk) << k.name;
                    EXPECT_EQ(got, pt) << k.name;
                    // Room for the whole ciphertext; with padding, n comes back smaller and marks
                    // where the plaintext ends.
                    Bytes back(ct.size());
                    ASSERT_EQ(block_decrypt(c, mode, pad, iv, ct, back.data(), back.size(), &n), kCipherOk);
                    EXPECT_EQ(Bytes(back.begin(), back.begin() + std::ptrdiff_t(n)), pt) << k.name;
                }
            }
        }
    }
}

TEST(BlockModes, OneShotWorksInPlace) {
    std::mt19937 rng(19);
    for (auto& k : all_ciphers(rng)) {
        const BlockCipher& c = *k.cipher;
        const std::size_t b = c.block_size();
        // Three blocks and 3 bytes force a partly padded last block: 51 bytes grow to 64 with AES,
        // and 27 grow to 32 with 8-byte blocks.
        Bytes iv(b, 0x3C), pt(3 * b + 3, 0x71);
        Bytes buf = pt;
        // The buffer needs room for the padding before the call, while the input view below still
        // covers only the original plaintext.
        buf.resize(block_encrypt_size(b, BlockPadding::Pkcs7, pt.size()));
        Bytes ct(buf.size());
        std::size_t n = 0;
        ASSERT_EQ(block_encrypt(c, CipherMode::Cbc, BlockPadding::Pkcs7, iv, pt, ct.data(), ct.size(), &n), kCipherOk);
        ASSERT_EQ(block_encrypt(c, CipherMode::Cbc, BlockPadding::Pkcs7, iv, {buf.data(), pt.size()}, buf.data(),
                                buf.size(), &n), kCipherOk);
        EXPECT_EQ(buf, ct) << k.name;
        // Decrypting in place is the harder direction for CBC: each ciphertext block is still
        // needed to unchain the next one after plaintext has overwritten it, so it must be saved
        // first.
        ASSERT_EQ(block_decrypt(c, CipherMode::Cbc, BlockPadding::Pkcs7, iv, buf, buf.data(), buf.size(), &n), kCipherOk);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(n)), pt) << k.name;
    }
}

TEST(BlockModes, PaddingMatchesOpenSslForAesAndTripleDes) {
    std::mt19937 rng(23);
    for (int round = 0; round < 24; ++round) {
        // Odd rounds test AES-128 and even rounds triple DES, twelve of each, with plaintexts of 0
        // to 69 bytes.
        const bool aes = round % 2;
        Bytes key(aes ? 16 : 24), iv(aes ? 16 : 8), pt(rng() % 70);
        for (auto* v : {&key, &iv, &pt})
            for (auto& x : *v) x = std::uint8_t(rng());
        key[0] = 0x55;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, aes ? EVP_aes_128_cbc() : EVP_des_ede3_cbc(), nullptr, key.data(),
                                     iv.data()), 1);
        // Padding adds at most one block, so 16 spare bytes suffice for both ciphers; the buffer
        // is cut to the real length afterwards.
        Bytes expect(pt.size() + 16);
        int a = 0, f = 0;
        EVP_EncryptUpdate(ctx, expect.data(), &a, pt.data(), int(pt.size()));
        EVP_EncryptFinal_ex(ctx, expect.data() + a, &f);
        expect.resize(std::size_t(a + f));
        EVP_CIPHER_CTX_free(ctx);

        Aes ka;
        TripleDes kd;
        // The cast gives both branches of the conditional a common type. Only the selected object
        // is keyed below, and only that one is used.
        const BlockCipher* c = aes ? static_cast<const BlockCipher*>(&ka) : &kd;
        ASSERT_EQ(aes ? ka.set_key(key) : kd.set_key(key), kCipherOk);
        Bytes ct(block_encrypt_size(c->block_size(), BlockPadding::Pkcs7, pt.size()));
        std::size_t n = 0;
        ASSERT_EQ(block_encrypt(*c, CipherMode::Cbc, BlockPadding::Pkcs7, iv, pt, ct.data(), ct.size(), &n), kCipherOk);
        EXPECT_EQ(ct, expect);
    }
}

TEST(BlockModes, BadPaddingGivesOneErrorAndNoOutputForEveryCipher) {
    std::mt19937 rng(29);
    for (auto& k : all_ciphers(rng)) {
        const BlockCipher& c = *k.cipher;
        const std::size_t b = c.block_size();
        Bytes iv(b, 7);
        // Plaintexts whose last block is not valid padding, encrypted raw.
        for (int variant = 0; variant < 3; ++variant) {
            // Filled with 0x02 the text would end in valid two-byte padding, so each variant
            // breaks one rule by changing a single byte: a pad length of 0, a length beyond the
            // block (17 for AES, 9 for 8-byte blocks), or unequal pad bytes.
            Bytes pt(2 * b, 0x02);
            if (variant == 0) pt.back() = 0;
            if (variant == 1) pt.back() = std::uint8_t(b + 1);
            if (variant == 2) pt[2 * b - 2] = 0x03;  // last byte 2, one before it 3
            Bytes ct(2 * b), out(2 * b, 0xEE);
            std::size_t n = 0;
            // Encrypting without padding keeps the malformed ending as it is; with padding on, a
            // valid block would be added after it.
            ASSERT_EQ(block_encrypt(c, CipherMode::Cbc, BlockPadding::None, iv, pt, ct.data(), ct.size(), &n), kCipherOk);
            EXPECT_EQ(block_decrypt(c, CipherMode::Cbc, BlockPadding::Pkcs7, iv, ct, out.data(), out.size(), &n),
                      kCipherErrDecrypt) << k.name << " " << variant;
            EXPECT_EQ(n, 0u);
            // The last block of the buffer must still hold its 0xEE fill, so nothing of the badly
            // padded block reached the caller. The first block is not examined here.
            EXPECT_EQ(Bytes(out.begin() + std::ptrdiff_t(b), out.end()), Bytes(b, 0xEE)) << k.name;
            Bytes got;
            // A stream hands out earlier blocks before it has seen the padding. Users of streams
            // must therefore be ready to discard output they already hold when finish fails.
            EXPECT_EQ(stream(c, CipherDirection::Decrypt, CipherMode::Cbc, BlockPadding::Pkcs7, iv, ct, rng, got),
                      kCipherErrDecrypt) << k.name;
            EXPECT_EQ(got, Bytes(pt.begin(), pt.begin() + std::ptrdiff_t(b))) << k.name;  // only the first block
        }
    }
}

TEST(BlockModes, CopiedStreamContinuesIndependently) {
    Aes aes;
    ASSERT_EQ(aes.set_key(Bytes(16, 0x2A)), kCipherOk);
    const Bytes iv(16, 1), pt(64, 0x33);
    BlockModeStream s;
    ASSERT_EQ(s.start(aes, CipherDirection::Encrypt, CipherMode::Cbc, BlockPadding::Pkcs7, iv), kCipherOk);
    Bytes a(64), b(64);
    std::size_t n = 0;
    // Twenty bytes give one block of output and leave 4 pending, so the copy below has to carry
    // both the partial block and the chaining value.
    ASSERT_EQ(s.update(aes, {pt.data(), 20}, a.data(), a.size(), &n), kCipherOk);
    BlockModeStream copy = s;
    std::size_t m = 0;
    // The 4 pending bytes and these 44 make three more blocks, 64 bytes in total. The original
    // runs first, so a copy that shared its state would produce different output.
    ASSERT_EQ(s.update(aes, {pt.data() + 20, 44}, a.data() + n, a.size() - n, &m), kCipherOk);
    ASSERT_EQ(copy.update(aes, {pt.data() + 20, 44}, b.data() + n, b.size() - n, &m), kCipherOk);
    // The copy was made after the first block had gone out, so that block is taken from a to make
    // the buffers comparable.
    std::copy(a.begin(), a.begin() + std::ptrdiff_t(n), b.begin());
    EXPECT_EQ(a, b);
    EXPECT_EQ(to_hex(s.current_iv().data(), 16), to_hex(copy.current_iv().data(), 16));
}

TEST(BlockModes, RefusesTooSmallOutputWithoutWriting) {
    Des d;
    ASSERT_EQ(d.set_key(Bytes(8, 0x55)), kCipherOk);
    BlockModeStream s;
    ASSERT_EQ(s.start(d, CipherDirection::Encrypt, CipherMode::Ecb, BlockPadding::Pkcs7, {}), kCipherOk);
    Bytes out(8, 0xEE);
    std::size_t n = 0;
    // Seventeen bytes would release two 8-byte blocks, but there is room for only one. The call is
    // refused as a whole instead of writing the part that fits.
    EXPECT_EQ(s.update(d, Bytes(17, 1), out.data(), out.size(), &n), kCipherErrBadArgument);
    EXPECT_EQ(out, Bytes(8, 0xEE));
    EXPECT_EQ(s.pending(), 0u);  // the refused input was not taken either
    Aes aes;
    ASSERT_EQ(aes.set_key(Bytes(16, 1)), kCipherOk);
    EXPECT_EQ(s.update(aes, Bytes(8, 1), out.data(), out.size(), &n), kCipherErrBadArgument);  // other block size
}

TEST(CipherKey, AcceptsKeysByTheRulesOfEachKind) {
    // One of the semi-weak DES keys, which are refused along with the weak ones.
    const Bytes weak = testing::from_hex("01fe01fe01fe01fe");
    auto with_weak_first = [&](std::size_t n) {
        Bytes k(n, 0x5D);
        std::copy(weak.begin(), weak.end(), k.begin());
        return k;
    };
    // The table covers length limits as well as key quality: RC2 takes 1 to 16 bytes, RC4 up to
    // 256, and triple DES 16 or 24. A triple key that starts with the weak DES key is refused, yet
    // one made of equal parts is accepted.
    struct Case { CipherKind kind; Bytes key; bool ok; };
    const Case cases[] = {
        {CipherKind::Rc2Cbc, Bytes(1, 1), true},     {CipherKind::Rc2Cbc, Bytes(16, 1), true},
        {CipherKind::Rc2Cbc, Bytes(17, 1), false},   {CipherKind::Rc2Cbc, Bytes{}, false},
        {CipherKind::Rc4, Bytes(256, 1), true},      {CipherKind::Rc4, Bytes(257, 1), false},
        {CipherKind::DesCbc, Bytes(8, 0x5D), true},  {CipherKind::DesCbc, Bytes(7, 0x5D), false},
        {CipherKind::DesEcb, weak, false},           {CipherKind::Des3Cbc, Bytes(16, 0x5D), true},
        {CipherKind::Des3Ecb, Bytes(24, 0x5D), true}, {CipherKind::Des3Cbc, Bytes(20, 0x5D), false},
        {CipherKind::Des3Cbc, with_weak_first(24), false},
        {CipherKind::Aes128Cbc, Bytes(16, 1), true}, {CipherKind::Aes128Cbc, Bytes(32, 1), false},
        {CipherKind::Aes256Cbc, Bytes(32, 1), true}, {CipherKind::Aes256Cbc, Bytes(24, 1), false},
        {CipherKind::Aes128Gcm, Bytes(16, 1), true}, {CipherKind::Aes256Gcm, Bytes(16, 1), false},
    };
    for (const auto& c : cases) {
        CipherKey k;
        // The standalone check and set_key must agree on each key, and a refused key must leave a
        // fresh object without one.
        EXPECT_EQ(cipher_key_acceptable(c.kind, c.key), c.ok) << int(c.kind) << " len " << c.key.size();
        EXPECT_EQ(k.set_key(c.kind, c.key), c.ok ? kCipherOk : kCipherErrInvalidKey) << int(c.kind);
        EXPECT_EQ(k.has_key(), c.ok);
    }
}

TEST(CipherKey, PaddingDecidesOutputSizesOfAesCbc) {
    CipherKey k;
    ASSERT_EQ(k.set_key(CipherKind::Aes128Cbc, Bytes(16, 4)), kCipherOk);
    const Bytes iv(16, 8);
    Bytes out(64);
    std::size_t n = 0;
    ASSERT_EQ(k.encrypt(iv, Bytes(16, 1), out.data(), out.size(), &n), kCipherOk);
    EXPECT_EQ(n, 32u);
    ASSERT_EQ(k.encrypt(iv, {}, out.data(), out.size(), &n), kCipherOk);
    EXPECT_EQ(n, 16u);
    // The setting applies to the next call without setting the key again: the same 16 bytes now
    // give 16 instead of 32, and 15 bytes are refused.
    k.set_padding(false);
    ASSERT_EQ(k.encrypt(iv, Bytes(16, 1), out.data(), out.size(), &n), kCipherOk);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(k.encrypt(iv, Bytes(15, 1), out.data(), out.size(), &n), kCipherErrNotBlockAligned);
    EXPECT_EQ(k.encrypt({}, Bytes(16, 1), out.data(), out.size(), &n), kCipherErrBadIv);  // no stored IV to fall back on
}

TEST(CipherKey, StreamAndRunningIvOfTripleDesCbc) {
    CipherKey k;
    ASSERT_EQ(k.set_key(CipherKind::Des3Cbc, Bytes(24, 0x5D)), kCipherOk);
    const Bytes iv(8, 3), pt(16, 0x44);
    Bytes ct(24), got(24);
    std::size_t n = 0, m = 0;
    ASSERT_EQ(k.encrypt(iv, pt, ct.data(), ct.size(), &n), kCipherOk);
    ASSERT_EQ(n, 24u);
    ASSERT_EQ(k.start(CipherDirection::Decrypt, iv), kCipherOk);
    ASSERT_EQ(k.update(ct, got.data(), got.size(), &n), kCipherOk);
    EXPECT_EQ(n, 16u);  // the last block is held back for its padding
    std::span<const std::uint8_t> running;
    ASSERT_EQ(k.current_iv(&running), kCipherOk);
    // Two of the three blocks have been decrypted, so the running IV is the second ciphertext
    // block, bytes 8 to 15. The block held back does not count yet.
    EXPECT_EQ(Bytes(running.begin(), running.end()), Bytes(ct.begin() + 8, ct.begin() + 16));
    ASSERT_EQ(k.finish(got.data() + n, got.size() - n, &m), kCipherOk);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), pt);

    CipherKey ecb;
    ASSERT_EQ(ecb.set_key(CipherKind::DesEcb, Bytes(8, 0x5D)), kCipherOk);
    // At this level a mode without an IV answers "not supported", where BlockModeStream gives an
    // empty view or a call-order error.
    EXPECT_EQ(ecb.current_iv(&running), kCipherErrNotSupported);
    EXPECT_EQ(ecb.set_current_iv(iv), kCipherErrNotSupported);
}

TEST(CipherKey, Rc4RestartsItsKeyStreamAtEveryStartAndOneShot) {
    CipherKey k;
    const Bytes key = testing::from_hex("0102030405");
    ASSERT_EQ(k.set_key(CipherKind::Rc4, key), kCipherOk);
    // Encrypting zeros exposes the raw key stream, because RC4 only XORs it onto the data.
    Bytes zeros(16, 0), a(16), b(16), c(16);
    std::size_t n = 0;
    ASSERT_EQ(k.encrypt({}, zeros, a.data(), a.size(), &n), kCipherOk);
    EXPECT_EQ(to_hex(a), "b2396305f03dc027ccc3524a0a1118a8");
    ASSERT_EQ(k.encrypt({}, zeros, b.data(), b.size(), &n), kCipherOk);
    EXPECT_EQ(a, b);
    ASSERT_EQ(k.start(CipherDirection::Encrypt, {}), kCipherOk);
    // Within one stream the key stream has to carry on across updates, so 5 and 11 bytes together
    // must equal the one-shot result; had start not rewound it, c would differ from a.
    ASSERT_EQ(k.update({zeros.data(), 5}, c.data(), 5, &n), kCipherOk);
    ASSERT_EQ(k.update({zeros.data() + 5, 11}, c.data() + 5, 11, &n), kCipherOk);
    EXPECT_EQ(c, a);
    std::span<const std::uint8_t> running;
    EXPECT_EQ(k.current_iv(&running), kCipherErrNotSupported);
}

TEST(CipherKey, ArbitraryInputAndRoomGiveKnownCodesAndStayInBounds) {
    std::mt19937 rng(41);
    const CipherKind kinds[] = {CipherKind::Rc2Cbc, CipherKind::Rc4, CipherKind::DesEcb, CipherKind::DesCbc,
                                CipherKind::Des3Ecb, CipherKind::Des3Cbc, CipherKind::Aes128Cbc,
                                CipherKind::Aes256Cbc, CipherKind::Aes128Gcm};
    // The invalid-key code is left out on purpose: the key is set successfully before the loop, so
    // no later call has a reason to return it.
    const std::uint32_t known[] = {kCipherOk, kCipherErrDecrypt, kCipherErrBadIv, kCipherErrNotBlockAligned,
                                   kCipherErrBadArgument, kCipherErrNotSupported, kCipherErrCallOrder};
    auto is_known = [&](std::uint32_t rc) { return std::find(std::begin(known), std::end(known), rc) != std::end(known); };
    for (CipherKind kind : kinds) {
        const CipherInfo& info = cipher_info(kind);
        // A kind whose default key size is 0 gets a 16-byte key instead.
        Bytes key(info.default_key_size ? info.default_key_size : 16, 0x5D);
        CipherKey k;
        ASSERT_EQ(k.set_key(kind, key), kCipherOk);
        for (int round = 0; round < 60; ++round) {
            k.set_padding(rng() % 2);
            // About two thirds of the IVs have the right length, so many rounds get past the IV
            // check; the others are 0 to 19 bytes long.
            Bytes in(rng() % 70), iv(rng() % 3 ? info.iv_size : rng() % 20);
            for (auto& b : in) b = std::uint8_t(rng());
            std::size_t cap = rng() % 80;
            std::vector<std::uint8_t> out(cap + 1, 0xA5);  // one guard byte past the room given
            std::size_t n = 0;
            std::uint32_t rc = rng() % 2 ? k.decrypt(iv, in, out.data(), cap, &n) : k.encrypt(iv, in, out.data(), cap, &n);
            EXPECT_TRUE(is_known(rc)) << int(kind) << " rc " << rc;
            EXPECT_LE(n, cap);
            EXPECT_EQ(out[cap], 0xA5);
            // Whatever start returns, update and finish still run, so calls on a stream that never
            // started are exercised as well.
            rc = k.start(rng() % 2 ? CipherDirection::Encrypt : CipherDirection::Decrypt, iv);
            EXPECT_TRUE(is_known(rc));
            rc = k.update(in, out.data(), cap, &n);
            EXPECT_TRUE(is_known(rc));
            EXPECT_LE(n, cap);
            rc = k.finish(out.data(), cap, &n);
            EXPECT_TRUE(is_known(rc));
            EXPECT_LE(n, cap);
            EXPECT_EQ(out[cap], 0xA5);
        }
    }
}

// GCM output needs a tag, which the block-mode calls have no place for, so they refuse such keys
// and aead() is the way in. For other kinds aead() returns null, which callers have to test before
// using it.
TEST(CipherKey, GcmKeysRefuseBlockModeCallsAndOfferTheAeadCipher) {
    CipherKey k;
    ASSERT_EQ(k.set_key(CipherKind::Aes256Gcm, Bytes(32, 6)), kCipherOk);
    Bytes out(32);
    std::size_t n = 0;
    EXPECT_EQ(k.encrypt(Bytes(12, 1), Bytes(16, 1), out.data(), out.size(), &n), kCipherErrNotSupported);
    EXPECT_EQ(k.start(CipherDirection::Encrypt, Bytes(12, 1)), kCipherErrNotSupported);
    ASSERT_NE(k.aead(), nullptr);
    Bytes tag(16);
    EXPECT_EQ(k.aead()->encrypt(Bytes(12, 1), {}, Bytes(16, 1), out.data(), tag), kCipherOk);
    CipherKey cbc;
    ASSERT_EQ(cbc.set_key(CipherKind::Aes128Cbc, Bytes(16, 6)), kCipherOk);
    EXPECT_EQ(cbc.aead(), nullptr);
}

} // namespace
} // namespace vesk::crypto
