// The TeID driver against the simulator's teid model through a simulator
// reader (byte-exact APDUs, PINs, signatures checked with libcrypto), and
// against a scripted card for the status words and odd answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "cardserver/drivers/teid/teid_card.h"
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

const Bytes kTeidAtr = from_hex("3B1E11806900000000000000000A000000");
const char* const kPin1 = "11111111";
const char* const kPin2 = "22222222";

std::string error_text() { return VeskGetErrorDesc(); }
std::string hex_of(const std::string& s) { return cardsim::to_hex(Bytes(s.begin(), s.end())); }

class TeidTest : public vesk::testing::RootedTest {
protected:
    // A driver over a fresh teid model with keys of `bits`, 8-byte PINs and
    // a 6-byte unblocking code.
    void open(int bits = 2048, bool tak = false) {
        cardsim::ModelOptions o = cardsim::model_options(bits);
        o.pin1 = kPin1;
        o.pin2 = kPin2;
        o.puk = "123456";
        o.tak = tak;
        model_ = cardsim::make_teid_model(o);
        ASSERT_TRUE(model_);
        reader_ = cardsim::sim_reader(model_);
        ASSERT_EQ(TeidCardCreate(reader_.get(), device_.put()), 0u) << error_text();
    }
    cardsim::ScriptedCard& open_scripted() {
        auto card = std::make_shared<cardsim::ScriptedCard>(kTeidAtr);
        reader_ = cardsim::sim_reader(card);
        EXPECT_EQ(TeidCardCreate(reader_.get(), device_.put()), 0u) << error_text();
        scripted_ = card;
        return *card;
    }
    Buffer path(const char* hex) { return buffer(from_hex(hex)); }
    std::uint32_t select(const char* hex) { return device_->select_file_cmd(path(hex), kSelectPath); }
    // The profile's order for a key operation: the key file selected after
    // its PIN was verified.
    void ready_key(int key) {
        ASSERT_EQ(device_->verify_pin_cmd(static_cast<std::uint32_t>(key), text_buffer(key == 1 ? kPin1 : kPin2)), 0u)
            << error_text();
        ASSERT_EQ(select(key == 1 ? "3F0050154B01" : "3F0050154B02"), 0u) << error_text();
        model_->log().clear();
    }

    std::shared_ptr<cardsim::KeyCardModel> model_;
    std::shared_ptr<cardsim::ScriptedCard> scripted_;
    sComMember<cardsim::SimReaderDevice> reader_;
    sComMember<ICardCardDevice> device_;
};

TEST_F(TeidTest, CreationSendsNothingAndConstantAnswersHoldForTeidAndTak) {
    for (bool tak : {false, true}) {
        open(1024, tak);
        EXPECT_TRUE(commands(*model_).empty());
        std::uint32_t v = 99;
        EXPECT_EQ(device_->card_features(v), 0u);
        EXPECT_EQ(v, 2u);
        EXPECT_EQ(device_->write_options(v), 0u);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(device_->card_life_cycle(v), 0u);
        EXPECT_EQ(v, 3u);
        LibString name, number;
        ASSERT_EQ(device_->card_name(name.put()), 0u);
        EXPECT_STREQ(name.get(), "TeID");
        ASSERT_EQ(device_->card_number(number.put()), 0u);
        EXPECT_STREQ(number.get(), "");
        Buffer nadrix = text_buffer("old");
        EXPECT_EQ(device_->read_nadrix_file(nadrix), 0u);
        EXPECT_EQ(nadrix.size, 0u);
        EXPECT_TRUE(commands(*model_).empty());
    }
}

