#pragma once
// Distinguished names: CCertName (SEQUENCE OF RDN), CCertRDN (SET OF
// AttributeTypeAndValue) and CCertAVA (one type and its value object).
//
// A decoded name keeps the exact bytes it came from and hands them back
// until something in it changes; names compare by those bytes (or by their
// DER when changed), never by their text.
//
// Text form: RDNs joined by "," with the last RDN of the encoding first,
// AVAs of an RDN joined by "+", each AVA as abbreviation (or dotted OID) "="
// value text. Nothing is escaped or quoted: a value holding "," or "+"
// cannot be written in the text form.
#include <cstdint>
#include <string>
#include <vector>

#include "core/asn1/asn1.h"
#include "core/cert/x509cert/attr_value.h"

namespace vesk {

class ICertAVA : public IBase {
public:
    static constexpr IID iid = make_guid("54EC48A2-F0B8-406E-B8B6-D27E802BB192");

    [[nodiscard]] virtual std::uint32_t get_type(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t to_string(char** out) = 0;
    // "abbreviation=value" (or "dotted.oid=value"); further "=" belong to the value.
    [[nodiscard]] virtual std::uint32_t from_string(const char* text) = 0;
    [[nodiscard]] virtual std::uint32_t get_value(Buffer& contents, std::uint16_t* subtype) = 0;
    [[nodiscard]] virtual std::uint32_t set_value(const Buffer& contents, std::uint16_t subtype) = 0;
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;
    // 1 for the same type and the same string kind and bytes (PrintableString
    // ignoring ASCII letter case), else 0.
    [[nodiscard]] virtual std::uint32_t is_equal(ICertAVA* other, int* equal) = 0;

protected:
    ~ICertAVA() = default;
};

class ICertRDN : public IBase {
public:
    static constexpr IID iid = make_guid("A1B5855E-A0FD-4B9D-8880-CE35FD514512");

    [[nodiscard]] virtual std::uint32_t to_string(char** out) = 0;
    [[nodiscard]] virtual std::uint32_t from_string(const char* text) = 0;
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;
    // 2 at the end (the iterator is then released and null).
    [[nodiscard]] virtual std::uint32_t next_ava(IBase** it, ICertAVA** out) = 0;
    [[nodiscard]] virtual std::uint32_t add_ava(IBase** it, const Buffer& type, ICertAVA** out) = 0;
    [[nodiscard]] virtual std::uint32_t delete_ava(IBase** it) = 0;
    [[nodiscard]] virtual std::uint32_t is_equal(ICertRDN* other, int* equal) = 0;

protected:
    ~ICertRDN() = default;
};

class ICertName : public IBase {
public:
    static constexpr IID iid = make_guid("BE766EB8-66B0-4DF4-98AF-F728F7C0B50F");

    [[nodiscard]] virtual std::uint32_t to_string(char** out) = 0;
    // Appends the RDNs of the text.
    [[nodiscard]] virtual std::uint32_t from_string(const char* text) = 0;
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;
    [[nodiscard]] virtual std::uint32_t next_rdn(IBase** it, ICertRDN** out) = 0;
    [[nodiscard]] virtual std::uint32_t add_rdn(IBase** it, ICertRDN** out) = 0;
    // where 0: first, 1: last, other: not inserted (the RDN is still returned).
    [[nodiscard]] virtual std::uint32_t add_rdn_values(int where, const std::vector<ICertAttributeValue*>& values,
                                                       ICertRDN** out) = 0;
    [[nodiscard]] virtual std::uint32_t delete_rdn(IBase** it) = 0;
    // The first AVA of the type in encoding order; 3 (not reported) when none.
    [[nodiscard]] virtual std::uint32_t find_ava(const Buffer& type, ICertAVA** out) = 0;
    // 1 when both encode to the same bytes.
    [[nodiscard]] virtual std::uint32_t is_equal(ICertName* other, int* equal) = 0;

protected:
    ~ICertName() = default;
};

// AttributeTypeAndValue ::= SEQUENCE {
//     type   OBJECT IDENTIFIER,
//     value  ANY DEFINED BY type }     -- a value object of the attribute factory
class CCertAVA final : public ICertAVA, public Asn1Sequence<CCertAVA>, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Asn1Sequence<CCertAVA>::decode;
    using Asn1Sequence<CCertAVA>::encode;

    Asn1ObjectIdentifier<> m_type;
    Asn1AnyDefinedByOid<AttributeValue> m_value;
    ASN1_SEQUENCE("AttributeTypeAndValue", ASN1_COMPONENT(m_type), ASN1_DEFINED_BY(m_value, m_type))

