// The Aventra MyEID driver against the simulator's myeid model through a
// simulator reader (byte-exact APDUs, PINs, keys checked with openssl), and
// against a scripted card for the status words and odd answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "cardserver/drivers/aventra/aventra_card.h"
#include "testing/cardsim/driver_rig.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using cardsim::Bytes;
using cardsim::buffer;
using cardsim::commands;
using cardsim::from_hex;
using cardsim::text_buffer;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// Answer to reset handed to the scripted cards. Creation reads the historical bytes out of it
// before the first command goes out, so it has to stay a well-formed one.
const Bytes kAtr = from_hex("3BF59600008131FE454D7945494414");

// Copies the description of the last error into a string that later driver calls cannot change
// under the assertion. Tests mostly compare its end, which leaves whatever stands in front of the
// message unpinned.
std::string error_text() { return VeskGetErrorDesc(); }

// Holds one driver, the reader beneath it and the card behind that. A test calls open() for a
// working card whose files, PIN counters and APDU log can be inspected through model_, or
// open_scripted() for a card that returns queued answers. Both clear the log after creation, so a
// log assertion sees just the commands the test itself caused.
class AventraTest : public vesk::testing::RootedTest {
protected:
    // A driver over a fresh myeid model with keys of `bits`; the model's log
    // starts empty after creation.
    void open(int bits = 2048) {
        // The ASSERT lines here leave open() and not the calling test, which would then go on with
        // whatever the members hold.
        model_ = cardsim::make_myeid_model(cardsim::model_options(bits));
        ASSERT_TRUE(model_);
        reader_ = cardsim::sim_reader(model_);
        ASSERT_EQ(AventraCardCreate(reader_.get(), device_.put()), 0u) << error_text();
        model_->log().clear();
    }
    // A driver over a scripted card whose life-cycle probe finds no EF.DIR.
    cardsim::ScriptedCard& open_scripted() {
        // The reader shares ownership of the card. The raw pointer and the returned reference lean
        // on reader_, so a reference from one call must not be used after the next call has
        // replaced the reader.
        auto card = std::make_shared<cardsim::ScriptedCard>(kAtr);
        scripted_ = card.get();
        card->answer("6A82"); // SELECT 3F00 at creation
        reader_ = cardsim::sim_reader(card);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
        // this one returns the card.
        EXPECT_EQ(AventraCardCreate(reader_.get(), device_.put()), 0u) << error_text();
        card->log().clear();
        return *card;
    }
    // Turns hex digits into the binary form the driver takes: "3F005015" becomes four bytes, two
    // file IDs in a row.
    Buffer path(const char* hex) { return buffer(from_hex(hex)); }
    // Selects by path from hex, returning the driver's code so that tests can check refusals as
    // well as successes.
    std::uint32_t select(const char* hex) { return device_->select_file_cmd(path(hex), kSelectPath); }

    // Shared with the simulator reader, so a test can read the card's own state, such as
    // tries_left(), and compare it with what the driver reports.
    std::shared_ptr<cardsim::KeyCardModel> model_;
    cardsim::ScriptedCard* scripted_ = nullptr;
    sComMember<cardsim::SimReaderDevice> reader_;
    sComMember<ICardCardDevice> device_;
};

// Without EF.DIR the life cycle is 1, even though the ODF is there. With it, the content of 433F
// decides when that file exists: a first byte of 00 or FF gives 2 despite a present ODF, and 41
// gives 3 without one. When 433F is absent the ODF decides, 3 if present and 2 if not.
TEST_F(AventraTest, CreationFindsTheLifeCycleFromTheApplicationFiles) {
    struct Case {
        const char* name;
        bool dir;                 // 3F00 2F00 present
        const char* file_433f;    // content, or null for none
        bool odf;                 // 5015 5031 present
        std::uint32_t life_cycle;
    } cases[] = {
        {"no EF.DIR", false, nullptr, true, 1},
        {"ODF only", true, nullptr, true, 3},
        {"neither", true, nullptr, false, 2},
        {"433F blank", true, "00112233", true, 2},
        {"433F erased", true, "FF112233", true, 2},
        {"433F written", true, "41112233", false, 3},
    };
    for (const auto& c : cases) {
        auto model = cardsim::make_myeid_model(cardsim::model_options(1024));
        auto& mf = model->files().mf();
        auto& kids = mf.children;
        if (!c.dir) std::erase_if(kids, [](auto& n) { return n->fid == 0x2F00; });
        // The lookup result is dereferenced unchecked, so it relies on the model having a 5015
        // directory. The raw pointer it yields is used for the two edits below.
        auto app = std::find_if(kids.begin(), kids.end(), [](auto& n) { return n->fid == 0x5015; })->get();
        if (!c.odf) std::erase_if(app->children, [](auto& n) { return n->fid == 0x5031; });
        // The files are changed before the driver is made, because the probe under test runs
        // during creation.
        if (c.file_433f) model->files().add_ef(*app, 0x433F, from_hex(c.file_433f));
        auto reader = cardsim::sim_reader(model);
        sComMember<ICardCardDevice> device;
        ASSERT_EQ(AventraCardCreate(reader.get(), device.put()), 0u) << c.name;
        std::uint32_t lc = 0;
        EXPECT_EQ(device->card_life_cycle(lc), 0u);
        EXPECT_EQ(lc, c.life_cycle) << c.name;
        // Creation and the life-cycle query must give back the power they took; a depth above 0
        // would mean an unbalanced power-up on the reader.
        EXPECT_EQ(reader->power_depth(), 0) << c.name;
    }
}

