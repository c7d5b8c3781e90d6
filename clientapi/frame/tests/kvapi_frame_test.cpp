// The frame of the client library: error texts of its message table and of
// other codes, the last API error, the error display on the scripted dialog
// host, the version, and the help opened through a stand-in xdg-open.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "clientapi/frame/frame.h"
#include "clientapi/frame/message_table.h"
#include "clientapi/qoapi.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/registry_config.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

namespace fs = std::filesystem;
using namespace vesk::ui;

// Fetches a code's text through the exported call and releases it with QOAPI_FreeString, so each
// use also checks that both calls return 0. A null text becomes "<null>", because building a
// std::string from a null pointer is undefined; the caller's comparison then fails with a readable
// value.
std::string text_of(std::uint32_t code) {
    char* text = nullptr;
    EXPECT_EQ(QOAPI_GetErrorText(code, &text), 0u);
    std::string s = text ? text : "<null>";
    EXPECT_EQ(QOAPI_FreeString(text), 0u);
    return s;
}

TEST(KvapiFrameText, TextsOfCodes) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    // 0xE2000000 and 0xE2000087 lie just outside codes that have texts, 0xE2000001 and 0xE2000086,
    // and so fall through to the hexadecimal form. That form is padded to eight digits: 5513 is
    // 0x1589 and gives "Error: 00001589".
    const std::vector<Case> cases = {
        {0xE200000D, "Wrong PIN!"},
        {0xE2000001, "Failed to store certificate in directory."},
        {0xE2000019, "Failed to store local CA certificate.\nNo Certificate profile found."},
        {0xE2000041, "Uninstallation not possible.\nThe Boot Protection is currently activated.\nyou must deactivate "
                     "the Boot Protection before\nuninstalling. Reboot and try again!"},
        // Lines joined by a plain CR LF are one paragraph.
        {0xE2000062, "This card does not contain any CA certificates. To be able to logon using this card you will "
                     "have to register the card issuers CA certificate by some other means."},
        {0xE2000086, "The PIN must not be longer than 16 characters."},
        {0x12345678, "Error: 12345678"},
        {5513, "Error: 00001589"},
        {0xE2000000, "Error: e2000000"},
        {0xE2000087, "Error: e2000087"},
        {0xFFFFFFFF, "Error: ffffffff"},
        // The system's table: the C library's error numbers.
        {ENOENT, "No such file or directory"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(c.code), c.text) << std::hex << c.code;
}

TEST(KvapiFrameText, EveryTableTextIsFormattedWithoutStoredLineBreaks) {
    // Walks the whole code range, so a gap in the table or a badly joined line shows up with its
    // code.
    for (std::uint32_t code = kQoapiFirstCode; code <= kQoapiLastCode; ++code) {
        auto stored = stored_message(code);
        // Must be an ASSERT: the lines below dereference the optional.
        ASSERT_TRUE(stored) << std::hex << code;
        // Each stored text ends in CR LF, yet the formatted text may not end in a line break. This
        // pins down that the trailing pair is dropped rather than turned into a newline or a
        // space.
        ASSERT_TRUE(stored->ends_with(u"\r\n")) << std::hex << code;
        const std::string t = text_of(code);
        EXPECT_FALSE(t.empty()) << std::hex << code;
        EXPECT_EQ(t.find('\r'), std::string::npos) << std::hex << code;
        EXPECT_FALSE(t.back() == '\n' || t.front() == ' ' || t.find("\n ") != std::string::npos) << t;
        // As many lines as the stored text has %n.
        std::size_t breaks = 0;
        // The step of 2 passes over the "%n" just found; searching again from i would find the
        // same one forever.
        for (std::size_t i = stored->find(u"%n"); i != std::u16string_view::npos; i = stored->find(u"%n", i + 2))
            ++breaks;
        EXPECT_EQ(std::size_t(std::count(t.begin(), t.end(), '\n')), breaks) << t;
    }
    // The codes directly before and after the range have no stored text, which fixes both ends of
    // the table.
    EXPECT_FALSE(stored_message(kQoapiFirstCode - 1));
    EXPECT_FALSE(stored_message(kQoapiLastCode + 1));
}

