// The LDAP provider and its objects against a real slapd of the test's own
// (testing/slapd.h), with ldapsearch as the second reader of the server.
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/startup/startup.h"
#include "core/store/directory/directory_internal.h"
#include "core/store/directory/tests/directory_test_util.h"
#include "testing/slapd.h"

namespace vesk::testing {
namespace {

// A DER-looking value with bytes above 0x7F.
const char kCertificateBase64[] = "MIIBAjCBqaADAgECAgEBMAoGCCqGSM49BAMCMA8xDTALBgNVBAMMBFRlc3Qw";

std::string people_ldif() {
    return std::string("dn: ou=People,dc=example,dc=org\nobjectClass: organizationalUnit\nou: People\n\n"
                       "dn: cn=Alice,ou=People,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Alice\nsn: Smith\n"
                       "mail: alice@example.org\nmail: a@example.org\nuserCertificate;binary:: ") +
           kCertificateBase64 +
           "\n\n"
           "dn: cn=Bob,ou=People,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Bob\nsn: Jones\n"
           "mail: bob@example.org\n\n"
           "dn: ou=lower,dc=example,dc=org\nobjectClass: organizationalunit\nou: lower\n\n"
           "dn: ou=Empty,dc=example,dc=org\nobjectClass: organizationalUnit\nou: Empty\n\n";
}

// A holder for a simple bind with these strings.
Ref<ISComAny> simple_holder(const std::vector<std::string>& strings) {
    Ref<ISComAny> any;
    EXPECT_EQ(sComCreateAny(any.put()), 0u);
    EXPECT_EQ(any->set_type(kDsSimpleCredentialsType), 0u);
    EXPECT_EQ(any->write_u32(std::uint32_t(strings.size())), 0u);
    for (const auto& s : strings) EXPECT_EQ(any->write_string(s.c_str()), 0u);
    return any;
}

Ref<ISComAny> manager() { return simple_holder({kSlapdManager, kSlapdManagerPassword}); }

// Something that stands for card credentials in a holder.
class FakeCredentials final : public IBase, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (!out || !(id == IBase::iid || id == kISecCredentialsIid)) return kSComNoInterface;
        add_ref();
        *out = static_cast<IBase*>(this);
        return 0;
    }

private:
    ~FakeCredentials() override = default;
};

// The dn: lines of ldapsearch -LLL output.
std::set<std::string> dns_of(const std::string& ldif) {
    std::set<std::string> out;
    std::istringstream in(ldif);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("dn: ", 0) == 0) out.insert(line.substr(4));
    return out;
}

// The values of one attribute in ldapsearch output ("attr: value" lines).
std::vector<std::string> ldif_values(const std::string& ldif, const std::string& attr) {
    std::vector<std::string> out;
    std::istringstream in(ldif);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(attr + ": ", 0) == 0) out.push_back(line.substr(attr.size() + 2));
    return out;
}

class SlapdTest : public RootedTest {
protected:
    void SetUp() override { ASSERT_TRUE(slapd_.ready()) << slapd_.problem(); }

    std::string url(const std::string& dn) const { return slapd_.url() + "/" + dn; }

    Ref<IDsObject> open(const std::string& dn, ISComAny* holder = nullptr, std::uint32_t want = 0) {
        Ref<IDsObject> o;
        ISComAny* h = holder;
        std::uint32_t rc = VeskDsOpenObject(url(dn).c_str(), &h, o.put());
        EXPECT_EQ(rc, want) << dn << ": " << VeskGetErrorDesc();
        return o;
    }

    std::set<std::string> search(const std::string& base, const std::string& filter, std::uint32_t want = 0) {
        Ref<IDsSearch> s;
        std::set<std::string> out;
        std::uint32_t rc = VeskDsSearch(url(base).c_str(), filter.c_str(), nullptr, s.put());
        EXPECT_EQ(rc, want) << filter << ": " << VeskGetErrorDesc();
        if (rc) return out;
        for (;;) {
            Ref<IDsObject> o;
            if (s->next(o.put())) break;
            char* name = nullptr;
            EXPECT_EQ(o->get_name(&name), 0u);
            std::string n = take_string(name);
            out.insert(n.substr(n.find('/', 8) + 1));
        }
        return out;
    }

