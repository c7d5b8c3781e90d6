#pragma once
// The content-type registry: one factory per PKCS#7 content type, entered
// under its content-type OID and its name while the library loads. Callers
// make content objects by name (VeskNewContent), by content-type OID
// (VeskContentFromType) or from a DER ContentInfo (VeskLoadContent); the
// ContentInfo decoder asks Pkcs7Content for the ASN.1 value of an ANY
// DEFINED BY content.
//
//   vesk::Ref<vesk::IEnvelopeContent> data;
//   if (auto rc = VeskNewContent("pkcs7-data", value, data.put())) return rc;
#include <cstdint>
#include <new>

#include "core/asn1/oid.h"
#include "core/asn1/type.h"
#include "core/messages/envelope_content.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/strings.h"

namespace vesk {

// A content-type factory. The registry keeps a plain pointer: a factory
// lives as long as the library.
class ContentFactory {
public:
    // A new, empty content object with one reference; on failure *out is null.
    virtual std::uint32_t create(IEnvelopeContent** out) = 0;
    // A new content object's ASN.1 part, or null when none can be made.
    virtual IAsn1Type* create_asn1() = 0;

protected:
    ~ContentFactory() = default;
};

// The factory of a content class T: default-constructible, one reference at
// construction, implementing IEnvelopeContent and IAsn1Type.
template <class T>
class VeskBuiltinContent final : public ContentFactory {
public:
    std::uint32_t create(IEnvelopeContent** out) override {
        *out = nullptr;
        T* t = new (std::nothrow) T;
        if (!t) return 511;
        *out = t;
        return 0;
    }
    IAsn1Type* create_asn1() override {
        T* t = new (std::nothrow) T;
        return t ? static_cast<IAsn1Type*>(t) : nullptr;
    }
};

// Enters the factory under the OID contents and under the name, each
// replacing an earlier entry with the same key. 500 for a null name or
// factory, 511 when memory runs out.
[[nodiscard]] std::uint32_t content_register(const ObjectIdentifierConst& oid, const char* name,
                                             ContentFactory* factory);

// Enters the built-in content types of this folder ("pkcs7-data",
// "pkcs7-encrypted"); runs once, later calls do nothing. Signed and
// enveloped data enter themselves (register_signed_contents,
// register_enveloped_contents).
void register_builtin_contents();

// The registry of ANY DEFINED BY content values: a new content object's
// ASN.1 part for the content type, or null when the type is not registered
// (or the object cannot be made).
struct Pkcs7Content {
    static IAsn1Type* create(const ObjectIdentifierConst& oid);
};

} // namespace vesk

extern "C" {

// A new content of the named type, given set(value) (value may be null), as
// IEnvelopeContent with one reference. 7026 "Content not found <name>" for an
// unknown name; a creation or set failure is returned. *out is null unless 0
// is returned.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskNewContent(const char* name, vesk::ISComAny* value,
                                                       vesk::IEnvelopeContent** out);
// A new, empty content for the content-type OID contents; 7026 with the
// dotted OID for an unknown type; otherwise the factory's result.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskContentFromType(const vesk::Buffer& oid, vesk::IEnvelopeContent** out);
// Decodes ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER,
// content [0] EXPLICIT ANY OPTIONAL } (DER), makes the content for its type
// and hands it the encoding inside [0] (empty when absent) through decode.
// Decoding (1052, 1053), lookup (7026) and decode errors are returned; on any
// failure *out is null and nothing is left to release.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskLoadContent(const vesk::Buffer& der, vesk::IEnvelopeContent** out);

} // extern "C"
