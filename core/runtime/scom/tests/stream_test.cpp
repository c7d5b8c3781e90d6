#include "core/runtime/scom/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/runtime/base/strings.h"
#include "core/runtime/scom/tests/scom_fakes.h"

namespace vesk {
namespace {

using testing::FakeProto;
using testing::FakeProxy;
using testing::IThing;
using testing::Thing;

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}
std::string to_hex(const sComStream* s) { return to_hex(s->data(), std::size_t(s->length())); }

sComMember<sComStream> new_stream(ISComProto* peer = nullptr) {
    sComStream* s = nullptr;
    EXPECT_EQ(sComStream::create(peer, &s), 0u);
    return sComMember<sComStream>::adopt(s);
}

sComMember<sComStream> stream_over(const std::vector<std::uint8_t>& bytes, ISComProto* peer = nullptr) {
    auto s = new_stream(peer);
    EXPECT_EQ(s->set_content(bytes.data(), bytes.size()), 0u);
    return s;
}

constexpr IID kTypeT = make_guid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
constexpr char kTypeTHex[] = "3D 2C 1B 0A 5F 4E 71 60 82 93 A4 B5 C6 D7 E8 F9";

// Storage for one value of any type code: two argument words, a
// structure, arrays and a typed-value variable.
struct Slot {
    std::uint64_t words[2] = {0, 0};
    ::TTime time{};
    sComWordArray word_array;
    sComStructArray struct_array;
    ISComAny* any = nullptr;
    ISComAny** any_ref = &any;
};

struct TypeCase {
    const char* name;
    std::uint32_t type;
    const void* extra;
    std::function<void(Slot&)> fill;
    std::string hex;
};

void* location(Slot& s, std::uint32_t type, bool for_write) {
    switch (type) {
    case kSComStruct: return &s.time;
    case kSComWordVector: return &s.word_array;
    case kSComStructVector: return &s.struct_array;
    case kSComAnyValue: return for_write ? static_cast<void*>(&s.any_ref) : static_cast<void*>(&s.any);
    default: return &s.words[0];
    }
}

void release(ISComMarshalStream* stream, const TypeCase& c, Slot& s) {
    EXPECT_EQ(stream->release_value(c.type, c.extra, location(s, c.type, false), &s.words[1], nullptr), 0u);
}

template <class T>
void put(Slot& s, T v) {
    std::memcpy(&s.words[0], &v, sizeof v);
}

const char16_t kWideAb[] = u"ab";
const char16_t kWideEuro[] = u"\u20AC";
const std::uint8_t kBlob3[] = {1, 2, 3};

std::vector<TypeCase> type_cases() {
    return {
        {"u8", kSComU8, nullptr, [](Slot& s) { put<std::uint8_t>(s, 0x9A); }, "9A"},
        {"i8", kSComI8, nullptr, [](Slot& s) { put<std::int8_t>(s, -1); }, "FF"},
        {"u16", kSComU16, nullptr, [](Slot& s) { put<std::uint16_t>(s, 0x1234); }, "12 34"},
        {"i16", kSComI16, nullptr, [](Slot& s) { put<std::int16_t>(s, -2); }, "FF FE"},
        {"u32", kSComU32, nullptr, [](Slot& s) { put<std::uint32_t>(s, 258); }, "00 00 01 02"},
        {"i32", kSComI32, nullptr, [](Slot& s) { put<std::int32_t>(s, -2); }, "FF FF FF FE"},
        {"u64", kSComU64, nullptr, [](Slot& s) { put<std::uint64_t>(s, 0x0102030405060708ull); },
         "01 02 03 04 05 06 07 08"},
        {"i64", kSComI64, nullptr, [](Slot& s) { put<std::int64_t>(s, -1); }, "FF FF FF FF FF FF FF FF"},
        {"float", kSComFloat, nullptr, [](Slot& s) { put<float>(s, 1.0f); }, "3F 80 00 00"},
        {"double", kSComDouble, nullptr, [](Slot& s) { put<double>(s, -2.0); }, "C0 00 00 00 00 00 00 00"},
        {"text", kSComString, nullptr, [](Slot& s) { put<const char*>(s, "abc"); }, "00 00 00 03 61 62 63"},
        {"empty text", kSComString, nullptr, [](Slot& s) { put<const char*>(s, ""); }, "00 00 00 00"},
        {"wide text", kSComWString, nullptr, [](Slot& s) { put<const char16_t*>(s, kWideAb); },
         "00 00 00 02 00 00 00 61 00 00 00 62"},
        {"wide euro", kSComWString, nullptr, [](Slot& s) { put<const char16_t*>(s, kWideEuro); },
         "00 00 00 01 00 00 20 AC"},
        {"null object", kSComInterface, &IThing::iid, [](Slot&) {}, "00 00 00 00 00 00 00 00"},
        {"null typed value", kSComAnyValue, nullptr, [](Slot&) {}, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"typed value", kSComAnyValue, nullptr,
         [](Slot& s) {
             ASSERT_EQ(sComCreateAny(&s.any), 0u);
             ASSERT_EQ(s.any->set_type(kTypeT), 0u);
             ASSERT_EQ(s.any->write_u32(5), 0u);
         },
         std::string(kTypeTHex) + " 00 00 00 04 00 00 00 05 00 00 00 00"},
        {"time", kSComStruct, &scom_desc::TTime,
         [](Slot& s) { s.time = ::TTime{2026, 12, 21, 17, 0, 5, 999, -60}; },
         "00 00 07 EA 00 00 00 0C 00 00 00 15 00 00 00 11 00 00 00 00 00 00 00 05 00 00 03 E7 FF FF FF C4"},
        {"blob data-length", kSComBlobPtrLen, nullptr,
         [](Slot& s) {
             s.words[0] = reinterpret_cast<std::uintptr_t>(kBlob3);
             s.words[1] = 3;
         },
         "00 00 00 03 01 02 03"},
        {"blob length-data", kSComBlobLenPtr, nullptr,
         [](Slot& s) {
             s.words[0] = 2;
             s.words[1] = reinterpret_cast<std::uintptr_t>("\xAA\xBB");
         },
         "00 00 00 02 AA BB"},
        {"empty blob", kSComBlobLenPtr, nullptr, [](Slot&) {}, "00 00 00 00"},
        {"word array", kSComWordVector, nullptr, [](Slot& s) { s.word_array = {1}; }, "00 00 00 04 01 00 00 00"},
        {"string list", kSComStructVector, &scom_desc::TStringList,
         [](Slot& s) {
             ASSERT_EQ(s.struct_array.resize(2, 8), 0u);
             s.struct_array.as<const char*>()[0] = "a";
             s.struct_array.as<const char*>()[1] = "bc";
         },
         "00 00 00 02 00 00 00 01 61 00 00 00 02 62 63"},
    };
}

class TypeCodes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sComInitialize(), 0u); }
};

