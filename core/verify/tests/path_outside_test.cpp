// Path validation on the cases an outsider tries: name constraints and
// names that do not have the form of their kind, NameConstraints without
// subtrees, a self-issued intermediate with alternative names of its own,
// issuer names written another way than the subject they name, the bound on
// name-constraint work and a CRL with a critical CRL number. Every chain is
// made by the openssl CLI once per test program; each verdict is also asked
// of openssl verify, and a row where the two differ says why.
#include <string>
#include <vector>

#include "core/chain/chain_builder.h"
#include "core/revocation/revocation_checker.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/verify/tests/issuer_pki.h"
#include "core/verify/tests/option_values.h"
#include "core/verify/verifier.h"

namespace vesk::x509obj_test {
namespace {

constexpr int kWide = 4096;

constexpr const char* kOutsideExtensions = R"(
[ca_dns]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
nameConstraints = critical,permitted;DNS:example.com
[ca_dns_dot]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
nameConstraints = critical,permitted;DNS:.example.com
[ca_mail]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
nameConstraints = critical,permitted;email:example.com
[ca_nc_none]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
2.5.29.30 = critical,DER:30:00
[ca_nc_empty_list]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
2.5.29.30 = critical,DER:30:02:A0:00
[root_dns]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
nameConstraints = critical,permitted;DNS:example.com
[ca_san_other]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectAltName = DNS:not-example.com
[ca_wide]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
nameConstraints = critical,WIDE_SUBTREES
[leaf_www]
subjectAltName = DNS:www.example.com
[leaf_apex]
subjectAltName = DNS:example.com
[leaf_dot]
subjectAltName = DNS:.example.com
[leaf_empty_label]
subjectAltName = DNS:www..example.com
[leaf_mail]
subjectAltName = email:user@example.com
[leaf_two_at]
subjectAltName = email:invalid@address@example.com
[leaf_wide]
subjectAltName = WIDE_NAMES
[leaf_plain]
authorityKeyIdentifier = keyid:always
)";

// The CRLs of the root: openssl ca writes no CRL number of its own here (no
// crlnumber file), the sections give it.
constexpr const char* kCrlConfig = R"(
[gen]
database = $ENV::DB
default_md = sha256
default_crl_days = 30
[number]
authorityKeyIdentifier = keyid:always
crlNumber = DER:02:01:05
[number_critical]
authorityKeyIdentifier = keyid:always
crlNumber = critical,DER:02:01:05
)";

// A string configuration for names in PrintableString where they can be.
constexpr const char* kPrintableConfig = R"(
[req]
distinguished_name = dn
string_mask = default
[dn]
)";

