// Attribute certificates against OpenSSL: one built and signed here has a
// to-be-signed part that openssl dgst -verify accepts with the issuer's key;
// one whose signature openssl made decodes, hands back its bytes and
// verifies; comparisons, validity and the kept encoding.
#include "core/cert/attrcert/attribute_certificate.h"

#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"

namespace vesk {
namespace {

using namespace x509obj_test;

// The elements one after the other.
Bytes join(std::initializer_list<Bytes> parts) {
    // The parts are appended as they stand, with no header added, so a caller wraps the result in
    // tlv to get one element.
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A general name of a text kind (1 mail, 2 DNS, 6 URI).
CertGeneralName text_name(std::uint32_t kind, const char* value) {
    // The value object gets its type before the string is written into it. The checks are EXPECTs,
    // so a failed step is reported and the name is still returned.
    CertGeneralName g;
    g.type = kind;
    EXPECT_EQ(sComCreateAny(g.value.put()), 0u);
    EXPECT_EQ(g.value->set_type(make_guid("80348335-EFC4-402E-ABC2-84F07A05F0D0")), 0u);
    EXPECT_EQ(g.value->write_string(value), 0u);
    return g;
}

Buffer oid_buffer(const ObjectIdentifierConst& oid) {
    Buffer b;
    EXPECT_EQ(b.assign(oid.data, oid.size), 0u);
    return b;
}

Ref<ICertAttributeCertificate> load_ac(const Bytes& der, std::uint32_t want = 0) {
    // An empty der yields a new certificate to fill in. When want is an error code the returned
    // reference is expected to be null, so callers test it before use.
    Ref<ICertAttributeCertificate> ac;
    Buffer b = buf(der);
    EXPECT_EQ(VeskLoadAttributeCertificate(&b, ac.put()), want) << VeskGetErrorDesc();
    return ac;
}

// Sets one end of the validity through the time object the certificate hands out; the interface
// has no direct setter. A failed ASSERT leaves only this helper, and the calling test goes on.
void set_time(ICertAttributeCertificate* ac, bool after, const TTime& t) {
    Ref<ICertUTCTime> time;
    ASSERT_EQ(after ? ac->get_not_after(time.put()) : ac->get_not_before(time.put()), 0u);
    ASSERT_EQ(time->set_time(t), 0u) << VeskGetErrorDesc();
}

// Gives each test a fresh self-signed RSA issuer and its private key. Tests sign with the key
// through build and verify with the certificate, so the two must stay a matching pair.
class AttrCertTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        // Leaves ca.der and ca.key behind, which the next two lines load and the openssl commands
        // in the tests name again.
        make_self_signed("rsa:2048", "", "ca");
        issuer_ = load(file("ca.der"));
        key_ = rsa_private("ca.key");
        // A fatal failure in SetUp keeps the test body from running, so the tests may use both
        // members without checking them.
        ASSERT_TRUE(issuer_ && key_);
    }

