// The card challenge against soft EIDs whose certificates and key files
// openssl made: the card's "auth" key answers the challenge wrapped to its
// "auth" certificate, and a card whose key belongs to another certificate
// fails with 501.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "core/card/soft/tests/soft_test_util.h"
#include "core/cert/x509obj/certificate.h"
#include "core/security/logon/tests/logon_fixture.h"

namespace vesk::logon_test {
namespace {

namespace fs = std::filesystem;
using soft_test::q;
using soft_test::run_ok;

constexpr const char* kUsage = "keyUsage=digitalSignature,keyEncipherment";

class LogonProviderChallenge : public soft_test::SoftTest {
protected:
    void SetUp() override {
        SoftTest::SetUp();
        ASSERT_EQ(CLogon2::create(std::make_shared<FakeClock>(), provider_.put()), 0u) << last_error();
    }
    void TearDown() override {
        if (provider_) {
            EXPECT_EQ(provider_->detach(1), 0u);
        }
        provider_.reset();
        SoftTest::TearDown();
    }
    // Hands the card's "auth" key and the public key of its "auth"
    // certificate to the provider, as the logon does.
    void use_card(const std::string& reader) {
        Ref<ICardCard> c = card(reader);
        ASSERT_TRUE(c);
        ASSERT_EQ(c->verify_pin("12345", kPinAuth), 0u) << last_error();
        Ref<IAlgPrivateKey> key = object<IAlgPrivateKey>(c.get(), "auth", kCredPrivateKey);
        Ref<ICertCertificate> cert = object<ICertCertificate>(c.get(), "auth", kCredCertificate);
        ASSERT_TRUE(key);
        ASSERT_TRUE(cert);
        Ref<IAlgPublicKey> pub;
        ASSERT_EQ(cert->get_public_key(pub.put()), 0u) << last_error();
        provider_->set_auth_keys(pub.get(), key.get());
    }

    Ref<CLogon2> provider_;
};

TEST_F(LogonProviderChallenge, CardKeyAnswersItsCertificate) {
    make_pair(root() / "alice", "auth", kUsage);
    use_card("alice");
    // Each challenge is new random; run a few.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(provider_->AuthenticateCard(), 0u) << last_error();
}

TEST_F(LogonProviderChallenge, KeyOfAnotherCertificateIsAMismatch) {
    make_pair(root() / "mallory", "auth", kUsage);
    // Another key pair's certificate replaces the card's own.
    make_pair(scratch_.path() / "other", "auth", kUsage, "12345", false);
    fs::copy_file(scratch_.path() / "other" / "auth.crt", root() / "mallory" / "auth.crt",
                  fs::copy_options::overwrite_existing);
    use_card("mallory");
    EXPECT_EQ(provider_->AuthenticateCard(), E_ACCESS_DENIED);
    EXPECT_EQ(last_error().rfind("Access denied Authentication failed. Challenge mismatch", 0), 0u) << last_error();
}

TEST_F(LogonProviderChallenge, NoKeysNoChallenge) {
    EXPECT_EQ(provider_->AuthenticateCard(), E_INTERNAL);
}

} // namespace
} // namespace vesk::logon_test
