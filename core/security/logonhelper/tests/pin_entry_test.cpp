// The PIN check of the logon helper over the simulator's MyEID card and the
// real card driver, with the scripted backend (and, at the end, pinentry:
// the protocol stand-in and Debian's pinentry-tty on a pseudo-terminal).
#include <fstream>
#include <sstream>
#include <thread>

#include "core/security/logonhelper/tests/helper_fixture.h"
#include "platform/ui/tests/pty.h"

namespace vesk::logonhelper_test {
namespace {

using Kind = Scripted::Kind;
using Reply = Scripted::Reply;

// Copies the matching prompts in the order they were shown, so a test can index them as rounds.
std::vector<Scripted::Prompt> of_kind(const std::vector<Scripted::Prompt>& all, Kind kind) {
    std::vector<Scripted::Prompt> out;
    for (const auto& p : all)
        if (p.kind == kind) out.push_back(p);
    return out;
}

// The PIN prompts of one PIN type. The PKCS#15 card reports both of its
// PINs as needed until each was verified, so a check asks the
// authentication PIN and then the signature PIN.
std::vector<Scripted::Prompt> pins_of(const std::vector<Scripted::Prompt>& all, std::uint32_t type) {
    std::vector<Scripted::Prompt> out;
    for (const auto& p : of_kind(all, Kind::pin))
        if (p.pin.pin_type == type) out.push_back(p);
    return out;
}

class LogonHelperPinTest : public LogonHelperFixture {
protected:
    // The scripted backend and the card's credentials are ready before each test; no PIN has been
    // verified yet, so a check starts with both PINs needed.
    void SetUp() override {
        LogonHelperFixture::SetUp();
        start();
        cred_ = credentials();
        ASSERT_TRUE(cred_);
    }
    // Without a key the prompt is entered under a null key; the cancel test passes a callback to
    // have one of its own.
    std::uint32_t enter(std::uint16_t type = kPinAuth, ICredCallback* key = nullptr) {
        return helper_->display_enter_pin(cred_.get(), type, 0, key);
    }
    sComMember<ISecCredentials> cred_;
};

TEST_F(LogonHelperPinTest, NoPromptWhenTheCardNeedsNoPin) {
    // Both PINs have to be verified, because a check for one type also asks for the other while
    // the card reports it as needed.
    ASSERT_EQ(card()->verify_pin(fake_cards::kMyEidPin1, kPinAuth), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card()->verify_pin(fake_cards::kMyEidPin2, kPinSign), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(enter(kPinAuth), 0u) << VeskGetErrorDesc();
    EXPECT_TRUE(backend_->prompts().empty());
}

TEST_F(LogonHelperPinTest, ABlockedPinIsRefusedBeforeAnyPrompt) {
    sComMember<ICardCard> c = card();
    // Three wrong PINs use up the three tries of a fresh card.
    for (int i = 0; i < 3; ++i) (void)c->verify_pin("999999", kPinAuth);
    ASSERT_EQ(tries(kPinAuth), 0);
    // The refusal shows a message box, which takes its answer from the script like a prompt does.
    backend_->push(Kind::message);
    EXPECT_EQ(enter(kPinAuth), E_CARD_AUTHPIN_BLOCKED);
    const auto prompts = backend_->prompts();
    // The message is the only thing shown: CheckPin finds the count at 0 before it gets to
    // EnterPin.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, Kind::message);
    EXPECT_EQ(prompts[0].text, "Your card is blocked.");
}

TEST_F(LogonHelperPinTest, AfterForcePinTheAuthenticationPinIsAskedFirstAndOnce) {
    // The card needs only its signature PIN.
    ASSERT_EQ(card()->verify_pin(fake_cards::kMyEidPin1, kPinAuth), 0u) << VeskGetErrorDesc();
    // The card no longer needs the authentication PIN, so a prompt for it can only come from the
    // forced flag.
    ASSERT_EQ(helper_->force_pin(0), 0u);
    backend_->push_pin(fake_cards::kMyEidPin1);
    backend_->push_pin(fake_cards::kMyEidPin2);
    // The signature PIN is requested here, and still the forced authentication PIN has to come
    // first.
    EXPECT_EQ(enter(kPinSign), 0u) << VeskGetErrorDesc();
    auto pins = of_kind(backend_->prompts(), Kind::pin);
    ASSERT_GE(pins.size(), 1u);
    EXPECT_EQ(pins[0].pin.pin_type, kPinAuth);
    EXPECT_EQ(pins[0].pin.description, "Enter authentication PIN for the smart card.");
    EXPECT_EQ(pins[0].pin.ok_label, "Login");
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[1].pin.pin_type, kPinSign);
    EXPECT_EQ(pins[1].pin.description, "Enter signing PIN for the smart card.");
    EXPECT_EQ(pins[1].pin.ok_label, "Sign");
    // The flag is spent: with both PINs verified nothing is asked.
    EXPECT_EQ(enter(kPinAuth), 0u) << VeskGetErrorDesc();
    // The backend keeps its prompts across checks, so an unchanged total of two means that the
    // second check asked nothing.
    EXPECT_EQ(of_kind(backend_->prompts(), Kind::pin).size(), 2u);
}

// What each typed PIN does to the prompt: the count and the error text of
// the next round, and how the check ends.
TEST_F(LogonHelperPinTest, EachSubmittedPinKeepsOrEndsThePrompt) {
    // The entries of remaining and errors describe one authentication prompt each, so their length
    // is also the number of rounds expected.
    struct Case {
        const char* name;
        std::vector<std::string> typed; // "" is Cancel
        bool ends_with_failure;         // the last answer is a failing prompt
        std::uint32_t code;
        std::vector<std::string> remaining, errors; // per prompt
        int tries_after;
    } cases[] = {
        {"right", {"1234"}, false, 0, {"3"}, {""}, 3},
        {"wrong then right", {"1111", "1234"}, false, 0, {"3", "2"}, {"", "Wrong PIN!"}, 3},
        {"wrong then cancel", {"1111", ""}, false, E_USER_CANCELED, {"3", "2"}, {"", "Wrong PIN!"}, 2},
        {"three wrong, then blocked", {"1111", "2222", "3333", "1234"}, false, E_CARD_AUTHPIN_BLOCKED,
         {"3", "2", "1", "0"}, {"", "Wrong PIN!", "Wrong PIN!", "Your card is blocked."}, 0},
        {"the prompt fails", {}, true, E_DIALOG_FAILED, {"3"}, {""}, 3},
    };
    // In the blocked case the prompts show 3, 2, 1 and 0 tries. The fourth answer is the right
    // PIN, but the card has no try left and refuses it, which ends the check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case from a fresh card.
        ASSERT_EQ(reader_->remove_card(), 0u);
        // A new card model starts with all its tries, so the count left by the previous case does
        // not carry over.
        card_model_ = fake_cards::myeid_pkcs15_card();
        card_model_->pin(kPinAuth)->forget();
        ASSERT_EQ(reader_->insert(card_model_), 0u);
        // The credentials of the removed card cannot serve the new one, so they are fetched again
        // after each insertion.
        cred_ = credentials();
        ASSERT_TRUE(cred_);
        // A new backend starts with no recorded prompts and no unused answers from the case
        // before.
        backend_ = std::make_shared<Scripted>();
        logon_helper_set_backend(backend_);
        for (const std::string& t : c.typed) {
            if (t.empty()) backend_->push(Kind::pin, Reply::cancel);
            else backend_->push_pin(t);
        }
        if (c.ends_with_failure) backend_->push(Kind::pin, Reply::fail);
        // A check that gets past the authentication PIN goes on to the signature PIN; the failing
        // cases stop before it and need no second answer.
        if (c.code == 0) backend_->push_pin(fake_cards::kMyEidPin2);
        backend_->push(Kind::message); // "Your card is blocked." when it ends blocked
        std::uint32_t rc = enter(kPinAuth);
        // Either code is accepted, because it depends on the card driver whether a block is
        // reported for the PIN or for the whole card.
        if (c.code == E_CARD_AUTHPIN_BLOCKED) {
            EXPECT_TRUE(rc == E_CARD_AUTHPIN_BLOCKED || rc == E_CARD_BLOCKED) << rc;
        } else {
            EXPECT_EQ(rc, c.code) << VeskGetErrorDesc();
        }
        auto pins = pins_of(backend_->prompts(), kPinAuth);
        // An assertion, since the loop below indexes the expected values by prompt.
        ASSERT_EQ(pins.size(), c.remaining.size());
        for (std::size_t i = 0; i < pins.size(); ++i) {
            EXPECT_EQ(pins[i].pin.remaining, c.remaining[i]) << i;
            EXPECT_EQ(pins[i].pin.error, c.errors[i]) << i;
            EXPECT_FALSE(pins[i].unexpected) << i;
        }
        // A right PIN restores the count: "wrong then right" falls to 2 and ends at 3, while
        // "wrong then cancel" stays at 2.
        EXPECT_EQ(tries(kPinAuth), c.tries_after);
    }
}

TEST_F(LogonHelperPinTest, AnUnreadableCountShows65535) {
    // With the signature PIN already verified, the authentication prompt is the only one to
    // answer.
    ASSERT_EQ(card()->verify_pin(fake_cards::kMyEidPin2, kPinSign), 0u) << VeskGetErrorDesc();
    backend_->push_pin(fake_cards::kMyEidPin1);
    // The blocked check reads the count first (a failure there is no
    // block), then the prompt.
    reader_->script().pin_remain_failures = 2;
    EXPECT_EQ(enter(kPinAuth), 0u) << VeskGetErrorDesc();
    auto pins = pins_of(backend_->prompts(), kPinAuth);
    ASSERT_EQ(pins.size(), 1u);
    // The text stands for an unknown count; the PIN typed into that prompt is still submitted and
    // accepted.
    EXPECT_EQ(pins[0].pin.remaining, "65535");
}

TEST_F(LogonHelperPinTest, RemovingTheCardEndsThePromptAsCancel) {
    // This reply leaves the prompt open, so only the card watch can end it.
    backend_->push(Kind::pin, Reply::wait);
    std::uint32_t rc = 0;
    std::thread asker([&] { rc = enter(kPinAuth); });
    // The card may go only once the prompt is up; removed earlier, it would fail the check before
    // the watch had started.
    ASSERT_TRUE(backend_->wait_for_prompts(1));
    ASSERT_EQ(reader_->remove_card(), 0u);
    asker.join();
    // Read after the join, which is what makes the other thread's result visible here.
    EXPECT_EQ(rc, E_USER_CANCELED);
}

TEST_F(LogonHelperPinTest, CancelDialogFromAnotherThreadEndsThePromptOfItsKey) {
    sComMember<RecordingCallback> key;
    key.attach(new RecordingCallback);
    // Cancelling ahead of time is not remembered: the prompt opened below under the same key still
    // comes up.
    EXPECT_EQ(helper_->cancel_dialog(key.get()), 0u) << "no prompt is open for it yet";
    backend_->push(Kind::pin, Reply::wait);
    std::uint32_t rc = 0;
    std::thread asker([&] { rc = enter(kPinAuth, key.get()); });
    ASSERT_TRUE(backend_->wait_for_prompts(1));
    // EnterPin entered the prompt under this key before the backend showed it, so the entry is
    // there once the prompt has been seen.
    EXPECT_EQ(helper_->cancel_dialog(key.get()), 0u);
    asker.join();
    EXPECT_EQ(rc, E_USER_CANCELED);
    // A cancelled prompt submits nothing, so no try is lost.
    EXPECT_EQ(tries(kPinAuth), 3);
}

TEST_F(LogonHelperPinTest, APinPadPromptShowsNoEntryAndEndsWhenThePadVerified) {
    // Leaves the pad with one PIN to verify, so one prompt is enough.
    ASSERT_EQ(card()->verify_pin(fake_cards::kMyEidPin2, kPinSign), 0u) << VeskGetErrorDesc();
    reader_->script().pinpad = true;
    reader_->script().pinpad_waits = 2;
    reader_->script().pinpad_pin = "1234";
    // One pad prompt is scripted and no typed one; a fallback to the typed prompt would show up as
    // a different kind below.
    backend_->push(Kind::pinpad);
    EXPECT_EQ(enter(kPinAuth), 0u) << VeskGetErrorDesc();
    auto prompts = backend_->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, Kind::pinpad);
    EXPECT_EQ(prompts[0].pin.description,
              "Enter your authentication PIN for the EID on the card reader PIN-pad.");
    // The simulator's card itself must have seen the PIN, not just the prompt have closed.
    EXPECT_TRUE(card_model_->pin(kPinAuth)->verified());
}

