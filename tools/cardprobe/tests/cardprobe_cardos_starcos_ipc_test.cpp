// qocard-probe against CardOS and StarCOS cards: the simulator's cardos43b
// and starcos models, with a key that openssl made, served by cardsim-vicc to
// a private pcscd's vpcd reader. openssl is the judge: sign makes signatures
// that openssl pkeyutl -verify accepts, decrypt recovers what openssl pkeyutl
// -encrypt enciphered.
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

struct Family {
    const char* model;
    int bits;
    const char* key_no; // the card's number of key 1, given with --key-no
};

class CardProbeFamily : public vesk::testing::RootedTest {
protected:
    void insert(const Family& f) {
        dir_ = root_.path() / (std::string(f.model) + std::to_string(f.bits));
        std::filesystem::create_directories(dir_);
        sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(f.bits) + " -out key1.pem");
        sh("openssl pkey -in key1.pem -pubout -out pub1.pem");
        pcscd_ = std::make_unique<vesk::cardsim::PrivatePcscd>(dir_ / "pcscd");
        ASSERT_EQ(pcscd_->start(), "");
        card_ = std::make_unique<vesk::testing::ChildProcess>(
            "cardsim-vicc", std::vector<std::string>{"--port", std::to_string(pcscd_->port()), "--model", f.model,
                                                     "--key1", (dir_ / "key1.pem").string(), "--bits",
                                                     std::to_string(f.bits)});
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

TEST_F(CardProbeFamily, SignaturesVerifyAndCryptogramsDecipher) {
    const Family families[] = {{"cardos43b", 1024, "02"}, {"cardos43b", 2048, "02"}, {"starcos", 1024, "01"}};
    for (const auto& f : families) {
        SCOPED_TRACE(std::string(f.model) + " " + std::to_string(f.bits) + " bits");
        ASSERT_NO_FATAL_FAILURE(insert(f));
        int status = -1;
        const std::string key = " --pin-ref 1 --dir 3F005015 --key 4B01 --key-no " + std::string(f.key_no) +
                                " --bits " + std::to_string(f.bits);
        sh("printf 'signed through qocard-probe' | openssl dgst -sha256 -binary > digest.bin");
        std::string out = probe("sign " + reader() + key + " --sha256 " + hex(read_file(dir_ / "digest.bin")), "1234\n",
                                &status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << out;
        auto l = lines(out);
        ASSERT_EQ(l.size(), 2u) << out;
        EXPECT_EQ(l[0].size(), std::size_t(f.bits / 4));
        write(dir_ / "sig.bin", unhex(l[0]));
        sh("openssl pkeyutl -verify -pubin -inkey pub1.pem -in digest.bin -sigfile sig.bin -pkeyopt digest:sha256");

        const std::string message = "secret for the card";
        write(dir_ / "message.bin", Bytes(message.begin(), message.end()));
        sh("openssl pkeyutl -encrypt -pubin -inkey pub1.pem -in message.bin -out cryptogram.bin");
        out = probe("decrypt " + reader() + key + " --data " + hex(read_file(dir_ / "cryptogram.bin")), "1234\n",
                    &status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << out;
        l = lines(out);
        ASSERT_EQ(l.size(), 2u) << out;
        EXPECT_EQ(l[0], hex(Bytes(message.begin(), message.end())));
        TearDown();
    }
}

} // namespace
