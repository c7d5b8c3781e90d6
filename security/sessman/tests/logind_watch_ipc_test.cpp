// The session events of vesksm from the login manager: python-dbusmock's
// logind on a private system bus sends them, the session table's trace and
// the calls that reach the session's provider show what the daemon did.
#include "security/sessman/tests/sessman_fixture.h"

namespace vesk::testing::qocard_test {
namespace {

// Sessions the daemon finds at start: "c1" is the test's own audit session
// (online: IDLE), "77" and "79" are followed by their numeric ids, "78"
// also but online, "c3" has neither an audit session nor a numeric id.
class LogindWatchTest : public SessionManagerTest {
protected:
    void before_daemon() override {
        // The flag decides the state the daemon gives the session at start: false leads to IDLE
        // (c1, 78), true to LOGGED_ON (77, 79). The last argument is the audit session, 0 for
        // none.
        add_session("c1", false, session_);
        add_session("77", true, 0);
        add_session("78", false, 0);
        add_session("79", true, 0);
        add_session("c3", true, 0);
    }
    // The trace line, once it is in the daemon's log.
    bool traced(const std::string& line) {
        // Searches the whole log from its start on each try, so a line written earlier also
        // satisfies it. A step's line must therefore differ from those of the steps before it.
        return eventually([&] { return log().find(line) != std::string::npos; });
    }
    // `args` is busctl's text for an array of variants: the count, then a type and a value for
    // each. "2 s c1 o <path>" is two variants, a string and an object path.
    void emit(const std::string& path, const std::string& iface, const std::string& name, const std::string& signature,
              const std::string& args) {
        mock(path, "EmitSignal", "sssav " + iface + " " + name + " " + signature + " " + args);
    }
    // The text after the interface is a dictionary with one entry: the count 1, the key Active,
    // then a variant of type b.
    void set_active(const std::string& id, bool active) {
        mock(session_path(id), "UpdateProperties",
             std::string("sa{sv} org.freedesktop.login1.Session 1 Active b ") + (active ? "true" : "false"));
    }
    // `method` may carry its signature and arguments too, as in "SetLockedHint b true".
    void session_call(const std::string& id, const std::string& method) {
        int status = -1;
        const std::string out =
            busctl("call org.freedesktop.login1 " + session_path(id) + " org.freedesktop.login1.Session " + method,
                   &status);
        EXPECT_EQ(status, 0) << out;
    }
};

TEST_F(LogindWatchTest, EventsMoveTheSessionStatesAndReachTheSessionObject) {
    const std::string s = std::to_string(session_);
    const std::string m = "VESK: LogonManager ";
    // The starting states must be in the log before the first signal is sent, since every later
    // transition builds on them.
    ASSERT_TRUE(traced(m + "OnInit Session " + s + " INIT => IDLE\n")) << log();
    EXPECT_TRUE(traced(m + "OnInit Session 77 INIT => LOGGED_ON\n"));
    EXPECT_TRUE(traced(m + "OnInit Session 78 INIT => IDLE\n"));
    EXPECT_TRUE(traced(m + "OnInit Session 79 INIT => LOGGED_ON\n"));
    // Four lines for five sessions: c3 has no id to follow and is passed over. The waits above
    // make sure the other four are already counted.
    EXPECT_EQ(occurrences(log(), "OnInit Session"), 4u) << log();

    auto manager = Ref<RecordingLogonManager>::adopt(new RecordingLogonManager);
    Ref<ISecSessionControl> control = create(manager.get(), "logon2");
    ASSERT_TRUE(control);
    const std::string c1 = session_path("c1");
    const std::string login1 = "/org/freedesktop/login1";
    const std::string mgr = "org.freedesktop.login1.Manager";

    struct Step {
        const char* what;
        std::function<void()> act;
        std::string trace;  // a line that must follow, "" for none
        std::int32_t call;  // what reaches the provider, 0 for nothing
    };
    // The order matters: each step starts from the state the one before it left. For example,
    // "connect" returns to LOGGED_ON only because the session was logged on when it was
    // disconnected.
    const Step steps[] = {
        {"IDLE stays on connect, reconnect is called", [&] { set_active("c1", true); },
         "OnConnect Session " + s + " IDLE => IDLE\n", code(SlotCode::reconnect)},
        {"logon", [&] { emit(login1, mgr, "SessionNew", "so", "2 s c1 o " + c1); }, "OnLogon Session " + s + " IDLE => LOGGED_ON\n",
         0},
        {"lock", [&] { session_call("c1", "Lock"); }, "OnLock Session " + s + " LOGGED_ON => LOCKED\n",
         code(SlotCode::lock)},
        {"the locked hint of the same lock adds nothing", [&] { session_call("c1", "SetLockedHint b true"); }, "", 0},
        {"unlock", [&] { session_call("c1", "Unlock"); }, "OnUnlock Session " + s + " LOCKED => LOGGED_ON\n", 0},
        {"disconnect", [&] { set_active("c1", false); }, "OnDisconnect Session " + s + " LOGGED_ON => DISCONNECTED\n",
         code(SlotCode::disconnect)},
        {"connect", [&] { set_active("c1", true); }, "OnConnect Session " + s + " DISCONNECTED => LOGGED_ON\n",
         code(SlotCode::reconnect)},
        {"another session locked", [&] { session_call("77", "Lock"); }, "OnLock Session 77 LOGGED_ON => LOCKED\n", 0},
        {"another session disconnected", [&] { set_active("79", false); },
         "OnDisconnect Session 79 LOGGED_ON => DISCONNECTED\n", 0},
        {"suspend", [&] { emit(login1, mgr, "PrepareForSleep", "b", "1 b true"); },
         "OnSuspend Session " + s + " LOGGED_ON => SUSPEND\n", 0},
        {"SUSPEND stays on lock, lock is still called", [&] { session_call("c1", "Lock"); }, "", code(SlotCode::lock)},
        {"resume", [&] { emit(login1, mgr, "PrepareForSleep", "b", "1 b false"); },
         "OnResume Session " + s + " SUSPEND => RESUME\n", 0},
        {"log-off", [&] { emit(login1, mgr, "SessionRemoved", "so", "2 s c1 o " + c1); },
         "OnLogoff Session " + s + " RESUME => IDLE\n", code(SlotCode::logoff)},
    };
    // A step with neither trace nor call waits for nothing. A stray call still shows up later: a
    // second lock call caused by the hint would be what `next()` returns at "disconnect".
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        if (!step.trace.empty()) {
            EXPECT_TRUE(traced(m + step.trace)) << log();
        }
        if (step.call) {
            EXPECT_EQ(manager->next(), step.call);
        }
    }
    EXPECT_TRUE(manager->none());
    // Read once, without waiting: the log-off line awaited in the last step follows the suspend
    // and resume of all sessions. 77 was LOCKED and 79 DISCONNECTED before the suspend, yet both
    // leave it as RESUME, while 78 stays IDLE throughout.
    const std::string all = log();
    EXPECT_NE(all.find(m + "OnSuspend Session 78 IDLE ignore\n"), std::string::npos) << all;
    EXPECT_NE(all.find(m + "OnResume Session 77 SUSPEND => RESUME\n"), std::string::npos);
    EXPECT_NE(all.find(m + "OnResume Session 79 SUSPEND => RESUME\n"), std::string::npos);
    EXPECT_NE(all.find(m + "OnResume Session 78 IDLE => IDLE\n"), std::string::npos);
    // c1 was locked twice and given the hint once, but only the lock from LOGGED_ON writes a line.
    EXPECT_EQ(occurrences(all, "OnLock Session " + s), 1u);
    EXPECT_EQ(occurrences(all, "OnUnlock Session " + s), 1u);
}

// The session object's lock request locks its own logind session, and
// only that one.
TEST_F(LogindWatchTest, ALockRequestLocksExactlyItsOwnSession) {
    ASSERT_TRUE(traced("OnInit Session " + std::to_string(session_) + " INIT => IDLE\n")) << log();
    auto manager = Ref<RecordingLogonManager>::adopt(new RecordingLogonManager);
    ASSERT_TRUE(create(manager.get(), "logon2"));
    Ref<ISecSession> session = get();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->lock_request(), 0u);
    EXPECT_EQ(manager->next(), code(SlotCode::lock_request));
    // The mock's own record of the calls made on the manager object, printed by busctl.
    const std::string calls = mock("/org/freedesktop/login1", "GetCalls", "");
    // The quotes belong to the search text, so a call of LockSessions, which locks every session,
    // would not be counted here.
    EXPECT_EQ(occurrences(calls, "\"LockSession\""), 1u) << calls;
    EXPECT_NE(calls.find("\"LockSession\" 1 s \"c1\""), std::string::npos) << calls;
}