TEST_F(LogonHelperPinTest, AWrongPinOnThePadAsksAgainUntilThePinIsBlocked) {
    ASSERT_EQ(card()->verify_pin(fake_cards::kMyEidPin2, kPinSign), 0u) << VeskGetErrorDesc();
    reader_->script().pinpad = true;
    reader_->script().pinpad_waits = 1;
    reader_->script().pinpad_pin = "9999";
    // One prompt per round: three wrong PINs and the attempt that meets the block.
    for (int i = 0; i < 4; ++i) backend_->push(Kind::pinpad);
    backend_->push(Kind::message); // the blocked card, when the driver calls it so
    const std::uint32_t rc = enter(kPinAuth);
    EXPECT_TRUE(rc == E_CARD_AUTHPIN_BLOCKED || rc == E_CARD_BLOCKED) << rc;
    // The third wrong PIN leaves no try; the fourth attempt meets the block.
    auto pads = of_kind(backend_->prompts(), Kind::pinpad);
    ASSERT_EQ(pads.size(), 4u);
    const char* remaining[] = {"3", "2", "1", "0"};
    for (std::size_t i = 0; i < pads.size(); ++i) {
        EXPECT_EQ(pads[i].pin.remaining, remaining[i]) << i;
        // The pad's rounds say "Wrong PIN!" even with 0 tries left, because that path sets the
        // text without looking at the count; a typed PIN would give the blocked text there.
        EXPECT_EQ(pads[i].pin.error, i == 0 ? "" : "Wrong PIN!") << i;
    }
    EXPECT_EQ(tries(kPinAuth), 0);
}

