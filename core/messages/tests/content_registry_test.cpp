// The content-type registry: the built-in types known from load, lookups by
// name and OID with their codes, VeskNewContent's set and reference rules,
// and VeskLoadContent's ContentInfo decoding, with factories made here.
#include "core/messages/content_registry.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"

namespace vesk {
namespace {

// Drives the registry with FakeFactory and FakeContent, whose result codes a test chooses
// beforehand and whose recorded calls it reads afterwards. The fixture registers its factory under
// kTest and "test-content"; for that type VeskNewContent leads to create and then set, while
// VeskLoadContent leads to create and then decode. Constructors and destructors of the fakes keep
// g_live, which tells a released object from one still held. Codes must be in the factory before
// the call, because create copies them into const members.
std::string last_error() { return VeskGetErrorDesc(); }

Buffer bytes(std::vector<std::uint8_t> v) {
    Buffer b;
    EXPECT_EQ(b.assign(v.data(), v.size()), 0u);
    return b;
}

// An empty buffer gives an empty vector without a range being formed from its data pointer.
std::vector<std::uint8_t> to_vector(const Buffer& b) {
    return b.size ? std::vector<std::uint8_t>(b.data, b.data + b.size) : std::vector<std::uint8_t>{};
}

// Raised by FakeContent's constructor and lowered by its destructor, so 0 after a call means that
// no fake made since SetUp is still referenced.
int g_live = 0;

// A content object that records what it was handed.
class FakeContent final : public IEnvelopeContent, public sComBase {
public:
    FakeContent(std::uint32_t set_rc, std::uint32_t decode_rc) : set_rc(set_rc), decode_rc(decode_rc) { ++g_live; }
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IEnvelopeContent>(this, id, out);
    }
    std::uint32_t get_type(Buffer&) override { return 0; }
    std::uint32_t set(ISComAny* value) override {
        // Kept as a bare pointer: no reference is taken and nothing is read through it, so a test
        // may pass an address with no object behind it.
        set_value = value;
        ++set_calls;
        return set_rc;
    }
    std::uint32_t get(ISComAny**) override { return 0; }
    std::uint32_t get_info(const char*, ISComAny**) override { return E_DATA_ERROR; }
    std::uint32_t set_info(const char*, ISComAny*) override { return E_DATA_ERROR; }
    std::uint32_t encode(Buffer&) override { return 0; }
    std::uint32_t decode(const Buffer& in) override {
        ++decode_calls;
        // Copied, so a test can compare the bytes after the buffer passed to decode is gone.
        decoded = to_vector(in);
        return decode_rc;
    }
    std::uint32_t encode_content_info(Buffer&) override { return 0; }
    std::uint32_t decode_content_info(const Buffer&) override { return 0; }

    const std::uint32_t set_rc, decode_rc;
    ISComAny* set_value = nullptr;
    int set_calls = 0, decode_calls = 0;
    std::vector<std::uint8_t> decoded;

private:
    // Private, so a test can neither put a FakeContent on the stack nor delete it; it ends through
    // release.
    ~FakeContent() override { --g_live; }
};

// Gives the new object's first reference to the caller and keeps none. last only observes: it may
// be read while somebody holds the content, but not after a call that failed and released it.
class FakeFactory final : public ContentFactory {
public:
    std::uint32_t create(IEnvelopeContent** out) override {
        auto* c = new FakeContent(set_rc, decode_rc);
        last = c;
        *out = c;
        return 0;
    }
    IAsn1Type* create_asn1() override { return nullptr; }
    std::uint32_t set_rc = 0, decode_rc = 0;
    FakeContent* last = nullptr;
};

// Test-only content types under an arc of their own.
constexpr std::uint8_t kTestOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x7F, 0x01}; // 1.3.6.1.4.1.311.127.1
const ObjectIdentifierConst kTest{sizeof kTestOid, kTestOid};

