#pragma once
// The attribute values that are not plain character strings: the unique
// identifier, the date of birth, the two extension requests, the validity
// period and revocation request under 1.2.752.54.10, and the PKCS#9 content
// type, message digest, signing time and counter-signature.
//
// Each value class is CCertAttrValue<X, Part>: Part is the ASN.1 value (the
// IAsn1Type part that names and attribute lists hold) and also does the
// value operations; X carries the class constants (attr_table.inc). For all
// of them get and set use subtype 0, meaning the bytes each Part names (the
// DER encoding for most).
#include <cstdint>

#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/attr_string.h"
#include "core/cert/x509cert/attribute.h"
#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509cert/cert_time.h"

namespace vesk {

// Value functions other code calls on members of its own records.
// The octets after the unused-bit count (the count itself is not returned).
[[nodiscard]] std::uint32_t asn1_bitstring_get_value_ext(const Asn1BitString<>& member, Buffer& out);
// The stored characters; "N/A" (and a trace line) when there is no value.
std::string asn1_gtime_get_text(const Asn1GeneralizedTime<>& member);
std::string asn1_utctime_get_text(const Asn1UTCTime<>& member);

// Typed-value types of the values below.
inline constexpr IID kAnyValidityPeriod = make_guid("8EB23217-BCEE-4DD9-9E07-C74B117142CD");
inline constexpr IID kAnyRevocationRequest = make_guid("78234A1B-99C4-40C8-B455-E5293640F3FD");
// The content type and the message digest are the byte-string types of
// general names (one OID's contents, one byte string).
inline constexpr const IID& kAnyContentType = kAnyOid;
inline constexpr const IID& kAnyMessageDigest = kAnyBytes;
inline constexpr IID kAnySigningTime = make_guid("B195D464-68FC-4DE9-85FC-2AB3EA136345");

namespace x509_detail {

// The value operations of a Part, and the DER decode of a whole value.
template <class X, class Part>
class CCertAttrValue : public AttrValueBase<X, Part> {
public:
    std::uint32_t to_string(char** out) override { return this->text_out(out); }
    std::uint32_t parse(const char* text) override { return this->text_in(text ? text : ""); }
    std::uint32_t get(Buffer& out, std::uint16_t* subtype) override {
        if (std::uint32_t rc = this->bytes_out(out)) return rc;
        // Subtype 0 unless the Part says otherwise (a unique identifier's text form).
        if constexpr (requires(const Part& p) { p.bytes_subtype(); }) *subtype = this->bytes_subtype();
        else *subtype = kSubtypeNone;
        return 0;
    }
    std::uint32_t set(const Buffer& contents, std::uint16_t subtype) override {
        return this->bytes_in(contents, subtype);
    }
    std::uint32_t set_value(ISComAny* value) override { return this->value_in(value); }
    std::uint32_t get_value(ISComAny** out) override { return this->value_out(out); }
    std::uint32_t decode(const Buffer& der) override { return this->der_in(der); }
};

// Parts whose get is their DER and whose set (subtype 0) is a decode; a
// failing decode keeps the value held before.
template <class Self>
struct DerBytes {
    std::uint32_t bytes_out(Buffer& out) {
        auto& self = static_cast<Self&>(*this);
        if (!self.present()) {
            out.clear();
            return 0;
        }
        return encode_der(self, out);
    }
    std::uint32_t bytes_in(const Buffer& der, std::uint16_t subtype) {
        if (subtype != kSubtypeNone) return data_error();
        return static_cast<Self&>(*this).der_in(der);
    }
    std::uint32_t der_in(const Buffer& der) {
        Self fresh;
        if (std::uint32_t rc = decode_der(fresh, der)) return rc;
        static_cast<Self&>(*this) = fresh;
        return 0;
    }
};

// UniqueIdentifier ::= BIT STRING; when its content is the DER of a
// PrintableString, that string is its text form.
struct UniqueIdentifierPart : Asn1BitString<> {
    Asn1PrintableString<> m_text; // absent: no text form

