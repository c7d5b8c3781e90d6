// The legacy card logon provider over soft EIDs that stand in for cards in
// two hardware readers: the reader picked by name, the session credential
// and logon context made by logon, the logon manager asked to unlock and
// told of removals, and unlock refused for another user's card.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/security/logon/logon.h"
#include "core/security/logon/logon_context.h"
#include "core/security/logon/tests/logon_fixture.h"
#include "core/security/logon/tests/logon_soft_fixture.h"

namespace vesk::logon_test {
namespace {

using Calls = std::vector<std::string>;

class LegacyLogonTest : public SoftLogonTest {
protected:
    void SetUp() override {
        SoftLogonTest::SetUp();
        clock_ = std::make_shared<FakeClock>();
        ASSERT_EQ(CLogon::create(clock_, provider_.put()), 0u) << last_error();
        manager_.attach(new RecordingManager);
        manager_->provider = provider_.get();
        ASSERT_EQ(provider_->set_logon_manager(manager_.get()), 0u);
        // Users of their own per test (the context table is the process's),
        // in names short enough for a common name.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string tag = std::to_string(std::hash<std::string>{}(test) % 1000000);
        make_issued_eid(root() / "alice", "alice" + tag + "@example.org");
        make_issued_eid(root() / "bob", "bob" + tag + "@example.org");
        Ref<ICardReader> alice, bob;
        ASSERT_EQ(server()->open_reader("alice", 0, alice.put()), 0u) << last_error();
        ASSERT_EQ(server()->open_reader("bob", 0, bob.put()), 0u) << last_error();
        fake_.attach(new FakeCardServer);
        fake_->readers = {{"Reader A", kReaderPcsc, alice}, {"Reader B", kReaderPcsc, bob}};
        ASSERT_EQ(provider_->set_card_server(static_cast<ICardCardServer*>(fake_.get())), 0u);
    }
    void TearDown() override {
        if (provider_) {
            EXPECT_EQ(provider_->detach(1), 0u);
            EXPECT_FALSE(fake_->connected());
            EXPECT_EQ(manager_->calls_under_lock(), 0) << "the logon manager was called with the provider lock held";
        }
        provider_.reset();
        SoftLogonTest::TearDown();
    }
    std::uint32_t logon(const char* pin, Ref<ISecCredentials>* out = nullptr) {
        Ref<ISecCredentials> cred;
        const std::uint32_t rc = provider_->logon(string_value(pin).get(), cred.put());
        if (out) *out = cred;
        return rc;
    }
    void logon_alice() {
        ASSERT_EQ(provider_->select_logon_device("Reader A"), 0u) << last_error();
        ASSERT_EQ(logon("12345"), 0u) << last_error();
        ASSERT_EQ(provider_->state(), kLogonLoggedOn);
    }
    // The card leaves and the manager locks: the device is let go.
    void remove_and_lock() {
        ASSERT_EQ(provider_->card_out("Reader A"), 0u);
        EXPECT_EQ(provider_->state(), kLogonLocking);
        ASSERT_EQ(provider_->lock(), 0u);
        ASSERT_EQ(provider_->state(), kLogonLocked);
    }