// Pins the probe on an unmodified model. The model has no 433F, so that selection fails and the
// driver goes back through 5015 before it tries 5031. The IDs go out singly, two bytes per SELECT.
TEST_F(AventraTest, CreationProbeSendsTheSelectionsInOrder) {
    auto model = cardsim::make_myeid_model(cardsim::model_options(1024));
    auto reader = cardsim::sim_reader(model);
    sComMember<ICardCardDevice> device;
    ASSERT_EQ(AventraCardCreate(reader.get(), device.put()), 0u);
    EXPECT_THAT(commands(*model),
                ElementsAre("00A40000023F00", "00A40000022F00", "00A40000025015", "00A4000002433F",
                            "00A40000025015", "00A40000025031"));
}

// Covers selections settled inside the driver: an empty path, the ID 2FFF, a key number and an
// empty AID. The log is checked before the first selection that does reach the card.
TEST_F(AventraTest, SelectionRefusalsSendNothing) {
    open(1024);
    Buffer empty;
    EXPECT_EQ(device_->select_file_cmd(empty, kSelectPath), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The file ID value is invalid!\n"));
    EXPECT_EQ(select("2FFF"), kCardFileMissing);
    EXPECT_EQ(error_text(), ""); // a bare 102
    // Choosing a key number succeeds without an APDU, so a success here says nothing about whether
    // the card holds such a key.
    EXPECT_EQ(device_->select_file_cmd(path("02"), kSelectKeyNumber), 0u);
    EXPECT_EQ(device_->select_aid_cmd(empty), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The aid value is invalid!\n"));
    EXPECT_TRUE(commands(*model_).empty());
    // A path is walked one ID at a time. The two known directories are entered, and the refusal of
    // the third SELECT becomes the missing-file code.
    EXPECT_EQ(select("3F005015AAAA"), kCardFileMissing);
    EXPECT_THAT(commands(*model_), ElementsAre("00A40000023F00", "00A40000025015", "00A4000002AAAA"));
}

// stat() describes the file selected last. Directories come back as type 0 with size 0, the plain
// files here as type 4 with their length in bytes, and key file 4B01 as type 7 with size 1024 on a
// model of 1024-bit keys. The access string names different operations for a directory than for a
// file.
TEST_F(AventraTest, StatReadsTheControlParametersOfTheLastSelection) {
    open(1024);
    struct Case {
        const char* path;
        std::int32_t type, size;
        const char* fid;
        const char* access;
    } cases[] = {
        {"3F005015", 0, 0, "5015",
         "dirNext:ALW,lock:NEV,deleteFile:CHV1,createFile:CHV1,rehabilitate:NEV,invalidate:NEV"},
        {"3F0050155031", 4, 32, "5031", "read:ALW,update:CHV1,write:CHV1,erase:CHV1,rehabilitate:NEV,invalidate:NEV"},
        {"3F0050154B01", 7, 1024, "4B01", "read:NEV,update:NEV,write:NEV,erase:NEV,rehabilitate:NEV,invalidate:NEV"},
        {"3F002F00", 4, 22, "2F00", "read:ALW,update:ALW,write:ALW,erase:ALW,rehabilitate:NEV,invalidate:NEV"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(select(c.path), 0u) << c.path;
        CardFileInfo info;
        ASSERT_EQ(device_->stat(info), 0u) << error_text();
        EXPECT_EQ(info.type, c.type) << c.path;
        EXPECT_EQ(info.size, c.size) << c.path;
        EXPECT_EQ(info.size2, c.size) << c.path;
        EXPECT_EQ(cardsim::to_hex(info.file_id), c.fid);
        EXPECT_STREQ(info.access, c.access) << c.path;
        EXPECT_EQ(info.activated, 1);
    }
    // Selecting by AID succeeds but leaves nothing for stat() to describe, although earlier
    // selections by path had done so; the old file's data must not be reported for the new
    // selection.
    ASSERT_EQ(device_->select_aid_cmd(buffer(Bytes(std::begin(cardsim::kPkcs15Aid), std::end(cardsim::kPkcs15Aid)))),
              0u);
    CardFileInfo info;
    EXPECT_EQ(device_->stat(info), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("Must select file first"));
}

// SELECT itself succeeds on these answers, since the control parameters are examined when stat()
// is called. The first answer carries a size and nothing else. The third has an access field (tag
// 86) of two bytes. In the last, tag 86 announces four bytes while three remain before the status
// word.
TEST_F(AventraTest, StatRefusesShortOrMalformedControlParameters) {
    struct Case {
        const char* answer;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {"6F0481020010" "9000", E_DATA_ERROR, "Invalid saved result"},
        {"620F8102001082010183025031860300FF00" "9000", E_DATA_ERROR, "Invalid saved result"},
        {"6F0F81020010820101830250318602001F00" "9000", E_CARD_ERROR, "Invalid aventra AC len of 2"},
        {"6F108102001082010183025031860400FFFF" "9000", E_DATA_ERROR, "Invalid saved result"}, // runs past the end
    };
    for (const auto& c : cases) {
        // A new card for each case, so the result saved from one malformed answer cannot serve the
        // next.
        auto& card = open_scripted();
        card.answer(c.answer);
        ASSERT_EQ(select("5031"), 0u);
        CardFileInfo info;
        EXPECT_EQ(device_->stat(info), c.rc) << c.answer;
        EXPECT_THAT(error_text(), EndsWith(c.text)) << c.answer;
    }
}

// Offsets travel in P1 and P2. Reading 500 bytes takes 240 at 0000, 240 at 00F0 and the last 20
// (hex 14) at 01E0, which is 480. Writing 300 bytes at offset 10 takes 240 at 000A and 60 (hex 3C)
// at 00FA, which is 250.
TEST_F(AventraTest, ReadGoesInChunksOf240AndWriteLikewise) {
    open(1024);
    auto& kids = model_->files().mf().children;
    auto app = std::find_if(kids.begin(), kids.end(), [](auto& n) { return n->fid == 0x5015; })->get();
    Bytes content(500);
    // The values repeat after 256 bytes, not after 240, so a chunk that is repeated or put in the
    // wrong place shows up: the three chunks start with 0, 208 and 160.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 3);
    model_->files().add_ef(*app, 0x4401, content);
    ASSERT_EQ(select("3F0050154401"), 0u);
    // Drops the three SELECTs of the path, leaving the reads alone in the log.
    model_->log().clear();
    Buffer out;
    ASSERT_EQ(device_->read_cmd(0, 500, out), 0u) << error_text();
    EXPECT_EQ(Bytes(out.begin(), out.end()), content);
    EXPECT_THAT(commands(*model_), ElementsAre("00B00000F0", "00B000F0F0", "00B001E014"));

    model_->log().clear();
    Bytes data(300, 0x5A);
    ASSERT_EQ(device_->write_cmd(10, buffer(data)), 0u) << error_text();
    auto log = commands(*model_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].substr(0, 10), "00D6000AF0");
    EXPECT_EQ(log[1].substr(0, 10), "00D600FA3C");
    // The file added above is the last child of the directory, and it is still the selected file,
    // so this looks at the card's stored bytes from offset 10 on.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), app->children.back()->content.begin() + 10));
    EXPECT_EQ(device_->write_cmd(0, Buffer{}), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The data that should be writen on the card is invaild!\n"));
}

// After 3 of the 10 bytes the driver asks for the rest, and 9000 with no data would never bring it
// nearer to the end. It fails on that second answer, and the caller's buffer still holds the 3
// bytes that arrived.
TEST_F(AventraTest, ReadAnsweredWithSuccessAndNoDataFailsInsteadOfAskingForEver) {
    auto& card = open_scripted();
    card.answers({"0102039000", "9000"});
    Buffer out;
    EXPECT_EQ(device_->read_cmd(0, 10, out), E_CARD_ERROR);
    EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{1, 2, 3}));
    EXPECT_EQ(commands(card).size(), 2u);
}

// PINs shorter than 8 bytes are filled up with 00, and P2 carries the PIN reference. A change or
// an unblock sends two such fields in one body of 16 bytes (Lc 10), the old PIN or unblocking code
// first and the new PIN second. The cases share one card and run in order: verifying 1234 has to
// come before the change to 4321.
TEST_F(AventraTest, PinCommandsAreByteExactAndPinsArePaddedTo8) {
    open(1024);
    struct Case {
        const char* what;
        std::function<std::uint32_t(ICardCardDevice*)> call;
        std::uint32_t rc;
        const char* apdu; // null: nothing sent
    } cases[] = {
        {"verify 4 digits", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, text_buffer("1234")); }, 0,
         "002000010831323334" "00000000"},
        {"verify 8 digits", [](ICardCardDevice* d) { return d->verify_pin_cmd(2, text_buffer("12345678")); },
         E_CARD_WRONG_SIGNPIN, "00200002083132333435363738"},
        {"query", [](ICardCardDevice* d) { std::uint16_t t; return d->get_pin_status_cmd(1, t); }, 0, "0020000100"},
        {"change", [](ICardCardDevice* d) { return d->change_pin_cmd(1, text_buffer("1234"), text_buffer("4321")); },
         0, "002400011031323334000000003433323100000000"},
        {"unblock",
         [](ICardCardDevice* d) { return d->unblock_cmd(2, text_buffer("12345678"), text_buffer("654321")); }, 0,
         "002C0002103132333435363738363534333231" "0000"},
        // The card answers 67 00: it does not tell.
        {"unblock query", [](ICardCardDevice* d) { std::uint16_t t; return d->pin_unblock_attempt_cmd(2, t); },
         E_NOT_SUPPORTED, "002C000200"},
        {"issuer key", [](ICardCardDevice* d) { return d->verify_pin_cmd(3, text_buffer("1234")); }, 0, nullptr},
    };
    for (const auto& c : cases) {
        // Clearing per case lets the log be compared as a whole, so an additional APDU fails the
        // case as much as a wrong one.
        model_->log().clear();
        EXPECT_EQ(c.call(device_.get()), c.rc) << c.what << ": " << error_text();
        auto log = commands(*model_);
        if (c.apdu) {
            EXPECT_THAT(log, ElementsAre(c.apdu)) << c.what;
        } else {
            // Reference 3 reports success with nothing sent, so that 0 does not mean a card has
            // checked the value.
            EXPECT_TRUE(log.empty()) << c.what;
        }
    }
}

