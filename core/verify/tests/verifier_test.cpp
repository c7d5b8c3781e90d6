// The path verifier over chains made by the openssl CLI, in the stores of the
// test's own VESK_ROOT: the outcome of each rule of path validation as a
// table, each row also judged by openssl verify where the two should agree;
// the results a verifier keeps across calls; the options and the registry
// setting; the bound of the policy tree.
#include "core/verify/verifier.h"

#include <cstdlib>

#include "core/runtime/os/registry_config.h"
#include "core/verify/tests/option_values.h"
#include "core/verify/tests/verifier_pki.h"

namespace vesk::x509obj_test {
namespace {

// Shared by the tests of this file. Its failure text has to be looked at before a certificate is
// read from its directory, which SetUp does.
VerifierPki& pki() { return verifier_pki(); }

// Policy identifiers as DER contents octets.
const Bytes kPolicyP = {0x2A, 0x03, 0x01};  // 1.2.3.1

// The attribute value is a count followed by a length and the contents octets for each identifier.
// For the one entry kPolicyP the writes are 1, then 3, then the octets 2A 03 01. The octets carry
// no DER tag or length of their own.
Ref<ISComAny> policy_list(const std::vector<Bytes>& ids) {
    auto a = any_of(kAnyKeyPurposes);
    EXPECT_EQ(a->write_u32(std::uint32_t(ids.size())), 0u);
    for (const Bytes& id : ids) {
        EXPECT_EQ(a->write_u32(std::uint32_t(id.size())), 0u);
        EXPECT_EQ(a->write_bytes(id.data(), id.size()), 0u);
    }
    return a;
}

// Inside the validity of every test certificate.
TTime now() {
    TTime t{};
    EXPECT_EQ(VeskGetCurrentTime(t), 0u);
    return t;
}

// The trusted store is the state the tests vary, while certificates, verifiers and statuses are
// made anew by the helpers. A verifier keeps its time and its results between calls, so a test
// that needs that memory holds on to one object, and a test that must exclude it calls verifier()
// again.
class VerifierTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a PKI that could not be
        // made is reported once here and not as a series of unreadable certificates.
        ASSERT_EQ(pki().failure, "");
        // No root is trusted at the start. UntrustedTopFailsWith5002AndIsRemembered and the option
        // table rely on this; a test that needs an anchor fills the store itself.
        fill_store("TrustedCertificates", {});
    }
    // Reads and loads the file again on each call. A test that asks a verifier about cert("root")
    // therefore passes another object than the one in the chain, and the answer has to depend on
    // the certificate's content.
    Ref<ICertCertificate> cert(const std::string& name) { return load(read_file(pki().dir / (name + ".der"))); }
    // Keeps the order of the names, which verify_chain takes with the end entity first and the
    // trust anchor last.
    CertificateList chain(const std::vector<std::string>& names) {
        CertificateList out;
        for (const auto& n : names) out.push_back(cert(n));
        return out;
    }
    // Starts without a time and without stored results, so the first verify_chain on it settles
    // both.
    Ref<ICertCertificateVerifier> verifier() {
        Ref<ICertCertificateVerifier> v;
        EXPECT_EQ(VeskCreateCertVerifier(v.put()), 0u);
        return v;
    }
    Ref<ICertVerificationStatusInternal> status() {
        Ref<ICertVerificationStatusInternal> s;
        EXPECT_EQ(VeskCreateCertVerificationStatusInternal(s.put()), 0);
        return s;
    }
    // The serial number (hex) of the certificate the status names, "" for none.
    static std::string status_serial(ICertVerificationStatusInternal* s) {
        Ref<ICertCertificate> c;
        EXPECT_EQ(s->get_certificate(c.put()), 0u);
        // get_certificate also succeeds when the status names nothing; the null reference, not the
        // return code, tells the two cases apart.
        if (!c) return "";
        Buffer serial;
        EXPECT_EQ(c->get_serial(serial), 0u);
        return hex(serial, "");
    }
    static std::string status_text(ICertVerificationStatusInternal* s) {
        char* t = nullptr;
        EXPECT_EQ(s->get_text(&t), 0u);
        // The text belongs to the caller and is copied before VeskStringFree releases it. A null
        // text and an empty one both come back as "".
        std::string out = t ? t : "";
        VeskStringFree(t);
        return out;
    }
    // Formats the serial just as status_serial does, with no separator, so that the two strings
    // can be compared directly.
    std::string serial_of(const std::string& name) {
        Buffer serial;
        EXPECT_EQ(cert(name)->get_serial(serial), 0u);
        return hex(serial, "");
    }
    // openssl verify's verdict on the chain (end entity first) with the top
    // certificate as its only trust anchor.
    bool openssl_accepts(const std::vector<std::string>& names, const char* extra) {
        const std::string dir = pki().dir.path().string();
        std::string untrusted;
        // Just the certificates between the ends go into the bundle: for {"leaf", "ca", "root"}
        // the loop runs for i = 1 alone and takes ca.pem. With one or two names there is nothing
        // between, and cat without a file argument would read standard input, so the step is
        // skipped.
        if (names.size() > 2) {
            const std::string bundle = (dir_ / "untrusted.pem").string();
            untrusted = " -untrusted " + shell_quote(bundle);
            std::string cat = "cat";
            for (std::size_t i = 1; i + 1 < names.size(); ++i) cat += " " + shell_quote(dir + "/" + names[i] + ".pem");
            int st = 0;
            run_command(cat + " > " + shell_quote(bundle), &st);
        }
        // In the command below, -partial_chain lets openssl stop at the top certificate even if it
        // is not self-signed, which the row TrustedTopThatIsNotSelfIssued needs. For a chain of
        // one name the same file is both the anchor and the certificate to check.
        int status = 0;
        // Policies are checked with anyPolicy as the initial set unless the
        // caller names one (openssl's empty default set admits nothing), and
        // MD5 signatures are refused at authentication level 1.
        const std::string out = run_command(
            "openssl verify -no-CAfile -no-CApath -partial_chain -auth_level 1 -policy_check " +
                std::string(*extra ? extra : "-policy 2.5.29.32.0") + " -CAfile " +
                shell_quote(dir + "/" + names.back() + ".pem") + untrusted + " " +
                shell_quote(dir + "/" + names.front() + ".pem") + " 2>&1",
            &status);
        // Needs both the exit status and the OK line, so a command that did not run to a verdict
        // does not count as acceptance.
        return status == 0 && out.find(": OK") != std::string::npos;
    }

