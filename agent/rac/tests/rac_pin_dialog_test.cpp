// The worker-card PIN dialog on the scripted host: the attempts, the
// field's limit, a wrong PIN, another failure, OK and Cancel.
#include <gtest/gtest.h>

#include "agent/rac/tests/worker_pin_card_fake.h"
#include "platform/ui/script/scripted_host.h"

namespace vesk::agent::rac {
namespace {

using namespace vesk::ui;
using testing::CountingPinCard;

// Shows the worker-card PIN dialog over a fake card that counts attempts, while a scripted host
// plays the user. A run makes the card and the dialog, installs a host with its steps, calls
// show_modal and then checks the result and the host's verdict, which is empty when the script was
// met. The current host is global, so it is set to null before the host object goes away.
struct DialogCase {
    const char* name;
    std::vector<Step> steps;
    int result;
    int tries_after;
    const char* pin; // what the dialog holds afterwards
};

TEST(RacFormatPinDialog, AttemptsLimitWrongPinsAndTheirEnds) {
    // After Cancel the dialog holds no PIN, even though 17 characters stood in the field. In the
    // last case 1111 takes the attempts from 3 to 2 and the right PIN puts them back to 3.
    const DialogCase cases[] = {
        {"right PIN", {step::expect_text(kIdcWorkerTries, "3"), step::type(kIdcWorkerPin, "12345678"), step::ok()},
         kIdOk, 3, "12345678"},
        {"seventeen characters at most",
         {step::type(kIdcWorkerPin, std::string(20, '7')), step::expect_length(kIdcWorkerPin, 17), step::cancel()},
         kIdCancel, 3, ""},
        {"a wrong PIN keeps it open",
         {step::type(kIdcWorkerPin, "1111"), step::ok(), step::expect_message_box("Invalid PIN!", kIdOk),
          step::expect_text(kIdcWorkerTries, "2"), step::clear(kIdcWorkerPin), step::type(kIdcWorkerPin, "12345678"),
          step::ok()},
         kIdOk, 3, "12345678"},
    };
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountingPinCard card;
        COOBRacPinDialog dialog(card);
        ScriptedUiHost host(c.steps);
        set_current_host(&host);
        EXPECT_EQ(dialog.show_modal(), c.result);
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(card.tries, c.tries_after);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(dialog.pin().data()), dialog.pin().size()), c.pin);
        EXPECT_EQ(dialog.caption, "Kelvaro");
    }
}

TEST(RacFormatPinDialog, InvalidPinBoxIsTitledTitleAndOtherFailuresStayQuiet) {
    CountingPinCard card;
    COOBRacPinDialog dialog(card);
    ScriptedUiHost host({step::type(kIdcWorkerPin, "0000"), step::ok(), step::expect_message_box("Invalid PIN!", kIdOk),
                         step::cancel()});
    set_current_host(&host);
    EXPECT_EQ(dialog.show_modal(), kIdCancel);
    EXPECT_EQ(host.verdict(), "");
    // A log line holds the box's title and its text, so this also fixes the title as TITLE.
    EXPECT_NE(std::find(host.log().begin(), host.log().end(), "message box \"TITLE: Invalid PIN!\""), host.log().end());
    // A failure other than a wrong PIN goes to the error record; no box.
    card.other_failure = 5500;
    // The same dialog is shown a second time. The attempts still read 2: the wrong PIN of the
    // first run took one, and the other failure takes none.
    ScriptedUiHost quiet({step::type(kIdcWorkerPin, "12345678"), step::ok(), step::expect_text(kIdcWorkerTries, "2"),
                          step::cancel()});
    set_current_host(&quiet);
    EXPECT_EQ(dialog.show_modal(), kIdCancel);
    EXPECT_EQ(quiet.verdict(), "");
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Unknown error: code 5500"), std::string::npos);
    set_current_host(nullptr);
    // Without a host there is no dialog.
    EXPECT_NE(dialog.show_modal(), kIdOk);
}

} // namespace
} // namespace vesk::agent::rac
