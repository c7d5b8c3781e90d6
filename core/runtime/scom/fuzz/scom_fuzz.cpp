// libFuzzer target: the marshal stream's reader for every type code, with and
// without a peer, and the typed value's reader with its own primitives.
//
// Input: byte 0 selects the case (low 5 bits: type code 0-18, or 19 for a
// typed value worked through its interface; bit 0x40: the larger structure
// descriptor for types 14 and 18; bit 0x80: a stream with a peer); the rest
// is the message. Besides "no crash, no out-of-bounds access, no leak, no
// huge allocation" it checks that whatever a read accepted is written again,
// and that those bytes read and write back to themselves.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/runtime/base/strings.h"
#include "core/runtime/scom/context.h"
#include "core/runtime/scom/stream.h"

namespace {
using namespace vesk;

// LLVMFuzzerInitialize registers g_peer under this process id with set_peer, so a message naming
// it meets a peer that is already there.
constexpr std::uint32_t kPeerPid = 0x7FFF0001;
// This id has no registered peer. The connector hands out g_third for it and answers
// kSComConnectFailed for other ids, so both outcomes of a late connection can be reached.
constexpr std::uint32_t kThirdPid = 0x7FFF0002;

class IThing : public IBase {
public:
    static constexpr IID iid = make_guid("2D3C5A61-8F0B-4E7A-9C11-53B0E7A4D902");
    virtual std::uint32_t value() = 0;

protected:
    ~IThing() = default;
};

// What an imported reference becomes: answers the proxy identifier with it.
class Proxy final : public IThing, public sComBase {
public:
    explicit Proxy(const sComObjectRef& ref) : ref_(ref) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (id == kISComProxyIid) {
            // For this identifier out is the address of a whole sComObjectRef, not of a pointer.
            // The caller must have room for sizeof ref_ bytes, and no reference is added.
            std::memcpy(out, &ref_, sizeof ref_);
            return 0;
        }
        return query_interfaces<IThing>(this, id, out);
    }
    std::uint32_t value() override { return 0; }

private:
    ~Proxy() override = default;
    sComObjectRef ref_;
};

class Proto final : public ISComProto, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISComProto>(this, id, out);
    }
    std::uint32_t send(sComStream*, std::uint32_t, std::uint32_t) override { return kSComWriteFailed; }
    // Whatever object is passed, the stub identifier and cookie are the same, so two writes of one
    // value give equal bytes. The comparison at the end of LLVMFuzzerTestOneInput depends on that.
    // The object itself is not kept.
    std::uint32_t export_stub(IBase*, const IID&, sComObjectRef* ref) override {
        *ref = sComObjectRef{kSComRefObject, std::uint32_t(::getpid()), {{1, 2, 3, 4, 5, 6, 7, 8}}, 1};
        return 0;
    }
    // On success query_interface takes the caller's reference, and the release then drops the one
    // from creation. With an identifier that Proxy does not answer, the release is what frees it.
    std::uint32_t import_reference(const sComObjectRef& ref, const IID& iid, void** out, bool) override {
        auto* p = new Proxy(ref);
        std::uint32_t rc = p->query_interface(iid, out);
        p->release();
        return rc;
    }
    std::uint32_t forget_proxy(const sComStubId&) override { return 0; }
    std::uint32_t query(std::uint32_t, void*, std::uint32_t) override { return kSComBadQueryKind; }
    std::uint32_t hold() override { return 0; }
    std::uint32_t unhold() override { return 0; }
    std::uint32_t hold_again() override { return 0; }
    std::uint32_t unhold_locked() override { return 0; }
    std::uint32_t release_proxy(std::uint32_t* counter, const sComStubId&) override { return --*counter; }

private:
    ~Proto() override = default;
};

Proto* g_peer = nullptr;
Proto* g_third = nullptr;

// A class that travels by value: a number, a text and an object (which may
// travel by value again).
constexpr IID kBoxClass = make_guid("6A2E9D14-77B3-4C58-A1F0-3B9E24C61D07");
class Box final : public IThing, public ISComMarshal, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IThing, ISComMarshal>(this, id, out);
    }
    std::uint32_t value() override { return n_; }
    std::uint32_t get_type(IID* type, std::uint32_t) override {
        *type = kBoxClass;
        return 0;
    }
    // Writes number, text and inner object in exactly the order unmarshal reads them; a change to
    // one needs the same change in the other. The first failing write ends it.
    std::uint32_t marshal(ISComMarshalStream* s, std::uint32_t) override {
        if (std::uint32_t rc = s->write_u32(n_)) return rc;
        if (std::uint32_t rc = s->write_string(text_.get())) return rc;
        return s->write_object(inner_.get(), IThing::iid);
    }
    // A failure part way leaves the members read so far in the Box, and their destructors free
    // them with it. The inner object may be another Box, so a message can nest them.
    std::uint32_t unmarshal(ISComMarshalStream* s, std::uint32_t) override {
        if (std::uint32_t rc = s->read_u32(&n_)) return rc;
        if (std::uint32_t rc = s->read_string(text_.put())) return rc;
        return s->read_object(inner_.put_void(), IThing::iid);
    }

