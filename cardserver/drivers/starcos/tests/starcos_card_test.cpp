// The StarCOS driver against the simulator's starcos model through a
// simulator reader (byte-exact APDUs, keys and signatures checked with
// openssl), and against scripted cards for the status words and the odd
// answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <functional>

#include "cardserver/drivers/starcos/starcos_card.h"
#include "testing/cardsim/driver_rig.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using cardsim::Bytes;
using cardsim::buffer;
using cardsim::commands;
using cardsim::from_hex;
using cardsim::text_buffer;
using cardsim::to_hex;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// Every card made by open_scripted answers reset with this string; ConstantAnswers passes a
// different one where the outcome depends on it.
constexpr const char* kAtr = "3BBB1800C01031FE4580670412B003030000";
constexpr const char* kAid = "A000000063504B43532D3135";

// Tests compare only the end of this text, so whatever stands in front of the driver's own message
// does not matter to them.
std::string error_text() { return VeskGetErrorDesc(); }

// Looks only among the direct children of the master file. Without a 5015 there it returns the
// master file itself, so a caller gets a usable node in either case and add_ef then puts its file
// at the root.
cardsim::FileNode& app_of(cardsim::KeyCardModel& m) {
    for (auto& n : m.files().mf().children)
        if (n->fid == 0x5015) return *n;
    return m.files().mf();
}

class StarcosTest : public vesk::testing::RootedTest {
protected:
    // Each call builds a new model, reader and driver, so counters and cached values from an
    // earlier part of a test are gone. The log is cleared last, which leaves only the commands the
    // test itself causes. An ASSERT failing here returns from open alone; the calling test goes
    // on.
    void open() {
        model_ = cardsim::make_starcos_model(cardsim::model_options(1024));
        ASSERT_TRUE(model_);
        reader_ = cardsim::sim_reader(model_);
        ASSERT_EQ(StarcosCardCreate(reader_.get(), device_.put()), 0u) << error_text();
        model_->log().clear();
    }
    // The returned reference is good only while reader_ holds this card: the next open or
    // open_scripted replaces the reader, so take a new reference then. EXPECT is used because
    // ASSERT cannot return from a function with a result.
    cardsim::ScriptedCard& open_scripted() {
        auto card = std::make_shared<cardsim::ScriptedCard>(from_hex(kAtr));
        auto& ref = *card;
        reader_ = cardsim::sim_reader(card);
        EXPECT_EQ(StarcosCardCreate(reader_.get(), device_.put()), 0u) << error_text();
        return ref;
    }
    // Takes whole paths as hex, two bytes for each identifier, and sends them in the path mode;
    // key numbers go through select_file_cmd directly.
    std::uint32_t select(const char* hex) { return device_->select_file_cmd(buffer(from_hex(hex)), kSelectPath); }

    std::shared_ptr<cardsim::KeyCardModel> model_;
    sComMember<cardsim::SimReaderDevice> reader_;
    sComMember<ICardCardDevice> device_;
};

