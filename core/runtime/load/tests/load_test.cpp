// What the load leaves in place before any VeskInitialize: every extension,
// attribute, mechanism and content type of the lists is found by name and by
// identifier, the certificate travels by value, the algorithm registry is
// still empty; and the LocalDirectory key with its refusal for a process
// that may not write the machine hive.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cert/x509cert/attr_value.h"
#include "core/cert/x509cert/extension.h"
#include "core/messages/content_registry.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/load/load.h"
#include "core/runtime/os/registry_config.h"
#include "core/security/mechanism_registry.h"
#include "core/security/session_mechanism.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

struct Registered {
    const char* name;
    const char* abbreviation;
    const char* dotted;
    std::vector<std::uint8_t> oid;
};

// The 31 extensions, in registration order: name, dotted OID, contents.
const Registered kExtensions[] = {
    {"X.509-ce-reasonCode", nullptr, "2.5.29.21", {0x55, 0x1D, 0x15}},
    {"X.509-ce-authorityKeyIdentifier", nullptr, "2.5.29.35", {0x55, 0x1D, 0x23}},
    {"X.509-ce-subjectKeyIdentifier", nullptr, "2.5.29.14", {0x55, 0x1D, 0x0E}},
    {"X.509-ce-keyUsage", nullptr, "2.5.29.15", {0x55, 0x1D, 0x0F}},
    {"X.509-ce-extKeyUsage", nullptr, "2.5.29.37", {0x55, 0x1D, 0x25}},
    {"X.509-ce-privateKeyUsagePeriod", nullptr, "2.5.29.16", {0x55, 0x1D, 0x10}},
    {"X.509-ce-certificatePolicies", nullptr, "2.5.29.32", {0x55, 0x1D, 0x20}},
    {"X.509-ce-policyMappings", nullptr, "2.5.29.33", {0x55, 0x1D, 0x21}},
    {"X.509-ce-subjectAltName", nullptr, "2.5.29.17", {0x55, 0x1D, 0x11}},
    {"X.509-ce-issuerAltName", nullptr, "2.5.29.18", {0x55, 0x1D, 0x12}},
    {"X.509-ce-subjectDirectoryAttributes", nullptr, "2.5.29.9", {0x55, 0x1D, 0x09}},
    {"X.509-ce-basicConstraints", nullptr, "2.5.29.19", {0x55, 0x1D, 0x13}},
    {"X.509-ce-nameConstraints", nullptr, "2.5.29.30", {0x55, 0x1D, 0x1E}},
    {"X.509-ce-policyConstraints", nullptr, "2.5.29.36", {0x55, 0x1D, 0x24}},
    {"X.509-ce-cRLDistributionPoints", nullptr, "2.5.29.31", {0x55, 0x1D, 0x1F}},
    {"X.509-ce-freshestCRL", nullptr, "2.5.29.46", {0x55, 0x1D, 0x2E}},
    {"PKIX-pe-authorityInfoAccess", nullptr, "1.3.6.1.5.5.7.1.1", {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01}},
    {"PKIX-ocsp-nocheck", nullptr, "1.3.6.1.5.5.7.48.1.5", {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x05}},
    {"Netscape-cert-type", nullptr, "2.16.840.1.113730.1.1", {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x01}},
    {"X.509-ce-cRLNumber", nullptr, "2.5.29.20", {0x55, 0x1D, 0x14}},
    {"X.509-ce-instructionCode", nullptr, "2.5.29.23", {0x55, 0x1D, 0x17}},
    {"X.509-ce-invalidityDate", nullptr, "2.5.29.24", {0x55, 0x1D, 0x18}},
    {"X.509-ce-certificateIssuer", nullptr, "2.5.29.29", {0x55, 0x1D, 0x1D}},
    {"X.509-ce-issuingDistributionPoint", nullptr, "2.5.29.28", {0x55, 0x1D, 0x1C}},
    {"X.509-ce-deltaCRLIndicator", nullptr, "2.5.29.27", {0x55, 0x1D, 0x1B}},
    {"SEIS-ce-cardNumber", nullptr, "1.2.752.34.2.1", {0x2A, 0x85, 0x70, 0x22, 0x02, 0x01}},
    {"id-pkix-ocsp-nonce", nullptr, "1.3.6.1.5.5.7.48.1.2", {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x02}},
    {"X.509-ce-targetInformation", nullptr, "2.5.29.55", {0x55, 0x1D, 0x37}},
    {"X.509-ce-noRevAvail", nullptr, "2.5.29.56", {0x55, 0x1D, 0x38}},
    {"id-brovanta-ce-eid2-authenticationMethod", nullptr, "1.2.752.54.13.1", {0x2A, 0x85, 0x70, 0x36, 0x0D, 0x01}},
    {"id-brovanta-ce-genericAuthenticationAttributes", nullptr, "1.2.752.54.13.2", {0x2A, 0x85, 0x70, 0x36, 0x0D, 0x02}},
};

