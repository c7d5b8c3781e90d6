// General names: decoding, text form and parser, typed values, equality.
#include "core/cert/ext/general_name.h"
#include "core/cert/ext/tests/ext_test_util.h"

namespace vesk::ext_test {
namespace {

// The tests move general names between DER, text and the CertGeneralName form and check that each
// path leads back to the same bytes. This helper decodes one name strictly as DER and prints it,
// giving an empty string and the code of the first failing step on error. The table of DER and
// text pairs feeds the printing, parsing and typed-value tests, so a new row is exercised by all
// three. Further tests cover kinds that are kept raw, lists, refused input and equality.
std::string text_of_name(const Bytes& der, std::uint32_t* rc_out = nullptr) {
    GeneralName n;
    Asn1DerStream s(der.data(), der.size());
    std::uint32_t rc = n.decode(s);
    std::string t;
    if (!rc) rc = n.text(&t);
    if (rc_out) *rc_out = rc;
    return rc ? "" : t;
}

struct NameCase {
    const char* der;
    const char* text;
};

// Four address bytes print dotted, sixteen as plain hex, none as nothing. A UPN drops its string
// header 0C 04 and prints the characters, while a value under another OID prints its whole
// element, header included: 04 04 04 02 41 0A becomes \04\04\04\02A\0a, since 41 is the printable
// "A".
const NameCase kNames[] = {
    {"81 05 61 40 62 2E 63", "Mail=a@b.c"},
    {"82 04 68 6F 73 74", "Host=host"},
    {"86 08 68 74 74 70 3A 2F 2F 78", "URL=http://x"},
    {"87 04 0A 00 00 01", "IP=10.0.0.1"},
    {"87 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", "IP=00000000000000000000000000000001"},
    {"87 00", "IP="},
    {"88 03 2A 03 04", "OID=1.2.3.4"},
    {"A0 11 06 0A 2B 06 01 04 01 82 37 14 02 03 A0 03 0C 01 61", "Other Name:UPN=a"},
    {"A0 14 06 0A 2B 06 01 04 01 82 37 14 02 03 A0 06 0C 04 61 0A 01 62", "Other Name:UPN=a\\0a\\01b"},
    {"A0 0D 06 03 2A 03 04 A0 06 04 04 04 02 41 0A", "Other Name:OID=1.2.3.4 Value=\\04\\04\\04\\02A\\0a"},
    {"A4 0F 30 0D 31 0B 30 09 06 03 55 04 03 13 02 61 62", "DN=\"CN=ab\""},
};

TEST(GeneralNames, EachKindPrintsItsTextForm) {
    for (const NameCase& c : kNames) {
        std::uint32_t rc = 0;
        // The code is streamed into the message because a failed decode and a failed print both
        // give an empty text.
        EXPECT_EQ(text_of_name(hex(c.der), &rc), c.text) << c.der << " rc " << rc << " " << last_error();
    }
}

TEST(GeneralNames, X400AndEdiPartyNamesAreKeptButNeitherPrintedNorConverted) {
    const char* kept[] = {
        "A3 08 30 06 61 04 13 02 55 53", // x400Address: country-name "US"
        "A5 07 A1 05 0C 03 65 64 69",    // ediPartyName: partyName "edi"
        "A3 00",
    };
    for (const char* k : kept) {
        SCOPED_TRACE(k);
        GeneralName n;
        // Decoding must accept these kinds even with empty contents, as in A3 00, so that a
        // certificate carrying them can still be read and written unchanged.
        ASSERT_EQ(x509_detail::decode_der(n, buf(hex(k))), 0u) << last_error();
        Buffer der;
        ASSERT_EQ(x509_detail::encode_der(n, der), 0u);
        EXPECT_EQ(to_hex(bytes(der)), to_hex(hex(k)));
        std::string text;
        EXPECT_EQ(n.text(&text), E_NOT_SUPPORTED);
        CertGeneralName g;
        EXPECT_EQ(n.to_cert_general_name(&g), E_NOT_SUPPORTED);
    }
    // In a list the other names stay convertible one by one, the list as a whole not.
    GeneralNames<16> list;
    // The list holds 10 bytes of x400Address and 4 bytes of dNSName, 14 in all, which is 0E.
    ASSERT_EQ(x509_detail::decode_der(list, buf(hex("30 0E A3 08 30 06 61 04 13 02 55 53 82 02 61 62"))), 0u) << last_error();
    ASSERT_EQ(list.size(), 2u);
    std::string text;
    ASSERT_EQ(list[1].text(&text), 0u);
    EXPECT_EQ(text, "Host=ab");
    CertGeneralNames all;
    // The conversion stops at the first name that has no API form, so the valid Host name does not
    // rescue the list.
    EXPECT_EQ(list.get_cert_general_names(&all), E_NOT_SUPPORTED);
    CertGeneralName x400;
    x400.type = 3;
    char* printed = nullptr;
    EXPECT_EQ(VeskGeneralNamePrint(x400, &printed), E_NOT_SUPPORTED);
    // On failure the output pointer is left as it was, so there is no string to free.
    EXPECT_EQ(printed, nullptr);
}

TEST(GeneralNames, UpnWithLongFormLengthPrintsTheWholeElementEscaped) {
    // UPN { 0C 81 03 "abc" }: not DER (the length is not minimal), so only a
    // BER reading gets to the printer; 128 characters need the long form in
    // DER too.
    const Bytes upn_oid = hex("06 0A 2B 06 01 04 01 82 37 14 02 03");
    // Builds an otherName around a ready-made value element: the UPN OID, then the value in an
    // explicit A0. Lengths from 128 up take the form 81 plus one byte, so the body must stay below
    // 256 bytes. The 6-byte value gives a body of 12 + 8 = 20 bytes; the 131-byte one gives 12 +
    // 134 = 146.
    auto other_name = [&](const Bytes& value) {
        Bytes wrapped = {0xA0, static_cast<std::uint8_t>(value.size() < 0x80 ? value.size() : 0x81)};
        if (value.size() >= 0x80) wrapped.push_back(static_cast<std::uint8_t>(value.size()));
        wrapped.insert(wrapped.end(), value.begin(), value.end());
        Bytes body = upn_oid;
        body.insert(body.end(), wrapped.begin(), wrapped.end());
        Bytes out = {0xA0, 0x81, static_cast<std::uint8_t>(body.size())};
        // The long header above is replaced when the body is short, so the wrapper stays valid DER
        // and the value's own length is the one irregular part.
        if (body.size() < 0x80) out = {0xA0, static_cast<std::uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    const Bytes short_ber = other_name(hex("0C 81 03 61 62 63"));
    std::uint32_t rc = 0;
    text_of_name(short_ber, &rc);
    EXPECT_EQ(rc, 1052u);  // DER refuses the element
    GeneralName n;
    Asn1BerStream ber(short_ber.data(), short_ber.size());
    ASSERT_EQ(n.decode(ber), 0u) << last_error();
    std::string text;
    ASSERT_EQ(n.text(&text), 0u);
    // With a long-form length the printer does not strip the string header. The bytes 0C 81 03
    // appear escaped in front of the characters.
    EXPECT_EQ(text, "Other Name:UPN=\\0c\\81\\03abc");

    // 128 characters is the smallest count that needs the long form, so this element is valid DER
    // and passes the strict decoder.
    Bytes long_value = {0x0C, 0x81, 0x80};
    long_value.insert(long_value.end(), 0x80, 'a');
    EXPECT_EQ(text_of_name(other_name(long_value), &rc), "Other Name:UPN=\\0c\\81\\80" + std::string(0x80, 'a'));
    EXPECT_EQ(rc, 0u) << last_error();
}

TEST(GeneralNames, TextFormParsesBackToTheSameEncoding) {
    for (const NameCase& c : kNames) {
        const std::string t = c.text;
        if (t.rfind("IP=", 0) == 0) continue;  // the parser has no IP form
        GeneralName n;
        ASSERT_EQ(n.from_string(c.text), 0u) << c.text << " " << last_error();
        Buffer der;
        ASSERT_EQ(x509_detail::encode_der(n, der), 0u) << c.text;
        // Comparing bytes rather than text shows that the parser puts back what printing removed,
        // such as the UPN's string header, and turns \0a back into one byte.
        EXPECT_EQ(to_hex(bytes(der)), to_hex(hex(c.der))) << c.text;
    }
}

TEST(GeneralNames, ParserRefusesUnknownKeysAndBadEscapes) {
    GeneralName n;
    EXPECT_EQ(n.from_string("IP=10.0.0.1"), 504u);
    EXPECT_NE(last_error().find("Can't parse generalName"), std::string::npos);
    // The first escape is cut after one digit, the second has a G where a hex digit must be.
    EXPECT_EQ(n.from_string("Other Name:UPN=a\\4"), 504u);
    EXPECT_EQ(n.from_string("Other Name:UPN=a\\4G"), 504u);
    EXPECT_EQ(n.from_string("Other Name:Foo=a"), 504u);
    // A colon after the key is accepted as well as "=", and the same object parses again after the
    // refusals above.
    EXPECT_EQ(n.from_string("Mail:a@b"), 0u);
}

TEST(GeneralNames, ListParsingKeepsNamesBeforeAFailingPiece) {
    GeneralNames<16> list;
    ASSERT_EQ(list.from_string("Mail=a@b.c,Host=h"), 0u);
    std::string t;
    ASSERT_EQ(list.text(&t), 0u);
    EXPECT_EQ(t, "Mail=a@b.c,Host=h");
    GeneralNames<16> bad;
    // The space after the comma becomes part of the second piece, and " Host" is not a known key.
    EXPECT_EQ(bad.from_string("Mail=a@b.c, Host=h"), 504u);
    EXPECT_EQ(bad.size(), 2u);  // the failing name was appended before its parse
}

TEST(GeneralNames, ApiFormRoundTripsEveryKind) {
    for (const NameCase& c : kNames) {
        GeneralName a;
        Asn1DerStream s(hex(c.der).data(), hex(c.der).size());
        const Bytes der = hex(c.der);
        Asn1DerStream s2(der.data(), der.size());
        ASSERT_EQ(a.decode(s2), 0u);
        CertGeneralName g;
        ASSERT_EQ(a.to_cert_general_name(&g), 0u) << c.der;
        // A second, empty name takes the value, so the encoding below can come from nothing but
        // the typed form. Addresses are covered here, although the text round trip has to skip
        // them.
        GeneralName b;
        ASSERT_EQ(b.from_cert_general_name(g), 0u) << c.der;
        Buffer out;
        ASSERT_EQ(x509_detail::encode_der(b, out), 0u);
        EXPECT_EQ(bytes(out), der) << c.der;
    }
}

TEST(GeneralNames, ApiFormRefusesUnsupportedKindsAndWrongValues) {
    GeneralName n;
    CertGeneralName g;
    // Kind 3 is in the CHOICE but has no API form, and 9 is past its last alternative, 8. Both
    // give 503 even though the value is null, so the kind decides before the value is looked at.
    g.type = 3;
    EXPECT_EQ(n.from_cert_general_name(g), 503u);
    g.type = 9;
    EXPECT_EQ(n.from_cert_general_name(g), 503u);
    g.type = 1;
    // Kind 1 is supported, so now the missing value is the error; below, a byte value where text
    // is needed gives the same 504.
    EXPECT_EQ(n.from_cert_general_name(g), 504u);
    ASSERT_EQ(any_new(kAnyBytes, &g.value), 0u);
    EXPECT_EQ(n.from_cert_general_name(g), 504u);
}

// Makes the API form from text by way of a temporary GeneralName. Failures are reported without
// stopping, since the function returns a value.
CertGeneralName api(const char* text) {
    GeneralName n;
    EXPECT_EQ(n.from_string(text), 0u) << text;
    CertGeneralName g;
    EXPECT_EQ(n.to_cert_general_name(&g), 0u);
    return g;
}

TEST(GeneralNames, EqualityComparesKindAndValue) {
    EXPECT_TRUE(api("Mail=a@b") == api("Mail=a@b"));
    EXPECT_FALSE(api("Mail=a@b") == api("Mail=a@c"));
    // The characters are equal but the kinds are 1 and 2, so the names differ.
    EXPECT_FALSE(api("Mail=a@b") == api("Host=a@b"));
    EXPECT_TRUE(api("OID=1.2.3") == api("OID=1.2.3"));
    CertGeneralNames x{api("Mail=a@b"), api("URL=u")}, y{api("Mail=a@b"), api("URL=u")}, z{api("URL=u"), api("Mail=a@b")};
    EXPECT_TRUE(x == y);
    // The same two names in another order are not equal: lists compare by position, not as sets.
    EXPECT_FALSE(x == z);
    EXPECT_TRUE(CertGeneralNames{} == CertGeneralNames{});
    EXPECT_FALSE(x == CertGeneralNames{api("Mail=a@b")});
}

TEST(GeneralNames, ListBodyReadsBackTheSamePairs) {
    CertGeneralNames in{api("Mail=a@b"), api("OID=1.2.3")};
    Ref<ISComAny> v;
    // The body holds the count 2, then kind 1 with its text value and kind 8 with its OID value.
    ASSERT_EQ(any_general_names(in, &v), 0u);
    std::uint32_t is = 0;
    ASSERT_EQ(v->is_type(kAnyGeneralNames, &is), 0u);
    ASSERT_EQ(is, 1u);
    CertGeneralNames out;
    ASSERT_EQ(any_read_general_names(v.get(), &out), 0u);
    // Equality goes through the DER of each name, so this compares contents and not the identity
    // of the nested value objects.
    EXPECT_TRUE(in == out);
    char* t = nullptr;
    ASSERT_EQ(VeskGeneralNamesPrint(out, &t), 0u);
    EXPECT_EQ(take_string(t), "Mail=a@b,OID=1.2.3");
}

} // namespace
} // namespace vesk::ext_test
