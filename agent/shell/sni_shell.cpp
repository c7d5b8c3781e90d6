#include "agent/shell/agent_shell.h"

namespace vesk::agent {

std::unique_ptr<IAgentShell> make_sni_shell() { return nullptr; }
std::unique_ptr<IAgentShell> make_notification_shell() { return nullptr; }

} // namespace vesk::agent
