// The change-, unblock- and submit-PIN dialogs on the scripted host against
// a fake card that counts its tries down as a card does: the OK gating, the
// refusals before the card is asked, the card's answers as messages, and
// the PIN fields wiped when the dialog ends.
#include <gtest/gtest.h>

#include "clientapi/dialogs/pin_dialogs.h"
#include "testing/fake_logon_card.h"
#include "core/runtime/os/registry_config.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;
using vesk::testing::FakeCard;

// Tries, values and recorded calls build up on a card, so each test and each table case takes a
// new one.
sComMember<FakeCard> new_card() {
    sComMember<FakeCard> c;
    c.attach(new FakeCard);
    return c;
}

// Types the three fields of a change dialog.
std::vector<Step> fill(const std::string& old_pin, const std::string& fresh, const std::string& confirm) {
    // An empty argument adds no step at all, so that field stays untouched. The order is old PIN,
    // new PIN, confirmation, and OK is left to the caller.
    std::vector<Step> s;
    if (!old_pin.empty()) s.push_back(type(kIdcOldPin, old_pin));
    if (!fresh.empty()) s.push_back(type(kIdcNewPin, fresh));
    if (!confirm.empty()) s.push_back(type(kIdcConfirmPin, confirm));
    return s;
}

// Joins two scripts in order; the left one is a copy, so a script kept in a variable can be used
// again. A bare braced list cannot be an operand of +, which is why the tests spell out
// std::vector<Step> around their lists.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixture that runs each dialog on a scripted host and applies the same secrecy checks after every
// run, so a test only states its script, its result and what the card saw.
class PinDialogs : public vesk::testing::RootedTest {
protected:
    // Runs `dialog` under `script`; its result. No PIN of `secrets` may
    // reach a message, and the fields are empty once it has ended.
    int run(Modal& dialog, std::vector<Step> script, const std::vector<std::string>& secrets = {}) {
        // The host lives only for this call. It has to be current while the dialog runs and must
        // be unset before it is destroyed, or the process would keep a dangling pointer.
        ScriptedUiHost host(std::move(script));
        set_current_host(&host);
        const int result = host.run_modal(dialog);
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        // Copied out because the host dies with this call, while a test may still want to look at
        // the log.
        log_ = host.log();
        for (const std::string& line : log_)
            for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        for (Page* p : dialog.pages())
            for (const auto& [id, c] : p->controls()) {
                // Only password controls are checked; texts such as the try count may stay.
                if (c.password) {
                    EXPECT_TRUE(c.secret.empty()) << "field " << id << " kept its text";
                }
            }
        return result;
    }
    std::vector<std::string> log_;
};

// Walks a whole session: a wrong old PIN takes the count from 3 to 2 and empties all three fields,
// which disables OK again, so everything has to be typed anew before the second attempt succeeds.
TEST_F(PinDialogs, ChangeShowsTheTriesCountsThemDownAndChanges) {
    auto card = new_card();
    CChangePinDlg<kIddChangeAuthPin> dialog(card.get(), kPinAuth);
    const int result = run(dialog,
                           std::vector<Step>{expect_text(kIdcTries, "3"), expect_text(kIdcMinLength, "4"),
                                             expect_enabled(kIdOk, false)} +
                               fill("9999", "5678", "5678") +
                               std::vector<Step>{ok(), expect_message_box("Wrong PIN!", 0),
                                                 expect_text(kIdcTries, "2"), expect_length(kIdcOldPin, 0),
                                                 expect_length(kIdcNewPin, 0), expect_length(kIdcConfirmPin, 0),
                                                 expect_enabled(kIdOk, false)} +
                               fill("1234", "5678", "5678") +
                               std::vector<Step>{ok(), expect_message_box("The authentication PIN has been changed.", 0),
                                                 expect_end(kIdOk)},
                           {"9999", "5678", "1234"});
    EXPECT_EQ(result, kIdOk);
    EXPECT_EQ(card->pins[1].value, "5678");
    // The fake card records each attempt as old>new, the refused one included, so this shows that
    // exactly two changes reached it.
    EXPECT_EQ(card->values, (std::vector<std::string>{"9999>5678", "1234>5678"}));
    // A wrong PIN that left the dialog open does not count as a failure once a later attempt
    // succeeds.
    EXPECT_EQ(dialog.failure(), 0u);
}

