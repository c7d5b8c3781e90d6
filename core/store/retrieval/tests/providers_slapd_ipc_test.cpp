// The certificate providers: the directory provider against a slapd of the
// test's own (CA and end-entity searches, the e-mail search, CRLs with the
// CN= fallback, pairs, the per-key record, escaped DNs and filters), and the
// cache provider over a "CertificateCache" in the test's VESK_ROOT.
#include "core/store/retrieval/providers.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/text.h"
#include "core/store/certdb/store.h"
#include "core/store/certdb/tests/openssl_ca.h"
#include "core/store/retrieval/tests/retrieval_test_util.h"
#include "testing/command.h"
#include "testing/slapd.h"
#include "testing/temp_root.h"

namespace vesk::testing {
namespace {

using certdb_test::OpensslCa;

// Either half may be left empty and then stays unset in the pair. The checks are EXPECT and not
// ASSERT because a function that returns a value cannot use the fatal form.
Bytes encoded_pair(const Bytes& forward, const Bytes& reverse) {
    Ref<ICertCertificatePair> p;
    EXPECT_EQ(VeskLoadCertificatePair(Buffer{}, p.put()), 0u);
    if (!forward.empty()) {
        EXPECT_EQ(p->set_forward(certdb_test::load_cert(forward).get()), 0u);
    }
    if (!reverse.empty()) {
        EXPECT_EQ(p->set_reverse(certdb_test::load_cert(reverse).get()), 0u);
    }
    Buffer der;
    EXPECT_EQ(p->encode(der), 0u);
    return Bytes(der.data, der.data + der.size);
}

// Everything the directory holds, made once.
struct Objects {
    OpensslCa root{"Root CA"};
    // The slash puts an O beside the CN in this CA's name. No entry of the directory is named that
    // way, so a lookup by the full name misses and the CN= fallback has something to prove.
    OpensslCa lonely{"Lonely CA/O=Elsewhere"};
    Bytes root_der, lonely_der, user, user_smime, second_user, comma, crl, lonely_crl, pair;

    Objects() {
        // The bytes compared in the tests and written to the LDIF are DER, so ca.pem is converted
        // before ca.der can be read.
        root.run("openssl x509 -in ca.pem -outform DER -out ca.der");
        lonely.run("openssl x509 -in ca.pem -outform DER -out ca.der");
        root_der = read_file(root.dir() / "ca.der");
        lonely_der = read_file(lonely.dir() / "ca.der");
        // Two certificates for one subject: a single name search has to return both, and the test
        // can check which comes first.
        user = root.cert("/CN=User One");
        user_smime = root.cert("/CN=User One");
        second_user = root.cert("/CN=User Two");
        // Here the comma is part of the CN's value, not a separator between name parts.
        comma = root.cert("/CN=Comma, Inc");
        crl = root.crl(1);
        lonely_crl = lonely.crl(4);
        // The pair comes last because it is built from the DER of both CAs, the lonely one forward
        // and the root in reverse.
        pair = encoded_pair(lonely_der, root_der);
    }

