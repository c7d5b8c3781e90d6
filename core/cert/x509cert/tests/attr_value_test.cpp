// The attribute factory and the string attribute values.
#include "core/cert/x509cert/tests/x509_test_util.h"

#include "core/cert/x509cert/attr_classes.h"
#include "core/runtime/scom/scom.h"

namespace vesk::x509_test {
namespace {

// Takes an abbreviation such as CN or a dotted OID. A failed lookup is recorded but does not stop
// the test, so a null reference can reach the caller.
Ref<ICertAttributeValue> by_abbrev(const char* a) {
    Ref<ICertAttributeValue> v;
    EXPECT_EQ(VeskCertAttributeFromAbbrev(a, v.put()), 0u) << a << ": " << last_error();
    return v;
}

std::string name_of(ICertAttributeValue* v) {
    LibString s;
    EXPECT_EQ(v->get_name(s.put()), 0u);
    return s.c_str();
}

std::string text_of(ICertAttributeValue* v) {
    LibString s;
    const std::uint32_t rc = v->to_string(s.put());
    return rc ? "<error " + std::to_string(rc) + ">" : std::string(s.c_str());
}

// Unlike text_of, a failed encode counts as a test failure here, so this is for values that are
// known to hold something.
Bytes der(ICertAttributeValue* v) {
    Buffer b;
    EXPECT_EQ(v->encode(b), 0u) << last_error();
    return bytes(b);
}

TEST(AttributeFactory, AbbreviationDottedOidAndContentsGiveTheSameType) {
    Ref<ICertAttributeValue> a = by_abbrev("CN"), b = by_abbrev("2.5.4.3");
    Ref<ICertAttributeValue> c;
    // Just the contents octets, without the tag 06 and its length. The first byte joins two arcs:
    // 0x55 is 85, or 2 x 40 + 5, so the OID is 2.5.4.3.
    const Buffer contents = buf(hex("55 04 03"));
    ASSERT_EQ(VeskCertAttributeFromOid(&contents, c.put()), 0u);
    for (ICertAttributeValue* v : {a.get(), b.get(), c.get()}) {
        // Checks the concrete class as well as the name, since a placeholder could also report a
        // name.
        EXPECT_NE(dynamic_cast<CCertAttrCommonName*>(v), nullptr);
        EXPECT_EQ(name_of(v), "X.509-at-commonName");
        EXPECT_EQ(text_of(v), "<error 507>"); // empty value
    }
    Ref<ICertAttributeValue> d;
    ASSERT_EQ(VeskCertAttributeFromName("X.509-at-commonName", d.put()), 0u);
    EXPECT_NE(dynamic_cast<CCertAttrCommonName*>(d.get()), nullptr);
}

// The table: every built-in type is found by OID, by name and by its
// abbreviation, and its value says so.
TEST(AttributeFactory, EveryBuiltInTypeIsRegisteredThreeWays) {
    struct Row {
        const ObjectIdentifierConst* oid;
        const char* name;
        // Null for types that have no abbreviation.
        const char* abbrev;
    };
    const Row rows[] = {
#define VESK_ATTR_CLASS(Class, Family, Oid, Name, Abbrev, Bound) {&Oid, Name, Abbrev},
#include "core/cert/x509cert/attr_table.inc"
#undef VESK_ATTR_CLASS
    };
    // A fixed count, so that a row added to or lost from the table is noticed; it has to be
    // changed together with the table.
    ASSERT_EQ(std::size(rows), 37u);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Buffer oid = oid_buf(*r.oid);
        Ref<ICertAttributeValue> v;
        ASSERT_EQ(VeskCertAttributeFromOid(&oid, v.put()), 0u);
        EXPECT_EQ(name_of(v.get()), r.name);
        Buffer got;
        ASSERT_EQ(v->get_oid(got), 0u);
        EXPECT_EQ(got, oid);
        Ref<ICertAttributeValue> w;
        ASSERT_EQ(VeskCertAttributeFromName(r.name, w.put()), 0u);
        EXPECT_EQ(name_of(w.get()), r.name);
        LibString ab;
        if (r.abbrev) {
            ASSERT_EQ(v->get_abbreviation(ab.put()), 0u);
            EXPECT_STREQ(ab.c_str(), r.abbrev);
            EXPECT_EQ(name_of(by_abbrev(r.abbrev).get()), r.name);
        } else {
            // Without an abbreviation the call must report an error and also leave the string
            // unset, so a caller cannot mistake an empty string for one.
            EXPECT_EQ(v->get_abbreviation(ab.put()), E_NOT_FOUND);
            EXPECT_FALSE(ab);
        }
        Ref<IAsn1Type> part = v.query<IAsn1Type>();
        EXPECT_TRUE(part);
    }
}

TEST(AttributeFactory, LookupFailures) {
    Ref<ICertAttributeValue> v;
    // Abbreviations are case-sensitive. Text that is not a known abbreviation is judged as a
    // dotted OID, and "cn" is not one, hence an OID text error and not "not found". The empty
    // string at the end goes the same way.
    EXPECT_EQ(VeskCertAttributeFromAbbrev("cn", v.put()), kAsn1ErrOidText);
    EXPECT_EQ(VeskCertAttributeFromAbbrev("1.2.3.4", v.put()), E_CERT_ATTR_NOT_FOUND);
    EXPECT_NE(last_error().find("1.2.3.4"), std::string::npos) << last_error();
    // The percent signs must reach the error description unchanged, which would fail if the name
    // were used as a format string.
    EXPECT_EQ(VeskCertAttributeFromName("bogus %s %n name", v.put()), E_CERT_ATTR_NOT_FOUND);
    EXPECT_NE(last_error().find("bogus %s %n name"), std::string::npos) << last_error();
    // The last byte, 84, has its continuation bit set, so the final arc never ends and the OID
    // cannot be printed. The lookup must still answer with its usual code.
    const Buffer broken = buf(hex("55 84"));
    EXPECT_EQ(VeskCertAttributeFromOid(&broken, v.put()), E_CERT_ATTR_NOT_FOUND);
    EXPECT_NE(last_error().find("error"), std::string::npos) << last_error();
    EXPECT_FALSE(v);
    EXPECT_EQ(VeskCertAttributeFromAbbrev("", v.put()), kAsn1ErrOidText);
}

TEST(AttributeFactory, UnregisteredTypeDecodesToARawPlaceholder) {
    Ref<IAsn1Type> part = Ref<IAsn1Type>::adopt(create_attribute_asn1({3, reinterpret_cast<const std::uint8_t*>("\x2A\x03\x04")}));
    ASSERT_TRUE(part);
    const Bytes tlv = hex("30 03 02 01 05");
    ASSERT_EQ(decode_from(*part, tlv), 0u);
    EXPECT_EQ(der_of(*part), tlv);
    Ref<ICertAttributeValue> v = part.query<ICertAttributeValue>();
    ASSERT_TRUE(v);
    // There is no registered name to report, so the dotted OID takes its place, while the text is
    // a fixed word whatever the contents are.
    EXPECT_EQ(name_of(v.get()), "1.2.3.4");
    EXPECT_EQ(text_of(v.get()), "id-at-unknown");
    LibString ab;
    EXPECT_EQ(v->get_abbreviation(ab.put()), E_NOT_FOUND);
    Buffer b;
    std::uint16_t st = 0;
    EXPECT_EQ(v->get(b, &st), E_NOT_SUPPORTED);
    EXPECT_NE(last_error().find("Can't get an unknown attribute"), std::string::npos);
    EXPECT_EQ(v->parse("x"), E_NOT_SUPPORTED);
    // The ASN.1 interface could write the element back above, but encode on the attribute
    // interface is refused for the same object.
    EXPECT_EQ(v->encode(b), E_NOT_SUPPORTED);
}

struct ParseCase {
    const char* abbrev;
    const char* text;
    std::uint16_t subtype;
    const char* contents; // hex
};

TEST(DirectoryStringValue, ParseChoosesTheSmallestStringType) {
    const ParseCase cases[] = {
        {"CN", "Smith", kSubtypePrintable, "53 6D 69 74 68"},
        {"CN", "Anne-Marie", kSubtypePrintable, "41 6E 6E 65 2D 4D 61 72 69 65"},
        {"CN", "O'Brien", kSubtypePrintable, "4F 27 42 72 69 65 6E"},
        {"CN", "M\xC3\xBCller", kSubtypeTeletex, "4D FC 6C 6C 65 72"},
        {"CN", "A&B", kSubtypeTeletex, "41 26 42"},
        {"CN", "\"q\"", kSubtypeTeletex, "22 71 22"},
        {"CN", "a\xE2\x82\xAC", kSubtypeUniversal, "00 00 00 61 00 00 20 AC"},
        {"DC", "example", kSubtypeIa5, "65 78 61 6D 70 6C 65"},
        {"DC", "b\xC3\xA4r", kSubtypeTeletex, "62 E4 72"},
    };
    // CN takes PrintableString if every character belongs to that set; & and the double quote do
    // not, so they move to Teletex. U+00FC fits in one Latin-1 byte, FC, but U+20AC does not, so
    // that whole text becomes four bytes per character. DC starts from IA5String instead.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        Ref<ICertAttributeValue> v = by_abbrev(c.abbrev);
        ASSERT_EQ(v->parse(c.text), 0u) << last_error();
        Buffer got;
        std::uint16_t st = 0;
        ASSERT_EQ(v->get(got, &st), 0u);
        EXPECT_EQ(st, c.subtype);
        EXPECT_EQ(to_hex(bytes(got)), to_hex(hex(c.contents)));
        // Whichever string type was chosen, the text comes back as the original UTF-8.
        EXPECT_EQ(text_of(v.get()), c.text);
    }
    Ref<ICertAttributeValue> cn = by_abbrev("CN");
    ASSERT_EQ(cn->parse("Smith"), 0u);
    EXPECT_EQ(to_hex(der(cn.get())), "13 05 53 6D 69 74 68");
}