    // Takes the list by value and puts "time" in front of the caller's options, so
    // at_now({{"trustedstore", ...}}) yields time and then trustedstore. The caller's own list
    // stays as it was.
    static InfoAttrList at_now(InfoAttrList more = {}) {
        more.insert(more.begin(), {"time", time_value(now())});
        return more;
    }
};

// Tells OutcomeOfThePath how to compare the two verdicts. Rows with None do not start openssl at
// all.
enum class Oracle { Agrees, Stricter, None };

// One row is one fresh verifier over one chain. An empty failing name goes with code 0 and an
// empty status text; the test uses it to decide whether there is a stored failure to look up.
struct PathCase {
    const char* name;
    std::vector<std::string> chain;  // end entity first
    bool with_policy_p;              // "policyList" {1.2.3.1}
    bool path_length_off;            // "checkPathLength" false
    std::uint32_t code;
    const char* failing;             // the certificate the status names ("" for none)
    const char* status_text;
    // Agrees: openssl verify gives the same verdict; Stricter: the verifier
    // rejects what openssl accepts (the acceptable-list rule, a critical
    // constraint of a form not processed); None: openssl has no like setting.
    Oracle oracle;
};

// The failing column is the certificate at which the walk from the top stops, not always the one
// that carries the rule. PathLenZeroWithSubCa names sub_pl0, the CA below ca_pl0, and
// NameOutsidePermittedDnsSubtree names the leaf and not the constraining CA.
// AnyPolicyCaIsNotTheListedPolicy already ends at ca_any, before the leaf is reached. The same
// chain may appear twice with another option, as leaf_sub_pl0 does with 5003 and with 0.
const PathCase kPathCases[] = {
    {"TrustedRootAlone", {"root"}, false, false, 0, "", "", Oracle::Agrees},
    {"TrustedSelfSignedLeafNeedNotBeCa", {"self_leaf"}, false, false, 0, "", "", Oracle::Agrees},
    {"GoodPath", {"leaf", "ca", "root"}, false, false, 0, "", "", Oracle::Agrees},
    {"TrustedTopThatIsNotSelfIssued", {"leaf", "ca"}, false, false, 0, "", "", Oracle::Agrees},
    {"EndEntityWithCaFalse", {"leaf_ca_false", "ca", "root"}, false, false, 0, "", "", Oracle::Agrees},
    {"LeafSignedByAnotherKeyOfTheCaName", {"leaf_forged", "ca", "root"}, false, false, 5026, "leaf_forged",
     "Signature verification error", Oracle::Agrees},
    {"CaWithoutBasicConstraints", {"leaf_nobc", "ca_nobc", "root"}, false, false, 5005, "ca_nobc",
     "Basic constraints failed", Oracle::Agrees},
    {"CaWithCaFalse", {"leaf_false", "ca_false", "root"}, false, false, 5005, "ca_false", "Basic constraints failed",
     Oracle::Agrees},
    {"CaWithoutKeyCertSign", {"leaf_noks", "ca_noks", "root"}, false, false, 5005, "ca_noks",
     "Basic constraints failed", Oracle::Agrees},
    {"TopWithCaFalse", {"leaf_top_false", "top_false"}, false, false, 5005, "top_false", "Basic constraints failed",
     Oracle::None},
    {"PathLenZeroWithSubCa", {"leaf_sub_pl0", "sub_pl0", "ca_pl0", "root"}, false, false, 5003, "sub_pl0",
     "Path length constraint failed", Oracle::Agrees},
    {"PathLenZeroWithLeafOnly", {"leaf_pl0", "ca_pl0", "root"}, false, false, 0, "", "", Oracle::Agrees},
    {"PathLenNotCheckedWhenSwitchedOff", {"leaf_sub_pl0", "sub_pl0", "ca_pl0", "root"}, false, true, 0, "", "",
     Oracle::None},
    {"NameInsidePermittedDnsSubtree", {"leaf_in", "ca_nc", "root"}, false, false, 0, "", "", Oracle::Agrees},
    {"NameOutsidePermittedDnsSubtree", {"leaf_out", "ca_nc", "root"}, false, false, 5007, "leaf_out",
     "Name constraints failed", Oracle::Agrees},
    // Refused outright, though no name of the form follows (openssl looks at the names that do).
    {"CriticalConstraintOfAFormNotProcessed", {"leaf_nc_rid", "ca_nc_rid", "root"}, false, false, 5007, "ca_nc_rid",
     "Name constraints failed", Oracle::Stricter},
    {"UnknownCriticalExtensionOnLeaf", {"leaf_crit", "ca", "root"}, false, false, 5012, "leaf_crit",
     "Unsupported critical extension", Oracle::Agrees},
    {"UnknownNonCriticalExtensionOnLeaf", {"leaf_noncrit", "ca", "root"}, false, false, 0, "", "", Oracle::Agrees},
    {"Md5SignedIntermediate", {"leaf_md5", "ca_md5", "root"}, false, false, 5026, "ca_md5",
     "Signature algorithm md5WithRSAEncryption is not accepted", Oracle::Agrees},
    // Policies.
    {"OtherPoliciesWithoutPolicyList", {"leaf_q", "ca_p", "root"}, false, false, 0, "", "", Oracle::Agrees},
    {"ListedPolicyPasses", {"leaf_p", "ca_p", "root"}, true, false, 0, "", "", Oracle::Agrees},
    {"OnlyAnotherPolicyFails", {"leaf_q", "ca_p", "root"}, true, false, 5006, "leaf_q", "Policy failure",
     Oracle::Stricter},
    {"PolicyMappedFromTheListedOne", {"leaf_map_q", "ca_map", "root"}, true, false, 0, "", "", Oracle::Agrees},
    {"MappingInhibitedAbove", {"leaf_low_q", "ca_map_low", "ca_inhibit", "root"}, true, false, 5006, "leaf_low_q",
     "Policy failure", Oracle::Stricter},
    {"AnyPolicyCaIsNotTheListedPolicy", {"leaf_any_p", "ca_any", "root"}, true, false, 5006, "ca_any",
     "Policy failure", Oracle::Stricter},
    {"AnyPolicyCaWithoutPolicyList", {"leaf_any_p", "ca_any", "root"}, false, false, 0, "", "", Oracle::Agrees},
    {"ExplicitPolicyRequiredAndLeafHasNone", {"leaf_explicit_none", "ca_explicit", "root"}, false, false, 5006,
     "leaf_explicit_none", "Policy failure", Oracle::Agrees},
    {"ExplicitPolicyRequiredAndLeafHasIt", {"leaf_explicit_p", "ca_explicit", "root"}, false, false, 0, "", "",
     Oracle::Agrees},
    {"MappingFromAnyPolicy", {"leaf_mapany", "ca_mapany", "root"}, false, false, 5006, "ca_mapany", "Policy failure",
     Oracle::None},
};

