// The removal step on a test root: MsiUninstallClient against the account
// store with a test's accounts layer, and the kvapi-uninstall program
// against a running test agent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clientapi/installer/installer.h"
#include "clientapi/system/account_store.h"
#include "clientapi/system/tests/fake_accounts.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/startup/startup.h"
#include "testing/child_process.h"
#include "testing/session_manager_process.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Account {
    const char* name;
    const char* comment;
    int disabled;       // -1: no value
    int suite_disabled; // -1: no value
    std::uint32_t privilege;
};

void store(const Account& a) {
    vyx::CfgKey k = nullptr;
    const std::string path = std::string(kAccountUsersKey) + "\\" + a.name;
    ASSERT_EQ(vyx::CfgOpenKey(&k, nullptr, nullptr, path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr key(k);
    const std::string c = a.comment;
    ASSERT_EQ(vyx::CfgSetValue(k, kStoreUserComment, vyx::CfgTypeString, 0, 0, c.c_str(), std::uint32_t(c.size() + 1)),
              vyx::CfgOk);
    for (auto [name, v] : {std::pair{kStoreDisabled, a.disabled}, std::pair{kStoreSuiteDisabled, a.suite_disabled}})
        if (v >= 0) {
            const std::uint32_t d = std::uint32_t(v);
            ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeDword, 0, 0, &d, 4), vyx::CfgOk);
        }
}

std::string comment_of(const char* name) {
    vyx::CfgKey k = nullptr;
    const std::string path = std::string(kAccountUsersKey) + "\\" + name;
    if (vyx::CfgOpenKey(&k, nullptr, nullptr, path.c_str(), 0) != vyx::CfgOk) return "?";
    vyx::CfgKeyPtr key(k);
    char buf[256] = {};
    std::uint32_t n = sizeof buf - 1;
    if (vyx::CfgGetValue(k, kStoreUserComment, vyx::CfgTypeString, 0, buf, &n) != vyx::CfgOk) return "?";
    return buf;
}

int dword_of(const char* name, const char* value) {
    vyx::CfgKey k = nullptr;
    const std::string path = std::string(kAccountUsersKey) + "\\" + name;
    if (vyx::CfgOpenKey(&k, nullptr, nullptr, path.c_str(), 0) != vyx::CfgOk) return -2;
    vyx::CfgKeyPtr key(k);
    std::uint32_t v = 0, n = 4;
    if (vyx::CfgGetValue(k, value, vyx::CfgTypeDword, 0, &v, &n) != vyx::CfgOk) return -1;
    return int(v);
}

class Uninstall : public vesk::testing::RootedTest {
protected:
    void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "the removal step runs as root"; }
    // The accounts of every case: before, and what the step leaves.
    const std::vector<Account> accounts_ = {
        {"anna", "HT:CN=Anna,O=Qorvel", 1, 1, 1}, // the suite disabled her
        {"bert", "HT:CN=Bert", 1, -1, 1},                                         // an administrator did
        {"carl", "Note HT:CN=Carl", 1, 1, 1},                                     // no marker at the start
        {"gust", "HT:CN=Guest", 1, 1, 0},                                         // a guest stays disabled
        {"dora", "HT:", 0, -1, 1},
    };
    void fill() {
        for (const Account& a : accounts_) {
            store(a);
            fake_.add(a.name, a.privilege, 0, a.comment);
        }
    }
    testing::FakeAccounts fake_;
};

TEST_F(Uninstall, ClearsTheMarkersAndEnablesOnlyAccountsTheSuiteDisabled) {
    fill();
    ScopedAccountsLayer layer(&fake_);
    EXPECT_EQ(MsiUninstallClient(nullptr), 0u);
    struct Want {
        const char* name;
        const char* comment;
        int disabled, suite_disabled;
    };
    for (Want w : {Want{"anna", "", 0, -1}, Want{"bert", "", 1, -1}, Want{"carl", "Note HT:CN=Carl", 1, 1},
                   Want{"gust", "", 1, -1}, Want{"dora", "", 0, -1}}) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(comment_of(w.name), w.comment);
        EXPECT_EQ(dword_of(w.name, kStoreDisabled), w.disabled);
        EXPECT_EQ(dword_of(w.name, kStoreSuiteDisabled), w.suite_disabled);
    }
}

