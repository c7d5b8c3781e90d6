// The card exports on the scripted host: the card's state and flags, the
// PIN functions with their dialogs against a fake card, the card swap road
// against a fake logon session (the thread acting for credentials that name
// the logon card and its session), and the ordinary road through the real
// card manager to an in-process fake reader.
#include <gtest/gtest.h>

#include "clientapi/card/card_handle.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "testing/fake_logon_card.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/fake_cards/fake_cards.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;
using vesk::testing::FakeCard;
using vesk::testing::FakeReader;
using vesk::testing::FakeSession;

// Runs the card exports on a scripted user: a test sets up fakes, hands a list of dialog steps to
// a host, makes the call, then checks the return code, the host's verdict and what the fakes
// recorded. KvapiCard covers state, flags and PIN dialogs on a handle that holds just a fake card.
// KvapiCardSwap adds a session, a reader and impersonated credentials, and drives the removal and
// insertion of cards from the host's own clock. KvapiCardReader leaves these fakes aside and goes
// through the card manager to a reader that must be installed before the library starts.
class KvapiCard : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        card_.attach(new FakeCard);
        // Made by hand with neither reader nor session, so closing it in TearDown takes no swap
        // steps and needs no dialog.
        handle_ = new QoapiCardHandle;
        handle_->card = card_.get();
    }
    void TearDown() override {
        // QOAPI_CloseCard takes the handle over, which is why nothing here deletes it.
        if (handle_) {
            EXPECT_EQ(QOAPI_CloseCard(handle_), 0u);
        }
        set_current_host(nullptr);
    }
    // Runs `call` with `script` on the current host.
    template <class Call>
    std::uint32_t with(std::vector<Step> script, Call call) {
        ScriptedUiHost host(std::move(script));
        set_current_host(&host);
        const std::uint32_t rc = call();
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        log_ = host.log();
        return rc;
    }
    sComMember<FakeCard> card_;
    QoapiCardHandle* handle_ = nullptr;
    std::vector<std::string> log_;
};

