#pragma once
// A test with the algorithm plug-in loaded and a folder "work" in its root
// for the keys, certificates and PKCS#12 files the openssl CLI makes there.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::testing {

// PKCS#12 options of the files older tools write: 3DES and a SHA-1 MAC.
inline constexpr const char* kLegacy = " -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1";

inline std::string q(const std::filesystem::path& p) { return shell_quote(p.string()); }

class OpensslWorkTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        work_ = root_.path() / "work";
        std::filesystem::create_directories(work_);
    }
    // The command's output; its failure fails the test.
    std::string run(const std::string& cmd) {
        int status = 0;
        std::string out = run_command(cmd + " 2>&1", &status);
        EXPECT_EQ(status, 0) << cmd << "\n" << out;
        return out;
    }

    std::filesystem::path work_;
};

} // namespace vesk::testing
