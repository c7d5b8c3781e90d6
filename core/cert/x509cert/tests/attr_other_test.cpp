// The attribute values that are not plain strings: signed attributes that
// openssl cms -sign made decode and re-encode byte for byte and read as
// openssl sees them; the text, byte and typed-value forms of each class.
// libstdc++'s <regex> trips GCC's uninitialised-use analysis in its own
// std::function members under the sanitizers; nothing of ours is involved.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "core/cert/x509cert/tests/x509_test_util.h"

#include <regex>
#include <sstream>

#include "core/cert/x509cert/attr_classes.h"
#include "core/runtime/scom/scom.h"
#include "core/store/stream_time.h"

namespace vesk::x509_test {
namespace {

// A fatal assertion in SetUp makes gtest skip the test body, so no case here runs unless the
// component runtime came up.
class OtherValues : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sComInitialize(), 0u); }
};

// Asks the factory for a value without contents. The check is EXPECT because ASSERT needs a void
// function, so after a failed lookup the caller gets back whatever the factory left in the
// reference.
Ref<ICertAttributeValue> make(const ObjectIdentifierConst& oid) {
    Ref<ICertAttributeValue> v;
    Buffer b = oid_buf(oid);
    EXPECT_EQ(VeskCertAttributeFromOid(&b, v.put()), 0u) << last_error();
    return v;
}

// An error code comes back as text, so one string comparison covers both outcomes: a validity
// period, which has no text form, compares equal to "<error 504>".
std::string text_of(ICertAttributeValue* v) {
    LibString s;
    const std::uint32_t rc = v->to_string(s.put());
    return rc ? "<error " + std::to_string(rc) + ">" : std::string(s.c_str());
}

// Gives the encoding as uppercase hex pairs separated by single spaces, the form of the expected
// strings in the tables. A successful but empty encoding gives an empty string, which differs from
// an error.
std::string der_hex(ICertAttributeValue* v) {
    Buffer b;
    const std::uint32_t rc = v->encode(b);
    return rc ? "<error " + std::to_string(rc) + ">" : to_hex(bytes(b));
}

// One line of "openssl asn1parse": offset, depth, header and contents length, the rest.
struct Asn1Line {
    // The element covers header + length bytes from offset; length alone leaves out the tag and
    // length octets.
    std::size_t offset, depth, header, length;
    std::string rest;
};

// Runs openssl with stderr merged into the output, so the text shown on failure holds its
// complaint. Output lines that do not have the expected shape are dropped without notice.
std::vector<Asn1Line> asn1parse(const std::string& file) {
    int status = 0;
    const std::string out = run("openssl asn1parse -inform DER -in " + quote(file) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<Asn1Line> lines;
    // For "4:d=1  hl=4 l= 256 cons: SEQUENCE" the groups are 4, 1, 4, 256 and the text from
    // SEQUENCE on. The word before the second colon (prim or cons) is matched but not kept, so
    // searches in rest start at the type name.
    static const std::regex re(R"(^\s*(\d+):d=\s*(\d+)\s+hl=\s*(\d+)\s+l=\s*(\d+)\s+\w+:\s*(.*)$)");
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, re))
            lines.push_back({std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4]), m[5]});
    }
    return lines;
}

// Cuts out the complete element, tag and length included: offset 4, header 2 and length 10 give
// bytes 4 to 15. There is no bounds check, so the line must come from parsing the same bytes.
Bytes slice(const Bytes& all, const Asn1Line& l) {
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(l.offset),
                 all.begin() + static_cast<std::ptrdiff_t>(l.offset + l.header + l.length));
}

// The first value of the attribute of the type in a list.
template <class L>
Ref<ICertAttributeValue> first_value(L& list, const ObjectIdentifierConst& type) {
    // If the list lacks the type, the returned reference is null, and callers assert on it before
    // use.
    Ref<ICertAttribute> a;
    EXPECT_EQ(list.get_attribute(oid_buf(type), a.put()), 0u);
    Ref<ICertAttributeValue> v;
    if (!a) return v;
    // next_value hands out its iteration state through this pointer. Just one step is wanted, so
    // the state is released right after it; keeping it would leak a reference.
    IBase* it = nullptr;
    EXPECT_EQ(a->next_value(&it, v.put()), 0u);
    if (it) it->release();
    return v;
}