TEST_F(TeidTest, OperationsTheFamilyCannotDoAreRefused) {
    open(1024);
    Buffer out;
    CardFileCreateInfo create;
    struct Case {
        const char* what;
        std::function<std::uint32_t(ICardCardDevice*)> call;
        const char* text;
    } cases[] = {
        {"create", [&](ICardCardDevice* d) { return d->create_file_cmd(0, create); },
         "The function create_file_cmd is not supported by TeID carddriver!\n"},
        {"delete", [&](ICardCardDevice* d) { return d->delete_file_cmd(path("4401")); },
         "The function delete_file_cmd is not supported by TeID carddriver!\n"},
        {"erase", [](ICardCardDevice* d) { return d->erase_cmd(0, 4); },
         "The function erase_cmd is not supported by TeID carddriver!\n"},
        {"secure write", [&](ICardCardDevice* d) { return d->secure_write_cmd(0, path("00")); },
         "The function secure_write_cmd is not supported by TeID carddriver!\n"},
        {"public key", [&](ICardCardDevice* d) { return d->get_public_key(1, path("3F0050154B01"), out); },
         "The function get_public_key is not supported by TeID carddriver!\n"},
        {"sym encrypt", [&](ICardCardDevice* d) { return d->sym_encrypt_cmd(path("00"), out); }, "Not implemented"},
        {"issue", [](ICardCardDevice* d) { return d->issue_card(); }, "Issuing TEID cards is not supported"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(device_.get()), E_NOT_SUPPORTED) << c.what;
        EXPECT_THAT(error_text(), EndsWith(c.text)) << c.what;
    }
    EXPECT_TRUE(commands(*model_).empty());
}

TEST_F(TeidTest, StatWorksOnceRightAfterASelection) {
    open(1024);
    struct Case {
        const char* path;
        std::int32_t size;
        const char* fid;
        std::vector<std::string> apdus;
    } cases[] = {
        {"3F002F00", 22, "2F00", {"00A40000023F00", "00A40000022F00", "00C000000D"}},
        {"3F0050155031", 32, "5031", {"00A40000023F00", "00A40000025015", "00A40000025031", "00C000000D"}},
        {"3F005015", 0, "5015", {"00A40000023F00", "00A40000025015", "00C000000D"}},
    };
    for (const auto& c : cases) {
        model_->log().clear();
        ASSERT_EQ(select(c.path), 0u) << c.path;
        CardFileInfo info;
        ASSERT_EQ(device_->stat(info), 0u) << error_text();
        EXPECT_EQ(info.type, 9) << c.path;
        EXPECT_EQ(info.size, c.size) << c.path;
        EXPECT_EQ(info.size2, c.size) << c.path;
        EXPECT_EQ(cardsim::to_hex(info.file_id), c.fid);
        EXPECT_STREQ(info.access, "");
        EXPECT_EQ(info.activated, 1);
        EXPECT_EQ(commands(*model_), c.apdus) << c.path;
        CardFileInfo again;
        EXPECT_EQ(device_->stat(again), E_DATA_ERROR) << c.path;
        EXPECT_THAT(error_text(), EndsWith("select_file_cmd must be called first"));
    }
    ASSERT_EQ(select("3F002F00"), 0u);
    Buffer out;
    ASSERT_EQ(device_->read_cmd(0, 4, out), 0u);
    CardFileInfo info;
    EXPECT_EQ(device_->stat(info), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("select_file_cmd must be called first"));
    ASSERT_EQ(device_->select_aid_cmd(buffer(Bytes(std::begin(cardsim::kPkcs15Aid), std::end(cardsim::kPkcs15Aid)))),
              0u);
    EXPECT_EQ(device_->stat(info), E_DATA_ERROR);
}

TEST_F(TeidTest, StatRefusesFileInformationThatIsNoIsoTemplate) {
    const char* answers[] = {
        "6F0580020010" "9000",        // length byte one too big
        "620480020010" "9000",        // no 6F
        "6F" "9000",                  // one byte
        "6F0780060010830250" "9000",  // an element runs past the end
    };
    for (const char* a : answers) {
        auto& card = open_scripted();
        card.answers({"610F", a});
        ASSERT_EQ(select("5031"), 0u);
        CardFileInfo info;
        EXPECT_EQ(device_->stat(info), E_DATA_ERROR) << a;
        EXPECT_THAT(error_text(), EndsWith("Non ISO compatible file select result")) << a;
    }
    // A size of three bytes is kept to 16 bits.
    auto& card = open_scripted();
    card.answers({"610B", "6F09800301234583025031" "9000"});
    ASSERT_EQ(select("5031"), 0u);
    CardFileInfo info;
    ASSERT_EQ(device_->stat(info), 0u) << error_text();
    EXPECT_EQ(info.size, 0x2345);
    EXPECT_EQ(cardsim::to_hex(info.file_id), "5031");
}