// A null out pointer is an error for the calls that fill one, while freeing null succeeds, so
// callers may free without testing first.
TEST(KvapiFrameText, MissingOutPointersAreRefused) {
    EXPECT_EQ(QOAPI_GetErrorText(0xE200000D, nullptr), E_INVALID_PARAMETER);
    EXPECT_EQ(QOAPI_GetVersion(nullptr), E_INVALID_PARAMETER);
    EXPECT_EQ(QOAPI_FreeString(nullptr), 0u);
}

TEST(KvapiFrameVersion, WithoutAVersionFromTheBuildTheDefaults) {
    // Starts from 7 in each field so that a field the call leaves untouched cannot pass, not even
    // build, whose expected value is 0.
    QoapiVersion v{7, 7, 7};
    ASSERT_EQ(QOAPI_GetVersion(&v), 0u);
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 40u);
    EXPECT_EQ(v.build, 0u);
    EXPECT_EQ(QOAPI_VistaOrLater(), 1);
}

TEST(KvapiFrameLastError, TakingEmptiesTheSlot) {
    // The first take returns the code and clears the slot, so the second one gets 0, the value for
    // "no error".
    SetLastApiError(0xE2000022);
    EXPECT_EQ(TakeLastApiError(), 0xE2000022u);
    EXPECT_EQ(TakeLastApiError(), 0u);
}

// Eight threads set and take on one shared slot. A take that read and cleared in two separate
// steps could hand the same code to two threads, and this test looks for such duplicates.
TEST(KvapiFrameLastError, NoTwoTakersGetTheSameCode) {
    constexpr int kThreads = 8, kRounds = 20000;
    // Sized before the threads start, and each thread appends only to its own list, so the lists
    // need no lock.
    std::vector<std::vector<std::uint32_t>> taken(kThreads);
    // Holds the threads back until all are created, so that their rounds overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r) {
                // Each code is used once in the whole run: thread 0 sets 1 to 20000, thread 7 sets
                // 140001 to 160000. The + 1 keeps 0 out, since 0 means an empty slot.
                SetLastApiError(std::uint32_t(t * kRounds + r + 1));
                if (std::uint32_t c = TakeLastApiError()) taken[t].push_back(c);
            }
        });
    go = true;
    for (auto& th : threads) th.join();
    std::set<std::uint32_t> seen;
    std::size_t total = 0;
    for (const auto& list : taken) {
        total += list.size();
        seen.insert(list.begin(), list.end());
    }
    // A code taken twice would add 2 to total but only 1 to seen. The total itself cannot be fixed
    // at 160000, because one thread's set may overwrite another's code before it is taken.
    EXPECT_EQ(seen.size(), total);
    EXPECT_GT(total, 0u);
}

// The error display on the scripted host of the process.
class KvapiFrameShow : public ::testing::Test {
protected:
    // The hosts are locals of the test bodies and are gone by now, so the pointer to them must be
    // cleared. The thread's system error and the API slot are emptied too, since ShowErrorMessage
    // in a later test would read them.
    void TearDown() override {
        set_current_host(nullptr);
        vyx::SetLastError(0);
        (void)TakeLastApiError();
    }
    // Puts the host's log into one string for substring searches; the tests also print it when a
    // search fails.
    static std::string joined(const ScriptedUiHost& host) {
        std::string s;
        for (const std::string& l : host.log()) s += l + "\n";
        return s;
    }
};

TEST_F(KvapiFrameShow, ShowErrorCodeShowsTheTableTextAndCaption) {
    // The script lists the boxes that must appear and the answer to each. An answer of 0 comes
    // back as kIdOk for this OK box, and an empty verdict means that the script was met.
    ScriptedUiHost host({step::expect_message_box("Wrong PIN!", 0)});
    set_current_host(&host);
    EXPECT_EQ(ShowErrorCode(0xE200000D, nullptr, u"Change PIN", kMbOk | kMbIconError), kIdOk);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_NE(joined(host).find("message box \"Change PIN: Wrong PIN!\""), std::string::npos) << joined(host);
    // Showing a code passed as an argument leaves nothing behind in the slot.
    EXPECT_EQ(TakeLastApiError(), 0u);
}

