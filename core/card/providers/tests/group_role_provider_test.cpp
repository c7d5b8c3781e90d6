// The group and role provider, made by a credentials object for the class
// "qo.credential.provider", over PACs that the PAC builder made and an
// openssl-made key signed, stored in the owner's entry of the local
// directory, whose issuer certificates the verification entry checks
// against an openssl-made root.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/card/providers/group_role_provider.h"
#include "core/card/providers/tests/pac_fixture.h"
#include "core/runtime/os/registry_config.h"

namespace vesk::providers_test {
namespace {

constexpr const char* kOwner = "local:///CN=Alice,O=Vesk";
using Attributes = std::map<std::string, std::vector<Bytes>>;

class GroupRoleProviderTest : public PacTest {
protected:
    void SetUp() override {
        PacTest::SetUp();
        machine_key("LocalDirectory\\O=Vesk");
        auto repo = machine_key("Config\\Repository\\1");
        set_string(repo.get(), "Address", "local:///");
        set_string(repo.get(), "Type", "local");
    }

    // The entry <rel>,O=Vesk with the attribute values, written as the
    // local directory keeps them: the key O=Vesk\<rel>, one binary value per
    // attribute (a big-endian 16-bit count, then each value after its
    // 16-bit length).
    static void put_entry(const std::string& rel, const Attributes& attributes) {
        auto key = machine_key("LocalDirectory\\O=Vesk\\" + rel);
        for (const auto& [name, values] : attributes) {
            Bytes raw = {std::uint8_t(values.size() >> 8), std::uint8_t(values.size())};
            for (const Bytes& v : values) {
                raw.push_back(std::uint8_t(v.size() >> 8));
                raw.push_back(std::uint8_t(v.size()));
                raw.insert(raw.end(), v.begin(), v.end());
            }
            set_binary(key.get(), name.c_str(), raw);
        }
    }
    static void put_owner(const Attributes& attributes) { put_entry("CN=Alice", attributes); }
    void put_issuer(const std::string& cert) {
        put_entry("CN=PAC Issuer", {{"userCertificate", {read_file(pki().dir / (cert + ".der"))}}});
    }