TEST_F(StarcosTest, SelectionIsOneApduPerIdentifierAndFetchesTheParameters) {
    auto& card = open_scripted();
    // One answer for each of the three identifiers. 90 00 announces no waiting data, so no GET
    // RESPONSE follows.
    card.answers({"9000", "9000", "9000"});
    ASSERT_EQ(select("3F0050154401"), 0u);
    // P1 changes along this path: 00 for 3F00, 01 for the directory 5015 and 02 for the file 4401.
    // The closing 00 is the expected length.
    EXPECT_THAT(commands(card), ElementsAre("00A40004023F0000", "00A4010002501500", "00A4020402440100"));
    card.log().clear();
    // 61 1C announces 28 waiting bytes, so GET RESPONSE must ask for exactly 1C. The 56 hex digits
    // are those 28 bytes, followed by the status word.
    card.answers({"611C", std::string(56, 'A').append("9000").c_str()});
    ASSERT_EQ(select("4401"), 0u);
    EXPECT_THAT(commands(card), ElementsAre("00A4020402440100", "00C000001C"));
    card.log().clear();
    // Three bytes are one and a half identifiers. The whole path is refused up front, before even
    // its valid 3F00 is sent, as the empty log below proves.
    EXPECT_EQ(select("3F0050"), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The FID is odd"));
    EXPECT_EQ(device_->select_file_cmd(Buffer{}, kSelectPath), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The FID is invalid"));
    EXPECT_THAT(commands(card), IsEmpty());
    // A rejected GET RESPONSE leaves no file selected.
    card.answers({"6110", "6A86"});
    EXPECT_EQ(select("4401"), E_CARD_ERROR);
    CardFileInfo info;
    EXPECT_EQ(device_->stat(info), E_NOT_SUPPORTED);
    EXPECT_THAT(error_text(), EndsWith("File must be selected"));

    open();
    ASSERT_EQ(select("3F0050155031"), 0u) << error_text();
    // Three selections but a single GET RESPONSE: only the parameters of the last file are
    // fetched, here 16 bytes, and stat then works from them without another command.
    EXPECT_THAT(commands(*model_), ElementsAre("00A40004023F0000", "00A4010002501500", "00A4020402503100",
                                               "00C0000010"));
    ASSERT_EQ(device_->stat(info), 0u);
    EXPECT_EQ(info.type, 4);
    EXPECT_EQ(info.size, 32);
    EXPECT_EQ(to_hex(info.file_id), "5031");
}

// Covers three sources of stat's answer: no selection at all, a template received with the
// selection, and a template kept across SELECT AID.
TEST_F(StarcosTest, StatReadsTheFileControlParameters) {
    auto& card = open_scripted();
    CardFileInfo info;
    // On a new driver stat is an error, whereas after SELECT AID alone it returns 1. Callers have
    // to tell these two results apart.
    EXPECT_EQ(device_->stat(info), E_NOT_SUPPORTED);
    card.answer("9000");
    ASSERT_EQ(device_->select_aid_cmd(buffer(from_hex(kAid))), 0u);
    EXPECT_EQ(device_->stat(info), 1u); // nothing selected yet: no template
    // The first row reads as 62, length 0B, then 82 with 12, 83 with 4401 and 80 with 0040: type
    // 5, size 64. A result of 1 means the description is incomplete, yet what was found is still
    // filled in: the row without tag 83 gives 1 together with type 4 and size 16. An outer tag of
    // 6F instead of 62 yields nothing.
    struct Case {
        const char* fcp;
        std::uint32_t rc;
        int type, size;
    } cases[] = {
        {"620B820112830244018002004 0", 0, 5, 64},
        {"620B820104830244018002010 0", 0, 6, 256},
        {"620B820114830244018002000 1", 0, 6, 1},
        {"620B820111830244018002000 2", 0, 4, 2},
        {"6207820138830244 01", 1, 0, 0}, // a directory has no size
        {"6207830244018002 0010", 1, 0, 0},
        {"6207820111800200 10", 1, 4, 16},
        {"6F0B820111830244018002000 2", 1, 0, 0},
    };
    for (const auto& c : cases) {
        card.answer(std::string(c.fcp) + "9000");
        ASSERT_EQ(select("4401"), 0u);
        // A new structure for every row, so that type and size from the row before cannot pass for
        // this row's result.
        CardFileInfo i;
        EXPECT_EQ(device_->stat(i), c.rc) << c.fcp;
        EXPECT_EQ(i.type, c.type) << c.fcp;
        EXPECT_EQ(i.size, c.size) << c.fcp;
        // The identifier and the second size are compared only where the template was complete;
        // the rows with result 1 promise neither.
        if (!c.rc) {
            EXPECT_EQ(i.size2, c.size);
            EXPECT_EQ(to_hex(i.file_id), "4401");
        }
    }
    // After SELECT AID stat still describes the file selected before it.
    card.answers({"620B8201128302440180020040 9000", "9000"});
    ASSERT_EQ(select("4401"), 0u);
    ASSERT_EQ(device_->select_aid_cmd(buffer(from_hex(kAid))), 0u);
    ASSERT_EQ(device_->stat(info), 0u);
    EXPECT_EQ(info.type, 5);
}

TEST_F(StarcosTest, WritesChooseTheInstructionByTheFileType) {
    open();
    // 4E01 is a record file in the model, so the write below becomes APPEND RECORD (E2) and the
    // offset does not appear in the command.
    ASSERT_EQ(select("3F0050154E01"), 0u);
    model_->log().clear();
    ASSERT_EQ(device_->write_cmd(0, buffer({1, 2, 3})), 0u) << error_text();
    EXPECT_THAT(commands(*model_), ElementsAre("00E2000003010203"));
    auto& card = open_scripted();
    // The first two answers serve the selection and its GET RESPONSE, whose descriptor 11 makes
    // the file transparent. The other three are used by the two halves of the long write and by
    // the erase.
    card.answers({"6110", "620B8201118302440180020100 9000", "9000", "9000", "9000"});
    ASSERT_EQ(select("4401"), 0u);
    card.log().clear();
    ASSERT_EQ(device_->write_cmd(0, buffer(Bytes(200, 0x55))), 0u);
    auto log = commands(card);
    ASSERT_EQ(log.size(), 2u);
    // 200 bytes are split as 160 at offset 0000 and 40 at offset 00A0. Lengths A0 and 28 are those
    // counts in hex, and 320 and 80 digits are their data.
    EXPECT_EQ(log[0], "00D60000A0" + std::string(320, '5'));
    EXPECT_EQ(log[1], "00D600A028" + std::string(80, '5'));
    card.log().clear();
    // Erasing is an ordinary update with zeros: offset 10 becomes 000A and three zero bytes
    // follow. A length of zero leaves nothing to write and is refused with the text used for empty
    // write data.
    ASSERT_EQ(device_->erase_cmd(10, 3), 0u);
    EXPECT_THAT(commands(card), ElementsAre("00D6000A03000000"));
    EXPECT_EQ(device_->erase_cmd(10, 0), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The data to be writen on the card is invaild!\n"));
}

TEST_F(StarcosTest, ReadsGoInChunksOf160AcceptTheEndOfFileAndStopOnNoData) {
    auto& card = open_scripted();
    // 62 82 means the file ended early, and the two bytes that came with it are still a good
    // result. The second answer reports success but carries no bytes; that is an error, so a read
    // that makes no progress comes to an end.
    card.answers({"01026282", "9000"});
    Buffer out;
    ASSERT_EQ(device_->read_cmd(0, 2, out), 0u) << error_text();
    EXPECT_EQ(to_hex(out), "0102");
    EXPECT_EQ(device_->read_cmd(0, 2, out), E_CARD_ERROR); // success without data
    EXPECT_THAT(commands(card), ElementsAre("00B0000002", "00B0000002"));
    open();
    Bytes content(200);
    // Every byte equals its own index, and 200 values fit in one byte without repeating. Swapped,
    // repeated or shifted chunks would therefore show in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
    model_->files().add_ef(app_of(*model_), 0x4401, content);
    ASSERT_EQ(select("3F0050154401"), 0u);
    model_->log().clear();
    ASSERT_EQ(device_->read_cmd(0, 200, out), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.end()), content);
    // The second command starts at 00A0, where the first one ended, and asks only for the
    // remaining 40 bytes (28).
    EXPECT_THAT(commands(*model_), ElementsAre("00B00000A0", "00B000A028"));
}

TEST_F(StarcosTest, PinCommandsCountersAndArguments) {
    auto& card = open_scripted();
    // The answers alternate between presenting the PIN and querying it: 63 C2 leaves two tries for
    // both calls, 69 83 means blocked for both.
    card.answers({"63C2", "63C2", "6983", "6983"});
    EXPECT_EQ(device_->verify_pin_cmd(2, text_buffer("1234")), E_CARD_WRONG_SIGNPIN);
    EXPECT_THAT(error_text(), EndsWith("Wrong sign PIN"));
    std::uint16_t tries = 0;
    // Every query asks the card: what it says, never a count kept.
    ASSERT_EQ(device_->get_pin_status_cmd(2, tries), 0u);
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(device_->verify_pin_cmd(2, text_buffer("1234")), E_CARD_SIGNPIN_BLOCKED);
    ASSERT_EQ(device_->get_pin_status_cmd(2, tries), 0u);
    EXPECT_EQ(tries, 0u);
    // PIN reference 2 is sent as 82, and "1234" is filled with zero bytes to eight. The query is
    // the bare four-byte header, which presents no PIN.
    EXPECT_THAT(commands(card), ElementsAre("00200082083132333400000000", "00200082",
                                            "00200082083132333400000000", "00200082"));
    // 90 00 to the query: the PIN is verified, its count full.
    card.log().clear();
    card.answers({"9000", "63C1"});
    ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 3u);
    ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 1u);
    // Reference 3 has no counter to ask for: the result is FFFF, and the log below holds only the
    // two queries for PIN 1.
    ASSERT_EQ(device_->get_pin_status_cmd(3, tries), 0u);
    EXPECT_EQ(tries, 0xFFFFu);
    EXPECT_THAT(commands(card), ElementsAre("00200081", "00200081"));

    // The command rows show how references are sent: 1 and 2 become 81 and 82, but 3 stays 03.
    // Changing and unblocking both put two eight-byte fields after length 10, the old PIN or
    // unblocking code first and the new PIN second.
    struct Case {
        const char* what;
        std::function<std::uint32_t(ICardCardDevice*)> call;
        std::uint32_t rc;
        const char* apdu_or_text; // the APDU when the card answered 90 00, else the refusal
    } cases[] = {
        {"verify 3", [](ICardCardDevice* d) { return d->verify_pin_cmd(3, text_buffer("1")); }, 0,
         "00200003083100000000000000"},
        {"change 1", [](ICardCardDevice* d) { return d->change_pin_cmd(1, text_buffer("1"), text_buffer("2")); }, 0,
         "002400811031000000000000003200000000000000"},
        {"unblock 2", [](ICardCardDevice* d) { return d->unblock_cmd(2, text_buffer("1"), text_buffer("2")); }, 0,
         "002C408210310000000000000032000000000000 00"},
        {"empty pin", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, Buffer{}); }, E_DATA_ERROR,
         "The pincode value is invalid (empty/uninititated data)"},
        {"ref 4", [](ICardCardDevice* d) { return d->verify_pin_cmd(4, text_buffer("1")); }, E_NOT_SUPPORTED,
         "Invalid pinref"},
        {"long pin", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, text_buffer("123456789")); }, E_INTERNAL,
         "Bad param pin"},
        {"change 3", [](ICardCardDevice* d) { return d->change_pin_cmd(3, text_buffer("1"), text_buffer("2")); },
         E_NOT_SUPPORTED, "Invalid pinref"},
        {"empty old", [](ICardCardDevice* d) { return d->change_pin_cmd(1, Buffer{}, text_buffer("2")); },
         E_DATA_ERROR, "Invalid oldpin"},
        {"empty new", [](ICardCardDevice* d) { return d->unblock_cmd(1, text_buffer("1"), Buffer{}); }, E_DATA_ERROR,
         "Invalid newpin"},
        {"long code", [](ICardCardDevice* d) { return d->unblock_cmd(1, text_buffer("123456789"), text_buffer("2")); },
         E_INTERNAL, "Bad param oldpin"},
    };
    for (const auto& c : cases) {
        auto& s = open_scripted();
        // An answer is queued for the refusal rows too, so a command sent by mistake would succeed
        // and be caught by its return code as well as by the log.
        s.answer("9000");
        EXPECT_EQ(c.call(device_.get()), c.rc) << c.what;
        // Refusals must come before anything is sent. A nine-character PIN does not fit the
        // eight-byte field, and catching it here costs the holder no try.
        if (c.rc) {
            EXPECT_THAT(commands(s), IsEmpty()) << c.what;
            EXPECT_THAT(error_text(), EndsWith(c.apdu_or_text)) << c.what;
        } else {
            // Blanks in the table's hex are dropped before comparing, because the logged commands
            // contain none.
            std::string want;
            for (const char* p = c.apdu_or_text; *p; ++p)
                if (*p != ' ') want += *p;
            EXPECT_THAT(commands(s), ElementsAre(want)) << c.what;
        }
    }
}

