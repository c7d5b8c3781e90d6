#pragma once
// The one entry through which the suite decides whether a certificate can be
// trusted. Engine 1 builds chains with the chain builder, validates each with
// the path verifier and asks the configured revocation checkers, trying
// another chain while a certificate of the chain fails its signature or is
// revoked; engine 2 hands the decision to the platform chain engine.
//
// The engine: the option "verifyEngine" of the call, else the process
// default, else the registry value Config\Verification\Engine (absent or 0
// makes 1 the process default; another value is read again on every call).
#include <cstdint>

#include "core/runtime/info/info_attr.h"
#include "core/verify/status.h"

extern "C" {
// 0 when the certificate verified; else the verification's code (5001
// upwards) with the status still handed out, or an error of the set-up with
// no status (*status untouched).
[[nodiscard]] VESK_EXPORT std::uint32_t VeskVerifyCertificate(vesk::ICertCertificate* cert,
                                                              const vesk::InfoAttrList& options,
                                                              vesk::ICertVerificationStatus** status);
// 1 or 2 becomes the process default engine (0); anything else is 500 and
// changes nothing.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskSetDefaultCertificateVerifyEngine(std::int32_t engine);
}
