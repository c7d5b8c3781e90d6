// The hash objects against OpenSSL's digests (MD4 through its legacy
// provider, MD2 against its RFC vectors), the exported state layout and its
// resumption in a new object, and the object model's answers. CTest runs
// every case on both code paths of the plug-in.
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

using alg_test::random_bytes;

using Bytes = std::vector<std::uint8_t>;
using testing::from_hex;
using testing::to_hex;

// What one algorithm is expected to report. Both sizes are in bytes, and state_size is the length
// of the block that get_state exports and set_state accepts.
struct Variant {
    const char* name;
    const char* openssl; // null: not in OpenSSL
    std::uint32_t digest_size;
    std::uint32_t state_size;
};

// The tests that loop over all algorithms read this table, so a new row is covered by them at
// once. The combined hash has the sums of its parts: 16 + 20 = 36 digest bytes and 88 + 96 = 184
// state bytes.
const Variant kVariants[] = {
    {"sha1", "SHA1", 20, 96},     {"md2", nullptr, 16, 52},       {"md4", "MD4", 16, 88},
    {"md5", "MD5", 16, 88},       {"sha256", "SHA256", 32, 104},  {"sha384", "SHA384", 48, 208},
    {"sha512", "SHA512", 64, 208}, {"ssl-hash-md5-sha1", "MD5-SHA1", 36, 184},
};

// Computes the expected digests in a library context of its own, so loading the legacy provider
// does not change the process-wide OpenSSL context.
class Oracle {
public:
    Oracle() {
        lib_ = OSSL_LIB_CTX_new();
        default_ = OSSL_PROVIDER_load(lib_, "default");
        // Loading a provider by hand turns off OpenSSL's automatic loading of the default one, so
        // both are loaded explicitly. If the legacy provider is not installed the pointer stays
        // null, and the MD4 fetch in digest then reports the failure.
        legacy_ = OSSL_PROVIDER_load(lib_, "legacy");
    }
    ~Oracle() {
        // Providers belong to the context, so they are unloaded before it is freed.
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
        if (default_) OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(lib_);
    }
    Bytes digest(const char* name, const Bytes& m) const {
        EVP_MD* md = EVP_MD_fetch(lib_, name, nullptr);
        EXPECT_NE(md, nullptr) << name;
        // An unknown name is recorded as a failure and gives an empty digest, so the caller's
        // comparison fails too instead of a null digest being used.
        if (!md) return {};
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned len = 0;
        EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &len, md, nullptr), 1);
        out.resize(len);
        EVP_MD_free(md);
        return out;
    }

private:
    OSSL_LIB_CTX* lib_;
    OSSL_PROVIDER* default_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
};

Ref<IAlgHash> make_hash(const char* name) {
    Ref<IAlgHash> h;
    EXPECT_EQ(alg_from_name(name, AlgType::hash, h), 0u) << name;
    return h;
}

// A borrowed view of bytes in the interface's buffer type.
class View {
public:
    // An empty view has null data whatever pointer came in. The const_cast is needed because
    // Buffer holds a mutable pointer; the viewed bytes must outlive the view.
    View(const std::uint8_t* p, std::size_t n) {
        b_.size = n;
        b_.data = n ? const_cast<std::uint8_t*>(p) : nullptr;
    }
    // Gives up the borrowed pointer before b_ is destroyed, so the bytes stay with their owner.
    ~View() { (void)b_.release(); }
    const Buffer& get() const { return b_; }

private:
    Buffer b_;
};

// Sends the bytes from `from` up to but not including `to`, without init or final, so it can
// continue a message already begun. A failed ASSERT leaves only this helper, not the test that
// called it.
void feed(IAlgHash& h, const Bytes& m, std::size_t from, std::size_t to, std::mt19937& rng) {
    while (from < to) {
        // About a third of the pieces are 0 to 3 bytes and the others 0 to 299, which mixes partly
        // filled blocks, runs of several blocks and empty updates.
        std::size_t piece = std::min<std::size_t>(to - from, rng() % 3 == 0 ? rng() % 4 : rng() % 300);
        View v(m.data() + from, piece);
        ASSERT_EQ(h.update(v.get()), 0u);
        from += piece;
    }
}

