// The card challenge against soft EIDs whose certificates and key files
// openssl made: the card's "auth" key answers the challenge wrapped to its
// "auth" certificate, and a card whose key belongs to another certificate
// fails with 501.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "core/card/soft/tests/soft_test_util.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/tests/ca_trust.h"
#include "core/runtime/os/registry_config.h"
#include "core/security/logon/logon_context.h"
#include "core/security/logon/tests/logon_fixture.h"
#include "core/security/logon/tests/logon_soft_fixture.h"

namespace vesk::logon_test {
namespace {

namespace fs = std::filesystem;
using soft_test::q;
using soft_test::run_ok;

class LogonProviderChallenge : public SoftLogonTest {
protected:
    void SetUp() override {
        SoftLogonTest::SetUp();
        ASSERT_EQ(CLogon2::create(std::make_shared<FakeClock>(), provider_.put()), 0u) << last_error();
    }
    void TearDown() override {
        if (provider_) {
            EXPECT_EQ(provider_->detach(1), 0u);
        }
        provider_.reset();
        SoftLogonTest::TearDown();
    }
    // Hands the card's "auth" key and the public key of its "auth"
    // certificate to the provider, as the logon does.
    void use_card(const std::string& reader) {
        Ref<ICardCard> c = card(reader);
        ASSERT_TRUE(c);
        ASSERT_EQ(c->verify_pin("12345", kPinAuth), 0u) << last_error();
        Ref<IAlgPrivateKey> key = object<IAlgPrivateKey>(c.get(), "auth", kCredPrivateKey);
        Ref<ICertCertificate> cert = object<ICertCertificate>(c.get(), "auth", kCredCertificate);
        ASSERT_TRUE(key);
        ASSERT_TRUE(cert);
        Ref<IAlgPublicKey> pub;
        ASSERT_EQ(cert->get_public_key(pub.put()), 0u) << last_error();
        provider_->set_auth_keys(pub.get(), key.get());
    }

    Ref<CLogon2> provider_;
};

TEST_F(LogonProviderChallenge, CardKeyAnswersItsCertificate) {
    make_pair(root() / "alice", "auth", kUsage);
    use_card("alice");
    // Each challenge is new random; run a few.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(provider_->AuthenticateCard(), 0u) << last_error();
}

TEST_F(LogonProviderChallenge, KeyOfAnotherCertificateIsAMismatch) {
    make_pair(root() / "mallory", "auth", kUsage);
    // Another key pair's certificate replaces the card's own.
    make_pair(scratch_.path() / "other", "auth", kUsage, "12345", false);
    fs::copy_file(scratch_.path() / "other" / "auth.crt", root() / "mallory" / "auth.crt",
                  fs::copy_options::overwrite_existing);
    use_card("mallory");
    EXPECT_EQ(provider_->AuthenticateCard(), E_ACCESS_DENIED);
    EXPECT_EQ(last_error().rfind("Access denied Authentication failed. Challenge mismatch", 0), 0u) << last_error();
}

TEST_F(LogonProviderChallenge, NoKeysNoChallenge) {
    EXPECT_EQ(provider_->AuthenticateCard(), E_INTERNAL);
}

// Card removals that arrive while long card work runs: the tables' result
// for the removal stands, the work's result is dropped.
class LogonProviderRace : public LogonProviderChallenge {
protected:
    void SetUp() override {
        LogonProviderChallenge::SetUp();
        clock_ = std::make_shared<FakeClock>();
        ASSERT_EQ(provider_->detach(1), 0u);
        provider_.reset();
        ASSERT_EQ(CLogon2::create(clock_, provider_.put()), 0u) << last_error();
        clock_->wait_parked();
        // The context table is the process's: a user of its own per test.
        make_issued_eid(root() / "alice",
                        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "@example.org");
        set_machine_type(2);
        Ref<ICardReader> soft;
        ASSERT_EQ(server()->open_reader("alice", 0, soft.put()), 0u) << last_error();
        // The soft EID stands in for a card in a hardware reader; the same
        // reader listed as the soft reader is never read.
        fake_.attach(new FakeCardServer);
        fake_->readers = {{"Reader A", kReaderPcsc, soft}, {"alice", kReaderSoft, soft}};
        ASSERT_EQ(provider_->set_card_server(static_cast<ICardCardServer*>(fake_.get())), 0u);
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        IBase* it = nullptr;
        for (;;) {
            LibString name;
            std::int32_t type = 0;
            Ref<ISecCredentials> cred;
            if (provider_->list_logon_creds(&it, name.put(), type, cred.put())) break;
            Ref<IBase> ccp;
            EXPECT_EQ(cred->lookup("clogon:ccp", kCredSessionObject, ccp.put()), 0u) << last_error();
            out.push_back(name.c_str());
        }
        return out;
    }
    static void remove_card(void* self) { (void)static_cast<LogonProviderRace*>(self)->provider_->card_out("Reader B"); }
    static void remove_mine(void* self) { (void)static_cast<LogonProviderRace*>(self)->provider_->card_out("Reader A"); }
    static void lock_now(void* self) { (void)static_cast<LogonProviderRace*>(self)->provider_->lock(); }

