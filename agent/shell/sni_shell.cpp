#include "agent/shell/agent_shell.h"

namespace vesk::agent {

std::unique_ptr<IAgentShell> make_sni_shell() { return nullptr; }

} // namespace vesk::agent
