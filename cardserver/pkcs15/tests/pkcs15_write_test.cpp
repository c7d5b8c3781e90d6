// Adding, deleting and writing objects over the simulator's file test
// device, whose write properties and life cycle the test sets: the names
// and types the credentials take, the reader events 3 and 4 through a card
// server, the incremental write of a personalised card (certificates into
// unused space with their directory entries, deleted ones out, symmetric key
// files) and the issuing write with write properties 0, 1 and 3. What lands
// on the card is read back from the model's files and judged by openssl.
#include <algorithm>

#include "cardserver/pkcs15/tests/pkcs15_card_fixture.h"
#include "cardserver/pkcs15/tests/pkcs15_events.h"
#include "cardserver/pkcs15/tests/pkcs15_myeid_fixture.h"
#include "cardserver/pkcs15/unused_space.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/registry.h"

namespace vesk::pkcs15_test {
namespace {

// Keys and certificates made once per program.
struct TestPki {
    std::unique_ptr<cardsim::RsaKeySlot> user = cardsim::RsaKeySlot::generate(1024);
    std::unique_ptr<cardsim::RsaKeySlot> ca = cardsim::RsaKeySlot::generate(1024);
    Bytes factory = cardsim::issue_certificate(*user, "Factory auth", ca.get(), "Write CA", false, 100);
    Bytes auth = cardsim::issue_certificate(*user, "Written auth", ca.get(), "Write CA", false, 101);
    Bytes auth2 = cardsim::issue_certificate(*user, "Written auth 2", ca.get(), "Write CA", false, 102);
    Bytes sign = cardsim::issue_certificate(*user, "Written sign", ca.get(), "Write CA", false, 103);
    Bytes ca_cert = cardsim::issue_certificate(*ca, "Write CA", nullptr, {}, true, 1);
};
const TestPki& pki() {
    static const TestPki p;
    return p;
}

Ref<ICertCertificate> certificate(const Bytes& der) {
    Ref<ICertCertificate> c;
    const Buffer b = buf(der);
    EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u) << VeskGetErrorDesc();
    return c;
}

std::string error_text() { return VeskGetErrorDesc(); }

class Pkcs15Write : public Pkcs15OpenFixture {
protected:
    void SetUp() override {
        Pkcs15OpenFixture::SetUp();
        load_algorithm_plugin();
    }
    // PINs of four characters stored as they are (the generic model
    // compares them byte for byte), the authentication key and optionally
    // the signature key, the factory authentication certificate in its own
    // 1024-byte file, directories with room, 2048 free bytes in file 4340.
    cardsim::Pkcs15Layout layout(bool sign_key) {
        cardsim::Pkcs15Layout l;
        l.pins = {{1, {0x01}, "PIN 1", "1234", "", 3}, {2, {0x02}, "PIN 2", "5678", "", 3}};
        for (auto& p : l.pins) {
            p.stored_length = 4;
            p.pad = -1;
        }
        l.keys = {{{0x45}, "auth key", {cardsim::kUsageDecrypt, cardsim::kUsageSign}, {0x01}, false, 1, {0x4B, 0x01},
                   1024, 1}};
        if (sign_key)
            l.keys.push_back({{0x46}, "sign key", {cardsim::kUsageNonRepudiation}, {0x02}, false, 2, {0x4B, 0x02}, 1024, 2});
        Bytes file = pki().factory;
        file.resize(1024, 0x00);
        l.certs = {{{0x45}, "auth cert", false, cardsim::Pkcs15CertDir::certificates, {0x43, 0x31}, pki().factory, file, {}}};
        l.directory_fill = Bytes(700, 0x00);
        l.free_areas = {{0x4340, 0, 2048, 2048, 0x00}};
        return l;
    }
    // The card opened by a profile that tells the test's card server, with
    // PIN 1 verified and the credentials made; the log is empty afterwards.
    void open_card(const cardsim::Pkcs15Layout& l, bool identify = true) {
        personalise(l);
        reopen(identify);
    }
    void reopen(bool identify = true) {
        ASSERT_EQ(device_->select_aid_cmd(buf(kAid)), 0u);
        ICardCardProfile* p = nullptr;
        ASSERT_EQ(CreatePkcs15Profile(events_.server(), &p), 0u);
        profile_.attach(p);
        ASSERT_EQ(profile_->open(reader_.get(), device_.get()), 0u) << error_text();
        ASSERT_EQ(card().verify_pin("1234", 1), 0u) << error_text();
        if (identify) {
            Ref<ISecCredentials> creds;
            ASSERT_EQ(card().identify(creds.put()), 0u) << error_text();
        }
        model_->log().clear();
    }
    std::vector<std::string> names(std::int32_t type) {
        std::vector<std::string> out;
        for (const auto& c : card().m_credentials)
            if (c.type == type) out.push_back(c.name);
        return out;
    }
    Pkcs15CredentialObject* credential(const std::string& name, std::int32_t type) {
        for (auto& c : card().m_credentials)
            if (c.name == name && c.type == type) return &c;
        return nullptr;
    }
    std::string reader_name() {
        LibString n;
        EXPECT_EQ(reader_->name(n.put()), 0u);
        return n.c_str();
    }
    std::string event(int code) { return "reader_event " + reader_name() + " " + std::to_string(code); }
    // The DER certificate at the start of a file area, cut to its length.
    Bytes der_at(std::uint16_t fid, std::size_t index) {
        cardsim::FileNode* f = find(fid);
        if (!f || f->content.size() < index + 4) return {};
        std::uint32_t n = 0;
        if (certificate_length(std::span(f->content).subspan(index), &n) || n == 0 || index + n > f->content.size())
            return {};
        return Bytes(f->content.begin() + std::ptrdiff_t(index), f->content.begin() + std::ptrdiff_t(index + n));
    }
    std::string openssl_subject_of(const Bytes& der) {
        return openssl_on(der, "x509 -inform DER -noout -subject -nameopt oneline -in {}");
    }

