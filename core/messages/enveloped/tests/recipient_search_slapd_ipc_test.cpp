// Recipients by entity name, over the certificate cache of the test's own
// VESK_ROOT and a private slapd on 127.0.0.1 configured as the one
// repository: the cache first, the directory only when needed, every
// certificate once, key usage without keyEncipherment refused (whatever the
// extended key usage says), names no source knows, the certificate given
// as it is, and the verify flag over a trusted CA and its CRL.
#include <algorithm>

#include "core/messages/enveloped/tests/enveloped_test_util.h"
#include "core/messages/tests/ca_trust.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"
#include "testing/slapd.h"

namespace vesk::enveloped_test {
namespace {

// The directory entry is found by the subject as its distinguished name,
// and by its mail attribute.
const char* const kSubject = "/CN=Recipient X";

// Recipients that share one subject, as a directory holds them.
struct People {
    Pki pki{std::vector<RecipientSpec>{}};
    Party ke1 = pki.issue("ke1", kSubject, encipherment());
    Party ke2 = pki.issue("ke2", kSubject, "keyUsage=keyEncipherment\n");
    Party sig = pki.issue("sig", kSubject, "keyUsage=digitalSignature\n");
    Party sig_eku =
        pki.issue("sig_eku", kSubject, "keyUsage=digitalSignature\nextendedKeyUsage=emailProtection\n");
    Party noku = pki.issue("noku", kSubject, "");
    Party dir_ke = pki.issue("dir_ke", kSubject, encipherment());
};

People& people() {
    static People* p = new People;
    return *p;
}

// Base64 (RFC 4648) for the LDIF values.
std::string b64(const Bytes& b) {
    static const char* const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(b[i]) << 16) | (i + 1 < b.size() ? std::uint32_t(b[i + 1]) << 8 : 0) |
                                (i + 2 < b.size() ? b[i + 2] : 0);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += i + 1 < b.size() ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? abc[v & 63] : '=';
    }
    return out;
}

std::string ldif(const People& p) {
    return "dn: cn=Recipient X,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Recipient X\nsn: X\n"
           "mail: x@example.org\nuserCertificate;binary:: " +
           b64(p.noku.cert_der) + "\nuserCertificate;binary:: " + b64(p.ke1.cert_der) +
           "\nuserCertificate;binary:: " + b64(p.dir_ke.cert_der) + "\nuserCertificate;binary:: " +
           b64(p.sig.cert_der) + "\n\n";
}

class RecipientSearchTest : public testing::PluginTest {
protected:
    void SetUp() override {
        testing::PluginTest::SetUp();
        ASSERT_TRUE(slapd_.ready()) << slapd_.problem();
        Ref<ICertCertificateStore> cache;
        ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", cache.put()), 0u);
        for (const Party* c : {&p_.ke1, &p_.sig, &p_.sig_eku, &p_.ke2})
            ASSERT_EQ(cache->add(c->cert.get(), InfoAttrList{}), 0u) << last_error();
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "Config\\Repository\\1", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        put(k, "Address", slapd_.url() + "/dc=example,dc=org");
        put(k, "Type", "ldap");
        put(k, "Name", "the test directory");
    }
    static void put(vyx::CfgKey k, const char* name, const std::string& v) {
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, v.c_str(), std::uint32_t(v.size() + 1)),
                  vyx::CfgOk);
    }

    Ref<IEnvelopeEnvelopedContent> fresh() { return new_enveloped(new_data(Bytes{1, 2, 3}).get()); }

    // The serial numbers of the recipient infos, in order.
    static std::vector<Bytes> serials(IEnvelopeEnvelopedContent& env) {
        std::vector<Bytes> out;
        IBase* it = nullptr;
        RecipientIssuerSerial r;
        while (env.list_recipients(&it, r) == 0) out.push_back(bytes(r.serial));
        if (it) it->release();
        return out;
    }
    static Bytes serial_of(const Party& p) {
        Buffer s;
        EXPECT_EQ(p.cert->get_serial(s), 0u);
        return bytes(s);
    }
    static EntityName dn() {
        Ref<ICertName> subject;
        EXPECT_EQ(people().ke1.cert->get_subject(subject.put()), 0u);
        return EntityName{"dn", object_value<ICertName>(subject.get())};
    }
    static EntityName email() { return EntityName{"email", text_value("x@example.org")}; }

    std::size_t directory_searches() const {
        const std::string log = slapd_.log();
        std::size_t n = 0;
        // Not the fixture's own probe of the root entry (base "").
        for (std::size_t at = log.find("SRCH base=\"c"); at != std::string::npos; at = log.find("SRCH base=\"c", at + 1))
            ++n;
        return n;
    }

    People& p_ = people();
    testing::Slapd slapd_{ldif(p_)};
};

