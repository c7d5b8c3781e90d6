// qocard-probe against a MyEID card: the simulator's myeid model, with a key
// that openssl made, served by cardsim-vicc to a private pcscd's vpcd reader.
// openssl is the judge: pubkey prints the key openssl has, sign makes
// signatures that openssl pkeyutl -verify accepts, decrypt recovers what
// openssl pkeyutl -encrypt enciphered; tries follows the card's counter.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tools/cardprobe/tests/probe_rig.h"

namespace {

using namespace vesk::cardprobe_test;
using vesk::testing::read_file;

class CardProbeMyEid : public ProbeTest {
protected:
    // A MyEID card whose key 1 has `bits`, in the first vpcd reader.
    void insert(int bits) {
        dir_ = root_.path() / std::to_string(bits);
        std::filesystem::create_directories(dir_);
        sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out key1.pem");
        sh("openssl pkey -in key1.pem -pubout -out pub1.pem");
        serve(dir_, {"--model", "myeid", "--key1", (dir_ / "key1.pem").string(), "--bits", std::to_string(bits)});
    }
};

TEST_F(CardProbeMyEid, SignaturesVerifyAndCryptogramsDecipherAtBothKeySizes) {
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        ASSERT_NO_FATAL_FAILURE(insert(bits));
        int status = -1;

        // The card's public key is the one openssl made.
        std::string out = probe("pubkey " + reader() + " --key-no 1 --dir 3F0050154B01", "", &status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << out;
        sh("openssl rsa -pubin -in pub1.pem -RSAPublicKey_out -outform DER -out rsa1.der");
        EXPECT_EQ(out, hex(read_file(dir_ / "rsa1.der")) + "\n");

        // The key length from the card, or given: the same signature.
        sh("printf 'signed through qocard-probe' | openssl dgst -sha256 -binary > digest.bin");
        const std::string digest = hex(read_file(dir_ / "digest.bin"));
        for (const std::string& length : {std::string(), " --bits " + std::to_string(bits)}) {
            out = probe("sign " + reader() + " --pin-ref 1 --dir 3F005015 --key 4B01 --sha256 " + digest + length,
                        "1234\n", &status);
            ASSERT_EQ(WEXITSTATUS(status), 0) << out;
            const auto l = lines(out);
            ASSERT_EQ(l.size(), 2u) << out;
            EXPECT_EQ(l[0].size(), std::size_t(bits / 4)) << "left-padded to key length";
            EXPECT_EQ(l[1].rfind("apdus ", 0), 0u) << out;
            EXPECT_GE(std::stoi(l[1].substr(6)), 5);
            write(dir_ / "sig.bin", unhex(l[0]));
            sh("openssl pkeyutl -verify -pubin -inkey pub1.pem -in digest.bin -sigfile sig.bin -pkeyopt digest:sha256");
        }

        const std::string message = "secret for the card";
        write(dir_ / "message.bin", Bytes(message.begin(), message.end()));
        sh("openssl pkeyutl -encrypt -pubin -inkey pub1.pem -in message.bin -out cryptogram.bin");
        out = probe("decrypt " + reader() + " --pin-ref 1 --dir 3F005015 --key 4B01 --data " +
                        hex(read_file(dir_ / "cryptogram.bin")),
                    "1234\n", &status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << out;
        ASSERT_EQ(lines(out).size(), 2u) << out;
        EXPECT_EQ(lines(out)[0], hex(Bytes(message.begin(), message.end())));
        TearDown();
    }
}

TEST_F(CardProbeMyEid, TriesFollowTheCardsCounterAndAWrongPinSignsNothing) {
    ASSERT_NO_FATAL_FAILURE(insert(1024));
    int status = -1;
    const std::string sign =
        "sign " + reader() + " --pin-ref 1 --dir 3F005015 --key 4B01 --sha256 " + std::string(64, '5');
    struct Step {
        std::string args;
        std::string input;
        int status;
        std::string out; // a prefix of the output
    } steps[] = {
        {"tries " + reader() + " --pin-ref 1", "", 0, "tries 3\n"},
        {"tries " + reader() + " --pin-ref 2", "", 0, "tries 3\n"},
        {sign, "9999\n", 1, "qocard-probe: verify_pin_cmd: 5510 "},
        {"tries " + reader() + " --pin-ref 1", "", 0, "tries 2\n"},
        {"tries " + reader() + " --pin-ref 2", "", 0, "tries 3\n"},
        {sign, "1234\n", 0, ""},
        {"tries " + reader() + " --pin-ref 1", "", 0, "tries 3\n"},
        {"tries " + reader() + " --pin-ref 7", "", 1, "qocard-probe: get_pin_status_cmd: 502 "},
    };
    for (const auto& s : steps) {
        const std::string out = probe(s.args, s.input, &status);
        EXPECT_EQ(WEXITSTATUS(status), s.status) << s.args << ": " << out;
        EXPECT_EQ(out.rfind(s.out, 0), 0u) << s.args << ": " << out;
    }
}

TEST_F(CardProbeMyEid, ListNamesTheDriverAndTheCardAsDetectionOpensIt) {
    ASSERT_NO_FATAL_FAILURE(insert(1024));
    int status = -1;
    const std::string out = probe("list", "", &status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // No PKCS#15 profile is built into the card server yet: the application
    // is found and the empty profile opens the card.
    EXPECT_EQ(out, "reader Virtual PCD 00 00\n  atr 3BF59600008131FE454D7945494414\n  device 10 Aventra MyEID\n"
                   "  profile 1 Empty\n  number 0123456789AB\n  life_cycle 3\n"
                   "reader Virtual PCD 00 01\n  card none\n");
}

} // namespace
