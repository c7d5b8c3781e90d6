/*
 * Runs the primitive ASN.1 types through tables of hex inputs and then through their setters and
 * getters. run_cases decodes each input under DER or BER rules and compares either the code and
 * message or the bytes of a new encoding. Code 1052 stands for a malformed encoding, 1053 for an
 * unexpected tag and 504 for a value that cannot be converted. Messages are compared in full, so
 * rewording one in the decoder means changing these tables too.
 */
#include <gtest/gtest.h>

#include "core/asn1/tests/asn1_test_util.h"

namespace vesk {
namespace {
using namespace asn1_test;

// One decode case: input, DER or BER rules, expected code and message, and
// (on success) the re-encoding.
struct Case {
    const char* input;
    bool der;
    std::uint32_t rc;
    const char* result; // re-encoding on success, message on failure
};

template <class T>
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + (c.der ? " DER" : " BER"));
        // A new value for each case keeps a failed decode from leaking state into the next one.
        T v;
        Bytes in = hex(c.input);
        // A wrong code ends the whole table, because the code decides whether result is read as a
        // message or as bytes.
        ASSERT_EQ(decode(v, in, c.der), c.rc) << last_error();
        if (c.rc) {
            EXPECT_EQ(last_error(), c.result);
            continue;
        }
        // An empty encoding is valid for a value equal to its default, so the code is checked
        // separately to tell that apart from a failure.
        std::uint32_t rc = 0;
        EXPECT_EQ(to_hex(der(v, &rc)), c.result);
        EXPECT_EQ(rc, 0u);
    }
}

TEST(Asn1Boolean, DecodesAndEncodesWithItsDefault) {
    // The template argument is the default value. BER takes any non-zero byte as true, and
    // encoding normalises it, so 01 comes back as FF.
    run_cases<Asn1Boolean<0>>({
        {"01 01 00", true, 0, ""},           // equal to DEFAULT FALSE: left out
        {"01 01 FF", true, 0, "01 01 FF"},
        {"01 01 01", false, 0, "01 01 FF"},
        {"01 01 01", true, 1052, "Invalid DER, BOOLEAN other than 00 or FF is not allowed"},
        {"01 02 00 00", false, 1052, "Bad length for BOOLEAN"},
        {"21 01 00", false, 1052, "Constructed BOOLEAN is not supported"},
        {"02 01 00", true, 1053, "Bad tag INTEGER expecting BOOLEAN"},
        {"01 01", true, 1052, "Bad length"},
    });
    Asn1Boolean<0> b;
    b.set_absent();
    EXPECT_TRUE(der(b, nullptr, 1).empty());
    Asn1Boolean<1> t; // DEFAULT TRUE
    // The mirror image of DEFAULT FALSE: here true is left out and false has to be written.
    t.set(true);
    EXPECT_TRUE(der(t).empty());
    t.set(false);
    EXPECT_EQ(to_hex(der(t)), "01 01 00");
}

TEST(Asn1Integer, DecodesLenientBerAndStrictDer) {
    // A leading 00 is redundant before a byte below 80, and a leading FF before one from 80 up. 00
    // 80 stays, since 80 alone would be -128. BER keeps padded contents as they came, while an
    // overlong length such as 81 01 is rewritten as 01.
    run_cases<Asn1Integer<>>({
        {"02 01 05", true, 0, "02 01 05"},
        {"02 81 01 05", false, 0, "02 01 05"},
        {"02 81 01 05", true, 1052, "Invalid DER, non-minimal length is not allowed"},
        {"02 02 00 05", false, 0, "02 02 00 05"},
        {"02 02 00 05", true, 1052, "Invalid DER, non-minimal INTEGER is not allowed"},
        {"02 02 FF 80", true, 1052, "Invalid DER, non-minimal INTEGER is not allowed"},
        {"02 02 00 80", true, 0, "02 02 00 80"},
        {"02 00", true, 1052, "Invalid DER, empty INTEGER is not allowed"},
        {"22 03 02 01 05", true, 1052, "Invalid DER, constructed INTEGER is not allowed"},
        {"22 03 02 01 05", false, 1052, "Constructed INTEGER is not supported"},
        {"02 80 05 00 00", false, 1052, "Invalid BER, indefinite primitive INTEGER is not allowed"},
        {"02 80 05 00 00", true, 1052, "Invalid DER, indefinite length INTEGER is not allowed"},
        {"04 01 05", true, 1053, "Bad tag OCTET STRING expecting INTEGER"},
        {"02 05 01", true, 1052, "Bad length"},
    });
    // With an implicit tag the message names the class and number, as the type's own tag is not in
    // the bytes.
    run_cases<Asn1Integer<-1, 0x81>>({{"82 01 05", true, 1053, "Bad tag CONTEXT 2 expecting CONTEXT 1"}});
}