TEST_F(StarcosTest, UnblockingTriesAreCountedByTheDriver) {
    open();
    std::uint16_t tries = 0;
    // A new driver starts at 10 without having seen an unblocking answer. One wrong code brings
    // that to 9, and PIN 2 reports the same 9.
    ASSERT_EQ(device_->pin_unblock_attempt_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 10u);
    EXPECT_EQ(device_->unblock_cmd(1, text_buffer("00000000"), text_buffer("1111")), E_CARD_WRONG_AUTHPIN);
    ASSERT_EQ(device_->pin_unblock_attempt_cmd(2, tries), 0u); // one counter for both
    EXPECT_EQ(tries, 9u);
    ASSERT_EQ(device_->pin_unblock_attempt_cmd(3, tries), 0u);
    EXPECT_EQ(tries, 0xFFFFu);
    // The right code sets the new PIN and restores its full count of three; verifying with 1111
    // confirms that the new value was stored.
    ASSERT_EQ(device_->unblock_cmd(1, text_buffer("12345678"), text_buffer("1111")), 0u);
    ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 3u);
    ASSERT_EQ(device_->verify_pin_cmd(1, text_buffer("1111")), 0u);

    auto& card = open_scripted();
    // Two answers for the unblocking attempts and one for the first card_status. Reading the
    // unblocking counter sends nothing, so it does not use up the script.
    card.answers({"63C9", "6983", "9000"});
    EXPECT_EQ(device_->unblock_cmd(1, text_buffer("1"), text_buffer("2")), E_CARD_WRONG_AUTHPIN);
    ASSERT_EQ(device_->pin_unblock_attempt_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 9u);
    // 69 83 sets the counter straight to zero from 9, without counting down, and that zero is what
    // card_status sees as 5 below.
    EXPECT_EQ(device_->unblock_cmd(1, text_buffer("1"), text_buffer("2")), E_CARD_AUTHPIN_BLOCKED);
    ASSERT_EQ(device_->pin_unblock_attempt_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 0u);
    std::uint32_t status = 0;
    ASSERT_EQ(device_->card_status(status), 0u);
    EXPECT_EQ(status, 5u);
    ASSERT_EQ(device_->card_status(status), 0u); // the application cannot be selected: 1
    EXPECT_EQ(status, 1u);
}

