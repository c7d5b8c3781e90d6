// The certificate locator over the stores of the test's own VESK_ROOT and a
// PKI made by the openssl CLI: the order of the sources, the tests every
// candidate passes (a forged key identifier is caught by the signature), bad
// certificates, the time option, the option readers, is_trusted and
// is_self_signed.
#include "core/store/retrieval/locator.h"

#include <dlfcn.h>

#include "core/cert/ext/general_name.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"
#include "core/verify/tests/issuer_pki.h"
#include "core/verify/tests/option_values.h"

namespace vesk::x509obj_test {
namespace {
// Runs CertificateLocator against certificate stores filled for the occasion. A test loads named
// certificates, puts them into stores with store(), initialises a locator with an option list and
// then draws issuers one by one until E_CERT_ISSUER_NOT_FOUND, mostly comparing serial numbers.
// This counter is shared by the factory below, which raises it, and the provider manager test,
// which clears it before each case. The unnamed namespace closes before the factory because that
// function must carry the library's own symbol name.
int g_managers_made = 0;
} // namespace
} // namespace vesk::x509obj_test

// Every provider manager the library makes passes here first (this
// definition comes before libvesk's own), so a test can count them.
std::uint32_t vesk::VeskCreateCertProviderManager(ICertProviderManager** out) {
    using Make = std::uint32_t (*)(ICertProviderManager**);
    // RTLD_NEXT looks past this definition to the next one in load order; a plain call by name
    // would come straight back here and recurse. The string is the mangled signature, so a change
    // to the function's name, namespace or parameter must be repeated in it, or dlsym returns
    // null.
    static const auto real =
        reinterpret_cast<Make>(dlsym(RTLD_NEXT, "_ZN4vesk29VeskCreateCertProviderManagerEPPNS_20ICertProviderManagerE"));
    ++x509obj_test::g_managers_made;
    // A failed lookup becomes an ordinary error code, so callers see a failed call instead of a
    // jump through a null pointer.
    return real ? real(out) : VeskReportError(E_INTERNAL, "no provider manager in the library");
}

namespace vesk::x509obj_test {
namespace {

// Built on first use and then shared by the tests of this process, so no test may change the files
// in its directory. Nothing deletes it, hence no destructor runs at exit.
Pki& pki() {
    static Pki* p = new Pki;
    return *p;
}

class LocatorTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        // A fatal failure in SetUp makes googletest skip the test body, so a PKI that could not be
        // made shows its own message and not a string of load errors.
        ASSERT_EQ(pki().failure, "");
    }
    Ref<ICertCertificate> cert(const std::string& name) { return load(read_file(pki().dir / (name + ".der"))); }
    Ref<ICertCRL> crl(const std::string& name) { return load_crl(read_file(pki().dir / ("crl_" + name + ".der"))); }
    // Names are added from left to right, which matters for the trusted store: the last name
    // counts as the newest and is offered first.
    void store(const char* name, std::initializer_list<const char*> certs) {
        CertificateList list;
        for (const char* c : certs) list.push_back(cert(c));
        fill_store(name, list);
    }
    // The serial numbers (hex) of every candidate until the locator says 5013.
    std::vector<std::string> candidates(CertificateLocator& l, const std::string& target) {
        std::vector<std::string> out;
        auto t = cert(target);
        // Ends on the first non-zero code. Exhaustion is the expected one; any other code also
        // ends the loop, but fails the test with its text.
        for (;;) {
            Ref<ICertCertificate> c;
            const std::uint32_t rc = l.next_issuer(t.get(), c.put());
            if (rc) {
                EXPECT_EQ(rc, E_CERT_ISSUER_NOT_FOUND) << VeskGetErrorDesc();
                break;
            }
            Buffer serial;
            EXPECT_EQ(c->get_serial(serial), 0u);
            out.push_back(hex(serial, ""));
        }
        return out;
    }
    // Appends the option after the caller's own, so a case that passes onlyCacheSearch itself ends
    // up with two entries of that name.
    static InfoAttrList only_cache(InfoAttrList more = {}) {
        more.push_back({"onlyCacheSearch", boolean(true)});
        return more;
    }
};