TEST_F(TypeCodes, EveryTypeCodeHasItsByteExactEncoding) {
    for (const TypeCase& c : type_cases()) {
        SCOPED_TRACE(c.name);
        Slot s;
        c.fill(s);
        auto stream = new_stream();
        ASSERT_EQ(stream->write_value(c.type, c.extra, location(s, c.type, true), &s.words[1]), 0u);
        EXPECT_EQ(to_hex(stream.get()), c.hex);
        if (s.any) s.any->release();
    }
}

TEST_F(TypeCodes, EveryTypeCodeRoundTripsThroughTheStream) {
    for (const TypeCase& c : type_cases()) {
        SCOPED_TRACE(c.name);
        auto in = stream_over(from_hex(c.hex));
        Slot got;
        ASSERT_EQ(in->read_value(c.type, c.extra, location(got, c.type, false), &got.words[1]), 0u);
        EXPECT_EQ(in->remaining(), 0u);
        auto out = new_stream();
        ASSERT_EQ(out->write_value(c.type, c.extra, location(got, c.type, true), &got.words[1]), 0u);
        EXPECT_EQ(to_hex(out.get()), c.hex);
        release(in.get(), c, got);
        if (c.type == kSComString || c.type == kSComWString || c.type == kSComAnyValue) {
            EXPECT_EQ(got.words[0], 0u);
            EXPECT_EQ(got.any, nullptr);
        }
    }
}

