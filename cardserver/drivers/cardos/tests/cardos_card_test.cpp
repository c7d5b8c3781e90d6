// The CardOS driver against the simulator's cardos43b model through a
// simulator reader (byte-exact APDUs, keys and signatures checked with
// openssl, access conditions the model enforces), and against scripted cards
// for the status words and the odd answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <functional>

#include "cardserver/drivers/cardos/cardos_card.h"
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
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kAtr = "3BF2180002C10A31FE58C80874";

std::string error_text() { return VeskGetErrorDesc(); }

cardsim::FileNode& app_of(cardsim::KeyCardModel& m) {
    for (auto& n : m.files().mf().children)
        if (n->fid == 0x5015) return *n;
    return m.files().mf();
}

class CardosTest : public vesk::testing::RootedTest {
protected:
    void open(int bits = 1024) {
        model_ = cardsim::make_cardos43b_model(cardsim::model_options(bits));
        ASSERT_TRUE(model_);
        reader_ = cardsim::sim_reader(model_);
        ASSERT_EQ(CardosCardCreate(reader_.get(), device_.put()), 0u) << error_text();
        model_->log().clear();
    }
    cardsim::ScriptedCard& open_scripted() {
        auto card = std::make_shared<cardsim::ScriptedCard>(from_hex(kAtr));
        auto& ref = *card;
        reader_ = cardsim::sim_reader(card);
        EXPECT_EQ(CardosCardCreate(reader_.get(), device_.put()), 0u) << error_text();
        return ref;
    }
    std::uint32_t select(const char* hex) { return device_->select_file_cmd(buffer(from_hex(hex)), kSelectPath); }

    std::shared_ptr<cardsim::KeyCardModel> model_;
    sComMember<cardsim::SimReaderDevice> reader_;
    sComMember<ICardCardDevice> device_;
};

TEST_F(CardosTest, CreationSendsNothing) {
    open();
    EXPECT_THAT(commands(*model_), IsEmpty());
    std::uint32_t features = 0;
    ASSERT_EQ(device_->card_features(features), 0u);
    EXPECT_EQ(features, kFeatureTwoPins);
}

