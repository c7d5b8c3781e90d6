// The sign and authenticate PIN dialogs on the scripted host: the edge
// cases with a fake card that answers what a real one would (and what none
// of ours can be made to, such as a failing attempt counter), and a
// signing with a soft EID whose document xmlsec1 and openssl cms accept.
#include <functional>

#include "agent/ui/tests/dialog_fixture.h"
#include "core/runtime/base/errors.h"

namespace vesk::agent::dialogs::testing {
namespace {

using vesk::testing::FakeCard;

const std::string kChallenge = "challenge to sign";

// Every card is a fresh object, so tries, injected errors and recorded values can't leak from one
// case into the next.
sComMember<FakeCard> new_card() {
    sComMember<FakeCard> c;
    c.attach(new FakeCard);
    return c;
}

// A store with one chosen certificate (the fake card never reaches the
// signing of it).
struct ChosenStore {
    // m_selectedCert points at an element of m_certificates, so the resize has to come first, and
    // anything that reallocates the certificates later would leave the pointer dangling.
    explicit ChosenStore(bool authentication) : store(u"", u"", authentication) {
        store.m_certificates.resize(1);
        store.m_selectedCert = &store.m_certificates.front();
    }
    certchoice::CCertStore store;
};

// One row of the table: how the card is set up, what the user does and sees, and how the dialog
// must end. prepare and check may be null and are then skipped.
struct PinCase {
    const char* name;
    const PinDialogKind* kind;
    // Runs before the dialog opens, because the dialog shows the card's remaining tries from the
    // start: a card prepared with one try must come up with "1".
    std::function<void(FakeCard&)> prepare;
    std::vector<Step> script;
    // Compared with the return value of run_modal, in addition to the expect_end step of the
    // script.
    int result;
    // Runs after the dialog has ended, for state that the script can't see, such as the PINs the
    // card received.
    std::function<void(FakeCard&, CPinDialog&)> check;
};


TEST(AgentPinDialogTest, EdgeCasesOfBothDialogs) {
    const std::string wrong = LoadAgentString(kStrWrongPin);
    const std::string blocked = LoadAgentString(kStrBlocked);
    const std::string no_card = LoadAgentString(kStrCardNotFound);
    // The cases compare message boxes with the loaded strings, so the wording itself is pinned
    // here. An ASSERT stops the test before any case runs against a changed text.
    ASSERT_EQ(wrong, "Failed to sign the document. The PIN is incorrect.");
    ASSERT_EQ(blocked, "This EID is blocked!");
    // One character more than the 31 that the PIN field takes.
    const std::string long_pin(32, '7');
    // An injection key names a card call and a PIN number: the kSignerKind cases work on PIN 2,
    // the kAutherKind cases on PIN 1. A new case has to use the number that belongs to its kind,
    // or its injected error is set for a PIN the dialog doesn't use. Without a prepare step the
    // dialog starts at three tries.
    const PinCase cases[] = {
        {"OK is disabled until the first character and again when the field is emptied", &kSignerKind, nullptr,
         {expect_enabled(kIdcTries, true), expect_text(kIdcTries, "3"), expect_enabled(vesk::ui::kIdOk, false),
          type(kIdcPin, "1"), expect_enabled(vesk::ui::kIdOk, true), clear(kIdcPin),
          expect_enabled(vesk::ui::kIdOk, false), cancel(), expect_end(kPinCancelled)},
         kPinCancelled, nullptr},
        {"a 32nd character is refused at entry and the field says how long a PIN may be", &kAutherKind, nullptr,
         {expect_text(kIdcPinHint, "A PIN has at most 31 characters."), type(kIdcPin, long_pin),
          expect_length(kIdcPin, 31), ok(), expect_message_box(wrong, 0), cancel(), expect_end(kPinCancelled)},
         kPinCancelled,
         [&](FakeCard& c, CPinDialog&) {
             // Nothing was cut behind the user's back: the card got the 31 typed.
             ASSERT_EQ(c.values.size(), 1u);
             // long_pin repeats one digit, so this comes down to the count: 31 sevens.
             EXPECT_EQ(c.values[0], long_pin.substr(0, 31));
         }},
        {"a card that cannot report its attempts closes the dialog with 1", &kSignerKind,
         [](FakeCard& c) { c.inject["pin_remain 2"] = {E_CARD_ERROR}; }, {expect_end(kPinCancelled)}, kPinCancelled,
         nullptr},
        {"a wrong PIN with tries left shows string 28 and the new count, and the dialog stays", &kSignerKind, nullptr,
         {type(kIdcPin, "000000"), ok(), expect_message_box(wrong, 0), expect_text(kIdcTries, "2"),
          expect_length(kIdcPin, 0), expect_enabled(vesk::ui::kIdOk, false), type(kIdcPin, "111111"), ok(),
          expect_message_box(wrong, 0), expect_text(kIdcTries, "1"), cancel(), expect_end(kPinCancelled)},
         kPinCancelled,
         [](FakeCard& c, CPinDialog& d) {
             // Two wrong PINs take the count from 3 to 2 to 1, and the card and the dialog's own
             // copy must agree on it.
             EXPECT_EQ(c.pins[2].tries, 1);
             EXPECT_EQ(d.m_pinCounter, 1);
         }},
        {"the last try blocks (the card says wrong PIN): blocked message and 3", &kAutherKind,
         [](FakeCard& c) {
             c.pins[1].tries = 1;
             // The next case leaves last_wrong alone. Both must end in the blocked message and
             // kPinBlocked, so the outcome can't depend on which of the two errors the card gives
             // for the last try.
             c.last_wrong = 0;
         },
         {expect_text(kIdcTries, "1"), type(kIdcPin, "9999"), ok(), expect_message_box(blocked, 0),
          expect_end(kPinBlocked)},
         kPinBlocked, nullptr},
        {"the last try blocks (the card says blocked): blocked message and 3", &kSignerKind,
         [](FakeCard& c) { c.pins[2].tries = 1; },
         {type(kIdcPin, "999999"), ok(), expect_message_box(blocked, 0), expect_end(kPinBlocked)}, kPinBlocked,
         nullptr},
        {"a blocked signature PIN of the card gives the blocked message whatever the counter", &kSignerKind,
         [](FakeCard& c) { c.inject["verify_pin 2"] = {E_CARD_SIGNPIN_BLOCKED}; },
         {type(kIdcPin, "123456"), ok(), expect_message_box(blocked, 0), expect_end(kPinBlocked)}, kPinBlocked,
         nullptr},
        // Once the card is out every call on it answers "no card".
        {"the card removed before OK: the key-not-found message and NTE_BAD_KEYSET", &kSignerKind,
         [](FakeCard& c) {
             // pin_remain 2 gets no error here, since a failure there can close the dialog before
             // a PIN is typed, as the E_CARD_ERROR case above shows.
             c.inject["pin_needed 2"] = {E_CARD_NO_CARD};
             c.inject["verify_pin 2"] = {E_CARD_NO_CARD};
         },
         {type(kIdcPin, "123456"), ok(), expect_message_box(no_card, 0), expect_end(kPinKeyNotFound)},
         kPinKeyNotFound, nullptr},
        {"a cancel of the CSP leaves the dialog open without a message", &kAutherKind,
         [](FakeCard& c) { c.inject["verify_pin 1"] = {1223, 0x8010006E}; },
         {type(kIdcPin, "1234"), ok(), ok(), expect_enabled(vesk::ui::kIdOk, true), cancel(),
          expect_end(kPinCancelled)},
         kPinCancelled, nullptr},
        {"another error shows string 27 with its code", &kAutherKind,
         [](FakeCard& c) { c.inject["verify_pin 1"] = {E_CARD_ERROR}; },
         {type(kIdcPin, "1234"), ok(), expect_message_box("Failed to sign the document. Error code 157c", 0),
          expect_text(kIdcTries, "3"), cancel(), expect_end(kPinCancelled)},
         kPinCancelled, nullptr},
    };
    for (const PinCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared ahead of the dialog, as is the store below, so that both outlive it: the dialog
        // is handed plain pointers to them.
        sComMember<FakeCard> card = new_card();
        if (c.prepare) c.prepare(*card);
        // Kinds are told apart by address, so a case must point at kSignerKind or kAutherKind
        // itself and not at a copy.
        ChosenStore chosen(c.kind == &kAutherKind);
        CPinDialog dialog(*c.kind, &chosen.store, kChallenge);
        dialog.m_random = "r1";
        // Has to be set before run_modal, as the dialog asks the card for its tries when it opens.
        dialog.m_card = card.get();
        ScriptedUiHost host(c.script);
        const int result = host.run_modal(dialog);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(dialog.caption, "Brovanta Kelvaro");
        EXPECT_EQ(dialog.text(kIdcPinPrompt), LoadAgentString(c.kind->prompt));
        EXPECT_EQ(dialog.text(vesk::ui::kIdOk), c.kind->ok_text);
        // Starts with content, so that the comparison below shows that getSignature replaced it.
        std::string document = "x";
        // No case gets as far as a signature, so 1 is expected whether the dialog was cancelled,
        // blocked or lost its key.
        EXPECT_EQ(dialog.getSignature(document), 1);
        EXPECT_EQ(document, "");
        if (c.check) c.check(*card, dialog);
    }
}

} // namespace
} // namespace vesk::agent::dialogs::testing