// At a lock the session's card server forgets the PINs it caches.
TEST_F(LogindWatchTest, ALockTellsTheSessionsCardServerToForgetPins) {
    ASSERT_TRUE(traced("OnInit Session " + std::to_string(session_) + " INIT => IDLE\n")) << log();
    {
        // The value can be set while the daemon runs, because it is read at each start of a card
        // server. It has to be an absolute path: a relative one containing a slash is refused.
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", nullptr, vyx::CfgFlagWrite), vyx::CfgOk);
        vyx::CfgKeyPtr key(raw);
        const std::string qocard = kBin + "/qocard";
        ASSERT_EQ(vyx::CfgSetValue(raw, "CardServer", vyx::CfgTypeString, 0, 0, qocard.c_str(),
                                   std::uint32_t(qocard.size() + 1)),
                  vyx::CfgOk);
    }
    LibString ior;
    // Success means the card server has registered, so the session's table entry holds a live
    // process by the time the locks are sent.
    ASSERT_EQ(sm_->start_cardserver(session_, ior.put()), 0u) << VeskGetErrorDesc() << log();
    const fs::path qocard_log = root_.path() / "log" / "qocard.log";
    EXPECT_EQ(occurrences(slurp(qocard_log), "VESK: Cached PINs are forgotten"), 0u);
    session_call("77", "Lock"); // another session's lock is not this card server's
    session_call("c1", "Lock");
    // The lock passes through the mock and the daemon before the card server logs anything, hence
    // the polling.
    EXPECT_TRUE(eventually([&] { return occurrences(slurp(qocard_log), "VESK: Cached PINs are forgotten") > 0; }))
        << slurp(qocard_log);
    // Session 77 was locked first, so a total of one means that its lock added no line.
    EXPECT_EQ(occurrences(slurp(qocard_log), "VESK: Cached PINs are forgotten"), 1u);
}

} // namespace
} // namespace vesk::testing::qocard_test
