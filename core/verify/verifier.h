#pragma once
// The path verifier: validates a chain (end entity first, top certificate
// last) at one time against a trusted store, to RFC 5280 path validation
// with the top certificate as the trust anchor, and writes its verdict into a
// verification status. A verifier remembers the outcome of every certificate
// it checked for its whole life, so that alternate chains of one
// verification do not check a certificate twice.
#include <cstdint>

#include "core/runtime/info/info_attr.h"
#include "core/verify/status.h"

namespace vesk {

class ICertCertificateVerifier : public IBase {
public:
    static constexpr IID iid = make_guid("D5B24CB2-899F-4306-B0DC-789EF251CD11");
    // 0 when the chain is valid, else the code of the first failure. Options:
    // "time", "policyList", "checkPathLength", "TrustedStore".
    [[nodiscard]] virtual std::uint32_t verify_chain(const CertificateList& chain, const InfoAttrList& options,
                                                     ICertVerificationStatusInternal* status) = 0;
    // *found 1 and the stored code when the certificate (by identity) was
    // checked before by this verifier; *found 0 otherwise.
    [[nodiscard]] virtual std::uint32_t get_certificate_result(ICertCertificate* cert, int* found,
                                                               std::uint32_t* code) = 0;

protected:
    ~ICertCertificateVerifier() = default;
};

// A new verifier with one reference; reads the CheckPathLength setting.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCreateCertVerifier(ICertCertificateVerifier** out);

} // namespace vesk