// Finishes the message, so the object needs an init or a set_state before it hashes another.
Bytes digest_of(IAlgHash& h) {
    Buffer out;
    EXPECT_EQ(h.final(out), 0u);
    return Bytes(out.begin(), out.end());
}

// The terminating zero is left out, so text("abc") is 3 bytes.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Hashes the whole message with a single update on a new object. An empty message still makes that
// update, with null data and size 0.
Bytes one_shot(const char* name, const Bytes& m) {
    Ref<IAlgHash> h = make_hash(name);
    EXPECT_EQ(h->init(), 0u);
    View v(m.data(), m.size());
    EXPECT_EQ(h->update(v.get()), 0u);
    return digest_of(*h);
}

using HashTest = testing::PluginTest;

TEST_F(HashTest, AgreesWithOpenSslOnRandomMessagesFedInRandomPieces) {
    Oracle oracle;
    std::mt19937 rng(20261221);
    for (const Variant& v : kVariants) {
        if (!v.openssl) continue;
        SCOPED_TRACE(v.name);
        Ref<IAlgHash> h = make_hash(v.name);
        for (int round = 0; round < 40; ++round) {
            // The first round is always the empty message; later ones are 0 to 10000 bytes long.
            std::size_t n = round == 0 ? 0 : rng() % 10001;
            Bytes m = random_bytes(rng, n);
            // One object serves every message: init starts afresh.
            ASSERT_EQ(h->init(), 0u);
            feed(*h, m, 0, n, rng);
            ASSERT_EQ(to_hex(digest_of(*h)), to_hex(oracle.digest(v.openssl, m))) << "length " << n;
        }
    }
}