// The expected serials follow the sources: 1006 is ca_self from the stop set, 1001 is ca from the
// trusted store, 1002 is ca_reissued from the cache. The certificates forged, ca_noski and other
// must not show up.
TEST_F(LocatorTest, SourcesInOrderAndEveryCandidateVerified) {
    // Stop set first, then the trusted store newest first, then the cache;
    // the forged CA (the CA's name and key identifier on another key) and the
    // CA without SubjectKeyIdentifier (another key) fail the signature test.
    store("TrustedCertificates", {"forged", "ca", "ca_noski"});
    store("CertificateCache", {"ca_reissued", "other"});
    CertificateLocator l;
    ASSERT_EQ(l.init_for_certificate(cert("leaf_keyid").get(), only_cache({{"stopSet", cert_list({cert("ca_self")})}})),
              0u)
        << VeskGetErrorDesc();
    EXPECT_EQ(candidates(l, "leaf_keyid"), (std::vector<std::string>{"1006", "1001", "1002"}));
    // Exhausted stays exhausted.
    Ref<ICertCertificate> c;
    // The leaf is loaded anew here, yet the locator must still find the search that candidates()
    // exhausted, so the state cannot hang on the object's address.
    EXPECT_EQ(l.next_issuer(cert("leaf_keyid").get(), c.put()), E_CERT_ISSUER_NOT_FOUND);
}

