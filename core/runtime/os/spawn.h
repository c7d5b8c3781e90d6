#pragma once
// Starting a program without waiting for it: the child gets no descriptor
// of ours beyond the standard three and none of our blocked signals.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" char** environ;

namespace vyx {

struct SpawnOptions {
    // Standard input and output on /dev/null (standard error stays ours).
    bool null_stdin_stdout = false;
};

// Starts args[0] (a path) with `args` and our environment: 0 and *pid, else
// the errno of the start.
[[nodiscard]] inline int SpawnProgram(const std::vector<std::string>& args, pid_t* pid, SpawnOptions options = {}) {
    if (args.empty() || !pid) return EINVAL;
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    struct Actions {
        posix_spawn_file_actions_t a;
        Actions() { posix_spawn_file_actions_init(&a); }
        ~Actions() { posix_spawn_file_actions_destroy(&a); }
    } actions;
    struct Attr {
        posix_spawnattr_t a;
        Attr() { posix_spawnattr_init(&a); }
        ~Attr() { posix_spawnattr_destroy(&a); }
    } attr;
    if (options.null_stdin_stdout) {
        posix_spawn_file_actions_addopen(&actions.a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions.a, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr.a, &none);
    posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK);
    *pid = -1;
    return ::posix_spawn(pid, argv[0], &actions.a, &attr.a, argv.data(), environ);
}

} // namespace vyx
