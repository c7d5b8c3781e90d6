// The CRL revocation checker over CRLs made by openssl ca -gencrl, each row
// judged by openssl verify -crl_check_all -use_deltas -extended_crl on the same chain and
// CRLs (a row where the two differ says why); CRLs fetched from a loopback
// HTTP server named in the distribution points; the base and delta rules.
#include "core/revocation/revocation_checker.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/cert/ext/general_name.h"
#include "core/cert/x509obj/crl_cache.h"
#include "core/revocation/crl_retrieval.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/verify/identity.h"
#include "core/verify/tests/issuer_pki.h"
#include "core/verify/tests/option_values.h"
#include "testing/http_server.h"

namespace vesk::x509obj_test {
namespace {

// One server for the whole program, deliberately not destroyed. Its address is written into the
// certificates and CRLs that pki() makes once, so it has to stay the same for as long as they are
// used. Tests change just the routes.
testing::HttpServer& server() {
    static testing::HttpServer* s = new testing::HttpServer;
    return *s;
}

// The two halves into which leaf_parts divides the reasons, one for each distribution point. The
// same lists stand as onlysomereasons in idpA_s and idpB_s of kCaConfig. They have to be changed
// together, or the CRLs no longer cover what the certificate asks for.
constexpr const char* kReasonsA = "keyCompromise, CACompromise, affiliationChanged, superseded";
constexpr const char* kReasonsB = "cessationOfOperation, certificateHold, privilegeWithdrawn, AACompromise";

// The extension sections that issue() names. ca_nks differs from ca in its key usage, which lacks
// cRLSign. 1.3.6.1.5.5.7.48.1.5 is the OCSP no-check extension, given alone, and together with the
// OCSPSigning purpose, so that the effect of each can be told apart. The fetch addresses take the
// server's URL here; those at crl.example are replaced by on_server().
std::string crl_extensions() {
    const std::string http = server().url("");
    return std::string(R"(
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca_nks]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign
subjectKeyIdentifier = hash
[leaf]
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:http://crl.example/ca.crl
[leaf_parts]
authorityKeyIdentifier = keyid
crlDistributionPoints = dpA, dpB
[dpA]
fullname = URI:http://crl.example/a.crl
reasons = )") +
           kReasonsA + R"(
[dpB]
fullname = URI:http://crl.example/b.crl
reasons = )" +
           kReasonsB + R"(
[leaf_nocheck]
authorityKeyIdentifier = keyid
1.3.6.1.5.5.7.48.1.5 = ASN1:NULL
[leaf_ocsp]
authorityKeyIdentifier = keyid
extendedKeyUsage = OCSPSigning
[leaf_ocsp_nocheck]
authorityKeyIdentifier = keyid
extendedKeyUsage = OCSPSigning
1.3.6.1.5.5.7.48.1.5 = ASN1:NULL
[leaf_http]
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:)" +
           http + R"(/fetch/ca.crl
[leaf_bad]
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:)" +
           http + R"(/fetch/bad.crl
)";
}

constexpr const char* kCaConfig = R"(
[gen]
database = $ENV::DB
crlnumber = $ENV::NUM
default_md = sha256
default_crl_days = 30
crl_extensions = $ENV::EXT
[plain]
authorityKeyIdentifier = keyid:always
[plainf]
authorityKeyIdentifier = keyid:always
freshestCRL = URI:http://crl.example/delta.crl
[delta5]
authorityKeyIdentifier = keyid:always
2.5.29.27 = critical,DER:02:01:05
[delta7]
authorityKeyIdentifier = keyid:always
2.5.29.27 = critical,DER:02:01:07
[delta5_idpA]
authorityKeyIdentifier = keyid:always
2.5.29.27 = critical,DER:02:01:05
issuingDistributionPoint = critical,@idpA_s
[delta5_idpB]
authorityKeyIdentifier = keyid:always
2.5.29.27 = critical,DER:02:01:05
issuingDistributionPoint = critical,@idpB_s
[idpA]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical,@idpA_s
[idpA_s]
fullname = URI:http://crl.example/a.crl
onlysomereasons = keyCompromise, CACompromise, affiliationChanged, superseded
[idpB]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical,@idpB_s
[idpB_s]
fullname = URI:http://crl.example/b.crl
onlysomereasons = cessationOfOperation, certificateHold, privilegeWithdrawn, AACompromise
[idpOther]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical,@idpOther_s
[idpOther_s]
fullname = URI:http://crl.example/other.crl
)";

