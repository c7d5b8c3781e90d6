// The worker-card PIN dialog on the Qt host's real widgets (offscreen);
// its screenshots stay among the test outputs.
#include <gtest/gtest.h>

#include "agent/rac/tests/worker_pin_card_fake.h"
#include "platform/ui/qt/tests/qt_script.h"

// Fontconfig keeps its caches to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace vesk::agent::rac {
namespace {

using namespace vesk::ui;
using vesk::ui::testing::QtScript;

TEST(RacFormatPinDialogQt, WrongPinThenCancelOnTheWidgets) {
    vesk::ui::testing::qt_app();
    testing::CountingPinCard card;
    COOBRacPinDialog dialog(card);
    QtUiHost host;
    set_current_host(&host);
    QtScript script(host, {step::expect_text(kIdcWorkerTries, "3"), step::type(kIdcWorkerPin, std::string(20, '4')),
                           step::expect_length(kIdcWorkerPin, 17), step::clear(kIdcWorkerPin),
                           step::type(kIdcWorkerPin, "000000"), step::ok(),
                           step::expect_message_box("Invalid PIN!", 0), step::expect_text(kIdcWorkerTries, "2"),
                           step::cancel(), step::expect_end(kIdCancel)});
    script.start();
    const int result = dialog.show_modal();
    script.finish_with(result);
    set_current_host(nullptr);
    EXPECT_EQ(result, kIdCancel);
    EXPECT_EQ(script.verdict(), "");
    EXPECT_FALSE(script.shots().empty());
    EXPECT_EQ(card.tries, 2);
}

} // namespace
} // namespace vesk::agent::rac
