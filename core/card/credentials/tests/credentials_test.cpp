// The credentials container: dated generations from the registry
// credentials, exact lookup against case-blind removal, providers asked in
// order, listings over snapshots, the registry's providers, and external
// authentication with its provider callbacks.
#include <ctime>

#include "core/card/credentials/tests/cred_test_util.h"

namespace vesk {
namespace {

using namespace cred_test;

std::string error_text() { return VeskGetErrorDesc(); }

Bytes public_key_data(IAlgPublicKey* k) {
    Buffer b;
    EXPECT_EQ(k->get_data(b), 0u);
    return bytes(b);
}

// The certificate's and the key's public halves, to tell which pair was chosen.
Bytes chosen_key(ISecCredentials* c) {
    Ref<IBase> o;
    if (c->lookup("auth", kCredPrivateKey, o.put()) != 0) return {};
    Ref<IAlgPrivateKey> key = o.query<IAlgPrivateKey>();
    if (!key) return {};
    Ref<IAlgPublicKey> pub;
    EXPECT_EQ(key->get_public_key(pub.put()), 0u);
    return public_key_data(pub.get());
}

Bytes certificate_key(ICertCertificate* cert) {
    Ref<IAlgPublicKey> pub;
    EXPECT_EQ(cert->get_public_key(pub.put()), 0u);
    return public_key_data(pub.get());
}

TEST_F(CredTest, AuthResolvesToTheNewestRegistryCredentialWhoseCertificateIsValid) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const struct {
        const char* when;
        std::int64_t t1, t2, t3;
        int chosen; // 0: t1, 1: t2, 2: t3
    } cases[] = {
        {"before t1", now + 1000, now + 2000, now + 3000, 0},
        {"between t2 and t3", now - 2000, now - 1000, now + 1000, 1},
        {"after t3", now - 3000, now - 2000, now - 1000, 2},
    };
    // A credential of another principal is never read.
    const Issued other = issue("other", now - 5000);
    write_credential("zz-other", "somebody else", other.cert_der, other.key_der);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        const std::string principal = "principal " + std::to_string(n++);
        const Issued g[3] = {issue(principal + "1", c.t1, "k1"), issue(principal + "2", c.t2, "k2"),
                             issue(principal + "3", c.t3, "k3")};
        // Written out of order: the loader sorts by start.
        write_credential(principal + " c", principal, g[2].cert_der, g[2].key_der);
        write_credential(principal + " a", principal, g[0].cert_der, g[0].key_der);
        write_credential(principal + " b", principal, g[1].cert_der, g[1].key_der);

        auto cred = make_credentials(principal.c_str());
        const Issued old = issue(principal + "old", now - 100, "k1");
        ASSERT_EQ(cred->register_object("old", kCredCertificate, base_of(old.cert).get()), 0u);
        ASSERT_EQ(cred->load_provider("multicert", "ignored"), 0u) << error_text();
        EXPECT_EQ(lookup_der(cred.get(), "auth"), g[c.chosen].cert_der);
        EXPECT_EQ(chosen_key(cred.get()), certificate_key(g[c.chosen].cert.get()));
        // The loader replaced the container's own objects.
        using L = std::vector<std::pair<std::string, std::uint32_t>>;
        EXPECT_EQ(listing(cred.get()), (L{{"auth", kCredCertificate}, {"auth", kCredPrivateKey}}));
    }
}

TEST_F(CredTest, MulticertWithoutAMatchingCredentialLeavesEmptyAuthEntries) {
    const Issued other = issue("other", 1000000000);
    write_credential("x", "somebody else", other.cert_der, other.key_der);
    auto cred = make_credentials("nobody");
    ASSERT_EQ(cred->load_provider("multicert", ""), 0u);
    Ref<IBase> o;
    EXPECT_EQ(cred->lookup("auth", kCredCertificate, o.put()), E_NOT_FOUND);
    // An empty entry lets the providers answer.
    auto* p = new TestProvider("p");
    p->add("auth", kCredCertificate, base_of(other.cert).get());
    ASSERT_EQ(cred->register_provider("p", p), 0u);
    p->release();
    EXPECT_EQ(lookup_der(cred.get(), "auth"), other.cert_der);
}

