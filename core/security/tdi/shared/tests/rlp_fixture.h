#pragma once
// What the remote logon tests set up in the test's root (test code only):
// veskgss as the machine's GSS-API library, every application's node, and
// named credentials with a certificate that no CA of the root vouches for.
#include <string>

#include "api/gss/tests/gss_named_eid.h"
#include "core/security/tdi/config.h"
#include "core/security/tdi/helper.h"

namespace vesk::tdi::test {

class RlpEidTest : public token_test::GssNamedEidTest {
protected:
    // veskgss for the remote logon: the machine hive's VESKGSS `Module`.
    static void set_module(const std::string& module) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "VESKGSS", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "Module", vyx::CfgTypeString, 0, 0, module.c_str(),
                                   std::uint32_t(module.size() + 1)),
                  vyx::CfgOk);
    }

    // Every application's node: flags and the named credential; this
    // process's configuration reads it.
    static void node(std::uint32_t flags, const std::string& credential) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Qorvel Client", "Remote Logon\\Config\\default\\default\\default",
                                  vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "flags", vyx::CfgTypeDword, 0, 0, &flags, 4), vyx::CfgOk);
        ASSERT_EQ(vyx::CfgSetValue(k, "ApplicationCredential", vyx::CfgTypeString, 0, 0, credential.c_str(),
                                   std::uint32_t(credential.size() + 1)),
                  vyx::CfgOk);
        set_config(std::make_shared<CConfig>());
    }

    // Named credentials like those of named(), with a self-signed
    // certificate that no CA of the root vouches for.
    void named_untrusted(const std::string& name) {
        const auto key = scratch_ / (name + ".key.pem"), cert = scratch_ / (name + ".der"),
                   pk1 = scratch_ / (name + ".pk1");
        using soft_test::q;
        using soft_test::run_ok;
        run_ok("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + name +
               " -addext keyUsage=digitalSignature,keyEncipherment -days 30 -keyout " + q(key) + " -outform DER -out " +
               q(cert));
        run_ok("openssl rsa -in " + q(key) + " -traditional -outform DER -out " + q(pk1));
        Ref<IAlgAsymmetric> rsa;
        ASSERT_EQ(alg_from_oid(oidRsaPkcs, AlgType::asymmetric, rsa), 0u) << VeskGetErrorDesc();
        Buffer der = vesk::testing::der_bytes::buf(vesk::testing::read_file(pk1));
        Ref<IAlgPrivateKey> private_key;
        ASSERT_EQ(rsa->load_private_key(der, private_key.put()), 0u) << VeskGetErrorDesc();
        Ref<ICertCertificate> certificate = load_cert(vesk::testing::read_file(cert));
        ASSERT_TRUE(certificate);
        Ref<ISecCredentials> creds;
        ASSERT_EQ(VeskCreateCredentials(name.c_str(), kPrincipalPerson, kCredentialSoft, creds.put()), 0u);
        Ref<IBase> cert_obj, key_obj;
        ASSERT_EQ(certificate->query_interface(IBase::iid, cert_obj.put_void()), 0u);
        ASSERT_EQ(private_key->query_interface(IBase::iid, key_obj.put_void()), 0u);
        ASSERT_EQ(creds->register_object("auth", kCredCertificate, cert_obj.get()), 0u);
        ASSERT_EQ(creds->register_object("auth", kCredPrivateKey, key_obj.get()), 0u);
        ASSERT_EQ(VeskSaveCredentials(creds.get(), kCredCertificate, "auth", name.c_str(), "authCert"), 0u);
        ASSERT_EQ(VeskSaveCredentials(creds.get(), kCredPrivateKey, "auth", name.c_str(), "authKey"), 0u);
    }
};

} // namespace vesk::tdi::test
