// The NIST PKITS suite end to end through VeskVerifyCertificate with engine
// 1: per test the trust anchor alone in the trusted store of the test's own
// VESK_ROOT, nothing in "CertificateCache", a private slapd on 127.0.0.1
// loaded from pkits.ldif as the one configured repository (CA certificates,
// cross-certificate pairs, CRLs and delta CRLs all come from there), the CRL
// checker as shipped (no RevocationProviders key), and the time inside the
// suite's validity. No initial policy set is given: each row is the
// document's run with the default inputs.
//
// Each row gives the document's outcome and the code this system answers; a
// row whose outcome differs from the document says why. 4.4.20, 4.4.21 and
// 4.5.7 fail as the document says, but as undetermined (5008) rather than
// revoked, for the reason of kCrlSignerAsUser.
#include "core/engine/verify_certificate.h"
#include "core/runtime/base/errors.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"
#include "core/store/retrieval/tests/retrieval_test_util.h"
#include "core/verify/tests/option_values.h"
#include "core/verify/tests/pkits_ldap.h"
#include "testing/slapd.h"

namespace vesk::x509obj_test {
namespace {

using namespace pkits_ldap;
// Held as an fs::path rather than a plain string so that pkits_cert can append the directory and
// file name with the / operator. It is read only from test bodies, never while the tests are being
// registered.
const fs::path kPkits = kPkitsData;

// One test case. The rows of kRows fill it by position, so inserting, removing or swapping a field
// means changing every row with it; the two bool and number fields in the middle would convert
// into each other silently in some orders. It holds only pointers to string literals, which live
// as long as the program, so copying a row into googletest's parameter list is cheap and leaves
// nothing to free.
struct PkitsRow {
    // Used both in failure messages and, with its dots replaced, as the test's name. It must
    // therefore be unique in kRows, because googletest refuses two parameters with the same name,
    // and may hold only digits and dots, because only dots are replaced.
    const char* section;
    // Appears only in messages. It is not used to find the certificate, so it may differ from the
    // file name, as it does in 4.3.6.
    const char* title;
    // The stem of a .crt file, spelled exactly as on disk, since pkits_cert adds only the
    // directory and the extension. It can't be derived from the title: 4.3.6 is titled "Valid Name
    // Chaining UIDs Test6" but loads ValidNameUIDsTest6EE. It need not be unique either: 4.1.1 and
    // 4.8.1 both load ValidCertificatePathTest1EE.
    const char* end_entity;
    // Keep this as the document states it even where this system answers otherwise. The departure
    // is recorded in code and differs, and the test works out the expected result from the three
    // together.
    bool valid;           // the document's outcome
    // The exact value VeskVerifyCertificate must return, with 0 for an accepted certificate. The
    // same number must also come back from the status object.
    std::uint32_t code;   // ours
    // Being set or null is what counts: a set pointer reverses the accept or reject result the
    // test expects from valid. It must stay null when both sides reject and only the reason for
    // the rejection is different. The text is for readers of the table; no assertion prints it.
    const char* differs;  // why our outcome is not the document's
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// PkitsRow. Without it a row would be printed as raw bytes, here mostly pointer values that can
// change from run to run. With it the first row prints as "4.1.1 Valid Signatures Test1".
void PrintTo(const PkitsRow& r, std::ostream* os) { *os << r.section << " " << r.title; }

// Why an outcome differs from the document.
constexpr const char* kNoDsa = "the algorithm plug-in has no DSA";
// Used by 4.3.7 and 4.3.8. The trusted store holds the anchor and nothing else, so a CA below it
// can only come from the directory; when the lookup misses the CA's entry the chain can't be
// completed, and the answer is 5001 instead of 0.
constexpr const char* kEntryName =
    "the directory lookup does not reach the CA's entry, whose name holds dnQualifier, serialNumber and "
    "domainComponent attributes";
// Attached to 4.4.19 and 4.5.6, which the document accepts and which end here in 5008 because the
// CRL's signer is not found. The rejected tests with the same cause keep a null differs, since a
// rejection is what the document asks for as well.
constexpr const char* kCrlSignerAsUser =
    "the CRL's signing certificate is published only as the CA entry's userCertificate, and the CRL issuer search "
    "asks the directory for CA certificates";
// The reason for every 4.14 row that the document accepts and this system answers with 5008, from
// 4.14.1 to 4.14.33. Should retrieval come to read the entry a distribution point names, those
// rows need both a code of 0 and a null differs; changing one without the other fails the test.
constexpr const char* kDpEntry =
    "the CRL is published only at the entry its distribution point names; retrieval reads the issuer's own entry "
    "for a distribution point without a URL";
// This one works in both directions. In 4.15.4 the document rejects and the answer here is 0, the
// only row where a certificate the document refuses is accepted. In 4.15.5 the document accepts
// and the answer is 5011. In both, the result rests on the CRLs in certificateRevocationList
// alone.
constexpr const char* kNoDirectoryDelta =
    "the delta CRL is published as deltaRevocationList, which the directory provider does not read (only "
    "certificateRevocationList)";

// A row is consistent when code is 0 exactly if valid is true and differs is null, or valid is
// false and differs is set. The codes depend on where a defect sits as well as on its kind: a date
// outside the validity gives 5004 on the end entity (4.2.2, 4.2.6) but 5001 on a CA (4.2.1,
// 4.2.5). Rejections in 4.8 to 4.12 are 5006 throughout, and those in 4.13 are 5007. The array is
// built from constants, so it is ready before the registration below reads it during program
// start.
const PkitsRow kRows[] = {
    {"4.1.1", "Valid Signatures Test1", "ValidCertificatePathTest1EE", true, 0, nullptr},
    {"4.1.2", "Invalid CA Signature Test2", "InvalidCASignatureTest2EE", false, 5001, nullptr},
    {"4.1.3", "Invalid EE Signature Test3", "InvalidEESignatureTest3EE", false, 5001, nullptr},
    {"4.1.4", "Valid DSA Signatures Test4", "ValidDSASignaturesTest4EE", true, 5001, kNoDsa},
    {"4.1.5", "Valid DSA Parameter Inheritance Test5", "ValidDSAParameterInheritanceTest5EE", true, 5001, kNoDsa},
    {"4.1.6", "Invalid DSA Signature Test6", "InvalidDSASignatureTest6EE", false, 5001, nullptr},
    {"4.2.1", "Invalid CA notBefore Date Test1", "InvalidCAnotBeforeDateTest1EE", false, 5001, nullptr},
    {"4.2.2", "Invalid EE notBefore Date Test2", "InvalidEEnotBeforeDateTest2EE", false, 5004, nullptr},
    {"4.2.3", "Valid pre2000 UTC notBefore Date Test3", "Validpre2000UTCnotBeforeDateTest3EE", true, 0, nullptr},
    {"4.2.4", "Valid GeneralizedTime notBefore Date Test4", "ValidGeneralizedTimenotBeforeDateTest4EE", true, 0, nullptr},
    {"4.2.5", "Invalid CA notAfter Date Test5", "InvalidCAnotAfterDateTest5EE", false, 5001, nullptr},
    {"4.2.6", "Invalid EE notAfter Date Test6", "InvalidEEnotAfterDateTest6EE", false, 5004, nullptr},
    {"4.2.7", "Invalid pre2000 UTC EE notAfter Date Test7", "Invalidpre2000UTCEEnotAfterDateTest7EE", false, 5004, nullptr},
    {"4.2.8", "Valid GeneralizedTime notAfter Date Test8", "ValidGeneralizedTimenotAfterDateTest8EE", true, 0, nullptr},
    {"4.3.1", "Invalid Name Chaining EE Test1", "InvalidNameChainingTest1EE", false, 502, nullptr},
    {"4.3.2", "Invalid Name Chaining Order Test2", "InvalidNameChainingOrderTest2EE", false, 502, nullptr},
    {"4.3.3", "Valid Name Chaining Whitespace Test3", "ValidNameChainingWhitespaceTest3EE", true, 0, nullptr},
    {"4.3.4", "Valid Name Chaining Whitespace Test4", "ValidNameChainingWhitespaceTest4EE", true, 0, nullptr},
    {"4.3.5", "Valid Name Chaining Capitalization Test5", "ValidNameChainingCapitalizationTest5EE", true, 0, nullptr},
    {"4.3.6", "Valid Name Chaining UIDs Test6", "ValidNameUIDsTest6EE", true, 0, nullptr},
    {"4.3.7", "Valid RFC3280 Mandatory Attribute Types Test7", "ValidRFC3280MandatoryAttributeTypesTest7EE", true, 5001, kEntryName},
    {"4.3.8", "Valid RFC3280 Optional Attribute Types Test8", "ValidRFC3280OptionalAttributeTypesTest8EE", true, 5001, kEntryName},
    {"4.3.9", "Valid UTF8String Encoded Names Test9", "ValidUTF8StringEncodedNamesTest9EE", true, 0, nullptr},
    {"4.3.10", "Valid Rollover from PrintableString to UTF8String Test10", "ValidRolloverfromPrintableStringtoUTF8StringTest10EE", true, 0, nullptr},
    {"4.3.11", "Valid UTF8String Case Insensitive Match Test11", "ValidUTF8StringCaseInsensitiveMatchTest11EE", true, 0, nullptr},
    {"4.4.1", "Invalid Missing CRL Test1", "InvalidMissingCRLTest1EE", false, 5008, nullptr},
    {"4.4.2", "Invalid Revoked CA Test2", "InvalidRevokedCATest2EE", false, 5010, nullptr},
    {"4.4.3", "Invalid Revoked EE Test3", "InvalidRevokedEETest3EE", false, 5010, nullptr},
    {"4.4.4", "Invalid Bad CRL Signature Test4", "InvalidBadCRLSignatureTest4EE", false, 5008, nullptr},
    {"4.4.5", "Invalid Bad CRL Issuer Name Test5", "InvalidBadCRLIssuerNameTest5EE", false, 5008, nullptr},
    {"4.4.6", "Invalid Wrong CRL Test6", "InvalidWrongCRLTest6EE", false, 5008, nullptr},
    {"4.4.7", "Valid Two CRLs Test7", "ValidTwoCRLsTest7EE", true, 0, nullptr},
    {"4.4.8", "Invalid Unknown CRL Entry Extension Test8", "InvalidUnknownCRLEntryExtensionTest8EE", false, 5010, nullptr},
    {"4.4.9", "Invalid Unknown CRL Extension Test9", "InvalidUnknownCRLExtensionTest9EE", false, 5008, nullptr},
    {"4.4.10", "Invalid Unknown CRL Extension Test10", "InvalidUnknownCRLExtensionTest10EE", false, 5008, nullptr},
    {"4.4.11", "Invalid Old CRL nextUpdate Test11", "InvalidOldCRLnextUpdateTest11EE", false, 5008, nullptr},
    {"4.4.12", "Invalid pre2000 CRL nextUpdate Test12", "Invalidpre2000CRLnextUpdateTest12EE", false, 5008, nullptr},
    {"4.4.13", "Valid GeneralizedTime CRL nextUpdate Test13", "ValidGeneralizedTimeCRLnextUpdateTest13EE", true, 0, nullptr},
    {"4.4.14", "Valid Negative Serial Number Test14", "ValidNegativeSerialNumberTest14EE", true, 0, nullptr},
    {"4.4.15", "Invalid Negative Serial Number Test15", "InvalidNegativeSerialNumberTest15EE", false, 5010, nullptr},
    {"4.4.16", "Valid Long Serial Number Test16", "ValidLongSerialNumberTest16EE", true, 0, nullptr},
    {"4.4.17", "Valid Long Serial Number Test17", "ValidLongSerialNumberTest17EE", true, 0, nullptr},
    {"4.4.18", "Invalid Long Serial Number Test18", "InvalidLongSerialNumberTest18EE", false, 5010, nullptr},
    {"4.4.19", "Valid Separate Certificate and CRL Keys Test19", "ValidSeparateCertificateandCRLKeysTest19EE", true, 5008, kCrlSignerAsUser},
    {"4.4.20", "Invalid Separate Certificate and CRL Keys Test20", "InvalidSeparateCertificateandCRLKeysTest20EE", false, 5008, nullptr},
    {"4.4.21", "Invalid Separate Certificate and CRL Keys Test21", "InvalidSeparateCertificateandCRLKeysTest21EE", false, 5008, nullptr},
    {"4.5.1", "Valid Basic Self-Issued Old With New Test1", "ValidBasicSelfIssuedOldWithNewTest1EE", true, 0, nullptr},
    {"4.5.2", "Invalid Basic Self-Issued Old With New Test2", "InvalidBasicSelfIssuedOldWithNewTest2EE", false, 5010, nullptr},
    {"4.5.3", "Valid Basic Self-Issued New With Old Test3", "ValidBasicSelfIssuedNewWithOldTest3EE", true, 0, nullptr},
    {"4.5.4", "Valid Basic Self-Issued New With Old Test4", "ValidBasicSelfIssuedNewWithOldTest4EE", true, 0, nullptr},
    {"4.5.5", "Invalid Basic Self-Issued New With Old Test5", "InvalidBasicSelfIssuedNewWithOldTest5EE", false, 5010, nullptr},
    {"4.5.6", "Valid Basic Self-Issued CRL Signing Key Test6", "ValidBasicSelfIssuedCRLSigningKeyTest6EE", true, 5008, kCrlSignerAsUser},
    {"4.5.7", "Invalid Basic Self-Issued CRL Signing Key Test7", "InvalidBasicSelfIssuedCRLSigningKeyTest7EE", false, 5008, nullptr},
    {"4.5.8", "Invalid Basic Self-Issued CRL Signing Key Test8", "InvalidBasicSelfIssuedCRLSigningKeyTest8EE", false, 5001, nullptr},
    {"4.6.1", "Invalid Missing basicConstraints Test1", "InvalidMissingbasicConstraintsTest1EE", false, 5005, nullptr},
    {"4.6.2", "Invalid cA False Test2", "InvalidcAFalseTest2EE", false, 5005, nullptr},
    {"4.6.3", "Invalid cA False Test3", "InvalidcAFalseTest3EE", false, 5005, nullptr},
    {"4.6.4", "Valid basicConstraints Not Critical Test4", "ValidbasicConstraintsNotCriticalTest4EE", true, 0, nullptr},
    {"4.6.5", "Invalid pathLenConstraint Test5", "InvalidpathLenConstraintTest5EE", false, 5003, nullptr},
    {"4.6.6", "Invalid pathLenConstraint Test6", "InvalidpathLenConstraintTest6EE", false, 5003, nullptr},
    {"4.6.7", "Valid pathLenConstraint Test7", "ValidpathLenConstraintTest7EE", true, 0, nullptr},
    {"4.6.8", "Valid pathLenConstraint Test8", "ValidpathLenConstraintTest8EE", true, 0, nullptr},
    {"4.6.9", "Invalid pathLenConstraint Test9", "InvalidpathLenConstraintTest9EE", false, 5003, nullptr},
    {"4.6.10", "Invalid pathLenConstraint Test10", "InvalidpathLenConstraintTest10EE", false, 5003, nullptr},
    {"4.6.11", "Invalid pathLenConstraint Test11", "InvalidpathLenConstraintTest11EE", false, 5003, nullptr},
    {"4.6.12", "Invalid pathLenConstraint Test12", "InvalidpathLenConstraintTest12EE", false, 5003, nullptr},
    {"4.6.13", "Valid pathLenConstraint Test13", "ValidpathLenConstraintTest13EE", true, 0, nullptr},
    {"4.6.14", "Valid pathLenConstraint Test14", "ValidpathLenConstraintTest14EE", true, 0, nullptr},
    {"4.6.15", "Valid Self-Issued pathLenConstraint Test15", "ValidSelfIssuedpathLenConstraintTest15EE", true, 0, nullptr},
    {"4.6.16", "Invalid Self-Issued pathLenConstraint Test16", "InvalidSelfIssuedpathLenConstraintTest16EE", false, 5003, nullptr},
    {"4.6.17", "Valid Self-Issued pathLenConstraint Test17", "ValidSelfIssuedpathLenConstraintTest17EE", true, 0, nullptr},
    {"4.7.1", "Invalid keyUsage Critical keyCertSign False Test1", "InvalidkeyUsageCriticalkeyCertSignFalseTest1EE", false, 5005, nullptr},
    {"4.7.2", "Invalid keyUsage Not Critical keyCertSign False Test2", "InvalidkeyUsageNotCriticalkeyCertSignFalseTest2EE", false, 5005, nullptr},
    {"4.7.3", "Valid keyUsage Not Critical Test3", "ValidkeyUsageNotCriticalTest3EE", true, 0, nullptr},
    {"4.7.4", "Invalid keyUsage Critical cRLSign False Test4", "InvalidkeyUsageCriticalcRLSignFalseTest4EE", false, 5008, nullptr},
    {"4.7.5", "Invalid keyUsage Not Critical cRLSign False Test5", "InvalidkeyUsageNotCriticalcRLSignFalseTest5EE", false, 5008, nullptr},
    {"4.8.1", "All Certificates Same Policy Test1", "ValidCertificatePathTest1EE", true, 0, nullptr},
    {"4.8.2", "All Certificates No Policies Test2", "AllCertificatesNoPoliciesTest2EE", true, 0, nullptr},
    {"4.8.3", "Different Policies Test3", "DifferentPoliciesTest3EE", true, 0, nullptr},
    {"4.8.4", "Different Policies Test4", "DifferentPoliciesTest4EE", false, 5006, nullptr},
    {"4.8.5", "Different Policies Test5", "DifferentPoliciesTest5EE", false, 5006, nullptr},
    {"4.8.6", "Overlapping Policies Test6", "OverlappingPoliciesTest6EE", true, 0, nullptr},
    {"4.8.7", "Different Policies Test7", "DifferentPoliciesTest7EE", false, 5006, nullptr},
    {"4.8.8", "Different Policies Test8", "DifferentPoliciesTest8EE", false, 5006, nullptr},
    {"4.8.9", "Different Policies Test9", "DifferentPoliciesTest9EE", false, 5006, nullptr},
    {"4.8.10", "All Certificates Same Policies Test10", "AllCertificatesSamePoliciesTest10EE", true, 0, nullptr},
    {"4.8.11", "All Certificates AnyPolicy Test11", "AllCertificatesanyPolicyTest11EE", true, 0, nullptr},
    {"4.8.12", "Different Policies Test12", "DifferentPoliciesTest12EE", false, 5006, nullptr},
    {"4.8.13", "All Certificates Same Policies Test13", "AllCertificatesSamePoliciesTest13EE", true, 0, nullptr},
    {"4.8.14", "AnyPolicy Test14", "AnyPolicyTest14EE", true, 0, nullptr},
    {"4.8.15", "User Notice Qualifier Test15", "UserNoticeQualifierTest15EE", true, 0, nullptr},
    {"4.8.16", "User Notice Qualifier Test16", "UserNoticeQualifierTest16EE", true, 0, nullptr},
    {"4.8.17", "User Notice Qualifier Test17", "UserNoticeQualifierTest17EE", true, 0, nullptr},
    {"4.8.18", "User Notice Qualifier Test18", "UserNoticeQualifierTest18EE", true, 0, nullptr},
    {"4.8.19", "User Notice Qualifier Test19", "UserNoticeQualifierTest19EE", true, 0, nullptr},
    {"4.8.20", "CPS Pointer Qualifier Test20", "CPSPointerQualifierTest20EE", true, 0, nullptr},
    {"4.9.1", "Valid RequireExplicitPolicy Test1", "ValidrequireExplicitPolicyTest1EE", true, 0, nullptr},
    {"4.9.2", "Valid RequireExplicitPolicy Test2", "ValidrequireExplicitPolicyTest2EE", true, 0, nullptr},
    {"4.9.3", "Invalid RequireExplicitPolicy Test3", "InvalidrequireExplicitPolicyTest3EE", false, 5006, nullptr},
    {"4.9.4", "Valid RequireExplicitPolicy Test4", "ValidrequireExplicitPolicyTest4EE", true, 0, nullptr},
    {"4.9.5", "Invalid RequireExplicitPolicy Test5", "InvalidrequireExplicitPolicyTest5EE", false, 5006, nullptr},
    {"4.9.6", "Valid Self-Issued requireExplicitPolicy Test6", "ValidSelfIssuedrequireExplicitPolicyTest6EE", true, 0, nullptr},
    {"4.9.7", "Invalid Self-Issued requireExplicitPolicy Test7", "InvalidSelfIssuedrequireExplicitPolicyTest7EE", false, 5006, nullptr},
    {"4.9.8", "Invalid Self-Issued requireExplicitPolicy Test8", "InvalidSelfIssuedrequireExplicitPolicyTest8EE", false, 5006, nullptr},
    {"4.10.1", "Valid Policy Mapping Test1", "ValidPolicyMappingTest1EE", true, 0, nullptr},
    {"4.10.2", "Invalid Policy Mapping Test2", "InvalidPolicyMappingTest2EE", false, 5006, nullptr},
    {"4.10.3", "Valid Policy Mapping Test3", "ValidPolicyMappingTest3EE", true, 0, nullptr},
    {"4.10.4", "Invalid Policy Mapping Test4", "InvalidPolicyMappingTest4EE", false, 5006, nullptr},
    {"4.10.5", "Valid Policy Mapping Test5", "ValidPolicyMappingTest5EE", true, 0, nullptr},
    {"4.10.6", "Valid Policy Mapping Test6", "ValidPolicyMappingTest6EE", true, 0, nullptr},
    {"4.10.7", "Invalid Mapping From anyPolicy Test7", "InvalidMappingFromanyPolicyTest7EE", false, 5006, nullptr},
    {"4.10.8", "Invalid Mapping To anyPolicy Test8", "InvalidMappingToanyPolicyTest8EE", false, 5006, nullptr},
    {"4.10.9", "Valid Policy Mapping Test9", "ValidPolicyMappingTest9EE", true, 0, nullptr},
    {"4.10.10", "Invalid Policy Mapping Test10", "InvalidPolicyMappingTest10EE", false, 5006, nullptr},
    {"4.10.11", "Valid Policy Mapping Test11", "ValidPolicyMappingTest11EE", true, 0, nullptr},
    {"4.10.12", "Valid Policy Mapping Test12", "ValidPolicyMappingTest12EE", true, 0, nullptr},
    {"4.10.13", "Valid Policy Mapping Test13", "ValidPolicyMappingTest13EE", true, 0, nullptr},
    {"4.10.14", "Valid Policy Mapping Test14", "ValidPolicyMappingTest14EE", true, 0, nullptr},
    {"4.11.1", "Invalid inhibitPolicyMapping Test1", "InvalidinhibitPolicyMappingTest1EE", false, 5006, nullptr},
    {"4.11.2", "Valid inhibitPolicyMapping Test2", "ValidinhibitPolicyMappingTest2EE", true, 0, nullptr},
    {"4.11.3", "Invalid inhibitPolicyMapping Test3", "InvalidinhibitPolicyMappingTest3EE", false, 5006, nullptr},
    {"4.11.4", "Valid inhibitPolicyMapping Test4", "ValidinhibitPolicyMappingTest4EE", true, 0, nullptr},
    {"4.11.5", "Invalid inhibitPolicyMapping Test5", "InvalidinhibitPolicyMappingTest5EE", false, 5006, nullptr},
    {"4.11.6", "Invalid inhibitPolicyMapping Test6", "InvalidinhibitPolicyMappingTest6EE", false, 5006, nullptr},
    {"4.11.7", "Valid SelfIssued inhibitPolicyMapping Test7", "ValidSelfIssuedinhibitPolicyMappingTest7EE", true, 0, nullptr},
    {"4.11.8", "Invalid SelfIssued inhibitPolicyMapping Test8", "InvalidSelfIssuedinhibitPolicyMappingTest8EE", false, 5006, nullptr},
    {"4.11.9", "Invalid SelfIssued inhibitPolicyMapping Test9", "InvalidSelfIssuedinhibitPolicyMappingTest9EE", false, 5006, nullptr},
    {"4.11.10", "Invalid SelfIssued inhibitPolicyMapping Test10", "InvalidSelfIssuedinhibitPolicyMappingTest10EE", false, 5006, nullptr},
    {"4.11.11", "Invalid SelfIssued inhibitPolicyMapping Test11", "InvalidSelfIssuedinhibitPolicyMappingTest11EE", false, 5006, nullptr},
    {"4.12.1", "Invalid inhibitAnyPolicy Test1", "InvalidinhibitAnyPolicyTest1EE", false, 5006, nullptr},
    {"4.12.2", "Valid inhibitAnyPolicy Test2", "ValidinhibitAnyPolicyTest2EE", true, 0, nullptr},
    {"4.12.3", "inhibitAnyPolicy Test3", "inhibitAnyPolicyTest3EE", true, 0, nullptr},
    {"4.12.4", "Invalid inhibitAnyPolicy Test4", "InvalidinhibitAnyPolicyTest4EE", false, 5006, nullptr},
    {"4.12.5", "Invalid inhibitAnyPolicy Test5", "InvalidinhibitAnyPolicyTest5EE", false, 5006, nullptr},
    {"4.12.6", "Invalid inhibitAnyPolicy Test6", "InvalidinhibitAnyPolicyTest6EE", false, 5006, nullptr},
    {"4.12.7", "Valid SelfIssued inhibitAnyPolicy Test7", "ValidSelfIssuedinhibitAnyPolicyTest7EE", true, 0, nullptr},
    {"4.12.8", "Invalid SelfIssued inhibitAnyPolicy Test8", "InvalidSelfIssuedinhibitAnyPolicyTest8EE", false, 5006, nullptr},
    {"4.12.9", "Valid SelfIssued inhibitAnyPolicy Test9", "ValidSelfIssuedinhibitAnyPolicyTest9EE", true, 0, nullptr},
    {"4.12.10", "Invalid SelfIssued inhibitAnyPolicy Test10", "InvalidSelfIssuedinhibitAnyPolicyTest10EE", false, 5006, nullptr},
    {"4.13.1", "Valid DN nameConstraints Test1", "ValidDNnameConstraintsTest1EE", true, 0, nullptr},
    {"4.13.2", "Invalid DN nameConstraints Test2", "InvalidDNnameConstraintsTest2EE", false, 5007, nullptr},
    {"4.13.3", "Invalid DN nameConstraints Test3", "InvalidDNnameConstraintsTest3EE", false, 5007, nullptr},
    {"4.13.4", "Valid DN nameConstraints Test4", "ValidDNnameConstraintsTest4EE", true, 0, nullptr},
    {"4.13.5", "Valid DN nameConstraints Test5", "ValidDNnameConstraintsTest5EE", true, 0, nullptr},
    {"4.13.6", "Valid DN nameConstraints Test6", "ValidDNnameConstraintsTest6EE", true, 0, nullptr},
    {"4.13.7", "Invalid DN nameConstraints Test7", "InvalidDNnameConstraintsTest7EE", false, 5007, nullptr},
    {"4.13.8", "Invalid DN nameConstraints Test8", "InvalidDNnameConstraintsTest8EE", false, 5007, nullptr},
    {"4.13.9", "Invalid DN nameConstraints Test9", "InvalidDNnameConstraintsTest9EE", false, 5007, nullptr},
    {"4.13.10", "Invalid DN nameConstraints Test10", "InvalidDNnameConstraintsTest10EE", false, 5007, nullptr},
    {"4.13.11", "Valid DN nameConstraints Test11", "ValidDNnameConstraintsTest11EE", true, 0, nullptr},
    {"4.13.12", "Invalid DN nameConstraints Test12", "InvalidDNnameConstraintsTest12EE", false, 5007, nullptr},
    {"4.13.13", "Invalid DN nameConstraints Test13", "InvalidDNnameConstraintsTest13EE", false, 5007, nullptr},
    {"4.13.14", "Valid DN nameConstraints Test14", "ValidDNnameConstraintsTest14EE", true, 0, nullptr},
    {"4.13.15", "Invalid DN nameConstraints Test15", "InvalidDNnameConstraintsTest15EE", false, 5007, nullptr},
    {"4.13.16", "Invalid DN nameConstraints Test16", "InvalidDNnameConstraintsTest16EE", false, 5007, nullptr},
    {"4.13.17", "Invalid DN nameConstraints Test17", "InvalidDNnameConstraintsTest17EE", false, 5007, nullptr},
    {"4.13.18", "Valid DN nameConstraints Test18", "ValidDNnameConstraintsTest18EE", true, 0, nullptr},
    {"4.13.19", "Valid DN nameConstraints Test19", "ValidDNnameConstraintsTest19EE", true, 0, nullptr},
    {"4.13.20", "Invalid DN nameConstraints Test20", "InvalidDNnameConstraintsTest20EE", false, 5007, nullptr},
    {"4.13.21", "Valid RFC822 nameConstraints Test21", "ValidRFC822nameConstraintsTest21EE", true, 0, nullptr},
    {"4.13.22", "Invalid RFC822 nameConstraints Test22", "InvalidRFC822nameConstraintsTest22EE", false, 5007, nullptr},
    {"4.13.23", "Valid RFC822 nameConstraints Test23", "ValidRFC822nameConstraintsTest23EE", true, 0, nullptr},
    {"4.13.24", "Invalid RFC822 nameConstraints Test24", "InvalidRFC822nameConstraintsTest24EE", false, 5007, nullptr},
    {"4.13.25", "Valid RFC822 nameConstraints Test25", "ValidRFC822nameConstraintsTest25EE", true, 0, nullptr},
    {"4.13.26", "Invalid RFC822 nameConstraints Test26", "InvalidRFC822nameConstraintsTest26EE", false, 5007, nullptr},
    {"4.13.27", "Valid DN and RFC822 nameConstraints Test27", "ValidDNandRFC822nameConstraintsTest27EE", true, 0, nullptr},
    {"4.13.28", "Invalid DN and RFC822 nameConstraints Test28", "InvalidDNandRFC822nameConstraintsTest28EE", false, 5007, nullptr},
    {"4.13.29", "Invalid DN and RFC822 nameConstraints Test29", "InvalidDNandRFC822nameConstraintsTest29EE", false, 5007, nullptr},
    {"4.13.30", "Valid DNS nameConstraints Test30", "ValidDNSnameConstraintsTest30EE", true, 0, nullptr},
    {"4.13.31", "Invalid DNS nameConstraints Test31", "InvalidDNSnameConstraintsTest31EE", false, 5007, nullptr},
    {"4.13.32", "Valid DNS nameConstraints Test32", "ValidDNSnameConstraintsTest32EE", true, 0, nullptr},
    {"4.13.33", "Invalid DNS nameConstraints Test33", "InvalidDNSnameConstraintsTest33EE", false, 5007, nullptr},
    {"4.13.34", "Valid URI nameConstraints Test34", "ValidURInameConstraintsTest34EE", true, 0, nullptr},
    {"4.13.35", "Invalid URI nameConstraints Test35", "InvalidURInameConstraintsTest35EE", false, 5007, nullptr},
    {"4.13.36", "Valid URI nameConstraints Test36", "ValidURInameConstraintsTest36EE", true, 0, nullptr},
    {"4.13.37", "Invalid URI nameConstraints Test37", "InvalidURInameConstraintsTest37EE", false, 5007, nullptr},
    {"4.13.38", "Invalid DNS nameConstraints Test38", "InvalidDNSnameConstraintsTest38EE", false, 5007, nullptr},
    {"4.14.1", "Valid distributionPoint Test1", "ValiddistributionPointTest1EE", true, 5008, kDpEntry},
    {"4.14.2", "Invalid distributionPoint Test2", "InvaliddistributionPointTest2EE", false, 5008, nullptr},
    {"4.14.3", "Invalid distributionPoint Test3", "InvaliddistributionPointTest3EE", false, 5008, nullptr},
    {"4.14.4", "Valid distributionPoint Test4", "ValiddistributionPointTest4EE", true, 5008, kDpEntry},
    {"4.14.5", "Valid distributionPoint Test5", "ValiddistributionPointTest5EE", true, 0, nullptr},
    {"4.14.6", "Invalid distributionPoint Test6", "InvaliddistributionPointTest6EE", false, 5010, nullptr},
    {"4.14.7", "Valid distributionPoint Test7", "ValiddistributionPointTest7EE", true, 0, nullptr},
    {"4.14.8", "Invalid distributionPoint Test8", "InvaliddistributionPointTest8EE", false, 5008, nullptr},
    {"4.14.9", "Invalid distributionPoint Test9", "InvaliddistributionPointTest9EE", false, 5008, nullptr},
    {"4.14.10", "Valid No issuingDistributionPoint Test10", "ValidNoissuingDistributionPointTest10EE", true, 5008, kDpEntry},
    {"4.14.11", "Invalid onlyContainsUserCerts CRL Test11", "InvalidonlyContainsUserCertsTest11EE", false, 5008, nullptr},
    {"4.14.12", "Invalid onlyContainsCACerts CRL Test12", "InvalidonlyContainsCACertsTest12EE", false, 5008, nullptr},
    {"4.14.13", "Valid onlyContainsCACerts CRL Test13", "ValidonlyContainsCACertsTest13EE", true, 0, nullptr},
    {"4.14.14", "Invalid onlyContainsAttributeCerts Test14", "InvalidonlyContainsAttributeCertsTest14EE", false, 5008, nullptr},
    {"4.14.15", "Invalid onlySomeReasons Test15", "InvalidonlySomeReasonsTest15EE", false, 5010, nullptr},
    {"4.14.16", "Invalid onlySomeReasons Test16", "InvalidonlySomeReasonsTest16EE", false, 5008, nullptr},
    {"4.14.17", "Invalid onlySomeReasons Test17", "InvalidonlySomeReasonsTest17EE", false, 5008, nullptr},
    {"4.14.18", "Valid onlySomeReasons Test18", "ValidonlySomeReasonsTest18EE", true, 5008, kDpEntry},
    {"4.14.19", "Valid onlySomeReasons Test19", "ValidonlySomeReasonsTest19EE", true, 5008, kDpEntry},
    {"4.14.20", "Invalid onlySomeReasons Test20", "InvalidonlySomeReasonsTest20EE", false, 5008, nullptr},
    {"4.14.21", "Invalid onlySomeReasons Test21", "InvalidonlySomeReasonsTest21EE", false, 5008, nullptr},
    {"4.14.22", "Valid IDP with indirectCRL Test22", "ValidIDPwithindirectCRLTest22EE", true, 0, nullptr},
    {"4.14.23", "Invalid IDP with indirectCRL Test23", "InvalidIDPwithindirectCRLTest23EE", false, 5010, nullptr},
    {"4.14.24", "Valid IDP with indirectCRL Test24", "ValidIDPwithindirectCRLTest24EE", true, 0, nullptr},
    {"4.14.25", "Valid IDP with indirectCRL Test25", "ValidIDPwithindirectCRLTest25EE", true, 0, nullptr},
    {"4.14.26", "Invalid IDP with indirectCRL Test26", "InvalidIDPwithindirectCRLTest26EE", false, 5008, nullptr},
    {"4.14.27", "Invalid cRLIssuer Test27", "InvalidcRLIssuerTest27EE", false, 5008, nullptr},
    {"4.14.28", "Valid cRLIssuer Test28", "ValidcRLIssuerTest28EE", true, 5008, kDpEntry},
    {"4.14.29", "Valid cRLIssuer Test29", "ValidcRLIssuerTest29EE", true, 5008, kDpEntry},
    {"4.14.30", "Valid cRLIssuer Test30", "ValidcRLIssuerTest30EE", true, 5008, kDpEntry},
    {"4.14.31", "Invalid cRLIssuer Test31", "InvalidcRLIssuerTest31EE", false, 5008, nullptr},
    {"4.14.32", "Invalid cRLIssuer Test32", "InvalidcRLIssuerTest32EE", false, 5008, nullptr},
    {"4.14.33", "Valid cRLIssuer Test33", "ValidcRLIssuerTest33EE", true, 5008, kDpEntry},
    {"4.14.34", "Invalid cRLIssuer Test34", "InvalidcRLIssuerTest34EE", false, 5008, nullptr},
    {"4.14.35", "Invalid cRLIssuer Test35", "InvalidcRLIssuerTest35EE", false, 5008, nullptr},
    {"4.15.1", "Invalid deltaCRLIndicator No Base Test1", "InvaliddeltaCRLIndicatorNoBaseTest1EE", false, 5008, nullptr},
    {"4.15.2", "Valid delta-CRL Test2", "ValiddeltaCRLTest2EE", true, 0, nullptr},
    {"4.15.3", "Invalid delta-CRL Test3", "InvaliddeltaCRLTest3EE", false, 5010, nullptr},
    {"4.15.4", "Invalid delta-CRL Test4", "InvaliddeltaCRLTest4EE", false, 0, kNoDirectoryDelta},
    {"4.15.5", "Valid delta-CRL Test5", "ValiddeltaCRLTest5EE", true, 5011, kNoDirectoryDelta},
    {"4.15.6", "Invalid delta-CRL Test6", "InvaliddeltaCRLTest6EE", false, 5011, nullptr},
    {"4.15.7", "Valid delta-CRL Test7", "ValiddeltaCRLTest7EE", true, 0, nullptr},
    {"4.15.8", "Valid delta-CRL Test8", "ValiddeltaCRLTest8EE", true, 0, nullptr},
    {"4.15.9", "Invalid delta-CRL Test9", "InvaliddeltaCRLTest9EE", false, 5010, nullptr},
    {"4.15.10", "Invalid delta-CRL Test10", "InvaliddeltaCRLTest10EE", false, 5008, nullptr},
    {"4.16.1", "Valid Unknown Not Critical Certificate Extension Test1", "ValidUnknownNotCriticalCertificateExtensionTest1EE", true, 0, nullptr},
    {"4.16.2", "Invalid Unknown Critical Certificate Extension Test2", "InvalidUnknownCriticalCertificateExtensionTest2EE", false, 5012, nullptr},
};

// The fixture takes WithParamInterface beside CertTest, not TestWithParam, because CertTest
// already brings in googletest's Test and TestWithParam would add a second copy of that base. The
// leading :: picks googletest's namespace from the global scope, whatever an enclosing namespace
// may hold under the name testing.
class PkitsVerifyTest : public CertTest, public ::testing::WithParamInterface<PkitsRow> {
protected:
    // Loads one certificate of the suite by file stem, for the trust anchor and the end entity
    // alike. It is static, so it uses no state of the fixture. A certificate that fails to load is
    // reported but does not end the test, and the caller then goes on with whatever the reference
    // holds.
    static Ref<ICertCertificate> pkits_cert(const std::string& name) {
        // Starts out empty and is filled by the loader through put(), so ownership of the new
        // object rests with this reference from the start.
        Ref<ICertCertificate> c;
        // The encoded bytes go into a named local because the loader takes the address of the
        // buffer, which has to stay valid for the length of the call. For the anchor the path ends
        // in certs/TrustAnchorRootCertificate.crt.
        Buffer b = buf(read_file(kPkits / "certs" / (name + ".crt")));
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so does
        // not compile in a function that returns a reference. The name and the error text are
        // evaluated only if the comparison fails, after the load has run, so the description
        // belongs to this call.
        EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u) << name << VeskGetErrorDesc();
        // The caller takes over the reference. The test calls get() on the returned temporary
        // inside the verify statement, which is enough: the temporary lives until that whole
        // statement ends.
        return c;
    }
};

// Runs once per row. The directory, the repository setting and the trusted store must all be in
// place before the verify call, which depends on them to build the chain and find the CRLs. Three
// things are then compared: the returned code with the row, acceptance or rejection with the
// document, and the returned code with the one in the status object.
TEST_P(PkitsVerifyTest, DocumentOutcome) {
    // A reference is enough, since googletest keeps the parameter for the whole run of the test.
    const PkitsRow& r = GetParam();
    // A named local, so the directory lasts past the verify call that queries it, and declared
    // first, so it is destroyed after the status object. Each row gets its own instance, and no
    // row depends on what an earlier one left in it.
    PkitsDirectory directory(Directory::full);
    // Fatal on purpose. Without a working directory, the rows that expect 0 would fail with a
    // misleading chain or CRL error, while rows that expect a rejection, such as 4.4.1 with 5008,
    // could pass for the wrong reason.
    ASSERT_TRUE(directory.ready()) << directory.problem();
    // Makes this directory the source for CA certificates and CRLs. The address comes from the
    // directory object, so this can only follow the readiness check.
    testing::set_repository("0", directory.repository(), "ldap");
    // Only the anchor goes in. Adding an intermediate CA here would let a chain be completed
    // without the directory, and rows such as 4.3.7 would no longer exercise the lookup they
    // describe.
    fill_store("TrustedCertificates", {pkits_cert("TrustAnchorRootCertificate")});
    // Filled by the verify call through put(). It is expected to be set for rejected certificates
    // too, not only for accepted ones.
    Ref<ICertVerificationStatus> status;
    // The time is passed as an option so that the result does not depend on the machine's clock.
    // With the current time, the rows that expect 0 would start to fail once the suite's
    // certificates or CRLs expire, and the date rows of 4.2 would lose their meaning. It is the
    // only option given; everything else runs with its defaults.
    const std::uint32_t rc = VeskVerifyCertificate(
        pkits_cert(r.end_entity).get(), {{"time", time_value(TTime{2015, 6, 1, 12, 0, 0, 0, 0})}}, status.put());
    // Built straight after the verify call, before get_status or another call could change the
    // error description, and shared by the assertions below. The first operand is turned into a
    // std::string because two character pointers can't be joined with +.
    const std::string what = std::string(r.section) + " " + r.title + ": " + VeskGetErrorDesc();
    // Compares the exact code, which tells one rejection from another: 4.4.3 has to end in 5010,
    // and a 5008 there would fail although the certificate is still refused. It is not fatal, so
    // the next check reports as well.
    EXPECT_EQ(rc, r.code) << what;
    // Checks the row against itself as well as against the result. For 4.1.4 valid is true and
    // differs is set, so a rejection is expected, and 5001 fits. For 4.15.4 valid is false and
    // differs is set, so acceptance is expected, and 0 fits. For 4.4.20 differs is null and valid
    // is false, so 5008 fits. A code updated without its differs, or the reverse, fails here.
    EXPECT_EQ(rc == 0, r.differs ? !r.valid : r.valid) << what;
    // Fatal because the lines below dereference status. It also demands a status object when
    // verification fails, so callers can ask for the reason.
    ASSERT_TRUE(status) << what;
    // Starts at 1, a value no row expects, so a get_status that succeeds without writing its
    // result is caught by the comparison with rc instead of passing as 0.
    std::uint32_t code = 1;
    // The return value says whether the query itself worked, not how the verification ended. For
    // 4.4.3 the call has to return 0 and deliver 5010 in code.
    EXPECT_EQ(status->get_status(&code), 0u);
    // Compared with rc and not with r.code: this checks that the two ways of reporting agree,
    // whatever the row expects.
    EXPECT_EQ(code, rc);
}

// ValuesIn copies the rows when the tests are registered, before any test runs. The last argument
// names each case by its section instead of its index, so adding a row does not rename the ones
// after it, and a filter such as *S4_14_* selects one chapter of the suite.
INSTANTIATE_TEST_SUITE_P(Pkits, PkitsVerifyTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<PkitsRow>& p) {
                             // Converting the prefix to std::string first makes + join text. The
                             // dots are still in the name at this point, for example S4.10.14.
                             std::string name = std::string("S") + p.param.section;
                             // Googletest accepts only letters, digits and underscores in a
                             // parameter name and stops at registration on anything else, so the
                             // dots have to go. The loop takes each character by reference to
                             // change it in place, turning S4.10.14 into S4_10_14. No section
                             // contains an underscore, so two different sections can't end up with
                             // the same name.
                             for (char& ch : name)
                                 if (ch == '.') ch = '_';
                             return name;
                         });

} // namespace
} // namespace vesk::x509obj_test