// Arguments are checked before the reader is used, because a malformed PIN that reached the card
// could cost a try. The longest PIN or code accepted is 8 bytes and an empty one is refused.
// Reference 3 is taken by verification, as the byte-exact test shows, but refused for a change and
// for a status query.
TEST_F(AventraTest, BadPinArgumentsAreRefusedBeforeAnythingIsSent) {
    open(1024);
    // The lambdas below capture these buffers by reference, so they have to outlive the loop that
    // runs the cases.
    const Buffer twelve = text_buffer("123456789012"), nine = text_buffer("123456789"), ok = text_buffer("1234");
    struct Case {
        const char* what;
        std::function<std::uint32_t(ICardCardDevice*)> call;
        const char* text;
    } cases[] = {
        {"empty pin", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, Buffer{}); }, "Bad param pin"},
        {"12-byte pin", [&](ICardCardDevice* d) { return d->verify_pin_cmd(1, twelve); }, "Bad param pin"},
        {"reference 0", [&](ICardCardDevice* d) { return d->verify_pin_cmd(0, ok); }, "Bad param pinref"},
        {"reference 15", [&](ICardCardDevice* d) { return d->verify_pin_cmd(15, ok); }, "Bad param pinref"},
        {"long old pin", [&](ICardCardDevice* d) { return d->change_pin_cmd(1, nine, ok); }, "Bad param oldpin"},
        {"empty old pin", [&](ICardCardDevice* d) { return d->change_pin_cmd(1, Buffer{}, ok); }, "Bad param oldpin"},
        {"long new pin", [&](ICardCardDevice* d) { return d->change_pin_cmd(1, ok, nine); }, "Bad param newpin"},
        {"change reference 3", [&](ICardCardDevice* d) { return d->change_pin_cmd(3, ok, ok); }, "Bad param pinref"},
        {"long puk", [&](ICardCardDevice* d) { return d->unblock_cmd(1, nine, ok); }, "Bad param pukcode"},
        {"empty puk", [&](ICardCardDevice* d) { return d->unblock_cmd(1, Buffer{}, ok); }, "Bad param pukcode"},
        {"long new pin on unblock", [&](ICardCardDevice* d) { return d->unblock_cmd(1, ok, twelve); },
         "Bad param newpin"},
        {"status reference 3", [](ICardCardDevice* d) { std::uint16_t t; return d->get_pin_status_cmd(3, t); },
         "Bad param pinref"},
        {"unblock status reference 0",
         [](ICardCardDevice* d) { std::uint16_t t; return d->pin_unblock_attempt_cmd(0, t); }, "Bad param pinref"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(device_.get()), E_INTERNAL) << c.what;
        EXPECT_THAT(error_text(), EndsWith(c.text)) << c.what;
    }
    EXPECT_TRUE(commands(*model_).empty());
    // The card's own counter confirms it: several verifications were refused and PIN 1 still has
    // its 3 tries.
    EXPECT_EQ(model_->pin(1)->tries_left(), 3);
}

