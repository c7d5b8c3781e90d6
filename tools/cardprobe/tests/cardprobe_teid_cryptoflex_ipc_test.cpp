// qocard-probe against TeID, TAK and Cryptoflex cards: the simulator's teid
// and cryptoflex models, with keys that openssl made, served by cardsim-vicc
// to a private pcscd's vpcd reader. openssl is the judge: sign makes
// signatures that openssl pkeyutl -verify accepts, decrypt recovers what
// openssl pkeyutl -encrypt enciphered, and the Cryptoflex public key is the
// one openssl has.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tools/cardprobe/tests/probe_card.h"

namespace {

using namespace probe_test;
using vesk::testing::read_file;

// One card: the model and its options, the key length, and per key the
// probe's selection arguments and PIN.
struct CardCase {
    const char* name;
    std::vector<std::string> model;
    int bits;
    const char* device; // the list line of the driver
    std::string selection[2];
    const char* pin[2];
};

// A two-PIN EF.DIR: the PKCS#15 application in 5015 and an OID of neither
// single-PIN kind.
const char* const kTwoPinDir = "611C4F0CA000000063504B43532D3135510250157308" "06062A8570360106";

const CardCase kCards[] = {
    {"teid",
     {"--model", "teid", "--pin1", "11111111", "--pin2", "22222222"},
     2048,
     "device 3 TeID",
     {"--pin-ref 1 --dir 3F005015 --key 4B01", "--pin-ref 2 --dir 3F005015 --key 4B02"},
     {"11111111", "22222222"}},
    {"tak",
     {"--model", "teid", "--tak", "--pin1", "11111111", "--pin2", "22222222"},
     2048,
     "device 3 TAK",
     {"--pin-ref 1 --dir 3F005015 --key 4B01", "--pin-ref 2 --dir 3F005015 --key 4B02"},
     {"11111111", "22222222"}},
    {"cryptoflex",
     {"--model", "cryptoflex", "--efdir", kTwoPinDir},
     1024,
     "device 2 Cryptoflex 16K",
     {"--pin-ref 1 --dir 3F0050154B01", "--pin-ref 2 --dir 3F0050154B02"},
     {"1234", "123456"}},
    // One PIN guards both keys.
    {"cryptoflex, single PIN",
     {"--model", "cryptoflex"},
     1024,
     "device 2 Cryptoflex 16K",
     {"--pin-ref 1 --dir 3F0050154B01", "--pin-ref 2 --dir 3F0050154B02"},
     {"1234", "1234"}},
};

class CardProbeTeidCryptoflex : public ProbeCardTest {
protected:
    void insert(const CardCase& c, const std::filesystem::path& dir) {
        dir_ = dir;
        std::filesystem::create_directories(dir_);
        std::vector<std::string> args = c.model;
        for (int n : {1, 2}) {
            const std::string key = "key" + std::to_string(n) + ".pem";
            sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(c.bits) + " -out " + key);
            sh("openssl pkey -in " + key + " -pubout -out pub" + std::to_string(n) + ".pem");
            args.insert(args.end(), {"--key" + std::to_string(n), (dir_ / key).string()});
        }
        args.insert(args.end(), {"--bits", std::to_string(c.bits)});
        serve(dir_, args);
    }
};

TEST_F(CardProbeTeidCryptoflex, SignaturesVerifyAndCryptogramsDecipher) {
    int index = 0;
    for (const CardCase& c : kCards) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(insert(c, root_.path() / std::to_string(index++)));
        int status = -1;
        std::string out = probe("list", "", &status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
        EXPECT_NE(out.find(c.device), std::string::npos) << out;
        for (int key : {1, 2}) {
            SCOPED_TRACE("key " + std::to_string(key));
            const std::string n = std::to_string(key);
            const std::string& selection = c.selection[key - 1];
            const std::string pin = std::string(c.pin[key - 1]) + "\n";
            sh("printf 'signed by key " + n + "' | openssl dgst -sha256 -binary > digest.bin");
            out = probe("sign " + reader() + " " + selection + " --bits " + std::to_string(c.bits) + " --sha256 " +
                            hex(read_file(dir_ / "digest.bin")),
                        pin, &status);
            ASSERT_EQ(WEXITSTATUS(status), 0) << out;
            auto l = lines(out);
            ASSERT_EQ(l.size(), 2u) << out;
            write(dir_ / "sig.bin", unhex(l[0]));
            sh("openssl pkeyutl -verify -pubin -inkey pub" + n +
               ".pem -in digest.bin -sigfile sig.bin -pkeyopt digest:sha256");

            sh("printf 'secret for key " + n + "' > message.bin");
            sh("openssl pkeyutl -encrypt -pubin -inkey pub" + n + ".pem -in message.bin -out cryptogram.bin");
            out = probe("decrypt " + reader() + " " + selection + " --data " + hex(read_file(dir_ / "cryptogram.bin")),
                        pin, &status);
            ASSERT_EQ(WEXITSTATUS(status), 0) << out;
            l = lines(out);
            ASSERT_EQ(l.size(), 2u) << out;
            EXPECT_EQ(l[0], hex(read_file(dir_ / "message.bin")));

            if (c.bits != 1024) continue; // TeID cards give no public key
            out = probe("pubkey " + reader() + " --key-no " + n + " --dir 3F0050154B0" + n, "", &status);
            ASSERT_EQ(WEXITSTATUS(status), 0) << out;
            sh("openssl rsa -pubin -in pub" + n + ".pem -RSAPublicKey_out -outform DER -out rsa.der");
            EXPECT_EQ(out, hex(read_file(dir_ / "rsa.der")) + "\n");
        }
        TearDown();
    }
}

} // namespace
