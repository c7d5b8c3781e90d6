#pragma once
// What the qocard-probe tests against a simulated card share (test code
// only): a private pcscd whose first vpcd reader holds a model served by
// cardsim-vicc with a key openssl made, the probe run with a PIN on stdin,
// and the hex and file helpers of the checks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/cardsim/vicc.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace probe_test {


using vesk::testing::read_file;
using vesk::testing::run_command;
using vesk::testing::shell_quote;
using Bytes = std::vector<std::uint8_t>;

inline std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 0x0F];
    }
    return s;
}

inline Bytes unhex(const std::string& s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

inline void write(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream o(p, std::ios::binary);
    o.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The lines of a text, without their ends.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

class ProbeCardTest : public vesk::testing::RootedTest {
protected:
    // A card of `model` whose key 1 has `bits`, in the first vpcd reader.
    void insert(const std::string& model, int bits) {
        dir_ = root_.path() / (model + std::to_string(bits));
        std::filesystem::create_directories(dir_);
        sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out key1.pem");
        sh("openssl pkey -in key1.pem -pubout -out pub1.pem");
        serve(dir_, {"--model", model, "--key1", (dir_ / "key1.pem").string(), "--bits", std::to_string(bits)});
    }
    // Starts a private pcscd in `dir` and cardsim-vicc with `model_args`
    // (--model and its options) in the first vpcd reader.
    void serve(const std::filesystem::path& dir, std::vector<std::string> model_args) {
        pcscd_ = std::make_unique<vesk::cardsim::PrivatePcscd>(dir / "pcscd");
        ASSERT_EQ(pcscd_->start(), "");
        model_args.insert(model_args.begin(), {"--port", std::to_string(pcscd_->port())});
        card_ = std::make_unique<vesk::testing::ChildProcess>("cardsim-vicc", model_args);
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

} // namespace probe_test
