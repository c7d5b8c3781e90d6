// The local agent's initialisation on a fresh root, with the broker daemon
// and dbusmock's polkitd on a private system bus: OpenSSL reads the
// certificate it made, the trusted store holds it, a refusal of the broker
// leaves nothing behind, and a second run changes nothing.
#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clientapi/directory/qoapi_directory.h"
#include "clientapi/logoninit/logon_init.h"
#include "clientapi/logoninit/tests/broker_daemon.h"
#include "core/card/credentials/credentials.h"
#include "core/card/session/session.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"
#include "platform/dpapi/dpapi.h"
#include "testing/as_nobody.h"
#include "testing/command.h"

namespace vesk::kvapi {
namespace {

// A binary or string value of Credentials\qoagent\<sub>; empty when missing.
std::vector<std::uint8_t> agent_value(const char* sub, const char* name) {
    vyx::CfgKey raw = nullptr;
    const std::string path = std::string("Credentials\\qoagent") + (sub ? std::string("\\") + sub : "");
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", path.c_str(), 0) != vyx::CfgOk) {
        (void)vyx::CfgCloseKey(raw, 0);
        return {};
    }
    vyx::CfgKeyPtr key(raw);
    std::uint32_t type = 0, size = 0;
    if (vyx::CfgQueryValue(raw, name, &type, nullptr, &size) != vyx::CfgOk) return {};
    std::vector<std::uint8_t> out(size);
    if (vyx::CfgQueryValue(raw, name, &type, out.data(), &size) != vyx::CfgOk) return {};
    out.resize(size);
    return out;
}

bool agent_credential_exists() {
    vyx::CfgKey raw = nullptr;
    const bool there = vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "Credentials\\qoagent", 0) == vyx::CfgOk;
    (void)vyx::CfgCloseKey(raw, 0);
    return there;
}

std::vector<std::vector<std::uint8_t>> trusted_certificates() {
    std::vector<std::vector<std::uint8_t>> out;
    Ref<ICertCertificateStore> s;
    if (VeskOpenCertificateStore("TrustedCertificates", s.put()) != 0 || !s) return out;
    IBase* it = nullptr;
    for (;;) {
        Ref<IBase> object;
        if (s->list(&it, object.put()) != 0 || !object) break;
        Ref<ICertCertificate> cert = object.query<ICertCertificate>();
        Buffer der;
        if (cert && cert->encode(der) == 0) out.emplace_back(der.data, der.data + der.size);
    }
    if (it) it->release();
    return out;
}