TEST_F(CardosTest, PathsFromTheMfGoInOneSelect) {
    struct Case {
        const char* path;
        std::uint32_t rc;
        std::vector<std::string> apdus;
    } cases[] = {
        {"3F0050154401", 0, {"00A40800045015440100"}},
        {"3F00", 0, {"00A40000023F0000"}},
        {"3F005015", 0, {"00A4080002501500"}},
        {"50154401", 0, {"00A4000002501500", "00A4000002440100"}},
        {"3F0050", E_DATA_ERROR, {}},
        {"3F0050159999", kCardFileMissing, {"00A40800045015999900"}},
    };
    open();
    model_->files().add_ef(app_of(*model_), 0x4401, Bytes(16, 0x11));
    for (const auto& c : cases) {
        (void)select("3F00");
        model_->log().clear();
        EXPECT_EQ(select(c.path), c.rc) << c.path;
        EXPECT_EQ(commands(*model_), c.apdus) << c.path;
    }
    EXPECT_EQ(device_->select_file_cmd(Buffer{}, kSelectPath), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The file ID value is invalid!\n"));
}

TEST_F(CardosTest, StatReadsTheSavedControlInformation) {
    auto& card = open_scripted();
    CardFileInfo info;
    EXPECT_EQ(device_->stat(info), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("Must select file first"));
    card.answer("620E82010183024401800201008A01059000");
    ASSERT_EQ(select("3F0050154401"), 0u);
    ASSERT_EQ(device_->stat(info), 0u) << error_text();
    EXPECT_EQ(info.type, 9);
    EXPECT_EQ(info.size, 256);
    EXPECT_EQ(info.size2, 256);
    EXPECT_EQ(to_hex(info.file_id), "4401");
    EXPECT_EQ(info.activated, 0);
    EXPECT_STREQ(info.access, "");
    struct Case {
        const char* answer;
        std::uint32_t rc;
        const char* text;
        int activated;
    } cases[] = {
        {"620D82010183024401800201008A019000", E_DATA_ERROR, "Invalid saved result", 0}, // 15 bytes
        {"621082010183024401800201008A0107" "86009000", 0, "", 1},
        {"621082010183024401850101" "8002010086009000", 0, "", 1},
    };
    for (const auto& c : cases) {
        card.answer(c.answer);
        ASSERT_EQ(select("4401"), 0u);
        CardFileInfo i;
        EXPECT_EQ(device_->stat(i), c.rc) << c.answer;
        if (c.rc) {
            EXPECT_THAT(error_text(), EndsWith(c.text));
        } else {
            EXPECT_EQ(i.activated, c.activated) << c.answer;
            EXPECT_STREQ(i.access, "read:ALW,update:ALW,write:ALW,erase:ALW,rehabilitate:ALW,invalidate:ALW");
        }
    }
    card.answer("6F0E82010183024401800201008A01059000");
    ASSERT_EQ(device_->select_aid_cmd(buffer(from_hex("A000000063504B43532D3135"))), 0u);
    EXPECT_EQ(device_->stat(info), E_DATA_ERROR);
}

TEST_F(CardosTest, PinCommandsAndTheirArguments) {
    struct Case {
        const char* what;
        std::function<std::uint32_t(ICardCardDevice*)> call;
        const char* answer; // null: nothing may be sent
        std::uint32_t rc;
        const char* apdu_or_text;
    } cases[] = {
        {"verify 2", [](ICardCardDevice* d) { return d->verify_pin_cmd(2, text_buffer("1234")); }, "63C2",
         E_CARD_WRONG_SIGNPIN, "00200082083132333400000000"},
        {"verify 1", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, text_buffer("1234")); }, "6983",
         E_CARD_AUTHPIN_BLOCKED, "00200081083132333400000000"},
        {"verify 2 blocked", [](ICardCardDevice* d) { return d->verify_pin_cmd(2, text_buffer("1234")); }, "6983",
         E_CARD_SIGNPIN_BLOCKED, "00200082083132333400000000"},
        {"verify 1 98 40", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, text_buffer("1234")); }, "9840",
         E_CARD_AUTHPIN_BLOCKED, "00200081083132333400000000"},
        {"change 1", [](ICardCardDevice* d) { return d->change_pin_cmd(1, text_buffer("1234"), text_buffer("4321")); },
         "9000", 0, "002400011031323334000000003433323100000000"},
        {"unblock 1", [](ICardCardDevice* d) { return d->unblock_cmd(1, text_buffer("12345678"), text_buffer("4321")); },
         "9000", 0, "002C00811031323334353637383433323100000000"},
        {"empty pin", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, Buffer{}); }, nullptr, E_INTERNAL,
         "Bad param pin"},
        {"long pin", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, text_buffer("123456789")); }, nullptr,
         E_INTERNAL, "Bad param pin"},
        {"ref 3", [](ICardCardDevice* d) { return d->verify_pin_cmd(3, text_buffer("1234")); }, nullptr, E_INTERNAL,
         "Bad param pinref"},
        {"empty old", [](ICardCardDevice* d) { return d->change_pin_cmd(1, Buffer{}, text_buffer("1")); }, nullptr,
         E_INTERNAL, "Bad param oldpin"},
        {"long code", [](ICardCardDevice* d) { return d->unblock_cmd(1, text_buffer("123456789"), text_buffer("1")); },
         nullptr, E_INTERNAL, "Bad param oldpin"},
        {"empty new", [](ICardCardDevice* d) { return d->unblock_cmd(1, text_buffer("1"), Buffer{}); }, nullptr,
         E_INTERNAL, "Bad param newpin"},
        {"change ref 3", [](ICardCardDevice* d) { return d->change_pin_cmd(3, text_buffer("1"), text_buffer("2")); },
         nullptr, E_INTERNAL, "Bad param pinref"},
    };
    for (const auto& c : cases) {
        auto& card = open_scripted();
        if (c.answer) card.answer(c.answer);
        EXPECT_EQ(c.call(device_.get()), c.rc) << c.what;
        if (c.answer) {
            EXPECT_THAT(commands(card), ElementsAre(c.apdu_or_text)) << c.what;
        } else {
            EXPECT_THAT(commands(card), IsEmpty()) << c.what;
            EXPECT_THAT(error_text(), EndsWith(c.apdu_or_text)) << c.what;
        }
    }
}

