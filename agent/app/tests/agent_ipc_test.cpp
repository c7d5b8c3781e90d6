// The agent program across processes: the test agent (kvapp_agent_helper)
// runs in the test's VESK_ROOT; second starts are the real kvapp.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "agent/app/agent.h"
#include "core/security/tdi/ui_service_interface.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "testing/as_nobody.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::run_command;
using testing::shell_quote;

const std::string kBin = VESK_BIN_DIR;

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

void write_machine(const char* vendor, const char* product, const char* path, const char* name, std::uint32_t type,
                   const void* data, std::uint32_t size) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, vendor, product, path, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr key(raw);
    ASSERT_EQ(vyx::CfgSetValue(raw, name, type, 0, 0, data, size), vyx::CfgOk);
}
void write_string(const char* vendor, const char* product, const char* path, const char* name,
                  const std::string& value) {
    write_machine(vendor, product, path, name, vyx::CfgTypeString, value.c_str(), std::uint32_t(value.size() + 1));
}

// An agent's tray has come up once it shows its idle picture, after which
// it watches everything.
bool up(const std::string& shell_log) {
    return shell_log.find("picture 5\n") != std::string::npos || shell_log.find("picture 123\n") != std::string::npos;
}

class AgentTest : public testing::RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "these tests run as root";
        share_root_with_every_user();
        const std::uint32_t flags = 0xFF; // every level
        write_machine("Qorvel", "Debug", "*", "DebugFlags", vyx::CfgTypeDword, &flags, sizeof flags);
        // The servers of these tests.
        int n = 0;
        for (const char* host : {"srv.example", "first", "second", "admin", "solo", "after", "sound", "nobodys"})
            write_string("Brovanta", "Kelvaro", "AllowedServers", ("s" + std::to_string(n++)).c_str(), host);
        shell_log_ = root_.path() / "shell.log";
        ::setenv("KVAPP_TEST_SHELL", shell_log_.c_str(), 1);
    }
    void TearDown() override {
        if (agent_) {
            // A challenge double runs until this file is there.
            std::ofstream(root_.path() / "release-challenge") << "go";
            ::kill(agent_->pid(), SIGTERM);
            EXPECT_TRUE(agent_->wait(60s).has_value());
        }
        ::unsetenv("KVAPP_TEST_SHELL");
    }

    // The test agent, up once its tray shows the idle picture.
    void start_agent(const std::vector<std::string>& args = {}) {
        agent_ = std::make_unique<ChildProcess>("kvapp_agent_helper", args);
        ASSERT_TRUE(eventually([&] { return up(slurp(shell_log_)); })) << "the agent did not come up\n"
            << log();
    }
    // A second start of the real program: its exit code.
    static int kvapp(const std::string& args, std::string* out = nullptr) {
        int status = -1;
        const std::string text = run_command(shell_quote(kBin + "/kvapp") + " " + args + " 2>&1", &status);
        if (out) *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A start of the test agent that ends by itself: its exit code.
    static int kvapp_helper(const std::string& args, std::string* out = nullptr) {
        int status = -1;
        const std::string text =
            run_command(shell_quote(testing::helper_path("kvapp_agent_helper")) + " " + args + " 2>&1", &status);
        if (out) *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string log() const { return slurp(root_.path() / "log" / "kvapp_agent_helper.log"); }
    std::string sessions() const { return slurp(root_.path() / "sessions.log"); }
    bool logged(const std::string& line) const {
        return eventually([&] { return log().find(line) != std::string::npos; });
    }
    bool session_noted(const std::string& line) const {
        return eventually([&] { return sessions().find(line + "\n") != std::string::npos; });
    }

    // Sends raw bytes to the agent's socket as this process: the answer
    // byte, or -1 when none came.
    static int send_raw(const std::string& bytes, const fs::path& socket = agent_socket_path()) {
        vyx::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = socket.string();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -2;
        (void)::send(s.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(s.get(), SHUT_WR);
        char answer = 1;
        return ::recv(s.get(), &answer, 1, 0) == 1 ? answer : -1;
    }

    fs::path shell_log_;
    std::unique_ptr<ChildProcess> agent_;
};

class AgentStartTest : public AgentTest {};
class AgentIntakeTest : public AgentTest {};
class AgentThreadsMonitorTest : public AgentTest {};
class AgentShellDesktopTest : public AgentTest {};

std::string challenge_message(const std::u16string& host) {
    wChallangeData r;
    EXPECT_TRUE(set_field(r.HOST, host));
    return handover_message(kKindChallenge, &r, sizeof r);
}

TEST_F(AgentStartTest, RacUrlIsHandedToTheRunningAgent) {
    start_agent();
    std::string out;
    EXPECT_EQ(kvapp(shell_quote("com-brovanta-auth://rac://srv.example:8443/loc=ck&opt=fast"), &out), 0) << out;
    EXPECT_TRUE(session_noted("rac srv.example 8443 loc ck fast")) << sessions() << log();
    EXPECT_TRUE(logged("KVAPP:: OOB RAC handle was SET!\n"));
    EXPECT_NE(slurp(root_.path() / "log" / "kvapp.log").find("KVAPP: OOB SendMessage Succeded!\n"),
              std::string::npos);
}

TEST_F(AgentIntakeTest, RefusesASecondChallengeAndTakesARacBesideIt) {
    start_agent();
    EXPECT_EQ(kvapp(shell_quote("com-brovanta-auth://first/l=c&opt=o")), 0);
    ASSERT_TRUE(session_noted("challenge first 443 l c o")) << sessions() << log();
    EXPECT_EQ(kvapp(shell_quote("com-brovanta-auth://second")), 0);
    EXPECT_TRUE(logged("KVAPP:: g_lOobChallangeList: OOB is currently working, skipping this reuqest!\n"));
    EXPECT_EQ(kvapp(shell_quote("com-brovanta-auth://rac://admin")), 0);
    EXPECT_TRUE(logged("KVAPP:: OOB RAC handle was SET!\n"));
    std::ofstream(root_.path() / "release-challenge") << "go";
    EXPECT_TRUE(session_noted("challenge done"));
    EXPECT_TRUE(session_noted("rac admin 443 admin admin ")) << sessions();
    EXPECT_EQ(sessions().find("second"), std::string::npos);
}

TEST_F(AgentStartTest, WithAUrlAndNoAgentQueuesItAndBecomesTheAgent) {
    start_agent({"com-brovanta-auth://rac://solo&opt=x=1"});
    EXPECT_TRUE(session_noted("rac solo 443 solo solo x=1")) << sessions() << log();
}

TEST_F(AgentStartTest, AServerNotListedIsRefusedWithOneErrorBalloon) {
    std::string out;
    EXPECT_EQ(kvapp_helper(shell_quote("com-brovanta-auth://evil.example:8443/l=c&opt=x"), &out), 0) << out;
    EXPECT_EQ(slurp(shell_log_),
              "error Kelvaro|evil.example is not listed in Software\\Brovanta\\Kelvaro\\AllowedServers\n");
    EXPECT_FALSE(fs::exists(agent_socket_path())) << "no agent was started";
    // Handed straight to a running agent, it is refused there the same way.
    start_agent();
    wRacData r;
    ASSERT_TRUE(set_field(r.HOST, u"other.example"));
    EXPECT_EQ(send_raw(handover_message(kKindRac, &r, sizeof r)), 0);
    EXPECT_TRUE(eventually([&] {
        return slurp(shell_log_).find(
                   "error Kelvaro|other.example is not listed in Software\\Brovanta\\Kelvaro\\AllowedServers\n") !=
               std::string::npos;
    }));
    EXPECT_EQ(sessions(), "");
}

TEST_F(AgentStartTest, WithoutArgumentsOpensTheControlPanel) {
    const fs::path marker = root_.path() / "panel.started";
    const fs::path panel = root_.path() / "panel";
    std::ofstream(panel) << "#!/bin/sh\necho opened > " << shell_quote(marker.string()) << "\n";
    fs::permissions(panel, fs::perms(0755));
    write_string("Brovanta", "Kelvaro", nullptr, "ControlPanel", panel.string());
    start_agent();
    std::string out;
    EXPECT_EQ(kvapp("", &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return slurp(marker) == "opened\n"; }));
}

TEST_F(AgentStartTest, InstallEidNeedsAFileAndADisplay) {
    std::string out;
    EXPECT_EQ(kvapp("InstallEID", &out), 1) << out;
    // The wizard runs in this start only: with no display it cannot be shown.
    int status = -1;
    out = run_command("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + shell_quote(kBin + "/kvapp") +
                          " installeid " + shell_quote((root_.path() / "x.p12").string()) + " 2>&1",
                      &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_NE(out.find("InstallEID needs a display"), std::string::npos) << out;
    // A field that does not fit ends the start with 0 and nothing else.
    EXPECT_EQ(kvapp(shell_quote("com-brovanta-auth://" + std::string(768, 'h')), &out), 0) << out;
    EXPECT_FALSE(fs::exists(agent_socket_path()));
}

TEST_F(AgentStartTest, RunsTheInstallerOnceAndGoesOnWithoutIt) {
    const fs::path args = root_.path() / "veskrun.args";
    const fs::path veskrun = root_.path() / "veskrun";
    std::ofstream(veskrun) << "#!/bin/sh\necho \"$@\" >> " << shell_quote(args.string()) << "\n";
    fs::permissions(veskrun, fs::perms(0755));
    start_agent();
    ASSERT_TRUE(eventually([&] { return !slurp(args).empty(); }));
    const std::string line = slurp(args);
    EXPECT_EQ(line.substr(0, 1), "/") << line;
    EXPECT_NE(line.find("libvesk.so Install\n"), std::string::npos) << line;
    ::kill(agent_->pid(), SIGTERM);
    EXPECT_EQ(agent_->wait(60s), 0);
    EXPECT_FALSE(fs::exists(agent_socket_path())) << "the socket went with the agent";
    // Without the installer program the agent runs all the same.
    fs::remove(veskrun);
    fs::remove(shell_log_);
    start_agent();
    EXPECT_TRUE(logged("cannot be started"));
    EXPECT_EQ(kvapp(shell_quote("com-brovanta-auth://rac://after")), 0);
    EXPECT_TRUE(session_noted("rac after 443 after after "));
}

TEST_F(AgentIntakeTest, RefusesOtherUsersAndBrokenMessages) {
    start_agent();
    // The folder keeps other users out; opened up, the agent's own check
    // still refuses them.
    const fs::path socket = agent_socket_path();
    fs::permissions(socket.parent_path(), fs::perms(0711));
    fs::permissions(socket, fs::perms(0666));
    const std::string valid = challenge_message(u"nobodys");
    EXPECT_EQ(testing::run_as_nobody([&] { return send_raw(valid, socket) == -1 ? 0 : 1; }), 0);
    EXPECT_TRUE(logged("KVAPP: hand-over from uid 65534 refused\n"));

    wChallangeData open_field;
    for (auto& unit : open_field.OPT) unit = u'x';
    struct Case {
        const char* what;
        std::string bytes;
        const char* trace;
    };
    const Case cases[] = {
        {"short", "1337\n" + std::string(100, 'a'), "KVAPP:: hand-over of 100 bytes for a record of 4608 refused\n"},
        {"rac size for a challenge", "1337\n" + std::string(3072, '\0'), "of 3072 bytes for a record of 4608"},
        {"overlong", "1337\n" + std::string(6000, 'a'), "KVAPP: hand-over longer than any record, refused\n"},
        {"unterminated", handover_message(kKindChallenge, &open_field, sizeof open_field),
         "hand-over field does not end within 768 units"},
        {"no kind", std::string(20, 'k'), "KVAPP: hand-over without a kind, refused\n"},
        {"unknown kind", "1400\n" + std::string(3072, '\0'), "KVAPP:: hand-over of unknown kind refused\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)send_raw(c.bytes);
        EXPECT_TRUE(logged(c.trace));
    }
    EXPECT_EQ(sessions(), "");
    // The agent goes on taking sound requests and configuration updates.
    EXPECT_EQ(send_raw(challenge_message(u"sound")), 0);
    EXPECT_TRUE(session_noted("challenge sound 443 sound sound "));
    EXPECT_EQ(send_raw("config-update\n"), 0);
    EXPECT_TRUE(session_noted("refresh"));
}

TEST_F(AgentStartTest, StopsOnlyOnAStopFileThatRootOwns) {
    start_agent();
    // A second agent of another user, in the same machine folders.
    const fs::path nobody = root_.path() / "nobody";
    fs::create_directories(nobody);
    fs::permissions(nobody, fs::perms(0777));
    const std::string nobody_shell = (nobody / "shell.log").string();
    ChildProcess other("/usr/bin/setpriv",
                       {"--reuid=65534", "--regid=65534", "--clear-groups", "env", "KVAPP_TEST_SHELL=" + nobody_shell,
                        testing::helper_path("kvapp_agent_helper")});
    ASSERT_TRUE(eventually([&] { return up(slurp(nobody_shell)); }))
        << "the other user's agent did not come up";
    const fs::path stop = agent_stop_path();
    const fs::path made = root_.path() / "stop.tmp";
    std::ofstream(made) << "";
    ASSERT_EQ(::chown(made.c_str(), 65534, 65534), 0);
    fs::rename(made, stop);
    EXPECT_TRUE(logged("KVAPP: kvapp.stop of uid 65534 is not root's: ignored\n"));
    EXPECT_EQ(::kill(agent_->pid(), 0), 0);
    EXPECT_EQ(::kill(other.pid(), 0), 0);
    ASSERT_EQ(::chown(stop.c_str(), 0, 0), 0);
    EXPECT_EQ(agent_->wait(60s), 0);
    EXPECT_EQ(other.wait(60s), 0);
    agent_.reset();
}

// The test's user-interface service: notes the logon helpers it is given.
class TestUiService final : public IUiService, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IUiService>(this, id, out);
    }
    std::uint32_t register_logonhelper(IUiLogonHelper* helper) override {
        std::lock_guard g(lock_);
        if (helper) ++registered_;
        return 0;
    }
    int registered() {
        std::lock_guard g(lock_);
        return registered_;
    }

private:
    ~TestUiService() override = default;
    std::mutex lock_;
    int registered_ = 0;
};

TEST_F(AgentThreadsMonitorTest, RegisterWithANewLogonHelperService) {
    ASSERT_EQ(VeskInitialize(0), 0u);
    scom_bind_interface<IUiLogonHelper>();
    {
        sComMember<TestUiService> service = sComMember<TestUiService>::adopt(new TestUiService);
        ASSERT_EQ(sComPublish("KvappTestUiService", kSComScopeMachine, &IUiService::iid, service.get()), 0u);
        start_agent();
        ASSERT_TRUE(logged("Monitoring the registry for qotdihlp publishing.\n"));
        EXPECT_EQ(service->registered(), 0);
        write_string("Qorvel", "Vesk", "LogonHelper", "test", "KvappTestUiService");
        EXPECT_TRUE(eventually([&] { return service->registered() == 1; })) << log();
        (void)sComUnpublish("KvappTestUiService", service.get());
        ::kill(agent_->pid(), SIGTERM);
        EXPECT_EQ(agent_->wait(60s), 0);
        agent_.reset();
    }
    VeskShutdown();
}

TEST_F(AgentShellDesktopTest, DesktopFilesAreValidAndHandleTheScheme) {
    const std::string src = kBin; // as the build ships them
    for (const char* file : {"kvapp.desktop", "kvapp-url.desktop"}) {
        int status = -1;
        const std::string out = run_command("desktop-file-validate " + shell_quote(src + "/" + file) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << file << ": " << out;
        EXPECT_EQ(out, "") << file;
    }
    const fs::path data = root_.path() / "xdg-data", config = root_.path() / "xdg-config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::copy_file(src + "/kvapp-url.desktop", data / "applications" / "kvapp-url.desktop");
    const std::string env = "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION XDG_DATA_HOME=" +
                            shell_quote(data.string()) + " XDG_CONFIG_HOME=" + shell_quote(config.string()) + " ";
    int status = -1;
    std::string out = run_command(env + "xdg-mime default kvapp-url.desktop x-scheme-handler/com-brovanta-auth 2>&1",
                                  &status);
    EXPECT_EQ(status, 0) << out;
    out = run_command(env + "xdg-mime query default x-scheme-handler/com-brovanta-auth 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "kvapp-url.desktop\n");
}

} // namespace
} // namespace vesk::agent

namespace vesk::agent {
namespace {

// A session bus of the test's own with python-dbusmock's StatusNotifierWatcher
// and notification daemon on it; the agent finds it through
// DBUS_SESSION_BUS_ADDRESS and uses its StatusNotifierItem shell.
class AgentShellBusTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        if (HasFatalFailure()) return;
        ::unsetenv("KVAPP_TEST_SHELL");
        const fs::path socket = root_.path() / "session_bus_socket";
        const fs::path conf = root_.path() / "session-bus.conf";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:path="
                            << socket.string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                               "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                               "</policy></busconfig>\n";
        bus_ = std::make_unique<ChildProcess>("/usr/bin/dbus-daemon",
                                              std::vector<std::string>{"--nofork", "--config-file=" + conf.string()});
        address_ = "unix:path=" + socket.string();
        ASSERT_TRUE(eventually([&] { return fs::exists(socket); })) << "no private bus";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        // The watcher as a dbusmock template of the test: its one method.
        watcher_template_ = root_.path() / "sni_watcher.py";
        std::ofstream(watcher_template_) << "BUS_NAME = 'org.kde.StatusNotifierWatcher'\n"
                                            "MAIN_OBJ = '/StatusNotifierWatcher'\n"
                                            "MAIN_IFACE = 'org.kde.StatusNotifierWatcher'\n"
                                            "SYSTEM_BUS = False\n"
                                            "def load(mock, parameters):\n"
                                            "    mock.AddMethod(MAIN_IFACE, 'RegisterStatusNotifierItem', 's', '', '')\n";
        start_watcher();
        notifications_ = std::make_unique<ChildProcess>(
            "/usr/bin/python3", std::vector<std::string>{"-m", "dbusmock", "--template", "notification_daemon"});
        ASSERT_TRUE(eventually([&] { return calls_status("org.freedesktop.Notifications",
                                                         "/org/freedesktop/Notifications") == 0; }))
            << "the notification daemon mock did not come";
    }
    void TearDown() override {
        AgentTest::TearDown();
        notifications_.reset();
        watcher_.reset();
        bus_.reset();
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    void start_watcher() {
        watcher_ = std::make_unique<ChildProcess>(
            "/usr/bin/python3", std::vector<std::string>{"-m", "dbusmock", "--template", watcher_template_.string()});
        ASSERT_TRUE(eventually([&] { return calls_status("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher") == 0; }))
            << "the watcher mock did not come";
    }
    std::string busctl(const std::string& args, int* status = nullptr) const {
        return run_command("busctl --address=" + shell_quote(address_) + " " + args + " 2>&1", status);
    }
    int calls_status(const std::string& service, const std::string& path) const {
        int status = -1;
        (void)busctl("call " + service + " " + path + " org.freedesktop.DBus.Mock GetCalls", &status);
        return status;
    }
    std::string watcher_calls() const {
        return busctl("call org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Mock GetCalls");
    }
    std::string notification_calls() const {
        return busctl(
            "call org.freedesktop.Notifications /org/freedesktop/Notifications org.freedesktop.DBus.Mock GetCalls");
    }
    std::string item_name() const { return "org.kde.StatusNotifierItem-" + std::to_string(agent_->pid()) + "-1"; }
    bool registered() const {
        return eventually([&] { return watcher_calls().find("\"" + item_name() + "\"") != std::string::npos; });
    }
    void start_bus_agent(const std::vector<std::string>& args = {}) {
        agent_ = std::make_unique<ChildProcess>("kvapp_agent_helper", args);
        ASSERT_TRUE(registered()) << watcher_calls() << log();
        ASSERT_TRUE(logged("Monitoring the registry for qotdihlp publishing.\n"));
    }
    void stop_agent() {
        ::kill(agent_->pid(), SIGTERM);
        EXPECT_EQ(agent_->wait(60s), 0);
        agent_.reset();
    }

    std::string address_;
    fs::path watcher_template_;
    std::unique_ptr<ChildProcess> bus_, watcher_, notifications_;
};

TEST_F(AgentShellBusTest, RegistersWithTheWatcherAndAgainWhenItComesBack) {
    start_bus_agent();
    const std::string menu = busctl("call " + item_name() + " /MenuBar com.canonical.dbusmenu GetLayout iias 0 10 0");
    for (const char* label : {"\"Kelvaro Config...\"", "\"Disconnect RAC Session\"", "\"Close\""})
        EXPECT_NE(menu.find(label), std::string::npos) << menu;
    EXPECT_NE(busctl("get-property " + item_name() + " /StatusNotifierItem org.kde.StatusNotifierItem IconName")
                  .find("\"kvapp-idle\""),
              std::string::npos);
    EXPECT_NE(busctl("get-property " + item_name() + " /StatusNotifierItem org.kde.StatusNotifierItem ToolTip")
                  .find("\"Kelvaro\""),
              std::string::npos);
    watcher_.reset(); // the desktop's tray goes
    start_watcher();
    EXPECT_TRUE(registered()) << watcher_calls();
}

TEST_F(AgentShellBusTest, InfoBalloonsFollowDisableInfoBubbleAndErrorOnesAlwaysArrive) {
    for (std::uint32_t disable : {0u, 1u}) {
        SCOPED_TRACE(disable);
        write_machine("Brovanta", "Kelvaro", nullptr, "DisableInfoBubble", vyx::CfgTypeDword, &disable,
                      sizeof disable);
        (void)busctl("call org.freedesktop.Notifications /org/freedesktop/Notifications org.freedesktop.DBus.Mock "
                     "ClearCalls");
        start_bus_agent();
        wRacData r;
        ASSERT_TRUE(set_field(r.HOST, u"unlisted.example"));
        EXPECT_EQ(send_raw(handover_message(kKindRac, &r, sizeof r)), 0);
        const std::string error =
            "s \"Kelvaro\" s \"unlisted.example is not listed in Software\\\\Brovanta\\\\Kelvaro\\\\AllowedServers\"";
        EXPECT_TRUE(eventually([&] { return notification_calls().find(error) != std::string::npos; }))
            << notification_calls();
        EXPECT_EQ(notification_calls().find("s \"Kelvaro\" s \"Starting...\"") != std::string::npos, disable == 0)
            << notification_calls();
        stop_agent();
    }
}

TEST_F(AgentShellBusTest, TheMenusDisconnectStopsTheRunningRacSessionAndCloseEndsTheAgent) {
    start_bus_agent({"com-brovanta-auth://rac://solo"});
    ASSERT_TRUE(session_noted("rac solo 443 solo solo ")) << sessions();
    int status = -1;
    const std::string out =
        busctl("call " + item_name() + " /MenuBar com.canonical.dbusmenu Event isvu 40005 clicked s \"\" 0", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(session_noted("rac stop")) << sessions();
    EXPECT_TRUE(logged("hOOBResetThread:: g_hOobResetEvent DONE!\n"));
    // Close ends the agent, its reset thread included.
    (void)busctl("call " + item_name() + " /MenuBar com.canonical.dbusmenu Event isvu 40003 clicked s \"\" 0", &status);
    EXPECT_EQ(agent_->wait(60s), 0);
    agent_.reset();
    EXPECT_TRUE(logged("hOOBResetThread: Thread is exiting!\n"));
    EXPECT_FALSE(fs::exists(agent_stop_path())) << "Close stops no other agent";
}

} // namespace
} // namespace vesk::agent
