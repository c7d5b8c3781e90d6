// The CSP's PIN dialog over a card whose PIN state the test holds, with the
// scripted prompt backend and a clock whose time only the dialog advances.
#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "csp/pin_dialog.h"
#include "testing/fake_cards/fake_cards.h"
#include "testing/temp_root.h"

namespace {

using namespace vesk::csp;
using vesk::ui::ScriptedBackend;
using namespace std::chrono_literals;

// A card with one PIN, its tries, and optionally a PIN pad that finishes
// the entry once the clock reached a time.
class TestCard final : public PinCard {
public:
    std::string pin = "1234";
    std::uint16_t tries = 3;
    bool pad = false;
    // Atomic because a second thread sets it while the dialog is polling.
    std::atomic<bool> verified_elsewhere{false};
    std::atomic<int> needed_polls{0};
    // Must be set before a test with pad = true starts the dialog, since calling an empty
    // std::function throws. In these tests 1 means the entry is still going on and 0 that the PIN
    // was accepted.
    std::function<std::uint32_t()> pad_answer;
    // Holds every typed PIN, rejected ones included. It stays empty when the PIN was entered on
    // the pad or verified elsewhere, which is how tests prove that no typed PIN reached the card.
    std::vector<std::string> verified;

    std::uint32_t pin_remain(std::uint8_t, std::uint16_t& remain) override {
        remain = tries;
        return 0;
    }
    std::uint32_t pin_needed(std::uint8_t, std::uint32_t& needed) override {
        ++needed_polls;
        needed = verified_elsewhere ? 0 : 1;
        return 0;
    }
    // With no tries left even the right PIN is refused. A wrong PIN at 3 tries leaves 2 and
    // returns 5510; at 1 try it leaves 0 and returns 5531. A right PIN does not refill the
    // counter.
    std::uint32_t verify_pin(const char* given, std::uint8_t) override {
        verified.push_back(given);
        if (tries == 0) return 5531;
        if (given == pin) return 0;
        --tries;
        return tries ? 5510 : 5531;
    }
    std::uint32_t verify_pin_pinpad(std::uint8_t) override { return pad_answer(); }
    bool has_pinpad() override { return pad; }
};

// Time passes only when the dialog waits; a stop ends the wait at once.
class TestClock final : public PinClock {
public:
    std::atomic<long> now_ms{0};
    // Returns true once stopped. A stop seen on entry adds no time, so the clock counts only
    // periods that were really begun. Nothing sleeps; the yield gives other threads a chance to
    // run between polls.
    bool wait(std::chrono::milliseconds period, StopSignal& stop) override {
        if (stop.stopped()) return true;
        now_ms += long(period.count());
        std::this_thread::yield();
        return stop.stopped();
    }
};

std::string text(std::uint32_t n) {
    static const std::map<std::uint32_t, std::string> texts = {
        {0, "PIN needed for authentication"},
        {3, "Enter your authentication PIN for the EID."},
        {7, "Error"},
        {8, "The card is blocked"},
        {10, "Wrong PIN!"},
        {11, "Your card is blocked."},
        {12, "Enter your authentication PIN for the EID on the card reader PIN-pad."},
        {13, "Enter your signing PIN"},
        {14, "Enter your signing PIN for the EID."},
        {15, "Enter your signing PIN for the EID on the card reader PIN-pad."},
    };
    // A number outside the table gives "ERROR", so a dialog using the wrong text fails the string
    // comparisons instead of throwing.
    auto it = texts.find(n);
    return it == texts.end() ? "ERROR" : it->second;
}

TEST(CspPinDialog, TypedWrongThenRight) {
    TestCard card;
    TestClock clock;
    ScriptedBackend ui;
    ui.push_pin("0000");
    ui.push_pin("1234");
    // Reference 2 selects the signing texts; tests that pass 1 get the authentication ones.
    EXPECT_EQ(EnterPin(card, 2, 0x1234, &ui, text, clock), 0u);
    EXPECT_EQ(card.verified, (std::vector<std::string>{"0000", "1234"}));
    auto prompts = ui.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].pin.title, "Enter your signing PIN");
    EXPECT_EQ(prompts[0].pin.description, "Enter your signing PIN for the EID.");
    // The count shown is the one before this attempt: 3 here, then 2 after "0000" was rejected.
    EXPECT_EQ(prompts[0].pin.remaining, "3");
    EXPECT_EQ(prompts[0].pin.error, "");
    // Asked again with the outcome and one try less.
    EXPECT_EQ(prompts[1].pin.error, "Wrong PIN!");
    EXPECT_EQ(prompts[1].pin.remaining, "2");
}

