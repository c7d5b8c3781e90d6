// The Cryptoflex driver against the simulator's cryptoflex model through a
// simulator reader (byte-exact APDUs, EF.DIR cases, keys checked with
// openssl and libcrypto), and against a scripted card for the status words,
// file headers and key files the model does not make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "cardserver/drivers/cryptoflex/cryptoflex_card.h"
#include "testing/cardsim/driver_rig.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using cardsim::Bytes;
using cardsim::FileNode;
using cardsim::buffer;
using cardsim::commands;
using cardsim::from_hex;
using cardsim::text_buffer;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// The second byte, 95, announces interface bytes 11, 40 and FF and then five historical bytes, 63
// 01 01 00 00.
const Bytes kAtr = from_hex("3B951140FF6301010000");
// EF.DIR with the PKCS#15 application in 5015 and nothing more: one PIN.
const char* const kDirPlain = "61124F0CA000000063504B43532D313551025015";
// The same with an OID of a two-PIN card.
const char* const kDirTwoPins = "611C4F0CA000000063504B43532D3135510250157308" "06062A8570360106";
const Bytes kAid(std::begin(cardsim::kPkcs15Aid), std::end(cardsim::kPkcs15Aid));

// The tests compare this text by its ending, so whatever the library puts before the message does
// not matter to them.
std::string error_text() { return VeskGetErrorDesc(); }
std::string hex_of(const std::string& s) { return cardsim::to_hex(Bytes(s.begin(), s.end())); }
// The argument is taken by value, so the caller's block keeps its order and can still be compared
// after the call.
std::string reversed_hex(Bytes b) {
    std::reverse(b.begin(), b.end());
    return cardsim::to_hex(b);
}

// A scripted card's answers for creation: EF.DIR selected, its header, its contents.
void answer_creation(cardsim::ScriptedCard& card, const char* dir_hex) {
    // The file size in the header is worked out from the contents, so the driver's read length
    // fits the answer that follows: the 20 bytes of kDirPlain give 0014.
    const Bytes dir = from_hex(dir_hex);
    char header[64];
    std::snprintf(header, sizeof header, "0000%04X2F00010000F0FF0101030000119000", static_cast<unsigned>(dir.size()));
    // One answer goes to each command in turn: 6114 to the selection of 3F00, whose header is not
    // fetched, 6110 to the selection of 2F00, then the header to GET RESPONSE. The contents queued
    // below answer READ BINARY. A change in the driver's creation sequence shifts every later
    // answer.
    card.answers({"6114", "6110", header});
    card.answer(std::string(dir_hex) + "9000");
}

// Gives a test one driver over either the simulated card (open) or a queue of prepared answers
// (open_scripted). Both can be called again within a test, which replaces device_ and with it
// everything the driver has cached, such as EF.DIR, PIN counters and the card number.
class CryptoflexTest : public vesk::testing::RootedTest {
protected:
    // The ASSERTs here leave open() but not the test that called it, so after a failure the test
    // goes on with whatever device_ holds and may report further errors.
    void open(const std::string& efdir = "") {
        cardsim::ModelOptions o = cardsim::model_options(1024);
        o.efdir = efdir;
        model_ = cardsim::make_cryptoflex_model(o);
        ASSERT_TRUE(model_);
        reader_ = cardsim::sim_reader(model_);
        ASSERT_EQ(CryptoflexCardCreate(reader_.get(), device_.put()), 0u) << error_text();
        // Drops the commands of creation, so the lists the tests compare begin with their own
        // first call.
        model_->log().clear();
    }
    // Answers queued on the returned card are used up in order, one for each command. The next
    // call puts another card in scripted_, so take the reference afresh each time.
    cardsim::ScriptedCard& open_scripted(const char* dir_hex = kDirPlain) {
        auto card = std::make_shared<cardsim::ScriptedCard>(kAtr);
        answer_creation(*card, dir_hex);
        reader_ = cardsim::sim_reader(card);
        // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and does not
        // compile in a function that returns a reference.
        EXPECT_EQ(CryptoflexCardCreate(reader_.get(), device_.put()), 0u) << error_text();
        card->log().clear();
        scripted_ = card;
        return *card;
    }
    // Turns any hex text into a buffer; some tests also use it for plain data bytes.
    Buffer path(const char* hex) { return buffer(from_hex(hex)); }
    // Two bytes select relative to the current directory with one command, while a path from 3F00
    // sends one SELECT for each pair of bytes. Scripted tests use the short form to keep the
    // answer queue small.
    std::uint32_t select(const char* hex) { return device_->select_file_cmd(path(hex), kSelectPath); }
    // Needs open() first and a 5015 directly under the master file, because the search result is
    // dereferenced without a test for the end. The pointer belongs to the model's file tree and is
    // no longer valid once open() builds a new one.
    FileNode* app() {
        auto& kids = model_->files().mf().children;
        return std::find_if(kids.begin(), kids.end(), [](auto& n) { return n->fid == 0x5015; })->get();
    }

    // Set by open(); tests that use open_scripted() leave it null.
    std::shared_ptr<cardsim::KeyCardModel> model_;
    std::shared_ptr<cardsim::ScriptedCard> scripted_;
    sComMember<cardsim::SimReaderDevice> reader_;
    // Declared last and so destroyed first: the driver goes before the reader, and the reader
    // before the cards.
    sComMember<ICardCardDevice> device_;
};

TEST_F(CryptoflexTest, CreationReadsEfDirWithinOnePowerUp) {
    auto model = cardsim::make_cryptoflex_model(cardsim::model_options(1024));
    ASSERT_TRUE(model);
    auto reader = cardsim::sim_reader(model);
    sComMember<ICardCardDevice> device;
    ASSERT_EQ(CryptoflexCardCreate(reader.get(), device.put()), 0u) << error_text();
    // 3F00 is selected without fetching its header. The header of 2F00 is fetched with length 10
    // hex, and the size found there, 14 hex or 20 bytes, becomes the length of the read.
    EXPECT_THAT(commands(*model), ElementsAre("C0A40000023F00", "C0A40000022F00", "C0C0000010", "C0B0000014"));
    // A depth of zero means that the power-up made for creation was matched by a power-down.
    EXPECT_EQ(reader->power_depth(), 0);
}

