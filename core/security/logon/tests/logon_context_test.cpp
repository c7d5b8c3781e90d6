// The certificate steps of a logon context over certificates openssl made
// (a UPN as the otherName 1.3.6.1.4.1.311.20.2.3 in the subjectAltName),
// trusted through this test's "TrustedCertificates" store.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/asn1/oid.h"
#include "core/cert/x509cert/name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/pac/pac.h"
#include "core/security/logon/logon_context.h"
#include "core/security/logon/pac_cache.h"
#include "core/messages/tests/ca_trust.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/directory/tests/directory_test_util.h"
#include "core/verify/tests/option_values.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using testing::run_command;
using testing::shell_quote;

constexpr const char* kUpnType = "1.3.6.1.4.1.311.20.2.3";

class LogonContextTest : public testing::RootedTest {
protected:
    void SetUp() override { ASSERT_EQ(testing::load_alg_plugin(), ""); }

    // A certificate for `subject` with the extra extension (empty: none):
    // self-signed (openssl req -x509), or issued by the CA of this test when
    // `issued` is set.
    Ref<ICertCertificate> make_cert(const std::string& name, const std::string& subject, const std::string& ext = "",
                                    bool issued = false) {
        const auto key = scratch_ / (name + ".key"), pem = scratch_ / (name + ".pem"), der = scratch_ / (name + ".der");
        int status = 0;
        std::string out = run_command(std::string("openssl req ") + (issued ? "-new" : "-x509 -days 30") +
                                          " -newkey rsa:2048 -nodes -subj " +
                                          shell_quote(subject) + " -keyout " + shell_quote(key.string()) + " -out " +
                                          shell_quote(pem.string()) +
                                          (ext.empty() ? "" : " -addext " + shell_quote(ext)) + " 2>&1",
                                      &status);
        EXPECT_EQ(status, 0) << out;
        if (issued) {
            out = run_command("openssl x509 -req -in " + shell_quote(pem.string()) + " -copy_extensions copyall -CA " +
                                  shell_quote((scratch_ / "ca.pem").string()) + " -CAkey " +
                                  shell_quote((scratch_ / "ca.key").string()) +
                                  " -set_serial 0x" + std::to_string(100 + serial_++) + " -days 30 -out " +
                                  shell_quote(pem.string()) + " 2>&1",
                              &status);
            EXPECT_EQ(status, 0) << out;
        }
        out = run_command("openssl x509 -in " + shell_quote(pem.string()) + " -outform DER -out " +
                              shell_quote(der.string()) + " 2>&1",
                          &status);
        EXPECT_EQ(status, 0) << out;
        Buffer bytes;
        const std::vector<std::uint8_t> raw = testing::read_file(der);
        EXPECT_EQ(bytes.assign(raw.data(), raw.size()), 0u);
        Ref<ICertCertificate> cert;
        EXPECT_EQ(VeskLoadCertificate(&bytes, cert.put()), 0u) << VeskGetErrorDesc();
        return cert;
    }
    static std::string upn(const std::string& name) {
        return std::string("subjectAltName=otherName:") + kUpnType + ";UTF8:" + name;
    }
    // Credentials holding the certificates under their names.
    static Ref<ISecCredentials> credentials(const std::map<std::string, Ref<ICertCertificate>>& certs) {
        Ref<ISecCredentials> c;
        EXPECT_EQ(VeskCreateCredentials("card", kPrincipalPerson, kCredentialCard, c.put()), 0u);
        for (const auto& [name, cert] : certs) EXPECT_EQ(c->register_object(name.c_str(), kCredCertificate, cert.get()), 0u);
        return c;
    }
    static void trust(const CertList& certs) { x509obj_test::fill_store("TrustedCertificates", certs); }
    static std::string error() { return VeskGetErrorDesc() ? VeskGetErrorDesc() : ""; }

    testing::TempDir scratch_;
    int serial_ = 0;
};

