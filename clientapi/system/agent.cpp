#include "clientapi/system/agent.h"

#include <string>

#include "core/runtime/os/trace.h"

namespace vesk::kvapi {

std::uint32_t ConnectKvAgent(const char* name, IAgentAdmin** out) {
    if (!name || !out) return kSComNotFound;
    *out = nullptr;
    register_agent_interfaces();
    Ref<IBase> object;
    if (std::uint32_t rc = sComConnect(name, &IAgentAdmin::iid, object.put_void())) return rc;
    if (!object) return kSComNoObject;
    return object->query_interface(IAgentAdmin::iid, reinterpret_cast<void**>(out));
}

std::uint32_t LocateKvAgent(Ref<IAgentAdmin>* out, const ServiceClock& clock) {
    if (!out) return kSComNotFound;
    out->reset();
    if (ConnectKvAgent(kKvAgentName, out->put()) == 0 && *out) return 0;
    out->reset();
    VESK_TRACE(TRC_VERBOSE, "QOAPI: KvAgent not found, trying once more\n");
    clock.sleep_ms(kKvAgentRetryMs);
    std::uint32_t rc = ConnectKvAgent(kKvAgentName, out->put());
    if (rc) out->reset();
    return rc;
}

std::uint32_t LocateKvAgent(Ref<IAgentAdmin>* out) { return LocateKvAgent(out, real_service_clock()); }

std::uint32_t KvAgentBindAccount(IAgentAdmin* agent, std::string_view account, std::string_view user_dn) {
    if (!agent) return kSComNoObject;
    const std::string a(account), d(user_dn);
    Buffer answer;
    // The agent reads the out buffer's first state: one blank.
    if (std::uint32_t rc = answer.assign(reinterpret_cast<const std::uint8_t*>(" "), 1)) return rc;
    return agent->bind_account_to_user(a.c_str(), d.c_str(), &answer);
}

std::uint32_t KvAgentUnbindAccount(IAgentAdmin* agent, std::string_view account, std::string_view user_dn) {
    if (!agent) return kSComNoObject;
    const std::string a(account), d(user_dn);
    Buffer answer;
    return agent->unbind_account_from_user(a.c_str(), d.c_str(), &answer);
}

std::uint32_t KvAgentAddUser(IAgentAdmin* agent, std::span<const std::uint8_t> der, unsigned index) {
    if (!agent) return kSComNoObject;
    Buffer certificate;
    if (std::uint32_t rc = certificate.assign(der.data(), der.size())) return rc;
    const std::string name = index == 0 ? std::string("auth") : "auth" + std::to_string(index + 1);
    std::uint32_t rc = agent->add_user(&certificate, name.c_str());
    return rc == kCertificateAlreadyThere ? 0 : rc;
}

std::uint32_t KvAgentDeleteUser(IAgentAdmin* agent, std::string_view user_name) {
    if (!agent) return kSComNoObject;
    const std::string u(user_name);
    return agent->del_user(u.c_str());
}

} // namespace vesk::kvapi
