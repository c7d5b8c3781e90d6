/*
 * Runs a row of the CRL table from file names to a verdict. A test is given an index; the row it
 * picks names an end entity and CA certificates, from which the path step fills the stores, builds
 * a chain and verifies it. Only a chain that passes goes on to the CRL checker, with the same
 * status object and the same fixed time. The last code is then compared with the row's code and
 * with the outcome the document states. The CRLs must be within the checker's reach before the
 * outcome is asked for, since nothing here loads them; a test can take their names from the row's
 * CA list.
 */
#pragma once
// The NIST PKITS suite (Debian's python3-cryptography-vectors,
// x509/PKITS_data) as the verification tests run it: the files, the path
// step (anchor trusted, CAs in "CertificateCache", the chain from the cache,
// verified) and the table of the CRL sections (4.4, 4.14, 4.15 and the
// revocation tests of 4.5 and 4.7), which the CRL checker's tests run with
// the CRLs in "CertificateCache" and from a directory.
#include <filesystem>
#include <string>
#include <vector>

#include "core/chain/chain_builder.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"
#include "core/revocation/revocation_checker.h"
#include "core/verify/tests/option_values.h"
#include "core/verify/verifier.h"

namespace vesk::x509obj_test {

inline const std::filesystem::path kPkits = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/PKITS_data/certs";

// NIST-test-policy-N: 2.16.840.1.101.3.2.1.48.N as DER contents octets.
inline Ref<ISComAny> nist_policies(const std::vector<int>& numbers) {
    // The value is a count followed by one length and the octets for each policy. Policies {1, 2}
    // are written as 2, then 10 and ten octets ending in 01, then 10 and ten octets ending in 02.
    // The count has to match the number of entries that follow.
    auto a = any_of(kAnyKeyPurposes);
    EXPECT_EQ(a->write_u32(std::uint32_t(numbers.size())), 0u);
    for (int n : numbers) {
        // The first octet joins the first two arcs, 2 * 40 + 16 = 96 = 0x60. 840 needs two octets
        // in base 128: 6 * 128 + 72 gives 0x86 (6 with the continuation bit) and 0x48. The last
        // arc is written as one octet, so N has to stay within 0 to 127.
        const std::uint8_t id[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x02, 0x01, 0x30, std::uint8_t(n)};
        EXPECT_EQ(a->write_u32(sizeof id), 0u);
        EXPECT_EQ(a->write_bytes(id, sizeof id), 0u);
    }
    return a;
}

// Base for tests that take certificates from the suite by name. It keeps no state of its own: what
// passes between the steps lies in the certificate stores and in the chain and status the caller
// hands in.
class PkitsFiles : public CertTest {
protected:
    // Takes the file's name without its extension, so "GoodCACert" reads GoodCACert.crt.
    Ref<ICertCertificate> pkits(const std::string& name) {
        const auto path = kPkits / (name + ".crt");
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The load below is therefore still tried when the file is missing, and
        // this message, which names the package to install, comes before whatever failure follows.
        EXPECT_TRUE(std::filesystem::exists(path)) << path << " (python3-cryptography-vectors)";
        return load(read_file(path));
    }
    // Inside the validity of the suite's ordinary certificates (2010 to 2030)
    // and after the end of those made to have expired.
    static InfoAttrList at() { return {{"time", time_value(TTime{2015, 6, 1, 12, 0, 0, 0, 0})}}; }
    // The anchor trusted, the CAs in "CertificateCache", the chain built from
    // the cache alone and verified: the builder's or the verifier's code.
    std::uint32_t path_outcome(const std::string& end_entity, const std::vector<std::string>& names,
                               const std::vector<int>& policies, CertificateList& chain,
                               ICertVerificationStatusInternal* status) {
        fill_store("TrustedCertificates", {pkits("TrustAnchorRootCertificate")});
        CertificateList cas;
        for (const auto& name : names) cas.push_back(pkits(name));
        fill_store("CertificateCache", cas);
        // The builder is handed the end entity alone and has to find the CAs itself, so a row's
        // list may also hold certificates that are not on the path, such as the separate CRL
        // issuer of 4.14.28.
        Ref<ICertChainBuilder> builder;
        EXPECT_EQ(VeskCreateCertChainBuilder(builder.put()), 0u);
        // at() returns a new list each time, so the cache option added here does not reach the
        // verifier, whose list is made afresh below.
        InfoAttrList build_options = at();
        build_options.push_back({"onlyCacheSearch", boolean(true)});
        std::uint32_t rc = builder->build_chain(pkits(end_entity).get(), build_options, chain);
        // When building fails the verifier is not run and the status stays as the caller passed
        // it. The caller sees one code and has to tell from its value which step it came from.
        if (rc != 0) return rc;
        InfoAttrList options = at();
        // Without policies the option is left out altogether instead of being passed as an empty
        // list. The CRL rows take this way, as they pass no policies.
        if (!policies.empty()) options.push_back({"policyList", nist_policies(policies)});
        Ref<ICertCertificateVerifier> verifier;
        EXPECT_EQ(VeskCreateCertVerifier(verifier.put()), 0u);
        return verifier->verify_chain(chain, options, status);
    }
};

// --- the CRL sections -------------------------------------------------------

inline const std::filesystem::path kPkitsCrls = kPkits.parent_path() / "crls";

// One test of the document with two expectations side by side: the verdict the document gives and
// the exact code expected here. They must fit together: with `differs` null, `code` is 0 exactly
// when `valid` is true; with `differs` set, it is the other way round. Rows are aggregates, so the
// order of the members is the order of the values in the table.
struct PkitsCrlCase {
    // Also the row's key: the directory tests look up their own outcomes by this text, and the
    // test's name is made from it, so it has to be unique in the table.
    const char* section;
    const char* title;
    // Name of a certificate file without extension, like the entries of `cas`.
    const char* end_entity;
    std::vector<std::string> cas;    // in the cache; their CRLs (name ...CRL) too where the suite has one
    std::vector<std::string> crls;   // further CRLs in the cache
    bool valid;                      // the document's outcome
    std::uint32_t code;              // ours: the path's, else the CRL checker's
    // The check only asks whether this is null; the text is there for the reader.
    const char* differs;             // why our outcome is not the document's
};

// Used by 4.4.21, where the code is 0 although the document calls the path invalid.
inline constexpr const char* kIssuerChainStep =
    "the CRL issuer's own revocation is checked by the revocation engine's issuer-chain step (next issue)";

// Among the codes, 0 means accepted, 5008 that the status could not be determined, 5010 revoked
// and 5011 on hold. `crls` lists the files whose names do not follow from a CA's name:
// TwoCRLsCACert would give TwoCRLsCACRL, so 4.4.7 has to name its good and its bad CRL itself.
// Tests address rows by position, but their names come from the section, so a row can be moved
// without renaming its test.
inline const PkitsCrlCase kPkitsCrlCases[] = {
    {"4.4.1", "Invalid Missing CRL Test1", "InvalidMissingCRLTest1EE", {"NoCRLCACert"}, {}, false, 5008, nullptr},
    {"4.4.2", "Invalid Revoked CA Test2", "InvalidRevokedCATest2EE", {"GoodCACert", "RevokedsubCACert"}, {}, false, 5010, nullptr},
    {"4.4.3", "Invalid Revoked EE Test3", "InvalidRevokedEETest3EE", {"GoodCACert"}, {}, false, 5010, nullptr},
    {"4.4.4", "Invalid Bad CRL Signature Test4", "InvalidBadCRLSignatureTest4EE", {"BadCRLSignatureCACert"}, {}, false, 5008, nullptr},
    {"4.4.5", "Invalid Bad CRL Issuer Name Test5", "InvalidBadCRLIssuerNameTest5EE", {"BadCRLIssuerNameCACert"}, {}, false, 5008, nullptr},
    {"4.4.6", "Invalid Wrong CRL Test6", "InvalidWrongCRLTest6EE", {"WrongCRLCACert"}, {}, false, 5008, nullptr},
    {"4.4.7", "Valid Two CRLs Test7", "ValidTwoCRLsTest7EE", {"TwoCRLsCACert"}, {"TwoCRLsCAGoodCRL", "TwoCRLsCABadCRL"}, true, 0, nullptr},
    {"4.4.8", "Invalid Unknown CRL Entry Extension Test8", "InvalidUnknownCRLEntryExtensionTest8EE", {"UnknownCRLEntryExtensionCACert"}, {}, false, 5010, nullptr},
    {"4.4.9", "Invalid Unknown CRL Extension Test9", "InvalidUnknownCRLExtensionTest9EE", {"UnknownCRLExtensionCACert"}, {}, false, 5008, nullptr},
    {"4.4.10", "Invalid Unknown CRL Extension Test10", "InvalidUnknownCRLExtensionTest10EE", {"UnknownCRLExtensionCACert"}, {}, false, 5008, nullptr},
    {"4.4.11", "Invalid Old CRL nextUpdate Test11", "InvalidOldCRLnextUpdateTest11EE", {"OldCRLnextUpdateCACert"}, {}, false, 5008, nullptr},
    {"4.4.12", "Invalid pre2000 CRL nextUpdate Test12", "Invalidpre2000CRLnextUpdateTest12EE", {"pre2000CRLnextUpdateCACert"}, {}, false, 5008, nullptr},
    {"4.4.13", "Valid GeneralizedTime CRL nextUpdate Test13", "ValidGeneralizedTimeCRLnextUpdateTest13EE", {"GeneralizedTimeCRLnextUpdateCACert"}, {}, true, 0, nullptr},
    {"4.4.14", "Valid Negative Serial Number Test14", "ValidNegativeSerialNumberTest14EE", {"NegativeSerialNumberCACert"}, {}, true, 0, nullptr},
    {"4.4.15", "Invalid Negative Serial Number Test15", "InvalidNegativeSerialNumberTest15EE", {"NegativeSerialNumberCACert"}, {}, false, 5010, nullptr},
    {"4.4.16", "Valid Long Serial Number Test16", "ValidLongSerialNumberTest16EE", {"LongSerialNumberCACert"}, {}, true, 0, nullptr},
    {"4.4.17", "Valid Long Serial Number Test17", "ValidLongSerialNumberTest17EE", {"LongSerialNumberCACert"}, {}, true, 0, nullptr},
    {"4.4.18", "Invalid Long Serial Number Test18", "InvalidLongSerialNumberTest18EE", {"LongSerialNumberCACert"}, {}, false, 5010, nullptr},
    {"4.4.19", "Valid Separate Certificate and CRL Keys Test19", "ValidSeparateCertificateandCRLKeysTest19EE", {"SeparateCertificateandCRLKeysCertificateSigningCACert", "SeparateCertificateandCRLKeysCRLSigningCert"}, {"SeparateCertificateandCRLKeysCRL"}, true, 0, nullptr},
    {"4.4.20", "Invalid Separate Certificate and CRL Keys Test20", "InvalidSeparateCertificateandCRLKeysTest20EE", {"SeparateCertificateandCRLKeysCertificateSigningCACert", "SeparateCertificateandCRLKeysCRLSigningCert"}, {"SeparateCertificateandCRLKeysCRL"}, false, 5010, nullptr},
    {"4.4.21", "Invalid Separate Certificate and CRL Keys Test21", "InvalidSeparateCertificateandCRLKeysTest21EE", {"SeparateCertificateandCRLKeysCA2CertificateSigningCACert", "SeparateCertificateandCRLKeysCA2CRLSigningCert"}, {"SeparateCertificateandCRLKeysCA2CRL"}, false, 0, kIssuerChainStep},
    {"4.5.2", "Invalid Basic Self-Issued Old With New Test2", "InvalidBasicSelfIssuedOldWithNewTest2EE", {"BasicSelfIssuedNewKeyCACert", "BasicSelfIssuedNewKeyOldWithNewCACert"}, {}, false, 5010, nullptr},
    {"4.5.5", "Invalid Basic Self-Issued New With Old Test5", "InvalidBasicSelfIssuedNewWithOldTest5EE", {"BasicSelfIssuedOldKeyCACert", "BasicSelfIssuedOldKeyNewWithOldCACert"}, {"BasicSelfIssuedOldKeySelfIssuedCertCRL"}, false, 5010, nullptr},
    {"4.5.7", "Invalid Basic Self-Issued CRL Signing Key Test7", "InvalidBasicSelfIssuedCRLSigningKeyTest7EE", {"BasicSelfIssuedCRLSigningKeyCACert", "BasicSelfIssuedCRLSigningKeyCRLCert"}, {"BasicSelfIssuedCRLSigningKeyCRLCertCRL"}, false, 5010, nullptr},
    {"4.7.4", "Invalid keyUsage Critical cRLSign False Test4", "InvalidkeyUsageCriticalcRLSignFalseTest4EE", {"keyUsageCriticalcRLSignFalseCACert"}, {}, false, 5008, nullptr},
    {"4.7.5", "Invalid keyUsage Not Critical cRLSign False Test5", "InvalidkeyUsageNotCriticalcRLSignFalseTest5EE", {"keyUsageNotCriticalcRLSignFalseCACert"}, {}, false, 5008, nullptr},
    {"4.14.1", "Valid distributionPoint Test1", "ValiddistributionPointTest1EE", {"distributionPoint1CACert"}, {}, true, 0, nullptr},
    {"4.14.2", "Invalid distributionPoint Test2", "InvaliddistributionPointTest2EE", {"distributionPoint1CACert"}, {}, false, 5010, nullptr},
    {"4.14.3", "Invalid distributionPoint Test3", "InvaliddistributionPointTest3EE", {"distributionPoint1CACert"}, {}, false, 5008, nullptr},
    {"4.14.4", "Valid distributionPoint Test4", "ValiddistributionPointTest4EE", {"distributionPoint1CACert"}, {}, true, 0, nullptr},
    {"4.14.5", "Valid distributionPoint Test5", "ValiddistributionPointTest5EE", {"distributionPoint2CACert"}, {}, true, 0, nullptr},
    {"4.14.6", "Invalid distributionPoint Test6", "InvaliddistributionPointTest6EE", {"distributionPoint2CACert"}, {}, false, 5010, nullptr},
    {"4.14.7", "Valid distributionPoint Test7", "ValiddistributionPointTest7EE", {"distributionPoint2CACert"}, {}, true, 0, nullptr},
    {"4.14.8", "Invalid distributionPoint Test8", "InvaliddistributionPointTest8EE", {"distributionPoint2CACert"}, {}, false, 5008, nullptr},
    {"4.14.9", "Invalid distributionPoint Test9", "InvaliddistributionPointTest9EE", {"distributionPoint2CACert"}, {}, false, 5008, nullptr},
    {"4.14.10", "Valid No issuingDistributionPoint Test10", "ValidNoissuingDistributionPointTest10EE", {"NoissuingDistributionPointCACert"}, {}, true, 0, nullptr},
    {"4.14.11", "Invalid onlyContainsUserCerts CRL Test11", "InvalidonlyContainsUserCertsTest11EE", {"onlyContainsUserCertsCACert"}, {}, false, 5008, nullptr},
    {"4.14.12", "Invalid onlyContainsCACerts CRL Test12", "InvalidonlyContainsCACertsTest12EE", {"onlyContainsCACertsCACert"}, {}, false, 5008, nullptr},
    {"4.14.13", "Valid onlyContainsCACerts CRL Test13", "ValidonlyContainsCACertsTest13EE", {"onlyContainsCACertsCACert"}, {}, true, 0, nullptr},
    {"4.14.14", "Invalid onlyContainsAttributeCerts Test14", "InvalidonlyContainsAttributeCertsTest14EE", {"onlyContainsAttributeCertsCACert"}, {}, false, 5008, nullptr},
    {"4.14.15", "Invalid onlySomeReasons Test15", "InvalidonlySomeReasonsTest15EE", {"onlySomeReasonsCA1Cert"}, {"onlySomeReasonsCA1compromiseCRL", "onlySomeReasonsCA1otherreasonsCRL"}, false, 5010, nullptr},
    {"4.14.16", "Invalid onlySomeReasons Test16", "InvalidonlySomeReasonsTest16EE", {"onlySomeReasonsCA1Cert"}, {"onlySomeReasonsCA1compromiseCRL", "onlySomeReasonsCA1otherreasonsCRL"}, false, 5011, nullptr},
    {"4.14.17", "Invalid onlySomeReasons Test17", "InvalidonlySomeReasonsTest17EE", {"onlySomeReasonsCA2Cert"}, {"onlySomeReasonsCA2CRL1", "onlySomeReasonsCA2CRL2"}, false, 5008, nullptr},
    {"4.14.18", "Valid onlySomeReasons Test18", "ValidonlySomeReasonsTest18EE", {"onlySomeReasonsCA3Cert"}, {"onlySomeReasonsCA3compromiseCRL", "onlySomeReasonsCA3otherreasonsCRL"}, true, 0, nullptr},
    {"4.14.19", "Valid onlySomeReasons Test19", "ValidonlySomeReasonsTest19EE", {"onlySomeReasonsCA4Cert"}, {"onlySomeReasonsCA4compromiseCRL", "onlySomeReasonsCA4otherreasonsCRL"}, true, 0, nullptr},
    {"4.14.20", "Invalid onlySomeReasons Test20", "InvalidonlySomeReasonsTest20EE", {"onlySomeReasonsCA4Cert"}, {"onlySomeReasonsCA4compromiseCRL", "onlySomeReasonsCA4otherreasonsCRL"}, false, 5010, nullptr},
    {"4.14.21", "Invalid onlySomeReasons Test21", "InvalidonlySomeReasonsTest21EE", {"onlySomeReasonsCA4Cert"}, {"onlySomeReasonsCA4compromiseCRL", "onlySomeReasonsCA4otherreasonsCRL"}, false, 5010, nullptr},
    {"4.14.22", "Valid IDP with indirectCRL Test22", "ValidIDPwithindirectCRLTest22EE", {"indirectCRLCA1Cert"}, {}, true, 0, nullptr},
    {"4.14.23", "Invalid IDP with indirectCRL Test23", "InvalidIDPwithindirectCRLTest23EE", {"indirectCRLCA1Cert"}, {}, false, 5010, nullptr},
    {"4.14.24", "Valid IDP with indirectCRL Test24", "ValidIDPwithindirectCRLTest24EE", {"indirectCRLCA2Cert", "indirectCRLCA1Cert"}, {}, true, 0, nullptr},
    {"4.14.25", "Valid IDP with indirectCRL Test25", "ValidIDPwithindirectCRLTest25EE", {"indirectCRLCA2Cert", "indirectCRLCA1Cert"}, {}, true, 0, nullptr},
    {"4.14.26", "Invalid IDP with indirectCRL Test26", "InvalidIDPwithindirectCRLTest26EE", {"indirectCRLCA2Cert", "indirectCRLCA1Cert"}, {}, false, 5008, nullptr},
    {"4.14.27", "Invalid cRLIssuer Test27", "InvalidcRLIssuerTest27EE", {"indirectCRLCA2Cert", "GoodCACert"}, {}, false, 5008, nullptr},
    {"4.14.28", "Valid cRLIssuer Test28", "ValidcRLIssuerTest28EE", {"indirectCRLCA3Cert", "indirectCRLCA3cRLIssuerCert"}, {"indirectCRLCA3cRLIssuerCRL"}, true, 0, nullptr},
    {"4.14.29", "Valid cRLIssuer Test29", "ValidcRLIssuerTest29EE", {"indirectCRLCA3Cert", "indirectCRLCA3cRLIssuerCert"}, {"indirectCRLCA3cRLIssuerCRL"}, true, 0, nullptr},
    {"4.14.30", "Valid cRLIssuer Test30", "ValidcRLIssuerTest30EE", {"indirectCRLCA4Cert", "indirectCRLCA4cRLIssuerCert"}, {"indirectCRLCA4cRLIssuerCRL"}, true, 0, nullptr},
    {"4.14.31", "Invalid cRLIssuer Test31", "InvalidcRLIssuerTest31EE", {"indirectCRLCA6Cert", "indirectCRLCA5Cert"}, {}, false, 5010, nullptr},
    {"4.14.32", "Invalid cRLIssuer Test32", "InvalidcRLIssuerTest32EE", {"indirectCRLCA6Cert", "indirectCRLCA5Cert"}, {}, false, 5010, nullptr},
    {"4.14.33", "Valid cRLIssuer Test33", "ValidcRLIssuerTest33EE", {"indirectCRLCA6Cert", "indirectCRLCA5Cert"}, {}, true, 0, nullptr},
    {"4.14.34", "Invalid cRLIssuer Test34", "InvalidcRLIssuerTest34EE", {"indirectCRLCA5Cert"}, {}, false, 5010, nullptr},
    {"4.14.35", "Invalid cRLIssuer Test35", "InvalidcRLIssuerTest35EE", {"indirectCRLCA5Cert"}, {}, false, 5008, nullptr},
    {"4.15.1", "Invalid deltaCRLIndicator No Base Test1", "InvaliddeltaCRLIndicatorNoBaseTest1EE", {"deltaCRLIndicatorNoBaseCACert"}, {}, false, 5008, nullptr},
    {"4.15.2", "Valid delta-CRL Test2", "ValiddeltaCRLTest2EE", {"deltaCRLCA1Cert"}, {"deltaCRLCA1deltaCRL"}, true, 0, nullptr},
    {"4.15.3", "Invalid delta-CRL Test3", "InvaliddeltaCRLTest3EE", {"deltaCRLCA1Cert"}, {"deltaCRLCA1deltaCRL"}, false, 5010, nullptr},
    {"4.15.4", "Invalid delta-CRL Test4", "InvaliddeltaCRLTest4EE", {"deltaCRLCA1Cert"}, {"deltaCRLCA1deltaCRL"}, false, 5010, nullptr},
    {"4.15.5", "Valid delta-CRL Test5", "ValiddeltaCRLTest5EE", {"deltaCRLCA1Cert"}, {"deltaCRLCA1deltaCRL"}, true, 0, nullptr},
    {"4.15.6", "Invalid delta-CRL Test6", "InvaliddeltaCRLTest6EE", {"deltaCRLCA1Cert"}, {"deltaCRLCA1deltaCRL"}, false, 5010, nullptr},
    {"4.15.7", "Valid delta-CRL Test7", "ValiddeltaCRLTest7EE", {"deltaCRLCA1Cert"}, {"deltaCRLCA1deltaCRL"}, true, 0, nullptr},
    {"4.15.8", "Valid delta-CRL Test8", "ValiddeltaCRLTest8EE", {"deltaCRLCA2Cert"}, {"deltaCRLCA2deltaCRL"}, true, 0, nullptr},
    {"4.15.9", "Invalid delta-CRL Test9", "InvaliddeltaCRLTest9EE", {"deltaCRLCA2Cert"}, {"deltaCRLCA2deltaCRL"}, false, 5010, nullptr},
    {"4.15.10", "Invalid delta-CRL Test10", "InvaliddeltaCRLTest10EE", {"deltaCRLCA3Cert"}, {"deltaCRLCA3deltaCRL"}, false, 5008, nullptr},
};

// The CA certificates' own CRLs: GoodCACert's is GoodCACRL.
inline std::vector<std::string> crls_of(const PkitsCrlCase& c) {
    // The root's CRL is put in for each row, because the CA certificates the root issued need a
    // status too and no entry of `cas` stands for the root.
    std::vector<std::string> out = {"TrustAnchorRootCRL"};
    for (const auto& ca : c.cas) {
        // The length is tested first: for a shorter name size() - 4 would wrap round and compare
        // would throw. Names that do not end in "Cert" have no CRL name to derive and are passed
        // over.
        if (ca.size() < 4 || ca.compare(ca.size() - 4, 4, "Cert") != 0) continue;
        const std::string crl = ca.substr(0, ca.size() - 4) + "CRL";
        // "GoodCACert" loses its last four letters and becomes "GoodCACRL". A derived name without
        // a file is left out silently, which is what a CA without a CRL of that name needs, as in
        // 4.4.1.
        if (std::filesystem::exists(kPkitsCrls / (crl + ".crl"))) out.push_back(crl);
    }
    // The row's own names are added without looking for the file, so a misspelt one is not dropped
    // here but is left for the caller's loading to meet. Duplicates are not removed either: a CRL
    // that already follows from a CA's name should not be listed again.
    out.insert(out.end(), c.crls.begin(), c.crls.end());
    return out;
}

// A CRL-section row: the path step, then the CRL checker over the chain,
// its settings key in place; the CRLs are where the test put them.
class PkitsCrlTest : public PkitsFiles, public ::testing::WithParamInterface<std::size_t> {
protected:
    void SetUp() override {
        PkitsFiles::SetUp();
        vyx::CfgKey key = nullptr;
        // Opened with the create flag so that the key exists on a fresh configuration; no value is
        // written to it. The assertion is fatal, and a fatal failure in SetUp keeps the test body
        // from running.
        ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "Config\\Verification",
                                  vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgCloseKey(key, 0);
    }
    // The parameter is a position in the table, so it is valid only inside a running parameterised
    // test, and the range a suite is instantiated with must end at the table's size. Index 0 is
    // 4.4.1.
    static const PkitsCrlCase& row() { return kPkitsCrlCases[GetParam()]; }
    // The path's code, else the checker's, judged against the row (or
    // against `code` and `differs` where the CRLs' place changes it).
    void expect_row_outcome() { expect_row_outcome(row().code, row().differs); }
    // The assertions inside are fatal for this function only: after one fails, control returns to
    // the test body, which goes on with its next statement.
    void expect_row_outcome(std::uint32_t code, const char* differs) {
        const PkitsCrlCase& c = row();
        Ref<ICertVerificationStatusInternal> status;
        ASSERT_EQ(VeskCreateCertVerificationStatusInternal(status.put()), 0);
        CertificateList chain;
        std::uint32_t rc = path_outcome(c.end_entity, c.cas, {}, chain, status.get());
        // A path failure stays in `rc` and is compared with the row as it is, so a chain that
        // could not be built or verified is not hidden behind an answer from the checker.
        if (rc == 0) {
            Ref<ICertRevocationChecker> checker;
            ASSERT_EQ(create_crl_revocation_checker(checker.put()), 0u) << VeskGetErrorDesc();
            // The checker is given the same moment in 2015 as the path step, so rows about a CRL's
            // dates, such as 4.4.11 with its old nextUpdate, do not depend on the day the tests
            // run.
            InfoAttrList options = at();
            options.push_back({"skipCheckTrusted", boolean(true)});
            rc = checker->check_chain(chain, options, status.get());
        }
        const std::string what = std::string(c.section) + " " + c.title + ": " + VeskGetErrorDesc();
        EXPECT_EQ(rc, code) << what;
        // The second check ties the code to the document. In 4.4.21 `valid` is false and `differs`
        // is set, so acceptance is expected: rc == 0 equals !false. If a row's code is changed
        // between 0 and a failure without `differs` being changed too, this line fails even though
        // the code above matches.
        EXPECT_EQ(rc == 0, differs ? !c.valid : c.valid) << what;
    }
};

// Test names may hold only letters, digits and underscores, so the periods are replaced: "4.14.1"
// becomes "S4_14_1". The row is found through the parameter's value and not its place in the
// range, so a suite that runs only part of the table still gets the right names.
inline std::string pkits_crl_row_name(const ::testing::TestParamInfo<std::size_t>& p) {
    std::string name = std::string("S") + kPkitsCrlCases[p.param].section;
    for (char& ch : name)
        if (ch == '.') ch = '_';
    return name;
}

} // namespace vesk::x509obj_test
