#include "agent/app/logon_register.h"

#include "core/security/tdi/ui_service_interface.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"

namespace vesk::agent {

namespace {
constexpr std::size_t kMaxValueBytes = 256;
} // namespace

std::uint32_t CAppRegister::ProcessRegList() {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "LogonHelper", 0) != vyx::CfgOk) {
        VESK_TRACE(TRC_FLOW, "CAppRegister::ProcessRegList: Unable to open logonhelper registry key.\n");
        return 1;
    }
    vyx::CfgKeyPtr key(raw);
    if (std::uint32_t rc = VeskGetLogonHelper(helper_.put())) {
        VESK_TRACE(TRC_ERROR, "CAppRegister::ProcessRegList: Unable to get logon helper with VeskGetLogonHelper\n");
        return rc;
    }
    std::vector<std::pair<std::string, std::string>> values;
    if (vyx::CfgListStringValues(raw, &values) != vyx::CfgOk) return 0;
    for (const auto& [name, target] : values) {
        if (target.size() >= kMaxValueBytes) continue;
        Ref<IUiService> service;
        if (std::uint32_t rc = sComConnect(target.c_str(), &IUiService::iid, service.put_void())) {
            VESK_TRACE(TRC_WARNING,
                       "Failed to connect to UiService for logonhelper registraton, sComConnect failed with error %x\n",
                       rc);
            continue;
        }
        if (std::uint32_t rc = service->register_logonhelper(helper_.get()))
            VESK_TRACE(TRC_ERROR, "%s: Failed to register logonhelper, error %x\n", " APP", rc);
    }
    return 0;
}

} // namespace vesk::agent