TEST_F(LogonContextTest, UntrustedLaterCertificateIsSkippedAndTheNextStillRead) {
    // The CA alone is trusted, with an empty CRL of its own.
    make_cert("ca", "/CN=Logon CA", "basicConstraints=critical,CA:TRUE");
    messages_test::trust_ca_with_crl(scratch_.path(), {});
    auto a = make_cert("a", "/CN=alice", "", true), b = make_cert("b", "/CN=bob"),
         c = make_cert("c", "/CN=carol", "", true);
    CertList list;
    ASSERT_EQ(GetCertList(credentials({{"auth", a}, {"auth2", b}, {"auth3", c}}).get(), list), 0u) << error();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].get(), a.get());
    EXPECT_EQ(list[1].get(), c.get());
}

TEST_F(LogonContextTest, PrimaryCertificateMustExistAndVerify) {
    auto a = make_cert("a", "/CN=alice"), c = make_cert("c", "/CN=carol");
    trust({c});
    CertList list;
    EXPECT_EQ(GetCertList(credentials({{"auth2", c}}).get(), list), E_ACCESS_DENIED);
    EXPECT_EQ(error(), "Access denied No primary certificate found");
    EXPECT_EQ(GetCertList(credentials({{"auth", a}, {"auth2", c}}).get(), list), E_ACCESS_DENIED);
    EXPECT_EQ(error().rfind("Access denied Unable to verify primary certificate [", 0), 0u) << error();
    EXPECT_TRUE(list.empty());
}

TEST_F(LogonContextTest, TwoUpnCertificatesGiveOneProviderWithTwoIdentities) {
    CertList certs = {make_cert("a", "/CN=alice", upn("alice@example.org")),
                      make_cert("n", "/CN=nobody", "subjectAltName=email:nobody@example.org"),
                      make_cert("b", "/CN=alice2", upn("alice2@example.org"))};
    CContext2 context;
    EXPECT_TRUE(GetCertUpn(context, certs));
    ASSERT_EQ(context.providers.size(), 1u);
    auto* provider = dynamic_cast<CCredentialProviderUpn*>(context.providers[0].get());
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->objects().size(), 2u);
    // A second pass adds to the same provider.
    EXPECT_TRUE(GetCertUpn(context, {certs[0]}));
    EXPECT_EQ(context.providers.size(), 1u);
}

TEST_F(LogonContextTest, NoUpnNoProvider) {
    CContext2 context;
    EXPECT_FALSE(GetCertUpn(context, {make_cert("n", "/CN=nobody", "subjectAltName=email:nobody@example.org"),
                                      make_cert("p", "/CN=plain")}));
    EXPECT_TRUE(context.providers.empty());
}