TEST(CspPinDialog, Outcomes) {
    struct Case {
        const char* what;
        std::uint16_t tries;
        ScriptedBackend::Reply reply;
        const char* typed;
        DWORD code;
        const char* message; // the error shown, if any
    } const cases[] = {
        {"cancelled", 3, ScriptedBackend::Reply::cancel, nullptr, SCARD_W_CANCELLED_BY_USER, nullptr},
        {"no prompt possible", 3, ScriptedBackend::Reply::fail, nullptr, NTE_FAIL, nullptr},
        {"blocked before asking", 0, ScriptedBackend::Reply::ok, nullptr, SCARD_W_CHV_BLOCKED, "The card is blocked"},
        {"blocked by the last wrong PIN", 1, ScriptedBackend::Reply::ok, "9999", SCARD_W_CHV_BLOCKED,
         "Your card is blocked."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestCard card;
        card.tries = c.tries;
        TestClock clock;
        ScriptedBackend ui;
        // The script holds exactly the prompts each case should raise. A blocked card goes
        // straight to the message, a typed PIN is followed by one, and a cancelled or failed
        // prompt ends without any. For the last case, "9999" at 1 try leaves 0, so the card
        // returns 5531 and the dialog reports the block.
        if (c.tries == 0) {
            ui.push(ScriptedBackend::Kind::message);
        } else if (c.typed) {
            ui.push_pin(c.typed);
            ui.push(ScriptedBackend::Kind::message);
        } else {
            ui.push(ScriptedBackend::Kind::pin, c.reply);
        }
        EXPECT_EQ(EnterPin(card, 1, 0, &ui, text, clock), c.code);
        auto prompts = ui.prompts();
        ASSERT_FALSE(prompts.empty());
        if (c.message) {
            EXPECT_EQ(prompts.back().kind, ScriptedBackend::Kind::message);
            EXPECT_EQ(prompts.back().title, "Error");
            EXPECT_EQ(prompts.back().text, c.message);
        }
        for (const auto& p : prompts) EXPECT_FALSE(p.unexpected);
    }
    // Without a backend the dialog cannot ask, and the call must fail with a code rather than use
    // the null pointer.
    TestCard card;
    TestClock clock;
    EXPECT_EQ(EnterPin(card, 1, 0, nullptr, text, clock), NTE_FAIL);
}

TEST(CspPinDialog, ClosesWhenAnotherProgramVerifiedThePin) {
    TestCard card;
    TestClock clock;
    ScriptedBackend ui;
    // The prompt is left unanswered, so only the polling of the card can end the dialog.
    ui.push(ScriptedBackend::Kind::pin, ScriptedBackend::Reply::wait);
    std::thread other([&] {
        // Waiting for the prompt first makes sure the PIN was still needed when the dialog opened;
        // setting the flag earlier could skip the prompt.
        ASSERT_TRUE(ui.wait_for_prompts(1));
        card.verified_elsewhere = true;
    });
    EXPECT_EQ(EnterPin(card, 1, 0, &ui, text, clock), 0u);
    other.join();
    EXPECT_TRUE(card.verified.empty());
    EXPECT_GT(card.needed_polls.load(), 0);
    // Polled every half second.
    EXPECT_EQ(clock.now_ms % 500, 0);
}

TEST(CspPinDialog, PinPadAnswersAfterOneAndAHalfSeconds) {
    TestCard card;
    card.pad = true;
    TestClock clock;
    // With half-second waits the pad is still busy at 500 and 1000 ms and accepts at 1500 ms,
    // which gives the exact clock value checked below.
    card.pad_answer = [&] { return clock.now_ms >= 1500 ? 0u : 1u; };
    ScriptedBackend ui;
    ui.push(ScriptedBackend::Kind::pinpad, ScriptedBackend::Reply::wait);
    EXPECT_EQ(EnterPin(card, 2, 0, &ui, text, clock), 0u);
    EXPECT_EQ(clock.now_ms.load(), 1500);
    auto prompts = ui.prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, ScriptedBackend::Kind::pinpad);
    EXPECT_EQ(prompts[0].pin.description, "Enter your signing PIN for the EID on the card reader PIN-pad.");
    EXPECT_TRUE(card.verified.empty());
}

