// Credential selection through the logon helper: the session manager of the
// build runs in the test's root (the reader functions reach the session's
// card server through it), the simulator's MyEID card sits in a fake reader
// of this process, and the scripted backend answers.
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/security/logonhelper/tests/helper_fixture.h"
#include "testing/session_manager_process.h"

namespace vesk::logonhelper_test {
namespace {

using namespace std::chrono_literals;
using Kind = Scripted::Kind;
using Reply = Scripted::Reply;

class LogonHelperSelectTest : public LogonHelperFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "these tests run as root, as CI does";
        share_root_with_every_user();
        ::setenv("PCSCLITE_CSOCK_NAME", (root_.path() / "no-pcscd.comm").c_str(), 1);
        LogonHelperFixture::SetUp();
        vesk::testing::start_session_manager(VESK_BIN_DIR, sessman_);
        if (HasFatalFailure()) return;
        start();
    }
    void TearDown() override {
        LogonHelperFixture::TearDown();
        vesk::testing::stop_session_manager(sessman_);
    }
    void answer_pins() {
        backend_->push_pin(fake_cards::kMyEidPin1);
        backend_->push_pin(fake_cards::kMyEidPin2);
    }
    std::size_t count(Kind kind) {
        std::size_t n = 0;
        for (const auto& p : backend_->prompts()) n += p.kind == kind;
        return n;
    }
    std::string remembered() {
        vyx::CfgKey raw = nullptr;
        if (vyx::CfgOpenKey(&raw, "Qorvel Client", nullptr, nullptr, vyx::CfgFlagUser) != vyx::CfgOk) return "<no key>";
        vyx::CfgKeyPtr key(raw);
        char buf[256] = {};
        std::uint32_t size = sizeof buf - 1;
        if (vyx::CfgGetValue(raw, "PrincipalId", vyx::CfgTypeString, 0, buf, &size) != vyx::CfgOk) return "";
        return buf;
    }
    std::string id_of(ISecCredentials* c) {
        LibString id;
        EXPECT_EQ(c->get_id(id.put()), 0u);
        return id.c_str();
    }

    std::unique_ptr<vesk::testing::ChildProcess> sessman_;
};

TEST_F(LogonHelperSelectTest, ASingleCandidateWithFlag2IsTakenWithoutAChoice) {
    answer_pins();
    sComMember<ISecCredentials> chosen;
    ASSERT_EQ(helper_->select_auth_cred("test", 0, chosen.put(), 0x2, nullptr), 0u) << VeskGetErrorDesc();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(count(Kind::choose), 0u);
    EXPECT_EQ(count(Kind::pin), 2u);
    EXPECT_TRUE(card_model_->pin(kPinAuth)->verified());
}