TEST_F(PinDialogs, TheFieldsAreWipedWhenTheHostGivesUpToo) {
    auto card = new_card();
    CChangePinDlg<kIddChangeAuthPin> dialog(card.get(), kPinAuth);
    // The script ends with the dialog open: the host ends it.
    ScriptedUiHost host(fill("1234", "5678", "5678"));
    // The fixture's run() insists on an empty verdict, and this script is meant to leave one, so
    // the host is driven by hand.
    set_current_host(&host);
    EXPECT_EQ(host.run_modal(dialog), kIdHostFailed);
    set_current_host(nullptr);
    EXPECT_NE(host.verdict(), "");
    for (int id : {kIdcOldPin, kIdcNewPin, kIdcConfirmPin}) EXPECT_TRUE(dialog.secret(id)->empty()) << id;
    // OK was never pressed, so the typed PINs must not have reached the card.
    EXPECT_TRUE(card->values.empty());
}

TEST_F(PinDialogs, OkIsEnabledOnlyWithAnOldPinAndNewOnesOfTheMinimumLength) {
    struct Case {
        const char *old_pin, *fresh, *confirm;
        bool enabled;
    };
    // The minimum is 4: a new PIN or confirmation of 3 characters keeps OK disabled, as does an
    // empty old PIN. Whether the two new entries agree is not part of this gate: 1234 with 9999
    // enables OK, and so do entries of different length such as 12345 with 1234. The mismatch is
    // reported only after OK.
    for (const Case& c : {Case{"1", "123", "1234", false}, Case{"", "1234", "1234", false},
                          Case{"1", "1234", "123", false}, Case{"1", "1234", "9999", true},
                          Case{"1", "12345", "1234", true}}) {
        SCOPED_TRACE(std::string(c.old_pin) + "/" + c.fresh + "/" + c.confirm);
        auto card = new_card();
        CChangePinDlg<kIddChangeAuthPin> dialog(card.get(), kPinAuth);
        run(dialog, fill(c.old_pin, c.fresh, c.confirm) + std::vector<Step>{expect_enabled(kIdOk, c.enabled), cancel()});
        EXPECT_EQ(card->values, std::vector<std::string>{});
    }
}