TEST_F(LogonContextTest, RuleMatchesTheTextAfterTheFirstEqualsSignWithCase) {
    const CertList certs = {make_cert("x", "/CN=x/O=Qorvel"), make_cert("e", "/CN=a=b")};
    const std::uint8_t cn[] = {0x55, 0x04, 0x03}, org[] = {0x55, 0x04, 0x0A}, ou[] = {0x55, 0x04, 0x0B};
    const struct {
        const std::uint8_t* oid;
        const char* match;
        bool matches;
    } cases[] = {
        {cn, "x", true},  {cn, "X", false},      {cn, "CN=x", false}, {cn, "", false},
        {cn, "a=b", true}, {org, "Qorvel", true}, {org, "qorvel", false}, {ou, "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.match);
        LogonRule rule;
        ASSERT_EQ(rule.oid.assign(c.oid, 3), 0u);
        rule.match = c.match;
        EXPECT_EQ(LogonRuleMatch(rule, certs), c.matches);
    }
}

TEST_F(LogonContextTest, MatchingRulesBecomeRuleProviders) {
    const CertList certs = {make_cert("x", "/CN=x")};
    CContext2 context;
    const std::uint8_t cn[] = {0x55, 0x04, 0x03};
    for (const char* match : {"x", "y", "x"}) {
        auto rule = std::make_shared<LogonRule>();
        ASSERT_EQ(rule->oid.assign(cn, 3), 0u);
        rule->match = match;
        rule->account = std::string("account-") + match;
        context.rules.push_back(rule);
    }
    bool matched = false;
    ASSERT_EQ(context.ApplyRules(certs, &matched), 0u) << error();
    EXPECT_TRUE(matched);
    EXPECT_EQ(context.providers.size(), 2u);
    for (const auto& p : context.providers) EXPECT_NE(dynamic_cast<CCredentialProviderRule*>(p.get()), nullptr);

    CContext2 none;
    none.rules = {context.rules[1]};
    ASSERT_EQ(none.ApplyRules(certs, &matched), 0u);
    EXPECT_FALSE(matched);
    EXPECT_TRUE(none.providers.empty());
}

TEST_F(LogonContextTest, PinIsKeptAsACopyAndWiped) {
    CContext2 context;
    std::string pin = "1234";
    context.SetPin(pin.c_str());
    pin[0] = '9';
    ASSERT_EQ(context.pin.size(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(context.pin.data()), 4), "1234");
    context.SetPin(nullptr);
    EXPECT_TRUE(context.pin.empty());
}

void set_dword(const char* vendor, const char* product, const char* path, const char* name, std::uint32_t v) {
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, vendor, product, path, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr key(k);
    ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeDword, 0, 0, &v, sizeof v), vyx::CfgOk);
}

void set_rule_value(const char* rule, const char* name, std::uint32_t type, const void* data, std::uint32_t size) {
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Holtrane", (std::string("Rules\\") + rule).c_str(),
                              vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr key(k);
    ASSERT_EQ(vyx::CfgSetValue(k, name, type, 0, 0, data, size), vyx::CfgOk);
}

TEST_F(LogonContextTest, RulesComeFromTheRulesKey) {
    const std::uint8_t cn[] = {0x55, 0x04, 0x03};
    set_rule_value("kiosk", "Oid", vyx::CfgTypeBinary, cn, sizeof cn);
    set_rule_value("kiosk", "Match", vyx::CfgTypeString, "x", 2);
    set_rule_value("kiosk", "Account", vyx::CfgTypeString, "kiosk", 6);
    set_rule_value("kiosk", "Description", vyx::CfgTypeString, "The kiosk", 10);
    // A rule without values is read with empty ones.
    set_rule_value("bare", "Other", vyx::CfgTypeString, "y", 2);
    CContext2 context;
    EXPECT_EQ(context.LoadRules(), 0u);
    ASSERT_EQ(context.rules.size(), 2u);
    const LogonRule* kiosk = nullptr;
    for (const auto& r : context.rules)
        if (r->account == "kiosk") kiosk = r.get();
    ASSERT_NE(kiosk, nullptr);
    EXPECT_EQ(kiosk->match, "x");
    EXPECT_EQ(kiosk->description, "The kiosk");
    ASSERT_EQ(kiosk->oid.size, 3u);
    EXPECT_EQ(kiosk->oid.data[2], 0x03);
    bool matched = false;
    ASSERT_EQ(context.ApplyRules({make_cert("x", "/CN=x")}, &matched), 0u);
    EXPECT_TRUE(matched);
}

