#pragma once
// What the session tests share (test code only): each test runs its own
// private system bus with python-dbusmock's logind on it, and its own
// vesksm build whose "logon2" provider reports every call it gets to the
// test's own logon manager, in its own VESK_ROOT and audit session.
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "cardserver/qocard/tests/qocard_fixture.h"
#include "core/card/session/session.h"
#include "security/sessman/logon_sessions.h"
#include "security/sessman/tests/sessman_test_provider.h"
#include "testing/private_bus.h"

namespace vesk::testing::qocard_test {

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

inline constexpr std::int32_t code(SlotCode c) { return std::int32_t(c); }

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
        std::uint32_t flags = 0x1016; // errors, logic and information
        ASSERT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &flags, 4), vyx::CfgOk);
        ASSERT_TRUE(library_.ok());
        start_bus();
        if (HasFatalFailure()) return;
        before_daemon();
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
        bus_.reset();
        QocardTest::TearDown();
    }

    // Runs before the daemon starts: sessions that it finds at start.
    virtual void before_daemon() {}

    // A system bus of the test's own with the login manager mock on it; the
    // daemon finds it through DBUS_SYSTEM_BUS_ADDRESS.
    void start_bus() {
        bus_ = std::make_unique<PrivateSystemBus>(
            root_.path(), "logind",
            "call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager ListSessions");
        ASSERT_TRUE(bus_->ready()) << "the login manager mock did not come";
        address_ = bus_->address();
    }
    std::string busctl(const std::string& args, int* status = nullptr) const { return bus_->busctl(args, status); }
    // A method of the mock's control interface on an object of the mock.
    std::string mock(const std::string& path, const std::string& method, const std::string& args) const {
        int status = -1;
        const std::string out = bus_->mock("org.freedesktop.login1", path, method, args, &status);
        EXPECT_EQ(status, 0) << method << " " << args << ": " << out;
        return out;
    }
    static std::string session_path(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }
    // A logind session of the mock, with the given audit session.
    void add_session(const std::string& id, bool active, std::uint32_t audit) const {
        mock("/org/freedesktop/login1", "AddSession",
             "ssusb " + id + " seat0 0 root " + (active ? "true" : "false"));
        mock(session_path(id), "UpdateProperties", "sa{sv} org.freedesktop.login1.Session 1 Audit u " +
                                                       std::to_string(audit));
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
    std::string address_;
    std::unique_ptr<PrivateSystemBus> bus_;
    Library library_;
    std::unique_ptr<ChildProcess> daemon_;
    Ref<IVeskSessionManager> sm_;
};

} // namespace vesk::testing::qocard_test