// ContentInfo { 1.3.6.1.4.1.311.127.1, [0] <inner> }.
std::vector<std::uint8_t> content_info(const std::vector<std::uint8_t>& inner) {
    // Lengths are written as single bytes, so the body must stay below 128 bytes. The OID element
    // takes 2 + 9 = 11; with an inner of 5 bytes the body is 11 + 2 + 5 = 18, and the result
    // starts 30 12.
    std::vector<std::uint8_t> oid = {0x06, sizeof kTestOid};
    oid.insert(oid.end(), kTestOid, kTestOid + sizeof kTestOid);
    std::vector<std::uint8_t> body = oid;
    // An empty inner leaves the [0] out altogether. That is valid input, unlike a [0] of length
    // zero, which the malformed cases build by hand.
    if (!inner.empty()) {
        body.push_back(0xA0);
        body.push_back(std::uint8_t(inner.size()));
        body.insert(body.end(), inner.begin(), inner.end());
    }
    std::vector<std::uint8_t> out = {0x30, std::uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class ContentRegistryTest : public ::testing::Test {
protected:
    // The factory is a member and gtest builds a new fixture for each test, so the registration is
    // repeated here to replace the pointer that the previous test registered.
    void SetUp() override {
        register_builtin_contents();
        ASSERT_EQ(content_register(kTest, "test-content", &factory), 0u);
        // Starts the count afresh, so an object left over by one test does not fail the next.
        g_live = 0;
    }
    FakeFactory factory;
};

TEST_F(ContentRegistryTest, UnknownNameRecordsContentNotFoundWithTheName) {
    Ref<IEnvelopeContent> out;
    EXPECT_EQ(VeskNewContent("pkcs7-nothing", nullptr, out.put()), E_CONTENT_NOT_FOUND);
    EXPECT_EQ(last_error(), "Content not found pkcs7-nothing");
    EXPECT_FALSE(out);
    // Names compare as bytes: case matters.
    EXPECT_EQ(VeskNewContent("PKCS7-SIGNED", nullptr, out.put()), E_CONTENT_NOT_FOUND);
}

TEST_F(ContentRegistryTest, UnknownTypeRecordsContentNotFoundWithTheDottedOid) {
    Buffer oid = bytes({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x05}); // digestedData: not registered
    Ref<IEnvelopeContent> out;
    EXPECT_EQ(VeskContentFromType(oid, out.put()), E_CONTENT_NOT_FOUND);
    // The bytes passed in are the OID's content without tag and length. 2A is 1 * 40 + 2, 86 48 is
    // 6 * 128 + 72 = 840, and 86 F7 0D is 6 * 16384 + 119 * 128 + 13 = 113549.
    EXPECT_EQ(last_error(), "Content not found 1.2.840.113549.1.7.5");
    // A prefix of a registered OID is another key.
    Buffer prefix = bytes({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07});
    EXPECT_EQ(VeskContentFromType(prefix, out.put()), E_CONTENT_NOT_FOUND);
}

TEST_F(ContentRegistryTest, NewContentIsSetWithTheValueAndHandedOutWithOneReference) {
    // Only the pointer's identity matters: it has to reach set unchanged, and nothing on the way
    // may dereference it.
    auto* marker = reinterpret_cast<ISComAny*>(0x1234);
    IEnvelopeContent* out = nullptr;
    ASSERT_EQ(VeskNewContent("test-content", marker, &out), 0u);
    ASSERT_EQ(out, static_cast<IEnvelopeContent*>(factory.last));
    EXPECT_EQ(factory.last->set_calls, 1);
    EXPECT_EQ(factory.last->set_value, marker);
    EXPECT_EQ(g_live, 1);
    // A raw pointer is used so that this single release is visible. If it destroys the object, the
    // caller held the only reference.
    out->release();
    EXPECT_EQ(g_live, 0);
}

TEST_F(ContentRegistryTest, FailedSetIsReturnedAndTheObjectReleased) {
    factory.set_rc = E_DATA_ERROR;
    // Starts as a non-null value so that the null check below proves the failing call wrote to it.
    // A Ref would try to release this made-up pointer.
    IEnvelopeContent* out = reinterpret_cast<IEnvelopeContent*>(1);
    EXPECT_EQ(VeskNewContent("test-content", nullptr, &out), E_DATA_ERROR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g_live, 0);
}

TEST_F(ContentRegistryTest, LaterRegistrationUnderTheSameKeysReplacesTheFactory) {
    FakeFactory second;
    ASSERT_EQ(content_register(kTest, "test-content", &second), 0u);
    Ref<IEnvelopeContent> a, b;
    ASSERT_EQ(VeskNewContent("test-content", nullptr, a.put()), 0u);
    EXPECT_EQ(a.get(), static_cast<IEnvelopeContent*>(second.last));
    // Pointers do not convert to uint8_t, so the braces pick the vector's range constructor and
    // the nine OID bytes are copied. The second lookup shows that the OID key was replaced along
    // with the name key.
    ASSERT_EQ(VeskContentFromType(bytes({kTestOid, kTestOid + sizeof kTestOid}), b.put()), 0u);
    EXPECT_EQ(b.get(), static_cast<IEnvelopeContent*>(second.last));
    EXPECT_EQ(factory.last, nullptr);
    // The registry still points at second, a local. Its contents are dropped and the fixture's
    // factory is put back before second goes out of scope.
    a.reset();
    b.reset();
    ASSERT_EQ(content_register(kTest, "test-content", &factory), 0u);
}

TEST_F(ContentRegistryTest, LoadHandsTheContentTheElementInsideTheExplicitTag) {
    const std::vector<std::uint8_t> inner = {0x04, 0x03, 'a', 'b', 'c'};
    Buffer der = bytes(content_info(inner));
    Ref<IEnvelopeContent> out;
    ASSERT_EQ(VeskLoadContent(der, out.put()), 0u) << last_error();
    ASSERT_EQ(out.get(), static_cast<IEnvelopeContent*>(factory.last));
    EXPECT_EQ(factory.last->decode_calls, 1);
    // decode receives the inner element with its own header, 04 03 61 62 63, but without the A0 05
    // around it.
    EXPECT_EQ(factory.last->decoded, inner);
    EXPECT_EQ(factory.last->set_calls, 0);
}

TEST_F(ContentRegistryTest, LoadWithoutContentHandsAnEmptyBuffer) {
    Buffer der = bytes(content_info({}));
    Ref<IEnvelopeContent> out;
    ASSERT_EQ(VeskLoadContent(der, out.put()), 0u) << last_error();
    // A missing [0] does not skip decode; the content itself decides what no data means.
    EXPECT_EQ(factory.last->decode_calls, 1);
    EXPECT_TRUE(factory.last->decoded.empty());
}

TEST_F(ContentRegistryTest, FailedDecodeIsReturnedAndNothingIsLeftToRelease) {
    factory.decode_rc = E_DATA_ERROR;
    // The inner 05 00 is well formed, so the error comes from the fake's decode and not from the
    // ContentInfo parser.
    Buffer der = bytes(content_info({0x05, 0x00}));
    IEnvelopeContent* out = reinterpret_cast<IEnvelopeContent*>(1);
    EXPECT_EQ(VeskLoadContent(der, &out), E_DATA_ERROR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g_live, 0);
}

TEST_F(ContentRegistryTest, LoadOfAnUnknownTypeGivesContentNotFound) {
    Buffer der = bytes({0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x05});
    Ref<IEnvelopeContent> out;
    EXPECT_EQ(VeskLoadContent(der, out.put()), E_CONTENT_NOT_FOUND);
    EXPECT_EQ(last_error(), "Content not found 1.2.840.113549.1.7.5");
}

struct BadInput {
    const char* what;
    std::vector<std::uint8_t> der;
    std::uint32_t code;
};

TEST_F(ContentRegistryTest, MalformedContentInfoIsRefusedWithACodeAndNoObject) {
    // Seventeen bytes: 30 0F, the 11-byte OID element, then A0 02 05 00. So good.size() - 4 = 13
    // is the [0] tag and good.size() - 3 = 14 is its length.
    std::vector<std::uint8_t> good = content_info({0x05, 0x00});
    // Changes one byte in a copy, which keeps each such case down to a single defect.
    auto with = [&](std::size_t at, std::uint8_t v) {
        auto d = good;
        d[at] = v;
        return d;
    };
    std::vector<std::uint8_t> oid_only = content_info({});
    // 0x10 and 0x80 are 0x30 and 0xA0 without the constructed bit 0x20. A wrong tag gives
    // kAsn1ErrBadTag and a wrong length or structure kAsn1ErrMalformed, except the empty OID,
    // which counts as a bad tag.
    const BadInput cases[] = {
        {"empty", {}, kAsn1ErrMalformed},
        {"SET instead of SEQUENCE", with(0, 0x31), kAsn1ErrBadTag},
        {"primitive SEQUENCE", with(0, 0x10), kAsn1ErrBadTag},
        {"outer length past the end", with(1, std::uint8_t(good[1] + 1)), kAsn1ErrMalformed},
        {"indefinite outer length", {0x30, 0x80, 0x06, 0x01, 0x2A, 0x00, 0x00}, kAsn1ErrMalformed},
        {"non-minimal outer length", {0x30, 0x81, 0x03, 0x06, 0x01, 0x2A}, kAsn1ErrMalformed},
        {"no contentType", {0x30, 0x00}, kAsn1ErrMalformed},
        {"contentType not an OID", with(2, 0x04), kAsn1ErrBadTag},
        {"empty OID", {0x30, 0x02, 0x06, 0x00}, kAsn1ErrBadTag},
        {"content under [1]", with(good.size() - 4, 0xA1), kAsn1ErrBadTag},
        {"primitive [0]", with(good.size() - 4, 0x80), kAsn1ErrBadTag},
        {"[0] shorter than its element", with(good.size() - 3, 0x01), kAsn1ErrMalformed},
        {"empty [0]", [&] {
             auto d = oid_only;
             d.push_back(0xA0);
             d.push_back(0x00);
             // The outer length grows from 0B to 0D to cover the added A0 00, leaving the empty
             // [0] as the only defect.
             d[1] += 2;
             return d;
         }(), kAsn1ErrMalformed},
        {"two elements in [0]", [&] {
             auto d = good;
             d.push_back(0x05);
             d.push_back(0x00);
             // Both lengths grow, the outer from 0F to 11 and that of [0] from 02 to 04, so the
             // second 05 00 lies inside the [0].
             d[1] += 2;
             d[good.size() - 3] += 2;
             return d;
         }(), kAsn1ErrMalformed},
        {"data after [0]", [&] {
             auto d = good;
             d.push_back(0x05);
             d.push_back(0x00);
             // Here only the outer length grows, so the added 05 00 follows the [0] while still
             // inside the SEQUENCE.
             d[1] += 2;
             return d;
         }(), kAsn1ErrMalformed},
    };
    for (const BadInput& c : cases) {
        Buffer der = bytes(c.der);
        IEnvelopeContent* out = reinterpret_cast<IEnvelopeContent*>(1);
        EXPECT_EQ(VeskLoadContent(der, &out), c.code) << c.what << ": " << last_error();
        EXPECT_EQ(out, nullptr) << c.what;
    }
    EXPECT_EQ(g_live, 0);
}

TEST_F(ContentRegistryTest, NullArgumentsAreRefused) {
    Ref<IEnvelopeContent> out;
    EXPECT_EQ(VeskNewContent(nullptr, nullptr, out.put()), E_INVALID_PARAMETER);
    EXPECT_EQ(VeskNewContent("test-content", nullptr, nullptr), E_INVALID_PARAMETER);
    EXPECT_EQ(VeskContentFromType(Buffer{}, nullptr), E_INVALID_PARAMETER);
    // An empty buffer alone gives kAsn1ErrMalformed, as in the malformed cases, so this code shows
    // that the out pointer is checked before the input is parsed.
    EXPECT_EQ(VeskLoadContent(Buffer{}, nullptr), E_INVALID_PARAMETER);
    EXPECT_EQ(content_register(kTest, nullptr, &factory), E_INVALID_PARAMETER);
}

} // namespace
} // namespace vesk
