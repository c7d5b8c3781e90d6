// The README's "Using a card": its commands, taken from the README's text,
// typed in order into a shell (a pipe, so that the shell cardsim-pcscd starts
// reads on where the first one stopped), from a folder whose build/test is
// this build, as root as the README says.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/command.h"

namespace {

namespace fs = std::filesystem;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

// The indented lines of the README section, without their indent.
std::string section_commands(const std::string& readme, const std::string& heading) {
    const auto start = readme.find("\n## " + heading + "\n");
    if (start == std::string::npos) return "";
    const auto end = readme.find("\n## ", start + 1);
    std::istringstream in(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string commands;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("    ", 0) == 0) commands += line.substr(4) + "\n";
    return commands;
}

TEST(ReadmeCardTest, UsingACardCommandsWorkTypedInOrder) {
    ASSERT_EQ(::geteuid(), 0u) << "the README's card commands run as root";
    std::ifstream in(VESK_README);
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string commands = section_commands(readme, "Using a card");
    ASSERT_NE(commands.find("cardsim-pcscd --pkcs15"), std::string::npos) << commands;

    vesk::testing::TempDir top;
    fs::create_directories(top / "build");
    fs::create_directory_symlink(VESK_BUILD_DIR, top / "build" / "test");
    fs::create_directories(top / "tmp");
    std::ofstream(top / "commands") << commands;
    // Nothing of the test's own state reaches the shell; mktemp -d makes the
    // README's state folder below the test's folder.
    int status = 0;
    const std::string out = run_command(
        "cd " + shell_quote(top.path().string()) + " && cat commands | env -u VESK_ROOT -u PCSCLITE_CSOCK_NAME TMPDIR=" +
            shell_quote((top / "tmp").string()) + " timeout 300 bash 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    // What the README says the commands show.
    for (const char* shown : {"auth\tCN=Test User auth,O=Qorvel test\tCN=Test CA 1,O=Qorvel test\t",
                              "\nsign\tCN=Test User sign,O=Qorvel test\t", "5510 Wrong authentication PIN", "\n2\n",
                              "Signature Verified Successfully", "listening\ncard_out\tVirtual PCD 00 00\n"}) {
        EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
    }
    EXPECT_EQ(out.find("differ"), std::string::npos) << out;
    // The last command removed the state folder.
    EXPECT_TRUE(fs::is_empty(top / "tmp")) << out;
}

} // namespace