TEST_F(OtherValues, OpenSslCmsSignedAttributesRoundTripAndReadAsOpenSslSeesThem) {
    if (!have_openssl()) GTEST_SKIP() << "openssl not on PATH";
    TempDir dir;
    // Each path goes through quote because the commands below are run as one shell string.
    const auto p = [&](const char* leaf) { return quote((dir / leaf).string()); };
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(dir / "data.txt") << "signed by openssl cms\n";
    int status = 0;
    // The && makes a failed key or certificate step show up in status instead of running the
    // signer without its inputs. With -binary openssl signs the file's bytes without line-end
    // conversion, so the digest attribute can be compared with a plain sha256 of data.txt further
    // down.
    std::string out = run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Signer -days 2 -keyout " + p("k.pem") +
                              " -out " + p("c.pem") + " 2>&1 && openssl cms -sign -binary -md sha256 -in " +
                              p("data.txt") + " -signer " + p("c.pem") + " -inkey " + p("k.pem") +
                              " -outform DER -out " + p("s.der") + " 2>&1",
                          &status);
    ASSERT_EQ(status, 0) << out;
    const Bytes cms = read_file(dir / "s.der");
    const std::vector<Asn1Line> lines = asn1parse((dir / "s.der").string());

    // The signed attributes: the [0] whose first attribute is the content type.
    std::size_t at = lines.size();
    // The dump lists the [0], then the first attribute's SEQUENCE, then its OID, hence the look
    // two lines ahead. Other [0] elements, such as the one around the certificates, fail that
    // second test. The bound is written as i + 2 < size because size - 2 would wrap for a very
    // short dump. An index equal to lines.size() means not found.
    for (std::size_t i = 0; i + 2 < lines.size(); ++i)
        if (lines[i].rest.find("cont [ 0 ]") != std::string::npos &&
            lines[i + 2].rest.find(":contentType") != std::string::npos)
            at = i;
    ASSERT_LT(at, lines.size()) << "no signed attributes";
    const Bytes signed_attrs = slice(cms, lines[at]);
    // Its SignerInfo: the SEQUENCE one level up that holds it.
    std::size_t si = at;
    while (si > 0 && !(lines[si].depth + 1 == lines[at].depth && lines[si].rest.find("SEQUENCE") == 0)) --si;
    // The walk back asks for a depth exactly one less than that of the [0], so sibling SEQUENCEs
    // on its own level, such as the digest algorithm, are passed over.
    const Bytes signer_info = slice(cms, lines[si]);

    Ref<Pkcs7SignedAttributes> list = Ref<Pkcs7SignedAttributes>::adopt(new Pkcs7SignedAttributes);
    ASSERT_EQ(decode_from(*list, signed_attrs), 0u) << last_error();
    // The slice begins with the [0] tag and not with a SET tag, so the list has to accept that tag
    // and write it again for the bytes to match.
    EXPECT_EQ(der_of(*list), signed_attrs);

    Ref<ICertAttributeValue> ct = first_value(*list, oidPkcs9ContentType);
    ASSERT_TRUE(ct);
    // This is the PKCS #7 data type, which openssl cms -sign gives to ordinary content.
    EXPECT_EQ(text_of(ct.get()), "1.2.840.113549.1.7.1");

    // With -r the line starts with the digest in lower case, followed by a space and the file
    // name, so cutting at the first space leaves the digest alone.
    out = run("openssl dgst -sha256 -r " + p("data.txt"), &status);
    ASSERT_EQ(status, 0);
    std::string digest = out.substr(0, out.find(' '));
    // The attribute prints upper-case hex, so the digest is raised to match. The cast to unsigned
    // char is needed because toupper is undefined for negative char values.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Ref<ICertAttributeValue> md = first_value(*list, oidPkcs9MessageDigest);
    ASSERT_TRUE(md);
    EXPECT_EQ(text_of(md.get()), digest);

    // openssl prints the signing time as UTCTIME :YYMMDDhhmmssZ.
    std::string utc;
    // The certificate's validity dates are UTCTIME lines too, but the certificates come before the
    // signer infos, so the lower offset bound excludes them. The window of 200 bytes keeps the
    // search near the start of the signed attributes.
    for (const Asn1Line& l : lines)
        if (l.rest.find("UTCTIME") == 0 && l.offset > lines[at].offset && l.offset < lines[at].offset + 200)
            utc = l.rest.substr(l.rest.find(':') + 1);
    // Twelve digits and the Z. An empty string here means that no time was found in the window,
    // and the substr calls below rely on the full length.
    ASSERT_EQ(utc.size(), 13u) << utc;
    Ref<ICertAttributeValue> st = first_value(*list, oidPkcs9SigningTime);
    ASSERT_TRUE(st);
    // UTCTime has two year digits, and openssl writes the present date, so the century is put in
    // front: 260102030405Z reads 2026-01-02 03:04:05.
    EXPECT_EQ(text_of(st.get()), "20" + utc.substr(0, 2) + "-" + utc.substr(2, 2) + "-" + utc.substr(4, 2) + " " +
                                     utc.substr(6, 2) + ":" + utc.substr(8, 2) + ":" + utc.substr(10, 2));

    // The whole SignerInfo, as a counter-signature value holds it.
    Ref<ICertAttributeValue> cs = make(oidPkcs9CounterSignature);
    ASSERT_EQ(cs->set(buf(signer_info), kSubtypeNone), 0u) << last_error();
    Buffer again;
    // Given a start value so that the comparison below looks at what get wrote and not at an
    // uninitialised variable.
    std::uint16_t subtype = 9;
    ASSERT_EQ(cs->get(again, &subtype), 0u);
    EXPECT_EQ(bytes(again), signer_info);
    EXPECT_EQ(subtype, kSubtypeNone);

    // The same SignerInfo as the counter-signature of an unsigned attribute list.
    const auto tl = [](std::uint8_t tag, const Bytes& body) {
        // Builds one DER element. Lengths below 0x80 take one byte, up to 0xFF the 81 form, and
        // above that the 82 form with two bytes: 300 is 0x12C and becomes 82 01 2C. Bodies must
        // stay below 65536 bytes, since no longer form is written.
        Bytes out{tag};
        if (body.size() >= 0x100) out.insert(out.end(), {0x82, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())});
        else if (body.size() >= 0x80) out.insert(out.end(), {0x81, std::uint8_t(body.size())});
        else out.push_back(std::uint8_t(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    // An attribute is its OID followed by a SET of values; here the set has one member, the
    // SignerInfo.
    Bytes attr = tl(0x06, Bytes(oidPkcs9CounterSignature.data, oidPkcs9CounterSignature.data + oidPkcs9CounterSignature.size));
    const Bytes set = tl(0x31, signer_info);
    attr.insert(attr.end(), set.begin(), set.end());
    // The list's own tag is [1], which replaces the SET tag, so the bytes nest as A1, 30, then 06
    // and 31 side by side.
    const Bytes unsigned_attrs = tl(0xA1, tl(0x30, attr));
    Ref<Pkcs7UnsignedAttributes> ul = Ref<Pkcs7UnsignedAttributes>::adopt(new Pkcs7UnsignedAttributes);
    ASSERT_EQ(decode_from(*ul, unsigned_attrs), 0u) << last_error();
    EXPECT_EQ(der_of(*ul), unsigned_attrs);
    Ref<ICertAttributeValue> counter = first_value(*ul, oidPkcs9CounterSignature);
    ASSERT_TRUE(counter);
    ASSERT_EQ(counter->get(again, &subtype), 0u);
    EXPECT_EQ(bytes(again), signer_info);
}

// parse, then the text and the DER.
TEST_F(OtherValues, ParsedTextPrintsAndEncodes) {
    // Each row checks both directions. A unique identifier is a BIT STRING whose first byte counts
    // unused bits. ABCDEF-1234 and the twelve digits are kept as text, so a complete
    // PrintableString (13, length, characters) sits inside the bits. 0A1b and 4142 are taken as
    // hex and stored as two raw bytes; 41 42 then prints as AB, while 0A 1B prints as hex.
    struct Case {
        const ObjectIdentifierConst* type;
        const char* text;
        // Often not the input text: reason names are matched without regard to case and print in
        // their standard spelling, and signing times print with separators and no Z.
        const char* printed;
        // Must be written just as to_hex writes it, since it is compared as a string and also
        // turned back into bytes for the decode.
        const char* der;
    } cases[] = {
        {&oidUniqueIdentifier, "ABCDEF-1234", "ABCDEF-1234", "03 0E 00 13 0B 41 42 43 44 45 46 2D 31 32 33 34"},
        {&oidUniqueIdentifier, "123456789012", "123456789012", "03 0F 00 13 0C 31 32 33 34 35 36 37 38 39 30 31 32"},
        {&oidUniqueIdentifier, "0A1b", "0A1B", "03 03 00 0A 1B"},
        {&oidUniqueIdentifier, "4142", "AB", "03 03 00 41 42"},
        {&oidDateOfBirth, "19700101000000", "19700101000000Z",
         "18 0F 31 39 37 30 30 31 30 31 30 30 30 30 30 30 5A"},
        {&oidMorvikRevocationRequest, "keyCompromise,2009-12-31 12:00:00", "keyCompromise,091231120000Z",
         "30 12 0A 01 01 17 0D 30 39 31 32 33 31 31 32 30 30 30 30 5A"},
        {&oidMorvikRevocationRequest, "AACOMPROMISE", "aACompromise", "30 03 0A 01 0A"},
        {&oidPkcs9ContentType, "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.1", "06 09 2A 86 48 86 F7 0D 01 07 01"},
        {&oidPkcs9MessageDigest, "00ff10", "00FF10", "04 03 00 FF 10"},
        {&oidPkcs9SigningTime, "20091231120000Z", "2009-12-31 12:00:00",
         "17 0D 30 39 31 32 33 31 31 32 30 30 30 30 5A"},
        {&oidPkcs9SigningTime, "20491231235959Z", "2049-12-31 23:59:59",
         "17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A"},
        // From 2050 on, and before 1950, GeneralizedTime: the year keeps its century.
        {&oidPkcs9SigningTime, "20500101000000Z", "2050-01-01 00:00:00",
         "18 0F 32 30 35 30 30 31 30 31 30 30 30 30 30 30 5A"},
        {&oidPkcs9SigningTime, "19491231235959Z", "1949-12-31 23:59:59",
         "18 0F 31 39 34 39 31 32 33 31 32 33 35 39 35 39 5A"},
        {&oidRoleAttribute, "URL=urn:role:admin", "URL=urn:role:admin",
         "30 12 A1 10 86 0E 75 72 6E 3A 72 6F 6C 65 3A 61 64 6D 69 6E"},
        {&oidRoleAttribute, "Mail=ra@x.org,Host=ra.x.org/URL=urn:r", "Mail=ra@x.org,Host=ra.x.org/URL=urn:r",
         "30 1F A0 14 81 08 72 61 40 78 2E 6F 72 67 82 08 72 61 2E 78 2E 6F 72 67 A1 07 86 05 75 72 6E 3A 72"},
    };
    // In the role rows the names before the slash form the authority, tag A0, and the name after
    // it the role, tag A1. Mail, Host and URL become the general name tags 81, 82 and 86. Without
    // a slash the A0 part is absent. A revocation request without a date likewise leaves out the
    // time: reason 10 alone is 30 03 0A 01 0A.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Ref<ICertAttributeValue> v = make(*c.type);
        ASSERT_EQ(v->parse(c.text), 0u) << last_error();
        EXPECT_EQ(text_of(v.get()), c.printed);
        EXPECT_EQ(der_hex(v.get()), c.der);
        // The DER decodes to a value that encodes the same.
        Ref<ICertAttributeValue> back = make(*c.type);
        ASSERT_EQ(back->decode(buf(hex(c.der))), 0u) << last_error();
        // Comparing the second encoding catches a decoder that accepts the bytes but loses a part,
        // such as an optional date or authority.
        EXPECT_EQ(der_hex(back.get()), c.der);
    }
}

