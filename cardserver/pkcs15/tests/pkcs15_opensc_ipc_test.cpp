// PKCS#15 cards behind a real pcscd with the vpcd reader, our simulator
// serving the card, and OpenSC as the outside reader (a private OPENSC_CONF
// without file caching): on a MyEID card our personaliser made, the
// certificates pkcs15-tool lists are the ones our profile finds and
// pkcs15-tool --read-certificate gives the DER our profile hands out; the
// card server opens an inserted card through its PKCS#15 profile factory.
// libstdc++'s <regex> trips GCC's uninitialised-use analysis in its own
// std::function members under the sanitizers; nothing of ours is involved.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "cardserver/pkcs15/pkcs15_card.h"
#include "cardserver/pkcs15/tests/pkcs15_myeid_fixture.h"
#include "cardserver/server/card_server.h"
#include "testing/cardsim/pcscd_rig.h"
#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using cardsim::Bytes;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

cardsim::FileNode& df5015(cardsim::KeyCardModel& model) {
    for (auto& c : model.files().mf().children)
        if (c->fid == 0x5015) return *c;
    ADD_FAILURE() << "no DF 5015";
    return model.files().mf();
}

class Pkcs15OpenScRead : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        // The card server's own setting: PKCS#15 cards get the PKCS#15 profile.
        set_pkcs15_profile_maker(&CreatePkcs15Profile);
        conf_ = root_.path() / "opensc.conf";
        std::ofstream(conf_) << "app default {\n  debug = 0;\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n";
    }
    void TearDown() override { set_pkcs15_profile_maker(nullptr); }

    // An OpenSC tool run against reader 0 under the private configuration.
    std::string opensc(const std::string& args, int* status) {
        return run_command("OPENSC_CONF=" + shell_quote(conf_.string()) + " " + args + " 2>&1", status);
    }
    // The DER of a PEM certificate, by openssl.
    Bytes pem_to_der(const std::string& pem) {
        const auto in = root_.path() / "c.pem", out = root_.path() / "c.der";
        std::ofstream(in) << pem;
        int status = 0;
        const std::string msg = run_command("openssl x509 -in " + shell_quote(in.string()) + " -outform DER -out " +
                                                shell_quote(out.string()) + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << msg;
        return vesk::testing::read_file(out);
    }
    std::filesystem::path conf_;
};

