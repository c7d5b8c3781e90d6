// The PKCS#12 key derivation against OpenSSL, a published vector and the
// password encoding rules.
#include "algorithms/crypto/pkcs12_kdf.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/json.h"

namespace vesk::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::from_hex;
using testing::to_hex;

// SHA-512 is reached through the default branch, so a kind without a case of its own would also be
// compared against SHA-512. The tests here pass only the four listed kinds and sha512 itself.
const EVP_MD* evp_of(HashKind k) {
    switch (k) {
    case HashKind::md5: return EVP_md5();
    case HashKind::sha1: return EVP_sha1();
    case HashKind::sha256: return EVP_sha256();
    case HashKind::sha384: return EVP_sha384();
    default: return EVP_sha512();
    }
}

Bytes openssl_utf8(HashKind k, const std::string& pass, const Bytes& salt, int id, int iter, int n) {
    Bytes out(n);
    // PKCS12_key_gen_utf8 takes the salt through a non-const pointer, so it works on a local copy
    // and the caller's vector stays const for the other half of the comparison.
    Bytes s = salt;
    int ok = PKCS12_key_gen_utf8(pass.c_str(), static_cast<int>(pass.size()), s.data(), static_cast<int>(s.size()), id,
                                 iter, n, out.data(), evp_of(k));
    EXPECT_EQ(ok, 1);
    return out;
}

// The id travels as a plain int so that both implementations receive the same number. Success is
// expected inside the helper, so a refusal has to be tested by calling the derivation directly.
Bytes ours_utf8(HashKind k, const std::string& pass, const Bytes& salt, int id, std::uint32_t iter, std::size_t n) {
    SecureBuffer out;
    EXPECT_EQ(pkcs12_kdf_utf8(k, pass, salt, iter, static_cast<Pkcs12KeyId>(id), n, out), kHashOk);
    return Bytes(out.begin(), out.end());
}

Bytes bmp(std::string_view s) {
    SecureBuffer out;
    EXPECT_EQ(pkcs12_password_bmp(s, out), kHashOk) << s;
    return Bytes(out.begin(), out.end());
}

TEST(Pkcs12KdfTest, MatchesOpenSslUtf8Derivation) {
    const std::string passwords[] = {"",
                                     "a",
                                     "smeg",
                                     "password",
                                     std::string(70, 'x'),
                                     "p\xC3\xA4sswo\xCC\x88rd",           // ä and o + combining diaeresis
                                     "\xE5\xAF\x86\xE7\xA0\x81",          // two CJK characters
                                     "key \xF0\x9F\x94\x91 and \xE2\x82\xAC"};  // U+1F511 and the euro sign
    std::mt19937 rng(41);
    const HashKind kinds[] = {HashKind::sha1, HashKind::sha256, HashKind::sha384, HashKind::sha512, HashKind::md5};
    // These lengths fall on both sides of the hash block. 64 bytes fill one block of MD5, SHA-1 or
    // SHA-256 exactly and 65 spill into a second, while 130 do the same past the 128-byte block of
    // SHA-384 and SHA-512. A length of 0 leaves the salt part of the hash input empty.
    const std::size_t salt_sizes[] = {0, 1, 8, 20, 64, 65, 130};
    const std::uint32_t iters[] = {1, 2, 3, 2000};
    // The key is cut from a run of whole digests: with SHA-1, 5 bytes are part of one 20-byte
    // digest, while 100 bytes need five of them, with the input block updated in between.
    const std::size_t sizes[] = {5, 8, 20, 24, 32, 100};
    int cases = 0;
    for (const std::string& pw : passwords) {
        for (HashKind k : kinds) {
            for (int round = 0; round < 4; ++round) {
                // The divisor has to equal the length of the array it indexes, here 7 and further
                // down 4 and 6. An entry added without raising it would not be drawn.
                Bytes salt(salt_sizes[rng() % 7]);
                for (auto& b : salt) b = static_cast<std::uint8_t>(rng());
                const int id = 1 + static_cast<int>(rng() % 3);
                const std::uint32_t it = iters[rng() % 4];
                const std::size_t n = sizes[rng() % 6];
                ASSERT_EQ(to_hex(ours_utf8(k, pw, salt, id, it, n)),
                          to_hex(openssl_utf8(k, pw, salt, id, static_cast<int>(it), static_cast<int>(n))))
                    << hash_info(k)->name << " pw " << pw << " salt " << salt.size() << " id " << id << " iter "
                    << it << " n " << n;
                ++cases;
            }
        }
    }
    // Eight passwords, five hashes and four rounds give 160, so an entry dropped from a list shows
    // up here.
    EXPECT_EQ(cases, 160);
}

// The 24-byte key is longer than one SHA-1 digest of 20 bytes and so needs a second digest, while
// the 8-byte and 5-byte results are cut from the first.
TEST(Pkcs12KdfTest, TripleDesKeyAndIvOfTheDefaultParameters) {
    Bytes salt(kPkcs12DefaultSaltSize, 0x5A);
    for (auto [id, n] : {std::pair{1, 24}, std::pair{2, 8}, std::pair{3, 20}, std::pair{1, 5}}) {
        EXPECT_EQ(ours_utf8(HashKind::sha1, "secret", salt, id, kPkcs12DefaultIterations, n),
                  openssl_utf8(HashKind::sha1, "secret", salt, id, kPkcs12DefaultIterations, n))
            << id << " " << n;
    }
}

