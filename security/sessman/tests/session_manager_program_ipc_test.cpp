// The vesksm program: its registration switches and its systemd unit, and
// the card server start's wait and retries as the machine values set them.
#include <sys/wait.h>

#include "security/sessman/tests/sessman_fixture.h"

namespace vesk::testing::qocard_test {
namespace {

class SessionManagerProgramTest : public RootedTest {};

TEST_F(SessionManagerProgramTest, SwitchesCheckTheUnitAndUnknownOnesGetTheUsage) {
    struct Case {
        const char* args;
        int status;
        const char* output; // a part of what it prints
    };
    const Case cases[] = {
        {"-RegServer", 0, "vesksm: RegServer: systemd runs the session manager from " VESK_BIN_DIR "/vesksm.service"},
        {"/regserverperuser", 0, "RegServerPerUser: systemd runs"},
        {"-UNREGSERVER", 0, "UnregServer: systemd runs"},
        {"/UnregServerPerUser", 0, "nothing to unregister"},
        {"-service", 0, "Service: systemd runs"},
        {"-Install", 2, "usage: vesksm"},
        {"RegServer", 2, "usage: vesksm"},
        {"-RegServer -Service", 2, "usage: vesksm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        int status = -1;
        const std::string out = run_command(shell_quote(kBin + "/vesksm") + " " + c.args + " 2>&1", &status);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
}

// systemd's own check of the unit, run on a copy whose ExecStart names the
// built program (the installed path does not exist on a build machine).
TEST_F(SessionManagerProgramTest, SystemdAcceptsTheUnit) {
    const std::string unit = slurp(kBin + "/vesksm.service");
    EXPECT_NE(unit.find("\nType=simple\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nAfter=pcscd.socket dbus.service\n"), std::string::npos) << unit;
    const auto exec = unit.find("\nExecStart=/usr/lib/qorvel/bin/vesksm\n");
    ASSERT_NE(exec, std::string::npos) << unit;
    std::string copy = unit;
    copy.replace(exec, std::strlen("\nExecStart=/usr/lib/qorvel/bin/vesksm\n"), "\nExecStart=" + kBin + "/vesksm\n");
    const fs::path dir = root_.path() / "unit";
    fs::create_directories(dir);
    std::ofstream(dir / "vesksm.service") << copy;
    int status = -1;
    const std::string out =
        run_command("systemd-analyze verify " + shell_quote((dir / "vesksm.service").string()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "");
}

// The card server program of these tests is a script of the test.
class SessionManagerCardServerTest : public SessionManagerTest {
protected:
    void use_card_server(const std::string& script) {
        const std::string path = (root_.path() / "fake-cardserver").string();
        std::ofstream(path) << "#!/bin/sh\n" << script;
        fs::permissions(path, fs::perms(0755));
        set_vesk_value("CardServer", vyx::CfgTypeString, path.c_str(), std::uint32_t(path.size() + 1));
    }
    static void set_vesk_value(const char* name, std::uint32_t type, const void* data, std::uint32_t size) {
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", nullptr, vyx::CfgFlagWrite), vyx::CfgOk);
        vyx::CfgKeyPtr key(raw);
        ASSERT_EQ(vyx::CfgSetValue(raw, name, type, 0, 0, data, size), vyx::CfgOk);
    }
};

// A card server that never registers is given up after "CardServerWait".
TEST_F(SessionManagerCardServerTest, TheWaitIsTheMachineValue) {
    const fs::path pid = root_.path() / "silent.pid";
    use_card_server("echo $$ > " + shell_quote(pid.string()) + "\nexec sleep 600\n");
    const std::uint32_t wait_ms = 2000;
    set_vesk_value("CardServerWait", vyx::CfgTypeDword, &wait_ms, sizeof wait_ms);
    LibString ior;
    EXPECT_EQ(sm_->start_cardserver(session_, ior.put()), E_FAILED_TO_START_CARDSERVER);
    EXPECT_NE(log().find("VESK: Error waiting for card server\n"), std::string::npos) << log();
    char start[64];
    std::snprintf(start, sizeof start, "VESK: start_cardserver %d %08x-%08x\n", int(session_), 0u, 0u);
    EXPECT_NE(log().find(start), std::string::npos) << log();
    // The silent one was stopped.
    const std::string text = slurp(pid);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(ends_within(pid_t(std::stol(text)), 20s));
}

TEST_F(SessionManagerCardServerTest, ACardServerThatDiesAtOnceIsStartedThreeTimes) {
    const fs::path starts = root_.path() / "starts";
    use_card_server("echo started >> " + shell_quote(starts.string()) + "\nexit 1\n");
    LibString ior;
    EXPECT_EQ(sm_->start_cardserver(session_, ior.put()), E_FAILED_TO_START_CARDSERVER);
    EXPECT_EQ(slurp(starts), "started\nstarted\nstarted\n");
    EXPECT_EQ(occurrences(log(), "VESK: Card server is dead\n"), 3u) << log();
}

// Without a "CardServer" value the card server is qocard in InstallDir; a
// relative InstallDir starts nothing.
TEST_F(SessionManagerCardServerTest, WithoutTheValueQocardInInstallDirIsStarted) {
    const fs::path dir = root_.path() / "install";
    fs::create_directories(dir);
    const fs::path starts = root_.path() / "starts";
    std::ofstream(dir / "qocard") << "#!/bin/sh\necho started >> " << shell_quote(starts.string()) << "\nexit 1\n";
    fs::permissions(dir / "qocard", fs::perms(0755));
    set_vesk_value("CardServer", vyx::CfgTypeString, nullptr, 0);
    // Each case asks for a session of its own, so that the failed starts of
    // one do not hold back the next.
    struct Case {
        std::string install_dir;
        std::uint32_t result;
        const char* started;
    };
    const Case cases[] = {
        {dir.string(), E_FAILED_TO_START_CARDSERVER, "started\nstarted\nstarted\n"},
        {"install", E_REGISTRY_ERROR, ""},
    };
    std::uint32_t session = session_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.install_dir);
        fs::remove(starts);
        set_vesk_value("InstallDir", vyx::CfgTypeString, c.install_dir.c_str(),
                       std::uint32_t(c.install_dir.size() + 1));
        LibString ior;
        EXPECT_EQ(sm_->start_cardserver(++session, ior.put()), c.result);
        EXPECT_EQ(slurp(starts), c.started);
    }
}

// The one-time value is compared exactly: the same digits in another case
// are refused at each of the three starts.
TEST_F(SessionManagerCardServerTest, TheValueInAnotherCaseIsRefused) {
    const fs::path out = root_.path() / "fake.out";
    use_card_server("exec " + shell_quote(helper_path("sessman_client_helper")) + " fake-cardserver " +
                    shell_quote(out.string()) + "\n");
    LibString ior;
    EXPECT_EQ(sm_->start_cardserver(session_, ior.put()), E_FAILED_TO_START_CARDSERVER);
    const std::string report = slurp(out);
    // About one value in 300 is all digits, with nothing to change the case
    // of; such a start reports no_letter. Each of the three starts has its
    // own value, so at least one of them is a real refusal.
    const std::string refused = "register_lower=" + std::to_string(E_ACCESS_DENIED) + "\n";
    const std::string no_letter = "register_lower=no_letter\n";
    std::size_t refusals = 0, lines = 0;
    for (std::size_t at = 0; at < report.size(); ++lines) {
        if (report.compare(at, refused.size(), refused) == 0) {
            ++refusals;
            at += refused.size();
        } else if (report.compare(at, no_letter.size(), no_letter) == 0) {
            at += no_letter.size();
        } else {
            ADD_FAILURE() << "unexpected report: " << report;
            break;
        }
    }
    EXPECT_EQ(lines, 3u) << report;
    EXPECT_GE(refusals, 1u) << report;
}

} // namespace
} // namespace vesk::testing::qocard_test
