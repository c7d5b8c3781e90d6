// Key usage and constraint extensions: values decoded from certificates that
// openssl writes, their text forms, text parsing and typed values.
#include "core/cert/ext/ext_usage.h"
#include "core/cert/ext/tests/ext_test_util.h"

namespace vesk::ext_test {
namespace {

// One extension value that must survive a round trip: der is decoded, printed as text and encoded
// back to the same bytes.
struct TextCase {
    const char* oid;
    const char* der;
    const char* text;
};

// Values as RFC 5280 encodes them and the text each prints.
const TextCase kTexts[] = {
    {"2.5.29.15", "03 02 05 A0", "digitalSignature,keyEncipherment"},
    {"2.5.29.15", "03 03 07 00 80", "decipherOnly"},
    {"2.5.29.19", "30 00", "cA = FALSE"},
    {"2.5.29.19", "30 06 01 01 FF 02 01 00", "cA = TRUE , pathLenConstraint = 0"},
    {"2.5.29.14", "04 03 01 A2 FF", "01A2FF"},
    {"2.5.29.16", "30 11 81 0F 32 30 32 34 30 31 30 31 31 32 30 30 30 30 5A", "NotAfter:20240101120000Z"},
    {"2.5.29.36", "30 03 80 01 00", ""},
    {"2.16.840.1.113730.1.1", "03 02 05 A0", "sslClient,smime"},
};

// In 03 02 05 A0 the 05 says five bits are unused, and A0 is 1010 0000, so bits 0 and 2 are set.
// Key usage names them digitalSignature and keyEncipherment, the Netscape type sslClient and
// smime. In 03 03 07 00 80 the set bit is bit 8, the first of the second byte.
TEST(UsageExtensions, DecodedValuesPrintAndEncodeBackUnchanged) {
    for (const TextCase& c : kTexts) {
        Ref<ICertExtension> e = make_ext(c.oid);
        ASSERT_TRUE(e) << c.oid;
        const Bytes der = hex(c.der);
        ASSERT_EQ(e->set_der(buf(der)), 0u) << c.oid << " " << last_error();
        EXPECT_EQ(text_of(e.get()), c.text) << c.oid;
        EXPECT_EQ(der_of(e.get()), der) << c.oid;
    }
}

// The der column is compared even when rc is an error, so it also fixes what a refused parse
// leaves behind.
struct ParseCase {
    const char* oid;
    const char* text;
    std::uint32_t rc;
    const char* der;  // after the parse
};

// 06 is 0000 0110, bits 5 and 6. With a blank after the comma the second name is not matched, yet
// the parse returns 0 and just bit 5 is left, hence 04 with two unused bits. In the 504 rows cA is
// already stored when the path length is refused; "2 x" keeps the 2 as well, "-5" keeps no length.
const ParseCase kParses[] = {
    {"2.5.29.15", "keyCertSign,cRLSign", 0, "03 02 01 06"},
    {"2.5.29.15", "keyCertSign, cRLSign", 0, "03 02 02 04"},
    {"2.5.29.15", "", 0, "03 01 00"},
    {"2.16.840.1.113730.1.1", "sslClient smime", 0, "03 02 05 A0"},
    {"2.5.29.19", "ca=false", 0, "30 00"},
    {"2.5.29.19", "cA = TRUE , pathLenConstraint = 0", 0, "30 06 01 01 FF 02 01 00"},
    {"2.5.29.19", "cA = TRUE , pathLenConstraint = 2 x", 504, "30 06 01 01 FF 02 01 02"},
    {"2.5.29.19", "cA = TRUE , pathLenConstraint = -5", 504, "30 03 01 01 FF"},
    {"2.5.29.14", "0x01a2ff", 0, "04 03 01 A2 FF"},
};

TEST(UsageExtensions, TextParsesIntoTheExpectedEncoding) {
    for (const ParseCase& c : kParses) {
        Ref<ICertExtension> e = make_ext(c.oid);
        EXPECT_EQ(e->from_string(c.text), c.rc) << c.oid << " '" << c.text << "'";
        EXPECT_EQ(to_hex(der_of(e.get())), c.der) << c.oid << " '" << c.text << "'";
    }
}

TEST(UsageExtensions, UnknownNetscapeNameKeepsTheOldValue) {
    Ref<ICertExtension> e = make_ext("2.16.840.1.113730.1.1");
    ASSERT_EQ(e->from_string("sslServer"), 0u);
    // The first name is valid, but nothing is stored until the whole text is accepted; basic
    // constraints, by contrast, keep what was read before the error.
    EXPECT_EQ(e->from_string("sslClient bogus"), 504u);
    EXPECT_EQ(text_of(e.get()), "sslServer");
}

TEST(UsageExtensions, NegativePathLengthIsRefusedOnDecode) {
    Ref<ICertExtension> e = make_ext("2.5.29.19");
    // The last integer, 02 01 FF, is -1 in two's complement.
    EXPECT_EQ(e->set_der(buf(hex("30 06 01 01 FF 02 01 FF"))), 504u);
}

TEST(UsageExtensions, TrailingBytesAfterTheValueAreRefused) {
    Ref<ICertExtension> e = make_ext("2.5.29.19");
    // The sequence 30 00 ends after two bytes, so the third is left over. The refusal does not
    // spoil the object, which takes the next value.
    EXPECT_EQ(e->set_der(buf(hex("30 00 00"))), 504u);
    EXPECT_EQ(e->set_der(buf(hex("30 00"))), 0u);
}

TEST(UsageExtensions, PolicyConstraintsValueCarriesBothMembers) {
    Ref<ICertExtension> e = make_ext("2.5.29.36");
    // Context tag 80 carries the first number, 0, and tag 81 the second, 7. The typed value puts a
    // presence byte before each number.
    ASSERT_EQ(e->set_der(buf(hex("30 06 80 01 00 81 01 07"))), 0u);
    Ref<ISComAny> v;
    ASSERT_EQ(e->get_value(v.put()), 0u);
    // The numbers start at 9 so that the expected 0 can't come from a variable that was never
    // written.
    std::uint32_t is = 0, a = 9, b = 9;
    std::uint8_t pa = 0, pb = 0;
    ASSERT_EQ(v->is_type(kAnyPolicyConstraints, &is), 0u);
    ASSERT_EQ(is, 1u);
    ASSERT_EQ(v->read_u8(&pa) | v->read_u32(&a) | v->read_u8(&pb) | v->read_u32(&b), 0u);
    EXPECT_EQ(pa, 1);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(pb, 1);
    EXPECT_EQ(b, 7u);
}

TEST(UsageExtensions, SetValueOfAnotherTypeIsRefused) {
    Ref<ISComAny> text;
    ASSERT_EQ(any_new(kAnyText, &text), 0u);
    ASSERT_EQ(text->write_string("x"), 0u);
    for (const char* oid : {"2.5.29.15", "2.5.29.14", "2.5.29.19", "2.16.840.1.113730.1.1"}) {
        Ref<ICertExtension> e = make_ext(oid);
        // The type of the typed value decides, not its content: these extensions parse text
        // through from_string but refuse a text value here.
        EXPECT_EQ(e->set_value(text.get()), 504u) << oid;
    }
}

TEST(UsageExtensions, KeyUsageWordEncodesAsShortestBitString) {
    Ref<ICertExtension> e = make_ext("2.5.29.15");
    Ref<ISComAny> v;
    ASSERT_EQ(any_new(kAnyUlong, &v), 0u);
    // The low byte of the word is the first byte of the bit string, so 0x8000 becomes 00 80. The
    // zero bits after the last set one are dropped, which gives seven unused bits.
    ASSERT_EQ(v->write_u32(0x8000), 0u);
    ASSERT_EQ(e->set_value(v.get()), 0u);
    EXPECT_EQ(to_hex(der_of(e.get())), "03 03 07 00 80");
}

} // namespace
} // namespace vesk::ext_test