    CardServerEvents events_;
};

TEST_F(Pkcs15Write, CreateObjectGivesEmptyObjectsOfTheTwoTypes) {
    open_card(layout(false));
    Ref<IBase> o;
    ASSERT_EQ(card().create_object(3, o.put()), 0u) << error_text();
    Ref<ICertCertificate> cert;
    EXPECT_EQ(o->query_interface(ICertCertificate::iid, cert.put_void()), 0u);
    o.reset();
    ASSERT_EQ(card().create_object(14, o.put()), 0u) << error_text();
    Ref<ISecDataObject> data;
    EXPECT_EQ(o->query_interface(ISecDataObject::iid, data.put_void()), 0u);
    for (std::uint32_t type : {0u, 1u, 2u, 7u}) {
        Ref<IBase> none;
        EXPECT_EQ(card().create_object(type, none.put()), E_NOT_SUPPORTED) << type;
        EXPECT_NE(error_text().find("Unknown type of credential object"), std::string::npos);
        EXPECT_FALSE(none);
    }
    EXPECT_EQ(model_->log().entries().size(), 0u);
}

TEST_F(Pkcs15Write, AddedCertificatesTakeTheNextFreeNameAndAreAnnounced) {
    open_card(layout(false));
    // Identification's placeholder for a key without a certificate.
    ASSERT_EQ(card().add_credential("sign", 1, nullptr, nullptr), 0u);
    ASSERT_EQ(card().add_object("auth", 3, certificate(pki().auth2).get()), 0u) << error_text();
    ASSERT_EQ(card().add_object("auth", 3, certificate(pki().auth).get()), 0u) << error_text();
    ASSERT_EQ(card().add_object("sign", 3, certificate(pki().sign).get()), 0u) << error_text();
    const std::string long_name(40, 'x');
    ASSERT_EQ(card().add_object(long_name.c_str(), 3, certificate(pki().ca_cert).get()), 0u);
    ASSERT_EQ(card().add_object(long_name.c_str(), 3, certificate(pki().ca_cert).get()), 0u);
    EXPECT_EQ(names(3), (std::vector<std::string>{"auth", "auth2", "auth3", "sign", long_name, long_name + "2"}));
    EXPECT_TRUE(names(1).empty()) << "the placeholder is gone";
    EXPECT_TRUE(credential("auth3", 3)->pending);
    EXPECT_FALSE(credential("auth", 3)->pending);
    // Clients see an added certificate at once.
    Ref<IBase> found;
    ASSERT_EQ(card().lookup("auth3", 3, found.put()), 0u);
    Ref<ICertCertificate> cert;
    ASSERT_EQ(found->query_interface(ICertCertificate::iid, cert.put_void()), 0u);
    Buffer der;
    ASSERT_EQ(cert->encode(der), 0u);
    EXPECT_EQ(bytes(der), pki().auth);
    EXPECT_EQ(events_.wait_for(5), std::vector<std::string>(5, event(3)));
    EXPECT_EQ(model_->log().entries().size(), 0u) << "nothing reaches the card before write";
}

TEST_F(Pkcs15Write, DataObjectsAndSymmetricKeysReplaceTheirNamesakes) {
    open_card(layout(false));
    Ref<IBase> first, second;
    ASSERT_EQ(card().create_object(14, first.put()), 0u);
    ASSERT_EQ(card().create_object(14, second.put()), 0u);
    ASSERT_EQ(card().add_object("data", 14, first.get()), 0u);
    ASSERT_EQ(card().add_object("data", 14, second.get()), 0u);
    EXPECT_EQ(names(14), std::vector<std::string>{"data"});
    EXPECT_EQ(credential("data", 14)->object.get(), second.get());
    EXPECT_EQ(card().add_object("key", 2, first.get()), E_NOT_SUPPORTED);
    EXPECT_NE(error_text().find("Unknown type of credential object"), std::string::npos);
    EXPECT_EQ(card().delete_object("data", 14), E_NOT_SUPPORTED);
    EXPECT_EQ(names(14), std::vector<std::string>{"data"});
    EXPECT_TRUE(events_.all_so_far().empty());
    EXPECT_EQ(model_->log().entries().size(), 0u);
}

TEST_F(Pkcs15Write, DeletingACertificateMatchesItsNameWithoutCase) {
    open_card(layout(false));
    // No match: nothing happens, nobody is told.
    EXPECT_EQ(card().delete_object("sign", 3), 0u);
    EXPECT_TRUE(events_.all_so_far().empty());
    // One added and not yet written has nothing to delete on the card.
    ASSERT_EQ(card().add_object("ca", 3, certificate(pki().ca_cert).get()), 0u);
    EXPECT_EQ(card().delete_object("CA", 3), E_NOT_SUPPORTED);
    EXPECT_NE(error_text().find("Can't delete this object"), std::string::npos) << error_text();

    CCardObject* auth = credential("auth", 3)->card_object;
    ASSERT_NE(auth, nullptr);
    ASSERT_EQ(card().delete_object("AUTH", 3), 0u) << error_text();
    EXPECT_TRUE(credential("auth", 3)->deleted);
    EXPECT_EQ(auth->m_deleted, 1);
    EXPECT_EQ(events_.wait_for(2), (std::vector<std::string>{event(3), event(4)}));
    // A second delete finds nothing left to give back.
    ASSERT_EQ(card().delete_object("auth", 3), 0u);
    EXPECT_EQ(events_.all_so_far(), (std::vector<std::string>{event(3), event(4)}));
    EXPECT_EQ(model_->log().entries().size(), 0u);
}

TEST_F(Pkcs15Write, WriteChecksThePinFirst) {
    open_card(layout(false));
    // Nothing pending: the PIN is presented and nothing else is written.
    ASSERT_EQ(card().write(), 0u) << error_text();
    EXPECT_EQ(sent(0x20).size(), 1u);
    EXPECT_TRUE(sent(0xD6).empty());
    model_->log().clear();

    ASSERT_EQ(card().add_object("auth", 3, certificate(pki().auth).get()), 0u);
    card().forget_pin(1);
    EXPECT_EQ(card().write(), E_CARD_AUTH_PIN_NEEDED);
    EXPECT_NE(error_text().find("PIN needed to write"), std::string::npos) << error_text();
    EXPECT_EQ(model_->log().entries().size(), 0u);

    // A PIN the card no longer takes: needed again, and nothing written.
    ASSERT_EQ(card().submit_pin(1, "4321"), 0u);
    EXPECT_NE(card().write(), 0u);
    EXPECT_EQ(card().m_pin1.needed, 1u);
    EXPECT_TRUE(sent(0xD6).empty());
    EXPECT_EQ(card().write(), E_CARD_AUTH_PIN_NEEDED);
    EXPECT_TRUE(credential("auth2", 3)->pending);
}

TEST_F(Pkcs15Write, PendingCertificatesNeedTheirKeyAndAKnownName) {
    const struct {
        const char* name;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {"sign", E_CORRUPT_DATA, "The card does not contain any data, or the data is invalid/corrupted"},
        {"other", E_NOT_SUPPORTED, "write"},
    };
    for (const auto& c : cases) {
        open_card(layout(false));
        ASSERT_EQ(card().add_object(c.name, 3, certificate(pki().sign).get()), 0u);
        EXPECT_EQ(card().write(), c.rc) << c.name;
        EXPECT_NE(error_text().find(c.text), std::string::npos) << error_text();
        EXPECT_TRUE(sent(0xD6).empty()) << c.name;
        EXPECT_TRUE(credential(c.name, 3)->pending) << c.name;
    }
    // An object that is no certificate.
    open_card(layout(false));
    Ref<IBase> data;
    ASSERT_EQ(card().create_object(14, data.put()), 0u);
    ASSERT_EQ(card().add_object("auth", 3, data.get()), 0u);
    EXPECT_EQ(card().write(), E_CORRUPT_DATA);
    EXPECT_TRUE(sent(0xD6).empty());
}

// The incremental write: a further authentication certificate beside its
// key's iD and a CA certificate, each in unused space with an entry in the
// certificates directory, the unused space and TokenInfo rewritten; the
// next open finds them where the write put them.
TEST_F(Pkcs15Write, CertificatesGoIntoUnusedSpaceAndTheNextOpenFindsThem) {
    open_card(layout(false));
    const Bytes token_before = find(cardsim::kFidTokenInfo)->content;
    ASSERT_EQ(card().add_object("auth", 3, certificate(pki().auth).get()), 0u);
    ASSERT_EQ(card().add_object("ca", 3, certificate(pki().ca_cert).get()), 0u);
    ASSERT_EQ(card().write(), 0u) << error_text();
    EXPECT_TRUE(std::none_of(card().m_credentials.begin(), card().m_credentials.end(),
                             [](const Pkcs15CredentialObject& c) { return c.pending; }));
    ASSERT_NE(credential("auth2", 3), nullptr);
    CCardObject* written = credential("auth2", 3)->card_object;
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->m_role, kRoleAuthCertificate);
    EXPECT_EQ(bytes(written->m_iD), (Bytes{0x45}));
    // Without a CA certificate or CA directories the CA lands in the last
    // certificates directory as a plain certificate with iD 44.
    CCardObject* ca = credential("ca", 3)->card_object;
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(ca->m_role, kRoleCertificate);
    EXPECT_EQ(bytes(ca->m_iD), (Bytes{0x44}));
    // Both in file 4340, one after the other.
    EXPECT_EQ(der_at(0x4340, 0), pki().auth);
    EXPECT_EQ(der_at(0x4340, pki().auth.size()), pki().ca_cert);
    EXPECT_NE(openssl_subject_of(der_at(0x4340, pki().auth.size())).find("CN = Write CA"), std::string::npos);
    EXPECT_NE(find(cardsim::kFidTokenInfo)->content, token_before) << "lastUpdate";
    EXPECT_EQ(events_.wait_for(2), std::vector<std::string>(2, event(3)));

