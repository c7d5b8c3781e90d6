// The control panel: its messages, the provider list read from the machine
// hive (sorted, untrusted modules refused), the product page, and the frame
// with the client library's real pages on the Qt host offscreen, kept as a
// screenshot; the program itself with DisableControlPanel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "cpl/applet.h"
#include "platform/ui/qt/tests/qt_script.h"
#include "testing/command.h"
#include "testing/temp_root.h"

// Fontconfig keeps its caches to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace vesk::cpl {
namespace {

namespace fs = std::filesystem;
using namespace vesk::ui;
using namespace vesk::ui::step;

constexpr const char* kSoftPage = "{143D1BF1-975A-45C3-A78D-54A6C92273FD}";
constexpr const char* kSupportPage = "{5A397500-D413-4894-82E7-4B3AAE115064}";

void machine_string(const std::string& path, const char* name, const std::string& value) {
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Brovanta", nullptr, path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr key(k);
    ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
              vyx::CfgOk);
}

void provider(const std::string& key, const std::string& clsid, const std::string& module) {
    const std::string path = std::string(kProvidersKey) + "\\" + key;
    machine_string(path, "Name", clsid);
    machine_string(path, "Module", module);
}

class ControlPanel : public vesk::testing::RootedTest {};

TEST_F(ControlPanel, ProvidersFollowTheProductPageSortedAndUntrustedModulesAreRefused) {
    ASSERT_EQ(::geteuid(), 0u) << "trusted modules are root's";
    ASSERT_TRUE(paths::trusted_module_path(KVAPI_LIBRARY)) << KVAPI_LIBRARY;
    // A copy of the same library in a folder anyone may write.
    const fs::path open = root_.path() / "open";
    fs::create_directories(open);
    fs::permissions(root_.path(), fs::perms(0755));
    fs::permissions(open, fs::perms(0777));
    fs::copy_file(KVAPI_LIBRARY, open / "libkvapi.so");
    provider("b Support", kSupportPage, KVAPI_LIBRARY);
    provider("A Soft EID", kSoftPage, KVAPI_LIBRARY);
    provider("B writable", kSupportPage, (open / "libkvapi.so").string());
    provider("9 not a class", "Kelvaro.SupportPage", KVAPI_LIBRARY);
    provider("C relative", kSupportPage, "libkvapi.so");
    const auto entries = read_providers();
    std::vector<std::string> keys;
    for (const auto& e : entries) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"9 not a class", "A Soft EID", "B writable", "C relative", "b Support"}));

    machine_string("Kelvaro\\Modules\\kvapi", "Version", "1.40.0.12");
    machine_string("Kelvaro\\Modules\\kvcsp", "Other", "x");
    vesk::ui::testing::qt_app();
    QtUiHost host;
    set_current_host(&host);
    CPropertyFrameDialog frame;
    frame.load_pages();
    std::vector<std::string> titles;
    for (Page* p : frame.pages()) titles.push_back(p->title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Information", "Soft EID", "Support"}));
    vesk::ui::testing::QtScript run(host, {expect_text(kIdcModules, "kvapi 1.40.0.12, kvcsp UNKNOWN, "),
                                 expect_visible(kIdOk, true), expect_visible(kIdHelp, true), select_page(2),
                                 expect_page(2), cancel()});
    EXPECT_EQ(run.run(frame), kIdCancel);
    EXPECT_EQ(run.verdict(), "");
    EXPECT_GE(run.shots().size(), 1u);
    set_current_host(nullptr);
}

TEST_F(ControlPanel, TheAppletsMessagesAndDisableControlPanel) {
    EXPECT_EQ(CPlApplet(nullptr, CPL_INIT, 0, 0), 1);
    EXPECT_EQ(CPlApplet(nullptr, CPL_GETCOUNT, 0, 0), 1);
    NewCplInfo info;
    EXPECT_EQ(CPlApplet(nullptr, CPL_NEWINQUIRE, 0, reinterpret_cast<std::intptr_t>(&info)), 1);
    EXPECT_EQ(info.name, "Kelvaro");
    EXPECT_EQ(info.info, "Change Kelvaro settings");
    EXPECT_EQ(info.size, 476u);
    EXPECT_EQ(CPlApplet(nullptr, 99, 0, 0), 0);
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Policies", "Brovanta", "ControlPanel",
                              vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr key(k);
    const std::uint32_t on = 1;
    ASSERT_EQ(vyx::CfgSetValue(k, "DisableControlPanel", vyx::CfgTypeDword, 0, 0, &on, 4), vyx::CfgOk);
    EXPECT_EQ(CPlApplet(nullptr, CPL_GETCOUNT, 0, 0), 0);
    // The program shows nothing and ends at once (a frame would wait for a
    // user until the time-out ended it).
    int status = -1;
    const std::string out = vesk::testing::run_command(
        "QT_QPA_PLATFORM=offscreen timeout 60 " + vesk::testing::shell_quote(KVCPL_PROGRAM) + " 2>&1", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out;
}

TEST_F(ControlPanel, VersionAndModuleTexts) {
    struct Case {
        const char* version;
        const char* text;
    };
    for (Case c : {Case{"7.0.0.6145", "7.0 (build 6145)"}, Case{"1.40.0", "1.40 (build 0)"}, Case{"", "Missing"},
                   Case{"x", "Missing"}})
        EXPECT_EQ(version_text(c.version), c.text) << c.version;
    EXPECT_EQ(modules_text(), "No modules installed");
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", "Modules", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr key(k);
    EXPECT_EQ(modules_text(), "Failed to detect modules!");
    machine_string("Kelvaro\\Modules\\alpha", "Version", "2.1");
    machine_string("Kelvaro\\Modules\\beta", "Other", "x");
    EXPECT_EQ(modules_text(), "alpha 2.1, beta UNKNOWN, ");
}

} // namespace
} // namespace vesk::cpl
