// Sessions over a logon provider of the test's own: every session slot
// reaches its provider slot, logon registers the session in the returned
// credentials, detach lets go of the logon manager, the creation functions
// fall back to an in-process session, and the process credentials come
// from VeskLogon or else from the session.
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/card/manager/session_manager.h"
#include "core/card/session/session.h"
#include "core/card/session/tests/fake_logon.h"
#include "core/runtime/scom/rpc.h"
#include "testing/temp_root.h"

using namespace vesk;
using namespace vesk::testing;
using namespace vesk::session_test;
using namespace std::chrono_literals;

namespace {

// The provider the factory makes next; the test keeps its own reference.
ProviderLog g_log;
// Empty until the factory runs or a test fills it beforehand. Once a session exists, this is the
// provider behind it, which lets a test set the provider's answers.
Ref<FakeProvider> g_next;
std::uint32_t make_fake(ISecLogonProvider** out) {
    // A provider the test attached beforehand is handed out as it is; otherwise one is made here
    // and kept, so a second call would return the same object. The reference added below belongs
    // to the caller, apart from the one g_next holds.
    if (!g_next) g_next.attach(new FakeProvider(g_log));
    *out = g_next.get();
    (*out)->add_ref();
    return 0;
}

// Each test runs with make_fake registered as "logon2" and with a logon manager of its own, whose
// reference count the detach test reads.
class SessionTest : public RootedTest {
protected:
    void SetUp() override {
        // Log and provider are globals that outlast a test, so both are cleared before the factory
        // can be called.
        g_log = {};
        g_next.reset();
        ASSERT_TRUE(set_logon_provider_factory("logon2", &make_fake));
        manager_.attach(new FakeLogonManager);
    }
    void TearDown() override {
        (void)set_logon_provider_factory("logon2", nullptr);
        g_next.reset();
    }
    // Creating the session runs make_fake, so g_next is set on return. A function that returns a
    // value can't use ASSERT, so a failure only records itself and callers check the returned
    // reference.
    Ref<ISecSessionControl> session() {
        Ref<ISecSessionControl> s;
        EXPECT_EQ(VeskCreateSessionObject(manager_.get(), "logon2", s.put()), 0u) << VeskGetErrorDesc();
        return s;
    }
    static Ref<ISecCredentials> credentials(const char* id) {
        Ref<ISecCredentials> c;
        EXPECT_EQ(VeskCreateCredentials(id, kPrincipalPerson, kCredentialSoft, c.put()), 0u);
        return c;
    }
    Ref<FakeLogonManager> manager_;
};

TEST_F(SessionTest, EverySessionSlotReachesItsProviderSlot) {
    auto s = session();
    ASSERT_TRUE(s);
    ISecSessionControl* c = s.get();
    IBase* it = nullptr;
    char* text = nullptr;
    IBase* device = nullptr;
    ISecCredentials* cred = nullptr;
    std::int32_t i32 = 0;
    std::uint16_t u16 = 0;
    SessionUserContext context;
    // Each entry pairs the name the provider should log with the call on the session. The lambdas
    // capture by reference and run only in the loop below, sharing the out variables above.
    const struct {
        const char* provider_slot;
        std::function<std::uint32_t()> call;
    } cases[] = {
        {"lock_request", [&] { return c->lock_request(); }},
        {"get_logon_device", [&] { return c->get_logon_device(&text, &device); }},
        {"disable", [&] { return c->disable(); }},
        {"enable", [&] { return c->enable(); }},
        {"reauth", [&] { return c->reauth(nullptr); }},
        {"check_password_change", [&] { return c->check_password_change(); }},
        {"pin_remain", [&] { return c->pin_remain(1, u16); }},
        {"get_cache_status", [&] { return c->get_cache_status(i32); }},
        {"get_logon_server", [&] { return c->get_logon_server(&text); }},
        {"list_logon_device", [&] { return c->list_logon_device(&it, &text, i32); }},
        {"select_logon_credential", [&] { return c->select_logon_credential(nullptr); }},
        {"select_logon_device", [&] { return c->select_logon_device("r"); }},
        {"get_status", [&] { return c->get_status(i32); }},
        {"is_pin_needed", [&] { return c->is_pin_needed(i32); }},
        {"select_logon_identity", [&] { return c->select_logon_identity("u@x"); }},
        {"lock", [&] { return c->lock(); }},
        {"unlock", [&] { return c->unlock(nullptr); }},
        {"reconnect", [&] { return c->reconnect(); }},
        {"disconnect", [&] { return c->disconnect(); }},
        {"logoff", [&] { return c->logoff(); }},
        {"get_user_context", [&] { return c->get_user_context(&context); }},
        {"set_card_server", [&] { return c->set_card_server(nullptr); }},
        {"set_reauth_time", [&] { return c->set_reauth_time(60); }},
        {"update_auth", [&] { return c->update_auth(nullptr); }},
        {"ignore_cached_pin", [&] { return c->ignore_cached_pin(); }},
        {"disable_card_mon", [&] { return c->disable_card_mon(); }},
        {"list_logon_creds", [&] { return c->list_logon_creds(&it, &text, i32, &cred); }},
        {"detach", [&] { return c->detach(0); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.provider_slot);
        // Without this, a call that never reached the provider would show the previous entry's
        // name in the failure message.
        g_log.last.clear();
        // The session must hand back the provider's code unchanged. The name check after it
        // catches crossed slots: an enable that ended in disable would return the same code but
        // log "disable".
        EXPECT_EQ(k.call(), kProviderResult);
        EXPECT_EQ(g_log.last, k.provider_slot);
    }
    // get_current_cred passes the provider's own answer through as well.
    EXPECT_EQ(c->get_current_cred(&cred), E_NO_USER_LOGGED_ON);
    // The log was not cleared after the table, whose last entry left "detach" there, so this name
    // can only come from the call just made.
    EXPECT_EQ(g_log.last, "get_current_cred");
    // set_logon_manager was called once, at creation, and never through the session.
    EXPECT_EQ(g_log.calls["set_logon_manager"], 1);
}

TEST_F(SessionTest, SessionAnswersItsTwoInterfacesOnly) {
    auto s = session();
    ASSERT_TRUE(s);
    void* out = nullptr;
    // Every successful query hands out a counted reference, which is released again in the loop.
    for (const IID& id : {IBase::iid, ISecSession::iid, ISecSessionControl::iid}) {
        ASSERT_EQ(s->query_interface(id, &out), 0u);
        static_cast<IBase*>(out)->release();
    }
    // The session wraps a provider but does not expose the provider's interface as its own.
    EXPECT_EQ(s->query_interface(ISecLogonProvider::iid, &out), kSComNoInterface);
}

TEST_F(SessionTest, LogonRegistersTheSessionAndAcceptsOneAlreadyThere) {
    auto s = session();
    ASSERT_TRUE(s);
    // Must follow session(), because g_next is null until the factory has run.
    g_next->logon_credentials = credentials("user");
    // In round 0 the credentials hold no session yet; in round 1 the entry from round 0 is still
    // there, and logon must succeed all the same.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Ref<ISecCredentials> out;
        ASSERT_EQ(s->logon(nullptr, out.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(out.get(), g_next->logon_credentials.get());
        Ref<IBase> found;
        ASSERT_EQ(out->lookup("session", kCredSessionObject, found.put()), 0u);
        Ref<ISecSession> as_session = found.query<ISecSession>();
        // Pointers to different interfaces of one object may differ, so both sides are compared as
        // ISecSession.
        EXPECT_EQ(static_cast<ISecSession*>(s.get()), as_session.get());
    }
    // The credentials hold the session: let go of it before the session goes.
    EXPECT_EQ(g_next->logon_credentials->unregister_object("session", kCredSessionObject), 0u);
}

TEST_F(SessionTest, DetachDropsTheLogonManagersOfSessionAndProvider) {
    auto s = session();
    ASSERT_TRUE(s);
    EXPECT_EQ(manager_->count(), 3u); // ours, the session's, the provider's
    EXPECT_EQ(s->detach(1), kProviderResult);
    // The count falls from 3 to 1: the session and the provider have each let go, and only the
    // fixture's reference is left.
    EXPECT_EQ(manager_->count(), 1u);
    // The session stays usable.
    EXPECT_EQ(s->lock(), kProviderResult);
}

TEST_F(SessionTest, ProviderRefusingTheLogonManagerGivesNoSession) {
    // Attached before the session is created, so make_fake finds g_next filled and hands out this
    // refusing provider instead of a new one.
    g_next.attach(new FakeProvider(g_log));
    g_next->manager_result = E_ACCESS_DENIED;
    Ref<ISecSessionControl> s;
    // The provider's own code reaches the caller, and the out reference stays empty.
    EXPECT_EQ(VeskCreateSessionObject(manager_.get(), "logon2", s.put()), E_ACCESS_DENIED);
    EXPECT_FALSE(s);
}

TEST_F(SessionTest, ProviderNamesCompareExactly) {
    // "logon2" is the fixture's factory, while "Holtrane" is found without the fixture registering
    // it. A change of case, a trailing blank or an empty name finds nothing.
    const struct {
        const char* name;
        std::uint32_t code;
    } cases[] = {
        {"logon2", 0},           {"Logon2", kSComNotFound}, {"logon2 ", kSComNotFound},
        {"", kSComNotFound},     {"unlock", kSComNotFound}, {"Holtrane", 0},
        {"holtrane", kSComNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<ISecLogonProvider> p;
        EXPECT_EQ(VeskCreateLogonProvider(c.name, p.put()), c.code);
        if (c.code == kSComNotFound) { EXPECT_STREQ(VeskGetErrorDesc(), "Can't find logon provider"); }
        EXPECT_EQ(bool(p), c.code == 0);
    }
    // Setting a factory compares names just as strictly, so "Logon2" does not replace the one
    // under "logon2".
    EXPECT_FALSE(set_logon_provider_factory("Logon2", &make_fake));
}

TEST_F(SessionTest, VeskLogonCredentialsYieldToImpersonationAndNullAsksTheSession) {
    auto p = credentials("P"), a = credentials("A");
    EXPECT_EQ(VeskLogon(p.get()), 0u);
    // Reads the principal id for whichever thread runs it; a failed lookup gives "<error>", which
    // matches no expected id.
    auto id_of = [] {
        Ref<ISecCredentials> c;
        if (VeskGetCredentials(c.put()) != 0) return std::string("<error>");
        LibString id;
        EXPECT_EQ(c->get_id(id.put()), 0u);
        return std::string(id.c_str());
    };
    EXPECT_EQ(id_of(), "P");
    ASSERT_EQ(VeskImpersonate(a.get()), 0u);
    EXPECT_EQ(id_of(), "A");
    std::string other;
    // Impersonation belongs to the calling thread: the new thread does not inherit A and sees the
    // process-wide P. The join comes before other is read.
    std::thread([&] { other = id_of(); }).join();
    EXPECT_EQ(other, "P");
    EXPECT_EQ(VeskRevertToSelf(), 0u);
    EXPECT_EQ(id_of(), "P");
    // Cleared: the next call goes to the session, and there is no session
    // manager here.
    EXPECT_EQ(VeskLogon(nullptr), 0u);
    Ref<ISecCredentials> none;
    // Only failure is required here, not a particular code.
    EXPECT_NE(VeskGetCredentials(none.put()), 0u);
    EXPECT_FALSE(none);
}

} // namespace