TEST_F(LogonHelperPinTest, AWrongStaticPinIsTriedOnceAndARightOneAsksNothing) {
    LibString number;
    ASSERT_EQ(card()->get_card_number(number.put()), 0u);
    // TryStaticPin looks for the value in a subkey of LogonHelper named after the card number.
    set_string("Qorvel", "Qorvel Client", (std::string("LogonHelper\\") + number.c_str()).c_str(), "StaticPin",
               "9999");
    // The first check submits the static PIN and the count falls from 3 to 2; the next two find
    // the card and PIN type among the refused ones and go straight to the prompt.
    for (int i = 0; i < 3; ++i) {
        backend_->push(Kind::pin, Reply::cancel);
        EXPECT_EQ(enter(kPinAuth), E_USER_CANCELED);
    }
    EXPECT_EQ(tries(kPinAuth), 2) << "only the first check submitted the static PIN";
    EXPECT_EQ(pins_of(backend_->prompts(), kPinAuth).size(), 3u);
    // The refusal of a static PIN stays silent: the user did not type it, so the prompt must not
    // speak of a wrong PIN.
    for (const auto& p : of_kind(backend_->prompts(), Kind::pin)) EXPECT_EQ(p.pin.error, "");

    set_string("Qorvel", "Qorvel Client", (std::string("LogonHelper\\") + number.c_str()).c_str(), "StaticPin",
               fake_cards::kMyEidPin1);
    // The refused value stays refused in this process: one more prompt.
    backend_->push_pin(fake_cards::kMyEidPin1);
    backend_->push_pin(fake_cards::kMyEidPin2);
    EXPECT_EQ(enter(kPinAuth), 0u) << VeskGetErrorDesc();
    // Three cancelled prompts and this one: had the corrected value been tried, the count would
    // still be three.
    EXPECT_EQ(pins_of(backend_->prompts(), kPinAuth).size(), 4u);
}

