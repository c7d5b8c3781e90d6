// The registry certificate database over certificates and CRLs that the
// openssl CLI makes: the keys each object is filed under, entries split into
// blob pieces, regeneration of the index, the atomicity of every change and
// who may write which store.
#include "core/store/certdb/database.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/cert/ext/cert_text.h"
#include "core/runtime/base/errors.h"
#include "core/store/certdb/tests/certdb_test_util.h"
#include "core/store/certdb/tests/openssl_ca.h"
#include "platform/registry/registry.h"
#include "testing/as_nobody.h"
#include "testing/temp_root.h"

namespace vesk::certdb_test {
namespace {

OpensslCa& ca() {
    static OpensslCa* c = new OpensslCa("Store Test CA");
    return *c;
}

std::string issuer_text() {
    static std::string t = [] {
        auto c = load_cert(ca().cert("/CN=probe"));
        Ref<ICertName> n;
        EXPECT_EQ(c->get_issuer(n.put()), 0u);
        return vesk::to_string(n.get());
    }();
    return t;
}

// What openssl says of a certificate file's field, without its label.
std::string openssl_field(const Bytes& der, const std::string& what) {
    TempDir d;
    std::ofstream(d / "c.der", std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
    std::string out = vesk::testing::run_command("openssl x509 -inform DER -in " + (d / "c.der").string() +
                                                 " -noout " + what + " 2>&1");
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
    out.erase(std::remove(out.begin(), out.end(), ':'), out.end());
    return out;
}

class DatabaseTest : public vesk::testing::RootedTest {};

TEST_F(DatabaseTest, CertificatesAreFiledUnderTheirKeysInOrder) {
    struct Case {
        const char* subject;
        const char* ext;
        std::vector<std::string> tail; // after SearchType, Serial, IssuerName
    } cases[] = {
        {"/CN=Leaf One/O=Qorvel Test/emailAddress=a@example.com",
         "subjectKeyIdentifier = hash\nkeyUsage = digitalSignature, keyEncipherment\nsubjectAltName = email:b@example.com",
         {"4:a@example.com", "6:SKI", "7:A0", "4:b@example.com"}},
        {"/CN=Leaf Two/emailAddress=a@example.com", "subjectAltName = email:a@example.com, email:c@example.com",
         {"4:a@example.com", "6:SKI"}},
        {"/CN=Leaf Three", "subjectAltName = DNS:host.example, email:d@example.com\nkeyUsage = cRLSign",
         {"6:SKI", "7:2", "4:d@example.com"}},
        {"/CN=Leaf Four", "", {}},
    };
    for (const auto& c : cases) {
        Bytes der = ca().cert(c.subject, c.ext);
        auto cert = load_cert(der);
        ASSERT_TRUE(cert);
        IndexKeyList keys;
        ASSERT_EQ(IndexCertificate(cert.get(), keys), 0u);
        Ref<ICertName> subject;
        ASSERT_EQ(cert->get_subject(subject.put()), 0u);
        std::vector<std::string> want = {"0:0", "3:" + openssl_field(der, "-serial").substr(7), "2:" + issuer_text(),
                                         "1:" + vesk::to_string(subject.get()),
                                         "5:20240101000000-20510101000000"};
        for (std::string t : c.tail) {
            if (t == "6:SKI") t = "6:" + openssl_field(der, "-ext subjectKeyIdentifier").substr(26);
            want.push_back(t);
        }
        EXPECT_EQ(key_texts(keys), want) << c.subject;
    }
    EXPECT_NE(issuer_text().find("Store Test CA"), std::string::npos);
}

TEST_F(DatabaseTest, CrlsAreFiledUnderTypeIssuerValidityScopeAndNumbers) {
    const std::string validity = "5:20240101000000-20260101000000";
    const std::string plain = "14:OUC:F|OCA:F|R:0xFF|ICRL:F|OAC:F";
    struct Case {
        int number;
        std::string ext;
        std::vector<std::string> want;
    } cases[] = {
        {5, "", {"0:2", "2:" + issuer_text(), validity, plain, "9:5"}},
        {-1, "", {"0:2", "2:" + issuer_text(), validity, plain}},
        {0x1A,
         "issuingDistributionPoint = @idp\n[idp]\nfullname = URI:http://crl/ca.crl\nonlyCA = TRUE\n"
         "onlysomereasons = keyCompromise, CACompromise",
         {"0:2", "2:" + issuer_text(), validity, "14:OUC:F|OCA:T|R:0x60|ICRL:F|OAC:F", "9:1A"}},
        {6, "issuingDistributionPoint = @idp\n[idp]\nonlyuser = TRUE\nindirectCRL = TRUE",
         {"0:2", "2:" + issuer_text(), validity, "14:OUC:T|OCA:F|R:0xFF|ICRL:T|OAC:F", "9:6"}},
        {9, OpensslCa::delta_on(7), {"0:3", "2:" + issuer_text(), validity, plain, "9:9", "10:7"}},
    };
    for (const auto& c : cases) {
        auto crl = load_crl(ca().crl(c.number, c.ext));
        ASSERT_TRUE(crl);
        IndexKeyList keys;
        ASSERT_EQ(IndexCrl(crl.get(), keys), 0u);
        EXPECT_EQ(key_texts(keys), c.want) << c.number << " " << c.ext;
    }
}

TEST_F(DatabaseTest, LargeEntriesSplitIntoPiecesAndReadBackExactly) {
    make_store("Big");
    CStore db;
    ASSERT_EQ(db.Open("Big"), 0u);
    struct Case {
        std::size_t size;
        long blob, blob0, blob1;
    } cases[] = {
        {16383, 16383, -1, -1},
        {16384, -1, 16384, -1},
        {16385, -1, 16384, 1},
        {40000, -1, 16384, 16384},
    };
    for (const auto& c : cases) {
        Bytes data(c.size);
        for (std::size_t i = 0; i < c.size; ++i) data[i] = std::uint8_t(i * 7 + c.size);
        std::uint32_t id = 0;
        ASSERT_EQ(db.AddEntry(buffer(data), "crl", {}, &id), 0u);
        const std::string entry = "Big\\Data\\" + std::to_string(id);
        EXPECT_EQ(value_size(entry, "Blob"), c.blob) << c.size;
        EXPECT_EQ(value_size(entry, "Blob0"), c.blob0) << c.size;
        EXPECT_EQ(value_size(entry, "Blob1"), c.blob1) << c.size;
        Buffer back;
        ASSERT_EQ(db.GetEntryData(id, back), 0u);
        ASSERT_EQ(back.size, c.size);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.data)) << c.size;
        bool same = false;
        ASSERT_EQ(db.CompareEntryData(id, buffer(data), &same), 0u);
        EXPECT_TRUE(same);
        std::string type;
        ASSERT_EQ(db.GetEntryType(id, &type), 0u);
        EXPECT_EQ(type, "crl");
        TTime t{};
        ASSERT_EQ(db.GetEntryTime(id, &t), 0u);
        EXPECT_GE(t.year, 2024);
    }
}

TEST_F(DatabaseTest, RegenerationRefilesEveryEntryOnce) {
    make_store("Regen");
    Bytes cert = ca().cert("/CN=Regen Leaf/emailAddress=r@example.com");
    Bytes crl = ca().crl(3);
    {
        CStore db;
        ASSERT_EQ(db.Open("Regen"), 0u);
        auto c = load_cert(cert);
        IndexKeyList keys;
        ASSERT_EQ(IndexCertificate(c.get(), keys), 0u);
        ASSERT_EQ(db.AddEntry(buffer(cert), "cert", keys), 0u); // 1
        keys.clear();
        auto l = load_crl(crl);
        ASSERT_EQ(IndexCrl(l.get(), keys), 0u);
        ASSERT_EQ(db.AddEntry(buffer(crl), "crl", keys), 0u); // 2
        set_dword("Regen", "IndexCount", 9);
        ASSERT_EQ(db.AddEntry(buffer(cert), "cert", {}), 0u); // 10, filed nowhere yet
    }
    remove_value("Regen", "IndexVersion");
    set_dword("Regen", "IndexCount", 50);
    {
        auto k = key_of("Regen", CfgFlagWrite);
        ASSERT_EQ(CfgSetValue(k.get(), "IndexByName", CfgTypeDword, 0, 0, "\1\0\0\0", 4), CfgOk);
        CfgKey old = nullptr;
        ASSERT_EQ(CfgOpenSubKey(k.get(), "IndexByBlob\\x", CfgFlagWrite | CfgFlagCreate, &old), CfgOk);
        CfgCloseKey(old, 0);
    }
    CStore db;
    ASSERT_EQ(db.Open("Regen"), 0u);
    EXPECT_EQ(dword_of("Regen", "IndexVersion"), kIndexVersion);
    EXPECT_EQ(dword_of("Regen", "IndexCount"), 10u);
    EXPECT_EQ(value_size("Regen", "IndexByName"), -1);
    EXPECT_FALSE(key_of("Regen\\IndexByBlob"));
    EXPECT_EQ(value_text("Regen\\Index\\SearchType", "0"), "1,10");
    EXPECT_EQ(value_text("Regen\\Index\\SearchType", "2"), "2");
    EXPECT_EQ(value_text("Regen\\Index\\Email", "r@example.com"), "1,10");
    EXPECT_EQ(value_text("Regen\\Index\\CRLNumber", "2"), "3");
    EXPECT_EQ(value_text("Regen\\Index\\CRLNumber", "1"), "<no value>");
    // Enumeration follows the names as text.
    std::vector<std::uint32_t> order;
    std::uint32_t pos = 0, id = 0;
    Buffer data;
    std::string type;
    while (db.ListEntry(&pos, &id, data, &type) == 0) order.push_back(id);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 10, 2}));
    EXPECT_EQ(db.ListEntry(&pos, &id, data, &type), 2u);
    // A current version leaves the store alone.
    set_dword("Regen", "IndexCount", 77);
    CStore again;
    ASSERT_EQ(again.Open("Regen"), 0u);
    EXPECT_EQ(dword_of("Regen", "IndexCount"), 77u);
    expect_consistent("Regen");
}

