// The smart card and soft EID pages in a tabbed frame on the scripted host,
// against in-process fake readers reached through the real card manager,
// and soft EIDs that openssl made in the test's root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "clientapi/card/card_handle.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "clientapi/pages/pages.h"
#include "core/card/manager/card_manager.h"
#include "core/card/soft/soft_name.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/as_nobody.h"
#include "testing/fake_cards/fake_cards.h"
#include "testing/session_manager_process.h"
#include "testing/soft_eid_files.h"
#include "testing/temp_root.h"

namespace vesk::kvapi::pages {
namespace {

namespace fs = std::filesystem;
using namespace vesk::ui;
using namespace vesk::ui::step;
using fake_cards::FakeReader;

// The core's functions, with readers a test says are locked by another
// client, and a hook that runs before each PIN dialog.
class TestAccess final : public PageCardAccess {
public:
    std::vector<std::string> locked;
    std::function<void()> before_pin_dialog;
    std::atomic<int> reader_calls_on_locked{0};

    std::uint32_t open_reader(const char* name, ICardReader** out) override {
        for (const std::string& l : locked)
            if (l == name) {
                *out = nullptr;
                return VeskReportError(E_CARD_READER_LOCKED, "%s", name);
            }
        return PageCardAccess::open_reader(name, out);
    }
    std::uint32_t change_pin(QoapiCardHandle* handle, std::uint32_t type) override {
        if (before_pin_dialog) before_pin_dialog();
        return PageCardAccess::change_pin(handle, type);
    }
};

// The first cell of each row of a list.
std::vector<std::string> rows(const Page& page, int id) {
    std::vector<std::string> out;
    for (const Item& i : page.control(id)->items) out.push_back(i.text);
    return out;
}

class CardPages : public vesk::testing::RootedTest {
protected:
    void SetUp() override { ASSERT_EQ(vesk::testing::load_alg_plugin(), ""); }
    // The fake readers in this process, beside the session's card server
    // that the build's session manager starts (the callbacks need one).
    void start() {
        plan_.install();
        vesk::testing::start_session_manager(VESK_BIN_DIR, sessman_);
        ASSERT_EQ(VeskInitialize(0), 0u) << VeskGetErrorDesc();
        started_ = true;
        // The in-process card server comes up with its readers now, so that
        // a page's callback hears only of what changes after it registered.
        std::uint16_t n = 0;
        ASSERT_EQ(VeskReaderCount(&n), 0u) << VeskGetErrorDesc();
    }
    void TearDown() override {
        set_current_host(nullptr);
        // A detected card's profile and its credentials hold each other
        // until the server lets the card go.
        for (auto& r : plan_.readers)
            if (r->card()) (void)r->remove_card();
        if (started_) VeskShutdown();
        vesk::testing::stop_session_manager(sessman_);
    }
    FakeReader* reader(const std::string& name, fake_cards::CardKind kind = fake_cards::CardKind::detected) {
        plan_.readers.push_back(fake_cards::make_reader(name, kReaderPcsc, kind));
        return plan_.readers.back().get();
    }
    // Runs `page` as the only page of a frame under `script` (which closes
    // the frame); the page stays for a look until the frame goes.
    template <class P>
    P& run(TabbedFrame& frame, std::unique_ptr<P> page, std::vector<Step> script) {
        P& p = *page;
        frame.add_page(std::move(page));
        script.push_back(cancel());
        // The host outlives the frame: its pages may still queue events.
        hosts_.push_back(std::make_unique<ScriptedUiHost>(std::move(script)));
        ScriptedUiHost& host = *hosts_.back();
        set_current_host(&host);
        (void)host.run_modal(frame);
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        return p;
    }
    // A soft EID with its PIN counter, as the import wizard leaves it.
    fs::path soft_eid(const std::string& name) {
        const fs::path folder = paths::data_dir() / "Kelvaro" / "SoftCert" / soft::soft_name_encode(name);
        vesk::testing::make_soft_eid(folder, scratch_.path(), "24680");
        vyx::CfgKey k = nullptr;
        EXPECT_EQ(vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", ("Kelvacard\\" + name).c_str(),
                                  vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        const std::uint32_t tries = 3;
        EXPECT_EQ(vyx::CfgSetValue(k, "PinCounter", vyx::CfgTypeDword, 0, 0, &tries, sizeof tries), vyx::CfgOk);
        return folder;
    }
    bool counter_exists(const std::string& name) {
        vyx::CfgKey k = nullptr;
        if (vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", ("Kelvacard\\" + name).c_str(), vyx::CfgFlagUser) != vyx::CfgOk)
            return false;
        vyx::CfgCloseKey(k, 0);
        return true;
    }

    std::unique_ptr<vesk::testing::ChildProcess> sessman_;
    std::vector<std::unique_ptr<ScriptedUiHost>> hosts_;
    fake_cards::FakeDriverPlan plan_;
    vesk::testing::TempDir scratch_;
    TestAccess access_;
    bool started_ = false;
};

class SmartCardPage : public CardPages {};
class SoftEidPage : public CardPages {};

// Timer 1000 lists the readers; timer 2000 (n x 50 ms) has the worker read
// every card, whose result the page shows when it is posted.
std::vector<Step> list_and_refresh(int readers) {
    return {advance(50), advance(std::uint64_t(readers) * 50), wait_posted(1)};
}

TEST_F(SmartCardPage, ListsTheCardReadersWithTheirCardsAndNeverASoftReader) {
    soft_eid("Anna");
    FakeReader* a = reader("Alpha Reader");
    reader("Beta Reader");
    ASSERT_EQ(a->insert(fake_cards::myeid_pkcs15_card()), 0u);
    start();
    TabbedFrame frame("Kelvaro");
    std::vector<Step> script = list_and_refresh(3);
    // Nothing selected: every button stays off.
    for (int id : {kIdcChangePin, kIdcUnblockPin, kIdcRemove, kIdcProperties}) script.push_back(expect_enabled(id, false));
    // The card's certificates once its reader is chosen, sorted by name;
    // the primary ones cannot be removed.
    for (Step s : {select(kIdcReaderList, 0), select(kIdcCertList, 0), expect_enabled(kIdcProperties, true),
                   expect_enabled(kIdcRemove, false)})
        script.push_back(s);
    auto& page = run(frame, std::make_unique<CSmartCardPage>(access_), script);
    ASSERT_GE(page.certs().size(), 2u);
    for (const CCertItem& c : page.certs()) {
        EXPECT_EQ(c.removable, c.cert_type >= 4 && c.cert_type <= 6) << c.cert_name;
        EXPECT_EQ(c.reader_name, "Alpha Reader");
    }
    EXPECT_FALSE(page.certs()[0].removable) << page.certs()[0].cert_name;
    const auto list = rows(page, kIdcReaderList);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].substr(0, list[0].find('\t')), "Alpha Reader");
    EXPECT_NE(list[0].find("\t"), std::string::npos);
    EXPECT_EQ(list[1], "Beta Reader\tNone\t");
    EXPECT_EQ(page.readers()[0]->card_present, 1);
    EXPECT_NE(page.readers()[0]->card, nullptr);
    EXPECT_EQ(page.refreshes_applied(), 1);
}

TEST_F(SmartCardPage, ALockedReaderIsShownAsLockedAndNeverAsked) {
    reader("Held Reader");
    reader("Free Reader");
    access_.locked = {"Held Reader"};
    start();
    TabbedFrame frame("Kelvaro");
    auto& page = run(frame, std::make_unique<CSmartCardPage>(access_),
                     {advance(50), advance(100), wait_posted(1), select(kIdcReaderList, 0),
                      expect_enabled(kIdcChangePin, false), expect_enabled(kIdcUnblockPin, false)});
    const auto list = rows(page, kIdcReaderList);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], std::string("Held Reader\tNone\t") + kLockedText);
    EXPECT_EQ(page.readers()[0]->reader.get(), nullptr);
    EXPECT_EQ(page.readers()[0]->reader_free, 0);
    EXPECT_EQ(page.readers()[1]->reader_free, 1);
}

