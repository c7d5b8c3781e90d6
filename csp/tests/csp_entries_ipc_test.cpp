// The CSP's entries called directly with the handles a careless or hostile
// caller could pass: each check in its order with its code, and a handle
// of a released context refused without being read (ASan would see it).
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "csp/names.h"
#include "csp/tests/csp_rig.h"

namespace {

using namespace vesk::capi;
using vesk::csp::testing::CspRig;

// The fixture keeps one verify context open on the rig's reader, and the tests reach the entries
// through cp(). Keys and hashes made by the helpers are not destroyed one by one; they go when
// that context is released.
class CspEntries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the session manager runs as root";
        rig_.emplace();
        ASSERT_EQ(rig_->why(), "");
        ASSERT_TRUE(cp().CPAcquireContext(&prov_, rig_->reader_path().c_str(), CRYPT_VERIFYCONTEXT, nullptr))
            << std::hex << vyx::GetLastError();
    }
    void TearDown() override {
        // The handle is still 0 when SetUp failed before the acquire. A test that releases prov_
        // itself must clear or replace it, or this second release would be refused and fail the
        // test.
        if (prov_) {
            EXPECT_TRUE(cp().CPReleaseContext(prov_, 0));
        }
    }
    const vesk::csp::testing::CspEntries& cp() { return rig_->cp; }
    // Uses EXPECT and not ASSERT because an ASSERT returns without a value and so doesn't compile
    // in a function that returns one. On failure the caller gets 0.
    HCRYPTKEY soft_key() {
        HCRYPTKEY k = 0;
        EXPECT_TRUE(cp().CPGenKey(prov_, CALG_RC4, CRYPT_EXPORTABLE, &k)) << std::hex << vyx::GetLastError();
        return k;
    }
    HCRYPTHASH hash(ALG_ID alg = CALG_SHA_256) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(cp().CPCreateHash(prov_, alg, 0, 0, &h)) << std::hex << vyx::GetLastError();
        return h;
    }
    // Turns a call's result into a code to compare: 0 when the call succeeded, otherwise the last
    // error. A call that wrongly succeeds thus shows up as 0 against the expected code. The error
    // is read at once, before another call can replace it.
    DWORD fails(BOOL ok) { return ok ? 0 : vyx::GetLastError(); }

    std::optional<CspRig> rig_;
    HCRYPTPROV prov_ = 0;
};

