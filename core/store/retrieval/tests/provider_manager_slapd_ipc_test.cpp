// The provider manager over repositories configured in the test's own
// VESK_ROOT: the cache first, then the numbered Repository subkeys in numeric
// order, each a base of a private slapd; duplicates, the filter, Types no
// provider serves, e-mail searches, the end of a search, and URL replies
// kept per manager (the loopback HTTP server's hit counter).
#include "core/store/retrieval/provider_manager.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"
#include "core/store/retrieval/tests/retrieval_test_util.h"
#include "testing/http_server.h"
#include "testing/slapd.h"
#include "testing/temp_root.h"

namespace vesk::testing {
namespace {

using certdb_test::OpensslCa;

// Checks which objects the provider manager returns, in what order, and when a search ends. All
// certificates share the subject CN=X, so a single name search draws on the cache and on each
// repository, and the bytes in the result show where it came from. Each test of repositories
// writes its configuration first, with addresses that point to different organizational units of
// one slapd, and then creates a manager and drains its iterator. The last test needs no repository
// and counts HTTP requests instead.
struct Objects {
    OpensslCa ca{"Manager CA"};
    Bytes cached, a, b, c, hidden, crl;
    Objects() {
        cached = ca.cert("/CN=X");
        a = ca.cert("/CN=X");
        b = ca.cert("/CN=X");
        c = ca.cert("/CN=X");
        hidden = ca.cert("/CN=X");
        crl = ca.crl(1);
    }
    // One organizational unit per repository, each with its own cn=X.
    std::string ldif() const {
        // Gives the unit and its cn=X entry together, parent first, because slapd needs the parent
        // before its child.
        auto unit = [](const std::string& ou, const std::string& x_values) {
            return "dn: ou=" + ou + ",dc=example,dc=org\nobjectClass: organizationalUnit\nou: " + ou +
                   "\n\ndn: cn=X,ou=" + ou + ",dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: X\nsn: X\n" +
                   x_values + "\n";
        };
        // The certificationAuthority class requires all three attributes. The tests read this
        // entry only for its CRL, so the CRL's bytes also fill the other two. It lies in unit B,
        // which makes B the only repository that can answer the CRL search.
        const std::string ca_entry = "dn: cn=Manager CA,ou=B,dc=example,dc=org\nobjectClass: organizationalRole\n"
                                     "objectClass: certificationAuthority\ncn: Manager CA\ncACertificate;binary:: " +
                                     b64(crl) + "\ncertificateRevocationList;binary:: " + b64(crl) +
                                     "\nauthorityRevocationList;binary:: " + b64(crl) + "\n\n";
        // Unit A holds the same certificate under two attributes, and B repeats it after its own;
        // the expected duplicates follow from this.
        return unit("A", "mail: x@example.org\nuserCertificate;binary:: " + b64(a) + "\nuserSMIMECertificate:: " +
                             b64(a) + "\n") +
               unit("B", "userCertificate;binary:: " + b64(b) + "\nuserCertificate;binary:: " + b64(a) + "\n") +
               unit("C", "userCertificate;binary:: " + b64(c) + "\n") +
               unit("D", "userCertificate;binary:: " + b64(hidden) + "\n") + ca_entry;
    }
};

// Made once and shared by the tests, so the bytes expected in one place equal those loaded into
// slapd in another.
Objects& objects() {
    static Objects* o = new Objects;
    return *o;
}

struct Repo {
    // Text and not a number, since one test uses the subkey "main".
    const char* subkey;
    const char* ou;
    // Written to the configuration as it stands; "LDAP" and "ldap" lead to different results.
    const char* type;
    const char* preferred; // null: no value
};

class ManagerTest : public RootedTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(slapd_.ready()) << slapd_.problem();
        Ref<ICertCertificateStore> cache;
        ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", cache.put()), 0u);
        // Gives each test a cache with one certificate for CN=X, which therefore leads most of the
        // expected lists.
        ASSERT_EQ(cache->add(certdb_test::load_cert(o_.cached).get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
    }

    // Adds or overwrites subkeys but does not remove any, so a test that configures repeatedly has
    // to delete the old tree itself.
    void configure(std::initializer_list<Repo> repos) {
        for (const Repo& r : repos) {
            vyx::CfgKey k = nullptr;
            const std::string path = std::string("Config\\Repository\\") + r.subkey;
            ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                      vyx::CfgOk);
            // Closes the key at the end of each round, also when an assertion leaves the function
            // early.
            vyx::CfgKeyPtr hold(k);
            const std::string address = slapd_.url() + "/ou=" + r.ou + ",dc=example,dc=org";
            put(k, "Address", address);
            put(k, "Type", r.type);
            put(k, "Name", std::string("repository ") + r.subkey);
            if (r.preferred) put(k, "Preferred", r.preferred);
        }
    }
    static void put(vyx::CfgKey k, const char* name, const std::string& v) {
        // The stored size includes the terminating NUL, hence the + 1.
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, v.c_str(), std::uint32_t(v.size() + 1)),
                  vyx::CfgOk);
    }

    Ref<ICertProviderManager> manager(std::int32_t filter = 0) {
        Ref<ICertProviderManager> m;
        EXPECT_EQ(VeskCreateCertProviderManager(m.put()), 0u);
        // Without a manager the failure is recorded and a null reference goes back to the caller.
        if (m) {
            EXPECT_EQ(m->set_filter(filter), 0u);
        }
        return m;
    }
    // Only the certificate's subject matters here: the name built from o_.a also finds the other
    // certificates for CN=X.
    static EntityName dn(const Bytes& cert) {
        EntityName n{"dn", {}};
        EXPECT_EQ(sComCreateAny(n.value.put()), 0u);
        EXPECT_EQ(n.value->set_type(ICertName::iid), 0u);
        EXPECT_EQ(n.value->write_object(subject_of(cert).get(), ICertName::iid), 0u);
        return n;
    }
    // Every certificate of one search, in order; the iterator ends null.
    static std::vector<Bytes> all(ICertProviderManager* m, const EntityName& name, std::uint32_t ca = 0) {
        std::vector<Bytes> out;
        IBase* it = nullptr;
        for (;;) {
            Ref<ICertCertificate> c;
            const std::uint32_t rc = m->cert_from_name(name, ca, &it, c.put());
            if (rc == kIteratorEnd) break;
            EXPECT_EQ(rc, 0u) << VeskGetErrorDesc();
            // Leaves on an unexpected error too, since repeating a failing call might not come to
            // an end.
            if (rc) break;
            out.push_back(der_of(c.get()));
        }
        EXPECT_EQ(it, nullptr);
        return out;
    }

    Objects& o_ = objects();
    Slapd slapd_{o_.ldif()};
};

