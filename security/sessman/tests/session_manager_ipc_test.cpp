// The logon sessions of vesksm: create_session and get_session against a
// build of the daemon whose "logon2" provider reports every call it gets to
// the test's own logon manager, and clients that are another user or in
// another audit session.
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "cardserver/qocard/tests/qocard_fixture.h"
#include "core/card/session/session.h"
#include "security/sessman/logon_sessions.h"
#include "security/sessman/tests/sessman_test_provider.h"

namespace vesk::testing::qocard_test {
namespace {

using sessman_test::kSlotResult;
using sessman_test::SlotCode;

// The test's logon manager: notes the status updates the session's
// provider sends through the daemon's proxy.
class RecordingLogonManager final : public ISecLogonManager, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecLogonManager>(this, id, out);
    }
    std::uint32_t status_update(std::int32_t status) override {
        std::lock_guard g(lock_);
        seen_.push_back(status);
        wake_.notify_all();
        return 0;
    }
    std::uint32_t lock_request() override { return 0; }
    std::uint32_t unlock_request() override { return 0; }
    std::uint32_t logoff_request() override { return 0; }
    std::uint32_t cancel_request() override { return 0; }
    std::uint32_t status_callback(const char*) override { return 0; }

    // The next update, or 0 when none came in time.
    std::int32_t next() {
        std::unique_lock g(lock_);
        if (!wake_.wait_for(g, 30s, [&] { return !seen_.empty(); })) return 0;
        const std::int32_t v = seen_.front();
        seen_.pop_front();
        return v;
    }
    bool none() {
        std::lock_guard g(lock_);
        return seen_.empty();
    }
    std::string text() {
        LibString t;
        EXPECT_EQ(sComObjectToString(this, &ISecLogonManager::iid, t.put()), 0u);
        return t.c_str() ? t.c_str() : "";
    }

private:
    ~RecordingLogonManager() override = default;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::int32_t> seen_;
};

constexpr std::int32_t code(SlotCode c) { return std::int32_t(c); }

