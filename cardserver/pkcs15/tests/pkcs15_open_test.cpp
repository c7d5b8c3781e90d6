// Opening a PKCS#15 application on the simulator's file card: the standard
// personalised card with its directories, entries and roles (certificates
// checked by openssl), damaged directories, key roles, life cycles, EF.DIR,
// ODF forms, the earlier makers, and the registry cache across insertions
// (a warm open reads no ODF, directory or certificate file; an unreadable
// ODF empties the card's cache, read back with the sqlite3 CLI).
#include <functional>
#include <optional>

#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/certificate_cache.h"
#include "cardserver/pkcs15/pkcs15_cache.h"
#include "cardserver/pkcs15/tests/pkcs15_card_fixture.h"
#include "core/runtime/os/registry_config.h"
#include "testing/der_bytes.h"

namespace vesk::pkcs15_test {
namespace {

using cardsim::Pkcs15CertDir;
using cardsim::Pkcs15CertSpec;
using cardsim::Pkcs15KeySpec;
using cardsim::Pkcs15Layout;
using vesk::testing::der_bytes::tlv;
using vesk::testing::der_bytes::to_hex;

Bytes cat(std::initializer_list<Bytes> parts) { return vesk::testing::der_bytes::concat(parts); }

// One self-signed certificate for the small layouts, made once.
const cardsim::Bytes& small_cert() {
    static const cardsim::Bytes der = [] {
        auto key = cardsim::RsaKeySlot::generate(1024);
        return cardsim::issue_certificate(*key, "Small", nullptr, {}, false, 5);
    }();
    return der;
}

Pkcs15CertSpec cert_spec(cardsim::Bytes id, std::string label, cardsim::Bytes path) {
    return {std::move(id), std::move(label), false, Pkcs15CertDir::certificates, std::move(path), small_cert(), {}, {}};
}

Buffer one(std::uint8_t b) { return buf({b}); }

class Pkcs15Open : public Pkcs15OpenFixture {};

TEST_F(Pkcs15Open, StandardCardOpensWithItsDirectoriesEntriesAndRoles) {
    personalise(cardsim::pkcs15_standard_card(*model_));
    ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
    Pkcs15Card& c = card();

    // One directory per ODF record, in ODF order.
    ASSERT_EQ(c.m_directories.size(), 4u);
    const std::int32_t kinds[] = {kDirAuthObjects, kDirPrivateKeys, kDirCertificates, kDirTrustedCertificates};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c.m_directories[i]->m_kind, kinds[i]) << i;
        EXPECT_EQ(c.m_directories[i]->m_entries.size(), 2u) << i;
    }

    CCardObject* auth_key = c.find_card_object(kRoleAuthKey);
    CCardObject* sign_key = c.find_card_object(kRoleSignKey);
    ASSERT_TRUE(auth_key && sign_key);
    EXPECT_EQ(bytes(auth_key->m_iD), Bytes{0x45});
    EXPECT_EQ(bytes(auth_key->m_authId), Bytes{0x01});
    EXPECT_EQ(bytes(auth_key->m_path), (Bytes{0x4B, 0x01}));
    EXPECT_EQ(bytes(sign_key->m_iD), Bytes{0x46});
    EXPECT_EQ(bytes(sign_key->m_authId), Bytes{0x02});
    EXPECT_EQ(bytes(c.m_pin1.authId), Bytes{0x01});
    EXPECT_EQ(bytes(c.m_pin2.authId), Bytes{0x02});
    EXPECT_EQ(c.count_card_objects(kRolePin), 2u);
    EXPECT_EQ(c.count_card_objects(kRoleCaCertificate), 2u);
    EXPECT_EQ(c.count_card_objects(kRoleCertificate), 0u);

