// The chain builder over the PKITS certificates through each source alone
// and mixed: the stop set, the trusted store, "CertificateCache", a
// repository of type "ldap" on a private slapd loaded from pkits.ldif (its
// cACertificate values, or only its cross-certificate pairs); each chain is
// the one openssl verify -show_chain prints. And a directory that answers
// thousands of candidates for one name: the search stops at its bound.
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "core/runtime/os/text.h"
#include "core/store/retrieval/tests/retrieval_test_util.h"
#include "core/verify/tests/chain_test_util.h"
#include "core/verify/tests/pkits_ldap.h"
#include "testing/slapd.h"

namespace vesk::x509obj_test {
namespace {

namespace fs = std::filesystem;

// Builds chains over PKITS certificates with the intermediates placed in one source or split over
// two, and holds each result against the chain the openssl CLI prints for the same certificates.
// The fixture stores the trust anchor first; a test then fills the stores it needs, may start a
// private slapd and name it as the repository, and only after that creates a builder and asks it
// for a chain. The last test uses certificates of its own, made once per process, to see where the
// search ends when a directory lists many candidates under one name.
class PkitsChainTest : public ChainOracleTest {
protected:
    void SetUp() override {
        ChainOracleTest::SetUp();
        fill_store("TrustedCertificates", {pkits_cert("TrustAnchorRootCertificate")});
    }
    // A failed load is recorded with EXPECT, as ASSERT cannot be used in a function that returns a
    // value, so the caller goes on with whatever the reference holds. Being static, it can be
    // called from lambdas that capture nothing.
    static Ref<ICertCertificate> pkits_cert(const std::string& name) {
        Ref<ICertCertificate> c;
        Buffer b = buf(read_file(kPkits / "certs" / (name + ".crt")));
        EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u) << name << VeskGetErrorDesc();
        return c;
    }
    // The search base is the suffix that the flood test's entry lies directly under. The server
    // must stay alive for as long as a builder may ask it.
    static void repository(const testing::Slapd& slapd) {
        testing::set_repository("0", slapd.url() + "/dc=example,dc=org", "ldap");
    }
    // The subjects openssl verify -show_chain prints, target first.
    std::vector<std::string> openssl_chain(const std::string& target, const std::vector<std::string>& untrusted) {
        // The redirect empties untrusted.pem before the intermediates are appended to it, and also
        // creates it when the list is empty. All steps are joined by &&, so one failed conversion
        // ends the command with a nonzero status instead of letting openssl verify run on stale
        // files.
        std::string cmd = "openssl x509 -inform DER -in " + shell_quote((kPkits / "certs/TrustAnchorRootCertificate.crt").string()) +
                          " -out anchor.pem && : > untrusted.pem";
        for (const auto& u : untrusted)
            cmd += " && openssl x509 -inform DER -in " + shell_quote((kPkits / "certs" / (u + ".crt")).string()) +
                   " >> untrusted.pem";
        cmd += " && openssl x509 -inform DER -in " + shell_quote((kPkits / "certs" / (target + ".crt")).string()) +
               " -out target.pem && openssl verify -show_chain -CAfile anchor.pem -untrusted untrusted.pem target.pem";
        // Starts as a failure, so a command whose status is never set does not pass the check
        // below.
        int status = -1;
        // The file names in the command are relative, hence the change into the test's directory.
        // Error output is merged into the text so that a failed expectation shows it.
        const std::string out = run_command("cd " + shell_quote(dir_.path().string()) + " && " + cmd + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        return depth_lines(out);
    }
};

// One row of the table. Certificates go by their PKITS file name without the extension. The trust
// anchor is not listed in any row, since the test adds it to the trusted store itself.
struct Source {
    const char* what;
    const char* target;
    std::vector<std::string> stop_set, trusted, cache;
    Directory directory;
    // The intermediates openssl is given, and our chain's length.
    std::vector<std::string> untrusted;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's description with it, so
// it has to stay in the namespace of Source.
void PrintTo(const Source& s, std::ostream* os) { *os << s.what; }

// The first five rows need one intermediate and offer it in a single place. The last two need two:
// with "cache and directory" only GoodsubCACert is cached, so GoodCACert, the next one up, has to
// come from the directory.
const Source kSources[] = {
    {"the stop set", "ValidCertificatePathTest1EE", {"GoodCACert"}, {}, {}, Directory::none, {"GoodCACert"}},
    {"the trusted store", "ValidCertificatePathTest1EE", {}, {"GoodCACert"}, {}, Directory::none, {"GoodCACert"}},
    {"the cache", "ValidCertificatePathTest1EE", {}, {}, {"GoodCACert"}, Directory::none, {"GoodCACert"}},
    {"the directory", "ValidCertificatePathTest1EE", {}, {}, {}, Directory::full, {"GoodCACert"}},
    {"cross-certificate pairs", "ValidCertificatePathTest1EE", {}, {}, {}, Directory::pairs_only, {"GoodCACert"}},
    {"cache and directory", "DifferentPoliciesTest4EE", {}, {}, {"GoodsubCACert"}, Directory::full,
     {"GoodsubCACert", "GoodCACert"}},
    {"pairs two levels deep", "DifferentPoliciesTest4EE", {}, {}, {}, Directory::pairs_only,
     {"GoodsubCACert", "GoodCACert"}},
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base beside the fixture's own.
class PkitsSourceTest : public PkitsChainTest, public ::testing::WithParamInterface<Source> {};

TEST_P(PkitsSourceTest, FindsTheChainOpenSslShows) {
    const Source& k = GetParam();
    auto named = [](const std::vector<std::string>& names) {
        CertificateList out;
        for (const auto& n : names) out.push_back(pkits_cert(n));
        return out;
    };
    CertificateList trusted = named(k.trusted);
    // The anchor is part of this list in every row, so a row that trusts GoodCACert stores two
    // certificates, the anchor first.
    trusted.insert(trusted.begin(), pkits_cert("TrustAnchorRootCertificate"));
    fill_store("TrustedCertificates", trusted);
    fill_store("CertificateCache", named(k.cache));
    InfoAttrList options;
    if (!k.stop_set.empty()) options.push_back({"stopSet", cert_list(named(k.stop_set))});
    // Declared outside the branch that starts it, so that the server still runs when build_chain
    // asks it.
    std::unique_ptr<testing::Slapd> slapd;
    TempDir copy;
    // Rows without a directory start no server, so the search is confined to the local sources.
    if (k.directory == Directory::none) {
        options.push_back({"onlyCacheSearch", boolean(true)});
    } else {
        // The LDIF and schema helpers are handed the path of this copy, not that of the shared
        // PKITS tree.
        int status = -1;
        const std::string out = run_command("cp -r " + shell_quote((kPkits / "certs").string()) + " " +
                                                shell_quote((kPkits / "crls").string()) + " " +
                                                shell_quote((kPkits / "certpairs").string()) + " " +
                                                shell_quote(copy.path().string()) + " 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
        slapd = std::make_unique<testing::Slapd>(pkits_ldif(copy.path(), k.directory),
                                                 pkits_schemas(copy.path()));
        // Checked before the server is named as the repository: a slapd that did not start then
        // ends the test with its own message, not with a missing issuer later.
        ASSERT_TRUE(slapd->ready()) << slapd->problem();
        repository(*slapd);
    }
    Ref<ICertChainBuilder> builder;
    ASSERT_EQ(VeskCreateCertChainBuilder(builder.put()), 0u);
    CertificateList chain;
    ASSERT_EQ(builder->build_chain(pkits_cert(k.target).get(), options, chain), 0u) << VeskGetErrorDesc();
    // The two beyond the intermediates are the target and the anchor: one intermediate gives 3
    // certificates, two give 4.
    EXPECT_EQ(chain.size(), k.untrusted.size() + 2);
    EXPECT_EQ(subjects(chain), openssl_chain(k.target, k.untrusted));
}

INSTANTIATE_TEST_SUITE_P(Table, PkitsSourceTest, ::testing::ValuesIn(kSources));

// --- A directory that answers thousands of candidates for one name

inline constexpr int kFloodCandidates = 2000;

// A real chain of leaf, CA and root, and beside it fakes that bear the real CA's subject and
// issuer names. The fakes are signed with their own key, which is not the one that signed the
// leaf, so they match by name only.
struct FloodPki : PkiTools {
    std::vector<Bytes> fakes;
    FloodPki() {
        write("ext.cnf", "[req]\ndistinguished_name = dn\n[dn]\n[ca]\nbasicConstraints = critical,CA:true\n"
                         "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n");
        for (const char* k : {"root", "ca", "leaf"}) key(k);
        cert("root", "root", "/CN=Flood Root", "ca", "", "0x01");
        cert("ca", "ca", "/CN=Flood CA", "ca", "root", "0x02");
        cert("leaf", "leaf", "/CN=Flood Leaf", "ca", "ca", "0x03");
        // The CA's name on another key, again and again.
        EVP_PKEY* key = EVP_EC_gen("P-256");
        // If no key could be made the loop does not run, and the count check after it reports the
        // failure.
        for (int i = 0; key && i < kFloodCandidates; ++i) {
            X509* x = X509_new();
            // Serial numbers run from 1000 to 2999, which makes every fake's DER different. They
            // become values of one LDAP attribute, where no two may be equal.
            ASN1_INTEGER_set(X509_get_serialNumber(x), 1000 + i);
            X509_NAME* subject = X509_get_subject_name(x);
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Flood CA"),
                                       -1, -1, 0);
            X509_NAME* issuer = X509_get_issuer_name(x);
            X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Flood Root"),
                                       -1, -1, 0);
            X509_gmtime_adj(X509_getm_notBefore(x), 0);
            X509_gmtime_adj(X509_getm_notAfter(x), 86400);
            X509_set_pubkey(x, key);
            X509_sign(x, key, EVP_sha256());
            unsigned char* der = nullptr;
            const int n = i2d_X509(x, &der);
            // i2d_X509 allocates the buffer itself and returns a value below 1 on failure. The
            // bytes are copied here because the buffer is freed next; a certificate that failed is
            // left out and shows up in the count.
            if (n > 0) fakes.emplace_back(der, der + n);
            OPENSSL_free(der);
            X509_free(x);
        }
        EVP_PKEY_free(key);
        // An earlier failure is kept, as it is the more likely cause.
        if (int(fakes.size()) != kFloodCandidates && failure.empty()) failure = "fake certificates not made";
    }
    Bytes der(const std::string& name) const { return read_file(dir / (name + ".der")); }
};

// Made on the first call and shared by all cases, since it takes 2000 signatures. It is never
// destroyed.
FloodPki& flood() {
    static FloodPki* p = new FloodPki;
    return *p;
}

TEST_F(PkitsChainTest, ADirectoryOfThousandsOfCandidatesStopsAtTheBound) {
    ASSERT_EQ(flood().failure, "");
    // The real CA after that many others of its name: found while the
    // bound allows, and not behind thousands.
    const struct {
        // The number of fakes listed before the real CA, then the codes and chain lengths of two
        // requests to one builder. A length of 3 is leaf, CA and root; 1 is the leaf alone.
        int before;
        std::uint32_t rc, again_rc;
        std::size_t chain, again_chain;
    } cases[] = {
        {0, 0, E_CERT_FAILED_TO_BUILD_CHAIN, 3, 3},
        {100, 0, E_CERT_FAILED_TO_BUILD_CHAIN, 3, 3},
        {kFloodCandidates, E_CERT_ISSUER_NOT_FOUND, E_CERT_FAILED_TO_BUILD_CHAIN, 1, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.before);
        std::string values;
        for (int i = 0; i < k.before; ++i)
            values += "cACertificate;binary:: " + vyx::Base64Encode(flood().fakes[std::size_t(i)], false) + "\n";
        // Written last: with 100 fakes the real CA is the 101st value of the attribute.
        values += "cACertificate;binary:: " + vyx::Base64Encode(flood().der("ca"), false) + "\n";
        // pkiCA is the auxiliary class that allows cACertificate, and organizationalRole the
        // structural class the entry needs. The empty line ends the LDIF record.
        testing::Slapd slapd("dn: cn=Flood CA,dc=example,dc=org\nobjectClass: organizationalRole\nobjectClass: pkiCA\n"
                             "cn: Flood CA\n" + values + "\n");
        ASSERT_TRUE(slapd.ready()) << slapd.problem();
        repository(slapd);
        Ref<ICertCertificate> root, leaf;
        Buffer rb = buf(flood().der("root")), lb = buf(flood().der("leaf"));
        ASSERT_EQ(VeskLoadCertificate(&rb, root.put()), 0u);
        ASSERT_EQ(VeskLoadCertificate(&lb, leaf.put()), 0u);
        // Only the root is stored here, so the CA certificate has to come from the directory.
        fill_store("TrustedCertificates", {root});
        Ref<ICertChainBuilder> builder;
        ASSERT_EQ(VeskCreateCertChainBuilder(builder.put()), 0u);
        CertificateList chain;
        EXPECT_EQ(builder->build_chain(leaf.get(), {}, chain), k.rc) << VeskGetErrorDesc();
        EXPECT_EQ(chain.size(), k.chain);
        // Emptied so that the next size counts only what the second request hands out.
        chain.clear();
        // The same builder has no further path to offer, so even the flooded case changes from
        // "issuer not found" to "failed to build", with the leaf alone handed out again.
        EXPECT_EQ(builder->build_chain(leaf.get(), {}, chain), k.again_rc) << VeskGetErrorDesc();
        EXPECT_EQ(chain.size(), k.again_chain);
    }
}

} // namespace
} // namespace vesk::x509obj_test