// All rows go through write_cmd, so the table holds for a command that presents no PIN. PIN status
// words are then reported as the auth PIN's, and 62 82, which a read accepts, is an error here.
TEST_F(StarcosTest, StatusWordTable) {
    struct Case {
        const char* answer;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {"9000", 0, nullptr},
        {"6110", 0, nullptr},
        {"6282", E_CARD_ERROR, "SW1 status word is SW1_WARNING_MEMORY_UNCHANGED and SW2 is not SW2_END_OF_FILE or "
                               "READ_FILE_CMD "},
        {"6300", E_CARD_WRONG_AUTHPIN, "Wrong auth PIN"},
        {"63C1", E_CARD_WRONG_AUTHPIN, "Wrong auth PIN"},
        {"6983", E_CARD_AUTHPIN_BLOCKED, "Auth PIN blocked"},
        {"6A82", kCardFileMissing, ""},
        {"6A83", kCardFileMissing, ""},
        {"6A84", E_CARD_ERROR, ""},
        {"6982", E_CARD_ERROR, "Card error: SW1=69 SW2=82 Authentications operation has ended with failure. Invalid "
                               "or no key presented Access condition not satisfied due to an invalid key / CHV key, "
                               "or because no key / CHV key was presented."},
        {"6D00", E_CARD_ERROR, "Card error: SW1=6D SW2=00 The instruction code INS of the card command (APDU) is "
                               "wrong."},
        {"6B00", E_CARD_ERROR, "SW2=00 Lc (data length) parameter in the command is wrong. Proper length should be "
                               "equal to SW2."},
        {"6D01", E_CARD_ERROR, "Card error: SW1=6D SW2=01 Unknown error description!"},
        {"6A88", E_CARD_ERROR, "Card error: SW1=6A SW2=88 Unknown error description!"},
        {"9840", E_CARD_ERROR, "Card error: SW1=98 SW2=40 Unknown error description!"},
        {"90", E_CARD_ERROR, "The card reponse is 1 bytes. It should be at least 2"},
    };
    auto& card = open_scripted();
    // One driver serves all rows in turn, so an error from one answer must not affect the verdict
    // on the next. A null text means that the row does not check the message.
    for (const auto& c : cases) {
        card.answer(c.answer);
        EXPECT_EQ(device_->write_cmd(0, buffer({0x01})), c.rc) << c.answer;
        if (c.text) {
            EXPECT_THAT(error_text(), EndsWith(c.text)) << c.answer;
        }
    }
}

