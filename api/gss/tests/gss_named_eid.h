#pragma once
// Soft EIDs the test CA issued, each saved as named credentials of the
// machine hive, for the "#name" credential handles.
#include <string>

#include "api/gss/veskgss.h"
#include "core/card/session/session.h"
#include "core/runtime/alg/registry.h"
#include "core/security/tests/issued_eid_fixture.h"

namespace vesk::token_test {

class GssNamedEidTest : public IssuedEidTest {
protected:
    void SetUp() override {
        SoftTest::SetUp();
        prepare_ca();
    }

    // A soft EID's authentication pair (the openssl files it was made
    // from) saved as the machine hive's credentials <name>.
    void named(const std::string& name) {
        set_counter(name, 3);
        Eid e = eid(name, false);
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
};

} // namespace vesk::token_test
