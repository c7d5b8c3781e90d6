#pragma once
// The client library's side of the agent service: reaching its published
// object, and the four operations the client API and its pages call.
#include <cstdint>
#include <span>
#include <string_view>

#include "clientapi/service/service.h"
#include "clientapi/system/agent_iface.h"
#include "core/runtime/base/object_model.h"

namespace vesk::kvapi {

// The name the agent publishes itself under.
inline constexpr const char* kKvAgentName = "KvAgent";
// The agent's answer for a certificate it holds already: registered too.
inline constexpr std::uint32_t kCertificateAlreadyThere = 0xE2000009;
// How long the caller waits before it looks for the agent once more.
inline constexpr std::uint32_t kKvAgentRetryMs = 2000;

// The agent's admin interface of the object published under `name`: 0, or
// the error of the connection or of the query.
[[nodiscard]] std::uint32_t ConnectKvAgent(const char* name, IAgentAdmin** out);
// ConnectKvAgent("KvAgent"); when that fails, a pause of 2 seconds on the
// clock and one more attempt, whose result counts.
[[nodiscard]] std::uint32_t LocateKvAgent(Ref<IAgentAdmin>* out, const ServiceClock& clock);
[[nodiscard]] std::uint32_t LocateKvAgent(Ref<IAgentAdmin>* out);

// The operations as their callers make them; 0 when done, else the agent's
// or the connection's code unchanged.
[[nodiscard]] std::uint32_t KvAgentBindAccount(IAgentAdmin* agent, std::string_view account,
                                               std::string_view user_dn);
[[nodiscard]] std::uint32_t KvAgentUnbindAccount(IAgentAdmin* agent, std::string_view account,
                                                 std::string_view user_dn);
// The certificate's DER under "auth" (index 0), "auth2", "auth3", ...; a
// certificate the agent holds already counts as registered (0).
[[nodiscard]] std::uint32_t KvAgentAddUser(IAgentAdmin* agent, std::span<const std::uint8_t> der,
                                           unsigned index);
[[nodiscard]] std::uint32_t KvAgentDeleteUser(IAgentAdmin* agent, std::string_view user_name);

} // namespace vesk::kvapi
