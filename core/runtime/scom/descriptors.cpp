// Interface and struct descriptors, the type registry and the table of
// classes whose objects travel by value.
#include <cstddef>

#include "core/runtime/os/trace.h"
#include "core/runtime/scom/context.h"
#include "core/runtime/scom/scom.h"
#include "core/runtime/base/strings.h"

namespace vesk {

namespace {

// End of the base chains: it has no base itself, and sComAddInterface hangs parentless descriptors
// under it.
sComInterfaceDesc g_root{&IBase::iid, 0, nullptr, nullptr};

// Describes an IID as four 32-bit words at offsets 0, 4, 8 and 12, which cover its 16 bytes; c and
// d together span the eight bytes of data4.
constexpr sComMemberDesc kIidMembers[] = {
    {"a", scom_member(0, kSComU32), nullptr},
    {"b", scom_member(4, kSComU32), nullptr},
    {"c", scom_member(8, kSComU32), nullptr},
    {"d", scom_member(12, kSComU32), nullptr},
};
constexpr sComStructDesc kIidStruct{4, kIidMembers, 16, nullptr, nullptr};

constexpr sComMemberDesc kTimeMembers[] = {
    {"year", scom_member(offsetof(::TTime, year), kSComU32), nullptr},
    {"month", scom_member(offsetof(::TTime, month), kSComU32), nullptr},
    {"day", scom_member(offsetof(::TTime, day), kSComU32), nullptr},
    {"hour", scom_member(offsetof(::TTime, hour), kSComU32), nullptr},
    {"minute", scom_member(offsetof(::TTime, minute), kSComU32), nullptr},
    {"second", scom_member(offsetof(::TTime, second), kSComU32), nullptr},
    {"millisec", scom_member(offsetof(::TTime, millisec), kSComU32), nullptr},
    {"mindiff", scom_member(offsetof(::TTime, mindiff), kSComU32), nullptr},
};
// The descriptor of TTime below gives its size as a literal 32, eight members of 4 bytes, so a
// changed struct must stop the build here.
static_assert(sizeof(::TTime) == 32);
constexpr sComMemberDesc kBufferMembers[] = {
    {"buffer", scom_member(0, kSComBlobLenPtr), nullptr},
};
constexpr sComMemberDesc kStringListMembers[] = {
    {"str", scom_member(0, kSComString), nullptr},
};

// The value of extra is passed even when the format has no conversion left for it, as in the
// failed lookup, which passes 0.
void trace_guid(const vyx::TraceLevel& level, const char* format, const IID& id, std::uint64_t extra) {
    VESK_TRACE(level, format, id.data1, id.data2, id.data3, id.data4[0], id.data4[1], id.data4[2], id.data4[3],
               id.data4[4], id.data4[5], id.data4[6], id.data4[7], int(extra));
}

} // namespace

const sComInterfaceDesc& scom_root_descriptor() noexcept { return g_root; }
const sComStructDesc& scom_iid_struct_descriptor() noexcept { return kIidStruct; }

// Tests for a strict ancestor: the walk starts at a's base, not at a. Interfaces are compared by
// IID value, so two separate descriptors of one interface match.
bool scom_derives_from(const sComInterfaceDesc* a, const sComInterfaceDesc* b) noexcept {
    if (!a || !b || !b->iid) return false;
    // Descriptor chains are constant data; the bound only guards against a
    // descriptor that names itself.
    int depth = 0;
    for (const sComInterfaceDesc* d = a->base; d && depth < 64; d = d->base, ++depth)
        if (d->iid && *d->iid == *b->iid) return true;
    return false;
}

std::uint32_t sComStructArray::resize(std::uint64_t count, std::uint64_t element_size) noexcept {
    // Dividing avoids a product that wraps: with a 64-bit size_t, 2^60 elements of 16 bytes would
    // multiply to 0, but 2^60 exceeds SIZE_MAX / 16 and is refused. An element size of 0 skips the
    // division and gives a count with no bytes.
    if (element_size && count > SIZE_MAX / element_size) return kSComNoMemory;
    try {
        // Old contents are not kept; every element starts as zero bytes.
        bytes_.assign(static_cast<std::size_t>(count * element_size), 0);
    } catch (...) {
        return kSComNoMemory;
    }
    // Set only after the allocation worked, so a failed resize leaves the old count and element
    // size.
    count_ = count;
    size_ = element_size;
    return 0;
}

std::uint32_t sComRegisterMarshalClasses(const sComMarshalClass* table) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    if (!table) return 0;
    try {
        SpinGuard g(ctx->lock);
        // A row with a null type ends the table. A type registered again replaces the earlier row,
        // and rows stored before an exception stay registered.
        for (const sComMarshalClass* row = table; row->type; ++row) ctx->marshal_classes[*row->type] = *row;
    } catch (...) {
        return kSComNoMemory;
    }
    return 0;
}

std::uint32_t sComCreateMarshalObject(const IID* type, const IID* iid, void** out) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    if (!type || !iid || !out) return kSComNotFound;
    sComMarshalClass row{};
    {
        // The row is copied out so that the factory and query_interface run without the lock held.
        SpinGuard g(ctx->lock);
        auto it = ctx->marshal_classes.find(*type);
        if (it == ctx->marshal_classes.end()) return kSComNotFound;
        row = it->second;
    }
    sComMember<IBase> object;
    // A ready object wins over a factory, so callers asking for such a type share one instance.
    if (row.object) {
        object = row.object;
    } else if (row.factory) {
        std::uint32_t rc = row.factory(object.put());
        if (rc) return rc;
        // A factory may report success and still deliver nothing.
        if (!object) return kSComNoObject;
    } else {
        return kSComNotFound;
    }
    return object->query_interface(*iid, out);
}

} // namespace vesk

namespace vesk::scom_desc {
extern "C" {
const vesk::sComStructDesc TTime{8, vesk::kTimeMembers, 32, nullptr, nullptr};
const vesk::sComStructDesc TBuffer{1, vesk::kBufferMembers, 16, nullptr, nullptr};
const vesk::sComStructDesc TStringList{1, vesk::kStringListMembers, 8, nullptr, nullptr};
}
} // namespace vesk::scom_desc

using namespace vesk;

extern "C" {

void sComAddInterface(sComInterfaceDesc* desc) {
    if (!desc || !desc->iid) return;
    // The root is excluded because it would otherwise become its own base.
    if (!desc->base && desc != &g_root) desc->base = &g_root;
    sComGlobalContext* ctx = scom_make_context();
    if (!ctx) return;
    trace_guid(vyx::TRC_VERBOSE,
               "sCom: Added type info for {%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x} Methods: %d\n",
               *desc->iid, desc->method_count);
    try {
        SpinGuard g(ctx->lock);
        // The map keeps the pointer, so the descriptor must outlive its registration; a later one
        // with the same IID takes its place.
        ctx->interfaces[*desc->iid] = desc;
    } catch (...) {
    }
}

std::uint32_t sComLookupType(const IID* iid, const sComInterfaceDesc** out) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    if (!iid || !out) return kSComNoTypeInfo;
    {
        SpinGuard g(ctx->lock);
        auto it = ctx->interfaces.find(*iid);
        if (it != ctx->interfaces.end()) {
            *out = it->second;
            return 0;
        }
    }
    // Reached after the guard's scope has ended, so tracing does not hold the lock; *out is left
    // untouched.
    trace_guid(vyx::TRC_ERROR, "sCom: No type info for {%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}\n", *iid, 0);
    return kSComNoTypeInfo;
}

} // extern "C"