// Init on a domain member: the UPN makes the user; DomainCardLogon 0 turns
// UPNs and rules off, RuleBasedCardLogon 0 changes nothing.
TEST_F(LogonContextTest, InitRegistersAContextThatTheTableFinds) {
    make_cert("ca", "/CN=Logon CA", "basicConstraints=critical,CA:TRUE");
    messages_test::trust_ca_with_crl(scratch_.path(), {});
    auto cert = make_cert("u", "/CN=init-user", upn("init-user@example.org"), true);
    set_dword("Qorvel", "Logon", nullptr, "MachineType", 2);
    set_dword("Policies", "Qorvel", "Logon", "RuleBasedCardLogon", 0);
    auto creds = credentials({{"auth", cert}});
    auto* context = new CContext2;
    ASSERT_EQ(context->Init(creds.get(), "0001", "1234"), 0u) << error();
    EXPECT_EQ(context->identifier, "card");
    CContext2* found = FindContext("card");
    ASSERT_EQ(found, context);
    EXPECT_EQ(found->Open(creds.get(), "0002", false), E_ACCESS_DENIED);
    EXPECT_EQ(found->Open(creds.get(), nullptr, false), 0u);
    // The UPN provider reaches the credential.
    Ref<ISecCredentialProvider> provider;
    IBase* it = nullptr;
    LibString name;
    ASSERT_EQ(creds->list_providers(&it, name.put()), 0u);
    if (it) it->release();
    EXPECT_EQ(std::string(name.c_str()).rfind("upn_", 0), 0u) << name.c_str();
    // Both references dropped: the context leaves the table.
    EXPECT_EQ(found->Close(creds.get()), 0u);
    EXPECT_EQ(context->Close(creds.get()), 0u);
    EXPECT_EQ(FindContext("card"), nullptr);

    set_dword("Policies", "Qorvel", "Logon", "DomainCardLogon", 0);
    CContext2 off;
    EXPECT_EQ(off.Init(credentials({{"auth", cert}}).get(), "0001", nullptr), E_USER_NOT_FOUND);
    EXPECT_TRUE(off.providers.empty());
}

// Whom a card names, read without a context: its UPN and its rule, nothing
// attached to the credential and nothing in the table; nothing on a
// standalone machine or with DomainCardLogon 0.
TEST_F(LogonContextTest, CertIdentitiesNameTheCardsAccountsWithoutAContext) {
    make_cert("ca", "/CN=Logon CA", "basicConstraints=critical,CA:TRUE");
    messages_test::trust_ca_with_crl(scratch_.path(), {});
    auto cert = make_cert("u", "/CN=probe-user", upn("probe-user@example.org"), true);
    const std::uint8_t cn[] = {0x55, 0x04, 0x03};
    set_rule_value("probe", "Oid", vyx::CfgTypeBinary, cn, sizeof cn);
    set_rule_value("probe", "Match", vyx::CfgTypeString, "probe-user", 11);
    set_rule_value("probe", "Account", vyx::CfgTypeString, "probe", 6);
    auto creds = credentials({{"auth", cert}});
    struct Case {
        std::uint32_t machine, domain;
        bool named;
    };
    for (const Case c : {Case{2, 1, true}, Case{1, 1, false}, Case{2, 0, false}}) {
        SCOPED_TRACE(::testing::Message() << "machine " << c.machine << " domain " << c.domain);
        set_dword("Qorvel", "Logon", nullptr, "MachineType", c.machine);
        set_dword("Policies", "Qorvel", "Logon", "DomainCardLogon", c.domain);
        CContext2 probe;
        CertList certs;
        bool upn = !c.named, matched = !c.named;
        ASSERT_EQ(probe.ReadCertIdentities(creds.get(), certs, &upn, &matched), 0u) << error();
        EXPECT_EQ(certs.size(), 1u);
        EXPECT_EQ(upn, c.named);
        EXPECT_EQ(matched, c.named);
        std::vector<std::string> kinds;
        for (const auto& p : probe.providers) {
            LibString kind;
            ASSERT_EQ(p->get_name(kind.put()), 0u);
            kinds.push_back(kind.c_str());
        }
        const std::vector<std::string> want =
            c.named ? std::vector<std::string>{"UPN", "RULE"} : std::vector<std::string>();
        EXPECT_EQ(kinds, want);
        IBase* it = nullptr;
        LibString name;
        EXPECT_NE(creds->list_providers(&it, name.put()), 0u) << name.c_str();
        EXPECT_EQ(ContextCount(), 0u);
    }
}

