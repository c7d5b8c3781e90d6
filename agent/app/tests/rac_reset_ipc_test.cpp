// The agent's request and reset threads with a real administration
// session against a scripted TLS server: the tray's reset ends the session
// at once, not after its 5000 ms wait.
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/app/agent.h"
#include "agent/app/threads.h"
#include "agent/rac/rac_session.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/registry_config.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/scripted_server.h"
#include "testing/temp_root.h"
#include "testing/tls_files.h"

namespace vesk::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void set_string(const char* sub, const char* name, const std::string& v) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", sub, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr key(raw);
    ASSERT_EQ(vyx::CfgSetValue(raw, name, vyx::CfgTypeString, 0, 0, v.c_str(), std::uint32_t(v.size() + 1)),
              vyx::CfgOk);
}

class EmptyTree final : public rac::CRacObject {
public:
    const rac::RacMember* get_member_table() const override {
        static const rac::RacMember table[] = {{nullptr, nullptr, nullptr, nullptr}};
        return table;
    }
};

// The session with the moment its run returned.
class TimedRac final : public COOBRac {
public:
    explicit TimedRac(std::atomic<Clock::rep>& ended) : ended_(ended) {}
    std::uint32_t run() override {
        inner_.HOST = HOST, inner_.PORT = PORT, inner_.LOCATION = LOCATION, inner_.COOKIE = COOKIE, inner_.OPT = OPT;
        const std::uint32_t rc = inner_.run();
        ended_ = Clock::now().time_since_epoch().count();
        return rc;
    }
    void stop() override { inner_.stop(); }

private:
    std::atomic<Clock::rep>& ended_;
    rac::RacSession inner_{nullptr, [](rac::IRacObject** out) {
                               *out = new EmptyTree;
                               return 0u;
                           }};
};

TEST(RacSessionReset, TheResetThreadEndsTheSessionWithoutWaitingOutThePoll) {
    testing::TempRoot root;
    const auto tls = root.path() / "tls";
    std::filesystem::create_directories(tls);
    std::string problem;
    ASSERT_TRUE(vesk::testing::make_server_certificates(tls, &problem)) << problem;
    set_string(nullptr, "CaFile", (tls / "ca.pem").string());
    set_string(nullptr, "Version", "4.2.1");
    set_string("AllowedServers", "lab", "127.0.0.1");
    set_string("AllowedAdminServers", "lab", "127.0.0.1");
    vesk::testing::ScriptedServer server(root.path(), (tls / "server.pem").string(), (tls / "server.key").string(),
                                         {{"<r><VersionCheck>OK</VersionCheck></r>"}}, {"<r><mode>idle</mode></r>"});
    ASSERT_NE(server.port(), 0);

    ui::ScriptedUiHost host({ui::step::expect_message_box("127.0.0.1 wants to administer your card", ui::kIdYes)});
    ui::set_current_host(&host);
    std::atomic<Clock::rep> ended{0};
    AgentState state;
    RecordingShell shell;
    Tray tray{shell, false, [&] { return state.rac_queued(); }};
    AgentHooks hooks;
    hooks.make_rac = [&] { return std::make_shared<TimedRac>(ended); };
    vyx::Fd monitor_wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    Workers workers{state, hooks, tray, monitor_wake.get()};
    {
        WorkerThread request(&OOBThread, &workers), reset(&hOOBResetThread, &workers);
        // Before the threads are joined, also when an assertion leaves early.
        struct StopOnExit {
            Workers& w;
            ~StopOnExit() { KvappSignalStop(w); }
        } stop_on_exit{workers};
        wRacData r;
        const std::string port = std::to_string(server.port());
        ASSERT_TRUE(set_field(r.HOST, u"127.0.0.1:" + std::u16string(port.begin(), port.end()) + u"/rac/start=c-77"));
        ASSERT_TRUE(take_request(state, std::to_string(kKindRac), std::string(reinterpret_cast<const char*>(&r), sizeof r)));
        host.serve(1); // the consent, handed over by the request thread
        // Until the first poll was answered, then the session waits 5000 ms.
        for (auto until = Clock::now() + 60s; server.requests().size() < 2 && Clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(server.requests().size(), 2u);
        const auto reset_at = Clock::now();
        request_reset(state);
        for (auto until = Clock::now() + 60s; ended == 0 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
        ASSERT_NE(ended.load(), 0);
        EXPECT_LT(Clock::time_point(Clock::duration(ended.load())) - reset_at, 1000ms);
    }
    ui::set_current_host(nullptr);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_EQ(server.requests().size(), 2u);
    for (const auto& q : server.requests()) EXPECT_EQ(q.cookie, "sessionID=c-77");
}

} // namespace
} // namespace vesk::agent
