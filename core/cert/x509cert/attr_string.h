#pragma once
// The string attribute values: PrintableString types (country, serial
// number, DN qualifier, gender, citizenship, residence), DirectoryString
// types (names, organisation, locality ...) and the IA5String e-mail address.
//
// A value class is declared with its type's constants:
//   class CCertAttrCommonName final : public CCertAttrDirectoryString<CCertAttrCommonName> {
//   public:
//       static constexpr const ObjectIdentifierConst* kOid = &oidCommonName;
//       static constexpr const char* kName = "X.509-at-commonName";
//       static constexpr const char* kAbbrev = "CN";     // nullptr: none
//       static constexpr std::uint32_t kBound = 1024;    // characters
//   };
// Contents may be at most kBound bytes, 4 x kBound for a UniversalString.
#include <bit>
#include <cstdint>
#include <string>

#include "core/asn1/asn1.h"
#include "core/cert/x509cert/attr_value.h"
#include "core/cert/x509cert/x509_util.h"

namespace vesk {

// Value operations on string members of other records (one stored block each).
// The contents as they stand (a copy; empty when there is no value).
template <class S>
[[nodiscard]] std::uint32_t asn1_string_get_value(const S& member, Buffer& out) {
    return x509_detail::out_buffer(member.contents(), out);
}
// BMPString contents with every 16-bit unit in host order.
template <class S>
[[nodiscard]] std::uint32_t bmp_string_get_value(const S& member, Buffer& out);
// Stores the bytes as the member's contents (minimal DER length).
template <class S>
[[nodiscard]] std::uint32_t asn1_string_set_value(S& member, const Buffer& contents) {
    return member.set_contents(contents.data, contents.size);
}
// Stores host-order 16-bit units as BMPString contents (big-endian).
template <class S>
[[nodiscard]] std::uint32_t bmp_string_set_value(S& member, const Buffer& contents);
// Drops the member's value.
template <class S>
void asn1_member_free_encoding(S& member) noexcept {
    member.set_absent();
}
// The text of a typed string value into *text (the old string freed); false
// when the value is missing or of another type.
bool any_get_string(ISComAny* any, char** text);

namespace x509_detail {

// 5022 "Length to long, max is %d" when contents of the subtype exceed the bound.
[[nodiscard]] std::uint32_t check_length(std::uint64_t size, std::uint16_t subtype, std::uint32_t bound);
// The text of a typed string value; false when the value is missing or of
// another type.
bool any_get_string(ISComAny* any, std::string* text);
// A new typed string value holding text (*out is overwritten, not released).
[[nodiscard]] std::uint32_t any_make_string(std::string_view text, ISComAny** out);
// 16-bit units between big-endian (the encoding) and host order.
std::string swap_units(std::span<const std::uint8_t> c);
[[nodiscard]] std::uint32_t not_implemented();
[[nodiscard]] std::uint32_t wrong_value_type();
[[nodiscard]] std::uint32_t bad_subtype();
[[nodiscard]] std::uint32_t data_error();
[[nodiscard]] std::uint32_t no_value();

// What every value class shares: the class constants, the count shared with
// the ASN.1 part, and the DER encode and decode of the whole value.
template <class X, class Part>
class AttrValueBase : public ICertAttributeValue, public Part, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Part::decode;
    using Part::encode;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertAttributeValue, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_oid(Buffer& out) override { return out_oid(*X::kOid, out); }
    std::uint32_t get_name(char** out) override { return out_string(X::kName, out); }
    std::uint32_t get_abbreviation(char** out) override {
        if constexpr (X::kAbbrev == nullptr) return E_NOT_FOUND_CODE;
        else return out_string(X::kAbbrev, out);
    }
    std::uint32_t encode(Buffer& out) override {
        if (!Part::present()) {
            out.clear();
            return 0;
        }
        return encode_der(static_cast<Part&>(*this), out);
    }

protected:
    static constexpr std::uint32_t E_NOT_FOUND_CODE = 3;
    AttrValueBase() = default;
    ~AttrValueBase() override = default;
};

// DirectoryString ::= CHOICE { printableString, teletexString,
//     universalString, ia5String, utf8String, bmpString }
struct DirectoryString : Asn1Choice<DirectoryString> {
    Asn1PrintableString<> m_printable;
    Asn1TeletexString<> m_teletex;
    Asn1UniversalString<> m_universal;
    Asn1IA5String<> m_ia5;
    Asn1Utf8String<> m_utf8;
    Asn1BmpString<> m_bmp;
    ASN1_CHOICE("DirectoryString", ASN1_ALTERNATIVE(m_printable), ASN1_ALTERNATIVE(m_teletex),
                ASN1_ALTERNATIVE(m_universal), ASN1_ALTERNATIVE(m_ia5), ASN1_ALTERNATIVE(m_utf8),
                ASN1_ALTERNATIVE(m_bmp))

    // The alternative of a subtype (1-6) or of a tag; null for others.
    Asn1BlockValue<Asn1Member>* member_for_subtype(std::uint16_t subtype) noexcept;
    Asn1BlockValue<Asn1Member>* member_for_tag(std::int32_t tag) noexcept;
    static std::uint16_t subtype_of_tag(std::int32_t tag) noexcept;

    std::uint32_t text(std::string* out);
    std::uint32_t get(Buffer& out, std::uint16_t* subtype);
    std::uint32_t store(const Buffer& contents, std::uint16_t subtype, std::uint32_t bound);
    // ia5: a text of ASCII characters only becomes an IA5String.
    std::uint32_t parse(const char* text, std::uint32_t bound, bool ia5 = false);
    // A DER decode of one alternative; on failure the value held before stays.
    std::uint32_t decode_keeping(const Buffer& der);
};

} // namespace x509_detail

