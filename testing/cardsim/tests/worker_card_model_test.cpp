// The worker-card models against the worker-card tables: answers to reset,
// selection, the PIN, writing, the factory keys' modulus and key deletion;
// what the IP10 card answers the SetCOS driver of the card server.
#include <gtest/gtest.h>

#include "testing/cardsim/vicc.h"
#include "testing/cardsim/worker_card_model.h"
#include "testing/der_bytes.h"

namespace vesk::cardsim {
namespace {

using testing::der_bytes::hex;
using testing::der_bytes::to_hex;

// The PIN fills all eight bytes that VERIFY takes, so kVerify can send it without padding; `bits`
// sets the size of the factory keys.
ModelOptions options(int bits = 1024) {
    ModelOptions o;
    o.pin1 = "12345678";
    o.bits = bits;
    return o;
}

// Sends one command and splits the answer: the last two bytes are returned as the status word, the
// rest replaces what `data` held. With `data` given, the answer must have at least two bytes, or
// the end of the range would lie before its start.
std::uint16_t sw(CardModel& card, const std::string& apdu, Bytes* data = nullptr) {
    const Bytes r = card.transmit(hex(apdu));
    if (data) *data = Bytes(r.begin(), r.end() - 2);
    return status_of(r);
}

// P2 81 is the only PIN reference these tests find on the cards; 01 answers 6A88.
constexpr const char* kVerify = "00 20 00 81 08 3132333435363738";
// The 12-byte identifier is A0 00 00 00 63 followed by "PKCS-15" in ASCII.
constexpr const char* kSelectApplication = "00 A4 04 0C 0C A000000063504B43532D3135";

// The table holds only the start of each answer, so the prefix and the total length are checked
// apart. For worker-ip8, T0 is 7D: 13 historical bytes after TS, T0 and three interface bytes make
// 18, two more than the 16 compared.
TEST(WorkerCardModel, AnswersToResetBeginWithTheComparedBytes) {
    const struct {
        const char* name;
        const char* compared;
    } cases[] = {
        {"worker-ip8", "3B 7D 96 00 00 80 31 80 65 B0 A3 11 40 A9 83 00"},
        {"worker-ip9", "3B 7D 96 00 00 80 31 80 65 B0 A3 11 00 C8 83 00"},
        {"worker-ip9b", "3B 7D 96 00 00 80 31 80 65 B0 A3 02 01 F3 83 00"},
        {"worker-ip10", "3B 7F 96 00 00 80 31 80 65 B0 85 03 00 EF 12 02 F0 82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = make_model(c.name, {}, options());
        ASSERT_TRUE(card);
        const Bytes atr = card->atr(), want = hex(c.compared);
        // This has to stop the test, because the next line would read past the end of a shorter
        // ATR.
        ASSERT_GE(atr.size(), want.size());
        EXPECT_EQ(Bytes(atr.begin(), atr.begin() + std::ptrdiff_t(want.size())), want);
        // T0's low nibble counts the historical bytes: the ATR is whole.
        EXPECT_EQ(atr.size(), 5u + (atr[1] & 0x0F));
    }
    // Any replacement ATR is refused for a worker card, even with a name that exists.
    EXPECT_FALSE(make_model("worker-ip9", hex("3B 00"), options()));
}

// What an identifier finds depends on the directory selected before it, so the order of the steps
// is part of the test: 4B02 is missing under the application and found once 5016 is selected. The
// first identifier differs from the application's only in its last byte, 36 for 35. The last three
// steps break one thing each: the length, P1 and the class byte.
TEST(WorkerCardModel, SelectionReachesTheDirectoryItsParentAndItsSiblings) {
    auto card = make_worker_card_model(WorkerCard::ip9, options());
    const struct {
        const char* apdu;
        std::uint16_t sw;
    } steps[] = {
        {"00 A4 04 00 0C A000000063504B43532D3136", 0x6A82},
        {kSelectApplication, 0x9000},
        {"00 A4 00 0C 02 4B02", 0x6A82}, // inside 5016 only
        {"00 A4 00 0C 02 5016", 0x9000},
        {"00 A4 00 0C 02 4B02", 0x9000},
        {"00 A4 00 0C 02 4402", 0x9000}, // a sibling of 5016
        {"00 A4 00 0C 02 5016", 0x9000},
        {"00 A4 00 0C 02 3F00", 0x9000},
        {"00 A4 00 0C 02 4407", 0x6A82}, // an IP10 file
        {"00 A4 00 0C 01 44", 0x6700},
        {"00 A4 02 0C 02 4402", 0x6A86},
        {"80 A4 00 0C 02 4402", 0x6E00},
    };
    for (const auto& s : steps) EXPECT_EQ(sw(*card, s.apdu), s.sw) << s.apdu;
}

// The low digit of 63Cx is the number of tries left. The commands with a wrong length or reference
// cost none, as the first wrong PIN still answers 63C2. The correct PIN then restores 3, three
// wrong ones count down to 63C0, and from there even the correct PIN gets 6983.
TEST(WorkerCardModel, PinIsEightBytesWithTriesAndABlock) {
    auto card = make_worker_card_model(WorkerCard::ip10, options());
    EXPECT_EQ(sw(*card, "00 20 00 81 04 31323334"), 0x6700);
    EXPECT_EQ(sw(*card, "00 20 00 01 08 3132333435363738"), 0x6A88);
    EXPECT_EQ(sw(*card, "00 20 00 81 08 3132333435363739"), 0x63C2);
    EXPECT_EQ(sw(*card, kVerify), 0x9000);
    EXPECT_EQ(card->pin_tries_left(), 3);
    for (std::uint16_t want : {0x63C2, 0x63C1, 0x63C0}) EXPECT_EQ(sw(*card, "00 20 00 81 08 0000000000000000"), want);
    EXPECT_EQ(sw(*card, kVerify), 0x6983);
    // Of the eight VERIFY commands sent, six had both eight bytes and reference 81; the count
    // matches those, including the one refused on the blocked PIN.
    EXPECT_EQ(card->verify_data().size(), 6u);

    // A PIN of fewer than 8 characters is stored 00-padded.
    ModelOptions o = options();
    o.pin1 = "1234";
    auto short_pin = make_worker_card_model(WorkerCard::ip8, o);
    EXPECT_EQ(sw(*short_pin, "00 20 00 81 08 3132333400000000"), 0x9000);
}

// The same UPDATE is tried before the PIN, after it and after a reset, so the status word changes
// only with the PIN state.
TEST(WorkerCardModel, WritingNeedsThePinAndStaysInsideTheFile) {
    auto card = make_worker_card_model(WorkerCard::ip8, options());
    EXPECT_EQ(sw(*card, kSelectApplication), 0x9000);
    EXPECT_EQ(sw(*card, "00 A4 00 0C 02 4405"), 0x9000);
    EXPECT_EQ(sw(*card, "00 D6 00 00 02 AABB"), 0x6982);
    EXPECT_EQ(sw(*card, kVerify), 0x9000);
    EXPECT_EQ(sw(*card, "00 A4 00 0C 02 4405"), 0x9000);
    EXPECT_EQ(sw(*card, "00 D6 00 00 02 AABB"), 0x9000);
    // Offset 013F is 319, so the first of the two bytes would fit and the second would not: a
    // length error. Offset 0140 is 320, already outside the file, and is an offset error.
    EXPECT_EQ(sw(*card, "00 D6 01 3F 02 CCDD"), 0x6700); // 4405 holds 320 bytes
    EXPECT_EQ(sw(*card, "00 D6 01 40 01 CC"), 0x6B00);
    Bytes data;
    EXPECT_EQ(sw(*card, "00 B0 00 00 03", &data), 0x9000);
    // Three bytes were read but only two written, so the third is left out of the comparison.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 2), hex("AABB"));
    // From offset 318 only two of the four bytes asked for exist: the card delivers them and says
    // with 6282 that the file ended.
    EXPECT_EQ(sw(*card, "00 B0 01 3E 04", &data), 0x6282);
    EXPECT_EQ(data.size(), 2u);
    // A warm reset forgets the PIN.
    card->reset();
    // Selecting still works after the reset, which leaves the missing PIN as the reason for the
    // refusal below.
    EXPECT_EQ(sw(*card, "00 A4 00 0C 02 4405"), 0x9000);
    EXPECT_EQ(sw(*card, "00 D6 00 00 02 AABB"), 0x6982);
}

// The whole answer is a 2-byte length and then the modulus, so it is always two bytes longer than
// the first response: 130 bytes for a 1024-bit key, 258 for a 2048-bit one. The first command
// fetches n bytes and 6102 announces the remaining two.
TEST(WorkerCardModel, FactoryKeyModulusComesWithItsLengthAndTheRestByGetResponse) {
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        auto card = make_worker_card_model(WorkerCard::ip9, options(bits));
        Bytes modulus, exponent;
        ASSERT_TRUE(card->factory_key(1)->public_numbers(modulus, exponent));
        EXPECT_EQ(sw(*card, "00 A4 00 0C 02 4B01"), 0x9000);
        Bytes info;
        EXPECT_EQ(sw(*card, "00 CA 01 00 06", &info), 0x9000);
        ASSERT_EQ(info.size(), 6u);
        // The key size is a big-endian number in bytes 2 and 3: 04 00 is 1024, 08 00 is 2048.
        EXPECT_EQ(info[2] << 8 | info[3], bits);
        const std::size_t n = std::size_t(bits) / 8;
        Bytes first, rest;
        // Le is one byte: 80 asks for 128, while 256 does not fit and is written as 00.
        const std::uint16_t s = sw(*card, n <= 255 ? "00 CA 01 01 80" : "00 CA 01 01 00", &first);
        EXPECT_EQ(s, 0x6102);
        EXPECT_EQ(first.size(), n);
        EXPECT_EQ(sw(*card, "00 C0 00 00 02", &rest), 0x9000);
        first.insert(first.end(), rest.begin(), rest.end());
        // The length only stands at the front once both parts are joined: 00 80 for 128 bytes, 01
        // 00 for 256.
        EXPECT_EQ(Bytes(first.begin(), first.begin() + 2), (Bytes{std::uint8_t(n >> 8), std::uint8_t(n)}));
        EXPECT_EQ(Bytes(first.begin() + 2, first.end()), modulus);
        // GET RESPONSE hands the rest out once; with nothing waiting it is refused.
        EXPECT_EQ(sw(*card, "00 C0 00 00 02"), 0x6985);
    }
}

// The two cards remove keys in different ways. IP10 deletes a single key named by tag 84, so a
// second deletion finds nothing, and the form with tag 83 is rejected with key 5 still in place.
// IP9 does not know that instruction and erases the selected key file instead.
TEST(WorkerCardModel, KeyDeletionAndErasureNeedThePin) {
    auto ip10 = make_worker_card_model(WorkerCard::ip10, options());
    EXPECT_EQ(sw(*ip10, "00 ED 00 00 05 B6 03 84 01 04"), 0x6982);
    EXPECT_EQ(sw(*ip10, kVerify), 0x9000);
    EXPECT_EQ(sw(*ip10, "00 ED 00 00 05 B6 03 84 01 04"), 0x9000);
    EXPECT_EQ(sw(*ip10, "00 ED 00 00 05 B6 03 84 01 04"), 0x6A88);
    EXPECT_EQ(sw(*ip10, "00 ED 00 00 05 B6 03 83 01 05"), 0x6A80);
    EXPECT_EQ(ip10->keys().count(4), 0u);
    EXPECT_EQ(ip10->keys().count(5), 1u);

    auto ip9 = make_worker_card_model(WorkerCard::ip9, options());
    EXPECT_EQ(sw(*ip9, "00 ED 00 00 05 B6 03 84 01 04"), 0x6D00);
    EXPECT_EQ(sw(*ip9, "00 A4 00 0C 02 5B01"), 0x9000);
    EXPECT_EQ(sw(*ip9, "00 0E 00 00 00"), 0x6982);
    EXPECT_EQ(sw(*ip9, kVerify), 0x9000);
    EXPECT_EQ(sw(*ip9, "00 A4 00 0C 02 5B01"), 0x9000);
    EXPECT_EQ(sw(*ip9, "00 0E 00 00 00"), 0x9000);
    // Erasing keeps the file and its 300 bytes and sets each of them to FF.
    EXPECT_EQ(ip9->file({0x5B01}), Bytes(300, 0xFF));
    EXPECT_EQ(sw(*ip9, "00 A4 00 0C 02 5016"), 0x9000);
    // 5016 is a directory, so the erase command has no file to work on, although the PIN is
    // verified.
    EXPECT_EQ(sw(*ip9, "00 0E 00 00 00"), 0x6986);
}

// SELECT with P2 00 leaves the FCI waiting (size, descriptor, identifier),
// P2 0C answers plain; the PKCS#15 files are there to read; GET DATA gives
// only keys the card generated.
TEST(WorkerCardModel, Ip10AnswersTheSetcosDriversSelectionAndKeyReading) {
    auto card = make_worker_card_model(WorkerCard::ip10, options());
    Bytes data;
    EXPECT_EQ(sw(*card, kSelectApplication), 0x9000);
    // 61xx carries the length of the waiting data in its low byte, which the test copies into the
    // Le of GET RESPONSE rather than assuming a size.
    const std::uint16_t waiting = sw(*card, "00 A4 00 00 02 4408", &data);
    EXPECT_TRUE(data.empty());
    ASSERT_EQ(waiting >> 8, 0x61);
    char get_response[32];
    std::snprintf(get_response, sizeof get_response, "00 C0 00 00 %02X", waiting & 0xFF);
    EXPECT_EQ(sw(*card, get_response, &data), 0x9000);
    ASSERT_GE(data.size(), 16u) << "the driver's stat wants at least 16 bytes";
    EXPECT_EQ(data[0], 0x6F);
    // The length byte after 6F counts what follows it, hence the two bytes added.
    EXPECT_EQ(std::size_t(data[1]) + 2, data.size());
    // Eleven bytes after the template header: size 0200, which is 512, then descriptor 01 and
    // identifier 4408.
    EXPECT_EQ(Bytes(data.begin() + 2, data.begin() + 13), hex("81 02 0200 82 01 01 83 02 4408"));
    EXPECT_EQ(sw(*card, "00 A4 00 0C 02 4408", &data), 0x9000);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(sw(*card, "00 A4 00 00 02 4409"), 0x6A82);

    // The ODF names the PrkDF 3F00 4408; EF.DIR the application at 3F00.
    EXPECT_EQ(sw(*card, "00 A4 00 0C 02 5031"), 0x9000);
    // Le 00 asks for 256 bytes and the file is shorter, so 6282 is the expected answer here and
    // the data still arrives.
    EXPECT_EQ(sw(*card, "00 B0 00 00 00", &data), 0x6282);
    EXPECT_NE(to_hex(data).find("A0 08 30 06 04 04 3F 00 44 08"), std::string::npos) << to_hex(data);
    EXPECT_EQ(sw(*card, "00 A4 00 0C 02 2F00"), 0x9000);
    EXPECT_EQ(sw(*card, "00 B0 00 00 00", &data), 0x6282);
    EXPECT_NE(to_hex(data).find("4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35"), std::string::npos) << to_hex(data);

    // Key 4 is there from the factory, not generated here: no public key.
    EXPECT_EQ(sw(*card, "00 CB 00 FF 08 B6 03 83 01 04 7F 49 80"), 0x6A88);
    // One byte differs from the command above in each of these two: the end of the data field
    // gives 6A80, P2 gives 6A86.
    EXPECT_EQ(sw(*card, "00 CB 00 FF 08 B6 03 83 01 04 7F 49 81"), 0x6A80);
    EXPECT_EQ(sw(*card, "00 CB 00 FE 08 B6 03 83 01 04 7F 49 80"), 0x6A86);
    auto ip9 = make_worker_card_model(WorkerCard::ip9, options());
    EXPECT_EQ(sw(*ip9, "00 CB 00 FF 08 B6 03 83 01 04 7F 49 80"), 0x6D00);
}

} // namespace
} // namespace vesk::cardsim