// Follows PIN 1 from 3 tries to blocked and back. PIN 1 and PIN 2 have separate wrong-PIN codes,
// and a wrong unblocking code has a third. The steps build on one another, so reordering them
// changes the counts expected later.
TEST_F(AventraTest, WrongPinsCountDownAndBlockTheCard) {
    open(1024);
    std::uint16_t tries = 0;
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("9999")), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(model_->pin(1)->tries_left(), 2);
    // The query succeeds although a wrong PIN came before it, and it takes no try: the count is
    // still 2, and two more wrong PINs are needed to block.
    ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 2);
    std::uint32_t status = 0;
    ASSERT_EQ(device_->card_status(status), 0u);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("9999")), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("9999")), E_CARD_WRONG_AUTHPIN);
    // This is the right PIN. On a blocked card it gets the blocked code, not success and not the
    // wrong-PIN code.
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("1234")), E_CARD_AUTHPIN_BLOCKED);
    EXPECT_THAT(error_text(), EndsWith("PIN blocked"));
    ASSERT_EQ(device_->card_status(status), 0u);
    EXPECT_EQ(status, 2u); // the unblocking code is left as far as anyone knows (the card answers 67 00)
    EXPECT_EQ(device_->pin_unblock_attempt_cmd(1, tries), E_NOT_SUPPORTED);
    // The unanswered query did not use up a try of the unblocking code. The wrong code on the next
    // line does, taking the counter from 3 to 2.
    EXPECT_EQ(model_->pin(1)->unblock_tries_left(), 3);
    EXPECT_EQ(device_->unblock_cmd(1, text_buffer("87654321"), text_buffer("1111")), E_CARD_WRONG_PUK);
    EXPECT_EQ(model_->pin(1)->unblock_tries_left(), 2);
    // A right unblocking code sets the new PIN in the same command, so 1111 verifies straight
    // afterwards.
    ASSERT_EQ(device_->unblock_cmd(1, text_buffer("12345678"), text_buffer("1111")), 0u);
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("1111")), 0u);
    EXPECT_EQ(device_->verify_pin_cmd(2, text_buffer("654321")), E_CARD_WRONG_SIGNPIN);
}

