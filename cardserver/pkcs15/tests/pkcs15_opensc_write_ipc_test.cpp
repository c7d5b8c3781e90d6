// What the profile writes to a MyEID card behind a real pcscd with the vpcd
// reader (our simulator serving the card), read by OpenSC's pkcs15-tool
// under a private configuration without file caching: the certificates an
// incremental write added are listed and read back byte for byte (judged by
// openssl's fingerprints), the CA entry is an authority, the rewritten
// TokenInfo parses with its new lastUpdate; a deleted certificate is gone
// after the next write and its area is free again; and a profile opening
// the card cold finds what was written.
// libstdc++'s <regex> trips GCC's uninitialised-use analysis in its own
// std::function members under the sanitizers; nothing of ours is involved.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "cardserver/pkcs15/pkcs15_card.h"
#include "cardserver/pkcs15/tests/pkcs15_myeid_fixture.h"
#include "cardserver/pkcs15/tests/pkcs15_opensc_fixture.h"
#include "cardserver/pkcs15/unused_space.h"
#include "cardserver/server/card_server.h"
#include "core/cert/x509obj/certificate.h"
#include "testing/cardsim/pcscd_rig.h"
#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/command.h"
#include "testing/der_bytes.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using cardsim::Bytes;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

using pkcs15_test::df5015;

class Pkcs15OpenScWrite : public pkcs15_test::Pkcs15OpenScFixture {
protected:
    void SetUp() override {
        pkcs15_test::load_algorithm_plugin();
        Pkcs15OpenScFixture::SetUp();
    }
    // An OpenSC tool that must succeed.
    std::string opensc(const std::string& args) {
        int status = 0;
        std::string out = Pkcs15OpenScFixture::opensc(args, &status);
        EXPECT_EQ(status, 0) << args << "\n" << out;
        return out;
    }
    std::filesystem::path put(const std::string& name, const Bytes& b) {
        const auto p = root_.path() / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return p;
    }
    // openssl's SHA-256 fingerprint line of a certificate file.
    std::string fingerprint(const std::filesystem::path& file, const char* form) {
        int status = 0;
        std::string out = run_command(std::string("openssl x509 -inform ") + form + " -noout -fingerprint -sha256 -in " +
                                          shell_quote(file.string()) + " 2>&1",
                                      &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    // The fingerprint of the certificate pkcs15-tool reads under an iD.
    std::string opensc_fingerprint(const std::string& id) {
        const std::string pem = opensc("pkcs15-tool --reader 0 --read-certificate " + id);
        const std::size_t at = pem.find("-----BEGIN");
        if (at == std::string::npos) return "no certificate: " + pem;
        const auto p = root_.path() / ("opensc-" + id + ".pem");
        std::ofstream(p) << pem.substr(at);
        return fingerprint(p, "PEM");
    }
    // The iDs pkcs15-tool lists certificates under.
    std::vector<std::string> listed_ids() {
        const std::string list = opensc("pkcs15-tool --reader 0 --list-certificates");
        std::vector<std::string> ids;
        const std::regex id_re(R"(ID\s*:\s*([0-9a-fA-F]+))");
        for (std::sregex_iterator it(list.begin(), list.end(), id_re), end; it != end; ++it) ids.push_back((*it)[1]);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

Ref<ICertCertificate> certificate(const Bytes& der) {
    Ref<ICertCertificate> c;
    Buffer b;
    EXPECT_EQ(b.assign(der.data(), der.size()), 0u);
    EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u) << VeskGetErrorDesc();
    return c;
}

TEST_F(Pkcs15OpenScWrite, OpenScReadsTheCertificatesWeWroteAndMissesTheOneWeDeleted) {
    cardsim::PcscdRig rig(root_.path());
    auto model = cardsim::make_myeid_model(cardsim::model_options(1024));
    ASSERT_TRUE(model);
    // The standard card without its authentication and CA certificates, an
    // empty trusted certificates directory, 4096 free bytes in file 4340.
    cardsim::Pkcs15Layout layout = cardsim::pkcs15_standard_layout(*model->key(1), *model->key(2));
    for (auto& p : layout.pins) p.pad = 0x00;
    std::erase_if(layout.certs, [](const cardsim::Pkcs15CertSpec& c) { return c.label != "sign cert"; });
    layout.directory_fill = Bytes(600, 0x00);
    layout.odf_fill = testing::der_bytes::hex("A5 06 30 04 04 02 44 05");
    layout.free_areas = {{0x4340, 0, 4096, 4096, 0xFF}};
    cardsim::pkcs15_write_files(model->files(), df5015(*model), layout);
    model->files().add_ef(df5015(*model), cardsim::kFidTrustedCdf, Bytes(600, 0x00));

    auto ca_key = cardsim::RsaKeySlot::generate(1024);
    const Bytes auth = cardsim::issue_certificate(*model->key(1), "Written auth", ca_key.get(), "Written CA", false, 201);
    const Bytes ca = cardsim::issue_certificate(*ca_key, "Written CA", nullptr, {}, true, 202);
    ASSERT_EQ(rig.open(model), "");
    auto& card = *static_cast<Pkcs15Card*>(rig.profile());
    ASSERT_EQ(card.verify_pin(pkcs15_test::kPin1, 1), 0u) << VeskGetErrorDesc();
    sComMember<ISecCredentials> creds;
    ASSERT_EQ(card.identify(creds.put()), 0u) << VeskGetErrorDesc();

    EXPECT_EQ(listed_ids(), std::vector<std::string>{"46"}) << "before the write";
    ASSERT_EQ(card.add_object("auth", 3, certificate(auth).get()), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card.add_object("ca", 3, certificate(ca).get()), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card.write(), 0u) << VeskGetErrorDesc();

    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"44", "45", "46"}));
    EXPECT_EQ(opensc_fingerprint("45"), fingerprint(put("auth.der", auth), "DER"));
    EXPECT_EQ(opensc_fingerprint("44"), fingerprint(put("ca.der", ca), "DER"));

