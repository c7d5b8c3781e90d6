// Distinguished names against certificates made by openssl: byte-for-byte
// round trips, text forms, parsing, search, comparison and building.
#include "core/cert/x509cert/tests/x509_test_util.h"

#include "core/cert/x509cert/attr_value.h"

namespace vesk::x509_test {
namespace {

// %MASK% is a marker that config_with_mask fills in; string_mask decides which ASN.1 string types
// openssl may pick for the values of a subject. The dn section stays empty, as the names come from
// the subject handed to make_cert.
const char kMinimalConfig[] = "[req]\ndistinguished_name = dn\nprompt = no\nstring_mask = %MASK%\n[dn]\n";

// Works on a copy, so the template serves every call. The marker has to be in it: otherwise find
// gives npos and replace throws std::out_of_range. The 6 is the length of %MASK%.
std::string config_with_mask(const std::string& mask) {
    std::string c = kMinimalConfig;
    c.replace(c.find("%MASK%"), 6, mask);
    return c;
}

// EXPECT and not ASSERT, because a gtest ASSERT cannot stand in a function that returns a value.
// After a failed decode the caller still gets a name object and runs on with it.
Ref<CCertName> name_from(const Bytes& der) {
    Ref<CCertName> n = Ref<CCertName>::adopt(new CCertName);
    EXPECT_EQ(n->decode(buf(der)), 0u) << last_error();
    return n;
}

Ref<CCertName> name_from_text(const char* text) {
    Ref<CCertName> n = Ref<CCertName>::adopt(new CCertName);
    EXPECT_EQ(n->from_string(text), 0u) << text << ": " << last_error();
    return n;
}

// A name that was never parsed or decoded encodes with status 0 and no bytes, so an empty result
// is not by itself a failure here.
Bytes encoded(ICertName* n) {
    Buffer b;
    EXPECT_EQ(n->encode(b), 0u) << last_error();
    return bytes(b);
}

// A skip in SetUp keeps the test body from running, so machines without openssl report these tests
// as skipped and not as failed. gtest builds a new fixture object per test, which gives each test
// its own dir_.
class OpenSslNames : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_openssl()) GTEST_SKIP() << "openssl not on PATH";
    }
    TempDir dir_;
};

struct CertCase {
    const char* subject;
    const char* extra;
    const char* mask; // string_mask of the request configuration ("" for openssl's own)
    bool rfc2253;     // plain ASCII C/O/OU/CN/L/DC values: the text must equal RFC 2253's
};

// The first four rows hold one subject under four masks: the text stays the same while the string
// types in the DER may change. Rows with non-ASCII values need -utf8, or openssl would read their
// bytes as single-byte characters. The last row has a type given as a bare OID.
const CertCase kCertCases[] = {
    {"/C=SE/O=Org/CN=Name", "", "default", true},
    {"/C=SE/O=Org/CN=Name", "", "utf8only", true},
    {"/C=SE/O=Org/CN=Name", "", "pkix", true},
    {"/C=SE/O=Org/CN=Name", "", "nombstr", true},
    {"/DC=com/DC=example/OU=People/OU=Staff/L=Lund/CN=Anne-Marie O'Brien", "", "utf8only", true},
    // RFC 2253 output reverses the AVAs inside an RDN too; ours keeps their stored order.
    {"/C=SE/O=Org+OU=Unit/CN=Alice+L=Lund", "-multivalue-rdn", "default", false},
    {"/C=DE/O=Müller GmbH/CN=Jürgen Straße", "-utf8", "default", false},
    {"/C=DE/O=Müller GmbH/CN=Jürgen Straße", "-utf8", "utf8only", false},
    {"/C=JP/O=日本/CN=テスト+SN=名前", "-utf8 -multivalue-rdn", "default", false},
    {"/C=JP/O=日本/CN=テスト", "-utf8", "pkix", false},
    {"/CN=Mail/emailAddress=a@example.com/1.2.3.4=opaque", "", "default", false},
};