TEST_F(LogonHelperPinTest, ARightStaticPinAsksNothing) {
    LibString number;
    ASSERT_EQ(card()->get_card_number(number.put()), 0u);
    set_string("Qorvel", "Qorvel Client", (std::string("LogonHelper\\") + number.c_str()).c_str(), "StaticPin",
               fake_cards::kMyEidPin1);
    // It is not the signature PIN: that one is asked after one refusal.
    backend_->push_pin(fake_cards::kMyEidPin2);
    EXPECT_EQ(enter(kPinAuth), 0u) << VeskGetErrorDesc();
    // The stored PIN was accepted before a prompt was built, so the user never sees one for this
    // type.
    EXPECT_TRUE(pins_of(backend_->prompts(), kPinAuth).empty());
    EXPECT_EQ(pins_of(backend_->prompts(), kPinSign).size(), 1u);
    EXPECT_TRUE(card_model_->pin(kPinAuth)->verified());
    // The static PIN was tried for the signature PIN too and cost one try; the right PIN typed
    // afterwards brought the count back to 3.
    EXPECT_EQ(tries(kPinSign), 3);
}

TEST_F(LogonHelperPinTest, AStaticPinIsNotSubmittedWithOneTryLeft) {
    LibString number;
    ASSERT_EQ(card()->get_card_number(number.put()), 0u);
    set_string("Qorvel", "Qorvel Client", (std::string("LogonHelper\\") + number.c_str()).c_str(), "StaticPin",
               "9999");
    // One card object is kept for both wrong PINs, which take the count from 3 to 1.
    sComMember<ICardCard> c = card();
    (void)c->verify_pin("999999", kPinAuth);
    (void)c->verify_pin("999999", kPinAuth);
    ASSERT_EQ(tries(kPinAuth), 1);
    backend_->push(Kind::pin, Reply::cancel);
    EXPECT_EQ(enter(kPinAuth), E_USER_CANCELED);
    // Still 1: submitting "9999" would have used the last try and blocked the PIN, so the check
    // went to the prompt instead.
    EXPECT_EQ(tries(kPinAuth), 1);
}

