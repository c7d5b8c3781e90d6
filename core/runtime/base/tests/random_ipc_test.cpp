// The pool and protected secrets across processes.
#include "core/runtime/base/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/runtime/os/registry_config.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace {

using vesk::testing::ChildProcess;
using vesk::testing::RootedTest;

// The customary number of the unprivileged user, used below as the group id too.
constexpr uid_t kNobody = 65534;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PoolAcrossProcesses : public RootedTest {
protected:
    // The vendor key has to exist before anything is stored, because OsStoreSecret returns 1
    // without it.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "machine-scope secrets need root";
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", nullptr, nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        (void)vyx::CfgCloseKey(k, 0);
    }
    // Returns the helper's exit status, or -1000 if it hasn't ended within 30 seconds. An exit
    // status lies between 0 and 255, so the two can't be confused.
    int run(const std::vector<std::string>& args) {
        ChildProcess child("random_helper", args);
        auto rc = child.wait(std::chrono::seconds(30));
        return rc ? *rc : -1000;
    }
};

TEST_F(PoolAcrossProcesses, TwoProcessesStartedAtOnceDrawDifferentBytes) {
    // Both start from the same saved state.
    ASSERT_EQ(run({"save"}), 0);
    auto a = root_.path() / "a.hex", b = root_.path() / "b.hex";
    // Both children are started before either is waited for, so that their runs can overlap.
    ChildProcess first("random_helper", {"draw", a.string(), "64"});
    ChildProcess second("random_helper", {"draw", b.string(), "64"});
    ASSERT_EQ(first.wait(std::chrono::seconds(30)), 0);
    ASSERT_EQ(second.wait(std::chrono::seconds(30)), 0);
    std::string x = slurp(a), y = slurp(b);
    // 64 bytes make 128 hex digits. The length check also keeps an empty or cut-off file from
    // passing as a different draw.
    EXPECT_EQ(x.size(), 128u);
    EXPECT_NE(x, y);
}

TEST_F(PoolAcrossProcesses, SavedStateChangesWithEverySave) {
    ASSERT_EQ(run({"save"}), 0);
    std::uint8_t one[20], two[20];
    // n carries the buffer's capacity in and the secret's length out, so it is set again before
    // the second read.
    std::uint32_t n = sizeof one;
    ASSERT_EQ(vyx::OsRetrieveSecret(vyx::kRndStateName, one, &n), 0u);
    ASSERT_EQ(n, 20u);
    ASSERT_EQ(run({"save"}), 0);
    n = sizeof two;
    ASSERT_EQ(vyx::OsRetrieveSecret(vyx::kRndStateName, two, &n), 0u);
    EXPECT_NE(std::memcmp(one, two, 20), 0);
    static const std::uint8_t zeros[20] = {};
    EXPECT_NE(std::memcmp(one, zeros, 20), 0);
}

TEST_F(PoolAcrossProcesses, SecretWrittenByOneProcessIsReadByAnother) {
    ASSERT_EQ(run({"store", "shared", "00112233445566778899AABBCCDDEEFF"}), 0);
    auto out = root_.path() / "secret.hex";
    ASSERT_EQ(run({"retrieve", "shared", out.string()}), 0);
    EXPECT_EQ(slurp(out), "00112233445566778899AABBCCDDEEFF");
    // The helper passes the call's result on as its exit status, and 2 is the result for a name
    // that isn't stored.
    EXPECT_EQ(run({"retrieve", "absent", out.string()}), 2);
}

TEST_F(PoolAcrossProcesses, AnotherUserIsRefusedTheSecret) {
    ASSERT_EQ(run({"store", "mine", "0102030405"}), 0);
    // Open the folder and the hive to nobody, so that only the protection
    // stands in the way.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    for (const auto& e : std::filesystem::directory_iterator(root_.path()))
        if (e.path().extension() == ".db") ::chmod(e.path().c_str(), 0644);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to change first: once the user id is given up, the process may no longer
        // change its group. 255 marks a failed switch and stays apart from call results, which are
        // capped at 250.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(255);
        std::uint8_t out[64];
        std::uint32_t n = sizeof out;
        // The child reports through _exit and not through test macros, whose failures would be
        // recorded only in its own copy of the test state.
        std::uint32_t rc = vyx::OsRetrieveSecret("mine", out, &n);
        ::_exit(rc == 0 ? 0 : (rc > 250 ? 250 : int(rc)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so this must hold before the status is
    // compared.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EACCES);
    // The owner still reads it.
    std::uint8_t out[64];
    std::uint32_t n = sizeof out;
    EXPECT_EQ(vyx::OsRetrieveSecret("mine", out, &n), 0u);
    EXPECT_EQ(n, 5u);
}

} // namespace
