#pragma once
// The built-in attribute value classes (the table in attr_table.inc) and the
// value kept for a type nobody registered.
#include <cstdint>

#include "core/cert/x509cert/attr_other.h"
#include "core/cert/x509cert/attr_role.h"
#include "core/cert/x509cert/attr_string.h"

namespace vesk {

#define VESK_ATTR_CLASS(Class, Family, Oid, Name, Abbrev, Bound)                  \
    class Class final : public Family<Class> {                                    \
    public:                                                                       \
        static constexpr const ObjectIdentifierConst* kOid = &Oid;                \
        static constexpr const char* kName = Name;                                \
        static constexpr const char* kAbbrev = Abbrev;                            \
        static constexpr std::uint32_t kBound = Bound;                            \
    };
#include "core/cert/x509cert/attr_table.inc"
#undef VESK_ATTR_CLASS

// The value of an attribute type that is not registered: its OID and the
// raw element. Only its ASN.1 part works on the value (taking the next whole
// element and writing it back unchanged, so names and lists holding it
// re-encode exactly); the value operations refuse with 503.
class CCertAttrUnknown final : public ICertAttributeValue, public Asn1Blob<>, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Asn1Blob<>::decode;
    using Asn1Blob<>::encode;

    // Null when memory runs out.
    static CCertAttrUnknown* make(const ObjectIdentifierConst& oid);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertAttributeValue, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_oid(Buffer& out) override { return x509_detail::out_buffer(oid_.span(), out); }
    // The dotted OID.
    std::uint32_t get_name(char** out) override;
    std::uint32_t get_abbreviation(char**) override { return 3; }
    // "id-at-unknown".
    std::uint32_t to_string(char** out) override;
    std::uint32_t parse(const char*) override;
    std::uint32_t get(Buffer&, std::uint16_t*) override;
    std::uint32_t set(const Buffer&, std::uint16_t) override;
    std::uint32_t set_value(ISComAny*) override;
    std::uint32_t get_value(ISComAny**) override;
    std::uint32_t encode(Buffer&) override;
    std::uint32_t decode(const Buffer&) override;

private:
    CCertAttrUnknown() = default;
    ~CCertAttrUnknown() override = default;
    Buffer oid_;
};

} // namespace vesk
