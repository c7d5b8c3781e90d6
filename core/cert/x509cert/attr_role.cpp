// The role attribute: text form, typed value, DER.
#include "core/cert/x509cert/attr_role.h"

#include "core/runtime/base/errors.h"

namespace vesk::x509_detail {

std::uint32_t RolePart::text_out(char** out) {
    std::string text;
    if (has_authority()) {
        if (std::uint32_t rc = m_roleAuthority.text(&text)) return rc;
        text += '/';
    }
    std::string role;
    if (std::uint32_t rc = m_roleName.text(&role)) return rc;
    return out_string(text + role, out);
}

std::uint32_t RolePart::text_in(const char* text) {
    const std::string all = text;
    const std::size_t slash = all.find('/');
    std::string role = all;
    if (slash != std::string::npos) {
        // Added after the names already there.
        if (std::uint32_t rc = m_roleAuthority.from_string(all.substr(0, slash).c_str())) return rc;
        m_roleAuthority.set_present();
        role = all.substr(slash + 1);
    } else {
        m_roleAuthority.set_absent();
    }
    // Tried on a scratch name first, so that a refused text keeps the role.
    GeneralName parsed;
    if (std::uint32_t rc = parsed.from_string(role.c_str())) return rc;
    return m_roleName.from_string(role.c_str());
}

std::uint32_t RolePart::bytes_out(Buffer& out) { return encode_der(*this, out); }

std::uint32_t RolePart::bytes_in(const Buffer& der, std::uint16_t subtype) {
    if (subtype != kSubtypeNone) return data_error();
    return der_in(der);
}

std::uint32_t RolePart::value_out(ISComAny** out) {
    CertGeneralNames authority;
    if (has_authority())
        if (std::uint32_t rc = m_roleAuthority.get_cert_general_names(&authority)) return rc;
    CertGeneralName role;
    if (std::uint32_t rc = m_roleName.to_cert_general_name(&role)) return rc;
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyRole, &a)) return rc;
    if (std::uint32_t rc = any_write_general_names(a.get(), authority)) return rc;
    if (std::uint32_t rc = a->write_u32(role.type)) return rc;
    if (std::uint32_t rc = a->write_object(role.value.get(), ISComAny::iid)) return rc;
    *out = a.detach();
    return 0;
}

std::uint32_t RolePart::value_in(ISComAny* value) {
    if (std::uint32_t rc = any_expect(value, kAnyRole)) return rc;
    CertGeneralNames authority;
    if (std::uint32_t rc = any_read_general_names(value, &authority)) return rc;
    CertGeneralName role;
    if (std::uint32_t rc = value->read_u32(&role.type)) return rc;
    if (std::uint32_t rc = value->read_object(role.value.put_void(), ISComAny::iid)) return rc;
    m_roleAuthority.set_absent();
    if (!authority.empty()) {
        if (std::uint32_t rc = m_roleAuthority.set_cert_general_names(authority)) return rc;
        m_roleAuthority.set_present();
    }
    return m_roleName.from_cert_general_name(role);
}

std::uint32_t RolePart::der_in(const Buffer& der) { return decode_der(*this, der); }

} // namespace vesk::x509_detail
