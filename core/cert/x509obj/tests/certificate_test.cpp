// The certificate object against OpenSSL: certificates made by the openssl
// CLI decode, re-encode byte for byte and verify; fingerprints agree with
// openssl's; certificates built and signed here pass openssl verify; a
// certificate survives the by-value marshal stream.
#include "core/cert/x509obj/tests/x509obj_test_util.h"

namespace vesk {
namespace {

using namespace x509obj_test;

// A self-signed certificate is its own issuer, so c is handed to its own verify_with_issuer in
// each round.
TEST_F(CertTest, OpenSslCertificatesReencodeIdenticallyVerifyAndGiveOpenSslFingerprints) {
    for (const CertKind& k : kCertKinds) {
        SCOPED_TRACE(k.prefix);
        make_self_signed(k.newkey, k.sigopts, k.prefix);
        const Bytes der = file(std::string(k.prefix) + ".der");
        auto c = load(der);
        ASSERT_TRUE(c);
        Buffer out;
        ASSERT_EQ(c->encode(out), 0u);
        EXPECT_EQ(bytes(out), der);
        EXPECT_EQ(c->verify_with_issuer(c.get()), 0u) << VeskGetErrorDesc();
        std::uint16_t v = 0;
        // The encoding counts versions from 0, so a v3 certificate holds INTEGER 2; get_version
        // counts from 1 and reports 3.
        ASSERT_EQ(c->get_version(&v), 0u);
        EXPECT_EQ(v, 3);
        Buffer sha1, md5;
        ASSERT_EQ(c->get_info("SHA1Fingerprint", sha1), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(c->get_info("MD5Fingerprint", md5), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(hex(sha1), fingerprint(std::string(k.prefix) + ".der", "sha1"));
        EXPECT_EQ(hex(md5), fingerprint(std::string(k.prefix) + ".der", "md5"));
    }
}

// openssl derives this identifier as the SHA-1 of the public key bits, without the algorithm or
// the BIT STRING header. It is looked up in openssl's printout, so hex() has to write octets the
// way openssl prints them.
TEST_F(CertTest, KeyHashIsTheSubjectKeyIdentifierOpenSslDerives) {
    make_self_signed("rsa:2048", "", "rsa");
    auto c = load(file("rsa.der"));
    ASSERT_TRUE(c);
    Buffer h;
    ASSERT_EQ(c->get_info("keySHA1Hash", h), 0u) << VeskGetErrorDesc();
    std::string out;
    ASSERT_TRUE(openssl("x509 -inform DER -in rsa.der -noout -ext subjectKeyIdentifier", &out));
    EXPECT_NE(out.find(hex(h)), std::string::npos) << out;
    // Info names are case-sensitive: the first test gets an answer for SHA1Fingerprint, the
    // lower-case spelling gets none.
    EXPECT_EQ(c->get_info("sha1fingerprint", h), E_NOT_SUPPORTED);
}

TEST_F(CertTest, TrailingBytesAreNotPartOfTheKeptEncoding) {
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "ec");
    const Bytes der = file("ec.der");
    Bytes longer = der;
    // 05 00 is a complete NULL element and AA a stray octet. The length in the outer SEQUENCE
    // header tells where the certificate ends, so the load succeeds and encode has to leave the
    // three octets out.
    longer.insert(longer.end(), {0x05, 0x00, 0xAA});
    auto c = load(longer);
    ASSERT_TRUE(c);
    Buffer out;
    ASSERT_EQ(c->encode(out), 0u);
    EXPECT_EQ(bytes(out), der);
}

TEST_F(CertTest, BadInputIsRefusedWithACode) {
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "ec");
    const Bytes der = file("ec.der");
    // A cut of 1 leaves just the outer tag; a cut of size - 1 lacks just the last octet of the
    // signature, so the fields before it are still whole.
    for (std::size_t cut : {std::size_t{1}, std::size_t{10}, der.size() / 2, der.size() - 1}) {
        Bytes part(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(cut));
        Buffer b = buf(part);
        Ref<ICertCertificate> c;
        EXPECT_NE(VeskLoadCertificate(&b, c.put()), 0u) << cut;
        EXPECT_FALSE(c);
    }
}

TEST_F(CertTest, ChangedSubjectNoLongerVerifiesAgainstTheOldSignature) {
    make_self_signed("rsa:2048", "", "rsa");
    auto c = load(file("rsa.der"));
    ASSERT_TRUE(c);
    // get_subject hands out the name the certificate itself holds, not a copy: from_string on it
    // changes what c encodes and what verification hashes.
    Ref<ICertName> subject;
    ASSERT_EQ(c->get_subject(subject.put()), 0u);
    ASSERT_EQ(subject->from_string("OU=Changed"), 0u) << VeskGetErrorDesc();
    // The key is unchanged, so the signature still opens; the digest inside it is that of the old
    // subject, hence E_DIGEST_ERROR rather than some other failure.
    EXPECT_EQ(c->verify_with_issuer(c.get()), E_DIGEST_ERROR) << VeskGetErrorDesc();
    Buffer out;
    ASSERT_EQ(c->encode(out), 0u);
    EXPECT_NE(bytes(out), file("rsa.der"));
}

TEST_F(CertTest, AChangedByteOfTheReceivedEncodingFailsItsSignature) {
    make_self_signed("rsa:2048", "", "rsa");
    const Bytes der = file("rsa.der");
    const Bytes org = {'V', 'e', 's', 'k'};
    // Issuer and subject are the same name here, and the issuer comes first in the signed part, so
    // the first hit lies in the issuer and the last in the subject. The check that they differ
    // guards against a name found once.
    const auto issuer_o = std::search(der.begin(), der.end(), org.begin(), org.end());
    const auto subject_o = std::find_end(der.begin(), der.end(), org.begin(), org.end());
    ASSERT_NE(issuer_o, der.end());
    ASSERT_NE(issuer_o, subject_o);
    struct Case {
        const char* where;
        std::size_t at;
    };
    // Offset 3 is the k of Vesk: 0x6B ^ 0x01 = 0x6A, a j. Tags and lengths stay intact, so the
    // load still succeeds and the damage is left for verification to catch. The last octet of the
    // DER belongs to the signature value.
    const Case cases[] = {
        {"issuer name", std::size_t(issuer_o - der.begin()) + 3},
        {"subject name", std::size_t(subject_o - der.begin()) + 3},
        {"signature value", der.size() - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Bytes changed = der;
        changed[c.at] ^= 0x01;
        auto cert = load(changed);
        ASSERT_TRUE(cert);
        EXPECT_NE(cert->verify_with_issuer(cert.get()), 0u);
    }
    auto good = load(der);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->verify_with_issuer(good.get()), 0u) << VeskGetErrorDesc();
}

TEST_F(CertTest, OuterAlgorithmThatDiffersFromTheSignedOneIsRefused) {
    make_self_signed("rsa:2048", "", "rsa");
    Bytes der = file("rsa.der");
    // sha256WithRSAEncryption 1.2.840.113549.1.1.11: relabel the outer one as sha1WithRSA.
    const Bytes oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    // The OID stands inside the signed part and again after it; find_end picks the outer one. Its
    // ninth octet goes from 0x0B to 0x05, so no length changes and the DER still parses.
    auto last = std::find_end(der.begin(), der.end(), oid.begin(), oid.end());
    ASSERT_NE(last, der.end());
    *(last + 8) = 0x05;
    auto c = load(der);
    ASSERT_TRUE(c);
    // Loading accepts the disagreement; verify_with_issuer reports it with a code of its own,
    // apart from E_DIGEST_ERROR.
    EXPECT_EQ(c->verify_with_issuer(c.get()), E_ALG_SIGNATURE_VERIFICATION_ERROR);
}

TEST_F(CertTest, CertificateBuiltAndSignedHerePassesOpenSslVerify) {
    make_self_signed("rsa:2048", "", "ca");
    ASSERT_TRUE(openssl("x509 -inform DER -in ca.der -out ca.pem"));
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "leafself");
    auto ca = load(file("ca.der"));
    ASSERT_TRUE(ca);
    auto ca_key = rsa_private("ca.key");
    ASSERT_TRUE(ca_key);

