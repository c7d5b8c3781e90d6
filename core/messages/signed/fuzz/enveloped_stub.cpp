// The fuzz build of the message contents leaves out the recipient search
// and the signer certificate check (both need the certificate stores and
// the directories); adding recipients by name and judging certificates is
// not what the target exercises.
#include "core/engine/verify_certificate.h"
#include "core/messages/enveloped/enveloped_content.h"
#include "core/runtime/base/errors.h"

namespace vesk {

std::uint32_t CPkcs7EnvelopedContent::add_recipient(const EntityName&, int, int) {
    return VeskReportError(E_NOT_IMPLEMENTED, "%s", "- no recipient search in the fuzz build");
}

} // namespace vesk

extern "C" std::uint32_t VeskVerifyCertificate(vesk::ICertCertificate*, const vesk::InfoAttrList&,
                                               vesk::ICertVerificationStatus**) {
    return VeskReportError(vesk::E_NOT_IMPLEMENTED, "%s", "- no certificate verification in the fuzz build");
}