// The 37 attributes: name, abbreviation, dotted OID, contents.
const Registered kAttributes[] = {
    {"X.509-at-countryName", "C", "2.5.4.6", {0x55, 0x04, 0x06}},
    {"X.509-at-organizationName", "O", "2.5.4.10", {0x55, 0x04, 0x0A}},
    {"X.509-at-organizationalUnitName", "OU", "2.5.4.11", {0x55, 0x04, 0x0B}},
    {"X.509-at-commonName", "CN", "2.5.4.3", {0x55, 0x04, 0x03}},
    {"X.509-at-name", nullptr, "2.5.4.41", {0x55, 0x04, 0x29}},
    {"X.509-at-surname", "SN", "2.5.4.4", {0x55, 0x04, 0x04}},
    {"X.509-at-givenName", "G", "2.5.4.42", {0x55, 0x04, 0x2A}},
    {"X.509-at-initials", "I", "2.5.4.43", {0x55, 0x04, 0x2B}},
    {"X.509-at-generationQualifier", nullptr, "2.5.4.44", {0x55, 0x04, 0x2C}},
    {"X.509-at-serialNumber", nullptr, "2.5.4.5", {0x55, 0x04, 0x05}},
    {"X.509-at-localityName", "L", "2.5.4.7", {0x55, 0x04, 0x07}},
    {"X.509-at-stateOrProvinceName", "SP", "2.5.4.8", {0x55, 0x04, 0x08}},
    {"X.509-at-streetAddress", "SA", "2.5.4.9", {0x55, 0x04, 0x09}},
    {"X.509-at-title", nullptr, "2.5.4.12", {0x55, 0x04, 0x0C}},
    {"X.509-at-description", nullptr, "2.5.4.13", {0x55, 0x04, 0x0D}},
    {"X.509-at-postalCode", nullptr, "2.5.4.17", {0x55, 0x04, 0x11}},
    {"X.509-at-dmdName", nullptr, "2.5.4.54", {0x55, 0x04, 0x36}},
    {"X.509-at-dnQualifier", "dnq", "2.5.4.46", {0x55, 0x04, 0x2E}},
    {"X.509-at-uniqueIdentifier", "UI", "2.5.4.45", {0x55, 0x04, 0x2D}},
    {"X.509-at-domainComponent", "DC", "0.9.2342.19200300.100.1.25", {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19}},
    {"PKCS9-at-emailAddress", "E", "1.2.840.113549.1.9.1", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}},
    {"PKIX-pda-dateOfBirth", nullptr, "1.3.6.1.5.5.7.9.1", {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x09, 0x01}},
    {"PKIX-pda-placeOfBirth", nullptr, "1.3.6.1.5.5.7.9.2", {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x09, 0x02}},
    {"PKIX-pda-gender", nullptr, "1.3.6.1.5.5.7.9.3", {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x09, 0x03}},
    {"PKIX-pda-countryOfCitizenship", nullptr, "1.3.6.1.5.5.7.9.4", {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x09, 0x04}},
    {"PKIX-pda-countryOfResidence", nullptr, "1.3.6.1.5.5.7.9.5", {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x09, 0x05}},
    {"PKCS-9-extensionRequest", nullptr, "1.2.840.113549.1.9.14", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x0E}},
    {"Microsoft-extensionRequest", nullptr, "1.3.6.1.4.1.311.2.1.14", {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0E}},
    {"Morvik-at-validityPeriod", nullptr, "1.2.752.54.10.3", {0x2A, 0x85, 0x70, 0x36, 0x0A, 0x03}},
    {"Morvik-at-revocationRequest", nullptr, "1.2.752.54.10.4", {0x2A, 0x85, 0x70, 0x36, 0x0A, 0x04}},
    {"PKCS9-at-contentType", nullptr, "1.2.840.113549.1.9.3", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03}},
    {"PKCS9-at-messageDigest", nullptr, "1.2.840.113549.1.9.4", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04}},
    {"PKCS9-at-signingTime", nullptr, "1.2.840.113549.1.9.5", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05}},
    {"PKCS9-at-counterSignature", nullptr, "1.2.840.113549.1.9.6", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06}},
    {"PKCS9-at-challengePassword", nullptr, "1.2.840.113549.1.9.7", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x07}},
    {"PKCS9-at-unstructuredName", nullptr, "1.2.840.113549.1.9.2", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x02}},
    {"X.509-at-role", nullptr, "2.5.4.72", {0x55, 0x04, 0x48}},
};

