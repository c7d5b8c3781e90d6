#pragma once
// The platform's certificate chain engine (verification engine 2): one call
// builds the chain of a certificate and judges it as a whole, the way the
// operating system's chain engine would. On Linux it stands over libcrypto's
// X509_verify_cert:
//   trust           the system store (libcrypto's default file and folder,
//                   which SSL_CERT_FILE and SSL_CERT_DIR move)
//   intermediates   the caller's extra certificates and "CertificateCache"
//   revocation      a CRL for every certificate of the chain but the root,
//                   from "CertificateCache" or fetched from the certificate's
//                   distribution points through the provider manager
//   time            the given verification time (UTC), else now
//
// There is no soft-fail: a certificate whose revocation status cannot be
// learnt (no CRL obtainable, an expired or unverifiable CRL) gives 5008.
//
// Verdicts, the first that applies:
//   5010 revoked (or on hold), 5004 expired or not yet valid, 5001 no issuer
//   found, 5026 a signature that does not verify, 5002 an untrusted root,
//   5008 revocation status unknown, 5012 any other fault, 0 verified.
#include <cstdint>

#include "core/verify/status.h"

namespace vesk {

class PlatformChainEngine {
public:
    // Builds and judges the chain of `target`. `extra` are further
    // certificates that may serve as intermediates (may be empty); `time`
    // null means now (its difference-to-UTC field is ignored; the time used
    // is traced at verbose level).
    //
    // Returns 0 when the chain was judged: *verdict is the status code above
    // and `chain` (replaced) holds the certificates of the chain the engine
    // built, target first and as far as it got, as certificate objects of
    // this library. Anything else is an error reported in the thread's error
    // record, with *verdict and `chain` untouched: 502 "Failed to create
    // certificate context" (the engine does not accept the target), 502
    // "SystemTimeToFileTime failed" (a time that is no real date from 1601
    // on), 5001 chained "Failed to verify" (the engine could not run).
    [[nodiscard]] virtual std::uint32_t get_chain_status(ICertCertificate* target, const CertificateList& extra,
                                                         const TTime* time, std::uint32_t* verdict,
                                                         CertificateList& chain) = 0;

protected:
    ~PlatformChainEngine() = default;
};

// The process's platform chain engine; it keeps no state between calls and
// may be used from any thread. Never null.
[[nodiscard]] VESK_EXPORT PlatformChainEngine* platform_chain_engine() noexcept;

} // namespace vesk