TEST_F(ManagerTest, RepositoriesInNumericOrderWithDuplicatesDropped) {
    // Given out of order on purpose: by number they run 1, 2, 10, that is A, B, C, while a
    // comparison as text would put 10 before 2. "main" is no number, and its unit D adds nothing
    // to the result.
    configure({{"10", "C", "ldap", nullptr}, {"2", "B", "ldap", nullptr}, {"1", "A", "ldap", nullptr},
               {"main", "D", "ldap", nullptr}});
    auto m = manager();
    // The cache first; a listed twice by A comes twice, a again from B not at all.
    const std::vector<Bytes> want{o_.cached, o_.a, o_.a, o_.b, o_.c};
    EXPECT_EQ(all(m.get(), dn(o_.a)), want);

    // The sixth call gives 2 and a null iterator; a null iterator starts over.
    IBase* it = nullptr;
    // Five calls use up the five certificates expected above and leave the iterator set.
    for (int i = 0; i < 5; ++i) {
        Ref<ICertCertificate> c;
        ASSERT_EQ(m->cert_from_name(dn(o_.a), 0, &it, c.put()), 0u);
    }
    Ref<ICertCertificate> c;
    EXPECT_EQ(m->cert_from_name(dn(o_.a), 0, &it, c.put()), kIteratorEnd);
    EXPECT_EQ(it, nullptr);
    ASSERT_EQ(m->cert_from_name(dn(o_.a), 0, &it, c.put()), 0u);
    EXPECT_EQ(der_of(c.get()), o_.cached);
    // This second search was left after its first object, so the iterator is still the caller's to
    // release.
    it->release();
}

