// The PIN selection dialogs of the smart card page on the scripted host:
// which PIN is offered and which one OK takes.
#include <gtest/gtest.h>

#include "clientapi/pages/pages.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/temp_root.h"

namespace vesk::kvapi::pages {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;

// Each case builds a dialog from two flags, whether the auth and the sign PIN may be chosen, plays
// its script modally and compares the result and m_selection, which is 0 for auth and 1 for sign.
class SmartCardPageSelectPin : public vesk::testing::RootedTest {};

TEST_F(SmartCardPageSelectPin, OffersOnlyTheChoosablePinsAndOkTakesTheCheckedOne) {
    struct Case {
        bool auth, sign;
        std::vector<Step> steps;
        int result, selection;
    };
    // With auth not choosable, a plain OK has to give 1, so the preselection follows the flags. In
    // the last case the sign choice is clicked and the dialog cancelled: m_selection stays 0,
    // because a click alone commits nothing.
    const Case cases[] = {
        {true, true, {expect_enabled(kIdcSelectAuth, true), expect_enabled(kIdcSelectSign, true), ok()}, kIdOk, 0},
        {true, true, {click(kIdcSelectSign), ok()}, kIdOk, 1},
        {false, true, {expect_enabled(kIdcSelectAuth, false), ok()}, kIdOk, 1},
        {true, false, {expect_enabled(kIdcSelectSign, false), ok()}, kIdOk, 0},
        {true, true, {click(kIdcSelectSign), cancel()}, kIdCancel, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.auth) + std::to_string(c.sign) + std::to_string(c.result));
        CSelectPinDlg change(c.auth, c.sign);
        ScriptedUiHost host(c.steps);
        EXPECT_EQ(host.run_modal(change), c.result);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(change.m_selection, c.selection);
    }
    // The unblock dialog differs in its caption but has to keep the same preselection rule.
    CSelectPukDlg unblock(false, true);
    EXPECT_EQ(unblock.caption, "Select PIN to unblock");
    ScriptedUiHost host({expect_enabled(kIdcSelectAuth, false), ok()});
    EXPECT_EQ(host.run_modal(unblock), kIdOk);
    EXPECT_EQ(unblock.m_selection, 1);
}

} // namespace
} // namespace vesk::kvapi::pages