TEST(Asn1Integer, SetUlongGivesTheMinimalForm) {
    // INTEGER is signed, so a value whose top bit would be set gets a 00 in front: 128 becomes 00
    // 80, and the largest 32-bit value takes five bytes.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "02 01 00"}, {127, "02 01 7F"}, {128, "02 02 00 80"}, {0x8000, "02 03 00 80 00"},
        {0xFFFFFFFF, "02 05 00 FF FF FF FF"}, {0x1000000, "02 04 01 00 00 00"},
    };
    for (const auto& [v, enc] : cases) {
        Asn1Integer<> i;
        i.set_ulong(v);
        EXPECT_EQ(to_hex(der(i)), enc);
        std::uint32_t back = 0;
        ASSERT_EQ(i.get_ulong(&back), 0u);
        EXPECT_EQ(back, v);
    }
}

TEST(Asn1Integer, GetUlongRefusesValuesThatDoNotFit) {
    // Fit is judged by value and not by byte count: 00 FF FF FF FF has five bytes and fits, while
    // 01 00 00 00 00 has five and does not.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"02 01 FF", 504},                    // -1, not 255
        {"02 06 01 00 00 00 00 00", 504},     // above 2^32
        {"02 05 01 00 00 00 00", 504},
        {"02 05 00 FF FF FF FF", 0},
        {"02 03 00 00 05", 0},                // BER padding does not count
    };
    for (const auto& [in, rc] : cases) {
        Asn1Integer<> i;
        // BER rules are needed to get the padded 00 00 05 past the decoder.
        ASSERT_EQ(decode(i, hex(in), false), 0u);
        std::uint32_t v = 0;
        EXPECT_EQ(i.get_ulong(&v), rc) << in;
    }
    // An integer that was not set reports an error, so callers cannot mistake it for zero.
    Asn1Integer<> absent;
    std::uint32_t v = 0;
    EXPECT_EQ(absent.get_ulong(&v), 504u);
    Asn1Integer<> neg;
    // FF 7F is 65407 unsigned, and 65407 - 65536 = -129.
    ASSERT_EQ(decode(neg, hex("02 02 FF 7F")), 0u);
    std::int64_t l = 0;
    ASSERT_EQ(neg.get_long(&l), 0u);
    EXPECT_EQ(l, -129);
}

TEST(Asn1BitString, DecodesAndChecksTheUnusedBitCount) {
    // The first content byte says how many bits of the last byte are unused, so 07 80 holds a
    // single bit. Without that byte the value is refused even under BER, whereas a count of 8
    // passes there and is kept as it stands.
    run_cases<Asn1BitString<>>({
        {"03 02 07 80", true, 0, "03 02 07 80"},
        {"03 01 00", true, 0, "03 01 00"},
        {"03 00", false, 1052, "Invalid BIT STRING value, length to small"},
        {"03 02 08 80", true, 1052, "Invalid DER, BIT STRING unused-bit count above 7 is not allowed"},
        {"03 02 08 80", false, 0, "03 02 08 80"},
        {"03 01 03", true, 1052, "Invalid DER, empty BIT STRING with unused bits is not allowed"},
        {"23 80 03 02 00 01 00 00", false, 1052, "Constructed BIT STRING is not supported"},
    });
}

TEST(Asn1BitString, FlagWords) {
    // The low byte of the word comes first, and trailing zero bits are dropped. 0x06 is 00000110,
    // so one bit is unused, and 0x010000 becomes 00 00 01 with none unused. Zero leaves only the
    // count byte.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x80, "03 02 07 80"}, {0x8080, "03 03 07 80 80"}, {0, "03 01 00"}, {0x06, "03 02 01 06"},
        {0x010000, "03 04 00 00 00 01"},
    };
    for (const auto& [w, enc] : cases) {
        Asn1BitString<> b;
        ASSERT_EQ(b.set_ulong(w), 0u);
        EXPECT_EQ(to_hex(der(b)), enc);
        // Starts at 1 so that the case with word 0 shows the getter really wrote its result.
        std::uint32_t back = 1;
        ASSERT_EQ(b.get_ulong(&back), 0u);
        EXPECT_EQ(back, w);
    }
    Asn1BitString<> wide;
    // Five data bytes follow the count, one more than a 32-bit word can hold.
    ASSERT_EQ(decode(wide, hex("03 06 00 01 02 03 04 05")), 0u);
    std::uint32_t w = 0;
    EXPECT_EQ(wide.get_ulong(&w), 504u);
}

