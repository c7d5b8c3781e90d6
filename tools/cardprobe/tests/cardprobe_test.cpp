// qocard-probe detect, run as a person runs it: the same rows as the card
// server's own detection.
#include <gtest/gtest.h>

#include <string>

#include "cardserver/server/card_tables.h"
#include "testing/command.h"

namespace {

using vesk::testing::run_command;
using vesk::testing::shell_quote;

std::string probe(const std::string& args, int* status = nullptr) {
    return run_command(shell_quote(VESK_CARDPROBE) + " " + args + " 2>&1", status);
}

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
        EXPECT_EQ(status, c.status) << c.args;
    }
    int status = 0;
    EXPECT_NE(probe("detect 3BZZ", &status).find("Invalid HEX char"), std::string::npos);
    EXPECT_NE(status, 0);
    probe("", &status);
    EXPECT_NE(status, 0);
}

} // namespace
