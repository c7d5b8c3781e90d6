#pragma once
// The tests that let OpenSC read what a PKCS#15 card behind a real pcscd
// holds: the card server's own setting (PKCS#15 cards get the PKCS#15
// profile), a private OPENSC_CONF without file caching, OpenSC's tools run
// under it, and openssl's DER of a PEM certificate.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cardserver/pkcs15/pkcs15_card.h"
#include "cardserver/server/card_detect.h"
#include "testing/cardsim/key_card_model.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::pkcs15_test {

inline cardsim::FileNode& df5015(cardsim::KeyCardModel& model) {
    for (auto& c : model.files().mf().children)
        if (c->fid == 0x5015) return *c;
    ADD_FAILURE() << "no DF 5015";
    return model.files().mf();
}

class Pkcs15OpenScFixture : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        set_pkcs15_profile_maker(&CreatePkcs15Profile);
        conf_ = root_.path() / "opensc.conf";
        std::ofstream(conf_) << "app default {\n  debug = 0;\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n";
    }
    void TearDown() override { set_pkcs15_profile_maker(nullptr); }

    // An OpenSC tool run under the private configuration.
    std::string opensc(const std::string& args, int* status) {
        return vesk::testing::run_command(
            "OPENSC_CONF=" + vesk::testing::shell_quote(conf_.string()) + " " + args + " 2>&1", status);
    }
    // The DER of a PEM certificate, by openssl.
    cardsim::Bytes pem_to_der(const std::string& pem) {
        using vesk::testing::shell_quote;
        const auto in = root_.path() / "c.pem", out = root_.path() / "c.der";
        std::ofstream(in) << pem;
        int status = 0;
        const std::string msg = vesk::testing::run_command("openssl x509 -in " + shell_quote(in.string()) +
                                                               " -outform DER -out " + shell_quote(out.string()) +
                                                               " 2>&1",
                                                           &status);
        EXPECT_EQ(status, 0) << msg;
        return vesk::testing::read_file(out);
    }
    std::filesystem::path conf_;
};

} // namespace vesk::pkcs15_test
