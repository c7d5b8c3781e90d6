// The .NET family as the session's processes meet it: vesksm starts qocard,
// whose PC/SC driver sees a private pcscd with a vpcd reader that holds the
// simulator's dotnet or idprime940 model (served from this process, so the
// test reads the model's state); qocard-client signs and unwraps, and
// openssl judges the results against the card's certificate.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/card/manager/session_manager.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "testing/cardsim/minidriver_card_model.h"
#include "testing/cardsim/vicc.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBin = VESK_BIN_DIR;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

struct Family {
    const char* model;
    int bits;
};

class DotnetQocardTest : public RootedTest, public ::testing::WithParamInterface<Family> {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "these tests run as root";
        share_root_with_every_user();
        dir_ = root_.path() / "work";
        fs::create_directories(dir_);
        sh(shell_quote(helper_path("vesk-testroot")) + " " + shell_quote(root_.path().string()));
        // openssl's keys and certificates for the card's two containers.
        const int bits = GetParam().bits;
        for (const char* n : {"1", "2"}) {
            const std::string k = std::string("key") + n;
            sh("openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -subj /CN=dotnet" + n +
               " -days 30 -keyout " + k + ".pem -out cert" + n + ".pem");
            sh("openssl x509 -in cert" + std::string(n) + ".pem -outform DER -out cert" + n + ".der");
            sh("openssl x509 -in cert" + std::string(n) + ".pem -pubkey -noout > pub" + n + ".pem");
        }
        cardsim::ModelOptions o;
        o.key1 = (dir_ / "key1.pem").string();
        o.key2 = (dir_ / "key2.pem").string();
        o.cert1 = (dir_ / "cert1.der").string();
        o.cert2 = (dir_ / "cert2.der").string();
        model_ = std::string(GetParam().model) == "dotnet" ? cardsim::make_dotnet_model(o) : cardsim::make_idprime940_model(o);
        ASSERT_TRUE(model_);
        pcscd_ = std::make_unique<cardsim::PrivatePcscd>(root_.path() / "pcscd");
        ASSERT_EQ(pcscd_->start(), "");
        sessman_ = std::make_unique<ChildProcess>(kBin + "/vesksm");
    }
    void TearDown() override {
        card_.reset();
        if (sessman_) {
            ::kill(sessman_->pid(), SIGTERM);
            (void)sessman_->wait(20s);
            sessman_.reset();
        }
        pcscd_.reset();
    }

    void sh(const std::string& cmd) {
        int status = -1;
        const std::string out = run_command("cd " + shell_quote(dir_.string()) + " && " + cmd + " 2>&1", &status);
        ASSERT_EQ(status, 0) << cmd << ": " << out;
    }
    std::string client(const std::string& args, int* status, const std::string& input = "") {
        std::string cmd = shell_quote(kBin + "/qocard-client") + " " + args + " 2>&1";
        if (!input.empty()) cmd = "printf " + shell_quote(input) + " | " + cmd;
        return trimmed(run_command(cmd, status));
    }
    void insert() {
        card_ = std::make_unique<cardsim::ViccCard>(model_, pcscd_->port());
        ASSERT_TRUE(pcscd_->wait_for_card(0, 30000));
        // The card server has opened it once a reader call sees it.
        std::string out;
        ASSERT_TRUE(eventually([&] {
            int status = -1;
            out = client("verify " + reader() + " 3", &status, "x\n");
            return status == 0;
        })) << "the card server did not open the card: " << out;
    }
    static std::string reader() { return shell_quote(cardsim::PrivatePcscd::reader_name(0)); }

    // The signature of `data` by the key `auth` as qocard-client gives it,
    // and openssl's verdict with the certificate's public key.
    std::string sign(const std::string& pin, int* status) {
        std::ofstream(dir_ / "data") << "what the card signs";
        const std::string digest = run_command("openssl dgst -sha256 -r " + shell_quote((dir_ / "data").string())).substr(0, 64);
        return client("sign " + reader() + " auth " + digest + (pin.empty() ? "" : " --pin-ref 1"), status,
                      pin.empty() ? "" : pin + "\n");
    }
    void expect_verifies(const std::string& hex) {
        std::string sig;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) sig.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        // The raw operation's result may lack leading zero bytes.
        sig.insert(0, std::size_t(GetParam().bits / 8) - std::min(sig.size(), std::size_t(GetParam().bits / 8)), '\0');
        std::ofstream(dir_ / "sig.bin", std::ios::binary) << sig;
        int status = -1;
        const std::string out = run_command("cd " + shell_quote(dir_.string()) +
                                                " && openssl dgst -sha256 -verify pub1.pem -signature sig.bin data 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
    }
    pid_t card_server() {
        std::uint32_t session = 0;
        if (vyx::OsGetSessionId(std::uint32_t(::getpid()), &session) != 0) session = 0;
        const std::string text = slurp(root_.path() / "run" / ("cardserver-" + std::to_string(session) + ".pid"));
        return text.empty() ? -1 : pid_t(std::stol(text));
    }

    fs::path dir_;
    std::shared_ptr<cardsim::MinidriverCardModel> model_;
    std::unique_ptr<cardsim::PrivatePcscd> pcscd_;
    std::unique_ptr<ChildProcess> sessman_;
    std::unique_ptr<cardsim::ViccCard> card_;
};

