// The PIN and card dialogs on the Qt host's real widgets (offscreen): each
// is rendered, walked the way a person would, and kept as a screenshot
// among the test outputs.
#include "clientapi/dialogs/pin_dialogs.h"
#include "testing/fake_logon_card.h"
#include "core/runtime/startup/startup.h"
#include "platform/ui/qt/tests/qt_script.h"
#include "testing/temp_root.h"

// Fontconfig keeps its caches to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its fixed name and applies the returned pattern, so
    // leaks whose stack passes through the fontconfig library do not fail the run. Nothing here
    // calls it, hence the attributes that keep the symbol exported and present.
    return "leak:libfontconfig.so\n";
}

namespace vesk::kvapi {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;
using vesk::testing::FakeCard;
using vesk::testing::FakeReader;

// Fixture with one fresh fake card per test. Dialogs are locals of the test bodies, so the card
// outlives the dialogs that point to it.
class PinDialogsQt : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        // Qt needs its application object before a widget is built, so this comes first.
        vesk::ui::testing::qt_app();
        card_.attach(new FakeCard);
    }
    // Runs `dialog` on the Qt host under `script`; its result, and one
    // screenshot at least.
    int show(Modal& dialog, std::vector<Step> script, ManualClock* clock = nullptr) {
        // The host must be current before the script runs, because dialogs and their message boxes
        // are shown on the process's host. It is a local, so the pointer is reset before it goes
        // out of scope.
        QtUiHost host(clock);
        set_current_host(&host);
        vesk::ui::testing::QtScript run(host, std::move(script), clock);
        const int result = run.run(dialog);
        set_current_host(nullptr);
        EXPECT_EQ(run.verdict(), "");
        EXPECT_GE(run.shots().size(), 1u);
        return result;
    }
    sComMember<FakeCard> card_;
};

// The index into pins is the PIN number, so pins[1] is the authentication PIN.
TEST_F(PinDialogsQt, ChangeAuthenticationPin) {
    CChangePinDlg<kIddChangeAuthPin> dialog(card_.get(), kPinAuth);
    EXPECT_EQ(show(dialog, {expect_text(kIdcTries, "3"), expect_enabled(kIdOk, false), type(kIdcOldPin, "1234"),
                            type(kIdcNewPin, "5678"), type(kIdcConfirmPin, "5678"), expect_enabled(kIdOk, true),
                            click(kIdOk), expect_message_box("The authentication PIN has been changed.", 0)}),
              kIdOk);
    EXPECT_EQ(card_->pins[1].value, "5678");
}

// A wrong old PIN costs one try, 3 to 2, and leaves the dialog open with the old PIN field
// emptied, so only Cancel ends it here.
TEST_F(PinDialogsQt, ChangeSignaturePinWithAWrongOldPin) {
    CChangePinDlg<kIddChangeSignPin> dialog(card_.get(), kPinSign);
    EXPECT_EQ(show(dialog, {type(kIdcOldPin, "000000"), type(kIdcNewPin, "5678"), type(kIdcConfirmPin, "5678"),
                            click(kIdOk), expect_message_box("Wrong PIN!", 0), expect_text(kIdcTries, "2"),
                            expect_length(kIdcOldPin, 0), click(kIdCancel)}),
              kIdCancel);
}

// The soft dialog changes both PINs with one old PIN, so PIN 2 must start with the same value as
// PIN 1.
TEST_F(PinDialogsQt, ChangeSoftEidPin) {
    card_->soft = true;
    card_->pins[2].value = "1234";
    card_->max_length = 16;
    CChangePinDlg<kIddChangeSoftPin> dialog(card_.get(), kPinAuth);
    EXPECT_EQ(show(dialog, {type(kIdcOldPin, "1234"), type(kIdcNewPin, "24680"), type(kIdcConfirmPin, "24680"),
                            click(kIdOk), expect_message_box("The PIN has been changed.", 0)}),
              kIdOk);
}

TEST_F(PinDialogsQt, UnblockAuthenticationPin) {
    card_->pins[1].tries = 0;
    CUnblockPinDlg<kIddUnblockAuthPin> dialog(card_.get(), kPinAuth);
    EXPECT_EQ(show(dialog, {type(kIdcPuk, "12345678"), type(kIdcNewPin, "4321"), type(kIdcConfirmPin, "4321"),
                            click(kIdOk), expect_message_box("The authentication PIN has been changed.", 0)}),
              kIdOk);
}

// Without a SetPinType call the dialog verifies PIN 1.
TEST_F(PinDialogsQt, SubmitPin) {
    CSubmitPinDlg dialog(u"Enter Auth PIN", card_.get());
    EXPECT_EQ(show(dialog, {expect_text(kIdcPinTries, "3"), type(kIdcPin, "1234"), click(kIdOk)}), kIdOk);
}

TEST_F(PinDialogsQt, WaitForACard) {
    sComMember<FakeReader> reader;
    reader.attach(new FakeReader);
    ManualClock clock;
    // The poll at 1000 ms finds no card; at 2000 ms the condition holds and the dialog ends with
    // 1, which is kIdOk. The lambda refers to the local clock, so it must not be called after this
    // test returns.
    reader->present = [&] { return clock.now_ms() >= 2000; };
    CWaitCardDlg dialog(u"Insert card in reader Virtual PCD 00 00.", reader.get(), 1);
    EXPECT_EQ(show(dialog, {expect_text(kIdcWaitText, "Insert card in reader Virtual PCD 00 00."), advance(1000),
                            advance(1000)},
                   &clock),
              kIdOk);
}

// The reader still reports a card after one poll, so the dialog is open when Cancel arrives.
TEST_F(PinDialogsQt, WaitForARemovalCancelled) {
    sComMember<FakeReader> reader;
    reader.attach(new FakeReader);
    ManualClock clock;
    CWaitCardDlg dialog(u"Remove the card from reader Virtual PCD 00 00.", reader.get(), 0);
    EXPECT_EQ(show(dialog, {advance(1000), click(kIdCancel)}, &clock), kIdCancel);
}

TEST_F(PinDialogsQt, SelectReaderWithoutReaders) {
    // No card server answers in this root: the dialog says so and stays
    // open with an empty list, and OK then reports that nothing was chosen.
    ASSERT_EQ(VeskInitialize(0), 0u);
    CSelectReaderDlg dialog;
    // The expected text is only the first sentence of kStrNoReader; a part of the message is
    // enough to match.
    EXPECT_EQ(show(dialog, {expect_message_box("There is no reader connected to this system.", 0), click(kIdOk),
                            expect_message_box("Failed to select reader.", 0), click(kIdCancel)}),
              kIdCancel);
    EXPECT_EQ(dialog.GetSelectedReader(), nullptr);
    VeskShutdown();
}

} // namespace
} // namespace vesk::kvapi