TEST(StringValues, LengthBoundsPerType) {
    struct Case {
        const char* abbrev;
        std::string text;
        bool ok;
        // The number expected in the error message; it is not looked at for rows that succeed.
        int bound;
    } cases[] = {
        {"O", std::string(64, 'a'), true, 64},
        {"O", std::string(65, 'a'), false, 64},
        {"CN", std::string(1024, 'a'), true, 1024},
        {"CN", std::string(1025, 'a'), false, 1024},
        // 300 characters above U+00FF: 1200 bytes of UniversalString, within 4 x 1024.
        {"CN", [] { std::string s; for (int i = 0; i < 300; ++i) s += "\xE2\x82\xAC"; return s; }(), true, 1024},
        {"C", "SE", true, 3},
        {"C", "SWE", true, 3},
        {"C", "SWED", false, 3},
        {"2.5.4.5", std::string(64, '1'), true, 64},
        {"1.3.6.1.5.5.7.9.3", "M", true, 1},
        {"1.3.6.1.5.5.7.9.3", "MF", false, 1},
        {"1.2.840.113549.1.9.7", "secret", true, 255},
    };
    // Most bounds are tried at the limit and one above it, such as 64 and 65 for O, so an
    // off-by-one would show.
    for (const Case& c : cases) {
        // The trace gives the length in place of the text, which can run to more than a thousand
        // characters.
        SCOPED_TRACE(std::string(c.abbrev) + " " + std::to_string(c.text.size()));
        Ref<ICertAttributeValue> v = by_abbrev(c.abbrev);
        const std::uint32_t rc = v->parse(c.text.c_str());
        if (c.ok) {
            EXPECT_EQ(rc, 0u) << last_error();
        } else {
            EXPECT_EQ(rc, E_ATTR_DATA_ERROR);
            EXPECT_NE(last_error().find("Length to long, max is " + std::to_string(c.bound)), std::string::npos)
                << last_error();
        }
    }
}