    std::shared_ptr<FakeClock> clock_;
    Ref<CLogon> provider_;
    Ref<RecordingManager> manager_;
    Ref<FakeCardServer> fake_;
};

TEST_F(LegacyLogonTest, LogonMakesTheSessionCredentialAndAContextOfItsOwnTable) {
    Ref<ISecCredentials> session;
    ASSERT_EQ(provider_->select_logon_device("Reader A"), 0u) << last_error();
    ASSERT_EQ(logon("12345", &session), 0u) << last_error();
    ASSERT_TRUE(session);
    LibString id;
    ASSERT_EQ(session->get_id(id.put()), 0u);
    CContext2* legacy = FindLegacyContext(id.c_str());
    ASSERT_NE(legacy, nullptr);
    legacy->Release();
    EXPECT_EQ(FindContext(id.c_str()), nullptr);
    // The card's objects reach the session through its card credential
    // provider; the challenge holds.
    Ref<IBase> key;
    EXPECT_EQ(session->lookup("auth", kCredPrivateKey, key.put()), 0u) << last_error();
    EXPECT_EQ(provider_->AuthenticateCard(), 0u) << last_error();
    Ref<ISecCredentials> current;
    ASSERT_EQ(provider_->get_current_cred(current.put()), 0u);
    EXPECT_EQ(current.get(), session.get());
    // What the legacy provider does not do.
    IBase* it = nullptr;
    LibString name;
    std::int32_t type = 0;
    Ref<ISecCredentials> listed;
    EXPECT_EQ(provider_->list_logon_creds(&it, name.put(), type, listed.put()), 0xFFFFFFFFu);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(provider_->select_logon_credential(session.get()), E_NOT_IMPLEMENTED);
    ASSERT_EQ(provider_->logoff(), 0u);
    EXPECT_EQ(provider_->state(), kLogonIdle);
}

TEST_F(LegacyLogonTest, WrongPinKeepsTheReaderAndIdle) {
    ASSERT_EQ(provider_->select_logon_device("Reader A"), 0u) << last_error();
    EXPECT_EQ(logon("99999"), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(provider_->state(), kLogonIdle);
    std::int32_t needed = 0;
    EXPECT_EQ(provider_->is_pin_needed(needed), 0u);
    EXPECT_EQ(logon("12345"), 0u) << last_error();
}

TEST_F(LegacyLogonTest, CardEventsAskTheLogonManager) {
    std::int32_t status = -1;
    ASSERT_EQ(provider_->get_status(status), 0u);
    EXPECT_EQ(status, 3);
    // In IDLE any card counts.
    ASSERT_EQ(provider_->card_in("Reader B"), 0u);
    EXPECT_EQ(manager_->take(), Calls{"status_update(3)"});
    logon_alice();
    remove_and_lock();
    EXPECT_EQ(manager_->take(), Calls{"lock_request"});
    // lock let the device go: unlock needs a new selection.
    EXPECT_EQ(provider_->unlock(string_value("12345").get()), E_INTERNAL);
    EXPECT_NE(last_error().find("No logon device selected"), std::string::npos) << last_error();
    // Without a device any card that comes asks to unlock.
    ASSERT_EQ(provider_->card_in("Reader B"), 0u);
    EXPECT_EQ(manager_->take(), Calls{"unlock_request"});
    // With one, a card in another reader is ignored; the device's card
    // leaving cancels.
    ASSERT_EQ(provider_->select_logon_device("Reader A"), 0u) << last_error();
    ASSERT_EQ(provider_->card_in("Reader B"), 0u);
    ASSERT_EQ(provider_->card_out("Reader B"), 0u);
    EXPECT_EQ(manager_->take(), Calls{});
    ASSERT_EQ(provider_->card_out("Reader A"), 0u);
    EXPECT_EQ(manager_->take(), Calls{"cancel_request"});
    EXPECT_EQ(provider_->state(), kLogonLocked);
}

TEST_F(LegacyLogonTest, UnlockComparesTheCardAndReopensTheContext) {
    logon_alice();
    remove_and_lock();
    ASSERT_EQ(provider_->select_logon_device("Reader B"), 0u) << last_error();
    EXPECT_EQ(provider_->unlock(string_value("12345").get()), E_ACCESS_DENIED);
    EXPECT_NE(last_error().find("Context cannot be opened using this card"), std::string::npos) << last_error();
    EXPECT_EQ(provider_->state(), kLogonLocked);
    ASSERT_EQ(provider_->select_logon_device("Reader A"), 0u) << last_error();
    ASSERT_EQ(provider_->unlock(string_value("12345").get()), 0u) << last_error();
    EXPECT_EQ(provider_->state(), kLogonLoggedOn);
    EXPECT_EQ(provider_->AuthenticateCard(), 0u) << last_error();
}

TEST_F(LegacyLogonTest, UnlockOnlyFromLocked) {
    logon_alice();
    ASSERT_EQ(provider_->disconnect(), 0u);
    EXPECT_EQ(provider_->unlock(string_value("12345").get()), E_STATE_ERROR);
    EXPECT_EQ(provider_->state(), kLogonDisconnected);
    // reconnect is the way back: the card is found by its number again.
    LibString number;
    Ref<ICardCard> c = card("alice");
    ASSERT_EQ(c->get_card_number(number.put()), 0u);
    fake_->card_number = number.c_str();
    fake_->holder = "Reader A";
    ASSERT_EQ(provider_->reconnect(), 0u) << last_error();
    EXPECT_EQ(provider_->state(), kLogonLoggedOn);
}

TEST_F(LegacyLogonTest, CardOutDuringTheUnlockChallengeStands) {
    logon_alice();
    remove_and_lock();
    ASSERT_EQ(provider_->select_logon_device("Reader A"), 0u) << last_error();
    provider_->set_challenge_hook([](void* self) { (void)static_cast<CLogon*>(self)->card_out("Reader A"); },
                                  provider_.get());
    EXPECT_EQ(provider_->unlock(string_value("12345").get()), E_STATE_ERROR);
    EXPECT_EQ(provider_->state(), kLogonLocked);
    provider_->set_challenge_hook(nullptr, nullptr);
}

TEST(LegacyLogonFactory, HoltraneIsTheLegacyProvider) {
    Ref<ISecLogonProvider> p;
    ASSERT_EQ(VeskCreateLogonProvider("Holtrane", p.put()), 0u) << VeskGetErrorDesc();
    EXPECT_NE(dynamic_cast<CLogon*>(p.get()), nullptr);
    EXPECT_EQ(p->detach(1), 0u);
}

} // namespace
} // namespace vesk::logon_test
