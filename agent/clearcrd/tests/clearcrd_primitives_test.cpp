// The worker-card primitives on a connected model: chunking, GET RESPONSE,
// warnings, the modulus, the PKCS#15 files, TLV search and PC/SC texts.
#include <gtest/gtest.h>

#include "agent/clearcrd/tests/clearcrd_test_util.h"
#include "core/runtime/base/errors.h"

namespace vesk::clearcrd_test {
namespace {

using namespace clearcrd;
using testing::der_bytes::buf;
using testing::der_bytes::bytes;
using testing::der_bytes::hex;

// A connected worker card with the PIN verified, as ClearCard finds it.
class ClearcrdPrimitives : public FakeReaderTest {
protected:
    // Fills the shared session the way the functions under test expect it: context, connection,
    // PKCS#15 application, then PIN. The bits argument sets the size of the card's RSA keys.
    void connect(WorkerCard kind, int bits = 1024) {
        card_ = insert(kind, worker_options(kPin, bits));
        ASSERT_EQ(fake_->establish_context(session().context), 0u);
        CardType type = kUnknownCard;
        ASSERT_EQ(connect_card(kReader, type), 0u);
        ASSERT_EQ(SelectAid(kPkcs15Aid, sizeof kPkcs15Aid), 0u);
        const Bytes pin(kPin, kPin + 8);
        ASSERT_EQ(do_verify_pin(kPinReference, pin), 0u);
        // Drops the setup traffic, and the captured output goes next, so command counts, indexes
        // and expected texts in the tests start from the test's own first call.
        card_->log().clear();
        (void)output();
    }
    // The session outlives the test, so its handles are given back to the fake that issued them
    // and then zeroed. This comes before the base class's teardown, while the fake is still in
    // place.
    void TearDown() override {
        if (session().card) (void)fake_->disconnect(session().card, SCARD_LEAVE_CARD);
        if (session().context) (void)fake_->release_context(session().context);
        session().card = 0;
        session().context = 0;
        FakeReaderTest::TearDown();
    }
    std::vector<Bytes> commands() const {
        std::vector<Bytes> out;
        for (const auto &e : card_->log().entries())
            out.push_back(e.command);
        return out;
    }
    std::shared_ptr<cardsim::WorkerCardModel> card_;
};

TEST_F(ClearcrdPrimitives, ClearCardGivesTheStatusWordOfTheRefusedUpdate) {
    connect(WorkerCard::ip8);
    // Only UPDATE BINARY (D6) is refused. An empty optional leaves the other commands to the
    // model, so ClearCard gets as far as its first write.
    card_->set_interceptor([](const cardsim::Apdu &a) -> std::optional<Bytes> {
        if (a.ins == 0xD6) return cardsim::response(0x6581);
        return std::nullopt;
    });
    EXPECT_EQ(ClearCard(), 0x6581u);
    // One update in the transcript means that clearing stopped at the first refusal and did not go
    // on to other files.
    EXPECT_EQ(transcript(*card_).update_total, 1);
}

TEST_F(ClearcrdPrimitives, UnknownCardTypeIsNotCleared) {
    connect(WorkerCard::ip8);
    // Overwritten after a normal connection, so the card type is the only thing wrong. The empty
    // log below shows that it is checked before a command is sent.
    session().card_type = kUnknownCard;
    EXPECT_EQ(ClearCard(), 1u);
    EXPECT_EQ(output(), "=== Can't clear unknown card\n");
    EXPECT_EQ(card_->log().entries().size(), 0u);
}

TEST_F(ClearcrdPrimitives, ReadCardFileReadsInChunksOf240) {
    connect(WorkerCard::ip9);
    ASSERT_EQ(do_select(0x4402), 0u);
    Buffer out;
    // 250 bytes take two reads: F0 (240) at offset 0 and 0A (10) at offset 00F0. Entry 0 of the
    // log is the SELECT.
    ASSERT_EQ(ReadCardFile(out, 250), 0u);
    const auto c = commands();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1], hex("00 B0 00 00 F0"));
    EXPECT_EQ(c[2], hex("00 B0 00 F0 0A"));
    const Bytes file = card_->file({0x4402});
    EXPECT_EQ(bytes(out), Bytes(file.begin(), file.begin() + 250));
}