TEST(StringValues, SetAndGetByStringKind) {
    // BMP: host order in get/set, big-endian in the encoding.
    Ref<ICertAttributeValue> cn = by_abbrev("CN");
    // The units A and U+20AC in the machine's own byte order. The encoding must be 00 41 20 AC on
    // every host, so set and encode between them have to swap on little-endian machines.
    const std::uint16_t units[] = {0x0041, 0x20AC};
    Buffer host;
    ASSERT_EQ(host.assign(units, sizeof units), 0u);
    ASSERT_EQ(cn->set(host, kSubtypeBmp), 0u);
    EXPECT_EQ(to_hex(der(cn.get())), "1E 04 00 41 20 AC");
    Buffer got;
    std::uint16_t st = 0;
    ASSERT_EQ(cn->get(got, &st), 0u);
    EXPECT_EQ(st, kSubtypeBmp);
    EXPECT_EQ(got, host);
    EXPECT_EQ(text_of(cn.get()), "A\xE2\x82\xAC");

    // An explicit subtype is kept as given; parse would have stored this character as Teletex.
    ASSERT_EQ(cn->set(buf("\xC3\xA9"), kSubtypeUtf8), 0u);
    ASSERT_EQ(cn->get(got, &st), 0u);
    EXPECT_EQ(st, kSubtypeUtf8);
    EXPECT_EQ(bytes(got), hex("C3 A9"));
    EXPECT_EQ(cn->set(buf("x"), 7), E_NOT_IMPLEMENTED);

    Ref<ICertAttributeValue> c = by_abbrev("C");
    // C holds just a PrintableString, so another subtype is refused even for plain ASCII.
    EXPECT_EQ(c->set(buf("SE"), kSubtypeUtf8), E_ATTR_DATA_ERROR);
    EXPECT_NE(last_error().find("Can't set attribute with this subtype"), std::string::npos);
    Ref<ICertAttributeValue> e = by_abbrev("E");
    // E is an IA5String, and its refusal carries a different code from the one C gives.
    EXPECT_EQ(e->set(buf("a@b"), kSubtypePrintable), E_DATA_ERROR);
    ASSERT_EQ(e->set(buf("a@b"), kSubtypeIa5), 0u);
    EXPECT_EQ(to_hex(der(e.get())), "16 03 61 40 62");
}

