// OpenSC using a MyEID card our personaliser made, behind a real pcscd with
// the vpcd reader (our simulator serving the card), under a private
// OPENSC_CONF: with 1024- and 2048-bit keys pkcs11-tool's SHA256-RSA-PKCS
// signature is the card server's, byte for byte, and pkcs15-crypt opens what
// openssl encrypted to the card's key; a PIN changed by either side is the
// one the other verifies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cardserver/pkcs15/pkcs15_card.h"
#include "cardserver/pkcs15/tests/pkcs15_myeid_fixture.h"
#include "cardserver/pkcs15/tests/pkcs15_opensc_fixture.h"
#include "testing/cardsim/pcscd_rig.h"
#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/command.h"

namespace vesk {
namespace {

using cardsim::Bytes;
using vesk::testing::read_file;
using vesk::testing::shell_quote;

constexpr const char* kPkcs11Module = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

class OpenscInteropFixture : public pkcs15_test::Pkcs15OpenScFixture {
protected:
    void SetUp() override {
        pkcs15_test::load_algorithm_plugin();
        Pkcs15OpenScFixture::SetUp();
    }
    // The personalised MyEID with keys of `bits` in the rig, opened by the
    // card server's profile.
    void open(int bits) {
        cardsim::ModelOptions options = cardsim::pkcs15_card_options();
        options.bits = bits;
        model_ = cardsim::personalised_myeid(options, &layout_);
        ASSERT_TRUE(model_);
        ASSERT_EQ(rig_.open(model_), "");
    }
    Pkcs15Card& card() { return *static_cast<Pkcs15Card*>(rig_.profile()); }
    std::filesystem::path put(const std::string& name, const Bytes& b) {
        const auto p = root_.path() / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return p;
    }
    // An outside tool that must succeed.
    std::string must(const std::string& command) {
        int status = 0;
        std::string out = opensc(command, &status);
        EXPECT_EQ(status, 0) << command << "\n" << out;
        return out;
    }