    // The certificates come out as the DER that openssl reads, each under
    // its role.
    const struct {
        std::int32_t role;
        std::uint8_t id;
        const char* subject;
    } certs[] = {{kRoleAuthCertificate, 0x45, "CN = Test User auth"},
                 {kRoleSignCertificate, 0x46, "CN = Test User sign"},
                 {kRoleCaCertificate, 0x51, "CN = Test CA 1"},
                 {kRoleCaCertificate, 0x52, "CN = Test CA 2"}};
    for (const auto& t : certs) {
        CCardObject* o = c.find_card_object_by_id(t.role, one(t.id));
        ASSERT_NE(o, nullptr) << t.subject;
        Buffer der;
        std::int32_t kind = 0;
        ASSERT_EQ(o->GetData(&der, &kind), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(kind, 1);
        EXPECT_NE(openssl_subject(der).find(t.subject), std::string::npos) << t.subject;
        // Loading kept the decoded certificate with the object.
        EXPECT_TRUE(o->m_object);
    }
    auto* auth_entry = static_cast<CPKCS15X509Certificate*>(c.find_card_object(kRoleAuthCertificate)->m_parent);
    EXPECT_EQ(auth_entry->m_label, "auth cert");
    EXPECT_EQ(auth_entry->m_readFromCard, 1);
    EXPECT_EQ(c.m_lifeCycle, 3);
    EXPECT_EQ(c.m_erasedIsFF, 1);
    EXPECT_EQ(c.m_certificatePreload, 1);
    EXPECT_EQ(c.find_last_directory(kDirTrustedCertificates), c.m_directories[3].get());
    EXPECT_EQ(c.find_directory(kDirUsefulCertificates), nullptr);
    // The lock was given back: the reader is down again.
    EXPECT_EQ(c.m_lockDepth, 0);
}

// Certificates directories that hold nothing, or entries that are skipped.
struct CdfCase {
    const char* name;
    std::function<void(Pkcs15Layout&)> change;
    cardsim::Bytes prefix;           // put in front of the CDF's content
    std::vector<cardsim::Bytes> ids; // the entries kept
};

class Pkcs15OpenCdf : public Pkcs15OpenFixture, public ::testing::WithParamInterface<CdfCase> {};

TEST_P(Pkcs15OpenCdf, KeepsTheUsableEntries) {
    Pkcs15Layout l;
    l.certs = {cert_spec({0x01}, "one", {0x43, 0x01}), cert_spec({0x02}, "two", {0x43, 0x02})};
    GetParam().change(l);
    personalise(l);
    auto& cdf = find(cardsim::kFidCdf)->content;
    cdf.insert(cdf.begin(), GetParam().prefix.begin(), GetParam().prefix.end());
    ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().m_directories.size(), 1u);
    std::vector<cardsim::Bytes> ids;
    for (auto& e : card().m_directories[0]->m_entries) ids.push_back(bytes(e->m_iD));
    EXPECT_EQ(ids, GetParam().ids);
    // Nothing changed: rewriting writes nothing.
    model_->log().clear();
    EXPECT_EQ(card().m_directories[0]->Write(), 0u);
    EXPECT_TRUE(sent(0xD6).empty());
}

const cardsim::Bytes kFF = Bytes(40, 0xFF);
// An ODF whose first record is erased.
const cardsim::Bytes kErasedOdf = {0xFF, 0xFF, 0xA4, 0x06, 0x30, 0x04, 0x04, 0x02, 0x44, 0x09};

INSTANTIATE_TEST_SUITE_P(
    Cases, Pkcs15OpenCdf,
    ::testing::Values(
        CdfCase{"Plain", [](Pkcs15Layout&) {}, {}, {{0x01}, {0x02}}},
        CdfCase{"FillAfterEntries", [](Pkcs15Layout& l) { l.directory_fill = kFF; }, {}, {{0x01}, {0x02}}},
        CdfCase{"StartsWithFF", [](Pkcs15Layout&) {}, {0xFF}, {}},
        CdfCase{"StartsWith00", [](Pkcs15Layout&) {}, {0x00}, {}},
        CdfCase{"EmptyIdSkipped", [](Pkcs15Layout& l) { l.certs[0].id.clear(); }, {}, {{0x02}}},
        CdfCase{"CertificateFileStartingWith00Skipped", [](Pkcs15Layout& l) { l.certs[0].file = Bytes(300, 0x00); },
                {}, {{0x02}}},
        CdfCase{"UndecodableCertificateSkipped",
                [](Pkcs15Layout& l) { l.certs[1].file = {0x30, 0x82, 0x00, 0x04, 0x02, 0x01, 0x01, 0x00}; }, {},
                {{0x01}}}),
    [](const auto& info) { return std::string(info.param.name); });

// How a private key entry decides its role.
struct KeyCase {
    const char* name;
    std::vector<int> usage;
    cardsim::Bytes auth_id;
    bool access_rules;
    int modulus_bits;
    std::uint32_t rc;
    std::int32_t role;
    cardsim::Bytes role_auth_id;
    std::uint32_t modulus;
};