    const std::string dump = opensc("pkcs15-tool --reader 0 --dump");
    // The CA's entry, as OpenSC prints it: the certificate section with iD 44.
    std::string ca_entry;
    for (std::size_t at = dump.find("X.509 Certificate"); at != std::string::npos;) {
        const std::size_t next = dump.find("X.509 Certificate", at + 1);
        const std::string section = dump.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (std::regex_search(section, std::regex(R"(ID\s*:\s*44\b)"))) ca_entry = section;
        at = next;
    }
    EXPECT_THAT(ca_entry, ::testing::ContainsRegex("Authority *: yes")) << dump;
    // The TokenInfo's new lastUpdate: today.
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y%m%d", std::gmtime(&now));
    EXPECT_THAT(dump, ::testing::ContainsRegex(std::string("Last update[^\n]*") + today)) << dump;

    // Deleted, written: gone from OpenSC's listing, its area free in ours.
    ASSERT_EQ(card.delete_object("CA", 3), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card.write(), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"45", "46"}));
    {
        Pkcs15Card::Lock lock(card);
        ASSERT_EQ(lock.result(), 0u);
        Buffer path;
        std::uint16_t index = 0;
        ASSERT_NE(card.m_unusedSpace, nullptr);
        ASSERT_EQ(card.m_unusedSpace->FindUnusedSpace(&path, static_cast<std::uint16_t>(ca.size()), &index, 1), 0u);
        EXPECT_EQ(index, auth.size()) << "the CA's stretch, right after the authentication certificate";
    }

    // A profile opening the card cold finds the same certificates.
    ASSERT_EQ(rig.reader()->power_up(), 0u);
    ASSERT_EQ(rig.device()->select_aid_cmd(cardsim::buffer(
                  Bytes(std::begin(cardsim::kPkcs15Aid), std::end(cardsim::kPkcs15Aid)))),
              0u);
    (void)rig.reader()->power_down();
    ICardCardProfile* p = nullptr;
    ASSERT_EQ(CreatePkcs15Profile(nullptr, &p), 0u);
    sComMember<ICardCardProfile> cold;
    cold.attach(p);
    ASSERT_EQ(cold->open(rig.reader(), rig.device()), 0u) << VeskGetErrorDesc();
    auto& fresh = *static_cast<Pkcs15Card*>(cold.get());
    std::vector<Bytes> found;
    {
        Pkcs15Card::Lock lock(fresh);
        ASSERT_EQ(lock.result(), 0u);
        ASSERT_NE(fresh.find_card_object(kRoleAuthCertificate), nullptr);
        for (auto& o : fresh.m_cardObjects) {
            if (o->m_role == kRolePin || o->m_role == kRoleAuthKey || o->m_role == kRoleSignKey) continue;
            Buffer der;
            ASSERT_EQ(o->GetData(&der, nullptr), 0u) << VeskGetErrorDesc();
            found.emplace_back(der.begin(), der.end());
        }
    }
    EXPECT_EQ(found.size(), 2u);
    EXPECT_NE(std::find(found.begin(), found.end(), auth), found.end());
    EXPECT_EQ(std::find(found.begin(), found.end(), ca), found.end());
    cold.reset();
    creds.reset();
}

// A PIN changed through the profile: OpenSC verifies the new value on the
// card and not the old one, and lists the PIN as initialized once the change
// rewrote its directory entry, the other PIN as it was.
TEST_F(Pkcs15OpenScWrite, OpenScVerifiesTheChangedPinAndSeesItInitialized) {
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
    ASSERT_EQ(card.change_pin(pkcs15_test::kPin1, "4321", 1), 0u) << VeskGetErrorDesc();
    // OpenSC presents the new PIN to the card; the old one is refused.
    opensc("pkcs15-tool --reader 0 --verify-pin --auth-id 01 --pin 4321");
    int status = 0;
    const std::string refused = Pkcs15OpenScFixture::opensc(
        std::string("pkcs15-tool --reader 0 --verify-pin --auth-id 01 --pin ") + pkcs15_test::kPin1, &status);
    EXPECT_NE(status, 0) << refused;

    const std::string pins = opensc("pkcs15-tool --reader 0 --list-pins");
    const std::size_t at = pins.find("PIN [PIN 1]"), next = pins.find("PIN [PIN 2]");
    ASSERT_NE(at, std::string::npos) << pins;
    ASSERT_NE(next, std::string::npos) << pins;
    EXPECT_THAT(pins.substr(at, next - at), ::testing::HasSubstr("initialized")) << pins;
    EXPECT_THAT(pins.substr(next), ::testing::Not(::testing::HasSubstr("initialized"))) << pins;
}

} // namespace
} // namespace vesk