TEST_F(SmartCardPage, DisableChangePinAndDisableUnblockPinHideTheButtons) {
    struct Case {
        std::uint32_t change, unblock;
    };
    start();
    for (Case c : {Case{1, 0}, Case{0, 1}, Case{1, 1}}) {
        SCOPED_TRACE(std::to_string(c.change) + std::to_string(c.unblock));
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Policies", "Kelvaro", "Smartcard",
                                  vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, kDisableChangePin, vyx::CfgTypeDword, 0, 0, &c.change, 4), vyx::CfgOk);
        ASSERT_EQ(vyx::CfgSetValue(k, kDisableUnblockPin, vyx::CfgTypeDword, 0, 0, &c.unblock, 4), vyx::CfgOk);
        TabbedFrame frame("Kelvaro");
        CSmartCardPage* page = new CSmartCardPage(access_);
        run(frame, std::unique_ptr<CSmartCardPage>(page),
            {expect_visible(kIdcChangePin, c.change == 0), expect_visible(kIdcUnblockPin, c.unblock == 0)});
    }
}

TEST_F(SmartCardPage, EventsOfOneReaderNeverReachAReaderWhoseNameBeginsTheSame) {
    FakeReader* longer = reader("Anna Berg");
    FakeReader* shorter = reader("Anna");
    ASSERT_EQ(longer->insert(fake_cards::myeid_pkcs15_card()), 0u);
    ASSERT_EQ(shorter->insert(fake_cards::myeid_pkcs15_card()), 0u);
    start();
    TabbedFrame frame("Kelvaro");
    auto& page = run(frame, std::make_unique<CSmartCardPage>(access_), list_and_refresh(2));
    ASSERT_EQ(page.readers().size(), 2u);
    ASSERT_EQ(page.readers()[0]->reader_name, "Anna Berg");
    EXPECT_EQ(page.readers()[0]->card_present, 1);
    EXPECT_EQ(page.readers()[1]->card_present, 1);
    // The shorter name's card goes: only its own row follows.
    ASSERT_EQ(shorter->remove_card(), 0u);
    page.drain_inbox();
    EXPECT_EQ(page.readers()[0]->card_present, 1);
    EXPECT_NE(page.readers()[0]->card, nullptr);
    EXPECT_EQ(page.readers()[1]->card_present, 0);
}