// The status words of the driver's table, through the commands whose
// numbers they depend on; `tries` is the count the next query reports when
// the card then answers 9000 (-1: not looked at).
TEST_F(AventraTest, StatusWordsMapAsTheTableSays) {
    // One status word can mean different things by command. 63C2 is a wrong PIN after verify or
    // change, with the code chosen by the reference, but a successful answer of 2 tries to a
    // query. 63C4 after an unblock is a wrong unblocking code, and 63C3 after a select is an
    // unknown response. 6700 means "not supported" for the unblocking query alone, and 6701 there
    // is a plain length error.
    struct Case {
        const char* sw;
        int command; // 1 select, 6 read, 8 verify, 9 query, 10 change, 11 unblock, 12 unblock query
        std::uint32_t pin_ref;
        std::uint32_t rc;
        const char* text;
        int tries; // stored PIN (commands 8-10) or unblocking (11, 12) tries afterwards; -1 not checked
    } cases[] = {
        {"9000", 1, 1, 0, nullptr, -1},
        {"9001", 1, 1, E_CARD_ERROR, "Unknown response from card: SW1=90,SW2=01", -1},
        {"6112", 1, 1, 0, nullptr, -1},
        {"9F10", 1, 1, 0, nullptr, -1},
        {"6400", 1, 1, 0, nullptr, -1},
        {"63C2", 8, 1, E_CARD_WRONG_AUTHPIN, "", 2},
        {"63C1", 8, 2, E_CARD_WRONG_SIGNPIN, "", 1},
        {"63C2", 10, 2, E_CARD_WRONG_SIGNPIN, "", 2},
        {"63C2", 9, 2, 0, nullptr, 2},
        {"63C4", 11, 1, E_CARD_WRONG_PUK, "", 4},
        {"63C3", 12, 2, 0, nullptr, 3},
        {"63C3", 1, 1, E_CARD_ERROR, "Unknown response from card: SW1=63,SW2=c3", -1},
        {"6700", 12, 1, E_NOT_SUPPORTED, "The card does not tell the tries left of its unblocking code", -1},
        {"6700", 8, 1, E_CARD_ERROR, "Wrong length", -1},
        {"6701", 12, 1, E_CARD_ERROR, "Wrong length", -1},
        {"6983", 9, 1, 0, nullptr, 0},
        {"6983", 8, 1, E_CARD_AUTHPIN_BLOCKED, "PIN blocked", 0},
        {"6983", 8, 2, E_CARD_SIGNPIN_BLOCKED, "PIN blocked", 0},
        {"6982", 6, 1, E_CARD_ERROR, "", -1},
        {"6881", 1, 1, E_CARD_ERROR, "", -1},
        {"6A80", 8, 1, E_CARD_ERROR, "", -1},
        {"6A82", 1, 1, kCardFileMissing, "", -1},
        {"6A83", 6, 1, kCardFileMissing, "", -1},
        {"6A84", 1, 1, E_CARD_ERROR, "", -1},
        {"6A86", 1, 1, E_CARD_ERROR, "Unknown response from card: SW1=6a,SW2=86", -1},
        {"9840", 8, 1, E_CARD_ERROR, "", 0},
        {"9804", 8, 1, E_CARD_ERROR, "", -1},
        {"9802", 8, 1, E_CARD_ERROR, "", -1},
        {"9210", 1, 1, E_CARD_ERROR, "", -1},
        {"9404", 1, 1, E_CARD_ERROR, "", -1},
        {"6D00", 1, 1, E_CARD_ERROR, "Unknown response from card: SW1=6d,SW2=00", -1},
        {"90", 1, 1, E_CARD_ERROR, "The card response is 1 bytes. It should be at least 2", -1},
    };
    const Buffer pin = text_buffer("1234");
    for (const auto& c : cases) {
        // Each row starts from a new driver and card, so a count remembered from an earlier status
        // word cannot leak into this one.
        auto& card = open_scripted();
        card.answer(c.sw);
        std::uint16_t t = 0;
        Buffer out;
        std::uint32_t rc = 0;
        switch (c.command) {
        case 1: rc = select("5031"); break;
        case 6: rc = device_->read_cmd(0, 4, out); break;
        case 8: rc = device_->verify_pin_cmd(c.pin_ref, pin); break;
        case 9: rc = device_->get_pin_status_cmd(c.pin_ref, t); break;
        case 10: rc = device_->change_pin_cmd(c.pin_ref, pin, pin); break;
        case 11: rc = device_->unblock_cmd(c.pin_ref, pin, pin); break;
        case 12: rc = device_->pin_unblock_attempt_cmd(c.pin_ref, t); break;
        }
        const std::string what = std::string(c.sw) + " to command " + std::to_string(c.command);
        EXPECT_EQ(rc, c.rc) << what;
        // A null text skips the check. An empty one matches any description, which leaves the
        // return code as the thing being tested.
        if (c.text) {
            EXPECT_THAT(error_text(), EndsWith(c.text)) << what;
        }
        // For the two queries the count comes straight from the status word: 63C2 gives 2, 63C3
        // gives 3, and 6983 gives 0 while still returning success.
        if (c.tries >= 0 && (c.command == 9 || c.command == 12) && rc == 0) {
            EXPECT_EQ(t, c.tries) << what;
        }
        if (c.tries >= 0 && c.command != 9 && c.command != 12 && c.command != 11) {
            // A query answered 9000 (the PIN verified) gives the full count,
            // whatever was stored before.
            card.answer("9000");
            ASSERT_EQ(device_->get_pin_status_cmd(c.pin_ref, t), 0u) << what;
            EXPECT_EQ(t, 3) << what;
        }
    }
}