    reopen();
    std::uint16_t index = 0;
    Buffer path;
    ASSERT_EQ(card().m_unusedSpace->FindUnusedSpace(&path, 16, &index, 1), 0u);
    EXPECT_EQ(index, pki().auth.size() + pki().ca_cert.size()) << "the used stretch is recorded";
    std::vector<Bytes> found;
    for (std::int32_t role : {kRoleAuthCertificate, kRoleCaCertificate, kRoleCertificate})
        for (auto& o : card().m_cardObjects) {
            if (o->m_role != role) continue;
            Buffer der;
            ASSERT_EQ(o->GetData(&der, nullptr), 0u) << error_text();
            found.push_back(bytes(der));
        }
    EXPECT_NE(std::find(found.begin(), found.end(), pki().auth), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), pki().ca_cert), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), pki().factory), found.end());

    // Deleted and written: out of the directory, its stretch free again.
    ASSERT_EQ(card().delete_object("auth2", 3), 0u) << error_text();
    ASSERT_EQ(card().write(), 0u) << error_text();
    EXPECT_EQ(credential("auth2", 3), nullptr);
    reopen();
    for (auto& o : card().m_cardObjects) {
        if (o->m_location != kLocationPath || o->m_path.empty() || o->m_role == kRolePin) continue;
        if (o->m_role != kRoleAuthCertificate && o->m_role != kRoleCertificate && o->m_role != kRoleCaCertificate)
            continue;
        Buffer der;
        ASSERT_EQ(o->GetData(&der, nullptr), 0u) << error_text();
        EXPECT_NE(bytes(der), pki().auth) << "the deleted certificate is still listed";
    }
    ASSERT_EQ(card().m_unusedSpace->FindUnusedSpace(&path, std::uint16_t(pki().auth.size()), &index, 1), 0u);
    EXPECT_EQ(index, 0u) << "the deleted certificate's stretch is free";
}

