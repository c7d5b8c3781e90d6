// Distribution point and access extensions: text forms, parsers and typed values.
#include "core/cert/ext/ext_points.h"
#include "core/cert/ext/tests/ext_test_util.h"

namespace vesk::ext_test {
namespace {

// Runs the distribution point and access extensions through DER, text and typed values. One table
// of DER with its expected text drives both the decode test and the typed value round trip, and a
// second table goes from text to DER, failures included. The remaining tests look at single
// traits: the error message, a point without a name, the identity of freshestCRL and the flags of
// an issuing distribution point.
constexpr const char* kCdp = "2.5.29.31";
constexpr const char* kAia = "1.3.6.1.5.5.7.1.1";

// Two tests use these rows, so a new one must both re-encode to the same bytes and keep its text
// through a typed value. In 81 03 07 40 80 the 07 counts unused bits, 40 is bit 1 (keyCompromise)
// and 80 in the second octet is bit 8 (aACompromise).
const DerText kDecoded[] = {
    // Full name with one URI, no reasons; then two such points.
    {kCdp, "30 0D 30 0B A0 09 A0 07 86 05 68 74 74 70 3A", "Fullname: URL=http:"},
    {kCdp, "30 1A 30 0B A0 09 A0 07 86 05 68 74 74 70 3A 30 0B A0 09 A0 07 86 05 66 69 6C 65 3A",
     "Fullname: URL=http:\nFullname: URL=file:"},
    // Reasons keyCompromise and aACompromise, then a point with only a CRL issuer.
    {kCdp, "30 12 30 10 A0 09 A0 07 86 05 68 74 74 70 3A 81 03 07 40 80",
     "Fullname: URL=http: Reasons: keyCompromise,aACompromise"},
    {kCdp, "30 07 30 05 A2 03 82 01 68", " Issuer: Host=h"},
    // A name relative to the CRL issuer (CN=abcd).
    {kCdp, "30 13 30 11 A0 0F A1 0D 30 0B 06 03 55 04 03 0C 04 61 62 63 64", "RelativeToCRLIssuer: CN=abcd"},
    {kAia, "30 16 30 14 06 08 2B 06 01 05 05 07 30 01 86 08 68 74 74 70 3A 2F 2F 6F", "id-ad-ocsp URL=http://o"},
    {kAia, "30 0D 30 0B 06 02 2A 03 86 05 68 74 74 70 3A", "1.2.3 URL=http:"},
};

TEST(PointExtensions, DecodedValuesPrintTheirTextForm) {
    for (const DerText& c : kDecoded) expect_prints_and_reencodes(c);
}

// The der column is checked for failing texts too: with rc 504 the extension is expected to encode
// as 30 00, a list without points.
struct ParseCase {
    const char* oid;
    const char* text;
    std::uint32_t rc;
    const char* der;
};

// Reason names are case-sensitive, so keycompromise fails. In 48, keyCompromise is 40 and
// superseded is 08. Blank text is not an error but gives one empty point, 30 02 30 00.
const ParseCase kParses[] = {
    {kCdp, "Reasons: aACompromise", 0, "30 07 30 05 81 03 00 00 80"},
    {kCdp, "Reasons: keyCompromise,superseded", 0, "30 06 30 04 81 02 00 48"},
    {kCdp, "Reasons: keycompromise", 504, "30 00"},
    {kCdp, "   ", 0, "30 02 30 00"},
    {kCdp, "Fullname: URL=http:", 0, "30 0D 30 0B A0 09 A0 07 86 05 68 74 74 70 3A"},
    {kCdp, "RelativeToCRLIssuer: CN=abcd", 0, "30 13 30 11 A0 0F A1 0D 30 0B 06 03 55 04 03 13 04 61 62 63 64"},
    {kCdp, "Bogus: x", 504, "30 00"},
    {kCdp, "Fullname:", 504, "30 00"},
    {kAia, "id-ad-caIssuers URL=http:", 0, "30 13 30 11 06 08 2B 06 01 05 05 07 30 02 86 05 68 74 74 70 3A"},
    {kAia, "id-ad-caIssuers", 504, "30 00"},
};

TEST(PointExtensions, TextParsesIntoTheExpectedEncoding) {
    for (const ParseCase& c : kParses) {
        Ref<ICertExtension> e = make_ext(c.oid);
        EXPECT_EQ(e->from_string(c.text), c.rc) << c.text << " " << last_error();
        EXPECT_EQ(to_hex(der_of(e.get())), c.der) << c.text;
    }
}

TEST(PointExtensions, UnknownKeyGivesAFixedMessage) {
    Ref<ICertExtension> e = make_ext(kCdp);
    EXPECT_EQ(e->from_string("Bogus: x"), 504u);
    EXPECT_NE(last_error().find("Unknown distribution point key"), std::string::npos);
    // The message must not carry a source file name, so finding nothing is the pass here.
    EXPECT_EQ(last_error().find(".cpp"), std::string::npos);
}

TEST(PointExtensions, TypedValuesRoundTripEveryPointKind) {
    for (const DerText& c : kDecoded) {
        Ref<ICertExtension> e = make_ext(c.oid);
        ASSERT_EQ(e->set_der(buf(hex(c.der))), 0u);
        Ref<ISComAny> v;
        ASSERT_EQ(e->get_value(v.put()), 0u) << c.der << " " << last_error();
        Ref<ICertExtension> copy = make_ext(c.oid);
        ASSERT_EQ(copy->set_value(v.get()), 0u) << c.der << " " << last_error();
        // Compares the text and not the bytes, so a difference in encoding that prints the same
        // would go unnoticed here.
        EXPECT_EQ(text_of(copy.get()), c.text) << c.der;
    }
}

TEST(PointExtensions, PointWithoutNameHasANullNameInItsValue) {
    Ref<ICertExtension> e = make_ext(kCdp);
    // Two points: the first, 30 0B, has a URI, and the second, 30 00, is empty. The empty one must
    // stay in the list with a null name and no reasons, not be dropped.
    ASSERT_EQ(e->set_der(buf(hex("30 0F 30 0B A0 09 A0 07 86 05 68 74 74 70 3A 30 00"))), 0u);
    Ref<ISComAny> v;
    ASSERT_EQ(e->get_value(v.put()), 0u);
    std::uint32_t is = 0;
    ASSERT_EQ(v->is_type(kAnyDistributionPoints, &is), 0u);
    std::vector<DistributionPointValue> points;
    ASSERT_EQ(any_read_distribution_points(v.get(), &points), 0u);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_TRUE(points[0].name);
    EXPECT_FALSE(points[1].name);
    EXPECT_EQ(points[1].reasons, 0u);
}

TEST(PointExtensions, FreshestCrlAnswersItsOwnOidAndName) {
    Ref<ICertExtension> e = make_ext("2.5.29.46");
    Buffer oid;
    ASSERT_EQ(e->get_oid(oid), 0u);
    EXPECT_EQ(to_hex(bytes(oid)), "55 1D 2E");
    char* name = nullptr;
    ASSERT_EQ(e->get_name(&name), 0u);
    EXPECT_EQ(take_string(name), "X.509-ce-freshestCRL");
    Ref<ICertExtension> cdp = make_ext(kCdp);
    ASSERT_EQ(cdp->get_name(&name), 0u);
    EXPECT_EQ(take_string(name), "X.509-ce-cRLDistributionPoints");
}

TEST(PointExtensions, IssuingDistributionPointValueCarriesTheFlags) {
    Ref<ICertExtension> e = make_ext("2.5.29.28");
    // Sets only [4], indirectCRL. The fields left out have to arrive as zero, and the absent name
    // as a null object.
    ASSERT_EQ(e->set_der(buf(hex("30 03 84 01 FF"))), 0u);
    Ref<ISComAny> v;
    ASSERT_EQ(e->get_value(v.put()), 0u);
    std::uint32_t is = 0, reasons = 9;
    ASSERT_EQ(v->is_type(kAnyIssuingDistributionPoint, &is), 0u);
    ASSERT_EQ(is, 1u);
    Ref<ISComAny> name;
    // Starting at 9, which is neither 0 nor 1, exposes a read that reports success without storing
    // anything.
    std::uint8_t user = 9, ca = 9, indirect = 9, attr = 9;
    ASSERT_EQ(v->read_object(name.put_void(), ISComAny::iid), 0u);
    ASSERT_EQ(v->read_u8(&user) | v->read_u8(&ca) | v->read_u32(&reasons) | v->read_u8(&indirect) | v->read_u8(&attr), 0u);
    EXPECT_FALSE(name);
    EXPECT_EQ(user, 0);
    EXPECT_EQ(ca, 0);
    EXPECT_EQ(reasons, 0u);
    EXPECT_EQ(indirect, 1);
    EXPECT_EQ(attr, 0);
}

} // namespace
} // namespace vesk::ext_test