class LogonInit : public testing::BrokerDaemonTest {
protected:
    void SetUp() override {
        BrokerDaemonTest::SetUp();
        if (HasFatalFailure()) return;
        Ref<IDsObject> root;
        ASSERT_EQ(QOAPI_OpenDirectory("local:///", nullptr, root.put()), 0u) << VeskGetErrorDesc();
        dir_ = root.query<IDsContainer>();
        ASSERT_TRUE(dir_);
    }
    void TearDown() override {
        dir_.reset();
        BrokerDaemonTest::TearDown();
    }
    bool agent_entry_exists() {
        Ref<IDsObject> o;
        return dir_->open_object(kAgentSubject, nullptr, o.put()) == 0 && o;
    }
    std::string openssl_text(const std::vector<std::uint8_t>& der) {
        const std::filesystem::path file = root_.path() / "agent.der";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), std::streamsize(der.size()));
        int status = -1;
        const std::string out = vesk::testing::run_command(
            "openssl x509 -inform DER -noout -text -in " + vesk::testing::shell_quote(file.string()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        const std::string verified = vesk::testing::run_command(
            "openssl x509 -inform DER -in " + vesk::testing::shell_quote(file.string()) + " -out " +
                vesk::testing::shell_quote((root_.path() / "agent.pem").string()) + " && openssl verify -check_ss_sig -CAfile " +
                vesk::testing::shell_quote((root_.path() / "agent.pem").string()) + " " +
                vesk::testing::shell_quote((root_.path() / "agent.pem").string()) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << "the self-signature does not verify: " << verified;
        return out;
    }

    Ref<IDsContainer> dir_;
};

TEST_F(LogonInit, AFreshRootGetsATrustedAgentWithASealedKey) {
    allow("1 org.qorvel.adminbroker.AddTrustedCertificate");
    ASSERT_EQ(ScLogonInit(dir_.get()), 0u) << VeskGetErrorDesc();
    EXPECT_NE(polkit_calls().find("org.qorvel.adminbroker.AddTrustedCertificate"), std::string::npos)
        << "the certificate was not trusted through the broker";

    const std::vector<std::uint8_t> der = agent_value("authCert", "value");
    ASSERT_FALSE(der.empty());
    const std::string text = openssl_text(der);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN = LocalAgent"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = LocalAgent"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
    EXPECT_EQ(text.find("X509v3 Basic Constraints: critical"), std::string::npos) << text;

    // Five calendar years, to the second.
    Ref<ICertCertificate> cert;
    Buffer b;
    ASSERT_EQ(b.assign(der.data(), der.size()), 0u);
    ASSERT_EQ(VeskLoadCertificate(&b, cert.put()), 0u);
    Ref<ICertUTCTime> from, to;
    ASSERT_EQ(cert->get_not_before(from.put()), 0u);
    ASSERT_EQ(cert->get_not_after(to.put()), 0u);
    TTime f{}, t{};
    ASSERT_EQ(from->get_time(f), 0u);
    ASSERT_EQ(to->get_time(t), 0u);
    EXPECT_EQ(t.year, f.year + 5);
    EXPECT_EQ(t.month, f.month);
    EXPECT_EQ(t.hour * 3600 + t.minute * 60 + t.second, f.hour * 3600 + f.minute * 60 + f.second);

    // The key is sealed for the machine, and the core library still opens it.
    const std::vector<std::uint8_t> key = agent_value("authKey", "value");
    EXPECT_TRUE(dpapi::is_protected(dpapi::Scope::machine, key)) << "the agent key is stored in the clear";
    // Only root opens it.
    EXPECT_EQ(vesk::testing::run_as_nobody([&] {
        SecureBuffer plain;
        return dpapi::unprotect(dpapi::Scope::machine, key, plain) == EACCES ? 0 : 1;
    }),
              0);
    EXPECT_EQ(agent_value(nullptr, "Principalid"), (std::vector<std::uint8_t>{'C', 'N', '=', 'L', 'o', 'c', 'a', 'l',
                                                                               'A', 'g', 'e', 'n', 't', 0}));
    Ref<ISecCredentials> cred;
    ASSERT_EQ(VeskLoadCredentials(kAgentCredential, cred.put()), 0u) << VeskGetErrorDesc();
    Ref<IBase> loaded_key;
    EXPECT_EQ(cred->lookup("auth", kCredPrivateKey, loaded_key.put()), 0u) << VeskGetErrorDesc();

    // Published as a machine entry and trusted.
    ASSERT_TRUE(agent_entry_exists());
    Ref<IDsObject> entry;
    ASSERT_EQ(dir_->open_object(kAgentSubject, nullptr, entry.put()), 0u);
    DsValueList classes;
    ASSERT_EQ(entry->get_attribute_value("objectClass", classes.get()), 0u);
    bool machine = false;
    for (std::size_t i = 0; i < classes.size(); ++i) machine = machine || classes.text(i) == "htMachine";
    EXPECT_TRUE(machine);
    EXPECT_EQ(trusted_certificates(), std::vector<std::vector<std::uint8_t>>{der});

    // A second run (through the export) changes nothing, anywhere.
    const std::uint64_t before = vyx::CfgChangeCounter(0);
    EXPECT_EQ(QOAPI_LogonInit(dir_.get()), 0u);
    EXPECT_EQ(vyx::CfgChangeCounter(0), before);
    EXPECT_EQ(agent_value("authCert", "value"), der);
    EXPECT_EQ(trusted_certificates().size(), 1u);
}

TEST_F(LogonInit, ABrokerRefusalLeavesNothingBehind) {
    allow("0");
    EXPECT_EQ(ScLogonInit(dir_.get()), 5u);
    EXPECT_NE(polkit_calls().find("CheckAuthorization"), std::string::npos);
    EXPECT_FALSE(agent_credential_exists());
    EXPECT_FALSE(agent_entry_exists());
    EXPECT_TRUE(trusted_certificates().empty());
    // Once allowed, the next run starts afresh and succeeds.
    allow("1 org.qorvel.adminbroker.AddTrustedCertificate");
    EXPECT_EQ(ScLogonInit(dir_.get()), 0u) << VeskGetErrorDesc();
    EXPECT_TRUE(agent_credential_exists());
    EXPECT_TRUE(agent_entry_exists());
}

TEST_F(LogonInit, AnInterruptedCredentialIsMadeAfresh) {
    // A credential without its certificate, as a crash would leave it.
    ASSERT_EQ(WriteHtinstString("Vesk", "Credentials", "qoagent", nullptr, "Principalid", "CN=LocalAgent"), 0u);
    allow("1 org.qorvel.adminbroker.AddTrustedCertificate");
    ASSERT_EQ(ScLogonInit(dir_.get()), 0u) << VeskGetErrorDesc();
    EXPECT_FALSE(agent_value("authCert", "value").empty());
    Ref<ISecCredentials> cred;
    EXPECT_EQ(VeskLoadCredentials(kAgentCredential, cred.put()), 0u) << VeskGetErrorDesc();
}

TEST_F(LogonInit, TheWritersStoreStringsWithTheirNulAndPickTheHive) {
    ASSERT_EQ(WriteHtinstString("Vesk", "Credentials", "qoagent", "authKey", "name", "auth"), 0u);
    EXPECT_EQ(agent_value("authKey", "name"), (std::vector<std::uint8_t>{'a', 'u', 't', 'h', 0}));
    ASSERT_EQ(WriteHtinstDword("%Vesk", "Probe", nullptr, nullptr, "n", 7), 0u);
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "Probe", vyx::CfgFlagUser), 0u);
    vyx::CfgKeyPtr key(raw);
    std::uint32_t v = 0, size = 4;
    EXPECT_EQ(vyx::CfgGetValue(raw, "n", vyx::CfgTypeDword, 0, &v, &size), 0u);
    EXPECT_EQ(v, 7u);
    raw = nullptr;
    EXPECT_NE(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "Probe", 0), 0u) << "written to the machine hive";
    (void)vyx::CfgCloseKey(raw, 0);
}

} // namespace
} // namespace vesk::kvapi