TEST_F(TeidTest, SelectionRefusalsSendNothing) {
    open(1024);
    struct Case {
        Bytes path;
        const char* text;
    } cases[] = {{{}, "The file ID value is invalid!\n"}, {{0x3F}, "The FID is odd"}, {{0x3F, 0x00, 0x50}, "The FID is odd"}};
    for (const auto& c : cases) {
        EXPECT_EQ(device_->select_file_cmd(buffer(c.path), kSelectPath), E_DATA_ERROR);
        EXPECT_THAT(error_text(), EndsWith(c.text));
    }
    EXPECT_EQ(device_->select_aid_cmd(Buffer{}), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The aid value is invalid!\n"));
    EXPECT_TRUE(commands(*model_).empty());
    EXPECT_EQ(select("3F00AAAA"), kCardFileMissing);
    EXPECT_THAT(commands(*model_), ElementsAre("00A40000023F00", "00A4000002AAAA"));
}

TEST_F(TeidTest, ReadAndWriteGoInChunksOf240) {
    open(1024);
    auto& kids = model_->files().mf().children;
    auto app = std::find_if(kids.begin(), kids.end(), [](auto& n) { return n->fid == 0x5015; })->get();
    Bytes content(500);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    model_->files().add_ef(*app, 0x4401, content);
    ASSERT_EQ(select("3F0050154401"), 0u);
    model_->log().clear();
    Buffer out;
    ASSERT_EQ(device_->read_cmd(0, 500, out), 0u) << error_text();
    EXPECT_EQ(Bytes(out.begin(), out.end()), content);
    EXPECT_THAT(commands(*model_), ElementsAre("00B00000F0", "00B000F0F0", "00B001E014"));
    model_->log().clear();
    ASSERT_EQ(device_->write_cmd(260, buffer(Bytes(240, 0xA5))), 0u) << error_text();
    EXPECT_THAT(commands(*model_), ElementsAre("00D60104F0" + cardsim::to_hex(Bytes(240, 0xA5))));
    EXPECT_EQ(device_->write_cmd(0, Buffer{}), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The data that should be writen on the card is invaild!\n"));
}

TEST_F(TeidTest, PinCommandsAreByteExact) {
    open(1024);
    struct Case {
        const char* what;
        std::function<std::uint32_t(ICardCardDevice*)> call;
        std::uint32_t rc;
        std::string apdu;
    } cases[] = {
        {"verify", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, text_buffer(kPin1)); }, 0,
         "0020000108" + hex_of(kPin1)},
        {"wrong verify", [](ICardCardDevice* d) { return d->verify_pin_cmd(2, text_buffer(kPin1)); },
         E_CARD_WRONG_SIGNPIN, "0020000208" + hex_of(kPin1)},
        {"query", [](ICardCardDevice* d) { std::uint16_t t; return d->get_pin_status_cmd(2, t); }, 0, "0020000200"},
        {"change", [](ICardCardDevice* d) { return d->change_pin_cmd(2, text_buffer(kPin2), text_buffer("33333333")); },
         0, "8024000210" + hex_of(kPin2) + hex_of("33333333")},
        // A 6-byte PUK goes padded with FF.
        {"unblock", [](ICardCardDevice* d) { return d->unblock_cmd(1, text_buffer("123456"), text_buffer("44444444")); },
         0, "8022000110" + hex_of("123456") + "FFFF" + hex_of("44444444")},
    };
    for (const auto& c : cases) {
        model_->log().clear();
        EXPECT_EQ(c.call(device_.get()), c.rc) << c.what << ": " << error_text();
        EXPECT_THAT(commands(*model_), ElementsAre(c.apdu)) << c.what;
    }
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("44444444")), 0u);
}