struct OutsidePki : PkiTools {
    OutsidePki() {
        std::string extensions = std::string(kExtensions) + kOutsideExtensions;
        std::string subtrees, names;
        for (int i = 0; i < kWide; ++i) {
            subtrees += (i ? ", " : "") + std::string("permitted;DNS:n") + std::to_string(i) + ".example";
            names += (i ? ", " : "") + std::string("DNS:www.n") + std::to_string(i) + ".example";
        }
        extensions.replace(extensions.find("WIDE_SUBTREES"), 13, subtrees);
        extensions.replace(extensions.find("WIDE_NAMES"), 10, names);
        write("ext.cnf", extensions);
        write("crl.cnf", kCrlConfig);
        write("printable.cnf", kPrintableConfig);
        for (const char* k : {"r", "c", "s", "l"}) key(k);
        issue("root", "r", "/CN=Outside Root/O=Vesk", "root", "", "0x01");

        issue("ca_dns", "c", "/CN=CA DNS/O=Vesk", "ca_dns", "root", "0x10");
        issue("leaf_www", "l", "/CN=Leaf WWW/O=Vesk", "leaf_www", "ca_dns", "0x100");
        issue("leaf_apex", "l", "/CN=Leaf Apex/O=Vesk", "leaf_apex", "ca_dns", "0x101");
        issue("leaf_dot", "l", "/CN=Leaf Dot/O=Vesk", "leaf_dot", "ca_dns", "0x102");
        issue("leaf_empty_label", "l", "/CN=Leaf Empty Label/O=Vesk", "leaf_empty_label", "ca_dns", "0x103");
        issue("ca_dns_dot", "c", "/CN=CA DNS Dot/O=Vesk", "ca_dns_dot", "root", "0x11");
        issue("leaf_www_dot", "l", "/CN=Leaf WWW Dot/O=Vesk", "leaf_www", "ca_dns_dot", "0x110");

        issue("ca_mail", "c", "/CN=CA Mail/O=Vesk", "ca_mail", "root", "0x12");
        issue("leaf_mail", "l", "/CN=Leaf Mail/O=Vesk", "leaf_mail", "ca_mail", "0x120");
        issue("leaf_two_at", "l", "/CN=Leaf Two At/O=Vesk", "leaf_two_at", "ca_mail", "0x121");

        issue("ca_nc_none", "c", "/CN=CA NC None/O=Vesk", "ca_nc_none", "root", "0x13");
        issue("leaf_nc_none", "l", "/CN=Leaf NC None/O=Vesk", "leaf_www", "ca_nc_none", "0x130");
        issue("ca_nc_empty_list", "c", "/CN=CA NC Empty List/O=Vesk", "ca_nc_empty_list", "root", "0x14");
        issue("leaf_nc_empty_list", "l", "/CN=Leaf NC Empty List/O=Vesk", "leaf_www", "ca_nc_empty_list", "0x140");

        // A root that permits example.com; below it a rollover certificate
        // (the root's name, a new key) naming another domain, and a CA of
        // another name doing the same.
        issue("root_dns", "r", "/CN=Outside Constrained Root/O=Vesk", "root_dns", "", "0x02");
        issue("ca_self_issued", "s", "/CN=Outside Constrained Root/O=Vesk", "ca_san_other", "root_dns", "0x20");
        issue("leaf_under_self_issued", "l", "/CN=Leaf Under Self Issued/O=Vesk", "leaf_apex", "ca_self_issued",
              "0x200");
        issue("ca_san_other", "c", "/CN=CA SAN Other/O=Vesk", "ca_san_other", "root_dns", "0x21");
        issue("leaf_under_san_other", "l", "/CN=Leaf Under SAN Other/O=Vesk", "leaf_apex", "ca_san_other",
              "0x210");

        // One key under three CA certificates whose subjects match but are
        // written another way: a leaf names its issuer as the second or the
        // third, the chain carries the first.
        issue("ca_match", "c", "/CN=Match CA/O=Vesk", "ca", "root", "0x30");
        issue("ca_match_spaced", "c", "/CN=  match   ca /O=VESK", "ca", "root", "0x31");
        sh("openssl req -new -key c.key -subj '/CN=Match CA/O=Vesk' -config printable.cnf -out ca_match_printable.csr");
        sh("openssl x509 -req -in ca_match_printable.csr -CA root.pem -CAkey root.key -extfile ext.cnf -extensions ca"
           " -days 30 -sha256 -set_serial 0x32 -out ca_match_printable.pem");
        sh("openssl x509 -in ca_match_printable.pem -outform DER -out ca_match_printable.der");
        sh("cp c.key ca_match_printable.key");
        issue("leaf_spaced_issuer", "l", "/CN=Leaf Spaced Issuer/O=Vesk", "leaf_plain", "ca_match_spaced", "0x300");
        issue("leaf_printable_issuer", "l", "/CN=Leaf Printable Issuer/O=Vesk", "leaf_plain", "ca_match_printable",
              "0x301");
        issue("ca_match_other", "c", "/CN=Match CA 2/O=Vesk", "ca", "root", "0x33");
        issue("leaf_other_issuer", "l", "/CN=Leaf Other Issuer/O=Vesk", "leaf_plain", "ca_match_other", "0x302");

        issue("ca_wide", "c", "/CN=CA Wide/O=Vesk", "ca_wide", "root", "0x40");
        issue("leaf_wide", "l", "/CN=Leaf Wide/O=Vesk", "leaf_wide", "ca_wide", "0x400");

        // CRLs of the root for a leaf right below it.
        issue("leaf_crl", "l", "/CN=Leaf CRL/O=Vesk", "leaf_plain", "root", "0x500");
        gencrl("crl.cnf", "crl_number", "root", "", 1, "", " -crlexts number");
        gencrl("crl.cnf", "crl_number_critical", "root", "", 1, "", " -crlexts number_critical");
    }
};