// Runs the order a key operation needs: directory, PIN, key file, key number, then the operation.
// The first failure skips the remaining steps and is left in rc. Key must be 1 or 2 and doubles as
// the PIN reference.
std::vector<std::string> sign_with(ICardCardDevice* device, cardsim::KeyCardModel& model, int key, const Bytes& block,
                                   Buffer& sig, std::uint32_t& rc, bool sign = true) {
    rc = device->select_file_cmd(buffer(from_hex("3F005015")), kSelectPath);
    if (!rc) rc = device->verify_pin_cmd(static_cast<std::uint32_t>(key), text_buffer(key == 1 ? "1234" : "123456"));
    if (!rc) rc = device->select_file_cmd(buffer(from_hex(key == 1 ? "4B01" : "4B02")), kSelectPath);
    // Cleared here so that the returned log begins after the file selections. Choosing the key
    // number sends nothing, which leaves just the commands of the operation.
    model.log().clear();
    if (!rc) rc = device->select_file_cmd(buffer({cardsim::kStarcosKeyNumbers[key - 1]}), kSelectKeyNumber);
    if (!rc) rc = sign ? device->rsa_sign_cmd(buffer(block), sig) : device->rsa_unwrap_cmd(buffer(block), sig);
    return commands(model);
}

TEST_F(StarcosTest, SignaturesAreTwoApdusAndVerify) {
    open();
    for (int key : {1, 2}) {
        Bytes digest(32);
        // Hashing the key's own number gives each round a different digest, so a result left from
        // the first key could not pass for the second.
        SHA256(reinterpret_cast<const unsigned char*>(&key), sizeof key, digest.data());
        const Bytes block = cardsim::type1_block(128, digest);
        Buffer sig;
        std::uint32_t rc = 0;
        const auto log = sign_with(device_.get(), *model_, key, block, sig, rc);
        ASSERT_EQ(rc, 0u) << error_text();
        // Applying the public key to the signature must give back the entire 128-byte block,
        // padding included, not only the digest.
        EXPECT_EQ(cardsim::public_raw(*model_->key(key), Bytes(sig.begin(), sig.end())), block);
        const std::string k = key == 1 ? "01" : "02";
        // The first command's template is seven bytes: 84 01 with the key number and 89 02 11 30.
        // In the second, length 81 is 129: one leading 00 and then the 128-byte block. The block
        // itself starts with 00, which is why two zeros are written out and its first byte is cut
        // off.
        EXPECT_THAT(log, ElementsAre("002241B807840" "1" + k + "89021130", "002A8086810000" + to_hex(block).substr(2) + "80"));
        const Bytes message = from_hex("0A0B0C0D");
        Buffer plain;
        (void)sign_with(device_.get(), *model_, key, cardsim::encrypt_to(*model_->key(key), message), plain, rc, false);
        ASSERT_EQ(rc, 0u) << error_text();
        // The deciphered block begins 00 02, and the driver drops leading zeros, so 02 comes
        // first. The message is therefore looked up from the end, not at a fixed offset.
        EXPECT_EQ(plain.data[0], 0x02);
        EXPECT_EQ(Bytes(plain.end() - 4, plain.end()), message);
    }
}