// Without the user in the directory the cache answers: PACs that do not
// decode make no provider, which without a UPN is an invalid PAC.
TEST_F(LogonContextTest, CachedPacsThatDoNotDecodeAreAnInvalidPac) {
    make_cert("ca", "/CN=Logon CA", "basicConstraints=critical,CA:TRUE");
    messages_test::trust_ca_with_crl(scratch_.path(), {});
    auto cert = make_cert("u", "/CN=pac-user", upn("pac-user@example.org"), true);
    CContext2 cached;
    cached.identifier = "card";
    Buffer junk;
    ASSERT_EQ(junk.assign("not a PAC", 9), 0u);
    PacStoreInCache(cached, {junk}, 1000);

    set_dword("Qorvel", "Logon", nullptr, "MachineType", 1);
    CContext2 standalone;
    EXPECT_EQ(standalone.Init(credentials({{"auth", cert}}).get(), "0001", nullptr), E_INVALID_PAC);
    EXPECT_NE(error().find("Invalid PAC"), std::string::npos) << error();
    EXPECT_EQ(standalone.cache_status, 1);

    // With the UPN the user is found all the same, and the cache is left
    // as it was.
    set_dword("Qorvel", "Logon", nullptr, "MachineType", 2);
    auto* member = new CContext2;
    auto creds = credentials({{"auth", cert}});
    ASSERT_EQ(member->Init(creds.get(), "0001", nullptr), 0u) << error();
    EXPECT_EQ(member->cache_status, 1);
    PacList back;
    ASSERT_EQ(PacFromCache(cached, back), 0u);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(member->Close(creds.get()), 0u);
    EXPECT_EQ(FindContext("card"), nullptr);
}

