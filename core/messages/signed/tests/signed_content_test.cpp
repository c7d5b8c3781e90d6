// The signed content and its signers: options, errors and edge cases, the
// credential signer, signer binding, the strict DigestInfo check and the
// "old" digest form.
#include <ctime>

#include "core/messages/signed/tests/signed_test_util.h"

namespace vesk::signed_test {
namespace {

// Signs a small content with locally made RSA certificates, then checks the result through this
// library and, in several tests, through openssl as an independent judge. Most tests build a
// content with new_signed, attach a signer, encode, load the bytes into a second object and verify
// that one, so that what is judged is the encoding and not leftover state in the signing object.
// The signers come from pki. The content is data, 300 octets of 0x5A, long enough to need a
// multi-octet DER length. Interface pointers returned as raw iterators have to be released by the
// test.
class SignedContentTest : public testing::PluginTest {
protected:
    Pki pki;
    Bytes data = Bytes(300, 0x5A);

    // Adds the signer and, as a separate step, its certificate to the message. Both are needed for
    // a message that loads again: add_signer_key does not put the certificate in the message, and
    // SignerIsBoundByIssuerAndSerialNumber shows the load failing without it. The checks are
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    Ref<IEnvelopeSigner> add(IEnvelopeSignedContent& sd, int who = 0) {
        Party& p = pki.signers[static_cast<std::size_t>(who)];
        Ref<IEnvelopeSigner> s;
        EXPECT_EQ(sd.add_signer_key(p.key.get(), p.cert.get(), s.put()), 0u) << last_error();
        EXPECT_EQ(sd.add_certificate(buf(p.cert_der)), 0u);
        return s;
    }
    // Takes one step of the signer iteration and drops the iterator. The signer stays valid after
    // that, since s holds its own reference.
    Ref<IEnvelopeSigner> first_signer(IEnvelopeSignedContent& sd) {
        IBase* it = nullptr;
        Ref<IEnvelopeSigner> s;
        EXPECT_EQ(sd.list_signers(&it, s.put()), 0u);
        if (it) it->release();
        return s;
    }
    // Verifies with the certificate check off, so the result speaks for the digest and the
    // signature, not for trust in the CA. A message that fails to load gives 0xFFFFFFFF, which
    // cannot be mistaken for the 0 of a good signature.
    std::uint32_t verify_loaded(const Bytes& message) {
        Ref<IEnvelopeSignedContent> back = load_signed(message);
        if (!back) return 0xFFFFFFFF;
        no_certificate_check(*back);
        return back->verify();
    }
    // Hashes in one go with the library's own algorithm, looked up by name, for tests that need
    // the digest outside a signing run.
    Bytes digest(const char* name, const Bytes& in) {
        Ref<IAlgHash> h;
        EXPECT_EQ(alg_from_name(name, AlgType::hash, h), 0u);
        Buffer d;
        EXPECT_EQ(h->init(), 0u);
        EXPECT_EQ(h->update(buf(in)), 0u);
        EXPECT_EQ(h->final(d), 0u);
        return bytes(d);
    }
};

// The key and certificate are looked up when the message is encoded, not when the signer is added:
// the credential is still empty at add_signer, which succeeds, and the same signer works once both
// objects are registered under "sign".
TEST_F(SignedContentTest, CredentialSignerUsesTheCertificateAndKeyNamedSign) {
    Ref<ISecCredentials> cred;
    ASSERT_EQ(VeskCreateCredentials("signer", kPrincipalPerson, kCredentialSoft, cred.put()), 0u) << last_error();
    Ref<IEnvelopeSignedContent> sd = new_signed(data);
    Ref<IEnvelopeSigner> signer;
    ASSERT_EQ(sd->add_signer(cred.get(), signer.put()), 0u);
    // Nothing under "sign" yet: the credential's lookup error.
    Buffer out;
    EXPECT_NE(sd->encode_content_info(out), 0u);
    ASSERT_EQ(cred->register_object("sign", kCredCertificate, pki.signers[0].cert.get()), 0u) << last_error();
    ASSERT_EQ(cred->register_object("sign", kCredPrivateKey, pki.signers[0].key.get()), 0u) << last_error();
    // The credential supplies the certificate for signing, but the message's certificate list is
    // filled separately.
    ASSERT_EQ(sd->add_certificate(buf(pki.signers[0].cert_der)), 0u);
    Bytes message = encode_info(*sd);
    std::string text;
    EXPECT_EQ(pki.openssl_verify("cms", message, "", &text), 0) << text;
    LibString name, expected;
    ASSERT_EQ(signer->get_name(name.put()), 0u) << last_error();
    Ref<ICertName> subject;
    ASSERT_EQ(pki.signers[0].cert->get_subject(subject.put()), 0u);
    ASSERT_EQ(subject->to_string(expected.put()), 0u);
    EXPECT_STREQ(name.c_str(), expected.c_str());
    // Signers are removed by the subject string of their certificate. The first call takes away
    // the sole signer, so repeating it finds nothing and answers 102.
    EXPECT_EQ(sd->remove_signer(expected.c_str()), 0u);
    EXPECT_EQ(sd->remove_signer(expected.c_str()), 102u);
    EXPECT_EQ(last_error(), "remove_signer: signer not found");
}

// Adding an incomplete signer succeeds; the error comes when encode needs the key. The text tells
// which part was missing, and the output buffer must stay empty on failure.
TEST_F(SignedContentTest, SignerWithoutKeyOrCredentialFails) {
    struct Case {
        const char* what;
        bool with_cert;
        const char* text;
    };
    const Case cases[] = {
        {"no credential, no certificate", false, "Internal error No credential and no certificate"},
        {"a certificate but no key", true, "Internal error No credential and no private key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<IEnvelopeSignedContent> sd = new_signed(data);
        Ref<IEnvelopeSigner> s;
        if (c.with_cert) {
            ASSERT_EQ(sd->add_signer_key(nullptr, pki.signers[0].cert.get(), s.put()), 0u);
        } else {
            ASSERT_EQ(sd->add_signer(nullptr, s.put()), 0u);
        }
        Buffer out;
        EXPECT_EQ(sd->encode(out), E_INTERNAL);
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(out.size, 0u);
        LibString name;
        // The name comes from the certificate, so the lookup is expected to fail just in the row
        // that has none.
        if (!c.with_cert) {
            EXPECT_EQ(s->get_name(name.put()), E_INTERNAL);
        }
    }
}

TEST_F(SignedContentTest, ContentOptionsAndTheirWrongValues) {
    struct Case {
        const char* name;
        Ref<ISComAny> value;
        std::uint32_t rc;
        const char* text; // null: not compared
    };
    // Rows run in order against one object, so a refused value must not spoil the rows after it.
    // Names match without regard to case, as "EXTERNAL" and "External_CertVer" show. "external"
    // accepts any of the types tried here, even a null value, while "use_old" and
    // "external_certver" insist on a boolean and "contentdigest" on a buffer.
    const Case cases[] = {
        {"external", text_value("1"), 0, nullptr},
        {"EXTERNAL", bytes_value({'0'}), 0, nullptr},
        {"external", bool_value(true), 0, nullptr},
        {"external", nullptr, 0, nullptr},
        {"use_old", bool_value(true), 0, nullptr},
        {"use_old", text_value("1"), E_DATA_ERROR,
         "Data error Invalid type for 'use_old' attribute - expected CORBA_Boolean"},
        {"External_CertVer", bool_value(false), 0, nullptr},
        {"external_certver", ulong_value(0), E_DATA_ERROR,
         "Data error Invalid type for 'external_certver' attribute - expected CORBA_Boolean"},
        {"contentdigest", bytes_value({1, 2, 3}), 0, nullptr},
        {"contentdigest", text_value("x"), E_DATA_ERROR,
         "Data error Bad value for set_info(\"contentdigest\"). Should be Buffer"},
        {"nothing", bool_value(true), E_DATA_ERROR, "Data error Invalid name"},
    };
    Ref<IEnvelopeSignedContent> sd = new_signed(data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sd->set_info(c.name, c.value.get()), c.rc);
        if (c.text) {
            EXPECT_EQ(last_error(), c.text);
        }
    }
    Ref<ISComAny> v;
    // "encodings" is one letter away from "encoding", which DigestInfoIsComparedWhole reads
    // successfully; a near match must not be accepted.
    EXPECT_EQ(sd->get_info("encodings", v.put()), E_NOT_SUPPORTED);
    EXPECT_EQ(sd->set(nullptr), E_DATA_ERROR);
    EXPECT_EQ(last_error(), "Data error Invalid data supplied to SignedContent::set");
    EXPECT_EQ(sd->set(text_value("x").get()), E_DATA_ERROR);
    // A well-formed content info of the plain data type, so the refusal below is about the type
    // and not about broken DER.
    Buffer data_info;
    ASSERT_EQ(new_data(data)->encode_content_info(data_info), 0u);
    EXPECT_EQ(sd->decode_content_info(data_info), E_DATA_ERROR);
    EXPECT_EQ(last_error(), "Data error Wrong content type");
}

// "external" follows the first byte of the latest string or buffer: the
// signature is detached exactly when it is "1".
TEST_F(SignedContentTest, ExternalFollowsTheFirstByteAndDropsTheContent) {
    // The values are set one after another on the same content. {"1", empty buffer} ends attached,
    // because the later buffer has no first byte equal to '1'. {"1", false} ends detached, because
    // a boolean leaves the earlier setting alone. {'1', '0'} shows that the second byte has no
    // say.
    const struct {
        std::vector<Ref<ISComAny>> values;
        bool detached;
    } cases[] = {
        {{text_value("1")}, true},
        {{bytes_value({'1', '0'})}, true},
        {{text_value("1"), bytes_value({})}, false},
        {{text_value("1"), text_value("yes")}, false},
        {{text_value("1"), bool_value(false)}, true},
    };
    for (const auto& c : cases) {
        Ref<IEnvelopeSignedContent> sd = new_signed(data);
        add(*sd);
        for (const Ref<ISComAny>& v : c.values) ASSERT_EQ(sd->set_info("external", v.get()), 0u);
        Bytes message = encode_info(*sd);
        Ref<ISComAny> got;
        // Encoding needs the content for the digest, so it is still there when encode_info starts.
        // Afterwards a detached content has given it up and get fails, while an attached one still
        // returns it.
        EXPECT_EQ(sd->get(got.put()), c.detached ? E_DATA_ERROR : 0u);
        if (c.detached) {
            EXPECT_EQ(last_error(), "Data error SignedContent: content not set");
        }
        // The 300 content octets must occur as one run in the message exactly when the signature
        // is attached.
        EXPECT_EQ(std::search(message.begin(), message.end(), data.begin(), data.end()) != message.end(), !c.detached);
        // Detached and read back: the empty data content is what gets hashed.
        Ref<IEnvelopeSignedContent> back = load_signed(message);
        ASSERT_TRUE(back);
        no_certificate_check(*back);
        EXPECT_EQ(back->verify(), c.detached ? E_VERIFICATION_ERROR : 0u);
    }
}

TEST_F(SignedContentTest, NothingToHashIsAnError) {
    Ref<IEnvelopeContent> c;
    ASSERT_EQ(VeskNewContent("pkcs7-signed", ulong_value(0).get(), c.put()), 0u);
    Ref<IEnvelopeSignedContent> sd = c.query<IEnvelopeSignedContent>();
    // No signers: empty SETs, and nothing to verify.
    Buffer der;
    ASSERT_EQ(sd->encode(der), 0u) << last_error();
    // The outer length 0x14 is 20 octets: 3 for the version, 2 for the empty SET of digest
    // algorithms, 13 for a content info that has a type but no content, and 2 for the empty SET of
    // signers.
    EXPECT_EQ(to_hex(bytes(der)), to_hex(hex("30 14 02 01 01 31 00 30 0B 06 09 2A 86 48 86 F7 0D 01 07 01 31 00")));
    EXPECT_EQ(sd->verify(), E_VERIFICATION_ERROR);
    EXPECT_EQ(last_error(), "Failed to verify No signers to verify");
    // One signer is enough to turn the successful encode above into an error, since there is now
    // something to sign but no content to hash. verify likewise gets past its "No signers" answer
    // and stops at the missing content.
    add(*sd);
    EXPECT_EQ(sd->encode(der), E_DATA_ERROR);
    EXPECT_EQ(last_error(), "Data error SignedContent: content not set");
    EXPECT_EQ(sd->verify(), E_DATA_ERROR);
    EXPECT_EQ(last_error(), "Data error SignedContent: content not set");
}

TEST_F(SignedContentTest, CertificatesAndCrlsAreKeptAsGivenAndRemovedByExactBytes) {
    Ref<IEnvelopeSignedContent> sd = new_signed(data);
    const Bytes a = pki.signers[1].cert_der, b = pki.signers[0].cert_der;
    // The list becomes a, b, a: duplicates are kept, and so is the order of adding.
    for (const Bytes& x : {a, b, a}) ASSERT_EQ(sd->add_certificate(buf(x)), 0u);
    Bytes off = a;
    // One flipped bit in the middle leaves the length unchanged, so a comparison by size or by
    // leading bytes alone would wrongly find a match.
    off[off.size() / 2] ^= 1;
    EXPECT_EQ(sd->remove_certificate(buf(off)), 102u);
    EXPECT_EQ(last_error(), "pkcs7::remove_certificate: cert not found");
    // Removal takes out the first match and no more. From a, b, a it leaves b, a; removing each
    // copy would leave b, and removing the last would leave a, b.
    EXPECT_EQ(sd->remove_certificate(buf(a)), 0u);
    std::vector<Bytes> listed;
    IBase* it = nullptr;
    Buffer out;
    while (sd->list_certificates(&it, out) == 0) listed.push_back(bytes(out));
    // Asking again after the end must give the end code once more, with the same iterator, rather
    // than start over.
    EXPECT_EQ(sd->list_certificates(&it, out), kIteratorEnd);
    if (it) it->release();
    EXPECT_EQ(listed, (std::vector<Bytes>{b, a}));
    EXPECT_EQ(sd->remove_crl(buf(a)), 102u);
    EXPECT_EQ(last_error(), "pkcs7::remove_crl: crl not found");
    // An empty SEQUENCE is no real CRL, yet it is accepted and comes back octet for octet: CRLs
    // are stored as given, without being parsed here.
    ASSERT_EQ(sd->add_crl(buf({0x30, 0x00})), 0u);
    // The iterator was released above, so it has to be null again before it starts a new listing.
    it = nullptr;
    EXPECT_EQ(sd->list_crls(&it, out), 0u);
    EXPECT_EQ(bytes(out), Bytes({0x30, 0x00}));
    if (it) it->release();
}

// Only the certificate with the signer's issuer and serial number is its
// own: another issuer's certificate with the same serial number is not.
TEST_F(SignedContentTest, SignerIsBoundByIssuerAndSerialNumber) {
    // Serial number 100 is meant to equal that of signers[0], leaving the issuer as the
    // difference. With another serial number the test would no longer show that the issuer counts.
    run_ok("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other-issuer -set_serial 100 -days 30 -keyout " +
           pki.q("other.key") + " -outform DER -out " + pki.q("other.der"));
    const Bytes other = read_file(pki.path("other.der"));
    for (bool with_own : {true, false}) {
        SCOPED_TRACE(with_own);
        Ref<IEnvelopeSignedContent> sd = new_signed(data);
        Ref<IEnvelopeSigner> s;
        ASSERT_EQ(sd->add_signer_key(pki.signers[0].key.get(), pki.signers[0].cert.get(), s.put()), 0u);
        ASSERT_EQ(sd->add_certificate(buf(other)), 0u);
        if (with_own) {
            ASSERT_EQ(sd->add_certificate(buf(pki.signers[0].cert_der)), 0u);
        }
        Bytes message = encode_info(*sd);
        // The second argument is the result that loading should give. Without the signer's own
        // certificate the message is already refused at load, so there is no object to verify and
        // the row ends there.
        Ref<IEnvelopeSignedContent> back = load_signed(message, with_own ? 0 : E_VERIFICATION_ERROR);
        if (!with_own) {
            EXPECT_NE(last_error().find("Signer certificate not found"), std::string::npos) << last_error();
            continue;
        }
        ASSERT_TRUE(back);
        Buffer cert;
        ASSERT_EQ(first_signer(*back)->get_info("certificate", cert), 0u);
        EXPECT_EQ(bytes(cert), pki.signers[0].cert_der);
        no_certificate_check(*back);
        EXPECT_EQ(back->verify(), 0u) << last_error();
    }
}

// A DigestInfo signature is the exact block signing writes: another
// algorithm with the right digest, or anything after the DigestInfo, is
// refused.
TEST_F(SignedContentTest, DigestInfoIsComparedWhole) {
    const Bytes d = digest("sha1", data);
    // The two accepted forms differ in the NULL parameters. With them the DigestInfo holds 0x21 =
    // 33 octets, 11 of algorithm and 22 of digest with its header; without them the algorithm
    // takes 9, which gives 0x1F = 31.
    const Bytes sha1_null = hex("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14");
    const Bytes sha1_bare = hex("30 1F 30 07 06 05 2B 0E 03 02 1A 04 14");
    const Bytes md5_oid = hex("30 21 30 09 06 05 2B 0E 03 02 1D 05 00 04 14"); // another OID, same digest length
    const struct {
        const char* what;
        Bytes info;
        std::uint32_t rc;
    } cases[] = {
        {"with NULL parameters", concat({sha1_null, d}), 0},
        {"without parameters", concat({sha1_bare, d}), 0},
        {"another algorithm", concat({md5_oid, d}), E_VERIFICATION_ERROR},
        {"bytes after the DigestInfo", concat({sha1_null, d, {0x00}}), E_VERIFICATION_ERROR},
        {"the digest alone", d, E_VERIFICATION_ERROR},
    };
    std::uint32_t bits = 0;
    ASSERT_EQ(pki.signers[0].key->get_keysize(bits), 0u);
    const std::size_t k = bits / 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<IEnvelopeSignedContent> sd = new_signed(data);
        Ref<IEnvelopeSigner> s = add(*sd);
        // Builds the PKCS#1 v1.5 block by hand: 00 01, a run of FF, 00, then the info at the very
        // end. With a 2048-bit key k is 256, and an info of 35 octets puts the separator at index
        // 256 - 35 - 1 = 220, leaving FF at 2 to 219.
        Bytes block(k, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[k - c.info.size() - 1] = 0x00;
        std::copy(c.info.begin(), c.info.end(), block.end() - static_cast<std::ptrdiff_t>(c.info.size()));
        Buffer raw;
        // The private key is applied to the finished block, so no padding may be added on the way;
        // the block must be exactly as long as the modulus.
        ASSERT_EQ(pki.signers[0].key->encrypt(buf(block), raw), 0u) << last_error();
        Bytes sig = bytes(raw);
        // The result is a number and may come back shorter than the modulus. Zeros in front bring
        // it to k octets, the fixed length of an RSA signature; a full-length result gets none.
        sig.insert(sig.begin(), k - sig.size(), 0x00);
        Buffer signed_once;
        // A normal signing pass first fills in the signer's fields; its output is thrown away. The
        // signature is then replaced, and "encoding" has to write out that replacement instead of
        // signing again, or the rows that expect a failure would pass verification.
        ASSERT_EQ(sd->encode(signed_once), 0u) << last_error();
        ASSERT_EQ(s->set_info("signature", bytes_value(sig).get()), 0u);
        Ref<ISComAny> enc;
        ASSERT_EQ(sd->get_info("encoding", enc.put()), 0u) << last_error();
        Buffer der;
        std::uint32_t is = 0;
        ASSERT_EQ(enc->is_type(kAnyBytes, &is), 0u);
        ASSERT_EQ(is, 1u);
        ASSERT_EQ(value_read_bytes(enc.get(), &der), 0u);
        // The "encoding" value is the bare signed data without a content info around it, so it
        // goes through decode on a fresh object rather than through load_signed.
        Ref<IEnvelopeContent> back;
        ASSERT_EQ(VeskNewContent("pkcs7-signed", ulong_value(0).get(), back.put()), 0u);
        ASSERT_EQ(back->decode(der), 0u) << last_error();
        no_certificate_check(*back);
        EXPECT_EQ(back.query<IEnvelopeSignedContent>()->verify(), c.rc) << last_error();
    }
}

TEST_F(SignedContentTest, AttributeMethodDigestsAndAlgorithms) {
    struct Case {
        const char* what;
        const char* digest_oid;
        bool signing_time;
        std::uint32_t rc;
    };
    // The signing time is what gives a signer signed attributes here. MD2 appears with and without
    // them to show that the refusal belongs to the attribute method and not to the digest itself.
    const Case cases[] = {
        {"SHA-256 with attributes", "2.16.840.1.101.3.4.2.1", true, 0},
        {"MD5 with attributes", "1.2.840.113549.2.5", true, 0},
        {"MD2 without attributes", "1.2.840.113549.2.2", false, 0},
        {"MD2 with attributes", "1.2.840.113549.2.2", true, E_ENCRYPT_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<IEnvelopeSignedContent> sd = new_signed(data);
        Ref<IEnvelopeSigner> s = add(*sd);
        set_digest(*s, c.digest_oid);
        if (c.signing_time) add_signing_time(*s, "20261220002620Z");
        Buffer out;
        EXPECT_EQ(sd->encode_content_info(out), c.rc) << last_error();
        if (c.rc) {
            EXPECT_EQ(last_error(), "Failed to encrypt data Bad alg");
            continue;
        }
        EXPECT_EQ(verify_loaded(bytes(out)), 0u) << last_error();
    }
}

TEST_F(SignedContentTest, SignerInfoOptions) {
    Ref<IEnvelopeSignedContent> sd = new_signed(data);
    Ref<IEnvelopeSigner> s;
    ASSERT_EQ(sd->add_signer(nullptr, s.put()), 0u);
    Buffer out;
    ASSERT_EQ(s->get_info("ALGORITHM_OID", out), 0u);
    // The digest algorithm of a signer that was told nothing else is SHA-1, given as a dotted OID.
    EXPECT_EQ(std::string(out.begin(), out.end()), "1.3.14.3.2.26");
    ASSERT_EQ(s->get_info("certificate", out), 0u);
    // A signer without a certificate answers with success and an empty buffer, so callers have to
    // look at the size and not just at the return code.
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(s->get_info("other", out), E_NOT_SUPPORTED);
    EXPECT_EQ(s->verify_with(nullptr), E_NOT_IMPLEMENTED);
    EXPECT_EQ(s->set_info("signature", text_value("x").get()), E_DATA_ERROR);
    EXPECT_EQ(s->set_info("algorithm_oid", text_value("not an oid").get()), 1056u);
    // "algorithm" takes the encoded OID body without tag and length, while "algorithm_oid" takes
    // dotted text; both set the same field. The first octet 0x60 is 96 = 2 * 40 + 16, which reads
    // back as "2.16".
    EXPECT_EQ(s->set_info("algorithm", bytes_value(hex("60 86 48 01 65 03 04 02 01")).get()), 0u);
    ASSERT_EQ(s->get_info("algorithm_oid", out), 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(s->set_info("signer", object_value<ICertCertificate>(pki.signers[1].cert.get()).get()), 0u);
    ASSERT_EQ(s->get_info("certificate", out), 0u);
    EXPECT_EQ(bytes(out), pki.signers[1].cert_der);
    // Starts at 7 so that the 0 below proves the call wrote the word: a signer not yet verified
    // reports 0, the same as one that passed.
    std::uint32_t word = 7;
    EXPECT_EQ(s->get_status_word(&word), 0u);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(s->reserved(), 0u);
}

// With the certificate check off, a verification leaves no verdict about
// the certificate behind; with it on, the signer keeps the verification
// entry's status, failed or passed.
TEST_F(SignedContentTest, VerificationStatusAndTheCertificateCheck) {
    Ref<IEnvelopeSignedContent> sd = new_signed(data);
    add(*sd);
    Bytes message = encode_info(*sd);
    Ref<IEnvelopeSignedContent> back = load_signed(message);
    ASSERT_TRUE(back);
    const struct {
        const char* what;
        bool trust_ca;
        std::vector<const char*> checkers;
        std::uint32_t code;
    } rows[] = {
        {"the CA is not trusted", false, {"qo.cert.nocheck"}, E_VERIFY_CERTIFICATE_NO_CHAIN},
        {"no CRL of the CA", true, {"qo.cert.crlcheck"}, E_VERIFY_REVSTATUS_UNDETERMINED},
        {"trusted, revocation not checked", true, {"qo.cert.nocheck"}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets its own root, so a CA trusted in one row does not carry over. The loaded
        // message is reused on purpose: every verify must replace the status left by the one
        // before.
        testing::TempRoot root;
        add_to_store("TrustedCertificates", r.trust_ca ? std::vector<Bytes>{read_file(pki.path("ca.der"))}
                                                       : std::vector<Bytes>{});
        set_revocation_providers(r.checkers);
        EXPECT_EQ(back->verify(), r.code) << last_error();
        Ref<ICertVerificationStatus> status;
        ASSERT_EQ(first_signer(*back)->get_verification_status(status.put()), 0u);
        ASSERT_TRUE(status);
        // Preset to a value other than 0, so that the passing row cannot succeed on an unwritten
        // variable.
        std::uint32_t code = 1;
        EXPECT_EQ(status->get_status(&code), 0u);
        EXPECT_EQ(code, r.code);
    }
    // The last row left a passing status on the signer. This verification has to clear it, after
    // which the getter answers 102 and hands out no object.
    no_certificate_check(*back);
    EXPECT_EQ(back->verify(), 0u);
    Ref<ICertVerificationStatus> status;
    EXPECT_EQ(first_signer(*back)->get_verification_status(status.put()), 102u);
    EXPECT_FALSE(status);
}

// With the certificate check on, a signer with a signingTime attribute is
// judged at that time, one without signed attributes now. The signers'
// certificates and the CA are valid for 30 days from now, so at times
// outside those days there is no chain.
TEST_F(SignedContentTest, CertificateCheckedAtTheSigningTime) {
    add_to_store("TrustedCertificates", {read_file(pki.path("ca.der"))});
    set_revocation_providers({"qo.cert.nocheck"});
    char now[32];
    // gmtime is needed because the trailing Z means UTC; local time could shift the value outside
    // the validity of certificates made moments ago. The text takes 15 characters and a
    // terminator, well within the buffer.
    const std::time_t t = std::time(nullptr);
    std::strftime(now, sizeof now, "%Y%m%d%H%M%SZ", std::gmtime(&t));
    const struct {
        const char* what;
        const char* signing_time; // null: no signed attributes
        std::uint32_t code;
    } rows[] = {
        {"no signing time: now", nullptr, 0},
        {"signing time now", now, 0},
        {"signing time before the validity", "20200101000000Z", E_VERIFY_CERTIFICATE_NO_CHAIN},
        {"signing time after the validity", "20491231235959Z", E_VERIFY_CERTIFICATE_NO_CHAIN},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Ref<IEnvelopeSignedContent> sd = new_signed(data);
        Ref<IEnvelopeSigner> s = add(*sd);
        // The row without a signing time skips this, so its signer has no signed attributes and
        // the check falls back to the current time.
        if (r.signing_time) add_signing_time(*s, r.signing_time);
        Ref<IEnvelopeSignedContent> back = load_signed(encode_info(*sd));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->verify(), r.code) << last_error();
        Ref<ICertVerificationStatus> status;
        ASSERT_EQ(first_signer(*back)->get_verification_status(status.put()), 0u);
        std::uint32_t code = 1;
        EXPECT_EQ(status->get_status(&code), 0u);
        EXPECT_EQ(code, r.code);
    }
}

// Contents of 128 octets or more: the "old" form hashes from the last
// length octet; verify accepts both forms, openssl only the standard one.
TEST_F(SignedContentTest, OldDigestFormOnlyDiffersForLongContents) {
    // One size on each side of the 128 limit. 100 fits in a single length octet, and both forms
    // give the same digest. 300 is encoded as 82 01 2C, so the old form hashes 2C followed by the
    // content, while the standard form hashes the content alone.
    for (std::size_t size : {std::size_t{100}, std::size_t{300}}) {
        SCOPED_TRACE(size);
        Bytes content(size, 0x41);
        std::vector<Bytes> digests;
        for (bool old : {false, true}) {
            Ref<IEnvelopeSignedContent> sd = new_signed(content);
            Ref<IEnvelopeSigner> s = add(*sd);
            // Brings in signed attributes, without which there would be no messageDigest value to
            // read back below.
            add_signing_time(*s, "20261220002620Z");
            ASSERT_EQ(sd->set_info("use_old", bool_value(old).get()), 0u);
            Bytes message = encode_info(*sd);
            EXPECT_EQ(verify_loaded(message), 0u) << last_error();
            // openssl must accept everything but the old form of the long content: with old set,
            // size 100 passes and size 300 fails.
            EXPECT_EQ(pki.openssl_verify("cms", message) == 0, !old || size < 128) << old;
            Ref<ICertAttributeList> list;
            ASSERT_EQ(s->get_authenticated_attributes(list.put()), 0u);
            // The body of the messageDigest attribute's OID, without tag and length.
            Buffer oid = buf(hex("2A 86 48 86 F7 0D 01 09 04"));
            Ref<ICertAttribute> a;
            ASSERT_EQ(list->get_attribute(oid, a.put()), 0u);
            IBase* it = nullptr;
            Ref<ICertAttributeValue> v;
            ASSERT_EQ(a->next_value(&it, v.put()), 0u);
            EXPECT_NE(a->next_value(&it, v.put()), 0u); // one value only
            if (it) it->release();
            // The failed call above was given v as its output, so the value is fetched again with
            // a new iterator before it is read.
            IBase* it2 = nullptr;
            ASSERT_EQ(a->next_value(&it2, v.put()), 0u);
            if (it2) it2->release();
            Buffer got;
            std::uint16_t sub = 0;
            ASSERT_EQ(v->get(got, &sub), 0u);
            digests.push_back(bytes(got));
        }
        // digests[0] is the standard form and digests[1] the old one, following the order of the
        // inner loop.
        EXPECT_EQ(digests[0] == digests[1], size < 128);
    }
}

// Two passes: one messageDigest value (the last digest), the first
// contentType kept.
TEST_F(SignedContentTest, EncodingTwiceKeepsOneDigestValue) {
    Ref<IEnvelopeSignedContent> sd = new_signed(data);
    Ref<IEnvelopeSigner> s = add(*sd);
    add_signing_time(*s, "20261220002620Z");
    Buffer out;
    ASSERT_EQ(sd->encode(out), 0u);
    // The signed attributes stay with the signer between passes, so after the first encode they
    // already hold the digest of the 300 octets. Changing the content to 10 octets makes that
    // value stale: if the second pass kept it, or added its own beside it, the checks below would
    // fail.
    ASSERT_EQ(sd->set(object_value<IEnvelopeContent>(new_data(Bytes(10, 1)).get()).get()), 0u);
    Bytes message = encode_info(*sd);
    Ref<IEnvelopeSignedContent> back = load_signed(message);
    ASSERT_TRUE(back);
    no_certificate_check(*back);
    EXPECT_EQ(back->verify(), 0u) << last_error();
    std::string text;
    EXPECT_EQ(pki.openssl_verify("cms", message, "", &text), 0) << text;
}

} // namespace
} // namespace vesk::signed_test