    Slapd slapd_{people_ldif()};
};

TEST_F(SlapdTest, BindResultsMapToTheDirectoryCodes) {
    Ref<IBase> card = Ref<IBase>::adopt(new FakeCredentials());
    Ref<ISComAny> card_holder;
    ASSERT_EQ(sComCreateAny(card_holder.put()), 0u);
    ASSERT_EQ(card_holder->set_type(kISecCredentialsIid), 0u);
    ASSERT_EQ(card_holder->write_object(card.get(), kISecCredentialsIid), 0u);
    struct Case {
        const char* what;
        Ref<ISComAny> holder;
        std::string url;
        std::uint32_t rc;
    };
    const std::string dn = "ou=People,dc=example,dc=org";
    const std::vector<Case> cases = {
        {"anonymous", nullptr, url(dn), 0},
        {"manager", manager(), url(dn), 0},
        {"wrong password", simple_holder({kSlapdManager, "wrong"}), url(dn), 6303},
        {"three strings", simple_holder({kSlapdManager, kSlapdManagerPassword, "x"}), url(dn), 6304},
        {"no strings", simple_holder({}), url(dn), 6304},
        {"card credentials", card_holder, url(dn), 6304},
        {"unreachable port", nullptr, "ldap://127.0.0.1:" + std::to_string(free_loopback_port()) + "/" + dn, 6301},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<IDsObject> o;
        ISComAny* h = c.holder.get();
        EXPECT_EQ(VeskDsOpenObject(c.url.c_str(), &h, o.put()), c.rc) << VeskGetErrorDesc();
        EXPECT_EQ(bool(o), c.rc == 0);
        std::string text = VeskGetErrorDesc();
        EXPECT_EQ(text.find(kSlapdManagerPassword), std::string::npos) << text;
    }
    // The password never reaches the trace or the server's log.
    EXPECT_EQ(slapd_.log().find(kSlapdManagerPassword), std::string::npos);
}

TEST_F(SlapdTest, UrlFormsAndTheRootObject) {
    Ref<IDsObject> o;
    EXPECT_EQ(VeskDsOpenObject(slapd_.url().c_str(), nullptr, o.put()), 6305u);
    Ref<IDsObject> root = open("");
    ASSERT_TRUE(root);
    char* name = nullptr;
    ASSERT_EQ(root->get_name(&name), 0u);
    EXPECT_EQ(take_string(name), slapd_.url() + "/");
    Ref<IDsContainer> c = root.query<IDsContainer>();
    ASSERT_TRUE(c);
    EXPECT_EQ(values_of(root.get(), "objectclass"), (std::vector<std::string>{"top", "quipuNonLeafObject"}));
    // The root's children are the server's top entries below "".
    Ref<IDsObject> child;
    EXPECT_EQ(c->open_object("dc=example,dc=org", nullptr, child.put()), 0u) << VeskGetErrorDesc();
}

TEST(LdapUrlTest, ParsesByTheTable) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        bool tls;
        const char* dn;
    };
    const Case cases[] = {
        {"ldap://server1/o=Org", true, "server1", 389, false, "o=Org"},
        {"ldap://server1/", true, "server1", 389, false, ""},
        {"ldap://server1", false, "", 0, false, ""},
        {"ldap://server1:389", false, "", 0, false, ""},
        {"ldap://server1:1389/c=SE", true, "server1", 1389, false, "c=SE"},
        {"ldaps://server1/o=Org", true, "server1", 636, true, "o=Org"},
        {"LDAPS://server1:389/o=Org", true, "server1", 389, true, "o=Org"},
        {"ldap://server1:x/o=Org", false, "", 0, false, ""},
        {"ldap://server1:99999/o=Org", false, "", 0, false, ""},
        {"ldap://server1:/o=Org", false, "", 0, false, ""},
        {"ldap:///o=Org", false, "", 0, false, ""},
        {"ldap:server1/o=Org", false, "", 0, false, ""},
        {"ldap://h/cn=a/b,o=Org", true, "h", 389, false, "cn=a/b,o=Org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ds::LdapUrl u;
        ASSERT_EQ(ds::parse_ldap_url(c.url, u), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.tls, c.tls);
        EXPECT_EQ(u.dn, c.dn);
    }
}

