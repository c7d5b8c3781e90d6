// The parts of the dialog model that need no host: texts for the toolkit,
// the string table and entry rules of edits.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "core/runtime/base/errors.h"
#include "platform/ui/model/model.h"
#include "testing/temp_root.h"

namespace vesk::ui {
namespace {

struct TextCase {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

TEST(UiModelText, Utf8ToUtf16KeepsPairsAndMarksInvalidBytes) {
    const TextCase cases[] = {
        {"ascii", "PIN", u"PIN"},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
        {"outside the first plane keeps its pair", "\xF0\x9F\x94\x91", u"\xD83D\xDD11"},
        {"lone continuation byte", "a\x80" "b", u"a\uFFFDb"},
        {"cut sequence at the end", "ab\xE2\x82", u"ab\uFFFD"},
        {"cut sequence before ascii keeps the ascii", "\xE2\x82z", u"\uFFFDz"},
        {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"embedded zero is a character", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(to_ui_text(c.utf8), c.utf16) << c.name;
}

struct TableCase {
    const char* name;
    const char* content;
    std::uint32_t code;
    int id;
    const char* text;
};

TEST(UiModelStrings, ResourceFileByNumber) {
    const TableCase cases[] = {
        {"plain", "101 Enter the PIN\n", 0, 101, "Enter the PIN"},
        {"escapes", "7 two\\nlines \\\\ here\r\n", 0, 7, "two\nlines \\ here"},
        {"comments and blank lines", "# texts\n\n5\tFive\n", 0, 5, "Five"},
        {"no text for an unknown id", "5 Five\n", 0, 6, ""},
        {"no number", "abc text\n", E_DATA_ERROR, 0, ""},
        {"unknown escape", "5 a\\tb\n", E_DATA_ERROR, 0, ""},
        {"an id twice", "5 a\n5 b\n", E_ALREADY_EXISTS, 0, ""},
    };
    for (const auto& c : cases) {
        StringTable table;
        EXPECT_EQ(table.parse(c.content), c.code) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(table.get(c.id), c.text) << c.name;
        }
    }
}

class UiModelStringFile : public testing::RootedTest {};

TEST_F(UiModelStringFile, LoadsFromTheProgramsFile) {
    auto path = (root_.path() / "texts.txt").string();
    std::ofstream(path) << "1201 Signing\n";
    StringTable table;
    ASSERT_EQ(table.load(path), 0u);
    EXPECT_EQ(table.get(1201), "Signing");
    EXPECT_EQ(table.load((root_.path() / "missing.txt").string()), E_NOT_FOUND);
}

TEST(UiModelEdit, EntryRulesRefuseCharactersAsTheyAreTyped) {
    struct Case {
        const char* name;
        std::size_t max;
        bool digits_only;
        bool password;
        const char* typed;
        std::size_t refused;
        std::size_t kept_bytes;
    };
    const Case cases[] = {
        {"within the maximum", 8, false, false, "1234", 0, 4},
        {"beyond the maximum", 4, false, false, "123456", 2, 4},
        {"characters, not bytes, count", 2, false, false, "\xC3\xA9\xC3\xA9\xC3\xA9", 1, 4},
        {"refused characters", 0, true, false, "12ab3", 2, 3},
        {"password edit", 4, true, true, "12x3456", 3, 4},
    };
    for (const auto& c : cases) {
        Dialog d;
        Control& e = d.add_edit(10, c.max, c.password);
        if (c.digits_only) e.accepts = [](char32_t ch) { return ch >= '0' && ch <= '9'; };
        EXPECT_EQ(d.user_type(10, c.typed), c.refused) << c.name;
        if (c.password) {
            EXPECT_EQ(d.secret(10)->size(), c.kept_bytes) << c.name;
            EXPECT_EQ(d.text(10), "") << c.name;
            EXPECT_TRUE(d.control(10)->text.empty()) << c.name;
        } else {
            EXPECT_EQ(d.text(10).size(), c.kept_bytes) << c.name;
        }
    }
}

// Radio buttons of one group exclude each other; a selection outside the
// items is none; a disabled control takes no user input.
TEST(UiModelControls, GroupsSelectionAndDisabledControls) {
    struct Seen : Dialog {
        std::vector<int> commands, changes;
        void on_command(int id) override { commands.push_back(id); }
        void on_change(int id) override { changes.push_back(id); }
    } d;
    d.add(ControlKind::Radio, 1).group = 1;
    d.add(ControlKind::Radio, 2).group = 1;
    d.add(ControlKind::Radio, 3).group = 2;
    d.add(ControlKind::DropDown, 4);
    d.set_items(4, {{"Reader A"}, {"Reader B"}});
    d.user_click(1);
    d.user_click(3);
    d.user_click(2);
    EXPECT_FALSE(d.checked(1));
    EXPECT_TRUE(d.checked(2));
    EXPECT_TRUE(d.checked(3)); // another group
    d.user_select(4, 1);
    EXPECT_EQ(d.selection(4), 1);
    d.user_select(4, 7);
    EXPECT_EQ(d.selection(4), -1);
    d.enable(2, false);
    d.user_click(2);
    d.enable(4, false);
    d.user_select(4, 0);
    EXPECT_EQ(d.selection(4), -1);
    EXPECT_EQ(d.commands, (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(d.changes, (std::vector<int>{4, 4}));
}

// A page that keeps its wizard's Back off when shown, and sends Next to
// another page than the one after it.
class JumpPage final : public Page {
public:
    explicit JumpPage(std::size_t to) : to_(to) {}
    bool on_set_active() override {
        owner()->frame_control(kIdBack)->enabled = false;
        return true;
    }
    bool on_wizard_next() override {
        static_cast<Wizard*>(owner())->go_to(to_);
        return false;
    }

private:
    std::size_t to_;
};

TEST(UiModelWizard, PagesChooseTheNextPageAndSetTheButtonsWhenShown) {
    Wizard wizard;
    wizard.add_page(std::make_unique<JumpPage>(2));
    wizard.add_page(std::make_unique<Page>());
    wizard.add_page(std::make_unique<JumpPage>(0));
    wizard.add_page(std::make_unique<Page>());
    wizard.start(nullptr);
    EXPECT_TRUE(wizard.navigate(Nav::Next));
    EXPECT_EQ(wizard.index(), 2u);
    EXPECT_FALSE(wizard.frame_control(kIdBack)->enabled); // the page's choice stands
    EXPECT_TRUE(wizard.navigate(Nav::Back));
    EXPECT_EQ(wizard.index(), 1u);
    EXPECT_TRUE(wizard.frame_control(kIdBack)->enabled); // the frame's own rule again
    EXPECT_FALSE(wizard.go_to(4));
    EXPECT_TRUE(wizard.go_to(3));
    EXPECT_TRUE(wizard.frame_control(kIdFinish)->visible);
    EXPECT_FALSE(wizard.frame_control(kIdCancel)->visible);
}

TEST(UiModelTimers, DueInOrderAndReArmed) {
    Dialog a, b;
    TimerQueue q;
    q.set(&a, 1, 300, 0);
    q.set(&b, 2, 200, 0);
    std::uint64_t due = 0;
    Page* page = nullptr;
    int id = 0;
    std::vector<std::pair<std::uint64_t, int>> fired;
    while (q.take_due(600, &due, &page, &id)) fired.emplace_back(due, id);
    std::vector<std::pair<std::uint64_t, int>> want{{200, 2}, {300, 1}, {400, 2}, {600, 1}, {600, 2}};
    // Equal due times may come in either order.
    ASSERT_EQ(fired.size(), want.size());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(fired[i], want[i]);
    q.kill_all(&a);
    EXPECT_TRUE(q.take_due(800, &due, &page, &id));
    EXPECT_EQ(id, 2);
}

} // namespace
} // namespace vesk::ui