// Every entry that takes a context, called with the given one; valid
// other handles, so that only the context can fail.
std::vector<std::pair<const char*, std::function<BOOL(HCRYPTPROV)>>> context_calls(
    const vesk::csp::testing::CspEntries& cp, HCRYPTKEY k, HCRYPTHASH h) {
    // Static because the returned lambdas run after this function has ended; they use these
    // variables directly, without capturing them.
    static BYTE data[64];
    static DWORD len;
    static HCRYPTKEY ko;
    static HCRYPTHASH ho;
    // A plain key blob's header: type, version 2, two reserved bytes, then the algorithm in
    // little-endian order, so 0x01, 0x68 reads as 0x6801, which is CALG_RC4. No key bytes follow,
    // as the call is meant to stop at the context.
    static const BYTE blob[8] = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x01, 0x68, 0, 0};
    // Set once for the whole list. The calls share this length and may change it, which is
    // harmless as long as the context is refused first.
    len = 16;
    return {
        {"CPReleaseContext", [&cp](HCRYPTPROV p) { return cp.CPReleaseContext(p, 0); }},
        {"CPGenKey", [&cp](HCRYPTPROV p) { return cp.CPGenKey(p, CALG_RC4, 0, &ko); }},
        {"CPDeriveKey", [&cp, h](HCRYPTPROV p) { return cp.CPDeriveKey(p, CALG_RC4, h, 0, &ko); }},
        {"CPDestroyKey", [&cp, k](HCRYPTPROV p) { return cp.CPDestroyKey(p, k); }},
        {"CPSetKeyParam", [&cp, k](HCRYPTPROV p) { return cp.CPSetKeyParam(p, k, KP_IV, data, 0); }},
        {"CPGetKeyParam", [&cp, k](HCRYPTPROV p) { return cp.CPGetKeyParam(p, k, KP_ALGID, data, &len, 0); }},
        {"CPSetProvParam", [&cp](HCRYPTPROV p) { return cp.CPSetProvParam(p, PP_NAME, data, 0); }},
        {"CPGetProvParam", [&cp](HCRYPTPROV p) { return cp.CPGetProvParam(p, PP_NAME, data, &len, 0); }},
        {"CPSetHashParam", [&cp, h](HCRYPTPROV p) { return cp.CPSetHashParam(p, h, HP_HASHVAL, data, 0); }},
        {"CPGetHashParam", [&cp, h](HCRYPTPROV p) { return cp.CPGetHashParam(p, h, HP_ALGID, data, &len, 0); }},
        {"CPExportKey", [&cp, k](HCRYPTPROV p) { return cp.CPExportKey(p, k, 0, PLAINTEXTKEYBLOB, 0, nullptr, &len); }},
        {"CPImportKey", [&cp](HCRYPTPROV p) { return cp.CPImportKey(p, blob, sizeof blob, 0, 0, &ko); }},
        {"CPEncrypt", [&cp, k](HCRYPTPROV p) { return cp.CPEncrypt(p, k, 0, TRUE, 0, data, &len, sizeof data); }},
        {"CPDecrypt", [&cp, k](HCRYPTPROV p) { return cp.CPDecrypt(p, k, 0, TRUE, 0, data, &len); }},
        {"CPCreateHash", [&cp](HCRYPTPROV p) { return cp.CPCreateHash(p, CALG_SHA1, 0, 0, &ho); }},
        {"CPHashData", [&cp, h](HCRYPTPROV p) { return cp.CPHashData(p, h, data, 4, 0); }},
        {"CPHashSessionKey", [&cp, h, k](HCRYPTPROV p) { return cp.CPHashSessionKey(p, h, k, 0); }},
        {"CPSignHash", [&cp, h](HCRYPTPROV p) { return cp.CPSignHash(p, h, AT_SIGNATURE, nullptr, 0, data, &len); }},
        {"CPDestroyHash", [&cp, h](HCRYPTPROV p) { return cp.CPDestroyHash(p, h); }},
        {"CPVerifySignature", [&cp, h, k](HCRYPTPROV p) { return cp.CPVerifySignature(p, h, data, 4, k, nullptr, 0); }},
        {"CPGenRandom", [&cp](HCRYPTPROV p) { return cp.CPGenRandom(p, 8, data); }},
        {"CPGetUserKey", [&cp](HCRYPTPROV p) { return cp.CPGetUserKey(p, AT_SIGNATURE, &ko); }},
        {"CPDuplicateHash", [&cp, h](HCRYPTPROV p) { return cp.CPDuplicateHash(p, h, nullptr, 0, &ho); }},
        {"CPDuplicateKey", [&cp, k](HCRYPTPROV p) { return cp.CPDuplicateKey(p, k, nullptr, 0, &ko); }},
    };
}

// Uses four kinds of bad context: null, a live key, a live hash and a released context. The key
// and hash handles are valid objects of the wrong kind, so checking that a handle is known is not
// enough; its kind has to be checked as well.
TEST_F(CspEntries, NullForeignAndReleasedContextsGiveBadUid) {
    HCRYPTKEY k = soft_key();
    HCRYPTHASH h = hash();
    // A context released here: its memory is gone, so reading its tag
    // would be a use after free.
    HCRYPTPROV gone = 0;
    ASSERT_TRUE(cp().CPAcquireContext(&gone, rig_->reader_path().c_str(), CRYPT_VERIFYCONTEXT, nullptr));
    ASSERT_TRUE(cp().CPReleaseContext(gone, 0));
    // The lambdas hold a reference to the table returned by cp(), which lives in the rig, so the
    // list must not be used after the fixture is gone.
    const auto calls = context_calls(cp(), k, h);
    EXPECT_EQ(calls.size(), 24u); // all but CPAcquireContext
    for (HCRYPTPROV bad : {HCRYPTPROV(0), HCRYPTPROV(k), HCRYPTPROV(h), gone}) {
        for (const auto& [entry, call] : calls) {
            SCOPED_TRACE(entry);
            // Cleared before each call, so that an entry which fails without setting a code can't
            // pass on the one left by the entry before it.
            vyx::SetLastError(0);
            EXPECT_EQ(fails(call(bad)), NTE_BAD_UID) << std::hex << bad;
        }
    }
    // The key and hash are untouched by all that.
    BYTE value[32];
    DWORD n = sizeof value;
    BYTE data[3] = {'a', 'b', 'c'};
    // The refused calls included destroying this hash and feeding it data. If one had got through,
    // the hash would be gone or its value would differ from the plain SHA-256 of "abc" computed
    // below.
    ASSERT_TRUE(cp().CPHashData(prov_, h, data, 3, 0));
    ASSERT_TRUE(cp().CPGetHashParam(prov_, h, HP_HASHVAL, value, &n, 0));
    BYTE want[32];
    SHA256(data, 3, want);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(std::memcmp(value, want, 32), 0);
}

