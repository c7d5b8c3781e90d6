// The sCom descriptor of the session manager's interface.
#include "core/card/manager/session_manager.h"

#include <iterator>
#include <mutex>

#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/scom.h"

namespace vesk {
namespace {

constexpr sComParamDesc kCreateSession[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComString, kSComOut), nullptr},
};
constexpr sComParamDesc kGetSession[] = {{scom_param(kSComString, kSComOut), nullptr}};
constexpr sComParamDesc kStartCardServer[] = {
    {scom_param(kSComU32, kSComIn), nullptr},
    {scom_param(kSComString, kSComOut), nullptr},
};
constexpr sComParamDesc kRegisterCardServer[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComString, kSComIn), nullptr},
};
constexpr sComMethodDesc kMethods[] = {
    {"create_session", std::size(kCreateSession), kCreateSession},
    {"get_session", std::size(kGetSession), kGetSession},
    {"start_cardserver", std::size(kStartCardServer), kStartCardServer},
    {"register_cardserver", std::size(kRegisterCardServer), kRegisterCardServer},
};
sComInterfaceDesc g_SessionManager{&IVeskSessionManager::iid, std::size(kMethods), kMethods, nullptr};

} // namespace

void register_session_manager_descriptor() noexcept {
    static std::once_flag once;
    try {
        std::call_once(once, [] {
            sComAddInterface(&g_SessionManager);
            scom_bind_interface<IVeskSessionManager>();
        });
    } catch (...) {
    }
}

} // namespace vesk