TEST_F(OtherValues, RefusedTextKeepsTheValueAndSaysWhy) {
    struct Case {
        const ObjectIdentifierConst* type;
        const char* text;
        std::uint32_t code;
        // Compared with the end of the error description. An empty string matches every
        // description, so the date of birth row checks just the code.
        const char* message;
    } cases[] = {
        {&oidUniqueIdentifier, "abc", E_ATTR_DATA_ERROR, "Odd number of hex chars"},
        {&oidMorvikRevocationRequest, "unspecified", E_DATA_ERROR, "Bad reason given to revocationRequest"},
        {&oidMorvikRevocationRequest, "superseded,31.12.2009", E_DATA_ERROR, "cert/x509cert/x509attr"},
        {&oidDateOfBirth, "1970-01-01", E_DATA_ERROR, ""},
        {&oidExtensionRequest, "keyUsage=x", E_NOT_SUPPORTED, "CCertAttrExtensionRequest::parse"},
        {&oidRoleAttribute, "Bogus=1", E_DATA_ERROR, "Can't parse generalName"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Ref<ICertAttributeValue> v = make(*c.type);
        // "unspecified" is refused as input even though a fresh revocation request prints that
        // very word, so its text does not always parse back.
        EXPECT_EQ(v->parse(c.text), c.code);
        EXPECT_TRUE(std::string(VeskGetErrorDesc()).ends_with(c.message)) << VeskGetErrorDesc();
    }
    Ref<ICertAttributeValue> r = make(oidMorvikRevocationRequest);
    ASSERT_EQ(r->parse("superseded,2001-02-03 04:05:06"), 0u);
    // The reason is valid and only the date is bad. This catches a parser that stores the reason
    // before it has looked at the date: the text must still say superseded.
    EXPECT_NE(r->parse("cACompromise,soon"), 0u);
    EXPECT_EQ(text_of(r.get()), "superseded,010203040506Z");
    Ref<ICertAttributeValue> role = make(oidRoleAttribute);
    ASSERT_EQ(role->parse("URL=urn:a"), 0u);
    EXPECT_NE(role->parse("Bogus=2"), 0u);
    EXPECT_EQ(text_of(role.get()), "URL=urn:a");
}

TEST_F(OtherValues, UniqueIdentifierKeepsItsTextFormThroughItsOwnDecodeOnly) {
    Ref<ICertAttributeValue> v = make(oidUniqueIdentifier);
    ASSERT_EQ(v->parse("ABCDEF-1234"), 0u);
    Buffer out;
    std::uint16_t st = 0;
    ASSERT_EQ(v->get(out, &st), 0u);
    EXPECT_EQ(st, kSubtypePrintable);
    EXPECT_EQ(bytes(out), bytes(buf(std::string_view("ABCDEF-1234"))));
    Buffer der;
    ASSERT_EQ(v->encode(der), 0u);
    // The bit string holds 13 0B and the eleven characters. Decoding by the attribute itself
    // recognises that inner element and so restores the printable subtype.
    Ref<ICertAttributeValue> back = make(oidUniqueIdentifier);
    ASSERT_EQ(back->decode(der), 0u);
    ASSERT_EQ(back->get(out, &st), 0u);
    EXPECT_EQ(st, kSubtypePrintable);

    // Inside a name only the bit string is read, so it prints as hex.
    Ref<CCertName> name = Ref<CCertName>::adopt(new CCertName);
    const Bytes dn = hex("30 19 31 17 30 15 06 03 55 04 2D 03 0E 00 13 0B 41 42 43 44 45 46 2D 31 32 33 34");
    ASSERT_EQ(name->decode(buf(dn)), 0u) << last_error();
    // The qualification is needed: the text_of of this file is found first and takes an attribute
    // value, not a name.
    const std::string printed = x509_test::text_of(static_cast<ICertName*>(name.get()));
    EXPECT_NE(printed.find("130B4142434445462D31323334"), std::string::npos) << printed;

    EXPECT_EQ(v->set(buf(hex("01")), kSubtypeIa5), E_ATTR_DATA_ERROR);
    EXPECT_TRUE(std::string(VeskGetErrorDesc()).ends_with("Not supported string type supplied to UniqueIdentifier attribute"));
    Ref<ISComAny> any;
    // The exchange is one-way: a typed value can be read from the identifier, but the same object
    // is refused when set.
    ASSERT_EQ(v->get_value(any.put()), 0u);
    EXPECT_EQ(v->set_value(any.get()), E_ATTR_DATA_ERROR);
    // A BIT STRING needs at least the byte that counts its unused bits, so zero contents are
    // malformed.
    EXPECT_EQ(back->decode(buf(hex("03 00"))), kAsn1ErrMalformed);
}

TEST_F(OtherValues, TypedValuesCarryTimesDigestsAndOids) {
    // Validity period: in through a typed value, out again and as DER.
    Ref<ISComAny> any;
    ASSERT_EQ(sComCreateAny(any.put()), 0u);
    ASSERT_EQ(any->set_type(kAnyValidityPeriod), 0u);
    // The inner call runs first and returns the stream, so the start of the period is written
    // before its end. The nested read further down depends on the same order.
    stream_write_time(stream_write_time(*any, TTime{2010, 1, 2, 3, 4, 5, 0, 0}), TTime{2011, 6, 7, 8, 9, 10, 0, 0});
    Ref<ICertAttributeValue> vp = make(oidMorvikValidityPeriod);
    ASSERT_EQ(vp->set_value(any.get()), 0u) << last_error();
    // A SEQUENCE of two UTCTimes of 15 bytes each, hence the length 1E, which is 30.
    EXPECT_EQ(der_hex(vp.get()), "30 1E 17 0D 31 30 30 31 30 32 30 33 30 34 30 35 5A 17 0D 31 31 30 36 30 37 30 38 30 "
                                 "39 31 30 5A");
    Ref<ISComAny> out;
    ASSERT_EQ(vp->get_value(out.put()), 0u);
    std::uint32_t is = 0;
    // is_type returns a status and puts its answer in the second argument, so both have to be
    // checked.
    ASSERT_EQ(out->is_type(kAnyValidityPeriod, &is), 0u);
    ASSERT_EQ(is, 1u);
    TTime from{}, to{};
    stream_read_time(stream_read_time(*out, from), to);
    EXPECT_EQ(from.year, 2010);
    EXPECT_EQ(to.second, 10);
    EXPECT_EQ(text_of(vp.get()), "<error 504>");
    EXPECT_EQ(vp->set_value(nullptr), E_DATA_ERROR);

    // Revocation request: reason then the date's fields, zeros without a date.
    Ref<ICertAttributeValue> rr = make(oidMorvikRevocationRequest);
    ASSERT_EQ(rr->parse("certificateHold"), 0u);
    ASSERT_EQ(rr->get_value(out.put()), 0u);
    ASSERT_EQ(out->is_type(kAnyRevocationRequest, &is), 0u);
    std::uint32_t reason = 0;
    ASSERT_EQ(out->read_u32(&reason), 0u);
    // certificateHold is number 6 among the standard CRL reasons. The reason has to be read before
    // the time, since the stream yields its fields in the order they were written.
    EXPECT_EQ(reason, 6u);
    // Filled with ones so that a year of 0 can only come from the stream.
    TTime none{1, 1, 1, 1, 1, 1, 1, 1};
    stream_read_time(*out, none);
    EXPECT_EQ(none.year, 0);
    EXPECT_EQ(rr->set_value(out.get()), E_DATA_ERROR);

    // Content type and message digest: a byte string each; the wrong type is refused.
    Ref<ICertAttributeValue> ct = make(oidPkcs9ContentType);
    ASSERT_EQ(ct->parse("1.2.840.113549.1.7.2"), 0u);
    ASSERT_EQ(ct->get_value(out.put()), 0u);
    Ref<ICertAttributeValue> ct2 = make(oidPkcs9ContentType);
    ASSERT_EQ(ct2->set_value(out.get()), 0u) << last_error();
    EXPECT_EQ(text_of(ct2.get()), "1.2.840.113549.1.7.2");
    Ref<ICertAttributeValue> md = make(oidPkcs9MessageDigest);
    EXPECT_EQ(md->set_value(out.get()), E_DATA_ERROR);
    ASSERT_EQ(md->set(buf(hex("DE AD")), kSubtypeNone), 0u);
    // The same bytes were accepted just above with no subtype; a digest is not a string, so a
    // string subtype is refused.
    EXPECT_EQ(md->set(buf(hex("DE AD")), kSubtypePrintable), E_DATA_ERROR);
    ASSERT_EQ(md->get_value(out.put()), 0u);
    Ref<ICertAttributeValue> md2 = make(oidPkcs9MessageDigest);
    ASSERT_EQ(md2->set_value(out.get()), 0u);
    EXPECT_EQ(text_of(md2.get()), "DEAD");

    // Signing time: one time.
    Ref<ICertAttributeValue> st = make(oidPkcs9SigningTime);
    ASSERT_EQ(sComCreateAny(any.put()), 0u);
    ASSERT_EQ(any->set_type(kAnySigningTime), 0u);
    stream_write_time(*any, TTime{2020, 2, 29, 23, 59, 58, 0, 0});
    ASSERT_EQ(st->set_value(any.get()), 0u) << last_error();
    EXPECT_EQ(text_of(st.get()), "2020-02-29 23:59:58");
    // A date without a time of day is not enough for a signing time.
    EXPECT_EQ(st->parse("2020-02-29"), 510u);
}

TEST_F(OtherValues, RoleAuthorityComesAndGoesWithTheText) {
    Ref<ICertAttributeValue> role = make(oidRoleAttribute);
    // The part before the slash is the authority, the part after it the role name. The next parse
    // appends to the authority but replaces the role name.
    ASSERT_EQ(role->parse("URL=urn:ra/URL=urn:role"), 0u);
    // A second text with an authority adds its names to the first one's.
    ASSERT_EQ(role->parse("Host=ra.example/URL=urn:role2"), 0u);
    EXPECT_EQ(text_of(role.get()), "URL=urn:ra,Host=ra.example/URL=urn:role2");
    Ref<ISComAny> any;
    ASSERT_EQ(role->get_value(any.put()), 0u);
    std::uint32_t is = 0, n = 0;
    ASSERT_EQ(any->is_type(kAnyRole, &is), 0u);
    // The typed value starts with the number of authority names, here urn:ra and ra.example.
    ASSERT_EQ(any->read_u32(&n), 0u);
    EXPECT_EQ(n, 2u);

    // The typed value carries both parts into another role.
    ASSERT_EQ(role->get_value(any.put()), 0u);
    // Reading the count moved the first typed value forward, so a new one was fetched for this
    // copy to read from the start.
    Ref<ICertAttributeValue> copy = make(oidRoleAttribute);
    ASSERT_EQ(copy->set_value(any.get()), 0u) << last_error();
    EXPECT_EQ(der_hex(copy.get()), der_hex(role.get()));

    // Text without a slash removes the authority gathered so far; it does not leave the old names
    // in place.
    ASSERT_EQ(role->parse("URL=urn:role3"), 0u);
    EXPECT_EQ(text_of(role.get()), "URL=urn:role3");
    EXPECT_EQ(der_hex(role.get()), "30 0D A1 0B 86 09 75 72 6E 3A 72 6F 6C 65 33");
    ASSERT_EQ(role->get_value(any.put()), 0u);
    ASSERT_EQ(any->is_type(kAnyRole, &is), 0u);
    ASSERT_EQ(any->read_u32(&n), 0u);
    EXPECT_EQ(n, 0u);
    // N = 0 leaves the authority out.
    ASSERT_EQ(role->get_value(any.put()), 0u);
    // The copy still holds two authority names from its first set_value, so this also shows that a
    // count of zero clears them.
    ASSERT_EQ(copy->set_value(any.get()), 0u);
    EXPECT_EQ(der_hex(copy.get()), "30 0D A1 0B 86 09 75 72 6E 3A 72 6F 6C 65 33");

    Buffer der;
    std::uint16_t st = 9;
    ASSERT_EQ(role->get(der, &st), 0u);
    EXPECT_EQ(st, kSubtypeNone);
    EXPECT_EQ(role->set(der, kSubtypePrintable), E_DATA_ERROR);
    Ref<ICertAttributeValue> empty = make(oidRoleAttribute);
    // The role name is a choice among kinds of name, and with none selected there is nothing to
    // encode.
    EXPECT_EQ(empty->encode(der), kAsn1ErrChoice);
    EXPECT_EQ(empty->set_value(nullptr), E_DATA_ERROR);
}

// A RoleSyntax that openssl asn1parse -genconf wrote decodes, prints and
// re-encodes to the same bytes.
TEST_F(OtherValues, RoleFromOpenSslGenconfRoundTrips) {
    if (!have_openssl()) GTEST_SKIP() << "openssl not on PATH";
    TempDir dir;
    // IMPLICIT:6 and IMPLICIT:1 on the strings produce the general name tags for URI and mail. An
    // implicit [1] over a SEQUENCE with one member has the same bytes as an explicit [1] around
    // that member, A1, length, 86, length, text, so this matches the role name's encoding.
    std::ofstream(dir / "role.cnf") << "asn1=SEQUENCE:role\n[role]\nauthority=IMPLICIT:0,SEQUENCE:names\n"
                                       "name=IMPLICIT:1,SEQUENCE:rolename\n[names]\nuri=IMPLICIT:6,IA5STRING:urn:ra\n"
                                       "mail=IMPLICIT:1,IA5STRING:ra@example.org\n[rolename]\n"
                                       "uri=IMPLICIT:6,IA5STRING:urn:role:auditor\n";
    int status = 0;
    const std::string out = run("openssl asn1parse -genconf " + quote((dir / "role.cnf").string()) + " -noout -out " +
                                    quote((dir / "role.der").string()) + " 2>&1",
                                &status);
    ASSERT_EQ(status, 0) << out;
    const Bytes der = read_file(dir / "role.der");
    ASSERT_FALSE(der.empty());
    Ref<ICertAttributeValue> role = make(oidRoleAttribute);
    ASSERT_EQ(role->decode(buf(der)), 0u) << last_error();
    // The names print in the order they were encoded, URL before Mail, not sorted by tag.
    EXPECT_EQ(text_of(role.get()), "URL=urn:ra,Mail=ra@example.org/URL=urn:role:auditor");
    EXPECT_EQ(der_hex(role.get()), to_hex(der));
}

TEST_F(OtherValues, ExtensionRequestKeepsItsElementAndPrintsItsExtensions) {
    Ref<ICertAttributeValue> v = make(oidExtensionRequest);
    EXPECT_EQ(text_of(v.get()), "");
    Buffer der;
    // A request without extensions encodes successfully to zero bytes, unlike the role and the
    // counter-signature, which report an error when empty.
    ASSERT_EQ(v->encode(der), 0u);
    EXPECT_EQ(der.size, 0u);
    // An unregistered extension prints by its dotted OID; bytes after the element are not kept.
    const Bytes one = hex("30 0B 30 09 06 03 2A 03 04 04 02 05 00");
    Bytes trailing = one;
    trailing.push_back(0x00);
    ASSERT_EQ(v->decode(buf(trailing)), 0u) << last_error();
    EXPECT_EQ(der_hex(v.get()), to_hex(one));
    // rfind with position 0 tests just the beginning, so the way the extension's value is printed
    // after the equals sign is left open.
    EXPECT_EQ(text_of(v.get()).rfind("1.2.3.4=", 0), 0u) << text_of(v.get());
    // The header announces five bytes and one follows. The failed decode must leave the earlier
    // element in place.
    EXPECT_EQ(v->decode(buf(hex("30 05 01"))), kAsn1ErrMalformed);
    EXPECT_EQ(der_hex(v.get()), to_hex(one));
}

// A value that never got one answers every operation with a result or a
// code, never by reading what is not there.
TEST_F(OtherValues, FreshValueOfEveryTypeAnswersWithoutAValue) {
    // The include expands the attribute table to a list of OIDs, so a type added to the table is
    // covered here without a change.
    const ObjectIdentifierConst* types[] = {
#define VESK_ATTR_CLASS(Class, Family, Oid, Name, Abbrev, Bound) &Oid,
#include "core/cert/x509cert/attr_table.inc"
#undef VESK_ATTR_CLASS
    };
    for (const ObjectIdentifierConst* t : types) {
        Ref<ICertAttributeValue> v = make(*t);
        ASSERT_TRUE(v);
        // The results of the four calls that follow are discarded, because types differ in whether
        // emptiness is an error. The point is that they return, and a bad read would surface under
        // the sanitizers.
        LibString text;
        (void)v->to_string(text.put());
        Buffer b;
        std::uint16_t st = 0;
        (void)v->get(b, &st);
        Ref<ISComAny> any;
        (void)v->get_value(any.put());
        (void)v->encode(b);
        Ref<IAsn1Type> part;
        ASSERT_EQ(v->query_interface(IAsn1Type::iid, part.put_void()), 0u);
    }
    struct Case {
        const ObjectIdentifierConst* type;
        const char* text;
    } cases[] = {
        {&oidDateOfBirth, "N/A"},
        {&oidMorvikRevocationRequest, "unspecified"},
        {&oidExtensionRequest, ""},
        {&oidUniqueIdentifier, ""},
    };
    // The temporary reference lives until the end of the full expression, so the raw pointer stays
    // valid inside text_of.
    for (const Case& c : cases) EXPECT_EQ(text_of(make(*c.type).get()), c.text);
    // A counter-signature has no text and leaves the caller's pointer alone.
    Ref<ICertAttributeValue> cs = make(oidPkcs9CounterSignature);
    // An address that is easy to recognise and is compared but never dereferenced. It shows that a
    // successful to_string may leave its output alone, so callers must initialise the pointer.
    char* untouched = reinterpret_cast<char*>(&cs);
    EXPECT_EQ(cs->to_string(&untouched), 0u);
    EXPECT_EQ(untouched, reinterpret_cast<char*>(&cs));
    Buffer b;
    EXPECT_EQ(cs->encode(b), kAsn1ErrMissing);
}

} // namespace
} // namespace vesk::x509_test
