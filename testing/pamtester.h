#pragma once
// Debian's pamtester under libpam-wrapper, for tests of a PAM module of the
// build: services from a folder of the test's own, the module's sanitizer
// runtimes and the wrapper preloaded, the test's VESK_ROOT.
#include <filesystem>
#include <string>
#include <utility>

#include "testing/command.h"

namespace vesk::testing {

// The first line a shell command prints (empty when none).
inline std::string first_line_of(const std::string& command) {
    int status = -1;
    const std::string out = run_command(command + " 2>/dev/null", &status);
    return out.substr(0, out.find('\n'));
}

// libpam-wrapper's password module: "user:password:service" lines in the
// file its passdb= argument names.
inline std::string pam_matrix_module() { return first_line_of("ls /usr/lib/*/pam_wrapper/pam_matrix.so"); }

struct PamTester {
    std::filesystem::path services; // the pam.d of the test
    std::filesystem::path root;     // VESK_ROOT
    std::string module;             // the module under test, for its sanitizer runtimes

    // pamtester for `service`, `user` and `operations`, with `input` as the
    // one line of its standard input (what a prompt reads): its exit status,
    // and what it printed in *output.
    int run(const std::string& service, const std::string& user, const std::string& operations,
            const std::string& input, std::string* output) const {
        const std::string preload =
            run_command("ldd " + shell_quote(module) + " | awk '/libasan|libubsan/ {printf \"%s:\", $3}'") +
            first_line_of("ls /usr/lib/*/libpam_wrapper.so");
        int status = -1;
        std::string out = run_command(
            "printf '%s\\n' " + shell_quote(input) + " | env LD_PRELOAD=" + shell_quote(preload) +
                " PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR=" + shell_quote(services.string()) +
                " VESK_ROOT=" + shell_quote(root.string()) + " ASAN_OPTIONS=detect_leaks=0 pamtester " +
                shell_quote(service) + " " + shell_quote(user) + " " + operations + " 2>&1",
            &status);
        if (output) *output = std::move(out);
        return status;
    }
};

} // namespace vesk::testing