TEST_F(ManagerTest, FiltersAndTypesNoProviderServes) {
    // In the capitals case the certificate search passes over A and goes on to B, but the CRL
    // search ends there and misses B's CRL. B yields a in that case because A did not deliver it
    // before. Filter 1 takes A, marked "TRUE", and leaves B, marked "no"; as A has no CRL, the
    // count is 0. Filter 2 turns this round: the cache and B remain, and "true" in small letters
    // also counts as preferred.
    const struct {
        const char* what;
        std::initializer_list<Repo> repos;
        std::int32_t filter;
        std::vector<Bytes> certs;
        std::size_t crls;
    } cases[] = {
        {"no repositories: the cache alone", {}, 0, {objects().cached}, 0},
        {"LDAP in capitals: skipped, and it ends a CRL search",
         {{"0", "A", "LDAP", nullptr}, {"1", "B", "ldap", nullptr}}, 0, {objects().cached, objects().b, objects().a}, 0},
        {"both served", {{"0", "A", "ldap", nullptr}, {"1", "B", "ldap", nullptr}}, 0,
         {objects().cached, objects().a, objects().a, objects().b}, 1},
        {"filter 1: preferred only, never the cache", {{"0", "A", "ldap", "TRUE"}, {"1", "B", "ldap", "no"}}, 1,
         {objects().a, objects().a}, 0},
        {"filter 2: the others", {{"0", "A", "ldap", "true"}, {"1", "B", "ldap", nullptr}}, 2,
         {objects().cached, objects().b, objects().a}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vyx::CfgKey k = nullptr;
        // Clears the repositories of the case before. The result of the deletion is ignored
        // because there may be nothing to delete, as in the first round.
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "Config", vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        (void)vyx::CfgDeleteTree(k, "Repository");
        vyx::CfgCloseKey(k, 0);
        configure(c.repos);
        // A new manager for each case, made after its configuration is in place.
        auto m = manager(c.filter);
        EXPECT_EQ(all(m.get(), dn(o_.a)), c.certs);
        IBase* it = nullptr;
        std::size_t crls = 0;
        for (;;) {
            Ref<ICertCRL> l;
            // The search goes by the CRL's issuer, the test CA, not by CN=X.
            const std::uint32_t rc = m->crl_from_name(issuer_of_crl(o_.crl).get(), &it, l.put());
            if (rc) {
                EXPECT_EQ(rc, kIteratorEnd);
                break;
            }
            ++crls;
        }
        EXPECT_EQ(crls, c.crls);
        EXPECT_EQ(it, nullptr);
    }
}

TEST_F(ManagerTest, EntityNamesByAddressAndTheirErrors) {
    configure({{"0", "A", "ldap", nullptr}});
    auto m = manager();
    // The type is matched without regard to case. The mail address leads to A's entry, which gives
    // its certificate once, where the search by name gives it twice; the cached one does not
    // appear.
    for (const char* type : {"email", "Email", "EMAIL"}) {
        EntityName mail{type, text_value("x@example.org")};
        EXPECT_EQ(all(m.get(), mail), std::vector<Bytes>{o_.a}) << type;
    }
    IBase* it = nullptr;
    Ref<ICertCertificate> c;
    EXPECT_EQ(m->cert_from_name(EntityName{"uri", text_value("x")}, 0, &it, c.put()), E_NOT_SUPPORTED);
    EXPECT_EQ(it, nullptr);
    // A dn must carry a name object; text is a data error, and so is an e-mail name with an empty
    // value in the next call. An unknown type has a code of its own.
    EXPECT_EQ(m->cert_from_name(EntityName{"dn", text_value("CN=X")}, 0, &it, c.put()), E_DATA_ERROR);
    EXPECT_EQ(m->cert_from_name(EntityName{"email", {}}, 0, &it, c.put()), E_DATA_ERROR);
    EXPECT_EQ(it, nullptr);
}

TEST_F(ManagerTest, HttpUrlRepliesAreKeptPerManager) {
    HttpServer http;
    http.route("/x.der", HttpRoute{200, "", std::string(o_.a.begin(), o_.a.end())});
    // Drains one complete search from a null iterator, so calling it twice on one manager means
    // two separate searches for the same URL.
    auto fetch_all = [&](ICertProviderManager* m) {
        std::vector<Bytes> out;
        IBase* it = nullptr;
        for (;;) {
            Ref<ICertCertificate> c;
            const std::uint32_t rc = m->cert_from_url(http.url("/x.der").c_str(), &it, c.put());
            if (rc) {
                EXPECT_EQ(rc, kIteratorEnd) << VeskGetErrorDesc();
                break;
            }
            out.push_back(der_of(c.get()));
        }
        EXPECT_EQ(it, nullptr);
        return out;
    };
    auto m = manager();
    EXPECT_EQ(fetch_all(m.get()), std::vector<Bytes>{o_.a});
    EXPECT_EQ(fetch_all(m.get()), std::vector<Bytes>{o_.a});
    // The second search gave the same certificate without another request, so it was answered from
    // the reply the manager kept.
    EXPECT_EQ(http.hits("/x.der"), 1);
    auto other = manager();
    EXPECT_EQ(fetch_all(other.get()), std::vector<Bytes>{o_.a});
    // Another manager does not see that reply and asks the server again, which raises the count
    // from 1 to 2.
    EXPECT_EQ(http.hits("/x.der"), 2);
}

} // namespace
} // namespace vesk::testing
