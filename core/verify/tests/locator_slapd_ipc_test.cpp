// The locator with a repository on a private slapd: the CA found in the
// directory between a leaf and a root from the trusted store (the chain
// openssl verify accepts), and a cross-certificate pair whose forward member
// names another CA (it goes to "CertificateCache") and whose reverse member
// is the issuer.
#include "core/store/retrieval/locator.h"

#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/store/certdb/store.h"
#include "core/store/retrieval/tests/retrieval_test_util.h"
#include "core/verify/tests/issuer_pki.h"
#include "testing/slapd.h"

namespace vesk::x509obj_test {
namespace {

Pki& pki() {
    static Pki* p = new Pki;
    return *p;
}
Bytes der(const std::string& name) { return read_file(pki().dir / (name + ".der")); }
std::string b64(const std::string& name) { return vyx::Base64Encode(der(name), false); }

// A pair of the named members; an empty name leaves that member out.
Bytes pair_of(const std::string& forward, const std::string& reverse) {
    Ref<ICertCertificatePair> p;
    EXPECT_EQ(VeskLoadCertificatePair(Buffer{}, p.put()), 0u);
    for (const auto& [name, forward_member] : {std::pair{forward, true}, std::pair{reverse, false}}) {
        if (name.empty()) continue;
        Buffer b = buf(der(name));
        Ref<ICertCertificate> c;
        EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u);
        EXPECT_EQ(forward_member ? p->set_forward(c.get()) : p->set_reverse(c.get()), 0u);
    }
    Buffer out;
    EXPECT_EQ(p->encode(out), 0u);
    return bytes(out);
}

class LocatorSlapdTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        ASSERT_EQ(pki().failure, "");
    }
    // The CA's entry (its name "O=Vesk,CN=CA" below the base) with the
    // given CA certificate and pair.
    static std::string ldif(const std::string& ca_cert, const Bytes& pair) {
        return "dn: cn=CA,dc=example,dc=org\nobjectClass: organizationalRole\ncn: CA\n\n"
               "dn: o=Vesk,cn=CA,dc=example,dc=org\nobjectClass: organization\nobjectClass: certificationAuthority\n"
               "o: Vesk\ncACertificate;binary:: " + b64(ca_cert) + "\nauthorityRevocationList;binary:: " +
               b64("crl_v2") + "\ncertificateRevocationList;binary:: " + b64("crl_v2") +
               "\ncrossCertificatePair;binary:: " + vyx::Base64Encode(pair, false) + "\n\n";
    }
    static void repository(const vesk::testing::Slapd& slapd) {
        vesk::testing::set_repository("0", slapd.url() + "/dc=example,dc=org", "ldap");
    }
    bool in_cache(const std::string& name) {
        Ref<ICertCertificateStore> cache;
        EXPECT_EQ(VeskOpenCertificateStore("CertificateCache", cache.put()), 0u);
        std::uint32_t there = 0;
        EXPECT_EQ(cache->exists(load(der(name)).get(), &there), 0u);
        return there != 0;
    }
    // The trusted store, with the certificate when one is named.
    void trust(const char* name) {
        vyx::CfgKey key = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "TrustedCertificates", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgCloseKey(key, 0);
        if (!name) return;
        Ref<ICertCertificateStore> s;
        ASSERT_EQ(VeskOpenCertificateStore("TrustedCertificates", s.put()), 0u);
        ASSERT_EQ(s->add(load(der(name)).get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
    }
};

TEST_F(LocatorSlapdTest, ChainThroughTheDirectoryIsTheOneOpenSslAccepts) {
    vesk::testing::Slapd slapd(ldif("ca", pair_of("other", "root")));
    ASSERT_TRUE(slapd.ready()) << slapd.problem();
    repository(slapd);
    trust("root");
    auto leaf = load(der("leaf_keyid"));
    CertificateLocator l;
    ASSERT_EQ(l.init_for_certificate(leaf.get(), {}), 0u) << VeskGetErrorDesc();
    CertificateList chain{leaf};
    while (!l.is_self_signed(chain.back().get())) {
        Ref<ICertCertificate> issuer;
        ASSERT_EQ(l.next_issuer(chain.back().get(), issuer.put()), 0u) << VeskGetErrorDesc();
        chain.push_back(issuer);
        ASSERT_LE(chain.size(), 3u);
    }
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(bytes([&] { Buffer b; EXPECT_EQ(chain[1]->encode(b), 0u); return b; }()), der("ca"));
    EXPECT_TRUE(l.is_trusted(chain[2].get()));
    EXPECT_EQ(bytes([&] { Buffer b; EXPECT_EQ(chain[2]->encode(b), 0u); return b; }()), der("root"));
    int status = -1;
    const std::string out = run_command("cd " + shell_quote(pki().dir.path().string()) +
                                            " && openssl verify -CAfile root.pem -untrusted ca.pem leaf_keyid.pem 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
}

TEST_F(LocatorSlapdTest, PairMembersThatNameAnotherCaGoToTheCache) {
    // The directory's CA certificate is another CA's; the pair's forward
    // member too; its reverse member is the issuer.
    vesk::testing::Slapd slapd(ldif("other", pair_of("other", "ca")));
    ASSERT_TRUE(slapd.ready()) << slapd.problem();
    repository(slapd);
    trust(nullptr);
    auto leaf = load(der("leaf_keyid"));
    CertificateLocator l;
    ASSERT_EQ(l.init_for_certificate(leaf.get(), {}), 0u) << VeskGetErrorDesc();
    Ref<ICertCertificate> issuer;
    ASSERT_EQ(l.next_issuer(leaf.get(), issuer.put()), 0u) << VeskGetErrorDesc();
    Buffer b;
    ASSERT_EQ(issuer->encode(b), 0u);
    EXPECT_EQ(bytes(b), der("ca"));
    Ref<ICertCertificate> none;
    EXPECT_EQ(l.next_issuer(leaf.get(), none.put()), E_CERT_ISSUER_NOT_FOUND);

    Ref<ICertCertificateStore> cache;
    ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", cache.put()), 0u);
    std::uint32_t there = 0;
    ASSERT_EQ(cache->exists(load(der("other")).get(), &there), 0u);
    EXPECT_EQ(there, 1u);
    ASSERT_EQ(cache->exists(load(der("ca")).get(), &there), 0u);
    EXPECT_EQ(there, 0u);
}

TEST_F(LocatorSlapdTest, PairWithOneMember) {
    trust(nullptr);
    // The directory's CA certificate is another CA's, so only the pair can
    // give the issuer. The case that caches a member comes last.
    const struct {
        const char* forward;
        const char* reverse;
        bool issuer_found;
        bool other_cached;
    } cases[] = {
        {"", "ca", true, false},
        {"ca", "", true, false},
        {"other", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("forward '") + c.forward + "' reverse '" + c.reverse + "'");
        vesk::testing::Slapd slapd(ldif("other", pair_of(c.forward, c.reverse)));
        ASSERT_TRUE(slapd.ready()) << slapd.problem();
        repository(slapd);
        auto leaf = load(der("leaf_keyid"));
        CertificateLocator l;
        ASSERT_EQ(l.init_for_certificate(leaf.get(), {}), 0u) << VeskGetErrorDesc();
        Ref<ICertCertificate> issuer;
        const std::uint32_t rc = l.next_issuer(leaf.get(), issuer.put());
        if (c.issuer_found) {
            ASSERT_EQ(rc, 0u) << VeskGetErrorDesc();
            Buffer b;
            ASSERT_EQ(issuer->encode(b), 0u);
            EXPECT_EQ(bytes(b), der("ca"));
            Ref<ICertCertificate> none;
            EXPECT_EQ(l.next_issuer(leaf.get(), none.put()), E_CERT_ISSUER_NOT_FOUND);
        } else {
            EXPECT_EQ(rc, E_CERT_ISSUER_NOT_FOUND);
        }
        EXPECT_EQ(in_cache("other"), c.other_cached);
        EXPECT_FALSE(in_cache("ca"));
    }
}

} // namespace
} // namespace vesk::x509obj_test