TEST_F(TypeCodes, EveryTruncatedEncodingFailsWithReadPastEnd) {
    for (const TypeCase& c : type_cases()) {
        auto bytes = from_hex(c.hex);
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(n));
            auto in = stream_over(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n));
            Slot got;
            EXPECT_EQ(in->read_value(c.type, c.extra, location(got, c.type, false), &got.words[1]), kSComReadPastEnd);
            release(in.get(), c, got);
        }
    }
}

TEST_F(TypeCodes, NullAndEmptyTextBothTravelAsZeroLengthAndReadAsEmptyString) {
    auto s = new_stream();
    ASSERT_EQ(s->write_string(nullptr), 0u);
    ASSERT_EQ(s->write_string(""), 0u);
    ASSERT_EQ(s->write_wstring(nullptr), 0u);
    EXPECT_EQ(to_hex(s.get()), "00 00 00 00 00 00 00 00 00 00 00 00");
    LibString a, b;
    ASSERT_EQ(s->read_string(a.put()), 0u);
    ASSERT_EQ(s->read_string(b.put()), 0u);
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(a.get(), "");
    char16_t* w = nullptr;
    ASSERT_EQ(s->read_wstring(&w), 0u);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w[0], 0);
    VeskBufferFree(w);
}

TEST_F(TypeCodes, GuidTravelsInMemoryOrder) {
    auto s = new_stream();
    ASSERT_EQ(s->write_guid(IBase::iid), 0u);
    EXPECT_EQ(to_hex(s.get()), "38 92 97 63 E8 74 39 47 8F 8F F1 92 B3 89 26 D2");
    IID back{};
    ASSERT_EQ(s->read_guid(&back), 0u);
    EXPECT_TRUE(back == IBase::iid);
}

TEST_F(TypeCodes, TypeCodeAboveEighteenIsRefused) {
    auto s = new_stream();
    std::uint64_t w[2] = {0, 0};
    EXPECT_EQ(s->write_value(19, nullptr, w, w + 1), kSComBadType);
    EXPECT_EQ(s->read_value(19, nullptr, w, w + 1), kSComBadType);
    EXPECT_EQ(s->release_value(19, nullptr, w, w + 1, nullptr), 0u);
    EXPECT_EQ(s->length(), 0u);
}

TEST_F(TypeCodes, ReadingAnIntegerPastTheEndConsumesNothing) {
    auto s = stream_over({1, 2, 3});
    std::uint32_t v = 77;
    EXPECT_EQ(s->read_u32(&v), kSComReadPastEnd);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(s->cursor(), 0u);
    std::uint16_t h = 0;
    EXPECT_EQ(s->read_u16(&h), 0u);
    EXPECT_EQ(h, 0x0102);
}

