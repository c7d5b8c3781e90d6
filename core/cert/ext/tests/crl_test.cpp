// CRL and revocation extensions: reason code, CRL number, delta indicator,
// the NULL markers and the OCSP nonce.
#include "core/cert/ext/ext_crl.h"
#include "core/cert/ext/tests/ext_test_util.h"

namespace vesk::ext_test {
namespace {

// Each test takes a new extension object from make_ext by its dotted OID, loads it from DER, text
// or a typed value, and checks what the other forms give back. The table rows go through the
// shared print-and-reencode helper; the later tests cover refused input and values that cross as
// ISComAny. Reason codes 7 and 11 print as "unspecified" yet must still encode back as 7 and 11,
// so the text alone does not identify the stored code.
const DerText kDecoded[] = {
    {"2.5.29.21", "0A 01 01", "keyCompromise"},
    {"2.5.29.21", "0A 01 07", "unspecified"},
    {"2.5.29.21", "0A 01 0B", "unspecified"},
    {"2.5.29.20", "02 01 2A", "42"},
    {"2.5.29.20", "02 05 00 FF FF FF FF", "4294967295"},
    {"2.5.29.20", "02 14 7F FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
     "730750818665451459101842416358141509827966271487"},
    {"2.5.29.27", "02 01 05", ""},
    {"1.3.6.1.5.5.7.48.1.5", "05 00", ""},
    {"2.5.29.56", "05 00", ""},
    {"1.3.6.1.5.5.7.48.1.2", "04 04 01 02 03 04", "ocsp-nonce 01020304"},
    {"1.3.6.1.5.5.7.48.1.2", "01 02 03 04", "ocsp-nonce 01020304"},
    {"1.3.6.1.5.5.7.48.1.2", "04 01 05", "ocsp-nonce 040105"},
    {"2.5.29.24", "18 0F 32 30 32 34 30 31 30 32 30 33 30 34 30 35 5A", ""},
    {"2.5.29.23", "06 07 2A 86 48 CE 38 02 02", ""},
};

TEST(CrlExtensions, DecodedValuesPrintAndEncodeBackUnchanged) {
    // A failed ASSERT in the helper leaves the helper but not this loop, so the remaining rows
    // still run.
    for (const DerText& c : kDecoded) expect_prints_and_reencodes(c);
}

TEST(CrlExtensions, NullMarkersRefuseBadNulls) {
    Ref<ICertExtension> e = make_ext("1.3.6.1.5.5.7.48.1.5");
    EXPECT_EQ(to_hex(der_of(e.get())), "05 00");
    // A NULL must have length zero; here it claims one content byte.
    EXPECT_EQ(e->set_der(buf(hex("05 01 00"))), 1052u);
    // 0x25 is the NULL tag 5 with the constructed bit 0x20 set.
    EXPECT_NE(e->set_der(buf(hex("25 00"))), 0u);
}

TEST(CrlExtensions, CrlNumberTextParsesIntoItsEncoding) {
    // 300 is 0x012C, so two content bytes. "-1" comes out as 0xFFFFFFFF, with a leading 00 that
    // keeps the INTEGER positive. The last number fills ten bytes, which shows that parsing is not
    // bound to 64 bits.
    const std::pair<const char*, const char*> cases[] = {
        {"300", "02 02 01 2C"},
        {"-1", "02 05 00 FF FF FF FF"},
        {"x", "02 01 00"},
        {"4759477275222530853130", "02 0A 01 02 03 04 05 06 07 08 09 0A"},
    };
    for (const auto& [text, der] : cases) {
        Ref<ICertExtension> e = make_ext("2.5.29.20");
        ASSERT_EQ(e->from_string(text), 0u);
        EXPECT_EQ(to_hex(der_of(e.get())), der) << text;
    }
}

// The checks are EXPECT because gtest's ASSERT macros need a function that returns void.
std::uint32_t read_u32_of(ICertExtension* e, const IID& type) {
    Ref<ISComAny> v;
    EXPECT_EQ(e->get_value(v.put()), 0u) << last_error();
    std::uint32_t is = 0, n = 0;
    EXPECT_EQ(v->is_type(type, &is), 0u);
    EXPECT_EQ(is, 1u);
    EXPECT_EQ(v->read_u32(&n), 0u);
    return n;
}

TEST(CrlExtensions, NumbersCrossAsTypedValues) {
    Ref<ICertExtension> n = make_ext("2.5.29.20");
    ASSERT_EQ(n->set_der(buf(hex("02 01 2A"))), 0u);
    EXPECT_EQ(read_u32_of(n.get(), kAnyUlong), 42u);
    Ref<ICertExtension> d = make_ext("2.5.29.27");
    ASSERT_EQ(d->set_der(buf(hex("02 01 05"))), 0u);
    EXPECT_EQ(read_u32_of(d.get(), kAnyDeltaCrl), 5u);
    Ref<ICertExtension> r = make_ext("2.5.29.21");
    Ref<ISComAny> v;
    ASSERT_EQ(any_new(kAnyReasonCode, &v), 0u);
    ASSERT_EQ(v->write_u32(6), 0u);
    ASSERT_EQ(r->set_value(v.get()), 0u);
    EXPECT_EQ(to_hex(der_of(r.get())), "0A 01 06");
}

TEST(CrlExtensions, NumberPastThirtyTwoBitsHasNoTypedValue) {
    Ref<ICertExtension> n = make_ext("2.5.29.20");
    // The content bytes are 2^40, which is 1099511627776: the text form can show it, but a 32-bit
    // typed value cannot hold it, so v must stay null.
    ASSERT_EQ(n->set_der(buf(hex("02 06 01 00 00 00 00 00"))), 0u);
    EXPECT_EQ(text_of(n.get()), "1099511627776");
    Ref<ISComAny> v;
    EXPECT_EQ(n->get_value(v.put()), 504u);
    EXPECT_FALSE(v);
}

TEST(CrlExtensions, NonceFromPlainBufferIsWrapped) {
    Ref<ICertExtension> e = make_ext("1.3.6.1.5.5.7.48.1.2");
    Ref<ISComAny> v;
    ASSERT_EQ(any_new(kAnyBytes, &v), 0u);
    const Bytes n = hex("AA BB CC");
    ASSERT_EQ(any_write_buffer(v.get(), n), 0u);
    ASSERT_EQ(e->set_value(v.get()), 0u);
    // The three bytes were given bare; the extension adds the OCTET STRING header 04 03 itself.
    EXPECT_EQ(to_hex(der_of(e.get())), "04 03 AA BB CC");
    EXPECT_EQ(e->from_string("x"), 503u);
    Ref<ISComAny> text;
    ASSERT_EQ(any_new(kAnyText, &text), 0u);
    EXPECT_EQ(e->set_value(text.get()), 504u);
}

TEST(CrlExtensions, ReasonCodeTextIsNotParsed) {
    Ref<ICertExtension> e = make_ext("2.5.29.21");
    // Reason codes print as names, but parsing is refused even for a name that printing produces.
    EXPECT_EQ(e->from_string("keyCompromise"), 503u);
    EXPECT_NE(last_error().find("CCertExtReasonCode::parse not supported"), std::string::npos);
}

} // namespace
} // namespace vesk::ext_test
