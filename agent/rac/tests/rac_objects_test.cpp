// The key and certificate objects of a card object, on a certificate and
// key made by openssl; openssl gives the expected encodings.
#include <gtest/gtest.h>

#include "agent/rac/rac_keys.h"
#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/runtime/base/errors.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::agent::rac {
namespace {

using vesk::testing::shell_quote;

// Two tests wrap one freshly made self-signed certificate, or its public key, in a card object and
// compare what the object reports with hex text printed by openssl; the third leaves the object
// empty. SetUp runs before each test: openssl writes the certificate, cert_hex_ and key_hex_ keep
// the expected encodings, and VeskLoadCertificate then loads the DER form of the same file, so
// both sides start from one certificate.
class RacObjectsTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        dir_ = shell_quote(root_.path().string());
        sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rac -keyout k.pem -out c.pem");
        // od prints spaced lower-case pairs on several lines; tr removes the spaces and breaks and
        // raises the letters, so the bytes 30 82 read 3082. Without -v, od would fold repeated
        // lines into an asterisk.
        cert_hex_ = sh("openssl x509 -in c.pem -outform DER | od -An -v -tx1 | tr -d ' \\n' | tr a-f A-F");
        // This option gives the bare PKCS#1 structure of modulus and exponent, without the outer
        // wrapper that names the algorithm, so the key object's value must have that form.
        key_hex_ = sh("openssl x509 -in c.pem -pubkey -noout | openssl rsa -pubin -RSAPublicKey_out -outform DER"
                      " | od -An -v -tx1 | tr -d ' \\n' | tr a-f A-F");
        const std::string der = sh("openssl x509 -in c.pem -outform DER > c.der && echo ok");
        ASSERT_EQ(der, "ok\n");
        const auto bytes = vesk::testing::read_file(root_.path() / "c.der");
        Buffer b;
        ASSERT_EQ(b.assign(bytes.data(), bytes.size()), 0u);
        ASSERT_EQ(VeskLoadCertificate(&b, cert_.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(cert_->get_public_key(key_.put()), 0u) << VeskGetErrorDesc();
    }
    // Runs a command in the test's root, so plain names such as c.pem land there. A failure is
    // only recorded, and the caller goes on with whatever was printed.
    std::string sh(const std::string& cmd) {
        int status = -1;
        std::string out = vesk::testing::run_command("cd " + dir_ + " && " + cmd + " 2>/dev/null", &status);
        EXPECT_EQ(status, 0) << cmd;
        return out;
    }
    std::string dir_, cert_hex_, key_hex_;
    sComMember<ICertCertificate> cert_;
    sComMember<IAlgPublicKey> key_;
};

TEST_F(RacObjectsTest, CertificateObjectReadsClassValueAndType) {
    auto obj = sComMember<CRacCertObject>::adopt(new CRacCertObject("sign"));
    ASSERT_EQ(obj->set_object(cert_.get()), 0u);
    std::string v;
    ASSERT_EQ(obj->get_attribute("", v), 0u);
    EXPECT_EQ(v, "class=cert|value=" + cert_hex_ + "|type=sign");
    // A pipe reports the status of its last command, so an openssl failing at its head would show
    // only as empty text.
    EXPECT_FALSE(cert_hex_.empty());
    EXPECT_EQ(obj->set_attribute("value", "00"), E_ACCESS_DENIED);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Attribute is read only"), std::string::npos);
    EXPECT_EQ(obj->call_method("value", {}, v), E_NOT_FOUND);
    std::vector<std::string> names;
    ASSERT_EQ(obj->list_children(names), 0u);
    EXPECT_TRUE(names.empty());
}

TEST_F(RacObjectsTest, KeyObjectReadsTheKeyAndShortNames) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {{"auth", "auth"}, {"au", "au"}, {"signature", "sign"}, {"", ""}};
    // Only signature is shortened, to sign; the other names, the empty one included, come back
    // unchanged.
    for (const auto& c : cases) {
        auto obj = sComMember<CRacPublicKeyObject>::adopt(new CRacPublicKeyObject(c.name));
        ASSERT_EQ(obj->set_object(key_.get()), 0u);
        std::string v;
        ASSERT_EQ(obj->get_attribute("type", v), 0u);
        EXPECT_EQ(v, c.type);
        ASSERT_EQ(obj->get_attribute("class", v), 0u);
        EXPECT_EQ(v, "publickey");
        ASSERT_EQ(obj->get_attribute("value", v), 0u);
        EXPECT_EQ(v, key_hex_);
        EXPECT_EQ(obj->set_attribute("type", "x"), E_ACCESS_DENIED);
    }
}

TEST_F(RacObjectsTest, AValueThatCannotBeReadIsLeftOutOfTheListing) {
    // Without set_object there is no certificate to read: value alone fails, yet the listing still
    // returns 0.
    auto obj = sComMember<CRacCertObject>::adopt(new CRacCertObject("ca"));
    std::string v;
    EXPECT_NE(obj->get_attribute("value", v), 0u);
    ASSERT_EQ(obj->get_attribute("", v), 0u);
    EXPECT_EQ(v, "class=cert|type=ca");
}

} // namespace
} // namespace vesk::agent::rac
