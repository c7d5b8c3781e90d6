// qocard-probe beside a private pcscd whose vpcd readers hold simulator
// cards (cardsim-pcscd runs it once pcscd sees them): list shows every reader
// with what detection makes of its card, and the card commands name the
// reader or the card driver that is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "testing/child_process.h"
#include "testing/command.h"

namespace {

using vesk::testing::helper_path;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

// The probe's output (stdout and stderr) beside the cards; "--model M
// [--atr HEX]" per card.
std::string probe_beside(const std::string& cards, const std::string& args, int* status) {
    return run_command(shell_quote(helper_path("cardsim-pcscd")) + " " + cards + " -- " + shell_quote(VESK_CARDPROBE) +
                           " " + args + " </dev/null 2>&1",
                       status);
}

TEST(CardProbePcscd, ListShowsEveryReaderWithWhatDetectionMakesOfItsCard) {
    struct Case {
        std::string cards;
        std::string out;
    } cases[] = {
        {"--model iso",
         "reader Virtual PCD 00 00\n  atr 3B8280014953\n  device unknown\n"
         "reader Virtual PCD 00 01\n  card none\n"},
        {"--model iso --model setcos44",
         "reader Virtual PCD 00 00\n  atr 3B8280014953\n  device unknown\n"
         "reader Virtual PCD 00 01\n  atr 3B9F90801FC3006811440501464953453101029000D1\n  device 1 SetCos 4.4.1\n"
         "  profile 1 Empty\n  number 0123456789AB\n  life_cycle 3\n"},
    };
    for (const auto& c : cases) {
        int status = -1;
        EXPECT_EQ(probe_beside(c.cards, "list", &status), c.out) << c.cards;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.cards;
    }
}

TEST(CardProbePcscd, CardCommandsNameTheMissingReaderOrDriver) {
    struct Case {
        std::string args;
        std::string out;
    } cases[] = {
        {"tries 'No Such Reader' --pin-ref 1", "qocard-probe: No Such Reader: 5504 The named reader is not present No reader by this name\n"},
        {"tries 'virtual pcd 00 01' --pin-ref 1", "qocard-probe: virtual pcd 00 01: 5501 No card present No card in reader\n"},
        {"tries 'Virtual PCD 00 00' --pin-ref 1", "qocard-probe: Virtual PCD 00 00: 5530 Unknown type of card Unknown card\n"},
        {"pubkey 'Virtual PCD 00 00' --key-no 1 --dir 3F00", "qocard-probe: Virtual PCD 00 00: 5530 Unknown type of card Unknown card\n"},
    };
    for (const auto& c : cases) {
        int status = -1;
        EXPECT_EQ(probe_beside("--model iso", c.args, &status), c.out) << c.args;
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.args;
    }
}

} // namespace
