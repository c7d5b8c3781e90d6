// The logon provider's longer operations over soft EIDs that stand in for
// cards in two hardware readers: logon with a PIN or a user context, unlock,
// re-authentication, reconnect with the search for the card, and the
// password-change check, each step's failure with the state it leaves.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/security/logon/logon_context.h"
#include "core/security/logon/pac_cache.h"
#include "core/security/logon/tests/logon_fixture.h"
#include "core/security/logon/tests/logon_soft_fixture.h"
#include "core/store/directory/tests/directory_test_util.h"

namespace vesk::logon_test {
namespace {

using Calls = std::vector<std::string>;

class LogonSequenceTest : public SoftLogonTest {
protected:
    void SetUp() override {
        SoftLogonTest::SetUp();
        clock_ = std::make_shared<FakeClock>();
        ASSERT_EQ(CLogon2::create(clock_, provider_.put()), 0u) << last_error();
        manager_.attach(new RecordingManager);
        manager_->provider = provider_.get();
        ASSERT_EQ(provider_->set_logon_manager(manager_.get()), 0u);
        // The context table is the process's: users of their own per test.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        make_issued_eid(root() / "alice", test + "-alice@example.org");
        make_issued_eid(root() / "bob", test + "-bob@example.org");
        set_machine_type(2);
        Ref<ICardReader> alice, bob;
        ASSERT_EQ(server()->open_reader("alice", 0, alice.put()), 0u) << last_error();
        ASSERT_EQ(server()->open_reader("bob", 0, bob.put()), 0u) << last_error();
        fake_.attach(new FakeCardServer);
        fake_->reader_count = 2;
        fake_->readers = {{"Reader A", kReaderPcsc, alice},
                          {"Reader B", kReaderPcsc, bob},
                          {"alice", kReaderSoft, alice},
                          {"bob", kReaderSoft, bob}};
        ASSERT_EQ(provider_->set_card_server(static_cast<ICardCardServer*>(fake_.get())), 0u);
        clock_->run_passes(1);
        ASSERT_EQ(listed(), (std::vector<std::string>{"Reader A", "Reader B"}));
        manager_->take();
    }
    void TearDown() override {
        if (provider_) {
            EXPECT_EQ(provider_->detach(1), 0u);
            EXPECT_EQ(manager_->calls_under_lock(), 0) << "the logon manager was called with the provider lock held";
        }
        provider_.reset();
        SoftLogonTest::TearDown();
    }

    // The logon credential list: reader name and credential.
    std::vector<std::pair<std::string, Ref<ISecCredentials>>> creds() {
        std::vector<std::pair<std::string, Ref<ISecCredentials>>> out;
        IBase* it = nullptr;
        LibString name;
        std::int32_t type = 0;
        Ref<ISecCredentials> cred;
        while (provider_->list_logon_creds(&it, name.put(), type, cred.put()) == 0)
            out.emplace_back(name.c_str(), cred);
        return out;
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const auto& [name, cred] : creds()) out.push_back(name);
        return out;
    }
    // The session credential the last read made for the card in `reader`.
    Ref<ISecCredentials> cred_of(const std::string& reader) {
        Ref<ISecCredentials> found;
        for (const auto& [name, cred] : creds())
            if (name == reader) found = cred;
        EXPECT_TRUE(found) << "no credential for " << reader;
        return found;
    }
    // The card's number as the card server finds it.
    static std::string number_of(ICardCard* card) {
        LibString n;
        EXPECT_EQ(card->get_card_number(n.put()), 0u);
        return n.c_str();
    }
    std::uint32_t logon(const char* pin, Ref<ISecCredentials>* out = nullptr) {
        Ref<ISecCredentials> cred;
        const std::uint32_t rc = provider_->logon(string_value(pin).get(), cred.put());
        if (out) *out = cred;
        return rc;
    }
    // Alice logged on with her card in "Reader A".
    void logon_alice() {
        ASSERT_EQ(provider_->select_logon_credential(cred_of("Reader A").get()), 0u) << last_error();
        ASSERT_EQ(logon("12345"), 0u) << last_error();
        ASSERT_EQ(provider_->state(), kLogonLoggedOn);
    }
    // The logon device's card leaves: LOCKING, then the manager locks.
    void remove_and_lock() {
        ASSERT_EQ(provider_->card_out("alice"), 0u);
        EXPECT_EQ(provider_->state(), kLogonLocking);
        ASSERT_EQ(provider_->lock(), 0u);
        ASSERT_EQ(provider_->state(), kLogonLocked);
        manager_->take();
    }
    // Logged on, monitoring suspended, the card out and in, resumed, out and
    // the same card back: waiting for reauth.
    void to_wait_for_reauth() {
        logon_alice();
        for (auto step : {&CLogon2::disable, &CLogon2::enable}) {
            ASSERT_EQ((provider_.get()->*step)(), 0u);
            ASSERT_EQ(provider_->card_out("alice"), 0u);
            ASSERT_EQ(provider_->card_in("alice"), 0u);
        }
    }
    // A card comes back while locked: the background read lists it again.
    void read_again() {
        ASSERT_EQ(provider_->card_in("Reader A"), 0u);
        clock_->run_passes(1);
        manager_->take();
    }
    // Alice's context identifier, taken while she was logged on; logged off
    // again.
    std::string user_context_of_alice() {
        logon_alice();
        SessionUserContext context;
        EXPECT_EQ(provider_->get_user_context(&context), 0u);
        const std::string id = context.id ? context.id : "";
        VeskStringFree(context.id);
        context.id = nullptr;
        EXPECT_EQ(provider_->logoff(), 0u);
        return id;
    }
    static Ref<ISComAny> user_context(const std::string& id) {
        Ref<ISComAny> any;
        EXPECT_EQ(sComCreateAny(any.put()), 0u);
        EXPECT_EQ(any->set_type(kUserContextAnyType), 0u);
        EXPECT_EQ(any->write_string(id.c_str()), 0u);
        EXPECT_EQ(any->write_u32(0), 0u);
        return any;
    }