// In the last row the data are well formed: 4F 18 and 24 identifier bytes make 26, the 1A of the
// header. The refusal therefore comes from the length of the identifier and not from a broken
// structure or a short read.
TEST_F(CryptoflexTest, CreationFailsWithoutAReadableEfDir) {
    struct Case {
        const char* what;
        std::vector<const char*> answers;
        std::uint32_t rc;
    } cases[] = {
        {"no EF.DIR", {"6114", "6A82"}, E_FILE_NOT_FOUND},
        {"short header", {"6114", "6110", "00009000"}, E_DATA_ERROR},
        {"bare identifier too long", {"6114", "6110", "0000001A2F00010000F0FF010103000011" "9000",
                                      "4F18A000000063504B43532D3135000000000000000000000000" "9000"},
         E_CARD_ERROR},
    };
    for (const auto& c : cases) {
        auto card = std::make_shared<cardsim::ScriptedCard>(kAtr);
        for (const char* a : c.answers) card->answer(a);
        auto reader = cardsim::sim_reader(card);
        sComMember<ICardCardDevice> device;
        EXPECT_EQ(CryptoflexCardCreate(reader.get(), device.put()), c.rc) << c.what;
        // After a failure the caller must get no device, and the reader must be powered down on
        // these paths as well as on success.
        EXPECT_FALSE(device) << c.what;
        EXPECT_EQ(reader->power_depth(), 0) << c.what;
    }
}

// The rows vary one thing at a time around kDirPlain. Writing the path as 3F005015 instead of 5015
// selects the same directory but changes the life cycle from 3 to 1; an OID ending in 05 or 06
// turns the write options from 7 to 0; and of those two only 06 sends reference 2 to the card's
// second PIN.
TEST_F(CryptoflexTest, EfDirDecidesApplicationsPinsAndWriteOptions) {
    struct Case {
        const char* what;
        const char* dir;
        bool aid_found;          // the PKCS#15 identifier selects 3F00 5015
        std::uint32_t options;   // write_options
        const char* verify_p2;   // VERIFY of reference 2 goes to this card PIN
        std::uint32_t life;      // card_life_cycle
    } cases[] = {
        {"template, no OID", kDirPlain, true, 7, "01", 3},
        {"path of four bytes", "61144F0CA000000063504B43532D31355104" "3F005015", true, 7, "01", 1},
        {"single-PIN OID 04", "61194F0CA000000063504B43532D3135510250157305" "06032A8570", true, 7, "01", 3},
        {"single-PIN OID 05", "611C4F0CA000000063504B43532D3135510250157308" "06062A8570360105", true, 0, "01",
         3},
        {"two-PIN OID", "611C4F0CA000000063504B43532D3135510250157308" "06062A8570360106", true, 0, "02", 3},
        {"bare identifier", "4F0CA000000063504B43532D3135", false, 7, "02", 1},
        {"other application", "610C4F06A00000000101510250AA", false, 7, "01", 0},
    };
    for (const auto& c : cases) {
        // EF.DIR is read at creation, so each row needs a new card and a new driver.
        open(c.dir);
        // None of the rows expects 99, so a call that returns success without setting its output
        // is noticed.
        std::uint32_t v = 99;
        EXPECT_EQ(device_->write_options(v), 0u);
        EXPECT_EQ(v, c.options) << c.what;
        model_->log().clear();
        const std::uint32_t rc = device_->select_aid_cmd(buffer(kAid));
        if (c.aid_found) {
            EXPECT_EQ(rc, 0u) << c.what << ": " << error_text();
            auto log = commands(*model_);
            // Guards the two index accesses below. More commands may follow the selections, so the
            // log is not compared as a whole.
            ASSERT_GE(log.size(), 2u) << c.what;
            EXPECT_EQ(log[0], "C0A40000023F00") << c.what;
            EXPECT_EQ(log[1], "C0A40000025015") << c.what;
        } else {
            // The bare identifier carries no path, and the last row names another application, so
            // neither leads to a directory for the PKCS#15 identifier.
            EXPECT_EQ(rc, E_FILE_NOT_FOUND) << c.what;
        }
        // The result of the PIN check is ignored: where reference 2 is sent to PIN 1, 123456 is
        // not that PIN's value. What counts is the P2 byte, and that the six digits are filled up
        // with two zero bytes to eight.
        model_->log().clear();
        (void)device_->verify_pin_cmd(2, text_buffer("123456"));
        EXPECT_THAT(commands(*model_), ElementsAre(std::string("C0200") + "0" + c.verify_p2 + "08" +
                                                   hex_of("123456") + "0000"))
            << c.what;
        EXPECT_EQ(device_->card_life_cycle(v), 0u);
        EXPECT_EQ(v, c.life) << c.what;
    }
}

TEST_F(CryptoflexTest, SinglePinCardVerifiesPin1ForReference2AndCountsItDown) {
    auto& card = open_scripted(kDirPlain);
    // 5015's header: one PIN file, three tries and five unblocking tries.
    card.answers({"6114", "00000400501538000011000107000201010003059000"});
    // Selecting the directory is what loads the counters: the last two bytes of its header, 03 and
    // 05, become the tries and the unblocking tries of PIN 1.
    ASSERT_EQ(select("5015"), 0u) << error_text();
    std::uint16_t tries = 0;
    ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 3);
    ASSERT_EQ(device_->pin_unblock_attempt_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 5);
    card.log().clear();
    // The low digit of 6302 is the number of tries left, so the counter must go from 3 to 2
    // without the header being read again.
    card.answer("6302");
    // Although reference 2 was asked for, the command carries P2 01 and the error names the auth
    // PIN, because on this card the driver works with PIN 1 from here on.
    EXPECT_EQ(device_->verify_pin_cmd(2, text_buffer("1234")), E_CARD_WRONG_AUTHPIN);
    EXPECT_THAT(error_text(), EndsWith("Wrong auth PIN"));
    EXPECT_THAT(commands(card), ElementsAre("C020000108" + hex_of("1234") + "00000000"));
    ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 2);
    // The count lands on PIN 1, the PIN that was really tried. Reference 2 never had a counter
    // from this header and stays at 0.
    ASSERT_EQ(device_->get_pin_status_cmd(2, tries), 0u);
    EXPECT_EQ(tries, 0);
}

