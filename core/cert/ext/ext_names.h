#pragma once
// Name extensions: subject and issuer alternative names, the certificate
// issuer of indirect CRL entries, name constraints and the authority key
// identifier.
#include "core/cert/ext/ext_base.h"

namespace vesk {

using SubjectAltName = GeneralNames<16>;
using IssuerAltName = GeneralNames<16>;
using CertificateIssuer = GeneralNames<16>;

// GeneralSubtree ::= SEQUENCE {
//     base     GeneralName,
//     minimum  [0] IMPLICIT BaseDistance DEFAULT 0,
//     maximum  [1] IMPLICIT BaseDistance OPTIONAL }
struct GeneralSubtree : Asn1Sequence<GeneralSubtree> {
    GeneralName m_base;
    Asn1Integer<0, 128> m_minimum;
    Asn1Integer<-1, 129> m_maximum;
    ASN1_SEQUENCE("GeneralSubtree", ASN1_COMPONENT(m_base), ASN1_DEFAULT(m_minimum), ASN1_OPTIONAL(m_maximum))
};
template <std::uint32_t Tag>
using GeneralSubtrees = Asn1SequenceOf<GeneralSubtree, Tag>;

// NameConstraints ::= SEQUENCE {
//     permittedSubtrees  [0] IMPLICIT GeneralSubtrees OPTIONAL,
//     excludedSubtrees   [1] IMPLICIT GeneralSubtrees OPTIONAL }
// GeneralSubtrees ::= SEQUENCE SIZE (1..MAX) OF GeneralSubtree
// Success also guarantees at least one subtree list, and no empty one: RFC
// 5280 gives an extension without subtrees no meaning to guess at.
struct NameConstraints : Asn1Sequence<NameConstraints> {
    GeneralSubtrees<128> m_permittedSubtrees;
    GeneralSubtrees<129> m_excludedSubtrees;
    ASN1_SEQUENCE("NameConstraints", ASN1_OPTIONAL(m_permittedSubtrees), ASN1_OPTIONAL(m_excludedSubtrees))
    std::uint32_t decode(Asn1Stream& s) override;
};

// AuthorityKeyIdentifier ::= SEQUENCE {
//     keyIdentifier              [0] IMPLICIT KeyIdentifier OPTIONAL,
//     authorityCertIssuer        [1] IMPLICIT GeneralNames OPTIONAL,
//     authorityCertSerialNumber  [2] IMPLICIT CertificateSerialNumber OPTIONAL }
struct AuthorityKeyIdentifier : Asn1Sequence<AuthorityKeyIdentifier> {
    Asn1OctetString<128> m_keyIdentifier;
    GeneralNames<129> m_authorityCertIssuer;
    Asn1Integer<-1, 130> m_authorityCertSerialNumber;
    ASN1_SEQUENCE("AuthorityKeyIdentifier", ASN1_OPTIONAL(m_keyIdentifier), ASN1_OPTIONAL(m_authorityCertIssuer),
                  ASN1_OPTIONAL(m_authorityCertSerialNumber))
};

struct AuthorityKeyIdValue {
    Buffer keyIdentifier;
    CertGeneralNames authorityCertIssuer;
    Buffer authorityCertSerialNumber;
};

// True (record filled) for a value of the authority key identifier type.
bool any_get_authority_key_id(ISComAny* value, AuthorityKeyIdValue* out);

// Stores big-endian two's-complement bytes as minimal INTEGER contents (a run
// of 00 keeps one); no bytes leave the member absent.
template <class I>
[[nodiscard]] std::uint32_t asn1_integer_set_bytes(I& member, std::uint64_t n, const std::uint8_t* bytes) {
    member.set_absent();
    if (!n) return 0;
    while (n >= 2 && bytes[0] == 0 && !(bytes[1] & 0x80)) {
        ++bytes;
        --n;
    }
    return member.set_contents(bytes, n);
}

template <class X>
class CCertExtAltNames : public CCertExtension<X, GeneralNames<16>> {
public:
    std::uint32_t to_string(char** out) override { return this->value().to_string(out); }
    std::uint32_t from_string(const char* text) override { return this->value().from_string(text); }
    std::uint32_t get_value(ISComAny** out) override {
        CertGeneralNames names;
        if (std::uint32_t rc = this->value().get_cert_general_names(&names)) return rc;
        Ref<ISComAny> a;
        if (std::uint32_t rc = any_general_names(names, &a)) return rc;
        return any_hand_out(a, out);
    }
    std::uint32_t set_value(ISComAny* in) override {
        if (std::uint32_t rc = any_expect(in, kAnyGeneralNames)) return rc;
        CertGeneralNames names;
        if (any_read_general_names(in, &names)) return ext_bad_data();
        return this->value().set_cert_general_names(names);
    }
};

class CCertExtSubjectAltName final : public CCertExtAltNames<CCertExtSubjectAltName> {
public:
    static constexpr ExtensionRegistration registration{&oidCeSubjectAltName, "X.509-ce-subjectAltName"};
};

class CCertExtIssuerAltName final : public CCertExtAltNames<CCertExtIssuerAltName> {
public:
    static constexpr ExtensionRegistration registration{&oidCeIssuerAltName, "X.509-ce-issuerAltName"};
};

class CCertExtCertificateIssuer final : public CCertExtAltNames<CCertExtCertificateIssuer> {
public:
    static constexpr ExtensionRegistration registration{&oidCeCertificateIssuer, "X.509-ce-certificateIssuer"};
    std::uint32_t to_string(char** out) override { return x509_detail::out_string("", out); }
    std::uint32_t from_string(const char*) override { return 0; }
    std::uint32_t set_value(ISComAny*) override { return 0; }
};

class CCertExtNameConstraints final : public CCertExtension<CCertExtNameConstraints, NameConstraints> {
public:
    static constexpr ExtensionRegistration registration{&oidCeNameConstraints, "X.509-ce-nameConstraints"};
    std::uint32_t to_string(char** out) override { return x509_detail::out_string("", out); }
};

class CCertExtAuthorityKeyIdentifier final
    : public CCertExtension<CCertExtAuthorityKeyIdentifier, AuthorityKeyIdentifier> {
public:
    static constexpr ExtensionRegistration registration{&oidCeAuthorityKeyIdentifier, "X.509-ce-authorityKeyIdentifier"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    // The record get_value's typed value holds, made without it.
    [[nodiscard]] std::uint32_t read(AuthorityKeyIdValue* out);
    std::uint32_t set_value(ISComAny* value) override;
};

} // namespace vesk