TEST(Asn1OctetString, JoinsBerSegmentsAndRefusesThemInDer) {
    // An indefinite outer header is followed by primitive segments up to 00 00, and their contents
    // are joined: AA BB and CC give length 3. Only this one level is taken; definite outer lengths
    // and nested or indefinite segments are refused. The line break at the end of the tag message
    // is part of the expected text.
    run_cases<Asn1OctetString<>>({
        {"04 02 AA BB", true, 0, "04 02 AA BB"},
        {"24 80 04 02 AA BB 04 01 CC 00 00", false, 0, "04 03 AA BB CC"},
        {"24 80 04 02 AA BB 04 01 CC 00 00", true, 1052, "Invalid DER, constructed OCTET STRING is not allowed"},
        {"24 03 04 01 AA", false, 1052, "Invalid BER, definite length CONSTRUCTED OCTET STRING is not supported"},
        {"24 80 04 80 AA 00 00 00 00", false, 1052, "Invalid BER, indefinite length enclosed OCTET STRING is not supported"},
        {"24 80 02 01 AA 00 00", false, 1053, "Bad tag INTEGER expecting OCTET STRING\n"},
        {"24 80 04 05 AA 00 00", false, 1052, "Bad length"},
        {"24 80 04 01 AA", false, 1052, "Out of data decoding EOE"},
        {"24 80 04 01 AA 00 01 FF", false, 1052, "Invalid BER, invalid EOE encoding"},
        {"24 80 24 80 04 01 AA 00 00 00 00", false, 1052, "Invalid BER, constructed enclosed OCTET STRING is not supported"},
    });
    Asn1OctetString<> o;
    const std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(o.set_bytes(3, bytes), 0u);
    Buffer b;
    ASSERT_EQ(o.get_buffer(&b), 0u);
    // Counts the contents only, without the tag and length bytes.
    EXPECT_EQ(b.size, 3u);
}

TEST(Asn1Null, DecodesOnlyTheEmptyValue) {
    run_cases<Asn1Null<>>({
        {"05 00", true, 0, "05 00"},
        {"05 01 00", true, 1052, "Bad NULL length"},
        {"25 00", true, 1052, "Constructed NULL values is not supported"},
    });
}

TEST(Asn1ObjectIdentifier, DecodesSetsAndCompares) {
    // The malformed cases are no contents at all, a last byte 9D whose high bit promises another
    // byte, and an arc that starts with 80, which is mere zero padding.
    run_cases<Asn1ObjectIdentifier<>>({
        {"06 03 55 1D 0F", true, 0, "06 03 55 1D 0F"},
        {"06 00", true, 1052, "Invalid DER, malformed OBJECT IDENTIFIER is not allowed"},
        {"06 02 55 9D", true, 1052, "Invalid DER, malformed OBJECT IDENTIFIER is not allowed"},
        {"06 03 55 80 0F", true, 1052, "Invalid DER, malformed OBJECT IDENTIFIER is not allowed"},
        {"06 80 55 00 00", false, 1052, "Invalid BER, indefinite primitive OBJECT IDENTIFIER is not allowed"},
    });
    Asn1ObjectIdentifier<> o;
    ASSERT_EQ(o.set_dotted("2.5.29.15"), 0u);
    EXPECT_TRUE(o.equals(oidCeKeyUsage));
    EXPECT_FALSE(o.equals(oidCeSubjectAltName));
    EXPECT_EQ(o.to_string(), "2.5.29.15");
    EXPECT_EQ(o.set_dotted("2..5"), 1056u);
    EXPECT_FALSE(o.present());
}