// Bytes 19 and 20 of an accepted header hold the tries and the unblocking tries; 02 04 in the
// third row gives 2 and 4. The second row selects 5015 but answers with a header that names 5016,
// and the count goes to PIN 2, so the driver goes by the identifier in the header and not by the
// path it sent.
TEST_F(CryptoflexTest, DirectoryHeadersSetTheCountersOrAreRefused) {
    struct Case {
        const char* what;
        const char* dir;
        const char* header; // 20 bytes or fewer, status words added
        std::uint32_t rc;
        // Null when the selection should succeed. The messages print the directory identifier in
        // decimal: 20501 is 5015 hex.
        const char* text;
        int pin1, unblock1, pin2; // -1: not checked
    } cases[] = {
        {"one PIN file", kDirTwoPins, "0000040050153800001100010700020101000305", 0, nullptr, 3, 5, 0},
        {"5016 on a single-PIN card", kDirPlain, "0000040050163800001100010700020101000305", 0, nullptr, 0, 0, 3},
        {"nine, second kind", kDirTwoPins, "0000040050153800001100010900020102000204", 0, nullptr, 2, 4, 0},
        {"no PIN file", kDirTwoPins, "0000040050153800001100010500020101000305", E_CARD_ERROR,
         "No PIN file was found in cryptoflex application 20501", -1, -1, -1},
        {"seven without PINs", kDirTwoPins, "0000040050153800001100010700020100000305", E_CARD_ERROR,
         "No PIN file was found in cryptoflex application 20501", -1, -1, -1},
        {"nine without PINs", kDirTwoPins, "0000040050153800001100010900020100000305", E_CARD_ERROR,
         "No PIN file was found in application 20501", -1, -1, -1},
        // Two PIN files need bytes 21 and 22, which a 20-byte header lacks.
        {"nine, two PIN files", kDirTwoPins, "0000040050153800001100010900020101000305", E_CARD_ERROR,
         "Can't examine DF", -1, -1, -1},
        {"not a directory", kDirTwoPins, "0000040050150100001100010700020101000305", E_CARD_ERROR, "Can't examine DF",
         -1, -1, -1},
        {"short", kDirTwoPins, "000004005015380000110001070002", E_CARD_ERROR, "Can't examine DF", -1, -1, -1},
        {"six bytes", kDirTwoPins, "000004005015", E_CARD_ERROR, "Can't examine DF", -1, -1, -1},
        {"other kind", kDirTwoPins, "0000040050153800001100010300020101000305", 0, nullptr, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto& card = open_scripted(c.dir);
        // The joined string is a temporary that lives until the end of this statement, so its
        // pointer must not be used after the call.
        card.answers({"6114", (std::string(c.header) + "9000").c_str()});
        EXPECT_EQ(select("5015"), c.rc) << c.what;
        if (c.text) {
            EXPECT_THAT(error_text(), EndsWith(c.text)) << c.what;
        }
        // Refused rows carry -1 in all three counters and end here, after the return code and the
        // text.
        if (c.pin1 < 0) continue;
        std::uint16_t t = 0;
        EXPECT_EQ(device_->get_pin_status_cmd(1, t), 0u);
        EXPECT_EQ(t, c.pin1) << c.what;
        EXPECT_EQ(device_->pin_unblock_attempt_cmd(1, t), 0u);
        EXPECT_EQ(t, c.unblock1) << c.what;
        EXPECT_EQ(device_->get_pin_status_cmd(2, t), 0u);
        EXPECT_EQ(t, c.pin2) << c.what;
        // Checked after the three queries, this shows that the counters are answered from the
        // stored header with no further command.
        EXPECT_THAT(commands(card), ElementsAre("C0A40000025015", "C0C0000014")) << c.what;
    }
}

// Selecting an ordinary file does not fetch its header; the first stat does. A directory at the
// end of a path has its header fetched at once, while one passed on the way does not: the path to
// 5031 goes through 5015 without a GET RESPONSE there.
TEST_F(CryptoflexTest, StatReadsTheHeaderOnceAndAnswersAgainFromIt) {
    open();
    struct Case {
        const char* path;
        std::int32_t type, size;
        const char* fid;
        const char* access;
        std::int32_t directories, files;
        std::vector<std::string> apdus;
    } cases[] = {
        {"3F002F00", 4, 20, "2F00", "read:ALW,update:ALW,readBinary:ALW,updateBinary:ALW,rehabilitate:NEV,invalidate:NEV",
         0, 0, {"C0A40000023F00", "C0A40000022F00", "C0C0000010"}},
        {"3F0050155031", 4, 32, "5031",
         "read:ALW,update:CHV1,readBinary:ALW,updateBinary:CHV1,rehabilitate:NEV,invalidate:NEV", 0, 0,
         {"C0A40000023F00", "C0A40000025015", "C0A40000025031", "C0C0000010"}},
        // A directory's header came with its selection.
        {"3F005015", 0, 1024, "5015", "dirNext:ALW,RFU:RFU,deleteFile:CHV1,createFile:CHV1,RFU:RFU,RFU:RFU", 2, 2,
         {"C0A40000023F00", "C0A40000025015", "C0C0000014"}},
    };
    for (const auto& c : cases) {
        model_->log().clear();
        ASSERT_EQ(select(c.path), 0u) << c.path << ": " << error_text();
        // The second round must give the same answers from memory. The log is compared after both
        // rounds, so a repeated GET RESPONSE would show as an extra command.
        for (int round = 0; round < 2; ++round) {
            CardFileInfo info;
            ASSERT_EQ(device_->stat(info), 0u) << error_text();
            EXPECT_EQ(info.type, c.type) << c.path;
            EXPECT_EQ(info.size, c.size) << c.path;
            EXPECT_EQ(info.size2, c.size) << c.path;
            EXPECT_EQ(cardsim::to_hex(info.file_id), c.fid);
            EXPECT_STREQ(info.access, c.access) << c.path;
            EXPECT_EQ(info.activated, 1);
            EXPECT_EQ(info.directories, c.directories) << c.path;
            EXPECT_EQ(info.files, c.files) << c.path;
        }
        EXPECT_EQ(commands(*model_), c.apdus) << c.path;
    }
}

// The seventh header byte chooses the type: 02 and 03 both become 6, 04 becomes 5, and the unknown
// 77 becomes 9. The last row has the ordinary file type 01 but stops after 14 bytes, so it is
// refused for its length.
TEST_F(CryptoflexTest, StatRefusalsAndOtherFileTypes) {
    struct Case {
        const char* header;
        std::uint32_t rc;
        std::int32_t type;
    } cases[] = {
        {"0000001050310200001100010300001100", 0, 6}, {"0000001050310400001100010300001100", 0, 5},
        {"0000001050310300001100010300001100", 0, 6}, {"0000001050317700001100010300001100", 0, 9},
        {"0000001050310100001100010300", E_DATA_ERROR, 0}, // 14 bytes
    };
    for (const auto& c : cases) {
        auto& card = open_scripted();
        // The selection uses up 6110, and the header waits in the queue until stat asks for it.
        card.answers({"6110", (std::string(c.header) + "9000").c_str()});
        ASSERT_EQ(select("5031"), 0u);
        CardFileInfo info;
        // A text set beforehand shows whether stat writes to this field for types that have no
        // access text.
        info.access = VeskStringDup("given");
        EXPECT_EQ(device_->stat(info), c.rc) << c.header;
        if (c.rc) {
            EXPECT_THAT(error_text(), EndsWith("Invalid file header"));
            continue;
        }
        EXPECT_EQ(info.type, c.type) << c.header;
        EXPECT_STREQ(info.access, "given") << c.header; // other types keep the caller's text
    }
}

TEST_F(CryptoflexTest, SelectionRefusalsSendNothing) {
    open();
    struct Case {
        Bytes path;
        const char* text;
    } cases[] = {{{}, "The FID is invalid"}, {{0x3F, 0x00, 0x50}, "The FID is odd"}, {{0x02}, "The FID is odd"}};
    for (const auto& c : cases) {
        // A single byte goes in as a key number and the other paths as file paths; the odd length
        // is refused in both ways of selecting.
        EXPECT_EQ(device_->select_file_cmd(buffer(c.path), c.path.size() == 1 ? kSelectKeyNumber : kSelectPath),
                  E_DATA_ERROR);
        EXPECT_THAT(error_text(), EndsWith(c.text));
    }
    // This must come before the selection of 3F00AAAA, which does reach the card and gets its
    // error from there.
    EXPECT_TRUE(commands(*model_).empty());
    EXPECT_EQ(select("3F00AAAA"), E_FILE_NOT_FOUND);
    EXPECT_THAT(error_text(), EndsWith("Card file not found"));
}

// The header holds the size 300 as 012C, only the last two bytes of the path 50154401, and the
// type byte 01 for kind 4 or 38 for kind 0. The two transparent rows differ in their access bytes
// alone: 0004 against 001F, and 010111 against 000011 at the end.
TEST_F(CryptoflexTest, CreateFileBuildsTheHeaderFromTheAccessCodes) {
    struct Case {
        const char* what;
        std::int32_t kind;
        // Entries 0 to 2 are the codes of a directory and 3 to 6 those of a file. The zeros in the
        // other part are not examined: the file rows have 0 in entry 1, the value for which the
        // last row's directory is refused.
        std::int32_t access[7];
        std::uint32_t rc;
        const char* header; // what CREATE FILE carries, or the refusal's text
    } cases[] = {
        {"transparent, profile's codes", 4, {0, 0, 0, 1, 5, 5, 5}, 0, "0000012C440101000444440103010111"},
        {"transparent, PIN read, key write", 4, {0, 0, 0, 3, 1, 1, 2}, 0, "0000012C440101001F44440103000011"},
        {"directory", 0, {3, 5, 2, 0, 0, 0, 0}, 0, "0000012C44013800F014000103100111"},
        {"record file", 6, {0, 0, 0, 1, 5, 5, 5}, E_NOT_SUPPORTED, "File type 6 is not supported by CRYPTOFLEX cards"},
        {"profile's kind 1", 1, {0, 0, 0, 1, 5, 5, 5}, E_NOT_SUPPORTED, "File type 1 is not supported by CRYPTOFLEX cards"},
        {"unknown file code", 4, {0, 0, 0, 1, 5, 5, 9}, E_NOT_SUPPORTED, "Unknown type of cryptoflex EF AC value"},
        {"unknown directory code", 0, {3, 0, 2, 0, 0, 0, 0}, E_NOT_SUPPORTED, "Unknown type of cryptoflex DF AC value"},
    };
    for (const auto& c : cases) {
        // Every row creates the same identifier, so each starts on a new card, where 4401 does not
        // exist yet.
        open();
        ASSERT_EQ(select("3F005015"), 0u);
        model_->log().clear();
        CardFileCreateInfo info;
        info.kind = c.kind;
        ASSERT_EQ(info.file_id.assign(from_hex("50154401").data(), 4), 0u);
        info.size = 300;
        std::copy(std::begin(c.access), std::end(c.access), info.access);
        EXPECT_EQ(device_->create_file_cmd(0, info), c.rc) << c.what << ": " << error_text();
        if (c.rc) {
            EXPECT_THAT(error_text(), EndsWith(c.header)) << c.what;
            // The codes and the kind are checked while the header is being built, so a refused
            // request leaves the card untouched.
            EXPECT_TRUE(commands(*model_).empty()) << c.what;
            continue;
        }
        EXPECT_THAT(commands(*model_), ElementsAre(std::string("F0E0000010") + c.header)) << c.what;
        if (c.kind != 4) continue;
        // The file is there, 300 bytes, and its header tells the access bytes back.
        ASSERT_EQ(select("4401"), 0u) << c.what;
        CardFileInfo made;
        ASSERT_EQ(device_->stat(made), 0u) << error_text();
        EXPECT_EQ(made.size, 300);
        // Deletion is confirmed by a selection from the root, which does not depend on what is
        // current after the delete.
        ASSERT_EQ(device_->delete_file_cmd(path("4401")), 0u) << error_text();
        EXPECT_EQ(select("3F0050154401"), E_FILE_NOT_FOUND);
    }
}

// 160 is A0 hex. Reading 400 bytes takes 160, 160 and 80, at offsets 0000, 00A0 and 0140.
TEST_F(CryptoflexTest, ReadWriteEraseGoInChunksOf160) {
    open();
    Bytes content(400);
    // The values repeat only after 256 bytes, so blocks 160 apart differ and a chunk read twice or
    // put in the wrong place is noticed.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 5 + 1);
    // Placed straight into the model's tree, so neither the creation nor the write commands of the
    // driver play a part in the starting contents.
    model_->files().add_ef(*app(), 0x4402, content);
    ASSERT_EQ(select("3F0050154402"), 0u);
    model_->log().clear();
    Buffer out;
    ASSERT_EQ(device_->read_cmd(0, 400, out), 0u) << error_text();
    EXPECT_EQ(Bytes(out.begin(), out.end()), content);
    EXPECT_THAT(commands(*model_), ElementsAre("C0B00000A0", "C0B000A0A0", "C0B0014050"));
    model_->log().clear();
    ASSERT_EQ(device_->erase_cmd(30, 200), 0u) << error_text();
    auto log = commands(*model_);
    ASSERT_EQ(log.size(), 2u);
    // Erasing is UPDATE BINARY with zeros. The 200 bytes from 30 are split into 160 at 001E and 40
    // (28 hex) at 190, which is 00BE.
    EXPECT_EQ(log[0], "C0D6001EA0" + std::string(320, '0'));
    EXPECT_EQ(log[1], "C0D600BE28" + std::string(80, '0'));
    ASSERT_EQ(device_->read_cmd(0, 400, out), 0u);
    Bytes expect = content;
    // The end is exclusive: bytes 30 to 229 are cleared, and their neighbours on both sides must
    // keep their values.
    std::fill(expect.begin() + 30, expect.begin() + 230, 0);
    EXPECT_EQ(Bytes(out.begin(), out.end()), expect);
    EXPECT_EQ(device_->write_cmd(0, Buffer{}), E_DATA_ERROR);
    // The message is compared letter by letter, so its spelling here has to stay the same as the
    // driver's.
    EXPECT_THAT(error_text(), EndsWith("The data to be writen on the card is invaild (empty)"));
}

// The rows share one card and depend on their order: the change of PIN 2 needs its value still to
// be 123456, and the unblocking gives PIN 1 the new value 4321, which the last check uses. Each
// value fills eight bytes, so change and unblock carry 16 (10 hex).
TEST_F(CryptoflexTest, PinCommandsAreByteExactAndNothingIsCut) {
    open(kDirTwoPins);
    // One byte more than a PIN field holds. Cutting it to 12345678 would send a different PIN and
    // could cost a try, so the calls must refuse it before anything is sent.
    const Buffer nine = text_buffer("123456789");
    struct Case {
        const char* what;
        std::function<std::uint32_t(ICardCardDevice*)> call;
        std::uint32_t rc;
        const char* text;
        std::string apdu; // empty: nothing sent
    } cases[] = {
        {"verify", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, text_buffer("1234")); }, 0, nullptr,
         "C020000108" + hex_of("1234") + "00000000"},
        {"wrong sign pin", [](ICardCardDevice* d) { return d->verify_pin_cmd(2, text_buffer("1234")); },
         E_CARD_WRONG_SIGNPIN, "Wrong sign PIN", "C020000208" + hex_of("1234") + "00000000"},
        {"wrong key", [](ICardCardDevice* d) { return d->verify_pin_cmd(3, text_buffer("notthis")); }, E_CARD_WRONG_IK,
         "Wrong IK", "F02A000108" + hex_of("notthis") + "00"},
        {"key", [](ICardCardDevice* d) { return d->verify_pin_cmd(3, text_buffer("adminkey")); }, 0, nullptr,
         "F02A000108" + hex_of("adminkey")},
        {"change", [](ICardCardDevice* d) { return d->change_pin_cmd(2, text_buffer("123456"), text_buffer("654321")); },
         0, nullptr, "F024000210" + hex_of("123456") + "0000" + hex_of("654321") + "0000"},
        {"unblock", [](ICardCardDevice* d) { return d->unblock_cmd(1, text_buffer("12345678"), text_buffer("4321")); },
         0, nullptr, "F02C000110" + hex_of("12345678") + hex_of("4321") + "00000000"},
        {"long pin", [&](ICardCardDevice* d) { return d->verify_pin_cmd(1, nine); }, E_INTERNAL, "Bad param pin", ""},
        {"long key", [&](ICardCardDevice* d) { return d->verify_pin_cmd(3, nine); }, E_INTERNAL, "Bad param pin", ""},
        {"long old", [&](ICardCardDevice* d) { return d->change_pin_cmd(1, nine, text_buffer("1")); }, E_INTERNAL,
         "Bad param oldpin", ""},
        {"long new", [&](ICardCardDevice* d) { return d->change_pin_cmd(1, text_buffer("1"), nine); }, E_INTERNAL,
         "Bad param newpin", ""},
        {"long puk", [&](ICardCardDevice* d) { return d->unblock_cmd(1, nine, text_buffer("1")); }, E_INTERNAL,
         "Bad param pukcode", ""},
        {"empty pin", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, Buffer{}); }, E_DATA_ERROR,
         "The pincode value is invalid (empty/uninititated data)", ""},
        {"reference 4", [](ICardCardDevice* d) { return d->verify_pin_cmd(4, text_buffer("1")); }, E_NOT_SUPPORTED,
         "Invalid pinref", ""},
        {"empty old", [](ICardCardDevice* d) { return d->change_pin_cmd(1, Buffer{}, text_buffer("1")); }, E_DATA_ERROR,
         "Invalid oldpin", ""},
        {"change reference 3", [](ICardCardDevice* d) { return d->change_pin_cmd(3, text_buffer("1"), text_buffer("1")); },
         E_NOT_SUPPORTED, "Invalid pinref", ""},
        {"empty puk", [](ICardCardDevice* d) { return d->unblock_cmd(1, Buffer{}, text_buffer("1")); }, E_DATA_ERROR,
         "Invalid oldpin", ""},
        {"unblock empty new", [](ICardCardDevice* d) { return d->unblock_cmd(1, text_buffer("1"), Buffer{}); },
         E_DATA_ERROR, "Invalid newpin", ""},
    };
    for (const auto& c : cases) {
        model_->log().clear();
        EXPECT_EQ(c.call(device_.get()), c.rc) << c.what << ": " << error_text();
        if (c.text) {
            EXPECT_THAT(error_text(), EndsWith(c.text)) << c.what;
        }
        if (c.apdu.empty()) {
            EXPECT_TRUE(commands(*model_).empty()) << c.what;
        } else {
            EXPECT_THAT(commands(*model_), ElementsAre(c.apdu)) << c.what;
        }
    }
    // Holds because the refused calls for PIN 1 never reached the card and so used up no tries.
    EXPECT_EQ(model_->pin(1)->tries_left(), 3);
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("4321")), 0u);
}

