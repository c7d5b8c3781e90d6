// cardsim-pcscd as a plain shell runs it: with only descriptors 0-2 open,
// the listening socket it hands pcscd lands on descriptor 3 itself, and
// pcscd must still take it (and not bind, then remove, the system socket).
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime/os/fd.h"
#include "testing/child_process.h"
#include "testing/command.h"

namespace vesk::cardsim {
namespace {

using namespace std::chrono_literals;

// pcscd's own socket where no activation hands it one.
constexpr const char* kSystemSocket = "/run/pcscd/pcscd.comm";

struct Seen {
    bool exists = false;
    ino_t inode = 0;
};
Seen look(const char* path) {
    struct stat st{};
    if (::lstat(path, &st) != 0) return {};
    return {true, st.st_ino};
}

TEST(CardsimPcscdTest, RunsItsCommandFromAShellWithOnlyTheStandardDescriptors) {
    const Seen before = look(kSystemSocket);
    const std::string program = vesk::testing::helper_path("cardsim-pcscd");
    const std::string script = "exec '" + program + "' --model iso -- true";
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close_range(3, ~0u, 0);
        ::unsetenv("PCSCLITE_CSOCK_NAME");
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    vyx::Fd process(int(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(process);
    pollfd p{process.get(), POLLIN, 0};
    const bool ended = ::poll(&p, 1, 2000) > 0;
    const auto took = std::chrono::steady_clock::now() - started;
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(ended) << "cardsim-pcscd ran longer than 2 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " after "
                                                               << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                                               << " ms";
    const Seen after = look(kSystemSocket);
    EXPECT_EQ(after.exists, before.exists) << kSystemSocket;
    EXPECT_EQ(after.inode, before.inode) << kSystemSocket;
}

// The standard PKCS#15 card goes only onto the family models that carry it.
TEST(CardsimPcscdTest, RefusesAPkcs15CardOnAModelWithoutOne) {
    const std::string program = vesk::testing::helper_path("cardsim-pcscd");
    int status = -1;
    const std::string out = vesk::testing::run_command(
        vesk::testing::shell_quote(program) + " --pkcs15 --pkcs15-model iso -- true 2>&1", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("no PKCS#15 card on the model iso"), std::string::npos) << out;
}

} // namespace
} // namespace vesk::cardsim
