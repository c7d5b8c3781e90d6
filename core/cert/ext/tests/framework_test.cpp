// The extension registry as the built-in classes fill it, and the common
// operations every class shares.
#include "core/cert/ext/ext_names.h"
#include "core/cert/ext/tests/ext_test_util.h"

namespace vesk::ext_test {
namespace {

// The tests check the registry that creates extensions by OID or by name, and then behaviour that
// single classes show through the common interface. The table pairs the dotted OID and registered
// name of the built-in classes; the first test walks it in both directions, so a class added or
// renamed has to be matched here. The built-in classes must be registered before a lookup, which
// make_ext does on each call and tests that look up by name do themselves. Error codes are
// compared as numbers, and a few tests also pin the state an object has after a refused or partial
// input.
struct Registered {
    const char* oid;
    const char* name;
};

// The 31 built-in classes: OID and registered name.
const Registered kRegistered[] = {
    {"2.5.29.21", "X.509-ce-reasonCode"},
    {"2.5.29.35", "X.509-ce-authorityKeyIdentifier"},
    {"2.5.29.14", "X.509-ce-subjectKeyIdentifier"},
    {"2.5.29.15", "X.509-ce-keyUsage"},
    {"2.5.29.37", "X.509-ce-extKeyUsage"},
    {"2.5.29.16", "X.509-ce-privateKeyUsagePeriod"},
    {"2.5.29.32", "X.509-ce-certificatePolicies"},
    {"2.5.29.33", "X.509-ce-policyMappings"},
    {"2.5.29.17", "X.509-ce-subjectAltName"},
    {"2.5.29.18", "X.509-ce-issuerAltName"},
    {"2.5.29.9", "X.509-ce-subjectDirectoryAttributes"},
    {"2.5.29.19", "X.509-ce-basicConstraints"},
    {"2.5.29.30", "X.509-ce-nameConstraints"},
    {"2.5.29.36", "X.509-ce-policyConstraints"},
    {"2.5.29.31", "X.509-ce-cRLDistributionPoints"},
    {"2.5.29.46", "X.509-ce-freshestCRL"},
    {"1.3.6.1.5.5.7.1.1", "PKIX-pe-authorityInfoAccess"},
    {"1.3.6.1.5.5.7.48.1.5", "PKIX-ocsp-nocheck"},
    {"2.16.840.1.113730.1.1", "Netscape-cert-type"},
    {"2.5.29.20", "X.509-ce-cRLNumber"},
    {"2.5.29.23", "X.509-ce-instructionCode"},
    {"2.5.29.24", "X.509-ce-invalidityDate"},
    {"2.5.29.29", "X.509-ce-certificateIssuer"},
    {"2.5.29.28", "X.509-ce-issuingDistributionPoint"},
    {"2.5.29.27", "X.509-ce-deltaCRLIndicator"},
    {"1.2.752.34.2.1", "SEIS-ce-cardNumber"},
    {"1.3.6.1.5.5.7.48.1.2", "id-pkix-ocsp-nonce"},
    {"2.5.29.55", "X.509-ce-targetInformation"},
    {"2.5.29.56", "X.509-ce-noRevAvail"},
    {"1.2.752.54.13.1", "id-brovanta-ce-eid2-authenticationMethod"},
    {"1.2.752.54.13.2", "id-brovanta-ce-genericAuthenticationAttributes"},
};

TEST(ExtensionFramework, EveryClassAnswersItsOidAndNameBothWays) {
    register_builtin_extensions();
    for (const Registered& r : kRegistered) {
        Ref<ICertExtension> by_oid = make_ext(r.oid);
        ASSERT_TRUE(by_oid) << r.oid;
        char* name = nullptr;
        ASSERT_EQ(by_oid->get_name(&name), 0u);
        EXPECT_EQ(take_string(name), r.name);
        // The second object is created from the name alone and asked for its OID, which closes the
        // circle back to the table row.
        Ref<ICertExtension> by_name;
        ASSERT_EQ(VeskCertExtensionFromName(r.name, by_name.put()), 0u) << r.name;
        Buffer oid;
        ASSERT_EQ(by_name->get_oid(oid), 0u);
        EXPECT_EQ(to_string(oid), r.oid);
    }
}

TEST(ExtensionFramework, NamesAreExactAndUnknownOidsAreRefused) {
    register_builtin_extensions();
    Ref<ICertExtension> e;
    // The name differs from the registered one in letter case alone, and that is enough for 5018.
    EXPECT_EQ(VeskCertExtensionFromName("x.509-ce-keyusage", e.put()), 5018u);
    Buffer oid;
    (void)oid.assign(hex("2A 03 04").data(), 3);
    EXPECT_EQ(VeskCertExtensionFromOid(&oid, e.put()), 5018u);
    EXPECT_EQ(last_error(), "Extension not found 1.2.3.4");
}

TEST(ExtensionFramework, ValuePartAndExtensionShareOneObject) {
    Ref<ICertExtension> e = make_ext("2.5.29.19");
    Ref<IAsn1Type> value = e.query<IAsn1Type>();
    ASSERT_TRUE(value);
    Ref<ICertExtension> back = value.query<ICertExtension>();
    // Going to the value interface and back must yield the same pointer, so both interfaces belong
    // to one object and not to a wrapper.
    EXPECT_EQ(back.get(), e.get());
    // Nothing was set, so the constraints encode as an empty SEQUENCE.
    EXPECT_EQ(to_hex(der_of(e.get())), "30 00");
    Ref<IBase> other;
    // Asking for an interface the object does not have returns 100.
    EXPECT_EQ(e->query_interface(ISComAny::iid, other.put_void()), 100u);
}

TEST(ExtensionFramework, AuthorityKeyIdentifierTextForms) {
    // Key ids print in upper-case hex, and bare hex is taken as a key id. Serials lose surplus
    // leading zeros the way an INTEGER does: 000080 becomes 0080, since 80 alone would read as
    // negative, and 0000 becomes 00. FF01 gets no zero added.
    const std::pair<const char*, const char*> ok[] = {
        {"Keyid:01ab Issuer:Host=h Serial:05", "Keyid:01AB Issuer:Host=h Serial:05"},
        {"0123", "Keyid:0123"},
        {"keyid:01", "Keyid:01"},
        {"Keyid:01 Issuer:Host=h Serial:000080", "Keyid:01 Issuer:Host=h Serial:0080"},
        {"Issuer:Host=h Serial:0000", "Issuer:Host=h Serial:00"},
        {"Issuer:Host=h Serial:FF01", "Issuer:Host=h Serial:FF01"},
    };
    for (const auto& [text, printed] : ok) {
        Ref<ICertExtension> e = make_ext("2.5.29.35");
        ASSERT_EQ(e->from_string(text), 0u) << text << " " << last_error();
        EXPECT_EQ(text_of(e.get()), printed);
    }
    Ref<ICertExtension> e = make_ext("2.5.29.35");
    EXPECT_EQ(e->from_string("Keyid01"), 504u);
    EXPECT_EQ(e->from_string("Keyid:01ab Issuer:Host=h"), 504u);
    // The call above failed for lack of a serial, but the key id and issuer it had already parsed
    // stay in the object. A non-zero return therefore does not mean that the object is unchanged.
    EXPECT_EQ(text_of(e.get()), "Keyid:01AB Issuer:Host=h");
}

TEST(ExtensionFramework, CertificateIssuerGivesItsDirectoryName) {
    Ref<ICertExtension> e = make_ext("2.5.29.29");
    // A4 wraps a Name explicitly; the Name is a SEQUENCE with one empty SET. A4 is context tag 4,
    // hence kind 4 below.
    ASSERT_EQ(e->set_der(buf(hex("30 06 A4 04 30 02 31 00"))), 0u) << last_error();
    Ref<ISComAny> v;
    ASSERT_EQ(e->get_value(v.put()), 0u);
    std::uint32_t is = 0;
    ASSERT_EQ(v->is_type(kAnyGeneralNames, &is), 0u);
    CertGeneralNames names;
    ASSERT_EQ(any_read_general_names(v.get(), &names), 0u);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].type, 4u);
}

TEST(ExtensionFramework, NameConstraintsWithOnlyExcludedSubtrees) {
    Ref<ICertExtension> e = make_ext("2.5.29.30");
    // A1 is the excluded list. It holds one subtree whose base is 82 01 68, the host name "h".
    const Bytes der = hex("30 07 A1 05 30 03 82 01 68");
    ASSERT_EQ(e->set_der(buf(der)), 0u) << last_error();
    EXPECT_EQ(der_of(e.get()), der);
    EXPECT_EQ(text_of(e.get()), "");
    ISComAny* untouched = nullptr;
    EXPECT_EQ(e->get_value(&untouched), 0u);
    // get_value returns 0 here without producing a value, so a caller must test the pointer as
    // well as the return code.
    EXPECT_EQ(untouched, nullptr);
}

} // namespace
} // namespace vesk::ext_test