TEST(StringValues, DecodeSelectsTheAlternativeAndBadInputKeepsTheValue) {
    Ref<ICertAttributeValue> cn = by_abbrev("CN");
    EXPECT_EQ(text_of(cn.get()), "<error 507>");
    Buffer empty;
    // No string type has been selected yet, so there is no tag to write.
    EXPECT_EQ(cn->encode(empty), kAsn1ErrChoice);
    ASSERT_EQ(cn->decode(buf(hex("0C 02 C3 A9"))), 0u);
    EXPECT_EQ(text_of(cn.get()), "\xC3\xA9");
    // In order: an OCTET STRING, which is not among the alternatives; a constructed UTF8String; a
    // length of five with one byte present; an indefinite length, which DER forbids; and no input
    // at all.
    const char* bad[] = {"04 02 41 42", "2C 04 0C 02 41 42", "0C 05 41", "13 80 41 00 00", ""};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        EXPECT_NE(cn->decode(buf(hex(b))), 0u);
        EXPECT_EQ(text_of(cn.get()), "\xC3\xA9");
        EXPECT_EQ(to_hex(der(cn.get())), "0C 02 C3 A9");
    }
    Ref<ICertAttributeValue> c = by_abbrev("C");
    ASSERT_EQ(c->decode(buf(hex("13 02 53 45"))), 0u);
    // The contents are the same SE, but the tag is UTF8String, which this type does not accept.
    EXPECT_NE(c->decode(buf(hex("0C 02 53 45"))), 0u);
    EXPECT_EQ(text_of(c.get()), "SE");
}