    std::shared_ptr<FakeClock> clock_;
    Ref<FakeCardServer> fake_;
};

TEST_F(LogonProviderRace, ReadPublishesTheCardsOfHardwareReaders) {
    const std::size_t before = ContextCount();
    ASSERT_EQ(provider_->ReadCards(), 0u) << last_error();
    EXPECT_EQ(listed(), std::vector<std::string>{"Reader A"});
    EXPECT_EQ(ContextCount(), before + 1);
    // A card read again reopens its context: no second one.
    ASSERT_EQ(provider_->ReadCards(), 0u) << last_error();
    EXPECT_EQ(listed(), std::vector<std::string>{"Reader A"});
    EXPECT_EQ(ContextCount(), before + 1);
}

// On a stand-alone machine (no UPNs, no rules, no PACs) nobody is found: the
// card is left out of the list.
TEST_F(LogonProviderRace, StandaloneMachineFindsNoUser) {
    set_machine_type(1);
    ASSERT_EQ(provider_->ReadCards(), 0u) << last_error();
    EXPECT_EQ(listed(), std::vector<std::string>{});
}

TEST_F(LogonProviderRace, CardOutDuringTheReadEmptiesTheList) {
    provider_->set_read_hook(&remove_card, this);
    ASSERT_EQ(provider_->ReadCards(), 0u) << last_error();
    EXPECT_EQ(listed(), std::vector<std::string>{});
    // Through the background pass as well.
    ASSERT_EQ(provider_->card_in("Reader A"), 0u);
    clock_->run_passes(1);
    EXPECT_EQ(listed(), std::vector<std::string>{});
    std::int32_t status = -1;
    ASSERT_EQ(provider_->get_status(status), 0u);
    EXPECT_EQ(status, 1);
    provider_->set_read_hook(nullptr, nullptr);
    ASSERT_EQ(provider_->card_in("Reader A"), 0u);
    clock_->run_passes(1);
    EXPECT_EQ(listed(), std::vector<std::string>{"Reader A"});
}

TEST_F(LogonProviderRace, CardOutDuringTheEnableChallengeWins) {
    use_card("alice");
    provider_->enter_state(kLogonDisableWaitCardOut, "Reader A");
    ASSERT_EQ(provider_->enable(), 0u);
    EXPECT_EQ(provider_->state(), kLogonLoggedOn);

    provider_->enter_state(kLogonDisableWaitCardOut, "Reader A");
    provider_->set_challenge_hook(&remove_mine, this);
    ASSERT_EQ(provider_->enable(), 0u);
    EXPECT_EQ(provider_->state(), kLogonDisableWaitNewCard);
}

TEST_F(LogonProviderRace, LockDuringAFailedBackgroundCheckStands) {
    make_pair(root() / "mallory", "auth", kUsage);
    make_pair(scratch_.path() / "other", "auth", kUsage, "12345", false);
    fs::copy_file(scratch_.path() / "other" / "auth.crt", root() / "mallory" / "auth.crt",
                  fs::copy_options::overwrite_existing);
    use_card("mallory");
    ASSERT_EQ(provider_->set_reauth_time(1000), 0u);
    provider_->enter_state(kLogonLoggedOn, "Reader A");
    provider_->set_challenge_hook(&lock_now, this);
    clock_->advance(1);
    clock_->run_passes(1);
    EXPECT_EQ(provider_->state(), kLogonLocked);
    // The same in DISABLE_WAIT_CARD_OUT.
    provider_->enter_state(kLogonDisableWaitCardOut, "Reader A");
    clock_->run_passes(1);
    EXPECT_EQ(provider_->state(), kLogonLocked);
    // Without the lock in between the failure decides.
    provider_->set_challenge_hook(nullptr, nullptr);
    provider_->enter_state(kLogonDisableWaitCardOut, "Reader A");
    clock_->run_passes(1);
    EXPECT_EQ(provider_->state(), kLogonDisableWaitNewCard);
}

} // namespace
} // namespace vesk::logon_test
