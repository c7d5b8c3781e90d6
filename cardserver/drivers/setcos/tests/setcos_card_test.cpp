// The SetCOS driver against the simulator's setcos44 and instant-ip10 models
// through a simulator reader (byte-exact APDUs, PINs, keys checked with
// openssl), and against scripted cards for versions, odd answers and the
// parsers of access conditions, TLV and PIN information.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <functional>

#include "cardserver/drivers/setcos/setcos_card.h"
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

constexpr const char* kIp10Atr = "3B7F96000080318065B08500 00EF1202F0829000";
// Historical bytes of an unknown card: version 0.
constexpr const char* kUnknownAtr = "3B0741424344454647";

std::string error_text() { return VeskGetErrorDesc(); }

enum class Card { setcos44, ip10 };

class SetcosTest : public vesk::testing::RootedTest {
protected:
    void open(Card card, int bits = 1024) {
        model_ = card == Card::setcos44 ? cardsim::make_setcos44_model(cardsim::model_options(bits))
                                        : cardsim::make_instant_ip10_model(cardsim::model_options(bits));
        ASSERT_TRUE(model_);
        reader_ = cardsim::sim_reader(model_);
        ASSERT_EQ(SetcosCardCreate(reader_.get(), device_.put()), 0u) << error_text();
        model_->log().clear();
    }
    cardsim::ScriptedCard& open_scripted(const char* atr_hex) {
        auto card = std::make_shared<cardsim::ScriptedCard>(from_hex(atr_hex));
        auto& ref = *card;
        reader_ = cardsim::sim_reader(card);
        EXPECT_EQ(SetcosCardCreate(reader_.get(), device_.put()), 0u) << error_text();
        return ref;
    }
    Buffer path(const char* hex) { return buffer(from_hex(hex)); }
    std::uint32_t select(const char* hex) { return device_->select_file_cmd(path(hex), kSelectPath); }
    std::string pin_of(int key) const { return key == 1 ? "1234" : "123456"; }

    std::shared_ptr<cardsim::KeyCardModel> model_;
    sComMember<cardsim::SimReaderDevice> reader_;
    sComMember<ICardCardDevice> device_;
};

TEST(SetcosVersion, HistoricalBytesGiveTheVersionNameAndFeatures) {
    struct Case {
        const char* historical;
        int version;
        const char* name;
        std::uint32_t features;
    } cases[] = {
        {"0000213000", 1, "Setcos 3.0", 2},          {"0000513100", 2, "Setcos 3.1.1", 2},
        {"0000283200", 4, "Setcos 3.2.1", 2},        {"0000163200", 5, "Setcos 3.2.2", 2},
        {"0000803200", 7, "Setcos 3.2.4", 2},        {"0000403300", 8, "Setcos 3.3.0", 2},
        {"0000803400", 9, "Setcos 3.4.0", 2},        {"0000613500", 10, "Setcos 3.5.0", 2},
        {"0000424100", 41, "Setcos 4.1.0", 2},       {"0000804200", 42, "Setcos 4.2.0", 2},
        {"0000114300", 43, "Setcos 4.3.1", 2},       {"0000164300", 43, "Setcos 4.3.1", 2},
        {"0000104400", 44, "Setcos 4.4.0", 2},       {"0000114400", 45, "Setcos 4.4.1", 2},
        {"80318065B08500" "40A9", 46, "Instant EID IP8", 2},
        {"80318065B08500" "00C8", 47, "Instant EID IP9", 2},
        {"80318065B08500" "01F3", 48, "Instant EID IP9B", 2},
        {"80318065B08500" "00EF", 49, "Instant EID IP10", 10},
        {"80318065B08500" "0011", 49, "Instant EID IP10", 10}, // IDPrime 940: not supported, taken as IP10
        {"80318065B08500" "1234", 49, "Instant EID IP10", 10},
        {"0000999900", 0, "", 2},
        {"00", 0, "", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SetcosVersion(from_hex(c.historical)), c.version) << c.historical;
        // The same through a card whose answer to reset carries these bytes.
        Bytes h = from_hex(c.historical);
        Bytes atr{0x3B, static_cast<std::uint8_t>(0x80 | h.size()), 0x80, 0x01};
        atr.insert(atr.end(), h.begin(), h.end());
        std::uint8_t tck = 0;
        for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
        atr.push_back(tck);
        auto reader = cardsim::sim_reader(std::make_shared<cardsim::ScriptedCard>(atr));
        sComMember<ICardCardDevice> device;
        ASSERT_EQ(SetcosCardCreate(reader.get(), device.put()), 0u);
        LibString name;
        ASSERT_EQ(device->card_name(name.put()), 0u);
        EXPECT_STREQ(name.get(), c.name) << c.historical;
        std::uint32_t features = 0;
        ASSERT_EQ(device->card_features(features), 0u);
        EXPECT_EQ(features, c.features) << c.historical;
    }
}