TEST_F(KvapiCard, CardInfoStatesAndFlagsAsATable) {
    struct Case {
        const char* name;
        std::uint32_t status, life, auth_status, sign_status;
        std::uint16_t pin_files;
        std::uint32_t state, flags;
    };
    // A nonzero change status of the authentication PIN gives flag 4, and one of the signature PIN
    // gives flag 8; a 0 leaves the flag out. With a single PIN file 16 stands in place of 8, so
    // "TBC 40 one PIN" expects 4 + 16 + 2 = 22 although its signature status is 2. Statuses 0 and
    // 9 both come out as state 8. Rows with life cycle 3 expect flag 2, the others flag 1.
    const Case cases[] = {
        {"TBC 41 card", 1, 3, 2, 2, 2, 0, 4 | 8 | 2},
        {"tbc 41 written small", 2, 3, 2, 2, 2, 3, 4 | 8 | 2},
        {"MyEID", 3, 1, 2, 2, 2, 5, 4 | 8 | 1},
        {"TBC 80", 4, 3, 0, 2, 2, 6, 8 | 2},
        {"TB 98S", 5, 3, 2, 0, 2, 7, 4 | 2},
        {"TBC 40 one PIN", 9, 3, 2, 2, 1, 8, 4 | 16 | 2},
        {"TBC 4", 0, 2, 1, 3, 2, 8, 4 | 8 | 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card_->name = c.name;
        card_->status = c.status;
        card_->life_cycle = c.life;
        card_->change_status_auth = c.auth_status;
        card_->change_status_sign = c.sign_status;
        card_->pin_file_count = c.pin_files;
        char* name = nullptr;
        // No row expects 99, so a value that the call left unwritten shows up as a mismatch.
        std::uint32_t state = 99, flags = 99;
        ASSERT_EQ(QOAPI_CardInfo(handle_, &name, &state, &flags), 0u);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(QOAPI_FreeString(name), 0u);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(flags, c.flags);
    }
    // The first failing card call ends it; what was written stays.
    card_->inject["get_card_life_cycle"] = {E_CARD_NO_CARD};
    char* name = nullptr;
    std::uint32_t state = 99, flags = 99;
    EXPECT_EQ(QOAPI_CardInfo(handle_, &name, &state, &flags), E_CARD_NO_CARD);
    EXPECT_STREQ(name, "TBC 4");
    EXPECT_EQ(QOAPI_FreeString(name), 0u);
    // The fake still holds the last row, whose status 0 reads as state 8. Name and state were
    // written before the life cycle was asked for, while the flags depend on it and keep their 99.
    EXPECT_EQ(state, 8u);
    EXPECT_EQ(flags, 99u);
}

TEST_F(KvapiCard, PinRemainOfTheSoftTypeIsTheAuthenticationPins) {
    // Different counts for the two PINs show which one was read: index 1 is the authentication PIN
    // and index 2 the signature PIN.
    card_->pins[1].tries = 2;
    card_->pins[2].tries = 1;
    std::uint16_t remain = 0;
    EXPECT_EQ(QOAPI_CardPinRemain(handle_, kQoapiPinSoft, &remain), 0u);
    EXPECT_EQ(remain, 2);
    EXPECT_EQ(QOAPI_CardPinRemain(handle_, kQoapiPinSign, &remain), 0u);
    EXPECT_EQ(remain, 1);
    // The count is optional; a null pointer for it still gives success.
    EXPECT_EQ(QOAPI_CardPinRemain(handle_, kQoapiPinSign, nullptr), 0u);
    // A type no card reference can name is refused, not cut to one.
    EXPECT_EQ(QOAPI_CardPinRemain(handle_, 0x101, &remain), E_INVALID_PARAMETER);
}

TEST_F(KvapiCard, AChangeReturnsWhatHappened) {
    const std::vector<Step> fill = {type(kIdcOldPin, "1234"), type(kIdcNewPin, "5678"), type(kIdcConfirmPin, "5678"),
                                    ok()};
    // Copies the filled-in form before appending, so the same opening steps serve several runs
    // with different endings.
    auto then = [&](std::vector<Step> more) {
        std::vector<Step> s = fill;
        s.insert(s.end(), more.begin(), more.end());
        return s;
    };
    // A failure the dialog showed and closed on is the result, not 0.
    card_->inject["change_pin 1"] = {9999};
    EXPECT_EQ(with(then({expect_message_box("Change PIN failed.", 0)}),
                   [&] { return QOAPI_ChangePin(handle_, kQoapiPinAuth); }),
              0xE200003Bu);
    EXPECT_EQ(with({cancel()}, [&] { return QOAPI_ChangePin(handle_, kQoapiPinAuth); }), kQoapiCanceled);
    EXPECT_EQ(with(then({expect_message_box("The authentication PIN has been changed.", 0)}),
                   [&] { return QOAPI_ChangePin(handle_, kQoapiPinAuth); }),
              0u);
    EXPECT_EQ(card_->pins[1].value, "5678");
    // An unknown type shows nothing.
    EXPECT_EQ(with({}, [&] { return QOAPI_ChangePin(handle_, 3); }), E_INVALID_PARAMETER);
    // An empty log proves that the type was refused before a dialog opened, which the return code
    // alone would not show.
    EXPECT_TRUE(log_.empty());
}

TEST_F(KvapiCard, TheSignaturePinIsChangedAfterTheAuthenticationPin) {
    // While the card says it needs the authentication PIN, changing the signature PIN first opens
    // a dialog for it. The script therefore plays two dialogs in one call, with the first one's
    // end checked in between.
    card_->pins[1].needed = 1;
    EXPECT_EQ(with({type(kIdcPin, "1234"), ok(), expect_end(kIdOk), type(kIdcOldPin, "123456"),
                    type(kIdcNewPin, "654321"), type(kIdcConfirmPin, "654321"), ok(),
                    expect_message_box("The signature PIN has been changed.", 0)},
                   [&] { return QOAPI_ChangePin(handle_, kQoapiPinSign); }),
              0u);
    ASSERT_GE(log_.size(), 3u);
    EXPECT_EQ(log_[0], "open \"Authentication PIN needed\"");
    EXPECT_EQ(card_->pins[2].value, "654321");
    // Cancelling the authentication PIN changes nothing.
    card_->pins[1].needed = 1;
    EXPECT_EQ(with({cancel()}, [&] { return QOAPI_ChangePin(handle_, kQoapiPinSign); }), kQoapiCanceled);
}

TEST_F(KvapiCard, UnblockReturnsZeroOnlyWhenUnblocked) {
    // No tries left means a blocked PIN. A wrong PUK keeps the dialog open, so the script has to
    // cancel it, and the result is then the cancel code rather than a PUK error.
    card_->pins[2].tries = 0;
    EXPECT_EQ(with({type(kIdcPuk, "00000000"), type(kIdcNewPin, "4321"), type(kIdcConfirmPin, "4321"), ok(),
                    expect_message_box("Wrong PUK code entered.", 0), cancel()},
                   [&] { return QOAPI_UnblockPin(handle_, kQoapiPinSign); }),
              kQoapiCanceled);
    // The refused PUK must not have given the signature PIN any tries back.
    EXPECT_EQ(card_->pins[2].tries, 0);
    EXPECT_EQ(with({type(kIdcPuk, "12345678"), type(kIdcNewPin, "4321"), type(kIdcConfirmPin, "4321"), ok(),
                    expect_message_box("The signature PIN has been changed.", 0)},
                   [&] { return QOAPI_UnblockPin(handle_, kQoapiPinSign); }),
              0u);
    EXPECT_EQ(card_->pins[2].value, "4321");
    EXPECT_EQ(with({}, [&] { return QOAPI_UnblockPin(handle_, 10); }), E_INVALID_PARAMETER);
}

TEST_F(KvapiCard, VerifyAsksOnlyWhenThePinIsNeeded) {
    card_->pins[2].needed = 0;
    // This export takes the card itself, not the handle. Its second argument is 0 for the
    // signature PIN and 1 for the authentication PIN.
    EXPECT_EQ(with({}, [&] { return QOAPI_VerifyPin(card_.get(), 0); }), 0u);
    EXPECT_TRUE(log_.empty());
    card_->pins[2].needed = 1;
    EXPECT_EQ(with({cancel()}, [&] { return QOAPI_VerifyPin(card_.get(), 0); }), kQoapiCanceled);
    EXPECT_EQ(log_.front(), "open \"Enter Sign PIN\"");
    EXPECT_EQ(with({type(kIdcPin, "123456"), ok()}, [&] { return QOAPI_VerifyPin(card_.get(), 0); }), 0u);
    // With one try left a single wrong PIN blocks the card's PIN. The call then returns the
    // blocked code at once, so the script has no "Wrong PIN!" box to answer.
    card_->pins[1].tries = 1;
    EXPECT_EQ(with({type(kIdcPin, "0000"), ok()}, [&] { return QOAPI_VerifyPin(card_.get(), 1); }), 0xE200000Eu);
    EXPECT_EQ(log_.front(), "open \"Enter Auth PIN\"");
    // When the question whether a PIN is needed fails, its error is returned as it is and no
    // dialog opens.
    card_->inject["pin_needed 1"] = {E_CARD_NO_CARD};
    EXPECT_EQ(with({}, [&] { return QOAPI_VerifyPin(card_.get(), 1); }), E_CARD_NO_CARD);
}

// The logon card of the thread's credentials sits in the session's logon
// reader, whose card comes and goes at the times the test sets.
class KvapiCardSwap : public KvapiCard {
protected:
    void SetUp() override {
        KvapiCard::SetUp();
        ASSERT_EQ(VeskInitialize(0), 0u) << VeskGetErrorDesc();
        // gtest runs TearDown even after a failed assertion in SetUp, so this records that there
        // is a library start to undo.
        started_ = true;
        logon_card_.attach(new FakeCard);
        // Names the same reader as open() passes to QOAPI_OpenCard; the swap road is about the
        // logon card sitting in the very reader that is asked for.
        logon_card_->reader = "Fake Reader";
        reader_.attach(new FakeReader);
        // The session's reader hands out card_, the other card, so a test can tell by the pointer
        // that it was not given logon_card_.
        reader_->card = card_.get();
        session_.attach(new FakeSession);
        session_->reader = reader_.get();
        ASSERT_EQ(VeskCreateCredentials("logon", kPrincipalPerson, kCredentialCard, credentials_.put()), 0u);
        ASSERT_EQ(credentials_->register_object("card", kCredSessionObject, logon_card_.get()), 0u);
        ASSERT_EQ(credentials_->register_object("session", kCredSessionObject, static_cast<ISecSession*>(session_.get())),
                  0u);
        // The swap road finds the logon card and its session through the calling thread's
        // credentials, so both must be registered on them before a test opens a card.
        ASSERT_EQ(VeskImpersonate(credentials_.get()), 0u);
    }
    // The handle is closed while the thread still acts for the credentials. The credentials are
    // then let go before the library shuts down.
    void TearDown() override {
        KvapiCard::TearDown();
        (void)VeskRevertToSelf();
        credentials_.reset();
        if (started_) VeskShutdown();
    }
    // The reader holds a card from the start and changes at each of `flips` (ms).
    void card_changes_at(ScriptedUiHost& host, std::vector<std::uint64_t> flips) {
        // Presence is worked out afresh at each query by toggling once for every flip time
        // reached, the exact millisecond included. With {1000, 2000} the card is in until 999, out
        // from 1000 to 1999 and in again from 2000. The flips are copied, but the host is held by
        // reference and must outlive the queries.
        reader_->present = [&host, flips] {
            bool in = true;
            for (std::uint64_t at : flips)
                if (host.clock().now_ms() >= at) in = !in;
            return in;
        };
    }
    std::uint32_t open(ScriptedUiHost& host, QoapiCardHandle** out) {
        // The host stays current after the return, because closing a swapped card plays further
        // dialogs on it. The caller clears it before the host goes out of scope.
        set_current_host(&host);
        const std::uint32_t rc = QOAPI_OpenCard("Fake Reader", "Insert your card", out);
        return rc;
    }
    sComMember<FakeCard> logon_card_;
    sComMember<FakeReader> reader_;
    sComMember<FakeSession> session_;
    Ref<ISecCredentials> credentials_;
    bool started_ = false;
};

TEST_F(KvapiCardSwap, TheOtherCardIsOpenedAndTheLogonCardComesBackWithItsPin) {
    ScriptedUiHost host({expect_text(kIdcWaitText, "Remove the card from reader Fake Reader."), advance(1000),
                         expect_text(kIdcWaitText, "Insert card in reader Fake Reader."), advance(1000),
                         // The close: the other card out, the logon card in, its PIN.
                         advance(1000), expect_text(kIdcWaitText, "Insert the original card in reader Fake Reader."),
                         advance(1000), type(kIdcPin, "2468"), ok(), expect_end(kIdOk)});
    // The logon card leaves at 1000 and the other card arrives at 2000, which ends the open.
    // During the close the other card leaves at 3000 and the logon card is back at 4000, when its
    // PIN is asked for. Each advance(1000) in the script moves to the next of these.
    card_changes_at(host, {1000, 2000, 3000, 4000});
    QoapiCardHandle* swapped = nullptr;
    ASSERT_EQ(open(host, &swapped), 0u) << host.verdict();
    ASSERT_NE(swapped, nullptr);
    EXPECT_EQ(swapped->card.get(), static_cast<ICardCard*>(card_.get()));
    EXPECT_EQ(session_->disabled, 1);
    EXPECT_EQ(session_->enabled, 0) << "monitoring stays off while the other card is open";
    // Plays the second half of the script, so the verdict can be judged only after this call.
    EXPECT_EQ(QOAPI_CloseCard(swapped), 0u);
    set_current_host(nullptr);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_EQ(session_->enabled, 1);
    EXPECT_EQ(session_->reauths, std::vector<std::string>{"2468"});
}

TEST_F(KvapiCardSwap, CancellingTheOtherCardReauthenticatesWithThePinOrWithNothing) {
    struct Case {
        std::vector<Step> pin_steps;
        std::string reauth;
    };
    // Once the logon card has been out, the session is authenticated again even if the user gives
    // no PIN; the fake session records that case as "-".
    for (const Case& c : {Case{{type(kIdcPin, "2468"), ok()}, "2468"}, Case{{cancel()}, "-"}}) {
        SCOPED_TRACE(c.reauth);
        std::vector<Step> script = {advance(1000), cancel(), expect_end(kIdCancel),
                                    expect_text(kIdcWaitText, "Insert the original card in reader Fake Reader."),
                                    advance(1000)};
        script.insert(script.end(), c.pin_steps.begin(), c.pin_steps.end());
        ScriptedUiHost host(script);
        card_changes_at(host, {1000, 2000});
        session_->reauths.clear();
        // A non-null start value proves that a cancelled open clears the caller's pointer.
        QoapiCardHandle* out = reinterpret_cast<QoapiCardHandle*>(1);
        EXPECT_EQ(open(host, &out), kQoapiCanceled);
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(session_->reauths, std::vector<std::string>{c.reauth});
        // The session is shared by both passes and its counters add up, so they are compared with
        // each other and not with 1.
        EXPECT_EQ(session_->enabled, session_->disabled);
    }
}

TEST_F(KvapiCardSwap, MonitoringComesBackOnEveryEarlyReturn) {
    // The logon card is never taken out.
    ScriptedUiHost host({advance(1000), cancel(), expect_end(kIdCancel)});
    // With no flips the card stays in, so the cancel falls in the wait for its removal. The logon
    // card was never away, and no PIN is asked for.
    card_changes_at(host, {});
    QoapiCardHandle* out = nullptr;
    EXPECT_EQ(open(host, &out), kQoapiCanceled);
    set_current_host(nullptr);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_EQ(session_->disabled, 1);
    EXPECT_EQ(session_->enabled, 1);
    EXPECT_TRUE(session_->reauths.empty());
    // The other card cannot be opened: it is waited out, and the logon card
    // comes back before its PIN is asked for.
    reader_->card = nullptr;
    ScriptedUiHost again({advance(1000), advance(1000),
                          expect_text(kIdcWaitText, "Remove the card from reader Fake Reader."), advance(1000),
                          expect_text(kIdcWaitText, "Insert the original card in reader Fake Reader."), advance(1000),
                          type(kIdcPin, "2468"), ok()});
    card_changes_at(again, {1000, 2000, 3000, 4000});
    // The failed open is still the result, although the logon card came back at 4000 and its PIN
    // was accepted afterwards.
    EXPECT_EQ(open(again, &out), 0xE2000020u);
    set_current_host(nullptr);
    EXPECT_EQ(again.verdict(), "");
    // The count includes the first open of this test, one for each early return.
    EXPECT_EQ(session_->enabled, 2);
    EXPECT_EQ(session_->reauths, std::vector<std::string>{"2468"});
}

TEST_F(KvapiCardSwap, ClosingAsksAgainAfterAWrongPinAndStopsWhenItBlocks) {
    struct Case {
        std::vector<std::uint32_t> answers;
        std::vector<Step> steps;
        std::uint32_t result;
    };
    // Each answer serves one authentication. A wrong PIN shows a box and asks again, so the first
    // row has two PIN entries for its two answers. A blocked PIN or another card error ends the
    // close with its own code and no box.
    const Case cases[] = {
        {{E_CARD_WRONG_AUTHPIN, 0},
         {advance(1000), type(kIdcPin, "1111"), ok(), expect_message_box("Wrong PIN!", 0), type(kIdcPin, "2468"),
          ok()},
         0},
        {{E_CARD_BLOCKED}, {advance(1000), type(kIdcPin, "1111"), ok()}, 0xE200000E},
        {{E_CARD_ERROR}, {advance(1000), type(kIdcPin, "1111"), ok()}, 0xE2000014},
    };
    for (const Case& c : cases) {
        // The other card is out already; the logon card comes at 1 s.
        ScriptedUiHost host(c.steps);
        // The flip at 0 takes effect at once, so the reader starts out empty and the close goes
        // straight to waiting for the logon card.
        card_changes_at(host, {0, 1000});
        // Built as a swapped open would leave it; the session in the handle is what sends the
        // close down the swap road.
        auto* h = new QoapiCardHandle;
        h->reader = reader_.get();
        h->session = session_.get();
        h->card = card_.get();
        // The handle's string releases its text, so it gets a copy made by the library and not the
        // literal.
        h->reader_name.reset(VeskStringDup("Fake Reader"));
        session_->reauth_results = c.answers;
        set_current_host(&host);
        EXPECT_EQ(QOAPI_CloseCard(h), c.result);
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
    }
}

// The ordinary road through the real card manager to an in-process reader.
// The process's in-process card server lives as long as the process and
// keeps the readers of the plan it was made with, so the suite has one plan
// (never destroyed: the server holds its readers) and each test leaves its
// reader empty.
class KvapiCardReader : public vesk::testing::RootedTest {
protected:
    static void SetUpTestSuite() {
        // gtest sets the suite up again when tests are repeated in one process. A second plan
        // would not reach the server, which keeps the readers of the first.
        if (plan_) return;
        plan_ = new fake_cards::FakeDriverPlan;
        // Borrowed from the plan, and valid for as long as the plan lives.
        reader_ = plan_->readers.emplace_back(fake_cards::make_reader("Pad Reader")).get();
        plan_->install();
    }
    void SetUp() override {
        ASSERT_EQ(VeskInitialize(0), 0u);
        started_ = true;
    }
    void TearDown() override {
        set_current_host(nullptr);
        // The reader outlives the test, so a card left in it would be found by the next one, which
        // may expect to wait for a card. It is taken out before the library shuts down.
        if (reader_->card()) {
            EXPECT_EQ(reader_->remove_card(), 0u);
        }
        if (started_) VeskShutdown();
    }
    static inline fake_cards::FakeDriverPlan* plan_ = nullptr;
    static inline fake_cards::FakeReader* reader_ = nullptr;
    bool started_ = false;
};

TEST_F(KvapiCardReader, OpenWaitsWithTheCallersPromptAndHandsOutNothingOnCancel) {
    QoapiCardHandle* h = reinterpret_cast<QoapiCardHandle*>(1);
    // An empty reader name is refused before any dialog, with no host set, and the pointer is
    // cleared all the same.
    EXPECT_EQ(QOAPI_OpenCard("", "prompt", &h), 0xE2000020u);
    EXPECT_EQ(h, nullptr);
    // The wait text is the caller's prompt, a space, the reader's name and a full stop: "Put your
    // card in" becomes "Put your card in Pad Reader."
    ScriptedUiHost host({expect_text(kIdcWaitText, "Put your card in Pad Reader."), advance(1000), cancel()});
    set_current_host(&host);
    h = reinterpret_cast<QoapiCardHandle*>(1);
    EXPECT_EQ(QOAPI_OpenCard("Pad Reader", "Put your card in", &h), kQoapiCanceled);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(QOAPI_CardPresent("Pad Reader"), 0);
}

TEST_F(KvapiCardReader, ACardAlreadyInIsOpenedWithoutADialog) {
    ASSERT_EQ(reader_->insert(fake_cards::iso_test_card()), 0u);
    // An empty script allows no dialog for the whole test; the verdict and the empty log at the
    // end both check this.
    ScriptedUiHost host({});
    set_current_host(&host);
    QoapiCardHandle* h = nullptr;
    ASSERT_EQ(QOAPI_OpenCard("Pad Reader", "Put your card in", &h), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(QOAPI_CardPresent("Pad Reader"), 1);
    std::uint16_t remain = 0;
    EXPECT_EQ(QOAPI_CardPinRemain(h, kQoapiPinAuth, &remain), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(remain, 3);
    EXPECT_EQ(QOAPI_CloseCard(h), 0u);
    // The Ex form takes no prompt. It opens the same card again after the first handle is closed.
    QoapiCardHandle* ex = nullptr;
    EXPECT_EQ(QOAPI_OpenCardEx("Pad Reader", &ex), 0u);
    EXPECT_EQ(QOAPI_CloseCard(ex), 0u);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_TRUE(host.log().empty());
}

} // namespace
} // namespace vesk::kvapi
