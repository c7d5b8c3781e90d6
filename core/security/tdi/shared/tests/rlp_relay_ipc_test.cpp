// The remote logon protocol between two machines, each a test root with its
// TDI helper (rlp_host_helper) and its stand-in driver (tdi_relay): the
// initiating machine's relay carries an application's connection over
// loopback to the accepting machine's relay. The initiator's credential is
// the soft EID named by the node, the acceptor takes no credential; veskgss
// runs the token protocol in both helpers. What each driver was sent and
// what reached it from its peer is read from the relays' records.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/security/tdi/rch_message.h"
#include "core/security/tdi/shared/tests/rlp_fixture.h"
#include "core/security/tdi/shared/tests/remote_device.h"
#include "core/security/tdi/tests/tdi_marker.h"
#include "core/security/tdi/tests/tdi_processes.h"
#include "testing/child_process.h"

namespace vesk::tdi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::testing::ChildProcess;

Bytes unhex(const std::string& s) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(std::uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// One line of a relay's record.
struct Recorded {
    std::string how; // "sent" by the helper, or "peer" from the other relay
    std::uint32_t function = 0;
    std::string data; // hex, or "<n> bytes" for the exported context
};

std::vector<Recorded> records(const fs::path& file, const std::string& how, std::uint32_t function) {
    std::vector<Recorded> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream s(line);
        Recorded r;
        std::uint32_t context = 0;
        s >> r.how >> r.function >> context;
        std::getline(s >> std::ws, r.data);
        if (r.how == how && r.function == function) out.push_back(r);
    }
    return out;
}

// An application of the initiating machine: a child that connects to the
// relay's socket and keeps the connection until the object goes.
class Application {
public:
    explicit Application(const fs::path& socket) {
        int p[2];
        if (::pipe(p) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[1]);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
            char c;
            (void)!::read(p[0], &c, 1);
            ::_exit(0);
        }
        ::close(p[0]);
        go_ = p[1];
    }
    ~Application() {
        if (go_ >= 0) ::close(go_);
        if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

class RlpConnectionAcrossProcessesTest : public RlpEidTest {
protected:
    void SetUp() override {
        RlpEidTest::SetUp();
        set_module(VESK_GSS_LIBRARY);
        // Every trace level of the helpers, into their log files.
        for (const char* module : {"*", "vesk"}) {
            vyx::CfgKey k = nullptr;
            ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Debug", module, vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                      vyx::CfgOk);
            vyx::CfgKeyPtr hold(k);
            const std::uint32_t all = 0xFFFFFFFFu;
            ASSERT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &all, 4), vyx::CfgOk);
        }
    }
    void TearDown() override {
        for (ChildProcess* host : {initiator_.get(), acceptor_.get()})
            if (host) {
                ::kill(host->pid(), SIGTERM);
                EXPECT_EQ(host->wait(120s), 0);
            }
        initiator_.reset();
        acceptor_.reset();
        relays_.clear();
        set_config(nullptr);
        RlpEidTest::TearDown();
    }

    // The accepting machine: a copy of the test's root as it is now (the
    // CA trusted, veskgss named, the same nodes), without its runtime folder
    // and logs; its relay and helper.
    void start_machines() {
        for (const auto& entry : fs::directory_iterator(root_.path())) {
            const std::string leaf = entry.path().filename().string();
            if (leaf != "run" && leaf != "log")
                fs::copy(entry.path(), peer_root_.path() / leaf, fs::copy_options::recursive);
        }
        const std::string peer_env = "VESK_ROOT=" + peer_root_.path().string();
        const fs::path port_file = scratch_ / "acceptor.port";
        relays_.push_back(std::make_unique<ChildProcess>(
            "/usr/bin/env", std::vector<std::string>{peer_env, testing::helper_path("tdi_relay"), "rlp-accept",
                                                     port_file.string(), acceptor_record_.string()}));
        acceptor_ = std::make_unique<ChildProcess>(
            "/usr/bin/env", std::vector<std::string>{peer_env, testing::helper_path("rlp_host_helper")});
        const std::string port = testing::wait_for_line(port_file, 60s);
        ASSERT_FALSE(port.empty());
        relays_.push_back(std::make_unique<ChildProcess>(
            "tdi_relay", std::vector<std::string>{"rlp-connect", app_socket_.string(), port,
                                                  initiator_record_.string()}));
        initiator_ = std::make_unique<ChildProcess>("rlp_host_helper");
        ASSERT_TRUE(eventually([&] { return fs::exists(app_socket_); }));
        ASSERT_TRUE(eventually([&] { return !marker().empty(); })) << helper_log(root_.path());
    }

    static std::string helper_log(const fs::path& root) { return read_file(root / "log" / "rlp_host_helper.log"); }

    bool recorded(const fs::path& file, const std::string& how, std::uint32_t function, std::size_t count = 1) {
        return eventually([&] { return records(file, how, function).size() >= count; }, 120s);
    }

    testing::TempDir peer_root_;
    const fs::path app_socket_ = scratch_ / "app.sock";
    const fs::path initiator_record_ = scratch_ / "initiator.record";
    const fs::path acceptor_record_ = scratch_ / "acceptor.record";
    std::vector<std::unique_ptr<ChildProcess>> relays_;
    std::unique_ptr<ChildProcess> initiator_, acceptor_;
};

