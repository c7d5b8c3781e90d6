// The demo's card part (tools/demo_card.sh) as `./build.sh run` runs it: as
// root every step prints its line, twice in a row the same, and nothing it
// started or made is left; as another user it says why it skips the card and
// ends well.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "testing/command.h"

namespace {

namespace fs = std::filesystem;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

struct Outcome {
    int status = -1;
    std::string out;
};

Outcome demo(const std::string& prefix = "") {
    Outcome o;
    o.out = run_command(prefix + "env -u VESK_ROOT -u PCSCLITE_CSOCK_NAME " + shell_quote(VESK_DEMO_CARD) + " " +
                            shell_quote(VESK_BUILD_DIR) + " 2>&1",
                        &o.status);
    return o;
}

// The word after `marker` in the output (a path the demo named).
std::string word_after(const std::string& out, const std::string& marker) {
    const auto at = out.find(marker);
    if (at == std::string::npos) return "";
    const auto from = at + marker.size();
    return out.substr(from, out.find_first_of(" )\n", from) - from);
}

// The output with every temporary path as /tmp/X.
std::string without_paths(std::string out) {
    for (auto at = out.find("/tmp/"); at != std::string::npos; at = out.find("/tmp/", at + 6)) {
        const auto end = out.find_first_of(" )\"\n", at);
        out.replace(at, end - at, "/tmp/X");
    }
    return out;
}

// The command lines of the processes whose environment names the folder.
std::string processes_with(const std::string& folder) {
    std::string found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (env.find(folder) == std::string::npos) continue;
        std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
        found += e.path().filename().string() + " " +
                 std::string((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>()) + "\n";
    }
    return found;
}

TEST(CardToolsDemoTest, AsRootEachStepPrintsItsLineTheSameTwiceAndLeavesNothing) {
    ASSERT_EQ(::geteuid(), 0u) << "the card part runs as root";
    std::string first;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const Outcome o = demo();
        ASSERT_EQ(o.status, 0) << o.out;
        for (const char* line :
             {"== card\n", "made a private state folder ", "started a private pcscd (socket ",
              "with a simulated PKCS#15 card in \"Virtual PCD 00 00\"\n",
              "started vesksm, which started the card server qocard; readers: Virtual PCD 00 00, Virtual PCD 00 01\n",
              "read the card's certificates: auth (CN=Test User auth,O=Qorvel test, key usage "
              "digitalSignature,keyEncipherment); sign (CN=Test User sign,O=Qorvel test, key usage nonRepudiation); "
              "ca (CN=Test CA 1,O=Qorvel test, key usage keyCertSign,cRLSign); ca2 ",
              "each certificate read is byte for byte the one the simulator wrote",
              "a wrong PIN 1 was refused (5510 Wrong authentication PIN", "); 2 tries left\n",
              "the right PIN 1 (1234) was accepted\n", "the card's auth key signed the message's SHA-256 (256 bytes)\n",
              "openssl pkeyutl -verify with the card's auth certificate: Signature Verified Successfully\n",
              "took the card out; qocard-client events saw: card_out Virtual PCD 00 00\n",
              "stopped vesksm, and with it the card server\n",
              "pcscd stopped with cardsim-pcscd; the state folder is removed\n"})
            EXPECT_NE(o.out.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << o.out;
        // Nothing left: the state folder, pcscd's socket, any process of it.
        const std::string state = word_after(o.out, "made a private state folder ");
        const std::string socket = word_after(o.out, "started a private pcscd (socket ");
        ASSERT_FALSE(state.empty() || socket.empty()) << o.out;
        EXPECT_FALSE(fs::exists(fs::path(state).parent_path())) << state;
        EXPECT_FALSE(fs::exists(socket)) << socket;
        EXPECT_EQ(processes_with(state), "") << "a process of the demo runs on";
        // The same steps each time: only the folders differ.
        const std::string steps = without_paths(o.out);
        if (run == 0) first = steps;
        else EXPECT_EQ(steps, first);
    }
}

TEST(CardToolsDemoTest, AsAnotherUserItSaysWhyItSkipsTheCard) {
    ASSERT_EQ(::geteuid(), 0u) << "the test plays another user";
    // A copy nobody can read, whatever the checkout's modes.
    char tmpl[] = "/tmp/demo-card-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path folder = tmpl, script = folder / "demo_card.sh";
    fs::copy_file(VESK_DEMO_CARD, script);
    ASSERT_EQ(::chmod(tmpl, 0755), 0);
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    int status = -1;
    const std::string out = run_command("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                            shell_quote(script.string()) + " " + shell_quote(VESK_BUILD_DIR) + " 2>&1",
                                        &status);
    fs::remove_all(folder);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "== card\ncard part skipped: it runs as root (the session manager publishes itself for the whole "
                   "machine)\n");
}

} // namespace