// Lengths and counts that the message does not back fail before anything
// is allocated (a 4 GiB request would abort under the sanitizer).
TEST_F(TypeCodes, LengthsBeyondTheMessageFailWithoutAllocating) {
    struct Case {
        const char* name;
        std::uint32_t type;
        const void* extra;
        std::string hex;
    } cases[] = {
        {"text", kSComString, nullptr, "FF FF FF FF 61"},
        {"wide text", kSComWString, nullptr, "40 00 00 00 00 00 00 61"},
        {"blob", kSComBlobPtrLen, nullptr, "FF FF FF F0 01 02"},
        {"word array", kSComWordVector, nullptr, "FF FF FF FC 00 00 00 01"},
        {"structure array", kSComStructVector, &scom_desc::TStringList, "FF FF FF FF 00 00 00 00"},
        {"typed value body", kSComAnyValue, nullptr, std::string(kTypeTHex) + " FF FF FF FF 00"},
        {"typed value entries", kSComAnyValue, nullptr, std::string(kTypeTHex) + " 00 00 00 00 FF FF FF FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = stream_over(from_hex(c.hex));
        Slot got;
        TypeCase tc{c.name, c.type, c.extra, {}, c.hex};
        EXPECT_EQ(in->read_value(c.type, c.extra, location(got, c.type, false), &got.words[1]), kSComReadPastEnd);
        release(in.get(), tc, got);
    }
}

TEST_F(TypeCodes, WordArrayWithPartialWordIsRefused) {
    auto in = stream_over(from_hex("00 00 00 03 01 02 03"));
    sComWordArray a;
    EXPECT_EQ(in->read_value(kSComWordVector, nullptr, &a, nullptr), kSComReadPastEnd);
}

TEST_F(TypeCodes, EmptyStructureArrayOfMemberlessStructuresIsBounded) {
    static const sComStructDesc empty{0, nullptr, 64, nullptr, nullptr};
    auto in = stream_over(from_hex("00 10 00 00"));
    sComStructArray a;
    EXPECT_EQ(in->read_value(kSComStructVector, &empty, &a, nullptr), kSComReadPastEnd);
}

TEST_F(TypeCodes, StructureArrayElementsAreInitialisedBeforeTheyAreRead) {
    struct Elem {
        std::uint32_t marker;
        std::uint32_t value;
    };
    static const sComMemberDesc members[] = {{"value", scom_member(4, kSComU32), nullptr}};
    static const sComStructDesc desc{1, members, sizeof(Elem), [](void* p) { static_cast<Elem*>(p)->marker = 0xAB; },
                                     nullptr};
    auto in = stream_over(from_hex("00 00 00 02 00 00 00 01 00 00 00 02"));
    sComStructArray a;
    ASSERT_EQ(in->read_value(kSComStructVector, &desc, &a, nullptr), 0u);
    ASSERT_EQ(a.count(), 2u);
    EXPECT_EQ(a.as<Elem>()[1].marker, 0xABu);
    EXPECT_EQ(a.as<Elem>()[1].value, 2u);
}

TEST_F(TypeCodes, FailedWriteLeavesTheStreamAsItWas) {
    auto s = new_stream();
    ASSERT_EQ(s->write_u32(1), 0u);
    static const std::uint8_t* none = nullptr;
    std::uint64_t w[2] = {reinterpret_cast<std::uintptr_t>(none), 5};
    EXPECT_NE(s->write_value(kSComBlobPtrLen, nullptr, w, w + 1), 0u);
    EXPECT_EQ(to_hex(s.get()), "00 00 00 01");
}

TEST_F(TypeCodes, StructureMemberOfTypedValueIsTheVariableItself) {
    struct Holder {
        std::uint32_t n;
        ISComAny* value;
    };
    static const sComMemberDesc members[] = {{"n", scom_member(0, kSComU32), nullptr},
                                             {"value", scom_member(8, kSComAnyValue), nullptr}};
    static const sComStructDesc desc{2, members, sizeof(Holder), nullptr, nullptr};
    Holder h{3, nullptr};
    ASSERT_EQ(sComCreateAny(&h.value), 0u);
    ASSERT_EQ(h.value->set_type(kTypeT), 0u);
    auto s = new_stream();
    ASSERT_EQ(s->write_struct(&h, &desc), 0u);
    EXPECT_EQ(to_hex(s.get()), "00 00 00 03 " + std::string(kTypeTHex) + " 00 00 00 00 00 00 00 00");
    Holder back{0, nullptr};
    ASSERT_EQ(s->read_struct(&back, &desc), 0u);
    ASSERT_NE(back.value, nullptr);
    std::uint32_t is = 0;
    ASSERT_EQ(back.value->is_type(kTypeT, &is), 0u);
    EXPECT_EQ(is, 1u);
    ASSERT_EQ(s->release_struct(&back, &desc), 0u);
    EXPECT_EQ(back.value, nullptr);
    h.value->release();
}

TEST_F(TypeCodes, ReleasingAnObjectMovesItIntoTheKeptList) {
    auto* thing = new Thing();
    IBase* held = thing;
    thing->add_ref(); // the reference the location owns
    auto s = new_stream();
    sComObjectList kept;
    ASSERT_EQ(s->release_value(kSComInterface, &IThing::iid, &held, nullptr, &kept), 0u);
    EXPECT_EQ(held, nullptr);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(thing->count(), 2u);
    kept.clear();
    EXPECT_EQ(thing->count(), 1u);
    thing->release();
}

TEST_F(TypeCodes, ReleasingABufferLeavesItEmpty) {
    vesk::Buffer b;
    ASSERT_EQ(b.assign("pin!", 4), 0u);
    auto s = new_stream();
    ASSERT_EQ(s->release_value(kSComStruct, &scom_desc::TBuffer, &b, nullptr, nullptr), 0u);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
}

// --- Typed values through the stream

TEST_F(TypeCodes, ReadingATypedValueReusesTheValueAlreadyHeld) {
    ISComAny* held = nullptr;
    ASSERT_EQ(sComCreateAny(&held), 0u);
    ASSERT_EQ(held->set_type(IBase::iid), 0u);
    ASSERT_EQ(held->write_u32(99), 0u);
    ISComAny* const original = held;
    auto in = stream_over(from_hex(std::string(kTypeTHex) + " 00 00 00 04 00 00 00 05 00 00 00 00"));
    ASSERT_EQ(in->read_any(&held), 0u);
    EXPECT_EQ(held, original);
    std::uint32_t is = 0, v = 0;
    ASSERT_EQ(held->is_type(kTypeT, &is), 0u);
    EXPECT_EQ(is, 1u);
    ASSERT_EQ(held->read_u32(&v), 0u);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(held->read_u32(&v), kSComReadPastEnd);

    auto zeros = stream_over(std::vector<std::uint8_t>(16, 0));
    ASSERT_EQ(zeros->read_any(&held), 0u);
    EXPECT_EQ(held, nullptr);
}

// --- Objects without a peer

TEST_F(TypeCodes, InProcessObjectTravelsAsItsPointerKeptByTheStream) {
    auto* thing = new Thing(5);
    auto s = new_stream();
    ASSERT_EQ(s->write_object(thing, IThing::iid), 0u);
    EXPECT_EQ(s->length(), 8u);
    EXPECT_EQ(thing->count(), 2u);
    IThing* back = nullptr;
    ASSERT_EQ(s->read_object(reinterpret_cast<void**>(&back), IThing::iid), 0u);
    EXPECT_EQ(back, thing);
    EXPECT_EQ(thing->count(), 3u);
    back->release();
    s.reset();
    EXPECT_EQ(thing->count(), 1u);
    thing->release();
}

TEST_F(TypeCodes, InProcessStreamRefusesPointersItWasNotGiven) {
    auto s = stream_over(from_hex("00 00 10 00 DE AD BE E0"));
    IBase* out = nullptr;
    EXPECT_EQ(s->read_object(reinterpret_cast<void**>(&out), IBase::iid), kSComReadPastEnd);
    EXPECT_EQ(out, nullptr);
}

// --- Objects with a peer

class PeerStream : public TypeCodes {
protected:
    void SetUp() override {
        TypeCodes::SetUp();
        ctx_ = scom_context();
        peer_ = sComMember<FakeProto>::adopt(new FakeProto(peer_pid_));
        ctx_->set_peer(peer_pid_, peer_.get());
    }
    void TearDown() override {
        ctx_->remove_peer(peer_pid_, nullptr);
        ctx_->remove_peer(third_pid_, nullptr);
        scom_set_connector(nullptr);
    }
    std::string ref_hex(std::uint32_t kind, std::uint32_t pid, std::uint8_t last_id_byte, std::uint32_t cookie) {
        sComObjectRef r{};
        r.kind = kind;
        r.pid = pid;
        r.stub_id.bytes[7] = last_id_byte;
        r.cookie = cookie;
        return to_hex(reinterpret_cast<const std::uint8_t*>(&r), sizeof r);
    }
    sComGlobalContext* ctx_ = nullptr;
    const std::uint32_t peer_pid_ = 0x7FFF0001;
    const std::uint32_t third_pid_ = 0x7FFF0002;
    sComMember<FakeProto> peer_;
};

TEST_F(PeerStream, NullObjectIsTwentyZeroBytesAndReadsAsNull) {
    auto s = new_stream(peer_.get());
    ASSERT_EQ(s->write_object(nullptr, IThing::iid), 0u);
    EXPECT_EQ(to_hex(s.get()), to_hex(std::vector<std::uint8_t>(20, 0).data(), 20));
    IBase* out = reinterpret_cast<IBase*>(1);
    ASSERT_EQ(s->read_object(reinterpret_cast<void**>(&out), IThing::iid), 0u);
    EXPECT_EQ(out, nullptr);
}

TEST_F(PeerStream, LocalObjectIsExportedToThePeer) {
    auto* thing = new Thing();
    auto s = new_stream(peer_.get());
    ASSERT_EQ(s->write_object(thing, IThing::iid), 0u);
    ASSERT_EQ(peer_->exported.size(), 1u);
    EXPECT_EQ(peer_->exported[0].get(), thing);
    EXPECT_EQ(to_hex(s.get()), ref_hex(1, std::uint32_t(::getpid()), 1, 1));
    EXPECT_TRUE(s->kept.empty());
    peer_->exported.clear();
    thing->release();
}

TEST_F(PeerStream, ProxyOfThePeerTravelsAsItsReferenceUnchanged) {
    sComObjectRef r{kSComRefObject, peer_pid_, {{0, 0, 0, 0, 0, 0, 0, 9}}, 4};
    auto* proxy = new FakeProxy(r);
    auto s = new_stream(peer_.get());
    ASSERT_EQ(s->write_object(proxy, IThing::iid), 0u);
    EXPECT_EQ(to_hex(s.get()), ref_hex(1, peer_pid_, 9, 4));
    EXPECT_TRUE(s->kept.empty());
    EXPECT_TRUE(peer_->exported.empty());
    s.reset();
    proxy->release();
}

TEST_F(PeerStream, ProxyOfAThirdProcessIsKeptAliveByTheStream) {
    static sComMember<FakeProto> third;
    third = sComMember<FakeProto>::adopt(new FakeProto(third_pid_));
    scom_set_connector([](std::uint32_t pid, ISComProto** out) -> std::uint32_t {
        if (pid != third->pid_) return kSComConnectFailed;
        third->add_ref();
        *out = third.get();
        return 0;
    });
    sComObjectRef r{kSComRefObject, third_pid_, {{0, 0, 0, 0, 0, 0, 0, 3}}, 2};
    auto* proxy = new FakeProxy(r);
    auto s = new_stream(peer_.get());
    ASSERT_EQ(s->write_object(proxy, IThing::iid), 0u);
    EXPECT_EQ(to_hex(s.get()), ref_hex(1, third_pid_, 3, 2));
    ASSERT_EQ(s->kept.size(), 1u);
    EXPECT_EQ(s->kept[0].get(), static_cast<IBase*>(static_cast<IThing*>(proxy)));
    s.reset();
    proxy->release();
    third.reset();
}

TEST_F(PeerStream, ReferenceToAnObjectOfThePeerIsImportedWithoutAddRef) {
    auto s = stream_over(from_hex(ref_hex(1, peer_pid_, 5, 3)), peer_.get());
    IThing* out = nullptr;
    ASSERT_EQ(s->read_object(reinterpret_cast<void**>(&out), IThing::iid), 0u);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(peer_->imported.size(), 1u);
    EXPECT_EQ(peer_->imported[0].cookie, 3u);
    EXPECT_EQ(peer_->add_refs_sent, 0);
    EXPECT_EQ(s->foreign_object, 0u);
    out->release();
}

TEST_F(PeerStream, ReferenceToAThirdProcessSetsTheForeignObjectFlag) {
    static sComMember<FakeProto> third;
    third = sComMember<FakeProto>::adopt(new FakeProto(third_pid_));
    scom_set_connector([](std::uint32_t, ISComProto** out) -> std::uint32_t {
        third->add_ref();
        *out = third.get();
        return 0;
    });
    auto s = stream_over(from_hex(ref_hex(1, third_pid_, 5, 3)), peer_.get());
    IThing* out = nullptr;
    ASSERT_EQ(s->read_object(reinterpret_cast<void**>(&out), IThing::iid), 0u);
    EXPECT_EQ(s->foreign_object, 1u);
    EXPECT_EQ(third->add_refs_sent, 1);
    EXPECT_TRUE(peer_->imported.empty());
    out->release();
    third.reset();
}

TEST_F(PeerStream, ReferenceToAProcessWithoutConnectionFails) {
    auto s = stream_over(from_hex(ref_hex(1, third_pid_, 5, 3)), peer_.get());
    IThing* out = nullptr;
    EXPECT_EQ(s->read_object(reinterpret_cast<void**>(&out), IThing::iid), kSComConnectFailed);
    EXPECT_EQ(out, nullptr);
}

TEST_F(PeerStream, ReferenceToAnOwnObjectFindsItsStub) {
    auto* thing = new Thing(11);
    sComStubId id{{0xC0, 1, 2, 3, 4, 5, 6, 0x77}};
    ASSERT_EQ(ctx_->add_stub(id, thing, thing), 0u);
    sComObjectRef r{kSComRefObject, std::uint32_t(::getpid()), id, 1};
    auto s = stream_over(std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&r),
                                                   reinterpret_cast<std::uint8_t*>(&r) + 20),
                         peer_.get());
    IThing* out = nullptr;
    ASSERT_EQ(s->read_object(reinterpret_cast<void**>(&out), IThing::iid), 0u);
    EXPECT_EQ(out, thing);
    out->release();
    ctx_->remove_stub(id);

    s->seek(0, 0);
    EXPECT_EQ(s->read_object(reinterpret_cast<void**>(&out), IThing::iid), kSComNoObject);
    thing->release();
}