TEST_F(DatabaseTest, RegenerationOverAnUnknownTypeFailsAndChangesNothing) {
    make_store("Odd");
    Bytes cert = ca().cert("/CN=Odd Leaf");
    {
        CStore db;
        ASSERT_EQ(db.Open("Odd"), 0u);
        auto c = load_cert(cert);
        IndexKeyList keys;
        ASSERT_EQ(IndexCertificate(c.get(), keys), 0u);
        ASSERT_EQ(db.AddEntry(buffer(cert), "cert", keys), 0u);
        ASSERT_EQ(db.AddEntry(buffer(cert), "certpair", {}), 0u);
    }
    remove_value("Odd", "IndexVersion");
    CStore db;
    EXPECT_EQ(db.Open("Odd"), E_STORE_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Invalid type found in database"), std::string::npos);
    EXPECT_EQ(dword_of("Odd", "IndexVersion"), 0xDEADBEEFu);
    EXPECT_EQ(dword_of("Odd", "IndexCount"), 2u);
    EXPECT_EQ(value_text("Odd\\Index\\SearchType", "0"), "1"); // the old index stays
}

TEST_F(DatabaseTest, FailedAddLeavesNeitherEntryNorIndexNorId) {
    make_store("Atomic");
    CStore db;
    ASSERT_EQ(db.Open("Atomic"), 0u);
    Bytes cert = ca().cert("/CN=Atomic Leaf");
    auto c = load_cert(cert);
    IndexKeyList keys;
    ASSERT_EQ(IndexCertificate(c.get(), keys), 0u);
    certdb_fail_after_blob(true);
    EXPECT_EQ(db.AddEntry(buffer(cert), "cert", keys), E_REGISTRY_ERROR);
    certdb_fail_after_blob(false);
    EXPECT_FALSE(key_of("Atomic\\Data\\1"));
    EXPECT_FALSE(key_of("Atomic\\Index"));
    EXPECT_EQ(dword_of("Atomic", "IndexCount"), 0xDEADBEEFu);
    std::uint32_t id = 0;
    ASSERT_EQ(db.AddEntry(buffer(cert), "cert", keys, &id), 0u);
    EXPECT_EQ(id, 1u);
    // Deleting takes the entry and every index value with it.
    ASSERT_EQ(db.DeleteEntry(1), 0u);
    EXPECT_FALSE(key_of("Atomic\\Data\\1"));
    EXPECT_EQ(value_text("Atomic\\Index\\SearchType", "0"), "<no value>");
    EXPECT_EQ(value_text("Atomic\\Index\\Validity", "1"), "<no value>");
    expect_consistent("Atomic");
}

TEST_F(DatabaseTest, CacheIsMadeByItsFirstOpenerOtherStoresMustExist) {
    CStore cache;
    ASSERT_EQ(cache.Open("CertificateCache"), 0u);
    EXPECT_EQ(dword_of("CertificateCache", "IndexVersion"), kIndexVersion);
    EXPECT_TRUE(std::filesystem::exists(root_.path() / "shared" / "CertificateCache.db"));
    std::uint32_t count = 0;
    EXPECT_EQ(cache.GetIndexCount(&count), CfgNotFound);
    CStore trusted;
    EXPECT_EQ(trusted.Open("TrustedCertificates"), E_REGISTRY_ERROR);
    EXPECT_FALSE(key_of("TrustedCertificates"));
}

// Every local user writes the cache; the trusted store stays root's.
TEST_F(DatabaseTest, OtherUsersAddToTheCacheAndAreRefusedOnTheTrustedStore) {
    ASSERT_EQ(::geteuid(), 0u) << "run as root: the test drops to nobody";
    make_store("TrustedCertificates");
    Bytes cert = ca().cert("/CN=Nobody Leaf");
    {
        CStore cache;
        ASSERT_EQ(cache.Open("CertificateCache"), 0u);
    }
    ::chmod(root_.path().c_str(), 0755);
    const int code = vesk::testing::run_as_nobody([&] {
        Buffer der;
        if (der.assign(cert.data(), cert.size())) return 101;
        CStore cache;
        if (cache.Open("CertificateCache")) return 102;
        if (cache.AddEntry(der, "cert", {index_key_text(kIndexTag, "nobody")})) return 103;
        CStore trusted;
        if (trusted.Open("TrustedCertificates")) return 104;
        if (trusted.AddEntry(der, "cert", {}) != E_REGISTRY_ERROR) return 105;
        if (trusted.DeleteEntry(1) != E_REGISTRY_ERROR) return 106;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(value_text("CertificateCache\\Index\\Tag", "nobody"), "1");
    EXPECT_FALSE(key_of("TrustedCertificates\\Data"));
}

} // namespace
} // namespace vesk::certdb_test
