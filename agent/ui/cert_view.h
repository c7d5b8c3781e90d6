#pragma once
// The agent's own view of a certificate (there is no system viewer): the
// subject, issuer, serial number, validity, SHA-1 thumbprint and key usage
// as texts of a small dialog.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/model/model.h"

namespace vesk::agent::dialogs {

inline constexpr int kIdcViewSubject = 1101;
inline constexpr int kIdcViewIssuer = 1102;
inline constexpr int kIdcViewSerial = 1103;
inline constexpr int kIdcViewValidity = 1104;
inline constexpr int kIdcViewThumbprint = 1105;
inline constexpr int kIdcViewKeyUsage = 1106;

struct CertViewFields {
    std::string subject, issuer; // X.500 form, last RDN first
    std::string serial;          // upper-case hex, as openssl prints it
    std::string not_before, not_after; // "Jan  2 03:04:05 2026 GMT"
    std::string thumbprint;      // 40 upper-case hex digits
    std::string key_usage;       // "Digital Signature, Non Repudiation"; "" without one
};
// The fields of a certificate's encoding; false when it does not decode.
bool ReadCertViewFields(const std::vector<std::uint8_t>& der, CertViewFields& out);

class CCertView final : public vesk::ui::Dialog {
public:
    explicit CCertView(const CertViewFields& fields);
};

} // namespace vesk::agent::dialogs