TEST_F(Pkcs15Write, SymmetricKeysFillTheirFilesAndTheRestIsErased) {
    cardsim::Pkcs15Layout l = layout(false);
    personalise(l);
    cardsim::nadrix_write_files(model_->files(), *pki().ca);
    model_->add_aid(Bytes(std::begin(cardsim::kNadrixAid), std::end(cardsim::kNadrixAid)), {0x6F, 0x00});
    for (auto& df : model_->files().mf().children)
        if (df->fid == cardsim::kFidNadrixDf)
            for (auto& f : df->children)
                if (f->fid >= 0x6F10) f->content.assign(f->content.size(), 0xEE);
    reopen();
    Ref<IAlgCipher> aes;
    ASSERT_EQ(alg_from_name("aes-128-cbc", AlgType::symmetric, aes), 0u) << error_text();
    const Bytes v1(16, 0x11), v2(16, 0x22);
    Ref<IAlgCipherKey> k1, k2;
    ASSERT_EQ(aes->create_key("k1", buf(v1), k1.put()), 0u) << error_text();
    ASSERT_EQ(aes->create_key("k2", buf(v2), k2.put()), 0u) << error_text();
    ASSERT_EQ(card().add_object("first", 0, k1.get()), 0u);
    ASSERT_EQ(card().add_object("second", 0, k2.get()), 0u);
    ASSERT_EQ(card().write(), 0u) << error_text();
    auto key_file = [&](std::uint16_t fid) {
        for (auto& df : model_->files().mf().children)
            if (df->fid == cardsim::kFidNadrixDf)
                for (auto& f : df->children)
                    if (f->fid == fid) return f->content;
        return Bytes{};
    };
    // The first 16 bytes of a key file.
    auto key_at = [&](std::uint16_t fid) {
        Bytes b = key_file(fid);
        b.resize(16);
        return b;
    };
    EXPECT_EQ(key_at(0x6F10), v1);
    EXPECT_EQ(key_at(0x6F11), v2);
    for (std::uint16_t fid = 0x6F12; fid <= 0x6F19; ++fid)
        EXPECT_EQ(key_file(fid), Bytes(cardsim::kNadrixKeyFileSize, 0x00)) << std::hex << fid;
    EXPECT_EQ(card().m_symmetricKeysChanged, 0);
    // Keys alone change no certificate: no TokenInfo rewrite, no event.
    EXPECT_TRUE(events_.all_so_far().empty());

    ASSERT_EQ(card().delete_object("first", 0), 0u);
    ASSERT_EQ(card().write(), 0u) << error_text();
    EXPECT_EQ(key_at(0x6F10), v2);
    EXPECT_EQ(key_file(0x6F11), Bytes(cardsim::kNadrixKeyFileSize, 0x00));
}