TEST_F(SlapdTest, AMissingEntryIsNotFoundWithoutAnErrorText) {
    set_thread_error(0, nullptr);
    Ref<IDsObject> o;
    EXPECT_EQ(VeskDsOpenObject(url("cn=Nobody,ou=People,dc=example,dc=org").c_str(), nullptr, o.put()), 3u);
    EXPECT_STREQ(VeskGetErrorDesc(), "");
}

TEST_F(SlapdTest, SearchFindsWhatLdapsearchFinds) {
    struct Case {
        const char* base;
        const char* filter;
    };
    const Case cases[] = {
        {"dc=example,dc=org", "(objectClass=inetOrgPerson)"},
        {"dc=example,dc=org", "(mail=alice@example.org)"},
        {"dc=example,dc=org", "(|(cn=Bob)(ou=lower))"},
        {"ou=People,dc=example,dc=org", "(objectClass=*)"},
        {"dc=example,dc=org", "(sn=J*)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        std::set<std::string> want = dns_of(slapd_.ldapsearch(c.base, "sub", c.filter, "dn"));
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(search(c.base, c.filter), want);
    }
    search("dc=example,dc=org", "(cn=Nobody)", 6305);
    search("dc=example,dc=org", "(cn=", 6301);
}

TEST_F(SlapdTest, ListingMatchesAOneLevelSearchAndIsNotCountedTwice) {
    Ref<IDsContainer> top = open("dc=example,dc=org").query<IDsContainer>();
    ASSERT_TRUE(top);
    std::set<std::string> want;
    for (const auto& dn : dns_of(slapd_.ldapsearch("dc=example,dc=org", "one", "(objectClass=*)", "dn")))
        want.insert(dn.substr(0, dn.find(',')));
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::string> listed = children_of(top.get());
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), want);
        EXPECT_EQ(listed.size(), want.size());
        std::uint32_t count = 0;
        EXPECT_EQ(top->get_object_count(&count), 0u);
        EXPECT_EQ(count, want.size());
    }
    Ref<IDsContainer> empty = open("ou=Empty,dc=example,dc=org").query<IDsContainer>();
    ASSERT_TRUE(empty);
    IBase* it = nullptr;
    char* name = nullptr;
    EXPECT_EQ(empty->list_objects(&it, &name), 2u);
    EXPECT_EQ(it, nullptr);
    // A listed child is handed out from the list.
    Ref<IDsObject> people;
    EXPECT_EQ(top->open_object("ou=People", nullptr, people.put()), 0u);
    EXPECT_EQ(values_of(people.get(), "ou"), std::vector<std::string>{"People"});
}

TEST_F(SlapdTest, SetAttributeValueSendsTheDeletionBeforeTheAddition) {
    Ref<IDsObject> alice = open("cn=Alice,ou=People,dc=example,dc=org", manager().get());
    ASSERT_TRUE(alice);
    // The old value again among the new ones: an addition sent first would
    // be refused as a value that exists.
    ASSERT_EQ(set_values(alice.get(), "mail", {"alice@example.org", "new@example.org"}), 0u);
    ASSERT_EQ(alice->write(), 0u) << VeskGetErrorDesc();
    std::string ldif = slapd_.ldapsearch("cn=Alice,ou=People,dc=example,dc=org", "base", "(objectClass=*)", "mail");
    std::vector<std::string> mail = ldif_values(ldif, "mail");
    std::sort(mail.begin(), mail.end());
    EXPECT_EQ(mail, (std::vector<std::string>{"alice@example.org", "new@example.org"}));
    // Committed: the object holds exactly the new values.
    EXPECT_EQ(values_of(alice.get(), "mail"), (std::vector<std::string>{"alice@example.org", "new@example.org"}));
    int mods = slapd_.log_count(" MOD dn=");
    EXPECT_EQ(alice->write(), 0u);
    EXPECT_EQ(slapd_.log_count(" MOD dn="), mods);
}