TEST_F(StarcosTest, KeyOperationInputsAndAnswers) {
    auto& card = open_scripted();
    // A key number is only remembered: no command goes out now, and the 03 turns up later in the
    // template as 84 01 03.
    ASSERT_EQ(device_->select_file_cmd(buffer({0x03}), kSelectKeyNumber), 0u);
    EXPECT_THAT(commands(card), IsEmpty());
    card.answers({"9000", "00005A01029000"});
    // 100 bytes are shorter than the 128-byte operand, so 28 zero bytes (56 digits) go in front of
    // them, after the leading 00 of the data field.
    const Bytes input(100, 0x33);
    Buffer out;
    ASSERT_EQ(device_->rsa_sign_cmd(buffer(input), out), 0u) << error_text();
    EXPECT_THAT(commands(card), ElementsAre("002241B807840103" "89021130",
                                            "002A80868100" + std::string(56, '0') + to_hex(input) + "80"));
    // The card's answer 00 00 5A 01 02 comes back as three bytes, so callers cannot rely on a
    // fixed result length.
    EXPECT_EQ(to_hex(out), "5A0102");
    card.log().clear();
    // 129 bytes exceed the operand by one. This and the empty input fail with different codes, but
    // neither reaches the card, not even with the key selection command.
    EXPECT_EQ(device_->rsa_sign_cmd(buffer(Bytes(129, 1)), out), E_INTERNAL);
    EXPECT_THAT(error_text(), EndsWith("Bad param input"));
    EXPECT_EQ(device_->rsa_unwrap_cmd(Buffer{}, out), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The input data is invalid"));
    EXPECT_THAT(commands(card), IsEmpty());
}

TEST_F(StarcosTest, PublicKeysAreDerThatOpensslReadsAndWritesTheSame) {
    open();
    for (int key : {1, 2}) {
        model_->log().clear();
        Buffer der;
        ASSERT_EQ(device_->get_public_key(static_cast<std::uint32_t>(key), buffer(from_hex("3F005015")), der), 0u)
            << error_text();
        // This comparison proves that the key is the right one. The next has openssl encode it
        // again and wants identical bytes, which also catches an encoding that a tolerant reader
        // would accept.
        EXPECT_EQ(cardsim::openssl_public_pem(der, root_.path()),
                  cardsim::model_public_pem(*model_->key(key), root_.path()))
            << "key " << key;
        EXPECT_EQ(cardsim::openssl_rsa_public_der(der, root_.path()), Bytes(der.begin(), der.end()));
        // The third command, after 3F00 and 5015, selects the public key file: 0E01 for key 1 and
        // 0E02 for key 2.
        EXPECT_EQ(commands(*model_)[2], key == 1 ? "00A4020402" "0E0100" : "00A4020402" "0E0200");
    }
}

TEST_F(StarcosTest, CardNumberFromTheSerialNumberFileAndNothingCachedOnFailure) {
    open();
    LibString number;
    ASSERT_EQ(device_->card_number(number.put()), 0u) << error_text();
    EXPECT_STREQ(number.get(), "0123456789ABCDEF");
    // From here on the log must stay empty: the second request is met from the number kept by the
    // first.
    model_->log().clear();
    ASSERT_EQ(device_->card_number(number.put()), 0u);
    EXPECT_THAT(commands(*model_), IsEmpty());

    auto& card = open_scripted();
    // Each failing request uses two answers. Four logged commands therefore prove that the second
    // call went to the card again and did not repeat a stored failure.
    card.answers({"9000", "6A82", "9000", "6A82"});
    EXPECT_EQ(device_->card_number(number.put()), kCardFileMissing);
    EXPECT_EQ(device_->card_number(number.put()), kCardFileMissing); // asked again, still no number
    EXPECT_EQ(card.log().count(), 4u);

    // A new driver is needed, since the earlier one already holds the number and would not read
    // the shortened file.
    open();
    for (auto& n : model_->files().mf().children)
        if (n->fid == 0x2F02) n->content.resize(12);
    EXPECT_EQ(device_->card_number(number.put()), E_CARD_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The length of serial number of this card is not 10"));
}

TEST_F(StarcosTest, LifeCycleFromFile4301AndPersonalisationText) {
    open();
    std::uint32_t state = 0;
    ASSERT_EQ(device_->card_life_cycle(state), 0u);
    EXPECT_EQ(state, 3u);
    // The file is changed beneath the same driver, and the state moves from 3 to 2, so the life
    // cycle is read anew on every call.
    for (auto& n : app_of(*model_).children)
        if (n->fid == 0x4301) n->content.assign(16, 0x00);
    ASSERT_EQ(device_->card_life_cycle(state), 0u);
    EXPECT_EQ(state, 2u);
    ASSERT_EQ(device_->card_status(state), 0u);
    EXPECT_EQ(state, 1u);

    Buffer text;
    // The missing file is not remembered either: once 2FFF is added, the same driver finds it.
    EXPECT_EQ(device_->read_nadrix_file(text), kCardFileMissing);
    model_->files().add_ef(model_->files().mf(), 0x2FFF, {0xAB, 0x01});
    (void)VeskReportError(1234, "before");
    // The result is 1 and not 0 when there is text. The bytes AB 01 are returned as the four
    // characters "AB01".
    EXPECT_EQ(device_->read_nadrix_file(text), 1u);
    EXPECT_EQ(std::string(text.begin(), text.end()), "AB01");
    model_->log().clear();
    EXPECT_EQ(device_->read_nadrix_file(text), 1u);
    EXPECT_EQ(std::string(text.begin(), text.end()), "AB01");
    EXPECT_THAT(commands(*model_), IsEmpty());
    // Neither successful call touched the error reported before them, so a result of 1 must not be
    // taken for a new error.
    EXPECT_THAT(error_text(), EndsWith("before"));

    auto& card = open_scripted();
    card.answer("6A82");
    // A missing file is itself an answer here: the call succeeds and gives state 1.
    ASSERT_EQ(device_->card_life_cycle(state), 0u);
    EXPECT_EQ(state, 1u);
}

TEST_F(StarcosTest, CreateAndDeleteFiles) {
    // The first row's template is 80 with the size, 82 with the descriptor, 83 with the identifier
    // and 8A 01 05: 4 + 3 + 4 + 3 = 14 bytes (0E), 16 with its header (10). A directory has P1 38
    // and no size, kind 5 puts its size under tag 85, and kind 6 takes a descriptor for 0015 that
    // differs from the one for 4404.
    struct Case {
        std::int32_t kind;
        const char* id;
        std::uint16_t size;
        const char* apdu;
    } cases[] = {
        {4, "4401", 0x100, "00E0000010620E80020100820111830244018A0105"},
        {0, "4402", 0, "00E038000C620A8201388302 44028A0105"},
        {5, "4403", 0x40, "00E0000011620F820212418302440385020040 8A0105"},
        {6, "0015", 0, "00E000000D620B8202044183020015 8A0105"},
        {6, "4404", 0, "00E000000D620B8202144183024404 8A0105"},
    };
    for (const auto& c : cases) {
        auto& card = open_scripted();
        card.answer("9000");
        CardFileCreateInfo info;
        info.kind = c.kind;
        (void)info.file_id.assign(from_hex(c.id).data(), 2);
        info.size = c.size;
        ASSERT_EQ(device_->create_file_cmd(0, info), 0u) << c.kind;
        std::string want;
        for (const char* p = c.apdu; *p; ++p)
            if (*p != ' ') want += *p;
        EXPECT_THAT(commands(card), ElementsAre(want)) << c.kind;
    }
    auto& card = open_scripted();
    CardFileCreateInfo info;
    info.kind = 1;
    (void)info.file_id.assign(from_hex("4401").data(), 2);
    EXPECT_EQ(device_->create_file_cmd(0, info), E_NOT_SUPPORTED);
    EXPECT_THAT(error_text(), EndsWith("Unsupported file type"));
    EXPECT_EQ(device_->delete_file_cmd(Buffer{}), E_DATA_ERROR);
    EXPECT_THAT(commands(card), IsEmpty());

    // On the model: create, write, delete, and the file is gone.
    open();
    ASSERT_EQ(select("3F005015"), 0u);
    // The structure still holds identifier 4401 from above; only the kind and the size are set
    // anew.
    info.kind = 4;
    info.size = 8;
    ASSERT_EQ(device_->verify_pin_cmd(1, text_buffer("1234")), 0u);
    ASSERT_EQ(device_->create_file_cmd(0, info), 0u) << error_text();
    ASSERT_EQ(select("4401"), 0u);
    ASSERT_EQ(device_->write_cmd(0, buffer({1, 2})), 0u);
    // Writing left 4401 selected. Going back to its directory lets the delete command name the
    // file from its parent.
    ASSERT_EQ(select("3F005015"), 0u);
    model_->log().clear();
    ASSERT_EQ(device_->delete_file_cmd(buffer(from_hex("4401"))), 0u) << error_text();
    EXPECT_THAT(commands(*model_), ElementsAre("00E40002024401"));
    EXPECT_EQ(select("4401"), kCardFileMissing);
}

TEST_F(StarcosTest, ConstantAnswers) {
    // The name needs the historical bytes, which the card table's answer
    // to reset cuts short: the reader's refusal is the result.
    open();
    EXPECT_THAT(commands(*model_), IsEmpty());
    LibString name;
    EXPECT_EQ(device_->card_name(name.put()), E_DATA_ERROR);
    {
        // This answer to reset is complete: 02 announces two historical bytes, and 41 42 are both
        // there, so the name can be given.
        auto reader = cardsim::sim_reader(std::make_shared<cardsim::ScriptedCard>(from_hex("3B024142")));
        sComMember<ICardCardDevice> device;
        ASSERT_EQ(StarcosCardCreate(reader.get(), device.put()), 0u);
        ASSERT_EQ(device->card_name(name.put()), 0u);
        EXPECT_STREQ(name.get(), "StarCOS");
    }
    std::uint32_t v = 0;
    ASSERT_EQ(device_->card_features(v), 0u);
    EXPECT_EQ(v, kFeatureTwoPins);
    ASSERT_EQ(device_->write_options(v), 0u);
    EXPECT_EQ(v, 3u);
    // Reports success without doing anything on the card; the empty log at the end of the test
    // covers this call too.
    EXPECT_EQ(device_->secure_erase_cmd(0, 1), 0u);
    Buffer out;
    EXPECT_EQ(device_->sym_encrypt_cmd(out, out), E_NOT_SUPPORTED);
    EXPECT_THAT(error_text(), EndsWith("Cryptoflex does not support sym crypt"));
    EXPECT_EQ(device_->secure_write_cmd(0, out), E_NOT_SUPPORTED);
    EXPECT_THAT(error_text(), EndsWith("The function secure_write_cmd is not supported by StarCOS carddriver!\n"));
    EXPECT_EQ(device_->issue_card(), E_NOT_SUPPORTED);
    EXPECT_THAT(commands(*model_), IsEmpty());
}

// The tries the driver gives for PIN 1, against the simulated card's own
// counter: after a right PIN, after two wrong ones and a right one, and once
// the PIN is blocked; asked twice, the same.
class PinTriesStarcos : public StarcosTest {};
TEST_F(PinTriesStarcos, FollowTheCardsOwnCounter) {
    struct Case {
        const char* what;
        std::vector<const char*> pins; // presented in order
    } cases[] = {
        {"after a right PIN", {"1234"}},
        {"after two wrong PINs and a right one", {"9999", "9999", "1234"}},
        {"on a blocked PIN", {"9999", "9999", "9999"}},
        {"before any PIN", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        // Results are ignored because the wrong PINs are meant to fail; only the count left behind
        // matters.
        for (const char* pin : c.pins) (void)device_->verify_pin_cmd(1, text_buffer(pin));
        // The second round shows that asking neither spends a try nor changes the next answer.
        for (int ask = 0; ask < 2; ++ask) {
            // Starts at a value no row expects, so a call that succeeds without setting the count
            // is noticed.
            std::uint16_t tries = 99;
            ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u) << error_text();
            EXPECT_EQ(tries, model_->pin(1)->tries_left());
        }
    }
}

} // namespace
} // namespace vesk