    // A signed certificate: holder by base certificate, v2Form issuer, a
    // role attribute, 2024-01-01 to 2030-06-30 23:59:59.
    Ref<ICertAttributeCertificate> build(const Bytes& serial) {
        // Signing comes last: any setter or validity change after it would alter the to-be-signed
        // bytes and the signature would no longer match.
        Ref<ICertAttributeCertificate> ac = load_ac({});
        // The non-empty serial 0A 0B is what selects the base certificate form of the holder.
        EXPECT_EQ(ac->set_holder({text_name(6, "urn:holder-ca")}, buf({0x0A, 0x0B})), 0u);
        EXPECT_EQ(ac->set_issuer({text_name(6, "urn:aa"), text_name(1, "aa@example.org")}), 0u);
        EXPECT_EQ(ac->set_serial(buf(serial)), 0u);
        set_time(ac.get(), false, TTime{2024, 1, 1, 0, 0, 0, 0, 0});
        set_time(ac.get(), true, TTime{2030, 6, 30, 23, 59, 59, 0, 0});
        Ref<ICertAttributeList> attrs;
        // Asking for the list also gives the new certificate one. Nothing else here supplies it,
        // and sign reports m_attributes as missing without it.
        EXPECT_EQ(ac->get_attributes(attrs.put()), 0u);
        Ref<ICertAttribute> role;
        // The attribute returned already belongs to the list, so the value added to it below ends
        // up in the certificate.
        EXPECT_EQ(attrs->add_attribute(oid_buffer(oidRoleAttribute), role.put()), 0u) << VeskGetErrorDesc();
        Ref<ICertAttributeValue> v;
        EXPECT_EQ(role->add_value(v.put()), 0u);
        EXPECT_EQ(v->parse("Mail=ra@example.org/URL=urn:role:auditor"), 0u) << VeskGetErrorDesc();
        // Must come before sign, which refuses with E_CERT_VALUE_MISSING while no algorithm is
        // set.
        EXPECT_EQ(ac->set_sign_alg(oid_buffer(oidSha256Rsa)), 0u);
        EXPECT_EQ(ac->sign(key_.get()), 0u) << VeskGetErrorDesc();
        return ac;
    }

    // The to-be-signed element of a DER file through openssl asn1parse.
    void extract_tbs(const std::string& leaf, const Bytes& der, const std::string& out) {
        // Size of the outer header, which is the offset of the first inner element. A length octet
        // below 0x80 is the length itself; otherwise its low seven bits count the length octets
        // that follow. For 30 82 03 10 that is 2 + 2 = 4.
        const std::size_t header = der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F);
        ASSERT_TRUE(openssl("asn1parse -inform DER -in " + leaf + " -strparse " + std::to_string(header) +
                            " -noout -out " + out));
    }

    Ref<ICertCertificate> issuer_;
    Ref<IAlgPrivateKey> key_;
};

// Splits the encoding in two independent ways, with openssl asn1parse and with SignedBlob, then
// lets openssl check the signature over the extracted part.
TEST_F(AttrCertTest, SignedHereVerifiesWithOpenSslOverTheExtractedToBeSignedPart) {
    auto ac = build({0x01, 0x23});
    Buffer der;
    ASSERT_EQ(ac->encode(der), 0u) << VeskGetErrorDesc();
    write("ac.der", der);
    extract_tbs("ac.der", bytes(der), "tbs.der");
    SignedBlob blob;
    Asn1DerStream s(der);
    ASSERT_EQ(blob.decode(s), 0u);
    Buffer signature, tbs;
    // openssl dgst expects the bare signature octets, so the content of the bit string is written
    // out without its DER wrapping.
    ASSERT_EQ(signature.assign(blob.m_encrypted.bits().data(), blob.m_encrypted.bits().size()), 0u);
    ASSERT_EQ(blob.m_tobesigned.get_buffer(&tbs), 0u);
    // Both extractions must agree; only then does the openssl result below speak about the bytes
    // the library itself treats as to-be-signed.
    EXPECT_EQ(file("tbs.der"), bytes(tbs));
    write("sig.bin", signature);
    ASSERT_TRUE(openssl("x509 -inform DER -in ca.der -noout -pubkey -out pub.pem"));
    std::string out;
    ASSERT_TRUE(openssl("dgst -sha256 -verify pub.pem -signature sig.bin tbs.der", &out));
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
    EXPECT_EQ(ac->verify_with_issuer(issuer_.get()), 0u) << VeskGetErrorDesc();
}