// Every case passes the OK gate and is then turned down by the dialog itself, which the empty list
// of card values proves at the end.
TEST_F(PinDialogs, ChangeRefusesBeforeTheCardIsAsked) {
    struct Case {
        const char* name;
        bool soft;
        std::uint32_t requirements;
        const char *fresh, *confirm;
        const char* message; // null: the attempt ends without one
    };
    // The limits differ by kind: nine characters are too many for a card PIN, whose limit is 8,
    // while a soft EID takes 16 and refuses 17. An entry of 18 is more than the 17 characters a
    // field is read with, so that attempt ends without a message.
    const Case cases[] = {
        {"mismatch", false, 0, "5678", "5679", "The new PIN and the confirmation of the new PIN differs."},
        {"nine digits", false, 0, "123456789", "123456789", "The PIN must not be longer than 8 characters."},
        {"letters with digits only", false, 0x100, "12ab", "12ab", "Only digits is allowed."},
        {"soft EID above 16", true, 0, "12345678901234567", "12345678901234567",
         "The PIN must not be longer than 16 characters."},
        {"field of 18", false, 0, "123456789012345678", "123456789012345678", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The value is written for every case, zero included, so the digits-only bit of one case
        // cannot carry over into the next.
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Holtrane", "Bks", vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "PinRequirements", vyx::CfgTypeDword, 0, 0, &c.requirements, 4), vyx::CfgOk);
        auto card = new_card();
        // The card itself would allow 16, so the refusal at nine characters comes from the
        // dialog's own limit of 8 and not from the card.
        card->max_length = 16;
        card->soft = c.soft;
        std::vector<Step> script = fill("1234", c.fresh, c.confirm) + std::vector<Step>{ok()};
        // A refusal with a message also empties the fields, seen here on the old PIN. The silent
        // one leaves the 18 characters in place.
        if (c.message) {
            script.push_back(expect_message_box(c.message, 0));
            script.push_back(expect_length(kIdcOldPin, 0));
        } else {
            script.push_back(expect_length(kIdcNewPin, 18));
        }
        script.push_back(cancel());
        // The resource number is a template argument, so each kind of dialog is a type of its own
        // and needs its own branch.
        if (c.soft) {
            CChangePinDlg<kIddChangeSoftPin> dialog(card.get(), kPinAuth);
            EXPECT_EQ(run(dialog, script), kIdCancel);
        } else {
            CChangePinDlg<kIddChangeAuthPin> dialog(card.get(), kPinAuth);
            EXPECT_EQ(run(dialog, script), kIdCancel);
        }
        EXPECT_EQ(card->values, std::vector<std::string>{});
    }
}

// No PinRequirements value is written here, so letters pass and 12ab becomes the PIN.
TEST_F(PinDialogs, DigitsOnlyIsNotAskedWithoutTheRequirement) {
    auto card = new_card();
    CChangePinDlg<kIddChangeAuthPin> dialog(card.get(), kPinAuth);
    run(dialog, fill("1234", "12ab", "12ab") +
                    std::vector<Step>{ok(), expect_message_box("The authentication PIN has been changed.", 0)});
    EXPECT_EQ(card->pins[1].value, "12ab");
}

// Maps the card's return codes to what the user sees and to what failure() reports afterwards.
TEST_F(PinDialogs, TheCardsAnswersBecomeTheirMessages) {
    struct Case {
        std::uint8_t pin;
        std::uint32_t answer;
        std::uint32_t shown;
        const char* text;
        bool closes;
    };
    // Three different card codes end as the same "area is full" message, while the blocked message
    // depends on which PIN was being changed. 9999 has no message of its own and falls through to
    // the general failure. Only the wrong-PIN answers leave the dialog open.
    const Case cases[] = {
        {1, E_CARD_AUTHPIN_FULL, 0xE200003A, "The PIN area on the card is full.", true},
        {2, E_CARD_FULL, 0xE200003A, "The PIN area on the card is full.", true},
        {1, E_CARD_MANKEY_NEEDED, 0xE200003A, "The PIN area on the card is full.", true},
        {1, E_CARD_AUTHPIN_BLOCKED, 0xE2000037, "The auth certificate on the card was blocked.", true},
        {2, E_CARD_BLOCKED, 0xE2000038, "The sign certificate on the card was blocked.", true},
        {1, 9999, 0xE200003B, "Change PIN failed.", true},
        {2, E_CARD_WRONG_SIGNPIN, 0xE2000022, "Wrong PIN!", false},
        {1, E_CARD_WRONG_IK, 0xE2000022, "Wrong PIN!", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pin) + " " + std::to_string(c.answer));
        auto card = new_card();
        // The key is the call name and the PIN number. The injected code decides the answer,
        // whatever PINs are typed.
        card->inject["change_pin " + std::to_string(c.pin)] = {c.answer};
        std::vector<Step> script = fill("1234", "5678", "5678") +
                                   std::vector<Step>{ok(), expect_message_box(c.text, 0)};
        // A dialog that stays open needs a Cancel, otherwise the script would run out and the
        // verdict would no longer be empty.
        if (!c.closes) script.push_back(cancel());
        int result;
        std::uint32_t failure;
        if (c.pin == 1) {
            CChangePinDlg<kIddChangeAuthPin> dialog(card.get(), 1);
            result = run(dialog, script);
            failure = dialog.failure();
        } else {
            CChangePinDlg<kIddChangeSignPin> dialog(card.get(), 2);
            result = run(dialog, script);
            failure = dialog.failure();
        }
        // A failure that closes the dialog still ends it with kIdOk, so the result alone does not
        // tell a change from a failure. Callers have to look at failure(), which stays 0 when the
        // user cancels after a wrong PIN.
        EXPECT_EQ(result, c.closes ? kIdOk : kIdCancel);
        EXPECT_EQ(failure, c.closes ? c.shown : 0u);
    }
}