TEST_F(CredTest, AFailingMulticertLeavesTheContainerAsItWas) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const Issued good = issue("good", now - 1000, "k1");
    const Issued kept = issue("kept", now - 1000, "k2");
    auto expect_unchanged = [&](ISecCredentials* cred, std::uint32_t rc, std::uint32_t expected, const char* text) {
        EXPECT_EQ(rc, expected);
        EXPECT_NE(error_text().find(text), std::string::npos) << error_text();
        EXPECT_EQ(lookup_der(cred, "auth"), kept.cert_der);
        using L = std::vector<std::pair<std::string, std::uint32_t>>;
        EXPECT_EQ(listing(cred), (L{{"auth", kCredCertificate}}));
    };
    {
        SCOPED_TRACE("no Credentials key");
        auto cred = make_credentials("p");
        ASSERT_EQ(cred->register_object("auth", kCredCertificate, base_of(kept.cert).get()), 0u);
        expect_unchanged(cred.get(), cred->load_provider("multicert", ""), E_REGISTRY_ERROR,
                         "Failed to read Vesk\\Credentials registry setting");
    }
    const struct {
        const char* what;
        Bytes cert;
        std::uint32_t cert_type;
        bool key_subkey;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {"certificate of the wrong type", good.cert_der, kCredPrivateKey, true, E_REGISTRY_ERROR,
         "Unexpected type of cred object authCert"},
        {"no key subkey", good.cert_der, kCredCertificate, false, E_REGISTRY_ERROR, "Failed to read registry setting"},
        {"certificate that does not decode", {0x30, 0x03, 0x02, 0x01, 0x01}, kCredCertificate, true, 0, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string principal = "case " + std::to_string(n++);
        // A good credential first, so the loader has gathered something already.
        write_credential(principal + " 1", principal, good.cert_der, good.key_der);
        write_credential(principal + " 2", principal, c.cert, good.key_der, c.cert_type);
        if (!c.key_subkey) {
            auto k = machine_key("Credentials\\" + principal + " 2");
            ASSERT_EQ(vyx::CfgDeleteTree(k.get(), "authKey"), vyx::CfgOk);
        }
        auto cred = make_credentials(principal.c_str());
        ASSERT_EQ(cred->register_object("auth", kCredCertificate, base_of(kept.cert).get()), 0u);
        const std::uint32_t rc = cred->load_provider("multicert", "");
        expect_unchanged(cred.get(), rc, c.rc ? c.rc : rc, c.text);
        EXPECT_NE(rc, 0u);
    }
}

TEST_F(CredTest, LookupComparesNamesExactlyAndUnregisterIgnoresCase) {
    const Issued a = issue("a", 1000000000);
    auto cred = make_credentials();
    ASSERT_EQ(cred->register_object("auth", kCredCertificate, base_of(a.cert).get()), 0u);
    Ref<IBase> o;
    EXPECT_EQ(cred->lookup("AUTH", kCredCertificate, o.put()), E_NOT_FOUND);
    EXPECT_EQ(cred->lookup("auth", kCredPrivateKey, o.put()), E_NOT_FOUND);
    EXPECT_EQ(lookup_der(cred.get(), "auth"), a.cert_der);
    EXPECT_EQ(cred->unregister_object("AUTH", kCredCertificate), 0u);
    EXPECT_EQ(cred->lookup("auth", kCredCertificate, o.put()), E_NOT_FOUND);
    EXPECT_EQ(cred->unregister_object("auth", kCredCertificate), kSComNotFound);
    EXPECT_EQ(error_text(), "Object auth not found");
}

TEST_F(CredTest, ProvidersAnswerInRegistrationOrderAndTheirNamesCountAsTaken) {
    const Issued x = issue("x", 1000000000, "k");
    const Issued y = issue("y", 1000000000, "k");
    std::vector<std::string> log;
    auto* a = new TestProvider("A", &log);
    auto* b = new TestProvider("B", &log);
    a->add("x", kCredCertificate, base_of(x.cert).get());
    b->add("y", kCredCertificate, base_of(y.cert).get());
    b->add("x", kCredCertificate, base_of(y.cert).get());
    auto cred = make_credentials();
    ASSERT_EQ(cred->register_provider("A", a), 0u);
    ASSERT_EQ(cred->register_provider("B", b), 0u);
    a->release();
    b->release();
    EXPECT_EQ(lookup_der(cred.get(), "x"), x.cert_der);
    EXPECT_EQ(lookup_der(cred.get(), "y"), y.cert_der);
    EXPECT_EQ(log, (std::vector<std::string>{"A lookup x", "A lookup y", "B lookup y"}));
    Ref<IBase> o;
    EXPECT_EQ(cred->lookup("z", kCredCertificate, o.put()), E_NOT_FOUND);
    EXPECT_FALSE(o);
    // A name only a provider supplies cannot be registered.
    EXPECT_EQ(cred->register_object("y", kCredCertificate, base_of(x.cert).get()), E_ALREADY_EXISTS);
    EXPECT_EQ(error_text(), "Already exists Object y already exists");
    // The own registry comes first.
    ASSERT_EQ(cred->register_object("y", kCredPrivateKey, base_of(x.key).get()), 0u);
    using L = std::vector<std::pair<std::string, std::uint32_t>>;
    EXPECT_EQ(listing(cred.get()), (L{{"y", kCredPrivateKey}, {"x", kCredCertificate},
                                      {"x", kCredCertificate}, {"y", kCredCertificate}}));
}