// The issuing write of a card that is not yet personalised (life cycle 2):
// where the authentication certificate goes depends on the device's write
// properties.
TEST_F(Pkcs15Write, TheIssuingWritePlacesTheAuthCertificateByTheWriteProperties) {
    const struct {
        std::int32_t properties;
        const char* what;
    } cases[] = {{0, "into unused space"}, {1, "its file recreated"}, {3, "rewritten in its file"}};
    for (const auto& c : cases) {
        device_->life_cycle = 2;
        device_->options = c.properties;
        cardsim::Pkcs15Layout l = layout(true);
        // The free end of the authentication certificate's file.
        l.free_areas = {{0x4331, 512, 512, 0, 0x00}};
        open_card(l, false);
        model_->add_pin(3, cardsim::Pin(std::string("\x0A\x1B\x2C"), 3));
        ASSERT_EQ(card().verify_pin("0A1B2C", 3), 0u) << error_text();
        model_->log().clear();
        ASSERT_EQ(card().add_object("auth", 3, certificate(pki().auth).get()), 0u);
        ASSERT_EQ(card().write(), 0u) << c.what << ": " << error_text();
        EXPECT_FALSE(credential("auth", 3)->pending) << c.what;
        EXPECT_EQ(card().m_lifeCycle, 0) << "asked again next time";
        const Bytes file = find(0x4331)->content;
        switch (c.properties) {
        case 0:
            EXPECT_EQ(der_at(0x4331, 512), pki().auth) << c.what;
            EXPECT_EQ(der_at(0x4331, 0), pki().factory) << c.what;
            EXPECT_TRUE(sent(0x20, 0x00).size() == 1) << "only PIN 1 is verified";
            break;
        case 1:
            EXPECT_EQ(file, pki().auth) << c.what;
            EXPECT_EQ(sent(0xE0).size(), 1u) << c.what;
            break;
        default:
            EXPECT_EQ(file.size(), 1024u) << c.what;
            EXPECT_EQ(der_at(0x4331, 0), pki().auth) << c.what;
            EXPECT_TRUE(sent(0xE0).empty()) << c.what;
            break;
        }
        // The administration key was presented when certificates have files of their own.
        const auto verifies = sent(0x20);
        const bool ik = std::any_of(verifies.begin(), verifies.end(), [](const Bytes& a) { return a[3] == 0x03; });
        EXPECT_EQ(ik, (c.properties & 1) != 0) << c.what;
        EXPECT_NE(openssl_subject_of(der_at(0x4331, c.properties == 0 ? 512 : 0)).find("Written auth"),
                  std::string::npos);
    }
}