TEST_F(LogonHelperSelectTest, TheChoiceIsRememberedAndShiftAsksAgain) {
    set_string("Qorvel Client", nullptr, nullptr, "Marker", "1", vyx::CfgFlagUser);
    backend_->push_choice(0);
    answer_pins();
    sComMember<ISecCredentials> first;
    ASSERT_EQ(helper_->select_auth_cred("test", 0, first.put(), 0x100, nullptr), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(count(Kind::choose), 1u);
    const auto entries = backend_->prompts()[0].entries;
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].lines.size(), 3u);
    EXPECT_EQ(entries[0].lines[0].rfind("Subject: ", 0), 0u);
    EXPECT_EQ(entries[0].lines[1].rfind("Issuer: ", 0), 0u);
    EXPECT_EQ(entries[0].lines[2].rfind("Valid from ", 0), 0u);
    EXPECT_EQ(remembered(), id_of(first.get()));

    // Remembered: no choice; the PINs are verified already.
    sComMember<ISecCredentials> second;
    ASSERT_EQ(helper_->select_auth_cred("test", 0, second.put(), 0x100, nullptr), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(count(Kind::choose), 1u);
    EXPECT_EQ(id_of(second.get()), id_of(first.get()));

    backend_->set_shift(true);
    backend_->push_choice(0);
    sComMember<ISecCredentials> third;
    ASSERT_EQ(helper_->select_auth_cred("test", 0, third.put(), 0x100, nullptr), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(count(Kind::choose), 2u);
}

TEST_F(LogonHelperSelectTest, WithoutTheUserKeyNothingIsRemembered) {
    for (int i = 0; i < 2; ++i) {
        backend_->push_choice(0);
        if (i == 0) answer_pins();
        sComMember<ISecCredentials> chosen;
        ASSERT_EQ(helper_->select_auth_cred("test", 0, chosen.put(), 0x100, nullptr), 0u) << VeskGetErrorDesc();
    }
    EXPECT_EQ(count(Kind::choose), 2u);
    EXPECT_EQ(remembered(), "<no key>");
}

TEST_F(LogonHelperSelectTest, WithACallbackTheOutcomeArrivesExactlyOnce) {
    answer_pins();
    sComMember<RecordingCallback> ok;
    ok.attach(new RecordingCallback);
    EXPECT_EQ(helper_->select_auth_cred("test", 0, nullptr, 0x2, ok.get()), E_CRED_NOT_READY);
    ASSERT_TRUE(ok->wait());
    EXPECT_EQ(ok->status(), 0u);
    EXPECT_TRUE(ok->credentials());

    sComMember<RecordingCallback> failed;
    failed.attach(new RecordingCallback);
    backend_->push(Kind::choose, Reply::cancel);
    EXPECT_EQ(helper_->select_auth_cred("test", 0, nullptr, 0, failed.get()), E_CRED_NOT_READY);
    ASSERT_TRUE(failed->wait());
    EXPECT_EQ(failed->status(), E_USER_CANCELED);
    EXPECT_FALSE(failed->credentials());

    // A later selection runs after both workers: each answered once.
    sComMember<RecordingCallback> last;
    last.attach(new RecordingCallback);
    backend_->push(Kind::choose, Reply::cancel);
    EXPECT_EQ(helper_->select_auth_cred("test", 0, nullptr, 0, last.get()), E_CRED_NOT_READY);
    ASSERT_TRUE(last->wait());
    EXPECT_EQ(ok->calls(), 1);
    EXPECT_EQ(failed->calls(), 1);
}

TEST_F(LogonHelperSelectTest, WithFlag1AndNoCardTheHelperWaitsForOne) {
    ASSERT_EQ(reader_->remove_card(), 0u);
    backend_->push(Kind::wait_card, Reply::cancel);
    sComMember<ISecCredentials> chosen;
    EXPECT_EQ(helper_->select_auth_cred("test", 0, chosen.put(), 0x3, nullptr), E_WAIT_CARD_CANCEL);

    backend_->push(Kind::wait_card); // waits until the watch sees the card
    answer_pins();
    std::uint32_t rc = 99;
    std::thread selector([&] { rc = helper_->select_auth_cred("test", 0, chosen.put(), 0x3, nullptr); });
    const bool waiting = backend_->wait_for_prompts(2);
    card_model_ = fake_cards::myeid_pkcs15_card();
    ASSERT_EQ(reader_->insert(card_model_), 0u);
    selector.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(rc, 0u) << VeskGetErrorDesc();
    EXPECT_TRUE(chosen);
}

TEST_F(LogonHelperSelectTest, TheChosenReaderIsNamed) {
    backend_->push_choice(0);
    LibString name;
    ASSERT_EQ(helper_->select_reader(nullptr, 0, name.put()), 0u) << VeskGetErrorDesc();
    const auto prompts = backend_->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    ASSERT_FALSE(prompts[0].entries.empty());
    EXPECT_EQ(name.c_str(), prompts[0].entries[0].lines.at(0));
    backend_->push(Kind::choose, Reply::cancel);
    EXPECT_EQ(helper_->select_reader(nullptr, 0, name.put()), E_USER_CANCELED);
}

TEST_F(LogonHelperSelectTest, SigningCredentialsAreChosenBySignatureCertificateWithoutAPin) {
    backend_->push_choice(0);
    sComMember<ISecCredentials> chosen;
    ASSERT_EQ(helper_->select_sign_cred(nullptr, 0, chosen.put()), 0u) << VeskGetErrorDesc();
    ASSERT_TRUE(chosen);
    ASSERT_EQ(count(Kind::choose), 1u);
    EXPECT_EQ(backend_->prompts()[0].entries.size(), 1u) << "the card's one signature certificate";
    EXPECT_EQ(count(Kind::pin), 0u);
}

} // namespace
} // namespace vesk::logonhelper_test