// Names, validity and public key info of the certificate: each part comes
// back as the bytes OpenSSL reads in it, and the whole certificate
// re-encodes to the file.
TEST_F(OpenSslNames, CertificatePartsRoundTripByteForByte) {
    // Numbers the certificates c0, c1 and so on, since all rows of the table share one temporary
    // directory.
    int i = 0;
    for (const CertCase& c : kCertCases) {
        SCOPED_TRACE(std::string(c.subject) + " " + c.extra + " mask " + c.mask);
        const Bytes der = make_cert(dir_, c.subject, c.extra, config_with_mask(c.mask), "c" + std::to_string(i++));
        ASSERT_FALSE(der.empty());
        OpenSslCert oc(der);
        ASSERT_NE(oc.x, nullptr);

        TestCertificate cert;
        ASSERT_EQ(decode_from(cert, der), 0u) << last_error();
        EXPECT_EQ(der_of(cert), der);
        // The kept encoding is what the decoder stored while reading the whole certificate.
        // Equality with OpenSSL's bytes shows that the name was cut out at the right start and
        // end.
        EXPECT_EQ(bytes(cert.m_tbs.m_subject->kept_encoding()), oc.subject_der());
        EXPECT_EQ(bytes(cert.m_tbs.m_issuer->kept_encoding()), oc.issuer_der());
        EXPECT_EQ(encoded(cert.m_tbs.m_subject.get()), oc.subject_der());
        EXPECT_EQ(der_of(cert.m_tbs.m_spki), oc.spki_der());
        EXPECT_EQ(der_of(*cert.m_tbs.m_validity.m_notbefore), OpenSslCert::time_der(X509_get0_notBefore(oc.x)));
        EXPECT_EQ(der_of(*cert.m_tbs.m_validity.m_notafter), OpenSslCert::time_der(X509_get0_notAfter(oc.x)));

        // The same name decoded alone, then re-encoded from its parts (a
        // change forces the DER to be made anew) gives the same bytes again.
        Ref<CCertName> alone = name_from(oc.subject_der());
        // The iterator is a raw pointer that the caller releases. A null one makes next_rdn start
        // at the first RDN; after that step it stands between the first and the second, which is
        // where add_rdn inserts.
        IBase* it = nullptr;
        Ref<ICertRDN> first;
        ASSERT_EQ(alone->next_rdn(&it, first.put()), 0u);
        ASSERT_EQ(alone->add_rdn(&it, Ref<ICertRDN>().put()), 0u); // empty RDN, then removed again
        it->release();
        // Back to null so that the walk starts again from the front. After one step the next
        // element is the empty RDN just added, and that is the one delete_rdn takes out.
        it = nullptr;
        ASSERT_EQ(alone->next_rdn(&it, Ref<ICertRDN>().put()), 0u);
        ASSERT_EQ(alone->delete_rdn(&it), 0u);
        it->release();
        // Adding and deleting leaves the same RDNs as before, yet the name has to count as
        // modified. Otherwise the next check would compare the kept bytes with themselves and say
        // nothing about the encoder.
        EXPECT_TRUE(alone->modified());
        EXPECT_EQ(encoded(alone.get()), oc.subject_der());

        if (c.rfc2253) {
            EXPECT_EQ(text_of(alone.get()), oc.subject_rfc2253());
        }
    }
}

struct SubjCase {
    const char* text;    // our text form
    const char* subject; // openssl -subj
    const char* extra;
};

// The text names the last RDN of the DER first, the reverse of the subject argument.
// CN=Alice+SN=Brown and SN=Brown+CN=Alice expect the same certificate name, because the AVAs of
// one RDN form a SET OF, which DER sorts. The last row gives CN by its dotted OID.
const SubjCase kSubjCases[] = {
    {"CN=Name,O=Org,C=SE", "/C=SE/O=Org/CN=Name", ""},
    {"CN=Smith,OU=Sales,OU=North,L=Lund,DC=example,DC=com", "/DC=com/DC=example/L=Lund/OU=North/OU=Sales/CN=Smith", ""},
    {"CN=Alice+SN=Brown,O=Org,C=SE", "/C=SE/O=Org/CN=Alice+SN=Brown", "-multivalue-rdn"},
    {"SN=Brown+CN=Alice,O=Org,C=SE", "/C=SE/O=Org/CN=Alice+SN=Brown", "-multivalue-rdn"},
    {"CN=Müller & Söhne,O=A \"quoted\" name,C=DE", "/C=DE/O=A \"quoted\" name/CN=Müller & Söhne", "-utf8"},
    {"E=a@example.com,CN=Mail", "/CN=Mail/emailAddress=a@example.com", ""},
    {"2.5.4.3=By Oid,C=SE", "/C=SE/CN=By Oid", ""},
};

// Text parsed and encoded gives what openssl -subj gives for the same name
// (with the string mask that picks the smallest string type, as we do).
TEST_F(OpenSslNames, ParsedTextEncodesAsOpenSslSubject) {
    int i = 0;
    for (const SubjCase& c : kSubjCases) {
        SCOPED_TRACE(c.text);
        const Bytes der = make_cert(dir_, c.subject, c.extra, config_with_mask("default"), "s" + std::to_string(i++));
        OpenSslCert oc(der);
        ASSERT_NE(oc.x, nullptr);
        Ref<CCertName> n = name_from_text(c.text);
        // Compared as hex so that a mismatch prints readable bytes.
        EXPECT_EQ(to_hex(encoded(n.get())), to_hex(oc.subject_der()));
    }
}

