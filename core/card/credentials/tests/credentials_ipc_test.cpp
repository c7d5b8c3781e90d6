// A credentials object of another process, used through sCom: lookups and
// listings, a certificate registered by value, and external authentication
// answering 102 and 507 with their texts carried back.
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "core/card/credentials/tests/cred_test_util.h"
#include "core/runtime/startup/startup.h"
#include "testing/child_process.h"

namespace vesk {
namespace {

using namespace cred_test;
using L = std::vector<std::pair<std::string, std::uint32_t>>;

std::string wait_for_line(const std::filesystem::path& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(file);
        std::string line;
        if (in && std::getline(in, line) && !line.empty()) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

class CredIpcTest : public CredTest {
protected:
    void SetUp() override {
        CredTest::SetUp();
        ASSERT_EQ(VeskInitialize(0), 0u);
        ASSERT_EQ(VeskRegisterCertificateMarshal(), 0u);
        bind_card_proxy_types();
        served_ = issue("served", 1000000000);
        write("served.der", buf(served_.cert_der));
        const auto ior = root_.path() / "cred.ior";
        peer_ = std::make_unique<vesk::testing::ChildProcess>(
            "cred_peer_helper", std::vector<std::string>{ior, (dir_ / "served.der").string(),
                                                         (dir_ / "served.key.pk1").string()});
        const std::string text = wait_for_line(ior);
        ASSERT_FALSE(text.empty()) << "the helper published nothing";
        ASSERT_EQ(sComConnect(text.c_str(), &ISecCredentials::iid, cred_.put_void()), 0u) << text;
    }
    void TearDown() override {
        cred_.reset();
        peer_.reset();
        VeskShutdown();
    }

    Issued served_;
    std::unique_ptr<vesk::testing::ChildProcess> peer_;
    Ref<ISecCredentials> cred_;
};

TEST_F(CredIpcTest, LookupsListingsAndRegistrationsCrossTheProcessBoundary) {
    LibString id;
    ASSERT_EQ(cred_->get_id(id.put()), 0u) << VeskGetErrorDesc();
    EXPECT_STREQ(id.c_str(), "served principal");
    std::uint32_t principal = 0;
    std::int32_t credential = 0;
    ASSERT_EQ(cred_->get_type(principal, credential), 0u);
    EXPECT_EQ(principal, kPrincipalPerson);
    EXPECT_EQ(credential, kCredentialCard);

    // The certificate arrives by value, as a certificate of this process.
    Ref<IBase> o;
    ASSERT_EQ(cred_->lookup("auth", kCredCertificate, o.put()), 0u) << VeskGetErrorDesc();
    Ref<ICertCertificate> cert = o.query<ICertCertificate>();
    ASSERT_TRUE(cert);
    EXPECT_TRUE(o.query<ISComMarshal>());
    EXPECT_EQ(lookup_der(cred_.get(), "auth"), served_.cert_der);
    EXPECT_EQ(cred_->lookup("AUTH", kCredCertificate, o.put()), E_NOT_FOUND);
    EXPECT_EQ(listing(cred_.get()), (L{{"auth", kCredCertificate}, {"plain", kCredPrivateKey}}));

    // A certificate of this process, registered there by value.
    const Issued ca = issue("ca", 1000000000);
    ASSERT_EQ(cred_->register_object("ca", kCredCertificate, base_of(ca.cert).get()), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(lookup_der(cred_.get(), "ca"), ca.cert_der);
    EXPECT_EQ(cred_->register_object("ca", kCredCertificate, base_of(ca.cert).get()), E_ALREADY_EXISTS);
    EXPECT_STREQ(VeskGetErrorDesc(), "Already exists Object ca already exists");
    EXPECT_EQ(listing(cred_.get()),
              (L{{"auth", kCredCertificate}, {"plain", kCredPrivateKey}, {"ca", kCredCertificate}}));
    EXPECT_EQ(cred_->unregister_object("CA", kCredCertificate), 0u);
    EXPECT_EQ(cred_->unregister_object("ca", kCredCertificate), kSComNotFound);
    EXPECT_STREQ(VeskGetErrorDesc(), "Object ca not found");
}

TEST_F(CredIpcTest, ExternalAuthenticationAnswersWithTheCodesOfTheServingSide) {
    Ref<ISecCredentialExternalAuth> ext = cred_.query<ISecCredentialExternalAuth>();
    ASSERT_TRUE(ext);
    std::uint32_t flag = 9;
    EXPECT_EQ(ext->query("missing", 1, flag), kSComNotFound);
    EXPECT_STREQ(VeskGetErrorDesc(), "");
    EXPECT_EQ(ext->query("plain", 1, flag), E_NOT_IMPLEMENTED);
    EXPECT_STREQ(VeskGetErrorDesc(), "Not implemented External authentication is only implemented on pkcs15 keys.");
    Ref<ISComAny> value;
    ASSERT_EQ(sComCreateAny(value.put()), 0u);
    ASSERT_EQ(value->set_type(make_guid("8C2F4B7A-1E3D-4A59-9B60-7D8E2F1A3C45")), 0u);
    ASSERT_EQ(value->write_u32(1), 0u);
    ISComAny* raw = value.get();
    EXPECT_EQ(ext->external_auth("plain", 1, &raw), E_NOT_IMPLEMENTED);
    EXPECT_STREQ(VeskGetErrorDesc(), "Not implemented External authentication is only implemented on pkcs15 keys.");
}

} // namespace
} // namespace vesk