TEST_F(RecipientSearchTest, FirstFitFromTheCacheLeavesTheDirectoryAlone) {
    Ref<IEnvelopeEnvelopedContent> env = fresh();
    ASSERT_EQ(env->add_recipient(dn(), 0, 0), 0u) << last_error();
    EXPECT_EQ(serials(*env), std::vector<Bytes>{serial_of(p_.ke1)});
    EXPECT_EQ(directory_searches(), 0u) << slapd_.log();
}

TEST_F(RecipientSearchTest, AllFitsFromCacheAndDirectoryOnceEach) {
    Ref<IEnvelopeEnvelopedContent> env = fresh();
    ASSERT_EQ(env->add_recipient(dn(), 1, 0), 0u) << last_error();
    // The cache in its order, then what only the directory has; the
    // signing-only certificates nowhere, ke1 once though both have it.
    const std::vector<Bytes> want{serial_of(p_.ke1), serial_of(p_.ke2), serial_of(p_.noku), serial_of(p_.dir_ke)};
    EXPECT_EQ(serials(*env), want);
    EXPECT_GT(directory_searches(), 0u);
    // Every one of them opens the message.
    const Bytes message = encode_info(*env);
    for (const Party* p : {&p_.ke1, &p_.ke2, &p_.noku, &p_.dir_ke}) {
        Bytes plain;
        EXPECT_EQ(p_.pki.openssl_decrypt("cms", message, *p, &plain), 0) << p->name;
        EXPECT_EQ(plain, (Bytes{1, 2, 3}));
    }

    // By e-mail address only the directory knows them.
    Ref<IEnvelopeEnvelopedContent> by_mail = fresh();
    ASSERT_EQ(by_mail->add_recipient(email(), 1, 0), 0u) << last_error();
    std::vector<Bytes> got = serials(*by_mail);
    std::sort(got.begin(), got.end());
    std::vector<Bytes> in_directory{serial_of(p_.ke1), serial_of(p_.noku), serial_of(p_.dir_ke)};
    std::sort(in_directory.begin(), in_directory.end());
    EXPECT_EQ(got, in_directory);
}

TEST_F(RecipientSearchTest, NamesNoSourceKnowsFindNothing) {
    Ref<ICertName> other;
    ASSERT_EQ(p_.ke1.cert->get_issuer(other.put()), 0u);
    const EntityName names[] = {
        {"upn", text_value("x@example.org")},
        {"email", text_value("nobody@example.org")},
        {"dn", object_value<ICertName>(other.get())},
    };
    for (const EntityName& name : names) {
        SCOPED_TRACE(name.type);
        Ref<IEnvelopeEnvelopedContent> env = fresh();
        EXPECT_EQ(env->add_recipient(name, 1, 0), 102u);
        EXPECT_EQ(last_error(), "No valid encryption certificate found");
        EXPECT_TRUE(serials(*env).empty());
    }
}

