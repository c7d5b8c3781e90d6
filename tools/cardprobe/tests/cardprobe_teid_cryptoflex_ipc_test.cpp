// qocard-probe against TeID, TAK and Cryptoflex cards: the simulator's teid
// and cryptoflex models, with keys that openssl made, served by cardsim-vicc
// to a private pcscd's vpcd reader. openssl is the judge: sign makes
// signatures that openssl pkeyutl -verify accepts, decrypt recovers what
// openssl pkeyutl -encrypt enciphered, and the Cryptoflex public key is the
// one openssl has.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>

#include "testing/cardsim/vicc.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace {

using vesk::testing::read_file;
using vesk::testing::run_command;
using vesk::testing::shell_quote;
using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 0x0F];
    }
    return s;
}

Bytes unhex(const std::string& s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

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

class CardProbeTeidCryptoflex : public vesk::testing::RootedTest {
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
        pcscd_ = std::make_unique<vesk::cardsim::PrivatePcscd>(dir_ / "pcscd");
        ASSERT_EQ(pcscd_->start(), "");
        args.insert(args.begin(), {"--port", std::to_string(pcscd_->port())});
        card_ = std::make_unique<vesk::testing::ChildProcess>("cardsim-vicc", args);
        ASSERT_TRUE(pcscd_->wait_for_card(0, 30000));
    }
    void TearDown() override {
        card_.reset();
        pcscd_.reset();
    }
    void sh(const std::string& cmd) {
        int status = -1;
        const std::string out = run_command("cd " + shell_quote(dir_.string()) + " && " + cmd + " 2>&1", &status);
        ASSERT_EQ(status, 0) << cmd << ": " << out;
    }
    std::string probe(const std::string& args, const std::string& input, int* status) {
        std::ofstream(dir_ / "stdin") << input;
        return run_command(shell_quote(VESK_CARDPROBE) + " " + args + " <" + shell_quote((dir_ / "stdin").string()) +
                               " 2>&1",
                           status);
    }
    std::string reader() const { return shell_quote(vesk::cardsim::PrivatePcscd::reader_name(0)); }

    std::filesystem::path dir_;
    std::unique_ptr<vesk::cardsim::PrivatePcscd> pcscd_;
    std::unique_ptr<vesk::testing::ChildProcess> card_;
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
            {
                const Bytes sig = unhex(l[0]);
                std::ofstream(dir_ / "sig.bin", std::ios::binary)
                    .write(reinterpret_cast<const char*>(sig.data()), std::streamsize(sig.size()));
            }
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