private:
    ~Box() override = default;
    std::uint32_t n_ = 0;
    LibString text_;
    sComMember<IThing> inner_;
};

// A structure with a member of every kind a structure may hold.
struct Rich {
    std::uint8_t a;
    std::uint16_t b;
    // c and d are integers here but the table describes them as float and double of the same size,
    // so the fields hold raw bit patterns.
    std::uint32_t c;
    std::uint64_t d;
    char* s;
    char16_t* w;
    IBase* obj;
    ISComAny* any;
    vesk::Buffer buf;
    std::uint8_t* p;
    // The length has no row of its own in kRichMembers: the kSComBlobPtrLen row gives the offset
    // of p alone, so plen must stay right behind p.
    std::uint64_t plen;
    ::TTime time;
};
const sComMemberDesc kRichMembers[] = {
    {"a", scom_member(offsetof(Rich, a), kSComU8), nullptr},
    {"b", scom_member(offsetof(Rich, b), kSComU16), nullptr},
    {"c", scom_member(offsetof(Rich, c), kSComFloat), nullptr},
    {"d", scom_member(offsetof(Rich, d), kSComDouble), nullptr},
    {"s", scom_member(offsetof(Rich, s), kSComString), nullptr},
    {"w", scom_member(offsetof(Rich, w), kSComWString), nullptr},
    {"obj", scom_member(offsetof(Rich, obj), kSComInterface), &IThing::iid},
    {"any", scom_member(offsetof(Rich, any), kSComAnyValue), nullptr},
    {"buf", scom_member(offsetof(Rich, buf), kSComBlobLenPtr), nullptr},
    {"p", scom_member(offsetof(Rich, p), kSComBlobPtrLen), nullptr},
    {"time", scom_member(offsetof(Rich, time), kSComStruct), &scom_desc::TTime},
};
const sComStructDesc kRich{sizeof kRichMembers / sizeof kRichMembers[0], kRichMembers, sizeof(Rich), nullptr,
                           nullptr};

// Room for one value of whichever type code is under test. Scalars and pointers use words[0], and
// words[1] takes the second word of two-word values. any_ref points into the same Slot, so a
// copied Slot would still refer to the original's any.
struct Slot {
    std::uint64_t words[2] = {0, 0};
    alignas(16) std::uint8_t structure[sizeof(Rich)] = {};
    sComWordArray word_array;
    sComStructArray struct_array;
    ISComAny* any = nullptr;
    ISComAny** any_ref = &any;
};

// Picks the address the stream expects for a type. The direction matters for typed values alone:
// reading fills an ISComAny*, while writing takes the address of a word that itself points at that
// ISComAny*, hence any_ref.
void* location(Slot& s, std::uint32_t type, bool for_write) {
    switch (type) {
    case kSComStruct: return s.structure;
    case kSComWordVector: return &s.word_array;
    case kSComStructVector: return &s.struct_array;
    case kSComAnyValue: return for_write ? static_cast<void*>(&s.any_ref) : static_cast<void*>(&s.any);
    default: return &s.words[0];
    }
}

// The descriptor must match the storage in Slot. Both structures offered for kSComStruct fit: Rich
// sets the size of the buffer, and TTime is one of its members.
const void* extra_for(std::uint32_t type, bool rich) {
    switch (type) {
    case kSComInterface: return &IThing::iid;
    case kSComStruct: return rich ? &kRich : &scom_desc::TTime;
    case kSComStructVector: return rich ? &kRich : &scom_desc::TStringList;
    default: return nullptr;
    }
}

// Aborts on a setup failure, so a stream that could not be made is not mistaken for a rejected
// message. Called with null and 0 it gives an empty stream to write to.
sComMember<sComStream> stream_over(const std::uint8_t* data, std::size_t size, bool with_peer) {
    sComStream* s = nullptr;
    if (sComStream::create(with_peer ? g_peer : nullptr, &s)) std::abort();
    auto owned = sComMember<sComStream>::adopt(s);
    if (owned->set_content(data, size)) std::abort();
    return owned;
}

// Uses the reading form of the location, since releasing works on the address that read_value
// filled.
void release(sComStream* s, std::uint32_t type, const void* extra, Slot& slot) {
    (void)s->release_value(type, extra, location(slot, type, false), &slot.words[1], nullptr);
}

