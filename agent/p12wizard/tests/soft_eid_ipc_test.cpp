// An imported key as the suite's clients see it: qocard-client lists the
// new soft EID and signs with its key, and OpenSSL verifies the signature
// with the imported certificate.
#include "agent/p12wizard/tests/wizard_fixture.h"
#include "testing/child_process.h"

namespace vesk::agent::p12wizard {
namespace {

using namespace testing;

const std::string kBin = VESK_BIN_DIR;

class ImportWizardSoftEid : public ImportWizardTest {
protected:
    void SetUp() override {
        ImportWizardTest::SetUp();
        // The root as an installation has it, for the client's algorithms.
        run(shell_quote(vesk::testing::helper_path("vesk-testroot")) + " " + q(root_.path()));
    }
    // Feeds input to the client's stdin through a file. stderr is merged into the result, so a
    // failed expectation prints the client's own message.
    std::string client(const std::string& args, int* status, const std::string& input = "") {
        const fs::path in = work_ / "client.in";
        std::ofstream(in) << input;
        return vesk::testing::run_command("VESK_ROOT=" + q(root_.path()) + " " + shell_quote(kBin + "/qocard-client") +
                                              " " + args + " < " + q(in) + " 2>&1",
                                          status);
    }
};

// Follows one key from the wizard's import to a signature made by the client. The verifying public
// key comes from the certificate made before the import, so the check fails if the imported key is
// not its partner.
TEST_F(ImportWizardSoftEid, ClientListsTheImportedEidAndItsSignatureVerifies) {
    make_cert("a", "Alice", false);
    const fs::path p12 = make_p12("a");
    ASSERT_EQ(wizard(p12.string(), straight(kStringImported)), "");

    int status = -1;
    std::string out = client("list", &status);
    EXPECT_NE(out.find("1\tAlice\n"), std::string::npos) << out;

    const fs::path data = work_ / "data";
    std::ofstream(data) << "what the imported key signs";
    // With -r openssl prints the hex digest ahead of the file name; SHA-256 has 32 bytes, hence 64
    // digits.
    const std::string digest = run("openssl dgst -sha256 -r " + q(data)).substr(0, 64);
    ASSERT_EQ(digest.size(), 64u);
    // The import keeps the key file under the PFX password, so that password is what the client
    // gets as the PIN.
    out = client("sign Alice auth " + digest + " --pin-ref 1", &status, std::string(kPassword) + "\n");
    ASSERT_EQ(status, 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // 512 hex digits are 256 bytes, the length of a signature by a 2048-bit RSA key.
    ASSERT_EQ(out.size(), 512u) << out;
    std::string signature;
    // Two digits make one byte: "0a" becomes 10.
    for (std::size_t i = 0; i < out.size(); i += 2) signature.push_back(char(std::stoi(out.substr(i, 2), nullptr, 16)));
    std::ofstream(work_ / "sig.bin", std::ios::binary) << signature;
    run("openssl x509 -in " + q(work_ / "a.pem") + " -pubkey -noout -out " + q(work_ / "pub.pem"));
    const std::string verified = run("openssl dgst -sha256 -verify " + q(work_ / "pub.pem") + " -signature " +
                                     q(work_ / "sig.bin") + " " + q(data));
    EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;
}

} // namespace
} // namespace vesk::agent::p12wizard
