#pragma once
// What tests need to drive outside tools (the openssl CLI and the like): a
// command's output, a file's bytes, and a scratch folder of its own.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::testing {

// Runs a command line made by the test itself through the shell; returns its
// standard output and, in *status, what pclose reported.
std::string run_command(const std::string& cmd, int* status = nullptr);

// The bytes of a file (empty when it cannot be read).
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// A word quoted for the shell.
std::string shell_quote(const std::string& s);

// A fresh temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& leaf) const { return path_ / leaf; }

private:
    std::filesystem::path path_;
};

} // namespace vesk::testing
