// The import wizard on the Qt host's real widgets (offscreen): the same
// walk a person takes, with a screenshot of each page kept among the test
// outputs.
#include "agent/p12wizard/tests/wizard_fixture.h"
#include "platform/ui/qt/tests/qt_script.h"

// Fontconfig keeps its caches to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace vesk::agent::p12wizard {
namespace {

using namespace testing;

TEST_F(ImportWizardTest, QtWidgetsImportTheFileAndEachPageIsKept) {
    vesk::ui::testing::qt_app();
    make_cert("a", "Alice", false);
    const fs::path p12 = make_p12("a");
    QtUiHost host;
    vesk::ui::testing::QtScript script(host, {next(), next(), type(kPasswordEdit, kPassword), check(kExportable, true),
                                              next(), finish(), expect_message_box(kStringImported, 0)});
    // Each later page once, when it is first shown: the script's own shots
    // are one per window, the first of them the welcome page.
    std::set<std::size_t> shown;
    std::vector<std::string> pages;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* wizard = dynamic_cast<Wizard*>(host.top_model());
        QWidget* window = host.top_window();
        if (!wizard || !window || !window->isVisible() || !shown.insert(wizard->index()).second) return;
        const std::string path = vesk::ui::testing::shot_path("page-" + std::to_string(wizard->index()));
        if (window->grab().save(QString::fromStdString(path), "PNG")) pages.push_back(path);
    });
    poll.start(0);
    script.start();
    EXPECT_EQ(KvappImportWizard(p12.string(), host), 0);
    script.finish_with(0);
    poll.stop();
    EXPECT_EQ(script.verdict(), "");
    shown.erase(0);
    EXPECT_EQ(shown, (std::set<std::size_t>{1, 2, 3}));
    EXPECT_GE(pages.size(), 3u);
    // The wizard window on its welcome page and the closing message box.
    EXPECT_EQ(script.shots().size(), 2u);
    EXPECT_TRUE(fs::exists(soft_eid("Alice") / "auth.key"));
    EXPECT_EQ(vesk::testing::read_file(soft_eid("Alice") / ".flags"),
              (std::vector<std::uint8_t>{'e', 'x', 'p', 'o', 'r', 't', 'a', 'b', 'l', 'e', '=', '1', '\n', 's', 't',
                                         'r', 'o', 'n', 'g', '-', 'p', 'r', 'o', 't', 'e', 'c', 't', 'i', 'o', 'n',
                                         '=', '0', '\n'}));
}

} // namespace
} // namespace vesk::agent::p12wizard