TEST_F(RecipientSearchTest, GivenCertificateNeedsKeyEnciphermentWhenItHasAKeyUsage) {
    struct Case {
        const char* type;
        const Party* party;
        std::uint32_t rc;
    };
    const Case cases[] = {
        {"cert", &p_.ke1, 0},          {"CERT", &p_.ke2, 0},      {"Cert", &p_.noku, 0},
        {"cert", &p_.sig, 102},        {"cert", &p_.sig_eku, 102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.party->name);
        Ref<IEnvelopeEnvelopedContent> env = fresh();
        EXPECT_EQ(env->add_recipient(cert_name(c.party->cert.get(), c.type), 0, 0), c.rc) << last_error();
        if (c.rc) {
            EXPECT_EQ(last_error(), "No valid encryption certificate found");
            EXPECT_TRUE(serials(*env).empty());
        } else {
            EXPECT_EQ(serials(*env), std::vector<Bytes>{serial_of(*c.party)});
        }
    }
    Ref<IEnvelopeEnvelopedContent> env = fresh();
    EXPECT_EQ(env->add_recipient(EntityName{"cert", text_value("not a certificate")}, 0, 0), E_DATA_ERROR);
    EXPECT_EQ(last_error(), "Data error Bad EntityName sent to add_recipient");
    EXPECT_EQ(env->add_recipient(EntityName{"cert", Ref<ISComAny>()}, 0, 0), E_DATA_ERROR);
}

// With the verify flag every certificate goes through the verification
// entry: without a trusted CA none verifies; with the CA trusted and its CRL
// (openssl ca -gencrl) revoking ke1 in the cache, ke1 is passed over
// wherever it is found, and the others are added.
TEST_F(RecipientSearchTest, VerifyFlagPassesOverCertificatesThatDoNotVerify) {
    {
        SCOPED_TRACE("no trusted CA");
        Ref<IEnvelopeEnvelopedContent> env = fresh();
        EXPECT_EQ(env->add_recipient(cert_name(p_.ke1.cert.get()), 0, 1), E_VERIFY_CERTIFICATE_NO_CHAIN) << last_error();
        EXPECT_EQ(env->add_recipient(dn(), 1, 1), 102u);
        EXPECT_EQ(last_error(), "No valid encryption certificate found");
        EXPECT_TRUE(serials(*env).empty());
    }
    messages_test::trust_ca_with_crl(p_.pki.path(""), {serial_of(p_.ke1)});
    {
        SCOPED_TRACE("the given certificate");
        Ref<IEnvelopeEnvelopedContent> env = fresh();
        EXPECT_EQ(env->add_recipient(cert_name(p_.ke1.cert.get()), 0, 1), E_VERIFY_REVOKED) << last_error();
        EXPECT_TRUE(serials(*env).empty());
        EXPECT_EQ(env->add_recipient(cert_name(p_.ke2.cert.get()), 0, 1), 0u) << last_error();
        EXPECT_EQ(serials(*env), std::vector<Bytes>{serial_of(p_.ke2)});
    }
    {
        SCOPED_TRACE("the first that verifies");
        Ref<IEnvelopeEnvelopedContent> env = fresh();
        ASSERT_EQ(env->add_recipient(dn(), 0, 1), 0u) << last_error();
        EXPECT_EQ(serials(*env), std::vector<Bytes>{serial_of(p_.ke2)});
    }
    {
        SCOPED_TRACE("all that verify, from the cache and the directory");
        Ref<IEnvelopeEnvelopedContent> env = fresh();
        ASSERT_EQ(env->add_recipient(dn(), 1, 1), 0u) << last_error();
        const std::vector<Bytes> want{serial_of(p_.ke2), serial_of(p_.noku), serial_of(p_.dir_ke)};
        EXPECT_EQ(serials(*env), want);
    }
    {
        SCOPED_TRACE("by e-mail address: the directory's good ones");
        Ref<IEnvelopeEnvelopedContent> env = fresh();
        ASSERT_EQ(env->add_recipient(email(), 1, 1), 0u) << last_error();
        std::vector<Bytes> got = serials(*env);
        std::sort(got.begin(), got.end());
        std::vector<Bytes> want{serial_of(p_.noku), serial_of(p_.dir_ke)};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

} // namespace
} // namespace vesk::enveloped_test