TEST_F(TeidTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    open(1024);
    const Buffer eight = text_buffer(kPin1), six = text_buffer("123456"), nine = text_buffer("123456789");
    struct Case {
        const char* what;
        std::function<std::uint32_t(ICardCardDevice*)> call;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {"empty pin", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, Buffer{}); }, E_CARD_ERROR, "Bad param pin"},
        {"reference 3", [&](ICardCardDevice* d) { return d->verify_pin_cmd(3, eight); }, E_CARD_ERROR,
         "Bad param pinref"},
        {"6-byte pin", [&](ICardCardDevice* d) { return d->verify_pin_cmd(1, six); }, E_CARD_ERROR,
         "Bad length on pin code"},
        {"9-byte pin", [&](ICardCardDevice* d) { return d->verify_pin_cmd(2, nine); }, E_CARD_ERROR,
         "Bad length on pin code"},
        {"empty old", [&](ICardCardDevice* d) { return d->change_pin_cmd(1, Buffer{}, eight); }, E_CARD_ERROR,
         "Bad param oldpin"},
        {"empty new", [&](ICardCardDevice* d) { return d->change_pin_cmd(1, eight, Buffer{}); }, E_CARD_ERROR,
         "Bad param newpin"},
        {"change reference 3", [&](ICardCardDevice* d) { return d->change_pin_cmd(3, eight, eight); }, E_CARD_ERROR,
         "Bad param pinref"},
        {"short new", [&](ICardCardDevice* d) { return d->change_pin_cmd(1, eight, six); }, E_CARD_ERROR,
         "Bad length on PIN code"},
        {"empty puk", [&](ICardCardDevice* d) { return d->unblock_cmd(1, Buffer{}, eight); }, E_CARD_ERROR,
         "Bad param pukcode"},
        {"unblock empty new", [&](ICardCardDevice* d) { return d->unblock_cmd(1, six, Buffer{}); }, E_CARD_ERROR,
         "Bad param newpin"},
        {"unblock signature pin", [&](ICardCardDevice* d) { return d->unblock_cmd(2, six, eight); }, E_ACCESS_DENIED,
         "Unblocking of signature PIN code not allowed"},
        {"unblock reference 3", [&](ICardCardDevice* d) { return d->unblock_cmd(3, six, eight); }, E_CARD_ERROR,
         "Bad param pinref"},
        {"unblock short new", [&](ICardCardDevice* d) { return d->unblock_cmd(1, six, six); }, E_CARD_ERROR,
         "Bad length on new PIN"},
        {"long puk", [&](ICardCardDevice* d) { return d->unblock_cmd(1, nine, eight); }, E_CARD_ERROR,
         "PUK code too long"},
        {"status reference 3", [](ICardCardDevice* d) { std::uint16_t t; return d->get_pin_status_cmd(3, t); },
         E_CARD_ERROR, "Bad param pinref"},
        {"unblock tries reference 0",
         [](ICardCardDevice* d) { std::uint16_t t; return d->pin_unblock_attempt_cmd(0, t); }, E_CARD_ERROR,
         "Invalid pinref"},
        {"empty sign input", [](ICardCardDevice* d) { Buffer o; return d->rsa_sign_cmd(Buffer{}, o); }, E_CARD_ERROR,
         "Bad param input"},
        {"empty unwrap input", [](ICardCardDevice* d) { Buffer o; return d->rsa_unwrap_cmd(Buffer{}, o); },
         E_CARD_ERROR, "Bad param input"},
        // The second command's length byte would overflow.
        {"511-byte input", [](ICardCardDevice* d) { Buffer o; return d->rsa_sign_cmd(buffer(Bytes(511, 1)), o); },
         E_INTERNAL, "Bad param input"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(device_.get()), c.rc) << c.what;
        EXPECT_THAT(error_text(), EndsWith(c.text)) << c.what;
    }
    EXPECT_TRUE(commands(*model_).empty());
    EXPECT_EQ(model_->pin(1)->tries_left(), 3);
    EXPECT_EQ(model_->pin(1)->unblock_tries_left(), 3);
}

TEST_F(TeidTest, WrongPinsAndUnblockingCodesCostTriesAndBlock) {
    open(1024);
    const Buffer wrong = text_buffer("99999999");
    std::uint16_t tries = 0;
    EXPECT_EQ(device_->verify_pin_cmd(1, wrong), E_CARD_WRONG_AUTHPIN);
    ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 2);
    // A wrong unblocking code costs a try on the card and fails.
    EXPECT_EQ(device_->unblock_cmd(1, text_buffer("654321"), text_buffer(kPin1)), E_CARD_WRONG_PUK);
    EXPECT_EQ(model_->pin(1)->unblock_tries_left(), 2);
    ASSERT_EQ(device_->pin_unblock_attempt_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(device_->verify_pin_cmd(1, wrong), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(device_->verify_pin_cmd(1, wrong), E_CARD_WRONG_AUTHPIN);
    // Blocked: the right PIN no longer verifies, and the card's status says so.
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer(kPin1)), E_CARD_AUTHPIN_BLOCKED);
    std::uint32_t status = 0;
    ASSERT_EQ(device_->card_status(status), 0u) << error_text();
    EXPECT_EQ(status, 2u);
    ASSERT_EQ(device_->unblock_cmd(1, text_buffer("123456"), text_buffer("55555555")), 0u) << error_text();
    ASSERT_EQ(device_->card_status(status), 0u);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("55555555")), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device_->verify_pin_cmd(2, wrong), E_CARD_WRONG_SIGNPIN);
    EXPECT_EQ(device_->verify_pin_cmd(2, text_buffer(kPin2)), E_CARD_SIGNPIN_BLOCKED);
}

