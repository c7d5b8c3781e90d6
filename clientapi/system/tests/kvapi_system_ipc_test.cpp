// The start, stop, restart and administrator exports: programs started
// without a shell, a child found by name and stopped (and one that will not
// stop, on a clock of the test's own), and the restart asked of a
// python-dbusmock login manager on a private system bus.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "clientapi/qoapi_system.h"
#include "clientapi/system/accounts.h"
#include "clientapi/system/processes.h"
#include "clientapi/system/system.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/registry_config.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/private_bus.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

using vesk::testing::ChildProcess;
using vesk::testing::shell_quote;
namespace fs = std::filesystem;

// The line is cut into arguments without a shell, so a semicolon is an ordinary character and
// "p;rm" is one program name. A line that is empty or blank gives no arguments at all, while a
// pair of quotes by itself gives one empty argument.
TEST(KvapiSystemCommandLine, SplitsByTheWindowsRules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // Backslashes are special just before a quote, where each pair becomes one. Three and a quote
    // give a backslash and a literal quote; two and a quote give one backslash, and the quote then
    // opens a quoted part, so the blank in "b c" does not split. Elsewhere they stay as written.
    // The program name is the exception: in the quoted path ending in a backslash, the quote after
    // it still closes the name. A doubled quote inside quotes stands for one quote.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"prog", {"prog"}},
        {"  prog  a   b ", {"prog", "a", "b"}},
        {"\"/opt/my prog;x\" a", {"/opt/my prog;x", "a"}},
        {"\"C:\\Program Files\\x\\\" a", {"C:\\Program Files\\x\\", "a"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p \"\"", {"p", ""}},
        {"p;rm -rf x", {"p;rm", "-rf", "x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

class KvapiSystem : public vesk::testing::RootedTest {
protected:
    void TearDown() override {
        // Nothing is restored unless remember_cwd_and_path ran. If it did but saved_path_ is
        // empty, PATH was not set before and is removed again rather than set to an empty string.
        if (saved_cwd_) {
            fs::current_path(*saved_cwd_);
            if (saved_path_)
                ::setenv("PATH", saved_path_->c_str(), 1);
            else
                ::unsetenv("PATH");
        }
    }
    // A script at `path` that writes its arguments to `marker`.
    static void script(const fs::path& path, const fs::path& marker) {
        // The stream is a temporary, closed at the end of this statement. That matters because
        // Linux refuses to run a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << shell_quote(marker.string()) << "\n";
        fs::permissions(path, fs::perms(0755));
    }
    void remember_cwd_and_path() {
        saved_cwd_ = fs::current_path();
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
    }
    // Copies the helper under a name that contains this process's id, so that stopping by name
    // does not hit unrelated programs. The name is left in name_ for the caller, and the child has
    // reported itself ready before it is returned.
    std::unique_ptr<ChildProcess> sleeper(const char* mode) {
        name_ = "kvsys-stop-" + std::to_string(::getpid());
        const fs::path path = root_.path() / name_;
        fs::copy_file(vesk::testing::helper_path("sleeper_helper"), path);
        fs::permissions(path, fs::perms(0755));
        const std::string ready = (root_.path() / "ready").string();
        auto child = std::make_unique<ChildProcess>(path.string(), std::vector<std::string>{mode, ready});
        EXPECT_EQ(vesk::testing::wait_for_line(ready), "ready");
        return child;
    }
    std::optional<fs::path> saved_cwd_;
    std::optional<std::string> saved_path_;
    std::string name_;
};

// The script's file name holds a blank and a semicolon, so it runs only when quoted and handed
// over without a shell.
TEST_F(KvapiSystem, StartApplicationRunsTheNamedFileOrFails) {
    const fs::path dir = root_.path();
    const fs::path exact = dir / "my prog;x", marker = dir / "ran";
    script(exact, marker);
    EXPECT_EQ(QOAPI_StartApplication(("\"" + exact.string() + "\" one \"two words\"").c_str()), 0u);
    EXPECT_EQ(vesk::testing::wait_for_line(marker), "one two words");
    // Removed so that the last check can show that none of the refused lines ran the script.
    fs::remove(marker);
    struct Case {
        std::string line;
        std::uint32_t rc;
    };
    // A line without a program name is an invalid parameter; a name that leads to no file is not
    // found. In the second row the program is "<dir>/prog;touch", which does not exist; a shell
    // would have run touch and left the file "pwned" behind.
    const Case refused[] = {
        {exact.string(), kErrorFileNotFound}, // unquoted: names "<dir>/my"
        {(dir / "prog;touch ").string() + (dir / "pwned").string(), kErrorFileNotFound},
        {"", kErrorInvalidParameter},
        {"   ", kErrorInvalidParameter},
        {"./my prog;x", kErrorFileNotFound},
    };
    for (const Case& c : refused) EXPECT_EQ(QOAPI_StartApplication(c.line.c_str()), c.rc) << c.line;
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists(marker));
}

// The name has no folder part, so PATH decides where to look, and the script lies in the current
// folder.
TEST_F(KvapiSystem, StartApplicationNeverLooksInTheCurrentFolder) {
    remember_cwd_and_path();
    const fs::path dir = root_.path() / "here", marker = root_.path() / "ran";
    fs::create_directory(dir);
    const std::string name = "kvsys-prog-" + std::to_string(::getpid());
    script(dir / name, marker);
    fs::current_path(dir);
    // Each value reaches the current folder in some way: an empty element traditionally means it,
    // as before the colon in ":/usr/bin" or at the end of "/usr/bin::", and "." names it outright.
    // The script must stay unfound through all of them.
    for (const char* path : {"", ".", ":/usr/bin", "/usr/bin::", "here:."}) {
        ::setenv("PATH", path, 1);
        EXPECT_EQ(QOAPI_StartApplication(name.c_str()), kErrorFileNotFound) << "PATH=" << path;
    }
    ::setenv("PATH", ("/nonexistent:" + dir.string()).c_str(), 1);
    // The same folder is accepted once PATH gives it as an absolute path, and the missing folder
    // ahead of it is passed over.
    EXPECT_EQ(QOAPI_StartApplication((name + " found").c_str()), 0u);
    EXPECT_EQ(vesk::testing::wait_for_line(marker), "found");
}

TEST_F(KvapiSystem, StopApplicationEndsAChildFoundByNameWithoutItsExtension) {
    auto child = sleeper("end");
    EXPECT_EQ(QOAPI_StopApplication((name_ + ".bin").c_str()), 0u);
    // A death by signal is reported as the negative signal number, so this shows that SIGTERM
    // ended the child.
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), -SIGTERM);
    // Nothing of that name runs now: nothing to wait for.
    EXPECT_EQ(QOAPI_StopApplication(name_.c_str()), 0u);
}

// The child ignores the request to end, and the test's clock moves only when StopApplication
// pauses, so the whole wait passes at once.
TEST_F(KvapiSystem, StopApplicationGivesTheTimeoutCodeAfterFiveMinutes) {
    auto child = sleeper("ignore");
    std::uint64_t now = 1000, pauses = 0;
    const ServiceClock clock{[&] { return now; }, [&](std::uint32_t ms) {
                                 EXPECT_EQ(ms, kStopStepMs);
                                 ++pauses;
                                 // The clock counts seconds and pauses are in milliseconds; the
                                 // division is a whole-number one, so a step under 1000 would
                                 // never move the time.
                                 now += ms / 1000;
                             }};
    EXPECT_EQ(StopApplication(name_, clock), kWaitTimeout);
    EXPECT_EQ(pauses, kStopWaitSeconds);
    // FindProcessById gives the id back for a process it finds: after the timeout the child is
    // still running.
    EXPECT_EQ(CProcessMgr::FindProcessById(std::uint32_t(child->pid())), std::uint32_t(child->pid()));
}

// The Ex form needs a computer and an account, separated by either slash. A bare "root" gives 0
// even though that account is an administrator, and so does null.
TEST_F(KvapiSystem, AdministratorExports) {
    EXPECT_EQ(QOAPI_IsAdministrator(), ::geteuid() == 0 ? 1 : 0);
    EXPECT_EQ(QOAPI_IsUserAdmin(), QOAPI_IsAdministrator());
    const std::string computer = accounts_layer().computer_name();
    EXPECT_EQ(QOAPI_IsAdministratorEx((computer + "\\root").c_str()), 1);
    EXPECT_EQ(QOAPI_IsAdministratorEx((computer + "/nobody").c_str()), 0);
    EXPECT_EQ(QOAPI_IsAdministratorEx("root"), 0);
    EXPECT_EQ(QOAPI_IsAdministratorEx(nullptr), 0);
}

// The value counts only as a DWORD. The text "1" is not converted, and the number written
// afterwards under the same name replaces it.
TEST_F(KvapiSystem, HoltraneDomainIsZeroUnlessTheMachineSaysSo) {
    EXPECT_EQ(ReadHoltraneDomain(), 0u);
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Holtrane", "BKS", vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
    vyx::CfgKeyPtr key(k);
    const char text[] = "1";
    ASSERT_EQ(vyx::CfgSetValue(k, "HoltraneDomain", vyx::CfgTypeString, 0, 0, text, sizeof text), 0u);
    EXPECT_EQ(ReadHoltraneDomain(), 0u); // not a DWORD
    const std::uint32_t one = 1;
    ASSERT_EQ(vyx::CfgSetValue(k, "HoltraneDomain", vyx::CfgTypeDword, 0, 0, &one, 4), 0u);
    EXPECT_EQ(ReadHoltraneDomain(), 1u);
}

class KvapiSystemRestart : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        bus_ = std::make_unique<vesk::testing::PrivateSystemBus>(
            root_.path(), "logind",
            "call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager CanReboot");
        ASSERT_TRUE(bus_->ready()) << "no logind mock on the private bus";
        // Drops the calls recorded while the bus was coming up, so that the tests count just their
        // own.
        mock("ClearCalls", "");
    }
    // Runs one method of the mock object and returns its printed reply; a failed command is
    // reported here, with its output.
    std::string mock(const std::string& method, const std::string& args) {
        int status = -1;
        std::string out = bus_->mock(kLogin, "/org/freedesktop/login1", method, args, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    static constexpr const char* kLogin = "org.freedesktop.login1";
    std::unique_ptr<vesk::testing::PrivateSystemBus> bus_;
};

TEST_F(KvapiSystemRestart, CallsRebootAndNothingElse) {
    EXPECT_EQ(QOAPI_RestartWindows(0), 1);
    const std::string calls = mock("GetCalls", "");
    // One call: Reboot, interactive (polkit may ask the user).
    EXPECT_EQ(calls.rfind("a(tsav) 1 ", 0), 0u) << calls;
    EXPECT_NE(calls.find("\"Reboot\" 1 b true"), std::string::npos) << calls;
}

TEST_F(KvapiSystemRestart, APolkitRefusalComesBackAsACode) {
    // Replaces the mock's Reboot with one that takes the same boolean but raises the D-Bus error
    // sent when interactive authorization is required.
    mock("AddMethod", "sssss org.freedesktop.login1.Manager Reboot b '' " +
                          shell_quote("raise dbus.exceptions.DBusException('Interactive authentication required.', "
                                      "name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')"));
    // Cleared first, so the code read below must come from this call.
    vyx::SetLastError(0);
    EXPECT_EQ(QOAPI_RestartWindows(0), 0);
    EXPECT_EQ(vyx::GetLastError(), kErrorAccessDenied);
}

// Answering No is not a failure: the function returns 1 for both answers, and just the number of
// recorded calls, 0 or 1, tells them apart.
TEST_F(KvapiSystemRestart, TheQuestionComesFirst) {
    struct Case {
        int answer;
        int calls;
    };
    for (const Case& c : {Case{vesk::ui::kIdNo, 0}, Case{vesk::ui::kIdYes, 1}}) {
        mock("ClearCalls", "");
        vesk::ui::ScriptedUiHost host({vesk::ui::step::expect_message_box("must be restarted", c.answer)});
        vesk::ui::set_current_host(&host);
        EXPECT_EQ(QOAPI_RestartWindows(1), 1);
        vesk::ui::set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(mock("GetCalls", "").rfind("a(tsav) " + std::to_string(c.calls), 0), 0u) << c.answer;
    }
    // Without a dialog host nobody can say yes.
    mock("ClearCalls", "");
    EXPECT_EQ(QOAPI_RestartWindows(1), 1);
    EXPECT_EQ(mock("GetCalls", "").rfind("a(tsav) 0", 0), 0u);
}

} // namespace
} // namespace vesk::kvapi