TEST_F(CardosTest, TriesAreThreeAndUnblockingTriesComeFromTheQuery) {
    auto& card = open_scripted();
    std::uint16_t tries = 0;
    for (std::uint32_t ref : {1u, 2u}) {
        ASSERT_EQ(device_->get_pin_status_cmd(ref, tries), 0u);
        EXPECT_EQ(tries, 3u);
    }
    EXPECT_EQ(device_->get_pin_status_cmd(3, tries), E_INTERNAL);
    EXPECT_THAT(commands(card), IsEmpty());
    struct Case {
        const char* answer;
        std::uint32_t rc;
        std::uint16_t tries;
    } cases[] = {{"6985", 0, 10}, {"63C5", 0, 5}, {"9000", 0, 0}, {"9840", 0, 0}, {"6A88", kCardFileMissing, 0}};
    for (const auto& c : cases) {
        card.log().clear();
        card.answer(c.answer);
        tries = 77;
        EXPECT_EQ(device_->pin_unblock_attempt_cmd(2, tries), c.rc) << c.answer;
        if (!c.rc) {
            EXPECT_EQ(tries, c.tries) << c.answer;
        }
        EXPECT_THAT(commands(card), ElementsAre("002C000200")) << c.answer;
    }
    EXPECT_EQ(device_->pin_unblock_attempt_cmd(0, tries), E_INTERNAL);
}

// Status words of a command that is no PIN command (UPDATE BINARY), then
// the rows that depend on the command.
TEST_F(CardosTest, StatusWordTable) {
    struct Case {
        const char* answer;
        std::uint32_t rc;
        const char* text; // the end of the error text; null: not looked at
    } cases[] = {
        {"9000", 0, nullptr},
        {"6110", 0, nullptr},
        {"9F10", 0, nullptr},
        {"6401", 0, nullptr},
        {"6D00", E_CARD_ERROR, "Card not formated"}, // the card lacks the command
        {"6D12", E_CARD_ERROR, "Card not formated"},
        {"9404", E_CARD_ERROR, ""},                  // the data was not found
        {"9840", E_CARD_ERROR, ""},                  // blocked only for PIN commands
        {"9804", E_CARD_ERROR, ""},
        {"9802", E_CARD_ERROR, ""},
        {"9210", E_CARD_ERROR, ""},
        {"6982", E_CARD_ERROR, ""},
        {"6883", E_CARD_ERROR, ""},
        {"6A80", E_CARD_ERROR, ""},
        {"6A82", kCardFileMissing, ""},
        {"6A83", kCardFileMissing, ""},
        {"6A88", kCardFileMissing, ""},
        {"6A84", E_CARD_ERROR, ""},
        {"6983", E_CARD_AUTHPIN_BLOCKED, "Auth PIN blocked"},
        {"63C1", E_CARD_WRONG_AUTHPIN, ""},
        {"6981", E_ALREADY_EXISTS, "ErrorID for sw2: 129\n Descr : This file does not exists or exists already OR the "
                                   "file type is incorrect.\n"},
        {"6985", E_CARD_ERROR, " Descr : Command is not allowed in the context, or application not selected for IEP, "
                               "or PIN status error.\n"},
        {"6999", E_CARD_ERROR, "ErrorID for sw2 : is UNKNOWN\n"},
        {"6A87", E_CARD_ERROR, "ErrorID for sw2: 135\n Descr : Lc is inconsistent with P1 and P2.\n"},
        {"6700", E_CARD_ERROR, "ErrorID : 103\nDescr : The length of parameter appended to the card command (APDU) "
                               "is wrong.\n"},
        {"6C10", E_CARD_ERROR, "Descr : Proper length should be : 16\n"},
        {"9220", E_ALREADY_EXISTS, "ErrorID for sw2 : 32\n Descr : File identifier already exists.\n"},
        {"9402", E_CARD_ERROR, "ErrorID for SW2 : 2\n Descr : Parameter value is to great/Address error.\n"},
        {"9850", E_CARD_ERROR, "ErrorID for sw2 : 80\n Descr : .\n"},
        {"6500", E_CARD_ERROR, "The card's memory has been changed.\n"},
        {"9001", E_CARD_ERROR, "SIEMENS:Card_CardDevice_Impl:make_error_message : \n"},
        {"90", E_CARD_ERROR, "The card reponse is 1 bytes. It should be at least 2"},
    };
    auto& card = open_scripted();
    for (const auto& c : cases) {
        card.answer(c.answer);
        EXPECT_EQ(device_->write_cmd(0, buffer({0x01})), c.rc) << c.answer;
        if (c.text) {
            EXPECT_THAT(error_text(), EndsWith(c.text)) << c.answer;
        }
    }
    // A life-cycle query the card rejects is a life cycle of 0, asked again.
    card.answers({"6D00", "2090 00"});
    std::uint32_t state = 9;
    EXPECT_EQ(device_->card_life_cycle(state), 0u);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(device_->card_life_cycle(state), 0u);
    EXPECT_EQ(state, 2u);
}

