// Decoding and encoding the PKCS#15 types: the codec rules they share, the
// module departures that decide which cards open, and hostile nesting.
#include <gtest/gtest.h>

#include "cardserver/pkcs15/asn1/tests/pkcs15_test_util.h"
#include "cardserver/pkcs15/asn1/values.h"

namespace vesk {
namespace {
using namespace pkcs15_test;

// One row describes a decode and, when that succeeds, an encode of the same object. A nonzero rc
// ends the row after the decode, so encode_rc and encoded count only where rc is 0.
struct Case {
    const char* name;
    Kind kind;
    const char* input;
    bool der;
    std::uint32_t rc;        // of the decode
    const char* text;        // in the error text (decode or encode)
    std::uint32_t encode_rc; // of encoding the decoded value again
    // Null means the input must come back byte for byte. It is not compared when encode_rc is
    // nonzero.
    const char* encoded;     // the encoding, when it differs from the input
};

// Across the rows, 1050 is a selector without a class, 1051 a CHOICE without a matching
// alternative, 1052 a refused form or data left inside a SEQUENCE, 1053 a wrong tag and 1055 a
// required component without a value. In the joined BER row, 24 80 holds the segments 04 01 41 and
// 04 01 42, which come back as the single 04 02 41 42 inside 30 04, because encoding writes
// definite lengths even for indefinite input.
const Case kCases[] = {
    {"EmptySequenceKeepsOptionalComponents", Kind::CommonObjectAttributes, "30 00", true, 0, "", 0, nullptr},
    // Required components keep their state too, so a re-encoding misses them.
    {"EmptySequenceKeepsRequiredComponents", Kind::CommonKeyAttributes, "30 00", true, 0,
     "Missing non OPTIONAL element in SEQUNCE m_usage", 1055, ""},
    {"CommonAttributesWithOnlyAnAuthId", Kind::CommonObjectAttributes, "30 03 04 01 01", true, 0, "", 0, nullptr},
    {"ConstructedDefiniteOctetStringFromDer", Kind::CommonObjectAttributes, "30 05 24 03 04 01 41", true, 1052,
     "Invalid DER, constructed OCTET STRING is not allowed", 0, nullptr},
    {"ConstructedDefiniteOctetStringFromBer", Kind::CommonObjectAttributes, "30 05 24 03 04 01 41", false, 1052,
     "Invalid BER, definite length CONSTRUCTED OCTET STRING is not supported", 0, nullptr},
    {"ConstructedIndefiniteOctetStringFromBerIsJoined", Kind::CommonObjectAttributes,
     "30 80 24 80 04 01 41 04 01 42 00 00 00 00", false, 0, "", 0, "30 04 04 02 41 42"},
    {"SecurityConditionAuthReferenceIsRefused", Kind::SecurityCondition, "83 01 01", true, 1051,
     "in CHOICE PKCS15SecurityCondition", 0, nullptr},
    {"SecurityConditionAndOfAlwaysAndNot", Kind::SecurityCondition, "A1 07 05 00 A0 03 04 01 01", true, 0, "", 0,
     nullptr},
    {"AccessControlRule", Kind::AccessControlRule, "30 06 03 02 07 80 05 00", true, 0, "", 0, nullptr},
    {"CredentialIdentifierOfType6HasNoClass", Kind::CredentialIdentifier, "30 05 02 01 06 04 00", true, 1050,
     "Failed to locate the ANY type for the INTEGER 6", 0, nullptr},
    {"CertHashWithCertIdAloneReadsItAsHashAlg", Kind::OOBCertHash, "30 0B 30 06 82 01 41 02 01 01 03 01 00", true,
     1053, "expecting OBJECT IDENTIFIER", 0, nullptr},
    {"CertHashWithCertIdFailsOnItsGeneralName", Kind::OOBCertHash,
     "30 14 30 07 06 05 2B 0E 03 02 1A 30 06 82 01 41 02 01 01 03 01 00", true, 1051, "in CHOICE GeneralName", 0,
     nullptr},
    {"CertHashWithHashAlgOnly", Kind::OOBCertHash, "30 0C 30 07 06 05 2B 0E 03 02 1A 03 01 00", true, 0, "", 0,
     nullptr},
    {"PrivateKeyEntryByPathWithoutSubclassPart", Kind::PrivateKeyEntry,
     "30 19 30 00 30 07 04 01 01 03 02 06 40 A1 0C 30 0A 30 04 04 02 4B 01 02 02 04 00", true, 0, "", 0, nullptr},
    {"PrivateKeyEntryWithoutTypePart", Kind::PrivateKeyEntry,
     "30 0F 30 00 30 07 04 01 01 03 02 06 40 A0 02 30 00", true,
     0, "", 0, nullptr},
    {"PrivateKeyDirectProtectedValueIsRefused", Kind::PrivateKeyEntry,
     "30 15 30 00 30 06 04 01 01 03 01 00 A1 09 30 07 A2 02 30 00 02 01 00", true, 1051,
     "in CHOICE PKCS15ObjectValue", 0, nullptr},
    {"PublicKeyEntryWithEmptyParts", Kind::PublicKeyEntry,
     "30 12 30 00 30 06 04 01 01 03 01 00 A0 02 30 00 A1 02 30 00", true, 0, "", 0, nullptr},
    {"PublicKeyEntryWithRsaContentIsRefused", Kind::PublicKeyEntry,
     "30 11 30 00 30 06 04 01 01 03 01 00 A1 05 30 03 02 01 00", true, 1052,
     "Data remaining after decode of SEQUENCE PKCS15PublicRSAKeyAttributes", 0, nullptr},
    {"CertificateEntryValueAndInteger", Kind::CertificateEntry,
     "30 14 30 00 30 03 04 01 01 A1 0B 30 09 30 04 04 02 43 31 02 01 05", true, 0, "", 0, nullptr},
    {"CertificateEntryWithSubclassContentIsRefused", Kind::CertificateEntry,
     "30 19 30 00 30 03 04 01 01 A0 03 02 01 00 A1 0B 30 09 30 04 04 02 43 31 02 01 05", true, 1052,
     "Data remaining after decode of", 0, nullptr},
    {"PinEntryWithoutReference", Kind::PinEntry,
     "30 17 30 00 30 03 04 01 01 A1 0E 30 0C 03 01 00 0A 01 01 02 01 04 02 01 08", true, 0, "", 0, nullptr},
    {"SecretKeyEntryHasNoKind", Kind::SecretKeyEntry, "30 00", true, 1051, "in CHOICE PKCS15SecretKeyType", 0,
     nullptr},
    {"OdfSecretKeysByPath", Kind::OdfRecord, "A3 06 30 04 04 02 40 00", true, 0, "", 0, nullptr},
    {"OdfDataObjectsInlineAreRefused", Kind::OdfRecord, "A7 06 A0 04 30 02 30 00", true, 1051,
     "in CHOICE PKCS15DataType", 0, nullptr},
    {"OdfRecordNineIsRefused", Kind::OdfRecord, "A9 06 30 04 04 02 40 00", true, 1051, "in CHOICE PKCS15Objects", 0,
     nullptr},
    {"OdfDirectProtectedIsRefused", Kind::OdfRecord, "A0 04 A2 02 30 00", true, 1051,
     "in CHOICE PKCS15PathOrObjects", 0, nullptr},
    {"DirRecordUnderUniversalSequence", Kind::DirRecord,
     "30 12 4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 51 02 50 15", true, 0, "", 0, nullptr},
    {"DirRecordUnderApplicationOneIsRefused", Kind::DirRecord,
     "61 12 4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 51 02 50 15", true, 1053, "for SEQUENCE DIRRecord", 0,
     nullptr},
    {"DirRecordWithDdo", Kind::DirRecord,
     "30 19 4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 72 09 06 03 2A 03 04 0C 02 50 31", true, 0, "", 0, nullptr},
    {"DdoWithTrailingComponentIsRefused", Kind::DirRecord,
     "30 1C 4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 72 0C 06 03 2A 03 04 0C 02 50 31 02 01 00", true, 1052,
     "Data remaining after decode of SEQUENCE CTIADDO", 0, nullptr},
    {"TokenInfoMinimal", Kind::TokenInfo, "30 0D 02 01 00 04 05 08 12 34 56 78 03 01 00", true, 0, "", 0, nullptr},
    {"TokenInfoWithAlgorithm", Kind::TokenInfo,
     "30 1D 02 01 00 04 01 00 03 01 00 A2 12 30 10 02 01 01 02 01 00 05 00 03 01 00 06 03 2A 03 04", true, 0, "", 0,
     nullptr},
    {"TokenInfoAlgorithmWithOtherParametersIsRefused", Kind::TokenInfo,
     "30 1E 02 01 00 04 01 00 03 01 00 A2 13 30 11 02 01 01 02 01 00 02 01 00 03 01 00 06 03 2A 03 04", true, 1053,
     "expecting NULL", 0, nullptr},
    {"TokenInfoAlgorithmWithoutObjidIsRefused", Kind::TokenInfo,
     "30 18 02 01 00 04 01 00 03 01 00 A2 0D 30 0B 02 01 01 02 01 00 05 00 03 01 00", true, 1055,
     "Missing non OPTIONAL element in SEQUNCE m_objid", 0, nullptr},
    {"TokenInfoComponentAfterPreferredLanguageIsRefused", Kind::TokenInfo,
     "30 10 02 01 00 04 01 00 03 01 00 13 02 65 6E 02 01 00", true, 1052,
     "Data remaining after decode of SEQUENCE PKCS15TokenInfo", 0, nullptr},
    {"UnusedSpaceRecord", Kind::UnusedSpace, "30 10 30 0B 04 02 50 15 02 01 00 80 02 01 00 04 01 01", true, 0, "", 0,
     nullptr},
};

class Pkcs15Codec : public ::testing::TestWithParam<Case> {};

TEST_P(Pkcs15Codec, DecodesAndEncodesAgain) {
    const Case& c = GetParam();
    const Bytes in = hex(c.input);
    Outcome o = round_trip(c.kind, in, c.der);
    ASSERT_EQ(o.rc, c.rc) << o.text;
    if (c.rc) {
        EXPECT_NE(o.text.find(c.text), std::string::npos) << o.text;
        return;
    }
    // Decoding stops at the end of the outer value and does not complain about bytes behind it, so
    // the count of unread bytes is checked separately.
    EXPECT_EQ(o.left, 0u);
    ASSERT_EQ(o.encode_rc, c.encode_rc) << o.text;
    // This branch serves a value that decodes with required components unset: 30 00 as
    // CommonKeyAttributes is accepted and then fails to encode because m_usage has no value.
    if (c.encode_rc) {
        EXPECT_NE(o.text.find(c.text), std::string::npos) << o.text;
        return;
    }
    EXPECT_EQ(to_hex(o.encoded), to_hex(c.encoded ? hex(c.encoded) : in));
}

// GoogleTest builds the test name from the row name, so each name must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Pkcs15Tables, Pkcs15Codec, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// [0] wrapped around a condition n times, in definite or indefinite lengths.
Bytes nested_not(unsigned n, bool indefinite) {
    Bytes b = hex("05 00");
    for (unsigned i = 0; i < n; ++i) {
        if (!indefinite) {
            b = tlv(0xA0, b);
            continue;
        }
        // An indefinite length is written 80 and ends with two zero bytes, so two wraps give A0 80
        // A0 80 05 00 00 00 00 00. The header does not depend on the size of the content, unlike
        // the definite form, where two wraps give A0 04 A0 02 05 00.
        Bytes out = {0xA0, 0x80};
        out.insert(out.end(), b.begin(), b.end());
        out.push_back(0);
        out.push_back(0);
        b.swap(out);
    }
    return b;
}

TEST(Pkcs15Nesting, DeepSecurityConditionsEndInTheRuntimesError) {
    struct Row {
        bool indefinite, der;
    } rows[] = {{false, true}, {false, false}, {true, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.indefinite ? "indefinite" : "definite");
        // 5000 levels must end in a returned error, not in a stack exhausted by recursion. The
        // limit lies somewhere between the 20 levels accepted below and the 3000 of the next test.
        const Bytes deep = nested_not(5000, r.indefinite);
        Outcome o = round_trip(Kind::SecurityCondition, deep, r.der);
        // 1052 also stands for leftover data and refused encodings, so the message has to confirm
        // that depth was the cause.
        EXPECT_EQ(o.rc, 1052u);
        EXPECT_NE(o.text.find("nested deeper"), std::string::npos) << o.text;
    }
    // A shallow one decodes.
    EXPECT_EQ(round_trip(Kind::SecurityCondition, nested_not(20, false), true).rc, 0u);
}

TEST(Pkcs15Nesting, DeepConditionsInsideAnEntryEndInTheRuntimesError) {
    // An access control rule of the entry's common attributes holds the deep condition.
    const Bytes cond = nested_not(3000, false);
    // The access mode is a BIT STRING with 7 unused bits and the byte 80, which sets bit 0 alone.
    // The condition follows it as the second component of the rule.
    Bytes rule = {0x03, 0x02, 0x07, 0x80};
    rule.insert(rule.end(), cond.begin(), cond.end());
    Bytes entry = tlv(0x30, tlv(0x30, tlv(0x30, rule)));
    const Bytes tail = hex("30 03 04 01 01");
    entry.insert(entry.end(), tail.begin(), tail.end());
    entry = tlv(0x30, entry);
    Outcome o = round_trip(Kind::PinEntry, entry, true);
    EXPECT_EQ(o.rc, 1052u);
    EXPECT_NE(o.text.find("nested deeper"), std::string::npos) << o.text;
}

// The single element is an OCTET STRING, so the label, a UTF8String, and the flags, a BIT STRING,
// cannot take it. The decoder passes over them to m_authId and marks what it skipped, and what is
// missing behind it, as absent.
TEST(Pkcs15Decode, CommonAttributesWithOnlyAnAuthIdLeaveTheOthersAbsent) {
    PKCS15CommonObjectAttributes a;
    ASSERT_EQ(decode(a, hex("30 03 04 01 01")), 0u) << last_error();
    EXPECT_FALSE(a.m_label.present());
    EXPECT_FALSE(a.m_flags.present());
    EXPECT_FALSE(a.m_userConsent.present());
    EXPECT_FALSE(a.m_accessControlRules.present());
    EXPECT_EQ(to_hex(a.m_authId.contents()), "01");
}

// KeyIdentifiers::create picks the class from the INTEGER. Types 2 to 5 all carry a plain OCTET
// STRING, so their bytes look alike and only the dynamic type shows whether the right class was
// made. Type 1 holds a SEQUENCE with an issuer name and a serial number.
TEST(Pkcs15Decode, CredentialIdentifiersOneToFiveDecodeIntoTheirClasses) {
    struct Row {
        const char* input;
        bool (*is)(IAsn1Type*);
    } rows[] = {
        {"30 0A 02 01 01 30 05 30 00 02 01 07",
         [](IAsn1Type* v) { return dynamic_cast<Pkcs15IssuerAndSerialNumber*>(v) != nullptr; }},
        {"30 06 02 01 02 04 01 AA", [](IAsn1Type* v) { return dynamic_cast<Pkcs15SubjectKeyIdentifier*>(v) != nullptr; }},
        {"30 06 02 01 03 04 01 AA",
         [](IAsn1Type* v) { return dynamic_cast<Pkcs15IssuerAndSerialNumberHash*>(v) != nullptr; }},
        {"30 06 02 01 04 04 01 AA", [](IAsn1Type* v) { return dynamic_cast<Pkcs15SubjectKeyHash*>(v) != nullptr; }},
        {"30 06 02 01 05 04 01 AA", [](IAsn1Type* v) { return dynamic_cast<Pkcs15IssuerKeyHash*>(v) != nullptr; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.input);
        PKCS15CredentialIdentifier id;
        ASSERT_EQ(decode(id, hex(r.input)), 0u) << last_error();
        ASSERT_TRUE(id.m_value.present());
        EXPECT_TRUE(r.is(id.m_value.get()));
        std::uint32_t rc = 0;
        EXPECT_EQ(to_hex(encode(id, &rc)), to_hex(hex(r.input)));
        EXPECT_EQ(rc, 0u);
    }
    // A second decode replaces the value.
    PKCS15CredentialIdentifier id;
    // Both inputs carry the same tag after the selector, so a leftover object of type 2 could read
    // the second value without an error. Only the cast at the end shows that selector 4 made a new
    // object.
    ASSERT_EQ(decode(id, hex("30 06 02 01 02 04 01 AA")), 0u);
    ASSERT_EQ(decode(id, hex("30 06 02 01 04 04 01 BB")), 0u);
    EXPECT_NE(dynamic_cast<Pkcs15SubjectKeyHash*>(id.m_value.get()), nullptr);
}

// The object stands alone here, with no enclosing SEQUENCE to hand it the INTEGER that names its
// class.
TEST(Pkcs15Decode, AnyDefinedByIntegerRefusesUseWithoutItsSelector) {
    Asn1AnyDefinedByInt<KeyIdentifiers> any;
    const Bytes b = hex("04 01 AA");
    Asn1DerStream s(b.data(), b.size());
    EXPECT_EQ(any.decode(s), 1054u);
    EXPECT_EQ(last_error(), "Wrong use of ANY DEFINED BY");
    Asn1DerStream out;
    std::uint64_t n = 0;
    EXPECT_EQ(any.encode(out, &n, 0), 1054u);
    EXPECT_EQ(n, 0u);
}

// Inside A1 0B 30 09, the path 30 04 04 02 43 31 is the value and 02 01 05 follows it. m_subject
// comes next in order and takes the element whatever its tag, so the INTEGER lands there and not
// in m_serialNumber.
TEST(Pkcs15Decode, CertificateAttributesTakeTheElementsAfterTheValueInOrder) {
    PKCS15CertificateType e;
    ASSERT_EQ(decode(e, hex("30 14 30 00 30 03 04 01 01 A1 0B 30 09 30 04 04 02 43 31 02 01 05")), 0u)
        << last_error();
    auto& attrs = e.m_x509Certificate.m_typeAttributes;
    EXPECT_EQ(to_hex(attrs.m_subject.bytes()), "02 01 05");
    EXPECT_FALSE(attrs.m_issuer.present());
    EXPECT_FALSE(attrs.m_serialNumber.present());
    EXPECT_EQ(attrs.m_value.selection(), 16);
}

// After the flags and the type, the untagged INTEGERs go by position: 4 is the minimum length and
// 8 the stored length. The reference carries tag [0], so its absence cannot shift them.
TEST(Pkcs15Decode, PinEntryWithoutReferenceReadsTheNotSetValue) {
    PKCS15AuthenticationType e;
    ASSERT_EQ(decode(e, hex("30 17 30 00 30 03 04 01 01 A1 0E 30 0C 03 01 00 0A 01 01 02 01 04 02 01 08")), 0u)
        << last_error();
    auto& pin = e.m_pin.m_typeAttributes;
    // A missing reference reads as all ones, which keeps it apart from a reference of 0. Callers
    // must test for this value before using the number.
    EXPECT_EQ(pkcs15::integer_ulong(pin.m_pinReference), 0xFFFFFFFFu);
    EXPECT_EQ(pkcs15::integer_ulong(pin.m_storedLength), 8u);
    EXPECT_FALSE(pin.m_path.present());
}

TEST(Pkcs15Encode, RequiredComponentWithoutValueIsNamed) {
    PKCS15AccessControlRule rule;
    rule.m_securityCondition.choose(&PKCS15SecurityCondition::m_always);
    std::uint32_t rc = 0;
    (void)encode(rule, &rc);
    EXPECT_EQ(rc, 1055u);
    EXPECT_EQ(last_error(), "Missing non OPTIONAL element in SEQUNCE m_accessMode");
    // The same object is completed after the failed encode, which shows that the failure leaves it
    // usable. Bit 0 is the top bit of the first byte, hence 03 02 07 80.
    ASSERT_EQ(pkcs15::set_bit_flags(rule.m_accessMode, pkcs15::named_bit(0)), 0u);
    EXPECT_EQ(to_hex(encode(rule, &rc)), "30 06 03 02 07 80 05 00");
    EXPECT_EQ(rc, 0u);
}

// A key entry's class attributes with an identifier and usage set.
template <class Entry>
void set_key_basics(Entry& e) {
    // A failed ASSERT leaves only this helper, not the test that calls it, so the test still goes
    // on to its own checks.
    ASSERT_EQ(e.m_classAttributes.m_id.set_contents(hex("01")), 0u);
    // Zero flags still count as a value and encode as the empty BIT STRING 03 01 00. Without this
    // call the required m_usage would end the encode with 1055.
    ASSERT_EQ(pkcs15::set_bit_flags(e.m_classAttributes.m_usage, 0), 0u);
}

// Parts that were not touched are written as empty SEQUENCEs inside their tags: 2 bytes of common
// attributes, 8 of class attributes and 4 each for A0 and A1 make 18, the 12 in the header.
TEST(Pkcs15Encode, NewPublicKeyEntryCarriesEmptyParts) {
    PKCS15PublicKeyType t;
    auto& e = t.choose(&PKCS15PublicKeyType::m_publicRSAKey);
    set_key_basics(e);
    std::uint32_t rc = 0;
    EXPECT_EQ(to_hex(encode(t, &rc)), "30 12 30 00 30 06 04 01 01 03 01 00 A0 02 30 00 A1 02 30 00");
    EXPECT_EQ(rc, 0u);
}

TEST(Pkcs15Encode, EntryWithTypeAttributesMarkedAbsentLeavesThemOut) {
    PKCS15PrivateKeyType t;
    auto& e = t.choose(&PKCS15PrivateKeyType::m_privateRSAKey);
    set_key_basics(e);
    // A new entry counts both parts as present, so each one has to be marked absent to disappear.
    // What remains is 2 + 8 bytes, hence 30 0A.
    e.m_subClassAttributes.set_absent();
    e.m_typeAttributes.set_absent();
    std::uint32_t rc = 0;
    EXPECT_EQ(to_hex(encode(t, &rc)), "30 0A 30 00 30 06 04 01 01 03 01 00");
    EXPECT_EQ(rc, 0u);
}

// TRUE is the default and DER leaves defaults out, so an untouched, a true and an absent m_native
// give the same 8 bytes. Only FALSE adds 01 01 00, and the length grows from 6 to 9.
TEST(Pkcs15Encode, NativeIsWrittenOnlyWhenFalse) {
    struct Row {
        const char* name;
        void (*set)(Asn1Boolean<1, 1>&);
        const char* encoded;
    } rows[] = {
        {"constructed", [](Asn1Boolean<1, 1>&) {}, "30 06 04 01 01 03 01 00"},
        {"true", [](Asn1Boolean<1, 1>& b) { b.set(true); }, "30 06 04 01 01 03 01 00"},
        {"absent", [](Asn1Boolean<1, 1>& b) { b.set_absent(); }, "30 06 04 01 01 03 01 00"},
        {"false", [](Asn1Boolean<1, 1>& b) { b.set(false); }, "30 09 04 01 01 03 01 00 01 01 00"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PKCS15CommonKeyAttributes a;
        ASSERT_EQ(a.m_id.set_contents(hex("01")), 0u);
        ASSERT_EQ(pkcs15::set_bit_flags(a.m_usage, 0), 0u);
        r.set(a.m_native);
        std::uint32_t rc = 0;
        EXPECT_EQ(to_hex(encode(a, &rc)), r.encoded);
        EXPECT_EQ(rc, 0u);
    }
    // Decoded: absent is marked 254, FALSE is kept and written again.
    PKCS15CommonKeyAttributes a;
    ASSERT_EQ(decode(a, hex("30 06 04 01 01 03 01 00")), 0u);
    EXPECT_EQ(a.m_native.raw(), 254);
    ASSERT_EQ(decode(a, hex("30 09 04 01 01 03 01 00 01 01 00")), 0u);
    EXPECT_FALSE(a.m_native.get());
}

// A new object counts its optional m_certId as present, so the first encode tries to write it and
// fails; marking it absent is what makes the second one succeed.
TEST(Pkcs15Encode, CertHashCanOnlyBeBuiltWithoutCertId) {
    PKCS15OOBCertHash h;
    ASSERT_EQ(h.m_hashAlg.m_algorithm.set_dotted("1.3.14.3.2.26"), 0u);
    ASSERT_EQ(h.m_hashVal.set_bits(hex("AB"), 0), 0u);
    std::uint32_t rc = 0;
    (void)encode(h, &rc);
    EXPECT_NE(rc, 0u); // the certificate identifier has no general name to write
    h.m_certId.set_absent();
    EXPECT_EQ(to_hex(encode(h, &rc)), "30 0D 30 07 06 05 2B 0E 03 02 1A 03 02 00 AB");
    EXPECT_EQ(rc, 0u);
}

} // namespace
} // namespace vesk
