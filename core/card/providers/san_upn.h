#pragma once
// The user principal name (UPN) a certificate carries in its subject
// alternative names: the first otherName of type 1.3.6.1.4.1.311.20.2.3
// whose value is a non-empty UTF8String.
#include <span>
#include <string>

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/export.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

// The UPN of an otherName value as stored (the UTF8String element, its tag
// and length included, short or long length form); false when the value is
// not exactly one UTF8String (DER) or the text is empty.
[[nodiscard]] VESK_EXPORT bool upn_from_other_name_value(std::span<const std::uint8_t> value, std::string& upn);

// The UPN in a list of general names (a typed value of the kind the
// subjectAltName extension hands out); empty when there is none.
VESK_EXPORT std::string upn_from_general_names(ISComAny* names);

// The certificate's UPN; empty when it has none.
VESK_EXPORT std::string certificate_upn(ICertCertificate* cert);

} // namespace vesk
