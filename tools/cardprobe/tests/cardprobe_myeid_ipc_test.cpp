// qocard-probe against a MyEID card: the simulator's myeid model, with a key
// that openssl made, served by cardsim-vicc to a private pcscd's vpcd reader.
// openssl is the judge: pubkey prints the key openssl has, sign makes
// signatures that openssl pkeyutl -verify accepts, decrypt recovers what
// openssl pkeyutl -encrypt enciphered; tries follows the card's counter.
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

void write(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream o(p, std::ios::binary);
    o.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The lines of a text, without their ends.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

class CardProbeMyEid : public vesk::testing::RootedTest {
protected:
    // A MyEID card whose key 1 has `bits`, in the first vpcd reader.
    void insert(int bits) {
        dir_ = root_.path() / std::to_string(bits);
        std::filesystem::create_directories(dir_);
        sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out key1.pem");
        sh("openssl pkey -in key1.pem -pubout -out pub1.pem");
        pcscd_ = std::make_unique<vesk::cardsim::PrivatePcscd>(dir_ / "pcscd");
        ASSERT_EQ(pcscd_->start(), "");
        card_ = std::make_unique<vesk::testing::ChildProcess>(
            "cardsim-vicc", std::vector<std::string>{"--port", std::to_string(pcscd_->port()), "--model", "myeid",
                                                     "--key1", (dir_ / "key1.pem").string(), "--bits",
                                                     std::to_string(bits)});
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
    // The probe's stdout and stderr; `input` on its stdin.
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
