#pragma once
// The chain builder: for a target certificate, a chain of issuers up to a
// trusted self-signed certificate, found depth first with backtracking over
// the candidates a certificate locator offers; and the issuer of a CRL. It
// follows names, authority key identifiers and signatures only: judging the
// path is the verifier's work.
//
// A builder remembers, per target (by certificate identity), its search
// stack, the partial chains it gave up on and its locator, for as long as it
// lives: a second request for the same target returns the next different
// chain. One builder serves one thread at a time.
#include <cstdint>

#include "core/cert/x509obj/crl.h"
#include "core/runtime/info/info_attr.h"
#include "core/verify/status.h"

namespace vesk {

class ICertChainBuilder : public IBase {
public:
    static constexpr IID iid = make_guid("896AE898-B20F-4E5D-9971-3670136CAFB9");
    // chain: passed empty. 0 with the target first and the trusted root last
    // (or the target alone when it is trusted itself); 5023 with the target
    // alone when it is self-signed and not trusted; the locator's code (5013
    // once its sources are used up) or 5024 on a repeated request with no
    // further chain, the list then holding the longest partial chain found.
    // Options go to the target's locator (see core/store/retrieval/locator.h);
    // a later request applies only "badCerts" again.
    [[nodiscard]] virtual std::uint32_t build_chain(ICertCertificate* target, const InfoAttrList& options,
                                                    CertificateList& chain) = 0;
    // 0 with the next candidate issuer of the CRL (one reference), or the
    // locator's code.
    [[nodiscard]] virtual std::uint32_t find_crl_issuer(ICertCRL* crl, const InfoAttrList& options,
                                                        ICertCertificate** issuer) = 0;
    // 0 with *flag 1 when the certificate issued the CRL, 0 when not; the code
    // of a failing read, compare or signature check otherwise (*flag 0).
    [[nodiscard]] virtual std::uint32_t is_crl_issuer(ICertCertificate* cert, ICertCRL* crl, std::uint32_t* flag) = 0;

protected:
    ~ICertChainBuilder() = default;
};

} // namespace vesk

extern "C" {
// A new builder with one reference; always 0.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCreateCertChainBuilder(vesk::ICertChainBuilder** out);
}
