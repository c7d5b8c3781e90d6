// ATR matching over the built-in card device table and the order of the
// card profile list.
#include <gtest/gtest.h>

#include <string>

#include "cardserver/server/card_tables.h"
#include "core/runtime/base/errors.h"

namespace vesk {
namespace {

Buffer hex(const std::string& h) {
    Buffer b;
    EXPECT_EQ(VeskBufferFromHex(h.c_str(), b), 0u) << h;
    return b;
}

std::string found(const std::vector<CardDeviceEntry>& list, const std::string& atr) {
    const CardDeviceEntry* e = find_card_device(list, hex(atr));
    return e ? std::to_string(e->type) + " " + e->name : "none";
}

TEST(CardDeviceTable, EveryRowMatchesItsOwnPatternAndLongerButNotShorterAtrs) {
    auto list = make_card_device_list(card_device_table());
    ASSERT_EQ(list.size(), 29u);
    for (const auto& row : card_device_table()) {
        SCOPED_TRACE(row.name);
        std::string want = std::to_string(row.type) + " " + row.name;
        std::string atr = row.atrs;
        EXPECT_EQ(found(list, atr), want);
        EXPECT_EQ(found(list, atr + "A5C3"), want);
        EXPECT_NE(found(list, atr.substr(0, atr.size() - 2)), want);
    }
}

TEST(CardDeviceTable, MaskedBytesAreFreeAndUnmaskedOnesDecide) {
    auto list = make_card_device_list(card_device_table());
    struct Case {
        const char* atr;
        const char* want;
    } cases[] = {
        // SetCos 3.1 leaves byte 13 and the last two free.
        {"3B1E11806951314649534553940007ABCD", "1 SetCos 3.1"},
        {"3B1E11806951314649534553950007ABCD", "none"},
        // IDPrime 940 SIS and the second Instant EID row both match; the
        // full mask wins (18 bytes against 15).
        {"3B7F96000080318065B0850400111202F0820000", "6 IDPrime 940 SIS"},
        {"3B7F96000080318065B0850400121202F0820000", "1 Instant EID"},
        {"3B7F96000080318065B085000000120FFE820000", "6 MD840"},
        // TeID and TAK differ in byte 13 only.
        {"3B1E99806977777777777777770A777777", "3 TeID"},
        {"3B1E998069777777777777777706777777", "3 TAK"},
        {"3BF59600008131FE454D7945494415", "none"},
        {"", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(found(list, c.atr), c.want) << c.atr;
}

TEST(CardDeviceTable, RowWithTwoPatternsAndOneMaskComparesTheSecondOnAllBytes) {
    std::vector<CardDeviceEntry> list{{9, "two", "3B0000;3B2233", "FF00FF"}};
    EXPECT_EQ(found(list, "3B9900"), "9 two");   // first pattern, byte 2 masked out
    EXPECT_EQ(found(list, "3B2233"), "9 two");   // second pattern, full mask
    EXPECT_EQ(found(list, "3B2234"), "none");    // the second pattern's last byte counts
    // A pattern that does not decode is skipped, the next one still tried.
    std::vector<CardDeviceEntry> bad{{9, "bad", "3BZZ;3B22", "FFFF;FFFF"}};
    EXPECT_EQ(found(bad, "3B22"), "9 bad");
    // Ties keep the earlier row.
    std::vector<CardDeviceEntry> tie{{1, "first", "3B11", "FFFF"}, {2, "second", "3B11", "FFFF"}};
    EXPECT_EQ(found(tie, "3B11"), "1 first");
}

TEST(CardProfileTable, ListIsByDescendingPriorityWithTableOrderForEqualOnes) {
    auto builtin = make_card_profile_list(card_profile_table());
    ASSERT_EQ(builtin.size(), 1u);
    EXPECT_EQ(builtin[0].type, kProfilePkcs15);
    EXPECT_EQ(builtin[0].name, "Pkcs15");
    EXPECT_EQ(builtin[0].match, "AID=A000000063504B43532D3135");
    const CardProfileRow rows[] = {{1, "a", 5, "ATR=00"}, {2, "b", 10, "ATR=00"}, {3, "c", 5, "ATR=00"},
                                   {4, "d", 20, "ATR=00"}};
    auto list = make_card_profile_list(rows);
    std::string order;
    for (const auto& e : list) order += e.name;
    EXPECT_EQ(order, "dbac");
}

} // namespace
} // namespace vesk