// 6300 to 630E count as a wrong PIN, with the low digit as the tries left, whereas 630F and the
// 63C2 form are unknown responses. The same status word gives different errors by reference: 6983
// means auth PIN, sign PIN or key blocked for 1, 2 and 3.
TEST_F(CryptoflexTest, StatusWordsMapAsTheTableSays) {
    struct Case {
        const char* sw;
        int command; // 1 select, 8 verify, 10 change, 11 unblock
        // Used by the PIN commands. A selection has no reference, and its 6301 row is still
        // reported as a wrong auth PIN.
        std::uint32_t pin_ref;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {"9000", 1, 1, 0, nullptr},
        {"9001", 1, 1, E_CARD_ERROR, "Unknown response code SW1=90,SW2=01"},
        {"6112", 1, 1, 0, nullptr},
        {"6300", 8, 1, E_CARD_WRONG_AUTHPIN, "Wrong auth PIN"},
        {"630E", 10, 2, E_CARD_WRONG_SIGNPIN, "Wrong sign PIN"},
        {"6302", 8, 3, E_CARD_WRONG_IK, "Wrong IK"},
        {"6301", 11, 1, E_CARD_WRONG_AUTHPIN, "Wrong auth PIN"},
        {"6301", 1, 1, E_CARD_WRONG_AUTHPIN, "Wrong auth PIN"},
        {"630F", 8, 1, E_CARD_ERROR, "Unknown response code SW1=63,SW2=0F"},
        {"63C2", 8, 1, E_CARD_ERROR, "Unknown response code SW1=63,SW2=C2"},
        {"6983", 8, 1, E_CARD_AUTHPIN_BLOCKED, "Auth PIN blocked"},
        {"6983", 8, 2, E_CARD_SIGNPIN_BLOCKED, "Sign PIN blocked"},
        {"6983", 8, 3, E_CARD_MANKEY_BLOCKED, "IK blocked"},
        {"6983", 11, 2, E_CARD_AUTHPIN_BLOCKED, "Auth PIN blocked"}, // unblocking checks as reference 1
        {"6982", 8, 1, E_CARD_ERROR, "Unknown response code SW1=69,SW2=82"},
        {"6A82", 1, 1, E_FILE_NOT_FOUND, "Card file not found"},
        {"6A83", 1, 1, E_FILE_NOT_FOUND, "Card file not found"},
        {"6A84", 8, 1, E_CARD_AUTHPIN_FULL, "File is full"},
        {"6A84", 8, 2, E_CARD_SIGNPIN_FULL, "File is full"},
        {"6A84", 8, 3, E_CARD_FULL, "File is full"},
        {"6A86", 1, 1, E_CARD_ERROR, "Unknown response code SW1=6A,SW2=86"},
        {"6D00", 1, 1, E_CARD_ERROR, "Unknown response code SW1=6D,SW2=00"},
        {"90", 1, 1, E_CARD_ERROR, "The card reponse is 1 bytes. It should be at least 2"},
    };
    const Buffer pin = text_buffer("1234");
    for (const auto& c : cases) {
        // The two-PIN directory is needed here: with the single-PIN one, reference 2 would be
        // turned into PIN 1 and its rows would report the wrong errors.
        auto& card = open_scripted(kDirTwoPins);
        card.answer(c.sw);
        std::uint32_t rc = 0;
        switch (c.command) {
        // With 5031 as the target a 61xx answer ends the call, since no header is fetched on
        // selection. One queued answer is therefore enough, as it is for the PIN commands.
        case 1: rc = select("5031"); break;
        case 8: rc = device_->verify_pin_cmd(c.pin_ref, pin); break;
        case 10: rc = device_->change_pin_cmd(c.pin_ref, pin, pin); break;
        case 11: rc = device_->unblock_cmd(c.pin_ref, pin, pin); break;
        }
        const std::string what = std::string(c.sw) + " to command " + std::to_string(c.command);
        EXPECT_EQ(rc, c.rc) << what;
        if (c.text) {
            EXPECT_THAT(error_text(), EndsWith(c.text)) << what;
        }
    }
}

