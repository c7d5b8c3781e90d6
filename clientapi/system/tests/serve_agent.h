#pragma once
// The main of the agent stand-ins the tests run: publishes `Agent` as
// "KvAgent" in the machine scope, then writes "ready" to the ready file
// (argv[1]) and serves until SIGTERM.
#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "clientapi/system/agent.h"
#include "core/runtime/startup/startup.h"

namespace vesk {

template <class Agent>
int serve_agent(int argc, char** argv) {
    if (argc < 2) return 64;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (VeskInitialize(0)) return 1;
    register_agent_interfaces();
    auto agent = Ref<Agent>::adopt(new Agent());
    IBase* object = static_cast<IAgentAdmin*>(agent.get());
    if (sComPublish(kvapi::kKvAgentName, kSComScopeMachine, &IAgentAdmin::iid, object)) return 2;
    if (FILE* f = std::fopen(argv[1], "w")) {
        std::fputs("ready\n", f);
        std::fclose(f);
    }
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    (void)sComUnpublish(kvapi::kKvAgentName, object);
    agent.reset();
    VeskShutdown();
    return 0;
}

} // namespace vesk