    // Inside a name only the bit string is read; no text form is built.
    std::uint32_t decode(Asn1Stream& s) override {
        m_text.set_absent();
        return Asn1BitString<>::decode(s);
    }
    std::uint32_t text_out(char** out);
    std::uint32_t text_in(const char* text);
    // The text form's characters (subtype 1) when there is one, else the bits (0).
    std::uint32_t bytes_out(Buffer& out);
    std::uint16_t bytes_subtype() const noexcept { return m_text.present() ? kSubtypePrintable : kSubtypeNone; }
    std::uint32_t bytes_in(const Buffer& bytes, std::uint16_t subtype);
    std::uint32_t value_out(ISComAny** out);
    std::uint32_t value_in(ISComAny* value);
    std::uint32_t der_in(const Buffer& der);
};

// DateOfBirth ::= GeneralizedTime
struct DateOfBirthPart : Asn1GeneralizedTime<>, DerBytes<DateOfBirthPart> {
    std::uint32_t text_out(char** out);
    // "%04d%02d%02d%02d%02d%02d": year, month, day, hour, minute, second.
    std::uint32_t text_in(const char* text);
    std::uint32_t value_out(ISComAny**) { return data_error(); }
    std::uint32_t value_in(ISComAny*) { return data_error(); }
};

// extensionRequest ::= Extensions, kept as the element it came as; printed
// as "name=text" per extension, joined by ", ".
struct ExtensionRequestPart : Asn1Blob<> {
    std::uint32_t text_out(char** out);
    std::uint32_t text_in(const char* text);
    std::uint32_t bytes_out(Buffer& out) { return out_buffer(bytes(), out); }
    std::uint32_t bytes_in(const Buffer& bytes, std::uint16_t subtype);
    std::uint32_t value_out(ISComAny**) { return 0; }
    std::uint32_t value_in(ISComAny*) { return 0; }
    std::uint32_t der_in(const Buffer& der) { return bytes_in(der, kSubtypeNone); }
};

// AttributeMorvikValidityPeriod ::= SEQUENCE { from UTCTime, to UTCTime }
struct ValidityPeriodPart : Asn1Sequence<ValidityPeriodPart>, DerBytes<ValidityPeriodPart> {
    Asn1UTCTime<> m_from;
    Asn1UTCTime<> m_to;
    ASN1_SEQUENCE("AttributeMorvikValidityPeriod", ASN1_COMPONENT(m_from), ASN1_COMPONENT(m_to))

    std::uint32_t text_out(char**) { return data_error(); }
    std::uint32_t text_in(const char*) { return data_error(); }
    // Two times: from, then to.
    std::uint32_t value_out(ISComAny** out);
    std::uint32_t value_in(ISComAny* value);
};

// AttributeMorvikRevocationRequest ::= SEQUENCE {
//     reason  ENUMERATED,              -- the CRLReason numbers
//     date    UTCTime OPTIONAL }
struct RevocationRequestPart : Asn1Sequence<RevocationRequestPart>, DerBytes<RevocationRequestPart> {
    Asn1Integer<-1, 10> m_reason;
    Asn1UTCTime<> m_date;
    ASN1_SEQUENCE("AttributeMorvikRevocationRequest", ASN1_COMPONENT(m_reason), ASN1_OPTIONAL(m_date))