// Names match on their bytes, never on their text: the same text in another
// string type, or in another letter case, is another name.
TEST_F(OpenSslNames, NamesWithTheSameTextButOtherStringTypesDiffer) {
    const Bytes printable = OpenSslCert(make_cert(dir_, "/C=SE/CN=Name", "", config_with_mask("default"), "a")).subject_der();
    const Bytes utf8 = OpenSslCert(make_cert(dir_, "/C=SE/CN=Name", "", config_with_mask("utf8only"), "b")).subject_der();
    // Guards the test itself: if both masks produced the same DER, the checks below would be
    // comparing one name with itself.
    ASSERT_NE(printable, utf8);
    Ref<CCertName> a = name_from(printable), b = name_from(utf8);
    EXPECT_EQ(text_of(a.get()), text_of(b.get()));
    // 7 is neither of the two answers, so a call that returns 0 without writing its result cannot
    // pass.
    int eq = 7;
    ASSERT_EQ(a->is_equal(b.get(), &eq), 0u);
    EXPECT_EQ(eq, 0);
    Ref<ICertAVA> ca, cb;
    ASSERT_EQ(a->find_ava(oid_buf(oidCommonName), ca.put()), 0u);
    ASSERT_EQ(b->find_ava(oid_buf(oidCommonName), cb.put()), 0u);
    ASSERT_EQ(ca->is_equal(cb.get(), &eq), 0u);
    EXPECT_EQ(eq, 0);
    // The counterpart: a second object read from the same bytes is equal, so the answer 0 above
    // comes from the string type and not from comparing object identity.
    ASSERT_EQ(a->is_equal(name_from(printable).get(), &eq), 0u);
    EXPECT_EQ(eq, 1);
}