TEST_F(Uninstall, ChangesNoAccountOnADomainControllerOrAnUnknownRole) {
    for (int type : {3, 4, 0}) {
        SCOPED_TRACE(type);
        fill();
        fake_.type = type;
        ScopedAccountsLayer layer(&fake_);
        EXPECT_EQ(MsiUninstallClient(nullptr), 0u);
        EXPECT_EQ(comment_of("anna"), "HT:CN=Anna,O=Qorvel");
        EXPECT_EQ(dword_of("anna", kStoreDisabled), 1);
    }
}

TEST_F(Uninstall, WithoutAccountStoreItIsDoneAndAnUnreadableStoreIsAFailure) {
    ScopedAccountsLayer layer(&fake_);
    EXPECT_EQ(MsiUninstallClient(nullptr), 0u);
    // A machine hive that is no database cannot be listed.
    fs::remove(paths::machine_hive());
    fs::create_directories(paths::machine_hive());
    EXPECT_EQ(MsiUninstallClient(nullptr), 1u);
}

TEST_F(Uninstall, ResetsTheCardServerEventAndSetsARootOwnedAgentEvent) {
    const fs::path run = paths::runtime_dir();
    fs::create_directories(run);
    std::ofstream(run / kCardServerStopName) << "";
    // Someone else's file, and a link, where the agent's event goes.
    const fs::path target = root_.path() / "target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, run / kAgentStopName);
    ScopedAccountsLayer layer(&fake_);
    EXPECT_EQ(MsiUninstallClient(nullptr), 0u);
    EXPECT_FALSE(fs::exists(run / kCardServerStopName));
    struct stat st{};
    ASSERT_EQ(::lstat((run / kAgentStopName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    std::ifstream in(target);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
    // Again: nothing there to reset, the event stays set.
    EXPECT_EQ(MsiUninstallClient(nullptr), 0u);
    EXPECT_TRUE(fs::exists(run / kAgentStopName));
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(Uninstall, TheRemovalStepEndsARunningAgent) {
    share_root_with_every_user();
    const fs::path shell = root_.path() / "shell.log";
    ::setenv("KVAPP_TEST_SHELL", shell.c_str(), 1);
    vesk::testing::ChildProcess agent("kvapp_agent_helper", {});
    ::unsetenv("KVAPP_TEST_SHELL");
    ASSERT_TRUE(eventually([&] {
        const std::string log = slurp(shell);
        return log.find("picture 5\n") != std::string::npos || log.find("picture 123\n") != std::string::npos;
    })) << "the agent did not come up";
    int status = -1;
    const std::string out =
        vesk::testing::run_command(vesk::testing::shell_quote(KVAPI_UNINSTALL) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(agent.wait(60s), 0);
}

// The process is gone, or a zombie its parent has not collected yet.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string p, name, state;
    if (!(stat >> p >> name >> state)) return true;
    return state == "Z" || state == "X";
}

TEST_F(Uninstall, TheRemovalStepEndsARunningCardServer) {
    std::unique_ptr<vesk::testing::ChildProcess> sessman;
    ::setenv("PCSCLITE_CSOCK_NAME", (root_.path() / "no-pcscd.comm").c_str(), 1);
    vesk::testing::start_session_manager(VESK_BIN_DIR, sessman);
    ASSERT_EQ(VeskInitialize(0), 0u) << VeskGetErrorDesc();
    {
        sComMember<ICardCardServer> server;
        ASSERT_EQ(VeskGetCardServer(server.put()), 0u) << VeskGetErrorDesc();
    }
    // The card server's pid file and its stop event.
    const fs::path run = paths::runtime_dir();
    pid_t server = -1;
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : fs::directory_iterator(run))
            if (e.path().filename().string().starts_with("cardserver-") && e.path().extension() == ".pid") {
                std::ifstream in(e.path());
                long pid = 0;
                if (in >> pid && pid > 1) server = pid_t(pid);
            }
        return server > 0 && fs::exists(run / kCardServerStopName);
    })) << "no card server with its stop event";
    int status = -1;
    const std::string out = vesk::testing::run_command(vesk::testing::shell_quote(KVAPI_UNINSTALL) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(eventually([&] { return ended(server); })) << "the card server runs on";
    VeskShutdown();
    vesk::testing::stop_session_manager(sessman);
    ::unsetenv("PCSCLITE_CSOCK_NAME");
}

} // namespace
} // namespace vesk::kvapi