TEST_F(ClearcrdPrimitives, WritesGoInChunksOf240AtTheirOffsets) {
    connect(WorkerCard::ip9);
    Bytes data(544);
    // The pattern does not repeat every 240 bytes: offset 0 holds 0 and offset 240 holds 208 (720
    // modulo 256). Swapped or repeated chunks would therefore show in the file.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 3);
    ASSERT_EQ(do_select(0x4402), 0u);
    // 544 bytes split into 240, 240 and 64, at offsets 0000, 00F0 and 01E0; the last length byte
    // is 40. With the SELECT that makes four commands.
    ASSERT_EQ(do_write(0, buf(data)), 0u);
    auto c = commands();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(Bytes(c[1].begin(), c[1].begin() + 5), hex("00 D6 00 00 F0"));
    EXPECT_EQ(Bytes(c[2].begin(), c[2].begin() + 5), hex("00 D6 00 F0 F0"));
    EXPECT_EQ(Bytes(c[3].begin(), c[3].begin() + 5), hex("00 D6 01 E0 40"));
    EXPECT_EQ(card_->file({0x4402}), data);

    card_->log().clear();
    // 480 is exactly two chunks, so a third, empty update would show up in the count.
    ASSERT_EQ(WriteCardFile(0x4406, buf(Bytes(480, 0x11))), 0u);
    EXPECT_EQ(transcript(*card_).update_total, 2);
    // An empty buffer succeeds without a command, so the count stays at 2.
    EXPECT_EQ(do_write(0, Buffer{}), 0u);
    EXPECT_EQ(transcript(*card_).update_total, 2);
}

TEST_F(ClearcrdPrimitives, ReadResultWithLeZeroMakesRoomFor256AndAsksFor00) {
    connect(WorkerCard::ip9);
    // A modulus answer that leaves its rest for GET RESPONSE.
    ASSERT_EQ(do_select(0x4B01), 0u);
    std::uint8_t cmd[] = {0x00, 0xCA, 0x01, 0x01, 0x10};
    std::uint8_t answer[32];
    std::size_t n = sizeof answer;
    // Sent straight to the fake, past the code that would fetch the remaining data itself. The
    // rest stays waiting on the card for ReadResult.
    ASSERT_EQ(fake_->transmit(session().card, 0, cmd, sizeof cmd, answer, n), 0u);
    // The status word is the last two bytes; a first byte of 61 says that more data can be fetched
    // with GET RESPONSE.
    ASSERT_EQ(answer[n - 2], 0x61);
    Buffer out;
    // Two bytes already in the buffer show that ReadResult appends. The assign call returns false
    // when it succeeds.
    ASSERT_FALSE(out.assign("ab", 2));
    ASSERT_EQ(ReadResult(out, 0), 0u);
    // A length of 0 goes out as Le 00, which in a short APDU stands for 256, hence the 2 + 256
    // bytes expected below.
    EXPECT_EQ(commands().back(), hex("00 C0 00 00 00"));
    EXPECT_EQ(out.size, 2u + 256u);
}

TEST_F(ClearcrdPrimitives, SelectOfAMissingFileWarnsWithTheAnswerAndStillSucceeds) {
    connect(WorkerCard::ip10);
    // This card has no file 4402, yet the call returns 0. The 6A82 appears only in the printed
    // warning, so a caller cannot learn from the return code that the file is missing.
    EXPECT_EQ(do_select(0x4402), 0u);
    EXPECT_EQ(output(), "Warnings select didn't return 90 00, 6A82\n");
}

TEST_F(ClearcrdPrimitives, PublicModulusIsZeroThenTheModulusAtBothSizes) {
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        // Each key size gets a new fake and a new card, so nothing from the 1024-bit round carries
        // over into the 2048-bit one.
        fake_ = std::make_shared<cardsim::FakeWinscard>();
        use_winscard(fake_);
        connect(WorkerCard::ip9, bits);
        Bytes modulus, exponent;
        ASSERT_TRUE(card_->factory_key(2)->public_numbers(modulus, exponent));
        // The expected answer has a 00 in front of the modulus. That byte must not count towards
        // the key length, which is checked below as exactly 1024 or 2048.
        modulus.insert(modulus.begin(), 0x00);
        ASSERT_EQ(do_select(0x5016), 0u);
        Buffer out;
        ASSERT_EQ(do_get_public_mod(out, 0x4B02), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(bytes(out), modulus);
        std::uint32_t bits_read = 0;
        EXPECT_EQ(do_get_keylen(bits_read), 0u);
        EXPECT_EQ(bits_read, std::uint32_t(bits));
        (void)fake_->disconnect(session().card, SCARD_LEAVE_CARD);
        (void)fake_->release_context(session().context);
        // These handles were issued by this round's fake and are already released. Zeroing them
        // keeps TearDown from releasing them a second time.
        session().card = session().context = 0;
    }
}

