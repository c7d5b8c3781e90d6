#pragma once
// The revocation checker contract the revocation engine runs in order, and
// the CRL checker ("crl"): for a chain, certificate by certificate from the
// anchor down, revoked, not revoked or undetermined, from CRLs and delta
// CRLs of "CertificateCache" or fetched through the provider manager.
#include <cstdint>

#include "core/runtime/info/info_attr.h"
#include "core/verify/status.h"

namespace vesk {

class ICertRevocationChecker : public IBase {
public:
    static constexpr IID iid = make_guid("56A76504-3DFB-421F-A687-2D6F67DCEE84");
    // chain: end entity first, trust anchor last. 0 not revoked, 5008
    // undetermined, 5010 revoked, 5011 on hold, or another failure.
    [[nodiscard]] virtual std::uint32_t check_chain(const CertificateList& chain, const InfoAttrList& options,
                                                    ICertVerificationStatusInternal* status) = 0;
    // A new string (VeskStringFree); 0.
    [[nodiscard]] virtual std::uint32_t get_type(char** type) = 0;

protected:
    ~ICertRevocationChecker() = default;
};

// A new CRL checker with one reference, its settings read from the
// registry: 0, or the failure of reading them (nothing created).
[[nodiscard]] VESK_EXPORT std::uint32_t create_crl_revocation_checker(ICertRevocationChecker** out);

// A new checker (one reference) by component name, in any case:
// "qo.cert.crlcheck" the CRL checker, "qo.cert.nocheck" the checker that
// allows everything ("dummy"); 503 for any other name.
[[nodiscard]] VESK_EXPORT long VeskCreateCrlCheck(const char* name, ICertRevocationChecker** checker);

} // namespace vesk

extern "C" {
// "Certificate was revoked with reason: " and the reason's name (a new
// string, VeskStringFree).
VESK_EXPORT char* createResultString(int reason);
// The certificate carries id-pkix-ocsp-nocheck.
VESK_EXPORT bool hasNoCheckExtension(vesk::ICertCertificate* cert);
// The certificate's extended key usage holds id-kp-OCSPSigning.
VESK_EXPORT bool isOCSPCertificate(vesk::ICertCertificate* cert);
}