TEST_F(CardosTest, LifeCycleByteMapsAndIsKeptOnceKnown) {
    struct Case {
        const char* answer;
        std::uint32_t state;
    } cases[] = {{"109000", 3}, {"209000", 2}, {"239000", 2}, {"249000", 2}, {"269000", 1},
                 {"349000", 1}, {"3F9000", 4}, {"999000", 0}};
    for (const auto& c : cases) {
        auto& card = open_scripted();
        card.answers({c.answer, "109000"});
        std::uint32_t state = 9;
        ASSERT_EQ(device_->card_life_cycle(state), 0u);
        EXPECT_EQ(state, c.state) << c.answer;
        ASSERT_EQ(device_->card_life_cycle(state), 0u);
        EXPECT_EQ(card.log().count(), c.state ? 1u : 2u) << c.answer; // 0 is asked again
        EXPECT_EQ(commands(card)[0], "00CA018300");
    }
}

TEST_F(CardosTest, CardNumberIsSixBytesOfTheLongGetData) {
    open();
    LibString number;
    ASSERT_EQ(device_->card_number(number.put()), 0u) << error_text();
    EXPECT_STREQ(number.get(), "0123456789AB");
    EXPECT_THAT(commands(*model_), ElementsAre("00CA018100"));
    auto& card = open_scripted();
    card.answers({"000102030405060708090A0B0C0D0E0F10119000", "6A88"}); // 20 bytes
    EXPECT_EQ(device_->card_number(number.put()), E_CARD_ERROR);
    EXPECT_THAT(error_text(), EndsWith("Failed to get card number"));
    EXPECT_EQ(device_->card_number(number.put()), E_CARD_ERROR);
    EXPECT_THAT(error_text(), EndsWith("Failed to get card number"));
}