TEST_F(SetcosTest, PinReferencesMapToTheP2OfEachVersion) {
    struct Case {
        const char* atr; // null: the setcos44 model
        std::uint32_t ref;
        const char* apdu;
    } cases[] = {
        {nullptr, 1, "0020000108313233340000000000"},
        {nullptr, 2, "0020008208313233340000000000"},
        {kIp10Atr, 1, "0020008108313233340000000000"},
        {kIp10Atr, 2, "0020008208313233340000000000"},
        {kUnknownAtr, 1, "0020000108313233340000000000"},
        {kUnknownAtr, 2, "0020000208313233340000000000"},
    };
    for (const auto& c : cases) {
        cardsim::CardModel* card;
        if (c.atr) {
            auto& s = open_scripted(c.atr);
            s.answer("9000");
            card = &s;
        } else {
            open(Card::setcos44);
            card = model_.get();
        }
        card->log().clear();
        EXPECT_EQ(device_->verify_pin_cmd(c.ref, text_buffer("1234")), c.ref == 1 || c.atr ? 0u : E_CARD_WRONG_SIGNPIN);
        EXPECT_THAT(commands(*card), ElementsAre(std::string(c.apdu).substr(0, 26))) << (c.atr ? c.atr : "setcos44");
    }
}

TEST_F(SetcosTest, MalformedPinCostsNoTryAndSendsNoSecondPin) {
    open(Card::setcos44);
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("123")), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(model_->pin(1)->tries_left(), 3);
    EXPECT_EQ(commands(*model_).size(), 1u);
    std::uint16_t tries = 0;
    ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 3);
    model_->log().clear();
    EXPECT_EQ(device_->change_pin_cmd(2, text_buffer("12"), text_buffer("5678")), E_CARD_WRONG_SIGNPIN);
    EXPECT_EQ(commands(*model_).size(), 1u);
    EXPECT_EQ(model_->pin(2)->tries_left(), 3);
    // A wrong PIN of a good length counts as the card says.
    EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("9999")), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(model_->pin(1)->tries_left(), 2);
    ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u);
    EXPECT_EQ(tries, 2);
}

TEST_F(SetcosTest, BadPinArgumentsAreRefusedBeforeAnythingIsSent) {
    open(Card::setcos44);
    const Buffer twelve = text_buffer("123456789012"), ok = text_buffer("1234");
    struct Case {
        const char* what;
        std::function<std::uint32_t(ICardCardDevice*)> call;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {"12-byte pin", [&](ICardCardDevice* d) { return d->verify_pin_cmd(1, twelve); }, E_INTERNAL, "Bad param pin"},
        {"empty pin", [](ICardCardDevice* d) { return d->verify_pin_cmd(1, Buffer{}); }, E_INTERNAL, "Bad param pin"},
        {"reference 4", [&](ICardCardDevice* d) { return d->verify_pin_cmd(4, ok); }, E_INTERNAL, "Bad param pinref"},
        {"issuer key", [&](ICardCardDevice* d) { return d->verify_pin_cmd(3, ok); }, 0, nullptr},
        {"long old pin", [&](ICardCardDevice* d) { return d->change_pin_cmd(1, twelve, ok); }, E_INTERNAL,
         "Bad param oldpin"},
        {"long new pin", [&](ICardCardDevice* d) { return d->change_pin_cmd(1, ok, twelve); }, E_INTERNAL,
         "Bad param newpin"},
        {"long puk", [&](ICardCardDevice* d) { return d->unblock_cmd(1, twelve, ok); }, E_INTERNAL,
         "Bad param pukcode"},
        {"empty new pin", [&](ICardCardDevice* d) { return d->unblock_cmd(1, ok, Buffer{}); }, E_INTERNAL,
         "Bad param newpin"},
        {"status reference 3", [](ICardCardDevice* d) { std::uint16_t t; return d->get_pin_status_cmd(3, t); },
         E_INTERNAL, "Bad param pinref"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(device_.get()), c.rc) << c.what;
        if (c.text) {
            EXPECT_THAT(error_text(), EndsWith(c.text)) << c.what;
        }
    }
    EXPECT_TRUE(commands(*model_).empty());
    EXPECT_EQ(model_->pin(1)->tries_left(), 3);
}

