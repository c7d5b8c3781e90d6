/*
 * Exercises a typed value: a type identifier, a body that write calls append to and read calls
 * consume, and a list of object entries that the body names by index. The tests fill a value with
 * set_type and writes, then call is_type, which also puts the read cursor at the start of the
 * body, and read back in the order of writing. The marshalled form is checked byte by byte in a
 * stream, or by writing the value to a stream and reading a second value from it.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/runtime/base/strings.h"
#include "core/runtime/scom/stream.h"
#include "core/runtime/scom/tests/scom_fakes.h"

namespace vesk {
namespace {

using testing::FakeProto;
using testing::IThing;
using testing::Thing;

// The two identifiers differ only in their last byte, F9 against FA, so a comparison that stops
// short of all 16 bytes would take one for the other.
constexpr IID kTypeT = make_guid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
constexpr IID kTypeU = make_guid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FA");

// The holder adopts the reference that creation hands out, so the tests never release the value
// themselves.
sComMember<ISComAny> new_any() {
    ISComAny* a = nullptr;
    EXPECT_EQ(sComCreateAny(&a), 0u);
    return sComMember<ISComAny>::adopt(a);
}

sComMember<sComStream> new_stream(ISComProto* peer = nullptr) {
    sComStream* s = nullptr;
    EXPECT_EQ(sComStream::create(peer, &s), 0u);
    return sComMember<sComStream>::adopt(s);
}

// Two upper-case digits per byte with one space between, so byte n starts at character 3n and
// leading bytes can be cut off with substr. The buffer of 4 holds the space, two digits and the
// terminating zero.
std::string hex(const sComStream* s) {
    std::string out;
    char b[4];
    for (std::uint64_t i = 0; i < s->length(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", s->data()[i]);
        out += b;
    }
    return out;
}

class TypedValue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sComInitialize(), 0u); }
};

TEST_F(TypedValue, AnswersItsInterfacesAndNoOthers) {
    auto a = new_any();
    sComMember<ISComMarshal> m = a.query<ISComMarshal>();
    EXPECT_TRUE(m);
    sComMember<IBase> b = a.query<IBase>();
    // Compared as void pointers, so that no conversion to a base class can adjust one side and
    // hide a different address.
    EXPECT_EQ(static_cast<void*>(b.get()), static_cast<void*>(a.get()));
    EXPECT_FALSE(a.query<IThing>());
}

TEST_F(TypedValue, IsTypeWithoutATypeFails) {
    auto a = new_any();
    // Starts at 9 so that the 0 checked below proves the result is written even when the call
    // fails.
    std::uint32_t is = 9;
    EXPECT_EQ(a->is_type(kTypeT, &is), kSComReadPastEnd);
    EXPECT_EQ(is, 0u);
}

TEST_F(TypedValue, IsTypeComparesAndLeavesTheCursorAtTheBody) {
    auto a = new_any();
    ASSERT_EQ(a->set_type(kTypeT), 0u);
    ASSERT_EQ(a->write_u32(0x11223344), 0u);
    ASSERT_EQ(a->write_u16(0x5566), 0u);
    std::uint32_t is = 9;
    // Another type is a successful answer of 0, not an error, and does not spoil the comparison
    // that follows.
    ASSERT_EQ(a->is_type(kTypeU, &is), 0u);
    EXPECT_EQ(is, 0u);
    ASSERT_EQ(a->is_type(kTypeT, &is), 0u);
    EXPECT_EQ(is, 1u);
    std::uint32_t v = 0;
    ASSERT_EQ(a->read_u32(&v), 0u);
    EXPECT_EQ(v, 0x11223344u);
    std::uint16_t h = 0;
    ASSERT_EQ(a->read_u16(&h), 0u);
    EXPECT_EQ(h, 0x5566);
    // The body's 4 + 2 bytes are used up, so the end is reported before the null output could
    // matter.
    EXPECT_EQ(a->read_u8(nullptr), kSComReadPastEnd);
}

TEST_F(TypedValue, MarshalsAsTypeBodyLengthBodyAndEntries) {
    auto a = new_any();
    ASSERT_EQ(a->set_type(kTypeT), 0u);
    ASSERT_EQ(a->write_u32(5), 0u);
    auto s = new_stream();
    ASSERT_EQ(a.query<ISComMarshal>()->marshal(s.get(), 0), 0u);
    // The first three fields of the identifier are little-endian (0A1B2C3D gives 3D 2C 1B 0A). The
    // numbers after it are big-endian: body length 4, the body's 5, then 0 entries.
    EXPECT_EQ(hex(s.get()),
              "3D 2C 1B 0A 5F 4E 71 60 82 93 A4 B5 C6 D7 E8 F9 00 00 00 04 00 00 00 05 00 00 00 00");
}

TEST_F(TypedValue, WideTextTakesTwoBytesPerUnit) {
    auto a = new_any();
    ASSERT_EQ(a->set_type(kTypeT), 0u);
    ASSERT_EQ(a->write_wstring(u"a\u20AC"), 0u);
    ASSERT_EQ(a->write_string("xy"), 0u);
    auto s = new_stream();
    ASSERT_EQ(a.query<ISComMarshal>()->marshal(s.get(), 0), 0u);
    // Skips the 16 bytes of the type, 3 characters each. The body length 0E is 14: a count of 2
    // units and 4 bytes of wide text, then a count of 2 and 2 bytes of narrow text.
    EXPECT_EQ(hex(s.get()).substr(48), "00 00 00 0E 00 00 00 02 00 61 20 AC 00 00 00 02 78 79 00 00 00 00");
    std::uint32_t is = 0;
    ASSERT_EQ(a->is_type(kTypeT, &is), 0u);
    char16_t* w = nullptr;
    ASSERT_EQ(a->read_wstring(&w), 0u);
    EXPECT_EQ(std::u16string(w), u"a\u20AC");
    // The wide text comes back in a buffer that belongs to the caller.
    VeskBufferFree(w);
    LibString t;
    ASSERT_EQ(a->read_string(t.put()), 0u);
    EXPECT_STREQ(t.get(), "xy");
}

TEST_F(TypedValue, TextLengthsBeyondTheBodyFail) {
    auto a = new_any();
    ASSERT_EQ(a->set_type(kTypeT), 0u);
    // The body is a length word with no text behind it. A bounds check done in 32 bits would wrap,
    // 4 + 0xFFFFFFFF giving 3, and let the read through.
    ASSERT_EQ(a->write_u32(0xFFFFFFFF), 0u);
    std::uint32_t is = 0;
    ASSERT_EQ(a->is_type(kTypeT, &is), 0u);
    LibString t;
    EXPECT_EQ(a->read_string(t.put()), kSComReadPastEnd);
    // Rewinds to the body, so that the same length word is now taken as a count of wide units.
    ASSERT_EQ(a->is_type(kTypeT, &is), 0u);
    char16_t* w = nullptr;
    EXPECT_EQ(a->read_wstring(&w), kSComReadPastEnd);
    EXPECT_EQ(w, nullptr);
}

TEST_F(TypedValue, SameObjectWrittenTwiceGetsOneIndex) {
    auto* thing = new Thing(3);
    auto a = new_any();
    ASSERT_EQ(a->set_type(kTypeT), 0u);
    ASSERT_EQ(a->write_object(thing, IThing::iid), 0u);
    ASSERT_EQ(a->write_object(thing, IThing::iid), 0u);
    // One reference is the test's own and one belongs to the entry; the second write found the
    // entry and took none.
    EXPECT_EQ(thing->count(), 2u);
    std::uint32_t is = 0, first = 9, second = 9;
    ASSERT_EQ(a->is_type(kTypeT, &is), 0u);
    // In the body an object is just its 32-bit index, so both writes can be read back as plain
    // numbers.
    ASSERT_EQ(a->read_u32(&first), 0u);
    ASSERT_EQ(a->read_u32(&second), 0u);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);

    ASSERT_EQ(a->set_type(kTypeT), 0u);
    ASSERT_EQ(a->write_u32(0), 0u);
    ASSERT_EQ(a->write_u32(1), 0u);
    ASSERT_EQ(a->is_type(kTypeT, &is), 0u);
    IThing* out = nullptr;
    // set_type dropped the entry: index 0 names nothing now.
    EXPECT_EQ(a->read_object(reinterpret_cast<void**>(&out), IThing::iid), kSComReadPastEnd);
    // Only the test's reference is left, so set_type released the object together with its entry.
    EXPECT_EQ(thing->count(), 1u);
    thing->release();
}

TEST_F(TypedValue, ObjectIndexMustNameAnEntry) {
    auto* thing = new Thing(3);
    auto a = new_any();
    ASSERT_EQ(a->set_type(kTypeT), 0u);
    ASSERT_EQ(a->write_object(thing, IThing::iid), 0u);
    // Forges an index by hand: the body now holds 0 and 1, but only entry 0 exists.
    ASSERT_EQ(a->write_u32(1), 0u);
    std::uint32_t is = 0;
    ASSERT_EQ(a->is_type(kTypeT, &is), 0u);
    IThing* out = nullptr;
    ASSERT_EQ(a->read_object(reinterpret_cast<void**>(&out), IThing::iid), 0u);
    EXPECT_EQ(out, thing);
    out->release();
    EXPECT_EQ(a->read_object(reinterpret_cast<void**>(&out), IThing::iid), kSComReadPastEnd);
    IBase* base = nullptr;
    ASSERT_EQ(a->is_type(kTypeT, &is), 0u);
    // An entry written as IThing can be asked for under another interface that the object answers
    // to.
    ASSERT_EQ(a->read_object(reinterpret_cast<void**>(&base), IBase::iid), 0u);
    EXPECT_EQ(base, static_cast<IBase*>(thing));
    base->release();
    // Destroying the value gives back the reference its entry held.
    a.reset();
    EXPECT_EQ(thing->count(), 1u);
    thing->release();
}

TEST_F(TypedValue, ValueWithoutTypeIsNotMarshalled) {
    auto a = new_any();
    auto s = new_stream();
    EXPECT_EQ(a.query<ISComMarshal>()->marshal(s.get(), 0), kSComBadType);
    // set_type accepts an identifier of zeros, yet marshalling still treats the value as having no
    // type.
    ASSERT_EQ(a->set_type(IID{}), 0u);
    EXPECT_EQ(a.query<ISComMarshal>()->marshal(s.get(), 0), kSComBadType);
    // The type is checked before the first byte goes out, so a refused value leaves nothing half
    // written in the stream.
    EXPECT_EQ(s->length(), 0u);
}

TEST_F(TypedValue, LargeBodyGrowsAndRoundTrips) {
    auto a = new_any();
    ASSERT_EQ(a->set_type(kTypeT), 0u);
    std::string big(100000, 'q');
    ASSERT_EQ(a->write_bytes(big.data(), big.size()), 0u);
    auto s = new_stream();
    ISComAny* v = a.get();
    ASSERT_EQ(s->write_any(v), 0u);
    ISComAny* back = nullptr;
    // Reading starts at the front of the stream although writing has just ended at its back.
    ASSERT_EQ(s->read_any(&back), 0u);
    std::uint32_t is = 0;
    ASSERT_EQ(back->is_type(kTypeT, &is), 0u);
    std::string got(big.size(), 0);
    ASSERT_EQ(back->read_bytes(got.data(), got.size()), 0u);
    EXPECT_EQ(got, big);
    back->release();
}

TEST_F(TypedValue, ObjectsTravelAsReferencesThroughAPeer) {
    auto peer = sComMember<FakeProto>::adopt(new FakeProto(0x7FFF0009));
    auto* thing = new Thing(3);
    auto a = new_any();
    ASSERT_EQ(a->set_type(kTypeT), 0u);
    ASSERT_EQ(a->write_object(thing, IThing::iid), 0u);
    auto s = new_stream(peer.get());
    ASSERT_EQ(s->write_any(a.get()), 0u);
    // Writing an object to a stream that has a peer exports it to that peer once.
    ASSERT_EQ(peer->exported.size(), 1u);
    // type, body length 4, index 0, one entry: IID and a 20-byte reference
    EXPECT_EQ(s->length(), 16u + 4 + 4 + 4 + 16 + 20);

    // What the peer receives names an object of this process: read back here
    // it resolves through the stub table.
    sComGlobalContext* ctx = scom_context();
    sComObjectRef ref{};
    // The reference is the tail of the 64 bytes, at offset 44. It is copied out because the byte
    // buffer promises no alignment for the struct.
    std::memcpy(&ref, s->data() + s->length() - 20, 20);
    ASSERT_EQ(ctx->add_stub(ref.stub_id, thing, thing), 0u);
    ISComAny* back = nullptr;
    ASSERT_EQ(s->read_any(&back), 0u);
    std::uint32_t is = 0;
    ASSERT_EQ(back->is_type(kTypeT, &is), 0u);
    IThing* out = nullptr;
    ASSERT_EQ(back->read_object(reinterpret_cast<void**>(&out), IThing::iid), 0u);
    EXPECT_EQ(out, thing);
    out->release();
    back->release();
    // The stub table belongs to the context that the whole process shares, so the entry has to be
    // taken out by hand.
    ctx->remove_stub(ref.stub_id);
    peer->exported.clear();
    a.reset();
    thing->release();
}

} // namespace
} // namespace vesk