// The card-event callback only queues a copy: events from another thread
// arrive while the page's own thread sits in a PIN dialog, and the page
// has them in its lists once it looks.
TEST_F(SmartCardPage, CardEventsWhileAPinDialogIsOpenUpdateTheListsWithoutADeadlock) {
    FakeReader* a = reader("Alpha Reader");
    FakeReader* b = reader("Beta Reader");
    ASSERT_EQ(a->insert(fake_cards::myeid_pkcs15_card()), 0u);
    ASSERT_EQ(b->insert(fake_cards::myeid_pkcs15_card()), 0u);
    start();
    std::thread events;
    std::atomic<bool> returned{false};
    access_.before_pin_dialog = [&] {
        events = std::thread([&] {
            EXPECT_EQ(b->remove_card(), 0u);
            returned = true;
        });
    };
    TabbedFrame frame("Kelvaro");
    CSmartCardPage* page = new CSmartCardPage(access_);
    std::vector<Step> script = list_and_refresh(2);
    for (Step s : {select(kIdcReaderList, 0), click(kIdcChangePin), ok(),
                   // In the change-PIN dialog: the removal is posted while it is open.
                   wait_posted(2), cancel()})
        script.push_back(s);
    run(frame, std::unique_ptr<CSmartCardPage>(page), script);
    if (events.joinable()) events.join();
    EXPECT_TRUE(returned);
    ASSERT_EQ(page->readers().size(), 2u);
    EXPECT_EQ(page->readers()[1]->card_present, 0);
    EXPECT_EQ(rows(*page, kIdcReaderList)[1], "Beta Reader\tNone\t");
}

