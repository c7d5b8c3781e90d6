// The Linux account backend: the shadow database read with getspnam_r,
// written by chpasswd(8) (the new password on its standard input, never on
// a command line) and usermod(8).
#include "core/card/providers/account_backend.h"

#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

#include "core/runtime/os/fd.h"

namespace vesk {
namespace {

constexpr const char* kChpasswd = "/usr/sbin/chpasswd";
constexpr const char* kUsermod = "/usr/sbin/usermod";

// A name chpasswd and usermod take as one account and nothing else.
bool plain_account_name(const std::string& name) {
    if (name.empty() || name[0] == '-') return false;
    for (char c : name)
        if (c == ':' || c == '\n' || c == '\r' || c == '\0' || c == ' ' || c == '\t') return false;
    return true;
}

// Runs the program with the arguments, `input` on its standard input and
// nothing on its outputs; 0 when it exits with 0, else an errno value.
std::uint32_t run(const char* program, std::vector<std::string> args, const SecureBuffer& input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return static_cast<std::uint32_t>(errno);
    vyx::Fd rd(fds[0]), wr(fds[1]);
    std::vector<char*> argv;
    std::string arg0 = program;
    argv.push_back(arg0.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path_env, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, rd.get(), 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program, &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return static_cast<std::uint32_t>(err);
    rd.reset();
    // A failed write leaves the child without its input: it fails, and
    // its status says so.
    std::size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = ::write(wr.get(), input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    wr.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return static_cast<std::uint32_t>(errno);
    if (done != input.size()) return EIO;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

class LinuxAccountBackend final : public AccountBackend {
public:
    std::uint32_t get_info(const std::string& account, AccountRecord& out) override {
        out.flags = 0;
        out.password.clear();
        if (::geteuid() != 0) return EACCES;
        if (!plain_account_name(account)) return EINVAL;
        std::vector<char> room(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (int rc = ::getpwnam_r(account.c_str(), &pw, room.data(), room.size(), &found)) return rc;
        if (!found) return ENOENT;
        spwd sp{};
        spwd* shadow = nullptr;
        if (::getspnam_r(account.c_str(), &sp, room.data(), room.size(), &shadow) == 0 && shadow) {
            const char* hash = shadow->sp_pwdp ? shadow->sp_pwdp : "";
            if (hash[0] == '!') out.flags |= kAccountLockedOut;
            if (hash[0] == '\0') out.flags |= kAccountPasswordNotRequired;
            const long today = static_cast<long>(std::time(nullptr) / 86400);
            if (shadow->sp_expire >= 0 && shadow->sp_expire <= today) out.flags |= kAccountDisabled;
            if (shadow->sp_max < 0 || shadow->sp_max >= 99999) out.flags |= kAccountPasswordDoesNotExpire;
        }
        secure_wipe(room.data(), room.size());
        return 0;
    }

    std::uint32_t set_info(const std::string& account, const AccountRecord& in) override {
        if (::geteuid() != 0) return EACCES;
        if (!plain_account_name(account)) return EINVAL;
        for (std::uint8_t c : in.password)
            if (c == '\n' || c == '\r' || c == '\0') return EINVAL;
        SecureBuffer line(account);
        line.append(":", 1);
        line.append(in.password.data(), in.password.size());
        line.append("\n", 1);
        // A new password replaces a locked one: the account is unlocked.
        if (std::uint32_t rc = run(kChpasswd, {}, line)) return rc;
        if (!(in.flags & kAccountDisabled))
            if (std::uint32_t rc = run(kUsermod, {"--expiredate", "", "--", account}, SecureBuffer{})) return rc;
        return 0;
    }
};

} // namespace

std::shared_ptr<AccountBackend> linux_account_backend() {
    static const std::shared_ptr<AccountBackend> backend = std::make_shared<LinuxAccountBackend>();
    return backend;
}

} // namespace vesk
