#pragma once
// Soft EIDs the test CA issued, each saved as named credentials of the
// machine hive, for the "#name" credential handles. Holds none of the
// GSS-API's own declarations, so that tests of callers that declare those
// shapes themselves (IDUP) can use it too.
#include <string>

#include "core/card/session/session.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/os/registry_config.h"
#include "core/security/tests/issued_eid_fixture.h"

namespace vesk::token_test {

// An EID's authentication pair (the openssl files it was made from) saved
// as the machine hive's credentials <name>.
template <class Eid>
void save_named_credentials(const Eid& e, const std::string& name) {
    ASSERT_TRUE(e.auth);
    const auto pk1 = e.auth_key.string() + ".pk1";
    run_ok("openssl rsa -in " + q(e.auth_key) + " -traditional -outform DER -out " + q(pk1));
    Ref<IAlgAsymmetric> rsa;
    ASSERT_EQ(alg_from_oid(oidRsaPkcs, AlgType::asymmetric, rsa), 0u) << VeskGetErrorDesc();
    Buffer der = testing::der_bytes::buf(testing::read_file(pk1));
    Ref<IAlgPrivateKey> key;
    ASSERT_EQ(rsa->load_private_key(der, key.put()), 0u) << VeskGetErrorDesc();
    Ref<ISecCredentials> creds;
    ASSERT_EQ(VeskCreateCredentials(name.c_str(), kPrincipalPerson, kCredentialSoft, creds.put()), 0u);
    Ref<IBase> cert_obj, key_obj;
    ASSERT_EQ(e.auth->query_interface(IBase::iid, cert_obj.put_void()), 0u);
    ASSERT_EQ(key->query_interface(IBase::iid, key_obj.put_void()), 0u);
    ASSERT_EQ(creds->register_object("auth", kCredCertificate, cert_obj.get()), 0u);
    ASSERT_EQ(creds->register_object("auth", kCredPrivateKey, key_obj.get()), 0u);
    ASSERT_EQ(VeskSaveCredentials(creds.get(), kCredCertificate, "auth", name.c_str(), "authCert"), 0u)
        << VeskGetErrorDesc();
    ASSERT_EQ(VeskSaveCredentials(creds.get(), kCredPrivateKey, "auth", name.c_str(), "authKey"), 0u)
        << VeskGetErrorDesc();
}

class GssNamedEidTest : public IssuedEidTest {
protected:
    void SetUp() override {
        SoftTest::SetUp();
        prepare_ca();
    }

    // A soft EID's authentication pair saved as the machine hive's
    // credentials <name>.
    void named(const std::string& name) {
        set_counter(name, 3);
        save_named_credentials(eid(name, false), name);
    }

#ifdef VESK_SOFT_EID_CLASS
    // A soft EID itself as the machine hive's credentials <name>: its card's
    // credentials, made by the tests' credentials class (soft_eid_class.cpp),
    // whose PIN is asked when a context takes them. The class module is
    // loaded only from a folder that only root can change.
    void soft_named(const std::string& name) {
        set_counter(name, 3);
        (void)eid(name, false);
        const std::string cls = "VeskGssTest.SoftEid." + name;
        set_machine_string("sCom", ("Classes\\" + cls).c_str(), "Module", VESK_SOFT_EID_CLASS);
        set_machine_string("Vesk", ("Credentials\\" + name).c_str(), "Module", cls);
    }
#endif

    static void set_machine_string(const char* product, const char* path, const char* name, const std::string& value) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", product, path, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, value.c_str(),
                                   static_cast<std::uint32_t>(value.size() + 1)),
                  vyx::CfgOk);
    }
};

} // namespace vesk::token_test