TEST_P(DotnetQocardTest, SignaturesVerifyWithTheCardCertificateAndThePinLastsUntilCardOutOrForgetting) {
    insert();
    if (HasFatalFailure()) return;
    int status = -1;
    std::string out = sign("1234", &status);
    ASSERT_EQ(status, 0) << out;
    expect_verifies(out);

    // Again without a PIN: the card was reset in between, the cached PIN is
    // presented again.
    const int resets = model_->resets();
    out = sign("", &status);
    ASSERT_EQ(status, 0) << out;
    expect_verifies(out);
    EXPECT_GT(model_->resets(), resets);
    EXPECT_FALSE(model_->md_pin(1)->verified());

    // What openssl sealed to the certificate comes back from the card.
    std::ofstream(dir_ / "secret") << "a session key";
    sh("openssl pkeyutl -encrypt -certin -inkey cert1.pem -pkeyopt rsa_padding_mode:pkcs1 -in secret -out sealed");
    const auto sealed = read_file(dir_ / "sealed");
    std::string hex;
    for (std::uint8_t b : sealed) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    out = client("unwrap " + reader() + " auth " + hex, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, "612073657373696F6E206B6579"); // "a session key"

    // The card server forgets its PINs when asked.
    const pid_t server = card_server();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGUSR1), 0);
    EXPECT_TRUE(eventually([&] {
        sign("", &status);
        return status != 0;
    }));
    out = sign("", &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(out.rfind("5516 ", 0), 0u) << out;
    ASSERT_EQ((client("verify " + reader() + " 1", &status, "1234\n"), status), 0);
    out = sign("", &status);
    ASSERT_EQ(status, 0) << out;
    expect_verifies(out);

    // A card taken out and put back is a new card object: no PIN is
    // cached, so its credentials list no private key until one is verified.
    card_->remove();
    card_.reset();
    // The card server must have seen the card go before it comes back, or the
    // next calls still reach the old card object.
    ASSERT_TRUE(eventually([&] {
        int gone = -1;
        (void)client("verify " + reader() + " 3", &gone, "x\n");
        return gone != 0;
    }));
    insert();
    if (HasFatalFailure()) return;
    out = sign("", &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(out.rfind("3 ", 0), 0u) << out;
    EXPECT_NE(out.find("auth"), std::string::npos) << "the code without a text of what is missing: " << out;
    out = sign("1234", &status);
    ASSERT_EQ(status, 0) << out;
    expect_verifies(out);
}

INSTANTIATE_TEST_SUITE_P(Models, DotnetQocardTest, ::testing::Values(Family{"dotnet", 1024}, Family{"idprime940", 2048}),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.model); });

// The key size comes from the key the card holds, not from the family: a
// .NET card with keys of either size signs a block of its key's length, and
// the signature verifies.
class CardKeySizeTest : public DotnetQocardTest {};

TEST_P(CardKeySizeTest, QocardClientSignsWithTheSizeOfTheKeyOnTheCard) {
    insert();
    if (HasFatalFailure()) return;
    int status = -1;
    const std::string out = sign("1234", &status);
    ASSERT_EQ(status, 0) << out;
    expect_verifies(out);
}

INSTANTIATE_TEST_SUITE_P(Keys, CardKeySizeTest, ::testing::Values(Family{"dotnet", 1024}, Family{"dotnet", 2048}),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             return std::string(info.param.model) + std::to_string(info.param.bits);
                         });

} // namespace
} // namespace vesk::testing
