// A stand-in for veskgss, for tests only, until the suite's GSS-API library
// exists: the name functions the IDUP exports look up, with veskgss's
// argument orders (gss_export_name takes the name before the minor status),
// plus gss_import_name and gss_release_oid_set for the tests to make and
// drop names and OID sets. Memory handed out comes from malloc.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/security/idup/gss_types.h"

namespace {

constexpr std::uint32_t kNoMemory = 107;

// A name: its text and its type, and for certificate names the DER bytes.
struct ShimName {
    std::string text;
    std::vector<std::uint8_t> type;
    gss_OID_desc type_desc{};
    std::vector<std::uint8_t> exported;
};

bool same(const gss_OID_desc* oid, const std::uint8_t* arcs, std::size_t n) {
    return oid && oid->length == n && std::memcmp(oid->elements, arcs, n) == 0;
}

bool copy_out(gss_buffer_t out, const void* p, std::size_t n) {
    out->length = 0;
    out->value = std::malloc(n ? n : 1);
    if (!out->value) return false;
    if (n) std::memcpy(out->value, p, n);
    out->length = n;
    return true;
}

} // namespace

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

// Certificate names take the DER certificate; other names take their text.
SHIM_EXPORT std::uint32_t gss_import_name(std::uint32_t* minor, const gss_buffer_desc* input, const gss_OID_desc* type,
                                          gss_name_t* out) {
    *minor = 0;
    auto* name = new (std::nothrow) ShimName;
    if (!name) {
        *minor = kNoMemory;
        return vesk::gss::kFailure;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(input->value);
    if (type) name->type.assign(static_cast<const std::uint8_t*>(type->elements),
                                static_cast<const std::uint8_t*>(type->elements) + type->length);
    if (same(type, vesk::gss::kNameTypeCert, sizeof vesk::gss::kNameTypeCert)) {
        name->exported.assign(bytes, bytes + input->length);
        name->text = "certificate";
    } else {
        name->text.assign(reinterpret_cast<const char*>(bytes), input->length);
    }
    name->type_desc.length = static_cast<std::uint32_t>(name->type.size());
    name->type_desc.elements = name->type.data();
    *out = name;
    return 0;
}

// The text with its terminating NUL counted; the type points into the name.
SHIM_EXPORT std::uint32_t gss_display_name(std::uint32_t* minor, gss_name_t name, gss_buffer_t out,
                                           gss_OID* type) {
    *minor = 0;
    auto* n = static_cast<ShimName*>(name);
    if (!n) return vesk::gss::kBadName;
    if (!copy_out(out, n->text.c_str(), n->text.size() + 1)) {
        *minor = kNoMemory;
        return vesk::gss::kFailure;
    }
    if (type) *type = &n->type_desc;
    return 0;
}

SHIM_EXPORT std::uint32_t gss_export_name(gss_name_t name, std::uint32_t* minor, gss_buffer_t out) {
    *minor = 0;
    auto* n = static_cast<ShimName*>(name);
    if (!n || n->exported.empty()) return vesk::gss::kBadName;
    if (!copy_out(out, n->exported.data(), n->exported.size())) {
        *minor = kNoMemory;
        return vesk::gss::kBadName;
    }
    return 0;
}

SHIM_EXPORT std::uint32_t gss_release_name(std::uint32_t* minor, gss_name_t* name) {
    *minor = 0;
    if (name) {
        delete static_cast<ShimName*>(*name);
        *name = nullptr;
    }
    return 0;
}

SHIM_EXPORT std::uint32_t gss_release_buffer(std::uint32_t* minor, gss_buffer_t buffer) {
    *minor = 0;
    if (buffer && buffer->length) std::free(buffer->value);
    if (buffer) {
        buffer->length = 0;
        buffer->value = nullptr;
    }
    return 0;
}

SHIM_EXPORT std::uint32_t gss_release_oid(std::uint32_t* minor, gss_OID* oid) {
    *minor = 0;
    if (oid && *oid) {
        if ((*oid)->length) std::free((*oid)->elements);
        std::free(*oid);
        *oid = nullptr;
    }
    return 0;
}

SHIM_EXPORT std::uint32_t gss_create_empty_oid_set(std::uint32_t* minor, gss_OID_set* out) {
    *minor = 0;
    *out = static_cast<gss_OID_set>(std::calloc(1, sizeof(gss_OID_set_desc)));
    if (*out) return 0;
    *minor = kNoMemory;
    return vesk::gss::kFailure;
}

SHIM_EXPORT std::uint32_t gss_add_oid_set_member(std::uint32_t* minor, const gss_OID_desc* oid, gss_OID_set* set) {
    *minor = 0;
    gss_OID_set s = *set;
    auto* grown = static_cast<gss_OID>(std::realloc(s->elements, (s->count + 1) * sizeof(gss_OID_desc)));
    void* arcs = std::malloc(oid->length ? oid->length : 1);
    if (!grown || !arcs) {
        if (grown) s->elements = grown;
        std::free(arcs);
        *minor = kNoMemory;
        return vesk::gss::kFailure;
    }
    std::memcpy(arcs, oid->elements, oid->length);
    s->elements = grown;
    s->elements[s->count].length = oid->length;
    s->elements[s->count].elements = arcs;
    ++s->count;
    return 0;
}

SHIM_EXPORT std::uint32_t gss_release_oid_set(std::uint32_t* minor, gss_OID_set* set) {
    *minor = 0;
    if (!set || !*set) return 0;
    for (std::uint64_t i = 0; i < (*set)->count; ++i) std::free((*set)->elements[i].elements);
    std::free((*set)->elements);
    std::free(*set);
    *set = nullptr;
    return 0;
}