TEST_F(AttrCertTest, SignedByOpenSslRoundTripsAndVerifiesOverTheReceivedBytes) {
    auto built = build({0x42});
    Buffer der;
    ASSERT_EQ(built->encode(der), 0u);
    write("ac.der", der);
    extract_tbs("ac.der", bytes(der), "tbs.der");
    ASSERT_TRUE(openssl("dgst -sha256 -sign ca.key -out osig.bin tbs.der"));
    // The algorithm identifier is a SEQUENCE of the OID and an explicit NULL, 05 00. Leaving out
    // the NULL would make the comparison with the library's encoding fail.
    const Bytes alg = tlv(0x30, join({tlv(0x06, Bytes(oidSha256Rsa.data, oidSha256Rsa.data + oidSha256Rsa.size)),
                                     Bytes{0x05, 0x00}}));
    // The outer SEQUENCE holds the to-be-signed part, the algorithm and a BIT STRING. The 00 in
    // front of the signature is the count of unused bits, zero because a signature is whole
    // octets.
    const Bytes theirs = tlv(0x30, join({file("tbs.der"), alg, tlv(0x03, join({Bytes{0x00}, file("osig.bin")}))}));
    // PKCS#1 v1.5 is deterministic: the same key signs the same bytes alike.
    EXPECT_EQ(theirs, bytes(der));

    auto ac = load_ac(theirs);
    ASSERT_TRUE(ac);
    Buffer again;
    ASSERT_EQ(ac->encode(again), 0u);
    EXPECT_EQ(bytes(again), theirs);
    EXPECT_EQ(ac->verify_with_issuer(issuer_.get()), 0u) << VeskGetErrorDesc();

    // What was decoded reads back.
    CertGeneralNames names;
    Buffer serial;
    ASSERT_EQ(ac->get_holder(names, serial), 0u);
    EXPECT_EQ(hex(serial), "0A:0B");
    EXPECT_TRUE(names == CertGeneralNames{text_name(6, "urn:holder-ca")});
    // names still holds the holder at this point, so the comparison also shows that get_issuer
    // replaces the list and does not append to it.
    ASSERT_EQ(ac->get_issuer(names), 0u);
    // The extra parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_TRUE(names == (CertGeneralNames{text_name(6, "urn:aa"), text_name(1, "aa@example.org")}));
    Ref<ICertAttributeList> attrs;
    ASSERT_EQ(ac->get_attributes(attrs.put()), 0u);
    Ref<ICertAttribute> role;
    ASSERT_EQ(attrs->get_attribute_by_name("X.509-at-role", role.put()), 0u);
    LibString t;
    ASSERT_EQ(role->to_string(t.put()), 0u) << VeskGetErrorDesc();
    EXPECT_STREQ(t.c_str(), "X.509-at-role=Mail=ra@example.org/URL=urn:role:auditor");

    // The same serial set again re-encodes to the same DER, which still verifies.
    ASSERT_EQ(ac->set_serial(buf({0x42})), 0u);
    // The setter has ended the use of the received bytes, so this encoding is built from the
    // fields and equality shows that nothing was lost in decoding.
    ASSERT_EQ(ac->encode(again), 0u);
    EXPECT_EQ(bytes(again), theirs);
    EXPECT_EQ(ac->verify_with_issuer(issuer_.get()), 0u) << VeskGetErrorDesc();
    // A changed validity is signed by nobody.
    set_time(ac.get(), true, TTime{2031, 1, 1, 0, 0, 0, 0, 0});
    // Changing the time object alone is enough to end the use of the received bytes. The old
    // signature is then checked against a newly written to-be-signed part, whose digest differs.
    EXPECT_EQ(ac->verify_with_issuer(issuer_.get()), E_DIGEST_ERROR) << VeskGetErrorDesc();
}

