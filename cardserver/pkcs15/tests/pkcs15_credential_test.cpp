// The card's credentials over the simulator's MyEID card: the names the
// PKCS#15 objects get, private keys only once their PIN is verified, the
// lookups and the enumeration over a snapshot, the identity getters.
#include "cardserver/pkcs15/tests/pkcs15_myeid_fixture.h"
#include "core/cert/x509obj/certificate.h"

namespace vesk::pkcs15_test {
namespace {

class Pkcs15Credentials : public Pkcs15MyEidFixture {
protected:
    // Every (name, type) of the card's list, in order.
    std::vector<std::pair<std::string, std::uint32_t>> listed() {
        std::vector<std::pair<std::string, std::uint32_t>> out;
        IBase* it = nullptr;
        for (;;) {
            char* name = nullptr;
            std::uint32_t type = 0;
            const std::uint32_t rc = card().list_objects(&it, &name, type);
            if (rc == kIteratorEnd) break;
            EXPECT_EQ(rc, 0u);
            if (rc) break;
            out.emplace_back(name, type);
            VeskStringFree(name);
        }
        if (it) it->release();
        return out;
    }
};

using Listed = std::vector<std::pair<std::string, std::uint32_t>>;

TEST_F(Pkcs15Credentials, TheStandardCardGetsItsNamesAndKeysJoinWithTheirPin) {
    open();
    Ref<ISecCredentials> creds;
    ASSERT_EQ(card().identify(creds.put()), 0u) << VeskGetErrorDesc();
    // Two CA certificates, the second a valid one: "ca2".
    EXPECT_EQ(listed(), (Listed{{"auth", 3}, {"sign", 3}, {"ca", 3}, {"ca2", 3}}));
    char* id = nullptr;
    ASSERT_EQ(creds->get_id(&id), 0u);
    EXPECT_NE(std::string(id).find("Test User auth"), std::string::npos) << id;
    VeskStringFree(id);

    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    EXPECT_TRUE(credential<IAlgPrivateKey>("auth", 2));
    EXPECT_FALSE(credential<IAlgPrivateKey>("sign", 2)) << "PIN 2 is not verified";
    // The credentials object finds the card's entries through its provider.
    Ref<IBase> object;
    ASSERT_EQ(creds->lookup("auth", 3, object.put()), 0u) << VeskGetErrorDesc();
    Ref<ICertCertificate> cert;
    ASSERT_EQ(object->query_interface(ICertCertificate::iid, cert.put_void()), 0u);
    Buffer der;
    ASSERT_EQ(cert->encode(der), 0u);
    EXPECT_EQ(Bytes(der.begin(), der.end()), layout_.certs[0].der);
    EXPECT_EQ(card().lookup("Auth", 3, object.put()), E_NOT_FOUND);
    // "card" in any case, type 7 only: the card itself.
    ASSERT_EQ(card().lookup("CARD", 7, object.put()), 0u);
    Ref<IBase> self;
    ASSERT_EQ(profile_->query_interface(IBase::iid, self.put_void()), 0u);
    EXPECT_EQ(object.get(), self.get());
    EXPECT_EQ(card().lookup("card", 3, object.put()), E_NOT_FOUND);
    ASSERT_EQ(card().verify_pin(kPin2, 2), 0u) << VeskGetErrorDesc();
    EXPECT_TRUE(credential<IAlgPrivateKey>("sign", 2));
    // A second identify hands out the same object.
    Ref<ISecCredentials> again;
    ASSERT_EQ(card().identify(again.put()), 0u);
    EXPECT_EQ(again.get(), creds.get());
    EXPECT_EQ(card().unregister_object("auth", 3), E_NOT_SUPPORTED);
}

TEST_F(Pkcs15Credentials, AVerifiedPinBeforeIdentifyGivesKeysAndTheKeyContainer) {
    open();
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    Ref<ISecCredentials> creds;
    ASSERT_EQ(card().identify(creds.put()), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(listed(), (Listed{{"auth", 3}, {"sign", 3}, {"ca", 3}, {"ca2", 3}, {"auth", 2}, {"cipher_keys", 8}}));
}

TEST_F(Pkcs15Credentials, ASignatureKeyGuardedByPin1JoinsWithIt) {
    model_ = cardsim::make_myeid_model(cardsim::model_options(1024));
    cardsim::Pkcs15Layout l = myeid_layout(*model_);
    l.keys[1].auth_id = {0x01};
    l.pins.pop_back();
    open(l);
    Ref<ISecCredentials> creds;
    ASSERT_EQ(card().identify(creds.put()), 0u) << VeskGetErrorDesc();
    EXPECT_FALSE(credential<IAlgPrivateKey>("sign", 2));
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    Ref<IAlgPrivateKey> sign = credential<IAlgPrivateKey>("sign", 2);
    ASSERT_TRUE(sign);
    // Guarded by PIN 1: its state, not the signature PIN's, lets it work.
    Ref<ISecCredentialExternalAuth> ext;
    ASSERT_EQ(sign->query_interface(ISecCredentialExternalAuth::iid, ext.put_void()), 0u);
    std::uint32_t flag = 0;
    ASSERT_EQ(ext->query("auth", 0, flag), 0u);
    EXPECT_EQ(flag, 0u);
}

// The MyEID driver finds a card unpersonalised (life cycle 2) when the
// first byte of 5015/433F is 00 or FF: its credentials are "Anonymous" with
// the card's public keys; keys join with their PIN as on a personalised
// card, also when the PIN was verified before the first identify.
TEST_F(Pkcs15Credentials, AnUnpersonalisedCardIsAnonymousWithItsPublicKeys) {
    // The keys of the layout's certificates, as our certificate objects read them.
    auto certificate_key = [&](const char* label) {
        Bytes out;
        for (const auto& c : layout_.certs) {
            if (c.label != label) continue;
            Ref<ICertCertificate> cert;
            Ref<IAlgPublicKey> key;
            Buffer der = cardsim::buffer(c.der), data;
            EXPECT_EQ(VeskLoadCertificate(&der, cert.put()), 0u) << VeskGetErrorDesc();
            if (cert && cert->get_public_key(key.put()) == 0 && key->get_data(data) == 0) out.assign(data.begin(), data.end());
        }
        EXPECT_FALSE(out.empty()) << label;
        return out;
    };
    auto key_data = [](IAlgPublicKey* key) {
        Buffer data;
        EXPECT_EQ(key ? key->get_data(data) : 1u, 0u) << VeskGetErrorDesc();
        return Bytes(data.begin(), data.end());
    };
    const struct {
        std::uint8_t first_byte;
        bool verify_first;
        std::uint32_t life_cycle;
    } cases[] = {{0x00, false, 2}, {0xFF, true, 2}, {0x30, false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.first_byte));
        model_ = cardsim::make_myeid_model(cardsim::model_options(1024));
        layout_ = myeid_layout(*model_);
        cardsim::pkcs15_write_files(model_->files(), df5015(), layout_);
        model_->files().add_ef(df5015(), 0x433F, {c.first_byte, 0x01, 0x02, 0x03});
        attach_driver();
        std::uint32_t state = 0;
        ASSERT_EQ(card().get_card_life_cycle(state), 0u);
        ASSERT_EQ(state, c.life_cycle);
        if (c.verify_first) {
            ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
        }
        Ref<ISecCredentials> creds;
        ASSERT_EQ(card().identify(creds.put()), 0u) << VeskGetErrorDesc();
        char* id = nullptr;
        ASSERT_EQ(creds->get_id(&id), 0u);
        const std::string principal = id;
        VeskStringFree(id);
        if (c.life_cycle == 3) {
            EXPECT_NE(principal.find("Test User auth"), std::string::npos) << principal;
            EXPECT_EQ(listed(), (Listed{{"auth", 3}, {"sign", 3}, {"ca", 3}, {"ca2", 3}}));
            continue;
        }
        EXPECT_EQ(principal, "Anonymous");
        if (c.verify_first) {
            EXPECT_EQ(listed(), (Listed{{"auth", 1}, {"sign", 1}, {"auth", 2}, {"cipher_keys", 8}}));
        } else {
            EXPECT_EQ(listed(), (Listed{{"auth", 1}, {"sign", 1}}));
            ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
        }
        EXPECT_EQ(key_data(credential<IAlgPublicKey>("auth", 1).get()), certificate_key("auth cert"));
        EXPECT_EQ(key_data(credential<IAlgPublicKey>("sign", 1).get()), certificate_key("sign cert"));
        // The private key's public half is the card's public key of its name.
        Ref<IAlgPrivateKey> auth = credential<IAlgPrivateKey>("auth", 2);
        ASSERT_TRUE(auth);
        Ref<IAlgPublicKey> pub;
        ASSERT_EQ(auth->get_public_key(pub.put()), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(key_data(pub.get()), certificate_key("auth cert"));
    }
}

TEST_F(Pkcs15Credentials, TheEnumerationWalksASnapshot) {
    open();
    Ref<ISecCredentials> creds;
    ASSERT_EQ(card().identify(creds.put()), 0u) << VeskGetErrorDesc();
    IBase* it = nullptr;
    char* name = nullptr;
    std::uint32_t type = 0;
    ASSERT_EQ(card().list_objects(&it, &name, type), 0u);
    EXPECT_STREQ(name, "auth");
    VeskStringFree(name);
    // Entries added during the walk are not in it.
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    int rest = 0;
    while (card().list_objects(&it, &name, type) == 0) {
        ++rest;
        VeskStringFree(name);
    }
    EXPECT_EQ(rest, 3);
    EXPECT_EQ(card().list_objects(&it, &name, type), kIteratorEnd);
    it->release();
}

// Certificates of the certificates directory that share the CA's iD are
// further certificates: numbered CAs in general, numbered authentication
// certificates from 2 on for the "NIDEL" manufacturer.
TEST_F(Pkcs15Credentials, FurtherCertificatesAreNamedByTheManufacturersScheme) {
    const struct {
        const char* manufacturer;
        const char* serial;
        Listed names;
    } cases[] = {
        {"NIDEL", "0012345601", {{"auth", 3}, {"sign", 3}, {"ca", 3}, {"auth2", 3}, {"auth3", 3}}},
        {"Qorvel test", "0012345602", {{"auth", 3}, {"sign", 3}, {"ca", 3}, {"ca2", 3}, {"ca3", 3}}},
    };
    for (const auto& c : cases) {
        model_ = cardsim::make_myeid_model(cardsim::model_options(1024));
        cardsim::Pkcs15Layout l = myeid_layout(*model_);
        l.manufacturer = c.manufacturer;
        l.serial_hex = c.serial;
        const Bytes further = l.certs[3].der;
        l.certs.pop_back();
        l.certs.push_back({{0x51}, "further 1", false, cardsim::Pkcs15CertDir::certificates, {0x43, 0x35}, further, {}, {}});
        l.certs.push_back({{0x51}, "further 2", false, cardsim::Pkcs15CertDir::certificates, {0x43, 0x36}, further, {}, {}});
        open(l);
        Ref<ISecCredentials> creds;
        ASSERT_EQ(card().identify(creds.put()), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(listed(), c.names) << c.manufacturer;
    }
}

TEST_F(Pkcs15Credentials, TheIdentityGetters) {
    open();
    LibString reader, name;
    ASSERT_EQ(card().get_in_reader(reader.put()), 0u);
    EXPECT_STREQ(reader.c_str(), "Sim Reader 0");
    ASSERT_EQ(card().get_card_name(name.put()), 0u);
    EXPECT_STREQ(name.c_str(), "Aventra MyEID");
    std::uint32_t present = 0;
    ASSERT_EQ(card().present(present), 0u);
    EXPECT_EQ(present, 1u);
}

} // namespace
} // namespace vesk::pkcs15_test