TEST_F(Pkcs15OpenScRead, OpenScListsAndReadsTheCertificatesOurProfileFinds) {
    cardsim::PcscdRig rig(root_.path());
    auto model = cardsim::make_myeid_model(cardsim::model_options(1024));
    ASSERT_TRUE(model);
    const cardsim::Pkcs15Layout layout = cardsim::pkcs15_standard_layout(*model->key(1), *model->key(2));
    cardsim::pkcs15_write_files(model->files(), df5015(*model), layout);
    ASSERT_EQ(rig.open(model), "");

    // Detection opened the card with our profile.
    sComMember<ISecCredentialProvider> provider;
    ASSERT_EQ(rig.profile()->query_interface(ISecCredentialProvider::iid, reinterpret_cast<void**>(provider.put())),
              0u);
    auto& card = *static_cast<Pkcs15Card*>(rig.profile());
    std::map<std::string, Bytes> ours; // iD hex -> DER
    {
        Pkcs15Card::Lock lock(card);
        ASSERT_EQ(lock.result(), 0u) << VeskGetErrorDesc();
        // Roles are given at the first lookup.
        ASSERT_NE(card.find_card_object(kRoleAuthCertificate), nullptr);
        ASSERT_NE(card.find_card_object(kRoleSignCertificate), nullptr);
        for (std::int32_t role : {kRoleAuthCertificate, kRoleSignCertificate, kRoleCaCertificate}) {
            for (auto& o : card.m_cardObjects) {
                if (o->m_role != role) continue;
                Buffer der;
                ASSERT_EQ(o->GetData(&der, nullptr), 0u) << VeskGetErrorDesc();
                LibString id;
                ASSERT_EQ(VeskBufferToHex(o->m_iD, id.put()), 0u);
                ours[id.c_str()] = Bytes(der.begin(), der.end());
            }
        }
    }
    ASSERT_EQ(ours.size(), 4u);

    int status = 0;
    const std::string list = opensc("pkcs15-tool --reader 0 --list-certificates", &status);
    ASSERT_EQ(status, 0) << list;
    std::map<std::string, std::string> theirs; // iD -> label
    const std::regex cert_re(R"(X\.509 Certificate \[([^\]]*)\][\s\S]*?ID\s*:\s*([0-9a-fA-F]+))");
    for (std::sregex_iterator it(list.begin(), list.end(), cert_re), end; it != end; ++it) {
        std::string id = (*it)[2];
        for (auto& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        theirs[id] = (*it)[1];
    }
    std::map<std::string, std::string> expected;
    for (const auto& c : layout.certs) {
        LibString id;
        Buffer b;
        ASSERT_EQ(b.assign(c.id.data(), c.id.size()), 0u);
        ASSERT_EQ(VeskBufferToHex(b, id.put()), 0u);
        expected[id.c_str()] = c.label;
    }
    EXPECT_EQ(theirs, expected) << list;

    for (const auto& [id, der] : ours) {
        const std::string pem = opensc("pkcs15-tool --reader 0 --read-certificate " + id, &status);
        ASSERT_EQ(status, 0) << pem;
        EXPECT_EQ(pem_to_der(pem.substr(pem.find("-----BEGIN"))), der) << id;
    }
}

// The card server with the PC/SC driver: a card inserted in the vpcd reader
// is opened by detection through the PKCS#15 profile factory.
TEST_F(Pkcs15OpenScRead, CardServerOpensTheInsertedCardWithThePkcs15Profile) {
    cardsim::PrivatePcscd pcscd(root_.path() / "pcscd");
    ASSERT_EQ(pcscd.start(), "");
    auto model = cardsim::make_myeid_model(cardsim::model_options(1024));
    const cardsim::Pkcs15Layout layout = cardsim::pkcs15_standard_layout(*model->key(1), *model->key(2));
    cardsim::pkcs15_write_files(model->files(), df5015(*model), layout);
    volatile bool stop = false;
    std::thread vicc([&] { (void)cardsim::serve_vicc(*model, pcscd.port(), 20000, &stop); });
    struct Stop {
        volatile bool& stop;
        std::thread& t;
        cardsim::PrivatePcscd& p;
        ~Stop() {
            stop = true;
            if (t.joinable()) t.join();
            p.stop();
        }
    } stopper{stop, vicc, pcscd};

    const ReaderDriverFactory pcsc{[](void*, ICardCardServerEx* server, ICardReaderDriver** out) {
                                       return pcsc::PcscDriverCreate(server, out);
                                   },
                                   nullptr};
    sComMember<ICardCardServerEx> server;
    ASSERT_EQ(create_card_server(std::span(&pcsc, 1), server.put()), 0u) << VeskGetErrorDesc();
    const std::string name = cardsim::PrivatePcscd::reader_name(0);
    sComMember<ICardReader> reader;
    sComMember<ICardCard> opened;
    // The driver reports the reader and the card on its own thread.
    for (int i = 0; i < 300 && !opened; ++i) {
        reader.reset();
        if (server->open_reader(name.c_str(), 0, reader.put()) == 0) {
            std::uint32_t present = 0;
            if (reader->card_present(present) == 0 && present) (void)reader->open_card(opened.put());
        }
        if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(opened) << VeskGetErrorDesc();
    char* number = nullptr;
    ASSERT_EQ(opened->get_card_number(&number), 0u) << VeskGetErrorDesc();
    EXPECT_STREQ(number, "0123456789AB");
    VeskStringFree(number);
    // Only the PKCS#15 profile's open leaves the card's registry copies.
    int status = 0;
    const std::string rows =
        run_command("sqlite3 " + shell_quote((root_.path() / "machine.db").string()) +
                        " \"SELECT v.name FROM vals v JOIN keys k ON v.key = k.id WHERE k.name = '0012345678' ORDER "
                        "BY v.name;\"",
                    &status);
    EXPECT_EQ(status, 0);
    EXPECT_THAT(rows, ::testing::HasSubstr("LastUpdate"));
    EXPECT_THAT(rows, ::testing::HasSubstr("4404"));
    opened.reset();
    reader.reset();
    (void)server->stop_readers();
    server.reset();
}

// PINs and keys through the card server's PKCS#15 profile on a MyEID card
// behind pcscd and vpcd: a verified PIN lets the card key sign, openssl
// verifies the signature with the card certificate, pkcs15-crypt makes the
// same signature, and OpenSC's pkcs15-tool reads the PIN object that
// set_pin_change_status rewrote.
class Pkcs15OpenScPins : public Pkcs15OpenScRead {};

TEST_F(Pkcs15OpenScPins, AVerifiedPinSignsAndOpenScSeesTheChangedStatus) {
    pkcs15_test::load_algorithm_plugin();
    cardsim::PcscdRig rig(root_.path());
    auto model = cardsim::make_myeid_model(cardsim::model_options(1024));
    ASSERT_TRUE(model);
    cardsim::Pkcs15Layout layout = cardsim::pkcs15_standard_layout(*model->key(1), *model->key(2));
    for (auto& p : layout.pins) {
        p.pad = 0x00;
        p.initialized = false;
    }
    layout.directory_fill = Bytes(48, 0x00); // room for lastPinChange
    cardsim::pkcs15_write_files(model->files(), df5015(*model), layout);
    ASSERT_EQ(rig.open(model), "");
    auto& card = *static_cast<Pkcs15Card*>(rig.profile());

    ASSERT_EQ(card.verify_pin(pkcs15_test::kPin1, 1), 0u) << VeskGetErrorDesc();
    sComMember<ISecCredentials> creds;
    ASSERT_EQ(card.identify(creds.put()), 0u) << VeskGetErrorDesc();
    sComMember<IBase> object;
    ASSERT_EQ(creds->lookup("auth", 2, object.put()), 0u) << VeskGetErrorDesc();
    sComMember<IAlgPrivateKey> key;
    ASSERT_EQ(object->query_interface(IAlgPrivateKey::iid, reinterpret_cast<void**>(key.put())), 0u);
    const Bytes digest(32, 0x3C);
    Buffer signature;
    ASSERT_EQ(key->encrypt(cardsim::buffer(cardsim::type1_block(128, digest)), signature), 0u) << VeskGetErrorDesc();
    const auto folder = root_.path();
    auto write = [](const std::filesystem::path& p, const Bytes& b) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    };
    write(folder / "auth.der", layout.certs[0].der);
    write(folder / "digest.bin", digest);
    write(folder / "sig.bin", Bytes(signature.begin(), signature.end()));
    int status = 0;
    const std::string verified =
        run_command("openssl x509 -inform DER -in " + shell_quote((folder / "auth.der").string()) + " -out " +
                        shell_quote((folder / "auth.pem").string()) + " && openssl pkeyutl -verify -certin -inkey " +
                        shell_quote((folder / "auth.pem").string()) + " -pkeyopt digest:sha256 -in " +
                        shell_quote((folder / "digest.bin").string()) + " -sigfile " +
                        shell_quote((folder / "sig.bin").string()) + " 2>&1",
                    &status);
    EXPECT_EQ(status, 0) << verified;
    EXPECT_THAT(verified, ::testing::HasSubstr("Signature Verified Successfully"));
    // OpenSC's own driver signs the same digest with the same key on the
    // same card (its PIN padded its own way, its MSE with the key
    // reference): PKCS#1 v1.5 gives the same bytes.
    const std::string signed_by_opensc =
        opensc("pkcs15-crypt --reader 0 --sign --pkcs1 --sha-256 --key 45 --pin " + std::string(pkcs15_test::kPin1) +
                   " --input " + shell_quote((folder / "digest.bin").string()) + " --output " +
                   shell_quote((folder / "opensc.sig").string()),
               &status);
    ASSERT_EQ(status, 0) << signed_by_opensc;
    EXPECT_EQ(vesk::testing::read_file(folder / "opensc.sig"), Bytes(signature.begin(), signature.end()));

    // PIN 1's section of pkcs15-tool's listing.
    auto pin1_section = [&] {
        int st = 0;
        const std::string pins = opensc("pkcs15-tool --reader 0 --list-pins", &st);
        EXPECT_EQ(st, 0) << pins;
        const std::size_t at = pins.find("PIN 1");
        const std::size_t next = pins.find("PIN 2", at == std::string::npos ? 0 : at);
        return at == std::string::npos ? pins : pins.substr(at, next == std::string::npos ? std::string::npos : next - at);
    };
    EXPECT_THAT(pin1_section(), ::testing::Not(::testing::HasSubstr("initialized"))) << "before the change";
    std::uint32_t changed = 2;
    ASSERT_EQ(card.set_pin_change_status(1, changed), 0u) << VeskGetErrorDesc();
    EXPECT_THAT(pin1_section(), ::testing::HasSubstr("initialized"));
    key.reset();
    object.reset();
    creds.reset();
}

} // namespace
} // namespace vesk
