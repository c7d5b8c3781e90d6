#pragma once
// What the group, role and identity provider tests share: a PKI made by the
// openssl CLI once per test program (a root trusted in each test's store, a
// PAC issuer below it, a self-signed "rogue" certificate of the issuer's
// name on another key, the root's CRL, a user key), PACs made with the PAC builder and signed with one of those keys,
// and a VESK_ROOT per test prepared by vesk-testroot.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/card/credentials/tests/cred_test_util.h"
#include "core/messages/pac/pac.h"
#include "core/store/certdb/store.h"
#include "core/store/directory/directory.h"
#include "core/verify/tests/engine_pki.h"
#include "core/verify/tests/option_values.h"

namespace vesk::providers_test {

using namespace vesk::cred_test;

struct PacPki : x509obj_test::PkiTools {
    PacPki() {
        write("ext.cnf", x509obj_test::kExtensions);
        write("crl.cnf", x509obj_test::kEngineCrlConfig);
        for (const char* k : {"root", "issuer", "rogue", "user"}) {
            sh(std::string("openssl genrsa -out ") + k + ".key 2048");
            sh(std::string("openssl rsa -in ") + k + ".key -traditional -outform DER -out " + k + ".pk1");
        }
        issue("root", "root", "/CN=PAC Root/O=Vesk", "root", "", "0x01");
        cert("issuer", "issuer", "/O=Vesk/CN=PAC Issuer", "leaf_keyid", "root", "0x10");
        // The issuer's name on a key of its own, signed by nobody we trust.
        cert("rogue_issuer", "rogue", "/O=Vesk/CN=PAC Issuer", "root", "", "0x20");
        gencrl("crl.cnf", "root_crl", "root", "", 1);
    }
};

// Every (name, type) of a provider's complete listing.
using Listing = std::vector<std::pair<std::string, std::uint32_t>>;
inline Listing provider_listing(ISecCredentialProvider* p) {
    Listing out;
    IBase* it = nullptr;
    for (;;) {
        LibString name;
        std::uint32_t type = 0;
        const std::uint32_t rc = p->list_objects(&it, name.put(), type);
        if (rc) {
            EXPECT_EQ(rc, kIteratorEnd);
            EXPECT_EQ(it, nullptr);
            break;
        }
        out.emplace_back(name.c_str(), type);
    }
    return out;
}

inline PacPki& pki() {
    static PacPki* p = new PacPki;
    return *p;
}

// One entry of a PAC: an access entry (type, name, password, old password).
struct AccessEntry {
    std::string type, name, password, old;
};

struct PacContent {
    std::string subject = "CN=Alice,O=Vesk";
    std::vector<std::string> groups = {}, privileges = {};
    std::vector<AccessEntry> accesses = {};
};

class PacTest : public CredTest {
protected:
    void SetUp() override {
        CredTest::SetUp();
        ASSERT_EQ(pki().failure, "");
        int status = 0;
        const char* root = std::getenv("VESK_ROOT");
        ASSERT_NE(root, nullptr);
        const std::string out = run_command(
            shell_quote(std::string(VESK_TEST_BINDIR) + "/vesk-testroot") + " " + shell_quote(root) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        x509obj_test::fill_store("TrustedCertificates", {pki_cert("root")});
        Ref<ICertCRL> crl = load_crl(read_file(pki().dir / "root_crl.der"));
        Ref<ICertCertificateStore> cache;
        ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", cache.put()), 0u);
        ASSERT_EQ(cache->add(crl.get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
    }

    Ref<ICertCertificate> pki_cert(const std::string& name) { return load(read_file(pki().dir / (name + ".der"))); }
    Ref<IAlgPrivateKey> pki_key(const std::string& name) {
        Ref<IAlgAsymmetric> rsa;
        EXPECT_EQ(alg_from_oid(oidRsaPkcs, AlgType::asymmetric, rsa), 0u) << VeskGetErrorDesc();
        Ref<IAlgPrivateKey> key;
        if (rsa) {
            EXPECT_EQ(rsa->load_private_key(buf(read_file(pki().dir / (name + ".pk1"))), key.put()), 0u)
                << VeskGetErrorDesc();
        }
        return key;
    }
    Ref<IAlgPublicKey> public_of(const std::string& name) {
        Ref<IAlgPublicKey> pub;
        Ref<IAlgPrivateKey> key = pki_key(name);
        if (key) { EXPECT_EQ(key->get_public_key(pub.put()), 0u); }
        return pub;
    }

    // A PAC issued in the name of the certificate `issuer`, signed with the
    // key `signer`; passwords wrapped for the "user" key.
    Ref<IQorvPrivilegeAttributeCertificate> make_pac(const PacContent& c, const std::string& issuer = "issuer",
                                                     const std::string& signer = "issuer") {
        Ref<IQorvPrivilegeAttributeCertificate> pac;
        EXPECT_EQ(VeskLoadPrivilegeAttributeCertificate(Buffer{}, pac.put()), 0u);
        Buffer alg;
        EXPECT_EQ(alg.assign(oidSha256Rsa.data, oidSha256Rsa.size), 0u);
        EXPECT_EQ(pac->set_sign_alg(alg), 0u);
        Ref<ICertName> issuer_name, subject, cert_subject;
        EXPECT_EQ(pac->get_issuer(issuer_name.put()), 0u);
        EXPECT_EQ(pac_issuer_subject(issuer, cert_subject), 0u);
        Buffer der;
        EXPECT_EQ(cert_subject->encode(der), 0u);
        EXPECT_EQ(issuer_name->decode(der), 0u);
        EXPECT_EQ(pac->get_subject(subject.put()), 0u);
        EXPECT_EQ(subject->from_string(c.subject.c_str()), 0u) << VeskGetErrorDesc();
        Ref<IQorvRole> direct;
        EXPECT_EQ(pac->get_role(direct.put()), 0u);
        for (const auto& g : c.groups) EXPECT_EQ(direct->add_group(g.c_str()), 0u);
        for (const auto& p : c.privileges) EXPECT_EQ(direct->add_privilege(p.c_str()), 0u);
        for (const auto& a : c.accesses) {
            Ref<IQorvAccess> access;
            EXPECT_EQ(direct->add_access(a.type.c_str(), a.name.c_str(), access.put()), 0u) << VeskGetErrorDesc();
            if (!access) continue;
            EXPECT_EQ(access->set_password(text(a.password)), 0u);
            EXPECT_EQ(access->set_old_password(text(a.old)), 0u);
        }
        Ref<IAlgCipherKey> password_key;
        if (!c.accesses.empty()) password_key = des3_key();
        Ref<IAlgPrivateKey> key = pki_key(signer);
        Ref<IAlgPublicKey> user = public_of("user");
        EXPECT_EQ(pac->create_and_sign(key.get(), user.get(), user.get(), password_key.get()), 0u)
            << VeskGetErrorDesc();
        // As the directory hands it out: decoded from its bytes.
        Buffer encoded;
        EXPECT_EQ(pac->encode(encoded), 0u) << VeskGetErrorDesc();
        Ref<IQorvPrivilegeAttributeCertificate> decoded;
        EXPECT_EQ(VeskLoadPrivilegeAttributeCertificate(encoded, decoded.put()), 0u) << VeskGetErrorDesc();
        return decoded;
    }
    static Bytes der_of(IQorvPrivilegeAttributeCertificate* pac) {
        Buffer b;
        EXPECT_EQ(pac->encode(b), 0u);
        return bytes(b);
    }

    static Buffer text(const std::string& s) {
        Buffer b;
        EXPECT_EQ(b.assign(s.data(), s.size()), 0u);
        return b;
    }

private:
    std::uint32_t pac_issuer_subject(const std::string& issuer, Ref<ICertName>& out) {
        Ref<ICertCertificate> c = pki_cert(issuer);
        return c ? c->get_subject(out.put()) : 1;
    }
    static Ref<IAlgCipherKey> des3_key() {
        Buffer oid;
        EXPECT_EQ(oid.assign(oidDES_CBC3.data, oidDES_CBC3.size), 0u);
        Ref<IAlgAlgorithm> alg;
        EXPECT_EQ(VeskAlgFromId(oid, AlgType::symmetric, Buffer{}, alg.put()), 0u) << VeskGetErrorDesc();
        Ref<IAlgCipher> cipher;
        if (alg) { EXPECT_EQ(alg->query_interface(IAlgCipher::iid, cipher.put_void()), 0u); }
        Ref<IAlgCipherKey> key;
        const Bytes value = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                             0x76, 0x54, 0x32, 0x10, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
        if (cipher) { EXPECT_EQ(cipher->create_key("passwordKey", buf(value), key.put()), 0u) << VeskGetErrorDesc(); }
        return key;
    }
};

} // namespace vesk::providers_test
