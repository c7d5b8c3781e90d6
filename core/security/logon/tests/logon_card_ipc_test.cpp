// The card challenge against the simulated MyEID with its PKCS#15
// application behind a private pcscd (cardsim-pcscd --pkcs15, the card in
// its vpcd reader), served by qocard, which the vesksm of the helper's root
// starts at the first call.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::shell_quote;

const std::string kBin = VESK_BIN_DIR;

std::string q(const fs::path& p) { return shell_quote(p.string()); }

// Gives an empty string for a missing file as well as an empty one, so the test can poll for a
// file that does not exist yet.
std::string first_line(const fs::path& f) {
    std::ifstream in(f);
    std::string line;
    return in && std::getline(in, line) ? line : "";
}

class LogonProviderCardIpcTest : public testing::RootedTest {
protected:
    testing::TempDir scratch_;
};

TEST_F(LogonProviderCardIpcTest, ChallengeHoldsOnThePkcs15CardBehindPcscd) {
    ASSERT_EQ(::geteuid(), 0u) << "the session manager runs as root";
    const fs::path root = scratch_.path() / "client", ready = scratch_.path() / "beside-card",
                   log = scratch_.path() / "vesksm.log";
    int status = -1;
    std::string out = testing::run_command(shell_quote(testing::helper_path("vesk-testroot")) + " " + q(root) + " 2>&1",
                                           &status);
    ASSERT_EQ(status, 0) << out;
    // The line is written under a second name and then moved into place, so the polling test never
    // reads half of it. Because of exec, vesksm keeps the process number the shell wrote as $$,
    // which is the one signalled at the end.
    const std::string next = q(ready.string() + ".new");
    const std::string script = "echo \"$$ $CARDSIM_READER\" > " + next + " && mv " + next + " " + q(ready) +
                               " && exec env VESK_ROOT=" + q(root) + " " + shell_quote(kBin + "/vesksm") + " 2> " +
                               q(log);
    testing::ChildProcess card(testing::helper_path("cardsim-pcscd"),
                               {"--pkcs15", "--bits", "1024", "--", "/bin/sh", "-c", script});
    bool card_ended = false;
    auto until = [&](auto done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            // The wait doubles as the pause between polls. If the card process ends, the
            // assignment records that and the negation makes the result false, so the test need
            // not sit out the limit.
            if (card.wait(std::chrono::milliseconds(100))) return !(card_ended = true);
        }
        return true;
    };
    std::string line;
    ASSERT_TRUE(until([&] { return !(line = first_line(ready)).empty(); }, std::chrono::seconds(60)))
        << "cardsim-pcscd did not start vesksm beside the card";
    // Split at the first space only, as a reader name may contain spaces: "412 Sim Reader 0" gives
    // 412 and "Sim Reader 0".
    const pid_t sessman = pid_t(std::stol(line.substr(0, line.find(' '))));
    const std::string reader = line.substr(line.find(' ') + 1);
    // Declared after the card process and so destroyed before it, also when an assertion leaves
    // the test early. It signals vesksm, whose end is expected to end cardsim-pcscd too, and does
    // nothing once the card process is known to have ended, since the number may then belong to
    // another process.
    struct Stop {
        pid_t pid;
        testing::ChildProcess& card;
        const bool& ended;
        ~Stop() {
            if (ended) return;
            ::kill(pid, SIGTERM);
            if (!card.wait(std::chrono::seconds(30))) {
                ::kill(pid, SIGKILL);
                EXPECT_TRUE(card.wait(std::chrono::seconds(30))) << "cardsim-pcscd did not end with vesksm";
            }
        }
    } stop{sessman, card, card_ended};
    const std::string list = "VESK_ROOT=" + q(root) + " " + shell_quote(kBin + "/qocard-client") + " list 2>&1";
    std::string readers;
    // Retried because the first attempts may come before the services are up; the last output is
    // kept for the failure message.
    ASSERT_TRUE(until(
        [&] {
            int s = -1;
            readers = testing::run_command(list, &s);
            return s == 0 && readers.find(reader) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << "the card server did not list " << reader << ": " << readers;

    testing::ChildProcess helper("logon_card_helper", {root.string(), reader});
    // A nonzero code names the failed step: 5 is opening the card, 9 the challenge itself.
    EXPECT_EQ(helper.wait(std::chrono::seconds(120)), 0);
}

} // namespace
} // namespace vesk