TEST_F(ClearcrdPrimitives, FreeSpaceRecordsReadBackAndLoseThoseOfAPath) {
    connect(WorkerCard::ip9);
    Buffer image;
    ASSERT_EQ(unused_space_image(IP9, image), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(WriteCardFile(0x5033, image), 0u);
    UnusedSpaceList list;
    ASSERT_EQ(ReadUnusedSpaceFile(0x5033, list, 2816), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(list.size(), 8u);
    const Bytes gone = hex("3F00 5B01");
    // Matches on the whole path. The record of 3F00 5B01 goes, and the comparison below shows that
    // the other seven keep their order.
    RemoveUnusedSpaceByPath(list, gone);
    ASSERT_EQ(list.size(), 7u);
    const Bytes order[] = {hex("3F00433F"), hex("3F00433E"),     hex("3F005B02"),    hex("3F005B03"),
                           hex("3F005B04"), hex("3F0050165B05"), hex("3F0050165B06")};
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(bytes(list[i]->m_path.m_path.contents()), order[i]) << i;
    // Seven records now go over an image that held eight. The FF FF behind them marks the end, so
    // the second read stops there and finds seven.
    ASSERT_EQ(WriteUnusedSpaceFile(0x5033, list), 0u);
    // The seven records, then FF FF.
    UnusedSpaceList again;
    ASSERT_EQ(ReadUnusedSpaceFile(0x5033, again, 2816), 0u);
    EXPECT_EQ(again.size(), 7u);
    const Bytes file = card_->file({0x5033});
    const Bytes written = leading_sequences(file);
    EXPECT_EQ(file[written.size()], 0xFF);
    EXPECT_EQ(file[written.size() + 1], 0xFF);
    EXPECT_EQ(asn1parse(written, root_.path(), "seven"), "");
}

TEST_F(ClearcrdPrimitives, FreeSpaceRecordsOfAKeyNumberAreRemovedByIndex) {
    connect(WorkerCard::ip10);
    Buffer image;
    ASSERT_EQ(unused_space_image(IP10, image), 0u);
    ASSERT_EQ(WriteCardFile(0x5033, image), 0u);
    UnusedSpaceList list;
    ASSERT_EQ(ReadUnusedSpaceFile(0x5033, list, 3072), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(list.size(), 17u);
    // One record carries index 4, so 17 becomes 16. Index 0 is shared by the two file records and
    // removing it takes both, which leaves 14.
    RemoveUnusedSpaceByIndex(list, 4);
    EXPECT_EQ(list.size(), 16u);
    // The index of the two file records is 0 as well.
    RemoveUnusedSpaceByIndex(list, 0);
    EXPECT_EQ(list.size(), 14u);
}

TEST_F(ClearcrdPrimitives, DirectoryWithThreeEntriesGivesTheFirstAndTheLast) {
    connect(WorkerCard::ip9);
    const Bytes a(20, 0xAA), b(20, 0xBB);
    // All three inside the 250 bytes read: the third with its key attributes only.
    const Bytes third = tlv(0x30, concat({{0x30, 0x00}, tlv(0x30, concat({{0x04, 0x01, 0x07}, kUsageSignature}))}));
    const Bytes three = concat({ip9_prkdf_entries(a, b), third});
    // A directory longer than the part that is read would cut the third entry, and the test would
    // then fail for another reason than the one it checks.
    ASSERT_LE(three.size(), 250u);
    card_->set_file({0x4402}, padded(three, 544, 0xFF));
    PKCS15PrivateKeyType first, second;
    ASSERT_EQ(DecodePrivateKeyFile(0x4402, first, second), 0u) << VeskGetErrorDesc();
    auto id_of = [](PKCS15PrivateKeyType &e) { return bytes(e.m_privateRSAKey.m_classAttributes.m_id.contents()); };
    // Three entries go in but there are only two outputs: the first entry gives 45, and the second
    // output ends up with the last entry, 07, not the middle one.
    EXPECT_EQ(id_of(first), Bytes{0x45});
    EXPECT_EQ(id_of(second), Bytes{0x07});
}

TEST_F(ClearcrdPrimitives, BrokenDirectoryEntryFailsToDecode) {
    connect(WorkerCard::ip9);
    // With the FF padding behind it, the five-byte SEQUENCE holds 02 01 FF FF FF: an INTEGER and
    // two stray bytes where a private key entry belongs.
    card_->set_file({0x4402}, padded(hex("30 05 02 01"), 544, 0xFF));
    PKCS15PrivateKeyType first, second;
    EXPECT_EQ(DecodePrivateKeyFile(0x4402, first, second), 1u);
}

// value is compared only when rc is 0. Otherwise text has to occur somewhere in the error
// description, which may say more.
struct TlvCase {
    const char *list;
    std::uint32_t tag;
    std::uint32_t rc;
    const char *value;
    const char *text;
};

TEST(ClearcrdTlv, FindsTopLevelElementsAndRefusesCutLists) {
    // 7F has its low five bits set, so the tag goes on into a second byte. Lengths may take one or
    // two extra bytes (81, 82); 83 is refused. A tag that is absent gives 0 and an empty value,
    // but a cut element is an error even when another tag is being looked for.
    const TlvCase cases[] = {
        {"7F 49 05 82 03 01 00 01", 0x7F49, 0, "82 03 01 00 01", ""},
        {"7F 49 05 82 03 01 00 01", 0x81, 0, "", ""},
        {"", 0x81, 0, "", ""},
        {"81 02 AA BB 87 81 03 01 02 03", 0x87, 0, "01 02 03", ""},
        {"8E 82 00 02 CC DD", 0x8E, 0, "CC DD", ""},
        {"81 81", 0x87, E_DATA_ERROR, "", "Out of data decoding TLV length"},
        {"81", 0x87, E_DATA_ERROR, "", "Out of data decoding TLV length"},
        {"7F", 0x7F49, E_DATA_ERROR, "", "Out of data decoding long tag"},
        {"81 05 01 02", 0x81, E_DATA_ERROR, "", "Out of data decoding TLV value"},
        {"81 83 00 00 01 00", 0x81, E_DATA_ERROR, "", "Bad TLV length"},
    };
    for (const TlvCase &c : cases) {
        SCOPED_TRACE(c.list);
        // Filled with "x" before the call, so the not-found cases show that the old content is
        // cleared.
        Buffer value;
        (void)value.assign("x", 1);
        EXPECT_EQ(find_tlv(buf(hex(c.list)), c.tag, value), c.rc);
        if (c.rc == 0)
            EXPECT_EQ(bytes(value), hex(c.value));
        else
            EXPECT_NE(std::string(VeskGetErrorDesc()).find(c.text), std::string::npos) << VeskGetErrorDesc();
    }
}

TEST(ClearcrdTlv, OffsetIsThatOfTheTagByte) {
    std::uint32_t offset = 99;
    // 87 03 and its value take 5 bytes and 99 02 90 00 takes 4, so 8E starts at 9. The 8E is found
    // by stepping over whole elements.
    EXPECT_EQ(find_tlv_offset(buf(hex("87 03 01 02 03 99 02 90 00 8E 01 AA")), 0x8E, offset), 0u);
    EXPECT_EQ(offset, 9u);
    // Here a missing tag is an error, whereas find_tlv returns 0 with an empty value.
    EXPECT_EQ(find_tlv_offset(buf(hex("87 01 01")), 0x8E, offset), E_DATA_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Can't find TLV tag"), std::string::npos);
}

TEST(ClearcrdText, PcscCodesHaveTextsAndOthersAreUnknown) {
    // The unknown codes lie next to known ones: 30 has a text and 31 has none, 64 has none and 65
    // has one, 6F is the last and 70 is past the end. A table shifted by one would fail here.
    struct Case {
        std::uint32_t code;
        const char *text;
    } cases[] = {
        {0x80100001u, "SCARD_F_INTERNAL_ERROR"},
        {0x80100002u, "The action was cancelled by a cancel request"},
        {0x8010000Cu, "The operation needs a card and there is none in the reader"},
        {0x8010002Fu, "A communication error with the card was detected.  Try the operation again"},
        {0x80100030u, "The key container does not exist on the card"},
        {0x80100065u, "The card's answer to reset does not suit the reader"},
        {0x80100069u, "The card was removed, so no more communication is possible"},
        {0x8010006Fu, "No PIN was presented to the card"},
        {0, "Unknown PC/SC error"},
        {0x80100031u, "Unknown PC/SC error"},
        {0x80100064u, "Unknown PC/SC error"},
        {0x80100070u, "Unknown PC/SC error"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(scard_error_text(c.code), c.text) << std::hex << c.code;
    // Goes through the whole range, including the gap of codes without a text, which are skipped.
    // Only the last character is checked; full stops inside a text are allowed.
    for (std::uint32_t code = 0x80100002u; code <= 0x8010006Fu; ++code) {
        const std::string text = scard_error_text(code);
        if (text == "Unknown PC/SC error") continue;
        EXPECT_NE(text.back(), '.') << std::hex << code;
    }
}

TEST(ClearcrdText, HexTextIsUpperCasePairs) {
    // 00 and 6A show that a zero byte keeps both its digits and that letters come out in upper
    // case.
    const std::uint8_t b[] = {0x00, 0x6A, 0x82, 0xFF};
    EXPECT_EQ(hex_text(b, sizeof b), "006A82FF");
    EXPECT_EQ(hex_text(b, 0), "");
}

} // namespace
} // namespace vesk::clearcrd_test
