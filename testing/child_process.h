#pragma once
// Runs a helper program of a test (built into VESK_TEST_BINDIR) as a child
// process; it is killed and reaped when the object goes away, even when the
// test fails on the way.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace vesk::testing {

class ChildProcess {
public:
    // program: a name inside VESK_TEST_BINDIR or an absolute path.
    explicit ChildProcess(const std::string& program, const std::vector<std::string>& args = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (WEXITSTATUS), -signal when killed, nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void kill();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Path of a helper program built beside the tests.
std::string helper_path(const std::string& name);

// The first line of a file that another process writes (for instance the
// reference text of the object it serves), once it is there and not empty;
// "" when none came within the time-out.
std::string wait_for_line(const std::filesystem::path& file,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace vesk::testing
