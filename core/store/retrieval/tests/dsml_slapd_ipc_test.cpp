// The LDAP moniker against a slapd of the test's own: the DSML documents of
// real searches, byte for byte against committed golden files, read by
// xmllint and read back by the reply reader.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/text.h"
#include "core/store/retrieval/url_iterator.h"
#include "core/store/retrieval/url_moniker.h"
#include "testing/command.h"
#include "testing/slapd.h"
#include "testing/temp_root.h"

namespace vesk::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes data_file(const std::string& name) { return read_file(std::string(VESK_TEST_SRCDIR) + "/data/" + name); }
std::string b64(const Bytes& b) { return vyx::Base64Encode(b, false); }

// The directory content behind the golden files; changing an entry here changes the expected
// documents. A double colon marks a Base64 value and an empty line ends an entry. The & and <
// characters exercise XML escaping, and the audio value is not valid UTF-8, since 0xC5 must be
// followed by a continuation byte and 's' is none.
std::string ldif() {
    const Bytes ca = data_file("ca.der"), crl = data_file("crl.der"), pair = data_file("pair.der");
    const Bytes audio = {0xC5, 's', 'a'};
    return "dn: ou=People,dc=example,dc=org\nobjectClass: organizationalUnit\nou: People\n\n"
           "dn: cn=Fish & Chips,ou=People,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Fish & Chips\n"
           "sn: Chips\ndescription: a < b & c\naudio:: " + b64(audio) + "\nuserCertificate;binary:: " + b64(ca) +
           "\n\n"
           "dn: cn=Less\\<More,ou=People,dc=example,dc=org\nobjectClass: person\ncn: Less<More\nsn: Chips\n\n"
           "dn: cn=Golden CA,dc=example,dc=org\nobjectClass: organizationalRole\n"
           "objectClass: certificationAuthority-V2\ncn: Golden CA\ncACertificate;binary:: " + b64(ca) +
           "\nauthorityRevocationList;binary:: " + b64(crl) + "\ncertificateRevocationList;binary:: " + b64(crl) +
           "\ncrossCertificatePair;binary:: " + b64(pair) + "\n\n";
}

class SlapdDsmlTest : public RootedTest {
protected:
    void SetUp() override { ASSERT_TRUE(slapd_.ready()) << slapd_.problem(); }

    // Checks the code with EXPECT, so the test goes on after a mismatch and the caller still gets
    // whatever the reply holds.
    std::string fetch(const std::string& rest, std::uint32_t want = 0) {
        Buffer reply;
        std::uint32_t rc = VeskGetUrl((slapd_.url() + "/" + rest).c_str(), 0, nullptr, &reply);
        EXPECT_EQ(rc, want) << rest << ": " << VeskGetErrorDesc();
        return std::string(reinterpret_cast<const char*>(reply.data), reply.size);
    }
    // Compares bytes first and, on a difference, leaves the real document in the build directory
    // as name.actual to be compared with the golden file. xmllint runs in either case, so a golden
    // file that is itself malformed XML fails too.
    void expect_golden(const std::string& doc, const std::string& name) {
        std::ifstream in(std::string(VESK_TEST_SRCDIR) + "/data/" + name, std::ios::binary);
        std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (doc != golden) std::ofstream(std::string(VESK_TEST_BINDIR) + "/" + name + ".actual", std::ios::binary) << doc;
        EXPECT_EQ(doc, golden) << name;
        TempDir dir;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // xmllint opens it.
        std::ofstream(dir / "doc.xml", std::ios::binary) << doc;
        int status = -1;
        std::string out = run_command("xmllint --noout --nonet " + shell_quote((dir / "doc.xml").string()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
    }

    Slapd slapd_{ldif()};
};

// The URL parts after the base are attributes, scope and filter. The first search matches both
// entries with sn Chips; the second names no scope and so reads just the base entry. A filter that
// matches nothing still gives a document, unlike the missing base in
// BindAndSearchFailuresAreReported.
TEST_F(SlapdDsmlTest, SearchesRenderAsTheGoldenDocuments) {
    expect_golden(fetch("ou=People,dc=example,dc=org??sub?(sn=Chips)"), "people.dsml");
    expect_golden(fetch("cn=Golden%20CA,dc=example,dc=org"), "ca.dsml");
    expect_golden(fetch("dc=example,dc=org?cn,objectClass?one?(cn=*)"), "names.dsml");
    expect_golden(fetch("dc=example,dc=org??sub?(cn=nobody)"), "empty.dsml");
}

TEST_F(SlapdDsmlTest, TheReaderTakesTheValuesBackOut) {
    std::string doc = fetch("cn=Golden%20CA,dc=example,dc=org");
    DsmlReply r;
    read_dsml({reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()}, r);
    EXPECT_FALSE(r.xml_error);
    EXPECT_EQ(r.certificates.size(), 1u);
    // ldif stores crl.der under two attributes, and the reader keeps both copies, in document
    // order.
    EXPECT_EQ(r.crls.size(), 2u);
    EXPECT_EQ(r.pairs.size(), 1u);
    const Bytes ca = data_file("ca.der"), crl = data_file("crl.der"), pair = data_file("pair.der");
    EXPECT_EQ(r.values, (std::vector<Bytes>{ca, crl, crl, pair}));
}

TEST_F(SlapdDsmlTest, BindAndSearchFailuresAreReported) {
    Buffer name;
    std::string creds = std::string(kSlapdManager) + ":wrong";
    ASSERT_EQ(name.assign(creds.data(), creds.size()), 0u);
    Buffer reply;
    EXPECT_EQ(VeskGetUrl((slapd_.url() + "/dc=example,dc=org").c_str(), 1, &name, &reply), 6310u);
    creds = std::string(kSlapdManager) + ":" + kSlapdManagerPassword;
    ASSERT_EQ(name.assign(creds.data(), creds.size()), 0u);
    // The same request with the right password succeeds, which ties the 6310 above to the
    // credentials.
    EXPECT_EQ(VeskGetUrl((slapd_.url() + "/dc=example,dc=org").c_str(), 1, &name, &reply), 0u) << VeskGetErrorDesc();
    // Card credentials and certificates bind anonymously.
    EXPECT_EQ(VeskGetUrl((slapd_.url() + "/dc=example,dc=org").c_str(), 3, nullptr, &reply), 0u);
    fetch("cn=nobody,dc=example,dc=org", 6301);
    fetch("dc=example,dc=org?\?\?(cn=", 6301);
}

} // namespace
} // namespace vesk::testing