class PathCaseTest : public VerifierTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathCaseTest, OutcomeOfThePath) {
    const PathCase& c = GetParam();
    // The last certificate of the row is the anchor, even where it is an intermediate, so a row
    // cannot end in 5002 for want of trust and its code speaks for the rule under test.
    fill_store("TrustedCertificates", {cert(c.chain.back())});
    InfoAttrList options = at_now();
    // Without this option the policies of the path are not held against a list: leaf_q under ca_p
    // passes in one row and gives 5006 in the row that sets it.
    if (c.with_policy_p) options.push_back({"policyList", policy_list({kPolicyP})});
    if (c.path_length_off) options.push_back({"checkPathLength", boolean(false)});
    auto v = verifier();
    auto s = status();
    const std::uint32_t rc = v->verify_chain(chain(c.chain), options, s.get());
    EXPECT_EQ(rc, c.code) << VeskGetErrorDesc();
    // 99 is no code of the table, so a get_status that left its output alone would show up even in
    // the rows that expect 0.
    std::uint32_t code = 99;
    EXPECT_EQ(s->get_status(&code), 0u);
    EXPECT_EQ(code, c.code);
    // The empty name must not reach serial_of, which would try to read a file called ".der".
    EXPECT_EQ(status_serial(s.get()), *c.failing ? serial_of(c.failing) : "");
    EXPECT_EQ(status_text(s.get()), c.status_text);
    // The verifier has to remember the failure under the certificate that the status names, with
    // the same code that verify_chain returned.
    if (*c.failing) {
        int found = 0;
        std::uint32_t stored = 0;
        EXPECT_EQ(v->get_certificate_result(cert(c.failing).get(), &found, &stored), 0u);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(stored, c.code);
    }
    if (c.oracle != Oracle::None) {
        const bool ours = rc == 0;
        // An empty second argument makes openssl_accepts fall back to anyPolicy; with the policy
        // list set, both sides are asked for 1.2.3.1.
        const bool theirs = openssl_accepts(c.chain, c.with_policy_p ? "-policy 1.2.3.1" : "");
        if (c.oracle == Oracle::Agrees) {
            EXPECT_EQ(ours, theirs) << "openssl verify disagrees";
        } else {
            // Checks both halves, so the row also fails if openssl begins to refuse the chain, at
            // which point it belongs under Agrees.
            EXPECT_TRUE(theirs && !ours) << "expected openssl to accept what the verifier refuses";
        }
    }
}

