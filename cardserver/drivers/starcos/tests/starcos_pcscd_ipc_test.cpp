// The StarCOS driver behind a real pcscd: the starcos model in vpcd's reader,
// opened by card detection with the built-in tables, keys used in the
// PKCS#15 profile's order, openssl as the judge of signatures and the source
// of cryptograms; the card number read through the real reader.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "testing/cardsim/pcscd_rig.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using cardsim::Bytes;
using cardsim::from_hex;

class StarcosPcscd : public vesk::testing::RootedTest {};

TEST_F(StarcosPcscd, SignaturesVerifyAndCryptogramsDecipher) {
    cardsim::PcscdRig rig(root_.path());
    auto model = cardsim::make_starcos_model(cardsim::model_options(1024));
    ASSERT_TRUE(model);
    ASSERT_EQ(rig.open(model), "");
    LibString name;
    ASSERT_EQ(rig.device()->card_name(name.put()), 0u);
    EXPECT_STREQ(name.get(), "StarCOS");
    for (int key : {1, 2}) {
        const std::string pin = key == 1 ? "1234" : "123456";
        const std::string text = "starcos key " + std::to_string(key);
        Bytes digest(SHA256_DIGEST_LENGTH);
        SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
        const Bytes block = cardsim::type1_block(128, digest);
        Buffer sig;
        ASSERT_EQ(rig.key_operation(from_hex("3F005015"), static_cast<std::uint32_t>(key), pin,
                                    from_hex(key == 1 ? "4B01" : "4B02"), cardsim::kStarcosKeyNumbers[key - 1], true,
                                    block, sig),
                  0u)
            << VeskGetErrorDesc();
        EXPECT_EQ(cardsim::openssl_verify(*model->key(key), digest, sig, root_.path()), "") << "key " << key;

        const Bytes message = from_hex("0A0B0C0D0E0F10111213");
        const Bytes cryptogram = cardsim::openssl_encrypt(*model->key(key), message, root_.path());
        ASSERT_EQ(cryptogram.size(), 128u);
        Buffer plain;
        ASSERT_EQ(rig.key_operation(from_hex("3F005015"), static_cast<std::uint32_t>(key), pin,
                                    from_hex(key == 1 ? "4B01" : "4B02"), cardsim::kStarcosKeyNumbers[key - 1], false,
                                    cryptogram, plain),
                  0u)
            << VeskGetErrorDesc();
        EXPECT_EQ(cardsim::type2_message(plain), message) << "key " << key;
    }
    ASSERT_EQ(rig.reader()->power_up(), 0u);
    LibString number;
    EXPECT_EQ(rig.device()->card_number(number.put()), 0u) << VeskGetErrorDesc();
    EXPECT_STREQ(number.get(), "0123456789ABCDEF");
    ASSERT_EQ(rig.reader()->power_down(), 0u);
}

} // namespace
} // namespace vesk