TEST_F(SmartCardPage, ReadersThatComeAndGoAreAddedAndRemoved) {
    reader("Alpha Reader");
    start();
    sComMember<FakeReader> later = fake_cards::make_reader("Gamma Reader");
    TabbedFrame frame("Kelvaro");
    CSmartCardPage* page = new CSmartCardPage(access_);
    std::vector<Step> script = list_and_refresh(1);
    run(frame, std::unique_ptr<CSmartCardPage>(page), script);
    ASSERT_EQ(page->readers().size(), 1u);
    ASSERT_EQ(plan_.driver->add(later.get()), 0u);
    page->drain_inbox();
    ASSERT_EQ(page->readers().size(), 2u);
    EXPECT_EQ(page->readers()[1]->reader_name, "Gamma Reader");
    ASSERT_EQ(plan_.driver->remove(later.get()), 0u);
    page->drain_inbox();
    EXPECT_EQ(page->readers().size(), 1u);
}

TEST_F(SoftEidPage, ListsOnlySoftEidsAndDeletesOneWithoutFollowingALinkOutOfItsFolder) {
    const fs::path folder = soft_eid("Anna Berg é");
    soft_eid("Bert");
    reader("Alpha Reader");
    // Extra files, a sub-folder and a link to a file outside the folder.
    const fs::path outside = scratch_.path() / "keep.txt";
    std::ofstream(outside) << "not the soft EID's";
    std::ofstream(folder / "extra.txt") << "x";
    fs::create_directory(folder / "sub");
    std::ofstream(folder / "sub" / "inner.txt") << "y";
    fs::create_symlink(outside, folder / "link.txt");
    fs::create_directory_symlink(scratch_.path(), folder / "dirlink");
    start();
    // The page lists the soft readers in the card server's order.
    int row = -1, soft_rows = 0;
    {
        IBase* it = nullptr;
        std::uint32_t type = 0;
        char* raw = nullptr;
        while (VeskListReaders(&it, &type, &raw) == 0) {
            LibString name(raw);
            if (type != kReaderSoft) continue;
            if (std::string(name.c_str()) == "Anna Berg é") row = soft_rows;
            ++soft_rows;
        }
    }
    ASSERT_EQ(soft_rows, 2);
    ASSERT_GE(row, 0);
    TabbedFrame frame("Kelvaro");
    CSoftCardPage* page = new CSoftCardPage(access_);
    std::vector<Step> script = list_and_refresh(3);
    for (Step s : {select(kIdcReaderList, row), expect_enabled(kIdcRemove, true), click(kIdcRemove),
                   expect_message_box("Do you want to delete the cridentials for \nAnna Berg é", kIdNo),
                   expect_message_box("Deletion aborted!", 0), click(kIdcRemove),
                   expect_message_box("Do you want to delete the cridentials for", kIdYes),
                   expect_message_box("Anna Berg é  was successfully deleted!", 0)})
        script.push_back(s);
    run(frame, std::unique_ptr<CSoftCardPage>(page), script);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(scratch_.path()));
    EXPECT_FALSE(counter_exists("Anna Berg é"));
    EXPECT_TRUE(counter_exists("Bert"));
    ASSERT_EQ(page->readers().size(), 1u);
    EXPECT_EQ(page->readers()[0]->reader_name, "Bert");
}

// Unless a host sets its own, Import opens the client library's import
// wizard on the same dialog host.
TEST_F(SoftEidPage, ImportOpensTheClientLibrarysWizardByDefault) {
    soft_eid("Bert");
    start();
    TabbedFrame frame("Kelvaro");
    constexpr int kPortalChoice = 1054; // the wizard's first page: download from the portal
    run(frame, std::make_unique<CSoftCardPage>(access_),
        {click(kIdcImportEid), expect_page(0), expect_visible(kPortalChoice, true), cancel()});
}

