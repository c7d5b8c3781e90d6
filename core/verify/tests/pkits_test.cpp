// The NIST PKITS path-validation suite (Debian's python3-cryptography-vectors,
// x509/PKITS_data) through the chain builder and the path verifier: per test,
// the trust anchor alone in the trusted store of the test's own VESK_ROOT, the
// test's CA certificates in "CertificateCache", the chain from the builder,
// then verify_chain at a time inside the suite's validity, with the
// user-initial-policy-set as "policyList" where the suite's document runs one.
//
// Each row gives the document's outcome (valid or not) and the code this
// suite answers; a row whose outcome differs from the document says why.
// Runs that need initial-explicit-policy, initial-policy-mapping-inhibit or
// initial-any-policy-inhibit have no option here and are not listed.
//
// The CRL sections (4.4, 4.14, 4.15 and the revocation tests of 4.5 and
// 4.7) run the same way and then the CRL checker over the chain, with the
// CRLs of the path's CAs (and the row's others) in "CertificateCache".
#include "core/verify/tests/pkits_suite.h"

namespace vesk::x509obj_test {
namespace {

// One run of one suite test. It is a plain aggregate, so the rows of the table fill it by
// position: a field added, removed or moved here shifts the meaning of the values in each row. The
// three text pointers and the reason point at string literals, which outlive the tests, so the
// copies that googletest makes of a row stay valid.
struct PkitsCase {
    // The section number does not identify a row by itself. A test that the document runs under
    // several policy sets has one row per set, such as 4.8.6 with {}, {1} and {2}. Together with
    // the policy list it makes the test name, so that pair has to stay unique in the table.
    const char* section;
    // Text for the failure message, read nowhere else in the test. It does not go into the test
    // name, so two rows of one section can share it.
    const char* title;
    // Handed to path_outcome as it stands, so it has to be spelled as the suite's data spells it
    // and cannot be derived from the title. Row 4.8.1 is titled "All Certificates Same Policy
    // Test1" but uses ValidCertificatePathTest1EE, the same certificate as row 4.1.1, and 4.3.6
    // drops the word "Chaining".
    const char* end_entity;
    // The CA certificates between the trust anchor and the end entity. The anchor itself is not
    // listed in any row, because it belongs in the trusted store. The list is empty where the end
    // entity hangs directly below the anchor, as in 4.8.15, 4.8.19 and 4.16.1. The chain builder
    // has to find its issuers among these, so a missing name would change the outcome that the row
    // sees.
    std::vector<std::string> cas;
    // The rows of this table name at most one policy each. The numbers also go into the test name,
    // where they tell the runs of one section apart: 4.8.13 has runs for {}, {1}, {2} and {3}.
    std::vector<int> policies;  // NIST-test-policy-N; empty: any-policy
    // This belongs to the run with this row's policy set, not to the test's title. "Valid Policy
    // Mapping Test3" (4.10.3) is true for {} and {2} but false for {1}, so a new policy run needs
    // its own answer from the document.
    bool valid;                 // the document's outcome
    // Zero means that the path was accepted; anything else is a refusal, and the number is
    // compared exactly. Similar faults can have different codes depending on where they sit: the
    // bad notBefore date expects 5013 when it is in the CA certificate (4.2.1) and 5004 when it is
    // in the end entity (4.2.2).
    std::uint32_t code;         // ours
    // Null when our outcome agrees with the document's. Non-null turns the expected outcome round,
    // so this is more than a remark: the test looks at whether the pointer is set, while the text
    // serves the reader of the table and is not printed. The rows that set it are all ones that
    // the document calls valid and that we refuse.
    const char* differs;        // why our outcome is not the document's
};

// Why an outcome differs from the document.
constexpr const char* kNoDsa = "the algorithm plug-in has no DSA";
// Used by the {1} runs of 4.8.11 and 4.8.14, whose CA certificate is anyPolicyCACert. With the
// list empty the same two chains are expected to give 0, so the difference shows up only once a
// policy is asked for. The {2} run of 4.8.14 is refused as well, but the document wants that, so
// it carries no reason.
constexpr const char* kAnyPolicyCa =
    "the acceptable-list rule compares anyPolicy like any other identifier: the anyPolicy CA fails";
// Used by the {2} runs of 4.8.18 and 4.10.12. In both tests the {1} run over the same certificates
// is expected to give 0 and the {2} run 5006, while the document calls both runs valid.
constexpr const char* kAnyPolicyEe =
    "the acceptable-list rule compares anyPolicy like any other identifier: the end entity's anyPolicy does not "
    "stand for the listed policy";

const PkitsCase kPkitsCases[] = {
    {"4.1.1", "Valid Signatures Test1", "ValidCertificatePathTest1EE", {"GoodCACert"}, {}, true, 0, nullptr},
    {"4.1.2", "Invalid CA Signature Test2", "InvalidCASignatureTest2EE", {"BadSignedCACert"}, {}, false, 5013, nullptr},
    {"4.1.3", "Invalid EE Signature Test3", "InvalidEESignatureTest3EE", {"GoodCACert"}, {}, false, 5013, nullptr},
    {"4.1.4", "Valid DSA Signatures Test4", "ValidDSASignaturesTest4EE", {"DSACACert"}, {}, true, 5013, kNoDsa},
    {"4.1.5", "Valid DSA Parameter Inheritance Test5", "ValidDSAParameterInheritanceTest5EE", {"DSACACert", "DSAParametersInheritedCACert"}, {}, true, 5013, kNoDsa},
    {"4.1.6", "Invalid DSA Signature Test6", "InvalidDSASignatureTest6EE", {"DSACACert"}, {}, false, 5013, nullptr},
    {"4.2.1", "Invalid CA notBefore Date Test1", "InvalidCAnotBeforeDateTest1EE", {"BadnotBeforeDateCACert"}, {}, false, 5013, nullptr},
    {"4.2.2", "Invalid EE notBefore Date Test2", "InvalidEEnotBeforeDateTest2EE", {"GoodCACert"}, {}, false, 5004, nullptr},
    {"4.2.3", "Valid pre2000 UTC notBefore Date Test3", "Validpre2000UTCnotBeforeDateTest3EE", {"GoodCACert"}, {}, true, 0, nullptr},
    {"4.2.4", "Valid GeneralizedTime notBefore Date Test4", "ValidGeneralizedTimenotBeforeDateTest4EE", {"GoodCACert"}, {}, true, 0, nullptr},
    {"4.2.5", "Invalid CA notAfter Date Test5", "InvalidCAnotAfterDateTest5EE", {"BadnotAfterDateCACert"}, {}, false, 5013, nullptr},
    {"4.2.6", "Invalid EE notAfter Date Test6", "InvalidEEnotAfterDateTest6EE", {"GoodCACert"}, {}, false, 5004, nullptr},
    {"4.2.7", "Invalid pre2000 UTC EE notAfter Date Test7", "Invalidpre2000UTCEEnotAfterDateTest7EE", {"GoodCACert"}, {}, false, 5004, nullptr},
    {"4.2.8", "Valid GeneralizedTime notAfter Date Test8", "ValidGeneralizedTimenotAfterDateTest8EE", {"GoodCACert"}, {}, true, 0, nullptr},
    {"4.3.1", "Invalid Name Chaining EE Test1", "InvalidNameChainingTest1EE", {"GoodCACert"}, {}, false, 5013, nullptr},
    {"4.3.2", "Invalid Name Chaining Order Test2", "InvalidNameChainingOrderTest2EE", {"NameOrderingCACert"}, {}, false, 5013, nullptr},
    {"4.3.3", "Valid Name Chaining Whitespace Test3", "ValidNameChainingWhitespaceTest3EE", {"GoodCACert"}, {}, true, 0, nullptr},
    {"4.3.4", "Valid Name Chaining Whitespace Test4", "ValidNameChainingWhitespaceTest4EE", {"GoodCACert"}, {}, true, 0, nullptr},
    {"4.3.5", "Valid Name Chaining Capitalization Test5", "ValidNameChainingCapitalizationTest5EE", {"GoodCACert"}, {}, true, 0, nullptr},
    {"4.3.6", "Valid Name Chaining UIDs Test6", "ValidNameUIDsTest6EE", {"UIDCACert"}, {}, true, 0, nullptr},
    {"4.3.7", "Valid RFC3280 Mandatory Attribute Types Test7", "ValidRFC3280MandatoryAttributeTypesTest7EE", {"RFC3280MandatoryAttributeTypesCACert"}, {}, true, 0, nullptr},
    {"4.3.8", "Valid RFC3280 Optional Attribute Types Test8", "ValidRFC3280OptionalAttributeTypesTest8EE", {"RFC3280OptionalAttributeTypesCACert"}, {}, true, 0, nullptr},
    {"4.3.9", "Valid UTF8String Encoded Names Test9", "ValidUTF8StringEncodedNamesTest9EE", {"UTF8StringEncodedNamesCACert"}, {}, true, 0, nullptr},
    {"4.3.10", "Valid Rollover from PrintableString to UTF8String Test10", "ValidRolloverfromPrintableStringtoUTF8StringTest10EE", {"RolloverfromPrintableStringtoUTF8StringCACert"}, {}, true, 0, nullptr},
    {"4.3.11", "Valid UTF8String Case Insensitive Match Test11", "ValidUTF8StringCaseInsensitiveMatchTest11EE", {"UTF8StringCaseInsensitiveMatchCACert"}, {}, true, 0, nullptr},
    {"4.5.1", "Valid Basic Self-Issued Old With New Test1", "ValidBasicSelfIssuedOldWithNewTest1EE", {"BasicSelfIssuedNewKeyCACert", "BasicSelfIssuedNewKeyOldWithNewCACert"}, {}, true, 0, nullptr},
    {"4.5.3", "Valid Basic Self-Issued New With Old Test3", "ValidBasicSelfIssuedNewWithOldTest3EE", {"BasicSelfIssuedOldKeyCACert", "BasicSelfIssuedOldKeyNewWithOldCACert"}, {}, true, 0, nullptr},
    {"4.5.4", "Valid Basic Self-Issued New With Old Test4", "ValidBasicSelfIssuedNewWithOldTest4EE", {"BasicSelfIssuedOldKeyCACert"}, {}, true, 0, nullptr},
    {"4.5.6", "Valid Basic Self-Issued CRL Signing Key Test6", "ValidBasicSelfIssuedCRLSigningKeyTest6EE", {"BasicSelfIssuedCRLSigningKeyCACert"}, {}, true, 0, nullptr},
    {"4.5.8", "Invalid Basic Self-Issued CRL Signing Key Test8", "InvalidBasicSelfIssuedCRLSigningKeyTest8EE", {"BasicSelfIssuedCRLSigningKeyCACert", "BasicSelfIssuedCRLSigningKeyCRLCert"}, {}, false, 5005, nullptr},
    {"4.6.1", "Invalid Missing basicConstraints Test1", "InvalidMissingbasicConstraintsTest1EE", {"MissingbasicConstraintsCACert"}, {}, false, 5005, nullptr},
    {"4.6.2", "Invalid cA False Test2", "InvalidcAFalseTest2EE", {"basicConstraintsCriticalcAFalseCACert"}, {}, false, 5005, nullptr},
    {"4.6.3", "Invalid cA False Test3", "InvalidcAFalseTest3EE", {"basicConstraintsNotCriticalcAFalseCACert"}, {}, false, 5005, nullptr},
    {"4.6.4", "Valid basicConstraints Not Critical Test4", "ValidbasicConstraintsNotCriticalTest4EE", {"basicConstraintsNotCriticalCACert"}, {}, true, 0, nullptr},
    {"4.6.5", "Invalid pathLenConstraint Test5", "InvalidpathLenConstraintTest5EE", {"pathLenConstraint0CACert", "pathLenConstraint0subCACert"}, {}, false, 5003, nullptr},
    {"4.6.6", "Invalid pathLenConstraint Test6", "InvalidpathLenConstraintTest6EE", {"pathLenConstraint0CACert", "pathLenConstraint0subCACert"}, {}, false, 5003, nullptr},
    {"4.6.7", "Valid pathLenConstraint Test7", "ValidpathLenConstraintTest7EE", {"pathLenConstraint0CACert"}, {}, true, 0, nullptr},
    {"4.6.8", "Valid pathLenConstraint Test8", "ValidpathLenConstraintTest8EE", {"pathLenConstraint0CACert"}, {}, true, 0, nullptr},
    {"4.6.9", "Invalid pathLenConstraint Test9", "InvalidpathLenConstraintTest9EE", {"pathLenConstraint6CACert", "pathLenConstraint6subCA0Cert", "pathLenConstraint6subsubCA00Cert"}, {}, false, 5003, nullptr},
    {"4.6.10", "Invalid pathLenConstraint Test10", "InvalidpathLenConstraintTest10EE", {"pathLenConstraint6CACert", "pathLenConstraint6subCA0Cert", "pathLenConstraint6subsubCA00Cert"}, {}, false, 5003, nullptr},
    {"4.6.11", "Invalid pathLenConstraint Test11", "InvalidpathLenConstraintTest11EE", {"pathLenConstraint6CACert", "pathLenConstraint6subCA1Cert", "pathLenConstraint6subsubCA11Cert", "pathLenConstraint6subsubsubCA11XCert"}, {}, false, 5003, nullptr},
    {"4.6.12", "Invalid pathLenConstraint Test12", "InvalidpathLenConstraintTest12EE", {"pathLenConstraint6CACert", "pathLenConstraint6subCA1Cert", "pathLenConstraint6subsubCA11Cert", "pathLenConstraint6subsubsubCA11XCert"}, {}, false, 5003, nullptr},
    {"4.6.13", "Valid pathLenConstraint Test13", "ValidpathLenConstraintTest13EE", {"pathLenConstraint6CACert", "pathLenConstraint6subCA4Cert", "pathLenConstraint6subsubCA41Cert", "pathLenConstraint6subsubsubCA41XCert"}, {}, true, 0, nullptr},
    {"4.6.14", "Valid pathLenConstraint Test14", "ValidpathLenConstraintTest14EE", {"pathLenConstraint6CACert", "pathLenConstraint6subCA4Cert", "pathLenConstraint6subsubCA41Cert", "pathLenConstraint6subsubsubCA41XCert"}, {}, true, 0, nullptr},
    {"4.6.15", "Valid Self-Issued pathLenConstraint Test15", "ValidSelfIssuedpathLenConstraintTest15EE", {"pathLenConstraint0CACert", "pathLenConstraint0SelfIssuedCACert"}, {}, true, 0, nullptr},
    {"4.6.16", "Invalid Self-Issued pathLenConstraint Test16", "InvalidSelfIssuedpathLenConstraintTest16EE", {"pathLenConstraint0CACert", "pathLenConstraint0SelfIssuedCACert", "pathLenConstraint0subCA2Cert"}, {}, false, 5003, nullptr},
    {"4.6.17", "Valid Self-Issued pathLenConstraint Test17", "ValidSelfIssuedpathLenConstraintTest17EE", {"pathLenConstraint1CACert", "pathLenConstraint1SelfIssuedCACert", "pathLenConstraint1subCACert", "pathLenConstraint1SelfIssuedsubCACert"}, {}, true, 0, nullptr},
    {"4.7.1", "Invalid keyUsage Critical keyCertSign False Test1", "InvalidkeyUsageCriticalkeyCertSignFalseTest1EE", {"keyUsageCriticalkeyCertSignFalseCACert"}, {}, false, 5005, nullptr},
    {"4.7.2", "Invalid keyUsage Not Critical keyCertSign False Test2", "InvalidkeyUsageNotCriticalkeyCertSignFalseTest2EE", {"keyUsageNotCriticalkeyCertSignFalseCACert"}, {}, false, 5005, nullptr},
    {"4.7.3", "Valid keyUsage Not Critical Test3", "ValidkeyUsageNotCriticalTest3EE", {"keyUsageNotCriticalCACert"}, {}, true, 0, nullptr},
    {"4.8.1", "All Certificates Same Policy Test1", "ValidCertificatePathTest1EE", {"GoodCACert"}, {}, true, 0, nullptr},
    {"4.8.2", "All Certificates No Policies Test2", "AllCertificatesNoPoliciesTest2EE", {"NoPoliciesCACert"}, {}, true, 0, nullptr},
    {"4.8.3", "Different Policies Test3", "DifferentPoliciesTest3EE", {"GoodCACert", "PoliciesP2subCACert"}, {}, true, 0, nullptr},
    {"4.8.4", "Different Policies Test4", "DifferentPoliciesTest4EE", {"GoodCACert", "GoodsubCACert"}, {}, false, 5006, nullptr},
    {"4.8.5", "Different Policies Test5", "DifferentPoliciesTest5EE", {"GoodCACert", "PoliciesP2subCA2Cert"}, {}, false, 5006, nullptr},
    {"4.8.6", "Overlapping Policies Test6", "OverlappingPoliciesTest6EE", {"PoliciesP1234CACert", "PoliciesP1234subCAP123Cert", "PoliciesP1234subsubCAP123P12Cert"}, {}, true, 0, nullptr},
    {"4.8.6", "Overlapping Policies Test6", "OverlappingPoliciesTest6EE", {"PoliciesP1234CACert", "PoliciesP1234subCAP123Cert", "PoliciesP1234subsubCAP123P12Cert"}, {1}, true, 0, nullptr},
    {"4.8.6", "Overlapping Policies Test6", "OverlappingPoliciesTest6EE", {"PoliciesP1234CACert", "PoliciesP1234subCAP123Cert", "PoliciesP1234subsubCAP123P12Cert"}, {2}, false, 5006, nullptr},
    {"4.8.7", "Different Policies Test7", "DifferentPoliciesTest7EE", {"PoliciesP123CACert", "PoliciesP123subCAP12Cert", "PoliciesP123subsubCAP12P1Cert"}, {}, false, 5006, nullptr},
    {"4.8.8", "Different Policies Test8", "DifferentPoliciesTest8EE", {"PoliciesP12CACert", "PoliciesP12subCAP1Cert", "PoliciesP12subsubCAP1P2Cert"}, {}, false, 5006, nullptr},
    {"4.8.9", "Different Policies Test9", "DifferentPoliciesTest9EE", {"PoliciesP123CACert", "PoliciesP123subCAP12Cert", "PoliciesP123subsubCAP12P2Cert", "PoliciesP123subsubsubCAP12P2P1Cert"}, {}, false, 5006, nullptr},
    {"4.8.10", "All Certificates Same Policies Test10", "AllCertificatesSamePoliciesTest10EE", {"PoliciesP12CACert"}, {}, true, 0, nullptr},
    {"4.8.10", "All Certificates Same Policies Test10", "AllCertificatesSamePoliciesTest10EE", {"PoliciesP12CACert"}, {1}, true, 0, nullptr},
    {"4.8.10", "All Certificates Same Policies Test10", "AllCertificatesSamePoliciesTest10EE", {"PoliciesP12CACert"}, {2}, true, 0, nullptr},
    {"4.8.11", "All Certificates AnyPolicy Test11", "AllCertificatesanyPolicyTest11EE", {"anyPolicyCACert"}, {}, true, 0, nullptr},
    {"4.8.11", "All Certificates AnyPolicy Test11", "AllCertificatesanyPolicyTest11EE", {"anyPolicyCACert"}, {1}, true, 5006, kAnyPolicyCa},
    {"4.8.12", "Different Policies Test12", "DifferentPoliciesTest12EE", {"PoliciesP3CACert"}, {}, false, 5006, nullptr},
    {"4.8.13", "All Certificates Same Policies Test13", "AllCertificatesSamePoliciesTest13EE", {"PoliciesP123CACert"}, {}, true, 0, nullptr},
    {"4.8.13", "All Certificates Same Policies Test13", "AllCertificatesSamePoliciesTest13EE", {"PoliciesP123CACert"}, {1}, true, 0, nullptr},
    {"4.8.13", "All Certificates Same Policies Test13", "AllCertificatesSamePoliciesTest13EE", {"PoliciesP123CACert"}, {2}, true, 0, nullptr},
    {"4.8.13", "All Certificates Same Policies Test13", "AllCertificatesSamePoliciesTest13EE", {"PoliciesP123CACert"}, {3}, true, 0, nullptr},
    {"4.8.14", "AnyPolicy Test14", "AnyPolicyTest14EE", {"anyPolicyCACert"}, {}, true, 0, nullptr},
    {"4.8.14", "AnyPolicy Test14", "AnyPolicyTest14EE", {"anyPolicyCACert"}, {1}, true, 5006, kAnyPolicyCa},
    {"4.8.14", "AnyPolicy Test14", "AnyPolicyTest14EE", {"anyPolicyCACert"}, {2}, false, 5006, nullptr},
    {"4.8.15", "User Notice Qualifier Test15", "UserNoticeQualifierTest15EE", {}, {}, true, 0, nullptr},
    {"4.8.15", "User Notice Qualifier Test15", "UserNoticeQualifierTest15EE", {}, {1}, true, 0, nullptr},
    {"4.8.16", "User Notice Qualifier Test16", "UserNoticeQualifierTest16EE", {"GoodCACert"}, {}, true, 0, nullptr},
    {"4.8.16", "User Notice Qualifier Test16", "UserNoticeQualifierTest16EE", {"GoodCACert"}, {1}, true, 0, nullptr},
    {"4.8.17", "User Notice Qualifier Test17", "UserNoticeQualifierTest17EE", {"GoodCACert"}, {}, true, 0, nullptr},
    {"4.8.18", "User Notice Qualifier Test18", "UserNoticeQualifierTest18EE", {"PoliciesP12CACert"}, {}, true, 0, nullptr},
    {"4.8.18", "User Notice Qualifier Test18", "UserNoticeQualifierTest18EE", {"PoliciesP12CACert"}, {1}, true, 0, nullptr},
    {"4.8.18", "User Notice Qualifier Test18", "UserNoticeQualifierTest18EE", {"PoliciesP12CACert"}, {2}, true, 5006, kAnyPolicyEe},
    {"4.8.19", "User Notice Qualifier Test19", "UserNoticeQualifierTest19EE", {}, {}, true, 0, nullptr},
    {"4.8.19", "User Notice Qualifier Test19", "UserNoticeQualifierTest19EE", {}, {1}, true, 0, nullptr},
    {"4.8.20", "CPS Pointer Qualifier Test20", "CPSPointerQualifierTest20EE", {"GoodCACert"}, {}, true, 0, nullptr},
    {"4.9.1", "Valid RequireExplicitPolicy Test1", "ValidrequireExplicitPolicyTest1EE", {"requireExplicitPolicy10CACert", "requireExplicitPolicy10subCACert", "requireExplicitPolicy10subsubCACert", "requireExplicitPolicy10subsubsubCACert"}, {}, true, 0, nullptr},
    {"4.9.2", "Valid RequireExplicitPolicy Test2", "ValidrequireExplicitPolicyTest2EE", {"requireExplicitPolicy5CACert", "requireExplicitPolicy5subCACert", "requireExplicitPolicy5subsubCACert", "requireExplicitPolicy5subsubsubCACert"}, {}, true, 0, nullptr},
    {"4.9.3", "Invalid RequireExplicitPolicy Test3", "InvalidrequireExplicitPolicyTest3EE", {"requireExplicitPolicy4CACert", "requireExplicitPolicy4subCACert", "requireExplicitPolicy4subsubCACert", "requireExplicitPolicy4subsubsubCACert"}, {}, false, 5006, nullptr},
    {"4.9.4", "Valid RequireExplicitPolicy Test4", "ValidrequireExplicitPolicyTest4EE", {"requireExplicitPolicy0CACert", "requireExplicitPolicy0subCACert", "requireExplicitPolicy0subsubCACert", "requireExplicitPolicy0subsubsubCACert"}, {}, true, 0, nullptr},
    {"4.9.5", "Invalid RequireExplicitPolicy Test5", "InvalidrequireExplicitPolicyTest5EE", {"requireExplicitPolicy7CACert", "requireExplicitPolicy7subCARE2Cert", "requireExplicitPolicy7subsubCARE2RE4Cert", "requireExplicitPolicy7subsubsubCARE2RE4Cert"}, {}, false, 5006, nullptr},
    {"4.9.6", "Valid Self-Issued requireExplicitPolicy Test6", "ValidSelfIssuedrequireExplicitPolicyTest6EE", {"requireExplicitPolicy2CACert", "requireExplicitPolicy2SelfIssuedCACert"}, {}, true, 0, nullptr},
    {"4.9.7", "Invalid Self-Issued requireExplicitPolicy Test7", "InvalidSelfIssuedrequireExplicitPolicyTest7EE", {"requireExplicitPolicy2CACert", "requireExplicitPolicy2SelfIssuedCACert", "requireExplicitPolicy2subCACert"}, {}, false, 5006, nullptr},
    {"4.9.8", "Invalid Self-Issued requireExplicitPolicy Test8", "InvalidSelfIssuedrequireExplicitPolicyTest8EE", {"requireExplicitPolicy2CACert", "requireExplicitPolicy2SelfIssuedCACert", "requireExplicitPolicy2subCACert", "requireExplicitPolicy2SelfIssuedsubCACert"}, {}, false, 5006, nullptr},
    {"4.10.1", "Valid Policy Mapping Test1", "ValidPolicyMappingTest1EE", {"Mapping1to2CACert"}, {}, true, 0, nullptr},
    {"4.10.1", "Valid Policy Mapping Test1", "ValidPolicyMappingTest1EE", {"Mapping1to2CACert"}, {1}, true, 0, nullptr},
    {"4.10.1", "Valid Policy Mapping Test1", "ValidPolicyMappingTest1EE", {"Mapping1to2CACert"}, {2}, false, 5006, nullptr},
    {"4.10.2", "Invalid Policy Mapping Test2", "InvalidPolicyMappingTest2EE", {"Mapping1to2CACert"}, {}, false, 5006, nullptr},
    {"4.10.3", "Valid Policy Mapping Test3", "ValidPolicyMappingTest3EE", {"P12Mapping1to3CACert", "P12Mapping1to3subCACert", "P12Mapping1to3subsubCACert"}, {}, true, 0, nullptr},
    {"4.10.3", "Valid Policy Mapping Test3", "ValidPolicyMappingTest3EE", {"P12Mapping1to3CACert", "P12Mapping1to3subCACert", "P12Mapping1to3subsubCACert"}, {1}, false, 5006, nullptr},
    {"4.10.3", "Valid Policy Mapping Test3", "ValidPolicyMappingTest3EE", {"P12Mapping1to3CACert", "P12Mapping1to3subCACert", "P12Mapping1to3subsubCACert"}, {2}, true, 0, nullptr},
    {"4.10.4", "Invalid Policy Mapping Test4", "InvalidPolicyMappingTest4EE", {"P12Mapping1to3CACert", "P12Mapping1to3subCACert", "P12Mapping1to3subsubCACert"}, {}, false, 5006, nullptr},
    {"4.10.5", "Valid Policy Mapping Test5", "ValidPolicyMappingTest5EE", {"P1Mapping1to234CACert", "P1Mapping1to234subCACert"}, {}, true, 0, nullptr},
    {"4.10.5", "Valid Policy Mapping Test5", "ValidPolicyMappingTest5EE", {"P1Mapping1to234CACert", "P1Mapping1to234subCACert"}, {1}, true, 0, nullptr},
    {"4.10.5", "Valid Policy Mapping Test5", "ValidPolicyMappingTest5EE", {"P1Mapping1to234CACert", "P1Mapping1to234subCACert"}, {6}, false, 5006, nullptr},
    {"4.10.6", "Valid Policy Mapping Test6", "ValidPolicyMappingTest6EE", {"P1Mapping1to234CACert", "P1Mapping1to234subCACert"}, {}, true, 0, nullptr},
    {"4.10.6", "Valid Policy Mapping Test6", "ValidPolicyMappingTest6EE", {"P1Mapping1to234CACert", "P1Mapping1to234subCACert"}, {1}, true, 0, nullptr},
    {"4.10.6", "Valid Policy Mapping Test6", "ValidPolicyMappingTest6EE", {"P1Mapping1to234CACert", "P1Mapping1to234subCACert"}, {6}, false, 5006, nullptr},
    {"4.10.7", "Invalid Mapping From anyPolicy Test7", "InvalidMappingFromanyPolicyTest7EE", {"MappingFromanyPolicyCACert"}, {}, false, 5006, nullptr},
    {"4.10.8", "Invalid Mapping To anyPolicy Test8", "InvalidMappingToanyPolicyTest8EE", {"MappingToanyPolicyCACert"}, {}, false, 5006, nullptr},
    {"4.10.9", "Valid Policy Mapping Test9", "ValidPolicyMappingTest9EE", {"PanyPolicyMapping1to2CACert"}, {}, true, 0, nullptr},
    {"4.10.10", "Invalid Policy Mapping Test10", "InvalidPolicyMappingTest10EE", {"GoodCACert", "GoodsubCAPanyPolicyMapping1to2CACert"}, {}, false, 5006, nullptr},
    {"4.10.11", "Valid Policy Mapping Test11", "ValidPolicyMappingTest11EE", {"GoodCACert", "GoodsubCAPanyPolicyMapping1to2CACert"}, {}, true, 0, nullptr},
    {"4.10.12", "Valid Policy Mapping Test12", "ValidPolicyMappingTest12EE", {"P12Mapping1to3CACert"}, {}, true, 0, nullptr},
    {"4.10.12", "Valid Policy Mapping Test12", "ValidPolicyMappingTest12EE", {"P12Mapping1to3CACert"}, {1}, true, 0, nullptr},
    {"4.10.12", "Valid Policy Mapping Test12", "ValidPolicyMappingTest12EE", {"P12Mapping1to3CACert"}, {2}, true, 5006, kAnyPolicyEe},
    {"4.10.13", "Valid Policy Mapping Test13", "ValidPolicyMappingTest13EE", {"P1anyPolicyMapping1to2CACert"}, {}, true, 0, nullptr},
    {"4.10.14", "Valid Policy Mapping Test14", "ValidPolicyMappingTest14EE", {"P1anyPolicyMapping1to2CACert"}, {}, true, 0, nullptr},
    {"4.11.1", "Invalid inhibitPolicyMapping Test1", "InvalidinhibitPolicyMappingTest1EE", {"inhibitPolicyMapping0CACert", "inhibitPolicyMapping0subCACert"}, {}, false, 5006, nullptr},
    {"4.11.2", "Valid inhibitPolicyMapping Test2", "ValidinhibitPolicyMappingTest2EE", {"inhibitPolicyMapping1P12CACert", "inhibitPolicyMapping1P12subCACert"}, {}, true, 0, nullptr},
    {"4.11.3", "Invalid inhibitPolicyMapping Test3", "InvalidinhibitPolicyMappingTest3EE", {"inhibitPolicyMapping1P12CACert", "inhibitPolicyMapping1P12subCACert", "inhibitPolicyMapping1P12subsubCACert"}, {}, false, 5006, nullptr},
    {"4.11.4", "Valid inhibitPolicyMapping Test4", "ValidinhibitPolicyMappingTest4EE", {"inhibitPolicyMapping1P12CACert", "inhibitPolicyMapping1P12subCACert", "inhibitPolicyMapping1P12subsubCACert"}, {}, true, 0, nullptr},
    {"4.11.5", "Invalid inhibitPolicyMapping Test5", "InvalidinhibitPolicyMappingTest5EE", {"inhibitPolicyMapping5CACert", "inhibitPolicyMapping5subCACert", "inhibitPolicyMapping5subsubCACert", "inhibitPolicyMapping5subsubsubCACert"}, {}, false, 5006, nullptr},
    {"4.11.6", "Invalid inhibitPolicyMapping Test6", "InvalidinhibitPolicyMappingTest6EE", {"inhibitPolicyMapping1P12CACert", "inhibitPolicyMapping1P12subCAIPM5Cert", "inhibitPolicyMapping1P12subsubCAIPM5Cert"}, {}, false, 5006, nullptr},
    {"4.11.7", "Valid SelfIssued inhibitPolicyMapping Test7", "ValidSelfIssuedinhibitPolicyMappingTest7EE", {"inhibitPolicyMapping1P1CACert", "inhibitPolicyMapping1P1SelfIssuedCACert", "inhibitPolicyMapping1P1subCACert"}, {}, true, 0, nullptr},
    {"4.11.8", "Invalid SelfIssued inhibitPolicyMapping Test8", "InvalidSelfIssuedinhibitPolicyMappingTest8EE", {"inhibitPolicyMapping1P1CACert", "inhibitPolicyMapping1P1SelfIssuedCACert", "inhibitPolicyMapping1P1subCACert", "inhibitPolicyMapping1P1subsubCACert"}, {}, false, 5006, nullptr},
    {"4.11.9", "Invalid SelfIssued inhibitPolicyMapping Test9", "InvalidSelfIssuedinhibitPolicyMappingTest9EE", {"inhibitPolicyMapping1P1CACert", "inhibitPolicyMapping1P1SelfIssuedCACert", "inhibitPolicyMapping1P1subCACert", "inhibitPolicyMapping1P1subsubCACert"}, {}, false, 5006, nullptr},
    {"4.11.10", "Invalid SelfIssued inhibitPolicyMapping Test10", "InvalidSelfIssuedinhibitPolicyMappingTest10EE", {"inhibitPolicyMapping1P1CACert", "inhibitPolicyMapping1P1SelfIssuedCACert", "inhibitPolicyMapping1P1subCACert", "inhibitPolicyMapping1P1SelfIssuedsubCACert"}, {}, false, 5006, nullptr},
    {"4.11.11", "Invalid SelfIssued inhibitPolicyMapping Test11", "InvalidSelfIssuedinhibitPolicyMappingTest11EE", {"inhibitPolicyMapping1P1CACert", "inhibitPolicyMapping1P1SelfIssuedCACert", "inhibitPolicyMapping1P1subCACert", "inhibitPolicyMapping1P1SelfIssuedsubCACert"}, {}, false, 5006, nullptr},
    {"4.12.1", "Invalid inhibitAnyPolicy Test1", "InvalidinhibitAnyPolicyTest1EE", {"inhibitAnyPolicy0CACert"}, {}, false, 5006, nullptr},
    {"4.12.2", "Valid inhibitAnyPolicy Test2", "ValidinhibitAnyPolicyTest2EE", {"inhibitAnyPolicy0CACert"}, {}, true, 0, nullptr},
    {"4.12.3", "inhibitAnyPolicy Test3", "inhibitAnyPolicyTest3EE", {"inhibitAnyPolicy1CACert", "inhibitAnyPolicy1subCA1Cert"}, {}, true, 0, nullptr},
    {"4.12.4", "Invalid inhibitAnyPolicy Test4", "InvalidinhibitAnyPolicyTest4EE", {"inhibitAnyPolicy1CACert", "inhibitAnyPolicy1subCA1Cert"}, {}, false, 5006, nullptr},
    {"4.12.5", "Invalid inhibitAnyPolicy Test5", "InvalidinhibitAnyPolicyTest5EE", {"inhibitAnyPolicy5CACert", "inhibitAnyPolicy5subCACert", "inhibitAnyPolicy5subsubCACert"}, {}, false, 5006, nullptr},
    {"4.12.6", "Invalid inhibitAnyPolicy Test6", "InvalidinhibitAnyPolicyTest6EE", {"inhibitAnyPolicy1CACert", "inhibitAnyPolicy1subCAIAP5Cert"}, {}, false, 5006, nullptr},
    {"4.12.7", "Valid SelfIssued inhibitAnyPolicy Test7", "ValidSelfIssuedinhibitAnyPolicyTest7EE", {"inhibitAnyPolicy1CACert", "inhibitAnyPolicy1SelfIssuedCACert", "inhibitAnyPolicy1subCA2Cert"}, {}, true, 0, nullptr},
    {"4.12.8", "Invalid SelfIssued inhibitAnyPolicy Test8", "InvalidSelfIssuedinhibitAnyPolicyTest8EE", {"inhibitAnyPolicy1CACert", "inhibitAnyPolicy1SelfIssuedCACert", "inhibitAnyPolicy1subCA2Cert", "inhibitAnyPolicy1subsubCA2Cert"}, {}, false, 5006, nullptr},
    {"4.12.9", "Valid SelfIssued inhibitAnyPolicy Test9", "ValidSelfIssuedinhibitAnyPolicyTest9EE", {"inhibitAnyPolicy1CACert", "inhibitAnyPolicy1SelfIssuedCACert", "inhibitAnyPolicy1subCA2Cert", "inhibitAnyPolicy1SelfIssuedsubCA2Cert"}, {}, true, 0, nullptr},
    {"4.12.10", "Invalid SelfIssued inhibitAnyPolicy Test10", "InvalidSelfIssuedinhibitAnyPolicyTest10EE", {"inhibitAnyPolicy1CACert", "inhibitAnyPolicy1SelfIssuedCACert", "inhibitAnyPolicy1subCA2Cert"}, {}, false, 5006, nullptr},
    {"4.13.1", "Valid DN nameConstraints Test1", "ValidDNnameConstraintsTest1EE", {"nameConstraintsDN1CACert"}, {}, true, 0, nullptr},
    {"4.13.2", "Invalid DN nameConstraints Test2", "InvalidDNnameConstraintsTest2EE", {"nameConstraintsDN1CACert"}, {}, false, 5007, nullptr},
    {"4.13.3", "Invalid DN nameConstraints Test3", "InvalidDNnameConstraintsTest3EE", {"nameConstraintsDN1CACert"}, {}, false, 5007, nullptr},
    {"4.13.4", "Valid DN nameConstraints Test4", "ValidDNnameConstraintsTest4EE", {"nameConstraintsDN1CACert"}, {}, true, 0, nullptr},
    {"4.13.5", "Valid DN nameConstraints Test5", "ValidDNnameConstraintsTest5EE", {"nameConstraintsDN2CACert"}, {}, true, 0, nullptr},
    {"4.13.6", "Valid DN nameConstraints Test6", "ValidDNnameConstraintsTest6EE", {"nameConstraintsDN3CACert"}, {}, true, 0, nullptr},
    {"4.13.7", "Invalid DN nameConstraints Test7", "InvalidDNnameConstraintsTest7EE", {"nameConstraintsDN3CACert"}, {}, false, 5007, nullptr},
    {"4.13.8", "Invalid DN nameConstraints Test8", "InvalidDNnameConstraintsTest8EE", {"nameConstraintsDN4CACert"}, {}, false, 5007, nullptr},
    {"4.13.9", "Invalid DN nameConstraints Test9", "InvalidDNnameConstraintsTest9EE", {"nameConstraintsDN4CACert"}, {}, false, 5007, nullptr},
    {"4.13.10", "Invalid DN nameConstraints Test10", "InvalidDNnameConstraintsTest10EE", {"nameConstraintsDN5CACert"}, {}, false, 5007, nullptr},
    {"4.13.11", "Valid DN nameConstraints Test11", "ValidDNnameConstraintsTest11EE", {"nameConstraintsDN5CACert"}, {}, true, 0, nullptr},
    {"4.13.12", "Invalid DN nameConstraints Test12", "InvalidDNnameConstraintsTest12EE", {"nameConstraintsDN1CACert", "nameConstraintsDN1subCA1Cert"}, {}, false, 5007, nullptr},
    {"4.13.13", "Invalid DN nameConstraints Test13", "InvalidDNnameConstraintsTest13EE", {"nameConstraintsDN1CACert", "nameConstraintsDN1subCA2Cert"}, {}, false, 5007, nullptr},
    {"4.13.14", "Valid DN nameConstraints Test14", "ValidDNnameConstraintsTest14EE", {"nameConstraintsDN1CACert", "nameConstraintsDN1subCA2Cert"}, {}, true, 0, nullptr},
    {"4.13.15", "Invalid DN nameConstraints Test15", "InvalidDNnameConstraintsTest15EE", {"nameConstraintsDN3CACert", "nameConstraintsDN3subCA1Cert"}, {}, false, 5007, nullptr},
    {"4.13.16", "Invalid DN nameConstraints Test16", "InvalidDNnameConstraintsTest16EE", {"nameConstraintsDN3CACert", "nameConstraintsDN3subCA1Cert"}, {}, false, 5007, nullptr},
    {"4.13.17", "Invalid DN nameConstraints Test17", "InvalidDNnameConstraintsTest17EE", {"nameConstraintsDN3CACert", "nameConstraintsDN3subCA2Cert"}, {}, false, 5007, nullptr},
    {"4.13.18", "Valid DN nameConstraints Test18", "ValidDNnameConstraintsTest18EE", {"nameConstraintsDN3CACert", "nameConstraintsDN3subCA2Cert"}, {}, true, 0, nullptr},
    {"4.13.19", "Valid DN nameConstraints Test19", "ValidDNnameConstraintsTest19EE", {"nameConstraintsDN1CACert", "nameConstraintsDN1SelfIssuedCACert"}, {}, true, 0, nullptr},
    {"4.13.20", "Invalid DN nameConstraints Test20", "InvalidDNnameConstraintsTest20EE", {"nameConstraintsDN1CACert"}, {}, false, 5007, nullptr},
    {"4.13.21", "Valid RFC822 nameConstraints Test21", "ValidRFC822nameConstraintsTest21EE", {"nameConstraintsRFC822CA1Cert"}, {}, true, 0, nullptr},
    {"4.13.22", "Invalid RFC822 nameConstraints Test22", "InvalidRFC822nameConstraintsTest22EE", {"nameConstraintsRFC822CA1Cert"}, {}, false, 5007, nullptr},
    {"4.13.23", "Valid RFC822 nameConstraints Test23", "ValidRFC822nameConstraintsTest23EE", {"nameConstraintsRFC822CA2Cert"}, {}, true, 0, nullptr},
    {"4.13.24", "Invalid RFC822 nameConstraints Test24", "InvalidRFC822nameConstraintsTest24EE", {"nameConstraintsRFC822CA2Cert"}, {}, false, 5007, nullptr},
    {"4.13.25", "Valid RFC822 nameConstraints Test25", "ValidRFC822nameConstraintsTest25EE", {"nameConstraintsRFC822CA3Cert"}, {}, true, 0, nullptr},
    {"4.13.26", "Invalid RFC822 nameConstraints Test26", "InvalidRFC822nameConstraintsTest26EE", {"nameConstraintsRFC822CA3Cert"}, {}, false, 5007, nullptr},
    {"4.13.27", "Valid DN and RFC822 nameConstraints Test27", "ValidDNandRFC822nameConstraintsTest27EE", {"nameConstraintsDN1CACert", "nameConstraintsDN1subCA3Cert"}, {}, true, 0, nullptr},
    {"4.13.28", "Invalid DN and RFC822 nameConstraints Test28", "InvalidDNandRFC822nameConstraintsTest28EE", {"nameConstraintsDN1CACert", "nameConstraintsDN1subCA3Cert"}, {}, false, 5007, nullptr},
    {"4.13.29", "Invalid DN and RFC822 nameConstraints Test29", "InvalidDNandRFC822nameConstraintsTest29EE", {"nameConstraintsDN1CACert", "nameConstraintsDN1subCA3Cert"}, {}, false, 5007, nullptr},
    {"4.13.30", "Valid DNS nameConstraints Test30", "ValidDNSnameConstraintsTest30EE", {"nameConstraintsDNS1CACert"}, {}, true, 0, nullptr},
    {"4.13.31", "Invalid DNS nameConstraints Test31", "InvalidDNSnameConstraintsTest31EE", {"nameConstraintsDNS1CACert"}, {}, false, 5007, nullptr},
    {"4.13.32", "Valid DNS nameConstraints Test32", "ValidDNSnameConstraintsTest32EE", {"nameConstraintsDNS2CACert"}, {}, true, 0, nullptr},
    {"4.13.33", "Invalid DNS nameConstraints Test33", "InvalidDNSnameConstraintsTest33EE", {"nameConstraintsDNS2CACert"}, {}, false, 5007, nullptr},
    {"4.13.34", "Valid URI nameConstraints Test34", "ValidURInameConstraintsTest34EE", {"nameConstraintsURI1CACert"}, {}, true, 0, nullptr},
    {"4.13.35", "Invalid URI nameConstraints Test35", "InvalidURInameConstraintsTest35EE", {"nameConstraintsURI1CACert"}, {}, false, 5007, nullptr},
    {"4.13.36", "Valid URI nameConstraints Test36", "ValidURInameConstraintsTest36EE", {"nameConstraintsURI2CACert"}, {}, true, 0, nullptr},
    {"4.13.37", "Invalid URI nameConstraints Test37", "InvalidURInameConstraintsTest37EE", {"nameConstraintsURI2CACert"}, {}, false, 5007, nullptr},
    {"4.13.38", "Invalid DNS nameConstraints Test38", "InvalidDNSnameConstraintsTest38EE", {"nameConstraintsDNS1CACert"}, {}, false, 5007, nullptr},
    {"4.16.1", "Valid Unknown Not Critical Certificate Extension Test1", "ValidUnknownNotCriticalCertificateExtensionTest1EE", {}, {}, true, 0, nullptr},
    {"4.16.2", "Invalid Unknown Critical Certificate Extension Test2", "InvalidUnknownCriticalCertificateExtensionTest2EE", {}, {}, false, 5012, nullptr},
};

// The googletest base class has to come in through PkitsFiles, so only the parameter interface is
// added here; deriving from TestWithParam as well would bring in a second Test base. The parameter
// is the row itself, unlike the CRL tests further down, which are given an index into their table.
class PkitsTest : public PkitsFiles, public ::testing::WithParamInterface<PkitsCase> {};

// Runs one row and judges the result twice: first the exact code, then whether accepting or
// refusing fits the document. For 4.8.6 with {2}, the code must be 5006, and "accepted" is false,
// which equals the document's false. For 4.1.4 the code must be 5013, and "accepted" is again
// false, which equals the negation of the document's true, because the row gives a reason.
TEST_P(PkitsTest, PathOutcome) {
    // A reference is enough, since googletest keeps the parameter alive while the test runs, and
    // it saves copying the two vectors.
    const PkitsCase& c = GetParam();
    // Made afresh in each test, so nothing that one row's run leaves in the status object can
    // reach the next row.
    Ref<ICertVerificationStatusInternal> status;
    // This has to be a fatal assertion, because the object is passed on below. If it cannot be
    // created, the test ends here instead of running the verification without it.
    ASSERT_EQ(VeskCreateCertVerificationStatusInternal(status.put()), 0);
    // path_outcome needs a chain argument, but this test does not read it afterwards: it judges a
    // row by the returned code alone, not by which certificates the path went through.
    CertificateList chain;
    // The whole run sits behind this one call, and one number comes back for it. It is stored
    // instead of being compared in place because both checks below look at it, and running the
    // path a second time could meet stores that the first run has already filled.
    const std::uint32_t rc = path_outcome(c.end_entity, c.cas, c.policies, chain, status.get());
    // The error description takes no argument, so it can only reflect state that the library
    // keeps. It is therefore fetched straight after the run, before another library call could
    // change it, and put into a string that both checks share. The explicit std::string at the
    // front is needed because two C string pointers cannot be added.
    const std::string what = std::string(c.section) + " " + c.title + ": " + VeskGetErrorDesc();
    // Comparing the number, not just success or failure, catches a path that is refused for the
    // wrong cause. If 4.6.5 answered 5005 instead of 5003, the check below would still pass, and
    // this one alone would report it. It is not fatal, so a failing row shows the result of both
    // checks.
    EXPECT_EQ(rc, c.code) << what;
    // Keeps the table honest against the document. Suppose the library began to accept 4.1.4: rc
    // would be 0, "accepted" would be true, and the expected value is !true, so this fails.
    // Changing only the row's code to 0 would satisfy the check above but not this one; the reason
    // has to become nullptr too, and then true equals true.
    EXPECT_EQ(rc == 0, c.differs ? !c.valid : c.valid) << what;
}

// Gives googletest the name of each row's test. Such names may hold only letters, digits and
// underscores, and must differ within the instantiation, otherwise googletest stops at start-up.
// Section and policy list are what make a row unique, so both go in: 4.8.6 with {2} becomes
// S4_8_6_P2, and 4.8.6 with an empty list becomes S4_8_6_.
std::string case_name(const ::testing::TestParamInfo<PkitsCase>& p) {
    // The closing underscore is added even when no policy follows. It ends the section number,
    // which helps when filtering: the pattern S4_8_1_* selects 4.8.1 alone, while S4_8_1* would
    // also select 4.8.10 to 4.8.19.
    std::string name = std::string("S") + p.param.section + "_";
    // The P before each number keeps lists apart that would otherwise read the same: {1, 2} would
    // give P1P2 and {12} would give P12. An empty list adds nothing, which is how the any-policy
    // run is recognised among the test names.
    for (int n : p.param.policies) name += "P" + std::to_string(n);
    // Runs after the name is complete and edits it in place through the reference, so the row's
    // own section text keeps its dots for the failure message. The dots come from the section
    // number, and googletest would reject a name that contains them.
    for (char& ch : name)
        if (ch == '.') ch = '_';
    // Step by step for 4.10.3 with {1}: "S4.10.3_", then "S4.10.3_P1", and finally "S4_10_3_P1".
    return name;
}

// ValuesIn takes the size from the array itself, so a row added to the table becomes a test of its
// own with no other edit. The full name of a test is then Pkits/PkitsTest.PathOutcome/S4_8_6_P2,
// for example. Without the name function the tests would be numbered by position, and inserting a
// row would rename those after it.
INSTANTIATE_TEST_SUITE_P(Pkits, PkitsTest, ::testing::ValuesIn(kPkitsCases), case_name);

// The CRLs of the row in "CertificateCache".
class PkitsCrlCacheTest : public PkitsCrlTest {};

// The order matters here: the row's CRLs are put into the store first and the outcome is judged
// afterwards, since the revocation check can use only what the store already holds. The fixture
// adds no members; it gives this way of supplying the CRLs a suite name of its own, while the row
// and the judging come from its base.
TEST_P(PkitsCrlCacheTest, RevocationOutcome) {
    // Declared outside the loop, so one opened store takes all CRLs of the row, and the reference
    // is still held while the outcome is judged at the end.
    Ref<ICertCertificateStore> cache;
    // The store is found by its name, and that name is the link between this test and the check:
    // expect_row_outcome takes no arguments, so the CRLs added here reach it through the store and
    // not through a parameter. The assertion is fatal because the pointer is used in the loop.
    ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", cache.put()), 0u);
    // A row whose list is empty skips the loop and is still judged below, then with no CRL added
    // by this test.
    for (const auto& name : crls_of(row())) {
        // The parentheses are required. The slash binds tighter than the plus, so without them the
        // directory and the bare name would be joined first, and a filesystem path has no plus
        // operator to take the extension.
        const auto path = kPkitsCrls / (name + ".crl");
        // Checked before reading, so that a wrong name in a row or an incomplete data set is
        // reported with the full path. The test has to stop here: with a CRL missing, the
        // revocation check would be answering a different question from the one in the row.
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        // The loaded CRL is a temporary that lives until the add call has returned, so the raw
        // pointer from get() is good for that call. The attribute list is left empty. A failed add
        // ends the test for the same reason as a missing file, and the error description is
        // fetched only in that case, so it is read right after the call that failed.
        ASSERT_EQ(cache->add(load_crl(read_file(path)).get(), InfoAttrList{}), 0u) << name << VeskGetErrorDesc();
    }
    // Must stay behind the loop, when the whole set of CRLs is in place. A fatal assertion inside
    // a helper leaves only the helper and not the test that called it; as this is the last
    // statement, nothing would wrongly carry on after it.
    expect_row_outcome();
}

// The parameter is a row index, and the range is half open: a table of 3 rows gives 0, 1 and 2, so
// the index stays inside the table. The type is spelled out because the literal 0 is an int and
// std::size yields a size_t, from which no common type could be deduced. Rows added to the CRL
// table are picked up through std::size.
INSTANTIATE_TEST_SUITE_P(PkitsCrl, PkitsCrlCacheTest, ::testing::Range<std::size_t>(0, std::size(kPkitsCrlCases)),
                         pkits_crl_row_name);

} // namespace
} // namespace vesk::x509obj_test