TEST_F(KvapiFrameShow, TextsOfSeveralLinesAndCaptionsBeyondTheFirstPlane) {
    // The expected text is only a part of the message, and it spans the line break to show that
    // the break reaches the dialog.
    ScriptedUiHost host({step::expect_message_box("certificate.\nNo Certificate profile found.", kIdNo)});
    set_current_host(&host);
    // U+1F512 is the UTF-16 pair D83D DD12. It has to arrive in the log as the four UTF-8 bytes F0
    // 9F 94 92, not as two separately converted halves.
    EXPECT_EQ(ShowErrorCode(0xE2000019, nullptr, u"Kort \U0001F512", kMbYesNo | kMbIconQuestion), kIdNo);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_NE(joined(host).find("message box \"Kort \xF0\x9F\x94\x92: Failed"), std::string::npos) << joined(host);
}

TEST_F(KvapiFrameShow, ALoneSurrogateInTheCaptionShowsAsReplacement) {
    ScriptedUiHost host({step::expect_message_box("Wrong PIN!", 0)});
    set_current_host(&host);
    // D83D is the first half of a pair, but 'N' follows instead of a second half. The lone half
    // becomes U+FFFD (EF BF BD), and the 'N' must not be swallowed with it.
    const char16_t caption[] = {u'P', char16_t(0xD83D), u'N', 0};
    EXPECT_EQ(ShowErrorCode(0xE200000D, nullptr, caption, kMbOk), kIdOk);
    EXPECT_NE(joined(host).find("message box \"P\xEF\xBF\xBDN: Wrong PIN!\""), std::string::npos) << joined(host);
}

TEST_F(KvapiFrameShow, CancellationShowsNothingAndLeavesTheSlotEmpty) {
    // The script is empty, so a box of any kind would spoil the verdict. The return value is 0
    // because no button was pressed.
    ScriptedUiHost host({});
    set_current_host(&host);
    EXPECT_EQ(ShowErrorCode(kQoapiCanceled, nullptr, u"Change PIN", kMbOk), 0);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_EQ(TakeLastApiError(), 0u);
}

// The counterpart of the tests that expect an empty verdict: it proves that the host does report a
// box the script does not list.
TEST_F(KvapiFrameShow, AnUnexpectedMessageBoxFailsTheScript) {
    ScriptedUiHost host({});
    set_current_host(&host);
    (void)ShowErrorCode(0xE200000D, nullptr, u"Change PIN", kMbOk);
    EXPECT_NE(host.verdict().find("unexpected message box"), std::string::npos) << host.verdict();
}

TEST_F(KvapiFrameShow, AnEmptySlotShowsTheThreadsSystemError) {
    ScriptedUiHost host({step::expect_message_box("No such file or directory", 0)});
    set_current_host(&host);
    // The slot is empty here, so ShowErrorMessage falls back to the thread's system error.
    vyx::SetLastError(ENOENT);
    EXPECT_EQ(ShowErrorMessage(nullptr, u"Import", kMbOk), kIdOk);
    EXPECT_EQ(host.verdict(), "");
    // With both sources at 0 there is nothing to show and the result is 0. The script's only box
    // is already used up, so a second one would show in the verdict.
    vyx::SetLastError(0);
    EXPECT_EQ(ShowErrorMessage(nullptr, u"Import", kMbOk), 0);
    EXPECT_EQ(host.verdict(), "");
}

