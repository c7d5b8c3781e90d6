// The identity providers: identities and disk entries of PACs that the PAC
// builder made (their passwords opened with the user's openssl-made key
// through the attached credentials), `update` against later PACs, UPN
// identities of otherName values, and rule identities over a fake account
// backend (the password's encoding checked against OpenSSL's Base64).
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/card/providers/identity_providers.h"
#include "core/card/providers/tests/pac_fixture.h"
#include "testing/as_nobody.h"

namespace vesk::providers_test {
namespace {

std::string take(char* s) {
    std::string out = s ? s : "";
    VeskStringFree(s);
    return out;
}

template <class F>
std::string out_text(F&& f, std::uint32_t want = 0) {
    char* s = nullptr;
    EXPECT_EQ(f(&s), want) << VeskGetErrorDesc();
    return take(s);
}

template <class I>
Ref<I> find(ISecCredentialProvider* p, const char* name, std::uint32_t type) {
    Ref<IBase> o;
    EXPECT_EQ(p->lookup(name, type, o.put()), 0u) << name << ": " << VeskGetErrorDesc();
    return o.query<I>();
}

// --- names -------------------------------------------------------------------

TEST(IdentityProviderNames, AccessNamesSplitByType) {
    const std::string long_user(1500, 'u'), long_domain(1500, 'd');
    const struct {
        const char* type;
        std::string name;
        std::string userid, parameters, display;
    } cases[] = {
        {"NTDOMAIN", "D\\U", "U", "D", "D\\U"},
        {"NTDOMAIN", "D/U", "U", "D", "D/U"},
        {"NTDOMAIN", "DOMAIN", "", "DOMAIN", "DOMAIN"},
        {"NTDOMAIN", "", "", "", ""},
        {"NTDOMAIN", "\\\\D\\U", "\\D\\U", "D", "\\\\D\\U"},
        {"NDS", "O/U", "U", "O", "O/U"},
        {"AD", "U/D", "U", "", "U (D)"},
        {"AD", "U", "U", "", "U"},
        {"AD", "/", "", "", " ()"},
        {"AD", long_user + "/" + long_domain, long_user, "", long_user + " (" + long_domain + ")"},
        {"ad", "U/D", "U/D", "", "U/D"},
        {"WEB", "site/user", "site/user", "", "site/user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.name.substr(0, 20));
        const IdentityNames n = identity_names(c.type, c.name);
        EXPECT_EQ(n.userid, c.userid);
        EXPECT_EQ(n.parameters, c.parameters);
        EXPECT_EQ(n.display, c.display);
    }
}

TEST(IdentityProviderNames, DiskNamesGiveNameNumberAndText) {
    const struct {
        std::string name;
        std::string disk;
        std::uint32_t number;
        std::string text;
    } cases[] = {
        {"C/2/T", "C", 2, "T"},
        {"C\\12x\\T/U", "C", 12, "T/U"},
        {"C/x/T", "C", 0, "T"},
        {"C//T", "C", 0, "T"},
        {"C/2", "C/2", 0, ""},
        {"C", "C", 0, ""},
        {"C/99999999999/T", "C", UINT32_MAX, "T"},
        {"C/4294967295/", "C", UINT32_MAX, ""},
        {"//", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DiskName d = split_disk_name(c.name);
        EXPECT_EQ(d.disk, c.disk);
        EXPECT_EQ(d.number, c.number);
        EXPECT_EQ(d.text, c.text);
    }
}

// --- the PAC provider ----------------------------------------------------------

class IdentityProviderPacTest : public PacTest {
protected:
    Ref<CCredentialProvider> provider(IQorvPrivilegeAttributeCertificate* pac, const char* name = "source") {
        Ref<CCredentialProvider> p;
        EXPECT_EQ(CCredentialProvider::create(pac, name, p.put()), 0u) << VeskGetErrorDesc();
        return p;
    }
    // Logon credentials with the user's key as "auth".
    Ref<ISecCredentials> logon_credentials() {
        Ref<ISecCredentials> c = make_credentials("logon");
        Ref<IAlgPrivateKey> key = pki_key("user");
        EXPECT_EQ(c->register_object("auth", kCredPrivateKey, base_of(key).get()), 0u) << VeskGetErrorDesc();
        return c;
    }
    static std::string disk_key(ISecEncryptedDisk* d) {
        Buffer b;
        EXPECT_EQ(d->get_disk_key(b), 0u);
        return std::string(reinterpret_cast<const char*>(b.data), b.size);
    }

    const PacContent content_{.accesses = {{"NTDOMAIN", "CORP\\alice", "pa55", ""},
                                           {"AD", "alice/corp.test", "s3cret", "0ld"},
                                           {"CRTINFO", "ignored", "x", ""},
                                           {"ED", "C/2/T", "disk key", ""},
                                           {"ed", "Data", "other key", ""}}};
};

TEST_F(IdentityProviderPacTest, AccessEntriesBecomeIdentitiesAndDiskEntries) {
    auto pac = make_pac(content_);
    auto p = provider(pac.get());
    ASSERT_TRUE(p);
    EXPECT_EQ(provider_listing(p.get()),
              (Listing{{"CORP\\alice", 5}, {"alice/corp.test", 5}, {"C", 13}, {"Data", 13}}));
    EXPECT_EQ(out_text([&](char** s) { return p->get_name(s); }), "source");
    Ref<ICertName> subject;
    ASSERT_EQ(pac->get_subject(subject.put()), 0u);
    EXPECT_EQ(out_text([&](char** s) { return p->get_subject(s); }),
              out_text([&](char** s) { return subject->to_string(s); }));

    const struct {
        const char* name;
        std::string userid, parameters, display;
    } identities[] = {
        {"CORP\\alice", "alice", "CORP", "CORP\\alice"},
        {"alice/corp.test", "alice", "", "alice (corp.test)"},
    };
    for (const auto& c : identities) {
        SCOPED_TRACE(c.name);
        auto id = find<ISecIdentity>(p.get(), c.name, kCredIdentity);
        ASSERT_TRUE(id);
        EXPECT_EQ(out_text([&](char** s) { return id->get_userid(s); }), c.userid);
        EXPECT_EQ(out_text([&](char** s) { return id->get_parameters(s); }), c.parameters);
        EXPECT_EQ(out_text([&](char** s) { return id->get_display_name(s); }), c.display);
        EXPECT_EQ(out_text([&](char** s) { return id->change_password(s); }, E_NOT_SUPPORTED), "");
        EXPECT_STREQ(VeskGetErrorDesc(), "Not supported Can't change password");
        Ref<ICertCertificate> cert;
        EXPECT_EQ(id->get_certificate(cert.put()), E_NOT_SUPPORTED);
        EXPECT_FALSE(cert);
    }
    auto disk = find<ISecEncryptedDisk>(p.get(), "C", kCredEncryptedDisk);
    ASSERT_TRUE(disk);
    std::uint32_t number = 0;
    ASSERT_EQ(disk->get_disk_number(number), 0u);
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(out_text([&](char** s) { return disk->get_disk_name(s); }), "C");
    EXPECT_EQ(out_text([&](char** s) { return disk->get_disk_text(s); }), "T");

    const struct {
        const char* name;
        std::uint32_t type;
    } misses[] = {{"C/2/T", kCredEncryptedDisk}, {"C", kCredIdentity}, {"CORP\\alice", kCredEncryptedDisk},
                  {"corp\\alice", kCredIdentity}, {"ignored", kCredIdentity}};
    for (const auto& m : misses) {
        SCOPED_TRACE(m.name);
        Ref<IBase> o;
        EXPECT_EQ(p->lookup(m.name, m.type, o.put()), kSComNotFound);
        EXPECT_STREQ(VeskGetErrorDesc(), "Object not found");
    }
    EXPECT_EQ(p->unregister_object("C", kCredEncryptedDisk), kSComNotFound);
    EXPECT_STREQ(VeskGetErrorDesc(), "Not found");
}

TEST_F(IdentityProviderPacTest, PasswordsAndDiskKeysOpenWithTheAttachedAuthenticationKey) {
    auto p = provider(make_pac(content_).get());
    ASSERT_TRUE(p);
    // Not attached: nothing to open the PAC with.
    EXPECT_EQ(p->process_pacs(), E_INTERNAL);
    auto logon = logon_credentials();
    ASSERT_EQ(p->attach(logon.get()), 0u);
    // The credentials reach the identities through the provider.
    Ref<IBase> via;
    ASSERT_EQ(logon->lookup("CORP\\alice", kCredIdentity, via.put()), 0u);
    ASSERT_EQ(p->process_pacs(), 0u) << VeskGetErrorDesc();
    auto ad = find<ISecIdentity>(p.get(), "alice/corp.test", kCredIdentity);
    auto nt = find<ISecIdentity>(p.get(), "CORP\\alice", kCredIdentity);
    ASSERT_TRUE(ad && nt);
    EXPECT_EQ(out_text([&](char** s) { return ad->get_password(s); }), "s3cret");
    EXPECT_EQ(out_text([&](char** s) { return ad->get_old_password(s); }), "0ld");
    EXPECT_EQ(out_text([&](char** s) { return nt->get_password(s); }), "pa55");
    EXPECT_EQ(out_text([&](char** s) { return nt->get_old_password(s); }), "");
    EXPECT_EQ(disk_key(find<ISecEncryptedDisk>(p.get(), "C", kCredEncryptedDisk).get()), "disk key");
    EXPECT_EQ(disk_key(find<ISecEncryptedDisk>(p.get(), "Data", kCredEncryptedDisk).get()), "other key");
    ASSERT_EQ(p->detach(logon.get()), 0u);
    EXPECT_EQ(logon->lookup("CORP\\alice", kCredIdentity, via.put()), E_NOT_FOUND);

    // Credentials whose "auth" is no key of the PAC's user.
    auto other = make_credentials("other");
    ASSERT_EQ(other->register_object("auth", kCredPrivateKey, base_of(pki_key("rogue")).get()), 0u);
    auto q = provider(make_pac(content_).get());
    ASSERT_EQ(q->attach(other.get()), 0u);
    EXPECT_NE(q->process_pacs(), 0u);
    ASSERT_EQ(q->detach(other.get()), 0u);
}

TEST_F(IdentityProviderPacTest, UpdateKeepsReplacesAndDropsObjectsByTheirStaleMarks) {
    const PacContent first{.accesses = {{"NTDOMAIN", "D\\a", "1", ""},
                                        {"AD", "b/x", "2", ""},
                                        {"ED", "C/2/T", "k1", ""},
                                        {"ED", "E", "k2", ""}}};
    const PacContent second{.accesses = {{"AD", "b/x", "2b", ""},
                                         {"NTDOMAIN", "D\\c", "3", ""},
                                         {"ED", "C/2/T", "k3", ""},
                                         {"ED", "E", "k4", ""}}};
    auto p = provider(make_pac(first).get());
    ASSERT_TRUE(p);
    ASSERT_EQ(provider_listing(p.get()), (Listing{{"D\\a", 5}, {"b/x", 5}, {"C", 13}, {"E", 13}}));
    const std::vector<Ref<CredentialObject>> before = p->objects();
    auto logon = logon_credentials();
    ASSERT_EQ(p->attach(logon.get()), 0u);

    auto next = make_pac(second);
    ASSERT_EQ(p->update(next.get()), 0u) << VeskGetErrorDesc();
    // Kept in their order, then the new ones in the PAC's; the disk entry
    // with two separators is found under its disk name only, so it is new.
    EXPECT_EQ(provider_listing(p.get()), (Listing{{"b/x", 5}, {"E", 13}, {"D\\c", 5}, {"C", 13}}));
    const auto& after = p->objects();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].get(), before[1].get());
    EXPECT_EQ(after[1].get(), before[3].get());
    EXPECT_NE(after[3].get(), before[2].get());
    for (const auto& o : after) EXPECT_EQ(o->stale, 0u);

    // The kept objects read from the new PAC.
    ASSERT_EQ(p->process_pacs(), 0u) << VeskGetErrorDesc();
    auto b = find<ISecIdentity>(p.get(), "b/x", kCredIdentity);
    ASSERT_TRUE(b);
    EXPECT_EQ(out_text([&](char** s) { return b->get_password(s); }), "2b");
    EXPECT_EQ(disk_key(find<ISecEncryptedDisk>(p.get(), "E", kCredEncryptedDisk).get()), "k4");
    EXPECT_EQ(disk_key(find<ISecEncryptedDisk>(p.get(), "C", kCredEncryptedDisk).get()), "k3");

    // A PAC without entries drops everything.
    ASSERT_EQ(p->update(make_pac({}).get()), 0u);
    EXPECT_EQ(provider_listing(p.get()), Listing{});
    ASSERT_EQ(p->detach(logon.get()), 0u);
}

// --- UPN identities -------------------------------------------------------------

class IdentityProviderUpnTest : public PacTest {};

TEST_F(IdentityProviderUpnTest, UpnIdentitiesCarryTheMarkerAndTheirCertificate) {
    Ref<CCredentialProviderUpn> p;
    ASSERT_EQ(CCredentialProviderUpn::create(p.put()), 0u);
    auto cert = pki_cert("issuer");
    const std::string long_upn = std::string(190, 'u') + "@long.test";
    Bytes long_value = {0x0C, 0x81, std::uint8_t(long_upn.size())};
    long_value.insert(long_value.end(), long_upn.begin(), long_upn.end());
    const struct {
        const char* what;
        Bytes value;
        std::uint32_t rc;
    } cases[] = {
        {"short form", {0x0C, 0x07, 'a', '@', 'b', '.', 't', 'e', 's'}, 0},
        {"long form", long_value, 0},
        {"empty", {}, E_DATA_ERROR},
        {"one byte", {0x0C}, E_DATA_ERROR},
        {"empty text", {0x0C, 0x00}, E_DATA_ERROR},
        {"length past the end", {0x0C, 0x05, 'a'}, E_DATA_ERROR},
        {"bytes behind", {0x0C, 0x01, 'a', 'b'}, E_DATA_ERROR},
        {"IA5String", {0x16, 0x01, 'a'}, E_DATA_ERROR},
        {"long form for a short length", {0x0C, 0x81, 0x01, 'a'}, E_DATA_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(p->add_identity(c.value, cert.get()), c.rc);
    }
    EXPECT_EQ(provider_listing(p.get()), (Listing{{"a@b.tes", 5}, {long_upn, 5}}));
    for (const std::string& upn : {std::string("a@b.tes"), long_upn}) {
        auto id = find<ISecIdentity>(p.get(), upn.c_str(), kCredIdentity);
        ASSERT_TRUE(id);
        EXPECT_EQ(out_text([&](char** s) { return id->get_password(s); }), kSmartCardMarker);
        EXPECT_EQ(std::strlen(kSmartCardMarker), 10u);
        EXPECT_EQ(out_text([&](char** s) { return id->get_userid(s); }), upn);
        EXPECT_EQ(out_text([&](char** s) { return id->get_display_name(s); }), upn);
        EXPECT_EQ(out_text([&](char** s) { return id->get_old_password(s); }), "");
        EXPECT_EQ(out_text([&](char** s) { return id->get_parameters(s); }), "");
        Ref<ICertCertificate> got;
        ASSERT_EQ(id->get_certificate(got.put()), 0u);
        EXPECT_EQ(got.get(), cert.get());
    }
    // A missing name: 3, and the thread's error record untouched.
    (void)VeskReportError(E_DATA_ERROR, "before");
    Ref<IBase> o;
    EXPECT_EQ(p->lookup("nobody@b.tes", kCredIdentity, o.put()), E_NOT_FOUND);
    EXPECT_STREQ(VeskGetErrorDesc(), "Data error before");
    EXPECT_EQ(out_text([&](char** s) { return p->get_name(s); }), "UPN");
    EXPECT_EQ(out_text([&](char** s) { return p->get_subject(s); }), "UPN");
    EXPECT_EQ(p->update(nullptr), 0u);

    // Attached under a "upn_" name of its own.
    auto logon = make_credentials("logon");
    ASSERT_EQ(p->attach(logon.get()), 0u);
    EXPECT_EQ(p->registration_name().rfind("upn_", 0), 0u);
    Ref<ISecCredentialProvider> found;
    ASSERT_EQ(logon->lookup_provider(p->registration_name().c_str(), found.put()), 0u);
    ASSERT_EQ(logon->lookup("a@b.tes", kCredIdentity, o.put()), 0u);
    ASSERT_EQ(p->detach(logon.get()), 0u);
    EXPECT_NE(logon->lookup_provider(p->registration_name().c_str(), found.put()), 0u);
}

// --- rule identities ---------------------------------------------------------------

// An account backend that keeps one account in memory and logs the calls.
class FakeAccounts final : public AccountBackend {
public:
    std::uint32_t get_info(const std::string& account, AccountRecord& out) override {
        calls.push_back("get " + account);
        if (get_status) return get_status;
        out.flags = flags;
        return 0;
    }
    std::uint32_t set_info(const std::string& account, const AccountRecord& in) override {
        calls.push_back("set " + account);
        if (set_status) return set_status;
        flags = in.flags;
        password.assign(reinterpret_cast<const char*>(in.password.data()), in.password.size());
        return 0;
    }
    std::vector<std::string> calls;
    std::uint32_t flags = 0x2 | 0x10 | 0x20 | 0x10000 | 0x1 | 0x200;
    std::string password;
    std::uint32_t get_status = 0, set_status = 0;
};

// A random generator that gives fixed bytes, too few, or fails.
class FixedRandom final : public IAlgRandom, public sComBase {
public:
    enum class Mode { bytes, short_answer, fail };
    explicit FixedRandom(Mode mode) : mode_(mode) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgRandom, IAlgAlgorithm>(this, id, out);
    }
    std::uint32_t create(const Buffer&) override { return 0; }
    std::uint32_t get_id(Buffer&) override { return E_NOT_SUPPORTED; }
    std::uint32_t get_parameters(Buffer&) override { return E_NOT_SUPPORTED; }
    std::uint32_t get_name(char** name) override {
        *name = VeskStringDup("fixed");
        return 0;
    }
    std::uint32_t get_type(std::uint32_t& kind) override {
        kind = std::uint32_t(AlgType::random);
        return 0;
    }
    std::uint32_t seed(const Buffer&) override { return 0; }
    std::uint32_t get_bytes(std::uint32_t count, Buffer& out) override {
        if (mode_ == Mode::fail) return VeskReportError(E_INTERNAL, "no entropy");
        const std::uint32_t n = mode_ == Mode::short_answer ? count - 1 : count;
        EXPECT_EQ(out.resize(n), 0u);
        for (std::uint32_t i = 0; i < n; ++i) out.data[i] = std::uint8_t(0xF0 + i * 7);
        return 0;
    }

private:
    ~FixedRandom() override = default;
    Mode mode_;
};

class IdentityProviderRuleTest : public PacTest {
protected:
    Ref<CCredentialProviderRule> provider(IAlgRandom* random = nullptr) {
        Ref<CCredentialProviderRule> p;
        EXPECT_EQ(CCredentialProviderRule::create(rule_, accounts_, random, p.put()), 0u) << VeskGetErrorDesc();
        return p;
    }
    Ref<ISecIdentity> identity(CCredentialProviderRule* p) {
        return find<ISecIdentity>(p, (computer_name() + "\\" + rule_->account).c_str(), kCredIdentity);
    }
    static bool from_alphabet(const std::string& password) {
        return password.find_first_not_of(kRulePasswordAlphabet) == std::string::npos;
    }

