#include "core/cert/ext/ext_names.h"

#include <strings.h>

namespace vesk {

namespace {

std::string hex_of(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// Issuer and serial number go together.
std::uint32_t check_pair(const AuthorityKeyIdentifier& v) {
    const bool issuer = v.m_authorityCertIssuer.present() && !v.m_authorityCertIssuer.empty();
    if (issuer != v.m_authorityCertSerialNumber.present()) return ext_bad_data();
    return 0;
}

} // namespace

std::uint32_t NameConstraints::decode(Asn1Stream& s) {
    if (std::uint32_t rc = Asn1Sequence<NameConstraints>::decode(s)) return rc;
    const bool permitted = m_permittedSubtrees.present(), excluded = m_excludedSubtrees.present();
    if (!permitted && !excluded)
        return VeskReportError(E_DATA_ERROR, "%s", "NameConstraints without permitted or excluded subtrees");
    if ((permitted && m_permittedSubtrees.size() == 0) || (excluded && m_excludedSubtrees.size() == 0))
        return VeskReportError(E_DATA_ERROR, "%s", "NameConstraints with an empty list of subtrees");
    return 0;
}

bool any_get_authority_key_id(ISComAny* value, AuthorityKeyIdValue* out) {
    std::uint32_t is = 0;
    if (!value || value->is_type(kAnyAuthorityKeyId, &is) || !is) return false;
    AuthorityKeyIdValue r;
    if (any_read_buffer_copy(value, &r.keyIdentifier) || any_read_general_names(value, &r.authorityCertIssuer) ||
        any_read_buffer_copy(value, &r.authorityCertSerialNumber))
        return false;
    *out = std::move(r);
    return true;
}

// "Keyid:<hex> Issuer:<names> Serial:<hex>", each part only when present.
std::uint32_t CCertExtAuthorityKeyIdentifier::to_string(char** out) {
    AuthorityKeyIdentifier& v = value();
    std::string t;
    auto part = [&t](const std::string& p) {
        if (!t.empty()) t += ' ';
        t += p;
    };
    if (v.m_keyIdentifier.present()) part("Keyid:" + hex_of(v.m_keyIdentifier.contents()));
    if (v.m_authorityCertIssuer.present() && !v.m_authorityCertIssuer.empty()) {
        std::string names;
        if (std::uint32_t rc = v.m_authorityCertIssuer.text(&names)) return rc;
        part("Issuer:" + names);
    }
    if (v.m_authorityCertSerialNumber.present()) part("Serial:" + hex_of(v.m_authorityCertSerialNumber.contents()));
    return x509_detail::out_string(t, out);
}

// A text of digits only is the key identifier in hex; otherwise blank-separated
// "Keyid:", "Issuer:" and "Serial:" pieces (keys in any case).
std::uint32_t CCertExtAuthorityKeyIdentifier::from_string(const char* text) {
    AuthorityKeyIdentifier& v = value();
    v.m_keyIdentifier.set_absent();
    v.m_authorityCertIssuer.set_absent();
    v.m_authorityCertSerialNumber.set_absent();
    const std::string all = text ? text : "";
    if (is_all_digits(all.c_str())) {
        Buffer id;
        if (std::uint32_t rc = VeskBufferFromHex(all.c_str(), id)) return rc;
        return v.m_keyIdentifier.set_buffer(id);
    }
    std::string rest = all, piece;
    while (next_token(rest, " ", &piece)) {
        const std::size_t colon = piece.find(':');
        if (colon == std::string::npos) return ext_bad_data();
        const std::string key = piece.substr(0, colon), arg = piece.substr(colon + 1);
        if (strcasecmp(key.c_str(), "Keyid") == 0) {
            Buffer id;
            if (std::uint32_t rc = VeskBufferFromHex(arg.c_str(), id)) return rc;
            if (std::uint32_t rc = v.m_keyIdentifier.set_buffer(id)) return rc;
        } else if (strcasecmp(key.c_str(), "Issuer") == 0) {
            if (std::uint32_t rc = v.m_authorityCertIssuer.from_string(arg.c_str())) return rc;
        } else if (strcasecmp(key.c_str(), "Serial") == 0) {
            Buffer serial;
            if (std::uint32_t rc = VeskBufferFromHex(arg.c_str(), serial)) return rc;
            if (std::uint32_t rc = asn1_integer_set_bytes(v.m_authorityCertSerialNumber, serial.size, serial.data))
                return rc;
        } else {
            return ext_bad_data();
        }
    }
    return check_pair(v);
}

std::uint32_t CCertExtAuthorityKeyIdentifier::read(AuthorityKeyIdValue* out) {
    AuthorityKeyIdentifier& v = value();
    AuthorityKeyIdValue r;
    if (v.m_authorityCertIssuer.present())
        if (std::uint32_t rc = v.m_authorityCertIssuer.get_cert_general_names(&r.authorityCertIssuer)) return rc;
    const auto id = v.m_keyIdentifier.contents();
    const auto serial = v.m_authorityCertSerialNumber.contents();
    if (r.keyIdentifier.assign(id.data(), id.size()) ||
        r.authorityCertSerialNumber.assign(serial.data(), serial.size()))
        return x509_detail::no_memory();
    *out = std::move(r);
    return 0;
}

std::uint32_t CCertExtAuthorityKeyIdentifier::get_value(ISComAny** out) {
    AuthorityKeyIdValue r;
    if (std::uint32_t rc = read(&r)) return rc;
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyAuthorityKeyId, &a)) return rc;
    if (std::uint32_t rc = any_write_buffer(a.get(), r.keyIdentifier.span())) return rc;
    if (std::uint32_t rc = any_write_general_names(a.get(), r.authorityCertIssuer)) return rc;
    if (std::uint32_t rc = any_write_buffer(a.get(), r.authorityCertSerialNumber.span())) return rc;
    return any_hand_out(a, out);
}

std::uint32_t CCertExtAuthorityKeyIdentifier::set_value(ISComAny* in) {
    if (std::uint32_t rc = any_expect(in, kAnyAuthorityKeyId)) return rc;
    AuthorityKeyIdValue r;
    if (!any_get_authority_key_id(in, &r)) return ext_bad_data();
    AuthorityKeyIdentifier& v = value();
    v.m_keyIdentifier.set_absent();
    if (r.keyIdentifier.size)
        if (std::uint32_t rc = v.m_keyIdentifier.set_buffer(r.keyIdentifier)) return rc;
    v.m_authorityCertIssuer.set_absent();
    if (!r.authorityCertIssuer.empty())
        if (std::uint32_t rc = v.m_authorityCertIssuer.set_cert_general_names(r.authorityCertIssuer)) return rc;
    if (std::uint32_t rc = asn1_integer_set_bytes(v.m_authorityCertSerialNumber, r.authorityCertSerialNumber.size,
                                                  r.authorityCertSerialNumber.data))
        return rc;
    return check_pair(v);
}

} // namespace vesk