TEST_F(RlpConnectionAcrossProcessesTest, BothDriversGetTheExportedContextAndACardRemovalReachesThePeer) {
    named("alice");
    node(kFlagRemoteCard, "alice");
    start_machines();
    Application app(app_socket_);
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(recorded(acceptor_record_, "sent", kFnRlpReady)) << helper_log(peer_root_.path());
    ASSERT_TRUE(recorded(initiator_record_, "sent", kFnRlpReady)) << helper_log(root_.path());
    for (const fs::path& file : {initiator_record_, acceptor_record_}) {
        const auto ready = records(file, "sent", kFnRlpReady);
        ASSERT_EQ(ready.size(), 1u) << file;
        EXPECT_GT(std::stoul(ready[0].data), 0u) << ready[0].data;
    }
    // The token protocol's three tokens, each sent by one helper reached
    // the other; the initiator's last came with its completion. Nobody
    // reported an error or dropped the connection.
    const auto data = [](const std::vector<Recorded>& r) {
        std::vector<std::string> out;
        for (const Recorded& x : r) out.push_back(x.data);
        return out;
    };
    EXPECT_EQ(records(initiator_record_, "sent", kFnRlpContinueToken).size(), 1u);
    EXPECT_EQ(records(initiator_record_, "sent", kFnRlpLastToken).size(), 1u);
    EXPECT_EQ(records(acceptor_record_, "sent", kFnRlpContinueToken).size(), 1u);
    for (std::uint32_t fn : {kFnRlpContinueToken, kFnRlpLastToken}) {
        EXPECT_EQ(data(records(initiator_record_, "sent", fn)), data(records(acceptor_record_, "peer", fn))) << fn;
        EXPECT_EQ(data(records(acceptor_record_, "sent", fn)), data(records(initiator_record_, "peer", fn))) << fn;
    }
    EXPECT_TRUE(records(acceptor_record_, "sent", kFnRlpErrorText).empty());
    EXPECT_TRUE(records(acceptor_record_, "sent", kFnDisconnect).empty());
    EXPECT_TRUE(records(initiator_record_, "sent", kFnDisconnect).empty());
    // Outgoing remote logon: the user's certificates went to the driver.
    ASSERT_TRUE(recorded(initiator_record_, "sent", kFnRlpCredential));

    // A card removal in the initiating machine: the card-out notice reaches
    // the accepting machine's driver.
    ASSERT_EQ(::kill(initiator_->pid(), SIGUSR1), 0);
    ASSERT_TRUE(recorded(acceptor_record_, "peer", kFnRchMessage)) << helper_log(root_.path());
    const auto notices = records(acceptor_record_, "peer", kFnRchMessage);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].data, hex(encode_rch_message(kRchVersion, kRchCardOut, "RmCrdIO")));
}

TEST_F(RlpConnectionAcrossProcessesTest, TheAcceptorsErrorTextForAnUntrustedCredentialReachesTheInitiatorsUser) {
    named_untrusted("mallory");
    node(0, "mallory");
    start_machines();
    const fs::path agent_out = scratch_ / "agent.out";
    ChildProcess agent("tdi_agent_helper", {agent_out.string()});
    ASSERT_EQ(testing::wait_for_line(agent_out, 60s), "registered 0");
    Application app(app_socket_);
    ASSERT_GT(app.pid(), 0);

    ASSERT_TRUE(recorded(acceptor_record_, "sent", kFnRlpErrorText)) << helper_log(peer_root_.path());
    const auto sent = records(acceptor_record_, "sent", kFnRlpErrorText);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes text = unhex(sent[0].data);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), 0);
    const std::string message(text.begin(), text.end() - 1);
    // veskgss formats no status texts: the fallback with the major status
    // of an untrusted certificate and the minor one.
    EXPECT_EQ(message.rfind("Unknown VESKGSS Error 000d0000.", 0), 0u) << message;
    EXPECT_TRUE(recorded(acceptor_record_, "sent", kFnDisconnect));
    EXPECT_TRUE(records(acceptor_record_, "sent", kFnRlpReady).empty());

    // The same bytes reached the initiating machine's driver, and the text
    // the initiator's user.
    ASSERT_TRUE(recorded(initiator_record_, "peer", kFnRlpErrorText));
    EXPECT_EQ(records(initiator_record_, "peer", kFnRlpErrorText)[0].data, sent[0].data);
    ASSERT_TRUE(eventually([&] { return read_file(agent_out).find("|" + message + "\n") != std::string::npos; }))
        << read_file(agent_out) << helper_log(root_.path());
    EXPECT_TRUE(records(initiator_record_, "sent", kFnRlpReady).empty());
}

} // namespace
} // namespace vesk::tdi::test