class SessionManagerTest : public QocardTest {
protected:
    void SetUp() override {
        QocardTest::SetUp();
        if (HasFatalFailure()) return;
        // An audit session of the test's own, which its daemon and clients
        // inherit.
        std::ofstream("/proc/self/loginuid") << "0";
        session_ = own_session();
        ASSERT_NE(session_, 0u) << "no audit session";
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Debug", "*", vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        std::uint32_t flags = 0x1012; // errors and information
        ASSERT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &flags, 4), vyx::CfgOk);
        ASSERT_TRUE(library_.ok());
        scom_bind_interface<ISecSession>();
        scom_bind_interface<ISecSessionControl>();
        scom_bind_interface<ISecLogonManager>();
        daemon_ = std::make_unique<ChildProcess>("sessman_provider_helper");
        ASSERT_TRUE(eventually([&] { return sessman_pid() == std::uint32_t(daemon_->pid()); }))
            << "the daemon did not publish its object";
        ASSERT_EQ(sComConnect(sessman_ior().c_str(), &IVeskSessionManager::iid, sm_.put_void()), 0u);
    }
    void TearDown() override {
        sm_.reset();
        if (daemon_) {
            ::kill(daemon_->pid(), SIGTERM);
            EXPECT_TRUE(daemon_->wait(20s).has_value());
            daemon_.reset();
        }
        QocardTest::TearDown();
    }

    std::string log() const { return slurp(root_.path() / "log" / "sessman_provider_helper.log"); }

    // A session made with the manager; its ISecSessionControl.
    Ref<ISecSessionControl> create(RecordingLogonManager* manager, const char* profile) {
        LibString text;
        const std::uint32_t rc = sm_->create_session(manager->text().c_str(), profile, text.put());
        EXPECT_EQ(rc, 0u) << VeskGetErrorDesc();
        Ref<ISecSessionControl> s;
        if (rc == 0) {
            EXPECT_EQ(sComConnect(text.c_str(), &ISecSessionControl::iid, s.put_void()), 0u);
        }
        return s;
    }
    Ref<ISecSession> get() {
        LibString text;
        EXPECT_EQ(sm_->get_session(text.put()), 0u) << VeskGetErrorDesc();
        Ref<ISecSession> s;
        if (text.c_str() && *text.c_str()) {
            EXPECT_EQ(sComConnect(text.c_str(), &ISecSession::iid, s.put_void()), 0u);
        }
        return s;
    }
    // The client helper's output, run under `prefix` (another user or
    // another audit session).
    std::string client_as(const std::string& prefix, const std::string& mode) {
        int status = -1;
        const std::string out = run_command(prefix + " " + shell_quote(helper_path("sessman_client_helper")) + " " +
                                                mode + " " + shell_quote(sessman_ior()) + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    static std::string as_nobody() { return "setpriv --reuid=65534 --regid=65534 --clear-groups"; }
    static std::string in_new_audit_session() { return "sh -c 'echo 0 > /proc/self/loginuid && exec \"$0\" \"$@\"'"; }

    std::uint32_t session_ = 0;
    Library library_;
    std::unique_ptr<ChildProcess> daemon_;
    Ref<IVeskSessionManager> sm_;
};

TEST_F(SessionManagerTest, GetSessionWithoutCreateSessionAnswersEmpty) {
    LibString text;
    ASSERT_EQ(sm_->get_session(text.put()), 0u);
    EXPECT_STREQ(text.c_str(), "");
}

// The session object reports to the test's logon manager through the
// daemon's proxy; get_session hands out ISecSession only, each slot
// forwarded with its arguments and results.
TEST_F(SessionManagerTest, CreateSessionServesTheSessionAndGetSessionOnlyItsISecSession) {
    auto manager = Ref<RecordingLogonManager>::adopt(new RecordingLogonManager);
    Ref<ISecSessionControl> control = create(manager.get(), "logon2");
    ASSERT_TRUE(control);
    EXPECT_EQ(control->lock(), kSlotResult);
    EXPECT_EQ(manager->next(), code(SlotCode::lock));

    Ref<ISecSession> session = get();
    ASSERT_TRUE(session);
    Ref<ISecSessionControl> wider;
    EXPECT_NE(session->query_interface(ISecSessionControl::iid, wider.put_void()), 0u);
    EXPECT_FALSE(wider);
    std::uint16_t remain = 0;
    EXPECT_EQ(session->pin_remain(2, remain), 0u);
    EXPECT_EQ(remain, 3u);
    EXPECT_EQ(manager->next(), code(SlotCode::pin_remain));
    std::int32_t cache = 0;
    EXPECT_EQ(session->get_cache_status(cache), 0u);
    EXPECT_EQ(cache, 7);
    EXPECT_EQ(manager->next(), code(SlotCode::get_cache_status));
    EXPECT_EQ(session->enable(), kSlotResult);
    EXPECT_EQ(manager->next(), code(SlotCode::enable));
    // No login manager is watched here: the lock request fails.
    EXPECT_EQ(session->lock_request(), 0xFFFFFFFFu);
    EXPECT_EQ(manager->next(), code(SlotCode::lock_request));
}

TEST_F(SessionManagerTest, UnlockReattachesAndANewSessionReplacesTheManager) {
    // Without a manager "unlock" has nothing to attach to.
    {
        auto m = Ref<RecordingLogonManager>::adopt(new RecordingLogonManager);
        LibString text;
        EXPECT_EQ(sm_->create_session(m->text().c_str(), "unlock", text.put()), kSComNotFound);
    }
    auto first = Ref<RecordingLogonManager>::adopt(new RecordingLogonManager);
    Ref<ISecSessionControl> s1 = create(first.get(), "logon2");
    ASSERT_TRUE(s1);
    // Any case: the same session object, now reporting to the new manager.
    auto again = Ref<RecordingLogonManager>::adopt(new RecordingLogonManager);
    Ref<ISecSessionControl> s1b = create(again.get(), "UNLOCK");
    ASSERT_TRUE(s1b);
    EXPECT_EQ(s1b->logoff(), kSlotResult);
    EXPECT_EQ(again->next(), code(SlotCode::logoff));
    EXPECT_TRUE(first->none());
    EXPECT_EQ(occurrences(log(), "Replace manager"), 0u);

    auto second = Ref<RecordingLogonManager>::adopt(new RecordingLogonManager);
    Ref<ISecSessionControl> s2 = create(second.get(), "logon2");
    ASSERT_TRUE(s2);
    const std::string sid = std::to_string(session_);
    EXPECT_NE(log().find("VESK: LogonManager Replace manager " + sid + "\n"), std::string::npos) << log();
    // The first manager goes once its session's last user lets go.
    s1.reset();
    s1b.reset();
    EXPECT_TRUE(eventually([&] { return log().find("dtor for session " + sid + ".") != std::string::npos; }))
        << log();
    EXPECT_EQ(s2->reconnect(), kSlotResult);
    EXPECT_EQ(second->next(), code(SlotCode::reconnect));
}

// A manager whose session object could not be made counts as none.
TEST_F(SessionManagerTest, ASessionObjectThatCouldNotBeMadeIsNoSession) {
    auto m = Ref<RecordingLogonManager>::adopt(new RecordingLogonManager);
    LibString text;
    EXPECT_EQ(sm_->create_session(m->text().c_str(), "Holtrane", text.put()), E_NOT_IMPLEMENTED);
    EXPECT_EQ(sm_->create_session(m->text().c_str(), "nobody's", text.put()), kSComNotFound);
    LibString got;
    ASSERT_EQ(sm_->get_session(got.put()), 0u);
    EXPECT_STREQ(got.c_str(), "");
    EXPECT_EQ(sm_->create_session(m->text().c_str(), "unlock", text.put()), kSComNotFound);
}

TEST_F(SessionManagerTest, OnlyRootCreatesAndOnlyTheSessionsOwnProcessesGetIt) {
    const std::string refused = client_as(as_nobody(), "create");
    EXPECT_NE(refused.find("rc=" + std::to_string(sessman::kEFail) + " "), std::string::npos) << refused;
    EXPECT_NE(log().find("VESK: create_session not SYSTEM\n"), std::string::npos);
    EXPECT_EQ(occurrences(log(), "New manager for session"), 0u) << log();

    auto manager = Ref<RecordingLogonManager>::adopt(new RecordingLogonManager);
    ASSERT_TRUE(create(manager.get(), "logon2"));
    // Another user of the session reaches it, through ISecSession.
    const std::string same = client_as(as_nobody(), "get");
    EXPECT_NE(same.find("pin=0 remain=2"), std::string::npos) << same;
    EXPECT_EQ(manager->next(), code(SlotCode::pin_remain));
    // Another audit session has no session, root or not.
    EXPECT_NE(client_as(in_new_audit_session(), "get").find("rc=0 text=\n"), std::string::npos);
    EXPECT_NE(client_as(in_new_audit_session() + " " + as_nobody(), "get").find("rc=0 text=\n"), std::string::npos);
}

} // namespace
} // namespace vesk::testing::qocard_test