TEST_F(KvapiFrameShow, MessageBoxTypesGiveButtonsIconAndDefault) {
    struct Case {
        std::uint32_t type;
        Buttons buttons;
        Icon icon;
        int default_button;
    };
    // The default button is counted within the button set: the third of YesNoCancel is Cancel, the
    // third of AbortRetryIgnore is Ignore. Without a flag it is the first, and where the set has
    // no such button, as with kMbOk and kMbDefButton3, it is the first as well.
    const std::vector<Case> cases = {
        {kMbOk, Buttons::Ok, Icon::None, kIdOk},
        {kMbOkCancel | kMbIconError | kMbDefButton2, Buttons::OkCancel, Icon::Error, kIdCancel},
        {kMbYesNoCancel | kMbIconWarning | kMbDefButton3, Buttons::YesNoCancel, Icon::Warning, kIdCancel},
        {kMbYesNo | kMbIconQuestion, Buttons::YesNo, Icon::Question, kIdYes},
        {kMbRetryCancel | kMbIconInformation, Buttons::RetryCancel, Icon::Information, kIdRetry},
        {kMbAbortRetryIgnore | kMbDefButton3, Buttons::AbortRetryIgnore, Icon::None, kIdIgnore},
        {kMbOk | kMbDefButton3, Buttons::Ok, Icon::None, kIdOk},
    };
    for (const Case& c : cases) {
        MessageBoxRequest r = message_box_request(u"t", u"c", c.type);
        EXPECT_EQ(r.buttons, c.buttons) << c.type;
        EXPECT_EQ(r.icon, c.icon) << c.type;
        EXPECT_EQ(r.default_button, c.default_button) << c.type;
    }
    EXPECT_TRUE(message_box_request(u"t", u"c", kMbTaskModal).task_modal);
}

// Text and caption are given as string numbers. No string has the number 4242, so the caption is
// empty and the log line starts with ": "; the box still appears.
TEST_F(KvapiFrameShow, LibraryStringsByNumberAndAMissingCaptionNumber) {
    ScriptedUiHost host({step::expect_message_box("unable to find the manual", 0)});
    set_current_host(&host);
    EXPECT_EQ(KvMessageBox(nullptr, 57350, 4242, kMbOk), kIdOk);
    EXPECT_NE(joined(host).find("message box \": Qorvel Client was unable"), std::string::npos) << joined(host);
}

// QOAPI_OnHelp and ShowHelpTopic with an installation in the test's root
// and an xdg-open on PATH that writes what it was asked to open into a FIFO.
class KvapiFrameHelp : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        install_ = root_.path() / "install";
        bin_ = root_.path() / "bin";
        fifo_ = root_.path() / "opened";
        fs::create_directories(install_ / "Qorvel Client" / "qoc5_help");
        fs::create_directories(bin_);
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << fifo_.string() << "'\n";
        fs::permissions(bin_ / "xdg-open", fs::perms(0755));
        // Opened before a viewer can start, because the script's own open for writing blocks until
        // the FIFO has a reader. O_NONBLOCK lets this open return although there is no writer yet.
        reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader_, 0);
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
        ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        if (reader_ >= 0) ::close(reader_);
        set_current_host(nullptr);
    }
    // Writes InstallDir for a product, or for the suite as a whole when product is null.
    // QOAPI_OnHelp is tested with the first and ShowHelpTopic with the second, whose folder is one
    // level higher.
    void set_install_dir(const char* product, const fs::path& dir) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", product, nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        const std::string s = dir.string();
        // The size counts the terminating NUL.
        ASSERT_EQ(vyx::CfgSetValue(k, "InstallDir", vyx::CfgTypeString, 0, 0, s.c_str(), std::uint32_t(s.size() + 1)),
                  vyx::CfgOk);
    }
    // The first argument the stand-in was started with (bounded wait).
    std::string opened() {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Each poll waits at most a second, so the deadline is checked again even if no viewer
        // ever writes.
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{reader_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(reader_, buf, sizeof buf);
            if (n > 0) got.append(buf, std::size_t(n));
            // The script ends its output with a newline, so a newline at the end marks a complete
            // path; a path that arrives in pieces is gathered over several reads.
            if (!got.empty() && got.back() == '\n') break;
            // A read of 0 means that no writer is left. Before any data has come this is no reason
            // to stop, so the loop goes on.
            if (n == 0 && !got.empty()) break;
        }
        // A fresh reader for the next start, before anything is started.
        ::close(reader_);
        // After a writer has closed, the old descriptor would keep reporting a hang-up; a new one
        // waits properly for the next viewer.
        reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader_, 0);
        if (!got.empty() && got.back() == '\n') got.pop_back();
        return got;
    }
    fs::path install_, bin_, fifo_;
    int reader_ = -1;
    std::string saved_path_;
};