    cardsim::PcscdRig rig_{root_.path()};
    std::shared_ptr<cardsim::KeyCardModel> model_;
    cardsim::Pkcs15Layout layout_;
};

class OpenscInteropKeys : public OpenscInteropFixture, public ::testing::WithParamInterface<int> {};

TEST_P(OpenscInteropKeys, Pkcs11ToolSignsAsTheCardServerAndPkcs15CryptOpensOpensslsCryptogram) {
    const int bits = GetParam();
    open(bits);
    const auto message = put("message.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    const auto digest_file = root_.path() / "message.sha256";
    must("openssl dgst -sha256 -binary -out " + shell_quote(digest_file.string()) + " " +
         shell_quote(message.string()));
    const Bytes digest = read_file(digest_file);
    ASSERT_EQ(digest.size(), 32u);

    // The card server's signature with the auth key (iD 45, PIN 1).
    ASSERT_EQ(card().verify_pin(pkcs15_test::kPin1, 1), 0u) << VeskGetErrorDesc();
    sComMember<ISecCredentials> creds;
    ASSERT_EQ(card().identify(creds.put()), 0u) << VeskGetErrorDesc();
    sComMember<IBase> object;
    ASSERT_EQ(creds->lookup("auth", 2, object.put()), 0u) << VeskGetErrorDesc();
    sComMember<IAlgPrivateKey> key;
    ASSERT_EQ(object->query_interface(IAlgPrivateKey::iid, reinterpret_cast<void**>(key.put())), 0u);
    Buffer ours;
    ASSERT_EQ(key->encrypt(cardsim::buffer(cardsim::type1_block(std::size_t(bits / 8), digest)), ours), 0u)
        << VeskGetErrorDesc();
    key.reset();
    object.reset();
    creds.reset();

    const auto sig = root_.path() / "opensc.sig";
    must(std::string("pkcs11-tool --module ") + kPkcs11Module + " --login --pin " + pkcs15_test::kPin1 +
         " --sign -m SHA256-RSA-PKCS --id 45 -i " + shell_quote(message.string()) + " -o " +
         shell_quote(sig.string()));
    EXPECT_EQ(read_file(sig), Bytes(ours.begin(), ours.end()));
    EXPECT_EQ(cardsim::openssl_verify(*model_->key(1), digest, ours, root_.path()), "");

    const Bytes secret{'a', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    const Bytes cryptogram = cardsim::openssl_encrypt(*model_->key(1), secret, root_.path());
    ASSERT_EQ(cryptogram.size(), std::size_t(bits / 8));
    const auto in = put("cryptogram.bin", cryptogram), out = root_.path() / "opened.bin";
    must(std::string("pkcs15-crypt --reader 0 --decipher --pkcs1 --key 45 --pin ") + pkcs15_test::kPin1 + " -i " +
         shell_quote(in.string()) + " -o " + shell_quote(out.string()));
    EXPECT_EQ(read_file(out), secret);
}

INSTANTIATE_TEST_SUITE_P(KeySizes, OpenscInteropKeys, ::testing::Values(1024, 2048));

class OpenscInteropPins : public OpenscInteropFixture {};

// The suite changes PIN 1: OpenSC verifies the new value and not the old;
// OpenSC changes it again: the card server verifies OpenSC's value.
TEST_F(OpenscInteropPins, EachSideVerifiesThePinTheOtherChanged) {
    open(1024);
    ASSERT_EQ(card().verify_pin(pkcs15_test::kPin1, 1), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().change_pin(pkcs15_test::kPin1, "4321", 1), 0u) << VeskGetErrorDesc();
    must("pkcs15-tool --reader 0 --verify-pin --auth-id 01 --pin 4321");
    int status = 0;
    const std::string refused = opensc(
        std::string("pkcs15-tool --reader 0 --verify-pin --auth-id 01 --pin ") + pkcs15_test::kPin1, &status);
    EXPECT_NE(status, 0) << refused;

    must("pkcs15-tool --reader 0 --change-pin --auth-id 01 --pin 4321 --new-pin 98765");
    EXPECT_NE(card().verify_pin("4321", 1), 0u) << "the value OpenSC replaced";
    EXPECT_EQ(card().verify_pin("98765", 1), 0u) << VeskGetErrorDesc();
}

// A SetCOS 4.4.1 card our personaliser made: OpenSC, speaking class 80 to
// it, reads every certificate we wrote byte for byte.
class OpenscInteropSetcos : public OpenscInteropFixture {};

TEST_F(OpenscInteropSetcos, PkcsToolReadsTheCertificatesWeWrote) {
    auto model = cardsim::make_setcos44_model(cardsim::pkcs15_card_options());
    ASSERT_TRUE(model);
    const cardsim::Pkcs15Layout layout = cardsim::pkcs15_standard_layout(*model->key(1), *model->key(2));
    cardsim::pkcs15_write_files(model->files(), pkcs15_test::df5015(*model), layout);
    cardsim::PrivatePcscd pcscd(root_.path() / "pcscd");
    ASSERT_EQ(pcscd.start(), "");
    cardsim::ViccCard vicc(model, pcscd.port());
    ASSERT_TRUE(pcscd.wait_for_card(0, 20000));
    for (const auto& c : layout.certs) {
        std::string id;
        for (std::uint8_t b : c.id) id += "0123456789ABCDEF"[b >> 4], id += "0123456789ABCDEF"[b & 15];
        const std::string pem = must("pkcs15-tool --reader 0 --read-certificate " + id);
        const std::size_t at = pem.find("-----BEGIN");
        ASSERT_NE(at, std::string::npos) << pem;
        EXPECT_EQ(pem_to_der(pem.substr(at)), c.der) << id;
    }
}

} // namespace
} // namespace vesk
