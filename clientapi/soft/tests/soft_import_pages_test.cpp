// The import wizard's pages: the UID in five fields, the new PIN's rules,
// where Back leads, the portal route with a loopback portal, and the done
// page after a failed write.
#include "clientapi/frame/frame.h"
#include "clientapi/soft/tests/soft_fixture.h"
#include "platform/ui/script/scripted_host.h"

namespace vesk::kvapi::soft_test {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;

class SoftImportPages : public SoftFixture {
protected:
    // The wizard on no host, shown at `page`.
    static Page& show(CSoftWizard& wizard, std::size_t page) {
        wizard.start(nullptr);
        EXPECT_TRUE(wizard.go_to(page));
        return wizard.current();
    }
    static bool next_enabled(CSoftWizard& w) { return w.frame_control(kIdNext)->enabled; }

    int run_wizard(std::vector<Step> script, CSoftWizard* given = nullptr) {
        ScriptedUiHost host(std::move(script));
        set_current_host(&host);
        CSoftWizard own;
        CSoftWizard& wizard = given ? *given : own;
        const int end = host.run_modal(wizard);
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        return end;
    }
};

TEST_F(SoftImportPages, UidFieldsMoveTheFocusAndSplitLongText) {
    CSoftWizard wizard;
    wizard.start(nullptr);
    wizard.user_click(kIdcPortal);
    ASSERT_EQ(wizard.index(), kPageUid);
    Page& page = wizard.current();
    EXPECT_FALSE(next_enabled(wizard));
    EXPECT_TRUE(wizard.frame_control(kIdBack)->enabled);

    page.user_type(kIdcUid1, "abcd");
    EXPECT_EQ(page.text(kIdcUid1), "ABCD");
    EXPECT_EQ(page.focus(), kIdcUid1 + 1);
    page.user_type(kIdcUid1 + 1, "e");
    page.user_clear(kIdcUid1 + 1);
    EXPECT_EQ(page.focus(), kIdcUid1);
    // A fifth character moves into the next field.
    page.user_type(kIdcUid1, "E");
    EXPECT_EQ(page.text(kIdcUid1), "ABCD");
    EXPECT_EQ(page.text(kIdcUid1 + 1), "E");

    // A pasted UID fills all five and allows Next.
    page.user_clear(kIdcUid1 + 1);
    page.user_clear(kIdcUid1);
    page.user_type(kIdcUid1, "abcd-EFGH-ijkl-MNOP-qrst");
    const char* groups[] = {"ABCD", "EFGH", "IJKL", "MNOP", "QRST"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(page.text(kIdcUid1 + i), groups[i]);
    EXPECT_TRUE(next_enabled(wizard));
    // Four fields of four and one of three leave Next disabled; emptying
    // the last field moved the focus back.
    page.user_clear(kIdcUid5);
    EXPECT_EQ(page.focus(), kIdcUid5 - 1);
    page.user_type(kIdcUid5, "QRS");
    EXPECT_FALSE(next_enabled(wizard));
}

TEST_F(SoftImportPages, NewPinRules) {
    struct Case {
        std::string pin, confirm, rule, length;
        bool next;
    } cases[] = {
        {"", "", "The PIN must be at least: ", "5", false},
        {"1234", "1234", "The PIN must be at least: ", "5", false},
        {"12345678901234567", "12345678901234567", "Max PIN length is:  ", "16", false},
        {"12345", "12346", "The two PIN's don't match", "", false},
        {"12345", "12345", "", "", true},
        {"1234567890123456", "1234567890123456", "", "", true},
        {"\xc3\x85" "1234", "\xc3\x85" "1234", "", "", true}, // five UTF-16 units
    };
    for (const Case& c : cases) {
        CSoftWizard wizard;
        Page& page = show(wizard, kPageNewPin);
        page.user_type(kIdcNewPin, c.pin);
        page.user_type(kIdcConfirmPin, c.confirm);
        EXPECT_EQ(page.text(kIdcPinRule), c.rule) << c.pin << "/" << c.confirm;
        EXPECT_EQ(page.text(kIdcPinLength), c.length) << c.pin << "/" << c.confirm;
        EXPECT_EQ(next_enabled(wizard), c.next) << c.pin << "/" << c.confirm;
        EXPECT_TRUE(wizard.frame_control(kIdBack)->enabled);
    }
}

TEST_F(SoftImportPages, BackFromTheTransportPinLeadsWhereTheFileCameFrom) {
    const fs::path p12 = make_p12();
    EXPECT_EQ(run_wizard({expect_enabled(kIdNext, false), click(kIdcFromFile), expect_page(kPageFile),
                          expect_enabled(kIdNext, false), type(kIdcFilePath, p12.string()),
                          expect_enabled(kIdNext, true), next(), expect_page(kPageTransportPin),
                          expect_enabled(kIdNext, false), back(), expect_page(kPageFile), back(),
                          expect_page(kPageChoice), click(kIdcPortal), expect_page(kPageUid), back(),
                          expect_page(kPageChoice), cancel()}),
              kIdCancel);

    Portal portal(work_ / "portal");
    point_at(portal);
    portal.set_mode("file " + p12.string());
    EXPECT_EQ(run_wizard({click(kIdcPortal), type(kIdcUid1, kUid), next(), expect_visible(kIdcUidProgress, true),
                          expect_enabled(kIdNext, false), wait_posted(1), advance(100),
                          expect_page(kPageTransportPin), back(), expect_page(kPageUid),
                          expect_text(kIdcUid1, "ABCD"), expect_visible(kIdcUidProgress, false), cancel()}),
              kIdCancel);
}

TEST_F(SoftImportPages, BrowseTakesThePathIntoTheField) {
    const fs::path p12 = make_p12();
    EXPECT_EQ(run_wizard({click(kIdcFromFile), click(kIdcBrowse), expect_file_dialog({}),
                          expect_enabled(kIdNext, false), click(kIdcBrowse), expect_file_dialog({p12.string()}),
                          expect_text(kIdcFilePath, p12.string()), expect_enabled(kIdNext, true), next(),
                          expect_page(kPageTransportPin), back(), expect_page(kPageFile),
                          expect_enabled(kIdNext, true), cancel()}),
              kIdCancel);
}

TEST_F(SoftImportPages, PortalRouteImports) {
    Portal portal(work_ / "portal");
    point_at(portal);
    portal.set_mode("file " + make_p12().string());
    EXPECT_EQ(run_wizard({click(kIdcPortal), type(kIdcUid1, "abcd-efgh-ijkl-mnop-qrst"), next(), wait_posted(1),
                          advance(100), expect_page(kPageTransportPin), type(kIdcTransportPin, kTransportPin),
                          next(), type(kIdcNewPin, "13579"), type(kIdcConfirmPin, "13579"), next(),
                          expect_page(kPageDone), expect_text(kIdFinish, "Done"), finish()}),
              kIdOk);
    EXPECT_TRUE(fs::exists(store() / "Anna+Berg" / "auth.key"));
    EXPECT_NE(portal.received().find("body=api_key=c0ffee00-0000-4000-8000-000000000001&uid=ABCD-EFGH-IJKL-MNOP-QRST"),
              std::string::npos);
}

TEST_F(SoftImportPages, PortalFailuresStayOnTheUidPage) {
    Portal portal(work_ / "portal");
    point_at(portal);
    struct Case {
        std::string mode, message;
    } cases[] = {
        {"status 403", "Error during download of EID with POST! Code: -1"},
        {"big 2097152", "Code: 12152"},
        {"status 200", "Recieved a corrupted P12 file!"},
    };
    for (const Case& c : cases) {
        portal.set_mode(c.mode);
        EXPECT_EQ(run_wizard({click(kIdcPortal), type(kIdcUid1, kUid), next(), wait_posted(1), advance(100),
                              expect_message_box(c.message, 0), expect_page(kPageUid),
                              expect_enabled(kIdNext, true), cancel()}),
                  kIdCancel)
            << c.mode;
    }
}

TEST_F(SoftImportPages, SlowPortalKeepsTheWizardResponsiveAndCancellable) {
    Portal portal(work_ / "portal");
    point_at(portal);
    portal.set_mode("slow 60");
    // The pages answer while the request runs, and Cancel ends it.
    EXPECT_EQ(run_wizard({click(kIdcPortal), type(kIdcUid1, kUid), next(), expect_visible(kIdcUidProgress, true),
                          advance(100), expect_page(kPageUid), expect_enabled(kIdcUid1, false), cancel()}),
              kIdCancel);
    // A request that passes its time limit ends with the time-out.
    CSoftWizard wizard;
    wizard.portal_seconds = 2;
    EXPECT_EQ(run_wizard({click(kIdcPortal), type(kIdcUid1, kUid), next(), wait_posted(1), advance(100),
                          expect_message_box("Code: 12002", 0), expect_page(kPageUid), cancel()},
                         &wizard),
              kIdCancel);
}

TEST_F(SoftImportPages, BadUidIsRefusedBeforeAnyRequest) {
    Portal portal(work_ / "portal");
    point_at(portal);
    portal.set_mode("status 200");
    EXPECT_EQ(run_wizard({click(kIdcPortal), type(kIdcUid1, "ABCD-EFGH-IJKL-MNOP-QR$T"),
                          expect_enabled(kIdNext, true), next(), expect_message_box("twenty letters", 0),
                          expect_page(kPageUid), cancel()}),
              kIdCancel);
    EXPECT_EQ(portal.received(), "");
}

TEST_F(SoftImportPages, DonePageAfterAFailedWrite) {
    const fs::path p12 = make_p12();
    // The store cannot hold folders: it is a file.
    fs::create_directories(store().parent_path());
    std::ofstream(store()) << "not a folder";
    EXPECT_EQ(run_wizard({click(kIdcFromFile), type(kIdcFilePath, p12.string()), next(),
                          type(kIdcTransportPin, kTransportPin), next(), type(kIdcNewPin, "13579"),
                          type(kIdcConfirmPin, "13579"), next(), expect_message_box("Could not create directory", 0),
                          expect_page(kPageDone), expect_text(kIdcDoneText, "Soft EID import failed!"),
                          expect_text(kIdFinish, "Close"), expect_enabled(kIdBack, false),
                          expect_visible(kIdCancel, false), finish()}),
              kIdOk);
}

} // namespace
} // namespace vesk::kvapi::soft_test