template <class S>
std::uint32_t bmp_string_get_value(const S& member, Buffer& out) {
    const std::string host = x509_detail::swap_units(member.contents());
    return x509_detail::out_buffer({reinterpret_cast<const std::uint8_t*>(host.data()), host.size()}, out);
}
template <class S>
std::uint32_t bmp_string_set_value(S& member, const Buffer& contents) {
    const std::string be = x509_detail::swap_units(contents.span());
    return member.set_contents(reinterpret_cast<const std::uint8_t*>(be.data()), be.size());
}

// One PrintableString.
template <class X>
class CCertAttrPrintableString : public x509_detail::AttrValueBase<X, Asn1PrintableString<>> {
    using Part = Asn1PrintableString<>;

public:
    std::uint32_t to_string(char** out) override {
        if (!this->present()) return x509_detail::no_value();
        return x509_detail::out_string(latin1_to_utf8(this->contents()), out);
    }
    std::uint32_t parse(const char* text) override {
        Buffer b;
        const std::string_view t = text ? text : "";
        if (b.assign(t.data(), t.size())) return x509_detail::no_memory();
        return set(b, kSubtypePrintable);
    }
    std::uint32_t get(Buffer& out, std::uint16_t* subtype) override {
        if (!this->present()) return x509_detail::no_value();
        if (std::uint32_t rc = x509_detail::out_buffer(this->contents(), out)) return rc;
        *subtype = kSubtypePrintable;
        return 0;
    }
    std::uint32_t set(const Buffer& contents, std::uint16_t subtype) override {
        if (subtype != kSubtypePrintable) return x509_detail::bad_subtype();
        if (std::uint32_t rc = x509_detail::check_length(contents.size, subtype, X::kBound)) return rc;
        return this->set_contents(contents.data, contents.size);
    }
    std::uint32_t set_value(ISComAny* value) override {
        std::string text;
        if (!x509_detail::any_get_string(value, &text)) return x509_detail::wrong_value_type();
        if (std::uint32_t rc = x509_detail::check_length(text.size(), kSubtypePrintable, X::kBound)) return rc;
        return this->set_contents(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    std::uint32_t get_value(ISComAny** out) override {
        auto c = this->contents();
        return x509_detail::any_make_string(bytes_to_text(c), out);
    }
    // PrintableString; a failing decode keeps the value held before.
    std::uint32_t decode(const Buffer& der) override {
        Part fresh;
        if (std::uint32_t rc = x509_detail::decode_der(fresh, der)) return rc;
        this->share_block(fresh.value_block());
        return 0;
    }
};

// One DirectoryString.
template <class X>
class CCertAttrDirectoryString : public x509_detail::AttrValueBase<X, x509_detail::DirectoryString> {
public:
    std::uint32_t to_string(char** out) override {
        std::string t;
        if (std::uint32_t rc = this->text(&t)) return rc;
        return x509_detail::out_string(t, out);
    }
    // A domain component is an IA5String (RFC 4519) whenever its text allows.
    std::uint32_t parse(const char* text) override {
        return x509_detail::DirectoryString::parse(text, X::kBound, X::kOid == &oidDomainComponent);
    }
    std::uint32_t get(Buffer& out, std::uint16_t* subtype) override {
        return x509_detail::DirectoryString::get(out, subtype);
    }
    std::uint32_t set(const Buffer& contents, std::uint16_t subtype) override {
        return this->store(contents, subtype, X::kBound);
    }
    std::uint32_t set_value(ISComAny* value) override {
        std::string text;
        if (!x509_detail::any_get_string(value, &text)) return x509_detail::wrong_value_type();
        return parse(text.c_str());
    }
    std::uint32_t get_value(ISComAny** out) override {
        std::string t;
        if (std::uint32_t rc = this->text(&t)) return rc;
        return x509_detail::any_make_string(t, out);
    }
    std::uint32_t encode(Buffer& out) override {
        return x509_detail::encode_der(static_cast<x509_detail::DirectoryString&>(*this), out);
    }
    std::uint32_t decode(const Buffer& der) override { return this->decode_keeping(der); }
};

// One IA5String (the e-mail address): any bytes, no bound.
template <class X>
class CCertAttrIA5String : public x509_detail::AttrValueBase<X, Asn1IA5String<>> {
    using Part = Asn1IA5String<>;

public:
    std::uint32_t to_string(char** out) override {
        if (!this->present()) return x509_detail::no_value();
        return x509_detail::out_string(latin1_to_utf8(this->contents()), out);
    }
    std::uint32_t parse(const char* text) override {
        const std::string_view t = text ? text : "";
        return this->set_contents(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    }
    std::uint32_t get(Buffer& out, std::uint16_t* subtype) override {
        if (!this->present()) return x509_detail::no_value();
        if (std::uint32_t rc = x509_detail::out_buffer(this->contents(), out)) return rc;
        *subtype = kSubtypeIa5;
        return 0;
    }
    std::uint32_t set(const Buffer& contents, std::uint16_t subtype) override {
        if (subtype != kSubtypeIa5) return x509_detail::data_error();
        return this->set_contents(contents.data, contents.size);
    }
    std::uint32_t set_value(ISComAny* value) override {
        std::string text;
        if (!x509_detail::any_get_string(value, &text)) return x509_detail::data_error();
        return parse(text.c_str());
    }
    std::uint32_t get_value(ISComAny** out) override {
        return x509_detail::any_make_string(latin1_to_utf8(this->contents()), out);
    }
    // IA5String; a failing decode keeps the value held before.
    std::uint32_t decode(const Buffer& der) override {
        Part fresh;
        if (std::uint32_t rc = x509_detail::decode_der(fresh, der)) return rc;
        this->share_block(fresh.value_block());
        return 0;
    }
};

} // namespace vesk