    std::shared_ptr<FakeClock> clock_;
    Ref<CLogon2> provider_;
    Ref<RecordingManager> manager_;
    Ref<FakeCardServer> fake_;
};

TEST_F(LogonSequenceTest, LogonWithThePinBindsTheCard) {
    Ref<ISecCredentials> selected = cred_of("Reader A"), session;
    ASSERT_EQ(provider_->select_logon_credential(selected.get()), 0u) << last_error();
    ASSERT_EQ(logon("12345", &session), 0u) << last_error();
    EXPECT_EQ(session.get(), selected.get());
    EXPECT_EQ(provider_->state(), kLogonLoggedOn);
    // The logon credential list is the session alone, under the device.
    EXPECT_EQ(listed(), std::vector<std::string>{"alice"});
    Ref<ISecCredentials> current;
    ASSERT_EQ(provider_->get_current_cred(current.put()), 0u);
    EXPECT_EQ(current.get(), session.get());
    // The keys of the card are the ones the challenge uses.
    EXPECT_EQ(provider_->AuthenticateCard(), 0u) << last_error();
    // A second logon hands out the same credential.
    Ref<ISecCredentials> again;
    ASSERT_EQ(logon("00000", &again), 0u);
    EXPECT_EQ(again.get(), session.get());
    EXPECT_EQ(provider_->logoff(), 0u);
    EXPECT_EQ(provider_->state(), kLogonIdle);
    Ref<ISecCredentials> none;
    EXPECT_EQ(provider_->get_current_cred(none.put()), E_ACCESS_DENIED);
}

TEST_F(LogonSequenceTest, WrongPinKeepsTheCardAndIdle) {
    ASSERT_EQ(provider_->select_logon_credential(cred_of("Reader A").get()), 0u) << last_error();
    EXPECT_EQ(logon("99999"), E_CARD_WRONG_AUTHPIN) << last_error();
    EXPECT_EQ(provider_->state(), kLogonIdle);
    // The card and the device are still selected: the next try works.
    std::int32_t needed = 0;
    EXPECT_EQ(provider_->is_pin_needed(needed), 0u);
    ASSERT_EQ(logon("12345"), 0u) << last_error();
    EXPECT_EQ(provider_->state(), kLogonLoggedOn);
}

// Every other failed step logs off: IDLE, nothing selected.
TEST_F(LogonSequenceTest, FailedLogonStepsLogOff) {
    const struct {
        const char* what;
        bool select;
        Ref<ISComAny> value;
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {"no device selected", false, string_value("12345"), E_INTERNAL, "No logon device selected"},
        {"no PIN", true, Ref<ISComAny>{}, E_NO_PIN, "No PIN code present"},
        {"unknown user context", false, user_context("nobody"), E_ACCESS_DENIED, "Context not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.select) {
            ASSERT_EQ(provider_->select_logon_credential(cred_of("Reader A").get()), 0u) << last_error();
        }
        Ref<ISecCredentials> out;
        Ref<ISComAny> value = c.value;
        if (!value) {
            ASSERT_EQ(sComCreateAny(value.put()), 0u);
        }
        EXPECT_EQ(provider_->logon(value.get(), out.put()), c.code);
        EXPECT_NE(last_error().find(c.text), std::string::npos) << last_error();
        EXPECT_EQ(provider_->state(), kLogonIdle);
        std::int32_t needed = 0;
        EXPECT_EQ(provider_->is_pin_needed(needed), E_INTERNAL);
        EXPECT_FALSE(out);
    }
}

TEST_F(LogonSequenceTest, UnlockWithAnotherUsersCardIsRefused) {
    logon_alice();
    remove_and_lock();
    read_again();
    ASSERT_EQ(provider_->select_logon_credential(cred_of("Reader B").get()), 0u) << last_error();
    EXPECT_EQ(provider_->unlock(string_value("12345").get()), E_ACCESS_DENIED);
    EXPECT_NE(last_error().find("Context cannot be opened using this card"), std::string::npos) << last_error();
    EXPECT_EQ(provider_->state(), kLogonLocked);
    // A wrong PIN with the right card leaves it locked as well.
    ASSERT_EQ(provider_->select_logon_credential(cred_of("Reader A").get()), 0u) << last_error();
    EXPECT_EQ(provider_->unlock(string_value("99999").get()), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(provider_->state(), kLogonLocked);
    // Without a PIN nothing is tried.
    EXPECT_EQ(provider_->unlock(nullptr), E_NO_PIN);
    ASSERT_EQ(provider_->unlock(string_value("12345").get()), 0u) << last_error();
    EXPECT_EQ(provider_->state(), kLogonLoggedOn);
    EXPECT_EQ(provider_->AuthenticateCard(), 0u) << last_error();
    EXPECT_EQ(manager_->take(), Calls{});
}

TEST_F(LogonSequenceTest, UnlockAfterDisableCardMonKeepsMonitoringOff) {
    logon_alice();
    ASSERT_EQ(provider_->disable_card_mon(), 0u);
    ASSERT_EQ(provider_->lock(), 0u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(provider_->unlock(string_value("12345").get()), 0u) << last_error();
        EXPECT_EQ(provider_->state(), kLogonCardMonDisabled);
        // Also after a logoff and a new logon.
        ASSERT_EQ(provider_->logoff(), 0u);
        read_again();
        logon_alice();
        ASSERT_EQ(provider_->lock(), 0u);
    }
}

// A card removal while the unlock challenge runs stands.
TEST_F(LogonSequenceTest, CardOutDuringTheUnlockChallengeStands) {
    logon_alice();
    remove_and_lock();
    read_again();
    ASSERT_EQ(provider_->select_logon_credential(cred_of("Reader A").get()), 0u) << last_error();
    provider_->set_challenge_hook([](void* self) { (void)static_cast<CLogon2*>(self)->card_out("alice"); },
                                  provider_.get());
    EXPECT_EQ(provider_->unlock(string_value("12345").get()), E_STATE_ERROR);
    EXPECT_EQ(provider_->state(), kLogonLocked);
    provider_->set_challenge_hook(nullptr, nullptr);
}

TEST_F(LogonSequenceTest, ReauthConfirmsTheReturnedCard) {
    to_wait_for_reauth();
    ASSERT_EQ(provider_->state(), kLogonEnableWaitReauth);
    // A wrong PIN leaves the state; the right one logs on again.
    EXPECT_EQ(provider_->reauth(string_value("99999").get()), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(provider_->state(), kLogonEnableWaitReauth);
    ASSERT_EQ(provider_->reauth(string_value("12345").get()), 0u) << last_error();
    EXPECT_EQ(provider_->state(), kLogonLoggedOn);
    EXPECT_EQ(manager_->take(), Calls{});
}

// A card removal while the reauth challenge runs stands: LOCKING, and the
// reauth's result is dropped.
TEST_F(LogonSequenceTest, CardOutDuringTheReauthChallengeStands) {
    to_wait_for_reauth();
    ASSERT_EQ(provider_->state(), kLogonEnableWaitReauth);
    manager_->take();
    provider_->set_challenge_hook([](void* self) { (void)static_cast<CLogon2*>(self)->card_out("alice"); },
                                  provider_.get());
    EXPECT_EQ(provider_->reauth(string_value("12345").get()), E_STATE_ERROR);
    EXPECT_EQ(provider_->state(), kLogonLocking);
    EXPECT_EQ(manager_->take(), Calls{"lock_request"});
    provider_->set_challenge_hook(nullptr, nullptr);
}

// Logged on from a user context without a card; reconnect finds the card
// in whatever reader holds it.
TEST_F(LogonSequenceTest, UserContextLogonAndReconnect) {
    const std::string id = user_context_of_alice();

    Ref<ISecCredentials> session;
    ASSERT_EQ(provider_->logon(user_context(id).get(), session.put()), 0u) << last_error();
    EXPECT_EQ(provider_->state(), kLogonDisconnected);
    ASSERT_TRUE(session);
    LibString principal;
    ASSERT_EQ(session->get_id(principal.put()), 0u);
    EXPECT_EQ(id, principal.c_str());
    // The kept PIN went at the logoff; the caller gives it again.
    ASSERT_EQ(provider_->update_auth(string_value("12345").get()), 0u);
    fake_->card_number = number_of(card("alice").get());
    fake_->holder = "Reader A";
    ASSERT_EQ(provider_->set_reauth_time(5000), 0u);
    clock_->advance(100);
    ASSERT_EQ(provider_->reconnect(), 0u) << last_error();
    EXPECT_EQ(provider_->state(), kLogonLoggedOn);
    EXPECT_EQ(fake_->with_card_calls, 1);
    EXPECT_EQ(provider_->AuthenticateCard(), 0u) << last_error();
    // The card's objects reach the session credential.
    Ref<IBase> key;
    EXPECT_EQ(session->lookup("auth", kCredPrivateKey, key.put()), 0u) << last_error();
    // The reconnect restarted the periodic check: nothing due yet.
    clock_->run_passes(1);
    EXPECT_EQ(provider_->state(), kLogonLoggedOn);
}

TEST_F(LogonSequenceTest, ReconnectSearchesTenTimesThenLocks) {
    const std::string id = user_context_of_alice();
    Ref<ISecCredentials> session;
    ASSERT_EQ(provider_->logon(user_context(id).get(), session.put()), 0u) << last_error();
    manager_->take();
    fake_->card_number = "no such card";
    fake_->holder = "Reader A";
    EXPECT_EQ(provider_->reconnect(), E_READER_NOT_FOUND);
    EXPECT_NE(last_error().find("No reader found"), std::string::npos) << last_error();
    EXPECT_EQ(fake_->with_card_calls, kOpenCardAttempts);
    EXPECT_EQ(clock_->sleeps(), kOpenCardAttempts - 1);
    EXPECT_EQ(clock_->slept_ms(), std::uint64_t(kOpenCardAttempts - 1) * kOpenCardPauseMs);
    EXPECT_EQ(provider_->state(), kLogonLocking);
    EXPECT_EQ(manager_->take(), Calls{"lock_request"});
}

// The kept PIN went at the logoff; a card that wants none (the soft EID has
// it verified) reconnects without it.
TEST_F(LogonSequenceTest, ReconnectWithoutAKeptPin) {
    const std::string id = user_context_of_alice();
    Ref<ISecCredentials> session;
    ASSERT_EQ(provider_->logon(user_context(id).get(), session.put()), 0u) << last_error();
    fake_->card_number = number_of(card("alice").get());
    fake_->holder = "Reader A";
    std::uint32_t card_wants = 0;
    ASSERT_EQ(card("alice")->pin_needed(kPinAuth, card_wants), 0u);
    ASSERT_EQ(card_wants, 0u);
    EXPECT_EQ(provider_->reconnect(), 0u) << last_error();
    EXPECT_EQ(provider_->state(), kLogonLoggedOn);
}

// The password-change check tells the manager only when the directory has
// PACs the cache lacks.
TEST_F(LogonSequenceTest, PasswordChangeIsToldOnlyForNewPacs) {
    logon_alice();
    manager_->take();
    ASSERT_EQ(provider_->check_password_change(), 0u) << last_error();
    EXPECT_EQ(manager_->take(), Calls{});
    // A cached entry for the user, and another PAC in the directory.
    SessionUserContext context;
    ASSERT_EQ(provider_->get_user_context(&context), 0u);
    CContext2 cached;
    cached.identifier = context.id;
    VeskStringFree(context.id);
    context.id = nullptr;
    Buffer old_pac, new_pac;
    ASSERT_EQ(old_pac.assign("old", 3), 0u);
    PacStoreInCache(cached, {old_pac}, 1000);
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    testing::put_raw_attribute("CN=" + test + "-alice@example.org", "userPac", {0, 1, 0, 3, 'n', 'e', 'w'});
    ASSERT_EQ(provider_->check_password_change(), 0u) << last_error();
    EXPECT_EQ(manager_->take(), Calls{"status_callback(password_change)"});
    // Now cached: nothing new.
    ASSERT_EQ(provider_->check_password_change(), 0u) << last_error();
    EXPECT_EQ(manager_->take(), Calls{});
}

} // namespace
} // namespace vesk::logon_test