TEST_F(KvapiFrameHelp, OnHelpOpensTheAdministratorGuide) {
    set_install_dir("Qorvel Client", install_ / "Qorvel Client");
    std::ofstream(install_ / "Qorvel Client" / "AdminGuide.pdf") << "%PDF-1.4\n";
    // A started viewer gives a value above 32; in the failing cases of the next test the result is
    // the message box's answer.
    EXPECT_GT(QOAPI_OnHelp(), 32);
    EXPECT_EQ(opened(), (install_ / "Qorvel Client" / "AdminGuide.pdf").string());
}

TEST_F(KvapiFrameHelp, OnHelpMessages) {
    struct Case {
        const char* name;
        bool install_dir;
        bool guide;
        bool viewer;
        const char* message;
    };
    // The order matters, because the cases share one root and what one sets up stays: the install
    // folder from the second case on, the guide in the third. The changed PATH lasts until
    // TearDown, so the case without a viewer comes last.
    const std::vector<Case> cases = {
        {"no install folder", false, false, true, "unable to find the path to the manual"},
        {"no guide", true, false, true, "unable to find the manual"},
        {"no viewer", true, true, false, "There is no application associated with the manual"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.install_dir) set_install_dir("Qorvel Client", install_ / "Qorvel Client");
        if (c.guide) std::ofstream(install_ / "Qorvel Client" / "AdminGuide.pdf") << "%PDF-1.4\n";
        // xdg-open lies in bin below this folder, not in the folder itself, so the search finds no
        // viewer.
        if (!c.viewer) ::setenv("PATH", root_.path().c_str(), 1);
        ScriptedUiHost host({step::expect_message_box(c.message, 0)});
        set_current_host(&host);
        EXPECT_EQ(QOAPI_OnHelp(), kIdOk);
        EXPECT_EQ(host.verdict(), "");
        // The host ends with this round of the loop, so it is withdrawn first.
        set_current_host(nullptr);
    }
}

TEST_F(KvapiFrameHelp, HelpTopicsNameOnlyPagesOfTheHelp) {
    set_install_dir(nullptr, install_);
    const fs::path help = install_ / "Qorvel Client" / "qoc5_help";
    std::ofstream(help / "index.htm") << "<html></html>\n";
    std::ofstream(help / "SmartCardPage.htm") << "<html></html>\n";
    // Three levels above the help folder is the root, so "../../../outside.htm" names a file that
    // exists. Its refusal therefore comes from the form of the name, not from a missing file.
    std::ofstream(root_.path() / "outside.htm") << "<html></html>\n";
    for (const char* refused : {"../../../outside.htm", "sub/SmartCardPage.htm", "http://example.com/x.htm",
                                "file:SmartCardPage.htm", "..", "", "a\\b.htm", "missing.htm"})
        EXPECT_EQ(ShowHelpTopic(nullptr, refused), 1) << refused;
    // Nothing was started for the refused topics: the first page opened is this one.
    EXPECT_EQ(ShowHelpTopic(nullptr, "SmartCardPage.htm"), 0);
    EXPECT_EQ(opened(), (help / "SmartCardPage.htm").string());
    // A null topic opens index.htm, whereas the empty string in the list above is refused.
    EXPECT_EQ(ShowHelpTopic(nullptr, nullptr), 0);
    EXPECT_EQ(opened(), (help / "index.htm").string());
}

TEST_F(KvapiFrameHelp, HelpWithoutAnInstallationIsNotFound) {
    EXPECT_EQ(ShowHelpTopic(nullptr, nullptr), 1);
    // A relative InstallDir gives the same result as none at all.
    set_install_dir(nullptr, "relative/folder");
    EXPECT_EQ(ShowHelpTopic(nullptr, nullptr), 1);
}

} // namespace
} // namespace vesk::kvapi