TEST_F(PeerStream, ReferenceOfUnknownKindReadsAsNull) {
    auto s = stream_over(from_hex(ref_hex(9, peer_pid_, 5, 3)), peer_.get());
    IThing* out = reinterpret_cast<IThing*>(1);
    ASSERT_EQ(s->read_object(reinterpret_cast<void**>(&out), IThing::iid), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(peer_->imported.empty());
}

// An object that travels by value: one u32 of state.
constexpr IID kCounterClass = make_guid("6A2E9D14-77B3-4C58-A1F0-3B9E24C61D07");
class Counter final : public IThing, public ISComMarshal, public sComBase {
public:
    explicit Counter(std::uint32_t v = 0) : v_(v) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IThing, ISComMarshal>(this, id, out);
    }
    std::uint32_t value() override { return v_; }
    std::uint32_t get_type(IID* type, std::uint32_t) override {
        *type = kCounterClass;
        return 0;
    }
    std::uint32_t marshal(ISComMarshalStream* s, std::uint32_t) override { return s->write_u32(v_); }
    std::uint32_t unmarshal(ISComMarshalStream* s, std::uint32_t) override { return s->read_u32(&v_); }

private:
    ~Counter() override = default;
    std::uint32_t v_;
};

TEST_F(PeerStream, ObjectOfAMarshalClassTravelsByValue) {
    static const sComMarshalClass rows[] = {
        {&kCounterClass, nullptr,
         [](IBase** out) -> std::uint32_t {
             *out = static_cast<IThing*>(new Counter());
             return 0;
         }},
        {nullptr, nullptr, nullptr},
    };
    auto* c = new Counter(42);
    auto s = new_stream(peer_.get());
    ASSERT_EQ(s->write_object(static_cast<IThing*>(c), IThing::iid), 0u);
    EXPECT_EQ(to_hex(s.get()), ref_hex(2, 0, 0, 0) + " 14 9D 2E 6A B3 77 58 4C A1 F0 3B 9E 24 C6 1D 07 00 00 00 2A");
    c->release();

    IThing* out = nullptr;
    if (ctx_->marshal_classes.count(kCounterClass) == 0) {
        EXPECT_EQ(s->read_object(reinterpret_cast<void**>(&out), IThing::iid), kSComNotFound);
        s->seek(0, 0);
    }
    ASSERT_EQ(sComRegisterMarshalClasses(rows), 0u);
    ASSERT_EQ(s->read_object(reinterpret_cast<void**>(&out), IThing::iid), 0u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->value(), 42u);
    out->release();
}