TEST_F(TeidTest, StatusWordsMapAsTheTableSays) {
    struct Case {
        const char* sw;
        int command; // 1 select, 6 read, 8 verify, 9 query, 10 change, 11 unblock
        std::uint32_t pin_ref;
        std::uint32_t rc;
        const char* text;
        int tries; // stored PIN tries (8-10) or unblocking tries (11) afterwards; -1 not checked
    } cases[] = {
        {"9000", 1, 1, 0, nullptr, -1},
        {"9001", 1, 1, E_CARD_ERROR, "Unknown response from card: SW1=90,SW2=01", -1},
        {"6112", 1, 1, 0, nullptr, -1},
        {"9F10", 1, 1, 0, nullptr, -1},
        {"6401", 1, 1, 0, nullptr, -1},
        {"63C2", 9, 2, 0, nullptr, 2},
        {"63C1", 8, 2, E_CARD_WRONG_SIGNPIN, "", 1},
        {"63C2", 10, 1, E_CARD_WRONG_AUTHPIN, "", 2},
        {"63C2", 11, 1, E_CARD_WRONG_PUK, "", 2},
        {"63C2", 1, 1, E_CARD_ERROR, "Unknown response from card: SW1=63,SW2=c2", -1},
        {"6983", 8, 1, E_CARD_AUTHPIN_BLOCKED, "PIN blocked", 0},
        {"6983", 10, 2, E_CARD_SIGNPIN_BLOCKED, "PIN blocked", 0},
        {"6983", 9, 1, 0, nullptr, 0},
        {"6982", 6, 1, E_INTERNAL, "", -1},
        {"6881", 1, 1, E_INTERNAL, "", -1},
        {"6A82", 1, 1, kCardFileMissing, "", -1},
        {"6A83", 6, 1, kCardFileMissing, "", -1},
        {"6A84", 1, 1, E_INTERNAL, "", -1},
        {"6A86", 1, 1, E_INTERNAL, "", -1},
        {"9840", 8, 1, E_INTERNAL, "", 0},
        {"9804", 8, 1, E_INTERNAL, "", 0},
        {"9802", 8, 1, E_INTERNAL, "", -1},
        {"9210", 1, 1, E_INTERNAL, "", -1},
        {"9404", 1, 1, E_INTERNAL, "", -1},
        {"6700", 8, 1, E_CARD_ERROR, "Unknown response from card: SW1=67,SW2=00", -1},
        {"6D00", 1, 1, E_CARD_ERROR, "Unknown response from card: SW1=6d,SW2=00", -1},
        {"90", 1, 1, E_CARD_ERROR, "The card reponse is 1 bytes. It should be at least 2", -1},
    };
    const Buffer pin = text_buffer(kPin1);
    for (const auto& c : cases) {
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
        case 11: rc = device_->unblock_cmd(c.pin_ref, text_buffer("123456"), pin); break;
        }
        const std::string what = std::string(c.sw) + " to command " + std::to_string(c.command);
        EXPECT_EQ(rc, c.rc) << what;
        if (c.text) {
            EXPECT_THAT(error_text(), EndsWith(c.text)) << what;
        }
        if (c.tries < 0) continue;
        if (c.command == 11) {
            ASSERT_EQ(device_->pin_unblock_attempt_cmd(c.pin_ref, t), 0u) << what;
        } else if (c.command != 9) {
            // A query answered 9000 (the PIN verified) gives the full count,
            // whatever was stored before.
            card.answer("9000");
            ASSERT_EQ(device_->get_pin_status_cmd(c.pin_ref, t), 0u) << what;
            EXPECT_EQ(t, 3) << what;
            continue;
        }
        EXPECT_EQ(t, c.tries) << what;
    }
}

