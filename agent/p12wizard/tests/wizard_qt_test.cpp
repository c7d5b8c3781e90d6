// The import wizard on the Qt host's real widgets (offscreen): the same
// walk a person takes, with a screenshot of each page kept among the test
// outputs.
#include "agent/p12wizard/tests/wizard_fixture.h"
#include "platform/ui/qt/tests/qt_script.h"

#include <QFontMetrics>
#include <QLabel>
#include <QTreeWidget>

// Fontconfig keeps its caches to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace vesk::agent::p12wizard {
namespace {

using namespace testing;

// The headings' fonts, the watermark and the completion list's two sized
// columns, as the widgets show them.
void look_at_page(QtUiHost& host, std::size_t index, const std::string& file) {
    SCOPED_TRACE("page " + std::to_string(index));
    auto heading = [&](int id, int points) {
        QWidget* w = host.widget_of(id);
        ASSERT_NE(w, nullptr) << id;
        EXPECT_EQ(w->font().pointSize(), points) << id;
        EXPECT_TRUE(w->font().bold()) << id;
    };
    auto watermarked = [&] {
        auto* label = qobject_cast<QLabel*>(host.widget_of(kWatermark));
        ASSERT_NE(label, nullptr);
        EXPECT_FALSE(label->pixmap().isNull());
        EXPECT_EQ(label->size(), label->pixmap().size());
        EXPECT_EQ(label->window(), host.top_window());
        // Left of the page's texts.
        QWidget* text = host.widget_of(index == 0 ? kWelcomeHeading : kCompletionHeading);
        EXPECT_LT(label->mapTo(label->window(), QPoint(0, 0)).x(), text->mapTo(text->window(), QPoint(0, 0)).x());
    };
    switch (index) {
    case 0:
        heading(kWelcomeHeading, 12);
        watermarked();
        break;
    case 1: heading(kFileHint, 8); break;
    case 2: heading(kPasswordHint, 8); break;
    case 3: {
        heading(kCompletionHeading, 12);
        watermarked();
        auto* list = qobject_cast<QTreeWidget*>(host.widget_of(kCompletionList));
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->columnCount(), 2);
        ASSERT_EQ(list->topLevelItemCount(), 3);
        EXPECT_EQ(list->topLevelItem(0)->text(0).toStdString(), "Certificate Store Selected");
        EXPECT_EQ(list->topLevelItem(0)->text(1).toStdString(), "Automatically determined by the wizard");
        EXPECT_EQ(list->topLevelItem(1)->text(1).toStdString(), "PFX");
        EXPECT_EQ(list->topLevelItem(2)->text(0).toStdString(), "File Name");
        EXPECT_EQ(list->topLevelItem(2)->text(1).toStdString(), file);
        QFontMetrics m(list->font());
        const int margin = m.averageCharWidth();
        EXPECT_EQ(list->columnWidth(0), m.horizontalAdvance("Certificate Store Selected") + margin);
        const int wider = std::max(m.horizontalAdvance(QString::fromStdString(file)),
                                   m.horizontalAdvance("Automatically determined by the wizard"));
        EXPECT_EQ(list->columnWidth(1), wider * 80 / 100 + margin);
        break;
    }
    default: break;
    }
}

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
        look_at_page(host, wizard->index(), p12.string());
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