TEST(StringValues, TextOfStoredContents) {
    struct Case {
        const char* der;
        const char* text;
    } cases[] = {
        {"14 02 4D FC", "M\xC3\xBC"},                      // Teletex as Latin-1
        {"1C 05 00 00 00 41 00", "A"},                     // partial UniversalString unit ignored
        {"1E 04 D8 3D DE 00", "\xED\xA0\xBD\xED\xB8\x80"}, // surrogate halves written apart
        {"0C 02 C3 A9", "\xC3\xA9"},                      // UTF8String bytes unchanged
    };
    // In the surrogate row D83D DE00 would together be U+1F600. Each half is converted by itself
    // into three bytes, so the result is six bytes and not valid UTF-8. In the Universal row 00 00
    // 00 41 gives A and the fifth byte is dropped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der);
        Ref<ICertAttributeValue> v = by_abbrev("O");
        ASSERT_EQ(v->decode(buf(hex(c.der))), 0u);
        EXPECT_EQ(text_of(v.get()), c.text);
    }
    // A UTF8String that is not UTF-8 is not DER; the value held stays.
    Ref<ICertAttributeValue> v = by_abbrev("O");
    ASSERT_EQ(v->decode(buf(hex("0C 02 C3 A9"))), 0u);
    // C3 announces one continuation byte, but 28 does not have the bit pattern 10xxxxxx.
    EXPECT_EQ(v->decode(buf(hex("0C 02 C3 28"))), 1052u);
    EXPECT_EQ(text_of(v.get()), "\xC3\xA9");
}

TEST(StringValues, AsnPartSharesTheCount) {
    Ref<ICertAttributeValue> v = by_abbrev("CN");
    // A raw pointer, so that the counts can be followed by hand: the creator's reference and the
    // one from query_interface make two, add_ref three, and the two releases bring it back to the
    // one that v gives up at the end.
    IAsn1Type* part = nullptr;
    ASSERT_EQ(v->query_interface(IAsn1Type::iid, reinterpret_cast<void**>(&part)), 0u);
    EXPECT_EQ(v->add_ref(), 3u);
    EXPECT_EQ(part->release(), 2u);
    EXPECT_EQ(v->release(), 1u);
    void* other = nullptr;
    EXPECT_EQ(v->query_interface(ICertName::iid, &other), 100u);
    EXPECT_EQ(other, nullptr);
}

// The type can be chosen by the caller so that tests can offer a string under a type the values
// must refuse.
Ref<ISComAny> any_string(const char* text, const IID& type = kAnyStringType) {
    Ref<ISComAny> a;
    EXPECT_EQ(sComCreateAny(a.put()), 0u);
    EXPECT_EQ(a->set_type(type), 0u);
    EXPECT_EQ(a->write_string(text), 0u);
    return a;
}

std::string any_text(ISComAny* a) {
    std::uint32_t is = 0;
    EXPECT_EQ(a->is_type(kAnyStringType, &is), 0u);
    EXPECT_EQ(is, 1u);
    // read_string allocates for the caller, so the text is copied before the library's own
    // function frees it.
    char* t = nullptr;
    EXPECT_EQ(a->read_string(&t), 0u);
    std::string s = t ? t : "";
    VeskStringFree(t);
    return s;
}

