#pragma once
// X.509 / PKCS#9 attributes (a type and a SET OF values chosen by it) and the
// attribute lists of requests, PKCS#7 signer infos, enveloped data and
// attribute certificates.
//
// Text form of an attribute: the long name, "=", the values' texts joined by
// ","; parsing takes the abbreviation (CN=Alice,Bob), values separated by
// "," outside double quotes.
#include <cstdint>

#include "core/asn1/asn1.h"
#include "core/cert/x509cert/attr_value.h"

namespace vesk {

class ICertAttribute : public IBase {
public:
    static constexpr IID iid = make_guid("18930C53-0196-4970-A63C-234E2D7BB903");

    [[nodiscard]] virtual std::uint32_t get_oid(Buffer& out) = 0;
    // The factory's long name of the type ("X.509-at-commonName").
    [[nodiscard]] virtual std::uint32_t get_name(char** out) = 0;
    [[nodiscard]] virtual std::uint32_t to_string(char** out) = 0;
    [[nodiscard]] virtual std::uint32_t parse(const char* text) = 0;
    // A new empty value of the type, appended; the caller fills it.
    [[nodiscard]] virtual std::uint32_t add_value(ICertAttributeValue** out) = 0;
    // 2 at the end (the iterator is then released and null).
    [[nodiscard]] virtual std::uint32_t next_value(IBase** it, ICertAttributeValue** out) = 0;
    [[nodiscard]] virtual std::uint32_t delete_value(IBase** it) = 0;

protected:
    ~ICertAttribute() = default;
};

class ICertAttributeList : public IBase {
public:
    static constexpr IID iid = make_guid("31980A26-91F4-441C-AFDC-BF8903D738E1");

    // The first attribute of the type; 3 (not reported) when none.
    [[nodiscard]] virtual std::uint32_t get_attribute(const Buffer& type, ICertAttribute** out) = 0;
    // The first attribute whose long name is the text; 102 (not reported) when none.
    [[nodiscard]] virtual std::uint32_t get_attribute_by_name(const char* name, ICertAttribute** out) = 0;
    // 2 at the end; the iterator then stays with the caller, who releases it.
    [[nodiscard]] virtual std::uint32_t next_attribute(IBase** it, ICertAttribute** out) = 0;
    [[nodiscard]] virtual std::uint32_t add_attribute(const Buffer& type, ICertAttribute** out) = 0;
    [[nodiscard]] virtual std::uint32_t delete_attribute(IBase** it) = 0;

protected:
    ~ICertAttributeList() = default;
};

// Attribute ::= SEQUENCE {
//     type    OBJECT IDENTIFIER,
//     values  SET OF ANY DEFINED BY type }   -- value objects of the factory, kept in stored order
class CCertAttribute final : public ICertAttribute, public Asn1Sequence<CCertAttribute>, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Asn1Sequence<CCertAttribute>::decode;
    using Asn1Sequence<CCertAttribute>::encode;

    Asn1ObjectIdentifier<> m_type;
    Asn1SetOfValue<Asn1AnyDefinedByOid<AttributeValue>, 17> m_values;
    ASN1_SEQUENCE("Attribute", ASN1_COMPONENT(m_type), ASN1_DEFINED_BY(m_values, m_type))

    CCertAttribute() = default;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertAttribute, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_oid(Buffer& out) override;
    std::uint32_t get_name(char** out) override;
    std::uint32_t to_string(char** out) override;
    std::uint32_t parse(const char* text) override;
    std::uint32_t add_value(ICertAttributeValue** out) override;
    std::uint32_t next_value(IBase** it, ICertAttributeValue** out) override;
    std::uint32_t delete_value(IBase** it) override;

    // Sets the type (an attribute without values yet).
    [[nodiscard]] std::uint32_t set_type(const ObjectIdentifierConst& type) { return m_type.set(type); }

private:
    ~CCertAttribute() override = default;
};

namespace x509_detail {

// The operations all attribute lists share, over their list record L.
template <class L>
class AttributeListBase : public ICertAttributeList, public L, public sComBase {
public:
    static constexpr bool asn1_counted = true;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertAttributeList, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_attribute(const Buffer& type, ICertAttribute** out) override;
    std::uint32_t get_attribute_by_name(const char* name, ICertAttribute** out) override;
    std::uint32_t next_attribute(IBase** it, ICertAttribute** out) override;
    std::uint32_t add_attribute(const Buffer& type, ICertAttribute** out) override;
    std::uint32_t delete_attribute(IBase** it) override;

protected:
    AttributeListBase() = default;
    ~AttributeListBase() override = default;
};

extern template class AttributeListBase<Asn1SetOf<CCertAttribute, 0x80>>;
extern template class AttributeListBase<Asn1SetOf<CCertAttribute, 0x81>>;
extern template class AttributeListBase<Asn1SequenceOf<CCertAttribute, 16>>;

} // namespace x509_detail

// [0] IMPLICIT SET OF Attribute: the attributes of a certification request.
class CCertAttributeListSet final : public x509_detail::AttributeListBase<Asn1SetOf<CCertAttribute, 0x80>> {
    ~CCertAttributeListSet() override = default;
};
// [0] IMPLICIT SET OF Attribute: signed attributes of a PKCS#7 signer.
class Pkcs7SignedAttributes final : public x509_detail::AttributeListBase<Asn1SetOf<CCertAttribute, 0x80>> {
    ~Pkcs7SignedAttributes() override = default;
};
// [1] IMPLICIT SET OF Attribute: unsigned attributes of a PKCS#7 signer.
class Pkcs7UnsignedAttributes final : public x509_detail::AttributeListBase<Asn1SetOf<CCertAttribute, 0x81>> {
    ~Pkcs7UnsignedAttributes() override = default;
};
// [1] IMPLICIT SET OF Attribute: unprotected attributes of enveloped data.
class Pkcs7EnvelopedUnprotectedAttributesList final
    : public x509_detail::AttributeListBase<Asn1SetOf<CCertAttribute, 0x81>> {
    ~Pkcs7EnvelopedUnprotectedAttributesList() override = default;
};
// SEQUENCE OF Attribute: the attributes of an attribute certificate.
class CCertAttributeListSequence final : public x509_detail::AttributeListBase<Asn1SequenceOf<CCertAttribute, 16>> {
    ~CCertAttributeListSequence() override = default;
};

} // namespace vesk
