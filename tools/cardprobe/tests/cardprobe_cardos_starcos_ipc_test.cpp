// qocard-probe against CardOS and StarCOS cards: the simulator's cardos43b
// and starcos models, with a key that openssl made, served by cardsim-vicc to
// a private pcscd's vpcd reader. openssl is the judge: sign makes signatures
// that openssl pkeyutl -verify accepts, decrypt recovers what openssl pkeyutl
// -encrypt enciphered.
#include "tools/cardprobe/tests/probe_card.h"

namespace {

using namespace probe_test;

struct Family {
    const char* model;
    int bits;
    const char* key_no; // the card's number of key 1, given with --key-no
};

class CardProbeFamily : public ProbeCardTest {};

TEST_F(CardProbeFamily, SignaturesVerifyAndCryptogramsDecipher) {
    const Family families[] = {{"cardos43b", 1024, "02"}, {"cardos43b", 2048, "02"}, {"starcos", 1024, "01"}};
    for (const auto& f : families) {
        SCOPED_TRACE(std::string(f.model) + " " + std::to_string(f.bits) + " bits");
        ASSERT_NO_FATAL_FAILURE(insert(f.model, f.bits));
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