TEST(StringValues, TypedStringValues) {
    constexpr IID kOther = make_guid("17A33B7E-8489-4A1D-8DE6-0D104D4BE0D7");
    Ref<ICertAttributeValue> cn = by_abbrev("CN");
    ASSERT_EQ(cn->set_value(any_string("M\xC3\xBCller").get()), 0u);
    Buffer got;
    std::uint16_t st = 0;
    ASSERT_EQ(cn->get(got, &st), 0u);
    // set_value selects the string type the way parse does: the text holds U+00FC, so Teletex is
    // chosen.
    EXPECT_EQ(st, kSubtypeTeletex);
    // Held as a raw pointer, so each successful get_value needs a matching release.
    ISComAny* out = nullptr;
    ASSERT_EQ(cn->get_value(&out), 0u);
    EXPECT_EQ(any_text(out), "M\xC3\xBCller");
    out->release();
    EXPECT_EQ(cn->set_value(any_string("x", kOther).get()), E_ATTR_DATA_ERROR);
    EXPECT_NE(last_error().find("Wrong type of value"), std::string::npos);
    EXPECT_EQ(cn->set_value(nullptr), E_ATTR_DATA_ERROR);

    // PrintableString values hand out their contents as stored; the bound holds.
    Ref<ICertAttributeValue> c = by_abbrev("C");
    ASSERT_EQ(c->set_value(any_string("SE").get()), 0u);
    out = nullptr;
    ASSERT_EQ(c->get_value(&out), 0u);
    EXPECT_EQ(any_text(out), "SE");
    out->release();
    EXPECT_EQ(c->set_value(any_string("SWED").get()), E_ATTR_DATA_ERROR);

    Ref<ICertAttributeValue> e = by_abbrev("E");
    // The same wrong type gets E_DATA_ERROR here but E_ATTR_DATA_ERROR from CN, so callers cannot
    // test for one code alone.
    EXPECT_EQ(e->set_value(any_string("x", kOther).get()), E_DATA_ERROR);
    ASSERT_EQ(e->set_value(any_string("a@b").get()), 0u);
    EXPECT_EQ(text_of(e.get()), "a@b");

    // Allocated by the library because any_get_string replaces the pointer on success and leaves
    // it alone on a type mismatch. Either way the caller holds one string to free at the end.
    char* text = VeskStringDup("old");
    EXPECT_TRUE(any_get_string(any_string("new").get(), &text));
    EXPECT_STREQ(text, "new");
    EXPECT_FALSE(any_get_string(any_string("other", kOther).get(), &text));
    EXPECT_STREQ(text, "new");
    VeskStringFree(text);
}

TEST(ValueFunctions, StringMembersInHostAndWireOrder) {
    Asn1BmpString<> bmp;
    const std::uint16_t units[] = {0x0041, 0x20AC};
    Buffer host;
    ASSERT_EQ(host.assign(units, sizeof units), 0u);
    ASSERT_EQ(bmp_string_set_value(bmp, host), 0u);
    EXPECT_EQ(to_hex(bmp.contents()), "00 41 20 AC");
    Buffer back;
    ASSERT_EQ(bmp_string_get_value(bmp, back), 0u);
    EXPECT_EQ(back, host);
    Asn1Utf8String<> u;
    ASSERT_EQ(asn1_string_set_value(u, buf("abc")), 0u);
    ASSERT_EQ(asn1_string_get_value(u, back), 0u);
    EXPECT_EQ(bytes(back), bytes(buf("abc")));
    // Dropping the encoding leaves the member absent, which is different from present with no
    // bytes.
    asn1_member_free_encoding(u);
    EXPECT_FALSE(u.present());
}

