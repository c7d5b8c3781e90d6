#pragma once
// The session manager of the build as a child process of a test (test code
// only), in the test's VESK_ROOT: started, waited for until it has published
// its object in the machine hive, and stopped with SIGTERM.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/card/manager/session_manager.h"
#include "core/runtime/os/registry_config.h"
#include "testing/child_process.h"

namespace vesk::testing {

// Whether the session manager's object reference is in the machine hive.
inline bool session_manager_published() {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "sCom", "Objects", 0) != vyx::CfgOk) return false;
    vyx::CfgKeyPtr key(raw);
    std::uint32_t type = 0, size = 0;
    return vyx::CfgQueryValue(raw, kSessionManagerName, &type, nullptr, &size) == vyx::CfgOk && size == 20;
}

// <bin_dir>/vesksm, once it has published itself (a test failure when it
// did not within 20 s).
inline void start_session_manager(const std::string& bin_dir, std::unique_ptr<ChildProcess>& out) {
    using namespace std::chrono_literals;
    out = std::make_unique<ChildProcess>(bin_dir + "/vesksm");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!session_manager_published()) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "vesksm did not publish its object";
        std::this_thread::sleep_for(20ms);
    }
}

inline void stop_session_manager(std::unique_ptr<ChildProcess>& process) {
    if (!process) return;
    ::kill(process->pid(), SIGTERM);
    EXPECT_TRUE(process->wait(std::chrono::seconds(20)).has_value());
    process.reset();
}

} // namespace vesk::testing
