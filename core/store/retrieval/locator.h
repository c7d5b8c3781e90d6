#pragma once
// CertificateLocator: candidate issuers of a certificate or a CRL, one per
// call, from the caller's stop set, the trusted store, "CertificateCache",
// the providers by the issuer's name and then their cross-certificate pairs,
// each source searched only when the candidates so far are used up. Every
// candidate handed out has passed the authority key test, the validity test
// (with the option "time") and a signature test of the target: directories
// are outside input, and a key identifier alone proves nothing. Rejected
// candidates are never offered again for that target.
//
// Kept so: pair members that do not name the issuer go into
// "CertificateCache" unverified; whoever takes a certificate from there
// verifies it.
//
// One locator serves one thread (one chain builder).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cert/ext/general_name.h"
#include "core/runtime/base/export.h"
#include "core/runtime/info/info_attr.h"
#include "core/store/retrieval/provider_manager.h"

namespace vesk {

// Typed-value identifiers of the options: a list of certificates (u32
// count, then the objects) and a time (the eight TTime fields as 32-bit
// values); the boolean (kAnyBoolean) is the library's one.
inline constexpr IID kAnyCertificateList = make_guid("E04E1711-6035-4D7A-8B54-8587F8B20307");
inline constexpr IID kAnyTime = make_guid("B195D464-68FC-4DE9-85FC-2AB3EA136345");

class VESK_EXPORT CertificateLocator {
public:
    CertificateLocator() = default;
    CertificateLocator(const CertificateLocator&) = delete;
    CertificateLocator& operator=(const CertificateLocator&) = delete;
    ~CertificateLocator();

    // Options: "stopSet"/"stopset", "badCerts"/"badcerts", "time",
    // "providerManager", "onlyCacheSearch", "TrustedStore" (any case).
    [[nodiscard]] std::uint32_t init_for_certificate(ICertCertificate* target, const InfoAttrList& options);
    [[nodiscard]] std::uint32_t init_for_crl(ICertCRL* target, const InfoAttrList& options);
    [[nodiscard]] std::uint32_t set_bad_certs(const InfoAttrList& options);

    // 0 with the next candidate (one reference), 5013 when there is none.
    [[nodiscard]] std::uint32_t next_issuer(ICertCertificate* cert, ICertCertificate** out);
    [[nodiscard]] std::uint32_t next_crl_issuer(ICertCRL* crl, ICertCertificate** out);

    // In the stop set or in the trusted store; false on any failure.
    bool is_trusted(ICertCertificate* cert);
    // Issuer name equal to the subject, its authority key identifier matching
    // itself and its signature verifying with its own key.
    bool is_self_signed(ICertCertificate* cert);

    // Bounds the calls that follow: every candidate examined and every
    // provider or pair request takes one step from *steps; with none left the
    // call ends as when the sources are used up (5013), and the candidates not
    // yet examined stay for a later call. Null lifts the bound.
    void set_step_budget(std::uint32_t* steps) { steps_ = steps; }

    [[nodiscard]] std::uint32_t query_certificate(ICertCertificate** out);
    [[nodiscard]] std::uint32_t query_crl(ICertCRL** out);

private:
    struct SearchState;
    [[nodiscard]] std::uint32_t init(const InfoAttrList& options);
    [[nodiscard]] std::uint32_t apply_options(const InfoAttrList& options);
    SearchState* state_for(ICertCertificate* cert, ICertCRL* crl);
    [[nodiscard]] std::uint32_t search(SearchState& s, ICertCertificate** out);
    [[nodiscard]] std::uint32_t fill_from_store(SearchState& s, const char* store);
    [[nodiscard]] std::uint32_t provider_request(SearchState& s);
    [[nodiscard]] std::uint32_t pair_request(SearchState& s);
    [[nodiscard]] std::uint32_t target_issuer(SearchState& s, ICertName** out);
    bool usable(SearchState& s, ICertCertificate* c) const;
    bool take_step();

    std::string trusted_store_;
    Ref<ICertCertificate> target_cert_;
    Ref<ICertCRL> target_crl_;
    std::optional<TTime> time_;
    CertificateList stop_set_, bad_;
    std::uint32_t only_cache_ = 0;
    Ref<ICertProviderManager> manager_;
    std::vector<std::shared_ptr<SearchState>> states_;
    std::uint32_t* steps_ = nullptr;
};

} // namespace vesk
