// Finding the UPN in a certificate's subjectAltName.
//
//   OtherName ::= SEQUENCE { type-id OBJECT IDENTIFIER,
//                            value [0] EXPLICIT ANY DEFINED BY type-id }
//   for type-id 1.3.6.1.4.1.311.20.2.3 the value is a UTF8String.
//
// The general names arrive decoded by the extension class (otherName as its
// type identifier and its value element's bytes); here the value element is
// decoded as one DER UTF8String, whatever form its length takes. A value
// that does not decode, or decodes to an empty text, is no UPN and the walk
// goes on.
#include "core/card/providers/san_upn.h"

#include <cstring>

#include "core/asn1/oid.h"
#include "core/asn1/primitive.h"
#include "core/asn1/stream.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/extension.h"
#include "core/runtime/os/trace.h"

namespace vesk {

bool upn_from_other_name_value(std::span<const std::uint8_t> value, std::string& upn) {
    upn.clear();
    if (value.empty()) return false;
    Asn1Utf8String<> text;
    Asn1Stream in(value.data(), value.size(), true);
    if (text.decode(in) != 0 || in.remaining() != 0) return false;
    std::string decoded;
    if (text.get_text_utf8(&decoded) != 0 || decoded.empty()) return false;
    upn = std::move(decoded);
    return true;
}

std::string upn_from_general_names(ISComAny* names) {
    CertGeneralNames list;
    if (any_expect(names, kAnyGeneralNames) != 0 || any_read_general_names(names, &list) != 0) {
        VESK_TRACE(TRC_WARNING, "VESK: Failed to get name list from subject alternative names extension");
        return {};
    }
    const ObjectIdentifierConst& upn_type = oidNtPrincipalName;
    for (const CertGeneralName& name : list) {
        if (name.type != 0) continue;
        Buffer type, value;
        if (any_expect(name.value.get(), kAnyOtherName) != 0 || any_read_buffer_copy(name.value.get(), &type) != 0 ||
            any_read_buffer_copy(name.value.get(), &value) != 0) {
            VESK_TRACE(TRC_WARNING, "VESK: Failed to extract otherName");
            continue;
        }
        if (type.size != upn_type.size || (type.size && std::memcmp(type.data, upn_type.data, type.size) != 0))
            continue;
        std::string upn;
        if (!upn_from_other_name_value({value.data, static_cast<std::size_t>(value.size)}, upn)) {
            VESK_TRACE(TRC_ERROR, "VESK: Invalid UPN name (empty)");
            continue;
        }
        VESK_TRACE(TRC_VERBOSE, "VESK: Found UPN name '%s'", upn.c_str());
        return upn;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: No UPN name found");
    return {};
}

std::string certificate_upn(ICertCertificate* cert) {
    if (!cert) return {};
    Ref<ICertExtensionList> extensions;
    if (cert->get_extensions(extensions.put()) != 0 || !extensions) return {};
    Buffer oid;
    if (oid.assign(oidCeSubjectAltName.data, oidCeSubjectAltName.size)) return {};
    Ref<ICertExtension> san;
    if (extensions->find_extension(oid, san.put()) != 0 || !san) return {};
    Ref<ISComAny> names;
    if (san->get_value(names.put()) != 0) {
        VESK_TRACE(TRC_WARNING, "VESK: Failed to get name list from subject alternative names extension");
        return {};
    }
    return upn_from_general_names(names.get());
}

} // namespace vesk