OutsidePki& pki() {
    static OutsidePki* p = new OutsidePki;
    return *p;
}

TTime now() {
    TTime t{};
    EXPECT_EQ(VeskGetCurrentTime(t), 0u);
    return t;
}

class PathValidationOutside : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        ASSERT_EQ(pki().failure, "");
    }
    Ref<ICertCertificate> cert(const std::string& name) { return load(read_file(pki().dir / (name + ".der"))); }
    CertificateList chain(const std::vector<std::string>& names) {
        CertificateList out;
        for (const auto& n : names) out.push_back(cert(n));
        return out;
    }
    std::string serial_of(const std::string& name) {
        Buffer serial;
        EXPECT_EQ(cert(name)->get_serial(serial), 0u);
        return hex(serial, "");
    }
    static std::string status_serial(ICertVerificationStatusInternal* s) {
        Ref<ICertCertificate> c;
        EXPECT_EQ(s->get_certificate(c.put()), 0u);
        if (!c) return "";
        Buffer serial;
        EXPECT_EQ(c->get_serial(serial), 0u);
        return hex(serial, "");
    }
    // The verifier's code on the chain (end entity first), its top trusted.
    std::uint32_t verify(const std::vector<std::string>& names, std::string* failing = nullptr) {
        fill_store("TrustedCertificates", {cert(names.back())});
        Ref<ICertCertificateVerifier> v;
        EXPECT_EQ(VeskCreateCertVerifier(v.put()), 0u);
        Ref<ICertVerificationStatusInternal> s;
        EXPECT_EQ(VeskCreateCertVerificationStatusInternal(s.put()), 0);
        const std::uint32_t rc = v->verify_chain(chain(names), {{"time", time_value(now())}}, s.get());
        if (failing) *failing = status_serial(s.get());
        return rc;
    }
    // openssl verify's verdict: the top certificate the only anchor, the
    // ones between untrusted, the CRLs given checked for the end entity.
    bool openssl_accepts(const std::vector<std::string>& names, const std::vector<std::string>& crls = {}) {
        const std::string dir = pki().dir.path().string();
        std::string cmd = "openssl verify -no-CAfile -no-CApath -CAfile " + shell_quote(dir + "/" + names.back() + ".pem");
        for (std::size_t i = 1; i + 1 < names.size(); ++i) cmd += " -untrusted " + shell_quote(dir + "/" + names[i] + ".pem");
        if (!crls.empty()) cmd += " -crl_check";
        for (const auto& c : crls) cmd += " -CRLfile " + shell_quote(dir + "/" + c + ".pem");
        int status = 0;
        const std::string out = run_command(cmd + " " + shell_quote(dir + "/" + names.front() + ".pem") + " 2>&1", &status);
        return status == 0 && out.find(": OK") != std::string::npos;
    }
};

struct OutsideCase {
    const char* name;
    std::vector<std::string> chain;  // end entity first
    std::uint32_t code;
    const char* failing;             // the certificate the status names ("" for none)
    const char* differs;             // why openssl verify decides otherwise (null: it agrees)
};

constexpr const char* kOpensslLeadingPeriod =
    "openssl reads a dNSName constraint with a leading period as the names below the domain; RFC 5280 gives the "
    "form no meaning, so the constraint cannot be honoured";
constexpr const char* kOpensslNameSyntax =
    "openssl compares the last labels of a dNSName without checking that it is a host name";
constexpr const char* kOpensslMailbox =
    "openssl takes what follows the last \"@\" for the host, without checking the mailbox's form";

void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }

// Before the mending, the leading-period constraint, both malformed names
// and the self-issued rollover gave the opposite verdict.
const OutsideCase kOutsideCases[] = {
    {"NameBelowTheConstraint", {"leaf_www", "ca_dns", "root"}, 0, "", nullptr},
    {"NameThatIsTheConstraint", {"leaf_apex", "ca_dns", "root"}, 0, "", nullptr},
    {"LeadingPeriodConstraintFailsThePath", {"leaf_www_dot", "ca_dns_dot", "root"}, 5007, "ca_dns_dot",
     kOpensslLeadingPeriod},
    {"NameWithALeadingPeriod", {"leaf_dot", "ca_dns", "root"}, 5007, "leaf_dot", kOpensslNameSyntax},
    {"NameWithAnEmptyLabel", {"leaf_empty_label", "ca_dns", "root"}, 5007, "leaf_empty_label", kOpensslNameSyntax},
    {"MailboxOfTheHost", {"leaf_mail", "ca_mail", "root"}, 0, "", nullptr},
    {"MailboxWithTwoAts", {"leaf_two_at", "ca_mail", "root"}, 5007, "leaf_two_at", kOpensslMailbox},
    {"SelfIssuedIntermediateNamesLeftOut", {"leaf_under_self_issued", "ca_self_issued", "root_dns"}, 0, "", nullptr},
    {"OtherIntermediateNamesChecked", {"leaf_under_san_other", "ca_san_other", "root_dns"}, 5007, "ca_san_other",
     nullptr},
    {"IssuerNameWithOtherSpacesAndCase", {"leaf_spaced_issuer", "ca_match", "root"}, 0, "", nullptr},
    {"IssuerNameInPrintableString", {"leaf_printable_issuer", "ca_match", "root"}, 0, "", nullptr},
    {"IssuerNameOfOtherWords", {"leaf_other_issuer", "ca_match", "root"}, 502, "", nullptr},
};

class PathValidationOutsideTable : public PathValidationOutside, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(PathValidationOutsideTable, VerdictBesideOpenssl) {
    const OutsideCase& c = GetParam();
    std::string failing;
    const std::uint32_t rc = verify(c.chain, &failing);
    EXPECT_EQ(rc, c.code) << VeskGetErrorDesc();
    EXPECT_EQ(failing, *c.failing ? serial_of(c.failing) : "");
    const bool theirs = openssl_accepts(c.chain);
    if (c.differs) EXPECT_NE(rc == 0, theirs) << "openssl verify now agrees: " << c.differs;
    else EXPECT_EQ(rc == 0, theirs) << "openssl verify disagrees";
}

INSTANTIATE_TEST_SUITE_P(Cases, PathValidationOutsideTable, ::testing::ValuesIn(kOutsideCases),
                         [](const ::testing::TestParamInfo<OutsideCase>& p) { return std::string(p.param.name); });

// The store files names by their text: an issuer written another way is
// found in the cache through the key identifier the leaf names, and the
// chain built from it verifies; a name of other words finds no issuer.
TEST_F(PathValidationOutside, IssuerWrittenAnotherWayIsFoundInTheCache) {
    fill_store("TrustedCertificates", {cert("root")});
    fill_store("CertificateCache", {cert("ca_match"), cert("ca_match_other")});
    for (const char* leaf : {"leaf_spaced_issuer", "leaf_printable_issuer"}) {
        SCOPED_TRACE(leaf);
        Ref<ICertChainBuilder> builder;
        ASSERT_EQ(VeskCreateCertChainBuilder(builder.put()), 0u);
        CertificateList built;
        ASSERT_EQ(builder->build_chain(cert(leaf).get(),
                                       {{"time", time_value(now())}, {"onlyCacheSearch", boolean(true)}}, built),
                  0u)
            << VeskGetErrorDesc();
        ASSERT_EQ(built.size(), 3u);
        Buffer serial;
        ASSERT_EQ(built[1]->get_serial(serial), 0u);
        EXPECT_EQ(hex(serial, ""), serial_of("ca_match"));
        Ref<ICertCertificateVerifier> v;
        ASSERT_EQ(VeskCreateCertVerifier(v.put()), 0u);
        Ref<ICertVerificationStatusInternal> s;
        ASSERT_EQ(VeskCreateCertVerificationStatusInternal(s.put()), 0);
        EXPECT_EQ(v->verify_chain(built, {{"time", time_value(now())}}, s.get()), 0u) << VeskGetErrorDesc();
    }
}

// NameConstraints with neither subtree list, or with an empty one: the CA
// certificate is refused when it is read, as malformed extensions are.
struct EmptyConstraintsCase {
    const char* name;
    const char* ca;
    const char* leaf;
};

void PrintTo(const EmptyConstraintsCase& c, std::ostream* os) { *os << c.name; }

const EmptyConstraintsCase kEmptyConstraints[] = {
    {"NeitherSubtreeList", "ca_nc_none", "leaf_nc_none"},
    {"EmptyPermittedList", "ca_nc_empty_list", "leaf_nc_empty_list"},
};