// The row's name becomes part of the test's name. GoogleTest takes letters, digits and underscores
// there and wants no duplicates, which is why the names in the table are single words.
INSTANTIATE_TEST_SUITE_P(Paths, PathCaseTest, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

TEST_F(VerifierTest, UntrustedTopFailsWith5002AndIsRemembered) {
    auto v = verifier();
    auto s = status();
    EXPECT_EQ(v->verify_chain(chain({"leaf", "ca", "root"}), at_now(), s.get()), 5002u);
    EXPECT_EQ(status_text(s.get()), "Root certificate not trusted");
    // The trust check concerns the top certificate, so the root is named although the leaf was the
    // one to be verified.
    EXPECT_EQ(status_serial(s.get()), serial_of("root"));
    int found = 0;
    std::uint32_t code = 0;
    EXPECT_EQ(v->get_certificate_result(cert("root").get(), &found, &code), 0u);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(code, 5002u);
    // The walk ended at the root, so the leaf has no result. found still holds 1 from the call
    // before, which means that the 0 expected here must have been written by this call.
    EXPECT_EQ(v->get_certificate_result(cert("leaf").get(), &found, &code), 0u);
    EXPECT_EQ(found, 0);
}

// The names of issuer and subject are matched before any certificate is judged. A mismatch is an
// error of the call, told through the error description, and not a verdict on a certificate, so
// the status keeps neither text nor certificate.
TEST_F(VerifierTest, BrokenNameChainIs502WithTheStatusUntouched) {
    fill_store("TrustedCertificates", {cert("root")});
    auto s = status();
    EXPECT_EQ(verifier()->verify_chain(chain({"leaf_other", "ca", "root"}), at_now(), s.get()), 502u);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Incorrect path supplied to certificate verification"),
              std::string::npos);
    EXPECT_EQ(status_text(s.get()), "");
    EXPECT_EQ(status_serial(s.get()), "");
}