TEST_F(HashTest, Md2MatchesTheRfcVectorsInAnyPieces) {
    const char* inputs[] = {"", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
                            "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
    const char* digests[] = {"8350e5a3e24c153df2275c9f80692773", "32ec01ec4a6dac72c0ab96fb34c0b5d1",
                             "da853b0d3f88d99b30283a69e6ded6bb", "ab4f496bfb2a530b219ff33031fe06b0",
                             "4e8ddff3650292ab5a4108c3aa47940b", "d5976f79d83d3a0dc9806c3c66f3efd8"};
    std::mt19937 rng(7);
    for (int i = 0; i < 6; ++i) {
        Bytes m = text(inputs[i]);
        // Each vector is hashed once whole and once in random pieces, so a buffering error shows
        // up apart from an error in the digest itself.
        EXPECT_EQ(to_hex(one_shot("md2", m)), digests[i]) << inputs[i];
        Ref<IAlgHash> h = make_hash("md2");
        ASSERT_EQ(h->init(), 0u);
        feed(*h, m, 0, m.size(), rng);
        EXPECT_EQ(to_hex(digest_of(*h)), digests[i]) << inputs[i];
    }
}

TEST_F(HashTest, KnownDigestsOfShortMessages) {
    const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    EXPECT_EQ(to_hex(one_shot("sha1", text("abc"))), sha1);
    EXPECT_EQ(to_hex(one_shot("md5", text("abc"))), md5);
    // The combined digest is the MD5 followed by the SHA-1, 32 + 40 hex digits for 36 bytes; the
    // order matters.
    EXPECT_EQ(to_hex(one_shot("ssl-hash-md5-sha1", text("abc"))), md5 + sha1);
    EXPECT_EQ(to_hex(one_shot("sha256", {})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(HashTest, SizesOfDigestAndStatePerVariant) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        Ref<IAlgHash> h = make_hash(v.name);
        std::uint32_t size = 0;
        // The digest size is asked for before init, so it must not depend on a message having been
        // started.
        ASSERT_EQ(h->get_size(size), 0u);
        EXPECT_EQ(size, v.digest_size);
        ASSERT_EQ(h->init(), 0u);
        Buffer state;
        ASSERT_EQ(h->get_state(state), 0u);
        EXPECT_EQ(state.size, v.state_size);
        Buffer params;
        // The buffer starts with one byte in it, so the empty result below shows that
        // get_parameters clears what was there.
        ASSERT_EQ(params.assign("x", 1), 0u);
        ASSERT_EQ(h->get_parameters(params), 0u);
        EXPECT_EQ(params.size, 0u);
        EXPECT_EQ(params.data, nullptr);
    }
}

TEST_F(HashTest, ExportedStateResumesInANewObject) {
    Oracle oracle;
    std::mt19937 rng(99);
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        for (int round = 0; round < 12; ++round) {
            std::size_t n = rng() % 3000;
            // The cut can be anything from 0 to n inclusive, so a state may be exported before the
            // first byte or after the last. The test for n keeps an empty message at 0.
            std::size_t cut = n ? rng() % (n + 1) : 0;
            Bytes m = random_bytes(rng, n);

            Ref<IAlgHash> first = make_hash(v.name);
            ASSERT_EQ(first->init(), 0u);
            feed(*first, m, 0, cut, rng);
            Buffer state;
            ASSERT_EQ(first->get_state(state), 0u);

            Ref<IAlgHash> second = make_hash(v.name);
            // The second object never gets an init: the imported state alone must make it ready
            // for updates.
            ASSERT_EQ(second->set_state(state), 0u);
            // The first object goes on after its export, which shows that get_state does not
            // disturb the running hash. The two feeds draw different pieces, so the digests must
            // agree whatever the split.
            feed(*first, m, cut, n, rng);
            feed(*second, m, cut, n, rng);
            Bytes a = digest_of(*first), b = digest_of(*second);
            EXPECT_EQ(to_hex(a), to_hex(b)) << "cut " << cut << " of " << n;
            // A variant without an OpenSSL name has no outside reference here, so it is compared
            // with its own digest of the unsplit message.
            if (v.openssl) EXPECT_EQ(to_hex(a), to_hex(oracle.digest(v.openssl, m)));
            else EXPECT_EQ(to_hex(a), to_hex(one_shot(v.name, m)));
        }
    }
}

// Reads a 32-bit value with its lowest byte first, whatever the host's byte order: bytes 28 00 00
// 00 give 40. There is no bounds check, so at + 3 must lie inside the buffer.
std::uint32_t le32(const Buffer& b, std::size_t at) {
    return std::uint32_t(b.data[at]) | std::uint32_t(b.data[at + 1]) << 8 | std::uint32_t(b.data[at + 2]) << 16 |
           std::uint32_t(b.data[at + 3]) << 24;
}

TEST_F(HashTest, Sha1StateHoldsBitLengthBigEndianWordsAndWaitingCount) {
    Ref<IAlgHash> h = make_hash("sha1");
    ASSERT_EQ(h->init(), 0u);
    Bytes m = text("abcde");
    View v(m.data(), m.size());
    ASSERT_EQ(h->update(v.get()), 0u);
    Buffer state;
    ASSERT_EQ(h->get_state(state), 0u);
    // The offsets checked below add up to this size: five chaining words take 20 bytes, the bit
    // length 8, the 64-byte block starts at 28, and the count of waiting bytes takes the last 4 at
    // 92. Stopping here on a wrong size keeps the reads inside the buffer.
    ASSERT_EQ(state.size, 96u);
    EXPECT_EQ(le32(state, 0), 0x67452301u) << "H0 untouched before the first block";
    // The length counts bits, so the 5 bytes of "abcde" give 5 * 8 = 40.
    EXPECT_EQ(le32(state, 20), 40u) << "bit length, low word";
    EXPECT_EQ(le32(state, 24), 0u) << "bit length, high word";
    // Message bytes are packed big-endian into words that are themselves exported little-endian,
    // so 'abcd' lies in the buffer as 64 63 62 61.
    EXPECT_EQ(le32(state, 28), 0x61626364u) << "first block word holds 'abcd' big-endian";
    EXPECT_EQ(le32(state, 32), 0x65000000u) << "the word being filled has its byte at the top";
    EXPECT_EQ(le32(state, 92), 5u) << "waiting bytes";

    Ref<IAlgHash> resumed = make_hash("sha1");
    ASSERT_EQ(resumed->set_state(state), 0u);
    Bytes rest = text("fgh");
    View r(rest.data(), rest.size());
    ASSERT_EQ(h->update(r.get()), 0u);
    ASSERT_EQ(resumed->update(r.get()), 0u);
    EXPECT_EQ(to_hex(digest_of(*h)), to_hex(digest_of(*resumed)));
}

TEST_F(HashTest, Md5StateAfterFinalIsAllZero) {
    Ref<IAlgHash> h = make_hash("md5");
    ASSERT_EQ(h->init(), 0u);
    Bytes m = text("secret material");
    View v(m.data(), m.size());
    ASSERT_EQ(h->update(v.get()), 0u);
    (void)digest_of(*h);
    Buffer state;
    ASSERT_EQ(h->get_state(state), 0u);
    // 176 zero digits are the 88 bytes of the state. The message is shorter than a block and was
    // waiting in the context, so final must wipe the buffered input as well as the chaining words.
    EXPECT_EQ(to_hex(Bytes(state.begin(), state.end())), std::string(176, '0'));
}

TEST_F(HashTest, StateOfTheWrongSizeIsRefusedAndLeavesTheContext) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        Ref<IAlgHash> h = make_hash(v.name);
        ASSERT_EQ(h->init(), 0u);
        Bytes m = text("abc");
        View part(m.data(), 2);
        ASSERT_EQ(h->update(part.get()), 0u);
        // Empty, one byte short and one byte long: for sha1 that is 0, 95 and 97 against the exact
        // 96.
        for (std::uint32_t size : {0u, v.state_size - 1, v.state_size + 1}) {
            // The junk is all 0xFF, so even a partial copy into the context would spoil the digest
            // checked at the end.
            Bytes junk(size, 0xFF);
            View s(junk.data(), junk.size());
            EXPECT_EQ(h->set_state(s.get()), E_DATA_ERROR) << size;
        }
        // The last byte goes in after the refusals. Getting the digest of "abc" shows that the
        // first two bytes survived them.
        View tail(m.data() + 2, 1);
        ASSERT_EQ(h->update(tail.get()), 0u);
        EXPECT_EQ(to_hex(digest_of(*h)), to_hex(one_shot(v.name, m)));
    }
}