TEST_F(AttrCertTest, KeepsOnlyTheDecodedElementAndOnlyOnSuccess) {
    Buffer first, second;
    ASSERT_EQ(build({0x01})->encode(first), 0u);
    ASSERT_EQ(build({0x02})->encode(second), 0u);

    // Two octets beyond the outer length are accepted by the load, but they must not appear in
    // what encode returns.
    Bytes trailing = bytes(first);
    trailing.insert(trailing.end(), {0xDE, 0xAD});
    auto ac = load_ac(trailing);
    ASSERT_TRUE(ac);
    Buffer out;
    ASSERT_EQ(ac->encode(out), 0u);
    EXPECT_EQ(bytes(out), bytes(first));

    // A failed decode of other bytes does not leave the first element standing in.
    Bytes cut = bytes(second);
    // The outer length still announces the full size, so it now runs ten octets past the end of
    // the data.
    cut.resize(cut.size() - 10);
    Buffer bad = buf(cut);
    EXPECT_NE(ac->decode(bad), 0u);
    Buffer after;
    // Encoding may fail or succeed after the failed decode; the one outcome ruled out is getting
    // the first certificate back.
    if (ac->encode(after) == 0) { EXPECT_NE(bytes(after), bytes(first)); }
    EXPECT_FALSE(load_ac(cut, kAsn1ErrMalformed));
}

TEST_F(AttrCertTest, FreshCertificateRefusesToEncodeOrSignAndNamesWhatIsMissing) {
    auto ac = load_ac({});
    Buffer out;
    EXPECT_EQ(ac->encode(out), kAsn1ErrMissing);
    EXPECT_EQ(ac->sign(key_.get()), E_CERT_VALUE_MISSING);
    // Only the tail of the message is compared, so text in front of it may change freely.
    EXPECT_TRUE(std::string(VeskGetErrorDesc()).ends_with("Sign alg not set")) << VeskGetErrorDesc();
    // The algorithm is checked before the key is needed, so even a null key gets the missing value
    // error.
    EXPECT_EQ(ac->verify_with_key(nullptr), E_CERT_VALUE_MISSING);
    EXPECT_TRUE(std::string(VeskGetErrorDesc()).ends_with("No sign alg set")) << VeskGetErrorDesc();
    // The to-be-signed part is written last member first: no attribute list yet.
    ASSERT_EQ(ac->set_sign_alg(oid_buffer(oidSha256Rsa)), 0u);
    EXPECT_EQ(ac->sign(key_.get()), kAsn1ErrMissing);
    EXPECT_TRUE(std::string(VeskGetErrorDesc()).ends_with("SEQUNCE m_attributes")) << VeskGetErrorDesc();
    CertGeneralNames names;
    Buffer serial;
    // A new certificate has neither a base certificate nor entity names, and get_holder reports
    // that as an error instead of returning an empty list.
    EXPECT_EQ(ac->get_holder(names, serial), E_INTERNAL);
    EXPECT_TRUE(std::string(VeskGetErrorDesc()).ends_with("Unsupported AC")) << VeskGetErrorDesc();
}

TEST_F(AttrCertTest, HolderByEntityNameHasNoSerial) {
    auto ac = load_ac({});
    ASSERT_EQ(ac->set_holder({text_name(2, "holder.example.org")}, Buffer{}), 0u);
    CertGeneralNames names;
    Buffer serial;
    ASSERT_EQ(ac->get_holder(names, serial), 0u);
    // The empty serial is how a caller tells entity names from a base certificate reference.
    EXPECT_EQ(serial.size, 0u);
    EXPECT_TRUE(names == CertGeneralNames{text_name(2, "holder.example.org")});
}

