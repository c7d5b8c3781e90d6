// The logon sessions of vesksm: create_session and get_session, with
// clients that are another user or in another audit session.
#include <functional>

#include "security/sessman/tests/sessman_fixture.h"

namespace vesk::testing::qocard_test {
namespace {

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
    // logind has no session of this audit session: the lock request fails.
    EXPECT_EQ(session->lock_request(), 0xFFFFFFFFu);
    EXPECT_EQ(manager->next(), code(SlotCode::lock_request));
}

// A typed value given to the session object in another process reaches its
// provider whole, through the daemon's ISecSession proxy as well.
TEST_F(SessionManagerTest, TypedValuesReachTheProviderAcrossProcesses) {
    auto manager = Ref<RecordingLogonManager>::adopt(new RecordingLogonManager);
    Ref<ISecSessionControl> control = create(manager.get(), "logon2");
    ASSERT_TRUE(control);
    Ref<ISecSession> session = get();
    ASSERT_TRUE(session);
    struct Case {
        SlotCode slot;
        std::function<std::uint32_t(ISComAny**)> call;
    };
    const Case cases[] = {
        {SlotCode::logon,
         [&](ISComAny** v) {
             Ref<ISecCredentials> out;
             return control->logon(v, out.put());
         }},
        {SlotCode::unlock, [&](ISComAny** v) { return control->unlock(v); }},
        {SlotCode::update_auth, [&](ISComAny** v) { return control->update_auth(v); }},
        {SlotCode::reauth, [&](ISComAny** v) { return control->reauth(v); }},
        {SlotCode::reauth, [&](ISComAny** v) { return session->reauth(v); }},
    };
    std::uint32_t number = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(code(c.slot));
        Ref<ISComAny> value;
        ASSERT_EQ(sComCreateAny(value.put()), 0u);
        ASSERT_EQ(value->set_type(sessman_test::kSlotValueType), 0u);
        ASSERT_EQ(value->write_u32(++number), 0u);
        ISComAny* typed = value.get();
        EXPECT_EQ(c.call(&typed), kSlotResult);
        EXPECT_EQ(manager->next(), code(c.slot));
        EXPECT_EQ(manager->next(), std::int32_t(number));
        // No value at all arrives as none.
        EXPECT_EQ(c.call(nullptr), kSlotResult);
        EXPECT_EQ(manager->next(), code(c.slot));
        EXPECT_EQ(manager->next(), sessman_test::kNoSlotValue);
    }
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