TEST_F(TeidTest, SignaturesGoIn255BytesAndTheRestThenGetResponse) {
    for (int bits : {1024, 2048}) {
        open(bits);
        for (int key : {1, 2}) {
            ready_key(key);
            const std::size_t k = static_cast<std::size_t>(bits / 8);
            const Bytes block = cardsim::type1_block(k, Bytes(32, static_cast<std::uint8_t>(key)));
            Buffer sig;
            ASSERT_EQ(device_->rsa_sign_cmd(buffer(block), sig), 0u) << error_text();
            EXPECT_EQ(cardsim::public_raw(*model_->key(key), Bytes(sig.begin(), sig.end())), block);
            // Right-aligned in 256 bytes: a 1024-bit block after 128 zero bytes.
            const std::string aligned = std::string(2 * (256 - k), '0') + cardsim::to_hex(block);
            EXPECT_THAT(commands(*model_),
                        ElementsAre("80DA0101FF" + aligned.substr(0, 510), "80DA010201" + aligned.substr(510),
                                    bits == 1024 ? "00C0000080" : "00C0000000"))
                << bits << " bits, key " << key; // one signature is three APDUs
        }
    }
}

TEST_F(TeidTest, DecipherReturnsTheType2BlockWithoutItsLeadingZero) {
    open(2048);
    ready_key(1);
    const Bytes message = from_hex("00112233445566778899AABBCCDDEEFF");
    const Bytes cryptogram = cardsim::encrypt_to(*model_->key(1), message);
    ASSERT_EQ(cryptogram.size(), 256u);
    Buffer out;
    ASSERT_EQ(device_->rsa_unwrap_cmd(buffer(cryptogram), out), 0u) << error_text();
    ASSERT_GT(out.size, message.size() + 1);
    EXPECT_EQ(out.data[0], 0x02);
    EXPECT_EQ(out.data[out.size - message.size() - 1], 0x00);
    EXPECT_EQ(Bytes(out.end() - message.size(), out.end()), message);
    EXPECT_EQ(commands(*model_).size(), 3u);
}

TEST_F(TeidTest, ShortAndLongRsaInputsSplitAt255Bytes) {
    struct Case {
        std::size_t input;
        const char* first_head; // header of the first command
        std::size_t zeros;      // zero bytes in front of the input
        const char* second_head;
    } cases[] = {
        {128, "80DA0101FF", 128, "80DA010201"},
        {256, "80DA0101FF", 0, "80DA010201"},
        {300, "80DA0101FF", 0, "80DA01022D"},
        {510, "80DA0101FF", 0, "80DA0102FF"},
    };
    for (const auto& c : cases) {
        auto& card = open_scripted();
        card.answers({"9000", "6104", "0001020390" "00"});
        Bytes input(c.input);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i + 1);
        Buffer out;
        ASSERT_EQ(device_->rsa_sign_cmd(buffer(input), out), 0u) << c.input << ": " << error_text();
        EXPECT_EQ(cardsim::to_hex(out), "010203"); // leading zeros dropped
        Bytes sent(c.zeros, 0);
        sent.insert(sent.end(), input.begin(), input.end());
        const std::string hex = cardsim::to_hex(sent);
        EXPECT_THAT(commands(card), ElementsAre(c.first_head + hex.substr(0, 510), c.second_head + hex.substr(510),
                                                "00C0000004"))
            << c.input;
    }
}

// The tries the driver gives for PIN 1, against the simulated card's own
// counter: after a right PIN, after two wrong ones and a right one, and once
// the PIN is blocked; asked twice, the same.
class PinTriesTeid : public TeidTest {};
TEST_F(PinTriesTeid, FollowTheCardsOwnCounter) {
    struct Case {
        const char* what;
        std::vector<const char*> pins; // presented in order
    } cases[] = {
        {"after a right PIN", {kPin1}},
        {"after two wrong PINs and a right one", {"99999999", "99999999", kPin1}},
        {"on a blocked PIN", {"99999999", "99999999", "99999999"}},
        {"before any PIN", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        for (const char* pin : c.pins) (void)device_->verify_pin_cmd(1, text_buffer(pin));
        for (int ask = 0; ask < 2; ++ask) {
            std::uint16_t tries = 99;
            ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u) << error_text();
            EXPECT_EQ(tries, model_->pin(1)->tries_left());
        }
    }
}

} // namespace
} // namespace vesk