TEST_F(CardosTest, PublicKeysAreDerThatOpensslReadsAndWritesTheSame) {
    for (int bits : {1024, 2048}) {
        open(bits);
        for (int key : {1, 2}) {
            model_->log().clear();
            Buffer der;
            ASSERT_EQ(device_->get_public_key(static_cast<std::uint32_t>(key), buffer(from_hex("3F005015")), der), 0u)
                << error_text();
            EXPECT_EQ(cardsim::openssl_public_pem(der, root_.path()),
                      cardsim::model_public_pem(*model_->key(key), root_.path()))
                << bits << " bits, key " << key;
            EXPECT_EQ(cardsim::openssl_rsa_public_der(der, root_.path()), Bytes(der.begin(), der.end()));
            const auto log = commands(*model_);
            ASSERT_GE(log.size(), 3u);
            EXPECT_EQ(log[1], key == 1 ? "00A4000002450100" : "00A4000002450200");
            EXPECT_EQ(log[2], "00B00000F0");
        }
    }
    // A short modulus with its top bit set, and a missing exponent.
    auto& card = open_scripted();
    auto file_answers = [&](const char* tlv) {
        Bytes file = from_hex(tlv);
        file.resize(300, 0x00);
        card.answers({"9000", "9000"});
        card.answer(to_hex(Bytes(file.begin(), file.begin() + 240)) + "9000");
        card.answer(to_hex(Bytes(file.begin() + 240, file.end())) + "9000");
    };
    file_answers("7F4909810481020304820103");
    Buffer der;
    ASSERT_EQ(device_->get_public_key(1, buffer(from_hex("5015")), der), 0u) << error_text();
    EXPECT_EQ(to_hex(der), "300A02050081020304020103");
    file_answers("7F4906810481020304");
    EXPECT_EQ(device_->get_public_key(2, buffer(from_hex("5015")), der), 1u);
}

// Signs in the PKCS#15 profile's order; the commands of the signature alone.
std::vector<std::string> sign_with(ICardCardDevice* device, cardsim::KeyCardModel& model, int key, const Bytes& block,
                                   Buffer& sig, std::uint32_t& rc, bool sign = true) {
    rc = device->select_file_cmd(buffer(from_hex("3F005015")), kSelectPath);
    if (!rc) rc = device->verify_pin_cmd(static_cast<std::uint32_t>(key), text_buffer(key == 1 ? "1234" : "123456"));
    if (!rc) rc = device->select_file_cmd(buffer(from_hex(key == 1 ? "4B01" : "4B02")), kSelectPath);
    model.log().clear();
    if (!rc) rc = device->select_file_cmd(buffer({cardsim::kCardosKeyNumbers[key - 1]}), kSelectKeyNumber);
    if (!rc) rc = sign ? device->rsa_sign_cmd(buffer(block), sig) : device->rsa_unwrap_cmd(buffer(block), sig);
    return commands(model);
}

TEST_F(CardosTest, SignaturesAreTwoApdusAndVerify) {
    for (int bits : {1024, 2048}) {
        open(bits);
        for (int key : {1, 2}) {
            Bytes digest(32);
            SHA256(reinterpret_cast<const unsigned char*>(&key), sizeof key, digest.data());
            const Bytes block = cardsim::type1_block(static_cast<std::size_t>(bits / 8), digest);
            Buffer sig;
            std::uint32_t rc = 0;
            const auto log = sign_with(device_.get(), *model_, key, block, sig, rc);
            ASSERT_EQ(rc, 0u) << error_text();
            EXPECT_EQ(cardsim::public_raw(*model_->key(key), Bytes(sig.begin(), sig.end())), block);
            const std::string k = key == 1 ? "02" : "03";
            EXPECT_THAT(log, ElementsAre("002201B6038301" + k,
                                         bits == 1024 ? "002A9E9A80" + to_hex(block) + "00"
                                                      : "002A9E9A000100" + to_hex(block) + "0102"))
                << bits;
            // Deciphering is the same operation: the type 2 block comes back.
            const Bytes message = from_hex("0A0B0C0D");
            const Bytes cryptogram = cardsim::encrypt_to(*model_->key(key), message);
            Buffer plain;
            (void)sign_with(device_.get(), *model_, key, cryptogram, plain, rc, false);
            ASSERT_EQ(rc, 0u) << error_text();
            EXPECT_EQ(plain.data[0], 0x02);
            EXPECT_EQ(Bytes(plain.end() - 4, plain.end()), message);
        }
    }
}

