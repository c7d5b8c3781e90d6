#pragma once
// The verification status: the verdict of one certificate verification (a
// code, a text, the certificate it is about, the examined chain, and for a
// revoked certificate the reason and time), plus the working lists through
// which the revocation checkers and the revocation engine pass work on:
// certificates already settled, CRL issuers and OCSP responders still to be
// verified (both last in, first out).
//
// One verification (one thread) fills a status; afterwards its holder only
// reads it. Only the reference count is atomic.
#include <cstdint>
#include <vector>

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

// An ordered list of certificates, one reference each; a chain lists the
// end-entity certificate first.
using CertificateList = std::vector<Ref<ICertCertificate>>;

class ICertVerificationStatus : public IBase {
public:
    static constexpr IID iid = make_guid("51DBF09D-65F9-435E-B85A-75297225E488");
    [[nodiscard]] virtual std::uint32_t get_status(std::uint32_t* status) = 0;
    // A copy of the text (VeskStringFree); null when there is none.
    [[nodiscard]] virtual std::uint32_t get_text(char** text) = 0;
    [[nodiscard]] virtual std::uint32_t get_revocation_reason(std::int32_t* reason) = 0;
    [[nodiscard]] virtual std::uint32_t get_revocation_time(TTime* time) = 0;
    // The certificate the status is about (null and 0 when there is none).
    [[nodiscard]] virtual std::uint32_t get_certificate(ICertCertificate** cert) = 0;
    // Replaces the caller's list by a copy of the chain.
    [[nodiscard]] virtual std::uint32_t get_chain(sComObjectList& chain) = 0;

protected:
    ~ICertVerificationStatus() = default;
};

class ICertVerificationStatusInternal : public ICertVerificationStatus {
public:
    static constexpr IID iid = make_guid("9EADE885-AD28-4477-AFC6-FABCC96862FC");
    [[nodiscard]] virtual std::uint32_t set_status(std::uint32_t status) = 0;
    [[nodiscard]] virtual std::uint32_t set_text(const char* text) = 0;
    [[nodiscard]] virtual std::uint32_t set_revocation_reason(std::int32_t reason) = 0;
    [[nodiscard]] virtual std::uint32_t set_revocation_time(const TTime& time) = 0;
    // Null clears the certificate.
    [[nodiscard]] virtual std::uint32_t set_certificate(IBase* cert) = 0;
    [[nodiscard]] virtual std::uint32_t set_chain(const sComObjectList& chain) = 0;
    [[nodiscard]] virtual std::uint32_t push_crl_issuer(ICertCertificate* cert, const sComObjectList& chain) = 0;
    // 102 on an empty stack, the out arguments untouched.
    [[nodiscard]] virtual std::uint32_t pop_crl_issuer(ICertCertificate** cert, sComObjectList& chain) = 0;
    [[nodiscard]] virtual std::uint32_t push_ocsp_responder(IBase* responder, const TTime& time) = 0;
    // 102 on an empty stack, the out arguments untouched.
    [[nodiscard]] virtual std::uint32_t pop_ocsp_responder(ICertCertificate** cert, TTime* time) = 0;
    [[nodiscard]] virtual std::uint32_t mark_checked(ICertCertificate* cert) = 0;
    // *checked = 1 when a certificate with the same identity is on the
    // checked list.
    [[nodiscard]] virtual std::uint32_t is_checked(ICertCertificate* cert, int* checked) = 0;
    [[nodiscard]] virtual std::uint32_t get_checked(CertificateList& checked) = 0;

protected:
    ~ICertVerificationStatusInternal() = default;
};

// A new, empty status with one reference.
[[nodiscard]] VESK_EXPORT long VeskCreateCertVerificationStatusInternal(ICertVerificationStatusInternal** out);

} // namespace vesk
