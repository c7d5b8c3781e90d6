// The soft EID wizards on the Qt host's real widgets (offscreen): each page
// rendered and walked the way a person would, kept as screenshots among the
// test outputs.
#include "clientapi/frame/frame.h"
#include "clientapi/soft/soft_export.h"
#include "clientapi/soft/tests/soft_fixture.h"
#include "platform/ui/qt/tests/qt_script.h"

// Fontconfig keeps its caches to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace vesk::kvapi::soft_test {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;

class SoftWizardsQt : public SoftFixture {
protected:
    void SetUp() override {
        SoftFixture::SetUp();
        vesk::ui::testing::qt_app();
    }
    // Runs the wizard under the script; each page is kept once when it is
    // first shown, and once more with its progress bar shown (the script's
    // own shots are one per window). At least `pages` are kept.
    int show(Wizard& wizard, std::vector<Step> script, std::size_t pages) {
        QtUiHost host;
        set_current_host(&host);
        vesk::ui::testing::QtScript run(host, std::move(script));
        std::set<std::string> shown;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* window = host.top_window();
            if (host.top_model() != &wizard || !window || !window->isVisible()) return;
            bool busy = false;
            for (const auto& [id, c] : wizard.current().controls())
                busy = busy || (c.kind == ControlKind::Progress && c.visible);
            const std::string state = "page-" + std::to_string(wizard.index()) + (busy ? "-busy" : "");
            if (!shown.insert(state).second) return;
            const std::string path = vesk::ui::testing::shot_path(state);
            EXPECT_TRUE(window->grab().save(QString::fromStdString(path), "PNG"));
        });
        poll.start(0);
        const int result = run.run(wizard);
        poll.stop();
        set_current_host(nullptr);
        EXPECT_EQ(run.verdict(), "");
        EXPECT_GE(run.shots().size(), 1u);
        EXPECT_GE(shown.size(), pages);
        return result;
    }
};

class SoftImportPagesQt : public SoftWizardsQt {};
class SoftExportQt : public SoftWizardsQt {};

TEST_F(SoftImportPagesQt, FromAFile) {
    const fs::path p12 = make_p12();
    CSoftWizard wizard;
    EXPECT_EQ(show(wizard, {expect_enabled(kIdNext, false), click(kIdcFromFile), expect_page(kPageFile),
                            type(kIdcFilePath, p12.string()), next(), expect_page(kPageTransportPin),
                            type(kIdcTransportPin, kTransportPin), next(), expect_page(kPageNewPin),
                            type(kIdcNewPin, "1234"), type(kIdcConfirmPin, "1234"),
                            expect_text(kIdcPinLength, "5"), clear(kIdcConfirmPin), type(kIdcConfirmPin, "12"),
                            expect_text(kIdcPinRule, "The two PIN's don't match"), clear(kIdcNewPin),
                            clear(kIdcConfirmPin), type(kIdcNewPin, "13579"), type(kIdcConfirmPin, "13579"),
                            expect_enabled(kIdNext, true), next(), expect_page(kPageDone),
                            expect_text(kIdFinish, "Done"), finish()},
                   4),
              kIdOk);
    EXPECT_TRUE(fs::exists(store() / "Anna+Berg" / "sign.key"));
}

TEST_F(SoftImportPagesQt, UidAndProgress) {
    Portal portal(work_ / "portal");
    point_at(portal);
    portal.set_mode("slow 60");
    CSoftWizard wizard;
    // Typed as a person types, field by field (the host leaves the focus
    // where the keys go); a paste into one field is the scripted host's test.
    EXPECT_EQ(show(wizard,
                   {click(kIdcPortal), expect_page(kPageUid), type(kIdcUid1, "abcd"), type(kIdcUid1 + 1, "efgh"),
                    type(kIdcUid1 + 2, "ijkl"), type(kIdcUid1 + 3, "mnop"), expect_enabled(kIdNext, false),
                    type(kIdcUid5, "qrst"), expect_text(kIdcUid5, "QRST"), expect_enabled(kIdNext, true), next(),
                    expect_visible(kIdcUidProgress, true), expect_enabled(kIdNext, false), cancel()},
                   2),
              kIdCancel);
}

TEST_F(SoftExportQt, EveryPage) {
    make_user("auth", "/CN=Anna Berg", "digitalSignature", "authk");
    make_ca();
    const fs::path folder = store() / "Anna+Berg";
    fs::create_directories(folder);
    run("openssl x509 -in " + q(work_ / "auth.pem") + " -outform DER -out " + q(folder / "auth.crt"));
    run("openssl x509 -in " + q(work_ / "ca.pem") + " -outform DER -out " + q(folder / "ca.crt"));
    run("openssl pkcs12 -export -nocerts -inkey " + q(work_ / "authk.key.pem") +
        " -keypbe PBE-SHA1-3DES -macalg sha1 -passout pass:12345 -out " + q(folder / "auth.key"));
    CSoftExportWizard wizard;
    ASSERT_EQ(wizard.OpenP12("Anna Berg"), 0u);
    const fs::path out = work_ / "out.p12";
    EXPECT_EQ(show(wizard, {type(kIdcExportPin, "00000"), next(), expect_message_box("Invalid password!", 0),
                            clear(kIdcExportPin), type(kIdcExportPin, "12345"), next(), expect_page(kExportPageFile),
                            type(kIdcExportPath, out.string()), next(), expect_page(kExportPageDone), finish()},
                   2),
              kIdOk);
    EXPECT_EQ(mode_of(out), 0600u);
}

} // namespace
} // namespace vesk::kvapi::soft_test