    // In LDIF a double colon marks a Base64 value and a blank line ends an entry, so each entry's
    // text must close with two newlines. The escaped comma is needed only in the dn line; the cn
    // attribute carries the plain value.
    std::string ldif() const {
        const std::string ca_classes = "objectClass: organizationalRole\nobjectClass: certificationAuthority\n";
        return "dn: cn=Root CA,dc=example,dc=org\n" + ca_classes + "cn: Root CA\ncACertificate;binary:: " +
               b64(root_der) + "\ncertificateRevocationList;binary:: " + b64(crl) +
               "\nauthorityRevocationList;binary:: " + b64(crl) + "\ncrossCertificatePair;binary:: " + b64(pair) +
               "\n\n"
               // The lonely CA's CRL only under its common name.
               "dn: cn=Lonely CA,dc=example,dc=org\n" + ca_classes + "cn: Lonely CA\ncACertificate;binary:: " +
               b64(lonely_der) + "\ncertificateRevocationList;binary:: " + b64(lonely_crl) +
               "\nauthorityRevocationList;binary:: " + b64(lonely_crl) +
               "\n\n"
               "dn: cn=User One,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: User One\nsn: One\n"
               "mail: user@example.org\nuserCertificate;binary:: " + b64(user) +
               "\nuserSMIMECertificate:: " + b64(user_smime) +
               "\n\n"
               // Shares the address and one certificate with the first.
               "dn: cn=User Two,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: User Two\nsn: Two\n"
               "mail: user@example.org\nuserCertificate;binary:: " + b64(second_user) +
               "\nuserCertificate;binary:: " + b64(user) +
               "\n\n"
               "dn: cn=Comma\\, Inc,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Comma, Inc\nsn: Inc\n"
               "userCertificate;binary:: " + b64(comma) + "\n\n"
               // What "CN=Comma, Inc" would name if read unescaped.
               "dn: cn=Comma,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Comma\nsn: Decoy\n"
               "userCertificate;binary:: " + b64(second_user) + "\n\n";
    }
};

// Built on the first call and never deleted, so the tests of one run share the same keys and
// certificates and no destructor runs at exit. The reference is not const because the cache test
// has the root CA issue one more certificate.
Objects& objects() {
    static Objects* o = new Objects;
    return *o;
}

class SlapdProviderTest : public RootedTest {
protected:
    // The order matters: without a running slapd the init would fail for a reason that has nothing
    // to do with the provider, so the server's own problem is shown first.
    void SetUp() override {
        ASSERT_TRUE(slapd_.ready()) << slapd_.problem();
        ASSERT_EQ(create_dsi_certificate_provider(provider_.put()), 0u);
        ASSERT_EQ(provider_->init((slapd_.url() + "/dc=example,dc=org").c_str()), 0u) << VeskGetErrorDesc();
    }
    // Counts the searches the server has logged. Equal counts before and after a call show that
    // the call was answered without asking the directory.
    int searches() const { return slapd_.log_count(" SRCH base="); }