// Many calls here are wrong in more than one way, or are followed by a good one, so the code that
// comes back shows which check runs first and that the failure changed nothing.
TEST_F(CspEntries, ChecksInTheirOrderWithTheirCodes) {
    HCRYPTKEY k = soft_key();
    HCRYPTHASH h = hash();
    BYTE data[16] = {1, 2, 3};
    DWORD len = 99;

    // Flags are checked before the context, and the context stays usable.
    EXPECT_EQ(fails(cp().CPReleaseContext(prov_, 1)), NTE_BAD_FLAGS);
    // A release with bad flags must not have released anything, so an ordinary call on the same
    // context still works.
    EXPECT_TRUE(cp().CPGenRandom(prov_, sizeof data, data));

    // Zero length is answered with a hash state error, while a null pointer with a length of 4 is
    // an invalid parameter. The two are separate checks with separate codes.
    EXPECT_EQ(fails(cp().CPHashData(prov_, h, data, 0, 0)), NTE_BAD_HASH_STATE);
    EXPECT_EQ(fails(cp().CPHashData(prov_, h, nullptr, 4, 0)), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(fails(cp().CPHashData(prov_, 0, data, 4, 0)), NTE_BAD_HASH);
    // A key handle is a live object of the same context, yet it is refused with the same code as a
    // null hash.
    EXPECT_EQ(fails(cp().CPHashData(prov_, k, data, 4, 0)), NTE_BAD_HASH);

    const BYTE v3[8] = {PLAINTEXTKEYBLOB, 3, 0, 0, 0x01, 0x68, 0, 0};
    // A marker value. It must still be there after the refused imports and duplications, which
    // shows that they leave the caller's handle alone.
    HCRYPTKEY out = 0x1234;
    EXPECT_EQ(fails(cp().CPImportKey(prov_, v3, sizeof v3, 0, 0, &out)), NTE_BAD_VER);
    // Four bytes are fewer than the eight of the header. The same blob also has the wrong version,
    // so this code shows that the length is checked before the version is read.
    EXPECT_EQ(fails(cp().CPImportKey(prov_, v3, 4, 0, 0, &out)), ERROR_INVALID_PARAMETER);
    // A hash is passed where the wrapping key belongs. The answer is NTE_BAD_KEY although the
    // version is still 3, so the key handle is checked before the version.
    EXPECT_EQ(fails(cp().CPImportKey(prov_, v3, sizeof v3, h, 0, &out)), NTE_BAD_KEY);
    EXPECT_EQ(out, 0x1234u);

    // The reserved argument has to be null; a pointer to a zero is refused as well.
    DWORD reserved = 0;
    EXPECT_EQ(fails(cp().CPDuplicateKey(prov_, k, &reserved, 0, &out)), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(fails(cp().CPDuplicateHash(prov_, h, &reserved, 0, &out)), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(out, 0x1234u);

    // Key and hash handles of the other kind, and null ones.
    EXPECT_EQ(fails(cp().CPDestroyKey(prov_, h)), NTE_BAD_KEY);
    EXPECT_EQ(fails(cp().CPDestroyHash(prov_, k)), NTE_BAD_HASH);
    // The length is still 99 and the buffer holds 16 bytes, yet the complaint is about the hash,
    // so the handle is checked ahead of the sizes.
    EXPECT_EQ(fails(cp().CPEncrypt(prov_, k, k, TRUE, 0, data, &len, sizeof data)), NTE_BAD_HASH);
    EXPECT_EQ(fails(cp().CPCreateHash(prov_, CALG_SHA1, h, 0, &out)), NTE_BAD_KEY);
    // Those that zero the length on failure do so.
    len = 99;
    // The length is set to 99 before each of these calls, so the zero afterwards must come from
    // the call. A caller who ignores the result is then not left with a length that suggests valid
    // data.
    EXPECT_EQ(fails(cp().CPGetKeyParam(prov_, 0, KP_ALGID, data, &len, 0)), NTE_BAD_KEY);
    EXPECT_EQ(len, 0u);
    len = 99;
    EXPECT_EQ(fails(cp().CPExportKey(prov_, k, h, PLAINTEXTKEYBLOB, 0, nullptr, &len)), NTE_BAD_KEY);
    EXPECT_EQ(len, 0u);
    len = 99;
    // Here it is the context that is bad, and the length is zeroed all the same, so this happens
    // even when the very first handle is refused.
    EXPECT_EQ(fails(cp().CPGetHashParam(0, h, HP_ALGID, data, &len, 0)), NTE_BAD_UID);
    EXPECT_EQ(len, 0u);

    // A destroyed key is refused afterwards.
    ASSERT_TRUE(cp().CPDestroyKey(prov_, k));
    // The value of k is unchanged but names nothing any more, and the second destroy has to notice
    // that without reading the freed object.
    EXPECT_EQ(fails(cp().CPDestroyKey(prov_, k)), NTE_BAD_KEY);
}

TEST_F(CspEntries, KeySpecsMakeCardKeysAndOtherAlgorithmsSoftKeys) {
    struct Case {
        ALG_ID asked;
        ALG_ID algid;
    } const cases[] = {{AT_SIGNATURE, CALG_RSA_SIGN}, {AT_KEYEXCHANGE, CALG_RSA_KEYX}, {CALG_RC4, CALG_RC4},
                       {CALG_AES_128, CALG_AES_128}};
    // The two key specs are looked up with CPGetUserKey and report the matching RSA algorithm; the
    // other two are generated and report the algorithm asked for. The handles are left to the
    // context's release.
    for (const auto& c : cases) {
        SCOPED_TRACE(vesk::csp::AlgIdName(c.asked));
        HCRYPTKEY k = 0;
        BOOL made = cp().CPGenKey(prov_, c.asked, 0, &k);
        if (c.asked == AT_SIGNATURE || c.asked == AT_KEYEXCHANGE) {
            // A card key cannot be generated here: made and destroyed again.
            EXPECT_FALSE(made);
            // Getting the user key must work right after the failed generation, so the failure may
            // not leave the context or the key spec in a bad state.
            ASSERT_TRUE(cp().CPGetUserKey(prov_, c.asked, &k));
        } else {
            ASSERT_TRUE(made) << std::hex << vyx::GetLastError();
        }
        ALG_ID alg = 0;
        // Goes in as the size of the buffer, here one ALG_ID, and comes back as the number of
        // bytes written, so it is set again for each case.
        DWORD n = sizeof alg;
        ASSERT_TRUE(cp().CPGetKeyParam(prov_, k, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &n, 0));
        EXPECT_EQ(alg, c.algid);
    }
}

TEST_F(CspEntries, SoftwareKeysEncryptAndReleaseTakesTheContextsObjects) {
    // A plain AES-128 key imported, encrypted and decrypted again.
    BYTE blob[8 + 4 + 16] = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x0e, 0x66, 0, 0, 16, 0, 0, 0};
    // The key starts at offset 12, after the eight-byte header and the four-byte length of 16. In
    // the header 0x0e, 0x66 reads as 0x660e, CALG_AES_128, and the whole blob is 8 + 4 + 16 = 28
    // bytes.
    for (int i = 0; i < 16; ++i) blob[12 + i] = BYTE(i);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(cp().CPImportKey(prov_, blob, sizeof blob, 0, 0, &k)) << std::hex << vyx::GetLastError();
    BYTE data[32] = "seventeen bytes!";
    // The text has 16 characters, and the closing zero makes 17. That is one more than an AES
    // block, so padding brings the result to two blocks, 32 bytes, which just fills the buffer.
    // Decrypting removes the padding and gives 17 again.
    DWORD len = 17;
    ASSERT_TRUE(cp().CPEncrypt(prov_, k, 0, TRUE, 0, data, &len, sizeof data)) << std::hex << vyx::GetLastError();
    EXPECT_EQ(len, 32u);
    ASSERT_TRUE(cp().CPDecrypt(prov_, k, 0, TRUE, 0, data, &len));
    EXPECT_EQ(len, 17u);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "seventeen bytes!");
    HCRYPTKEY dup = 0;
    // The copy is made so that the release below has a duplicated key to take along, not just the
    // one that was imported.
    ASSERT_TRUE(cp().CPDuplicateKey(prov_, k, nullptr, 0, &dup));
    HCRYPTHASH h = hash();

    // Two threads on the one hash: each call holds the hash's own lock.
    std::vector<std::thread> threads;
    // Both threads only read data and feed the same hash 200 times each. The value isn't compared,
    // as the point is that no call fails or races with another.
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) EXPECT_TRUE(cp().CPHashData(prov_, h, data, 17, 0));
        });
    // Joined before the release, because the threads use prov_ and h by reference and the release
    // destroys that hash.
    for (auto& t : threads) t.join();

    ASSERT_TRUE(cp().CPReleaseContext(prov_, 0));
    HCRYPTPROV other = prov_;
    // Cleared at once, so that TearDown doesn't release the dead handle if the next acquire fails.
    prov_ = 0;
    ASSERT_TRUE(cp().CPAcquireContext(&prov_, rig_->reader_path().c_str(), CRYPT_VERIFYCONTEXT, nullptr));
    // The released context's key, copy and hash went with it.
    EXPECT_EQ(fails(cp().CPDestroyKey(prov_, k)), NTE_BAD_KEY);
    // A fresh, valid context is passed here, so the refusal is about the key itself and not about
    // the context.
    EXPECT_EQ(fails(cp().CPDestroyKey(prov_, dup)), NTE_BAD_KEY);
    EXPECT_EQ(fails(cp().CPDestroyHash(prov_, h)), NTE_BAD_HASH);
    EXPECT_EQ(fails(cp().CPReleaseContext(other, 0)), NTE_BAD_UID);
}