// With one try left, the wrong PIN takes the count to 0, and the user is told about the block
// instead of getting "Wrong PIN!" and another attempt.
TEST_F(PinDialogs, TheLastWrongPinBlocksAndCloses) {
    auto card = new_card();
    card->pins[1].tries = 1;
    CChangePinDlg<kIddChangeAuthPin> dialog(card.get(), kPinAuth);
    EXPECT_EQ(run(dialog, fill("9999", "5678", "5678") +
                              std::vector<Step>{expect_text(kIdcTries, "1"), ok(),
                                                expect_message_box("The auth certificate on the card was blocked.", 0),
                                                expect_end(kIdOk)}),
              kIdOk);
    EXPECT_EQ(dialog.failure(), 0xE2000037u);
    EXPECT_EQ(card->pins[1].tries, 0);
}

TEST_F(PinDialogs, ASoftEidChangesPinOneThenPinTwo) {
    auto card = new_card();
    card->soft = true;
    // One old PIN is typed for both changes, so PIN 2 has to match PIN 1 for the second change to
    // succeed.
    card->pins[2].value = "1234";
    card->max_length = 16;
    CChangePinDlg<kIddChangeSoftPin> dialog(card.get(), kPinAuth);
    EXPECT_EQ(run(dialog, fill("1234", "87654321", "87654321") +
                              std::vector<Step>{ok(), expect_message_box("The PIN has been changed.", 0)}),
              kIdOk);
    // These entries do not say which PIN was changed and look alike for both; the call names
    // checked below give the order.
    EXPECT_EQ(card->values, (std::vector<std::string>{"1234>87654321", "1234>87654321"}));
    std::vector<std::string> changes;
    // The card records other calls as well, so only the changes are picked out.
    for (const auto& call : card->calls)
        if (call.starts_with("change_pin")) changes.push_back(call);
    EXPECT_EQ(changes, (std::vector<std::string>{"change_pin 1", "change_pin 2"}));
}

// The two changes are not undone together: when the second fails, PIN 1 already has the new value
// and PIN 2 still has the old one. The dialog closes with the general failure code, so the caller
// learns that something went wrong.
TEST_F(PinDialogs, ASoftEidWhoseSecondChangeFailsKeepsTheFirstAndSaysSo) {
    auto card = new_card();
    card->soft = true;
    card->pins[2].value = "1234";
    card->inject["change_pin 2"] = {9999};
    CChangePinDlg<kIddChangeSoftPin> dialog(card.get(), kPinAuth);
    EXPECT_EQ(run(dialog, fill("1234", "87654", "87654") +
                              std::vector<Step>{ok(), expect_message_box("Change PIN failed.", 0)}),
              kIdOk);
    EXPECT_EQ(dialog.failure(), 0xE200003Bu);
    EXPECT_EQ(card->pins[1].value, "87654");
    EXPECT_EQ(card->pins[2].value, "1234");
}

TEST_F(PinDialogs, ASoftEidWithBothCountsAtZeroIsBlocked) {
    auto card = new_card();
    card->soft = true;
    // PIN 2 starts with no tries and PIN 1 with one. The wrong entry 0000 uses that last try, both
    // counts are then 0, and the soft EID's own blocked message and code appear instead of those
    // for a single PIN.
    card->pins[1].tries = 1;
    card->pins[2].tries = 0;
    CChangePinDlg<kIddChangeSoftPin> dialog(card.get(), kPinAuth);
    EXPECT_EQ(run(dialog, std::vector<Step>{expect_text(kIdcTries, "1")} + fill("0000", "87654", "87654") +
                              std::vector<Step>{ok(), expect_message_box("The soft EID was blocked.", 0)}),
              kIdOk);
    EXPECT_EQ(dialog.failure(), 0xE2000039u);
}

// A wrong PUK keeps the dialog open but empties the fields, the new PIN included, so the second
// part of the script types all three again.
TEST_F(PinDialogs, UnblockWithAWrongThenTheRightPuk) {
    auto card = new_card();
    card->pins[1].tries = 0;
    CUnblockPinDlg<kIddUnblockAuthPin> dialog(card.get(), kPinAuth);
    std::vector<Step> wrong = {type(kIdcPuk, "87654321"), type(kIdcNewPin, "4321"), type(kIdcConfirmPin, "4321"),
                               ok(), expect_message_box("Failed to unblock PIN. Wrong PUK code entered.", 0),
                               expect_length(kIdcPuk, 0), expect_length(kIdcNewPin, 0),
                               expect_enabled(kIdOk, false)};
    std::vector<Step> right = {type(kIdcPuk, "12345678"), type(kIdcNewPin, "4321"), type(kIdcConfirmPin, "4321"),
                               ok(), expect_message_box("The authentication PIN has been changed.", 0),
                               expect_end(kIdOk)};
    EXPECT_EQ(run(dialog, std::vector<Step>{expect_text(kIdcMinLength, "4")} + wrong + right,
                  {"87654321", "12345678", "4321"}),
              kIdOk);
    EXPECT_EQ(card->pins[1].value, "4321");
    // Unblocking also restores the count, here from 0 to 3.
    EXPECT_EQ(card->pins[1].tries, 3);
}

