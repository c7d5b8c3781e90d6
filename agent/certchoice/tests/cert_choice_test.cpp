// Names, filters and listings of the certificate choice, on a "MY" store
// filled with certificates made by the openssl command.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "agent/certchoice/cert_store.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/store/certdb/store.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::agent::certchoice {
namespace {

using vesk::testing::run_command;
using vesk::testing::shell_quote;

// Malformed text turns into "?" in both helpers, so a bad conversion shows up as a failed
// comparison and not as an exception.
std::u16string w(const std::string& s) { return vyx::Utf8ToWide(s).value_or(u"?"); }
std::string n(const std::u16string& s) { return vyx::WideToUtf8(s).value_or("?"); }

// Blanks around "=", ",", ";" and "+" and at both ends go, a run of blanks inside a value shrinks
// to one, and ASCII letters become lower case. So " CN = Test  CA , O=Acme " ends as "cn=test
// ca,o=acme", and text of blanks alone ends empty. The name is changed in place.
TEST(CertChoiceTest, NormalizeName) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {" CN = Test  CA , O=Acme ", "cn=test ca,o=acme"},
        {"O = Acme , C = SE", "o=acme,c=se"},
        {"a ; b + c", "a;b+c"},
        {"   ", ""},
        {"", ""},
        {"Ärla  Örn", "Ärla Örn"}, // only ASCII letters are folded
    };
    for (const auto& c : cases) {
        std::u16string s = w(c.in);
        NormalizeName(s);
        EXPECT_EQ(n(s), c.out) << c.in;
    }
}

// A filter is a list of alternatives split by ";", each a list of parts split by ",". One
// alternative matches when all its parts occur somewhere in the name, in any order. For
// "o=acme,c=se;cn=test ca" the name "c=se,o=acme,cn=root" passes on the first alternative; with
// "c=no" in place of "c=se" that one fails, and "cn=test ca" is not found either.
TEST(CertChoiceTest, CheckNameFilter) {
    const struct {
        const char* name;
        const char* filter;
        bool match;
    } cases[] = {
        {"c=se,o=acme,cn=root", "o=acme,c=se;cn=test ca", true},
        {"c=se,o=acme,cn=root", "o=acme,c=no;cn=test ca", false},
        {"c=no,o=other,cn=test ca", "o=acme,c=se;cn=test ca", true},
        {"c=no,o=other", "; o=acme", true},      // empty first alternative
        {"c=no,o=other", "o=acme;", false},      // a ";" at the end adds nothing
        {"c=se,o=acme", "o=acme;", true},
        {"c=no,o=other", "o=acme;;cn=x", true},  // empty alternative inside
        {"c=se,o=acme corp", "o=acme", true},    // a part matches anywhere
        {"c=se,o=acme", "o=acme,,c=se", true},   // an empty part is found
        {"c=se,o=acme", "o=acme,", true},        // a trailing ","
        {"c=se,o=acme", "", false},              // an empty filter matches nothing
        {"c=se,o=acme", "O=Acme", false},        // case-sensitive: filters come normalised
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckNameFilter(w(c.name), w(c.filter)), c.match) << c.name << " / " << c.filter;
    // The two functions are meant to run in this order: the raw filter would fail on its capitals
    // and blanks, while its normalised form "o=acme,c=se" has both parts in the name.
    std::u16string filter = u"O = Acme , C = SE";
    NormalizeName(filter);
    EXPECT_TRUE(CheckNameFilter(u"c=se,o=acme,cn=root", filter));
}

