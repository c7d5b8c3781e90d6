// eID and attribute-certificate extensions.
#include "core/cert/ext/ext_eid.h"
#include "core/cert/ext/tests/ext_test_util.h"

namespace vesk::ext_test {
namespace {

// The tests load eID and attribute-certificate extensions from DER, text or typed values and
// compare the printed text and the encoded bytes. In several of them a value taken from one
// object, or built by hand, is set on another, which shows what the typed value carries and what
// the receiving object keeps. Typed values are written in a fixed order that the reading side
// relies on. In the table, both string tags 13 and 16 print the same card number, and an absent
// second field leaves no trailing comma.
const DerText kDecoded[] = {
    {"1.2.752.34.2.1", "13 04 31 32 33 34", "1234"},
    {"1.2.752.34.2.1", "16 04 31 32 33 34", "1234"},
    {"1.2.752.54.13.1", "30 05 0C 03 70 77 64", "AuthenticationMethod=pwd"},
    {"1.2.752.54.13.1", "30 0A 0C 03 70 77 64 16 03 6C 6F 61", "AuthenticationMethod=pwd,LevelOfAssurance=loa"},
    {"1.2.752.54.13.2", "30 10 30 06 16 01 61 0C 01 31 30 06 16 01 62 0C 01 32", "a=1,b=2"},
};

TEST(EidExtensions, DecodedValuesPrintAndEncodeBackUnchanged) {
    for (const DerText& c : kDecoded) expect_prints_and_reencodes(c);
}

TEST(EidExtensions, TargetInformationPrintsOnlyTargetNames) {
    Ref<ICertExtension> e = make_ext("2.5.29.55");
    // Targets ::= SEQUENCE OF Target: [0] { dNSName h }, [1] { dNSName g }
    EXPECT_NE(e->set_der(buf(hex("30 06 A0 01 82 A1 01 82"))), 0u);
    // The first target is A0 03 around 82 01 68, the name "h"; the second is A1 03 around 82 01
    // 67, the group "g", which must not show up in the text. The refused input above held a bare
    // tag 82 with no length in each target.
    ASSERT_EQ(e->set_der(buf(hex("30 0A A0 03 82 01 68 A1 03 82 01 67"))), 0u) << last_error();
    EXPECT_EQ(text_of(e.get()), "Host=h");
}

TEST(EidExtensions, CardNumberKeepsItsStringForm) {
    Ref<ICertExtension> e = make_ext("1.2.752.34.2.1");
    ASSERT_EQ(e->set_der(buf(hex("16 04 31 32 33 34"))), 0u);
    ASSERT_EQ(e->from_string("5678"), 0u);
    // The object was decoded with tag 16, and setting new text replaces the characters but not
    // that tag.
    EXPECT_EQ(to_hex(der_of(e.get())), "16 04 35 36 37 38");
    Ref<ISComAny> v;
    ASSERT_EQ(e->get_value(v.put()), 0u);
    Ref<ICertExtension> p = make_ext("1.2.752.34.2.1");
    ASSERT_EQ(p->set_der(buf(hex("13 01 30"))), 0u);
    ASSERT_EQ(p->set_value(v.get()), 0u);
    // The value came from an object with tag 16, yet the result has tag 13: the receiver's own
    // string type wins.
    EXPECT_EQ(to_hex(der_of(p.get())), "13 04 35 36 37 38");
}

TEST(EidExtensions, AuthenticationMethodValueRemovesAnEmptyLevel) {
    Ref<ICertExtension> e = make_ext("1.2.752.54.13.1");
    ASSERT_EQ(e->set_der(buf(hex("30 0A 0C 03 70 77 64 16 03 6C 6F 61"))), 0u);
    Ref<ISComAny> v;
    ASSERT_EQ(any_new(kAnyAuthMethod, &v), 0u);
    ASSERT_EQ(v->write_string("otp"), 0u);
    // The level is written second and empty. It must clear the "loa" decoded earlier, so the text
    // has no LevelOfAssurance part.
    ASSERT_EQ(v->write_string(""), 0u);
    ASSERT_EQ(e->set_value(v.get()), 0u);
    EXPECT_EQ(text_of(e.get()), "AuthenticationMethod=otp");
}

TEST(EidExtensions, GenericAttributesRoundTripThroughTheirValue) {
    Ref<ICertExtension> e = make_ext("1.2.752.54.13.2");
    const Bytes der = hex("30 10 30 06 16 01 61 0C 01 31 30 06 16 01 62 0C 01 32");
    ASSERT_EQ(e->set_der(buf(der)), 0u);
    Ref<ISComAny> v;
    ASSERT_EQ(e->get_value(v.put()), 0u);
    // A fresh object is used so that the bytes compared below come from the typed value and not
    // from the earlier decode.
    Ref<ICertExtension> copy = make_ext("1.2.752.54.13.2");
    ASSERT_EQ(copy->set_value(v.get()), 0u);
    EXPECT_EQ(der_of(copy.get()), der);
}

TEST(EidExtensions, DirectoryAttributesParseOnePerLine) {
    Ref<ICertExtension> e = make_ext("2.5.29.9");
    ASSERT_EQ(e->from_string("CN=a\n\nO=b"), 0u) << last_error();
    const std::string text = text_of(e.get());
    // The input has an empty line between its two attributes. It is skipped, so two attributes
    // print with a single line break between them.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    Ref<ICertExtension> again = make_ext("2.5.29.9");
    ASSERT_EQ(again->set_der(buf(der_of(e.get()))), 0u) << last_error();
    EXPECT_EQ(text_of(again.get()), text);
}

} // namespace
} // namespace vesk::ext_test

namespace vesk::ext_test {
namespace {

TEST(EidExtensions, DirectoryAttributesTakeValuesAsNewAttributes) {
    Ref<ICertExtension> e = make_ext("2.5.29.9");
    Buffer cn;
    (void)cn.assign(hex("55 04 03").data(), 3);
    Ref<ICertAttributeValue> given;
    ASSERT_EQ(VeskCertAttributeFromOid(&cn, given.put()), 0u) << last_error();
    ASSERT_EQ(given->parse("abc"), 0u);
    Ref<ISComAny> v;
    ASSERT_EQ(any_new(kAnyAttributeValues, &v), 0u);
    // The body starts with the number of attributes, then holds that many objects.
    ASSERT_EQ(v->write_u32(1), 0u);
    ASSERT_EQ(v->write_object(given.get(), ICertAttributeValue::iid), 0u);
    ASSERT_EQ(e->set_value(v.get()), 0u) << last_error();
    EXPECT_NE(text_of(e.get()).find("abc"), std::string::npos) << text_of(e.get());
    // Der of SEQUENCE OF Attribute with one CN value.
    EXPECT_EQ(to_hex(der_of(e.get())).substr(0, 8), "30 0E 30");
}

} // namespace
} // namespace vesk::ext_test
