#pragma once
// The working context of one engine-1 verification: the provider manager,
// chain builder, path verifier, status and revocation checkers it shares
// between chain attempts, the option list handed to each of them (the
// caller's options, then "providerManager", "verifier" and "badCerts"), and
// the certificates found bad, which later chains must not use.
#include <cstdint>
#include <vector>

#include "core/chain/chain_builder.h"
#include "core/revocation/revocation_checker.h"
#include "core/store/retrieval/provider_manager.h"
#include "core/verify/verifier.h"

namespace vesk {

// Issuer chains (CRL issuers, OCSP responders) one revocation step works
// off at most, and how deep responder chains may nest: an outside CRL or
// response must not make one verification run without end.
inline constexpr std::size_t kMaxIssuerChains = 32;
inline constexpr int kMaxResponderDepth = 4;

class VESK_EXPORT CCertVerifyContext {
public:
    CCertVerifyContext() = default;
    CCertVerifyContext(const CCertVerifyContext&) = delete;
    CCertVerifyContext& operator=(const CCertVerifyContext&) = delete;
    ~CCertVerifyContext();

    // The components, the checkers of the registry, the status and the
    // option list: 0 or the first failure.
    [[nodiscard]] std::uint32_t set_up(const InfoAttrList& options);
    // The checkers named under Verification\RevocationProviders, in the
    // numeric order of the value names.
    [[nodiscard]] std::uint32_t load_revocation_checkers();
    // A copy of the options with "badCerts" brought up to date.
    [[nodiscard]] InfoAttrList current_options();
    std::uint32_t add_bad_certificate(ICertCertificate* cert);
    // Path validation, then revocation: 0 when the chain is valid and no
    // certificate of it is revoked.
    [[nodiscard]] std::uint32_t verify_chain_and_revocation(const CertificateList& chain);
    [[nodiscard]] std::uint32_t check_revocation(const CertificateList& chain);
    [[nodiscard]] std::uint32_t check_issuer_chain_revocation(const CertificateList& chain);

    ICertChainBuilder* builder() const { return builder_.get(); }
    ICertVerificationStatusInternal* status() const { return status_.get(); }
    const CertificateList& bad_certificates() const { return bad_; }
    std::size_t checker_count() const { return checkers_.size(); }

private:
    // Puts the certificate the status names on the bad list and takes it out
    // of "CertificateCache".
    [[nodiscard]] std::uint32_t reject_named_certificate();
    [[nodiscard]] std::uint32_t verify_ocsp_responders();
    [[nodiscard]] std::uint32_t verify_crl_issuers();
    [[nodiscard]] std::uint32_t fail_issuer(const char* text, ICertCertificate* cert);
    // The verdict into the status (text and certificate when given): the
    // code, or the failure of a status operation.
    [[nodiscard]] std::uint32_t record_verdict(std::uint32_t code, const char* text, ICertCertificate* cert);

    Ref<ICertProviderManager> manager_;
    Ref<ICertChainBuilder> builder_;
    Ref<ICertCertificateVerifier> verifier_;
    Ref<ICertVerificationStatusInternal> status_;
    std::vector<Ref<ICertRevocationChecker>> checkers_;
    CertificateList bad_;
    bool dirty_ = false;
    InfoAttrList options_;
    std::size_t bad_index_ = 0;
    bool skip_revocation_ = false;
    // Issuer chains whose revocation passed in this verification.
    std::vector<CertificateList> passed_issuer_chains_;
    std::size_t issuer_chains_worked_ = 0;
    int responder_depth_ = 0;
};

// Adds the certificates of the chain from index `first` up to, not
// including, the last (the top) to "CertificateCache", in chain order,
// tracing each: 0, or the code of opening the store or of the first add
// that fails (nothing after it is added).
[[nodiscard]] std::uint32_t cache_chain_certificates(const CertificateList& chain, std::size_t first);

} // namespace vesk
