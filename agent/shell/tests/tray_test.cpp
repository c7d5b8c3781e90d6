// The tray's pictures and balloons over the recording shell, on the test's
// own clock (each step is one timer tick).
#include <gtest/gtest.h>

#include "agent/shell/tray.h"

namespace vesk::agent {
namespace {

std::vector<int> steps(Tray& tray, int n) {
    for (int i = 0; i < n; ++i) tray.animation_step();
    return {};
}

// Runs 28 steps, two cycles of 14 ticks, and expects 2 x 13 = 26 pictures, since the last tick of
// a cycle sets none.
TEST(AgentShellAnimation, FramesCycleWithOneHeldTick) {
    struct Case {
        bool rac_queued;
        int first;
    };
    for (const Case c : {Case{false, 105}, Case{true, 125}}) {
        SCOPED_TRACE(c.first);
        RecordingShell shell;
        Tray tray(shell, false, [&] { return c.rac_queued; });
        // This step must also leave the tick counter alone, or the run below would not begin at
        // frame 0.
        tray.animation_step(); // not animating yet: nothing
        EXPECT_TRUE(shell.take_pictures().empty());
        tray.show_balloon("busy", "Kelvaro", false, true);
        steps(tray, 28);
        std::vector<int> expected;
        for (int cycle = 0; cycle < 2; ++cycle)
            for (int f = 0; f < 13; ++f) expected.push_back(c.first + f);
        EXPECT_EQ(shell.take_pictures(), expected);
        tray.stop_animation();
        steps(tray, 3);
        // take_pictures emptied the list before, so this compares what came since: the one idle
        // picture from stop_animation, and nothing from the three later steps.
        EXPECT_EQ(shell.take_pictures(), std::vector<int>{c.rac_queued ? 123 : 5});
    }
}

TEST(AgentShellAnimation, TheIconComesWithItsToolTipAndGoes) {
    RecordingShell shell;
    Tray tray(shell, false, [] { return false; });
    tray.add();
    tray.remove();
    EXPECT_EQ(shell.calls(), (std::vector<std::string>{"add 5 Kelvaro", "remove"}));
}

// Looks at the recorded calls in order; with suppression on, the info balloon must leave no line
// at all, not an empty one.
TEST(AgentShellBalloons, InfoBalloonsAreLeftOutWhenSuppressedErrorOnesNever) {
    for (bool suppress : {false, true}) {
        SCOPED_TRACE(suppress);
        RecordingShell shell;
        Tray tray(shell, suppress, [] { return false; });
        tray.show_balloon("Starting...", "Kelvaro", false, false);
        tray.show_balloon("broken", "Kelvaro", true, false);
        std::vector<std::string> expected;
        if (!suppress) expected.push_back("info Kelvaro|Starting...");
        expected.push_back("error Kelvaro|broken");
        EXPECT_EQ(shell.calls(), expected);
    }
}

TEST(AgentShellPictures, PicturesHaveIconNames) {
    // The cases sit on the edges of the ranges: 117 is the last busy picture and 118 the first
    // number past it, 137 and 138 are neighbours in different ranges, and 145 is the last one with
    // a name.
    const std::pair<int, const char*> cases[] = {
        {5, "kvapp-idle"},          {105, "kvapp-busy-0"},     {117, "kvapp-busy-12"}, {118, ""},
        {123, "kvapp-rac-idle"},    {125, "kvapp-rac-busy-0"}, {137, "kvapp-rac-busy-12"},
        {138, "kvapp-rac-enter-0"}, {145, "kvapp-rac-exit-3"}, {0, ""},
    };
    for (const auto& [picture, name] : cases) EXPECT_EQ(icon_name(picture), name) << picture;
}

} // namespace
} // namespace vesk::agent
