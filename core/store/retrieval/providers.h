#pragma once
// Certificate providers: one repository's answers to "which certificates are
// issued to this name", "which belong to this e-mail address", "which CRLs has
// this name issued" and "which cross-certificate pairs are stored for it".
//
// CCertDsiCertificateProvider searches a directory (LDAP or local) and
// remembers every answer, also an empty one, per key for its lifetime, so
// chain building never asks the directory twice. Directory contents are
// outside input: names become DNs with every value escaped (RFC 4514) and the
// e-mail address enters its filter escaped (RFC 4515). The record keys are
// the names' text forms.
//
// CCertCacheCertificateProvider answers from the "CertificateCache" store; it
// never returns CRLs.
//
// Empty results are success. cert_from_name of both classes and every search
// of the cache provider empty the caller's list first; the other searches
// append. One provider serves one thread at a time.
#include <cstdint>
#include <string>

#include "core/cert/x509cert/name.h"
#include "core/runtime/base/export.h"
#include "core/verify/issuer.h"

namespace vesk {

class ICertCertificateProvider : public IBase {
public:
    static constexpr IID iid = make_guid("267ACCC3-633E-4414-8014-D58E0FADC873");
    [[nodiscard]] virtual std::uint32_t init(const char* address) = 0;
    [[nodiscard]] virtual std::uint32_t cert_from_name(ICertName* name, std::uint32_t ca, CertificateList& out) = 0;
    [[nodiscard]] virtual std::uint32_t cert_from_email(const char* email, CertificateList& out) = 0;
    [[nodiscard]] virtual std::uint32_t crl_from_name(ICertName* name, CrlList& out) = 0;
    [[nodiscard]] virtual std::uint32_t cert_pair_from_name(ICertName* name, CertificatePairList& out) = 0;

protected:
    ~ICertCertificateProvider() = default;
};

// New, uninitialised providers with one reference.
[[nodiscard]] std::uint32_t create_dsi_certificate_provider(ICertCertificateProvider** out);
[[nodiscard]] std::uint32_t create_cache_certificate_provider(ICertCertificateProvider** out);

// A name as an LDAP DN: its RDNs last first, each value escaped (RFC 4514),
// multi-valued RDNs joined by "+".
[[nodiscard]] VESK_EXPORT std::uint32_t name_to_dn(ICertName* name, std::string* out);
// One attribute value escaped for a DN (RFC 4514) and for a filter (RFC 4515).
std::string dn_escape_value(std::string_view value);
VESK_EXPORT std::string filter_escape_value(std::string_view value);

} // namespace vesk
