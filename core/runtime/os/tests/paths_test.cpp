/*
 * Checks where the path functions put hives, logs, data and runtime files. With VESK_ROOT set they
 * all lie under that directory; without it they follow the user id, HOME and the XDG variables,
 * which is tried in a forked child.
 */
#include "core/runtime/os/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/runtime/os/paths_internal.h"
#include "testing/temp_root.h"

namespace vesk::paths {
namespace {

class PathsTest : public vesk::testing::RootedTest {};

TEST_F(PathsTest, VeskRootMovesEveryLocation) {
    auto d = root_.path();
    std::string uid = std::to_string(getuid());
    EXPECT_TRUE(relocated());
    EXPECT_EQ(machine_hive(), d / "machine.db");
    EXPECT_EQ(user_hive(), d / ("user-" + uid + ".db"));
    EXPECT_EQ(log_dir(), d / "log");
    EXPECT_EQ(data_dir(), d / "data" / uid);
    EXPECT_EQ(machine_key_dir(), d);
    EXPECT_EQ(user_key_dir(), d);
    // The directory must be absent first, to show that runtime_dir() itself creates it.
    EXPECT_FALSE(std::filesystem::exists(d / "run"));
    EXPECT_EQ(runtime_dir(), d / "run");
    struct stat st{};
    ASSERT_EQ(stat((d / "run").c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits in the comparison, so exactly 0700 passes.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Without VESK_ROOT the locations depend on the user; asked in a child so
// that the environment and the uid of this process stay as they were.
TEST_F(PathsTest, DefaultLocationsFollowTheUserAndXdgVariables) {
    // The child can switch to another user id just when the test runs as root.
    ASSERT_EQ(geteuid(), 0u);
    auto d = root_.path().string();
    ::chmod(d.c_str(), 0755);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsetenv("VESK_ROOT");
        int bad = 0;
        // A failed expectation in the child would not reach the parent's test result, so
        // mismatches are printed and counted, and the count becomes the exit status.
        auto check = [&](const std::filesystem::path& got, const std::string& want) {
            if (got != want) {
                std::fprintf(stderr, "got %s want %s\n", got.c_str(), want.c_str());
                ++bad;
            }
        };
        setenv("HOME", d.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_STATE_HOME");
        unsetenv("XDG_DATA_HOME");
        check(machine_hive(), "/var/lib/qorvel/registry/machine.db");
        check(log_dir(), "/var/log/qorvel/debug");
        check(runtime_path(), "/run/qorvel");
        check(user_hive(), d + "/.config/qorvel/registry.db");
        setenv("XDG_CONFIG_HOME", "/cfg", 1);
        setenv("XDG_DATA_HOME", "/data", 1);
        // Takes effect in the log_dir() check after the user switch, which must fall back to HOME.
        setenv("XDG_STATE_HOME", "relative-is-ignored", 1);
        check(user_hive(), "/cfg/qorvel/registry.db");
        check(data_dir(), "/data/qorvel");
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        check(log_dir(), d + "/.local/state/qorvel/debug");
        setenv("XDG_RUNTIME_DIR", "/run/user/65534", 1);
        check(runtime_path(), "/run/user/65534/qorvel");
        unsetenv("XDG_RUNTIME_DIR");
        // Without XDG_RUNTIME_DIR an ordinary user gets a directory under HOME, not /run/qorvel as
        // root does.
        check(runtime_path(), d + "/.cache/qorvel/run");
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace vesk::paths
