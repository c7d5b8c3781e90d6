// The SetCOS driver behind a real pcscd: the setcos44 and instant-ip10
// models in vpcd's reader, opened by card detection with the built-in tables
// (the empty profile hands out the driver), keys used in the PKCS#15
// profile's order, openssl as the judge of signatures and the source of
// cryptograms.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "testing/cardsim/pcscd_rig.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using cardsim::Bytes;
using cardsim::from_hex;

class SetcosPcscd : public vesk::testing::RootedTest {};

// Runs each model with 1024-bit and 2048-bit keys, and in each of the four passes both keys sign
// once and decipher once. A failed ASSERT_ leaves the whole test, while a failed EXPECT_ lets the
// remaining keys and sizes run.
TEST_F(SetcosPcscd, SignaturesVerifyAndCryptogramsDecipherOnBothModels) {
    struct Case {
        const char* model;
        const char* name;
        int key_numbers[2]; // given with mode 2
    } cases[] = {
        {"setcos44", "Setcos 4.4.1", {1, 2}},
        {"instant-ip10", "Instant EID IP10", {0x04, 0x0A}},
    };
    for (const auto& c : cases) {
        for (int bits : {1024, 2048}) {
            // Each pass has a rig and a directory of its own, setcos441024 for the first, so no
            // pass works on the files of another.
            cardsim::PcscdRig rig(root_.path() / (std::string(c.model) + std::to_string(bits)));
            // The cast gives access to key(), the key that openssl works with below. A model of
            // another kind gives null and stops the test before the rig opens.
            auto model = std::dynamic_pointer_cast<cardsim::KeyCardModel>(
                cardsim::make_model(c.model, {}, cardsim::model_options(bits)));
            ASSERT_TRUE(model);
            ASSERT_EQ(rig.open(model), "") << c.model;
            LibString name;
            ASSERT_EQ(rig.device()->card_name(name.put()), 0u);
            EXPECT_STREQ(name.get(), c.name);
            std::uint32_t features = 0;
            ASSERT_EQ(rig.device()->card_features(features), 0u);
            for (int key : {1, 2}) {
                const Bytes file = from_hex(key == 1 ? "4B01" : "4B02");
                const std::string pin = key == 1 ? "1234" : "123456";
                // The text names the model and the key, so "setcos44 key 1" and "setcos44 key 2"
                // have different digests and a signature over one cannot pass for the other.
                const std::string text = std::string(c.model) + " key " + std::to_string(key);
                Bytes digest(SHA256_DIGEST_LENGTH);
                SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
                // The block is as long as the modulus: 128 bytes for 1024 bits, 256 for 2048.
                const Bytes block = cardsim::type1_block(static_cast<std::size_t>(bits / 8), digest);
                Buffer sig;
                ASSERT_EQ(rig.key_operation(from_hex("3F005015"), static_cast<std::uint32_t>(key), pin, file,
                                            c.key_numbers[key - 1], true, block, sig),
                          0u)
                    << c.model << ": " << VeskGetErrorDesc();
                // An empty string means that openssl accepted the signature; otherwise the text
                // says what went wrong.
                EXPECT_EQ(cardsim::openssl_verify(*model->key(key), digest, sig, root_.path()), "")
                    << c.model << " " << bits << " bits, key " << key;

                const Bytes message = from_hex("0A0B0C0D0E0F10111213");
                // Encrypted outside the card, so the ten bytes can come back only through the
                // card's private key operation.
                const Bytes cryptogram = cardsim::openssl_encrypt(*model->key(key), message, root_.path());
                ASSERT_EQ(cryptogram.size(), static_cast<std::size_t>(bits / 8));
                Buffer plain;
                ASSERT_EQ(rig.key_operation(from_hex("3F005015"), static_cast<std::uint32_t>(key), pin, file,
                                            c.key_numbers[key - 1], false, cryptogram, plain),
                          0u)
                    << c.model << ": " << VeskGetErrorDesc();
                // With this feature the driver hands back the bare message. Without it the padding
                // is still in place, and type2_message takes it off before the comparison.
                if (features & kFeatureUnwrapStripped) {
                    EXPECT_EQ(Bytes(plain.begin(), plain.end()), message) << c.model;
                } else {
                    EXPECT_EQ(cardsim::type2_message(plain), message) << c.model;
                }
            }
        }
    }
}

TEST_F(SetcosPcscd, MalformedPinCostsNoTryThroughTheRealReader) {
    cardsim::PcscdRig rig(root_.path());
    auto model = cardsim::make_setcos44_model(cardsim::model_options(1024));
    ASSERT_EQ(rig.open(model), "");
    ASSERT_EQ(rig.reader()->power_up(), 0u);
    // Emptied after power-up, so that the count below covers the PIN calls alone.
    model->log().clear();
    EXPECT_EQ(rig.device()->verify_pin_cmd(1, cardsim::text_buffer("123")), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(model->pin(1)->tries_left(), 3);
    EXPECT_EQ(rig.device()->verify_pin_cmd(1, cardsim::text_buffer("123456789012")), E_INTERNAL);
    // The two PIN calls together leave a single command in the log.
    EXPECT_EQ(cardsim::commands(*model).size(), 1u);
    LibString number;
    // Read in the same powered session, so the card must still answer after two refused PINs.
    ASSERT_EQ(rig.device()->card_number(number.put()), 0u) << VeskGetErrorDesc();
    EXPECT_STREQ(number.get(), "0123456789AB");
    ASSERT_EQ(rig.reader()->power_down(), 0u);
}

} // namespace
} // namespace vesk
