// A MyEID card personalised by OpenSC: a blank simulated card behind a real
// pcscd with the vpcd reader, OpenSC's pkcs15-init under a private
// OPENSC_CONF making the PKCS#15 application, the user PIN and a 2048-bit key
// on the card and storing a certificate that openssl issued to that key
// under a test CA; then the card server opens the card, lists the
// certificate as it was given, verifies OpenSC's PIN and signs with OpenSC's
// key, and openssl verifies the signature with the certificate; OpenSC
// verifies the PIN the card server changed.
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

constexpr const char* kUserPin = "4711";
constexpr const char* kUserPuk = "87654321";
constexpr const char* kSoPin = "12345678";

class OpenscInteropPersonalised : public pkcs15_test::Pkcs15OpenScFixture {
protected:
    void SetUp() override {
        pkcs15_test::load_algorithm_plugin();
        Pkcs15OpenScFixture::SetUp();
        if (const char* log = std::getenv("OPENSC_APDU_LOG"))
            std::ofstream(conf_) << "app default {\n  debug = 9;\n  debug_file = " << log
                                 << ";\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n";
    }
    std::string must(const std::string& command) {
        int status = 0;
        std::string out = opensc(command, &status);
        EXPECT_EQ(status, 0) << command << "\n" << out;
        return out;
    }
    std::filesystem::path put(const std::string& name, const Bytes& b) {
        const auto p = root_.path() / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return p;
    }
    // The card as it leaves the factory: DF 5015 without files, no EF.DIR.
    // The model's own go by its DELETE FILE.
    static void blank(cardsim::KeyCardModel& model) {
        for (const Bytes& path : {Bytes{0x2F, 0x00}, Bytes{0x50, 0x15, 0x50, 0x31}, Bytes{0x50, 0x15, 0x4B, 0x01},
                                  Bytes{0x50, 0x15, 0x4B, 0x02}}) {
            Bytes select{0x00, 0xA4, 0x08, 0x0C, static_cast<std::uint8_t>(path.size())};
            select.insert(select.end(), path.begin(), path.end());
            ASSERT_EQ(cardsim::status_of(model.transmit(select)), cardsim::kSwOk);
            ASSERT_EQ(cardsim::status_of(model.transmit({0x00, 0xE4, 0x00, 0x00})), cardsim::kSwOk);
        }
    }
};

TEST_F(OpenscInteropPersonalised, TheCardServerReadsVerifiesAndSignsOnACardOpenscMade) {
    cardsim::ModelOptions options = cardsim::pkcs15_card_options();
    options.pin1 = kUserPin; // OpenSC's first steps present the user PIN to PIN 1
    auto model = cardsim::make_myeid_model(options);
    ASSERT_TRUE(model);
    blank(*model);
    const auto folder = root_.path();
    const auto user_der = folder / "user.der";
    {
        cardsim::PrivatePcscd pcscd(folder / "init-pcscd");
        ASSERT_EQ(pcscd.start(), "");
        cardsim::ViccCard vicc(model, pcscd.port());
        ASSERT_TRUE(pcscd.wait_for_card(0, 20000));

        must(std::string("pkcs15-init --reader 0 --create-pkcs15 --label OpenSC-made --so-pin ") + kSoPin +
             " --so-puk " + kSoPin + " --pin " + kUserPin + " --puk " + kUserPuk);
        must(std::string("pkcs15-init --reader 0 --store-pin --auth-id 01 --label user --pin ") + kUserPin +
             " --puk " + kUserPuk + " --so-pin " + kSoPin);
        must(std::string("pkcs15-init --reader 0 --generate-key rsa/2048 --auth-id 01 --id 45 --label key --pin ") +
             kUserPin + " --so-pin " + kSoPin);
        must("pkcs15-tool --reader 0 --read-public-key 45 -o " + shell_quote((folder / "pub.pem").string()));
        // A test CA issues the certificate to the card's public key.
        const std::string ca_key = shell_quote((folder / "ca.key").string()),
                          ca_pem = shell_quote((folder / "ca.pem").string()),
                          user_pem = shell_quote((folder / "user.pem").string());
        must("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Test-CA -days 30 -keyout " + ca_key + " -out " +
             ca_pem);
        must("openssl x509 -new -subj /CN=OpenSC-user -days 30 -force_pubkey " +
             shell_quote((folder / "pub.pem").string()) + " -CA " + ca_pem + " -CAkey " + ca_key + " -out " +
             user_pem);
        must("openssl x509 -in " + user_pem + " -outform DER -out " + shell_quote(user_der.string()));
        must(std::string("pkcs15-init --reader 0 --store-certificate ") + user_pem + " --id 45 --pin " + kUserPin +
             " --so-pin " + kSoPin);
        must(std::string("pkcs15-init --reader 0 --finalize --so-pin ") + kSoPin);
    }
    const Bytes certificate = read_file(user_der);
    ASSERT_FALSE(certificate.empty());

    // The card server: detection opens the card with the PKCS#15 profile.
    cardsim::PcscdRig rig(folder);
    ASSERT_EQ(rig.open(model), "");
    auto& card = *static_cast<Pkcs15Card*>(rig.profile());
    std::vector<Bytes> certificates;
    {
        Pkcs15Card::Lock lock(card);
        ASSERT_EQ(lock.result(), 0u) << VeskGetErrorDesc();
        (void)card.find_card_object(kRoleAuthCertificate); // roles are given at the first lookup
        for (auto& o : card.m_cardObjects) {
            if (o->m_role == kRolePin || o->m_role == kRoleAuthKey || o->m_role == kRoleSignKey) continue;
            Buffer der;
            ASSERT_EQ(o->GetData(&der, nullptr), 0u) << VeskGetErrorDesc();
            certificates.emplace_back(der.begin(), der.end());
        }
    }
    EXPECT_EQ(certificates, std::vector<Bytes>{certificate});

    EXPECT_NE(card.verify_pin("0000", 1), 0u);
    ASSERT_EQ(card.verify_pin(kUserPin, 1), 0u) << VeskGetErrorDesc();
    sComMember<ISecCredentials> creds;
    ASSERT_EQ(card.identify(creds.put()), 0u) << VeskGetErrorDesc();
    sComMember<IBase> object;
    ASSERT_EQ(creds->lookup("auth", 2, object.put()), 0u) << VeskGetErrorDesc();
    sComMember<IAlgPrivateKey> key;
    ASSERT_EQ(object->query_interface(IAlgPrivateKey::iid, reinterpret_cast<void**>(key.put())), 0u);
    const Bytes digest(32, 0x5A);
    Buffer signature;
    ASSERT_EQ(key->encrypt(cardsim::buffer(cardsim::type1_block(256, digest)), signature), 0u) << VeskGetErrorDesc();
    key.reset();
    object.reset();
    creds.reset();
    const auto digest_file = put("digest.bin", digest), sig_file = put("sig.bin", Bytes(signature.begin(), signature.end()));
    const std::string verified = must("openssl pkeyutl -verify -certin -inkey " +
                                      shell_quote((folder / "user.pem").string()) + " -pkeyopt digest:sha256 -in " +
                                      shell_quote(digest_file.string()) + " -sigfile " + shell_quote(sig_file.string()));
    EXPECT_THAT(verified, ::testing::HasSubstr("Signature Verified Successfully"));

    // The PIN the card server changes is the one OpenSC verifies.
    ASSERT_EQ(card.change_pin(kUserPin, "2468", 1), 0u) << VeskGetErrorDesc();
    must("pkcs15-tool --reader 0 --verify-pin --auth-id 01 --pin 2468");
}

} // namespace
} // namespace vesk