TEST_F(CardosTest, KeyOperationInputsAndAnswers) {
    auto& card = open_scripted();
    ASSERT_EQ(device_->select_file_cmd(buffer({0x03}), kSelectKeyNumber), 0u);
    EXPECT_THAT(commands(card), IsEmpty());
    card.answers({"9000", "00005A01029000"});
    const Bytes input(256, 0x33);
    Buffer out;
    ASSERT_EQ(device_->rsa_sign_cmd(buffer(input), out), 0u) << error_text();
    EXPECT_THAT(commands(card), ElementsAre("002201B6038301" "03", "002A9E9A000100" + to_hex(input) + "0102"));
    EXPECT_EQ(to_hex(out), "5A0102");
    card.answers({"9000", "00009000"});
    ASSERT_EQ(device_->rsa_unwrap_cmd(buffer({0x01}), out), 0u);
    EXPECT_EQ(to_hex(out), "00");
    card.log().clear();
    EXPECT_EQ(device_->rsa_sign_cmd(Buffer{}, out), E_INTERNAL);
    EXPECT_THAT(error_text(), EndsWith("Bad param input"));
    EXPECT_EQ(device_->rsa_unwrap_cmd(buffer(Bytes(257, 1)), out), E_INTERNAL);
    EXPECT_THAT(error_text(), EndsWith("Bad param input"));
    EXPECT_THAT(commands(card), IsEmpty());
}

TEST_F(CardosTest, CreatedFilesKeepTheAdministrationKeyAsPinOne) {
    struct Case {
        std::int32_t code;
        std::uint8_t byte;
    } cases[] = {{1, 0x00}, {2, 0xFF}, {3, 0x01}, {4, 0x02}, {5, 0x01}, {0, 0xFF}, {6, 0xFF}};
    for (const auto& c : cases) EXPECT_EQ(CardosAccessByte(c.code), c.byte) << c.code;

    open();
    ASSERT_EQ(select("3F005015"), 0u);
    model_->log().clear();
    // As the PKCS#15 profile fills it when it recreates a file.
    CardFileCreateInfo info;
    info.kind = 1;
    (void)info.file_id.assign(from_hex("4401").data(), 2);
    info.size = 0x100;
    const std::int32_t access[7] = {0, 0, 0, 1, 5, 5, 5};
    std::copy(std::begin(access), std::end(access), info.access);
    ASSERT_EQ(device_->create_file_cmd(0, info), 0u) << error_text();
    EXPECT_THAT(commands(*model_),
                ElementsAre("00E000001C621A8002010082010183024401850100860A0001FFFFFFFFFFFFFFFF"));
    ASSERT_EQ(select("3F0050154401"), 0u);
    EXPECT_EQ(device_->write_cmd(0, buffer({1, 2, 3})), E_CARD_ERROR);
    Buffer read;
    ASSERT_EQ(device_->read_cmd(0, 3, read), 0u);
    EXPECT_EQ(to_hex(read), "000000");
    ASSERT_EQ(device_->verify_pin_cmd(1, text_buffer("1234")), 0u);
    ASSERT_EQ(device_->write_cmd(0, buffer({1, 2, 3})), 0u) << error_text();
    ASSERT_EQ(device_->read_cmd(0, 3, read), 0u);
    EXPECT_EQ(to_hex(read), "010203");
}