Buffer bytes(const std::vector<std::uint8_t>& v) {
    Buffer b;
    EXPECT_EQ(b.assign(v.data(), v.size()), 0u);
    return b;
}

std::vector<std::uint8_t> to_vector(const Buffer& b) { return {b.data, b.data + b.size}; }

std::string take(char* s) {
    std::string out = s ? s : "";
    VeskStringFree(s);
    return out;
}

class LoadRegistrationsTest : public ::testing::Test {
protected:
    void SetUp() override { load_library(); }
};

TEST_F(LoadRegistrationsTest, EveryExtensionIsFoundByNameAndByOid) {
    for (const Registered& r : kExtensions) {
        SCOPED_TRACE(r.name);
        Ref<ICertExtension> by_name, by_oid;
        ASSERT_EQ(VeskCertExtensionFromName(r.name, by_name.put()), 0u) << VeskGetErrorDesc();
        Buffer oid;
        ASSERT_EQ(by_name->get_oid(oid), 0u);
        EXPECT_EQ(to_vector(oid), r.oid);
        Buffer want = bytes(r.oid);
        ASSERT_EQ(VeskCertExtensionFromOid(&want, by_oid.put()), 0u) << VeskGetErrorDesc();
        char* name = nullptr;
        ASSERT_EQ(by_oid->get_name(&name), 0u);
        EXPECT_EQ(take(name), r.name);
    }
}

