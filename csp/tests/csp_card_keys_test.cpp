// The card key's PKCS#1 v1.5 signature block and the hash OIDs it carries,
// without a card: the SHA-1 block of a 2048-bit key byte for byte, and the
// DigestInfo prefixes RFC 8017 (section 9.2, note 1) lists.
#include <gtest/gtest.h>

#include "csp/objects.h"

namespace {

using namespace vesk::capi;
using vesk::SecureBuffer;
using Bytes = std::vector<BYTE>;

// Gives n bytes counting up from first, so sequence(20, 0xA0) is 0xA0 to 0xB3. Neighbouring bytes
// differ, so a reversed or shifted hash in a block fails the comparison. The cast wraps past 0xFF.
Bytes sequence(std::size_t n, BYTE first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = BYTE(first + i);
    return b;
}

// Looks up the OID for alg and builds the k-byte block around hash. The checks are EXPECT because
// gtest's ASSERT needs a void function; after a failure the result may have the wrong size, so
// check its size before indexing.
Bytes block_of(ALG_ID alg, const Bytes& hash, std::size_t k) {
    Bytes oid;
    EXPECT_TRUE(vesk::csp::HashOid(alg, oid));
    SecureBuffer em;
    EXPECT_EQ(vesk::csp::SignatureBlock(hash, oid, k, em), 0u);
    return Bytes(em.begin(), em.end());
}

TEST(CspCardKeys, Sha1BlockOfA2048BitKey) {
    const Bytes h = sequence(20, 0xA0);
    Bytes want = {0x00, 0x01};
    // The padding fills what the rest leaves: 256 - 2 leading bytes - 1 separator - 15 prefix
    // bytes - 20 hash bytes = 218.
    want.insert(want.end(), 218, 0xFF);
    want.push_back(0x00);
    const Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    want.insert(want.end(), info.begin(), info.end());
    want.insert(want.end(), h.begin(), h.end());
    ASSERT_EQ(want.size(), 256u);
    EXPECT_EQ(block_of(CALG_SHA1, h, 256), want);
}

TEST(CspCardKeys, DigestInfoPrefixesOfRfc8017) {
    struct Case {
        ALG_ID alg;
        std::size_t length;
        Bytes prefix;
    } const cases[] = {
        {CALG_MD5, 16, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00,
                        0x04, 0x10}},
        {CALG_SHA1, 20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
        {CALG_SHA_256, 32, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                            0x05, 0x00, 0x04, 0x20}},
        {CALG_SHA_384, 48, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
                            0x05, 0x00, 0x04, 0x30}},
        {CALG_SHA_512, 64, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
                            0x05, 0x00, 0x04, 0x40}},
        // No DigestInfo at all: the 36 bytes follow the separator.
        {CALG_SSL3_SHAMD5, 36, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        const Bytes h = sequence(c.length, 1);
        Bytes t = c.prefix;
        t.insert(t.end(), h.begin(), h.end());
        const Bytes em = block_of(c.alg, h, 128);
        // Must stop the test on a mismatch, since the checks below count back from the end. The
        // longest tail, SHA-512 with 19 + 64 = 83 bytes, puts the separator at index 44.
        ASSERT_EQ(em.size(), 128u);
        EXPECT_EQ(Bytes(em.end() - t.size(), em.end()), t);
        EXPECT_EQ(em[em.size() - t.size() - 1], 0x00);
    }
}

// Refusal is a false return. CALG_SSL3_SHAMD5 is different: it has no DigestInfo, yet HashOid must
// return true for it, as block_of expects.
TEST(CspCardKeys, WeakOrKeyedHashesHaveNoOid) {
    Bytes oid;
    for (ALG_ID alg : {ALG_ID(0x8001) /* MD2 */, ALG_ID(0x8002) /* MD4 */, ALG_ID(0x8005) /* MAC */,
                       ALG_ID(0x8009) /* HMAC */, ALG_ID(0x6610)})
        EXPECT_FALSE(vesk::csp::HashOid(alg, oid)) << std::hex << alg;
}

TEST(CspCardKeys, ModulusTooShortForEightPaddingBytes) {
    const Bytes h = sequence(20, 0);
    Bytes oid;
    ASSERT_TRUE(vesk::csp::HashOid(CALG_SHA1, oid));
    SecureBuffer em;
    // T is 35 bytes: 35 + 11 is the least k.
    EXPECT_EQ(vesk::csp::SignatureBlock(h, oid, 45, em), NTE_BAD_LEN);
    // At 46 the padding is 46 - 3 - 35 = 8 bytes; at 45 it would be 7. ASSERT, because the next
    // line reads 11 bytes of em.
    ASSERT_EQ(vesk::csp::SignatureBlock(h, oid, 46, em), 0u);
    EXPECT_EQ(Bytes(em.begin(), em.begin() + 11), (Bytes{0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
}

// The number is right-aligned in k bytes: short ones gain leading zeros, and surplus leading zeros
// are dropped. If a nonzero byte would be lost, as with 01 12 34 in two bytes, the call returns
// false.
TEST(CspCardKeys, NumbersOfTheCoreComeBackAtTheModulusLength) {
    struct Case {
        Bytes number;
        std::size_t k;
        bool fits;
        Bytes out;
    } const cases[] = {
        {{0x12, 0x34}, 4, true, {0, 0, 0x12, 0x34}},
        {{0x12, 0x34}, 2, true, {0x12, 0x34}},
        {{0x00, 0x00, 0x12}, 2, true, {0x00, 0x12}},
        {{0x01, 0x12, 0x34}, 2, false, {}},
    };
    for (const auto& c : cases) {
        vesk::Buffer n;
        ASSERT_EQ(n.assign(c.number.data(), c.number.size()), 0u);
        SecureBuffer out;
        ASSERT_EQ(vesk::csp::ToModulusLength(n, c.k, out), c.fits);
        // On refusal only the return value is checked, not what out holds.
        if (c.fits) {
            EXPECT_EQ(Bytes(out.begin(), out.end()), c.out);
        }
    }
}

} // namespace
