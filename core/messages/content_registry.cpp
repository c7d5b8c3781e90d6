#include "core/messages/content_registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/asn1/oid.h"
#include "core/asn1/asn1.h"
#include "core/asn1/stream.h"
#include "core/messages/data_content.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"

namespace vesk {
namespace {

struct Registry {
    // Guards both maps. They are filled while the library loads, but a class
    // entered later must not break lookups on other threads. Factories live
    // as long as the library, so a pointer taken under the lock stays good
    // after it is dropped; they are called outside it.
    std::shared_mutex lock;
    std::map<std::string, ContentFactory*, OidContentsLess> by_oid;
    std::map<std::string, ContentFactory*> by_name;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string oid_key(const std::uint8_t* p, std::uint64_t n) {
    return n ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

ContentFactory* find_oid(const std::uint8_t* p, std::uint64_t n) {
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    auto it = r.by_oid.find(oid_key(p, n));
    return it == r.by_oid.end() ? nullptr : it->second;
}

// The parts of a ContentInfo, pointing into the decoded bytes.
struct ContentInfoParts {
    const std::uint8_t* type = nullptr;
    std::uint64_t type_size = 0;
    const std::uint8_t* content = nullptr; // the TLV inside [0]; null when absent
    std::uint64_t content_size = 0;
};

// Reads one definite-length TLV header; DER streams refuse the indefinite
// form here, as DER has none.
std::uint32_t read_header(Asn1Stream& s, std::uint32_t* tag, bool* constructed, std::uint64_t* length) {
    if (std::uint32_t rc = s.read_tag(tag, constructed)) return rc;
    if (std::uint32_t rc = s.read_length(length)) return rc;
    if (*length == kAsn1Indefinite)
        return VeskReportError(kAsn1ErrMalformed, "%s", "Invalid DER, indefinite length is not allowed");
    return 0;
}

// ContentInfo ::= SEQUENCE {
//     contentType OBJECT IDENTIFIER,
//     content     [0] EXPLICIT ANY DEFINED BY contentType OPTIONAL }
// DER only. After success the type is a non-empty primitive OID element and
// the content, when present, is exactly one complete TLV filling [0]; the
// OID's arcs and the content's own structure are not checked here. Bytes
// after the outer SEQUENCE are not read.
std::uint32_t decode_content_info(const Buffer& der, ContentInfoParts& out) {
    Asn1DerStream s(der);
    std::uint32_t tag = 0;
    bool constructed = false;
    std::uint64_t length = 0;
    if (std::uint32_t rc = read_header(s, &tag, &constructed, &length)) return rc;
    if (tag != 0x10 || !constructed)
        return VeskReportError(kAsn1ErrBadTag, "%s", "ContentInfo: expected a SEQUENCE");
    Asn1Stream body = s.sub_stream(length);

    if (std::uint32_t rc = read_header(body, &tag, &constructed, &length)) return rc;
    if (tag != 0x06 || constructed || length == 0)
        return VeskReportError(kAsn1ErrBadTag, "%s", "ContentInfo: expected the contentType OBJECT IDENTIFIER");
    out.type = body.data();
    out.type_size = length;
    if (std::uint32_t rc = body.skip(length)) return rc;

    if (body.remaining() == 0) return 0; // no content
    if (std::uint32_t rc = read_header(body, &tag, &constructed, &length)) return rc;
    if (tag != 0x80 || !constructed)
        return VeskReportError(kAsn1ErrBadTag, "%s", "ContentInfo: expected the [0] content");
    if (length != body.remaining())
        return VeskReportError(kAsn1ErrMalformed, "%s", "ContentInfo: data after the [0] content");
    // EXPLICIT: exactly one element inside.
    Asn1Stream inner = body.sub_stream(length);
    std::uint32_t inner_tag = 0;
    std::uint64_t inner_length = 0;
    if (std::uint32_t rc = read_header(inner, &inner_tag, &constructed, &inner_length)) return rc;
    if (inner_length != inner.remaining())
        return VeskReportError(kAsn1ErrMalformed, "%s", "ContentInfo: [0] holds more than one element");
    out.content = body.data();
    out.content_size = length;
    return 0;
}

} // namespace

std::uint32_t content_register(const ObjectIdentifierConst& oid, const char* name, ContentFactory* factory) {
    if (!name || !factory || (oid.size && !oid.data))
        return VeskReportError(E_INVALID_PARAMETER, "%s", "Content registration without name, OID or factory");
    Registry& r = registry();
    try {
        std::unique_lock guard(r.lock);
        r.by_oid[oid_key(oid.data, oid.size)] = factory;
        r.by_name[name] = factory;
    } catch (...) {
        return VeskReportError(E_NO_MEMORY, "%s", "- content registration");
    }
    return 0;
}

void register_builtin_contents() {
    static const bool done = [] {
        register_data_contents();
        return true;
    }();
    (void)done;
}

IAsn1Type* Pkcs7Content::create(const ObjectIdentifierConst& oid) {
    ContentFactory* factory = find_oid(oid.data, oid.size);
    return factory ? factory->create_asn1() : nullptr;
}

} // namespace vesk

using namespace vesk;

extern "C" {

std::uint32_t VeskNewContent(const char* name, ISComAny* value, IEnvelopeContent** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the content object");
    *out = nullptr;
    if (!name) return VeskReportError(E_INVALID_PARAMETER, "%s", "No content name");
    ContentFactory* factory = nullptr;
    {
        Registry& r = registry();
        std::shared_lock guard(r.lock);
        auto it = r.by_name.find(name);
        if (it != r.by_name.end()) factory = it->second;
    }
    if (!factory) return VeskReportError(E_CONTENT_NOT_FOUND, "%s", name);
    Ref<IEnvelopeContent> made;
    if (std::uint32_t rc = factory->create(made.put())) return rc;
    if (!made) return VeskReportError(E_NO_MEMORY, "%s", name);
    if (std::uint32_t rc = made->set(value)) return rc;
    return made->query_interface(IEnvelopeContent::iid, reinterpret_cast<void**>(out));
}

std::uint32_t VeskContentFromType(const Buffer& oid, IEnvelopeContent** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the content object");
    *out = nullptr;
    if (oid.size && !oid.data) return VeskReportError(E_INVALID_PARAMETER, "%s", "Content type without bytes");
    ContentFactory* factory = find_oid(oid.data, oid.size);
    if (!factory) {
        std::string dotted = to_string(ObjectIdentifierConst{oid.size, oid.data});
        return VeskReportError(E_CONTENT_NOT_FOUND, "%s", dotted.c_str());
    }
    std::uint32_t rc = factory->create(out);
    if (rc && *out) {
        (*out)->release();
        *out = nullptr;
    }
    return rc;
}

std::uint32_t VeskLoadContent(const Buffer& der, IEnvelopeContent** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the content object");
    *out = nullptr;
    if (der.size && !der.data) return VeskReportError(E_INVALID_PARAMETER, "%s", "ContentInfo without bytes");
    ContentInfoParts parts;
    if (std::uint32_t rc = decode_content_info(der, parts)) return rc;
    Buffer type;
    if (type.assign(parts.type, parts.type_size)) return VeskReportError(E_NO_MEMORY, "%s", "- content type");
    Ref<IEnvelopeContent> made;
    if (std::uint32_t rc = VeskContentFromType(type, made.put())) return rc;
    // Lent, not copied: every decoder copies what it keeps.
    BufferView content(parts.content ? std::span<const std::uint8_t>(parts.content, parts.content_size)
                                     : std::span<const std::uint8_t>());
    // A content that fails to decode is released here rather than handed
    // to a caller that has just been told the load failed.
    if (std::uint32_t rc = made->decode(content.get())) return rc;
    *out = made.detach();
    return 0;
}

} // extern "C"