TEST_F(CryptoflexTest, TriesFollowTheHeadersTheCardAndUnblocking) {
    open(kDirTwoPins);
    // The counters come from the directory header, so 5015 has to be selected before the tries can
    // be asked for.
    ASSERT_EQ(select("3F005015"), 0u);
    std::uint16_t t = 0;
    std::uint32_t status = 0;
    ASSERT_EQ(device_->get_pin_status_cmd(1, t), 0u);
    EXPECT_EQ(t, 3);
    ASSERT_EQ(device_->card_status(status), 0u);
    EXPECT_EQ(status, 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("9999")), E_CARD_WRONG_AUTHPIN);
    // The correct PIN is refused as well, because the three wrong ones have used up the tries.
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("1234")), E_CARD_AUTHPIN_BLOCKED);
    ASSERT_EQ(device_->get_pin_status_cmd(1, t), 0u);
    EXPECT_EQ(t, 0);
    ASSERT_EQ(device_->card_status(status), 0u);
    // The card status goes from 1 to 2 once PIN 1 has no tries left.
    EXPECT_EQ(status, 2u);
    // A wrong unblocking code is reported as a wrong auth PIN. It lowers the unblocking tries from
    // 3 to 2, in the model and in the driver's own count alike.
    EXPECT_EQ(device_->unblock_cmd(1, text_buffer("87654321"), text_buffer("1111")), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(model_->pin(1)->unblock_tries_left(), 2);
    ASSERT_EQ(device_->pin_unblock_attempt_cmd(1, t), 0u);
    EXPECT_EQ(t, 2);
    ASSERT_EQ(device_->unblock_cmd(1, text_buffer("12345678"), text_buffer("1111")), 0u) << error_text();
    ASSERT_EQ(device_->get_pin_status_cmd(1, t), 0u);
    // A successful unblocking puts the driver's count back to 3 along with setting the new PIN.
    EXPECT_EQ(t, 3);
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("1111")), 0u);
}

