/*
 * Runs the trace log through real child processes. A test stores a log path in the registry,
 * starts trace_writer_helper processes that append to it, waits for them to exit with 0, and then
 * reads the files back. The path has to be stored before a child starts, since the arguments carry
 * just tag, count and padding size.
 */
#include "core/runtime/os/trace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/runtime/os/registry_config.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vyx {
namespace {

class TraceIpcTest : public vesk::testing::RootedTest {
protected:
    void name_log(const std::string& path) {
        CfgKey k = nullptr;
        ASSERT_EQ(CfgOpenKey(&k, "Qorvel", nullptr, nullptr, CfgFlagWrite | CfgFlagCreate), CfgOk);
        CfgKeyPtr hold(k);
        // The stored size includes the terminating zero.
        ASSERT_EQ(CfgSetValue(k, "DbgTraceFile", CfgTypeString, 0, 0, path.c_str(), std::uint32_t(path.size() + 1)), CfgOk);
    }
};

// Two writers of 20 MiB each: the file rotates several times while both
// append, and every line is in exactly one of the files afterwards.
TEST_F(TraceIpcTest, TwoProcessesRotatingAtOnceLoseNoLine) {
    auto log = root_.path() / "both.log";
    name_log(log.string());
    const int lines = 5120, pad = 4000; // about 20 MiB per process
    vesk::testing::ChildProcess a("trace_writer_helper", {"alpha", std::to_string(lines), std::to_string(pad)});
    vesk::testing::ChildProcess b("trace_writer_helper", {"bravo", std::to_string(lines), std::to_string(pad)});
    ASSERT_EQ(a.wait(std::chrono::seconds(300)), 0);
    ASSERT_EQ(b.wait(std::chrono::seconds(300)), 0);
    std::map<std::string, int> seen;
    int files = 0, bad = 0;
    // Zero is the live file, both.log; 1 to 9 are the rotated both.1 to both.9.
    for (int n = 0; n <= 9; ++n) {
        auto p = n ? root_.path() / ("both." + std::to_string(n)) : log;
        std::ifstream in(p);
        if (!in) continue;
        ++files;
        std::string line;
        while (std::getline(in, line)) {
            auto e = line.find("[INFO]");
            if (e == std::string::npos) {
                ++bad;
                continue;
            }
            // Skips the six characters of "[INFO]", leaving tag, number and padding.
            std::istringstream rest(line.substr(e + 6));
            std::string tag, num, padding;
            rest >> tag >> num >> padding;
            // A torn or interleaved line shows up here as padding of the wrong length.
            if (padding.size() != std::size_t(pad)) ++bad;
            // Keys look like "alpha000017", so two writers of 5120 lines must give 10240 keys,
            // each counted once.
            ++seen[tag + num];
        }
        if (n) {
            // The slack is two line lengths, one for either writer.
            EXPECT_LE(std::filesystem::file_size(p), kTraceRotateSize + 2 * kTraceLineMax) << p;
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GE(files, 4);
    EXPECT_EQ(seen.size(), std::size_t(2 * lines));
    for (auto& [k, v] : seen) ASSERT_EQ(v, 1) << k;
}

TEST_F(TraceIpcTest, ShortProgramNameIsRightAligned) {
    auto log = root_.path() / "short.log";
    name_log(log.string());
    auto copy = root_.path() / "abc";
    std::filesystem::copy_file(vesk::testing::helper_path("trace_writer_helper"), copy);
    vesk::testing::ChildProcess c(copy.string(), {"t", "1", "1"});
    ASSERT_EQ(c.wait(), 0);
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    // "abc" is padded with five spaces to eight columns.
    EXPECT_NE(line.find(" [     abc][INFO]t 000000 p"), std::string::npos) << line;
}

} // namespace
} // namespace vyx