class PathValidationOutsideEmptyConstraints : public PathValidationOutside,
                                              public ::testing::WithParamInterface<EmptyConstraintsCase> {};

TEST_P(PathValidationOutsideEmptyConstraints, CertificateRefused) {
    const EmptyConstraintsCase& c = GetParam();
    Ref<ICertCertificate> ca;
    Buffer der = buf(read_file(pki().dir / (std::string(c.ca) + ".der")));
    EXPECT_EQ(VeskLoadCertificate(&der, ca.put()), E_DATA_ERROR);
    EXPECT_FALSE(ca);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("NameConstraints"), std::string::npos) << VeskGetErrorDesc();
    // openssl verify takes the extension for no constraint at all.
    EXPECT_TRUE(openssl_accepts({c.leaf, c.ca, "root"}))
        << "openssl verify now refuses it too: the row need not be listed as a difference";

}

INSTANTIATE_TEST_SUITE_P(Forms, PathValidationOutsideEmptyConstraints, ::testing::ValuesIn(kEmptyConstraints),
                         [](const ::testing::TestParamInfo<EmptyConstraintsCase>& p) { return std::string(p.param.name); });

// 4,096 subtrees against 4,096 names (each inside one subtree) pass the
// bound on comparisons, and the path fails with the name-constraints code
// before any comparison is made; an ordinary constrained chain passes.
TEST_F(PathValidationOutside, WideConstraintsFailAtTheBound) {
    std::string failing;
    EXPECT_EQ(verify({"leaf_wide", "ca_wide", "root"}, &failing), 5007u);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("comparisons"), std::string::npos) << VeskGetErrorDesc();
    EXPECT_EQ(failing, serial_of("leaf_wide"));
    EXPECT_EQ(verify({"leaf_www", "ca_dns", "root"}), 0u) << VeskGetErrorDesc();
}

// A CRL whose cRLNumber is critical is malformed: the checker passes over
// it and the status cannot be determined; the same CRL with the number not
// critical is used.
struct CrlNumberCase {
    const char* name;
    const char* crl;
    std::uint32_t code;
};

void PrintTo(const CrlNumberCase& c, std::ostream* os) { *os << c.name; }

const CrlNumberCase kCrlNumberCases[] = {
    {"NumberNotCritical", "crl_number", 0},
    {"NumberCritical", "crl_number_critical", 5008},
};

class PathValidationOutsideCrlNumber : public PathValidationOutside,
                                       public ::testing::WithParamInterface<CrlNumberCase> {
protected:
    void SetUp() override {
        PathValidationOutside::SetUp();
        vyx::CfgKey key = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "Config\\Verification",
                                  vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgCloseKey(key, 0);
    }
};

TEST_P(PathValidationOutsideCrlNumber, CrlUsedOnlyWhenWellFormed) {
    const CrlNumberCase& c = GetParam();
    Ref<ICertCertificateStore> cache;
    ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", cache.put()), 0u);
    ASSERT_EQ(cache->add(load_crl(read_file(pki().dir / (std::string(c.crl) + ".der"))).get(), InfoAttrList{}), 0u)
        << VeskGetErrorDesc();
    fill_store("TrustedCertificates", {cert("root")});
    Ref<ICertRevocationChecker> checker;
    ASSERT_EQ(create_crl_revocation_checker(checker.put()), 0u) << VeskGetErrorDesc();
    Ref<ICertVerificationStatusInternal> status;
    ASSERT_EQ(VeskCreateCertVerificationStatusInternal(status.put()), 0);
    const std::uint32_t rc = checker->check_chain(
        chain({"leaf_crl", "root"}), {{"time", time_value(now())}, {"skipCheckTrusted", boolean(true)}}, status.get());
    EXPECT_EQ(rc, c.code) << VeskGetErrorDesc();
    EXPECT_EQ(openssl_accepts({"leaf_crl", "root"}, {c.crl}), rc == 0) << "openssl verify disagrees";
}

INSTANTIATE_TEST_SUITE_P(Crls, PathValidationOutsideCrlNumber, ::testing::ValuesIn(kCrlNumberCases),
                         [](const ::testing::TestParamInfo<CrlNumberCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace vesk::x509obj_test