TEST_F(PinDialogs, UnblockAsksConfirmationOfTheNewPinsLength) {
    struct Case {
        const char *puk, *fresh, *confirm;
        bool enabled;
    };
    // Unlike the change dialog, this one wants the confirmation to be as long as the new PIN
    // before it enables OK: 1234 with 12345 stays disabled. It compares lengths only, so 1234 with
    // 9999 is enabled and left for the check after OK.
    for (const Case& c : {Case{"1", "1234", "12345", false}, Case{"1", "123", "123", false},
                          Case{"", "1234", "1234", false}, Case{"1", "1234", "9999", true}}) {
        SCOPED_TRACE(std::string(c.puk) + "/" + c.fresh + "/" + c.confirm);
        auto card = new_card();
        CUnblockPinDlg<kIddUnblockSignPin> dialog(card.get(), kPinSign);
        std::vector<Step> s;
        // An empty PUK means the field is never typed into.
        if (*c.puk) s.push_back(type(kIdcPuk, c.puk));
        s.push_back(type(kIdcNewPin, c.fresh));
        s.push_back(type(kIdcConfirmPin, c.confirm));
        s.push_back(expect_enabled(kIdOk, c.enabled));
        s.push_back(cancel());
        EXPECT_EQ(run(dialog, s), kIdCancel);
    }
}

TEST_F(PinDialogs, UnblockRefusesBeforeTheCardIsAsked) {
    struct Case {
        const char *puk, *fresh, *confirm;
        const char* message;
    };
    // The table keeps only a pointer to this text, so the string has to live as long as the loop.
    const std::string puk32(32, '1');
    // A PUK of 32 characters ends the attempt without a message; a new PIN of nine characters and
    // a mismatch each get one. The word "differs" is just a part of the mismatch text, which is
    // enough to match.
    for (const Case& c : {Case{puk32.c_str(), "1234", "1234", nullptr},
                          Case{"12345678", "123456789", "123456789", "The PIN must not be longer than 8 characters."},
                          Case{"12345678", "1234", "4321", "differs"}}) {
        SCOPED_TRACE(c.fresh);
        auto card = new_card();
        CUnblockPinDlg<kIddUnblockAuthPin> dialog(card.get(), kPinAuth);
        std::vector<Step> s = {type(kIdcPuk, c.puk), type(kIdcNewPin, c.fresh), type(kIdcConfirmPin, c.confirm), ok()};
        if (c.message) s.push_back(expect_message_box(c.message, 0));
        s.push_back(cancel());
        EXPECT_EQ(run(dialog, s), kIdCancel);
        // None of the refused attempts may have reached the card.
        EXPECT_EQ(card->values, std::vector<std::string>{});
    }
}

TEST_F(PinDialogs, SubmitCountsDownAndEndsWhenTheCardBlocks) {
    auto card = new_card();
    CSubmitPinDlg dialog(u"Enter Auth PIN", card.get());
    // The first two wrong PINs each bring a message and a lower count. The third leaves no try, so
    // the dialog closes at once without a message and returns the blocked code as its result.
    // Results are int, so 0xE200000E is compared as the negative number -503316466.
    EXPECT_EQ(run(dialog,
                  {expect_text(kIdcPinTries, "3"), type(kIdcPin, "0000"), ok(), expect_message_box("Wrong PIN!", 0),
                   expect_text(kIdcPinTries, "2"), expect_length(kIdcPin, 0), type(kIdcPin, "0001"), ok(),
                   expect_message_box("Wrong PIN!", 0), expect_text(kIdcPinTries, "1"), type(kIdcPin, "0002"), ok()},
                  {"0000", "0001", "0002"}),
              int(0xE200000E));
    EXPECT_EQ(card->pins[1].tries, 0);
    // The title given to the constructor is what the dialog opens with.
    EXPECT_EQ(log_.front(), "open \"Enter Auth PIN\"");
}

