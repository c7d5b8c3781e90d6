// IDUP on the simulated MyEID with its PKCS#15 application behind a private
// pcscd (cardsim-pcscd --pkcs15, the card in its vpcd reader), served by
// qocard, which the vesksm of the test's root starts: the helper protects
// with the card's signature key (every service type, enveloped to a soft
// EID's certificate) and unprotects openssl's signed message and openssl's
// enveloped message to the card's own certificate with the card's key; the
// outputs are opened and checked with openssl cms here.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/security/idup/tests/cms_layers.h"
#include "core/security/idup/tests/idup_test_util.h"
#include "core/security/tests/issued_eid_fixture.h"
#include "testing/card_with_session_manager.h"
#include "testing/child_process.h"

namespace vesk::idup_test {
namespace {

namespace fs = std::filesystem;
using token_test::q;
using token_test::run_ok;

const std::string kBin = VESK_BIN_DIR;

class IdupCardTest : public token_test::IssuedEidTest {
protected:
    void SetUp() override {
        SoftTest::SetUp();
        ASSERT_EQ(::geteuid(), 0u) << "the session manager runs as root";
        prepare_ca();
        set_module(VESK_GSS_LIBRARY);
        // alice: the target of the envelopes and openssl's signer.
        set_counter("alice", 3);
        alice_ = eid("alice", true);
    }
    void TearDown() override {
        alice_ = {};
        SoftTest::TearDown();
    }

    // The helper's result lines: call name -> "major minor".
    std::map<std::string, std::string> results(const fs::path& file) {
        std::map<std::string, std::string> out;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            const auto blank = line.find(' ');
            if (blank != std::string::npos) out[line.substr(0, blank)] = line.substr(blank + 1);
        }
        return out;
    }

    Eid alice_;
};

TEST_F(IdupCardTest, ProtectsWithTheCardsKeyAndUnprotectsWithIt) {
    const fs::path certs = scratch_ / "card-certs", out = scratch_ / "card-out";
    fs::create_directories(out);
    testing::CardWithSessionManager card(root_.path(), scratch_.path(), kBin,
                                         {"--pkcs15", "--write-certs", certs.string()});
    const std::string problem = card.start();
    ASSERT_EQ(problem, "");

    // openssl's view of the card: its CAs and its authentication certificate.
    run_ok("openssl x509 -inform DER -in " + q(certs / "ca.der") + " > " + q(scratch_ / "card-ca.pem") +
           " && openssl x509 -inform DER -in " + q(certs / "ca2.der") + " >> " + q(scratch_ / "card-ca.pem"));
    run_ok("openssl x509 -inform DER -in " + q(certs / "auth.der") + " -out " + q(scratch_ / "card-auth.pem"));
    const std::string signed_text = "signed by openssl for the card", enveloped_text = "enveloped to the card";
    write("signed.der", openssl_sign(Bytes(signed_text.begin(), signed_text.end()), alice_.sign_pem, alice_.sign_key));
    write("enveloped.der", openssl_encrypt(Bytes(enveloped_text.begin(), enveloped_text.end()), scratch_ / "card-auth.pem"));

    testing::ChildProcess helper("idup_card_helper",
                                 {root_.path().string(), card.reader(), (root() / "alice" / "auth.crt").string(),
                                  out.string(), (scratch_ / "signed.der").string(),
                                  (scratch_ / "enveloped.der").string()});
    EXPECT_EQ(helper.wait(std::chrono::seconds(240)), 0);
    auto r = results(out / "result.txt");
    EXPECT_EQ(r["establish"], "0 0");
    EXPECT_EQ(r["prompts-left"], "0");

    const std::string input = "one buffer to protect on the card\r\n\x01\x02";
    const Bytes want(input.begin(), input.end());
    const LayerKeys keys{scratch_ / "card-ca.pem", alice_.auth_pem, alice_.auth_key};
    for (const ProtectCase& c : kProtectCases) {
        SCOPED_TRACE(c.type);
        const std::string stem = "type" + std::to_string(c.type);
        ASSERT_EQ(r["protect" + std::to_string(c.type)], "0 0");
        const Bytes out1 = testing::read_file(out / (stem + ".1")), out2 = testing::read_file(out / (stem + ".2"));
        if (*c.out1) {
            EXPECT_EQ(open_layers(scratch_.path(), keys, out1, c.out1), want);
        } else {
            EXPECT_TRUE(out1.empty());
        }
        if (c.detached) {
            (void)open_layer(scratch_.path(), keys, out2, 'v', input);
        } else {
            EXPECT_TRUE(out2.empty());
        }
    }

    EXPECT_EQ(r["unprotect-signed"], "0 0");
    EXPECT_EQ(testing::read_file(out / "signed.out"), Bytes(signed_text.begin(), signed_text.end()));
    const Bytes signer = testing::read_file(out / "signer.txt");
    EXPECT_NE(std::string(signer.begin(), signer.end()).find("alice signature"), std::string::npos);
    EXPECT_EQ(r["unprotect-enveloped"], "0 0");
    EXPECT_EQ(testing::read_file(out / "enveloped.out"), Bytes(enveloped_text.begin(), enveloped_text.end()));
}

} // namespace
} // namespace vesk::idup_test
