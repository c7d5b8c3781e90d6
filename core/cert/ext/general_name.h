#pragma once
// GeneralName (RFC 5280), the lists of them, and CertGeneralName, the form in
// which one general name crosses the library's API: a kind code (the number
// of the CHOICE alternative) and a typed value.
//
// Text form: "Mail=", "Host=", "URL=", "DN=\"...\"", "IP=", "OID=",
// "Other Name:UPN=" and "Other Name:OID=<oid> Value=<escaped>". A list joins
// its names with "," (so no name in a list may hold a comma).
#include <cstdint>
#include <string>
#include <vector>

#include "core/asn1/asn1.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

// Typed-value identifiers of the general-name kinds and of a list.
inline constexpr IID kAnyOtherName = make_guid("E17702C8-79C3-44BC-9B21-A8D45D5A9313");
inline constexpr IID kAnyText = make_guid("80348335-EFC4-402E-ABC2-84F07A05F0D0");
inline constexpr IID kAnyBytes = make_guid("F1662B0E-DCED-448C-8EFE-0CFF383590EF");
inline constexpr IID kAnyOid = make_guid("400A3606-A4F9-4D88-A2C5-50C45E2A5113");
inline constexpr IID kAnyGeneralNames = make_guid("FEA2F5BC-3A23-4DF7-97EA-4565D303D567");
// The boolean of options and settings: one byte, non-zero is true. One
// definition for the whole library: two constants of one name with other
// values would be merged into one at link time.
inline constexpr IID kAnyBoolean = make_guid("10C09D02-AB0D-4272-8832-226EA959C3B0");

struct CertGeneralName {
    std::uint32_t type = 0;
    Ref<ISComAny> value;
};
using CertGeneralNames = std::vector<CertGeneralName>;

// Same kind and same value (compared by the DER of the name they make); a
// value that makes no name equals nothing. Lists compare element by element.
VESK_EXPORT bool operator==(const CertGeneralName& a, const CertGeneralName& b);
VESK_EXPORT bool operator==(const CertGeneralNames& a, const CertGeneralNames& b);

// OtherName ::= [0] IMPLICIT SEQUENCE {
//     type-id  OBJECT IDENTIFIER,
//     value    [0] EXPLICIT ANY DEFINED BY type-id }   -- kept as its raw element
template <std::uint32_t Tag = 128>
struct OtherName : Asn1Sequence<OtherName<Tag>, Tag> {
    using asn1_self = OtherName<Tag>;
    Asn1ObjectIdentifier<6> m_id;
    Asn1ExplicitTag<128, Asn1Blob<0>, 1> m_value;
    ASN1_SEQUENCE("OtherName", ASN1_COMPONENT(m_id), ASN1_COMPONENT(m_value))
};

// GeneralName ::= CHOICE {
//     otherName                  [0] OtherName,
//     rfc822Name                 [1] IA5String,
//     dNSName                    [2] IA5String,
//     x400Address                [3] ORAddress,        -- kept as its raw element
//     directoryName              [4] EXPLICIT Name,    -- the Name's DER kept
//     ediPartyName               [5] EDIPartyName,     -- kept as its raw element
//     uniformResourceIdentifier  [6] IA5String,
//     iPAddress                  [7] OCTET STRING,
//     registeredID               [8] OBJECT IDENTIFIER }
struct GeneralName : Asn1Choice<GeneralName> {
    OtherName<128> m_otherName;
    Asn1IA5String<129> m_rfc822Name;
    Asn1IA5String<130> m_dNSName;
    Asn1Blob<131> m_x400Address;
    Asn1ExplicitTag<132, Asn1Blob<0>, 1> m_directoryName;
    Asn1Blob<133> m_ediPartyName;
    Asn1IA5String<134> m_uniformResourceIdentifier;
    Asn1OctetString<135> m_iPAddress;
    Asn1ObjectIdentifier<136> m_registeredID;
    ASN1_CHOICE("GeneralName", ASN1_ALTERNATIVE(m_otherName), ASN1_ALTERNATIVE(m_rfc822Name),
                ASN1_ALTERNATIVE(m_dNSName), ASN1_ALTERNATIVE(m_x400Address), ASN1_ALTERNATIVE(m_directoryName),
                ASN1_ALTERNATIVE(m_ediPartyName), ASN1_ALTERNATIVE(m_uniformResourceIdentifier), ASN1_ALTERNATIVE(m_iPAddress),
                ASN1_ALTERNATIVE(m_registeredID))

    GeneralName() = default;
    GeneralName(const GeneralName&) = delete;
    GeneralName& operator=(const GeneralName&) = delete;

