// The fuzz build of the message contents leaves out the recipient search
// (it needs the certificate stores and the directories); adding recipients
// by name is not what the target exercises.
#include "core/messages/enveloped/enveloped_content.h"
#include "core/runtime/base/errors.h"

namespace vesk {

std::uint32_t CPkcs7EnvelopedContent::add_recipient(const EntityName&, int, int) {
    return VeskReportError(E_NOT_IMPLEMENTED, "%s", "- no recipient search in the fuzz build");
}

} // namespace vesk
