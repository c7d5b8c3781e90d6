// The fuzz build of the engine runs without the rest of the core library:
// its start and stop do nothing, certificate verification trusts every
// certificate, and no credentials are configured.
#include "core/card/session/session.h"
#include "core/engine/verify_certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"

extern "C" std::uint32_t VeskInitialize(std::int32_t) { return 0; }
extern "C" void VeskShutdown() {}

extern "C" std::uint32_t VeskVerifyCertificate(vesk::ICertCertificate* cert, const vesk::InfoAttrList&,
                                               vesk::ICertVerificationStatus**) {
    return cert ? 0 : VeskReportError(vesk::E_INVALID_PARAMETER, "%s", "- no certificate");
}

extern "C" std::uint32_t VeskLoadCredentials(const char*, vesk::ISecCredentials**) {
    return VeskReportError(vesk::E_NOT_IMPLEMENTED, "%s", "- no credentials in the fuzz build");
}