TEST_F(SlapdTest, ARefusedModificationRestoresTheOldValuesAndReconnects) {
    Ref<IDsObject> ro = open(kSlapdReadOnlySuffix, manager().get());
    ASSERT_TRUE(ro);
    ASSERT_EQ(set_values(ro.get(), "o", {"Changed"}), 0u);
    int accepted = slapd_.log_count(" ACCEPT from ");
    EXPECT_EQ(ro->write(), 6301u);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("53"), std::string::npos) << VeskGetErrorDesc();
    EXPECT_EQ(values_of(ro.get(), "o"), std::vector<std::string>{"Read only"});
    // 53 is outside the keep list: the next request opens a new connection.
    Ref<IDsContainer> c = ro.query<IDsContainer>();
    ASSERT_TRUE(c);
    Ref<IDsSearch> s;
    EXPECT_EQ(c->search("(cn=nobody)", nullptr, s.put()), 6305u);
    EXPECT_EQ(slapd_.log_count_reaching(" ACCEPT from ", accepted + 1), accepted + 1);
    // 32 is inside it: the connection stays.
    EXPECT_EQ(c->search("(cn=nobody)", nullptr, s.put()), 6305u);
    EXPECT_EQ(slapd_.log_count(" ACCEPT from "), accepted + 1);
}

TEST_F(SlapdTest, CreateObjectAndWriteMakeAnEntry) {
    Ref<IDsContainer> people = open("ou=People,dc=example,dc=org", manager().get()).query<IDsContainer>();
    ASSERT_TRUE(people);
    DsStringList classes;
    ASSERT_EQ(classes.assign(std::vector<std::string_view>{"person"}), 0u);
    Ref<IDsObject> o;
    ASSERT_EQ(people->create_object("cn=A+sn=B", classes.get(), o.put()), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(values_of(o.get(), "cn"), std::vector<std::string>{"A"});
    EXPECT_EQ(values_of(o.get(), "sn"), std::vector<std::string>{"B"});
    ASSERT_EQ(o->write(), 0u) << VeskGetErrorDesc();
    std::string ldif = slapd_.ldapsearch("ou=People,dc=example,dc=org", "one", "(cn=A)", "cn sn objectClass");
    EXPECT_EQ(dns_of(ldif), std::set<std::string>{"cn=A+sn=B,ou=People,dc=example,dc=org"});
    EXPECT_EQ(ldif_values(ldif, "objectClass"), std::vector<std::string>{"person"});
    int adds = slapd_.log_count(" ADD dn="), mods = slapd_.log_count(" MOD dn=");
    EXPECT_EQ(o->write(), 0u);
    EXPECT_EQ(slapd_.log_count(" ADD dn="), adds);
    EXPECT_EQ(slapd_.log_count(" MOD dn="), mods);
    Ref<IDsObject> again;
    EXPECT_EQ(people->create_object("cn=A+sn=B", classes.get(), again.put()), 508u);
    // And delete_object removes it again.
    ASSERT_EQ(o->delete_object(), 0u) << VeskGetErrorDesc();
    EXPECT_TRUE(dns_of(slapd_.ldapsearch("ou=People,dc=example,dc=org", "one", "(cn=A)", "dn")).empty());
    EXPECT_EQ(o->delete_object(), 102u);
}

TEST_F(SlapdTest, DelAttributeAndWriteRemoveTheAttribute) {
    Ref<IDsObject> alice = open("cn=Alice,ou=People,dc=example,dc=org", manager().get());
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->del_attribute("nothing"), 3u);
    ASSERT_EQ(alice->del_attribute("MAIL"), 0u);
    ASSERT_EQ(alice->write(), 0u) << VeskGetErrorDesc();
    std::string ldif = slapd_.ldapsearch("cn=Alice,ou=People,dc=example,dc=org", "base", "(objectClass=*)", "mail sn");
    EXPECT_TRUE(ldif_values(ldif, "mail").empty()) << ldif;
    EXPECT_EQ(ldif_values(ldif, "sn"), std::vector<std::string>{"Smith"});
    Ref<IDsAttribute> gone;
    EXPECT_EQ(alice->get_attribute("mail", gone.put()), 3u);
}