std::string on_server(std::string text) {
    const std::string from = "http://crl.example", to = server().url("");
    // Goes on behind the inserted text, so a replacement is not searched again and the loop ends
    // whatever the server's address contains.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Equals the freshestCRL address of plainf once on_server() has replaced the host; a delta cached
// under another address would not be filed where the base points.
std::string delta_url() { return server().url("/delta.crl"); }

// Index lines of openssl ca: a revoked serial with its reason.
std::string revoked(const std::string& serial, const std::string& reason) {
    // The tab-separated fields are status, expiry, revocation time with reason, serial number,
    // file name and subject. openssl ca wants an even number of hex digits in the serial, so
    // 0x0100 is written "0100". A hold instruction follows its reason after another comma.
    return "R\t301231000000Z\t250101000000Z," + reason + "\t" + serial + "\tunknown\t/CN=x\n";
}

// Made in order of dependence: configuration files, keys, certificates from the root down, then
// the CRLs they sign. A step that goes wrong shows up in failure, which SetUp of the fixture
// checks before a test uses the files.
struct CrlPki : PkiTools {
    CrlPki() {
        // Every address on the test's own server, which answers 404 for the
        // paths no test routes.
        write("ext.cnf", on_server(crl_extensions()));
        write("ca.cnf", on_server(kCaConfig));
        // The leaves share the key "l", since they differ in serial number and extensions. Each CA
        // has its own, and "f" belongs to the CA that merely bears another's name.
        for (const char* k : {"r", "c", "n", "l", "f"}) key(k);
        issue("root", "r", "/CN=CRL Root/O=Vesk", "root", "", "0x01");
        issue("ca", "c", "/CN=CRL CA/O=Vesk", "ca", "root", "0x10");
        issue("ca_nks", "n", "/CN=CRL CA No cRLSign/O=Vesk", "ca_nks", "root", "0x11");
        // The serial numbers from here on are what the index lines below refer to: revoked("0100",
        // ...) lists this leaf, "0105" to "0107" the last three.
        issue("leaf", "l", "/CN=Leaf/O=Vesk", "leaf", "ca", "0x0100");
        issue("leaf_parts", "l", "/CN=Leaf Parts/O=Vesk", "leaf_parts", "ca", "0x0101");
        issue("leaf_nks", "l", "/CN=Leaf NKS/O=Vesk", "leaf", "ca_nks", "0x0102");
        issue("leaf_http", "l", "/CN=Leaf HTTP/O=Vesk", "leaf_http", "ca", "0x0103");
        issue("leaf_bad", "l", "/CN=Leaf Bad/O=Vesk", "leaf_bad", "ca", "0x0104");
        issue("leaf_nocheck", "l", "/CN=Leaf No Check/O=Vesk", "leaf_nocheck", "ca", "0x0105");
        issue("leaf_ocsp", "l", "/CN=Leaf OCSP/O=Vesk", "leaf_ocsp", "ca", "0x0106");
        issue("leaf_ocsp_nocheck", "l", "/CN=Leaf OCSP No Check/O=Vesk", "leaf_ocsp_nocheck", "ca", "0x0107");
        // The CA's name on another key: its CRLs do not verify.
        issue("ca_forged", "f", "/CN=CRL CA/O=Vesk", "ca", "root", "0x12");

        // The fourth argument is the CRL number. The CA's base CRLs have 5 and their usable deltas
        // 6, built on base 5. delta_same_number is no newer than its base, and delta_other has
        // number 8 but builds on base 7, so neither fits a base of number 5.
        crl("root_empty", "root", "", 1, "plain");
        crl("root_revokes_ca", "root", revoked("10", "keyCompromise"), 1, "plain");
        crl("ca_empty", "ca", "", 5, "plain");
        crl("ca_revokes_responders", "ca",
            revoked("0105", "keyCompromise") + revoked("0106", "keyCompromise") + revoked("0107", "keyCompromise"), 5,
            "plain");
        crl("ca_revoked", "ca", revoked("0100", "keyCompromise"), 5, "plain");
        crl("ca_hold", "ca", revoked("0100", "certificateHold,holdInstructionReject"), 5, "plain");
        crl("ca_unused7", "ca", revoked("0100", "unspecified"), 5, "plain");
        crl("ca_empty_f", "ca", "", 5, "plainf");
        crl("ca_hold_f", "ca", revoked("0100", "certificateHold,holdInstructionReject"), 5, "plainf");
        crl("delta_revoke", "ca", revoked("0100", "keyCompromise"), 6, "delta5");
        // removeFromCRL takes back an entry of the base, so together with ca_hold_f the leaf is
        // good again.
        crl("delta_remove", "ca", revoked("0100", "removeFromCRL"), 6, "delta5");
        crl("delta_same_number", "ca", "", 5, "delta5");
        crl("delta_foreign", "ca_nks", "", 6, "delta5");
        crl("delta_idpA", "ca", "", 6, "delta5_idpA");
        crl("delta_idpB", "ca", "", 6, "delta5_idpB");
        crl("delta_other", "ca", revoked("0100", "keyCompromise"), 8, "delta7");
        // Valid during January 2025 only, so it is out of date at the current time but usable for
        // a check set in that month.
        crl("ca_expired", "ca", "", 5, "plain", " -crl_lastupdate 20250101000000Z -crl_nextupdate 20250201000000Z");
        crl("ca_expired_revoked", "ca", revoked("0100", "keyCompromise"), 5, "plain",
            " -crl_lastupdate 20250101000000Z -crl_nextupdate 20250201000000Z");
        crl("crl_a", "ca", "", 5, "idpA");
        crl("crl_b", "ca", "", 5, "idpB");
        crl("crl_other", "ca", "", 5, "idpOther");
        crl("nks_empty", "ca_nks", "", 5, "plain");
        // Carries the issuer name of the real CA, so a lookup by name finds it, but the signature
        // is from the key "f".
        crl("forged", "ca_forged", "", 5, "plain");
    }
    // name.pem and name.der: the signer's CRL listing the index lines.
    void crl(const std::string& name, const std::string& signer, const std::string& index, int number,
             const std::string& ext, const std::string& extra = "") {
        gencrl("ca.cnf", name, signer, index, number, "EXT=" + ext, extra);
    }
};

CrlPki& pki() {
    static CrlPki* p = new CrlPki;
    return *p;
}

class CrlCheckTest : public CertTest {
protected:
    // The PKI is checked before root is loaded from it. Root is the only trusted certificate, so
    // each chain in these tests has to end there.
    void SetUp() override {
        CertTest::SetUp();
        ASSERT_EQ(pki().failure, "");
        fill_store("TrustedCertificates", {cert("root")});
        // The checker reads its settings from here.
        vyx::CfgKey key = nullptr;
        // Leaves the key in place but without values, so the settings have their defaults. The
        // OptionsAndSettings test opens it later for writing without the create flag and needs it
        // to exist.
        ASSERT_EQ(
            vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "Config\\Verification", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
            vyx::CfgOk);
        vyx::CfgCloseKey(key, 0);
    }
    Ref<ICertCertificate> cert(const std::string& name) { return load(read_file(pki().dir / (name + ".der"))); }
    Ref<ICertCRL> crl(const std::string& name) { return load_crl(read_file(pki().dir / (name + ".der"))); }
    // Fills "CertificateCache" as an earlier run would have left it. The names are copied in the
    // loop because the "@" is cut off: "delta_revoke@" adds delta_revoke.der with the option
    // "address" set to delta_url(). A name must not be empty, since its last character is looked
    // at.
    void cache(const std::vector<std::string>& crls) {
        Ref<ICertCertificateStore> s;
        ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", s.put()), 0u);
        // "name@": filed under the address the base CRLs name for their deltas.
        for (std::string c : crls) {
            InfoAttrList options;
            if (c.back() == '@') {
                c.pop_back();
                options.push_back(InfoAttr{"address", text(delta_url().c_str())});
            }
            ASSERT_EQ(s->add(crl(c).get(), options), 0u) << c << VeskGetErrorDesc();
        }
    }
    // The CRLs "CertificateCache" holds under the CA's name.
    std::size_t cached_crls_of_ca() {
        Ref<ICertName> issuer;
        EXPECT_EQ(crl("ca_empty")->get_issuer(issuer.put()), 0u);
        char* name = nullptr;
        EXPECT_EQ(issuer->to_string(&name), 0u);
        auto type = any_of(kAnyUlong);
        EXPECT_EQ(type->write_u32(kSearchCrl), 0u);
        // Searches by the issuer's name and not by its key, so the CRL signed by ca_forged would
        // be counted as well. The test of a CRL that does not verify depends on that; root's CRL
        // has another issuer and does not count.
        IndexKeyList keys{IndexKey{kIndexSearchType, type}, IndexKey{kIndexIssuerName, text(name)}};
        VeskStringFree(name);
        Ref<ICertCertificateStore> s;
        EXPECT_EQ(VeskOpenCertificateStore("CertificateCache", s.put()), 0u);
        ObjectRefList found;
        EXPECT_EQ(s->lookup(keys, found), 0u);
        return found.size();
    }
    static TTime now() {
        TTime t{};
        EXPECT_EQ(VeskGetCurrentTime(t), 0u);
        return t;
    }
    // reason stays -1 unless the code says revoked or on hold, and serial stays empty when the
    // status names no certificate.
    struct Run {
        std::uint32_t code = 0;
        std::string text;
        std::string serial; // of the certificate the status names
        std::int32_t reason = -1;
    };
    // Makes a new checker and a new status for each call. What one check leaves for the next is
    // therefore in the certificate stores or in the parsed-CRL cache, and the tests that count
    // fetches and decodes measure just these.
    Run check(const std::vector<std::string>& chain_names, InfoAttrList options = {}) {
        CertificateList chain;
        for (const auto& n : chain_names) chain.push_back(cert(n));
        options.push_back(InfoAttr{"skipCheckTrusted", boolean(true)});
        options.push_back(InfoAttr{"time", time_value(now())});
        Ref<ICertRevocationChecker> checker;
        EXPECT_EQ(create_crl_revocation_checker(checker.put()), 0u) << VeskGetErrorDesc();
        Ref<ICertVerificationStatusInternal> status;
        EXPECT_EQ(VeskCreateCertVerificationStatusInternal(status.put()), 0);
        Run r;
        // The code 0 returned here is no verdict; the EXPECT lines above have already failed the
        // test.
        if (!checker || !status) return r;
        r.code = checker->check_chain(chain, options, status.get());
        char* t = nullptr;
        EXPECT_EQ(status->get_text(&t), 0u);
        r.text = t ? t : "";
        VeskStringFree(t);
        Ref<ICertCertificate> c;
        EXPECT_EQ(status->get_certificate(c.put()), 0u);
        if (c) {
            Buffer serial;
            EXPECT_EQ(c->get_serial(serial), 0u);
            r.serial = hex(serial, "");
        }
        // The reason is asked for a revocation or a hold only, as the other results have none to
        // give.
        if (r.code == E_VERIFY_REVOKED || r.code == E_VERIFY_ONHOLD) {
            EXPECT_EQ(status->get_revocation_reason(&r.reason), 0u);
        }
        return r;
    }
    // openssl's verdict on the chain with the CRLs: "ok", "revoked" or the
    // error line.
    std::string openssl_verdict(const std::vector<std::string>& chain_names, const std::vector<std::string>& crls) {
        std::string cmd = "openssl verify -crl_check_all -use_deltas -extended_crl -CAfile root.pem";
        // Passes what lies between the leaf and the root: {"leaf", "ca", "root"} gives "-untrusted
        // ca.pem". The last name is left out because root.pem is already the trusted file. Writing
        // i + 1 < size keeps the unsigned arithmetic from wrapping.
        for (std::size_t i = 1; i + 1 < chain_names.size(); ++i) cmd += " -untrusted " + chain_names[i] + ".pem";
        for (std::string c : crls) {
            // The "@" means something to cache() alone; openssl gets the delta as one more CRL
            // file.
            if (c.back() == '@') c.pop_back();
            cmd += " -CRLfile " + c + ".pem";
        }
        cmd += " " + chain_names[0] + ".pem";
        int status = 0;
        const std::string out =
            run_command("cd " + shell_quote(pki().dir.path().string()) + " && " + cmd + " 2>&1", &status);
        // Success needs both the exit code and the OK line. An error other than a revocation,
        // whichever it is, becomes "undetermined".
        if (status == 0 && out.find(": OK") != std::string::npos) return "ok";
        if (out.find("certificate revoked") != std::string::npos) return "revoked";
        return "undetermined";
    }
};

// Brings the checker's codes down to the words of openssl_verdict(). A hold counts as revoked
// because openssl reports both in the same way. An unforeseen code becomes "failure" with its
// number, which equals none of openssl's answers and so fails the comparison.
std::string category(std::uint32_t code) {
    if (code == 0) return "ok";
    if (code == E_VERIFY_REVOKED || code == E_VERIFY_ONHOLD) return "revoked";
    if (code == E_VERIFY_REVSTATUS_UNDETERMINED) return "undetermined";
    return "failure " + std::to_string(code);
}

// One row: the chain from leaf to root, the CRLs given to both sides, and the code the checker
// must return. openssl has to agree with its category unless why_openssl_differs is set.
struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::vector<std::string> crls;
    bool allow_old;
    std::uint32_t code;
    const char* reason_name;         // in the status text of a revocation
    const char* why_openssl_differs; // null where openssl agrees
};
// Built on the first call and kept, since the tests hold references to the rows. The rows on
// expired CRLs belong together: absence from an old CRL proves nothing and leaves the status
// undetermined, but an entry on it still revokes. In the row with delta_other the delta is passed
// over and the base alone decides, so the leaf is good.
const std::vector<Case>& cases() {
    const std::vector<std::string> leaf{"leaf", "ca", "root"};
    static const std::vector<Case> all = {
        {"a leaf not listed", leaf, {"root_empty", "ca_empty"}, false, 0, nullptr, nullptr},
        {"a revoked leaf", leaf, {"root_empty", "ca_revoked"}, false, E_VERIFY_REVOKED, "keyCompromise", nullptr},
        {"a leaf on hold", leaf, {"root_empty", "ca_hold"}, false, E_VERIFY_ONHOLD, "certificateHold", nullptr},
        {"reason unspecified", leaf, {"root_empty", "ca_unused7"}, false, E_VERIFY_REVOKED, "unspecified", nullptr},
        {"a delta revokes what the base does not",
         leaf,
         {"root_empty", "ca_empty_f", "delta_revoke@"},
         false,
         E_VERIFY_REVOKED,
         "keyCompromise",
         nullptr},
        {"removeFromCRL in the delta releases a hold",
         leaf,
         {"root_empty", "ca_hold_f", "delta_remove@"},
         false,
         0,
         nullptr,
         nullptr},
        {"a delta of another base is not used",
         leaf,
         {"root_empty", "ca_empty_f", "delta_other@"},
         false,
         0,
         nullptr,
         nullptr},
        {"the CA revoked on the root's CRL",
         leaf,
         {"root_revokes_ca", "ca_empty"},
         false,
         E_VERIFY_REVOKED,
         "keyCompromise",
         nullptr},
        {"an expired CRL",
         leaf,
         {"root_empty", "ca_expired"},
         false,
         E_VERIFY_REVSTATUS_UNDETERMINED,
         nullptr,
         nullptr},
        {"an expired CRL with AllowOldCrl",
         leaf,
         {"root_empty", "ca_expired"},
         true,
         0,
         nullptr,
         "openssl has no setting that accepts an old CRL"},
        {"a revocation on an expired CRL",
         leaf,
         {"root_empty", "ca_expired_revoked"},
         false,
         E_VERIFY_REVOKED,
         "keyCompromise",
         nullptr},
        {"reason partitions covering together",
         {"leaf_parts", "ca", "root"},
         {"root_empty", "crl_a", "crl_b"},
         false,
         0,
         nullptr,
         nullptr},
        {"one reason partition alone",
         {"leaf_parts", "ca", "root"},
         {"root_empty", "crl_a"},
         false,
         E_VERIFY_REVSTATUS_UNDETERMINED,
         nullptr,
         nullptr},
        {"a CRL for another partition",
         leaf,
         {"root_empty", "crl_other"},
         false,
         E_VERIFY_REVSTATUS_UNDETERMINED,
         nullptr,
         nullptr},
        {"an issuer without cRLSign",
         {"leaf_nks", "ca_nks", "root"},
         {"root_empty", "nks_empty"},
         false,
         E_VERIFY_REVSTATUS_UNDETERMINED,
         nullptr,
         nullptr},
        {"a CRL under the CA's name on another key",
         leaf,
         {"root_empty", "forged"},
         false,
         E_VERIFY_REVSTATUS_UNDETERMINED,
         nullptr,
         nullptr},
    };
    return all;
}