TEST_F(AttrCertTest, V1FormIssuerIsUnsupported) {
    const Bytes gt1 = tlv(0x18, text("20240101000000Z")), gt2 = tlv(0x18, text("20300101000000Z"));
    const Bytes alg = tlv(0x30, join({tlv(0x06, Bytes(oidSha256Rsa.data, oidSha256Rsa.data + oidSha256Rsa.size)),
                                     Bytes{0x05, 0x00}}));
    // The issuer is a bare SEQUENCE of names, tag 30, where the v2 form would carry the tag A0.
    // Tag 86 is name kind 6, a URI, which is why the holder compares equal to text_name(6,
    // "urn:h") below.
    const Bytes tbs = tlv(0x30, join({Bytes{0x02, 0x01, 0x01}, tlv(0x30, tlv(0xA1, tlv(0x86, text("urn:h")))),
                                     tlv(0x30, tlv(0x86, text("urn:i"))), alg, Bytes{0x02, 0x01, 0x05},
                                     tlv(0x30, join({gt1, gt2})), Bytes{0x30, 0x00}}));
    // The signature is a BIT STRING with no bits at all. Loading accepts it because decoding does
    // not verify anything.
    const Bytes der = tlv(0x30, join({tbs, alg, Bytes{0x03, 0x01, 0x00}}));
    auto ac = load_ac(der);
    ASSERT_TRUE(ac);
    Buffer out;
    ASSERT_EQ(ac->encode(out), 0u);
    EXPECT_EQ(bytes(out), der);
    CertGeneralNames names;
    // The unsupported form is reported by this getter alone; loading, encoding and reading the
    // holder still work on the same object.
    EXPECT_EQ(ac->get_issuer(names), E_INTERNAL);
    EXPECT_TRUE(std::string(VeskGetErrorDesc()).ends_with("Unsupported AC")) << VeskGetErrorDesc();
    Buffer serial;
    ASSERT_EQ(ac->get_holder(names, serial), 0u);
    EXPECT_TRUE(names == CertGeneralNames{text_name(6, "urn:h")});
    EXPECT_EQ(serial.size, 0u);
}