// The tries the driver gives for PIN 1, against the simulated card's own
// counter: after a right PIN, after two wrong ones and a right one, and once
// the PIN is blocked.
TEST_F(AventraTest, PinTriesFollowTheCardsOwnCounter) {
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
        open(1024);
        // Return codes are dropped on purpose, since the wrong PINs are meant to fail and only
        // their effect on the counter matters.
        for (const char* pin : c.pins) (void)device_->verify_pin_cmd(1, text_buffer(pin));
        // 99 is a count the card cannot give here, so a query that returned success without
        // filling in the value would be noticed.
        std::uint16_t tries = 99;
        ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u) << error_text();
        EXPECT_EQ(tries, model_->pin(1)->tries_left());
        // Asked again, the same.
        ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u) << error_text();
        EXPECT_EQ(tries, model_->pin(1)->tries_left());
    }
}

// The simulated card answers 67 00 to the query of the unblocking code's
// tries: the driver says it does not know, with a text, and makes no count
// up; the card's own counter is untouched.
class PinTriesAventra : public AventraTest {};
TEST_F(PinTriesAventra, UnblockTriesTheCardDoesNotTellAreNotMadeUp) {
    open(1024);
    std::uint16_t tries = 99;
    EXPECT_EQ(device_->pin_unblock_attempt_cmd(1, tries), E_NOT_SUPPORTED);
    EXPECT_THAT(error_text(), EndsWith("The card does not tell the tries left of its unblocking code"));
    // On this failure the output keeps what the caller put there, so callers must look at the
    // return code before using the count.
    EXPECT_EQ(tries, 99);
    EXPECT_EQ(model_->pin(1)->unblock_tries_left(), 3);
}

// The driver builds the public key from separate GET DATA answers. Letting openssl read the result
// and comparing its PEM with the model's own checks the encoding independently of the driver.
TEST_F(AventraTest, PublicKeysAreWhatOpensslReadsAsTheModelsKeys) {
    for (int bits : {1024, 2048}) {
        open(bits);
        for (int key : {1, 2}) {
            Buffer der;
            const char* file = key == 1 ? "3F0050154B01" : "3F0050154B02";
            ASSERT_EQ(device_->get_public_key(static_cast<std::uint32_t>(key), path(file), der), 0u) << error_text();
            EXPECT_EQ(cardsim::openssl_public_pem(der, root_.path()),
                      cardsim::model_public_pem(*model_->key(key), root_.path()))
                << bits << " bits, key " << key;
        }
        auto log = commands(*model_);
        ASSERT_GE(log.size(), 7u);
        // Entries 0 to 2 are the SELECTs of the first key's three-part path, so its GET DATA
        // commands start at index 3. The expected length of the second one follows the key size:
        // hex 82 is 130 for 1024 bits, and 00 stands for 256 at 2048 bits.
        EXPECT_EQ(log[3], "00CA010006");
        EXPECT_EQ(log[4], bits == 1024 ? "00CA010182" : "00CA010100");
        EXPECT_EQ(log[5], "00CA010205");
    }
}

