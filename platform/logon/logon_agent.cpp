// The sCom descriptor of the logon agent's interface, and the machine's
// switch of local card logon.
#include "platform/logon/logon_agent.h"

#include <iterator>
#include <mutex>

#include "core/runtime/os/registry_config.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/scom.h"

namespace vesk {
namespace {

// Describes the logon agent's four methods to sCom in constant tables, reads the machine's card
// logon switch and builds the agent's name for a session. The parameter tables feed kMethods,
// which g_LogonAgent ties to the interface's id for registration.
constexpr sComParamDesc kAuthenticate[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComString, kSComIn), nullptr},
};
constexpr sComParamDesc kCheckUser[] = {{scom_param(kSComString, kSComIn), nullptr}};
constexpr sComParamDesc kGetState[] = {{scom_param(kSComU32, kSComOut), nullptr}};
// The rows follow the order of the virtual methods in IVeskLogonAgent, so a change there needs the
// same change here.
constexpr sComMethodDesc kMethods[] = {
    {"authenticate", std::size(kAuthenticate), kAuthenticate},
    {"check_user", std::size(kCheckUser), kCheckUser},
    {"close_session", 0, nullptr},
    {"get_state", std::size(kGetState), kGetState},
};
sComInterfaceDesc g_LogonAgent{&IVeskLogonAgent::iid, std::size(kMethods), kMethods, nullptr};

} // namespace

bool local_card_logon_disabled() noexcept {
    vyx::CfgKey raw = nullptr;
    // A key that does not open counts as no switch, and card logon stays on.
    if (vyx::CfgOpenKey(&raw, nullptr, nullptr, kCardLogonSwitchKey, 0) != vyx::CfgOk) return false;
    vyx::CfgKeyPtr key(raw);
    std::uint32_t v = 0, size = sizeof v;
    // A value of another type is no switch.
    return vyx::CfgGetValue(raw, kCardLogonSwitchValue, vyx::CfgTypeDword, 0, &v, &size) == vyx::CfgOk &&
           size == sizeof v && v != 0;
}

std::string logon_agent_name(std::uint32_t session) { return "VeskLogon-" + std::to_string(session); }

void register_logon_agent_descriptor() noexcept {
    static std::once_flag once;
    // An exception leaving a noexcept function would end the process. call_once does not count a
    // call that threw, so the next caller tries again.
    try {
        std::call_once(once, [] {
            sComAddInterface(&g_LogonAgent);
            scom_bind_interface<IVeskLogonAgent>();
        });
    } catch (...) {
    }
}

} // namespace vesk