// With no certificate there is nothing to name or to link; the call is refused with a code of its
// own, apart from the 502 of a chain that does not fit together.
TEST_F(VerifierTest, EmptyChainFailsWith500) {
    auto s = status();
    EXPECT_EQ(verifier()->verify_chain({}, at_now(), s.get()), 500u);
}

TEST_F(VerifierTest, NotYetValidAtTheGivenTime) {
    fill_store("TrustedCertificates", {cert("root")});
    auto s = status();
    // Replaces at_now altogether: year 2001, month 1, day 1, which lies before the validity of the
    // root.
    InfoAttrList options = {{"time", time_value(TTime{2001, 1, 1, 0, 0, 0, 0, 0})}};
    EXPECT_EQ(verifier()->verify_chain(chain({"leaf", "ca", "root"}), options, s.get()), 5004u);
    // The walk starts at the top, so the root is the first certificate found outside its validity
    // and the ones below are not judged.
    EXPECT_EQ(status_serial(s.get()), serial_of("root"));
    EXPECT_EQ(status_text(s.get()), "Certificate has expired or is not yet valid");
}

TEST_F(VerifierTest, EarlierFailureEndsALaterChainAtOnceWithoutANewReport) {
    fill_store("TrustedCertificates", {cert("root")});
    auto v = verifier();
    auto s = status();
    EXPECT_EQ(v->verify_chain(chain({"leaf_forged", "ca", "root"}), at_now(), s.get()), 5026u);
    // Plants a known error description. If the next verification reported an error of its own,
    // this text would be replaced.
    ASSERT_EQ(VeskReportError(E_DATA_ERROR, "marker"), E_DATA_ERROR);
    // Copied into a string, since the comparison has to be with the text as it was before the next
    // call.
    const std::string marker = VeskGetErrorDesc();
    // Under the right issuer the certificate would pass: the stored result decides.
    auto s2 = status();
    EXPECT_EQ(v->verify_chain(chain({"leaf_forged", "ca_forged", "root"}), at_now(), s2.get()), 5026u);
    EXPECT_EQ(VeskGetErrorDesc(), marker);
    // Although nothing new is reported, the fresh status is still filled in from the stored
    // failure.
    EXPECT_EQ(status_serial(s2.get()), serial_of("leaf_forged"));
    // The counterpart with an empty memory: the same chain passes, which proves that the 5026
    // above came from the stored result and not from the certificates.
    EXPECT_EQ(verifier()->verify_chain(chain({"leaf_forged", "ca_forged", "root"}), at_now(), status().get()), 0u)
        << VeskGetErrorDesc();
}