// The SEQUENCE begins with C and ends with CN, while the text begins with CN. In CN=a=b the first
// equals sign ends the type and the second belongs to the value, as the bytes 61 3D 62 show.
TEST(NameText, FormsFollowTheEncodingOrderBackwards) {
    struct Case {
        const char* text;
        const char* der;
    } cases[] = {
        {"CN=Name,O=Org,C=SE", "30 2A 31 0B 30 09 06 03 55 04 06 13 02 53 45 31 0C 30 0A 06 03 55 04 0A 13 03 4F 72 67"
                               " 31 0D 30 0B 06 03 55 04 03 13 04 4E 61 6D 65"},
        {"CN=a=b", "30 0E 31 0C 30 0A 06 03 55 04 03 13 03 61 3D 62"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Three directions are checked: text to DER, text back to text from the same object, and
        // DER to text through a fresh object, which has no parsed text to fall back on.
        Ref<CCertName> n = name_from_text(c.text);
        EXPECT_EQ(to_hex(encoded(n.get())), to_hex(hex(c.der)));
        EXPECT_EQ(text_of(n.get()), c.text);
        EXPECT_EQ(text_of(name_from(hex(c.der)).get()), c.text);
    }
}

TEST(NameText, ABlankAfterACommaIsPartOfTheAbbreviation) {
    Ref<CCertName> n = Ref<CCertName>::adopt(new CCertName);
    // The type looked up is a blank followed by O, which is no known abbreviation. Parsing runs
    // from the end of the text, so this element is met first and nothing has been added when it
    // fails.
    EXPECT_NE(n->from_string("CN=Name, O=Org"), 0u);
    EXPECT_EQ(n->size(), 0u);
    Ref<CCertName> m = name_from_text("O=Org,CN=Name,C=SE");
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ(text_of(m.get()), "O=Org,CN=Name,C=SE");
    Ref<ICertAVA> ava;
    ASSERT_EQ(m->find_ava(oid_buf(oidCountryName), ava.put()), 0u);
    // Index 0,0 is the first AVA in encoding order, here C=SE from the end of the text. The
    // pointers are equal because find_ava hands out the object inside the name and not a copy, so
    // a change made through it changes the name.
    EXPECT_EQ(&(*m)[0][0], static_cast<CCertAVA*>(ava.get()));
}

// The object keeps the AVAs in the order they were written, and sorting happens when the DER is
// made. Sorting the stored list instead would turn the text into CN=a+SN=b.
TEST(NameText, MultiValuedRdnKeepsTextOrderAndSortsItsEncoding) {
    Ref<CCertName> n = name_from_text("SN=b+CN=a");
    EXPECT_EQ(text_of(n.get()), "SN=b+CN=a");
    // CN (55 04 03) sorts before SN (55 04 04).
    EXPECT_EQ(to_hex(encoded(n.get())),
              to_hex(hex("30 16 31 14 30 08 06 03 55 04 03 13 01 61 30 08 06 03 55 04 04 13 01 62")));
}

TEST(NameText, UnregisteredTypesPrintAsDottedOids) {
    const Bytes der = hex("30 10 31 0E 30 0C 06 03 2A 03 04 13 05 78 79 7A 7A 79");
    Ref<CCertName> n = name_from(der);
    EXPECT_EQ(encoded(n.get()), der);
    LibString t;
    EXPECT_EQ(n->to_string(t.put()), 0u);
    EXPECT_EQ(std::string(t.c_str()), "1.2.3.4=id-at-unknown");
    // A registered type without abbreviation prints its dotted OID too.
    EXPECT_EQ(text_of(name_from_text("2.5.4.12=Boss,E=a@b,CN=x").get()), "2.5.4.12=Boss,E=a@b,CN=x");
}

// A missing equals sign gives the parse error. A type that is no abbreviation, such as cn in lower
// case or XX, ends as a bad OID text, and a value its attribute refuses gives the attribute error.
TEST(NameText, ParsingErrors) {
    struct Case {
        const char* text;
        std::uint32_t code;
        std::size_t rdns_left;
    } cases[] = {
        {"CN", E_CERT_PARSE_ERROR, 0},
        {"cn=lower", kAsn1ErrOidText, 0},
        {"CN=ok,C=TOOLONG", E_ATTR_DATA_ERROR, 0},
        {"C=TOOLONG,CN=ok", E_ATTR_DATA_ERROR, 1},
        {"CN=a+XX=b", kAsn1ErrOidText, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Ref<CCertName> n = Ref<CCertName>::adopt(new CCertName);
        EXPECT_EQ(n->from_string(c.text), c.code) << last_error();
        // Elements are added from the end of the text and are not taken back on failure.
        // C=TOOLONG,CN=ok has stored CN=ok before C fails, which leaves 1; CN=ok,C=TOOLONG fails
        // at once and leaves 0. A multi-valued RDN that fails in one AVA is not added at all.
        EXPECT_EQ(n->size(), c.rdns_left);
        // Even a parse that fails marks the name, also where no RDN was left behind.
        EXPECT_TRUE(n->modified());
    }
    Ref<CCertName> n = Ref<CCertName>::adopt(new CCertName);
    EXPECT_EQ(n->from_string("C=TOOLONG"), E_ATTR_DATA_ERROR);
    EXPECT_NE(last_error().find("Length to long, max is 3"), std::string::npos) << last_error();
}

// Two kinds of empty are kept apart: a new name encodes to no bytes at all, whereas parsing an
// empty text makes it a present name without RDNs, whose DER is the empty SEQUENCE 30 00.
TEST(NameState, FreshNameIsEmptyUntilParsed) {
    Ref<CCertName> n = Ref<CCertName>::adopt(new CCertName);
    EXPECT_EQ(text_of(n.get()), "");
    EXPECT_TRUE(encoded(n.get()).empty());
    ASSERT_EQ(n->from_string(""), 0u);
    EXPECT_EQ(to_hex(encoded(n.get())), "30 00");
}

TEST(NameState, DecodedBytesComeBackUnchangedUntilModified) {
    // An RDN whose two AVAs stand in non-DER order, and trailing bytes.
    const Bytes der = hex("30 16 31 14 30 08 06 03 55 04 04 13 01 62 30 08 06 03 55 04 03 13 01 61");
    Bytes with_tail = der;
    // The outer header 30 16 covers 22 bytes after it, so the name ends at byte 24 and the added
    // FF lies outside. Decoding accepts the tail, and the kept encoding must stop before it.
    with_tail.push_back(0xFF);
    Ref<CCertName> n = name_from(with_tail);
    EXPECT_EQ(encoded(n.get()), der);
    Asn1DerStream s;
    std::uint64_t len = 0;
    // The cast picks the encode that writes to a DER stream. It has to give the kept bytes just as
    // the Buffer form does, or a name nested in a larger structure would encode differently from
    // one standing alone.
    ASSERT_EQ(static_cast<IAsn1Type*>(n.get())->encode(s, &len, 0), 0u);
    EXPECT_EQ(Bytes(s.view().begin(), s.view().end()), der);
    // A change re-encodes, now in DER order.
    Ref<ICertAVA> ava;
    ASSERT_EQ(n->find_ava(oid_buf(oidSurname), ava.put()), 0u);
    // The change is made on an AVA and not on the name, so the name has to notice it below itself
    // and drop the kept bytes. The SN value goes from 62 to 63, and its AVA now follows CN.
    ASSERT_EQ(ava->set_value(buf("c"), kSubtypePrintable), 0u);
    EXPECT_EQ(to_hex(encoded(n.get())),
              to_hex(hex("30 16 31 14 30 08 06 03 55 04 03 13 01 61 30 08 06 03 55 04 04 13 01 63")));
}

// The rows are, in order: indefinite length, a length one byte past the end, a wrong outer tag, a
// wrong RDN tag, a country as UTF8String, an AVA without value, and no input. A broken outer
// length gives the ASN.1 error, wrong contents the certificate error.
TEST(NameState, BadInputIsRefusedAndLosesNothing) {
    const Bytes good = hex("30 0D 31 0B 30 09 06 03 55 04 06 13 02 53 45");
    struct Case {
        const char* der;
        std::uint32_t code;
    } cases[] = {
        {"30 80 31 0B 30 09 06 03 55 04 06 13 02 53 45 00 00", kAsn1ErrMalformed},
        {"30 0E 31 0B 30 09 06 03 55 04 06 13 02 53 45", kAsn1ErrMalformed},
        {"31 0B 30 09 06 03 55 04 06 13 02 53 45", E_CERT_DECODE_ERROR},
        {"30 0D 30 0B 30 09 06 03 55 04 06 13 02 53 45", E_CERT_DECODE_ERROR},
        {"30 0D 31 0B 30 09 06 03 55 04 06 0C 02 53 45", E_CERT_DECODE_ERROR},
        {"30 09 31 07 30 05 06 03 55 04 06", E_CERT_DECODE_ERROR},
        {"", kAsn1ErrMalformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der);
        // Starts from a name that already holds C=SE, so that the checks after the refused decode
        // can show that neither its bytes nor its parts were touched.
        Ref<CCertName> n = name_from(good);
        EXPECT_EQ(n->decode(buf(hex(c.der))), c.code) << last_error();
        EXPECT_EQ(encoded(n.get()), good);
        EXPECT_EQ(text_of(n.get()), "C=SE");
    }
    Ref<CCertName> n = Ref<CCertName>::adopt(new CCertName);
    EXPECT_EQ(n->decode(buf(hex("30 0D 31 0B 30 09 06 03 55 04 06 0C 02 53 45"))), E_CERT_DECODE_ERROR);
    EXPECT_NE(last_error().find("DistinguishedName"), std::string::npos) << last_error();
}

// OU=first stands later in the text but earlier in the DER, and the search follows the DER.
TEST(NameSearch, FindAvaReturnsTheFirstInEncodingOrder) {
    Ref<CCertName> n = name_from_text("CN=x,OU=second,OU=first,O=Org");
    Ref<ICertAVA> ava;
    ASSERT_EQ(n->find_ava(oid_buf(oidOrganizationalUnitName), ava.put()), 0u);
    LibString t;
    ASSERT_EQ(ava->to_string(t.put()), 0u);
    EXPECT_EQ(std::string(t.c_str()), "OU=first");
    EXPECT_EQ(n->find_ava(oid_buf(oidCountryName), ava.put()), E_NOT_FOUND);
    // Contents that are a prefix of a present type do not match.
    const Bytes prefix = {0x55, 0x04};
    EXPECT_EQ(n->find_ava(buf(prefix), ava.put()), E_NOT_FOUND);
}

// Of the comparisons in these tests, is_equal on an AVA ignores letter case in PrintableString
// values but not in UTF8String ones, is_equal on a name compares bytes, and names_match folds case
// and blanks across string types.
TEST(NameCompare, AvaEqualityFollowsStringTypeAndCase) {
    struct Case {
        const char* a;
        const char* b;
        int equal;
    } cases[] = {
        {"30 09 06 03 55 04 03 13 02 41 62", "30 09 06 03 55 04 03 13 02 61 42", 1},  // Printable, case only
        {"30 09 06 03 55 04 03 0C 02 41 62", "30 09 06 03 55 04 03 0C 02 61 42", 0},  // UTF8: case counts
        {"30 09 06 03 55 04 03 13 02 41 62", "30 09 06 03 55 04 03 0C 02 41 62", 0},  // two string types
        {"30 09 06 03 55 04 03 13 02 41 62", "30 09 06 03 55 04 04 13 02 41 62", 0},  // two types
        {"30 0A 06 03 55 04 03 13 03 41 20 62", "30 09 06 03 55 04 03 13 02 41 62", 0}, // blanks count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        Ref<CCertAVA> a = Ref<CCertAVA>::adopt(new CCertAVA), b = Ref<CCertAVA>::adopt(new CCertAVA);
        ASSERT_EQ(a->decode(buf(hex(c.a))), 0u) << last_error();
        ASSERT_EQ(b->decode(buf(hex(c.b))), 0u) << last_error();
        int eq = 7;
        ASSERT_EQ(a->is_equal(b.get(), &eq), 0u);
        EXPECT_EQ(eq, c.equal);
    }
    // Names holding the case-only pair are not equal: names compare bytes.
    Ref<CCertName> x = name_from(hex("30 0D 31 0B 30 09 06 03 55 04 03 13 02 41 62"));
    Ref<CCertName> y = name_from(hex("30 0D 31 0B 30 09 06 03 55 04 03 13 02 61 42"));
    int eq = 7;
    ASSERT_EQ(x->is_equal(y.get(), &eq), 0u);
    EXPECT_EQ(eq, 0);
}

// A name made by libcrypto: RDNs of "type=value" AVAs (several in one RDN
// joined by "+"), each value in the ASN.1 string type given first.
struct OsslAva {
    const char* type;
    int string_type;
    const char* value;
};
// A reference encoder independent of our own: a failure in a test using it cannot be hidden by the
// same mistake on both sides.
Bytes ossl_name(const std::vector<std::vector<OsslAva>>& rdns) {
    X509_NAME* n = X509_NAME_new();
    for (const auto& rdn : rdns) {
        bool first = true;
        for (const OsslAva& a : rdn) {
            ASN1_STRING* v = ASN1_STRING_type_new(a.string_type);
            EXPECT_EQ(ASN1_STRING_set(v, a.value, -1), 1);
            // With a V_ASN1 type the value is stored as given in that string type; libcrypto picks
            // none itself. This lets the tables put one text into PrintableString and UTF8String.
            X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_txt(nullptr, a.type, a.string_type,
                                                               ASN1_STRING_get0_data(v), ASN1_STRING_length(v));
            EXPECT_NE(e, nullptr) << a.type;
            // Position -1 appends. The last argument is 0 to open a new RDN and -1 to join the one
            // before, so the first AVA of an inner list opens an RDN and the others fall into it.
            // The name takes a copy, hence the free below.
            EXPECT_EQ(X509_NAME_add_entry(n, e, -1, first ? 0 : -1), 1);
            X509_NAME_ENTRY_free(e);
            ASN1_STRING_free(v);
            first = false;
        }
    }
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d allocates the buffer, which then has to be freed with
    // OPENSSL_free. A negative length signals an error and yields an empty result.
    const int len = i2d_X509_NAME(n, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_NAME_free(n);
    return out;
}
int ossl_name_cmp(const Bytes& a, const Bytes& b) {
    // d2i moves the pointer it is given past what it read, so it works on local copies.
    const unsigned char* pa = a.data();
    const unsigned char* pb = b.data();
    X509_NAME* x = d2i_X509_NAME(nullptr, &pa, long(a.size()));
    X509_NAME* y = d2i_X509_NAME(nullptr, &pb, long(b.size()));
    // 99 stands for input that did not parse. It is not 0, so a failed parse can never look like
    // two equal names.
    const int r = x && y ? X509_NAME_cmp(x, y) : 99;
    X509_NAME_free(x);
    X509_NAME_free(y);
    return r;
}

// The rows up to the multi-valued RDN match, the later ones do not. Case is folded for ASCII
// letters alone: C3 84 and C3 A4 are the two cases of one letter and stay different. Blanks shrink
// to one between words and vanish at the ends, but GoodCA and Good CA differ.
TEST(NameMatch, MatchesWhereOpenSslNamesCompareEqual) {
    constexpr int P = V_ASN1_PRINTABLESTRING, U = V_ASN1_UTF8STRING, I = V_ASN1_IA5STRING;
    struct Case {
        const char* what;
        std::vector<std::vector<OsslAva>> a, b;
        int match;
    } cases[] = {
        {"same bytes", {{{"CN", U, "Good CA"}}}, {{{"CN", U, "Good CA"}}}, 1},
        {"inner spaces", {{{"CN", P, "Good CA"}}}, {{{"CN", P, "Good    CA"}}}, 1},
        {"outer spaces", {{{"CN", P, "Good CA"}}}, {{{"CN", P, "  Good CA "}}}, 1},
        {"case in PrintableString", {{{"O", P, "Test Certificates"}}}, {{{"O", P, "TEST certificates"}}}, 1},
        {"case in UTF8String", {{{"CN", U, "utf8 CA"}}}, {{{"CN", U, "UTF8 ca"}}}, 1},
        {"PrintableString and UTF8String", {{{"C", P, "US"}}, {{"CN", P, "Roll CA"}}},
         {{{"C", P, "US"}}, {{"CN", U, "Roll CA"}}}, 1},
        {"IA5String mail", {{{"emailAddress", I, "A@Example.COM"}}}, {{{"emailAddress", I, "a@example.com"}}}, 1},
        {"multi-valued RDN in another order", {{{"CN", U, "A"}, {"OU", U, "B"}}}, {{{"OU", U, "B"}, {"CN", U, "A"}}}, 1},
        {"other words", {{{"CN", U, "Good CA"}}}, {{{"CN", U, "Good CA2"}}}, 0},
        {"a space inside a word", {{{"CN", U, "GoodCA"}}}, {{{"CN", U, "Good CA"}}}, 0},
        {"other attribute type", {{{"CN", U, "Good"}}}, {{{"OU", U, "Good"}}}, 0},
        {"RDNs in another order", {{{"O", U, "A"}}, {{"CN", U, "B"}}}, {{{"CN", U, "B"}}, {{"O", U, "A"}}}, 0},
        {"one RDN more", {{{"O", U, "A"}}}, {{{"O", U, "A"}}, {{"CN", U, "B"}}}, 0},
        {"AVAs split into RDNs", {{{"CN", U, "A"}, {"OU", U, "B"}}}, {{{"CN", U, "A"}}, {{"OU", U, "B"}}}, 0},
        {"non-ASCII letters keep their case", {{{"CN", U, "\xC3\x84ra"}}}, {{{"CN", U, "\xC3\xA4ra"}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes da = ossl_name(c.a), db = ossl_name(c.b);
        Ref<CCertName> a = name_from(da), b = name_from(db);
        int eq = 7;
        ASSERT_EQ(names_match(a.get(), b.get(), &eq), 0u) << last_error();
        EXPECT_EQ(eq, c.match);
        // Checks the table as well as our code, since the expected answer must also be the one
        // libcrypto gives for the same bytes.
        EXPECT_EQ(eq == 1, ossl_name_cmp(da, db) == 0) << "X509_NAME_cmp disagrees";
        std::string ka, kb;
        ASSERT_EQ(name_match_key(a.get(), &ka), 0u);
        ASSERT_EQ(name_match_key(b.get(), &kb), 0u);
        // The key must be equal exactly when the names match, so that a lookup by key finds the
        // same names as a pairwise comparison.
        EXPECT_EQ(ka == kb, eq == 1) << ka << " / " << kb;
        // Keys are visible ASCII without blanks. Bytes from 80 up fail whether char is signed
        // (negative, so below 20) or unsigned (above 7F).
        for (char ch : ka) EXPECT_TRUE(ch > 0x20 && ch < 0x7F) << ka;
    }
}

// Names read from the same bytes match by those bytes; once a value below
// one of them changed, the kept bytes say nothing any more.
TEST(NameMatch, AChangedValueCountsAgainstTheBytesItWasReadFrom) {
    const Bytes der = ossl_name({{{"C", V_ASN1_PRINTABLESTRING, "US"}}, {{"CN", V_ASN1_UTF8STRING, "Good CA"}}});
    Ref<CCertName> a = name_from(der), b = name_from(der);
    int eq = 7;
    ASSERT_EQ(names_match(a.get(), b.get(), &eq), 0u) << last_error();
    EXPECT_EQ(eq, 1);

    IBase* it = nullptr;
    Ref<ICertRDN> rdn;
    // The first step gives the C RDN and the second the CN RDN, which is the one to change. The
    // Ref keeps that RDN alive after the iterator is released.
    ASSERT_EQ(b->next_rdn(&it, rdn.put()), 0u);
    ASSERT_EQ(b->next_rdn(&it, rdn.put()), 0u);
    it->release();
    IBase* ait = nullptr;
    Ref<ICertAVA> ava;
    ASSERT_EQ(rdn->next_ava(&ait, ava.put()), 0u);
    ait->release();
    ASSERT_EQ(ava->set_value(buf("Other CA"), kSubtypeUtf8), 0u);
    ASSERT_TRUE(b->modified());
    // Both argument orders, because the name with outdated kept bytes may stand on either side.
    for (auto [x, y] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
        eq = 7;
        ASSERT_EQ(names_match(x, y, &eq), 0u) << last_error();
        EXPECT_EQ(eq, 0);
    }
    // Back to the first words in other letter case: a match by the values.
    ASSERT_EQ(ava->set_value(buf("GOOD  ca"), kSubtypeUtf8), 0u);
    eq = 7;
    ASSERT_EQ(names_match(a.get(), b.get(), &eq), 0u) << last_error();
    EXPECT_EQ(eq, 1);
}

TEST(NameBuild, IterationInsertionAndDeletion) {
    Ref<CCertName> n = name_from_text("CN=c,O=b,C=a");
    IBase* it = nullptr;
    std::vector<std::string> seen;
    Ref<ICertRDN> rdn;
    std::uint32_t rc;
    // At the end next_rdn returns kIteratorEnd and sets the iterator to null. Nothing is left to
    // release, and the next call starts over at the first RDN.
    while ((rc = n->next_rdn(&it, rdn.put())) == 0) {
        LibString t;
        ASSERT_EQ(rdn->to_string(t.put()), 0u);
        seen.emplace_back(t.c_str());
    }
    EXPECT_EQ(rc, kIteratorEnd);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"C=a", "O=b", "CN=c"}));

    // Deleting right after the first step removes the second RDN.
    ASSERT_EQ(n->next_rdn(&it, rdn.put()), 0u);
    ASSERT_EQ(n->delete_rdn(&it), 0u);
    EXPECT_EQ(text_of(n.get()), "CN=c,C=a");
    // add_rdn at the iterator inserts before the element the next step returns.
    Ref<ICertRDN> added;
    // After the deletion the iterator still stands behind C=a. The new RDN goes between C and CN,
    // and the text, read backwards, shows it in the middle.
    ASSERT_EQ(n->add_rdn(&it, added.put()), 0u);
    Ref<ICertAVA> ava;
    IBase* ait = nullptr;
    ASSERT_EQ(added->add_ava(&ait, oid_buf(oidOrganizationName), ava.put()), 0u);
    ASSERT_EQ(ava->set_value(buf("new"), kSubtypeUtf8), 0u);
    EXPECT_EQ(text_of(n.get()), "CN=c,O=new,C=a");
    it->release();
    it = nullptr;

    // Deleting needs a position that a step has set; with a null iterator there is no next element
    // to remove.
    EXPECT_EQ(n->delete_rdn(&it), E_ITERATOR_ERROR);
    EXPECT_NE(last_error().find("delete_rdn"), std::string::npos);
    Ref<ICertRDN> r0;
    ASSERT_EQ(n->next_rdn(&it, r0.put()), 0u);
    EXPECT_EQ(r0->delete_ava(&ait), E_ITERATOR_ERROR);
    it->release();
    // Building demands a registered type, whereas decoding accepts the same OID, as
    // UnregisteredTypesPrintAsDottedOids shows.
    EXPECT_EQ(added->add_ava(&ait, buf(hex("2A 03 04")), ava.put()), E_CERT_ATTR_NOT_FOUND);
}

// The number picks the place in encoding order: 1 appends, which puts CN=Smith first in the text,
// and 0 inserts in front, which puts C=SE last. With 2 the RDN is returned without joining the
// name.
TEST(NameBuild, AddRdnValuesFirstLastOrDetached) {
    Ref<CCertName> n = name_from_text("O=Org");
    Ref<ICertAttributeValue> cn, c;
    ASSERT_EQ(VeskCertAttributeFromAbbrev("CN", cn.put()), 0u);
    ASSERT_EQ(cn->parse("Smith"), 0u);
    ASSERT_EQ(VeskCertAttributeFromAbbrev("C", c.put()), 0u);
    ASSERT_EQ(c->parse("SE"), 0u);
    Ref<ICertRDN> r;
    ASSERT_EQ(n->add_rdn_values(1, {cn.get()}, r.put()), 0u);
    ASSERT_EQ(n->add_rdn_values(0, {c.get()}, r.put()), 0u);
    EXPECT_EQ(text_of(n.get()), "CN=Smith,O=Org,C=SE");

    // Reads the name back from its own bytes to get an object that is not modified, since the two
    // additions above have already marked the first one.
    Ref<CCertName> untouched = name_from(encoded(n.get()));
    ASSERT_FALSE(untouched->modified());
    ASSERT_EQ(untouched->add_rdn_values(2, {cn.get(), c.get()}, r.put()), 0u);
    // The name is marked although its size stays 3: the detached RDN goes to the caller alone,
    // with the values in the order given.
    EXPECT_TRUE(untouched->modified());
    EXPECT_EQ(untouched->size(), 3u);
    LibString t;
    ASSERT_EQ(r->to_string(t.put()), 0u);
    EXPECT_EQ(std::string(t.c_str()), "CN=Smith+C=SE");
}

// A null buffer and an empty one both give a new empty name with status 0. Bytes that are no name
// give an error and leave the caller's pointer null.
TEST(NameLoad, LoaderDecodesOrGivesAnEmptyName) {
    ICertName* n = nullptr;
    Buffer empty;
    ASSERT_EQ(VeskLoadCertificateName(&empty, &n), 0u);
    EXPECT_EQ(text_of(n), "");
    n->release();
    // n still holds the pointer released just before. The loader must overwrite it without
    // releasing or reading what it finds there.
    ASSERT_EQ(VeskLoadCertificateName(&empty, &n), 0u);
    n->release();
    n = nullptr;
    EXPECT_EQ(VeskLoadCertificateName(nullptr, &n), 0u);
    n->release();
    n = nullptr;
    const Buffer bad = buf(hex("31 00"));
    EXPECT_EQ(VeskLoadCertificateName(&bad, &n), E_CERT_DECODE_ERROR);
    EXPECT_EQ(n, nullptr);
}

} // namespace
} // namespace vesk::x509_test