    // Members are initialised in the order declared, so o_ has to stand before slapd_, which takes
    // its LDIF from it. The provider is declared last and is therefore released before the server
    // goes away.
    Objects& o_ = objects();
    Slapd slapd_{o_.ldif()};
    Ref<ICertCertificateProvider> provider_;
};

TEST_F(SlapdProviderTest, CaAndEndEntitySearchesAnsweredOnceFromTheDirectory) {
    CertificateList out;
    ASSERT_EQ(provider_->cert_from_name(subject_of(o_.root_der).get(), 1, out), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(ders(out), std::vector<Bytes>{o_.root_der});

    // User certificates before S/MIME ones, the same again from the record
    // without a directory search.
    auto user = subject_of(o_.user);
    ASSERT_EQ(provider_->cert_from_name(user.get(), 0, out), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(ders(out), (std::vector<Bytes>{o_.user, o_.user_smime}));
    // Taken after the first search, so an unchanged count can only mean that the second call
    // stayed local.
    const int before = searches();
    ASSERT_EQ(provider_->cert_from_name(user.get(), 0, out), 0u);
    EXPECT_EQ(ders(out), (std::vector<Bytes>{o_.user, o_.user_smime}));
    EXPECT_EQ(searches(), before);

    // A name without an entry: nothing, and not asked again.
    auto nobody = subject_of(o_.lonely_der);
    // A miss is a success with an empty list, not an error. The second call checks that the miss
    // itself is remembered.
    ASSERT_EQ(provider_->cert_from_name(nobody.get(), 0, out), 0u);
    EXPECT_TRUE(out.empty());
    const int after_miss = searches();
    ASSERT_EQ(provider_->cert_from_name(nobody.get(), 0, out), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(searches(), after_miss);

    // The name search empties the list; the CA flag picks the attribute.
    out.push_back(certdb_test::load_cert(o_.comma));
    // The list starts with an unrelated certificate, so an empty result shows it was cleared. The
    // user's entry has no cACertificate, and the answer recorded for flag 0 must not be given for
    // flag 1.
    ASSERT_EQ(provider_->cert_from_name(user.get(), 1, out), 0u);
    EXPECT_TRUE(out.empty());
}

TEST_F(SlapdProviderTest, ValuesWithCommasNameTheirOwnEntry) {
    CertificateList out;
    ASSERT_EQ(provider_->cert_from_name(subject_of(o_.comma).get(), 0, out), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(ders(out), std::vector<Bytes>{o_.comma});

    std::string dn;
    ASSERT_EQ(name_to_dn(subject_of(o_.comma).get(), &dn), 0u);
    EXPECT_EQ(dn, "CN=Comma\\, Inc");
    // A space needs a backslash at either end of the value and a hash sign at its start. In the
    // fifth row the five characters after q each gain a backslash, so six characters become
    // eleven.
    const struct {
        const char* value;
        const char* escaped;
    } cases[] = {
        {"a+b", "a\\+b"}, {" lead", "\\ lead"}, {"trail ", "trail\\ "}, {"#hash", "\\#hash"},
        {"q\"<>;\\", "q\\\"\\<\\>\\;\\\\"}, {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(dn_escape_value(c.value), c.escaped) << c.value;
}

TEST_F(SlapdProviderTest, EmailSearchDropsDuplicatesAndEscapesTheFilter) {
    CertificateList out;
    ASSERT_EQ(provider_->cert_from_email("user@example.org", out), 0u) << VeskGetErrorDesc();
    auto got = ders(out);
    // Both sides are sorted because the order in which the server returns the two matching entries
    // is not part of the check. Those entries hold four values, and the one they share counts
    // once, which leaves three.
    std::sort(got.begin(), got.end());
    std::vector<Bytes> want{o_.user, o_.user_smime, o_.second_user};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // Appends; answered from the record.
    const int before = searches();
    ASSERT_EQ(provider_->cert_from_email("user@example.org", out), 0u);
    // Three from the first call and three more from this one: the e-mail search adds to the
    // caller's list and drops duplicates only within its own answer.
    EXPECT_EQ(out.size(), 6u);
    EXPECT_EQ(searches(), before);

    CertificateList none;
    // Put into the filter unescaped, these characters would close the mail clause and open a
    // second one that matches every address. Escaped, the star becomes \2a and the parentheses \29
    // and \28, so the text is one literal value that no entry has.
    ASSERT_EQ(provider_->cert_from_email("x*)(mail=*", none), 0u);
    EXPECT_TRUE(none.empty());
    std::string log = slapd_.log();
    // Lower case makes the comparison independent of how the hex digits are written. The cast is
    // needed because tolower is undefined for negative char values.
    for (auto& ch : log) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(log.find("filter=\"(mail=x\\2a\\29\\28mail=\\2a)\""), std::string::npos) << log;
    // The explicit length 4 keeps the NUL in the string. In the result \5c is the escaped
    // backslash, and the b after it is the plain letter.
    EXPECT_EQ(filter_escape_value(std::string("a\\b\0", 4)), "a\\5cb\\00");
}

TEST_F(SlapdProviderTest, CrlsThroughTheCommonNameAndPairs) {
    CrlList crls;
    ASSERT_EQ(provider_->crl_from_name(issuer_of_crl(o_.crl).get(), crls), 0u) << VeskGetErrorDesc();
    // The entry carries the same CRL under two attributes, yet it comes back once.
    ASSERT_EQ(crls.size(), 1u);
    // Found only as CN=Lonely CA below the base, then from the record.
    auto lonely = issuer_of_crl(o_.lonely_crl);
    for (int round = 0; round < 2; ++round) {
        CrlList l;
        ASSERT_EQ(provider_->crl_from_name(lonely.get(), l), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(l.size(), 1u);
        Buffer der;
        ASSERT_EQ(l[0]->encode(der), 0u);
        EXPECT_EQ(Bytes(der.data, der.data + der.size), o_.lonely_crl);
    }
    // A name without a common name whose entry holds no CRL: the lookup's error.
    Ref<ICertName> no_cn;
    Buffer empty;
    ASSERT_EQ(VeskLoadCertificateName(&empty, no_cn.put()), 0u);
    // With no CN there is no second name to try, so the failure of the first lookup reaches the
    // caller. A certificate search for an unknown name returns 0 instead.
    ASSERT_EQ(no_cn->from_string("O=Nowhere"), 0u);
    CrlList l;
    EXPECT_EQ(provider_->crl_from_name(no_cn.get(), l), E_NOT_FOUND);

    CertificatePairList pairs;
    ASSERT_EQ(provider_->cert_pair_from_name(subject_of(o_.root_der).get(), pairs), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(pairs.size(), 1u);
    Buffer der;
    ASSERT_EQ(pairs[0]->encode(der), 0u);
    EXPECT_EQ(Bytes(der.data, der.data + der.size), o_.pair);
    ASSERT_EQ(provider_->cert_pair_from_name(subject_of(o_.user).get(), pairs), 0u);
    // The user's entry has no pair. The call still succeeds, and the root's pair stays in the
    // list, so this search does not clear what the caller passes in.
    EXPECT_EQ(pairs.size(), 1u);
}

TEST_F(SlapdProviderTest, SearchesNeedASuccessfulInit) {
    Ref<ICertCertificateProvider> fresh;
    ASSERT_EQ(create_dsi_certificate_provider(fresh.put()), 0u);
    CertificateList out;
    EXPECT_EQ(fresh->cert_from_name(subject_of(o_.user).get(), 0, out), E_PROVIDER_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Provider not initialized"), std::string::npos);
    EXPECT_NE(fresh->init(slapd_.url().c_str()), 0u); // no base: no object
    CrlList crls;
    // The failed init above leaves the provider refusing searches, just as before any init.
    EXPECT_EQ(fresh->crl_from_name(subject_of(o_.user).get(), crls), E_PROVIDER_ERROR);
}

class CacheProviderTest : public RootedTest {};

TEST_F(CacheProviderTest, AnswersFromTheCertificateCache) {
    Objects& o = objects();
    OpensslCa& ca = o.root;
    // The address is in the certificate's own subject, since there is no directory entry with a
    // mail attribute to match here.
    const Bytes mailed = ca.cert("/CN=Mailed/emailAddress=mailed@example.org");
    Ref<ICertCertificateStore> store;
    ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", store.put()), 0u);
    for (const Bytes* b : std::initializer_list<const Bytes*>{&o.user, &mailed})
        ASSERT_EQ(store->add(certdb_test::load_cert(*b).get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
    // The CRL is really in the store, so the empty CRL answer below comes from the provider and
    // not from a lack of data.
    ASSERT_EQ(store->add(certdb_test::load_crl(o.crl).get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();

    Ref<ICertCertificateProvider> p;
    ASSERT_EQ(create_cache_certificate_provider(p.put()), 0u);
    // The argument is no URL and init still succeeds: this provider takes no address from its
    // caller.
    ASSERT_EQ(p->init("ignored"), 0u) << VeskGetErrorDesc();
    CertificateList out;
    // Both flag values give the same certificate, so the CA flag does not narrow a search in the
    // cache.
    for (std::uint32_t ca_flag : {0u, 1u}) {
        ASSERT_EQ(p->cert_from_name(subject_of(o.user).get(), ca_flag, out), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(ders(out), std::vector<Bytes>{o.user});
    }
    ASSERT_EQ(p->cert_from_email("mailed@example.org", out), 0u) << VeskGetErrorDesc();
    // The list still held the user's certificate before this call, so here the e-mail search
    // replaces the contents, where the directory provider's adds to them.
    EXPECT_EQ(ders(out), std::vector<Bytes>{mailed});
    // Starts with one CRL in the list to show that the call empties it while reporting success.
    CrlList crls{certdb_test::load_crl(o.crl)};
    ASSERT_EQ(p->crl_from_name(issuer_of_crl(o.crl).get(), crls), 0u);
    EXPECT_TRUE(crls.empty());
    CertificatePairList pairs;
    ASSERT_EQ(p->cert_pair_from_name(subject_of(o.user).get(), pairs), 0u);
    EXPECT_TRUE(pairs.empty());
}

} // namespace
} // namespace vesk::testing