TEST(Asn1String, ConvertsTextByTheStringsCharacterSet) {
    Asn1BmpString<> bmp;
    // Two bytes per character, high byte first: 0048, 00E9 and 20AC.
    ASSERT_EQ(decode(bmp, hex("1E 06 00 48 00 E9 20 AC")), 0u);
    std::string text;
    ASSERT_EQ(bmp.get_text_utf8(&text), 0u);
    EXPECT_EQ(text, "H\xC3\xA9\xE2\x82\xAC"); // "Hé€"
    // The halves combine to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    ASSERT_EQ(decode(bmp, hex("1E 04 D8 3D DE 00")), 0u); // a surrogate pair
    ASSERT_EQ(bmp.get_text_utf8(&text), 0u);
    EXPECT_EQ(text, "\xF0\x9F\x98\x80");
    // Decoding does not look at the characters, so a lone half of a pair gets in and fails only on
    // conversion. The three-byte value below behaves the same way, as it is no whole number of
    // two-byte units.
    ASSERT_EQ(decode(bmp, hex("1E 02 D8 3D")), 0u);
    EXPECT_EQ(bmp.get_text_utf8(&text), 504u);
    ASSERT_EQ(decode(bmp, hex("1E 03 00 41 00")), 0u);
    EXPECT_EQ(bmp.get_text_utf8(&text), 504u);
    ASSERT_EQ(bmp.set_text_utf8("A\xE2\x82\xAC"), 0u);
    EXPECT_EQ(to_hex(der(bmp)), "1E 04 00 41 20 AC");
    // Pairs are understood when reading but not produced when writing, so text above U+FFFF is
    // refused.
    EXPECT_EQ(bmp.set_text_utf8("\xF0\x9F\x98\x80"), 504u);

    Asn1UniversalString<> u;
    ASSERT_EQ(u.set_text_utf8("\xF0\x9F\x98\x80"), 0u);
    // Four bytes per character, so U+1F600 fits here without a pair.
    EXPECT_EQ(to_hex(der(u)), "1C 04 00 01 F6 00");
    ASSERT_EQ(u.get_text_utf8(&text), 0u);
    EXPECT_EQ(text, "\xF0\x9F\x98\x80");

    Asn1IA5String<> ia5;
    // E9 lies outside ASCII. It is read as the code point U+00E9, which takes two bytes in UTF-8.
    ASSERT_EQ(decode(ia5, hex("16 02 41 E9")), 0u);
    ASSERT_EQ(ia5.get_text_utf8(&text), 0u);
    EXPECT_EQ(text, "A\xC3\xA9");
    ASSERT_EQ(ia5.set_cstr("x@y"), 0u);
    EXPECT_EQ(ia5.get_chars(), "x@y");

    run_cases<Asn1PrintableString<>>({
        {"13 02 41 42", true, 0, "13 02 41 42"},
        {"33 04 13 02 41 42", true, 1052, "Invalid DER, constructed PRINTABLESTRING is not allowed"},
        {"33 04 13 02 41 42", false, 1052, "Constructed PRINTABLESTRING is not supported"},
        {"0C 02 41 42", true, 1053, "Bad tag UTF8STRING expecting PRINTABLESTRING\n"},
        {"13 80 41 00 00", false, 1052, "Invalid BER, indefinite primitive string is not allowed"},
    });
    run_cases<Asn1IA5String<0x82>>({{"82 01 41", true, 0, "82 01 41"}});
}

TEST(Asn1String, RefusesInvalidUtf8InDerUtf8StringOnly) {
    // E2 announces a three-byte sequence and C0 80 spells zero in two bytes. Under BER the same
    // bad bytes are accepted and come back unchanged.
    run_cases<Asn1Utf8String<>>({
        {"0C 03 E2 82 AC", true, 0, "0C 03 E2 82 AC"},
        {"0C 00", true, 0, "0C 00"},
        {"0C 02 E2 84", true, 1052, "Invalid DER, UTF8String holds invalid UTF-8"},    // cut sequence
        {"0C 02 C0 80", true, 1052, "Invalid DER, UTF8String holds invalid UTF-8"},    // overlong NUL
        {"0C 03 ED A0 80", true, 1052, "Invalid DER, UTF8String holds invalid UTF-8"}, // a surrogate
        {"0C 01 FF", true, 1052, "Invalid DER, UTF8String holds invalid UTF-8"},
        {"0C 02 E2 84", false, 0, "0C 02 E2 84"},
        {"0C 01 FF", false, 0, "0C 01 FF"},
    });
    // Other string types carry no UTF-8 and are not checked.
    run_cases<Asn1PrintableString<>>({{"13 01 FF", true, 0, "13 01 FF"}});
}