TEST_F(SoftEidPage, ImportAndExportGoThroughTheLauncherAndSayWhenThereIsNone) {
    soft_eid("Bert");
    start();
    set_soft_eid_launcher({});
    {
        TabbedFrame frame("Kelvaro");
        run(frame, std::make_unique<CSoftCardPage>(access_),
            {click(kIdcImportEid), expect_message_box("The soft EID import wizard is not available.", 0)});
    }
    int imports = 0;
    std::string exported;
    SoftEidLauncher l;
    l.import_wizard = [&] {
        ++imports;
        soft_eid("Carl");
        return 0u;
    };
    l.export_wizard = [&](const char* reader) {
        exported = reader;
        return kQoapiCanceled;
    };
    set_soft_eid_launcher(l);
    TabbedFrame frame("Kelvaro");
    CSoftCardPage* page = new CSoftCardPage(access_);
    std::vector<Step> script = list_and_refresh(1);
    for (Step s : {click(kIdcImportEid), select(kIdcReaderList, 0), advance(50), advance(100), wait_posted(3),
                   select(kIdcReaderList, 0), click(kIdcExportEid)})
        script.push_back(s);
    run(frame, std::unique_ptr<CSoftCardPage>(page), script);
    set_soft_eid_launcher({});
    EXPECT_EQ(imports, 1);
    ASSERT_EQ(page->readers().size(), 2u);
    EXPECT_EQ(exported, "Bert");
}

TEST_F(SoftEidPage, ABlockedSoftEidOffersOnlyTheUnblockAdvice) {
    soft_eid("Bert");
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", "Kelvacard\\Bert", vyx::CfgFlagUser | vyx::CfgFlagWrite),
              vyx::CfgOk);
    vyx::CfgKeyPtr key(k);
    const std::uint32_t none = 0;
    ASSERT_EQ(vyx::CfgSetValue(k, "PinCounter", vyx::CfgTypeDword, 0, 0, &none, sizeof none), vyx::CfgOk);
    start();
    TabbedFrame frame("Kelvaro");
    std::vector<Step> script = list_and_refresh(1);
    for (Step s : {select(kIdcReaderList, 0), expect_enabled(kIdcChangePin, false),
                   expect_enabled(kIdcExportEid, false), expect_enabled(kIdcUnblockPin, true),
                   expect_enabled(kIdcRemove, true), click(kIdcUnblockPin),
                   expect_message_box("To unblock the PIN you first need to delete the blocked EID by using the "
                                      "\"Delete EID\" button in Kelvaro.\n\nNext you need to re-import the EID",
                                      0)})
        script.push_back(s);
    auto& page = run(frame, std::make_unique<CSoftCardPage>(access_), script);
    ASSERT_EQ(page.readers().size(), 1u);
    EXPECT_EQ(rows(page, kIdcReaderList)[0].substr(rows(page, kIdcReaderList)[0].rfind('\t') + 1), "Blocked");
}

TEST_F(SoftEidPage, RemovalReportsWhatItCouldNotRemove) {
    // A folder nobody may empty only in part: the root-owned sub-folder's
    // file stays and is named.
    const fs::path parent = scratch_.path() / "SoftCert";
    fs::create_directories(parent / "Anna" / "locked");
    std::ofstream(parent / "Anna" / "a.key") << "k";
    std::ofstream(parent / "Anna" / "locked" / "b.key") << "k";
    fs::permissions(scratch_.path(), fs::perms(0755));
    fs::permissions(parent, fs::perms(0777));
    fs::permissions(parent / "Anna", fs::perms(0777));
    fs::permissions(parent / "Anna" / "locked", fs::perms(0755));
    const int left = vesk::testing::run_as_nobody([&] {
        RemoveOutcome out = remove_soft_eid_folder(parent.string(), "Anna");
        if (out.code) return 10;
        std::sort(out.left.begin(), out.left.end());
        const std::vector<std::string> want = {".", "locked", "locked/b.key"};
        return out.left == want ? 0 : 20 + int(out.left.size());
    });
    EXPECT_EQ(left, 0);
    EXPECT_FALSE(fs::exists(parent / "Anna" / "a.key"));
    EXPECT_TRUE(fs::exists(parent / "Anna" / "locked" / "b.key"));
    // Names that would leave the folder are refused.
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_NE(remove_soft_eid_folder(parent.string(), bad).code, 0u);
}

} // namespace
} // namespace vesk::kvapi::pages