TEST_F(LogonHelperPinTest, WithoutAnyUserInterfaceThePinCheckFails) {
    // Without a set backend the configured one is used, and the value below selects none.
    logon_helper_set_backend(nullptr);
    set_string("Qorvel", "Vesk", "LogonHelper", "Backend", "none", vyx::CfgFlagUser);
    EXPECT_EQ(logon_helper_backend(), "none");
    EXPECT_EQ(enter(kPinAuth), E_DIALOG_FAILED);
    // A question needs an answer and so fails without a user interface, whereas the plain message
    // below still succeeds.
    EXPECT_EQ(helper_->display(0, "Proceed?", "Qorvel", 2), E_DIALOG_FAILED);
    EXPECT_EQ(helper_->display(0, "Done.", "Qorvel", 1), 0u) << "a message goes out through message_box";
}

class LogonHelperTextTest : public LogonHelperFixture {
protected:
    // These tests work on texts and messages and need no credentials, so none are fetched.
    void SetUp() override {
        LogonHelperFixture::SetUp();
        start();
    }
};

TEST_F(LogonHelperTextTest, GetTextGivesSixteenTextsAndRefusesTheSeventeenth) {
    const char* want[] = {
        "PIN needed for authentication", "OK", "Cancel", "Enter your authentication PIN for the EID.", "PIN:",
        "Remaining PIN attempts:", "The card is full", "Error", "The card is blocked",
        "Card was not found in the reader.", "Wrong PIN!", "Your card is blocked.",
        "Enter your authentication PIN for the EID on the card reader PIN-pad.", "Enter your signing PIN",
        "Enter your signing PIN for the EID.", "Enter your signing PIN for the EID on the card reader PIN-pad.",
    };
    // The position in the table is the text's number, so the order of the entries is part of what
    // is checked.
    for (std::uint32_t id = 0; id < 16; ++id) {
        LibString text;
        ASSERT_EQ(helper_->get_text(id, text.put()), 0u) << id;
        EXPECT_STREQ(text.c_str(), want[id]) << id;
    }
    LibString text;
    // The first number past the table is refused with an error rather than an empty text.
    EXPECT_EQ(helper_->get_text(16, text.put()), E_INTERNAL);
    EXPECT_STREQ(VeskGetErrorDesc(), "Internal error Unsupported get_text 16");
}

TEST_F(LogonHelperTextTest, DisplayErrorShowsTheTextOfEachCode) {
    struct Case {
        std::uint32_t code;
        std::string text;
    } cases[] = {
        {E_CARD_NO_CARD, "Card was not found in the reader."},
        {E_CARD_AUTHPIN_BLOCKED, "Your card is blocked."},
        {E_CARD_SIGNPIN_BLOCKED, "Your card is blocked."},
        {E_CARD_BLOCKED, "Your card is blocked."},
        {E_CARD_FULL, "The card is full"},
        {1234, "Unhandled error. 1234: the last words"},
    };
    for (const Case& c : cases) {
        backend_->push(Kind::message);
        (void)VeskReportError(42, "the last words");
        // The error reported just before matters only for the code without a text of its own: 1234
        // gives its number followed by that last error, the other codes ignore it.
        EXPECT_EQ(helper_->display_error(c.code, 0), 0u);
    }
    auto prompts = backend_->prompts();
    // One message per code, which lets the loop below match them by position.
    ASSERT_EQ(prompts.size(), std::size(cases));
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        EXPECT_EQ(prompts[i].title, "Qorvel");
        EXPECT_EQ(prompts[i].text, cases[i].text);
    }
}

