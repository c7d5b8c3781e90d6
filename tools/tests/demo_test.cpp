// The demo programs as a new user meets them: what they print in a fresh
// state folder, and how they say that the state folder cannot be written.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/command.h"
#include "testing/temp_root.h"

namespace {

using vesk::testing::run_command;
using vesk::testing::shell_quote;

struct Outcome {
    std::string out;
    int status = -1;
};

Outcome run(const std::string& program, const std::string& root) {
    Outcome o;
    o.out = run_command("VESK_ROOT=" + shell_quote(root) + " " + shell_quote(program) + " 2>&1", &o.status);
    return o;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A copy of `program` in `folder`, with the shared libraries it loads from
// outside the system's folders beside it, for a user who may not enter the
// build tree (a clone under a private folder). Run it with
// LD_LIBRARY_PATH=folder: the build tree's run path is not followed first.
std::string copy_for_another_user(const std::string& program, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    std::istringstream libraries(run_command("ldd " + shell_quote(program)));
    for (std::string line; std::getline(libraries, line);) {
        const std::size_t arrow = line.find("=> /");
        if (arrow == std::string::npos) continue;
        const std::string path = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
        if (path.rfind("/lib", 0) == 0 || path.rfind("/usr/", 0) == 0) continue;
        fs::copy_file(path, folder / fs::path(path).filename(), fs::copy_options::overwrite_existing);
    }
    const fs::path copy = folder / fs::path(program).filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    return copy.string();
}

class DemoTest : public vesk::testing::RootedTest {};

TEST_F(DemoTest, CertificateDemoWalksThroughAuthorityUserCertificateAndCrl) {
    const Outcome o = run(VESK_CERTDEMO, root_.path().string());
    ASSERT_EQ(o.status, 0) << o.out;
    for (const char* line : {"library started, algorithms loaded from veskalg.so",
                             "made the authority key: RSA, 2048 bits",
                             "self-signed authority certificate \"CN=Vesk Demo CA,O=Qorvel\", valid 10 years: its signature verifies",
                             "made the user key: RSA, 2048 bits", "issued by the authority: it verifies",
                             "openssl reads serial", "verifies the user certificate against the authority",
                             "CRL number 1 signed by the authority: the user certificate is revoked since",
                             "the authority's own certificate is not in the CRL",
                             "the same certificate with its subject changed is refused: 1003",
                             "certificate demo passed"})
        EXPECT_TRUE(has(o.out, line)) << "missing \"" << line << "\" in\n" << o.out;
    // What it wrote is what OpenSSL reads as a CRL of the authority.
    const std::string crl = run_command("openssl crl -inform DER -noout -issuer -in " +
                                        shell_quote((root_.path() / "demo-ca.crl").string()));
    EXPECT_TRUE(has(crl, "CN = Vesk Demo CA")) << crl;
}

TEST_F(DemoTest, AlgorithmDemoNamesTheRefusalsWithTheirTexts) {
    const Outcome o = run(VESK_ALGDEMO, root_.path().string());
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(has(o.out, "changed message refused: 1003 Digest error")) << o.out;
    EXPECT_TRUE(has(o.out, "changed tag refused: 504 Data error")) << o.out;
}

TEST_F(DemoTest, RuntimeDemoTracesItsLineAtInfoLevel) {
    const Outcome o = run(VESK_DEMO, root_.path().string());
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(has(o.out, "[INFO]VESK: demo wrote Answer=42")) << o.out;
    EXPECT_FALSE(has(o.out, "[ERRO]")) << o.out;
}

// A state folder the user may not write: each program names the hive it
// could not open and the reason, after its own name. As root the programs
// run as nobody, for whom a root-owned folder is not writable, from copies
// in a folder nobody may enter.
TEST_F(DemoTest, UnwritableStateFolderIsNamedWithTheReason) {
    const auto root = root_.path() / "locked";
    ASSERT_EQ(::mkdir(root.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    const bool as_root = ::geteuid() == 0;
    const std::string as_user = as_root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const auto bin = root_.path() / "bin";
    struct Case {
        std::string program;
        std::string names;
    } cases[] = {
        {VESK_DEMO, "vesk-demo: opening Software\\Qorvel\\Vesk\\Demo in " + root.string() + "/user-"},
        {VESK_CERTDEMO, "vesk-certdemo: opening Software\\Qorvel\\Vesk in " + root.string() + "/machine.db: "},
    };
    if (as_root) {
        for (Case& c : cases) ASSERT_NO_THROW(c.program = copy_for_another_user(c.program, bin));
    }
    for (const Case& c : cases) {
        int status = -1;
        const std::string out = run_command(as_user + "env LD_LIBRARY_PATH=" + shell_quote(bin.string()) +
                                                " VESK_ROOT=" + shell_quote(root.string()) + " " +
                                                shell_quote(c.program) + " 2>&1",
                                            &status);
        EXPECT_NE(status, 0) << out;
        EXPECT_TRUE(has(out, c.names)) << out;
        EXPECT_TRUE(has(out, ": 5 access denied")) << out;
    }
}

} // namespace