// --- Buffer handling

TEST_F(TypeCodes, ResetWipesTheBytesOfTheEarlierMessage) {
    auto s = new_stream();
    ASSERT_EQ(s->write_string("1234"), 0u);
    ASSERT_EQ(s->reset(0), 0u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s->data()[i], 0) << i;
}

TEST_F(TypeCodes, StreamOverForeignBytesCopiesThemOnlyWhenItMustGrow) {
    std::uint8_t bytes[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    sComStream* raw = nullptr;
    ASSERT_EQ(sComStream::create_over(nullptr, bytes, 4, sizeof bytes, &raw), 0u);
    auto s = sComMember<sComStream>::adopt(raw);
    std::uint32_t v = 0;
    ASSERT_EQ(s->read_u32(&v), 0u);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(s->write_u32(2), 0u); // fits: in place
    EXPECT_FALSE(s->owns_buffer());
    EXPECT_EQ(bytes[7], 2);
    ASSERT_EQ(s->write_u8(3), 0u); // beyond the capacity: an own copy
    EXPECT_TRUE(s->owns_buffer());
    EXPECT_EQ(to_hex(s.get()), "00 00 00 01 00 00 00 02 03");
}

TEST_F(TypeCodes, TakeOverMovesAnOwnedBufferAndLeavesTheOtherEmpty) {
    auto a = new_stream();
    auto b = new_stream();
    ASSERT_EQ(b->write_u32(0xDEADBEEF), 0u);
    std::uint8_t skip;
    ASSERT_EQ(b->read_u8(&skip), 0u);
    const std::uint8_t* moved = b->data();
    ASSERT_EQ(a->take_over(b.get()), 0u);
    EXPECT_EQ(a->data(), moved);
    EXPECT_EQ(a->cursor(), 1u);
    EXPECT_EQ(a->length(), 4u);
    EXPECT_EQ(b->length(), 0u);
    EXPECT_EQ(b->data(), nullptr);
}

TEST_F(TypeCodes, SeekAndPatchStayInsideTheMessage) {
    auto s = new_stream();
    ASSERT_EQ(s->write_u64(0), 0u);
    EXPECT_EQ(s->seek(0, 4), 4u);
    EXPECT_EQ(s->seek(1, 2), 6u);
    EXPECT_EQ(s->seek(2, 0), ~std::uint64_t(0));
    EXPECT_EQ(s->seek(0, 9), ~std::uint64_t(0));
    EXPECT_EQ(s->cursor(), 6u);
    EXPECT_EQ(s->patch_u32(0, 1), kSComReadPastEnd);
    s->seek(0, 0);
    ASSERT_EQ(s->patch_u32(4, 0x01020304), 0u);
    EXPECT_EQ(to_hex(s.get()), "00 00 00 00 01 02 03 04");
    EXPECT_EQ(s->patch_u32(5, 0), kSComReadPastEnd);
}

TEST_F(TypeCodes, AppendRawJoinsPieces) {
    auto s = new_stream();
    ASSERT_EQ(s->write_u8(1), 0u);
    const std::uint8_t more[] = {2, 3};
    ASSERT_EQ(s->append_raw(more, 2), 0u);
    EXPECT_EQ(s->capacity(), 3u);
    EXPECT_EQ(to_hex(s.get()), "01 02 03");
}

TEST_F(TypeCodes, LargeWritesGrowTheBuffer) {
    auto s = new_stream();
    std::string big(20000, 'x');
    ASSERT_EQ(s->write_string(big.c_str()), 0u);
    EXPECT_EQ(s->length(), 20004u);
    LibString back;
    ASSERT_EQ(s->read_string(back.put()), 0u);
    EXPECT_EQ(std::string(back.get()), big);
}

} // namespace
} // namespace vesk
