// qocard-probe run as a person runs it: detect gives the same rows as the
// card server's own detection, and command lines it cannot take are refused
// before any reader is looked at.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "cardserver/server/card_tables.h"
#include "testing/command.h"

namespace {

using vesk::testing::run_command;
using vesk::testing::shell_quote;

// The arguments reach the shell unquoted, so one string can carry several words, an empty '' or a
// redirection such as </dev/null. status receives the wait status, which is why the checks read it
// through WEXITSTATUS.
std::string probe(const std::string& args, int* status = nullptr) {
    return run_command(shell_quote(VESK_CARDPROBE) + " " + args + " 2>&1", status);
}

// Type and name are expected from the row itself, while bits comes from find_card_device on a list
// built from the same table. A row whose own ATR is won by a row of another type or name therefore
// fails here.
TEST(CardProbeDetect, PrintsTheRowDetectionChoosesForEveryTableRow) {
    auto list = vesk::make_card_device_list(vesk::card_device_table());
    for (const auto& row : vesk::card_device_table()) {
        SCOPED_TRACE(row.name);
        vesk::Buffer atr;
        ASSERT_EQ(VeskBufferFromHex(row.atrs, atr), 0u);
        int bits = 0;
        const auto* e = vesk::find_card_device(list, atr, &bits);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(probe(std::string("detect ") + row.atrs),
                  "type " + std::to_string(row.type) + " name " + row.name + " bits " + std::to_string(bits) + "\n");
    }
}

// The second case is the first in lower case with FFFF appended, and must give the same row and
// the same 144 bits. An ATR that matches no row is an answer, not an error: it prints unknown and
// exits with 0.
TEST(CardProbeDetect, TieUnknownAndBadInput) {
    struct Case {
        const char* args;
        const char* out;
        int status;
    } cases[] = {
        {"detect 3B7F96000080318065B0850400111202F0820000", "type 6 name IDPrime 940 SIS bits 144\n", 0},
        {"detect 3b7f96000080318065b0850400111202f0820000ffff", "type 6 name IDPrime 940 SIS bits 144\n", 0},
        {"detect 3BF59600008131FE454D79454944", "unknown\n", 0},
    };
    for (const auto& c : cases) {
        int status = -1;
        EXPECT_EQ(probe(c.args, &status), c.out) << c.args;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args;
    }
    // Starting from 0 makes the check below fail if the status is never filled in.
    int status = 0;
    EXPECT_NE(probe("detect 3BZZ", &status).find("Invalid HEX char"), std::string::npos);
    EXPECT_NE(status, 0);
    probe("", &status);
    EXPECT_NE(status, 0);
}

// Status 2 comes with the usage text, status 1 with a message about one value. So --pin-ref 256
// gives 2, while --sha256 0011, well formed but only two bytes long, gives 1. No expected text is
// about the reader R.
TEST(CardProbeCommandLine, RefusesWhatTheCommandsDoNotTakeBeforeTouchingACard) {
    // 64 hex digits are the 32 bytes --sha256 needs, so the rows that use it fail for their other
    // reason.
    const std::string sha = std::string(64, 'A');
    struct Case {
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"", 2, "usage:"},
        {"frob", 2, "usage:"},
        {"list extra", 2, "usage:"},
        {"detect", 2, "usage:"},
        {"tries", 2, "usage:"},
        {"tries R", 2, "usage:"},
        {"tries --pin-ref 1", 2, "usage:"},
        {"tries R --pin-ref x", 2, "usage:"},
        {"tries R --pin-ref 256", 2, "usage:"},
        {"tries R --pin-ref 1 --pin-ref 2", 2, "usage:"},
        {"tries R --pin-ref", 2, "usage:"},
        {"pubkey R --dir 3F00", 2, "usage:"},
        {"pubkey R --key-no 1 --dir 3F00 --pin-ref 1", 2, "usage:"},
        {"sign R --pin-ref 1 --dir 3F00", 2, "usage:"},
        {"sign R --pin-ref 1 --dir 3F00 --sha256 " + sha + " --bogus 1", 2, "usage:"},
        {"sign R --pin-ref 1 --dir 3F00 --sha256 " + sha + " --bits 1001", 2, "usage:"},
        {"sign R --pin-ref 1 --dir 3F00 --data 00", 2, "usage:"},
        {"decrypt R --pin-ref 1 --dir 3F00 --sha256 " + sha, 2, "usage:"},
        {"sign R --pin-ref 1 --dir 3F00 --sha256 0011", 1, "--sha256 is not 32 bytes"},
        {"sign R --pin-ref 1 --dir 3FZZ --sha256 " + sha, 1, "Invalid HEX char"},
        {"decrypt R --pin-ref 1 --dir 3F00 --key 5Q --data 00", 1, "Invalid HEX char"},
        {"pubkey R --key-no 1 --dir ''", 1, "--dir"},
        {"sign R --pin-ref 1 --dir 3F00 --sha256 " + sha, 1, "No PIN on stdin"},
    };
    for (const auto& c : cases) {
        int status = -1;
        // stdin is empty: a command that got as far as the PIN finds none.
        const std::string out = probe(c.args + " </dev/null", &status);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
    }
    // A PIN longer than any card takes is refused, not cut short.
    int status = -1;
    // printf writes 300 zeros and a line end, 44 digits over the limit of 256. A pipeline's status
    // is that of its last command, so status belongs to the probe and not to printf.
    const std::string out = run_command("printf '%0300d\\n' 0 | " + shell_quote(VESK_CARDPROBE) +
                                            " sign R --pin-ref 1 --dir 3F00 --sha256 " + sha + " 2>&1",
                                        &status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("longer than 256 bytes"), std::string::npos) << out;
}

} // namespace
