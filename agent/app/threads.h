#pragma once
// Private to the agent: its worker threads and what they share.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/app/agent.h"
#include "agent/shell/tray.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/threads.h"

namespace vesk::agent {

// The watch of Software\Qorvel\Vesk\LogonHelper: the machine hive's change
// file under inotify, and the change counter and the key's string values as
// last seen. Made before the first registration, so that no change after
// it is missed.
class RegistryWatch {
public:
    RegistryWatch();
    int fd() const { return watch_.get(); }
    // After a wake-up: true when the key's values differ from the last seen.
    bool key_changed();

private:
    vyx::Fd watch_;
    std::uint64_t counter_ = 0;
    std::vector<std::pair<std::string, std::string>> values_;
};

struct Workers {
    AgentState& state;
    const AgentHooks& hooks;
    Tray& tray;
    int monitor_wake; // an eventfd: the monitor looks at its exit flag
    RegistryWatch* registry = nullptr; // the monitor's watch
};

std::uint32_t OOBThread(void* workers);
std::uint32_t hOOBResetThread(void* workers);
std::uint32_t RegLogonhelperMonitor(void* workers);

// A thread of ThCreate, joined when it goes.
class WorkerThread {
public:
    WorkerThread(vyx::ThThreadFunc fn, void* arg) { (void)vyx::ThCreate(&h_, fn, arg); }
    ~WorkerThread() {
        if (!h_) return;
        std::uint32_t code = 0;
        (void)vyx::ThJoin(h_, 0xFFFFFFFFu, &code);
        vyx::ThClose(h_);
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

private:
    vyx::ThHandle h_ = nullptr;
};

// KvappSignalStop: sets the exit flags, then wakes the three threads; a
// running administration session is stopped, so that the request thread
// can end.
void KvappSignalStop(Workers& workers);

// The tray menu's "Disconnect RAC Session": one reset for the reset thread.
void request_reset(AgentState& state);

} // namespace vesk::agent