    bool cached(const std::string& cert) {
        Ref<ICertCertificateStore> s;
        EXPECT_EQ(VeskOpenCertificateStore("CertificateCache", s.put()), 0u);
        std::uint32_t flag = 0;
        EXPECT_EQ(s->exists(pki_cert(cert).get(), &flag), 0u);
        return flag != 0;
    }
    void cache(const std::string& cert) {
        Ref<ICertCertificateStore> s;
        ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", s.put()), 0u);
        ASSERT_EQ(s->add(pki_cert(cert).get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
    }

    // The provider the owner's credentials load for the class.
    Ref<ISecCredentialProvider> provider(std::uint32_t want = 0) {
        owner_ = make_credentials(kOwner);
        Ref<ISecCredentialProvider> p;
        EXPECT_EQ(owner_->load_provider("groups", "qo.credential.provider"), want) << VeskGetErrorDesc();
        if (want == 0) { EXPECT_EQ(owner_->lookup_provider("groups", p.put()), 0u); }
        return p;
    }
    Ref<ISecCredentials> owner_;
};

TEST_F(GroupRoleProviderTest, AcceptsOnlyPacsWhoseIssuerAndSignatureVerify) {
    const PacContent staff{.groups = {"Staff", "Admins"}, .privileges = {"Backup"}};
    const PacContent audit{.groups = {"Audit"}, .privileges = {"Logon", "Backup"}};
    const struct Row {
        const char* what;
        std::vector<std::pair<PacContent, std::string>> group_pacs, role_pacs; // PAC and signing key
        bool garbage_first;            // an undecodable value ahead of the group PACs
        const char* issuer_in_directory; // certificate, or none
        bool issuer_cached_before;
        Listing expected;
        bool issuer_cached_after;
    } rows[] = {
        {"no attributes", {}, {}, false, "issuer", false, {}, false},
        {"issuer found only in the directory", {{staff, "issuer"}}, {}, false, "issuer", false,
         {{"Staff", 9}, {"Admins", 9}, {"Backup", 10}}, true},
        {"issuer already in the cache", {}, {{staff, "issuer"}}, false, nullptr, true,
         {{"Staff", 9}, {"Admins", 9}, {"Backup", 10}}, true},
        {"signed by another key, then a valid one", {{audit, "rogue"}, {staff, "issuer"}}, {}, false, "issuer", false,
         {{"Staff", 9}, {"Admins", 9}, {"Backup", 10}}, true},
        {"an undecodable value, then a valid one", {{staff, "issuer"}}, {}, true, "issuer", false,
         {{"Staff", 9}, {"Admins", 9}, {"Backup", 10}}, true},
        {"both attributes, duplicates kept in order", {{staff, "issuer"}}, {{audit, "issuer"}}, false, "issuer", false,
         {{"Staff", 9}, {"Admins", 9}, {"Audit", 9}, {"Backup", 10}, {"Logon", 10}, {"Backup", 10}}, true},
        {"issuer nowhere", {{staff, "issuer"}}, {}, false, nullptr, false, {}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        vesk::testing::TempRoot root;
        SetUp();
        Attributes attributes;
        if (r.garbage_first) attributes["userGroupPac"].push_back(Bytes{0x30, 0x03, 0x02, 0x01});
        for (const auto& [content, key] : r.group_pacs)
            attributes["userGroupPac"].push_back(der_of(make_pac(content, "issuer", key).get()));
        for (const auto& [content, key] : r.role_pacs)
            attributes["userRolePac"].push_back(der_of(make_pac(content, "issuer", key).get()));
        put_owner(attributes);
        if (r.issuer_in_directory) put_issuer(r.issuer_in_directory);
        if (r.issuer_cached_before) cache("issuer");
        Ref<ISecCredentialProvider> p = provider();
        ASSERT_TRUE(p);
        EXPECT_EQ(provider_listing(p.get()), r.expected);
        EXPECT_EQ(cached("issuer"), r.issuer_cached_after);
        ASSERT_EQ(owner_->unregister_provider("groups"), 0u);
    }
}

TEST_F(GroupRoleProviderTest, AnIssuerCertificateThatDoesNotVerifyStaysOutOfTheCache) {
    // The issuer's name on a self-signed certificate of another key, and a
    // PAC signed with that key: nothing is accepted and nothing is cached.
    put_owner({{"userGroupPac", {der_of(make_pac({.groups = {"Staff"}}, "rogue_issuer", "rogue").get())}}});
    put_issuer("rogue_issuer");
    Ref<ISecCredentialProvider> p = provider();
    ASSERT_TRUE(p);
    EXPECT_EQ(provider_listing(p.get()), Listing{});
    EXPECT_FALSE(cached("rogue_issuer"));
    EXPECT_FALSE(cached("issuer"));
}

TEST_F(GroupRoleProviderTest, LookupIsByTypeAndNameAndFindsTheFirstOfDuplicates) {
    const PacContent one{.groups = {"Staff"}, .privileges = {"Backup"}};
    const PacContent two{.groups = {"Staff", "Audit"}};
    put_owner({{"userGroupPac", {der_of(make_pac(one).get()), der_of(make_pac(two).get())}}});
    put_issuer("issuer");
    Ref<ISecCredentialProvider> p = provider();
    ASSERT_TRUE(p);
    EXPECT_EQ(provider_listing(p.get()), (Listing{{"Staff", 9}, {"Staff", 9}, {"Audit", 9}, {"Backup", 10}}));
    const struct {
        const char* name;
        std::uint32_t type;
        std::uint32_t rc;
    } cases[] = {
        {"Staff", kCredGroup, 0},       {"Staff", kCredRole, kSComNotFound}, {"Backup", kCredRole, 0},
        {"Backup", kCredGroup, kSComNotFound}, {"staff", kCredGroup, kSComNotFound}, {"Staff", kCredCertificate, kSComNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
        Ref<IBase> o;
        EXPECT_EQ(p->lookup(c.name, c.type, o.put()), c.rc);
        if (c.rc) {
            EXPECT_STREQ(VeskGetErrorDesc(), "Object not found in credential provider");
            continue;
        }
        LibString name;
        if (c.type == kCredGroup) {
            Ref<ISecGroup> g = o.query<ISecGroup>();
            ASSERT_TRUE(g);
            EXPECT_FALSE(o.query<ISecRole>());
            ASSERT_EQ(g->get_name(name.put()), 0u);
        } else {
            Ref<ISecRole> r = o.query<ISecRole>();
            ASSERT_TRUE(r);
            EXPECT_FALSE(o.query<ISecGroup>());
            ASSERT_EQ(r->get_name(name.put()), 0u);
        }
        EXPECT_STREQ(name.c_str(), c.name);
    }
    // The first of the two groups, every time.
    Ref<IBase> a, b;
    ASSERT_EQ(p->lookup("Staff", kCredGroup, a.put()), 0u);
    ASSERT_EQ(p->lookup("Staff", kCredGroup, b.put()), 0u);
    EXPECT_EQ(a.get(), b.get());
    // The credentials reach them through their own lookup.
    Ref<IBase> via;
    ASSERT_EQ(owner_->lookup("Audit", kCredGroup, via.put()), 0u);
    EXPECT_TRUE(via.query<ISecGroup>());
    EXPECT_EQ(p->unregister_object("Staff", kCredGroup), kSComNotFound);
    EXPECT_STREQ(VeskGetErrorDesc(), "Object not found in credential provider");
    EXPECT_EQ(p->process_pacs(), 0u);
}

TEST_F(GroupRoleProviderTest, AnOwnerWithoutAnEntryGives102WithoutText) {
    Ref<ISecCredentialProvider> p = provider(kSComNotFound);
    EXPECT_FALSE(p);
    EXPECT_STREQ(VeskGetErrorDesc(), "");
    Ref<ISecCredentialProvider> none;
    EXPECT_NE(owner_->lookup_provider("groups", none.put()), 0u);
}

} // namespace
} // namespace vesk::providers_test
