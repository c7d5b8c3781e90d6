// The CardOS driver behind a real pcscd: the cardos43b model in vpcd's
// reader, opened by card detection with the built-in tables, keys used in
// the PKCS#15 profile's order, openssl as the judge of signatures and the
// source of cryptograms; the extended PSO of a 2048-bit key crosses pcscd
// whole in both directions.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "testing/cardsim/pcscd_rig.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using cardsim::Bytes;
using cardsim::from_hex;

class CardosPcscd : public vesk::testing::RootedTest {};

TEST_F(CardosPcscd, SignaturesVerifyAndCryptogramsDecipherAtBothSizes) {
    for (int bits : {1024, 2048}) {
        cardsim::PcscdRig rig(root_.path() / std::to_string(bits));
        auto model = cardsim::make_cardos43b_model(cardsim::model_options(bits));
        ASSERT_TRUE(model);
        ASSERT_EQ(rig.open(model), "");
        LibString name;
        ASSERT_EQ(rig.device()->card_name(name.put()), 0u);
        EXPECT_STREQ(name.get(), "Siemens CardOS 4.3B");
        for (int key : {1, 2}) {
            const std::string pin = key == 1 ? "1234" : "123456";
            const std::string text = "cardos43b key " + std::to_string(key);
            Bytes digest(SHA256_DIGEST_LENGTH);
            SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
            const Bytes block = cardsim::type1_block(static_cast<std::size_t>(bits / 8), digest);
            model->log().clear();
            Buffer sig;
            ASSERT_EQ(rig.key_operation(from_hex("3F005015"), static_cast<std::uint32_t>(key), pin,
                                        from_hex(key == 1 ? "4B01" : "4B02"), cardsim::kCardosKeyNumbers[key - 1], true,
                                        block, sig),
                      0u)
                << VeskGetErrorDesc();
            EXPECT_EQ(cardsim::openssl_verify(*model->key(key), digest, sig, root_.path()), "")
                << bits << " bits, key " << key;
            const auto entries = model->log().entries();
            ASSERT_FALSE(entries.empty());
            // PSO: 7 header and length bytes, the block, the extended Le;
            // the answer: the signature and the status bytes.
            EXPECT_EQ(entries.back().command.size(), bits == 2048 ? 265u : 134u);
            EXPECT_EQ(entries.back().response.size(), static_cast<std::size_t>(bits / 8 + 2));

            const Bytes message = from_hex("0A0B0C0D0E0F10111213");
            const Bytes cryptogram = cardsim::openssl_encrypt(*model->key(key), message, root_.path());
            ASSERT_EQ(cryptogram.size(), static_cast<std::size_t>(bits / 8));
            Buffer plain;
            ASSERT_EQ(rig.key_operation(from_hex("3F005015"), static_cast<std::uint32_t>(key), pin,
                                        from_hex(key == 1 ? "4B01" : "4B02"), cardsim::kCardosKeyNumbers[key - 1],
                                        false, cryptogram, plain),
                      0u)
                << VeskGetErrorDesc();
            EXPECT_EQ(cardsim::type2_message(plain), message) << bits << " bits, key " << key;
        }
    }
}

} // namespace
} // namespace vesk