    std::shared_ptr<const LogonRule> rule_ =
        std::make_shared<const LogonRule>(LogonRule{"kiosk", "The kiosk account"});
    std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
};

TEST_F(IdentityProviderRuleTest, TheAlphabetHas64DistinctPrintableCharacters) {
    const std::string alphabet = kRulePasswordAlphabet;
    EXPECT_EQ(alphabet.size(), 64u);
    EXPECT_EQ(std::set<char>(alphabet.begin(), alphabet.end()).size(), 64u);
    for (char c : alphabet) EXPECT_TRUE(c > ' ' && c < 0x7F && c != ':' && c != '\\') << c;
}

TEST_F(IdentityProviderRuleTest, EachPasswordIsFreshAndSetOnTheAccountFirst) {
    auto p = provider();
    ASSERT_TRUE(p);
    EXPECT_EQ(provider_listing(p.get()), (Listing{{computer_name() + "\\kiosk", 5}}));
    auto id = identity(p.get());
    ASSERT_TRUE(id);
    EXPECT_EQ(out_text([&](char** s) { return id->get_userid(s); }), "kiosk");
    EXPECT_EQ(out_text([&](char** s) { return id->get_display_name(s); }), "The kiosk account");
    EXPECT_EQ(out_text([&](char** s) { return id->get_parameters(s); }), computer_name());
    EXPECT_EQ(out_text([&](char** s) { return id->get_old_password(s); }), "");
    EXPECT_EQ(out_text([&](char** s) { return id->change_password(s); }, E_NOT_SUPPORTED), "");
    Ref<ICertCertificate> cert;
    EXPECT_EQ(id->get_certificate(cert.put()), E_NOT_SUPPORTED);

    const std::string first = out_text([&](char** s) { return id->get_password(s); });
    const std::string second = out_text([&](char** s) { return id->get_password(s); });
    for (const std::string& pw : {first, second}) {
        EXPECT_EQ(pw.size(), 14u);
        EXPECT_TRUE(from_alphabet(pw)) << pw;
    }
    EXPECT_NE(first, second);
    EXPECT_EQ(accounts_->password, second);
    EXPECT_EQ(accounts_->calls, (std::vector<std::string>{"get kiosk", "set kiosk", "get kiosk", "set kiosk"}));
    // 0x40 set; 0x2, 0x10, 0x20 and 0x10000 cleared; the rest kept.
    EXPECT_EQ(accounts_->flags, 0x1u | 0x200u | 0x40u);
    EXPECT_EQ(out_text([&](char** s) { return p->get_name(s); }), "RULE");
    EXPECT_EQ(out_text([&](char** s) { return p->get_subject(s); }), "RULE");
}

TEST_F(IdentityProviderRuleTest, LongAccountNamesAndDescriptionsAreKeptWhole) {
    rule_ = std::make_shared<const LogonRule>(LogonRule{std::string(600, 'a'), std::string(2000, 'd')});
    auto p = provider();
    const std::string name = computer_name() + "\\" + std::string(600, 'a');
    EXPECT_EQ(provider_listing(p.get()), (Listing{{name, 5}}));
    auto id = identity(p.get());
    ASSERT_TRUE(id);
    EXPECT_EQ(out_text([&](char** s) { return id->get_userid(s); }), std::string(600, 'a'));
    EXPECT_EQ(out_text([&](char** s) { return id->get_display_name(s); }), std::string(2000, 'd'));
}

TEST_F(IdentityProviderRuleTest, ThePasswordIsTheBase64GroupingOfFifteenRandomBytes) {
    Ref<FixedRandom> random = Ref<FixedRandom>::adopt(new FixedRandom(FixedRandom::Mode::bytes));
    auto p = provider(random.get());
    auto id = identity(p.get());
    ASSERT_TRUE(id);
    // OpenSSL's Base64 of the same bytes, each character mapped from the
    // standard alphabet to the private one.
    unsigned char raw[15], encoded[32] = {};
    for (int i = 0; i < 15; ++i) raw[i] = std::uint8_t(0xF0 + i * 7);
    ASSERT_EQ(EVP_EncodeBlock(encoded, raw, 15), 20);
    const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string expected;
    for (int i = 0; i < 14; ++i) expected += kRulePasswordAlphabet[standard.find(char(encoded[i]))];
    EXPECT_EQ(out_text([&](char** s) { return id->get_password(s); }), expected);
    EXPECT_EQ(accounts_->password, expected);
}

TEST_F(IdentityProviderRuleTest, NoPasswordWithoutRandomBytesOrAnAccount) {
    const struct {
        const char* what;
        FixedRandom::Mode mode;
        std::uint32_t get_status, set_status;
        std::uint32_t rc;
        const char* text;
        std::vector<std::string> calls;
    } cases[] = {
        {"the generator fails", FixedRandom::Mode::fail, 0, 0, E_INTERNAL, "Internal error no entropy", {}},
        {"the generator gives too few", FixedRandom::Mode::short_answer, 0, 0, E_INTERNAL,
         "Internal error The random generator gave 14 bytes", {}},
        {"the account cannot be read", FixedRandom::Mode::bytes, 2, 0, E_INTERNAL,
         "Internal error NetUserGetInfo failed with status 2", {"get kiosk"}},
        {"the account cannot be written", FixedRandom::Mode::bytes, 0, 13, E_INTERNAL,
         "Internal error NetUserSetInfo failed with status d", {"get kiosk", "set kiosk"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        accounts_ = std::make_shared<FakeAccounts>();
        accounts_->get_status = c.get_status;
        accounts_->set_status = c.set_status;
        Ref<FixedRandom> random = Ref<FixedRandom>::adopt(new FixedRandom(c.mode));
        auto p = provider(random.get());
        auto id = identity(p.get());
        ASSERT_TRUE(id);
        char* password = reinterpret_cast<char*>(1);
        EXPECT_EQ(id->get_password(&password), c.rc);
        EXPECT_EQ(password, nullptr);
        EXPECT_STREQ(VeskGetErrorDesc(), c.text);
        EXPECT_EQ(accounts_->calls, c.calls);
        EXPECT_EQ(accounts_->password, "");
    }
}

TEST_F(IdentityProviderRuleTest, OnlyRootReadsThePasswordAndOthersLeaveTheAccountAlone) {
    ASSERT_EQ(::geteuid(), 0u) << "these tests run as root, to become nobody";
    auto p = provider();
    auto id = identity(p.get());
    ASSERT_TRUE(id);
    const int code = vesk::testing::run_as_nobody([&] {
        char* password = nullptr;
        const std::uint32_t rc = id->get_password(&password);
        if (rc != E_ACCESS_DENIED) return 1;
        if (password) return 2;
        if (std::strcmp(VeskGetErrorDesc(), "Access denied Only root reads the password of a rule identity") != 0)
            return 3;
        return accounts_->calls.empty() ? 0 : 4;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(accounts_->calls.empty());
}

TEST_F(IdentityProviderRuleTest, TheLinuxBackendServesRootOnly) {
    ASSERT_EQ(::geteuid(), 0u) << "these tests run as root, to become nobody";
    auto backend = linux_account_backend();
    AccountRecord record;
    EXPECT_EQ(backend->get_info("root", record), 0u);
    EXPECT_EQ(backend->get_info("vesk-no-such-account", record), std::uint32_t(ENOENT));
    for (const char* bad : {"-r", "a:b", "a b", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(backend->get_info(bad, record), std::uint32_t(EINVAL));
        EXPECT_EQ(backend->set_info(bad, record), std::uint32_t(EINVAL));
    }
    const int code = vesk::testing::run_as_nobody([&] {
        AccountRecord r;
        r.password = SecureBuffer(std::string_view("x"));
        if (backend->get_info("nobody", r) != EACCES) return 1;
        return backend->set_info("nobody", r) == EACCES ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

TEST(IdentityProviderNames, TheComputerNameIsTheHostNameCutTo15) {
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(computer_name(), std::string(host).substr(0, 15));
}

} // namespace
} // namespace vesk::providers_test
