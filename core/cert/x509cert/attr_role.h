#pragma once
// The role attribute of attribute certificates (RFC 3281, 4.4.5).
//
// Text form: the authority names joined by ",", "/", the role name
// ("URL=http://ra.example/,Mail=ra@example.org/URL=urn:role:admin"), or the
// role name alone when there is no authority. Because the first "/" splits
// the text, an authority whose text holds "/" is given through set or
// set_value instead.
#include <cstdint>

#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/attr_other.h"

namespace vesk {

// The typed-value type of a role: u32 N, N times (u32 kind, name value),
// then u32 kind and value of the role name.
inline constexpr IID kAnyRole = make_guid("F76361FA-09F8-4338-9BF0-20BCC7F88A20");

namespace x509_detail {

// RoleSyntax ::= SEQUENCE {
//     roleAuthority  [0] GeneralNames OPTIONAL,   -- IMPLICIT
//     roleName       [1] GeneralName }            -- EXPLICIT (a CHOICE)
struct RolePart : Asn1Sequence<RolePart> {
    GeneralNames<0x80> m_roleAuthority;
    Asn1ExplicitTag<0x81, GeneralName> m_roleName;
    ASN1_SEQUENCE("RoleSyntax", ASN1_OPTIONAL(m_roleAuthority), ASN1_COMPONENT(m_roleName))

    RolePart() { m_roleAuthority.set_absent(); }
    RolePart(const RolePart&) = delete;
    RolePart& operator=(const RolePart&) = delete;

    // Present when decoded or written as present, or holding a name.
    bool has_authority() const noexcept { return m_roleAuthority.present() || !m_roleAuthority.empty(); }

    std::uint32_t text_out(char** out);
    std::uint32_t text_in(const char* text);
    std::uint32_t bytes_out(Buffer& out);
    std::uint32_t bytes_in(const Buffer& der, std::uint16_t subtype);
    std::uint32_t value_out(ISComAny** out);
    std::uint32_t value_in(ISComAny* value);
    // Bytes after the value are ignored.
    std::uint32_t der_in(const Buffer& der);
};

} // namespace x509_detail

template <class X>
using CRoleAttributeBase = x509_detail::CCertAttrValue<X, x509_detail::RolePart>;

} // namespace vesk