TEST_F(CardosTest, ObjectsAndHeadersByKind) {
    struct Case {
        std::int32_t kind;
        std::vector<std::string> prefixes; // of the APDUs sent, in order
    } cases[] = {
        {3, {"00E0000000"}},
        {0, {"00E000001E621C81020100820138830244018503010100860A00000000000000000000"}},
        {8, {"00DA016E19830200018508030387 03FFFF000886090001 01FFFFFFFFFFFF", "00DA016D0F830101860200FF8F06000000000000"}},
        {7, {"00DA016E9B83022001850822008A00FFFF000086090001000000000000008F80FFFF",
             "00DA016E9B83022101", "00DA016E9B83022201", "00DA016E9B83022301",
             "00DA016E9B83022401850802008A00FFFF0000", "00DA016D0F830101860200FF8F06000000030000"}},
    };
    for (const auto& c : cases) {
        auto& card = open_scripted();
        for (std::size_t i = 0; i < c.prefixes.size(); ++i) card.answer("9000");
        CardFileCreateInfo info;
        info.kind = c.kind;
        (void)info.file_id.assign(from_hex("4401").data(), 2);
        if (c.kind == 7 || c.kind == 8) (void)info.file_id.assign(from_hex("0001").data(), 2);
        info.size = 0x100;
        const std::int32_t access[7] = {0, 0, 0, 1, 5, 5, 5};
        std::copy(std::begin(access), std::end(access), info.access);
        ASSERT_EQ(device_->create_file_cmd(0, info), 0u) << c.kind << ": " << error_text();
        const auto log = commands(card);
        ASSERT_EQ(log.size(), c.prefixes.size()) << c.kind;
        for (std::size_t i = 0; i < log.size(); ++i) {
            std::string want;
            for (char ch : c.prefixes[i])
                if (ch != ' ') want += ch;
            EXPECT_EQ(log[i].substr(0, want.size()), want) << c.kind << " APDU " << i;
        }
    }
}

TEST_F(CardosTest, ReadGoesInChunksOf240AndAnEmptySuccessEndsIt) {
    open();
    Bytes content(500);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
    model_->files().add_ef(app_of(*model_), 0x4401, content);
    ASSERT_EQ(select("3F0050154401"), 0u);
    model_->log().clear();
    Buffer out;
    ASSERT_EQ(device_->read_cmd(0, 500, out), 0u) << error_text();
    EXPECT_EQ(Bytes(out.begin(), out.end()), content);
    EXPECT_THAT(commands(*model_), ElementsAre("00B00000F0", "00B000F0F0", "00B001E014"));
    EXPECT_EQ(device_->read_cmd(490, 20, out), E_CARD_ERROR);
    EXPECT_EQ(out.size, 10u);
    model_->log().clear();
    ASSERT_EQ(device_->write_cmd(0, buffer(Bytes(241, 0x77))), 0u);
    const auto log = commands(*model_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].substr(0, 10), "00D60000F0");
    EXPECT_EQ(log[1], "00D600F00177");
    EXPECT_EQ(device_->write_cmd(0, Buffer{}), E_DATA_ERROR);
}

TEST_F(CardosTest, ConstantAnswers) {
    open();
    LibString name;
    ASSERT_EQ(device_->card_name(name.put()), 0u);
    EXPECT_STREQ(name.get(), "Siemens CardOS 4.3B");
    std::uint32_t v = 0;
    ASSERT_EQ(device_->card_status(v), 0u);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(device_->write_options(v), 0u);
    EXPECT_EQ(v, 0u);
    (void)VeskReportError(1234, "before");
    Buffer nadrix = buffer({1, 2});
    EXPECT_EQ(device_->read_nadrix_file(nadrix), 1u);
    EXPECT_EQ(nadrix.size, 0u);
    EXPECT_THAT(error_text(), EndsWith("before"));
    EXPECT_EQ(device_->issue_card(), 1u);
    EXPECT_EQ(device_->secure_erase_cmd(0, 1), 0u);
    Buffer out;
    EXPECT_EQ(device_->sym_encrypt_cmd(out, out), E_NOT_SUPPORTED);
    EXPECT_THAT(error_text(), EndsWith("Not implemented"));
    struct Case {
        const char* name;
        std::function<std::uint32_t(ICardCardDevice*)> call;
    } cases[] = {
        {"delete_file_cmd", [](ICardCardDevice* d) { return d->delete_file_cmd(Buffer{}); }},
        {"secure_write_cmd", [](ICardCardDevice* d) { return d->secure_write_cmd(0, Buffer{}); }},
        {"erase_cmd", [](ICardCardDevice* d) { return d->erase_cmd(0, 1); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(device_.get()), E_NOT_SUPPORTED) << c.name;
        EXPECT_THAT(error_text(), EndsWith(std::string("The function ") + c.name + " is not supported by siemens carddriver!\n"));
    }
    EXPECT_THAT(commands(*model_), IsEmpty());
}

} // namespace
} // namespace vesk