TEST_F(HashTest, Sha1StateWithTooManyWaitingBytesIsRefused) {
    Ref<IAlgHash> h = make_hash("sha1");
    ASSERT_EQ(h->init(), 0u);
    Buffer state;
    ASSERT_EQ(h->get_state(state), 0u);
    // Byte 92 is the low byte of the waiting count. A block is 64 bytes and is processed once
    // full, so at most 63 can wait; 64 is the smallest count that has to be refused.
    state.data[92] = 64;
    EXPECT_EQ(h->set_state(state), E_DATA_ERROR);
}

TEST_F(HashTest, AnswersItsThreeInterfacesAndNoKeyInterface) {
    Ref<IAlgHash> h = make_hash("sha256");
    void* p = nullptr;
    for (const IID* id : {&IBase::iid, &IAlgAlgorithm::iid, &IAlgHash::iid}) {
        ASSERT_EQ(h->query_interface(*id, &p), 0u);
        ASSERT_NE(p, nullptr);
        // The raw query returns a counted reference that no Ref owns, so it is given back by hand
        // on each round.
        h->release(); // the reference the query added
        p = nullptr;
    }
    (void)VeskReportError(E_INTERNAL, "%s", "earlier");
    // A marker value that is never dereferenced. It shows that a refused query leaves the caller's
    // pointer as it was.
    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(h->query_interface(IAlgKey::iid, &untouched), kSComNoInterface);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
    // Asking for an interface the object lacks is an ordinary answer, so the error text reported
    // earlier must still be in place.
    EXPECT_STREQ(VeskGetErrorDesc(), "Internal error earlier");
}

TEST_F(HashTest, Sha1IdentifierIsTheOidContents) {
    Ref<IAlgHash> h = make_hash("sha1");
    Buffer id;
    ASSERT_EQ(h->get_id(id), 0u);
    // These are the content bytes of the object identifier 1.3.14.3.2.26, without the DER tag and
    // length in front. The first byte folds two numbers together: 1 * 40 + 3 = 43 = 0x2b.
    EXPECT_EQ(to_hex(Bytes(id.begin(), id.end())), "2b0e03021a");
}

} // namespace
} // namespace vesk
