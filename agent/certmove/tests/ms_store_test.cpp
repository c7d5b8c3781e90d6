// MS_Certificate and MS_Store over the store folder.
#include "agent/certmove/ms_store.h"
#include "agent/certmove/tests/mover_fakes.h"

namespace vesk::agent::certmove::testing {
namespace {

// Adds nothing to MoverTest but a suite name of its own for the tests below.
class CertMoverStore : public MoverTest {};

TEST_F(CertMoverStore, UsagesFollowTheKeySpec) {
    const TestCert c = openssl_.self_signed("a", "/CN=A");
    struct Case {
        std::uint32_t key_spec;
        std::vector<std::string> usages;
    };
    // All three rows use the same certificate, so each pass must also replace the properties left
    // by the one before: the single usage of row 2 has to displace the three of row 1.
    const Case cases[] = {
        {1, {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.7"}},
        {2, {"1.3.6.1.5.5.7.3.4"}},
        {0, {"1.3.6.1.5.5.7.3.4"}},
    };
    for (const Case& k : cases) {
        MS_Certificate m(c.object.get(), k.key_spec);
        m.bind_reader(u"CONTAINER");
        m.set_usage(k.key_spec);
        MS_Store("MY").add(m);
        sysstore::Properties p;
        // The result is read back through the fixture's own store object and found by openssl's
        // fingerprint, so the check does not lean on MS_Store.
        ASSERT_EQ(my_.get_properties(c.fingerprint, p), 0u);
        EXPECT_EQ(p.usages, k.usages) << k.key_spec;
        ASSERT_TRUE(p.key_provider);
        EXPECT_EQ(*p.key_provider, (sysstore::KeyProviderInfo{u"CONTAINER", u"Kelvaro CSP", 1, 0, k.key_spec}));
    }
}

TEST_F(CertMoverStore, ContainerMatchesWithOrWithoutTheDevicePrefixAndExactCase) {
    const TestCert c = openssl_.self_signed("a", "/CN=A");
    struct Case {
        std::u16string container;
        std::u16string name;
        bool belongs;
    };
    const Case cases[] = {
        {u"\\\\.\\READER1", u"READER1", true}, {u"READER1", u"READER1", true},  {u"reader1", u"READER1", false},
        {u"\\\\.\\reader1", u"READER1", false}, {u"", u"READER1", false},       {u"\\\\.\\", u"", true},
    };
    for (const Case& k : cases) {
        MS_Certificate m(c.object.get(), 1);
        m.bind_reader(k.container);
        EXPECT_EQ(m.belongs_to_reader(k.name), k.belongs);
    }
    // Never bound to a reader, so it has no provider information to match.
    MS_Certificate bare(c.object.get(), 1);
    EXPECT_FALSE(bare.belongs_to_reader(u"READER1"));
    EXPECT_FALSE(bare.has_product_csp());
}

TEST_F(CertMoverStore, AddReplacesTheExistingCopy) {
    const TestCert c = openssl_.self_signed("a", "/CN=A");
    MS_Certificate first(c.object.get(), 1), second(c.object.get(), 2);
    // The first argument is the description and the second the friendly name, as the last two
    // checks show.
    first.set_names(u"one", u"first");
    second.set_names(u"two", u"second");
    MS_Store my("MY");
    my.add(first);
    my.add(second);
    // ASSERT, because the lines below index the first entry.
    ASSERT_EQ(store("MY").size(), 1u);
    EXPECT_EQ(store("MY")[0].properties.friendly_name, u"second");
    EXPECT_EQ(store("MY")[0].properties.description, u"two");
}

TEST_F(CertMoverStore, RemoveByContainerLeavesOtherProvidersAndOtherContainers) {
    const TestCert ours = openssl_.self_signed("a", "/CN=A"), other_csp = openssl_.self_signed("b", "/CN=B"),
                   other_container = openssl_.self_signed("c", "/CN=C"), bare = openssl_.self_signed("d", "/CN=D");
    MS_Store my("MY");
    MS_Certificate a(ours.object.get(), 1), c(other_container.object.get(), 1), d(bare.object.get(), 1);
    // One container is bound with the device prefix and the other without; remove(u"K1") has to
    // find the prefixed one.
    a.bind_reader(u"\\\\.\\K1");
    c.bind_reader(u"K2");
    my.add(a);
    my.add(c);
    my.add(d);
    sysstore::Properties foreign;
    // Shares the container name K1 with the certificate to be removed and differs in the provider,
    // so it stays only if remove() looks at both.
    foreign.key_provider = sysstore::KeyProviderInfo{u"K1", u"Other CSP", 1, 0, 1};
    ASSERT_EQ(my_.add(other_csp.der, foreign), 0u);

    my.remove(u"K1");
    std::vector<std::string> left;
    for (auto& s : store("MY")) left.push_back(s.thumbprint);
    std::vector<std::string> want{other_csp.fingerprint, other_container.fingerprint, bare.fingerprint};
    // Keys are new in each run and so are the fingerprints. The wanted list is sorted because the
    // store is expected to list its entries in ascending thumbprint order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);

    my.remove(u""); // every certificate of the product's CSP
    left.clear();
    for (auto& s : store("MY")) left.push_back(s.thumbprint);
    // The unbound certificate outlives even the empty name, since it carries no provider at all.
    want = {other_csp.fingerprint, bare.fingerprint};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
}

TEST_F(CertMoverStore, FindMatchesTheEncodingNotTheSubject) {
    // Equal subjects but different keys, so the two encodings differ.
    const TestCert a = openssl_.self_signed("a", "/CN=Same"), b = openssl_.self_signed("b", "/CN=Same");
    MS_Store my("MY");
    my.add(MS_Certificate(a.object.get(), 1));
    // Found although it was stored with key spec 1: the key spec takes no part in the match.
    EXPECT_TRUE(my.find(MS_Certificate(a.object.get(), 2)));
    EXPECT_FALSE(my.find(MS_Certificate(b.object.get(), 1)));
    my.remove_certificate(MS_Certificate(a.object.get(), 1));
    EXPECT_TRUE(store("MY").empty());
}

TEST_F(CertMoverStore, ACertificateThatCannotBeEncodedHasNoContext) {
    // With a null object there is nothing to encode; add() must then store nothing and find() must
    // answer false.
    MS_Certificate none(nullptr, 1);
    EXPECT_FALSE(none.has_context());
    MS_Store my("MY");
    my.add(none);
    EXPECT_FALSE(my.find(none));
    EXPECT_TRUE(store("MY").empty());
}

TEST(CertMoverNames, FriendlyNameIsCutAtACharacterBoundary) {
    const std::string emoji = "\xF0\x9F\x98\x80"; // two UTF-16 units
    struct Case {
        std::string cn;
        std::size_t length;
    };
    // The limit of 255 counts UTF-16 units of the whole formatted text, not of the name: 300 + 7 =
    // 307 is cut to 255. In the last row the pair would take units 255 and 256, so 254 remain.
    const Case cases[] = {
        {"Alice", 12},                          // "Alice (Auth)"
        {std::string(300, 'x'), 255},           // cut
        {std::string(246, 'x') + emoji, 255},   // "x"*246 + pair = 248, + " (Auth)" = 255: fits whole
        {std::string(254, 'x') + emoji, 254},   // the pair would straddle the limit: left out whole
    };
    for (const Case& k : cases) {
        const std::u16string n = friendly_name("%s (Auth)", k.cn);
        EXPECT_EQ(n.size(), k.length) << k.cn.size();
        // A last unit in this range would be the first half of a surrogate pair whose second half
        // was cut off.
        EXPECT_FALSE(n.back() >= 0xD800 && n.back() <= 0xDBFF);
    }
    EXPECT_EQ(friendly_name("%s (Sign)", "unknown"), u"unknown (Sign)");
}

} // namespace
} // namespace vesk::agent::certmove::testing