TEST_F(CredTest, RegistryErrorsNameWhatWasAsked) {
    auto cred = make_credentials();
    auto* p = new TestProvider("p");
    ASSERT_EQ(cred->register_provider("p", p), 0u);
    const struct {
        const char* what;
        std::function<std::uint32_t()> call;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {"provider name taken", [&] { return cred->register_provider("p", p); }, E_ALREADY_EXISTS,
         "Already exists Provider p already exists"},
        {"unknown provider", [&] { return cred->unregister_provider("q"); }, kSComNotFound, "Provider q not found"},
        {"unknown provider class", [&] { return cred->load_provider("n", "no.such.class"); }, kSComNotFound,
         "Credentials provider no.such.class not found"},
        {"group and role provider for an owner the directory lacks",
         [&] { return cred->load_provider("n", "qo.credential.provider"); }, kSComNotFound, ""},
        {"unknown object", [&] { return cred->unregister_object("o", 3); }, kSComNotFound, "Object o not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_EQ(error_text().rfind(c.text, 0), 0u) << error_text();
    }
    Ref<ISecCredentialProvider> found;
    EXPECT_EQ(cred->lookup_provider("p", found.put()), 0u);
    EXPECT_EQ(found.get(), static_cast<ISecCredentialProvider*>(p));
    EXPECT_EQ(cred->lookup_provider("P", found.put()), E_NOT_FOUND);
    EXPECT_EQ(cred->unregister_provider("p"), 0u);
    p->release();
}

TEST_F(CredTest, ListingsWalkWhatWasThereWhenTheyStarted) {
    auto cred = make_credentials();
    {
        IBase* it = nullptr;
        LibString name;
        std::uint32_t type = 0, flags = 0;
        EXPECT_EQ(cred->list_objects(&it, name.put(), type, flags), kIteratorEnd);
        EXPECT_EQ(it, nullptr);
        EXPECT_EQ(cred->list_providers(&it, name.put()), kIteratorEnd);
        EXPECT_EQ(it, nullptr);
    }
    const Issued a = issue("a", 1000000000, "k");
    ASSERT_EQ(cred->register_object("first", kCredCertificate, base_of(a.cert).get()), 0u);
    IBase* it = nullptr;
    LibString name;
    std::uint32_t type = 0, flags = 0;
    ASSERT_EQ(cred->list_objects(&it, name.put(), type, flags), 0u);
    EXPECT_STREQ(name.c_str(), "first");
    ASSERT_EQ(cred->register_object("second", kCredCertificate, base_of(a.cert).get()), 0u);
    // The objects the listing copied stay alive with it.
    ASSERT_EQ(cred->unregister_object("first", kCredCertificate), 0u);
    EXPECT_EQ(cred->list_objects(&it, name.put(), type, flags), kIteratorEnd);
    EXPECT_EQ(it, nullptr);
    using L = std::vector<std::pair<std::string, std::uint32_t>>;
    EXPECT_EQ(listing(cred.get()), (L{{"second", kCredCertificate}}));

    // Providers too: the walk goes on over its snapshot while they go.
    for (const char* p : {"p1", "p2", "p3"}) {
        auto* tp = new TestProvider(p);
        ASSERT_EQ(cred->register_provider(p, tp), 0u);
        tp->release();
    }
    std::vector<std::string> seen;
    ASSERT_EQ(cred->list_providers(&it, name.put()), 0u);
    seen.push_back(name.c_str());
    ASSERT_EQ(cred->unregister_provider("p2"), 0u);
    ASSERT_EQ(cred->unregister_provider("p3"), 0u);
    while (cred->list_providers(&it, name.put()) == 0) seen.push_back(name.c_str());
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"p1", "p2", "p3"}));
    // A listing released early frees its copies.
    ASSERT_EQ(cred->list_objects(&it, name.put(), type, flags), 0u);
    it->release();
}