class Pkcs15OpenKey : public Pkcs15OpenFixture, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Pkcs15OpenKey, GetsItsRole) {
    const KeyCase& k = GetParam();
    Pkcs15Layout l;
    l.keys = {Pkcs15KeySpec{{0x45}, "key", k.usage, k.auth_id, k.access_rules, 3, {0x4B, 0x03}, k.modulus_bits, 1}};
    personalise(l);
    const std::uint32_t rc = open_fresh();
    ASSERT_EQ(rc, k.rc) << VeskGetErrorDesc();
    if (rc) {
        EXPECT_NE(std::string(VeskGetErrorDesc()).find("PKCS#15 does not support this private key"), std::string::npos);
        EXPECT_TRUE(card().m_cardObjects.empty());
        return;
    }
    ASSERT_EQ(card().m_directories.size(), 1u);
    auto* key = static_cast<CPKCS15PrivateRSAKey*>(card().m_directories[0]->m_entries.at(0).get());
    EXPECT_EQ(key->m_modulusLength, k.modulus);
    EXPECT_EQ(key->m_keyIndex, 3u);
    EXPECT_EQ(key->m_accessRules, (k.access_rules && k.auth_id.empty() && k.role == kRoleSignKey) ? 1 : 0);
    ASSERT_NE(key->m_cardObject, nullptr);
    EXPECT_EQ(key->m_cardObject->m_role, k.role);
    EXPECT_EQ(bytes(key->m_cardObject->m_authId), k.role_auth_id);
    EXPECT_EQ(bytes(key->m_cardObject->m_path), (Bytes{0x4B, 0x03}));
}

using cardsim::kUsageDecrypt;
using cardsim::kUsageNonRepudiation;
using cardsim::kUsageSign;

INSTANTIATE_TEST_SUITE_P(
    Cases, Pkcs15OpenKey,
    ::testing::Values(
        KeyCase{"SignWithAuthId", {kUsageSign}, {0x01}, false, 2048, 0, kRoleAuthKey, {0x01}, 2048},
        KeyCase{"NonRepudiationWithAuthId", {kUsageNonRepudiation}, {0x07}, false, 1024, 0, kRoleSignKey, {0x07}, 1024},
        KeyCase{"NonRepudiationByRulesGetsAuthId02", {kUsageNonRepudiation}, {}, true, 1024, 0, kRoleSignKey, {0x02},
                1024},
        KeyCase{"NonRepudiationAndSignWithNeither", {kUsageSign, kUsageNonRepudiation}, {}, false, 1024, 0,
                kRoleAuthKey, {}, 1024},
        KeyCase{"NeitherWithoutSignBit", {kUsageNonRepudiation}, {}, false, 1024, E_NOT_SUPPORTED, 0, {}, 0},
        KeyCase{"DecryptOnly", {kUsageDecrypt}, {0x01}, false, 1024, E_NOT_SUPPORTED, 0, {}, 0},
        KeyCase{"Modulus256KeptAs1024", {kUsageSign}, {0x01}, false, 256, 0, kRoleAuthKey, {0x01}, 1024},
        KeyCase{"Modulus512KeptAs512", {kUsageSign}, {0x01}, false, 512, 0, kRoleAuthKey, {0x01}, 512}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pkcs15Open, LifeCycleDecidesWhetherTheCardIsRead) {
    personalise(cardsim::pkcs15_standard_card(*model_));
    const struct {
        std::int32_t state;
        std::uint32_t rc;
        bool read;
    } rows[] = {{1, 0, false}, {4, E_CARD_ERROR, false}, {2, 0, true}, {3, 0, true}, {7, 0, true}};
    for (const auto& r : rows) {
        device_->life_cycle = r.state;
        model_->log().clear();
        EXPECT_EQ(open_fresh(), r.rc) << r.state;
        EXPECT_EQ(card().m_tokenInfo != nullptr, r.read) << r.state;
        EXPECT_EQ(card().m_directories.empty(), !r.read) << r.state;
        EXPECT_EQ(sent(0xB0).empty(), !r.read) << r.state;
        EXPECT_EQ(card().m_lockDepth, 0);
    }
}

// EF.DIR: only read with capability bit 2; its DDO then names the files.
TEST_F(Pkcs15Open, EfDirIsReadOnlyWithCapabilityBit2) {
    Pkcs15Layout l;
    l.certs = {cert_spec({0x01}, "one", {0x43, 0x01})};
    personalise(l);
    // The same card's files under other identifiers, which only EF.DIR names.
    ef(0x5036, find(cardsim::kFidOdf)->content);
    ef(0x5037, find(cardsim::kFidTokenInfo)->content);
    find(cardsim::kFidOdf)->content = kErasedOdf;
    const Bytes aid = tlv(0x4F, kAid);
    const Bytes oid = {0x06, 0x03, 0x2A, 0x03, 0x04};
    const Bytes with_paths = tlv(0x72, cat({oid, tlv(0x0C, {0x50, 0x36}), tlv(0x80, {0x50, 0x37})}));
    model_->files().add_ef(model_->files().mf(), 0x2F00,
                           cat({tlv(0x30, cat({aid, tlv(0x51, {0x3F, 0x00, 0x50, 0x15}), with_paths})), Bytes(8, 0xFF)}));

    // Without bit 2 the default ODF (FF here) is read: 1051.
    device_->features = 2;
    model_->log().clear();
    EXPECT_EQ(open_fresh(), 1051u);
    for (const auto& s : selected()) EXPECT_NE(s, (Bytes{0x2F, 0x00}));

    device_->features = 2 | 4;
    model_->log().clear();
    ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(card().m_odfPath), (Bytes{0x50, 0x36}));
    EXPECT_EQ(bytes(card().m_tokenInfoPath), (Bytes{0x50, 0x37}));
    EXPECT_EQ(bytes(card().m_applicationPath), (Bytes{0x3F, 0x00, 0x50, 0x15}));
    // No unusedSpacePath in the DDO: no unused space at all.
    EXPECT_TRUE(card().m_unusedSpacePath.empty());
    EXPECT_EQ(card().m_unusedSpace, nullptr);
    EXPECT_EQ(card().m_directories.size(), 1u);
}

