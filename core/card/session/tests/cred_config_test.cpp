// Named credentials in the machine hive: what is saved loads back alike,
// keys never sit in the clear in the hive, and broken entries are refused
// with their codes. openssl makes the keys and checks the signatures.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/card/credentials/tests/cred_test_util.h"
#include "core/card/session/session.h"
#include "core/runtime/alg/registry.h"
#include "testing/as_nobody.h"

using namespace vesk;
using namespace vesk::cred_test;

namespace {

const Bytes kDes3Key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                        0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
const Bytes kDes3Oid = {0x2B, 0x0E, 0x03, 0x02, 0x33};

bool contains(const Bytes& hay, const Bytes& needle) {
    return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class CredConfigTest : public CredTest {
protected:
    Ref<IAlgCipherKey> des3_key() {
        Ref<IAlgCipher> cipher;
        EXPECT_EQ(alg_from_id(buf(kDes3Oid), AlgType::symmetric, Buffer{}, cipher), 0u) << VeskGetErrorDesc();
        Ref<IAlgCipherKey> key;
        if (cipher) { EXPECT_EQ(cipher->create_key("sess", buf(kDes3Key), key.put()), 0u) << VeskGetErrorDesc(); }
        return key;
    }
    // Credentials "principal" holding a certificate, its key and a 3DES key,
    // all saved under the credential name "svc".
    Issued save_all() {
        Issued id = issue("Service", std::time(nullptr) - 3600);
        auto cred = make_credentials("principal");
        EXPECT_EQ(cred->register_object("auth", kCredCertificate, base_of(id.cert).get()), 0u);
        EXPECT_EQ(cred->register_object("auth", kCredPrivateKey, base_of(id.key).get()), 0u);
        EXPECT_EQ(cred->register_object("sess", kCredSymmetricKey, base_of(des3_key()).get()), 0u);
        EXPECT_EQ(VeskSaveCredentials(cred.get(), kCredCertificate, "auth", "svc", "authCert"), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(VeskSaveCredentials(cred.get(), kCredPrivateKey, "auth", "svc", "authKey"), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(VeskSaveCredentials(cred.get(), kCredSymmetricKey, "sess", "svc", "sessKey"), 0u)
            << VeskGetErrorDesc();
        return id;
    }
    Buffer sign(IAlgPrivateKey* key, const std::string& data) {
        Buffer alg, in, sig;
        EXPECT_EQ(alg.assign(oidSha256Rsa.data, oidSha256Rsa.size), 0u);
        EXPECT_EQ(in.assign(data.data(), data.size()), 0u);
        Ref<IAlgSign> s;
        EXPECT_EQ(key->sign(alg, Buffer{}, s.put()), 0u) << VeskGetErrorDesc();
        if (!s) return sig;
        EXPECT_EQ(s->update(in), 0u);
        EXPECT_EQ(s->final_sign(Buffer{}, sig), 0u) << VeskGetErrorDesc();
        return sig;
    }
    bool openssl_verifies(const Bytes& cert_der, const std::string& data, const Buffer& sig) {
        std::ofstream(dir_ / "c.der", std::ios::binary).write(reinterpret_cast<const char*>(cert_der.data()),
                                                              std::streamsize(cert_der.size()));
        std::ofstream(dir_ / "msg", std::ios::binary) << data;
        write("sig", sig);
        return openssl("x509 -inform DER -in c.der -pubkey -noout -out pub.pem") &&
               openssl("dgst -sha256 -verify pub.pem -signature sig msg");
    }
    static Bytes data_of(IAlgCipherKey* key) {
        Buffer b;
        EXPECT_EQ(key->get_data(b), 0u);
        return bytes(b);
    }
    static Bytes alg_id_of(IAlgCipherKey* key) {
        Ref<IAlgAlgorithm> alg;
        EXPECT_EQ(key->get_alg(alg.put()), 0u);
        Buffer id;
        if (alg) { EXPECT_EQ(alg->get_id(id), 0u); }
        return bytes(id);
    }
};

TEST_F(CredConfigTest, SavedObjectsLoadBackAlike) {
    Issued id = save_all();
    Ref<ISecCredentials> loaded;
    ASSERT_EQ(VeskLoadCredentials("svc", loaded.put()), 0u) << VeskGetErrorDesc();
    LibString principal;
    ASSERT_EQ(loaded->get_id(principal.put()), 0u);
    EXPECT_STREQ(principal.c_str(), "principal");
    std::uint32_t ptype = 0;
    std::int32_t ctype = -1;
    ASSERT_EQ(loaded->get_type(ptype, ctype), 0u);
    EXPECT_EQ(ptype, kPrincipalRegistry);
    EXPECT_EQ(ctype, kCredentialSoft);
    EXPECT_EQ(lookup_der(loaded.get(), "auth"), id.cert_der);

    Ref<IBase> o;
    ASSERT_EQ(loaded->lookup("auth", kCredPrivateKey, o.put()), 0u);
    auto key = o.query<IAlgPrivateKey>();
    ASSERT_TRUE(key);
    const Buffer mine = sign(key.get(), "signed alike");
    EXPECT_EQ(bytes(mine), bytes(sign(id.key.get(), "signed alike")));
    EXPECT_TRUE(openssl_verifies(id.cert_der, "signed alike", mine));

    ASSERT_EQ(loaded->lookup("sess", kCredSymmetricKey, o.put()), 0u);
    auto sess = o.query<IAlgCipherKey>();
    ASSERT_TRUE(sess);
    EXPECT_EQ(data_of(sess.get()), kDes3Key);
    EXPECT_EQ(alg_id_of(sess.get()), kDes3Oid);
}

TEST_F(CredConfigTest, SealedKeysServeTheDatedAuthGenerationsToo) {
    Issued id = save_all();
    auto cred = make_credentials("principal");
    ASSERT_EQ(cred->load_provider("multicert", ""), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(lookup_der(cred.get(), "auth"), id.cert_der);
    Ref<IBase> o;
    ASSERT_EQ(cred->lookup("auth", kCredPrivateKey, o.put()), 0u);
    auto key = o.query<IAlgPrivateKey>();
    ASSERT_TRUE(key);
    EXPECT_TRUE(openssl_verifies(id.cert_der, "generation", sign(key.get(), "generation")));
}

TEST_F(CredConfigTest, KeysAreSealedInTheMachineHive) {
    Issued id = save_all();
    const Bytes hive = read_file(root_.path() / "machine.db");
    ASSERT_FALSE(hive.empty());
    EXPECT_TRUE(contains(hive, id.cert_der)); // certificates are public and stay readable
    EXPECT_FALSE(contains(hive, id.key_der));
    EXPECT_FALSE(contains(hive, kDes3Key));
    // Not even a part of the private key: the modulus is public, the rest is not.
    EXPECT_FALSE(contains(hive, Bytes(id.key_der.end() - 64, id.key_der.end())));
}

TEST_F(CredConfigTest, OtherUsersLoadCertificatesButNotSealedKeys) {
    ASSERT_EQ(::geteuid(), 0u) << "run as root: the test drops to nobody";
    Issued id = save_all();
    {
        auto cred = make_credentials("public");
        ASSERT_EQ(cred->register_object("auth", kCredCertificate, base_of(id.cert).get()), 0u);
        ASSERT_EQ(VeskSaveCredentials(cred.get(), kCredCertificate, "auth", "certonly", "authCert"), 0u);
    }
    ::chmod(root_.path().c_str(), 0755);
    ::chmod((root_.path() / "machine.db").c_str(), 0644);
    const int code = vesk::testing::run_as_nobody([&] {
        Ref<ISecCredentials> c;
        if (VeskLoadCredentials("certonly", c.put()) != 0) return 101;
        if (lookup_der(c.get(), "auth") != id.cert_der) return 102;
        if (VeskLoadCredentials("svc", c.put()) != E_ACCESS_DENIED) return 103;
        if (c) return 104;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(CredConfigTest, HandWrittenPlainKeyStillLoadsAndMissingOidMeansTripleDes) {
    auto k = machine_key("Credentials\\hand");
    set_string(k.get(), "PrincipalId", "hand");
    auto o = machine_key("Credentials\\hand\\k");
    set_dword(o.get(), "type", kCredSymmetricKey);
    set_string(o.get(), "name", "sess");
    set_binary(o.get(), "value", kDes3Key);
    Ref<ISecCredentials> loaded;
    ASSERT_EQ(VeskLoadCredentials("hand", loaded.put()), 0u) << VeskGetErrorDesc();
    Ref<IBase> obj;
    ASSERT_EQ(loaded->lookup("sess", kCredSymmetricKey, obj.put()), 0u);
    auto key = obj.query<IAlgCipherKey>();
    ASSERT_TRUE(key);
    EXPECT_EQ(data_of(key.get()), kDes3Key);
    EXPECT_EQ(alg_id_of(key.get()), kDes3Oid);
}

// One broken entry each, made by `prepare` under Credentials\bad.
struct LoadCase {
    const char* name;
    std::function<void()> prepare;
    std::uint32_t code;
    const char* text; // part of the error text, or null
};

TEST_F(CredConfigTest, BrokenEntriesAreRefusedWithTheirCodes) {
    Issued id = issue("Dup", std::time(nullptr) - 3600);
    auto object = [](const char* leaf, std::uint32_t type, const char* name, const Bytes* value) {
        auto o = machine_key(std::string("Credentials\\bad\\") + leaf);
        if (type != ~0u) set_dword(o.get(), "type", type);
        if (name) set_string(o.get(), "name", name);
        if (value) set_binary(o.get(), "value", *value);
    };
    auto principal = [] { set_string(machine_key("Credentials\\bad").get(), "PrincipalId", "p"); };
    const LoadCase cases[] = {
        {"no Credentials key", [] {}, E_REGISTRY_ERROR, "Failed to read Vesk\\Credentials registry setting"},
        {"no such credential", [] { machine_key("Credentials\\other"); }, kSComNotFound, "bad"},
        {"neither Module nor PrincipalId", [] { machine_key("Credentials\\bad"); }, E_REGISTRY_ERROR,
         "Failed to read registry setting"},
        {"Module that cannot be made",
         [] { set_string(machine_key("Credentials\\bad").get(), "Module", "no.such.class"); }, E_DATA_ERROR,
         "Failed to obtain credentials from no.such.class"},
        {"object without type", [&] { principal(); object("o", ~0u, "auth", &id.cert_der); }, E_REGISTRY_ERROR,
         "Failed to read registry setting"},
        {"object without name", [&] { principal(); object("o", 3, nullptr, &id.cert_der); }, E_REGISTRY_ERROR,
         "Failed to read registry setting"},
        {"object string but no value",
         [&] {
             principal();
             object("o", 3, "auth", nullptr);
             set_string(machine_key("Credentials\\bad\\o").get(), "object", "elsewhere");
         },
         E_REGISTRY_ERROR, "Failed to read registry setting"},
        {"public key type", [&] { principal(); object("o", 1, "auth", &id.cert_der); }, E_NOT_SUPPORTED,
         "Credential type '1' not recognized"},
        {"unknown type", [&] { principal(); object("o", 9, "auth", &id.cert_der); }, E_NOT_SUPPORTED,
         "Credential type '9' not recognized"},
        {"two objects of one name and type",
         [&] {
             principal();
             object("a", 3, "auth", &id.cert_der);
             object("b", 3, "auth", &id.cert_der);
         },
         E_ALREADY_EXISTS, nullptr},
        {"certificate that does not decode",
         [&] {
             principal();
             const Bytes junk = {0x30, 0x03, 0x02, 0x01};
             object("o", 3, "auth", &junk);
         },
         0, nullptr},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            vyx::CfgKey raw = nullptr;
            ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                      vyx::CfgOk);
            vyx::CfgKeyPtr root(raw);
            (void)vyx::CfgDeleteTree(root.get(), "Credentials");
        }
        c.prepare();
        Ref<ISecCredentials> out;
        const std::uint32_t rc = VeskLoadCredentials("bad", out.put());
        if (c.code) {
            EXPECT_EQ(rc, c.code) << VeskGetErrorDesc();
        } else {
            EXPECT_NE(rc, 0u);
        }
        if (c.text) { EXPECT_NE(std::string(VeskGetErrorDesc()).find(c.text), std::string::npos) << VeskGetErrorDesc(); }
        EXPECT_FALSE(out);
    }
}

TEST_F(CredConfigTest, SaveRefusesWhatItCannotStore) {
    Issued id = issue("Save", std::time(nullptr) - 3600);
    auto cred = make_credentials("p");
    ASSERT_EQ(cred->register_object("auth", kCredCertificate, base_of(id.cert).get()), 0u);
    // A certificate registered where a private key and a symmetric key are expected.
    ASSERT_EQ(cred->register_object("auth", kCredPrivateKey, base_of(id.cert).get()), 0u);
    ASSERT_EQ(cred->register_object("auth", kCredSymmetricKey, base_of(id.cert).get()), 0u);
    ASSERT_EQ(cred->register_object("k", kCredCertificate, base_of(id.key).get()), 0u);
    const struct {
        std::uint32_t type;
        const char* object;
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {kCredPublicKey, "auth", E_NOT_SUPPORTED, "Object type not supported"},
        {kCredIdentity, "auth", E_NOT_SUPPORTED, "Object type not supported"},
        {kCredCertificate, "missing", E_NOT_FOUND, nullptr},
        {kCredCertificate, "k", E_CERT_DECODE_ERROR, "Failed to load certificate"},
        {kCredPrivateKey, "auth", E_CERT_DECODE_ERROR, "Failed to load private key"},
        {kCredSymmetricKey, "auth", E_CERT_DECODE_ERROR, "Failed to load symmetric key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.object) + " " + std::to_string(c.type));
        EXPECT_EQ(VeskSaveCredentials(cred.get(), c.type, c.object, "s", "o"), c.code);
        if (c.text) { EXPECT_NE(std::string(VeskGetErrorDesc()).find(c.text), std::string::npos) << VeskGetErrorDesc(); }
    }
}

TEST_F(CredConfigTest, ImportAndExportAreNotImplemented) {
    Buffer b;
    EXPECT_EQ(VeskImportCredentials("x", &b), E_NOT_IMPLEMENTED);
    EXPECT_STREQ(VeskGetErrorDesc(), "Not implemented ");
    EXPECT_EQ(VeskExportCredentials(make_credentials().get(), &b), E_NOT_IMPLEMENTED);
}

} // namespace