// Works a typed value through its own readers.
void exercise_any(ISComAny* any) {
    IID type{};
    std::uint32_t is = 0;
    (void)any->is_type(type, &is);
    (void)any->read_guid(&type);
    (void)any->is_type(type, &is);
    // Three rounds over the eight readers. They run in a fixed order whatever the body holds, so
    // many reads meet a value of another kind and the error paths are worked too.
    for (int k = 0; k < 24; ++k) {
        std::uint32_t rc = 0;
        switch (k % 8) {
        case 0: { std::uint8_t v; rc = any->read_u8(&v); break; }
        case 1: { std::uint16_t v; rc = any->read_u16(&v); break; }
        case 2: { std::uint64_t v; rc = any->read_u64(&v); break; }
        case 3: {
            char* t = nullptr;
            rc = any->read_string(&t);
            VeskStringFree(t);
            break;
        }
        case 4: {
            char16_t* t = nullptr;
            rc = any->read_wstring(&t);
            VeskBufferFree(t);
            break;
        }
        case 5: {
            IThing* o = nullptr;
            rc = any->read_object(reinterpret_cast<void**>(&o), IThing::iid);
            // A successful read hands over a reference, which must be given back here or the run
            // would end in a leak.
            if (o) o->release();
            break;
        }
        case 6: { std::uint8_t b[3]; rc = any->read_bytes(b, 3); break; }
        case 7: { std::uint32_t v; rc = any->read_u32(&v); break; }
        }
        if (rc) (void)any->is_type(type, &is); // start over from the body
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)sComInitialize();
    g_peer = new Proto();
    g_third = new Proto();
    scom_context()->set_peer(kPeerPid, g_peer);
    scom_set_connector([](std::uint32_t pid, ISComProto** out) -> std::uint32_t {
        if (pid != kThirdPid) return kSComConnectFailed;
        // The caller gets a reference of its own; the one behind g_third stays, because the same
        // object serves later connections.
        g_third->add_ref();
        *out = g_third;
        return 0;
    });
    // The row of nulls ends the table, so new classes go before it. The factory hands its caller
    // the reference a new Box starts with, and goes through IThing to settle which IBase of Box is
    // meant.
    static const sComMarshalClass rows[] = {
        {&kBoxClass, nullptr,
         [](IBase** out) -> std::uint32_t {
             *out = static_cast<IThing*>(new Box());
             return 0;
         }},
        {nullptr, nullptr, nullptr},
    };
    (void)sComRegisterMarshalClasses(rows);
    return 0;
}

// Reads the message into first, writes it to out1, reads that into second and writes out2. The
// input is not compared with out1, because it may carry trailing bytes; out1 and out2 have to
// match.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t sel = data[0];
    const bool with_peer = sel & 0x80;
    const bool rich = sel & 0x40;
    // Values 20 to 31 wrap round to 0 to 11. For example 0xD3 gives a peer, the larger structure
    // and mode 19, while 0x15 gives 21 % 20, type code 1.
    std::uint32_t mode = (sel & 0x1F) % 20;
    const std::uint32_t type = mode == 19 ? std::uint32_t(kSComAnyValue) : mode;
    const void* extra = extra_for(type, rich);

    auto in = stream_over(data + 1, size - 1, with_peer);
    Slot first;
    std::uint32_t rc = in->read_value(type, extra, location(first, type, false), &first.words[1]);
    // The value is written afterwards all the same, so this also checks that reading from a typed
    // value does not spoil it for writing.
    if (rc == 0 && mode == 19 && first.any) exercise_any(first.any);
    if (rc) {
        // A failed read may have filled part of the value, for example the first members of a
        // structure, so it is released like a complete one.
        release(in.get(), type, extra, first);
        return 0;
    }

    // Accepted: it writes, and what it writes reads and writes back the same.
    auto out1 = stream_over(nullptr, 0, with_peer);
    if (out1->write_value(type, extra, location(first, type, true), &first.words[1])) std::abort();
    auto in2 = stream_over(out1->data(), std::size_t(out1->length()), with_peer);
    // Objects of an in-process stream are only read back from the stream that
    // keeps them.
    if (!with_peer) in2->kept = out1->kept;
    Slot second;
    if (in2->read_value(type, extra, location(second, type, false), &second.words[1])) std::abort();
    // The reader has to use up exactly what the writer produced; a leftover byte means the two
    // disagree on the format.
    if (in2->remaining() != 0) std::abort();
    auto out2 = stream_over(nullptr, 0, with_peer);
    if (out2->write_value(type, extra, location(second, type, true), &second.words[1])) std::abort();
    if (out1->length() != out2->length() ||
        std::memcmp(out1->data(), out2->data(), std::size_t(out1->length())) != 0)
        std::abort();
    // Each value is released through the stream that read it, while both streams are still alive.
    release(in.get(), type, extra, first);
    release(in2.get(), type, extra, second);
    return 0;
}