TEST(CspPinDialog, PinPadOutcomes) {
    struct Case {
        std::uint32_t pad;
        DWORD code;
    } const cases[] = {{6601, SCARD_W_CANCELLED_BY_USER}, {5501, SCARD_E_NO_SMARTCARD},
                       {5531, SCARD_W_CHV_BLOCKED},       {5532, NTE_TOKEN_KEYSET_STORAGE_FULL},
                       {42, NTE_FAIL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pad);
        TestCard card;
        card.pad = true;
        TestClock clock;
        card.pad_answer = [&] { return c.pad; };
        ScriptedBackend ui;
        ui.push(ScriptedBackend::Kind::pinpad, ScriptedBackend::Reply::wait);
        // The cancelled entry and the unknown code 42 close silently; the other three outcomes
        // must also show a message.
        if (c.pad != 6601 && c.pad != 42) ui.push(ScriptedBackend::Kind::message);
        EXPECT_EQ(EnterPin(card, 1, 0, &ui, text, clock), c.code);
        // Nothing may be left in the script, which proves that the expected message was really
        // shown.
        EXPECT_EQ(ui.pending(), 0u);
    }
    // A wrong PIN on the pad: asked again on the pad, the user cancels.
    TestCard card;
    card.pad = true;
    TestClock clock;
    std::atomic<int> calls{0};
    // The first poll reports a wrong PIN and later ones stay unfinished, so only the scripted
    // cancel can end the second prompt.
    card.pad_answer = [&] { return ++calls == 1 ? 5510u : 1u; };
    ScriptedBackend ui;
    ui.push(ScriptedBackend::Kind::pinpad, ScriptedBackend::Reply::wait);
    ui.push(ScriptedBackend::Kind::pinpad, ScriptedBackend::Reply::cancel);
    EXPECT_EQ(EnterPin(card, 1, 0, &ui, text, clock), SCARD_W_CANCELLED_BY_USER);
    auto prompts = ui.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[1].pin.error, "Wrong PIN!");
}

// The same road over the real card stack: the card manager, the in-process
// card server's proxies and a simulator reader with a PIN pad that finishes
// the entry on its third poll, 1.5 s into the dialog's clock.
class CspPinPad : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        // The plan owns the reader; reader_ only borrows it, so the plan must outlive every use of
        // the pointer.
        reader_ = plan_.readers.emplace_back(vesk::fake_cards::make_reader("Pad Reader")).get();
        // The plan is installed before start-up so that the stack finds the fake reader when it
        // initializes.
        plan_.install();
        ASSERT_EQ(VeskInitialize(0), 0u);
        // Set only after start-up succeeded. TearDown also runs when SetUp fails, and must not
        // shut down a stack that never started.
        started_ = true;
    }
    void TearDown() override {
        if (started_) VeskShutdown();
    }
    // ASSERT macros need a void function, so failures are recorded with EXPECT and an empty
    // pointer is returned. Callers must check it before use.
    sComMember<vesk::ICardCard> open_card() {
        sComMember<vesk::ICardReader> r;
        EXPECT_EQ(VeskOpenReader("Pad Reader", r.put()), 0u) << VeskGetErrorDesc();
        sComMember<vesk::ICardCard> c;
        if (r) {
            EXPECT_EQ(r->open_card(c.put()), 0u) << VeskGetErrorDesc();
        }
        return c;
    }
    vesk::fake_cards::FakeDriverPlan plan_;
    vesk::fake_cards::FakeReader* reader_ = nullptr;
    bool started_ = false;
};

TEST_F(CspPinPad, TheSimulatorsPadAnswersAfterOneAndAHalfSeconds) {
    auto& script = reader_->script();
    script.pinpad = true;
    // Two polls, at 500 and 1000 ms, find the entry unfinished; the third, at 1500 ms, gets the
    // answer.
    script.pinpad_waits = 2;
    script.pinpad_pin = "1234";
    ASSERT_EQ(reader_->insert(vesk::fake_cards::iso_test_card()), 0u);
    auto card = open_card();
    ASSERT_TRUE(card);
    auto pin_card = make_pin_card(card.get());
    ASSERT_TRUE(pin_card->has_pinpad());
    TestClock clock;
    ScriptedBackend ui;
    ui.push(ScriptedBackend::Kind::pinpad, ScriptedBackend::Reply::wait);
    EXPECT_EQ(EnterPin(*pin_card, 1, 0, &ui, text, clock), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(clock.now_ms.load(), 1500);
    ASSERT_EQ(ui.prompts().size(), 1u);
    EXPECT_EQ(ui.prompts()[0].pin.description,
              "Enter your authentication PIN for the EID on the card reader PIN-pad.");
    // The pad's PIN was the right one: no try was spent.
    std::uint16_t tries = 0;
    // Asked of the card itself rather than the dialog, so it shows what the verification did to
    // the real counter.
    ASSERT_EQ(card->pin_remain(1, tries), 0u);
    EXPECT_EQ(tries, 3u);
}

} // namespace