TEST_F(SlapdTest, ContainersAreEntriesOfANonLeafClassWithItsCase) {
    EXPECT_TRUE(open("ou=People,dc=example,dc=org").query<IDsContainer>());
    EXPECT_FALSE(open("ou=lower,dc=example,dc=org").query<IDsContainer>());
    EXPECT_FALSE(open("cn=Bob,ou=People,dc=example,dc=org").query<IDsContainer>());
    EXPECT_TRUE(open("dc=example,dc=org").query<IDsContainer>());
}

TEST_F(SlapdTest, AttributeNamesMatchAcrossOptions) {
    Ref<IDsObject> alice = open("cn=Alice,ou=People,dc=example,dc=org");
    ASSERT_TRUE(alice);
    Ref<IDsAttribute> a;
    ASSERT_EQ(alice->get_attribute("usercertificate", a.put()), 0u);
    char* name = nullptr;
    ASSERT_EQ(a->get_name(&name), 0u);
    EXPECT_EQ(take_string(name), "userCertificate;binary");
    std::string want = run_command(std::string("printf %s ") + kCertificateBase64 + " | base64 -d");
    std::vector<std::string> got = values_of(alice.get(), "userCertificate");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want);
    Ref<IDsAttribute> other;
    EXPECT_EQ(alice->get_attribute("userCertificate;x", other.put()), 3u);
}

TEST_F(SlapdTest, LdapsIsVerifiedAgainstTheConfiguredAnchors) {
    const std::string dn = "ou=People,dc=example,dc=org";
    const std::string tls = slapd_.tls_url() + "/" + dn;
    Ref<IDsObject> o;
    // The system's anchors do not know the test CA.
    EXPECT_EQ(VeskDsOpenObject(tls.c_str(), nullptr, o.put()), 6301u);
    auto config = machine_key("Config");
    set_string(config.get(), "TlsCaFile", slapd_.other_ca_file().string());
    EXPECT_EQ(VeskDsOpenObject(tls.c_str(), nullptr, o.put()), 6301u);
    set_string(config.get(), "TlsCaFile", slapd_.ca_file().string());
    ASSERT_EQ(VeskDsOpenObject(tls.c_str(), nullptr, o.put()), 0u) << VeskGetErrorDesc();
    char* name = nullptr;
    ASSERT_EQ(o->get_name(&name), 0u);
    EXPECT_EQ(take_string(name), tls);
    EXPECT_EQ(values_of(o.get(), "ou"), std::vector<std::string>{"People"});
}

TEST(SlapdReferralTest, AReferralIsFollowedWithAnAnonymousBind) {
    TempRoot root;
    Slapd second("dn: ou=remote,dc=example,dc=org\nobjectClass: organizationalUnit\nou: remote\n\n"
                 "dn: cn=Carol,ou=remote,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Carol\nsn: Remote\n\n");
    ASSERT_TRUE(second.ready()) << second.problem();
    Slapd first("dn: ou=remote,dc=example,dc=org\nobjectClass: referral\nobjectClass: extensibleObject\nou: remote\n"
                "ref: " + second.url() + "/ou=remote,dc=example,dc=org\n\n");
    ASSERT_TRUE(first.ready()) << first.problem();
    Ref<ISComAny> holder = manager();
    ISComAny* h = holder.get();
    Ref<IDsSearch> s;
    ASSERT_EQ(VeskDsSearch((first.url() + "/dc=example,dc=org").c_str(), "(sn=Remote)", &h, s.put()), 0u)
        << VeskGetErrorDesc();
    Ref<IDsObject> carol;
    ASSERT_EQ(s->next(carol.put()), 0u);
    EXPECT_EQ(values_of(carol.get(), "cn"), std::vector<std::string>{"Carol"});
    // The first server saw the manager's bind; the second only anonymous ones.
    EXPECT_GE(first.log_count("BIND dn=\"cn=Manager"), 1);
    EXPECT_GE(second.log_count(" SRCH base="), 1);
    EXPECT_EQ(second.log_count("BIND dn=\"cn="), 0) << second.log();
}

} // namespace
} // namespace vesk::testing
