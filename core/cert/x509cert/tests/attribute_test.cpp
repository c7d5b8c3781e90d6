// Attributes and the attribute lists.
#include "core/cert/x509cert/tests/x509_test_util.h"

#include "core/cert/x509cert/attribute.h"

namespace vesk::x509_test {
namespace {

std::string text_of(ICertAttribute* a) {
    LibString s;
    const std::uint32_t rc = a->to_string(s.put());
    return rc ? "<error " + std::to_string(rc) + ">" : std::string(s.c_str());
}

template <class L>
Ref<L> make_list() {
    return Ref<L>::adopt(new L);
}

Bytes der_in(IAsn1Type& v, bool der_stream, std::uint8_t omit = 0, std::uint32_t* rc = nullptr) {
    Asn1Stream s(der_stream);
    std::uint64_t n = 0;
    const std::uint32_t r = v.encode(s, &n, omit);
    if (rc) *rc = r;
    auto view = s.view();
    return Bytes(view.begin(), view.end());
}

TEST(Attribute, ParseAndPrint) {
    Ref<CCertAttribute> a = Ref<CCertAttribute>::adopt(new CCertAttribute);
    ASSERT_EQ(a->parse("CN=Alice,Bob"), 0u) << last_error();
    EXPECT_EQ(text_of(a.get()), "X.509-at-commonName=Alice,Bob");
    EXPECT_EQ(to_hex(der_of(*a)),
              to_hex(hex("30 13 06 03 55 04 03 31 0C 13 05 41 6C 69 63 65 13 03 42 6F 62")));

    Ref<CCertAttribute> q = Ref<CCertAttribute>::adopt(new CCertAttribute);
    ASSERT_EQ(q->parse("O=\"a,b\""), 0u);
    EXPECT_EQ(text_of(q.get()), "X.509-at-organizationName=\"a,b\"");

    Ref<CCertAttribute> bare = Ref<CCertAttribute>::adopt(new CCertAttribute);
    ASSERT_EQ(bare->parse("CN"), 0u);
    EXPECT_EQ(text_of(bare.get()), "X.509-at-commonName=");

    Ref<CCertAttribute> empty = Ref<CCertAttribute>::adopt(new CCertAttribute);
    EXPECT_EQ(empty->parse(""), kAsn1ErrOidText);
    EXPECT_EQ(empty->parse("X.509-at-commonName=Alice"), kAsn1ErrOidText);
    EXPECT_FALSE(empty->m_type.present());
    // The first failing value stops the parse; values before it stay.
    Ref<CCertAttribute> c = Ref<CCertAttribute>::adopt(new CCertAttribute);
    EXPECT_EQ(c->parse("C=SE,SWED,NO"), E_ATTR_DATA_ERROR);
    EXPECT_EQ(text_of(c.get()), "X.509-at-countryName=SE");
}

TEST(Attribute, ValuesKeepTheirOrderAlsoInDer) {
    Ref<CCertAttribute> a = Ref<CCertAttribute>::adopt(new CCertAttribute);
    ASSERT_EQ(a->set_type(oidCommonName), 0u);
    for (const char* t : {"b", "a"}) {
        Ref<ICertAttributeValue> v;
        ASSERT_EQ(a->add_value(v.put()), 0u);
        ASSERT_EQ(v->parse(t), 0u);
    }
    EXPECT_EQ(to_hex(der_in(*a, true)), to_hex(hex("30 0D 06 03 55 04 03 31 06 13 01 62 13 01 61")));
    // An empty value writes nothing and is refused.
    Ref<ICertAttributeValue> v;
    ASSERT_EQ(a->add_value(v.put()), 0u);
    std::uint32_t rc = 0;
    der_in(*a, true, 0, &rc);
    EXPECT_NE(rc, 0u);
}

TEST(Attribute, EnumerateAndDelete) {
    Ref<CCertAttribute> a = Ref<CCertAttribute>::adopt(new CCertAttribute);
    ASSERT_EQ(a->parse("CN=one,two,three"), 0u);
    IBase* it = nullptr;
    Ref<ICertAttributeValue> v;
    // The iterator stands at the second value: deleting it makes the third the next.
    ASSERT_EQ(a->next_value(&it, v.put()), 0u);
    ASSERT_EQ(a->delete_value(&it), 0u);
    ASSERT_EQ(a->next_value(&it, v.put()), 0u);
    LibString t;
    ASSERT_EQ(v->to_string(t.put()), 0u);
    EXPECT_STREQ(t.c_str(), "three");
    EXPECT_EQ(a->next_value(&it, v.put()), kIteratorEnd);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(a->delete_value(&it), E_DATA_ERROR);
    EXPECT_EQ(text_of(a.get()), "X.509-at-commonName=one,three");
}

TEST(Attribute, UnregisteredTypeKeepsRawValuesButHasNoName) {
    const Bytes der = hex("30 0B 06 03 2A 03 04 31 04 02 02 01 00");
    Ref<CCertAttribute> a = Ref<CCertAttribute>::adopt(new CCertAttribute);
    ASSERT_EQ(decode_from(*a, der), 0u) << last_error();
    EXPECT_EQ(der_of(*a), der);
    LibString n;
    EXPECT_EQ(a->get_name(n.put()), E_CERT_ATTR_NOT_FOUND);
    Ref<ICertAttributeValue> v;
    EXPECT_EQ(a->add_value(v.put()), E_CERT_ATTR_NOT_FOUND);
}

TEST(AttributeList, DerSortsAttributesBerKeepsListOrder) {
    Ref<Pkcs7SignedAttributes> l = make_list<Pkcs7SignedAttributes>();
    Ref<ICertAttribute> a;
    ASSERT_EQ(l->add_attribute(oid_buf(oidOrganizationName), a.put()), 0u);
    ASSERT_EQ(a->parse("O=long"), 0u);   // 30 0D ...
    ASSERT_EQ(l->add_attribute(oid_buf(oidCommonName), a.put()), 0u);
    ASSERT_EQ(a->parse("CN=x"), 0u);     // 30 0A ...
    const Bytes o = hex("30 0D 06 03 55 04 0A 31 06 13 04 6C 6F 6E 67");
    const Bytes cn = hex("30 0A 06 03 55 04 03 31 03 13 01 78");
    Bytes sorted = {0xA0, 0x1B};
    sorted.insert(sorted.end(), cn.begin(), cn.end());
    sorted.insert(sorted.end(), o.begin(), o.end());
    Bytes listed = {0xA0, 0x1B};
    listed.insert(listed.end(), o.begin(), o.end());
    listed.insert(listed.end(), cn.begin(), cn.end());
    EXPECT_EQ(to_hex(der_in(*l, true)), to_hex(sorted));
    EXPECT_EQ(to_hex(der_in(*l, false)), to_hex(listed));

    Ref<CCertAttributeListSequence> seq = make_list<CCertAttributeListSequence>();
    ASSERT_EQ(seq->add_attribute(oid_buf(oidOrganizationName), a.put()), 0u);
    ASSERT_EQ(a->parse("O=long"), 0u);
    ASSERT_EQ(seq->add_attribute(oid_buf(oidCommonName), a.put()), 0u);
    ASSERT_EQ(a->parse("CN=x"), 0u);
    listed[0] = 0x30;
    EXPECT_EQ(to_hex(der_in(*seq, true)), to_hex(listed));
}

TEST(AttributeList, TagsOfTheFiveLists) {
    auto empty_der = [](IAsn1Type& l) { return to_hex(der_in(l, true)); };
    EXPECT_EQ(empty_der(*make_list<CCertAttributeListSet>()), "A0 00");
    EXPECT_EQ(empty_der(*make_list<Pkcs7SignedAttributes>()), "A0 00");
    EXPECT_EQ(empty_der(*make_list<Pkcs7UnsignedAttributes>()), "A1 00");
    EXPECT_EQ(empty_der(*make_list<Pkcs7EnvelopedUnprotectedAttributesList>()), "A1 00");
    EXPECT_EQ(empty_der(*make_list<CCertAttributeListSequence>()), "30 00");
}

TEST(AttributeList, EmptyListIsOmittedUntilDecoded) {
    Ref<CCertAttributeListSet> l = make_list<CCertAttributeListSet>();
    EXPECT_TRUE(der_in(*l, true, 1).empty());
    ASSERT_EQ(decode_from(*l, hex("A0 00")), 0u);
    EXPECT_EQ(to_hex(der_in(*l, true, 1)), "A0 00");
    Ref<CCertAttributeListSet> bad = make_list<CCertAttributeListSet>();
    EXPECT_EQ(decode_from(*bad, hex("A1 00")), kAsn1ErrBadTag);
    EXPECT_NE(last_error().find("expecting SET OF"), std::string::npos) << last_error();
    EXPECT_EQ(to_hex(der_in(*bad, true, 1)), "A0 00");
    EXPECT_NE(decode_from(*bad, hex("A0 05 30 03 06 01")), 0u);
}

TEST(AttributeList, LookupsAndIteration) {
    const Bytes der = hex("A0 1C"
                          " 30 0B 06 03 2A 03 04 31 04 02 02 01 00"  // unregistered type
                          " 30 0D 06 03 55 04 03 31 06 13 01 61 13 01 62");
    Ref<CCertAttributeListSet> l = make_list<CCertAttributeListSet>();
    ASSERT_EQ(decode_from(*l, der), 0u) << last_error();
    EXPECT_EQ(der_of(*l), der);
    Ref<ICertAttribute> a;
    ASSERT_EQ(l->get_attribute(oid_buf(oidCommonName), a.put()), 0u);
    EXPECT_EQ(text_of(a.get()), "X.509-at-commonName=a,b");
    EXPECT_EQ(l->get_attribute(buf(hex("55 04")), a.put()), E_NOT_FOUND);
    // The unregistered attribute comes first, so the walk by name stops there.
    EXPECT_EQ(l->get_attribute_by_name("X.509-at-commonName", a.put()), E_CERT_ATTR_NOT_FOUND);

    Ref<CCertAttributeListSequence> s = make_list<CCertAttributeListSequence>();
    ASSERT_EQ(s->add_attribute(oid_buf(oidCommonName), a.put()), 0u);
    ASSERT_EQ(s->add_attribute(oid_buf(oidCommonName), a.put()), 0u);
    EXPECT_EQ(s->add_attribute(buf(hex("2A 03 04")), a.put()), E_CERT_ATTR_NOT_FOUND);
    ASSERT_EQ(s->get_attribute_by_name("X.509-at-commonName", a.put()), 0u);
    EXPECT_EQ(s->get_attribute_by_name("X.509-at-title", a.put()), 102u);
    IBase* it = nullptr;
    int n = 0;
    while (s->next_attribute(&it, a.put()) == 0) ++n;
    EXPECT_EQ(n, 2);
    ASSERT_NE(it, nullptr); // the caller releases it
    ASSERT_EQ(s->delete_attribute(&it), 0u); // past the end: nothing
    it->release();
    it = nullptr;
    EXPECT_EQ(s->delete_attribute(&it), E_DATA_ERROR);
    ASSERT_EQ(s->next_attribute(&it, a.put()), 0u);
    ASSERT_EQ(s->delete_attribute(&it), 0u);
    it->release();
    EXPECT_EQ(to_hex(der_of(*s)), "30 09 30 07 06 03 55 04 03 31 00");
}

// CertificationRequest ::= SEQUENCE { certificationRequestInfo, signatureAlgorithm, signature }
// CertificationRequestInfo ::= SEQUENCE { version INTEGER, subject Name,
//     subjectPKInfo SubjectPublicKeyInfo, attributes [0] IMPLICIT SET OF Attribute }
struct RequestInfo : Asn1Sequence<RequestInfo> {
    Asn1Integer<> m_version;
    Asn1Ref<CCertName> m_subject;
    SubjectPublicKeyInfo m_spki;
    Asn1Ref<CCertAttributeListSet> m_attributes;
    ASN1_SEQUENCE("CertificationRequestInfo", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_subject),
                  ASN1_COMPONENT(m_spki), ASN1_COMPONENT(m_attributes))
};
struct Request : Asn1Sequence<Request> {
    RequestInfo m_info;
    AlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_signature;
    ASN1_SEQUENCE("CertificationRequest", ASN1_COMPONENT(m_info), ASN1_COMPONENT(m_algorithm),
                  ASN1_COMPONENT(m_signature))
};

// The attributes of a request made by openssl req: decoded, looked up,
// printed, and built again from text to the same DER.
TEST(AttributeList, OpenSslRequestAttributesRoundTripAndRebuild) {
    if (!have_openssl()) GTEST_SKIP() << "openssl not on PATH";
    TempDir dir;
    std::ofstream(dir / "r.cnf") << "[req]\ndistinguished_name = dn\nattributes = attrs\nprompt = no\n"
                                    "string_mask = default\n[dn]\nCN = Request\n[attrs]\n"
                                    "challengePassword = secret pass\nunstructuredName = Some Name\n";
    int status = 0;
    const std::string out = run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                    quote((dir / "r.key").string()) + " -config " + quote((dir / "r.cnf").string()) +
                                    " -addext subjectAltName=DNS:example.com -outform DER -out " +
                                    quote((dir / "r.der").string()) + " 2>&1",
                                &status);
    ASSERT_EQ(status, 0) << out;
    const Bytes der = read_file(dir / "r.der");
    Request r;
    ASSERT_EQ(decode_from(r, der), 0u) << last_error();
    EXPECT_EQ(der_of(r), der);
    CCertAttributeListSet& list = *r.m_info.m_attributes;
    ASSERT_EQ(list.size(), 3u);
    Ref<ICertAttribute> a;
    ASSERT_EQ(list.get_attribute_by_name("PKCS9-at-challengePassword", a.put()), 0u);
    EXPECT_EQ(text_of(a.get()), "PKCS9-at-challengePassword=secret pass");
    ASSERT_EQ(list.get_attribute(oid_buf(oidExtensionRequest), a.put()), 0u);
    IBase* it = nullptr;
    Ref<ICertAttributeValue> ext_request;
    ASSERT_EQ(a->next_value(&it, ext_request.put()), 0u);
    it->release();
    Buffer raw;
    std::uint16_t st = 7;
    ASSERT_EQ(ext_request->get(raw, &st), 0u);
    EXPECT_EQ(st, kSubtypeNone);

    // Built in another order from text; DER sorts the attributes as OpenSSL did.
    Ref<CCertAttributeListSet> built = make_list<CCertAttributeListSet>();
    ASSERT_EQ(built->add_attribute(oid_buf(oidExtensionRequest), a.put()), 0u);
    ASSERT_EQ(a->add_value(ext_request.put()), 0u);
    ASSERT_EQ(ext_request->set(raw, kSubtypeNone), 0u);
    ASSERT_EQ(built->add_attribute(oid_buf(oidPkcs9ChallengePassword), a.put()), 0u);
    ASSERT_EQ(a->parse("1.2.840.113549.1.9.7=secret pass"), 0u) << last_error();
    ASSERT_EQ(built->add_attribute(oid_buf(oidPkcs9UnstructuredName), a.put()), 0u);
    ASSERT_EQ(a->parse("1.2.840.113549.1.9.2=Some Name"), 0u) << last_error();
    EXPECT_EQ(to_hex(der_of(*built)), to_hex(der_of(list)));
}

} // namespace
} // namespace vesk::x509_test