TEST(ValueFunctions, Utf8WriterFormsAndHelpers) {
    struct Case {
        std::uint32_t cp;
        const char* hex;
    } cases[] = {{0x41, "41"},           {0xE9, "C3 A9"},          {0x20AC, "E2 82 AC"},
                 {0x1F600, "F0 9F 98 80"}, {0x200000, "F8 88 80 80 80"}, {0x7FFFFFFF, "FD BF BF BF BF BF"},
                 {0x80000000u, ""}};
    // The writer goes beyond the Unicode range: 0x200000 takes five bytes and 0x7FFFFFFF six. A
    // value with bit 31 set fits no form, so nothing is appended.
    for (const Case& c : cases) {
        std::string s;
        utf8_append_codepoint(s, c.cp);
        EXPECT_EQ(to_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), c.hex) << c.cp;
    }
    EXPECT_EQ(hex_pair_to_byte("aF"), 0xAF);
    // A character that is not a hex digit counts as zero, so G1 gives 01. Callers must check the
    // digits themselves, as the result does not reveal an error.
    EXPECT_EQ(hex_pair_to_byte("G1"), 0x01);
    EXPECT_EQ(hex_pair_to_byte("A"), 0);
    EXPECT_EQ(hex_pair_to_byte(nullptr), 0);
    EXPECT_EQ(is_all_digits("0123"), 1);
    // The empty string counts as all digits, so a caller that needs at least one digit must test
    // for that separately.
    EXPECT_EQ(is_all_digits(""), 1);
    EXPECT_EQ(is_all_digits("12a"), 0);
}

TEST(ValueFunctions, IntegerContentsAreShortened) {
    struct Case {
        const char* in;
        const char* stored;
    } cases[] = {{"00 00 81", "00 81"}, {"00 7F", "7F"}, {"00 00", "00"}, {"80", "80"}, {"01 02", "01 02"}};
    // A leading zero is dropped only while the next byte's top bit is clear: 00 7F becomes 7F, but
    // 00 81 keeps its zero, since 81 alone would be negative. One byte always remains, so 00 00
    // becomes 00. Nothing is added either: 80 is stored as it is.
    for (const Case& c : cases) {
        Asn1Integer<> i;
        const Bytes in = hex(c.in);
        ASSERT_EQ(asn1_octets_set_value(i, in.size(), in.data()), 0u);
        EXPECT_EQ(to_hex(i.contents()), to_hex(hex(c.stored))) << c.in;
    }
    Asn1Integer<> i;
    ASSERT_EQ(asn1_octets_set_value(i, 0, nullptr), 0u);
    // Zero length means no integer at all, not the value 0.
    EXPECT_FALSE(i.present());
}

TEST(CertBlocks, ObjectDigestInfoWithAndWithoutTheOptionalOid) {
    // The second case has the OID 2A 03 04 05 after the enumerated value, six more bytes, so the
    // length grows from 12 to 18 hex. The decoder must tell by the tag whether 06 or the
    // algorithm's 30 comes next.
    const char* cases[] = {
        "30 12 0A 01 00 30 09 06 05 2B 0E 03 02 1A 05 00 03 02 00 AB",
        "30 18 0A 01 02 06 04 2A 03 04 05 30 09 06 05 2B 0E 03 02 1A 05 00 03 02 00 AB",
    };
    for (const char* c : cases) {
        ObjectDigestInfo o;
        ASSERT_EQ(decode_from(o, hex(c)), 0u) << c << ": " << last_error();
        EXPECT_EQ(to_hex(der_of(o)), to_hex(hex(c)));
    }
}

TEST(ValueFunctions, BitStringBitsComeBackUnmasked) {
    Asn1BitString<> b;
    // The 07 says that seven bits of the last byte are unused, so of 81 only the top bit counts.
    // The getter removes the count byte but returns 81 and not 80.
    ASSERT_EQ(decode_from(b, hex("03 03 07 FF 81")), 0u);
    Buffer out;
    ASSERT_EQ(asn1_bitstring_get_value(b, &out), 0u);
    EXPECT_EQ(bytes(out), hex("FF 81"));
    Asn1BitString<> only_count;
    // Just the count byte and no bits. The buffer still holds two bytes from the call before, so
    // the getter has to empty it.
    ASSERT_EQ(decode_from(only_count, hex("03 01 00")), 0u);
    ASSERT_EQ(asn1_bitstring_get_value(only_count, &out), 0u);
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace vesk::x509_test