    CCertAVA() = default;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertAVA, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_type(Buffer& out) override;
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(Buffer& contents, std::uint16_t* subtype) override;
    std::uint32_t set_value(const Buffer& contents, std::uint16_t subtype) override;
    std::uint32_t encode(Buffer& out) override;
    std::uint32_t decode(const Buffer& der) override;
    std::uint32_t is_equal(ICertAVA* other, int* equal) override;

    // The value object (no reference added), or null.
    ICertAttributeValue* value() const noexcept;
    // Holds the value object (its own reference) with its type.
    [[nodiscard]] std::uint32_t assign(ICertAttributeValue* value);
    bool marked() const noexcept { return mark_ != 0; }

private:
    ~CCertAVA() override = default;
    std::uint32_t mark_ = 0;
};

// RelativeDistinguishedName ::= SET OF AttributeTypeAndValue (stored order
// kept; DER writes the AVAs sorted by their encodings).
class CCertRDN final : public ICertRDN, public Asn1SetOf<CCertAVA>, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Asn1SetOf<CCertAVA>::decode;
    using Asn1SetOf<CCertAVA>::encode;

    CCertRDN() = default;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertRDN, IAsn1Type>(this, id, out);
    }
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t encode(Buffer& out) override;
    std::uint32_t decode(const Buffer& der) override;
    std::uint32_t next_ava(IBase** it, ICertAVA** out) override;
    std::uint32_t add_ava(IBase** it, const Buffer& type, ICertAVA** out) override;
    std::uint32_t delete_ava(IBase** it) override;
    std::uint32_t is_equal(ICertRDN* other, int* equal) override;

    [[nodiscard]] std::uint32_t text(std::string* out);
    bool modified() const noexcept;
    void mark() noexcept { mark_ = 1; }

private:
    ~CCertRDN() override = default;
    std::uint32_t mark_ = 0;
};

// Name ::= SEQUENCE OF RelativeDistinguishedName, with the bytes it was
// decoded from.
class CCertName final : public ICertName, public Asn1SequenceOf<CCertRDN>, public sComBase {
public:
    static constexpr bool asn1_counted = true;

    CCertName() = default;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertName, IAsn1Type>(this, id, out);
    }
    // Name as above. Success: the complete TLV is kept, the mark cleared and
    // the RDNs are those of the input. A length past the data (indefinite
    // included) is 1052 "Bad length"; RDN failures are chained as 5031.
    std::uint32_t decode(Asn1Stream& s) override;
    // The kept bytes while nothing changed; the DER of the RDNs otherwise.
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override;

    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t encode(Buffer& out) override;
    std::uint32_t decode(const Buffer& der) override;
    std::uint32_t next_rdn(IBase** it, ICertRDN** out) override;
    std::uint32_t add_rdn(IBase** it, ICertRDN** out) override;
    std::uint32_t add_rdn_values(int where, const std::vector<ICertAttributeValue*>& values, ICertRDN** out) override;
    std::uint32_t delete_rdn(IBase** it) override;
    std::uint32_t find_ava(const Buffer& type, ICertAVA** out) override;
    std::uint32_t is_equal(ICertName* other, int* equal) override;

    bool modified() const noexcept;
    // The bytes of the last decode (empty when never decoded).
    const Buffer& kept_encoding() const noexcept { return kept_; }

private:
    ~CCertName() override = default;
    std::uint32_t mark_ = 0;
    Buffer kept_;
    std::string kept_text_;
    bool has_text_ = false;
};

// Names compared as RFC 5280 (7.1) asks, for chaining and issuer searches:
// the same RDNs in the same order, each the same set of attributes, an
// attribute matching by its type (OID) and its value. PrintableString,
// UTF8String and IA5String values match after the preparation of RFC 4518
// as far as ASCII goes (leading and trailing spaces dropped, inner runs of
// spaces as one, letters folded to lower case), whichever of these kinds
// they are written in; other values match by their kind and bytes.

// A printable ASCII key of one RDN: matching RDNs, and only they, have the
// same key.
[[nodiscard]] std::uint32_t rdn_match_key(ICertRDN* rdn, std::string* out);
// The keys of a name's RDNs in encoding order, joined by ",".
[[nodiscard]] std::uint32_t name_match_key(ICertName* name, std::string* out);
// 1 when the names match as above; equal encodings match without more work.
[[nodiscard]] std::uint32_t names_match(ICertName* a, ICertName* b, int* equal);

} // namespace vesk

extern "C" {
// A new name decoded from the DER (an empty buffer gives an empty name); on a
// decoding error the name is released and the code returned.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskLoadCertificateName(const vesk::Buffer* der, vesk::ICertName** out);
}