TEST_F(CryptoflexTest, PublicKeysAreWhatOpensslReadsAsTheModelsKeys) {
    open(kDirTwoPins);
    // Key 2 is read through the same driver after key 1, so a cache that did not tell the keys
    // apart would return the first key and fail the comparison.
    for (int key : {1, 2}) {
        Buffer der;
        ASSERT_EQ(device_->get_public_key(static_cast<std::uint32_t>(key), path(key == 1 ? "3F0050154B01" : "3F0050154B02"),
                                          der),
                  0u)
            << error_text();
        // The driver's encoding is read by openssl and compared with the PEM made from the model's
        // own key, so the check does not rest on the driver's code.
        EXPECT_EQ(cardsim::openssl_public_pem(der, root_.path()), cardsim::model_public_pem(*model_->key(key), root_.path()))
            << "key " << key;
    }
    // Answered from the cache afterwards.
    model_->log().clear();
    Buffer again;
    ASSERT_EQ(device_->get_public_key(1, path("3F0050154B01"), again), 0u);
    EXPECT_TRUE(commands(*model_).empty());
    // An invalid key number is refused even though the path is a good one and its key is already
    // cached.
    EXPECT_EQ(device_->get_public_key(3, path("3F0050154B01"), again), E_NOT_SUPPORTED);
    EXPECT_THAT(error_text(), EndsWith("Invalid keyid"));
}