TEST_F(SetcosTest, UnblockingTriesAreTenWhenTheCardRefusesToTell) {
    open(Card::setcos44);
    std::uint16_t tries = 0;
    ASSERT_EQ(device_->pin_unblock_attempt_cmd(1, tries), 0u) << error_text();
    EXPECT_EQ(tries, 10);
    EXPECT_THAT(commands(*model_), ElementsAre("002C000100"));
    EXPECT_EQ(device_->unblock_cmd(2, text_buffer("87654321"), text_buffer("5555")), E_CARD_WRONG_PUK);
    ASSERT_EQ(device_->unblock_cmd(2, text_buffer("12345678"), text_buffer("5555")), 0u);
    EXPECT_EQ(device_->verify_pin_cmd(2, text_buffer("5555")), 0u);
    open(Card::ip10);
    ASSERT_EQ(device_->pin_unblock_attempt_cmd(2, tries), 0u) << error_text();
    EXPECT_EQ(tries, 3);
    model_->log().clear();
    EXPECT_EQ(device_->unblock_cmd(1, text_buffer("12345678"), text_buffer("4444")), 0u) << error_text();
    EXPECT_THAT(commands(*model_), ElementsAre("002C008118" "3132333435363738" "0000000000000000" "3434343400000000"));
}

TEST_F(SetcosTest, QueryPinOfInstantEidReadsTheTriesFromItsTlv) {
    open(Card::ip10);
    EXPECT_EQ(device_->verify_pin_cmd(2, text_buffer("000000")), E_CARD_WRONG_SIGNPIN);
    model_->log().clear();
    std::uint16_t tries = 0;
    ASSERT_EQ(device_->get_pin_status_cmd(2, tries), 0u) << error_text();
    EXPECT_EQ(tries, 2);
    auto log = commands(*model_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "00CB00FF10A00E830182" "8C80DF2180DF2780DF2880");
    EXPECT_EQ(log[1].substr(0, 8), "00C00000");
}

TEST_F(SetcosTest, MalformedPinInformationIsRefusedWithWhatWasWrong) {
    struct Case {
        const char* tlv;
        const char* text;
    } cases[] = {
        {"A011" "830181" "8C0400000000" "DF210102" "DF270108", nullptr}, // well formed: 2 tries
        {"A012" "83028181" "8C0400000000" "DF210102" "DF270108", "Bad response for QUERY PIN 0x83"},
        {"A010" "830181" "8C03000000" "DF210102" "DF270108", "Bad response for QUERY PIN 0x8c"},
        {"A012" "830181" "8C0400000000" "DF210102" "DF270108", "Bad response for QUERY PIN 0xa0"},
        {"A010" "830181" "8C0400000000" "DF2100" "DF270108", "Bad response for QUERY PIN 0xdf21"},
        {"A00D" "830181" "8C0400000000" "DF220101", "Bad response for QUERY PIN 0xdf 22"},
        {"A008" "830181" "8C04000000", "Bad response for QUERY PIN 0x8c"},
        {"A00A" "830181" "8C0400000000" "DF", "Bad response for QUERY PIN 0xdf"},
        {"A0058301819901", "Bad response for QUERY PIN 99"},
        {"A0038301" "81", "Bad response for QUERY PIN 0xdf21"},
    };
    for (const auto& c : cases) {
        auto& card = open_scripted(kIp10Atr);
        const Bytes tlv = from_hex(c.tlv);
        card.answer("61" + to_hex(Bytes{static_cast<std::uint8_t>(tlv.size())}));
        card.answer(std::string(c.tlv) + "9000");
        std::uint16_t tries = 0;
        const std::uint32_t rc = device_->get_pin_status_cmd(1, tries);
        if (!c.text) {
            EXPECT_EQ(rc, 0u) << error_text();
            EXPECT_EQ(tries, 2);
        } else {
            EXPECT_EQ(rc, E_CARD_ERROR) << c.tlv;
            EXPECT_THAT(error_text(), EndsWith(c.text)) << c.tlv;
        }
    }
}