TEST_F(Pkcs15Open, DamagedEfDirFailsWith503) {
    personalise(Pkcs15Layout{});
    model_->files().add_ef(model_->files().mf(), 0x2F00, {0x30, 0x05, 0x4F, 0x09, 0x01});
    device_->features = 6;
    EXPECT_EQ(open_fresh(), E_NOT_SUPPORTED);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Failed to decode the dir file 2F00"), std::string::npos);
}

// The ODF's records: fill after them, a record without directory, a start
// that is no record.
struct OdfCase {
    const char* name;
    cardsim::Bytes before; // in front of the personaliser's records
    cardsim::Bytes fill;   // after them
    std::uint32_t rc;
    std::size_t directories;
};

class Pkcs15OpenOdf : public Pkcs15OpenFixture, public ::testing::WithParamInterface<OdfCase> {};

TEST_P(Pkcs15OpenOdf, ProcessesItsRecords) {
    Pkcs15Layout l;
    l.certs = {cert_spec({0x01}, "one", {0x43, 0x01})};
    l.pins = {{1, {0x01}, "PIN", "1234", {}, 3}};
    l.odf_fill = GetParam().fill;
    personalise(l);
    auto& odf = find(cardsim::kFidOdf)->content;
    odf.insert(odf.begin(), GetParam().before.begin(), GetParam().before.end());
    EXPECT_EQ(open_fresh(), GetParam().rc) << VeskGetErrorDesc();
    EXPECT_EQ(card().m_directories.size(), GetParam().directories);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pkcs15OpenOdf,
    ::testing::Values(OdfCase{"TwoRecords", {}, {}, 0, 2}, OdfCase{"FillFF", {}, Bytes(16, 0xFF), 0, 2},
                      OdfCase{"Fill00", {}, Bytes(16, 0x00), 0, 2},
                      OdfCase{"StartsWithFF", {0xFF, 0xFF}, {}, 1051, 0},
                      // publicKeys [1], trusted public keys [2], data objects [7]: traced only.
                      OdfCase{"PublicKeysSkipped", {0xA1, 0x06, 0x30, 0x04, 0x04, 0x02, 0x44, 0x09}, {}, 0, 2},
                      OdfCase{"DataObjectsSkipped", {0xA7, 0x06, 0x30, 0x04, 0x04, 0x02, 0x44, 0x09}, {}, 0, 2},
                      // A directory file the card does not have is passed over (102).
                      OdfCase{"MissingDirectoryPassedOver", {0xA4, 0x06, 0x30, 0x04, 0x04, 0x02, 0x44, 0x09}, {}, 0, 2},
                      OdfCase{"DirectoryNotByPath", {0xA4, 0x04, 0xA0, 0x02, 0x30, 0x00}, {}, E_NOT_SUPPORTED, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The earlier makers' cards are listed without reading their certificates.
TEST_F(Pkcs15Open, EarlierMakersMatchInAnyCaseAndNotAsPrefixes) {
    const struct {
        const char* maker;
        std::int32_t preload;
    } rows[] = {{"TOLM AB", 0},     {"tolm ab", 0},   {"AMBRELIS AB", 0}, {"Morvik AB", 0},
                {"mOrViK aB", 0},   {"TOLM AB Ltd", 1}, {"TOLM", 1},     {"Ambrelis", 1},
                {"Qorvel test", 1}, {"", 1}};
    for (const auto& r : rows) {
        Pkcs15Layout l;
        l.manufacturer = r.maker;
        // No lastUpdate: no registry copies, every open goes to the card.
        l.last_update.clear();
        l.certs = {cert_spec({0x01}, "one", {0x43, 0x01})};
        personalise(l);
        model_->log().clear();
        ASSERT_EQ(open_fresh(), 0u) << r.maker << VeskGetErrorDesc();
        EXPECT_EQ(card().m_certificatePreload, r.preload) << r.maker;
        // Without preload the certificate file is never selected.
        bool cert_selected = false;
        for (const auto& s : selected()) cert_selected = cert_selected || s == Bytes{0x43, 0x01};
        EXPECT_EQ(cert_selected, r.preload == 1) << r.maker;
        ASSERT_EQ(card().m_directories.size(), 1u);
        EXPECT_EQ(card().m_directories[0]->m_entries.size(), 1u) << r.maker;
    }
}

class Pkcs15OpenCache : public Pkcs15OpenFixture {};

TEST_F(Pkcs15OpenCache, WarmOpenReadsNoOdfDirectoryOrCertificateFile) {
    personalise(cardsim::pkcs15_standard_card(*model_));
    ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
    // The cold open stored the ODF, every directory and every certificate
    // area under the card's serial text.
    const std::string stored = value_names("Pkcs15Cache", "0012345678");
    for (const char* name : {"5031", "4401", "4402", "4404", "4405", "4331", "4332", "4333", "4334", "LastUpdate"})
        EXPECT_NE(stored.find(std::string(name) + "\n"), std::string::npos) << name << "\n" << stored;

    model_->log().clear();
    ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
    const std::vector<Bytes> files = {{0x50, 0x31}, {0x44, 0x01}, {0x44, 0x02}, {0x44, 0x04}, {0x44, 0x05},
                                      {0x43, 0x31}, {0x43, 0x32}, {0x43, 0x33}, {0x43, 0x34}};
    for (const auto& s : selected())
        for (const auto& f : files) EXPECT_NE(s, f) << to_hex(f);
    // What was read: the TokenInfo file alone.
    EXPECT_EQ(sent(0xB0).size(), 1u);
    // The warm card is the same card.
    EXPECT_EQ(card().m_directories.size(), 4u);
    EXPECT_EQ(card().count_card_objects(kRoleCaCertificate), 2u);
    Buffer der;
    ASSERT_EQ(card().find_card_object(kRoleAuthCertificate)->GetData(&der, nullptr), 0u);
    EXPECT_NE(openssl_subject(der).find("CN = Test User auth"), std::string::npos);
    EXPECT_TRUE(sent(0xB0).size() == 1u);
}

TEST_F(Pkcs15OpenCache, UnreadableOdfEmptiesTheCardsCache) {
    Pkcs15Layout l;
    l.certs = {cert_spec({0x01}, "one", {0x43, 0x01})};
    personalise(l);
    ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
    ASSERT_NE(value_names("Pkcs15Cache", "0012345678").find("LastUpdate"), std::string::npos);
    // The copy of the ODF gone from the registry and the file from the card.
    {
        vyx::CfgKey p = nullptr, k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&p, "Qorvel", "Vesk", "Pkcs15Cache", vyx::CfgFlagWrite), vyx::CfgOk);
        vyx::CfgKeyPtr parent(p);
        ASSERT_EQ(vyx::CfgOpenSubKey(p, "0012345678", vyx::CfgFlagWrite, &k), vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "5031", vyx::CfgTypeBinary, 0, 0, nullptr, 0), vyx::CfgOk);
    }
    std::erase_if(app_->children, [](const auto& c) { return c->fid == cardsim::kFidOdf; });
    EXPECT_NE(open_fresh(), 0u);
    EXPECT_EQ(value_names("Pkcs15Cache", "0012345678"), "");
}

TEST_F(Pkcs15OpenCache, ValidCacheSparesTheOdfRead) {
    Pkcs15Layout l;
    l.certs = {cert_spec({0x01}, "one", {0x43, 0x01})};
    personalise(l);
    ASSERT_EQ(open_fresh(), 0u);
    // The card's ODF is erased; the copy still answers.
    find(cardsim::kFidOdf)->content = kErasedOdf;
    ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(card().m_directories.size(), 1u);
    // Once the card's lastUpdate moves on, the card is read again.
    l.last_update = "20260202120000Z";
    find(cardsim::kFidTokenInfo)->content = cardsim::pkcs15_token_info(l);
    EXPECT_EQ(open_fresh(), 1051u);
}

} // namespace
} // namespace vesk::pkcs15_test