    Ref<ICertCertificate> c;
    ASSERT_EQ(VeskLoadCertificate(nullptr, c.put()), 0u);
    Buffer none;
    EXPECT_EQ(c->sign(ca_key.get()), E_CERT_VALUE_MISSING);
    ASSERT_EQ(c->set_version(3), 0u);
    EXPECT_EQ(c->set_version(4), E_INVALID_PARAMETER);
    // One of the two 00 octets is redundant and goes; the other stays, because 8F alone has its
    // top bit set and would read as -113. 00 8F is 143, the number openssl prints further down.
    ASSERT_EQ(c->set_serial(buf({0x00, 0x00, 0x8F})), 0u);
    Buffer serial;
    ASSERT_EQ(c->get_serial(serial), 0u);
    EXPECT_EQ(bytes(serial), (Bytes{0x00, 0x8F}));
    const Bytes sha256_rsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    ASSERT_EQ(c->set_sign_alg(buf(sha256_rsa)), 0u) << VeskGetErrorDesc();
    Ref<ICertName> issuer, ca_subject, subject;
    ASSERT_EQ(c->get_issuer(issuer.put()), 0u);
    ASSERT_EQ(ca->get_subject(ca_subject.put()), 0u);
    Buffer ca_name;
    ASSERT_EQ(ca_subject->encode(ca_name), 0u);
    // The issuer is taken over as DER, not rebuilt from text, so that it equals the CA's subject,
    // the name by which openssl finds the CA.
    ASSERT_EQ(issuer->decode(ca_name), 0u);
    ASSERT_EQ(c->get_subject(subject.put()), 0u);
    ASSERT_EQ(subject->from_string("CN=leaf,O=Vesk"), 0u) << VeskGetErrorDesc();
    Ref<ICertUTCTime> nb, na;
    ASSERT_EQ(c->get_not_before(nb.put()), 0u);
    ASSERT_EQ(c->get_not_after(na.put()), 0u);
    std::int64_t now = 0;
    Ref<ICertUTCTime> ca_nb;
    ASSERT_EQ(ca->get_not_before(ca_nb.put()), 0u);
    ASSERT_EQ(ca_nb->get_seconds(&now), 0u);
    ASSERT_EQ(nb->set_seconds(now), 0u);
    ASSERT_EQ(na->set_seconds(now + 86400), 0u);