// The parameter is an index into cases(), not the row itself, so a row needs no printing or
// copying by the test framework.
class CrlCaseTest : public CrlCheckTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CrlCaseTest, AgreesWithOpensslVerify) {
    const Case& c = cases()[GetParam()];
    cache(c.crls);
    InfoAttrList options;
    if (c.allow_old) options.push_back(InfoAttr{"allowOldCrl", boolean(true)});
    const Run r = check(c.chain, options);
    EXPECT_EQ(r.code, c.code) << r.text << " " << VeskGetErrorDesc();
    if (c.reason_name) {
        EXPECT_EQ(r.text, std::string("Certificate was revoked with reason: ") + c.reason_name);
    }
    if (c.code == 0) {
        EXPECT_EQ(r.text, "OK");
    }
    const std::string theirs = openssl_verdict(c.chain, c.crls);
    if (c.why_openssl_differs) {
        // Holds the exception to its reason: should openssl begin to agree, the row fails, and the
        // note can go.
        EXPECT_NE(theirs, category(c.code)) << "openssl now agrees: " << c.why_openssl_differs;
    } else {
        EXPECT_EQ(theirs, category(c.code));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CrlCaseTest, ::testing::Range<std::size_t>(0, cases().size()), [](const auto& info) {
    // GoogleTest accepts letters, digits and underscores in these names and wants them unique. "a
    // leaf not listed" becomes "a_leaf_not_listed", so two rows may not differ in punctuation
    // alone.
    std::string n = cases()[info.param].name;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// CRLs fetched from the URL of the distribution point: cached after their
// signature verified, so the second check fetches nothing; a CRL that does
// not verify is never cached.
TEST_F(CrlCheckTest, FetchedCrlIsCachedOnlyOnceVerified) {
    const Bytes good = read_file(pki().dir / "ca_empty.der");
    server().route("/fetch/ca.crl", testing::HttpRoute{200, "Content-Type: application/pkix-crl\r\n",
                                                 std::string(good.begin(), good.end()), 0, false});
    cache({"root_empty"});
    // The server counts over the whole program and other tests use the same path, so the
    // difference is compared, not the total.
    const int before = server().hits("/fetch/ca.crl");
    EXPECT_EQ(check({"leaf_http", "ca", "root"}).code, 0u) << VeskGetErrorDesc();
    EXPECT_EQ(server().hits("/fetch/ca.crl"), before + 1);
    EXPECT_EQ(check({"leaf_http", "ca", "root"}).code, 0u) << VeskGetErrorDesc();
    EXPECT_EQ(server().hits("/fetch/ca.crl"), before + 1) << "the second check fetched again";
    // root_empty is in the cache too but has another issuer, so the fetched CRL is the one that is
    // counted.
    EXPECT_EQ(cached_crls_of_ca(), 1u);

}

TEST_F(CrlCheckTest, FetchedCrlThatDoesNotVerifyIsNotCached) {
    const Bytes bad = read_file(pki().dir / "forged.der");
    server().route("/fetch/bad.crl", testing::HttpRoute{200, "Content-Type: application/pkix-crl\r\n",
                                                  std::string(bad.begin(), bad.end()), 0, false});
    cache({"root_empty"});
    const int bad_before = server().hits("/fetch/bad.crl");
    Ref<ICertCertificateStore> s;
    ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", s.put()), 0u);
    const Run r = check({"leaf_bad", "ca", "root"});
    EXPECT_EQ(r.code, E_VERIFY_REVSTATUS_UNDETERMINED);
    // Proves that the CRL was really fetched; without it the empty cache below would say nothing.
    EXPECT_GT(server().hits("/fetch/bad.crl"), bad_before);
    EXPECT_EQ(cached_crls_of_ca(), 0u) << "the CRL that does not verify entered the cache";
}

// A CRL of the CA made by libcrypto: `entries` serials 0x10000000 + i, then
// the listed ones (keyCompromise), signed with the CA's key; valid for a
// week, or without nextUpdate.
Bytes big_crl(int entries, const std::vector<long>& listed, bool next_update = true) {
    auto read_pem = [](const char* leaf) { return read_file(pki().dir / leaf); };
    const Bytes key_pem = read_pem("ca.key"), cert_pem = read_pem("ca.pem");
    BIO* kb = BIO_new_mem_buf(key_pem.data(), int(key_pem.size()));
    BIO* cb = BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    X509* ca = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    BIO_free(cb);
    Bytes out;
    X509_CRL* crl = X509_CRL_new();
    // A failure here, or in signing or encoding, leaves out empty instead of ending the test.
    // Callers therefore check the size of the result before using it.
    if (key && ca && crl) {
        // The field counts from zero, so 1 means version 2, which a CRL with extensions needs.
        X509_CRL_set_version(crl, 1);
        X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
        // An hour in the past, so the CRL is already in force when it is checked right after it
        // was made.
        ASN1_TIME* now = X509_gmtime_adj(nullptr, -3600);
        ASN1_TIME* next = X509_gmtime_adj(nullptr, 7 * 86400);
        X509_CRL_set1_lastUpdate(crl, now);
        if (next_update) X509_CRL_set1_nextUpdate(crl, next);
        auto add = [&](long serial, bool reason) {
            X509_REVOKED* r = X509_REVOKED_new();
            ASN1_INTEGER* n = ASN1_INTEGER_new();
            ASN1_INTEGER_set(n, serial);
            X509_REVOKED_set_serialNumber(r, n);
            X509_REVOKED_set_revocationDate(r, now);
            if (reason) {
                ASN1_ENUMERATED* e = ASN1_ENUMERATED_new();
                // Reason 1 is keyCompromise, the number that the tests later expect back from the
                // check.
                ASN1_ENUMERATED_set(e, 1);
                X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, e, 0, 0);
                ASN1_ENUMERATED_free(e);
            }
            // Hands r over to the CRL, so it is not freed here. The serial number and the date
            // were copied into it, so n is freed at once, and now serves for each entry until the
            // end.
            X509_CRL_add0_revoked(crl, r);
            ASN1_INTEGER_free(n);
        };
        // The filler serials start far above the certificates' own, 0x0100 to 0x0107: 100000
        // entries run from 0x10000000 to 0x1001869F. So a hit on a certificate comes from listed
        // alone.
        for (int i = 0; i < entries; ++i) add(0x10000000L + i, false);
        for (long serial : listed) add(serial, true);
        X509V3_CTX ctx;
        // ca is given as the issuer because "keyid:always" takes the key identifier from its
        // subject key identifier.
        X509V3_set_ctx(&ctx, ca, nullptr, nullptr, crl, 0);
        X509_EXTENSION* aki = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
        X509_CRL_add_ext(crl, aki, -1);
        X509_EXTENSION_free(aki);
        ASN1_INTEGER* number = ASN1_INTEGER_new();
        ASN1_INTEGER_set(number, 9);
        X509_CRL_add1_ext_i2d(crl, NID_crl_number, number, 0, 0);
        ASN1_INTEGER_free(number);
        ASN1_TIME_free(now);
        ASN1_TIME_free(next);
        // Signing comes last, since the signature covers the entries and extensions added above; a
        // change after it would make the CRL fail to verify.
        if (X509_CRL_sign(crl, key, EVP_sha256()) > 0) {
            unsigned char* der = nullptr;
            // With a null pointer given, i2d_X509_CRL allocates the buffer itself, and the caller
            // has to free it.
            const int n = i2d_X509_CRL(crl, &der);
            if (n > 0) out.assign(der, der + n);
            OPENSSL_free(der);
        }
    }
    // These functions accept null, so the path on which something could not be read ends here as
    // well.
    X509_CRL_free(crl);
    X509_free(ca);
    EVP_PKEY_free(key);
    return out;
}

// A fetched CRL without nextUpdate is kept and searched like an expired
// one: it never covers the certificate unless AllowOldCrl, but a
// revocation on it counts.
class NoNextUpdateTest : public CrlCheckTest {
protected:
    void expect_codes(const std::vector<long>& listed, std::uint32_t code, std::uint32_t allow_old_code) {
        const Bytes der = big_crl(0, listed, false);
        ASSERT_FALSE(der.empty());
        // Each test sets the route itself, because the server outlives the test and may still
        // answer with the CRL of an earlier one.
        server().route("/fetch/ca.crl", testing::HttpRoute{200, "Content-Type: application/pkix-crl\r\n",
                                                           std::string(der.begin(), der.end()), 0, false});
        cache({"root_empty"});
        const int before = server().hits("/fetch/ca.crl");
        EXPECT_EQ(check({"leaf_http", "ca", "root"}).code, code) << VeskGetErrorDesc();
        // The first check has to fetch and keep the CRL even when the status stays undetermined;
        // the second one, with allowOldCrl, then has it at hand.
        EXPECT_EQ(server().hits("/fetch/ca.crl"), before + 1);
        EXPECT_EQ(cached_crls_of_ca(), 1u) << "the verified CRL is cached";
        EXPECT_EQ(check({"leaf_http", "ca", "root"}, {{"allowOldCrl", boolean(true)}}).code, allow_old_code);
    }
};

TEST_F(NoNextUpdateTest, FetchedCrlNotListingTheCertificate) {
    expect_codes({}, E_VERIFY_REVSTATUS_UNDETERMINED, 0);
}

// 0x0103 is the serial number of leaf_http. Being listed counts with and without allowOldCrl, so
// both codes are the same.
TEST_F(NoNextUpdateTest, FetchedCrlListingTheCertificate) { expect_codes({0x0103}, E_VERIFY_REVOKED, E_VERIFY_REVOKED); }

TEST_F(CrlCheckTest, BaseAndDeltaRules) {
    // ca_empty_f has number 5 and no issuing distribution point. delta_revoke fits it with number
    // 6 on base 5. delta_other fails as it needs base 7, and delta_same_number as its own number 5
    // is not higher. delta_foreign has fitting numbers but another issuer. The last two rows
    // differ from their base in the distribution point: one has it where the base does not, the
    // other names partition B against A.
    const struct {
        const char* base;
        const char* delta;
        std::uint32_t code;
        const char* detail;
    } cases[] = {
        {"ca_empty_f", "delta_revoke", 0, ""},
        {"crl_a", "delta_idpA", 0, ""},
        {"ca_empty_f", "delta_other", E_CRL_BAD_DELTA, "Delta CRL does not belong to base CRL"},
        {"ca_empty_f", "delta_same_number", E_CRL_BAD_DELTA, "Delta CRL does not belong to base CRL"},
        {"ca_empty_f", "delta_foreign", E_CRL_BAD_DELTA, "Issuer name of base CRL and delta CRL did not match"},
        {"ca_empty_f", "delta_idpA", E_CRL_BAD_DELTA, "Base CRL omits IDP extension, but delta CRL does not - illegal"},
        {"crl_a", "delta_idpB", E_CRL_BAD_DELTA, "Base and delta CRL differs in scope - illegal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.delta);
        EXPECT_EQ(check_base_delta(crl(c.base).get(), crl(c.delta).get()), c.code);
        // The description is compared for refused pairs only; a pair that fits sets no text to
        // look for.
        if (c.code) {
            EXPECT_NE(std::string(VeskGetErrorDesc()).find(c.detail), std::string::npos) << VeskGetErrorDesc();
        }
    }
}

TEST_F(CrlCheckTest, ExpiryAtTheVerificationTime) {
    // ca_expired has its next update on 1 February 2025. January 15 lies before it and March 1
    // after it, so the answer follows the time passed in and not the clock.
    const TTime before_next{2025, 1, 15, 0, 0, 0, 0, 0};
    const TTime after_next{2025, 3, 1, 0, 0, 0, 0, 0};
    EXPECT_FALSE(crl_expired(crl("ca_expired").get(), before_next));
    EXPECT_TRUE(crl_expired(crl("ca_expired").get(), after_next));
    EXPECT_FALSE(crl_expired(crl("ca_empty").get(), now()));
}

TEST_F(CrlCheckTest, OptionsAndSettings) {
    auto ulong_value = [](std::uint32_t v) {
        auto a = any_of(kAnyUlong);
        EXPECT_EQ(a->write_u32(v), 0u);
        return a;
    };
    auto set_age = [](std::uint32_t age) {
        vyx::CfgKey key = nullptr;
        // Opens without the create flag, so it relies on the key that SetUp has made.
        ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "Config\\Verification", vyx::CfgFlagWrite), vyx::CfgOk);
        ASSERT_EQ(vyx::CfgSetValue(key, "MaxCRLEntryAge", vyx::CfgTypeDword, 0, 0, &age, sizeof age), vyx::CfgOk);
        vyx::CfgCloseKey(key, 0);
    };
    const std::vector<std::string> chain{"leaf", "ca", "root"};
    cache({"root_empty", "ca_revoked"});
    // An age of 0 rules out even the CRL cached a moment ago, and the server answers 404 for the
    // leaf's distribution point, so nothing is left to decide by. An option of the wrong type ends
    // the check with E_DATA_ERROR; it is not skipped in favour of the default.
    const struct {
        const char* name;
        InfoAttrList options;
        std::uint32_t code;
    } cases[] = {
        {"cached CRLs of any age", {}, E_VERIFY_REVOKED},
        {"cached CRLs up to an hour old", {{"maxCRLEntryAge", ulong_value(3600)}}, E_VERIFY_REVOKED},
        {"no cached CRL at all", {{"maxCRLEntryAge", ulong_value(0)}}, E_VERIFY_REVSTATUS_UNDETERMINED},
        {"all bits set: no limit", {{"maxCRLEntryAge", ulong_value(0xFFFFFFFFu)}}, E_VERIFY_REVOKED},
        {"allowOldCrl as text", {{"allowOldCrl", text("true")}}, E_DATA_ERROR},
        {"useDeltaCRLs as text", {{"useDeltaCRLs", text("true")}}, E_DATA_ERROR},
        {"maxCRLEntryAge as a boolean", {{"maxCRLEntryAge", boolean(true)}}, E_DATA_ERROR},
        {"time as text", {{"time", text("now")}}, E_DATA_ERROR},
        {"useCDP off still searches by issuer name", {{"useCDP", boolean(false)}}, E_VERIFY_REVOKED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The option's time wins over check()'s only when it comes first.
        EXPECT_EQ(check(chain, c.options).code, c.code) << VeskGetErrorDesc();
    }
    // The registry's setting, a DWORD sign-extended.
    set_age(0);
    EXPECT_EQ(check(chain).code, E_VERIFY_REVSTATUS_UNDETERMINED);
    // Extended with its sign this is -1, which means no limit. Taken as unsigned it would be a
    // limit of some 136 years, and this check alone could not tell the two apart.
    set_age(0xFFFFFFFFu);
    EXPECT_EQ(check(chain).code, E_VERIFY_REVOKED);
}

TEST_F(CrlCheckTest, ResultStrings) {
    // 7 is not assigned, 8 is removeFromCRL, which is no reason for a revocation, and 11 lies past
    // the end; these read as "unspecified" like 0.
    const std::pair<int, const char*> names[] = {
        {0, "unspecified"},       {1, "keyCompromise"},  {2, "cACompromise"},        {3, "affiliationChanged"},
        {4, "superseded"},        {5, "cessationOfOperation"}, {6, "certificateHold"}, {7, "unspecified"},
        {8, "unspecified"},       {9, "privilegeWithdrawn"},   {10, "aACompromise"},   {11, "unspecified"},
    };
    for (const auto& [reason, name] : names) {
        // The text belongs to the caller, who frees it with VeskStringFree.
        char* t = createResultString(reason);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string(t), std::string("Certificate was revoked with reason: ") + name);
        VeskStringFree(t);
    }
}

// The no-check extension speaks only for an OCSP responder's certificate;
// CheckOCSPCertificates off skips every responder's certificate.
TEST_F(CrlCheckTest, NoCheckAndResponderCertificates) {
    cache({"root_empty", "ca_revokes_responders"});
    // The CRL lists the three leaves, so a code of 0 can come only from leaving the certificate
    // out of the check. leaf_nocheck has the extension but not the OCSPSigning purpose and stays
    // revoked in both rows. leaf_ocsp is left out when the option is off, and leaf_ocsp_nocheck
    // even when it is on.
    const struct {
        const char* leaf;
        bool check_ocsp;
        std::uint32_t code;
        bool no_check, ocsp;
    } cases[] = {
        {"leaf_nocheck", true, E_VERIFY_REVOKED, true, false},
        {"leaf_ocsp", true, E_VERIFY_REVOKED, false, true},
        {"leaf_ocsp_nocheck", true, 0, true, true},
        {"leaf_ocsp", false, 0, false, true},
        {"leaf_nocheck", false, E_VERIFY_REVOKED, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + (c.check_ocsp ? "" : " without CheckOCSPCertificates"));
        EXPECT_EQ(hasNoCheckExtension(cert(c.leaf).get()), c.no_check);
        EXPECT_EQ(isOCSPCertificate(cert(c.leaf).get()), c.ocsp);
        EXPECT_EQ(check({c.leaf, "ca", "root"}, {{"checkOCSPCertificates", boolean(c.check_ocsp)}}).code, c.code);
    }
}

// --- the parsed-CRL cache ------------------------------------------------------

const Bytes& crl_100k() {
    // Kept for the whole program, as building and signing 100000 entries is slow. It also lists
    // 0x0100, the serial number of "leaf".
    static const Bytes* b = new Bytes(big_crl(100000, {0x0100}));
    return *b;
}

class CrlCacheTest : public CrlCheckTest {
protected:
    void SetUp() override {
        CrlCheckTest::SetUp();
        // The cache and its bound belong to the process, not to the test's own root. Both are set
        // again before and after each test, so that a small bound or a kept CRL does not change
        // the counts of another one.
        crl_cache_set_bound(kCrlCacheBound);
        crl_cache_clear();
    }
    void TearDown() override {
        crl_cache_set_bound(kCrlCacheBound);
        crl_cache_clear();
        CrlCheckTest::TearDown();
    }
    static Ref<ICertCRL> shared(const Bytes& der) {
        Ref<ICertCRL> c;
        EXPECT_EQ(load_shared_crl(buf(der), c.put()), 0u) << VeskGetErrorDesc();
        return c;
    }
    Bytes der_of(const std::string& name) { return read_file(pki().dir / (name + ".der")); }
};

// Checks against a 100,000-entry CRL in "CertificateCache": the first
// decodes it and verifies its signature, the others only look it up; the
// verdicts agree with openssl verify on the same CRL.
TEST_F(CrlCacheTest, LargeCrlIsDecodedAndVerifiedOnceAcrossChecks) {
    const Bytes& der = crl_100k();
    // At more than 20 bytes for each entry, this confirms that the CRL really has its 100000
    // entries and is not an empty result of big_crl().
    ASSERT_GT(der.size(), 100000u * 20);
    {
        FILE* f = std::fopen((pki().dir / "big.der").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(der.data(), 1, der.size(), f), der.size());
        std::fclose(f);
    }
    // openssl_verdict() passes name.pem, so the CRL is needed in that form beside the other files.
    ASSERT_TRUE(pki().sh("openssl crl -inform DER -in big.der -out big.pem"));
    Ref<ICertCertificateStore> s;
    ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", s.put()), 0u);
    ASSERT_EQ(s->add(crl("root_empty").get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(s->add(load_crl(der).get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
    // Filling the store may have gone through decoding already. Clearing here lets the counts
    // below begin at zero and cover the checks alone.
    crl_cache_clear();

    const Run revoked = check({"leaf", "ca", "root"});
    EXPECT_EQ(revoked.code, E_VERIFY_REVOKED) << revoked.text << " " << VeskGetErrorDesc();
    EXPECT_EQ(revoked.reason, 1);
    EXPECT_EQ(openssl_verdict({"leaf", "ca", "root"}, {"root_empty", "big"}), "revoked");
    const CrlCacheCounters first = crl_cache_counters();
    EXPECT_EQ(first.decodes, 2u) << "the root's CRL and the large one";
    EXPECT_EQ(first.verifications, 2u);
    EXPECT_EQ(first.entries, 2u);

    for (int round = 0; round < 10; ++round) {
        EXPECT_EQ(check({"leaf", "ca", "root"}).code, E_VERIFY_REVOKED);
        // 0x0105 is not on the CRL, and this leaf is no responder, so the answer 0 comes from a
        // real search of the large CRL.
        EXPECT_EQ(check({"leaf_nocheck", "ca", "root"}).code, 0u) << VeskGetErrorDesc();
    }
    EXPECT_EQ(openssl_verdict({"leaf_nocheck", "ca", "root"}, {"root_empty", "big"}), "ok");
    const CrlCacheCounters later = crl_cache_counters();
    EXPECT_EQ(later.decodes, first.decodes) << "a check decoded the CRL again";
    EXPECT_EQ(later.verifications, first.verifications) << "a check verified the CRL's signature again";
    // The rounds make 20 checks and each needs the large CRL at least once; the root's CRL may add
    // more hits, hence no exact number.
    EXPECT_GE(later.hits, first.hits + 20);
}

// The least recently used CRL leaves first once the bound is reached; one
// larger than the bound is handed out but not kept.
TEST_F(CrlCacheTest, LeastRecentlyUsedLeavesAtTheBound) {
    const Bytes a = der_of("ca_empty"), b = der_of("ca_revoked"), c = der_of("ca_hold");
    // Held until the end of the test, so its address cannot be given to another object. That makes
    // the comparison of pointers with second_a below a proof of a new decode.
    const Ref<ICertCRL> first_a = shared(a);
    const std::size_t size_a = crl_cache_counters().size;
    (void)shared(b);
    // The cache gives only its total size, so the cost of each CRL is taken from the growth after
    // loading it.
    const std::size_t size_b = crl_cache_counters().size - size_a;
    (void)shared(c);
    const std::size_t size_c = crl_cache_counters().size - size_a - size_b;
    ASSERT_EQ(crl_cache_counters().decodes, 3u);
    ASSERT_GE(size_a, a.size());
    // Room for b and c, not for all three (a is the smallest).
    ASSERT_LE(size_a, std::min(size_b, size_c));
    // Exactly b and c fit. Since a is no larger than either, a and c fit as well, so the return of
    // a has to push out one CRL and not two.
    const std::size_t bound = size_b + size_c;
    crl_cache_set_bound(bound);
    const CrlCacheCounters shrunk = crl_cache_counters();
    // Lowering the bound drops the surplus at once and does not wait for the next load.
    EXPECT_EQ(shrunk.evictions, 1u) << "a, the oldest, left";
    EXPECT_EQ(shrunk.entries, 2u);
    // a decodes anew and becomes the newest; b, now the oldest, leaves.
    const Ref<ICertCRL> second_a = shared(a);
    EXPECT_NE(second_a.get(), first_a.get());
    EXPECT_EQ(crl_cache_counters().decodes, 4u);
    EXPECT_EQ(crl_cache_counters().evictions, 2u);
    // c was used last before a: still there, handed out without decoding.
    EXPECT_EQ(shared(a).get(), second_a.get());
    (void)shared(c);
    EXPECT_EQ(crl_cache_counters().decodes, 4u);
    (void)shared(b);
    // Loading b again has to decode, which proves that it was b, and not c, that made room for a.
    EXPECT_EQ(crl_cache_counters().decodes, 5u) << "b should have left";
    EXPECT_LE(crl_cache_counters().size, bound);

    // Larger than the whole bound: decoded for the caller, not kept.
    crl_cache_clear();
    // One byte less than a needs, so it can never fit, even in an empty cache.
    crl_cache_set_bound(size_a - 1);
    const Ref<ICertCRL> big = shared(a);
    ASSERT_TRUE(big);
    EXPECT_EQ(crl_cache_counters().entries, 0u);
    // big is still held, so a different pointer means that the CRL was decoded a second time.
    EXPECT_NE(shared(a).get(), big.get());
    EXPECT_EQ(big->set_crl_number(3), 0u) << "a CRL not kept is the caller's own";
}

// A remembered signature belongs to the issuer certificate it verified
// with: the CA's name on another key verifies anew, and fails every time.
TEST_F(CrlCacheTest, SignatureIsRememberedPerIssuer) {
    const Ref<ICertCRL> c = shared(der_of("ca_empty"));
    // again is a second object of the same certificate. It must profit from the signature verified
    // with ca, because the memory goes by the identity passed in and not by the object.
    const Ref<ICertCertificate> ca = cert("ca"), forged = cert("ca_forged"), again = cert("ca");
    Buffer ca_id, forged_id;
    ASSERT_EQ(cert_identity(ca.get(), ca_id), 0u);
    ASSERT_EQ(cert_identity(forged.get(), forged_id), 0u);
    // The first call verifies (1), and the next two are answered from memory, the third through
    // another object (1). ca_forged verifies and fails twice (2, 3), since a failure is not
    // remembered. ca is still known after that (3).
    const struct {
        ICertCertificate* issuer;
        const Buffer* id;
        bool verifies;
        std::uint64_t verifications; // after the call
    } steps[] = {
        {ca.get(), &ca_id, true, 1},       {ca.get(), &ca_id, true, 1},
        {again.get(), &ca_id, true, 1},    {forged.get(), &forged_id, false, 2},
        {forged.get(), &forged_id, false, 3}, {ca.get(), &ca_id, true, 3},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(verify_crl_once(c.get(), steps[i].issuer, *steps[i].id) == 0, steps[i].verifies);
        EXPECT_EQ(crl_cache_counters().verifications, steps[i].verifications);
    }
    // Through the checker: a chain whose CA is the forged one never takes
    // the CA's CRL for its own.
    cache({"root_empty", "ca_empty"});
    EXPECT_EQ(check({"leaf", "ca", "root"}).code, 0u) << VeskGetErrorDesc();
    const Ref<ICertCRL> d = shared(der_of("forged"));
    EXPECT_NE(verify_crl_once(d.get(), ca.get(), ca_id), 0u);
}

// A shared CRL is read-only, and serves several threads at once.
TEST_F(CrlCacheTest, SharedCrlIsReadOnlyAndThreadSafe) {
    const Bytes der = big_crl(2000, {0x0100});
    const Ref<ICertCRL> c = shared(der);
    // The setters, decode and add_revoked must all refuse: the object is handed to other callers
    // as well, and a change would reach them unasked.
    EXPECT_EQ(c->set_crl_number(10), E_NOT_SUPPORTED);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("The CRL is shared and cannot be changed"), std::string::npos);
    EXPECT_EQ(c->set_version(1), E_NOT_SUPPORTED);
    EXPECT_EQ(c->decode(buf(der_of("ca_empty"))), E_NOT_SUPPORTED);
    Ref<ICertCRLEntry> e;
    EXPECT_EQ(c->add_revoked(buf({0x01}), TTime{2025, 1, 1, 0, 0, 0, 0, 0}, e.put()), E_NOT_SUPPORTED);
    // Empties the cache so that the threads meet at the first decode, and sets the counters back
    // for the limits at the end. c keeps its own reference to the old object.
    crl_cache_clear();

    // Certificate objects are one thread's own (they make their key on first
    // use): each thread gets its own, only the CRL is shared.
    struct Certs {
        Ref<ICertCertificate> ca, leaf, other;
    };
    std::vector<Certs> certs(4);
    for (Certs& c : certs) c = {cert("ca"), cert("leaf"), cert("leaf_nocheck")};
    Buffer ca_id;
    ASSERT_EQ(cert_identity(certs[0].ca.get(), ca_id), 0u);
    std::vector<std::thread> threads;
    // Each thread writes its own slot and the slots are read after the threads have been joined,
    // so no lock is needed.
    std::vector<ICertCRL*> seen(certs.size(), nullptr);
    std::atomic<int> wrong{0};
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            // t is captured by value above, because the loop variable goes on changing while the
            // threads run.
            ICertCertificate *ca = certs[t].ca.get(), *leaf = certs[t].leaf.get(), *other = certs[t].other.get();
            for (int round = 0; round < 10; ++round) {
                Ref<ICertCRL> mine;
                if (load_shared_crl(buf(der), mine.put()) || !mine) {
                    ++wrong;
                    return;
                }
                // Only the address is kept, for the comparison at the end; it is not followed
                // after mine has given up its reference.
                seen[t] = mine.get();
                CrlRevocationStatus in{}, out{};
                Ref<ICertName> issuer;
                Ref<ICertUTCTime> next;
                // The order matters: the two check_revoked calls fill in and out before their
                // fields are read, and the first failure ends the expression. The leaf must be
                // revoked with reason 1 and the other certificate not at all.
                if (verify_crl_once(mine.get(), ca, ca_id) || mine->check_revoked(leaf, &in) ||
                    mine->check_revoked(other, &out) || !in.revoked || in.reason != 1 || out.revoked ||
                    mine->get_issuer(issuer.put()) || mine->get_next_update(next.put()))
                    ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (ICertCRL* p : seen) EXPECT_EQ(p, seen[0]) << "every thread is handed the one kept CRL";
    // Several threads may miss the empty cache at the same moment, and each then decodes or
    // verifies once. A count above the number of threads would mean that later rounds did not use
    // the kept CRL.
    EXPECT_LE(crl_cache_counters().decodes, seen.size());
    EXPECT_LE(crl_cache_counters().verifications, seen.size());
}

} // namespace
} // namespace vesk::x509obj_test