    // "keyCompromise" or "keyCompromise,091231120000Z".
    std::uint32_t text_out(char** out);
    // "<reason name>[,YYYY-MM-DD hh:mm:ss]", the name in any letter case.
    std::uint32_t text_in(const char* text);
    std::uint32_t value_in(ISComAny*) { return data_error(); }
    // The reason, then the date's time (all fields 0 without a date).
    std::uint32_t value_out(ISComAny** out);
};

// A primitive value whose get and set (subtype 0) and typed value (one byte
// string of the type) take its contents; a failing decode keeps the value.
[[nodiscard]] std::uint32_t any_with_bytes(const IID& type, std::span<const std::uint8_t> bytes, ISComAny** out);
[[nodiscard]] std::uint32_t bytes_of_any(ISComAny* value, const IID& type, Buffer* out);
template <class Base, const IID& Type>
struct ContentsPart : Base {
    std::uint32_t bytes_out(Buffer& out) { return out_buffer(this->contents(), out); }
    std::uint32_t bytes_in(const Buffer& bytes, std::uint16_t subtype) {
        if (subtype != kSubtypeNone) return data_error();
        return this->set_contents(bytes.data, bytes.size);
    }
    std::uint32_t value_out(ISComAny** out) { return any_with_bytes(Type, this->contents(), out); }
    std::uint32_t value_in(ISComAny* value) {
        Buffer b;
        if (std::uint32_t rc = bytes_of_any(value, Type, &b)) return rc;
        return this->set_contents(b.data, b.size);
    }
    std::uint32_t der_in(const Buffer& der) {
        Base fresh;
        if (std::uint32_t rc = decode_der(fresh, der)) return rc;
        this->share_block(fresh.value_block());
        return 0;
    }
};

// ContentType ::= OBJECT IDENTIFIER; get and set take the OID contents.
struct ContentTypePart : ContentsPart<Asn1ObjectIdentifier<>, kAnyOid> {
    std::uint32_t text_out(char** out);
    std::uint32_t text_in(const char* text);
};

// MessageDigest ::= OCTET STRING; get and set take the digest.
struct MessageDigestPart : ContentsPart<Asn1OctetString<>, kAnyBytes> {
    std::uint32_t text_out(char** out);
    std::uint32_t text_in(const char* text);
};

// SigningTime ::= Time: UTCTime for the years 1950 to 2049, GeneralizedTime
// outside them (RFC 5652 11.3), either form read; text "2009-12-31
// 12:00:00", parsed from the library's time text ("20091231120000Z").
struct SigningTimePart : X509Time, DerBytes<SigningTimePart> {
    std::uint32_t text_out(char** out);
    std::uint32_t text_in(const char* text);
    std::uint32_t value_out(ISComAny** out);
    std::uint32_t value_in(ISComAny* value);
    [[nodiscard]] std::uint32_t get_time(TTime* t) const;
    [[nodiscard]] std::uint32_t set_time(const TTime& t);
};

} // namespace x509_detail

// IssuerAndSerialNumber ::= SEQUENCE { issuer Name (kept as its element), serialNumber INTEGER }
struct Pkcs7IssuerAndSerialNumber : Asn1Sequence<Pkcs7IssuerAndSerialNumber> {
    Asn1Blob<> m_issuer;
    Asn1Integer<> m_serialNumber;
    ASN1_SEQUENCE("Pkcs7IssuerAndSerialNumber", ASN1_COMPONENT(m_issuer), ASN1_COMPONENT(m_serialNumber))
};

// SignerInfo ::= SEQUENCE {                                   -- PKCS#7 (RFC 2315, 9.2)
//     version                    INTEGER,
//     issuerAndSerialNumber      IssuerAndSerialNumber,
//     digestAlgorithm            AlgorithmIdentifier,
//     authenticatedAttributes    [0] IMPLICIT SET OF Attribute OPTIONAL,
//     digestEncryptionAlgorithm  AlgorithmIdentifier,
//     encryptedDigest            OCTET STRING,
//     unauthenticatedAttributes  [1] IMPLICIT SET OF Attribute OPTIONAL }
struct Pkcs7SignerInfo : Asn1Sequence<Pkcs7SignerInfo> {
    Asn1Integer<> m_version;
    Pkcs7IssuerAndSerialNumber m_issuerAndSerialNumber;
    AlgorithmIdentifier m_digestAlgorithm;
    Asn1Ref<Pkcs7SignedAttributes> m_authenticatedAttributes;
    AlgorithmIdentifier m_digestEncryptionAlgorithm;
    Asn1OctetString<> m_encryptedDigest;
    Asn1Ref<Pkcs7UnsignedAttributes> m_unauthenticatedAttributes;
    ASN1_SEQUENCE("Pkcs7SignerInfo", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_issuerAndSerialNumber),
                  ASN1_COMPONENT(m_digestAlgorithm), ASN1_OPTIONAL(m_authenticatedAttributes),
                  ASN1_COMPONENT(m_digestEncryptionAlgorithm), ASN1_COMPONENT(m_encryptedDigest),
                  ASN1_OPTIONAL(m_unauthenticatedAttributes))
};

namespace x509_detail {

// counterSignature ::= SignerInfo. No text form and no typed value.
struct CounterSignaturePart : Pkcs7SignerInfo {
    std::uint32_t text_out(char**) { return 0; }
    std::uint32_t text_in(const char*) { return 0; }
    std::uint32_t bytes_out(Buffer& out);
    std::uint32_t bytes_in(const Buffer& der, std::uint16_t subtype);
    std::uint32_t value_out(ISComAny**) { return data_error(); }
    std::uint32_t value_in(ISComAny*) { return data_error(); }
    std::uint32_t der_in(const Buffer& der);
};

} // namespace x509_detail

// The value families of attr_table.inc.
template <class X>
using CCertAttrUniqueIdentifierBase = x509_detail::CCertAttrValue<X, x509_detail::UniqueIdentifierPart>;
template <class X>
using CCertAttrDateOfBirthBase = x509_detail::CCertAttrValue<X, x509_detail::DateOfBirthPart>;
template <class X>
using CCertAttrExtensionRequestBase = x509_detail::CCertAttrValue<X, x509_detail::ExtensionRequestPart>;
template <class X>
using CCertAttrValidityPeriodBase = x509_detail::CCertAttrValue<X, x509_detail::ValidityPeriodPart>;
template <class X>
using CCertAttrRevocationRequestBase = x509_detail::CCertAttrValue<X, x509_detail::RevocationRequestPart>;
template <class X>
using CPkcs9ContentTypeBase = x509_detail::CCertAttrValue<X, x509_detail::ContentTypePart>;
template <class X>
using CPkcs9MessageDigestBase = x509_detail::CCertAttrValue<X, x509_detail::MessageDigestPart>;
template <class X>
using CPkcs9SigningTimeBase = x509_detail::CCertAttrValue<X, x509_detail::SigningTimePart>;
template <class X>
using CPkcs9CounterSignatureBase = x509_detail::CCertAttrValue<X, x509_detail::CounterSignaturePart>;

} // namespace vesk