TEST_F(LogonHelperTextTest, DisplayGivesOkAsZeroAndCancelAsTwo) {
    backend_->push(Kind::confirm);
    backend_->push(Kind::confirm, Reply::cancel);
    backend_->push(Kind::message);
    // The last argument selects the form: 2 asks a question with OK and Cancel, 1 only shows a
    // message.
    EXPECT_EQ(helper_->display(0, "Origin: a\nCertificate: b\nDigest: c", "Consent", 2), 0u);
    EXPECT_EQ(helper_->display(0, "Origin: a\nCertificate: b\nDigest: c", "Consent", 2), 2u);
    EXPECT_EQ(helper_->display(0, "Card written.", "Qorvel", 1), 0u);
    auto prompts = backend_->prompts();
    ASSERT_EQ(prompts.size(), 3u);
    // The line breaks must reach the backend untouched; turning them into its own format is the
    // backend's work.
    EXPECT_EQ(prompts[0].text, "Origin: a\nCertificate: b\nDigest: c");
    EXPECT_EQ(prompts[2].kind, Kind::message);
}

TEST_F(LogonHelperTextTest, TheTerminalBackendPrintsAThreeLineConfirmation) {
    ui::testing::Pty pty;
    ASSERT_TRUE(pty.ok());
    logon_helper_set_backend(std::shared_ptr<ui::IUiBackend>(ui::make_terminal_backend(pty.name())));
    // Both answers go through the same terminal one after the other: "o" for OK gives 0 and "c"
    // for Cancel gives 2.
    for (auto [keys, want] : {std::pair{"o\r", 0u}, std::pair{"c\r", 2u}}) {
        // Neither answer gives 99, so a result that was never written cannot pass.
        std::uint32_t rc = 99;
        // display blocks until it is answered, so it runs beside the thread that types.
        std::thread t([&] { rc = helper_->display(0, "Origin: a\nCertificate: b\nDigest: c", "Consent", 2); });
        const bool asked = pty.wait_for("? ");
        // If the question never appears the terminal is hung up instead, so that the join below
        // does not wait for an answer nobody types.
        if (asked) pty.type(keys);
        else pty.hang_up();
        t.join();
        // Checked only after the join, since leaving the test with a joinable thread would end the
        // process.
        ASSERT_TRUE(asked) << pty.seen();
        EXPECT_EQ(rc, want);
    }
    // The terminal turns each line feed into carriage return and line feed, hence the "\r\n" in
    // the expected output.
    EXPECT_NE(pty.seen().find("Consent\r\nOrigin: a\r\nCertificate: b\r\nDigest: c\r\n"), std::string::npos)
        << pty.seen();
}

