// The card credential provider over card credentials whose certificates
// openssl made, each with the UPN otherNames of its subjectAltName.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/card/credentials/tests/cred_test_util.h"
#include "core/card/providers/card_credential_provider.h"
#include "core/card/providers/san_upn.h"

using namespace vesk;
using namespace vesk::cred_test;

namespace {

constexpr const char* kUpn = "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:";

class ProviderTest : public CredTest {
protected:
    void SetUp() override {
        CredTest::SetUp();
        logon_ = make_credentials("logon");
        card_ = make_credentials("card");
    }
    // A self-signed certificate made by openssl with the given
    // subjectAltName (none when empty).
    Ref<ICertCertificate> openssl_cert(const std::string& san) {
        const std::string leaf = "c" + std::to_string(serial_++);
        if (!std::filesystem::exists(dir_ / "k.pem")) { EXPECT_TRUE(openssl("genrsa -out k.pem 1024")); }
        std::string cmd = "req -x509 -new -key k.pem -subj /CN=" + leaf + " -days 30 -outform DER -out " + leaf + ".der";
        if (!san.empty()) cmd += " -addext \"subjectAltName=" + san + "\"";
        EXPECT_TRUE(openssl(cmd));
        return load(file(leaf + ".der"));
    }
    void card_cert(const char* name, const std::string& san) {
        ASSERT_EQ(card_->register_object(name, kCredCertificate, base_of(openssl_cert(san)).get()), 0u);
    }
    Ref<CardCredentialProvider> provider(bool with_card = true) {
        Ref<CardCredentialProvider> p;
        p.attach(new CardCredentialProvider(logon_.get(), with_card ? static_cast<IBase*>(card_.get()) : nullptr));
        return p;
    }
    Ref<ISecCredentials> logon_, card_;
};

TEST_F(ProviderTest, UpnIsReadWholeInAnyLengthFormAndEmptyOnesAreSkipped) {
    const std::string long_upn = std::string(190, 'u') + "@long.test"; // 200 bytes: a two-byte length
    const struct {
        const char* name;
        std::string san;
        std::string upn;
    } cases[] = {
        {"one UPN", std::string(kUpn) + "alice@example.test", "alice@example.test"},
        {"200-byte UPN", std::string(kUpn) + long_upn, long_upn},
        {"empty then another", std::string(kUpn) + "," + kUpn + "carol@example.test", "carol@example.test"},
        {"after other names", "DNS:host.test,email:x@y.test," + std::string(kUpn) + "dave@example.test",
         "dave@example.test"},
        {"first of two", std::string(kUpn) + "first@x.test," + kUpn + "second@x.test", "first@x.test"},
        {"not UTF8String", "otherName:1.3.6.1.4.1.311.20.2.3;IA5STRING:ia5@x.test", ""},
        {"another otherName type", "otherName:1.2.3.4;UTF8:other@x.test", ""},
        {"no UPN", "DNS:host.test", ""},
        {"no subjectAltName", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(certificate_upn(openssl_cert(c.san).get()), c.upn);
    }
}

TEST_F(ProviderTest, OtherNameValuesDecodeOnlyAsOneUtf8String) {
    const struct {
        Bytes value;
        bool ok;
        std::string upn;
    } cases[] = {
        {{0x0C, 0x03, 'a', '@', 'b'}, true, "a@b"},
        {{0x0C, 0x81, 0x03, 'a', '@', 'b'}, false, ""}, // long form for a short length: not DER
        {{0x0C, 0x00}, false, ""},
        {{0x0C, 0x05, 'a', '@', 'b'}, false, ""},       // length past the end
        {{0x0C, 0x01, 'a', 0x00}, false, ""},           // bytes behind the string
        {{0x16, 0x03, 'a', '@', 'b'}, false, ""},       // IA5String
        {{0x0C, 0x02, 0xC3, 0x28}, false, ""},          // not UTF-8
        {{}, false, ""},
    };
    for (const auto& c : cases) {
        std::string upn = "unchanged";
        EXPECT_EQ(upn_from_other_name_value(c.value, upn), c.ok);
        EXPECT_EQ(upn, c.upn);
    }
}

TEST_F(ProviderTest, SelectsTheAuthenticationCertificateByUpnIgnoringCase) {
    card_cert("sign", std::string(kUpn) + "Bob@Example.Test");
    card_cert("auth", std::string(kUpn) + "," + kUpn + "Alice@Example.TEST");
    card_cert("authOld", "DNS:old.test");
    card_cert("auth2", std::string(kUpn) + "carol@example.test");
    auto p = provider();
    const struct {
        const char* wanted;
        std::uint32_t code;
        const char* selected; // afterwards
    } cases[] = {
        {"alice@example.test", 0, "auth"},
        {"CAROL@EXAMPLE.TEST", 0, "auth2"},
        {"bob@example.test", kSComNotFound, "auth2"}, // only on the signature certificate
        {"", kSComNotFound, "auth2"},                 // an empty UPN matches nothing
        {"alice@example", kSComNotFound, "auth2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(p->select_identity(c.wanted), c.code);
        if (c.code) { EXPECT_STREQ(VeskGetErrorDesc(), "No certificate mathing selected identity found"); }
        EXPECT_EQ(p->selected_identity(), c.selected);
    }
    EXPECT_EQ(p->unregister(), 0u);
}

TEST_F(ProviderTest, ForwardsToTheCardAndAnswersWithErrorsWithoutOne) {
    card_cert("auth", std::string(kUpn) + "alice@example.test");
    auto p = provider();
    // The logon credentials reach the card's objects and the provider itself.
    Ref<IBase> o;
    ASSERT_EQ(logon_->lookup("auth", kCredCertificate, o.put()), 0u);
    EXPECT_TRUE(o.query<ICertCertificate>());
    ASSERT_EQ(logon_->lookup("clogon:ccp", kCredSessionObject, o.put()), 0u);
    EXPECT_EQ(o.get(), static_cast<IBase*>(static_cast<ISecCredentialProvider*>(p.get())));
    IBase* it = nullptr;
    LibString name;
    std::uint32_t type = 0;
    ASSERT_EQ(p->list_objects(&it, name.put(), type), 0u);
    EXPECT_STREQ(name.c_str(), "auth");
    EXPECT_EQ(type, kCredCertificate);
    EXPECT_EQ(p->list_objects(&it, name.put(), type), kIteratorEnd);
    EXPECT_EQ(it, nullptr);
    ASSERT_EQ(p->select_identity("alice@example.test"), 0u);

    ASSERT_EQ(p->clear_credential(), 0u);
    EXPECT_EQ(p->selected_identity(), "");
    EXPECT_EQ(p->list_objects(&it, name.put(), type), kSComNotFound);
    EXPECT_STREQ(VeskGetErrorDesc(), "Card credentials removed");
    EXPECT_EQ(p->unregister_object("auth", kCredCertificate), kSComNotFound);
    EXPECT_STREQ(VeskGetErrorDesc(), "Card credentials removed");
    EXPECT_EQ(p->lookup("auth", kCredCertificate, o.put()), kSComNotFound);
    EXPECT_STREQ(VeskGetErrorDesc(), "Object not found");
    EXPECT_EQ(p->select_identity("alice@example.test"), E_CARD_NO_CARD);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("No card credential available"), std::string::npos);
    // Itself, in any case, even without a card.
    ASSERT_EQ(p->lookup("CLOGON:CCP", 99, o.put()), 0u);
    EXPECT_EQ(o.get(), static_cast<IBase*>(static_cast<ISecCredentialProvider*>(p.get())));

    // A card again: forwarding resumes.
    ASSERT_EQ(p->set_credential(card_.get()), 0u);
    EXPECT_EQ(p->unregister_object("auth", kCredCertificate), 0u);
    EXPECT_EQ(p->lookup("auth", kCredCertificate, o.put()), E_NOT_FOUND);
    EXPECT_EQ(p->unregister(), 0u);
}

TEST_F(ProviderTest, HeldObjectThatIsNoCredentialsGivesTheQueryError) {
    Ref<IBase> not_credentials = base_of(openssl_cert(""));
    Ref<CardCredentialProvider> p;
    p.attach(new CardCredentialProvider(logon_.get(), not_credentials.get()));
    Ref<IBase> o;
    IBase* it = nullptr;
    LibString name;
    std::uint32_t type = 0;
    EXPECT_EQ(p->lookup("auth", kCredCertificate, o.put()), kSComNoInterface);
    EXPECT_EQ(p->unregister_object("auth", kCredCertificate), kSComNoInterface);
    EXPECT_EQ(p->list_objects(&it, name.put(), type), kSComNoInterface);
    EXPECT_EQ(p->unregister(), 0u);
}

TEST_F(ProviderTest, ProvidersOfOneProcessRegisterUnderTheirOwnNames) {
    std::vector<Ref<CardCredentialProvider>> providers;
    for (int i = 0; i < 3; ++i) providers.push_back(provider(false));
    std::vector<std::string> listed;
    IBase* it = nullptr;
    for (;;) {
        LibString name;
        if (logon_->list_providers(&it, name.put()) != 0) break;
        listed.push_back(name.c_str());
    }
    ASSERT_EQ(listed.size(), providers.size());
    for (auto& p : providers) {
        EXPECT_EQ(p->registration_name().rfind("clogon_", 0), 0u);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), p->registration_name()), 1);
        EXPECT_EQ(p->unregister(), 0u);
    }
}

} // namespace
