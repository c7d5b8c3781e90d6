// Many processes on one card: fifty PKCS#11 applications, each logging in and
// signing a hundred times through the vpcd MyEID with the standard PKCS#15
// card and the one card server of the test's session manager, while another
// process logs in, out and finalizes in a loop and a third presents a wrong
// PIN once. No call may fail, a wrong PIN costs each signer at most one
// refused signature, and every signature verifies with libcrypto against the
// certificate's key.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sstream>

#include "core/pkcs11/module/tests/outside_fixture.h"
#include "core/pkcs11/module/tests/p11_calls.h"

namespace vesk::pkcs11_test {
namespace {

using vesk::testing::ChildProcess;

constexpr int kSigners = 50;
constexpr int kSignatures = 100;

Bytes unhex(const std::string& h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

std::size_t lines_of(const fs::path& p) {
    const std::string t = slurp(p);
    return std::size_t(std::count(t.begin(), t.end(), '\n'));
}

bool verifies(EVP_PKEY* key, const Bytes& data, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

class Pkcs11MultiProcessTest : public Pkcs11OutsideFixture {};

TEST_F(Pkcs11MultiProcessTest, FiftyProcessesLogInAndSignThroughOneCardServerWhileOthersChurnAndMissThePin) {
    start_sessman();
    insert_myeid();
    // The certificate's key, read through the module in this process.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    P11 p11{f_};
    CK_SESSION_HANDLE s = p11.open(0);
    const auto certs = p11.find_class(s, CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    const Bytes der = p11.attr(s, certs[0], CKA_VALUE);
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    ASSERT_NE(cert, nullptr);
    EVP_PKEY* key = X509_get_pubkey(cert);
    X509_free(cert);
    ASSERT_NE(key, nullptr);

    const fs::path dir = root_.path() / "load";
    fs::create_directories(dir);
    const std::string pin = fake_cards::kMyEidPin1;
    const std::string stop = (dir / "stop").string(), wrong_go = (dir / "wrong.go").string();
    auto out = [&](const std::string& name) { return (dir / name).string(); };
    ChildProcess churn("p11_signer_helper", {"churn", "0", pin, "0", out("churn.out"), stop});
    ChildProcess wrong("p11_signer_helper", {"wrong", "0", "0000", "0", out("wrong.out"), wrong_go});
    std::vector<std::unique_ptr<ChildProcess>> signers;
    for (int i = 0; i < kSigners; ++i)
        signers.push_back(std::make_unique<ChildProcess>(
            "p11_signer_helper",
            std::vector<std::string>{"sign", "0", pin, std::to_string(kSignatures), out("s" + std::to_string(i))}));

    // The wrong PIN comes once the signers are under way.
    const auto end = std::chrono::steady_clock::now() + 600s;
    for (;;) {
        std::size_t done = 0;
        for (int i = 0; i < kSigners; ++i) done += lines_of(dir / ("s" + std::to_string(i)));
        if (done >= std::size_t(kSigners * kSignatures / 10) || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(50ms);
    }
    std::ofstream(wrong_go) << "go\n";
    EXPECT_EQ(wrong.wait(600s), 0);
    EXPECT_EQ(slurp(dir / "wrong.out"), "wrong " + std::to_string(CKR_PIN_INCORRECT) + "\n");

    int signatures = 0, good = 0;
    for (int i = 0; i < kSigners; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(signers[std::size_t(i)]->wait(900s), 0);
        std::istringstream in(slurp(dir / ("s" + std::to_string(i))));
        int mine = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("relogins ", 0) == 0) {
                EXPECT_LE(std::stoi(line.substr(9)), 1) << "refused at most once after the wrong PIN";
                continue;
            }
            const auto space = line.find(' ');
            ASSERT_NE(space, std::string::npos) << line;
            ++mine;
            if (verifies(key, unhex(line.substr(0, space)), unhex(line.substr(space + 1)))) ++good;
        }
        EXPECT_EQ(mine, kSignatures);
        signatures += mine;
    }
    EXPECT_EQ(signatures, kSigners * kSignatures);
    EXPECT_EQ(good, signatures) << "every signature verifies with the certificate's key";

    std::ofstream(stop) << "stop\n";
    EXPECT_EQ(churn.wait(120s), 0);
    const std::string rounds = slurp(dir / "churn.out");
    EXPECT_EQ(rounds.rfind("rounds ", 0), 0u) << rounds;
    EVP_PKEY_free(key);
}

} // namespace
} // namespace vesk::pkcs11_test