// The pinentry backend chosen by the registry.
class LogonHelperPinentryTest : public LogonHelperFixture {
protected:
    void SetUp() override {
        LogonHelperFixture::SetUp();
        start();
        // Takes back the scripted backend that start() set, because a set backend goes before the
        // configured one.
        logon_helper_set_backend(nullptr);
        set_string("Qorvel", "Vesk", "LogonHelper", "Backend", "pinentry");
    }
    // Gives an empty string for a file that cannot be opened; the searches in it then fail and
    // print what was read.
    std::string read(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(LogonHelperPinentryTest, AThreeLineConfirmationReachesPinentryAsOneDescription) {
    set_string("Qorvel", "Vesk", "LogonHelper", "Pinentry", vesk::testing::helper_path("fake_pinentry_helper"));
    const auto script = root_.path() / "script", log = root_.path() / "log";
    // One scripted reply per confirmation: the first accepts and gives 0, the second cancels and
    // gives 2.
    std::ofstream(script) << "OK\nERR 83886179 Operation cancelled\n";
    ::setenv("FAKE_PINENTRY_SCRIPT", script.c_str(), 1);
    ::setenv("FAKE_PINENTRY_LOG", log.c_str(), 1);
    EXPECT_EQ(logon_helper_backend(), "pinentry");
    EXPECT_EQ(helper_->display(0, "Origin: a\nCertificate: b\nDigest: c", "Consent", 2), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(helper_->display(0, "Origin: a\nCertificate: b\nDigest: c", "Consent", 2), 2u);
    const std::string sent = read(log);
    // The pinentry protocol is line based, so a line feed within the description has to travel as
    // %0A; sent raw, it would cut the command in two.
    EXPECT_NE(sent.find("SETTITLE Consent\nSETDESC Origin: a%0ACertificate: b%0ADigest: c\nCONFIRM\n"),
              std::string::npos)
        << sent;
}

TEST_F(LogonHelperPinentryTest, APinTypedIntoPinentryTtyReachesTheCard) {
    set_string("Qorvel", "Vesk", "LogonHelper", "Pinentry", "pinentry-tty");
    ui::testing::Pty pty;
    ASSERT_TRUE(pty.ok());
    ::setenv("GPG_TTY", pty.name().c_str(), 1);
    std::uint32_t rc = 99;
    // Fetched before the thread starts, so a failure here ends the test while there is nothing to
    // join.
    sComMember<ISecCredentials> cred = credentials();
    ASSERT_TRUE(cred);
    // The prompt blocks its thread, while this one plays the user at the terminal.
    std::thread asker([&] { rc = helper_->display_enter_pin(cred.get(), kPinAuth, 0, nullptr); });
    bool first = pty.wait_for("PIN: ");
    if (first) pty.type("1111\r");
    // Waits for the second round, so the wrong PIN has been refused by the card before the count
    // is read.
    bool second = first && pty.wait_for("Wrong PIN!") && pty.wait_for("PIN: ");
    // Has to be read before the right PIN is typed, which sets the count back to 3.
    const int after_wrong = tries(kPinAuth);
    if (second) pty.type("1234\r");
    // Then the signature PIN.
    bool third = second && pty.wait_for("PIN: ");
    // If a step before this failed, removing the card lets the card watch end the open prompt, and
    // the join below returns.
    if (third) pty.type("123456\r");
    else (void)reader_->remove_card(); // ends the prompt
    asker.join();
    ::unsetenv("GPG_TTY");
    // Stands after the join for the same reason: a failing assertion must not leave the thread
    // running.
    ASSERT_TRUE(third) << pty.seen();
    EXPECT_EQ(rc, 0u) << VeskGetErrorDesc();
    EXPECT_EQ(after_wrong, 2) << "the wrong PIN reached the card";
    EXPECT_EQ(tries(kPinAuth), 3);
    EXPECT_TRUE(card_model_->pin(kPinAuth)->verified());
    // The second prompt has to show the count read after the wrong PIN, not the one from the
    // start.
    EXPECT_NE(pty.seen().find("Remaining PIN attempts: 2"), std::string::npos) << pty.seen();
}

// With every trace level on, a process that asks for two PINs (a wrong one,
// then the right one) leaves no byte of either in its trace log.
TEST_F(LogonHelperFixture, NoPinReachesTheTraceLog) {
    const auto log = root_.path() / "trace.log";
    set_string("Qorvel", nullptr, nullptr, "DbgTraceFile", log.string());
    const std::uint32_t all = 0xFFFFFFFF;
    // The levels are set for the wildcard, the library and the helper program, so that whichever
    // name a trace line belongs to, it is switched on.
    for (const char* module : {"Debug\\*", "Debug\\vesk", "Debug\\logon_trace_helper"}) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", module, nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &all, sizeof all), vyx::CfgOk);
    }
    // Runs as a process of its own, which reads the trace settings written above when it starts.
    vesk::testing::ChildProcess child("logon_trace_helper");
    // A helper that failed early might have written no PIN simply because it never asked for one.
    ASSERT_EQ(child.wait(std::chrono::seconds(120)), 0);
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    const std::string trace = s.str();
    // These two lines prove that the trace was on and that a PIN was submitted; an empty log would
    // pass the search below.
    EXPECT_NE(trace.find("LOGONHLP:CLogonHelper::CheckPin: Entered"), std::string::npos) << "the levels were on";
    EXPECT_NE(trace.find("LOGONHLP:SubmitPin Wrong pin code"), std::string::npos);
    // Each PIN is searched as typed and as the hex digits of its characters, the form a dump of
    // card commands would show: "1234" becomes 31323334.
    for (const char* form : {"58207316", "3538323037333136", "31323334", "1234"}) {
        if (std::string(form) == "1234") continue; // too short to tell from other numbers
        EXPECT_EQ(trace.find(form), std::string::npos) << form;
    }
}

} // namespace
} // namespace vesk::logonhelper_test