    // The text form; 503 for no selection and for the two names kept raw
    // (x400Address, ediPartyName), which also have no CertGeneralName form.
    [[nodiscard]] std::uint32_t text(std::string* out) const;
    [[nodiscard]] std::uint32_t to_string(char** out) const;
    // One name from its text form; 504 "Can't parse generalName".
    [[nodiscard]] std::uint32_t from_string(const char* text);
    [[nodiscard]] std::uint32_t to_cert_general_name(CertGeneralName* out) const;
    [[nodiscard]] std::uint32_t from_cert_general_name(const CertGeneralName& in);
};

// GeneralNames ::= SEQUENCE SIZE (1..MAX) OF GeneralName, with the tag of its
// use: 16 plain, 128/129/130 for [0]/[1]/[2] IMPLICIT.
template <std::uint32_t Tag = 16>
class GeneralNames : public Asn1SequenceOf<GeneralName, Tag> {
public:
    // The names' texts joined by ",".
    [[nodiscard]] std::uint32_t text(std::string* out) const {
        out->clear();
        for (std::size_t i = 0; i < this->size(); ++i) {
            std::string one;
            if (std::uint32_t rc = (*this)[i].text(&one)) return rc;
            if (!out->empty()) *out += ',';
            *out += one;
        }
        return 0;
    }
    [[nodiscard]] std::uint32_t to_string(char** out) const {
        std::string t;
        if (std::uint32_t rc = text(&t)) return rc;
        return x509_detail::out_string(t, out);
    }
    // Appends the names of a comma-separated text; the names parsed before a
    // failing piece stay.
    [[nodiscard]] std::uint32_t from_string(const char* text) {
        std::string all = text ? text : "";
        std::size_t pos = 0;
        while (pos <= all.size()) {
            std::size_t end = all.find(',', pos);
            if (end == std::string::npos) end = all.size();
            if (end > pos) {
                auto* n = this->append();
                if (!n) return asn1_detail::out_of_memory();
                if (std::uint32_t rc = n->from_string(all.substr(pos, end - pos).c_str())) return rc;
            }
            pos = end + 1;
        }
        return 0;
    }
    [[nodiscard]] std::uint32_t set_cert_general_names(const CertGeneralNames& names) {
        this->clear();
        for (const CertGeneralName& g : names) {
            auto* n = this->append();
            if (!n) return asn1_detail::out_of_memory();
            if (std::uint32_t rc = n->from_cert_general_name(g)) return rc;
        }
        return 0;
    }
    [[nodiscard]] std::uint32_t get_cert_general_names(CertGeneralNames* out) const {
        out->clear();
        for (std::size_t i = 0; i < this->size(); ++i) {
            CertGeneralName g;
            if (std::uint32_t rc = (*this)[i].to_cert_general_name(&g)) return rc;
            out->push_back(std::move(g));
        }
        return 0;
    }
};

// A new empty typed value; 0 or the allocation error.
[[nodiscard]] std::uint32_t any_new(const IID& type, Ref<ISComAny>* out);
// Byte strings in a body: u32 length, then the bytes.
[[nodiscard]] std::uint32_t any_write_buffer(ISComAny* any, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::uint32_t any_read_buffer_copy(ISComAny* any, Buffer* out);
// A text read from a body (the library string freed).
[[nodiscard]] VESK_EXPORT std::uint32_t any_read_text(ISComAny* any, std::string* out);
// 0 when value is non-null and of the type (cursor at the body); 504 with an
// empty message otherwise.
[[nodiscard]] std::uint32_t any_expect(ISComAny* value, const IID& type);
// Count, then kind and nested value per name.
[[nodiscard]] std::uint32_t any_write_general_names(ISComAny* any, const CertGeneralNames& names);
[[nodiscard]] VESK_EXPORT std::uint32_t any_read_general_names(ISComAny* any, CertGeneralNames* out);
// A new typed value of kAnyGeneralNames holding the names.
[[nodiscard]] std::uint32_t any_general_names(const CertGeneralNames& names, Ref<ISComAny>* out);

// Escaped text to bytes: "\xx" (two lower-case hex digits) is one byte,
// every other character itself; 504 for a cut or bad escape.
[[nodiscard]] std::uint32_t unescape_text(const char* text, Buffer* out);
// Bytes 0x20-0x7E as themselves, others as "\xx".
std::string escape_bytes(std::span<const std::uint8_t> bytes);
void trim_leading_space(std::string& token);
// The text of a library string, which is freed.
std::string take_string(char* s);

} // namespace vesk

extern "C" {
// The text form of one general name or of a list.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskGeneralNamePrint(const vesk::CertGeneralName& name, char** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskGeneralNamesPrint(const vesk::CertGeneralNames& names, char** out);
}