TEST(Pkcs12KdfTest, PublishedSha1Vector) {
    // Password "smeg", salt 0A58CF64530D823F, one iteration.
    Bytes salt = from_hex("0a58cf64530d823f");
    EXPECT_EQ(to_hex(ours_utf8(HashKind::sha1, "smeg", salt, 1, 1, 24)),
              "8aaae6297b6cb04642ab5b077851284eb7128f1a2a7fbca3");
    EXPECT_EQ(to_hex(ours_utf8(HashKind::sha1, "smeg", salt, 2, 1, 8)), "79993dfe048d3b76");
}

TEST(Pkcs12KdfTest, RawBmpPasswordMatchesOpenSslAndEmptyMeansNoPassword) {
    Bytes salt = from_hex("0102030405060708");
    Bytes none(20), zero_pair(20);
    // A null password adds nothing to the hash input, whereas the two zero bytes below are a
    // password that is expanded to a full block. Id 3 here corresponds to Pkcs12KeyId::mac in the
    // call to our own function.
    ASSERT_EQ(PKCS12_key_gen_uni(nullptr, 0, salt.data(), 8, 3, 10, 20, none.data(), EVP_sha1()), 1);
    std::uint8_t zz[2] = {0, 0};
    ASSERT_EQ(PKCS12_key_gen_uni(zz, 2, salt.data(), 8, 3, 10, 20, zero_pair.data(), EVP_sha1()), 1);
    SecureBuffer out;
    ASSERT_EQ(pkcs12_kdf(HashKind::sha1, {}, salt, 10, Pkcs12KeyId::mac, 20, out), kHashOk);
    EXPECT_EQ(Bytes(out.begin(), out.end()), none);
    // The empty text password is the zero pair, which the RFC repeats to 64 zero bytes.
    EXPECT_EQ(ours_utf8(HashKind::sha1, "", salt, 3, 10, 20), zero_pair);
    // If both forms gave the same bytes, the two comparisons above could not tell a derivation
    // that confuses them from one that keeps them apart.
    EXPECT_NE(none, zero_pair);
}

// Code points above U+FFFF become a surrogate pair. For U+1F600, subtracting 0x10000 leaves
// 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give DE00. The cases also
// take the last code point that fits one unit, U+FFFF, and the last one of all, U+10FFFF.
TEST(Pkcs12KdfTest, PasswordEncodingIsBigEndianUtf16WithZeroPair) {
    struct Case {
        std::string text;
        const char* hex;
    } cases[] = {
        {"", "0000"},
        {"A", "00410000"},
        {"\xC3\xA9", "00e90000"},
        {"\xE2\x82\xAC", "20ac0000"},
        {"\xEF\xBF\xBF", "ffff0000"},
        {"\xF0\x9F\x98\x80", "d83dde000000"},
        {"\xF4\x8F\xBF\xBF", "dbffdfff0000"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_hex(bmp(c.text)), c.hex) << c.hex;
}

TEST(Pkcs12KdfTest, MalformedUtf8PasswordsAreRefused) {
    const char* bad[] = {
        "\x80",              // lone continuation byte
        "\xC0\x80",          // overlong NUL
        "\xC1\xBF",          // overlong
        "\xE0\x80\xAF",      // overlong
        "\xED\xA0\x80",      // surrogate D800
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",  // bad lead byte
        "\xFF",
        "ab\xE2\x82",        // cut short at the end
        "\xC3(",             // bad continuation
    };
    for (const char* b : bad) {
        // The encoder and the derivation share this buffer, and the derivation has to pass on the
        // encoder's error code while leaving the buffer empty.
        SecureBuffer out;
        EXPECT_EQ(pkcs12_password_bmp(b, out), kHashErrBadArgument) << to_hex(reinterpret_cast<const std::uint8_t*>(b), std::strlen(b));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(pkcs12_kdf_utf8(HashKind::sha1, b, {}, 1, Pkcs12KeyId::key, 8, out), kHashErrBadArgument);
        EXPECT_TRUE(out.empty());
    }
}

TEST(Pkcs12KdfTest, RefusesBadParameters) {
    Bytes salt(8, 1);
    // One buffer serves all the calls, so the emptiness check after the refusals covers the five
    // of them together.
    SecureBuffer out;
    EXPECT_EQ(pkcs12_kdf_utf8(HashKind::sha1, "pw", salt, 0, Pkcs12KeyId::key, 24, out), kHashErrBadArgument);
    EXPECT_EQ(pkcs12_kdf_utf8(HashKind::sha1, "pw", salt, 1, static_cast<Pkcs12KeyId>(0), 24, out), kHashErrBadArgument);
    EXPECT_EQ(pkcs12_kdf_utf8(HashKind::sha1, "pw", salt, 1, static_cast<Pkcs12KeyId>(4), 24, out), kHashErrBadArgument);
    EXPECT_EQ(pkcs12_kdf_utf8(HashKind::md5_sha1, "pw", salt, 1, Pkcs12KeyId::key, 24, out), kHashErrBadKind);
    EXPECT_EQ(pkcs12_kdf_utf8(static_cast<HashKind>(42), "pw", salt, 1, Pkcs12KeyId::key, 24, out), kHashErrBadKind);
    EXPECT_TRUE(out.empty());
    // A request for zero bytes is no error: it succeeds with an empty result.
    EXPECT_EQ(pkcs12_kdf_utf8(HashKind::sha1, "pw", salt, 1, Pkcs12KeyId::key, 0, out), kHashOk);
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace vesk::crypto