// The block is as long as the modulus, 128 or 256 bytes, and one command carries up to 128 bytes
// of it. A 2048-bit signature is therefore sent in two parts, which accounts for 4 commands
// instead of 3.
TEST_F(AventraTest, SignaturesGoAsOnePsoUpTo1024BitsAndChainedAbove) {
    struct Case {
        int bits;
        std::size_t apdus;
    } cases[] = {{1024, 3}, {2048, 4}};
    for (const auto& c : cases) {
        open(c.bits);
        for (int key : {1, 2}) {
            // Each key is used after its own PIN: 1234 under reference 1 for key 1, and 123456
            // under reference 2 for key 2.
            ASSERT_EQ(device_->verify_pin_cmd(static_cast<std::uint32_t>(key),
                                              text_buffer(key == 1 ? "1234" : "123456")),
                      0u);
            ASSERT_EQ(select(key == 1 ? "3F0050154B01" : "3F0050154B02"), 0u);
            ASSERT_EQ(device_->select_file_cmd(path(key == 1 ? "01" : "02"), kSelectKeyNumber), 0u);
            const std::size_t k = static_cast<std::size_t>(c.bits / 8);
            const Bytes block = cardsim::type1_block(k, Bytes(32, static_cast<std::uint8_t>(key)));
            model_->log().clear();
            Buffer sig;
            ASSERT_EQ(device_->rsa_sign_cmd(buffer(block), sig), 0u) << error_text();
            // Applying the public key to the signature must give back the exact input block, which
            // shows that the right key was used and that the chained halves were joined in order.
            EXPECT_EQ(cardsim::public_raw(*model_->key(key), Bytes(sig.begin(), sig.end())), block);
            auto log = commands(*model_);
            ASSERT_EQ(log.size(), c.apdus) << c.bits; // a guard against extra round trips
            EXPECT_EQ(log[0], "00CA010006");
            // The security environment body is 7 bytes: 80 01 00, then 81 02 with the key file's
            // ID. This is where the chosen key reaches the card.
            EXPECT_EQ(log[1], key == 1 ? "002241B6078001008102" "4B01" : "002241B6078001008102" "4B02");
            const std::string hex = cardsim::to_hex(block);
            if (c.bits == 1024) {
                EXPECT_EQ(log[2], "002A9E9A80" + hex);
            } else {
                // CLA 10 marks a command with more to follow and 00 the last one. 256 hex digits
                // are 128 bytes, matching the Lc of 80.
                EXPECT_EQ(log[2], "102A9E9A80" + hex.substr(0, 256));
                EXPECT_EQ(log[3], "002A9E9A80" + hex.substr(256));
            }
        }
    }
}

// A type 1 block starts with a zero byte, which is easily lost when the block is handled as a
// number. The driver puts it back on the left, so 127 bytes sign like the full 128. At 129 bytes
// nothing can be restored and the input is refused, as is an empty one.
TEST_F(AventraTest, ShortSignatureInputIsPaddedAndLongInputRefused) {
    open(1024);
    ASSERT_EQ(device_->verify_pin_cmd(1, text_buffer("1234")), 0u);
    ASSERT_EQ(select("3F0050154B01"), 0u);
    Bytes block = cardsim::type1_block(128, Bytes(32, 7));
    const Bytes stripped(block.begin() + 1, block.end());
    Buffer sig;
    ASSERT_EQ(device_->rsa_sign_cmd(buffer(stripped), sig), 0u) << error_text();
    EXPECT_EQ(cardsim::public_raw(*model_->key(1), Bytes(sig.begin(), sig.end())), block);
    model_->log().clear();
    Bytes longer = block;
    longer.push_back(0);
    EXPECT_EQ(device_->rsa_sign_cmd(buffer(longer), sig), E_INTERNAL);
    EXPECT_THAT(error_text(), EndsWith("Bad param input"));
    EXPECT_EQ(device_->rsa_unwrap_cmd(buffer(longer), sig), E_INTERNAL);
    EXPECT_EQ(device_->rsa_sign_cmd(Buffer{}, sig), E_INTERNAL);
    EXPECT_EQ(device_->rsa_unwrap_cmd(Buffer{}, sig), E_INTERNAL);
    EXPECT_THAT(error_text(), EndsWith("Bad param input"));
    // The key length has to be known before an input can be called too long, so GET DATA is
    // allowed here. The two digits compared are the instruction byte.
    for (const auto& c : commands(*model_)) EXPECT_EQ(c.substr(2, 2), "CA"); // key length only, no PSO
}

