// kvapp's main loop on the Qt host (offscreen), across processes: the
// agent answers hand-overs on its socket while a dialog that the request
// thread opened is up, since the socket is a notifier of the same loop.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "agent/app/agent.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/registry_config.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True once `pred` holds; the bound is for a busy machine, not a measure.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// The answer byte of the agent to these bytes on its socket; -1 for none.
int send_raw(const std::string& bytes) {
    vyx::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = agent_socket_path().string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -2;
    (void)::send(s.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(s.get(), SHUT_WR);
    char answer = 1;
    return ::recv(s.get(), &answer, 1, 0) == 1 ? answer : -1;
}

class AgentUiMainLoopTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the machine's server list is written as root";
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", "AllowedServers", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(raw);
        const std::string host = "srv.example";
        ASSERT_EQ(vyx::CfgSetValue(raw, "s0", vyx::CfgTypeString, 0, 0, host.c_str(), std::uint32_t(host.size() + 1)),
                  vyx::CfgOk);
        shell_log_ = root_.path() / "shell.log";
        ::setenv("KVAPP_TEST_SHELL", shell_log_.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    void TearDown() override {
        if (agent_) {
            std::ofstream(root_.path() / "close-dialog") << "go";
            ::kill(agent_->pid(), SIGTERM);
            EXPECT_TRUE(agent_->wait(60s).has_value());
        }
        ::unsetenv("KVAPP_TEST_SHELL");
        ::unsetenv("QT_QPA_PLATFORM");
    }
    std::string sessions() const { return slurp(root_.path() / "sessions.log"); }
    bool noted(const std::string& line) const {
        return eventually([&] { return sessions().find(line + "\n") != std::string::npos; });
    }
    fs::path shell_log_;
    std::unique_ptr<vesk::testing::ChildProcess> agent_;
};

TEST_F(AgentUiMainLoopTest, HandOversAreAnsweredWhileADialogIsOpen) {
    agent_ = std::make_unique<vesk::testing::ChildProcess>("kvapp_qt_agent_helper");
    ASSERT_TRUE(eventually([&] { return slurp(shell_log_).find("picture 5\n") != std::string::npos; }))
        << "the agent did not come up\n" << slurp(root_.path() / "log" / "kvapp_qt_agent_helper.log");
    wChallangeData r;
    ASSERT_TRUE(set_field(r.HOST, u"srv.example"));
    EXPECT_EQ(send_raw(handover_message(kKindChallenge, &r, sizeof r)), 0);
    ASSERT_TRUE(noted("dialog open")) << sessions();
    // The dialog is up on the agent's main thread; the socket is answered.
    EXPECT_EQ(send_raw("config-update\n"), 0);
    EXPECT_TRUE(noted("refresh")) << sessions();
    EXPECT_EQ(sessions().find("challenge done"), std::string::npos) << sessions();
    std::ofstream(root_.path() / "close-dialog") << "go";
    EXPECT_TRUE(noted("ended with 0")) << sessions();
    EXPECT_TRUE(noted("challenge done")) << sessions();
}

} // namespace
} // namespace vesk::agent
