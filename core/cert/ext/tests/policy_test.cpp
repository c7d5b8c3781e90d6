// Policy extensions: certificate policies and their qualifiers, policy
// mappings and extended key usage.
#include "core/cert/ext/ext_policy.h"
#include "core/cert/ext/tests/ext_test_util.h"

namespace vesk::ext_test {
namespace {

constexpr const char* kPolicies = "2.5.29.32";
constexpr const char* kEku = "2.5.29.37";

TEST(PolicyExtensions, PoliciesPrintOneLinePerPolicy) {
    Ref<ICertExtension> e = make_ext(kPolicies);
    // anyPolicy, then 1.2.3 with a CPS qualifier "U".
    const Bytes der = hex("30 1F 30 06 06 04 55 1D 20 00 30 15 06 02 2A 03 30 0F 30 0D 06 08 2B 06 01 05 05 07 02 01 16 01 55");
    // The outer length 1F is 31 bytes: 8 for the anyPolicy entry, whose contents 55 1D 20 00 read
    // as 2.5.29.32.0, and 23 for the entry with the qualifier. In the text a line feed parts the
    // policies, and a qualifier follows its policy after a blank.
    ASSERT_EQ(e->set_der(buf(der)), 0u) << last_error();
    EXPECT_EQ(text_of(e.get()), "2.5.29.32.0\n1.2.3 CPS==U");
    EXPECT_EQ(der_of(e.get()), der);
}

TEST(PolicyExtensions, UnknownQualifierIsKeptAsItCame) {
    Ref<ICertExtension> e = make_ext(kPolicies);
    // Qualifier 1.3.6.1.5.5.7.2.3 with a value of its own.
    const Bytes der = hex("30 17 30 15 06 02 2A 03 30 0F 30 0D 06 08 2B 06 01 05 05 07 02 03 02 01 07");
    ASSERT_EQ(e->set_der(buf(der)), 0u) << last_error();
    // The qualifier's value, the INTEGER 7, does not show in the text, which stops after the
    // equals signs. Only the encoding carries it, so this text is not enough to rebuild the
    // extension.
    EXPECT_EQ(text_of(e.get()), "1.2.3 1.3.6.1.5.5.7.2.3==");
    EXPECT_EQ(der_of(e.get()), der);
}

TEST(PolicyExtensions, UserNoticeTextParsesAndPrintsBack) {
    Ref<ICertExtension> e = make_ext(kPolicies);
    // Input takes a single equals sign after a qualifier name, while the printed form has two.
    ASSERT_EQ(e->from_string("1.2.3 UserNotice=ACME:1,2/Hello CPS=http://c"), 0u) << last_error();
    EXPECT_EQ(text_of(e.get()), "1.2.3 UserNotice==ACME:1,2/Hello CPS==http://c");
    // The encoding decodes again to the same text.
    Ref<ICertExtension> again = make_ext(kPolicies);
    ASSERT_EQ(again->set_der(buf(der_of(e.get()))), 0u) << last_error();
    EXPECT_EQ(text_of(again.get()), "1.2.3 UserNotice==ACME:1,2/Hello CPS==http://c");
}

TEST(PolicyExtensions, PolicyTextErrors) {
    Ref<ICertExtension> e = make_ext(kPolicies);
    // The same qualifier OID that set_der accepts is refused in text with 504, while an unknown
    // word or a malformed policy OID gives 1056.
    EXPECT_EQ(e->from_string("1.2.3 1.3.6.1.5.5.7.2.3=abc"), 504u);
    EXPECT_EQ(e->from_string("1.2.3 bogus"), 1056u);
    EXPECT_EQ(e->from_string("x.y"), 1056u);
}

TEST(PolicyExtensions, ExtendedKeyUsageNamesAndDescriptions) {
    Ref<ICertExtension> e = make_ext(kEku);
    ASSERT_EQ(e->from_string("serverAuth,codesigning,Time Stamping,1.2.3.4"), 0u);
    EXPECT_EQ(text_of(e.get()), "TLS Web Server Authentication,Code Signing,Time Stamping,1.2.3.4");
    // The blank after the comma counts as part of the next name, so " clientAuth" matches nothing.
    // Blanks inside a name, as in "Time Stamping", are fine.
    EXPECT_EQ(e->from_string("serverAuth, clientAuth"), 1056u);
}

TEST(PolicyExtensions, MappingsTextAndValues) {
    Ref<ICertExtension> e = make_ext("2.5.29.33");
    // Mappings can't be set from text, not even from a well-formed pair; they come in as DER or as
    // a typed value.
    EXPECT_EQ(e->from_string("1.2=1.3"), 503u);
    Ref<ISComAny> v;
    ASSERT_EQ(any_new(kAnyPolicyMappings, &v), 0u);
    // The single word 0 is a complete value here and prints as empty text.
    ASSERT_EQ(v->write_u32(0), 0u);
    ASSERT_EQ(e->set_value(v.get()), 0u);
    EXPECT_EQ(text_of(e.get()), "");
    Ref<ISComAny> text;
    ASSERT_EQ(any_new(kAnyText, &text), 0u);
    EXPECT_EQ(e->set_value(text.get()), 504u);
}

} // namespace
} // namespace vesk::ext_test