TEST(Asn1Time, ConvertsUtcAndGeneralizedTimes) {
    struct TimeCase {
        const char* text;
        bool utc;
        // When this is not zero the test expects a refusal and ignores t.
        std::uint32_t rc;
        TTime t;
    };
    // Two-digit years from 50 up belong to the 1900s, so 49 is 2049 and 50 is 1950. An offset of
    // +0130 gives a mindiff of 90 and leaves the clock fields as written. UTCTime insists on a
    // zone, while GeneralizedTime may omit it, as well as minutes and seconds. 2023 has no 29
    // February.
    const TimeCase cases[] = {
        {"491231235959Z", true, 0, {2049, 12, 31, 23, 59, 59, 0, 0}},
        {"500101000000Z", true, 0, {1950, 1, 1, 0, 0, 0, 0, 0}},
        {"2402291200Z", true, 0, {2024, 2, 29, 12, 0, 0, 0, 0}},
        {"240229120000+0130", true, 0, {2024, 2, 29, 12, 0, 0, 0, 90}},
        {"230229120000Z", true, 504, {}},
        {"240229120000", true, 504, {}},
        {"24022912000Z", true, 504, {}},
        {"20240131235960Z", false, 0, {2024, 1, 31, 23, 59, 60, 0, 0}},
        {"20240131120000.25Z", false, 0, {2024, 1, 31, 12, 0, 0, 250, 0}},
        {"20241301000000Z", false, 504, {}},
        {"2024013112", false, 0, {2024, 1, 31, 12, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TTime t{};
        std::uint32_t rc;
        if (c.utc) {
            Asn1UTCTime<> v;
            // Storing the text does not validate it: even the bad cases return 0 here, and
            // get_time is what refuses them.
            ASSERT_EQ(v.set_contents(reinterpret_cast<const std::uint8_t*>(c.text), std::strlen(c.text)), 0u);
            rc = v.get_time(&t);
        } else {
            Asn1GeneralizedTime<> v;
            ASSERT_EQ(v.set_contents(reinterpret_cast<const std::uint8_t*>(c.text), std::strlen(c.text)), 0u);
            rc = v.get_time(&t);
        }
        ASSERT_EQ(rc, c.rc);
        if (rc) continue;
        EXPECT_EQ(VeskCompareTime(t, c.t), 0);
        // Compared on its own so that the check does not hinge on how VeskCompareTime treats the
        // offset.
        EXPECT_EQ(t.mindiff, c.t.mindiff);
    }
    Asn1UTCTime<> u;
    ASSERT_EQ(u.set_time({2024, 1, 5, 7, 8, 9, 0, 0}), 0u);
    EXPECT_EQ(to_hex(der(u)), to_hex(hex("17 0D") ) + " " + to_hex(Bytes{'2', '4', '0', '1', '0', '5', '0', '7', '0', '8', '0', '9', 'Z'}));
    // UTCTime would turn the year 50 into 1950, so 2050 has to be refused and not wrapped.
    EXPECT_EQ(u.set_time({2050, 1, 1, 0, 0, 0, 0, 0}), 504u);
    Asn1GeneralizedTime<> g;
    ASSERT_EQ(g.set_time({2050, 1, 1, 0, 0, 0, 500, 0}), 0u);
    TTime back{};
    ASSERT_EQ(g.get_time(&back), 0u);
    EXPECT_EQ(back.millisec, 500);
    // 500 milliseconds are written as .5 because DER forbids trailing zeros in the fraction: 14
    // digits, two characters and the Z make 17.
    EXPECT_EQ(g.contents().size(), 17u); // "20500101000000.5Z"
}

TEST(Asn1Blob, KeepsAnyElementAsItStands) {
    // The bytes are kept, indefinite form included, but the decoder still has to find where the
    // element ends. A missing 00 00 is therefore an error even under BER.
    run_cases<Asn1Blob<>>({
        {"30 03 02 01 05", true, 0, "30 03 02 01 05"},
        {"30 80 02 01 05 00 00", false, 0, "30 80 02 01 05 00 00"},
        {"30 80 02 01 05 00 00", true, 1052, "Invalid DER, indefinite length is not allowed"},
        {"30 05 02 01 05", true, 1052, "Bad length"},
        {"30 80 02 01 05", false, 1052, "Out of data decoding EOE"},
    });
    // A blob without an element encodes to nothing at all, not to an empty element.
    Asn1Blob<> empty;
    EXPECT_TRUE(der(empty).empty());
}

} // namespace
} // namespace vesk