TEST_F(SetcosTest, StatusWordsWhereSetcosDiffersFromTheOtherFamilies) {
    struct Case {
        const char* sw;
        std::uint32_t rc;
        const char* text;
        int tries; // -1 not looked at
    } cases[] = {
        {"9000", 0, nullptr, 3},
        {"63C1", 0, nullptr, 1},
        {"6983", 0, nullptr, 0},
        {"6700", E_CARD_ERROR, "Unknown response from card: SW1=67,SW2=00", -1},
        {"90", E_CARD_ERROR, "The card reponse is 1 bytes. It should be at least 2", -1},
    };
    for (const auto& c : cases) {
        auto& card = open_scripted(kUnknownAtr);
        card.answer(c.sw);
        std::uint16_t tries = 99;
        EXPECT_EQ(device_->get_pin_status_cmd(1, tries), c.rc) << c.sw;
        if (c.text) {
            EXPECT_THAT(error_text(), EndsWith(c.text)) << c.sw;
        }
        if (c.tries >= 0) {
            EXPECT_EQ(tries, c.tries) << c.sw;
        }
    }
}

TEST_F(SetcosTest, SelectionAndStatReadTheWaitingControlParameters) {
    open(Card::setcos44);
    Buffer empty;
    EXPECT_EQ(device_->select_file_cmd(empty, kSelectPath), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("The file ID value is invalid!\n"));
    EXPECT_EQ(select("2FFF"), kCardFileMissing);
    EXPECT_EQ(device_->select_file_cmd(path("04"), kSelectKeyNumber), 0u);
    EXPECT_TRUE(commands(*model_).empty());
    struct Case {
        const char* path;
        std::int32_t type, size;
        const char* access;
    } cases[] = {
        {"3F005015", 0, 0, "dirNext:NEV,lock:NEV,deleteFile:CHV1,createFile:CHV1,rehabilitate:NEV,invalidate:NEV"},
        {"3F0050155031", 4, 32, "read:ALW,update:CHV1,write:CHV1,erase:CHV1,rehabilitate:NEV,invalidate:NEV"},
        {"3F000002", 4, 7, "read:ALW,update:ALW,write:ALW,erase:ALW,rehabilitate:NEV,invalidate:NEV"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(select(c.path), 0u) << c.path;
        CardFileInfo info;
        ASSERT_EQ(device_->stat(info), 0u) << error_text();
        EXPECT_EQ(info.type, c.type) << c.path;
        EXPECT_EQ(info.size, c.size) << c.path;
        EXPECT_STREQ(info.access, c.access) << c.path;
        EXPECT_EQ(info.activated, 1);
        EXPECT_EQ(to_hex(info.file_id), std::string(c.path).substr(std::string(c.path).size() - 4));
    }
    model_->log().clear();
    ASSERT_EQ(select("3F0050154B01"), 0u);
    EXPECT_THAT(commands(*model_), ElementsAre("00A40000023F00", "00A40000025015", "00A40000024B01"));
    ASSERT_EQ(device_->select_aid_cmd(buffer(Bytes(std::begin(cardsim::kPkcs15Aid), std::end(cardsim::kPkcs15Aid)))),
              0u);
    CardFileInfo info;
    EXPECT_EQ(device_->stat(info), E_DATA_ERROR);
    EXPECT_THAT(error_text(), EndsWith("Must select file first"));
}

TEST(SetcosParseACTag, BothFormatsGiveTheAccessText) {
    struct Case {
        int version, type;
        const char* value;
        const char* text;
    } cases[] = {
        {45, 4, "0101020601", "read:ALW,update:CHV1,write:CHV1,erase:CHV1,rehabilitate:NEV,invalidate:NEV"},
        {45, 4, "02010202180200", "read:CHV2,update:NEV,write:NEV,erase:NEV,rehabilitate:CHV2,invalidate:CHV2"},
        {45, 4, "8101" "4101" "0101", "read:ALW,update:NEV,write:NEV,erase:NEV,rehabilitate:NEV,invalidate:NEV"},
        {45, 4, "2201" "03", "read:CHV3,update:NEV,write:NEV,erase:NEV,rehabilitate:NEV,invalidate:NEV"},
        {45, 4, "03010301", "read:CHV1,update:NEV,write:NEV,erase:NEV,rehabilitate:NEV,invalidate:NEV"},
        {45, 0, "020301", "dirNext:NEV,lock:NEV,deleteFile:CHV1,createFile:CHV1,rehabilitate:NEV,invalidate:NEV"},
        {45, 0, "024002", "dirNext:NEV,lock:NEV,deleteFile:CHV2,createFile:NEV,rehabilitate:NEV,invalidate:NEV"},
        {49, 6, "0101", "read:ALW,update:NEV,write:NEV,erase:NEV,rehabilitate:NEV,invalidate:NEV"},
        {10, 4, "0012F3FF4E", "read:ALW,update:CHV1,write:NEV,erase:NEV,rehabilitate:IK,invalidate:?"},
        {10, 0, "6789CDEF00A0", "dirNext:CHV1+PRO,lock:CHV1+IK,deleteFile:CHV1+CHV2,createFile:CHV1+CHV2+IK,"
                                "rehabilitate:ALW,invalidate:?"},
        {10, 6, "000000000000", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SetcosParseACTag(c.version, c.type, from_hex(c.value)), c.text) << c.version << " " << c.value;
}

TEST(SetcosFindTlv, ReadsShortAndLongFormsAndRefusesWhatRunsOut) {
    struct Case {
        const char* data;
        std::uint16_t tag;
        std::uint32_t rc;
        const char* value;
        const char* text;
    } cases[] = {
        {"7F490781020102820103", 0x7F49, 0, "81020102820103", nullptr},
        {"81020102820103", 0x82, 0, "03", nullptr},
        {"8181020A0B", 0x81, 0, "0A0B", nullptr},
        {"818200020A0B", 0x81, 0, "0A0B", nullptr},
        {"81020102", 0x82, 0, "", nullptr},
        {"8183000000", 0x81, E_DATA_ERROR, "", "Bad TLV length"},
        {"7F", 0x7F49, E_DATA_ERROR, "", "Out of data decoding long tag"},
        {"81", 0x81, E_DATA_ERROR, "", "Out of data decoding TLV length"},
        {"8182", 0x81, E_DATA_ERROR, "", "Out of data decoding TLV length"},
        {"810301", 0x81, E_DATA_ERROR, "", "Out of data decoding TLV value"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> value;
        EXPECT_EQ(SetcosFindTlv(from_hex(c.data), c.tag, value), c.rc) << c.data;
        EXPECT_EQ(to_hex(value), c.value) << c.data;
        if (c.text) {
            EXPECT_THAT(error_text(), EndsWith(c.text)) << c.data;
        }
    }
}

TEST_F(SetcosTest, PublicKeysAreWhatOpensslReadsAsTheModelsKeys) {
    for (Card card : {Card::setcos44, Card::ip10}) {
        for (int bits : {1024, 2048}) {
            open(card, bits);
            for (int key : {1, 2}) {
                Buffer der;
                ASSERT_EQ(device_->get_public_key(static_cast<std::uint32_t>(key),
                                                  path(key == 1 ? "3F0050154B01" : "3F0050154B02"), der),
                          0u)
                    << error_text();
                EXPECT_EQ(cardsim::openssl_public_pem(der, root_.path()),
                          cardsim::model_public_pem(*model_->key(key), root_.path()))
                    << bits << " bits, key " << key;
            }
        }
    }
}

// Signs in the PKCS#15 profile's order; the commands of the signature alone.
std::vector<std::string> sign_with(ICardCardDevice* device, cardsim::KeyCardModel& model, int key, int key_number,
                                   const Bytes& block, Buffer& sig, std::uint32_t& rc) {
    rc = device->select_file_cmd(cardsim::buffer(from_hex("3F005015")), kSelectPath);
    if (!rc) rc = device->verify_pin_cmd(static_cast<std::uint32_t>(key), text_buffer(key == 1 ? "1234" : "123456"));
    if (!rc) rc = device->select_file_cmd(cardsim::buffer(from_hex(key == 1 ? "4B01" : "4B02")), kSelectPath);
    if (!rc && key_number >= 0)
        rc = device->select_file_cmd(cardsim::buffer({static_cast<std::uint8_t>(key_number)}), kSelectKeyNumber);
    model.log().clear();
    if (!rc) rc = device->rsa_sign_cmd(cardsim::buffer(block), sig);
    return commands(model);
}

TEST_F(SetcosTest, SignaturesUseTheCommandsOfTheVersionAndVerify) {
    struct Case {
        Card card;
        int bits;
        std::size_t apdus; // a guard against extra round trips
    } cases[] = {{Card::setcos44, 1024, 4}, {Card::setcos44, 2048, 5}, {Card::ip10, 1024, 5}, {Card::ip10, 2048, 6}};
    for (const auto& c : cases) {
        open(c.card, c.bits);
        for (int key : {1, 2}) {
            Bytes digest(32);
            SHA256(reinterpret_cast<const unsigned char*>(&key), sizeof key, digest.data());
            const std::size_t k = static_cast<std::size_t>(c.bits / 8);
            const Bytes block = cardsim::type1_block(k, digest);
            const int number = c.card == Card::ip10 ? (key == 1 ? 0x04 : 0x0A) : key;
            Buffer sig;
            std::uint32_t rc = 0;
            auto log = sign_with(device_.get(), *model_, key, number, block, sig, rc);
            ASSERT_EQ(rc, 0u) << error_text();
            EXPECT_EQ(cardsim::public_raw(*model_->key(key), Bytes(sig.begin(), sig.end())), block);
            ASSERT_EQ(log.size(), c.apdus) << c.bits;
            const std::string hex = to_hex(block);
            if (c.card == Card::setcos44) {
                EXPECT_EQ(log[0], "00CA010006");
                EXPECT_EQ(log[1], std::string("002241B6078001008102") + (key == 1 ? "4B01" : "4B02"));
                if (c.bits == 1024) {
                    EXPECT_EQ(log[2], "002A9E9A80" + hex);
                    EXPECT_EQ(log[3], "00C0000080");
                } else {
                    EXPECT_EQ(log[2], "102A9E9A80" + hex.substr(0, 256));
                    EXPECT_EQ(log[3], "002A9E9A80" + hex.substr(256));
                    EXPECT_EQ(log[4], "00C0000000");
                }
            } else {
                const std::string k_hex = key == 1 ? "04" : "0A";
                EXPECT_EQ(log[0], "00CB00FF08B6038301" + k_hex + "7F4980");
                EXPECT_EQ(log[log.size() - 3], "002241B6068001428401" + k_hex);
                EXPECT_EQ(log[log.size() - 2], "002A90A022" "9020" + to_hex(digest));
                EXPECT_EQ(log.back(), c.bits == 1024 ? "002A9E9A80" : "002A9E9A00");
            }
        }
    }
}

TEST_F(SetcosTest, DecipherGivesTheType2BlockOrTheBareMessageOfInstantEid) {
    for (Card card : {Card::setcos44, Card::ip10}) {
        for (int bits : {1024, 2048}) {
            open(card, bits);
            ASSERT_EQ(device_->verify_pin_cmd(1, text_buffer("1234")), 0u);
            ASSERT_EQ(select("3F0050154B01"), 0u);
            ASSERT_EQ(device_->select_file_cmd(path(card == Card::ip10 ? "04" : "01"), kSelectKeyNumber), 0u);
            const Bytes message = from_hex("0102030405060708090A");
            const Bytes cryptogram = cardsim::encrypt_to(*model_->key(1), message);
            model_->log().clear();
            Buffer out;
            ASSERT_EQ(device_->rsa_unwrap_cmd(buffer(cryptogram), out), 0u) << error_text();
            std::uint32_t features = 0;
            ASSERT_EQ(device_->card_features(features), 0u);
            if (features & kFeatureUnwrapStripped) {
                EXPECT_EQ(Bytes(out.begin(), out.end()), message);
            } else {
                ASSERT_GT(out.size, message.size());
                EXPECT_EQ(out.data[0], 0x02);
                EXPECT_EQ(Bytes(out.end() - message.size(), out.end()), message);
            }
            auto log = commands(*model_);
            const std::string hex = to_hex(cryptogram);
            if (card == Card::ip10) {
                EXPECT_EQ(log[log.size() - 2 - (bits == 2048 ? 1 : 0)], "002241B80680011A840104");
                if (bits == 1024) {
                    EXPECT_EQ(log.back(), "002A80868100" + hex);
                } else {
                    EXPECT_EQ(log[log.size() - 2], "102A80868100" + hex.substr(0, 256));
                    EXPECT_EQ(log.back(), "002A808680" + hex.substr(256));
                }
            }
        }
    }
}

TEST_F(SetcosTest, InputLongerThanTheKeyIsRefusedWithoutACommand) {
    open(Card::setcos44);
    ASSERT_EQ(select("3F0050154B01"), 0u);
    model_->log().clear();
    Buffer out;
    EXPECT_EQ(device_->rsa_sign_cmd(buffer(Bytes(129, 1)), out), E_INTERNAL);
    EXPECT_THAT(error_text(), EndsWith("Bad param input"));
    EXPECT_EQ(device_->rsa_unwrap_cmd(buffer(Bytes(129, 1)), out), E_INTERNAL);
    EXPECT_EQ(device_->rsa_sign_cmd(Buffer{}, out), E_INTERNAL);
    for (const auto& c : commands(*model_)) EXPECT_EQ(c.substr(0, 4), "00CA"); // the key length only
}

TEST_F(SetcosTest, OldCardsSignWithPerformRsaOfA128ByteBlock) {
    auto& card = open_scripted(kUnknownAtr);
    Bytes sig(130, 0x00);
    sig[0] = 0x81;
    sig[5] = 0x55;
    card.answers({"6182", (to_hex(sig) + "9000").c_str()});
    Buffer out;
    ASSERT_EQ(device_->rsa_sign_cmd(buffer(Bytes(100, 0x11)), out), 0u) << error_text();
    auto log = commands(card);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "008C0000828100" + std::string(56, '0') + to_hex(Bytes(100, 0x11)));
    EXPECT_EQ(log[1], "00C0000082");
    EXPECT_EQ(to_hex(out), to_hex(Bytes(sig.begin() + 5, sig.end()))); // 2 bytes dropped, then the zeros
}

TEST_F(SetcosTest, ReadGoesInChunksOf240AndAnEmptySuccessEndsIt) {
    open(Card::setcos44);
    auto& kids = model_->files().mf().children;
    auto app = std::find_if(kids.begin(), kids.end(), [](auto& n) { return n->fid == 0x5015; })->get();
    Bytes content(500);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
    model_->files().add_ef(*app, 0x4401, content);
    ASSERT_EQ(select("3F0050154401"), 0u);
    model_->log().clear();
    Buffer out;
    ASSERT_EQ(device_->read_cmd(0, 500, out), 0u) << error_text();
    EXPECT_EQ(Bytes(out.begin(), out.end()), content);
    EXPECT_THAT(commands(*model_), ElementsAre("00B00000F0", "00B000F0F0", "00B001E014"));
    // Past the end of the file the card answers success without data.
    EXPECT_EQ(device_->read_cmd(490, 20, out), E_CARD_ERROR);
    EXPECT_EQ(out.size, 10u);
}

TEST_F(SetcosTest, CardInformationAndConstantAnswers) {
    open(Card::setcos44);
    LibString number;
    ASSERT_EQ(device_->card_number(number.put()), 0u) << error_text();
    EXPECT_STREQ(number.get(), "0123456789AB");
    std::uint32_t v = 0;
    ASSERT_EQ(device_->card_life_cycle(v), 0u);
    EXPECT_EQ(v, 3u);
    ASSERT_EQ(device_->card_status(v), 0u);
    EXPECT_EQ(v, 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device_->verify_pin_cmd(1, text_buffer("0000")), E_CARD_WRONG_AUTHPIN);
    ASSERT_EQ(device_->card_status(v), 0u);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(device_->write_options(v), 0u);
    EXPECT_EQ(v, 0u);
    (void)VeskReportError(1234, "before");
    Buffer nadrix;
    EXPECT_EQ(device_->read_nadrix_file(nadrix), E_NOT_FOUND);
    EXPECT_THAT(error_text(), EndsWith("before"));
    Buffer out;
    EXPECT_EQ(device_->sym_encrypt_cmd(out, out), E_NOT_SUPPORTED);
    EXPECT_THAT(error_text(), EndsWith("Not implemented"));
    struct Case {
        const char* name;
        const char* reported;
        std::function<std::uint32_t(ICardCardDevice*)> call;
    } cases[] = {
        {"create_file_cmd", "create_file_cmd", [](ICardCardDevice* d) { return d->create_file_cmd(0, CardFileCreateInfo{}); }},
        {"delete_file_cmd", "delete_file_cmd", [](ICardCardDevice* d) { return d->delete_file_cmd(Buffer{}); }},
        {"secure_write_cmd", "secure_write_cmd", [](ICardCardDevice* d) { return d->secure_write_cmd(0, Buffer{}); }},
        {"erase_cmd", "erase_cmd", [](ICardCardDevice* d) { return d->erase_cmd(0, 1); }},
        {"secure_erase_cmd", "erase_cmd", [](ICardCardDevice* d) { return d->secure_erase_cmd(0, 1); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(device_.get()), E_NOT_SUPPORTED) << c.name;
        EXPECT_THAT(error_text(), EndsWith(std::string("The function ") + c.reported +
                                           " is not supported by setcos carddriver!\n"));
    }
    EXPECT_EQ(device_->issue_card(), E_NOT_SUPPORTED);
}

TEST_F(SetcosTest, LifeCycleIsTwoForABlankPersonalisationFile) {
    open(Card::setcos44);
    auto& kids = model_->files().mf().children;
    auto app = std::find_if(kids.begin(), kids.end(), [](auto& n) { return n->fid == 0x5015; })->get();
    auto& file = model_->files().add_ef(*app, 0x4403, Bytes(16, 0x00));
    std::uint32_t v = 0;
    ASSERT_EQ(device_->card_life_cycle(v), 0u);
    EXPECT_EQ(v, 2u);
    file.content[0] = 0x30;
    ASSERT_EQ(device_->card_life_cycle(v), 0u);
    EXPECT_EQ(v, 3u);
}

// The tries the driver gives for PIN 1 of either card, against the
// simulated card's own counter: after a right PIN, after two wrong ones and a
// right one, and once the PIN is blocked; asked twice, the same.
class PinTriesSetcos : public SetcosTest {};
TEST_F(PinTriesSetcos, FollowTheCardsOwnCounter) {
    struct Case {
        const char* what;
        std::vector<const char*> pins; // presented in order
    } cases[] = {
        {"after a right PIN", {"1234"}},
        {"after two wrong PINs and a right one", {"9999", "9999", "1234"}},
        {"on a blocked PIN", {"9999", "9999", "9999"}},
        {"before any PIN", {}},
    };
    for (Card card : {Card::setcos44, Card::ip10}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(card == Card::setcos44 ? "setcos44 " : "ip10 ") + c.what);
            open(card);
            for (const char* pin : c.pins) (void)device_->verify_pin_cmd(1, text_buffer(pin));
            for (int ask = 0; ask < 2; ++ask) {
                std::uint16_t tries = 99;
                ASSERT_EQ(device_->get_pin_status_cmd(1, tries), 0u) << error_text();
                EXPECT_EQ(tries, model_->pin(1)->tries_left());
            }
        }
    }
}

} // namespace
} // namespace vesk
