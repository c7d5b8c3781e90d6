// The PKCS#15 object classes and helpers on the simulator's file card: the
// certificate header lengths, public key containers, area keys, path
// suffixes and flag bits; new certificate entries (checked by openssl
// asn1parse), directory rewrites, placing a certificate in unused space and
// finding it again after a new open, URL references, the data object and
// the CA certificate the profile prepares.

#include "cardserver/pkcs15/tests/pkcs15_card_fixture.h"
#include "cardserver/pkcs15/unused_space.h"
#include "core/cert/x509obj/certificate.h"
#include "testing/der_bytes.h"

namespace vesk::pkcs15_test {
namespace {

using cardsim::Pkcs15CertDir;
using cardsim::Pkcs15CertSpec;
using cardsim::Pkcs15Layout;
using vesk::testing::der_bytes::hex;
using vesk::testing::der_bytes::tlv;
using vesk::testing::der_bytes::to_hex;

Bytes cat(std::initializer_list<Bytes> parts) { return vesk::testing::der_bytes::concat(parts); }

std::string asn1parse(const Bytes& der) { return openssl_on(der, "asn1parse -inform DER -in {}"); }

const cardsim::Bytes& ca_cert() {
    static const cardsim::Bytes der = [] {
        auto key = cardsim::RsaKeySlot::generate(1024);
        return cardsim::issue_certificate(*key, "Placed CA", nullptr, {}, true, 9);
    }();
    return der;
}

TEST(Pkcs15Helpers, CertificateLengthFromTheHeader) {
    const struct {
        const char* header;
        std::uint32_t rc;
        std::uint32_t length;
        const char* text;
    } rows[] = {
        {"30 82 04 10", 0, 1044, nullptr},
        {"30 81 FF", 0, 258, nullptr},
        {"00 00", 0, 0, nullptr},
        {"00 00 30 82", 0, 0, nullptr},
        {"30 83 01 00 00", 0, 0x10005, nullptr},
        {"30 84 00 00 01 00", 0, 262, nullptr},
        {"30 7F", E_DATA_ERROR, 0, "Illegal certificate length [7f]"},
        {"30 80", E_DATA_ERROR, 0, "Illegal certificate length [80]"},
        {"30 85 00", E_DATA_ERROR, 0, "Illegal certificate length [85]"},
        {"30", E_DATA_ERROR, 0, "Certificate is too short"},
        {"", E_DATA_ERROR, 0, "Certificate is too short"},
        {"30 82 04", E_DATA_ERROR, 0, "Certificate is too short"},
    };
    for (const auto& r : rows) {
        const Bytes b = hex(r.header);
        std::uint32_t n = 99;
        EXPECT_EQ(certificate_length(b, &n), r.rc) << r.header;
        EXPECT_EQ(n, r.length) << r.header;
        if (r.text) {
            EXPECT_NE(std::string(VeskGetErrorDesc()).find(r.text), std::string::npos)
                << r.header << ": " << VeskGetErrorDesc();
        }
    }
}

TEST(Pkcs15Helpers, PublicKeyContainerEndsWithItsMark) {
    auto container = [](const std::string& tail, std::size_t extra) {
        Bytes body(40, 0x11);
        body.insert(body.end(), tail.begin(), tail.end());
        Bytes c = tlv(0x30, body);
        // Whatever follows in the file is not the certificate's end.
        c.insert(c.end(), extra, 0xFF);
        // The helper wants the 81..84 forms.
        c.insert(c.begin() + 1, 0x81);
        return c;
    };
    EXPECT_TRUE(is_public_key_container(container("PKCS15PUBLICKEYS", 0)));
    EXPECT_TRUE(is_public_key_container(container("PKCS15PUBLICKEYS", 20)));
    EXPECT_FALSE(is_public_key_container(container("PKCS15PUBLICKEYZ", 0)));
    Bytes cut = container("PKCS15PUBLICKEYS", 0);
    cut.pop_back();
    EXPECT_FALSE(is_public_key_container(cut));
    EXPECT_FALSE(is_public_key_container(hex("00 00")));
}

TEST(Pkcs15Helpers, PathKeyOfAnArea) {
    Buffer key;
    ASSERT_EQ(path_key(buf({0x3F, 0x00, 0x43, 0x40}), true, 0x0100, 0x0500, &key), 0u);
    EXPECT_EQ(to_hex(bytes(key)), "3F 00 43 40 01 00 05 00");
    ASSERT_EQ(path_key(buf({0x43, 0x40}), false, 0x0100, 0x0500, &key), 0u);
    EXPECT_EQ(to_hex(bytes(key)), "43 40");
    EXPECT_EQ(path_key(Buffer{}, true, 1, 2, &key), E_INVALID_PARAMETER);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Enpty path"), std::string::npos);
}

TEST(Pkcs15Helpers, PathSuffixMatch) {
    const struct {
        const char* a;
        const char* b;
        bool match;
    } rows[] = {{"44 01", "50 15 44 01", true}, {"50 15 44 01", "44 01", true}, {"44 01", "44 01", true},
                {"44 02", "50 15 44 01", false}, {"50 16 44 01", "50 15 44 01", false}, {"", "44 01", false},
                {"44 01", "", false}, {"", "", true}};
    for (const auto& r : rows) EXPECT_EQ(path_suffix_match(hex(r.a), hex(r.b)), r.match) << r.a << " / " << r.b;
}

TEST(Pkcs15Helpers, FlagBitsOfABitString) {
    const struct {
        const char* before;
        bool set;
        std::uint32_t mask;
        const char* after;
    } rows[] = {
        {"03 02 00 80", true, 0x08, "03 02 00 88"},
        {"03 01 00", true, 0x08, "03 02 00 08"},
        {"03 01 00", true, 0x0100, "03 03 00 00 01"},
        {"03 02 07 80", true, 0x01, "03 02 00 81"},
        {"03 03 00 FF 0F", false, 0x00F7, "03 03 00 F7 00"},
        {"03 02 00 88", false, 0xFFFFFFF7, "03 02 00 80"},
        {"03 01 00", false, 0x08, "03 01 00"},
        {"03 06 00 01 02 03 04 05", true, 0x80000000, "03 06 00 01 02 03 84 05"},
    };
    for (const auto& r : rows) {
        Asn1BitString<3> bits;
        const Bytes in = hex(r.before);
        Asn1DerStream s(in);
        ASSERT_EQ(bits.decode(s), 0u) << r.before;
        ASSERT_EQ(r.set ? set_bits(bits, r.mask) : clear_bits(bits, r.mask), 0u);
        Asn1DerStream out;
        std::uint64_t n = 0;
        ASSERT_EQ(bits.encode(out, &n, 0), 0u);
        EXPECT_EQ(to_hex(out.view()), r.after) << r.before << (r.set ? " | " : " & ") << std::hex << r.mask;
    }
}

TEST(Pkcs15Helpers, LabelTextIsTheMembersBytes) {
    PKCS15Label<12> label;
    ASSERT_EQ(set_label(label, "Bj\xC3\xB6rn"), 0u);
    char* text = nullptr;
    ASSERT_EQ(label_text(label, &text), 0u);
    EXPECT_STREQ(text, "Bj\xC3\xB6rn");
    VeskStringFree(text);
}

TEST(Pkcs15DataObject, CountedAndHandsOutCopies) {
    auto* d = new CPKCS15_DataObject;
    ISecDataObject* i = nullptr;
    ASSERT_EQ(d->query_interface(ISecDataObject::iid, reinterpret_cast<void**>(&i)), 0u);
    IBase* b = nullptr;
    ASSERT_EQ(d->query_interface(IBase::iid, reinterpret_cast<void**>(&b)), 0u);
    void* other = nullptr;
    EXPECT_EQ(d->query_interface(ICardCard::iid, &other), 100u);
    EXPECT_EQ(d->m_kind, 7);
    std::uint16_t pin = 0;
    std::uint8_t flag = 9;
    EXPECT_EQ(i->get_pin_number(pin), 0u);
    EXPECT_EQ(pin, 1);
    EXPECT_EQ(i->get_modifiable(flag), 0u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(i->set_private(7), 0u);
    EXPECT_EQ(i->get_private(flag), 0u);
    EXPECT_EQ(flag, 1);
    char* app = nullptr;
    EXPECT_EQ(i->get_application(&app), 0u);
    EXPECT_EQ(app, nullptr);
    EXPECT_EQ(i->set_application("ssh"), 0u);
    EXPECT_EQ(i->get_application(&app), 0u);
    EXPECT_STREQ(app, "ssh");
    VeskStringFree(app);
    EXPECT_EQ(i->set_value(buf({1, 2, 3})), 0u);
    Buffer v;
    EXPECT_EQ(i->get_value(v), 0u);
    EXPECT_EQ(bytes(v), (Bytes{1, 2, 3}));
    EXPECT_EQ(b->release(), 2u);
    EXPECT_EQ(i->release(), 1u);
    EXPECT_EQ(d->release(), 0u);
}

class Pkcs15Objects : public Pkcs15OpenFixture {
protected:
    Pkcs15Layout small(int version = 1) {
        Pkcs15Layout l;
        l.version = version;
        // Without lastUpdate: every open reads the card's files.
        l.last_update.clear();
        auto key = cardsim::RsaKeySlot::generate(1024);
        l.certs = {
            {{0x01}, "one", false, Pkcs15CertDir::certificates, {0x43, 0x01},
             cardsim::issue_certificate(*key, "One", nullptr, {}, false, 1), {}, {}},
            {{0x02}, "two", false, Pkcs15CertDir::certificates, {0x43, 0x02},
             cardsim::issue_certificate(*key, "Two", nullptr, {}, false, 2), {}, {}},
        };
        return l;
    }
    CPKCS15Certificates& cdf() { return *static_cast<CPKCS15Certificates*>(card().m_directories.at(0).get()); }
};

TEST_F(Pkcs15Objects, NewCertificateEntriesAreLabelledByRole) {
    personalise(small());
    ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
    const struct {
        std::int32_t role;
        const char* label;
        bool authority;
    } rows[] = {{kRoleCaCertificate, "CACERT", true}, {kRoleAuthCertificate, "CERT", false},
                {kRoleSignCertificate, "CERT", false}};
    for (const auto& r : rows) {
        CPKCS15Object* e = nullptr;
        ASSERT_EQ(cdf().Create(r.role, buf({0x44}), &e), 0u);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->m_label, r.label);
        EXPECT_EQ(e->m_kind, r.role);
        EXPECT_TRUE(e->IsModified());
        ASSERT_NE(e->m_cardObject, nullptr);
        EXPECT_EQ(e->m_cardObject->m_role, r.role);
        EXPECT_TRUE(e->m_cardObject->m_path.empty());
        EXPECT_EQ(e->m_cardObject->m_parent, e);
        EXPECT_EQ(static_cast<CPKCS15X509Certificate*>(e)->m_readFromCard, 0);
        // Once placed, the entry encodes its value path; openssl reads it.
        e->m_cardObject->m_path = buf({0x43, 0x40});
        ASSERT_EQ(e->SetIndex(0x20), 0u);
        ASSERT_EQ(e->SetLength(0x300), 0u);
        Buffer der;
        ASSERT_EQ(e->Encode(&der), 0u) << VeskGetErrorDesc();
        EXPECT_FALSE(e->IsModified());
        const std::string parsed = asn1parse(bytes(der));
        EXPECT_NE(parsed.find(std::string(":") + r.label + "\n"), std::string::npos) << parsed;
        EXPECT_EQ(parsed.find("BOOLEAN") != std::string::npos, r.authority) << parsed;
        EXPECT_NE(parsed.find("OCTET STRING      :C@"), std::string::npos) << parsed; // 43 40
        EXPECT_NE(parsed.find("INTEGER           :20"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("cont [ 0 ]"), std::string::npos) << parsed;
        // What we wrote, our decoder reads back the same.
        PKCS15CertificateType back;
        Asn1DerStream s(der);
        ASSERT_EQ(back.decode(s), 0u);
        EXPECT_EQ(back.m_x509Certificate.m_commonObjectAttributes.m_label.get_string(), r.label);
        EXPECT_EQ(back.m_x509Certificate.m_classAttributes.m_authority.get(), r.authority);
    }
    EXPECT_EQ(cdf().m_entries.size(), 5u);
}

TEST_F(Pkcs15Objects, RewriteAfterADeletePadsToTheSizeRead) {
    for (int version : {1, 0}) {
        Pkcs15Layout l = small(version);
        l.directory_fill = Bytes(30, version ? 0xFF : 0x00);
        personalise(l);
        const Bytes before = find(cardsim::kFidCdf)->content;
        ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(cdf().m_entries.size(), 2u);
        // Unchanged: no write at all.
        model_->log().clear();
        ASSERT_EQ(cdf().Write(), 0u);
        EXPECT_TRUE(sent(0xD6).empty());
        // The second certificate deleted: its entry drops out, the rest of
        // the file is filled up to the size read.
        ASSERT_EQ(cdf().m_entries[1]->m_cardObject->Delete(), 0u);
        ASSERT_EQ(cdf().Write(), 0u) << VeskGetErrorDesc();
        Bytes expected = cardsim::pkcs15_cert_entry(l.certs[0]);
        expected.resize(before.size(), version ? 0xFF : 0x00);
        EXPECT_EQ(to_hex(find(cardsim::kFidCdf)->content), to_hex(expected)) << version;
        // A new open finds the one certificate left.
        ASSERT_EQ(open_fresh(), 0u);
        EXPECT_EQ(cdf().m_entries.size(), 1u);
    }
}

TEST_F(Pkcs15Objects, AuthenticationDirectoryRewritesItsEntries) {
    Pkcs15Layout l = small();
    l.pins = {{1, {0x01}, "PIN 1", "1234", {}, 3}, {2, {0x02}, "PIN 2", "5678", {}, 3}};
    l.directory_fill = Bytes(10, 0xFF);
    personalise(l);
    const Bytes before = find(cardsim::kFidAodf)->content;
    ASSERT_EQ(open_fresh(), 0u);
    CPKCS15Objects* aodf = card().find_directory(kDirAuthObjects);
    ASSERT_NE(aodf, nullptr);
    ASSERT_EQ(aodf->m_entries.size(), 2u);
    EXPECT_EQ(bytes(aodf->m_entries[1]->m_iD), Bytes{0x02});
    EXPECT_EQ(bytes(aodf->m_entries[1]->m_cardObject->m_path), (Bytes{0x3F, 0x00, 0x50, 0x15}));
    find(cardsim::kFidAodf)->content.assign(before.size(), 0xAA);
    ASSERT_EQ(aodf->Write(), 0u) << VeskGetErrorDesc();
    // The entries again, the bytes behind them untouched.
    Pkcs15Layout pins_only;
    pins_only.pins = l.pins;
    Bytes expected = cardsim::pkcs15_aodf(pins_only);
    expected.resize(before.size(), 0xAA);
    EXPECT_EQ(to_hex(find(cardsim::kFidAodf)->content), to_hex(expected));
    CPKCS15Object* e = nullptr;
    EXPECT_EQ(aodf->Create(kRolePin, buf({3}), &e), E_NOT_SUPPORTED);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Can't create new P#15 auth objects"), std::string::npos);
}

TEST_F(Pkcs15Objects, CertificatePlacedInUnusedSpaceIsFoundByTheNextOpen) {
    Pkcs15Layout l = small();
    // Room in the CDF for one more entry.
    l.directory_fill = Bytes(64, 0xFF);
    personalise(l);
    // 512 free bytes in file 4340.
    ef(0x4340, Bytes(512, 0xFF));
    ef(0x5033, cat({tlv(0x30, tlv(0x30, cat({tlv(0x04, {0x43, 0x40}), hex("02 01 00 80 02 02 00")})))}));
    ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
    ASSERT_NE(card().m_unusedSpace, nullptr);
    CPKCS15Object* e = nullptr;
    ASSERT_EQ(cdf().Create(kRoleCaCertificate, buf({0x44}), &e), 0u);
    ASSERT_EQ(e->m_cardObject->SetData(buf(ca_cert())), 0u);
    ASSERT_EQ(e->m_cardObject->Write(), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(e->m_cardObject->m_path), (Bytes{0x43, 0x40}));
    EXPECT_EQ(e->m_cardObject->m_length, ca_cert().size());
    ASSERT_EQ(cdf().Write(), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().m_unusedSpace->Write(), 0u);
    const Bytes& file = find(0x4340)->content;
    EXPECT_TRUE(std::equal(ca_cert().begin(), ca_cert().end(), file.begin()));

    ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(cdf().m_entries.size(), 3u);
    CCardObject* placed = card().find_card_object_by_id(kRoleCaCertificate, buf({0x44}));
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(cdf().m_entries[2]->m_label, "CACERT");
    EXPECT_EQ(placed->m_indexLengthPresent, 1);
    EXPECT_EQ(placed->m_length, ca_cert().size());
    Buffer der;
    ASSERT_EQ(placed->GetData(&der, nullptr), 0u) << VeskGetErrorDesc();
    EXPECT_NE(openssl_subject(der).find("CN = Placed CA"), std::string::npos);
    // The stretch it took is no longer free.
    std::uint16_t index = 0;
    Buffer path;
    ASSERT_EQ(card().m_unusedSpace->FindUnusedSpace(&path, 8, &index, 1), 0u);
    EXPECT_EQ(index, ca_cert().size());
}

TEST_F(Pkcs15Objects, UrlReferencesCannotBeReadWrittenOrDeleted) {
    personalise(small());
    ASSERT_EQ(open_fresh(), 0u);
    CCardObject* url = card().add_direct_object(buf({0x09}), kRoleCertificate);
    EXPECT_EQ(url->m_location, kLocationUrl);
    EXPECT_EQ(url->Delete(), E_NOT_SUPPORTED);
    EXPECT_EQ(url->m_deleted, 0);
    EXPECT_EQ(url->Update(1), E_NOT_SUPPORTED);
    EXPECT_EQ(url->Write(), E_NOT_SUPPORTED);
    // A certificate object made without a path but given URL kind.
    CCardCertObject as_url(buf({0x09}), kRoleCertificate, nullptr, kLocationUrl, &card());
    Buffer out;
    EXPECT_EQ(as_url.GetData(&out, nullptr), E_CARD_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Type of cardobject is not of PATH type"), std::string::npos);
}

TEST_F(Pkcs15Objects, CaCertificateIsPreparedFromTheCredentials) {
    Pkcs15Layout l = small();
    personalise(l);
    ASSERT_EQ(open_fresh(), 0u);
    CCardObject* o = reinterpret_cast<CCardObject*>(1);
    // No "ca" credential: nothing to do.
    EXPECT_EQ(card().prepare_ca_certificate(&o), 0u);
    EXPECT_EQ(o, nullptr);

    sComMember<ICertCertificate> cert;
    Buffer der = buf(ca_cert());
    ASSERT_EQ(VeskLoadCertificate(&der, cert.put()), 0u);
    ASSERT_EQ(card().add_credential("ca", kCredCertificate, cert.get(), nullptr), 0u);
    ASSERT_EQ(card().prepare_ca_certificate(&o), 0u) << VeskGetErrorDesc();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->m_role, kRoleCaCertificate);
    EXPECT_EQ(bytes(o->m_iD), Bytes{0x44});
    EXPECT_EQ(bytes(o->m_data), ca_cert());
    EXPECT_EQ(o->m_parent->m_label, "CACERT");
    EXPECT_EQ(cdf().m_entries.back().get(), o->m_parent);

    // A card without any certificates directory.
    Pkcs15Layout no_certs;
    no_certs.last_update.clear();
    no_certs.pins = {{1, {0x01}, "PIN", "1234", {}, 3}};
    personalise(no_certs);
    ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().add_credential("ca", kCredCertificate, cert.get(), nullptr), 0u);
    EXPECT_EQ(card().prepare_ca_certificate(&o), 102u);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Failed to found any certificates in ODF"), std::string::npos);
}

} // namespace
} // namespace vesk::pkcs15_test
