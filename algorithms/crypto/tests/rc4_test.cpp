/*
 * Checks the RC4 stream cipher against published key stream, against OpenSSL and at the limits of
 * its key length. The key is set first, and each call to process then combines the input with the
 * next part of the key stream and moves the position on. Encryption and decryption are the same
 * operation, and only setting the key again goes back to the start of the stream.
 */
#include "algorithms/crypto/rc4.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rc4.h>

#include <random>

#include <vector>

#include "algorithms/crypto/cipher_codes.h"
#include "testing/json.h"

namespace vesk::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// RFC 6229 section 2: key stream at a few offsets for several key lengths.
TEST(Rc4, MatchesRfc6229KeyStream) {
    struct Case { const char* key; std::size_t offset; const char* stream; };
    const Case cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"01020304050607", 0, "293f02d47f37c9b633f2af5285feb46b"},
        {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
         "eaa6bd25880bf93d3f5d1e4ca2611d91"},
        {"c109163908ebe51debb46227c6cc8b37641910833222772a", 0, "54b64e6b5a20b5e2ec84593dc7989da7"},
    };
    for (const auto& c : cases) {
        Rc4 r;
        ASSERT_EQ(r.set_key(from_hex(c.key)), kCipherOk);
        // XOR with zeros leaves the bare key stream. The position can only be reached by producing
        // what comes before it, so for offset 4096 the loop generates 4112 bytes and compares the
        // last 16.
        Bytes zeros(c.offset + 16, 0), ks(c.offset + 16);
        r.process(zeros.data(), ks.data(), ks.size());
        EXPECT_EQ(to_hex(Bytes(ks.begin() + c.offset, ks.end())), c.stream) << c.key << " @" << c.offset;
    }
}

TEST(Rc4, AgreesWithOpenSslOverRandomKeys) {
    std::mt19937 rng(13);
    for (int round = 0; round < 20; ++round) {
        // Key lengths cover 1 to 256 bytes, and the text has 0 to 2999 bytes, so an empty text may
        // occur as well.
        Bytes key(1 + rng() % 256), pt(rng() % 3000);
        for (auto* v : {&key, &pt})
            for (auto& b : *v) b = std::uint8_t(rng());
        RC4_KEY ks;
        RC4_set_key(&ks, int(key.size()), key.data());
        Bytes expect(pt.size());
        RC4(&ks, pt.size(), pt.data(), expect.data());
        Rc4 r;
        ASSERT_EQ(r.set_key(key), kCipherOk);
        Bytes out(pt.size());
        r.process(pt.data(), out.data(), out.size());
        // The output is compared as a whole, so a single slip in the cipher's state would show in
        // the bytes after it.
        EXPECT_EQ(out, expect) << key.size();
    }
}

TEST(Rc4, SuccessiveCallsContinueOneStream) {
    Rc4 one, two;
    const Bytes key = from_hex("0102030405");
    ASSERT_EQ(one.set_key(key), kCipherOk);
    ASSERT_EQ(two.set_key(key), kCipherOk);
    Bytes pt(16);
    for (std::size_t i = 0; i < 16; ++i) pt[i] = std::uint8_t(i * 7);
    Bytes a(16), b(16);
    one.process(pt.data(), a.data(), 16);
    two.process(pt.data(), b.data(), 5);
    // The second call must pick up at key stream byte 5. If the position were reset between calls,
    // the last 11 bytes of b would differ from those of a.
    two.process(pt.data() + 5, b.data() + 5, 11);
    EXPECT_EQ(a, b);
    // Setting the key again restarts the stream; decrypting in place gives the text back.
    ASSERT_EQ(two.set_key(key), kCipherOk);
    two.process(b.data(), b.data(), 16);
    EXPECT_EQ(b, pt);
}

TEST(Rc4, RejectsEmptyAndOversizedKeys) {
    Rc4 r;
    // The accepted range is 1 to 256 bytes, 256 being the number of entries in the RC4 state that
    // the key is mixed into.
    EXPECT_EQ(r.set_key(Bytes{}), kCipherErrInvalidKey);
    EXPECT_EQ(r.set_key(Bytes(257, 1)), kCipherErrInvalidKey);
    EXPECT_EQ(r.set_key(Bytes(256, 1)), kCipherOk);
}

} // namespace
} // namespace vesk::crypto
