// The support page on the scripted host: the trace file the trace
// configuration names, cleared and saved with their real outcome, and the
// support link, https only, handed to xdg-open (a stand-in on PATH that
// notes its arguments).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clientapi/frame/help.h"
#include "clientapi/pages/pages.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/temp_root.h"

namespace vesk::kvapi::pages {
namespace {

namespace fs = std::filesystem;
using namespace vesk::ui;
using namespace vesk::ui::step;
using namespace std::chrono_literals;

// Plays clicks on the support page and checks both the messages it shows and what is left on disk.
// The fixture writes the trace file's path into the configuration of a test root, and run() shows
// the page alone in a frame until the script ends. The page takes its trace file and its link from
// that configuration, so a test stores its values before it calls run().
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens the key without CfgFlagUser, unlike a per-user setting, and creates it when absent. It
// returns void because ASSERT_EQ can only be used in such a function.
void machine_value(const char* vendor, const char* product, const char* name, const std::string& value) {
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, vendor, product, nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr key(k);
    // The length counts the terminating zero, so "abc" is stored with 4 bytes.
    ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
              vyx::CfgOk);
}

class SupportPage : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        // The trace file of this process, and no line written to it meanwhile.
        machine_value("Qorvel", nullptr, "DbgTraceFile", trace_.string());
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Debug", "*", vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        // A line traced between two clicks would bring a cleared file back, and the second clear
        // would then succeed instead of failing.
        const std::uint32_t none = 0;
        ASSERT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &none, 4), vyx::CfgOk);
        // Comes after both writes, so that the trace starts over with the new values.
        vyx::DbgReset();
    }
    void TearDown() override { vyx::DbgReset(); }
    void run(std::vector<Step> script) {
        TabbedFrame frame("Kelvaro");
        frame.add_page(std::make_unique<CSupportPage>());
        script.push_back(cancel());
        ScriptedUiHost host(std::move(script));
        (void)host.run_modal(frame);
        EXPECT_EQ(host.verdict(), "");
    }
    // Only the path is set here, from the base class's root_, which is constructed first; a test
    // that needs the file creates it.
    const fs::path trace_ = root_.path() / "trace.log";
};

TEST_F(SupportPage, ClearsTheConfiguredTraceFileOnceAndSaysSoTheSecondTime) {
    EXPECT_EQ(CSupportPage::trace_file(), trace_.string());
    std::ofstream(trace_) << "a line\n";
    // The first click removes the file, so the second finds none and has to report an error.
    run({click(kIdcClearLog), expect_message_box("Logfile successfully deleted", 0), click(kIdcClearLog),
         expect_message_box("Error deleting the Logfile!", 0)});
    EXPECT_FALSE(fs::exists(trace_));
}

TEST_F(SupportPage, SavesACopyAndReportsAFailedCopyAsAFailure) {
    std::ofstream(trace_) << "first line\nsecond line\n";
    const fs::path out = root_.path() / "support";
    std::ofstream(out.string() + ".txt") << "an older file, replaced";
    // The name chosen has no extension and the copy lands in support.txt, over the older file. The
    // second save fails on the absent folder, which must not be created. The empty list is a
    // dialog left without a name, after which no message is expected.
    run({click(kIdcSaveLog), expect_file_dialog({out.string()}),
         expect_message_box("The logfile was successfully saved!", 0), click(kIdcSaveLog),
         expect_file_dialog({(root_.path() / "no-such-folder" / "x.txt").string()}),
         expect_message_box("The logfile could not be saved: No such file or directory", 0), click(kIdcSaveLog),
         expect_file_dialog({})});
    EXPECT_EQ(slurp(out.string() + ".txt"), "first line\nsecond line\n");
    EXPECT_FALSE(fs::exists(root_.path() / "no-such-folder"));
    // Without a trace file there is nothing to save, and that is said.
    fs::remove(trace_);
    run({click(kIdcSaveLog), expect_file_dialog({(root_.path() / "empty.txt").string()}),
         expect_message_box("The logfile could not be saved", 0)});
}

TEST_F(SupportPage, OnlyHttpsAddressesAreTaken) {
    struct Case {
        const char* url;
        bool ok;
    };
    for (Case c : {Case{"https://support.example/kelvaro/", true}, Case{"HTTPS://support.example", true},
                   Case{"http://support.example/", false}, Case{"file:///etc/passwd", false},
                   Case{"javascript:alert(1)", false}, Case{"https://", false}, Case{"https:///path", false},
                   Case{"https://a.example/ --help", false}, Case{"https://a.example/\n", false},
                   Case{"-https://a.example", false}})
        EXPECT_EQ(is_https_address(c.url), c.ok) << c.url;
    EXPECT_EQ(CSupportPage::support_url(), "https://www.brovanta.com/support/");
    // A configured address that is not https is passed over for the built-in one.
    machine_value("Brovanta", "Kelvaro", "SupportUrl", "http://plain.example/");
    EXPECT_EQ(CSupportPage::support_url(), "https://www.brovanta.com/support/");
    machine_value("Brovanta", "Kelvaro", "SupportUrl", "https://help.example/kelvaro");
    EXPECT_EQ(CSupportPage::support_url(), "https://help.example/kelvaro");
}

TEST_F(SupportPage, TheLinkOpensTheAddressWithXdgOpenAsOneArgument) {
    // The address passes the https check, yet a shell would split it at the semicolon and run the
    // part in $(id).
    machine_value("Brovanta", "Kelvaro", "SupportUrl", "https://help.example/a;b$(id)");
    const fs::path bin = root_.path() / "bin";
    const fs::path noted = root_.path() / "xdg-open.args";
    fs::create_directories(bin);
    // The script notes the argument count and then each argument, with a bar after each. It writes
    // to a temporary name and renames it, so the wait below never sees a half-written file.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << noted.string() << ".tmp\nmv "
                                    << noted.string() << ".tmp " << noted.string() << "\n";
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    // The old PATH stays behind the new folder, since the script itself needs mv, and is put back
    // after the run.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
    run({expect_text(kIdcSupportLink, "https://help.example/a;b$(id)"), click(kIdcSupportLink)});
    ::setenv("PATH", saved.c_str(), 1);
    // The script may still be running when run() returns. If the file never appears, slurp gives
    // an empty string and the comparison fails.
    for (auto until = std::chrono::steady_clock::now() + 60s; !fs::exists(noted) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(slurp(noted), "1|https://help.example/a;b$(id)|");
}

} // namespace
} // namespace vesk::kvapi::pages
