// The intake and the worker threads in one process, with session doubles
// and the recording shell.
#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/app/agent.h"
#include "agent/app/threads.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/registry_config.h"
#include "testing/temp_root.h"

namespace vesk::agent {
namespace {

using namespace std::chrono_literals;

// What the session doubles did, in order.
class Recorder {
public:
    void note(const std::string& line) {
        std::lock_guard g(lock_);
        lines_.push_back(line);
        wake_.notify_all();
    }
    // True once `line` was noted (the bound is for a busy machine).
    bool wait_for(const std::string& line) {
        std::unique_lock g(lock_);
        return wake_.wait_for(g, 60s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }
    std::size_t count(const std::string& prefix) {
        std::lock_guard g(lock_);
        return std::size_t(std::count_if(lines_.begin(), lines_.end(),
                                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::string> lines_;
};

template <class Session>
std::string describe(const char* kind, const Session& s) {
    return std::string(kind) + " " + narrow(s.HOST) + " " + std::to_string(s.PORT) + " " + narrow(s.LOCATION) + " " +
           narrow(s.COOKIE) + " " + narrow(s.OPT);
}

class TestChallenge final : public COOBChallange {
public:
    explicit TestChallenge(Recorder& r) : r_(r) {}
    std::uint32_t run() override {
        r_.note(describe("challenge", *this));
        return 3;
    }

private:
    Recorder& r_;
};

// Runs until `wait` returns.
class WaitingChallenge final : public COOBChallange {
public:
    WaitingChallenge(Recorder& r, std::function<void()> wait) : r_(r), wait_(std::move(wait)) {}
    std::uint32_t run() override {
        r_.note("challenge waiting");
        wait_();
        r_.note("challenge ended");
        return 1;
    }

private:
    Recorder& r_;
    std::function<void()> wait_;
};

// Runs until stopped.
class TestRac final : public COOBRac {
public:
    explicit TestRac(Recorder& r) : r_(r) {}
    ~TestRac() override { r_.note("rac deleted"); }
    std::uint32_t run() override {
        r_.note(describe("rac", *this));
        std::unique_lock g(lock_);
        wake_.wait(g, [&] { return stopped_; });
        return 7;
    }
    void stop() override {
        {
            std::lock_guard g(lock_);
            stopped_ = true;
        }
        wake_.notify_all();
        r_.note("rac stop");
    }

private:
    Recorder& r_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

std::string challenge_bytes(const std::u16string& host, const std::u16string& opt, const std::u16string& other) {
    wChallangeData r;
    EXPECT_TRUE(set_field(r.HOST, host) && set_field(r.OPT, opt) && set_field(r.OTHER, other));
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}
std::string rac_bytes(const std::u16string& host, const std::u16string& opt) {
    wRacData r;
    EXPECT_TRUE(set_field(r.HOST, host) && set_field(r.OPT, opt));
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

const std::string kChallenge = std::to_string(kKindChallenge), kRac = std::to_string(kKindRac);

// The machine's allow-list of request servers.
void allow(const std::vector<std::string>& hosts) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", "AllowedServers", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr key(raw);
    for (std::size_t i = 0; i < hosts.size(); ++i)
        ASSERT_EQ(vyx::CfgSetValue(raw, ("server" + std::to_string(i)).c_str(), vyx::CfgTypeString, 0, 0,
                                   hosts[i].c_str(), std::uint32_t(hosts[i].size() + 1)),
                  vyx::CfgOk);
}
const std::vector<std::string> kTestServers = {"h", "a", "b", "c", "d", "host", "srv"};

TEST(AgentIntake, RecordsAreCheckedBeforeTheyAreQueued) {
    testing::TempRoot root;
    allow(kTestServers);
    std::string unterminated = challenge_bytes(u"h", u"", u"");
    std::memset(unterminated.data() + 1536, 'x', 1536); // OPT without its NUL
    struct Case {
        const char* what;
        std::string kind, bytes;
        bool taken;
    };
    const Case cases[] = {
        {"challenge", kChallenge, challenge_bytes(u"h:1/l=c", u"opt", u"o"), true},
        {"short", kChallenge, challenge_bytes(u"h", u"", u"").substr(0, 4607), false},
        {"long", kChallenge, challenge_bytes(u"h", u"", u"") + "x", false},
        {"a rac record as a challenge", kChallenge, rac_bytes(u"h", u""), false},
        {"unterminated field", kChallenge, unterminated, false},
        {"unknown kind", "1339", rac_bytes(u"h", u""), false},
        {"rac", kRac, rac_bytes(u"h", u"opt"), true},
        {"rac short", kRac, rac_bytes(u"h", u"").substr(1), false},
        {"challenge to a server not listed", kChallenge, challenge_bytes(u"evil:443/l=c", u"", u""), false},
        {"rac to a server not listed", kRac, rac_bytes(u"hh", u""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AgentState state;
        EXPECT_EQ(take_request(state, c.kind, c.bytes), c.taken);
        EXPECT_EQ(state.g_lOobChallangeList.size() + state.g_lOobRacList.size(), c.taken ? 1u : 0u);
    }
}

TEST(AgentIntake, TheAllowListAdmitsHostsAndSubdomains) {
    struct Case {
        std::u16string host;
        std::vector<std::string> list;
        bool admitted;
    };
    const Case cases[] = {
        {u"idp.example.org", {"idp.example.org"}, true},
        {u"IDP.Example.org", {"idp.example.ORG"}, true},
        {u"idp.example.org", {}, false},
        {u"idp.example.org", {"example.org"}, false},
        {u"idp.example.org", {"*.example.org"}, true},
        {u"a.b.example.org", {"*.example.org"}, true},
        {u"example.org", {"*.example.org"}, false},
        {u"badexample.org", {"*.example.org"}, false},
        {u"idp.example.org", {"*"}, false},
        {u"idp.example.org", {"*."}, false},
        {u"", {""}, false},
        {u"other", {"one", "other"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.host));
        EXPECT_EQ(host_allowed(c.host, c.list), c.admitted);
    }
}

TEST(AgentIntake, OneRequestOfEachKindAtATime) {
    testing::TempRoot root;
    allow(kTestServers);
    AgentState state;
    EXPECT_TRUE(take_request(state, kChallenge, challenge_bytes(u"a", u"", u"")));
    EXPECT_FALSE(take_request(state, kChallenge, challenge_bytes(u"b", u"", u"")));
    EXPECT_TRUE(take_request(state, kRac, rac_bytes(u"c", u"")));
    EXPECT_FALSE(take_request(state, kRac, rac_bytes(u"d", u"")));
    ASSERT_EQ(state.g_lOobChallangeList.size(), 1u);
    EXPECT_EQ(narrow(*field_text(state.g_lOobChallangeList.front()->HOST)), "a");
    ASSERT_EQ(state.g_lOobRacList.size(), 1u);
    EXPECT_EQ(narrow(*field_text(state.g_lOobRacList.front()->HOST)), "c");
}

class AgentThreadsTest : public ::testing::Test {
protected:
    AgentThreadsTest() {
        hooks_.make_challenge = [this] { return std::make_unique<TestChallenge>(recorder_); };
        hooks_.make_rac = [this] { return std::make_shared<TestRac>(recorder_); };
    }
    void SetUp() override {
        allow(kTestServers);
        request_ = std::make_unique<WorkerThread>(&OOBThread, &workers_);
        reset_ = std::make_unique<WorkerThread>(&hOOBResetThread, &workers_);
    }
    void TearDown() override { stop(); }
    void stop() {
        KvappSignalStop(workers_);
        request_.reset();
        reset_.reset();
    }
    bool idle() {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            {
                std::lock_guard g(state_.lock);
                if (state_.g_lOobChallangeList.empty() && state_.g_lOobRacList.empty() && state_.resets == 0)
                    return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testing::TempRoot root_;
    Recorder recorder_;
    AgentState state_;
    RecordingShell shell_;
    Tray tray_{shell_, false, [this] { return state_.rac_queued(); }};
    AgentHooks hooks_;
    vyx::Fd monitor_wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    Workers workers_{state_, hooks_, tray_, monitor_wake_.get()};
    std::unique_ptr<WorkerThread> request_, reset_;
};

TEST_F(AgentThreadsTest, AChallengeRunsWithTheFieldsOfItsRecord) {
    ASSERT_TRUE(take_request(state_, kChallenge, challenge_bytes(u"host:8443/path=value", u"opt=x", u"c")));
    EXPECT_TRUE(recorder_.wait_for("challenge host 8443 path value x"));
    EXPECT_TRUE(idle());
}

// Each request is handed in as soon as the previous one is taken: none is
// left behind while the request thread finishes the one before.
TEST_F(AgentThreadsTest, RequestsQueuedAsThePreviousEndsAreAllRun) {
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i) {
        const std::string bytes = challenge_bytes(u"h/" + std::u16string(1, char16_t(u'a' + i % 26)), u"", u"");
        for (auto until = std::chrono::steady_clock::now() + 60s;
             !take_request(state_, kChallenge, bytes) && std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
    }
    EXPECT_TRUE(idle());
    EXPECT_EQ(recorder_.count("challenge "), std::size_t(kRequests));
}

TEST_F(AgentThreadsTest, ARacSessionShowsItsPicturesAndEndsOnReset) {
    ASSERT_TRUE(take_request(state_, kRac, rac_bytes(u"srv/loc=ck", u"opt")));
    ASSERT_TRUE(recorder_.wait_for("rac srv 443 loc ck opt"));
    // While it runs the animation uses the administration frames.
    tray_.show_balloon("busy", "Kelvaro", false, true);
    tray_.animation_step();
    request_reset(state_);
    EXPECT_TRUE(recorder_.wait_for("rac stop"));
    EXPECT_TRUE(recorder_.wait_for("rac deleted"));
    EXPECT_TRUE(idle());
    const std::vector<int> expected = {138, 139, 140, 141, 123, 125, 142, 143, 144, 145, 105};
    EXPECT_EQ(shell_.take_pictures(), expected);
}

TEST_F(AgentThreadsTest, AResetWithoutARunningSessionOnlyResets) {
    request_reset(state_);
    EXPECT_TRUE(idle());
    EXPECT_EQ(recorder_.count("rac stop"), 0u);
}

// The agent's stop is told to the sessions, so that a challenge session
// waiting between its polls ends and the request thread can be joined.
TEST_F(AgentThreadsTest, CloseEndsTheWaitOfARunningChallenge) {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    hooks_.stop_sessions = [&] {
        {
            std::lock_guard g(m);
            stopped = true;
        }
        cv.notify_all();
    };
    hooks_.make_challenge = [&] {
        return std::make_unique<WaitingChallenge>(recorder_, [&] {
            std::unique_lock g(m);
            cv.wait(g, [&] { return stopped; });
        });
    };
    ASSERT_TRUE(take_request(state_, kChallenge, challenge_bytes(u"host/path", u"", u"")));
    ASSERT_TRUE(recorder_.wait_for("challenge waiting"));
    stop(); // joins both threads
    EXPECT_EQ(recorder_.count("challenge ended"), 1u);
    hooks_.stop_sessions = nullptr; // its state ends here, before TearDown's stop
}

TEST_F(AgentThreadsTest, CloseEndsTheThreadsAndStopsARunningSession) {
    ASSERT_TRUE(take_request(state_, kRac, rac_bytes(u"srv", u"")));
    ASSERT_TRUE(recorder_.wait_for("rac srv 443 srv srv "));
    stop(); // joins both threads
    EXPECT_EQ(recorder_.count("rac stop"), 1u);
    EXPECT_EQ(recorder_.count("rac deleted"), 1u);
}

} // namespace
} // namespace vesk::agent