TEST_F(CryptoflexTest, ShortPublicKeyFileIsRefusedBeforeItsBytesAreUsed) {
    auto& card = open_scripted();
    // The answers follow the driver's steps: select 5015, fetch its header, select the key file
    // 1012, fetch its header. The size there is 0082, or 130, and matches the 130 bytes queued
    // next, so it is the size that is refused and not a read that came back short.
    card.answers({"6114", "0000040050153800001100010700020101000305" "9000", "6110",
                  "0000008210120100000F00010300001100" "9000"});
    card.answer(cardsim::to_hex(Bytes(130, 0x11)) + "9000");
    Buffer der;
    EXPECT_EQ(device_->get_public_key(1, path("5015"), der), E_CARD_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The public key file is 130 bytes, too short"));
}

// The card takes and returns numbers with the lowest byte first, while callers of the driver use
// the highest byte first. The driver turns the block round on the way in and the answer on the way
// out.
TEST_F(CryptoflexTest, SignatureBlocksGoReversedAndComeBackReversed) {
    open(kDirTwoPins);
    for (int key : {1, 2}) {
        ASSERT_EQ(select(key == 1 ? "3F0050154B01" : "3F0050154B02"), 0u);
        // Each key is guarded by the PIN of the same number, which must be verified before the
        // card will sign.
        ASSERT_EQ(device_->verify_pin_cmd(static_cast<std::uint32_t>(key), text_buffer(key == 1 ? "1234" : "123456")),
                  0u);
        const Bytes block = cardsim::type1_block(128, Bytes(32, static_cast<std::uint8_t>(key)));
        model_->log().clear();
        Buffer sig;
        ASSERT_EQ(device_->rsa_sign_cmd(buffer(block), sig), 0u) << error_text();
        // Undoing the signature with the public key must give back the block, which proves the
        // result independently of the byte order seen in the log.
        EXPECT_EQ(cardsim::public_raw(*model_->key(key), Bytes(sig.begin(), sig.end())), block);
        auto log = commands(*model_);
        ASSERT_EQ(log.size(), 2u); // one signature is two APDUs
        EXPECT_EQ(log[0], "C088000080" + reversed_hex(block));
        EXPECT_EQ(log[1], "C0C0000080");
        const auto entries = model_->log().entries();
        // The last two bytes of the response are the status words and are no part of the number.
        Bytes answer(entries[1].response.begin(), entries[1].response.end() - 2);
        std::reverse(answer.begin(), answer.end());
        // The driver may return a signature without its leading zeros, so it is filled up on the
        // left to 128 bytes before the comparison.
        Bytes padded(128 - sig.size, 0);
        padded.insert(padded.end(), sig.begin(), sig.end());
        EXPECT_EQ(answer, padded);
    }
    // The block without its leading zero is the same number.
    const Bytes block = cardsim::type1_block(128, Bytes(32, 9));
    Buffer sig;
    ASSERT_EQ(device_->rsa_sign_cmd(buffer(Bytes(block.begin() + 1, block.end())), sig), 0u) << error_text();
    // Key 2 is used because the loop ended with that key selected and its PIN verified. The 127
    // bytes must have been filled up again, as the recovered block has all 128.
    EXPECT_EQ(cardsim::public_raw(*model_->key(2), Bytes(sig.begin(), sig.end())), block);
}

TEST_F(CryptoflexTest, DecipherAndRsaInputRefusals) {
    open();
    ASSERT_EQ(select("3F0050154B01"), 0u);
    ASSERT_EQ(device_->verify_pin_cmd(1, text_buffer("1234")), 0u);
    const Bytes message = from_hex("5365637265742066726F6D206F70656E73736C");
    const Bytes cryptogram = cardsim::encrypt_to(*model_->key(1), message);
    Buffer out;
    ASSERT_EQ(device_->rsa_unwrap_cmd(buffer(cryptogram), out), 0u) << error_text();
    // The result is the padded block without its leading zero: it begins with the 02 of PKCS#1
    // encryption padding, and the message stands at its end. Removing the padding is left to the
    // caller.
    EXPECT_EQ(out.data[0], 0x02);
    EXPECT_EQ(Bytes(out.end() - message.size(), out.end()), message);
    // The deciphered block is not kept for stat.
    CardFileInfo info;
    EXPECT_EQ(device_->stat(info), E_DATA_ERROR);
    model_->log().clear();
    struct Case {
        // Empty input and input longer than the 128-byte block give different errors; 129 is the
        // first length too long. Neither sends a command.
        std::function<std::uint32_t()> call;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {[&] { return device_->rsa_sign_cmd(Buffer{}, out); }, E_DATA_ERROR, "RSA sign data is empty"},
        {[&] { return device_->rsa_unwrap_cmd(Buffer{}, out); }, E_DATA_ERROR, "RSA unwrap data is empty"},
        {[&] { return device_->rsa_sign_cmd(buffer(Bytes(129, 1)), out); }, E_INTERNAL, "Bad param input"},
        {[&] { return device_->rsa_unwrap_cmd(buffer(Bytes(256, 1)), out); }, E_INTERNAL, "Bad param input"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_THAT(error_text(), EndsWith(c.text));
    }
    EXPECT_TRUE(commands(*model_).empty());
}

TEST_F(CryptoflexTest, NameNumberAndConstantAnswers) {
    open();
    LibString name, number;
    ASSERT_EQ(device_->card_name(name.put()), 0u);
    EXPECT_STREQ(name.get(), "CryptoFlex 16K V1");
    ASSERT_EQ(device_->card_number(number.put()), 0u) << error_text();
    EXPECT_STREQ(number.get(), "0123456789ABCDEF");
    // Without 2FFC the standard file; the second call is cached.
    EXPECT_THAT(commands(*model_), ElementsAre("C0A40000023F00", "C0A40000022FFC", "C0A40000023F00", "C0A40000020002",
                                               "C0C0000010", "C0B0000008"));
    model_->log().clear();
    LibString again;
    ASSERT_EQ(device_->card_number(again.put()), 0u);
    EXPECT_TRUE(commands(*model_).empty());

    // A card with 2FFC takes that one.
    open();
    model_->files().add_ef(model_->files().mf(), 0x2FFC, from_hex("FEDCBA9876543210"));
    ASSERT_EQ(device_->card_number(number.put()), 0u) << error_text();
    EXPECT_STREQ(number.get(), "FEDCBA9876543210");

    std::uint32_t v = 99;
    EXPECT_EQ(device_->card_features(v), 0u);
    EXPECT_EQ(v, 2u);
    Buffer out;
    EXPECT_EQ(device_->read_nadrix_file(out), E_FILE_NOT_FOUND);
    // Added after the first call failed, on the same device: a missing file is not remembered, and
    // the next call looks again.
    model_->files().add_ef(model_->files().mf(), 0x2FFF, from_hex("0000000003"));
    ASSERT_EQ(device_->read_nadrix_file(out), 0u) << error_text();
    EXPECT_EQ(cardsim::to_hex(out), "0000000003");
    struct Refusal {
        std::function<std::uint32_t()> call;
        const char* text;
    } refusals[] = {
        {[&] { return device_->secure_write_cmd(0, path("00")); },
         "The function secure_write_cmd is not supported by CryptoFlex carddriver"},
        {[&] { return device_->secure_erase_cmd(0, 1); }, "Cryptoflex can't do secure erase"},
        {[&] { return device_->sym_encrypt_cmd(path("00"), out); }, "Cryptoflex does not support sym crypt"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(r.call(), E_NOT_SUPPORTED);
        EXPECT_THAT(error_text(), EndsWith(r.text));
    }
    EXPECT_EQ(device_->issue_card(), E_NOT_SUPPORTED);
    EXPECT_THAT(error_text(), ::testing::Not(::testing::HasSubstr("carddriver"))); // no text of its own
}

// The low digit of the second ATR byte counts the historical bytes, and the interface bytes before
// them vary, so their start has to be worked out: 3BE2 skips four bytes, 3B02 none. With five
// historical bytes the version is the third (64 02 01 gives V1), with two the second (49 03 gives
// V3), and with 62 alone it is V0.
TEST_F(CryptoflexTest, CardNamesFromTheHistoricalBytes) {
    struct Case {
        const char* atr;
        const char* name;
    } cases[] = {
        {"3B951140FF6402010000", "CryptoFlex 32K V1"}, {"3B8540206801010000", "CryptoFlex 8K V1"},
        {"3BE2000040204900", "CryptoFlex 4K V0"},           {"3B024903", "CryptoFlex 4K V3"},
        {"3B0162", "CryptoFlex 32K+e-gate V0"},
    };
    for (const auto& c : cases) {
        auto card = std::make_shared<cardsim::ScriptedCard>(from_hex(c.atr));
        // Creation needs a readable EF.DIR whatever the ATR is, so each card gets the same plain
        // one and the names differ by ATR alone.
        answer_creation(*card, kDirPlain);
        auto reader = cardsim::sim_reader(card);
        sComMember<ICardCardDevice> device;
        ASSERT_EQ(CryptoflexCardCreate(reader.get(), device.put()), 0u) << c.atr;
        LibString name;
        ASSERT_EQ(device->card_name(name.put()), 0u) << c.atr;
        EXPECT_STREQ(name.get(), c.name) << c.atr;
    }
}

} // namespace
} // namespace vesk