TEST_F(LocatorTest, OnlyCacheSearchEndsAfterTheTwoStoresWithoutAProviderManager) {
    store("TrustedCertificates", {"ca"});
    store("CertificateCache", {"ca_reissued"});
    Ref<ICertProviderManager> given;
    // This call goes through the counting factory too, which is one reason the counter is cleared
    // inside the loop and not before it.
    ASSERT_EQ(VeskCreateCertProviderManager(given.put()), 0u);
    Ref<ISComAny> given_value = any_of(ICertProviderManager::iid);
    ASSERT_EQ(given_value->write_object(given.get(), ICertProviderManager::iid), 0u);
    const struct {
        const char* what;
        InfoAttrList options;
        int made;
    } cases[] = {
        {"onlyCacheSearch", only_cache(), 0},
        {"onlyCacheSearch off", {{"onlyCacheSearch", boolean(false)}}, 1},
        {"no options", {}, 1},
        {"the caller's manager", {{"providerManager", given_value}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_managers_made = 0;
        CertificateLocator l;
        ASSERT_EQ(l.init_for_certificate(cert("leaf_keyid").get(), c.options), 0u) << VeskGetErrorDesc();
        // The trusted store's CA, then the cache's; 5013 after them.
        EXPECT_EQ(candidates(l, "leaf_keyid"), (std::vector<std::string>{"1001", "1002"}));
        // Read after the search has run dry, so a manager made during initialisation and one made
        // late in the search both count. An explicit false must behave like no option at all: one
        // manager each.
        EXPECT_EQ(g_managers_made, c.made);
    }
}

// Draws for two targets are interleaved. The first leaf gets 1002, the other leaf also gets 1002,
// and the first then goes on to 1001; a single shared position would have given the second leaf
// 1001.
TEST_F(LocatorTest, NewestTrustedFirstAndOneStatePerTarget) {
    store("TrustedCertificates", {"ca", "ca_reissued"});
    CertificateLocator l;
    ASSERT_EQ(l.init_for_certificate(cert("leaf_keyid").get(), only_cache()), 0u);
    auto leaf = cert("leaf_keyid"), other_leaf = cert("leaf_none");
    Ref<ICertCertificate> a, b, c;
    ASSERT_EQ(l.next_issuer(leaf.get(), a.put()), 0u);
    ASSERT_EQ(l.next_issuer(other_leaf.get(), b.put()), 0u); // its own search from the start
    ASSERT_EQ(l.next_issuer(leaf.get(), c.put()), 0u);
    Buffer sa, sb, sc;
    ASSERT_EQ(a->get_serial(sa), 0u);
    ASSERT_EQ(b->get_serial(sb), 0u);
    ASSERT_EQ(c->get_serial(sc), 0u);
    EXPECT_EQ(hex(sa, ""), "1002");
    EXPECT_EQ(hex(sb, ""), "1002");
    EXPECT_EQ(hex(sc, ""), "1001");
}

// Shows how option names are matched: badcerts and trustedSTORE work in any case, while StopSet is
// ignored, since otherwise ca_reissued (1002) would come before 1001.
TEST_F(LocatorTest, BadCertificatesTimeAndTheTrustedStoreOption) {
    store("TrustedCertificates", {"ca", "ca_reissued"});
    store("My Anchors", {"ca"});
    const struct {
        const char* what;
        InfoAttrList options;
        const char* target;
        std::vector<std::string> serials;
    } cases[] = {
        {"a bad candidate is left out", only_cache({{"badCerts", cert_list({cert("ca_reissued")})}}), "leaf_keyid",
         {"1001"}},
        {"a bad target has no issuer", only_cache({{"badcerts", cert_list({cert("leaf_keyid")})}}), "leaf_keyid", {}},
        {"not valid at the time", only_cache({{"time", time_value(TTime{2000, 1, 1, 0, 0, 0, 0, 0})}}), "leaf_keyid",
         {}},
        {"TrustedStore in any case", only_cache({{"trustedSTORE", text("My Anchors")}}), "leaf_keyid", {"1001"}},
        {"StopSet is not stopSet", only_cache({{"TrustedStore", text("My Anchors")},
                                               {"StopSet", cert_list({cert("ca_reissued")})}}),
         "leaf_keyid", {"1001"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CertificateLocator l;
        // Initialisation succeeds even for a bad target; the refusal appears only when an issuer
        // is asked for.
        ASSERT_EQ(l.init_for_certificate(cert(c.target).get(), c.options), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(candidates(l, c.target), c.serials);
    }
}

// A value of the wrong type gives E_INTERNAL, an option without a value E_DATA_ERROR. The text
// case for onlyCacheSearch must fail although only_cache() adds a valid entry after it.
TEST_F(LocatorTest, BadOptionValues) {
    const struct {
        InfoAttrList options;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {{{"stopSet", text("x")}}, E_INTERNAL, ""},
        {{{"time", boolean(true)}}, E_INTERNAL, "Bad data for time attribute"},
        {{{"onlyCacheSearch", text("yes")}}, E_INTERNAL, "Bad data for onlyCacheSearch attribute"},
        {{{"TrustedStore", boolean(true)}}, E_INTERNAL, "Bad data for TrustedStore attribute"},
        {{{"badCerts", {}}}, E_DATA_ERROR, "Bad data for badCerts attribute"},
    };
    for (const auto& c : cases) {
        CertificateLocator l;
        EXPECT_EQ(l.init_for_certificate(cert("leaf_keyid").get(), only_cache(c.options)), c.rc) << c.text;
        // An empty expected text is found in any string, so the stopSet row checks the code alone.
        EXPECT_NE(std::string(VeskGetErrorDesc()).find(c.text), std::string::npos) << VeskGetErrorDesc();
    }
}

TEST_F(LocatorTest, IssuersOfCrls) {
    store("TrustedCertificates", {"forged", "other", "ca"});
    CertificateLocator l;
    auto list = crl("v2");
    ASSERT_EQ(l.init_for_crl(list.get(), only_cache({{"stopSet", cert_list({cert("ca_self")})}})), 0u);
    Ref<ICertCertificate> c;
    ASSERT_EQ(l.next_crl_issuer(list.get(), c.put()), 0u) << VeskGetErrorDesc();
    Buffer serial;
    ASSERT_EQ(c->get_serial(serial), 0u);
    EXPECT_EQ(hex(serial, ""), "1001"); // not the stop set, not the forged one
    Ref<ICertCertificate> none;
    EXPECT_EQ(l.next_crl_issuer(list.get(), none.put()), E_CERT_ISSUER_NOT_FOUND);
    Ref<ICertCRL> target;
    ASSERT_EQ(l.query_crl(target.put()), 0u);
    // The very object given to init_for_crl comes back, not an equal copy.
    EXPECT_EQ(target.get(), list.get());
}

TEST_F(LocatorTest, TrustedAndSelfSigned) {
    store("TrustedCertificates", {"root"});
    CertificateLocator l;
    ASSERT_EQ(l.init_for_certificate(cert("ca").get(), only_cache({{"stopSet", cert_list({cert("ca")})}})), 0u);
    // The CA is trusted through the stop set alone, as the trusted store holds just the root.
    EXPECT_TRUE(l.is_trusted(cert("ca").get()));
    EXPECT_TRUE(l.is_trusted(cert("root").get()));
    EXPECT_FALSE(l.is_trusted(cert("fakeroot").get()));
    EXPECT_FALSE(l.is_trusted(cert("other").get()));

    EXPECT_TRUE(l.is_self_signed(cert("root").get()));
    EXPECT_TRUE(l.is_self_signed(cert("ca_self").get()));
    EXPECT_FALSE(l.is_self_signed(cert("ca").get()));
    // Equal names, but the authority key identifier names the root's key.
    EXPECT_FALSE(l.is_self_signed(cert("rootlike").get()));
}

} // namespace
} // namespace vesk::x509obj_test
