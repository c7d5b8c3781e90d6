#pragma once
// The certificate provider manager: the certificates, CRLs or certificate
// pairs of a name (from the configured repositories, the built-in
// "CertificateCache" first) or of a URL (fetched once per manager, the
// replies kept for its life), handed out one per call.
//
// Every search slot takes the caller's iterator pointer (null to start; the
// search arguments of later calls are not looked at) and hands out one
// object per call; 2 ends the search, the iterator released and null. A
// certificate search skips a repository that fails; a CRL or pair search
// stops at the first one that fails (kept so: callers treat an unanswered
// CRL search as "nothing found", never as "no CRL exists").
//
// One manager with its iterators serves one thread at a time; an iterator
// must not outlive its manager.
#include <cstdint>
#include <string>

#include "core/store/retrieval/providers.h"

namespace vesk {

// "dn" with an ICertName value, or "email" with a string (either in any case).
struct EntityName {
    std::string type;
    Ref<ISComAny> value;
};

class ICertProviderManager : public IBase {
public:
    static constexpr IID iid = make_guid("7A11F5F5-83B2-4602-91E3-B1B66F35F169");
    // 0 every repository, 1 only preferred ones, 2 only the others; for
    // iterators made afterwards.
    [[nodiscard]] virtual std::uint32_t set_filter(std::int32_t filter) = 0;
    [[nodiscard]] virtual std::uint32_t cert_from_name(const EntityName& name, std::uint32_t ca, IBase** iterator,
                                                       ICertCertificate** out) = 0;
    [[nodiscard]] virtual std::uint32_t cert_from_url(const char* url, IBase** iterator, ICertCertificate** out) = 0;
    [[nodiscard]] virtual std::uint32_t crl_from_name(ICertName* name, IBase** iterator, ICertCRL** out) = 0;
    [[nodiscard]] virtual std::uint32_t crl_from_url(const char* url, IBase** iterator, ICertCRL** out) = 0;
    [[nodiscard]] virtual std::uint32_t cert_pair_from_name(ICertName* name, IBase** iterator,
                                                            ICertCertificatePair** out) = 0;
    [[nodiscard]] virtual std::uint32_t cert_pair_from_url(const char* url, IBase** iterator,
                                                           ICertCertificatePair** out) = 0;

protected:
    ~ICertProviderManager() = default;
};

// A new manager over the repositories configured now (never an error for
// the configuration: what cannot be read leaves the cache alone).
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCreateCertProviderManager(ICertProviderManager** out);

} // namespace vesk