// The holder's objectDigestInfo is the shared ObjectDigestInfo record under
// the implicit tag [2]: it decodes, re-encodes unchanged after a change to the
// certificate, and the universal SEQUENCE tag in its place is refused.
TEST_F(AttrCertTest, HolderObjectDigestInfoIsReadUnderItsImplicitTagOnly) {
    const Bytes gt1 = tlv(0x18, text("20240101000000Z")), gt2 = tlv(0x18, text("20300101000000Z"));
    const Bytes alg = tlv(0x30, join({tlv(0x06, Bytes(oidSha256Rsa.data, oidSha256Rsa.data + oidSha256Rsa.size)),
                                     Bytes{0x05, 0x00}}));
    // Contents only, without a header of their own, so that the loop can put them under either
    // tag.
    const Bytes digest_info = {0x0A, 0x01, 0x00, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03,
                               0x02, 0x1A, 0x05, 0x00, 0x03, 0x02, 0x00, 0xAB};
    struct Case {
        std::uint8_t tag;
        bool accepted;
    };
    for (const Case c : {Case{0xA2, true}, Case{0x30, false}}) {
        SCOPED_TRACE(int(c.tag));
        // Just the tag octet differs between the two cases; lengths and contents are the same, so
        // a refusal can only come from the tag.
        const Bytes tbs = tlv(0x30, join({Bytes{0x02, 0x01, 0x01}, tlv(0x30, tlv(c.tag, digest_info)),
                                         tlv(0xA0, tlv(0x30, tlv(0x86, text("urn:i")))), alg, Bytes{0x02, 0x01, 0x05},
                                         tlv(0x30, join({gt1, gt2})), Bytes{0x30, 0x00}}));
        const Bytes der = tlv(0x30, join({tbs, alg, Bytes{0x03, 0x01, 0x00}}));
        if (!c.accepted) {
            Ref<ICertAttributeCertificate> ac;
            Buffer b = buf(der);
            EXPECT_NE(VeskLoadAttributeCertificate(&b, ac.put()), 0u);
            // A load that fails releases its object and leaves the output reference empty.
            EXPECT_FALSE(ac);
            continue;
        }
        auto ac = load_ac(der);
        ASSERT_TRUE(ac);
        CertGeneralNames names;
        Buffer serial;
        // The certificate decoded, but a digest is neither a base certificate nor a list of names,
        // so the getter has nothing it can return.
        EXPECT_EQ(ac->get_holder(names, serial), E_INTERNAL);
        // Sets the value 5 it already has, to force a real re-encoding. Without this, encode would
        // hand back the received bytes and prove nothing about how the tag is written.
        ASSERT_EQ(ac->set_serial(buf({0x05})), 0u);
        Buffer out;
        ASSERT_EQ(ac->encode(out), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(bytes(out), der);
    }
}

// Probes each bound of the validity set by build and the second just outside it: 2023-12-31
// 23:59:59 is one second early and 2030-07-01 00:00:00 one second late.
TEST_F(AttrCertTest, ValidityIncludesBothEnds) {
    auto ac = build({0x07});
    struct Case {
        TTime at;
        std::uint32_t want;
    } cases[] = {
        {{2024, 1, 1, 0, 0, 0, 0, 0}, 0},
        {{2023, 12, 31, 23, 59, 59, 0, 0}, E_CERT_NOT_YET_VALID},
        {{2030, 6, 30, 23, 59, 59, 0, 0}, 0},
        {{2030, 7, 1, 0, 0, 0, 0, 0}, E_CERT_EXPIRED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at.year);
        EXPECT_EQ(ac->check_validity(&c.at), c.want);
    }
}

// The name lists must match in length and order: the same two names swapped count as a different
// issuer.
TEST_F(AttrCertTest, SameIssuerSerialMatchesNamesOneToOne) {
    auto a = build({0x10});
    struct Case {
        const char* what;
        Bytes serial;
        CertGeneralNames issuer;
        int same;
    } cases[] = {
        {"same", {0x10}, {text_name(6, "urn:aa"), text_name(1, "aa@example.org")}, 1},
        {"other serial", {0x11}, {text_name(6, "urn:aa"), text_name(1, "aa@example.org")}, 0},
        {"names swapped", {0x10}, {text_name(1, "aa@example.org"), text_name(6, "urn:aa")}, 0},
        {"one name fewer", {0x10}, {text_name(6, "urn:aa")}, 0},
        {"one name more", {0x10}, {text_name(6, "urn:aa"), text_name(1, "aa@example.org"), text_name(6, "urn:x")}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This certificate is never signed and has no validity or holder; the comparison needs
        // only the serial and the issuer.
        auto b = load_ac({});
        ASSERT_EQ(b->set_serial(buf(c.serial)), 0u);
        ASSERT_EQ(b->set_issuer(c.issuer), 0u);
        // Starts at a value that is neither answer, so an output left unwritten cannot pass. A
        // difference is reported here and not through the return code, which is 0 in both cases.
        int same = -1;
        ASSERT_EQ(a->same_issuer_serial(b.get(), &same), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(same, c.same);
    }
}

TEST_F(AttrCertTest, FingerprintsAreOpenSslDigestsOfTheEncoding) {
    auto ac = build({0x33});
    Buffer der;
    ASSERT_EQ(ac->encode(der), 0u);
    write("ac.der", der);
    for (const char* md : {"sha1", "md5"}) {
        SCOPED_TRACE(md);
        Buffer ours;
        ASSERT_EQ(ac->get_info(std::string(md) == "sha1" ? "SHA1Fingerprint" : "MD5Fingerprint", ours), 0u)
            << VeskGetErrorDesc();
        std::string out;
        ASSERT_TRUE(openssl(std::string("dgst -") + md + " -r ac.der", &out));
        // A null separator gives plain digits without colons. They are lowered because openssl
        // prints lower case.
        std::string lower = hex(ours, nullptr);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // With -r openssl prints the digest, a space and then the file name, so the text up to the
        // first space is the digest.
        EXPECT_EQ(out.substr(0, out.find(' ')), lower);
    }
    Buffer none;
    // Names are matched with regard to case, so this spelling is refused and echoed in the
    // message.
    EXPECT_EQ(ac->get_info("sha1fingerprint", none), E_NOT_SUPPORTED);
    EXPECT_TRUE(std::string(VeskGetErrorDesc()).ends_with("get_info sha1fingerprint not supported")) << VeskGetErrorDesc();
}

} // namespace
} // namespace vesk
