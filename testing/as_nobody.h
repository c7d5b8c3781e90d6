#pragma once
// Root-only behaviour: runs a piece of a test in a forked child that has
// dropped to the account nobody (uid and gid 65534), and gives back its exit
// code (100 when the drop failed, -1 when the child did not end normally).
// The caller runs as root and makes its folders reachable for nobody.
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/registry/registry.h"

namespace vesk::testing {

inline int run_as_nobody(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        vesk::registry::reset_cache(); // the parent's connections are not ours
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace vesk::testing
