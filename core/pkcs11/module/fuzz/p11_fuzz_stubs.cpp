// The fuzz build of the PKCS#11 module runs without the rest of the core
// library: no readers (so only the object token has a slot), no card
// server, no logon helper or prompt, and no certificate store (the object
// token starts without trusted certificates). Start-up and shut-down have
// nothing to do.
#include <string>
#include <typeinfo>

#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "core/security/logonhelper/logon_helper.h"
#include "core/store/certdb/store.h"

using namespace vesk;

std::uint32_t VeskInitialize(std::int32_t) { return 0; }
void VeskShutdown() {}

std::uint32_t VeskListReaders(IBase**, std::uint32_t*, char**) { return 2; }
std::uint32_t VeskOpenReader(const char*, ICardReader**) {
    return VeskReportError(E_NOT_IMPLEMENTED, "%s", "- no card server in the fuzz build");
}
std::uint32_t VeskCardRegisterCallback(const char*, ICardCallback*) {
    return VeskReportError(E_NOT_IMPLEMENTED, "%s", "- no card server in the fuzz build");
}
std::uint32_t VeskCardUnregisterCallback(const char*) { return 0; }

std::uint32_t VeskGetLogonHelper(IUiLogonHelper**) {
    return VeskReportError(E_NOT_IMPLEMENTED, "%s", "- no logon helper in the fuzz build");
}
std::string vesk::logon_helper_backend() { return "none"; }

std::uint32_t VeskOpenCertificateStore(const char*, ICertCertificateStore**) {
    return VeskReportError(E_NOT_FOUND, "%s", "- no certificate store in the fuzz build");
}

// No proxies in process: the bindings of proxy types have nothing to bind.
void vesk::scom_bind_type_info(const Guid&, const std::type_info&) {}
