#pragma once
// The built-in attribute value classes (the table in attr_table.inc) and the
// value kept for a type nobody registered.
//
// Types whose values are not strings (unique identifier, date of birth,
// extension requests, the PKCS#9 message attributes, the role ...) are held
// as their raw DER element for now: they decode, encode unchanged, and give
// and take the element through get/set with subtype 0.
#include <cstdint>

#include "core/cert/x509cert/attr_string.h"

namespace vesk {

namespace x509_detail {
[[nodiscard]] std::uint32_t raw_to_string(std::span<const std::uint8_t> raw, char** out);
[[nodiscard]] std::uint32_t raw_set(Asn1Blob<>& blob, const Buffer& contents, std::uint16_t subtype);
[[nodiscard]] std::uint32_t raw_not_parsed();
} // namespace x509_detail

// One DER element of any tag, kept as it stands.
template <class X>
class CCertAttrRaw : public x509_detail::AttrValueBase<X, Asn1Blob<>> {
public:
    // Upper-case hex of the element.
    std::uint32_t to_string(char** out) override { return x509_detail::raw_to_string(this->bytes(), out); }
    std::uint32_t parse(const char*) override { return x509_detail::raw_not_parsed(); }
    std::uint32_t get(Buffer& out, std::uint16_t* subtype) override {
        if (std::uint32_t rc = x509_detail::out_buffer(this->bytes(), out)) return rc;
        *subtype = kSubtypeNone;
        return 0;
    }
    std::uint32_t set(const Buffer& contents, std::uint16_t subtype) override {
        return x509_detail::raw_set(*this, contents, subtype);
    }
    std::uint32_t set_value(ISComAny*) override { return x509_detail::wrong_value_type(); }
    std::uint32_t get_value(ISComAny**) override { return x509_detail::not_implemented(); }
    std::uint32_t decode(const Buffer& der) override { return x509_detail::raw_set(*this, der, kSubtypeNone); }
};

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