// The cryptogram is filled up on the left to the key length and sent behind one 00 byte. For 1024
// bits that makes 129 bytes, Lc 81, in one command. For 2048 bits the first part holds the 00 and
// 128 bytes, and the second the other 128, Lc 80.
TEST_F(AventraTest, DecipherPadsToTheKeyLengthAndReturnsTheType2Block) {
    for (int bits : {1024, 2048}) {
        open(bits);
        ASSERT_EQ(device_->verify_pin_cmd(1, text_buffer("1234")), 0u);
        ASSERT_EQ(select("3F0050154B01"), 0u);
        const Bytes message = from_hex("00112233445566778899AABBCCDDEEFF");
        Bytes cryptogram = cardsim::encrypt_to(*model_->key(1), message);
        // Guards the loop below, which reads the first byte. The loop encrypts again until that
        // byte is zero; the padding is random, so about one cryptogram in 256 qualifies.
        ASSERT_FALSE(cryptogram.empty());
        // A cryptogram with leading zeros lost on the way still deciphers.
        while (cryptogram[0] != 0) cryptogram = cardsim::encrypt_to(*model_->key(1), message);
        const Bytes shorter(cryptogram.begin() + 1, cryptogram.end());
        model_->log().clear();
        Buffer out;
        ASSERT_EQ(device_->rsa_unwrap_cmd(buffer(shorter), out), 0u) << error_text();
        // Has to be fatal: the lines after it index backwards from the end by the message length
        // and one byte more.
        ASSERT_GT(out.size, message.size());
        // The result starts at the block type 02, without the zero byte in front. Padding, the 00
        // separator and the message are still there, so taking the message out is left to the
        // caller.
        EXPECT_EQ(out.data[0], 0x02);
        EXPECT_EQ(Bytes(out.end() - message.size(), out.end()), message);
        EXPECT_EQ(out.data[out.size - message.size() - 1], 0x00);
        auto log = commands(*model_);
        const std::string hex = cardsim::to_hex(cryptogram);
        if (bits == 1024) {
            ASSERT_EQ(log.size(), 3u);
            EXPECT_EQ(log[2], "002A80868100" + hex);
        } else {
            ASSERT_EQ(log.size(), 4u);
            EXPECT_EQ(log[2], "102A80868100" + hex.substr(0, 256));
            EXPECT_EQ(log[3], "002A808680" + hex.substr(256));
        }
    }
}

// Separates the answers the driver gives by itself from the one it fetches, and pins which
// refusals set an error text and which leave the previous one.
TEST_F(AventraTest, ConstantAnswersAndRefusedOperations) {
    open(1024);
    std::uint32_t v = 99;
    EXPECT_EQ(device_->card_features(v), 0u);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(device_->write_options(v), 0u);
    EXPECT_EQ(v, 0u);
    LibString name, number;
    ASSERT_EQ(device_->card_name(name.put()), 0u);
    EXPECT_STREQ(name.get(), "Aventra MyEID");
    ASSERT_EQ(device_->card_number(number.put()), 0u);
    EXPECT_STREQ(number.get(), "0123456789AB");
    // One command for the four calls above: features, write options and name come from the driver,
    // and the card is asked for its number alone.
    EXPECT_THAT(commands(*model_), ElementsAre("00CA01A000"));
    (void)VeskReportError(1234, "before");
    Buffer nadrix;
    EXPECT_EQ(device_->read_nadrix_file(nadrix), E_NOT_FOUND);
    // A missing file of this kind is reported by code only, so the text planted just before has to
    // survive the call.
    EXPECT_THAT(error_text(), EndsWith("before"));
    EXPECT_EQ(nadrix.size, 0u);
    EXPECT_EQ(device_->issue_card(), E_NOT_SUPPORTED);
    EXPECT_THAT(error_text(), ::testing::Not(::testing::HasSubstr("carddriver"))); // no text of its own
    Buffer out;
    EXPECT_EQ(device_->sym_encrypt_cmd(out, out), E_NOT_SUPPORTED);
    EXPECT_THAT(error_text(), EndsWith("Not implemented"));
    struct Case {
        const char* name;
        std::function<std::uint32_t(ICardCardDevice*)> call;
    } cases[] = {
        {"create_file_cmd", [](ICardCardDevice* d) { return d->create_file_cmd(0, CardFileCreateInfo{}); }},
        {"delete_file_cmd", [](ICardCardDevice* d) { return d->delete_file_cmd(Buffer{}); }},
        {"secure_write_cmd", [](ICardCardDevice* d) { return d->secure_write_cmd(0, Buffer{}); }},
        {"erase_cmd", [](ICardCardDevice* d) { return d->erase_cmd(0, 1); }},
        {"secure_erase_cmd", [](ICardCardDevice* d) { return d->secure_erase_cmd(0, 1); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(device_.get()), E_NOT_SUPPORTED) << c.name;
        // The text includes the name of the refused method, which is why the table pairs each call
        // with its name.
        EXPECT_THAT(error_text(), EndsWith(std::string("The function ") + c.name + " is not supported by aventra carddriver!\n"));
    }
}

// The scripted answer is 13 data bytes and the status word, and the 15 in the message counts both.
// Despite the 9000 the driver refuses it, so a shortened number is not passed on as the card's.
TEST_F(AventraTest, CardNumberNeedsTheWholeAnswer) {
    auto& card = open_scripted();
    card.answer("A0000000000000000000000000" "9000");
    LibString number;
    EXPECT_EQ(device_->card_number(number.put()), E_CARD_ERROR);
    EXPECT_THAT(error_text(), EndsWith("Wrong length returned for GET DATA (15 bytes)"));
}

} // namespace
} // namespace vesk
