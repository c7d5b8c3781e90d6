// The TDI helper across processes, in a root prepared by vesk-testroot: the
// host program runs VeskTdiHelpRun with the libssl engine against the
// stand-in driver, an agent program registers its logon helper (scripted
// backend) with the published UI service, an application's connection to
// a server that refuses it shows its error in the agent once within the
// repeat filter, an agent of another user is refused, the application's
// process is forgotten when it exits, and the stop removes the marker. A
// stop while the driver is not there yet ends the run with 0.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/os/registry_config.h"
#include "core/security/tdi/ui_service_interface.h"
#include "core/security/tdi/tests/tdi_marker.h"
#include "core/security/tdi/tests/tdi_processes.h"
#include "testing/as_nobody.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/contracts.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::testing::ChildProcess;
using vesk::tdi::test::eventually;
using vesk::tdi::test::marker;
using vesk::tdi::test::read_file;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class TdiHelperTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "these tests run as root, as CI does";
        share_root_with_every_user();
        int status = 0;
        const std::string out = vesk::testing::run_command(
            vesk::testing::shell_quote(vesk::testing::helper_path("vesk-testroot")) + " " +
                vesk::testing::shell_quote(root_.path().string()) + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << out;
        // Every trace level of the helper, into its log file.
        for (const char* module : {"*", "vesk"}) {
            vyx::CfgKey k = nullptr;
            ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Debug", module, vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                      vyx::CfgOk);
            vyx::CfgKeyPtr hold(k);
            const std::uint32_t all = 0xFFFFFFFFu;
            ASSERT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &all, 4), vyx::CfgOk);
        }
    }

    fs::path host_log() const { return root_.path() / "log" / "tdi_host_helper.log"; }
    bool host_traced(const std::string& what, std::chrono::seconds bound = 60s) {
        return eventually([&] { return read_file(host_log()).find(what) != std::string::npos; }, bound);
    }
};

// A TCP port on loopback that refuses connections while the socket lives.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~RefusingPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// An application: a child that connects to the relay `times` times, waits
// until the relay has closed each connection, and then waits for `go` to
// be written before it exits.
class Application {
public:
    Application(const fs::path& socket, int times) {
        int p[2];
        if (::pipe(p) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[1]);
            for (int i = 0; i < times; ++i) {
                int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
                char c;
                while (::read(fd, &c, 1) > 0) {
                }
                ::close(fd);
            }
            char go;
            (void)!::read(p[0], &go, 1);
            ::_exit(0);
        }
        ::close(p[0]);
        go_ = p[1];
    }
    ~Application() {
        finish();
    }
    void finish() {
        if (go_ >= 0) {
            (void)!::write(go_, "g", 1);
            ::close(go_);
            go_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

TEST_F(TdiHelperTest, AgentsRegisterErrorsReachTheirDisplayOnceAndTheStopRemovesTheMarker) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const fs::path app_socket = root_.path() / "app.sock";
    ChildProcess relay("tdi_relay", {app_socket.string(), std::to_string(refusing.port())});
    // The relay makes the driver's socket (runtime folder, named after the
    // device) last of all.
    ASSERT_TRUE(eventually([&] { return fs::exists(root_.path() / "run" / "tdi-QOTDI0-Service"); }));
    ChildProcess host("tdi_host_helper");
    ASSERT_TRUE(eventually([&] { return !marker().empty(); })) << read_file(host_log());
    EXPECT_EQ(marker(), "LogonHelper" + std::to_string(host.pid()));

    const fs::path agent_out = root_.path() / "agent.out";
    ChildProcess agent("tdi_agent_helper", {agent_out.string()});
    ASSERT_EQ(vesk::testing::wait_for_line(agent_out, 60s), "registered 0");

    // Another user's agent may not take the prompts of this session.
    const fs::path nobody_out = root_.path() / "nobody.out";
    const std::string agent_path = vesk::testing::helper_path("tdi_agent_helper");
    const int refused = vesk::testing::run_as_nobody([&] {
        ::execl(agent_path.c_str(), agent_path.c_str(), nobody_out.c_str(), nullptr);
        return 127;
    });
    EXPECT_EQ(refused, 1) << read_file(nobody_out);
    EXPECT_NE(read_file(host_log()).find("register_logonhelper: process"), std::string::npos);

    // Two connections of one application to a server that refuses them:
    // the same error twice within the filter's 3 s is shown once.
    Application app(app_socket, 2);
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(host_traced("Already displayed this message less than 3 seconds ago"));
    const std::string shown = read_file(agent_out);
    EXPECT_EQ(count(shown, "message "), 1u) << shown;
    EXPECT_NE(shown.find("Server closed connection."), std::string::npos) << shown;
    EXPECT_EQ(shown.find("unexpected"), std::string::npos) << shown;

    // The application's process is watched; once it ends it is forgotten.
    const std::string removed = "CProcMan::remove: Removing process (pid = " + std::to_string(app.pid()) + ",";
    const pid_t app_pid = app.pid();
    app.finish();
    EXPECT_TRUE(host_traced(removed)) << "pid " << app_pid;

    ::kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.wait(120s), 0);
    EXPECT_EQ(marker(), "");
    EXPECT_NE(read_file(host_log()).find("VESK: QOTDIHLP exiting"), std::string::npos);
}

TEST_F(TdiHelperTest, AStopWhileTheDriverIsMissingEndsTheRunWithZero) {
    ChildProcess host("tdi_host_helper");
    ASSERT_TRUE(host_traced("QOTDIHLP failed to open TDI device driver, wait 1 sec"));
    ::kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.wait(120s), 0);
    EXPECT_EQ(marker(), "");
}

TEST(UiServiceContractsTest, TheInterfaceMatchesItsRegisteredDescriptor) {
    vesk::testing::expect_contracts_match({
        {"IUiService", IUiService::iid, {
            VESK_SLOT(IUiService, register_logonhelper, "register_logonhelper"),
        }},
    });
}

} // namespace
} // namespace vesk
