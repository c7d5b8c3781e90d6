// kvapp: the agent of a user session (see agent/app/agent.h). The challenge
// and remote administration sessions are not part of this build yet: their
// requests are taken, traced and answered with E_NOT_IMPLEMENTED.
#include "agent/app/agent.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace {

using namespace vesk::agent;

class PendingChallenge final : public COOBChallange {
public:
    std::uint32_t run() override {
        VESK_TRACE(TRC_ERROR, "KVAPP: the challenge session is not built yet\n");
        return vesk::E_NOT_IMPLEMENTED;
    }
};

class PendingRac final : public COOBRac {
public:
    std::uint32_t run() override {
        VESK_TRACE(TRC_ERROR, "KVAPP: the remote administration session is not built yet\n");
        return vesk::E_NOT_IMPLEMENTED;
    }
    void stop() override {}
};

} // namespace

int main(int argc, char** argv) {
    AgentHooks hooks;
    hooks.make_challenge = [] { return std::make_unique<PendingChallenge>(); };
    hooks.make_rac = [] { return std::make_shared<PendingRac>(); };
    return run_agent(argc, argv, hooks);
}