// Gives each test its own small CA in a directory below the test root and the helpers to issue
// certificates and put them into "MY". The CA key, index and serial files live in dir_, so a stem
// must be unique within one test or its files are overwritten.
class CertChoiceStoreTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        dir_ = root_.path() / "pki";
        std::filesystem::create_directories(dir_);
        // unique_subject=no lets the CA issue two certificates for one subject, which the display
        // name test needs for its two "Anna Berg" entries. preserve=yes keeps the subject in the
        // order of the request. The empty index and the first serial must exist before `openssl
        // ca` runs.
        run("printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
            "default_md=sha256\\npolicy=p\\npreserve=yes\\nunique_subject=no\\n[p]\\ncommonName=optional\\norganizationName=optional\\norganizationalUnitName=optional\\ncountryName=optional\\nuserId=optional\\n' > ca.cnf"
            " && : > index.txt && echo 01 > serial");
        // This subject is the issuer name of every certificate from issue(), so it decides which
        // issuer filters match in the listing test.
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
            " -days 30 -subj '/CN=Root/O=Acme/C=SE' -addext basicConstraints=critical,CA:TRUE");
    }
    // The helper returns void because ASSERT_EQ needs that. A failed step ends only this function;
    // the caller carries on, and the test is marked as failed with the output of the command.
    void run(const std::string& step) {
        int status = -1;
        std::string out = run_command("cd " + shell_quote(dir_.string()) + " && " + step + " 2>&1", &status);
        ASSERT_EQ(status, 0) << step << ": " << out;
    }
    // A certificate of the test CA: key usage (none: no extension) and
    // validity dates as `openssl ca` takes them ("" for 30 days from now).
    std::vector<std::uint8_t> issue(const std::string& stem, const std::string& subject, const std::string& usage,
                                    const std::string& dates = "") {
        // The subject is quoted for the shell since it can hold blanks, commas and quotes; the
        // stem goes in bare and must stay a plain word.
        run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + stem + ".key -out " +
            stem + ".csr -subj " + shell_quote(subject));
        // Without a usage the extension file still gets a line, basicConstraints=CA:FALSE, so the
        // certificate carries an extension but no key usage.
        run("printf '" + (usage.empty() ? std::string("basicConstraints=CA:FALSE") : "keyUsage=" + usage) +
            "\\n' > " + stem + ".ext");
        // The dates are pasted in as ready options, such as "-startdate ... -enddate ...", and
        // take the place of "-days 30".
        run("openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in " + stem + ".csr -out " +
            stem + ".pem -extfile " + stem + ".ext " + (dates.empty() ? "-days 30" : dates));
        run("openssl x509 -in " + stem + ".pem -outform DER -out " + stem + ".der");
        // A file that could not be opened gives an empty vector here, not an error of its own.
        std::ifstream in(dir_ / (stem + ".der"), std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // A self-signed certificate whose subject keeps the order (and the
    // multi-valued RDNs) as written.
    std::vector<std::uint8_t> self_signed(const std::string& stem, const std::string& subject) {
        // With -multivalue-rdn a "+" joins two attributes in one RDN, so "/CN=x+UID=7" gives a
        // single RDN of CN and UID.
        run("openssl req -x509 -multivalue-rdn -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + stem +
            ".key -outform DER -out " + stem + ".der -days 30 -subj " + shell_quote(subject));
        std::ifstream in(dir_ / (stem + ".der"), std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // Without a key the entry gets no provider property, and that is how the listing test makes a
    // certificate that must not be offered. The store is opened anew for each call and closed on
    // return.
    void add(const std::vector<std::uint8_t>& der, bool with_key = true) {
        sysstore::SystemStore my;
        ASSERT_EQ(my.open("MY"), 0u);
        sysstore::Properties p;
        if (with_key) p.key_provider = sysstore::KeyProviderInfo{u"c", u"Kelvaro CSP", 1, 0, 1};
        ASSERT_EQ(my.add(der, p), 0u);
    }
    // Returns the encoded subject that NameToStr and GetCommonName take; the other name is not
    // asked for and its pointer is null.
    static std::vector<std::uint8_t> subject_of(const std::vector<std::uint8_t>& der) {
        std::vector<std::uint8_t> s;
        EXPECT_TRUE(CertNames(der, nullptr, &s));
        return s;
    }
    std::filesystem::path dir_;
};

TEST_F(CertChoiceStoreTest, NamesRendered) {
    // The reverse flag puts the last RDN first. A value with a comma or a quote is put in quotes
    // and an inner quote is doubled, so a"b reads "a""b". UID is shown by its OID in the X.500
    // form. With two common names GetCommonName gives the last one, "Second".
    const struct {
        const char* subject;
        const char* x500_reverse;
        const char* simple_reverse;
        const char* common; // nullptr: none
    } cases[] = {
        {"/CN=Root/O=Acme/C=SE", "C=SE, O=Acme, CN=Root", "SE, Acme, Root", "Root"},
        {"/C=SE/O=Acme, Inc/CN=Eva Lind", "CN=Eva Lind, O=\"Acme, Inc\", C=SE", "Eva Lind, \"Acme, Inc\", SE",
         "Eva Lind"},
        {"/O=Acme/OU=Unit", "OU=Unit, O=Acme", "Unit, Acme", nullptr},
        {"/CN=a\\\"b/CN=Second", "CN=Second, CN=\"a\"\"b\"", "Second, \"a\"\"b\"", "Second"},
        {"/CN=x+UID=7", "CN=x + OID.0.9.2342.19200300.100.1.1=7", "x + 7", "x"},
    };
    int k = 0;
    for (const auto& c : cases) {
        // The counter gives each case its own files, n0 to n4.
        const auto der = self_signed("n" + std::to_string(k++), c.subject);
        const auto subject = subject_of(der);
        EXPECT_EQ(n(NameToStr(subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG)), c.x500_reverse);
        EXPECT_EQ(n(NameToStr(subject, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_REVERSE_FLAG)), c.simple_reverse);
        std::u16string cn;
        // A subject without a common name must give false and leave the string empty.
        EXPECT_EQ(GetCommonName(subject, cn), c.common != nullptr) << c.subject;
        EXPECT_EQ(n(cn), c.common ? c.common : "") << c.subject;
    }
}

TEST_F(CertChoiceStoreTest, ListingByKindKeyValidityAndFilters) {
    // Signing takes certificates with nonRepudiation or with no key usage at all; authentication
    // takes digitalSignature without nonRepudiation. So "bothbits" is listed for signing only. An
    // expired certificate and one without a key are left out, while one that is not valid yet
    // stays in.
    struct Cert {
        const char* stem;
        const char* subject;
        const char* usage;
        const char* dates;
        bool key;
    } certs[] = {
        {"sign", "/CN=Sign Person/O=Acme Corp", "critical,nonRepudiation", "", true},
        {"auth", "/CN=Auth Person/O=Acme", "critical,digitalSignature", "", true},
        {"nousage", "/CN=Plain Person/O=Other", "", "", true},
        {"bothbits", "/CN=Both Person/O=Acme", "digitalSignature,nonRepudiation", "", true},
        {"expired", "/CN=Old Person/O=Acme", "nonRepudiation", "-startdate 20200101000000Z -enddate 20200102000000Z", true},
        {"future", "/CN=Future Person/O=Acme", "nonRepudiation", "-startdate 20900101000000Z -enddate 20900201000000Z", true},
        {"nokey", "/CN=Keyless Person/O=Acme", "nonRepudiation", "", false},
    };
    for (const auto& c : certs) add(issue(c.stem, c.subject, c.usage, c.dates), c.key);
    // Each call builds a new store object, so no list carries over from one filter to the next.
    // m_names and m_certificates run in parallel, hence the check of their sizes; the set makes
    // the order of the listing irrelevant.
    auto listed = [](const char* issuers, const char* subjects, bool authentication) {
        CCertStore store(w(issuers), w(subjects), authentication);
        store.ListCertificates();
        EXPECT_EQ(store.m_names.size(), store.m_certificates.size());
        std::set<std::string> names;
        for (const auto& name : store.m_names) names.insert(n(name));
        return names;
    };
    using S = std::set<std::string>;
    EXPECT_EQ(listed("", "", false), (S{"Sign Person", "Plain Person", "Both Person", "Future Person"}));
    EXPECT_EQ(listed("", "", true), (S{"Auth Person"}));
    // All certificates have the issuer CN=Root, O=Acme, C=SE, so the first alternative lets every
    // signing certificate through, and "cn=nobody" lets none.
    EXPECT_EQ(listed("o=acme,c=se;cn=test ca", "", false), (S{"Sign Person", "Plain Person", "Both Person", "Future Person"}));
    EXPECT_EQ(listed("cn=nobody", "", false), S{});
    // The raw filter shows that the store object normalises it: " O = Acme " works as "o=acme". It
    // also matches "o=acme corp" of Sign Person, because a part may match inside a value; only
    // Plain Person, with O=Other, drops out.
    EXPECT_EQ(listed("", " O = Acme ", false), (S{"Sign Person", "Both Person", "Future Person"}));
    EXPECT_EQ(listed("", "o=other;", false), (S{"Plain Person"}));
    // The empty alternative before ";" matches every subject, so the second one no longer matters.
    EXPECT_EQ(listed("", "; o=nothing", false), (S{"Sign Person", "Plain Person", "Both Person", "Future Person"}));
}

TEST_F(CertChoiceStoreTest, EmptyStoreListsNothing) {
    CCertStore store(u"", u"", false);
    store.ListCertificates();
    EXPECT_TRUE(store.m_certificates.empty());
    EXPECT_TRUE(store.m_names.empty());
}

// Two entries of one subject and one expiry day go through the simple name
// and the date to their positions; "Bo Ek" keeps its common name.
TEST_F(CertChoiceStoreTest, DisplayNameDisambiguation) {
    // Both "Anna Berg" certificates share the common name, the simple name "Acme, Anna Berg" and
    // the validity of 30 days, so only the position can tell them apart. "ANNA berg" clashes with
    // them on the common name when case is ignored, but its organisation makes the simple name
    // unique.
    add(issue("anna1", "/CN=Anna Berg/O=Acme", ""));
    add(issue("bo", "/CN=Bo Ek/O=Acme", ""));
    add(issue("anna2", "/CN=Anna Berg/O=Acme", ""));
    add(issue("case", "/CN=ANNA berg/O=Other", ""));
    CCertStore store(u"", u"", false);
    store.ListCertificates();
    ASSERT_EQ(store.m_certificates.size(), 4u);
    std::set<std::u16string> unique(store.m_names.begin(), store.m_names.end());
    EXPECT_EQ(unique.size(), 4u);
    // The order of the listing is not assumed: each entry is recognised by the simple name made
    // from its own certificate, and its display name is then checked against that.
    for (std::size_t i = 0; i < 4; ++i) {
        const auto subject = subject_of(store.m_certificates[i].der);
        const std::string simple = n(NameToStr(subject, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_REVERSE_FLAG));
        const std::string name = n(store.m_names[i]);
        if (simple == "Acme, Bo Ek") {
            EXPECT_EQ(name, "Bo Ek");
        } else if (simple == "Other, ANNA berg") {
            EXPECT_EQ(name, simple); // differs only in case: its full simple name
        } else {
            // "<position> YYYY-MM-DD Acme, Anna Berg"
            const std::string pos = std::to_string(i + 1) + " ";
            ASSERT_EQ(name.rfind(pos, 0), 0u) << name;
            // The date and the blank after it take 11 characters. At position 1 the name has 2 +
            // 11 + 15 = 28 characters, 15 being the length of "Acme, Anna Berg".
            EXPECT_EQ(name.size(), pos.size() + 11 + simple.size()) << name;
            // Four digits of the year come first, so the first dash of the date stands at offset 4
            // after the position.
            EXPECT_EQ(name.substr(pos.size() + 4, 1), "-") << name;
            EXPECT_EQ(name.substr(name.size() - simple.size()), simple) << name;
        }
    }
}

// The chain of the selection: the self-issued root it ends in is left out;
// without the root in reach the partial chain goes in whole; m_chain grows
// until Clear.
TEST_F(CertChoiceStoreTest, CertificateChain) {
    const auto leaf = issue("leaf", "/CN=Chain Person/O=Acme", "");
    add(leaf);
    CCertStore store(u"", u"", false);
    store.ListCertificates();
    ASSERT_EQ(store.m_certificates.size(), 1u);
    EXPECT_FALSE(store.GetCertificateChain()); // nothing selected
    // The selection is a pointer into m_certificates, so it holds only as long as that vector is
    // left unchanged.
    store.m_selectedCert = &store.m_certificates[0];
    // No root known: the leaf alone.
    ASSERT_TRUE(store.GetCertificateChain());
    ASSERT_EQ(store.m_chain.size(), 1u);
    EXPECT_EQ(store.m_chain[0], leaf);
    // The root trusted: the chain ends in it, and it is left out.
    {
        // The key is only created and closed again here; the root itself goes in through the store
        // opened under the same name below.
        vyx::CfgKey key = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "TrustedCertificates", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgCloseKey(key, 0);
        run("openssl x509 -in ca.pem -outform DER -out ca.der");
        std::ifstream in(dir_ / "ca.der", std::ios::binary);
        const std::vector<std::uint8_t> ca(std::istreambuf_iterator<char>(in), {});
        Buffer b;
        ASSERT_EQ(b.assign(ca.data(), ca.size()), 0u);
        Ref<ICertCertificate> root;
        ASSERT_EQ(VeskLoadCertificate(&b, root.put()), 0u);
        Ref<ICertCertificateStore> trusted;
        ASSERT_EQ(VeskOpenCertificateStore("TrustedCertificates", trusted.put()), 0u);
        ASSERT_EQ(trusted->add(root.get(), InfoAttrList{}), 0u);
    }
    ASSERT_TRUE(store.GetCertificateChain());
    // The second call adds to the first: one leaf from the call without a root and one from this
    // call. If the root were not left out the size would be 3.
    ASSERT_EQ(store.m_chain.size(), 2u);
    EXPECT_EQ(store.m_chain[1], leaf);
    store.Clear();
    EXPECT_TRUE(store.m_chain.empty());
}

} // namespace
} // namespace vesk::agent::certchoice
