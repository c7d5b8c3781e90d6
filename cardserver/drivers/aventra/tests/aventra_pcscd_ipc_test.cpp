// The MyEID driver behind a real pcscd: the myeid model in vpcd's reader,
// opened by card detection with the built-in tables (the empty profile hands
// out the driver), keys used in the PKCS#15 profile's order, and openssl and
// OpenSC's opensc-tool as the judges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cctype>
#include <sstream>

#include "testing/cardsim/pcscd_rig.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using cardsim::Bytes;
using cardsim::from_hex;

// Compares what the driver or the simulated card yields with what outside tools compute from the
// same key or the same reader. The fixture tests put a model into a PcscdRig and open it; an empty
// string from open means success, after which the rig's device and reader drive the card.
// Cryptographic results are checked against the model's own key, so the verdict does not rest on
// the driver's view of it. The last test uses no rig: it starts the cardsim-pcscd program and
// parses the text that opensc-tool prints.
class MyEidPcscd : public vesk::testing::RootedTest {};

TEST_F(MyEidPcscd, SignaturesVerifyAndCryptogramsDecipherAtBothKeySizes) {
    for (int bits : {1024, 2048}) {
        // Each key size gets its own directory and a fresh model, so the 2048-bit round does not
        // start from the files or card state of the 1024-bit one.
        cardsim::PcscdRig rig(root_.path() / std::to_string(bits));
        auto model = cardsim::make_myeid_model(cardsim::model_options(bits));
        ASSERT_TRUE(model);
        ASSERT_EQ(rig.open(model), "");
        LibString name;
        ASSERT_EQ(rig.device()->card_name(name.put()), 0u);
        EXPECT_STREQ(name.get(), "Aventra MyEID");
        for (int key : {1, 2}) {
            const Bytes file = from_hex(key == 1 ? "4B01" : "4B02");
            const std::string pin = key == 1 ? "1234" : "123456";
            Bytes digest(SHA256_DIGEST_LENGTH);
            const std::string text = "signed by key " + std::to_string(key);
            SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
            // The block is as long as the modulus, 128 or 256 bytes, because the padding is done
            // here and not by the card.
            const Bytes block = cardsim::type1_block(static_cast<std::size_t>(bits / 8), digest);
            Buffer sig;
            ASSERT_EQ(rig.key_operation(from_hex("3F005015"), static_cast<std::uint32_t>(key), pin, file, -1, true,
                                        block, sig),
                      0u)
                << VeskGetErrorDesc();
            EXPECT_EQ(cardsim::openssl_verify(*model->key(key), digest, sig, root_.path()), "")
                << bits << " bits, key " << key;

            const Bytes message = from_hex("5365637265742066726F6D206F70656E73736C");
            const Bytes cryptogram = cardsim::openssl_encrypt(*model->key(key), message, root_.path());
            // A failed openssl run would show up here as a wrong length, before the driver is
            // asked to decipher anything.
            ASSERT_EQ(cryptogram.size(), static_cast<std::size_t>(bits / 8));
            Buffer plain;
            ASSERT_EQ(rig.key_operation(from_hex("3F005015"), static_cast<std::uint32_t>(key), pin, file, -1, false,
                                        cryptogram, plain),
                      0u)
                << VeskGetErrorDesc();
            // The driver hands back the deciphered block with its padding, so type2_message has to
            // take the message out before the comparison.
            EXPECT_EQ(cardsim::type2_message(plain), message) << bits << " bits, key " << key;
        }
    }
}

TEST_F(MyEidPcscd, CardNumberIsTheSerialOpenscReads) {
    cardsim::PcscdRig rig(root_.path());
    auto model = cardsim::make_myeid_model(cardsim::model_options(1024));
    ASSERT_EQ(rig.open(model), "");
    LibString number;
    ASSERT_EQ(rig.reader()->power_up(), 0u);
    ASSERT_EQ(rig.device()->card_number(number.put()), 0u) << VeskGetErrorDesc();
    std::uint32_t status = 0, life = 0;
    EXPECT_EQ(rig.device()->card_status(status), 0u);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(rig.device()->card_life_cycle(life), 0u);
    EXPECT_EQ(life, 3u);
    // The driver's session with the card ends before opensc-tool, a second process, opens the same
    // reader.
    ASSERT_EQ(rig.reader()->power_down(), 0u);
    // opensc-tool prints the serial as spaced hex of 10 bytes, ours is its last six.
    int rc = -1;
    std::string serial = vesk::testing::run_command("opensc-tool --reader 0 --serial 2>/dev/null", &rc);
    ASSERT_EQ(rc, 0) << serial;
    std::string hex;
    std::istringstream words(serial);
    // Stops at the first word that is not exactly two hex digits, so trailing text cannot slip
    // into the number.
    for (std::string w; words >> w && w.size() == 2 && std::isxdigit(static_cast<unsigned char>(w[0])) &&
                        std::isxdigit(static_cast<unsigned char>(w[1]));)
        hex += w;
    // Twelve digits are six bytes. A shorter string would make the subtraction below wrap around;
    // with the full 20 digits the comparison starts at digit 8.
    ASSERT_GE(hex.size(), 12u) << serial;
    EXPECT_EQ(hex.substr(hex.size() - 12), number.get());
    std::string card = vesk::testing::run_command("opensc-tool --reader 0 --name 2>/dev/null", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_THAT(card, ::testing::StartsWith("MyEID"));
}

// cardsim-pcscd serves the model with the key its options name: OpenSC's
// opensc-tool reads the modulus that openssl reads from the key file.
TEST(MyEidWrapper, ServesTheKeyItsOptionsName) {
    using vesk::testing::run_command;
    using vesk::testing::shell_quote;
    const std::string key = cardsim::model_options(1024).key1;
    ASSERT_FALSE(key.empty());
    int rc = -1;
    const std::string out = run_command(
        shell_quote(std::string(VESK_TEST_BINDIR) + "/cardsim-pcscd") + " --model myeid --bits 1024 --key1 " +
            shell_quote(key) + " -- opensc-tool -s '00 A4 00 00 02 50 15' -s '00 A4 00 00 02 4B 01' -s '00 CA 01 01 00' 2>&1",
        &rc);
    ASSERT_EQ(rc, 0) << out;
    // Three commands give three answers and the last one holds the modulus, hence rfind. The check
    // also keeps substr below from throwing when there was no answer.
    ASSERT_NE(out.rfind("Received"), std::string::npos) << out;
    // The hex pairs printed after the GET DATA answer's header line.
    std::string hex;
    std::istringstream lines(out.substr(out.rfind("Received")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        // The inner loop ends at the first word that is no hex pair, while the outer one goes on,
        // so a modulus spread over several dump lines is joined without the text beside it.
        for (std::string w; words >> w && w.size() == 2 && std::isxdigit(static_cast<unsigned char>(w[0])) &&
                            std::isxdigit(static_cast<unsigned char>(w[1]));)
            hex += w;
    }
    const std::string modulus = run_command("openssl rsa -in " + shell_quote(key) + " -noout -modulus 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ("Modulus=" + hex + "\n", modulus);
}

} // namespace
} // namespace vesk