// PACs of a user, signed by a key openssl made; with an access entry its
// password is wrapped for the user's card key.
class LogonContextPacs : public LogonContextTest {
protected:
    void SetUp() override {
        LogonContextTest::SetUp();
        make_cert("ca", "/CN=Logon CA", "basicConstraints=critical,CA:TRUE");
        messages_test::trust_ca_with_crl(scratch_.path(), {});
        user_cert_ = make_cert("user", "/CN=refresh-user", "", true);
        make_cert("issuer", "/CN=PAC Issuer");
        make_cert("other", "/CN=nobody");
        user_key_ = private_key("user");
        signer_ = private_key("issuer");
        other_key_ = private_key("other");
        ASSERT_TRUE(user_key_ && signer_ && other_key_);
        ASSERT_EQ(user_key_->get_public_key(user_public_.put()), 0u);
        ASSERT_EQ(other_key_->get_public_key(other_public_.put()), 0u);
        creds_ = credentials({{"auth", user_cert_}});
        ASSERT_EQ(creds_->register_object("auth", kCredPrivateKey, user_key_.get()), 0u);
        context_.identifier = "refresh-card";
    }
    Ref<IAlgPrivateKey> private_key(const std::string& name) {
        int status = 0;
        const auto pem = scratch_ / (name + ".key"), der = scratch_ / (name + ".pk1");
        const std::string out = run_command("openssl rsa -in " + shell_quote(pem.string()) +
                                                " -traditional -outform DER -out " + shell_quote(der.string()) +
                                                " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        Ref<IAlgAsymmetric> rsa;
        EXPECT_EQ(alg_from_oid(oidRsaPkcs, AlgType::asymmetric, rsa), 0u) << error();
        const std::vector<std::uint8_t> raw = testing::read_file(der);
        Buffer bytes;
        EXPECT_EQ(bytes.assign(raw.data(), raw.size()), 0u);
        Ref<IAlgPrivateKey> key;
        if (rsa) { EXPECT_EQ(rsa->load_private_key(bytes, key.put()), 0u) << error(); }
        return key;
    }
    static Buffer text(const std::string& s) {
        Buffer b;
        EXPECT_EQ(b.assign(s.data(), s.size()), 0u);
        return b;
    }
    // The encoded PAC of `issuer` for the user; with `password` one access
    // entry whose password opens only with the key of `wrapped_for`.
    Buffer pac(const std::string& issuer, const std::string& password = "", IAlgPublicKey* wrapped_for = nullptr) {
        Ref<IQorvPrivilegeAttributeCertificate> pac;
        EXPECT_EQ(VeskLoadPrivilegeAttributeCertificate(Buffer{}, pac.put()), 0u);
        Buffer alg, out;
        if (!pac) return out;
        EXPECT_EQ(alg.assign(oidSha256Rsa.data, oidSha256Rsa.size), 0u);
        EXPECT_EQ(pac->set_sign_alg(alg), 0u);
        Ref<ICertName> issuer_name, subject;
        EXPECT_EQ(pac->get_issuer(issuer_name.put()), 0u);
        EXPECT_EQ(issuer_name->from_string(issuer.c_str()), 0u) << error();
        EXPECT_EQ(pac->get_subject(subject.put()), 0u);
        EXPECT_EQ(subject->from_string("CN=refresh-user"), 0u) << error();
        Ref<IAlgCipherKey> password_key;
        if (!password.empty()) {
            Ref<IQorvRole> direct;
            EXPECT_EQ(pac->get_role(direct.put()), 0u);
            Ref<IQorvAccess> access;
            EXPECT_EQ(direct->add_access("AD-SC", "refresh-user", access.put()), 0u) << error();
            if (access) {
                EXPECT_EQ(access->set_password(text(password)), 0u);
                EXPECT_EQ(access->set_old_password(text("")), 0u);
            }
            password_key = des3_key();
        }
        IAlgPublicKey* user = wrapped_for ? wrapped_for : user_public_.get();
        EXPECT_EQ(pac->create_and_sign(signer_.get(), user, user, password_key.get()), 0u) << error();
        EXPECT_EQ(pac->encode(out), 0u) << error();
        return out;
    }
    static Ref<IAlgCipherKey> des3_key() {
        Buffer oid;
        EXPECT_EQ(oid.assign(oidDES_CBC3.data, oidDES_CBC3.size), 0u);
        Ref<IAlgAlgorithm> alg;
        EXPECT_EQ(VeskAlgFromId(oid, AlgType::symmetric, Buffer{}, alg.put()), 0u) << error();
        Ref<IAlgCipher> cipher;
        if (alg) { EXPECT_EQ(alg->query_interface(IAlgCipher::iid, cipher.put_void()), 0u); }
        Ref<IAlgCipherKey> key;
        const std::uint8_t value[24] = {1, 35, 69, 103, 137, 171, 205, 239, 254, 220, 186, 152,
                                        118, 84, 50, 16, 15, 30, 45, 60, 75, 90, 105, 120};
        Buffer b;
        EXPECT_EQ(b.assign(value, sizeof value), 0u);
        if (cipher) { EXPECT_EQ(cipher->create_key("passwordKey", b, key.put()), 0u) << error(); }
        return key;
    }
    // The user's "userPac" values in the local directory.
    static void publish(const std::vector<Buffer>& pacs) {
        std::vector<std::uint8_t> raw = {std::uint8_t(pacs.size() >> 8), std::uint8_t(pacs.size())};
        for (const Buffer& p : pacs) {
            raw.push_back(std::uint8_t(p.size >> 8));
            raw.push_back(std::uint8_t(p.size));
            raw.insert(raw.end(), p.data, p.data + p.size);
        }
        testing::put_raw_attribute("CN=refresh-user", "userPac", raw);
    }
    std::size_t pac_providers() {
        std::size_t n = 0;
        for (const auto& p : context_.providers) n += dynamic_cast<CCredentialProvider*>(p.get()) != nullptr;
        return n;
    }
    PacList cached() {
        PacList out;
        (void)PacFromCache(context_, out);
        return out;
    }
    static bool same(const Buffer& a, const Buffer& b) {
        return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
    }

    Ref<ICertCertificate> user_cert_;
    Ref<IAlgPrivateKey> user_key_, signer_, other_key_;
    Ref<IAlgPublicKey> user_public_, other_public_;
    Ref<ISecCredentials> creds_;
    CContext2 context_;
};

TEST_F(LogonContextPacs, RefreshFollowsTheDirectory) {
    const Buffer first = pac("CN=PAC Issuer,O=Vesk"), second = pac("CN=pac issuer,O=vesk"),
                 other = pac("CN=Other Issuer,O=Vesk"), opens = pac("CN=PAC Issuer,O=Vesk", "secret"),
                 foreign = pac("CN=Foreign,O=Vesk", "secret", other_public_.get());
    const struct {
        const char* what;
        std::vector<Buffer> directory;
        bool with_key, force;
        std::uint32_t result;
        std::size_t providers; // PAC providers of the context afterwards
        std::vector<Buffer> cache; // the cache afterwards
    } cases[] = {
        {"a first PAC makes a provider", {first}, false, true, 1, 1, {first}},
        {"the cache holds it: nothing new", {first}, true, false, 0, 1, {first}},
        {"same issuer and subject without case: updated", {second}, false, false, 1, 1, {second}},
        {"another issuer: a provider more", {second, other}, false, true, 1, 2, {second, other}},
        {"with the key a PAC that opens updates", {opens}, true, false, 1, 2, {opens}},
        {"one wrapped for another key is skipped", {opens, foreign}, true, false, 1, 2, {opens, foreign}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.directory);
        EXPECT_EQ(context_.RefreshPacs(creds_.get(), c.with_key, c.force), c.result) << error();
        EXPECT_EQ(pac_providers(), c.providers);
        const PacList now = cached();
        ASSERT_EQ(now.size(), c.cache.size());
        for (std::size_t i = 0; i < now.size(); ++i) EXPECT_TRUE(same(now[i], c.cache[i])) << i;
    }
    EXPECT_EQ(context_.logon_server.empty(), false);
}

TEST_F(LogonContextPacs, WithTheKeyTheCredentialMustHoldIt) {
    publish({pac("CN=PAC Issuer,O=Vesk")});
    auto no_key = credentials({{"auth", user_cert_}});
    EXPECT_EQ(context_.RefreshPacs(no_key.get(), true, true), E_NOT_FOUND);
    EXPECT_EQ(pac_providers(), 0u);
    // Without the key the same list is processed.
    EXPECT_EQ(context_.RefreshPacs(no_key.get(), false, true), 1u) << error();
    EXPECT_EQ(pac_providers(), 1u);
}

// A user with no PACs anywhere: processed, but no empty entry is written,
// so that it cannot push a cached user out.
TEST_F(LogonContextPacs, NoPacsNoCacheEntry) {
    EXPECT_EQ(context_.RefreshPacs(creds_.get(), false, true), 1u) << error();
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Holtrane", "PacCache", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr cache(k);
    std::vector<std::string> users;
    ASSERT_EQ(vyx::CfgListSubKeys(k, &users), vyx::CfgOk);
    EXPECT_EQ(users, std::vector<std::string>{});
    // Without force a user without an entry has nothing new.
    EXPECT_EQ(context_.RefreshPacs(creds_.get(), true, false), 0u);
}

// The legacy provider's PAC step: only PACs that open with the card key make
// providers, and without the key none does (a count of 0, not its error).
class LegacyLogonPacs : public LogonContextPacs {};

TEST_F(LegacyLogonPacs, OnlyPacsThatOpenWithTheKeyMakeProviders) {
    const PacList pacs = {pac("CN=PAC Issuer,O=Vesk", "secret"),
                          pac("CN=Foreign,O=Vesk", "secret", other_public_.get()), pac("CN=Plain,O=Vesk")};
    EXPECT_EQ(ProcessPacsWithKey(context_, pacs, creds_.get()), 1u);
    EXPECT_EQ(pac_providers(), 1u);
    CContext2 other;
    EXPECT_EQ(ProcessPacsWithKey(other, pacs, credentials({{"auth", user_cert_}}).get()), 0u);
    EXPECT_TRUE(other.providers.empty());
}

} // namespace
} // namespace vesk