    // The leaf's public key, taken from a certificate openssl made for it.
    auto leaf_self = load(file("leafself.der"));
    ASSERT_TRUE(leaf_self);
    Ref<IAlgPublicKey> leaf_key;
    ASSERT_EQ(leaf_self->get_public_key(leaf_key.put()), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(c->set_public_key(leaf_key.get()), 0u) << VeskGetErrorDesc();

    // Signing covers the fields as they stand, so it has to follow the last setter; a later change
    // would give a digest error.
    ASSERT_EQ(c->sign(ca_key.get()), 0u) << VeskGetErrorDesc();
    Buffer der;
    ASSERT_EQ(c->encode(der), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(c->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    write("leaf.der", der);
    ASSERT_TRUE(openssl("x509 -inform DER -in leaf.der -out leaf.pem"));
    std::string out;
    ASSERT_TRUE(openssl("verify -CAfile ca.pem leaf.pem", &out));
    EXPECT_NE(out.find("leaf.pem: OK"), std::string::npos) << out;
    ASSERT_TRUE(openssl("x509 -in leaf.pem -noout -text", &out));
    EXPECT_NE(out.find("Serial Number: 143"), std::string::npos) << out;
    // A decoded copy verifies over the received bytes.
    auto copy = load(bytes(der));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    int same = 0;
    ASSERT_EQ(copy->same_issuer_serial(c.get(), &same), 0u);
    EXPECT_EQ(same, 1);
    // The CA is self-signed, so its issuer equals the leaf's issuer and the 0 rests on the serial
    // alone.
    ASSERT_EQ(copy->same_issuer_serial(ca.get(), &same), 0u);
    EXPECT_EQ(same, 0);
}

TEST_F(CertTest, ValidityIncludesBothEnds) {
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "ec");
    auto c = load(file("ec.der"));
    ASSERT_TRUE(c);
    Ref<ICertUTCTime> nb, na;
    ASSERT_EQ(c->get_not_before(nb.put()), 0u);
    ASSERT_EQ(c->get_not_after(na.put()), 0u);
    std::int64_t b = 0, a = 0;
    ASSERT_EQ(nb->get_seconds(&b), 0u);
    ASSERT_EQ(na->get_seconds(&a), 0u);
    // The period is closed at both ends: b and a themselves pass, one second outside gives the
    // code for that side.
    struct Case {
        std::int64_t t;
        std::uint32_t rc;
    } cases[] = {{b - 1, E_CERT_NOT_YET_VALID}, {b, 0}, {a, 0}, {a + 1, E_CERT_EXPIRED}};
    // An empty certificate serves as the source of a time object, which turns seconds into the
    // TTime that check_validity takes.
    Ref<ICertCertificate> scratch;
    ASSERT_EQ(VeskLoadCertificate(nullptr, scratch.put()), 0u);
    Ref<ICertUTCTime> when;
    ASSERT_EQ(scratch->get_not_before(when.put()), 0u);
    for (const auto& k : cases) {
        TTime t{};
        ASSERT_EQ(when->set_seconds(k.t), 0u);
        ASSERT_EQ(when->get_time(t), 0u);
        EXPECT_EQ(c->check_validity(&t), k.rc) << k.t;
    }
}

TEST_F(CertTest, PublicKeyIsCachedUntilAnotherIsSet) {
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "a");
    make_self_signed("rsa:2048", "", "b");
    auto a = load(file("a.der"));
    auto b = load(file("b.der"));
    ASSERT_TRUE(a && b);
    Ref<IAlgPublicKey> k1, k2, kb, k3;
    ASSERT_EQ(a->get_public_key(k1.put()), 0u);
    ASSERT_EQ(a->get_public_key(k2.put()), 0u);
    EXPECT_EQ(k1.get(), k2.get());
    ASSERT_EQ(b->get_public_key(kb.put()), 0u);
    ASSERT_EQ(a->set_public_key(kb.get()), 0u);
    ASSERT_EQ(a->get_public_key(k3.put()), 0u);
    // k1 is still held, so its object can't be freed and its address reused; different pointers do
    // mean a different object.
    EXPECT_NE(k3.get(), k1.get());
    Buffer d3, db;
    ASSERT_EQ(k3->get_data(d3), 0u);
    ASSERT_EQ(kb->get_data(db), 0u);
    EXPECT_EQ(bytes(d3), bytes(db));
}

TEST_F(CertTest, CertificateSurvivesTheByValueStream) {
    make_self_signed("rsa:2048", "", "rsa");
    auto c = load(file("rsa.der"));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->set_annotation("stays here"), 0u);
    Ref<ISComMarshal> m;
    ASSERT_EQ(c->query_interface(ISComMarshal::iid, m.put_void()), 0u);
    IID type{};
    ASSERT_EQ(m->get_type(&type, 0), 0u);
    EXPECT_TRUE(type == kSComCertificateClass);
    Ref<ISComMarshalStream> s = local_stream();
    ASSERT_TRUE(s);
    EXPECT_EQ(VeskRegisterCertificateMarshal(), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(m->marshal(s.get(), 0), 0u);
    // The message is a 32-bit length followed by the DER, hence 4 + size; after the reset the
    // stream is read from its start.
    ASSERT_EQ(s->reset(4 + file("rsa.der").size()), 0u);
    IBase* obj = nullptr;
    ASSERT_EQ(certificate_marshal_factory(&obj), 0u);
    // Takes over the reference the factory returned and keeps obj alive while the raw pointer is
    // used below.
    Ref<IBase> hold = Ref<IBase>::adopt(obj);
    Ref<ISComMarshal> m2;
    ASSERT_EQ(obj->query_interface(ISComMarshal::iid, m2.put_void()), 0u);
    ASSERT_EQ(m2->unmarshal(s.get(), 0), 0u) << VeskGetErrorDesc();
    Ref<ICertCertificate> back;
    ASSERT_EQ(obj->query_interface(ICertCertificate::iid, back.put_void()), 0u);
    Buffer out;
    ASSERT_EQ(back->encode(out), 0u);
    EXPECT_EQ(bytes(out), file("rsa.der"));
    LibString note;
    ASSERT_EQ(back->get_annotation(note.put()), 0u);
    // The annotation isn't part of the DER, so it stays with the original and the copy's is empty.
    EXPECT_STREQ(note.c_str(), "");
}

TEST_F(CertTest, ByValueLengthBeyondTheMessageIsRefused) {
    Ref<ISComMarshalStream> s = local_stream();
    ASSERT_TRUE(s);
    // The length field claims 4,294,967,280 octets while 5 follow; the reset to 9 = 4 + 5 sets the
    // end of the message that the claim runs past.
    ASSERT_EQ(s->write_u32(0xFFFFFFF0u), 0u);
    ASSERT_EQ(s->write_bytes("\x30\x03\x02\x01\x01", 5), 0u);
    ASSERT_EQ(s->reset(9), 0u);
    IBase* obj = nullptr;
    ASSERT_EQ(certificate_marshal_factory(&obj), 0u);
    Ref<IBase> hold = Ref<IBase>::adopt(obj);
    Ref<ISComMarshal> m;
    ASSERT_EQ(obj->query_interface(ISComMarshal::iid, m.put_void()), 0u);
    EXPECT_NE(m->unmarshal(s.get(), 0), 0u);
}

} // namespace
} // namespace vesk