TEST_F(LoadRegistrationsTest, EveryAttributeIsFoundByNameOidAndAbbreviation) {
    for (const Registered& r : kAttributes) {
        SCOPED_TRACE(r.name);
        Ref<ICertAttributeValue> by_name, by_oid, by_abbrev;
        ASSERT_EQ(VeskCertAttributeFromName(r.name, by_name.put()), 0u) << VeskGetErrorDesc();
        Buffer oid;
        ASSERT_EQ(by_name->get_oid(oid), 0u);
        EXPECT_EQ(to_vector(oid), r.oid);
        Buffer want = bytes(r.oid);
        ASSERT_EQ(VeskCertAttributeFromOid(&want, by_oid.put()), 0u) << VeskGetErrorDesc();
        char* name = nullptr;
        ASSERT_EQ(by_oid->get_name(&name), 0u);
        EXPECT_EQ(take(name), r.name);
        char* abbreviation = nullptr;
        if (r.abbreviation) {
            ASSERT_EQ(VeskCertAttributeFromAbbrev(r.abbreviation, by_abbrev.put()), 0u) << VeskGetErrorDesc();
            ASSERT_EQ(by_abbrev->get_oid(oid), 0u);
            EXPECT_EQ(to_vector(oid), r.oid);
            ASSERT_EQ(by_oid->get_abbreviation(&abbreviation), 0u);
            EXPECT_EQ(take(abbreviation), r.abbreviation);
        } else {
            EXPECT_EQ(by_oid->get_abbreviation(&abbreviation), E_NOT_FOUND);
            EXPECT_EQ(abbreviation, nullptr);
        }
        // The dotted form stands in for a missing abbreviation.
        ASSERT_EQ(VeskCertAttributeFromAbbrev(r.dotted, by_abbrev.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(by_abbrev->get_oid(oid), 0u);
        EXPECT_EQ(to_vector(oid), r.oid);
    }
}

// Every mechanism identifier is known and makes its class. Every content
// class is made.
TEST_F(LoadRegistrationsTest, MechanismsAndContentTypesAreRegistered) {
    const std::vector<std::uint8_t> mechanisms[] = {
        {0x2A, 0x85, 0x72, 0x36, 0x07, 0x01}, {0x2A, 0x85, 0x72, 0x36, 0x07, 0x04},
        {0x2A, 0x85, 0x72, 0x36, 0x07, 0x02}, {0x2A, 0x85, 0x72, 0x36, 0x07, 0x03},
        {0x2A, 0x85, 0x70, 0x36, 0x07, 0x07},
    };
    for (const auto& m : mechanisms) {
        ISecMechanism* out = nullptr;
        ASSERT_EQ(VeskMechanismFromId(bytes(m), &out), 0u) << VeskGetErrorDesc();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->release(), 0u);
    }
    const Registered contents[] = {
        {"pkcs7-data", nullptr, "1.2.840.113549.1.7.1", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}},
        {"pkcs7-signed", nullptr, "1.2.840.113549.1.7.2", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}},
        {"pkcs7-encrypted", nullptr, "1.2.840.113549.1.7.6", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06}},
        {"pkcs7-enveloped", nullptr, "1.2.840.113549.1.7.3", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03}},
    };
    for (const Registered& c : contents) {
        Ref<IEnvelopeContent> out;
        EXPECT_EQ(VeskContentFromType(bytes(c.oid), out.put()), 0u) << c.dotted;
        EXPECT_TRUE(out) << c.dotted;
    }
}

TEST_F(LoadRegistrationsTest, ContentRegistryAnswersWhileTheAlgorithmRegistryIsStillEmpty) {
    Ref<IEnvelopeContent> out;
    EXPECT_NE(VeskNewContent("pkcs7-signed", nullptr, out.put()), E_CONTENT_NOT_FOUND);
    IBase* iterator = nullptr;
    AlgType kind{};
    char* name = nullptr;
    Buffer oid;
    EXPECT_EQ(VeskListAlgs(&iterator, &kind, &name, &oid), kIteratorEnd);
    EXPECT_EQ(iterator, nullptr);
}

TEST_F(LoadRegistrationsTest, CertificatesTravelByValue) {
    Ref<ISComMarshal> object;
    ASSERT_EQ(sComCreateMarshalObject(&kSComCertificateClass, &ISComMarshal::iid, object.put_void()), 0u);
    IID type{};
    EXPECT_EQ(object->get_type(&type, 0), 0u);
    EXPECT_TRUE(type == kSComCertificateClass);
}

TEST_F(LoadRegistrationsTest, SoftReaderReportsFiveFixedBytes) {
    auto atr = soft_reader_atr();
    EXPECT_EQ(std::vector<std::uint8_t>(atr.begin(), atr.end()), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

class LocalDirectoryTest : public vesk::testing::RootedTest {};

TEST_F(LocalDirectoryTest, KeyIsCreatedUnderTheLibraryKey) {
    ASSERT_EQ(create_local_directory_key(), 0u);
    vyx::CfgKey key = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "LocalDirectory", 0), vyx::CfgOk);
    vyx::CfgKeyPtr closer(key);
    // Opening an existing key again is no failure.
    EXPECT_EQ(create_local_directory_key(), 0u);
}

TEST_F(LocalDirectoryTest, ProcessThatMayNotWriteTheMachineHiveGetsAccessDenied) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    // The machine hive exists, root-owned; the folder is readable by all.
    vyx::CfgKey key = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Other", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgCloseKey(key, 0);
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(64);
        ::_exit(static_cast<int>(create_local_directory_key()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), int(vyx::CfgAccessDenied));
    // Nothing was created on its behalf.
    key = nullptr;
    EXPECT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "LocalDirectory", 0), vyx::CfgNotFound);
    if (key) vyx::CfgCloseKey(key, 0);
}

} // namespace
} // namespace vesk