std::atomic<int> g_made{0};
std::uint32_t make_test_provider(ISecCredentials*, ISecCredentialProvider** out) {
    ++g_made;
    *out = new TestProvider("made");
    return 0;
}

TEST_F(CredTest, TheRegistryProvidersLoadOnceAndASubkeyWithoutClassIsSkipped) {
    set_string(machine_key("CredentialProviders\\one").get(), "Object", "qo.credential.provider");
    (void)machine_key("CredentialProviders\\no class");
    set_string(machine_key("CredentialProviders\\two").get(), "Object", "qo.credential.provider");
    set_qo_credential_provider_factory(&make_test_provider);
    g_made = 0;
    auto cred = make_credentials();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Ref<ISecCredentialProvider> untouched;
        EXPECT_EQ(cred->lookup_provider("*", untouched.put()), 0u) << error_text();
        EXPECT_FALSE(untouched);
        EXPECT_EQ(g_made.load(), 2);
    }
    Ref<ISecCredentialProvider> p;
    EXPECT_EQ(cred->lookup_provider("one", p.put()), 0u);
    EXPECT_EQ(cred->lookup_provider("two", p.put()), 0u);
    EXPECT_EQ(cred->lookup_provider("no class", p.put()), E_NOT_FOUND);
    // load_provider("*") is the same loader.
    EXPECT_EQ(cred->load_provider("*", ""), 0u);
    EXPECT_EQ(g_made.load(), 2);
    // A class that cannot be made ends the loader with its error.
    set_string(machine_key("CredentialProviders\\three").get(), "Object", "no.such.class");
    EXPECT_EQ(cred->load_provider("*", ""), kSComNotFound);
    set_qo_credential_provider_factory(nullptr);
}

TEST_F(CredTest, ExternalAuthenticationGoesToTheKeyThenToEveryProvider) {
    std::vector<std::string> log;
    const Issued plain = issue("plain", 1000000000);
    auto cred = make_credentials();
    auto* key = new ExternalAuthKey(&log);
    ASSERT_EQ(cred->register_object("auth", kCredPrivateKey, key), 0u);
    ASSERT_EQ(cred->register_object("plain", kCredPrivateKey, base_of(plain.key).get()), 0u);
    Ref<ISecCredentialExternalAuth> ext;
    ASSERT_EQ(cred->query_interface(ISecCredentialExternalAuth::iid, ext.put_void()), 0u);

    std::uint32_t flag = 9;
    EXPECT_EQ(ext->query("missing", 1, flag), kSComNotFound);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(error_text(), "");
    EXPECT_EQ(ext->external_auth("missing", 1, nullptr), E_NOT_FOUND);
    for (int which = 0; which < 2; ++which) {
        EXPECT_EQ(which ? ext->external_auth("plain", 1, nullptr) : ext->query("plain", 1, flag), E_NOT_IMPLEMENTED);
        EXPECT_EQ(error_text(), "Not implemented External authentication is only implemented on pkcs15 keys.");
    }
    EXPECT_EQ(ext->query("auth", 2, flag), 0u);
    EXPECT_EQ(flag, 7u);

    auto* p1 = new TestProvider("P1", &log);
    auto* p2 = new TestProvider("P2", &log);
    ASSERT_EQ(cred->register_provider("P1", p1), 0u);
    ASSERT_EQ(cred->register_provider("P2", p2), 0u);
    const struct {
        std::uint32_t key, first, second, result;
        std::vector<std::string> calls;
    } cases[] = {
        {0, 0, 0, 0, {"key external_auth auth 1", "P1 process_pacs", "P2 process_pacs"}},
        // The last provider's answer is the result; a failing one does not stop the others.
        {0, 5, 0, 0, {"key external_auth auth 1", "P1 process_pacs", "P2 process_pacs"}},
        {0, 0, 6, 6, {"key external_auth auth 1", "P1 process_pacs", "P2 process_pacs"}},
        {E_CARD_WRONG_AUTHPIN, 0, 0, E_CARD_WRONG_AUTHPIN, {"key external_auth auth 1"}},
    };
    for (const auto& c : cases) {
        log.clear();
        key->auth_result = c.key;
        p1->pacs_result = c.first;
        p2->pacs_result = c.second;
        EXPECT_EQ(ext->external_auth("auth", 1, nullptr), c.result);
        EXPECT_EQ(log, c.calls);
    }
    key->release();
    p1->release();
    p2->release();
}

} // namespace
} // namespace vesk
