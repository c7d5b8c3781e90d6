#pragma once
// The private installation a benchmark runs in: a VESK_ROOT under /tmp
// prepared with vesk-testroot and removed afterwards, and the session
// manager of that root for as long as the benchmark needs it.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/command.h"

namespace vesk::bench {

// vesksm of the root (started from `bin`), stopped when the object goes.
class SessionManager {
public:
    explicit SessionManager(const std::string& bin) {
        const std::string program = bin + "/vesksm";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(program.c_str(), program.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~SessionManager() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        (void)::waitpid(pid_, nullptr, 0);
    }
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

private:
    pid_t pid_ = -1;
};

// Runs `run` in a fresh root /tmp/<name>-XXXXXX prepared by the vesk-testroot
// program `testroot`; its status, 1 when the root could not be made.
template <class Run>
int in_prepared_root(const std::string& name, const std::string& testroot, Run run) {
    std::string tmpl = "/tmp/" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path root = tmpl;
    ::setenv("VESK_ROOT", root.c_str(), 1);
    int rc = 0;
    (void)testing::run_command(testing::shell_quote(testroot) + " " + testing::shell_quote(root.string()) +
                                   " >/dev/null 2>&1",
                               &rc);
    const int status = rc ? 1 : run(root);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}

} // namespace vesk::bench