// The dialog must end with the same blocked code however the card expresses it.
TEST_F(PinDialogs, SubmitEndsWhenTheCardSaysBlockedInItsOtherWays) {
    struct Case {
        const char* name;
        std::uint16_t tries;
        std::vector<std::uint32_t> inject;
    };
    // A wrong PIN that leaves no try, and the blocked PIN's own code.
    for (const Case& c : {Case{"last try", 1, {}}, Case{"sign PIN blocked", 3, {E_CARD_SIGNPIN_BLOCKED}},
                          Case{"auth PIN blocked", 3, {E_CARD_AUTHPIN_BLOCKED}}}) {
        SCOPED_TRACE(c.name);
        auto card = new_card();
        card->last_wrong = 0;
        card->pins[2].tries = c.tries;
        // An empty list injects nothing, so the first case relies on the card's own check: a wrong
        // PIN with one try left. The other two cases still have 3 tries, so there the returned
        // code alone must end the dialog.
        card->inject["verify_pin 2"] = c.inject;
        CSubmitPinDlg dialog(u"Enter Sign PIN", card.get());
        // Set before the dialog runs; otherwise it would verify PIN 1 and never meet the answers
        // prepared for PIN 2.
        dialog.SetPinType(kPinSign);
        EXPECT_EQ(run(dialog, {type(kIdcPin, "000000"), ok()}), int(0xE200000E));
    }
}

// When the card cannot tell the remaining tries, the count is shown as a question mark and
// verification goes on regardless.
TEST_F(PinDialogs, SubmitWithoutACountShowsAQuestionMarkAndStillVerifies) {
    auto card = new_card();
    card->inject["pin_remain 2"] = {E_CARD_ERROR};
    card->pins[2].needed = 1;
    CSubmitPinDlg dialog(u"Enter Sign PIN", card.get());
    dialog.SetPinType(kPinSign);
    EXPECT_EQ(run(dialog, {expect_text(kIdcPinTries, "?"), type(kIdcPin, "123456"), ok(), expect_end(kIdOk)}), kIdOk);
    // The flag was 1 before the run, so 0 shows that the card really accepted PIN 2.
    EXPECT_EQ(card->pins[2].needed, 0u);
    EXPECT_TRUE(dialog.pin().empty()) << "a card dialog keeps no PIN";
}

// A caller that passes the PIN on gets the one the card accepted, not a
// wrong one typed before it.
TEST_F(PinDialogs, SubmitForACardKeepsTheAcceptedPinWhenAsked) {
    auto card = new_card();
    CSubmitPinDlg dialog(u"Verify Logon", card.get());
    dialog.SetPinType(kPinAuth);
    // Has to be asked for before the dialog runs, since by default a card dialog keeps nothing
    // after verifying.
    dialog.KeepVerifiedPin();
    EXPECT_EQ(run(dialog, {type(kIdcPin, "0000"), ok(), expect_message_box("Wrong PIN!", 0), type(kIdcPin, "1234"), ok(),
                           expect_end(kIdOk)},
                  {"0000", "1234"}),
              kIdOk);
    // The text is built from pointer and size together, so the comparison does not depend on a
    // terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dialog.pin().data()), dialog.pin().size()), "1234");
}

// With a session the dialog takes the try count from it but does not check the PIN: any entry ends
// with kIdOk, and the caller must use pin() itself.
TEST_F(PinDialogs, SubmitForASessionOnlyCollectsThePin) {
    sComMember<vesk::testing::FakeSession> session;
    session.attach(new vesk::testing::FakeSession);
    session->tries = 2;
    CSubmitPinDlg dialog(u"Enter PIN", session.get());
    EXPECT_EQ(run(dialog, {expect_text(kIdcPinTries, "2"), type(kIdcPin, "2468"), ok(), expect_end(kIdOk)}), kIdOk);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dialog.pin().data()), dialog.pin().size()), "2468");
    // No reauthentication was started, so the PIN was collected and nothing more.
    EXPECT_TRUE(session->reauths.empty());
}

} // namespace
} // namespace vesk::kvapi