// With the signature key's public key read at identification, the issuing
// write stores the authentication, signature and CA certificates; the CA,
// without a place of its own, gets a new entry with iD 44. The next open
// finds all three.
TEST_F(Pkcs15Write, TheIssuingWriteStoresAuthSignAndCaCertificates) {
    device_->life_cycle = 2;
    cardsim::Pkcs15Layout l = layout(true);
    l.free_areas = {{0x4331, 512, 512, 0, 0x00}, {0x4340, 0, 2048, 2048, 0x00}};
    open_card(l, false);
    card().m_publicKeysRead = 1;
    ASSERT_EQ(card().add_object("auth", 3, certificate(pki().auth).get()), 0u);
    ASSERT_EQ(card().add_object("sign", 3, certificate(pki().sign).get()), 0u);
    ASSERT_EQ(card().add_object("ca", 3, certificate(pki().ca_cert).get()), 0u);
    ASSERT_EQ(card().write(), 0u) << error_text();
    for (const char* name : {"auth", "sign", "ca"}) EXPECT_FALSE(credential(name, 3)->pending) << name;

    reopen(false);
    std::vector<Bytes> found;
    Buffer ca_id;
    for (auto& o : card().m_cardObjects) {
        if (o->m_role != kRoleAuthCertificate && o->m_role != kRoleSignCertificate && o->m_role != kRoleCaCertificate)
            continue;
        Buffer der;
        ASSERT_EQ(o->GetData(&der, nullptr), 0u) << error_text();
        found.push_back(bytes(der));
        if (bytes(der) == pki().ca_cert) ca_id = o->m_iD;
    }
    for (const Bytes* want : {&pki().auth, &pki().sign, &pki().ca_cert})
        EXPECT_NE(std::find(found.begin(), found.end(), *want), found.end()) << openssl_subject_of(*want);
    EXPECT_EQ(bytes(ca_id), (Bytes{0x44}));
}

TEST_F(Pkcs15Write, TheIssuingWriteRefusesWhatItCannotPlaceBeforeWritingAnything) {
    device_->life_cycle = 2;
    // A pending certificate without a place on an issued card.
    open_card(layout(true), false);
    ASSERT_EQ(card().add_object("auth", 3, certificate(pki().auth).get()), 0u);
    ASSERT_EQ(card().add_object("auth", 3, certificate(pki().auth2).get()), 0u);
    EXPECT_EQ(card().write(), E_NOT_SUPPORTED);
    EXPECT_NE(error_text().find("auth2"), std::string::npos) << error_text();
    EXPECT_TRUE(sent(0xD6).empty());
    EXPECT_TRUE(credential("auth", 3)->pending);
    EXPECT_TRUE(credential("auth2", 3)->pending);
    EXPECT_EQ(card().m_lifeCycle, 2);

    // No authentication certificate.
    open_card(layout(true), false);
    ASSERT_EQ(card().add_object("ca", 3, certificate(pki().ca_cert).get()), 0u);
    EXPECT_EQ(card().write(), E_CORRUPT_DATA);
    EXPECT_TRUE(sent(0xD6).empty());

}

} // namespace
} // namespace vesk::pkcs15_test