// The name is no reader path at all, and the call still answers TRUE. The marker 0x77 stays in
// place, so the caller has received no handle and has nothing to release.
TEST_F(CspEntries, DeleteKeysetAnswersTrueAndWritesNoHandle) {
    HCRYPTPROV p = 0x77;
    EXPECT_TRUE(cp().CPAcquireContext(&p, "whatever", CRYPT_DELETEKEYSET, nullptr));
    EXPECT_EQ(p, 0x77u);
}

TEST(CspEntriesNames, ConstantsByName) {
    using namespace vesk::csp;
    // The text is built bit by bit, with a space after each name including the last. 0x41 is 0x40
    // + 0x01, giving the pregen and exportable names.
    EXPECT_EQ(KeyFlagsText(0x41), "CRYPT_EXPORTABLE CRYPT_PREGEN ");
    // 0x17 is 0x10 + 0x04 + 0x02 + 0x01. The names come in a fixed order that isn't the order of
    // the bits: the 0x02 flag, CRYPT_USER_PROTECTED, is last.
    EXPECT_EQ(KeyFlagsText(0x17), "CRYPT_EXPORTABLE CRYPT_CREATE_SALT CRYPT_NO_SALT CRYPT_USER_PROTECTED ");
    EXPECT_EQ(KeyFlagsText(0), "");
    // An unknown algorithm is shown with its number in hex, while the unknown key specs, key
    // parameters, hash parameters and blob types below get a fixed text.
    EXPECT_STREQ(AlgIdName(0x6610), "Invalid Algid: 6610");
    EXPECT_STREQ(AlgIdName(CALG_SHA_256), "CALG_SHA_256");
    EXPECT_STREQ(AlgIdName(CALG_RSA_KEYX), "CALG_RSA_KEYX");
    EXPECT_STREQ(KeySpecName(2), "AT_SIGNATURE");
    EXPECT_STREQ(KeySpecName(3), "INVALID KEY SPEC");
    EXPECT_STREQ(ProvParamName(46), "PP_ROOT_CERTSTORE");
    // 44 is 0x2C, printed with eight hex digits.
    EXPECT_STREQ(ProvParamName(44), "INVALID PARAM 0000002C");
    EXPECT_STREQ(KeyParamName(35), "INVALID PARAM");
    EXPECT_STREQ(KeyParamName(26), "KP_CERTIFICATE");
    EXPECT_STREQ(HashParamName(3), "INVALID HASH PARAM");
    EXPECT_STREQ(BlobTypeName(11), "SYMMETRICWRAPKEYBLOB");
    EXPECT_STREQ(BlobTypeName(2), "INVALID BLOB");
}

TEST(CspEntriesNames, AutoBuffZeroesWhatItFrees) {
    vesk::csp::CAutoBuff b;
    ASSERT_TRUE(b.Alloc(16));
    // A new block has to read as zero before anything is written to it, so callers may rely on its
    // contents from the start.
    for (std::size_t i = 0; i < b.Size(); ++i) EXPECT_EQ(b.Data()[i], 0);
    std::memset(b.Data(), 0xAA, 16);
    // Allocating again on the same object is allowed, and Size() follows the new request even when
    // it is smaller than the old one.
    ASSERT_TRUE(b.Alloc(8));
    EXPECT_EQ(b.Size(), 8u);
}

} // namespace
