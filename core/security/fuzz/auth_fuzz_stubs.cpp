// The fuzz build of the token protocol leaves out the library's
// certificate verification (the handlers get a verifier of the target's
// own) and the credentials container (peer credentials are made only after
// a verified signature, which fuzzed input does not carry).
#include "core/card/credentials/credentials.h"
#include "core/engine/verify_certificate.h"
#include "core/runtime/base/errors.h"

extern "C" std::uint32_t VeskVerifyCertificate(vesk::ICertCertificate*, const vesk::InfoAttrList&,
                                               vesk::ICertVerificationStatus**) {
    return VeskReportError(vesk::E_NOT_IMPLEMENTED, "%s", "- no certificate verification in the fuzz build");
}

extern "C" std::uint32_t VeskCreateCredentials(const char*, std::uint32_t, std::int32_t, vesk::ISecCredentials**) {
    return VeskReportError(vesk::E_NOT_IMPLEMENTED, "%s", "- no credentials container in the fuzz build");
}