TEST_F(VerifierTest, SecondPassOverVerifiedCertificatesKeepsTheFirstTime) {
    fill_store("TrustedCertificates", {cert("root")});
    auto v = verifier();
    EXPECT_EQ(v->verify_chain(chain({"leaf", "ca", "root"}), at_now(), status().get()), 0u) << VeskGetErrorDesc();
    // A later time is ignored: the verifier keeps its first.
    InfoAttrList later = {{"time", time_value(TTime{2090, 1, 1, 0, 0, 0, 0, 0})}};
    // Passes because the time of the first call still holds. The fresh verifier in the next
    // statement gets the same list and answers 5004, which shows that 2090 really lies outside the
    // validity.
    EXPECT_EQ(v->verify_chain(chain({"leaf", "ca", "root"}), later, status().get()), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(verifier()->verify_chain(chain({"leaf", "ca", "root"}), later, status().get()), 5004u);
}

TEST_F(VerifierTest, TwinOfAVerifiedCaHasItsSignatureChecked) {
    fill_store("TrustedCertificates", {cert("root"), cert("fake_root")});
    auto v = verifier();
    EXPECT_EQ(v->verify_chain(chain({"ca", "root"}), at_now(), status().get()), 0u) << VeskGetErrorDesc();
    // Same issuer name and serial number as the CA, other bytes, and not
    // signed by the root.
    auto s = status();
    // A lookup by issuer name and serial number alone would find the stored success of "ca" and
    // pass the twin. The result has to be tied to the certificate's bytes as well.
    EXPECT_EQ(v->verify_chain(chain({"ca_twin", "root"}), at_now(), s.get()), 5026u);
    EXPECT_EQ(status_text(s.get()), "Signature verification error");
    int found = 0;
    std::uint32_t code = 0;
    // The twin's failure must not overwrite what was stored for the real CA: it is still found,
    // with code 0.
    EXPECT_EQ(v->get_certificate_result(cert("ca").get(), &found, &code), 0u);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(code, 0u);
}

TEST_F(VerifierTest, VerifiedCertificateUnderAnotherIssuerIsCheckedAgain) {
    fill_store("TrustedCertificates", {cert("root")});
    auto v = verifier();
    EXPECT_EQ(v->verify_chain(chain({"leaf", "ca", "root"}), at_now(), status().get()), 0u) << VeskGetErrorDesc();
    // The CA's name on another key: the leaf's signature does not hold under it.
    auto s = status();
    // A stored success holds just for the issuer it was reached under. That is unlike a stored
    // failure, which EarlierFailureEndsALaterChainAtOnceWithoutANewReport shows to be final under
    // another issuer too.
    EXPECT_EQ(v->verify_chain(chain({"leaf", "ca_forged", "root"}), at_now(), s.get()), 5026u);
    // Naming the leaf shows that ca_forged itself passed under the root and that the check failed
    // one step further down.
    EXPECT_EQ(status_serial(s.get()), serial_of("leaf"));
}

TEST_F(VerifierTest, TrustedStoreOptionNamesTheStore) {
    fill_store("OtherTrust", {cert("root")});
    auto s = status();
    // Written in lower case here and as TrustedStore in the option table: the name of an option is
    // matched without regard to case. The default store is empty, so the pass can come from
    // OtherTrust alone.
    InfoAttrList options = at_now({{"trustedstore", text("OtherTrust")}});
    EXPECT_EQ(verifier()->verify_chain(chain({"leaf", "ca", "root"}), options, s.get()), 0u) << VeskGetErrorDesc();
}

TEST_F(VerifierTest, RegistrySettingSwitchesPathLengthOff) {
    fill_store("TrustedCertificates", {cert("root")});
    const std::vector<std::string> path = {"leaf_sub_pl0", "sub_pl0", "ca_pl0", "root"};
    // The baseline before the setting exists. Without it, the 0 further down could mean that the
    // chain never broke the constraint.
    EXPECT_EQ(verifier()->verify_chain(chain(path), at_now(), status().get()), 5003u);
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "Config\\Verification", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr key(k);
    const std::string no = "No";
    // The size of 3 counts the two letters and the terminating zero.
    ASSERT_EQ(vyx::CfgSetValue(key.get(), "CheckPathLength", vyx::CfgTypeString, 0, 0, no.c_str(), 3), vyx::CfgOk);
    EXPECT_EQ(verifier()->verify_chain(chain(path), at_now(), status().get()), 0u) << VeskGetErrorDesc();
    // The option switches it on again.
    EXPECT_EQ(verifier()->verify_chain(chain(path), at_now({{"checkPathLength", boolean(true)}}), status().get()),
              5003u);
}

// An empty text marks a row in which the option is ignored and the verification goes on to an
// ordinary verdict.
struct OptionCase {
    const char* name;
    const char* option;
    IID kind;
    std::uint32_t code;
    const char* text;
};
// The first three kinds of mistake stop the call before any certificate is judged. The last one
// does not: the chain is walked and ends in 5002, because SetUp left the trusted store empty.
const OptionCase kOptionCases[] = {
    {"TimeOfAnotherKind", "time", kAnyText, 504, "Bad data for time attribute"},
    {"PolicyListOfAnotherKind", "policyList", kAnyText, 504, "Bad data for policyList attribute"},
    {"TrustedStoreOfAnotherKind", "TrustedStore", kAnyBoolean, 502, "Bad data for TrustedStore attribute"},
    {"CheckPathLengthOfAnotherKindIsIgnored", "checkPathLength", kAnyText, 5002, ""},
};

class OptionCaseTest : public VerifierTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionCaseTest, OptionOfTheWrongKind) {
    const OptionCase& c = GetParam();
    auto s = status();
    // The value is of the wrong kind and has no content written to it, so the refusal rests on the
    // kind.
    InfoAttrList options = {{c.option, any_of(c.kind)}};
    EXPECT_EQ(verifier()->verify_chain(chain({"leaf", "ca", "root"}), options, s.get()), c.code);
    // The status must stay empty when the options are refused. The 5002 row is left out, since a
    // path failure does write a status text.
    if (*c.text) {
        EXPECT_NE(std::string(VeskGetErrorDesc()).find(c.text), std::string::npos) << VeskGetErrorDesc();
        EXPECT_EQ(status_text(s.get()), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Options, OptionCaseTest, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& p) { return std::string(p.param.name); });

// From the root down, wide1 and wide2 still fit and wide3 goes past the bound, so wide4 and
// leaf_wide are not reached. The code is the 5006 of any policy failure; the word "bound" in the
// error description is what tells this case from a policy that does not match.
TEST_F(VerifierTest, ExplodingPolicyTreeFailsAtTheBound) {
    fill_store("TrustedCertificates", {cert("root")});
    auto s = status();
    const std::uint32_t rc =
        verifier()->verify_chain(chain({"leaf_wide", "wide4", "wide3", "wide2", "wide1", "root"}), at_now(), s.get());
    EXPECT_EQ(rc, 5006u);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("bound"), std::string::npos) << VeskGetErrorDesc();
    EXPECT_EQ(status_serial(s.get()), serial_of("wide3"));
    // Two CAs of the same kind stay well inside it.
    EXPECT_EQ(verifier()->verify_chain(chain({"wide2", "wide1", "root"}), at_now(), status().get()), 0u)
        << VeskGetErrorDesc();
}

TEST_F(VerifierTest, AnswersItsOwnInterfacesOnly) {
    auto v = verifier();
    void* p = nullptr;
    EXPECT_EQ(v->query_interface(ICertCertificateVerifier::iid, &p), 0u);
    // A successful query hands out a reference of its own, which has to be released before p is
    // used again. The refused query at the end gives none, so nothing is released after it.
    static_cast<IBase*>(p)->release();
    EXPECT_EQ(v->query_interface(IBase::iid, &p), 0u);
    static_cast<IBase*>(p)->release();
    EXPECT_EQ(v->query_interface(ICertVerificationStatus::iid, &p), 100u);
}

} // namespace
} // namespace vesk::x509obj_test
