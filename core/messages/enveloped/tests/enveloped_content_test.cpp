// The enveloped content's own behaviour: the encoding cache and what clears
// it, the default algorithm, the errors of encode, set, get and the options,
// decoded messages encoded again, recipients by subject key identifier,
// listing and removing recipients, credentials whose objects do not fit,
// and the inner contents a decryption rebuilds.
#include <algorithm>
#include <functional>

#include "core/messages/enveloped/tests/enveloped_test_util.h"

namespace vesk::enveloped_test {
namespace {

using testing::der_bytes::tlv;

// Drives enveloped contents through their public interface and, at two points, against the openssl
// command line. make() wraps plain bytes in a data content, puts that in an envelope and adds the
// first parties as recipients. The tests then encode it, load the bytes into a second object,
// decrypt there and compare the inner content with the start. Every encryption takes a fresh key,
// so equal bytes mean a replayed encoding and different bytes a new encryption. last_error() has
// to be read before the next call that could report something else.
class EnvelopedContentTest : public testing::PluginTest {
protected:
    // Tests pick parties by position: index 0 is alice, whose serial is 100, and index 1 is bob
    // with 101. The listing test depends on this order.
    Pki pki{{{"alice", encipherment()}, {"bob", encipherment()}}};
    const Bytes data = Bytes(40, 0x33);

    // recipients may be 0 to 2, since it indexes pki.parties without a bounds check; 0 gives an
    // envelope that has content but cannot be encoded. The checks are EXPECT because the ASSERT
    // macros return without a value and do not compile here.
    Ref<IEnvelopeEnvelopedContent> make(const Bytes& plain, std::size_t recipients = 1) {
        Ref<IEnvelopeContent> inner = new_data(plain);
        Ref<IEnvelopeEnvelopedContent> env = new_enveloped(inner.get());
        for (std::size_t i = 0; i < recipients; ++i) {
            EXPECT_EQ(env->add_recipient_certificate(pki.parties[i].cert.get()), 0u) << last_error();
        }
        return env;
    }
    // Gives the bare encoding from encode, without the outer content info that encode_info adds.
    // After a failed encode the test goes on with whatever the buffer holds.
    static Bytes encoded(IEnvelopeContent& c) {
        Buffer out;
        EXPECT_EQ(c.encode(out), 0u) << last_error();
        return bytes(out);
    }
};

// Works by comparing bytes: a changed result after an operation shows that the kept encoding was
// dropped, and an equal second result shows that the new one was kept in its place.
TEST_F(EnvelopedContentTest, UnchangedObjectEncodesAlikeAndEveryChangeEncryptsAfresh) {
    Ref<IEnvelopeEnvelopedContent> env = make(data, 2);
    const Bytes first = encoded(*env);
    EXPECT_EQ(encoded(*env), first);
    EXPECT_EQ(encode_info(*env), encode_info(*env));

    // run returns void so that ASSERT can be used inside the lambdas. A failed ASSERT leaves only
    // the lambda, and the loop below still goes on.
    struct Change {
        const char* what;
        std::function<void()> run;
    };
    // The changes run in this order on one object, each on top of the last. Triple DES is already
    // the default and bob already a recipient, so even an operation that sets nothing new must
    // drop the kept encoding.
    const Change changes[] = {
        {"set_algorithm", [&] { ASSERT_EQ(env->set_algorithm(cipher_of(kDes3Cbc).get()), 0u); }},
        {"add_recipient_certificate", [&] { ASSERT_EQ(env->add_recipient_certificate(pki.parties[1].cert.get()), 0u); }},
        {"remove_recipient",
         [&] {
             IBase* it = nullptr;
             RecipientIssuerSerial r;
             ASSERT_EQ(env->list_recipients(&it, r), 0u);
             ASSERT_EQ(env->remove_recipient(&it), 0u);
             // The walk stops after one entry, yet the handle still belongs to the caller and must
             // be released.
             it->release();
         }},
        {"set", [&] { ASSERT_EQ(env->set(object_value<IEnvelopeContent>(new_data(data).get()).get()), 0u); }},
    };
    // Each change is measured against the encoding just before it, not against the first one, so
    // one change cannot hide that a later one had no effect.
    Bytes before = first;
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        c.run();
        const Bytes after = encoded(*env);
        EXPECT_NE(after, before);
        EXPECT_EQ(encoded(*env), after);
        before = after;
    }
}

TEST_F(EnvelopedContentTest, OnlyEncodingsBelowTheCacheBoundAreReplayed) {
    struct Case {
        std::size_t plain;
        bool replayed;
    };
    // One recipient adds some 400 octets to the padded content.
    const Case cases[] = {{1000000, true}, {CPkcs7EnvelopedContent::kCacheLimit, false}};
    // With 1000000 octets of plain text, AES padding gives 1000016 and the recipient brings it to
    // roughly 1000400, below 1024000, so it is replayed. With 1024000 octets the ciphertext alone
    // is 1024016, over the limit, and the second encode encrypts again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        Ref<IEnvelopeEnvelopedContent> env = make(Bytes(c.plain, 0x42));
        ASSERT_EQ(env->set_algorithm(cipher_of(kAes256Cbc).get()), 0u);
        const Bytes first = encoded(*env);
        // Checks the size estimate itself, so that a case which lands on the wrong side of the
        // limit fails here and not only in the replay check.
        EXPECT_EQ(first.size() < CPkcs7EnvelopedContent::kCacheLimit, c.replayed);
        EXPECT_EQ(encoded(*env) == first, c.replayed);
    }
}

TEST_F(EnvelopedContentTest, DefaultIsTripleDesWithAnEightByteIvAndBareRsaIdentifiers) {
    Ref<IEnvelopeEnvelopedContent> env = make(data, 2);
    Ref<IAlgCipher> none;
    // Nothing has chosen a cipher yet. The encode below picks the default, after which the same
    // call succeeds.
    EXPECT_EQ(env->get_algorithm(none.put()), 102u);
    const Bytes der = encoded(*env);
    Ref<IAlgCipher> alg;
    ASSERT_EQ(env->get_algorithm(alg.put()), 0u);
    Buffer id;
    ASSERT_EQ(alg->get_id(id), 0u);
    EXPECT_EQ(bytes(id), kDes3Cbc);
    // 06 08 <des-ede3-cbc> 04 08 <IV>; rsaEncryption without NULL; a
    // 24-byte key under a 2048-bit modulus (256 octets).
    const std::string h = to_hex(der);
    // 30 14 is a SEQUENCE of 20 octets: 2 + 8 for the cipher's identifier and 2 + 8 for the IV.
    // The search relies on to_hex writing upper-case pairs with single blanks.
    EXPECT_NE(h.find("30 14 06 08 2A 86 48 86 F7 0D 03 07 04 08"), std::string::npos) << h;
    // 30 0B holds just the 2 + 9 octets of the identifier. The encrypted key follows at once as an
    // OCTET STRING whose length 82 01 00 is 256.
    EXPECT_NE(h.find("30 0B 06 09 2A 86 48 86 F7 0D 01 01 01 04 82 01 00"), std::string::npos) << h;
    EXPECT_EQ(h.find("2A 86 48 86 F7 0D 01 01 01 05 00"), std::string::npos) << h;
}

TEST_F(EnvelopedContentTest, EncodeRefusesMissingContentBeforeMissingRecipients) {
    // Made from its type alone, this object has neither content nor recipients, so the error it
    // gives shows which check comes first.
    Ref<IEnvelopeContent> c;
    ASSERT_EQ(VeskContentFromType(buf(bytes(std::span<const std::uint8_t>(oidPkcs7EnvelopedContent.data,
                                                                            oidPkcs7EnvelopedContent.size))),
                                  c.put()),
              0u);
    Buffer out;
    EXPECT_EQ(c->encode(out), E_NO_CONTENT);
    // Texts are compared whole, and the blank at the end is part of this one.
    EXPECT_EQ(last_error(), "Content has not been set ");
    Ref<IEnvelopeEnvelopedContent> env = make(data, 0);
    EXPECT_EQ(env->encode(out), E_NO_RECIPIENTS);
    EXPECT_EQ(last_error(), "No recipients set for encrypt operation ");
}

TEST_F(EnvelopedContentTest, ValuesAndOptionsOutsideTheContractAreRefused) {
    Ref<IEnvelopeContent> c;
    ASSERT_EQ(VeskContentFromType(buf(bytes(std::span<const std::uint8_t>(oidPkcs7EnvelopedContent.data,
                                                                            oidPkcs7EnvelopedContent.size))),
                                  c.put()),
              0u);
    Ref<ISComAny> v;
    EXPECT_EQ(c->get(v.put()), E_DATA_ERROR);
    EXPECT_EQ(last_error(), "Data error EnvelopedContent: content not set");
    // A null value, plain octets and a text: none carries a content object, and all three must
    // give the same error.
    const Ref<ISComAny> values[] = {Ref<ISComAny>(), bytes_value(data), text_value("x")};
    for (const Ref<ISComAny>& bad : values) {
        EXPECT_EQ(c->set(bad.get()), E_DATA_ERROR);
        EXPECT_EQ(last_error(), "Data error Invalid data supplied to EnvelopedContent::set");
    }
    // The first name differs from content_blob in case alone and is still refused, so option names
    // are case-sensitive.
    for (const char* name : {"Content_Blob", "content", "encoding"}) {
        EXPECT_EQ(c->get_info(name, v.put()), E_NOT_SUPPORTED) << name;
        EXPECT_NE(last_error().find(name), std::string::npos);
    }
    EXPECT_EQ(c->set_info("content_blob", bytes_value(data).get()), E_NOT_SUPPORTED);
    // Before any decryption the blob is empty.
    EXPECT_EQ(content_blob(*c), Bytes{});
    // Another content type is refused by decode_content_info.
    Buffer info;
    // A well-formed message of the data type, so the refusal comes from the type and not from a
    // parse error.
    ASSERT_EQ(new_data(data)->encode_content_info(info), 0u);
    EXPECT_EQ(c->decode_content_info(info), E_DATA_ERROR);
    EXPECT_EQ(last_error(), "Data error Wrong content type");
}

TEST_F(EnvelopedContentTest, ChangedDecodedMessageCannotTransportItsKeyAgain) {
    const Bytes message = encode_info(*make(data, 2));
    Ref<IEnvelopeEnvelopedContent> env = load_enveloped(message);
    // Decrypting first recovers the plain content. Without it the later encode would have nothing
    // to encrypt under a new key.
    ASSERT_EQ(env->decrypt_with_key(pki.parties[1].key.get(), pki.parties[1].cert.get()), 0u) << last_error();
    // Decryption does not count as a change: the message is still given back octet for octet.
    EXPECT_EQ(encode_info(*env), message);
    // A new cipher forces a new content key, which must be transported to each recipient.
    // Recipients read from a message hold no certificate to encrypt it under, so the encode fails.
    ASSERT_EQ(env->set_algorithm(cipher_of(kAes256Cbc).get()), 0u);
    Buffer out;
    EXPECT_EQ(env->encode(out), E_ENCRYPT_ERROR);
    EXPECT_EQ(last_error(), "Failed to encrypt data Recipient without certificate");
    // Without the read recipients, one added anew gets the key.
    IBase* it = nullptr;
    // Removing the entry just listed leaves the handle usable, so listing and removing in turn
    // empties the whole list. The loop ends on the first nonzero code.
    RecipientIssuerSerial r;
    while (env->list_recipients(&it, r) == 0) ASSERT_EQ(env->remove_recipient(&it), 0u);
    it->release();
    ASSERT_EQ(env->add_recipient_certificate(pki.parties[0].cert.get()), 0u);
    Bytes again = encode_info(*env);
    Bytes plain;
    // openssl decrypts as alice what was recovered earlier with bob's key, so the content really
    // went through a second encryption.
    EXPECT_EQ(pki.openssl_decrypt("cms", again, pki.parties[0], &plain), 0);
    EXPECT_EQ(plain, data);
}

TEST_F(EnvelopedContentTest, ListingAndRemovingFollowTheHandle) {
    Ref<IEnvelopeEnvelopedContent> env = make(data, 2);
    // A null handle has listed nothing yet, so there is no entry that a removal could refer to.
    IBase* none = nullptr;
    EXPECT_EQ(env->remove_recipient(&none), 102u);
    EXPECT_EQ(env->remove_recipient(nullptr), 102u);
    IBase* it = nullptr;
    RecipientIssuerSerial r;
    ASSERT_EQ(env->list_recipients(&it, r), 0u);
    Buffer serial0 = r.serial;
    // Only the contents octets are reported, without tag and length: serial 100 is the single
    // octet 0x64. Entries come in the order in which they were added.
    EXPECT_EQ(bytes(serial0), Bytes{100});
    LibString issuer;
    ASSERT_EQ(r.issuer->to_string(issuer.put()), 0u);
    EXPECT_NE(std::string(issuer.c_str()).find("cms-env-ca"), std::string::npos) << issuer.c_str();
    ASSERT_EQ(env->list_recipients(&it, r), 0u);
    EXPECT_EQ(bytes(r.serial), Bytes{101});
    EXPECT_EQ(env->list_recipients(&it, r), kIteratorEnd);
    // The end is lasting: asking again gives the same code and does not start over.
    EXPECT_EQ(env->list_recipients(&it, r), kIteratorEnd);
    // At the end nothing is removed; the record is left alone.
    EXPECT_EQ(env->remove_recipient(&it), 102u);
    EXPECT_EQ(bytes(r.serial), Bytes{101});
    it->release();

    it = nullptr;
    ASSERT_EQ(env->list_recipients(&it, r), 0u);
    ASSERT_EQ(env->remove_recipient(&it), 0u);
    // After the first entry is removed the handle moves on to bob and does not skip him.
    ASSERT_EQ(env->list_recipients(&it, r), 0u);
    EXPECT_EQ(bytes(r.serial), Bytes{101});
    it->release();
    // Starts at 1 so that the 0 expected below must have been written by the call.
    int is = 1;
    EXPECT_EQ(env->is_recipient(pki.parties[0].cert.get(), &is), 0u);
    EXPECT_EQ(is, 0);
    EXPECT_EQ(env->is_recipient(pki.parties[1].cert.get(), &is), 0u);
    EXPECT_EQ(is, 1);
}

TEST_F(EnvelopedContentTest, RecipientBySubjectKeyIdentifierRoundTripsButNeverMatches) {
    pki.write("data.bin", data);
    // -keyid makes openssl name the recipient by subject key identifier in place of issuer and
    // serial number.
    run_ok("openssl cms -encrypt -binary -outform DER -des3 -keyid -recip " + pki.q(pki.parties[0].cert_pem) +
           " -in " + pki.q("data.bin") + " -out " + pki.q("keyid.der"));
    const Bytes message = read_file(pki.path("keyid.der"));
    Ref<IEnvelopeEnvelopedContent> env = load_enveloped(message);
    ASSERT_TRUE(env);
    EXPECT_EQ(encode_info(*env), message);
    int is = 1;
    EXPECT_EQ(env->is_recipient(pki.parties[0].cert.get(), &is), 0u);
    EXPECT_EQ(is, 0);
    // The call itself returns 0 with a negative answer; the reason is left only in the error text.
    EXPECT_EQ(last_error(), "Not supported Unsupported Pkcs7RecipientIdentifier encoding");
    // Even the right key and certificate do not help, because a recipient info is matched by
    // issuer and serial number alone.
    EXPECT_EQ(env->decrypt_with_key(pki.parties[0].key.get(), pki.parties[0].cert.get()), 102u);
    EXPECT_EQ(last_error(), "No matching recipient info found");
    IBase* it = nullptr;
    RecipientIssuerSerial r;
    EXPECT_EQ(env->list_recipients(&it, r), E_NOT_SUPPORTED);
    // The handle stays on it: removing takes that one away.
    ASSERT_EQ(env->remove_recipient(&it), 0u);
    EXPECT_EQ(env->list_recipients(&it, r), kIteratorEnd);
    it->release();
}

TEST_F(EnvelopedContentTest, CredentialObjectsThatDoNotFitArePassedOver) {
    const Bytes message = encode_info(*make(data, 1));
    struct Case {
        const char* what;
        std::function<Ref<ISecCredentials>()> make;
        std::uint32_t rc;
    };
    const Case cases[] = {
        {"no objects at all",
         [] {
             Ref<ISecCredentials> c;
             EXPECT_EQ(VeskCreateCredentials("x", kPrincipalPerson, kCredentialSoft, c.put()), 0u);
             return c;
         },
         102},
        {"the certificate of another party",
         [&] { return credential_of(pki.parties[1]); }, 102},
        {"the certificate but no key under its name",
         [&] {
             // Certificate and private key are paired by object name. Here the key fits the
             // certificate but is registered under another name, so it is not found.
             Ref<ISecCredentials> c;
             EXPECT_EQ(VeskCreateCredentials("x", kPrincipalPerson, kCredentialSoft, c.put()), 0u);
             EXPECT_EQ(c->register_object("enc", kCredCertificate, pki.parties[0].cert.get()), 0u);
             EXPECT_EQ(c->register_object("other", kCredPrivateKey, pki.parties[0].key.get()), 0u);
             return c;
         },
         102},
        {"a certificate where the key should be",
         [&] {
             Ref<ISecCredentials> c;
             EXPECT_EQ(VeskCreateCredentials("x", kPrincipalPerson, kCredentialSoft, c.put()), 0u);
             EXPECT_EQ(c->register_object("enc", kCredCertificate, pki.parties[0].cert.get()), 0u);
             EXPECT_EQ(c->register_object("enc", kCredPrivateKey, pki.parties[0].cert.get()), 0u);
             return c;
         },
         102},
        {"a misfit first, then the right pair",
         [&] {
             // The pair that does not match comes first, so success shows that the search goes on
             // past it.
             Ref<ISecCredentials> c = credential_of(pki.parties[1], "first");
             EXPECT_EQ(c->register_object("second", kCredCertificate, pki.parties[0].cert.get()), 0u);
             EXPECT_EQ(c->register_object("second", kCredPrivateKey, pki.parties[0].key.get()), 0u);
             return c;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded anew for each case, so that no earlier decryption can leave a content behind.
        Ref<IEnvelopeEnvelopedContent> env = load_enveloped(message);
        Ref<ISecCredentials> cred = c.make();
        EXPECT_EQ(env->decrypt(cred.get()), c.rc);
        if (c.rc) {
            EXPECT_EQ(last_error(), "No private key that matches recipient info was found in credential");
        } else {
            EXPECT_EQ(content_blob(*env), data);
        }
    }
}

TEST_F(EnvelopedContentTest, DecryptionRebuildsTheInnerContent) {
    // A data content's bytes are encrypted bare; an empty one decrypts to
    // the empty state; a signed content comes back whole.
    for (const Bytes& plain : {Bytes{}, Bytes{0x01}, Bytes(200, 0xEE)}) {
        const Bytes message = encode_info(*make(plain));
        Ref<IEnvelopeEnvelopedContent> env = load_enveloped(message);
        ASSERT_EQ(env->decrypt_with_key(pki.parties[0].key.get(), pki.parties[0].cert.get()), 0u) << last_error();
        EXPECT_EQ(content_blob(*env), plain);
        Buffer der;
        ASSERT_EQ(inner_of(*env)->encode(der), 0u);
        // The inner content is encoded as an OCTET STRING: empty gives 04 00, the single octet
        // gives 04 01 01, and 200 octets start with 04 81 C8.
        EXPECT_EQ(bytes(der), tlv(0x04, plain));
    }

    Ref<IEnvelopeContent> sdc;
    ASSERT_EQ(VeskNewContent("pkcs7-signed", object_value<IEnvelopeContent>(new_data(data).get()).get(), sdc.put()), 0u);
    Ref<IEnvelopeSignedContent> sd = sdc.query<IEnvelopeSignedContent>();
    Ref<IEnvelopeSigner> signer;
    ASSERT_EQ(sd->add_signer_key(pki.parties[1].key.get(), pki.parties[1].cert.get(), signer.put()), 0u);
    ASSERT_EQ(sd->add_certificate(buf(pki.parties[1].cert_der)), 0u);
    Buffer signed_der;
    // Taken before the signed content goes into the envelope, as the reference for the comparison
    // at the end.
    ASSERT_EQ(sdc->encode(signed_der), 0u);
    Ref<IEnvelopeEnvelopedContent> env = new_enveloped(sdc.get());
    ASSERT_EQ(env->add_recipient_certificate(pki.parties[0].cert.get()), 0u);
    const Bytes message = encode_info(*env);
    Ref<IEnvelopeEnvelopedContent> back = load_enveloped(message);
    ASSERT_EQ(back->decrypt_with_key(pki.parties[0].key.get(), pki.parties[0].cert.get()), 0u) << last_error();
    Ref<IEnvelopeSignedContent> inner = inner_of(*back).query<IEnvelopeSignedContent>();
    ASSERT_TRUE(inner);
    Ref<ISComAny> off;
    ASSERT_EQ(value_new(kAnyBoolean, &off), 0u);
    ASSERT_EQ(off->write_u8(0), 0u);
    ASSERT_EQ(inner->set_info("external_certver", off.get()), 0u);
    EXPECT_EQ(inner->verify(), 0u) << last_error();
    // Its encoding without signing anew is the one that was encrypted.
    Ref<ISComAny> again;
    ASSERT_EQ(inner->get_info("encoding", again.put()), 0u) << last_error();
    std::uint32_t is = 0;
    ASSERT_EQ(again->is_type(kAnyBytes, &is), 0u);
    Buffer again_der;
    ASSERT_EQ(value_read_bytes(again.get(), &again_der), 0u);
    EXPECT_EQ(bytes(again_der), bytes(signed_der));
}

TEST_F(EnvelopedContentTest, NoContentAndUnknownContentTypeAreToldApart) {
    Ref<IEnvelopeContent> fresh;
    ASSERT_EQ(VeskContentFromType(buf(bytes(std::span<const std::uint8_t>(oidPkcs7EnvelopedContent.data,
                                                                            oidPkcs7EnvelopedContent.size))),
                                  fresh.put()),
              0u);
    Ref<IEnvelopeEnvelopedContent> env = fresh.query<IEnvelopeEnvelopedContent>();
    // With a matching recipient in place, the decryption gets past the recipient search and fails
    // for the missing content, not with 102.
    ASSERT_EQ(env->add_recipient_certificate(pki.parties[0].cert.get()), 0u);
    EXPECT_EQ(env->decrypt_with_key(pki.parties[0].key.get(), pki.parties[0].cert.get()), E_DECRYPT_ERROR);
    EXPECT_EQ(last_error(), "Failed to decrypt data No content to decrypt");

    // A content type nobody registered (1.2.3.4) in an otherwise good message.
    const Bytes message = encode_info(*make(data));
    Bytes changed = message;
    const Bytes data_oid = hex("06092A864886F70D010701");
    // The first hit is the inner content type, since the outer one ends in 07 03 and does not
    // match.
    auto at = std::search(changed.begin(), changed.end(), data_oid.begin(), data_oid.end());
    ASSERT_NE(at, changed.end());
    // The same length as the identifier it replaces, so all enclosing DER lengths stay right. It
    // reads as 1.2.840.113549.1.127.1.
    const Bytes other = hex("06092A864886F70D017F01");
    std::copy(other.begin(), other.end(), at);
    Ref<IEnvelopeEnvelopedContent> unknown = load_enveloped(changed);
    ASSERT_TRUE(unknown);
    // Loading accepts the unknown type; it is refused only when decryption has to build the inner
    // content, and the text names the identifier.
    EXPECT_EQ(unknown->decrypt_with_key(pki.parties[0].key.get(), pki.parties[0].cert.get()), E_CONTENT_NOT_FOUND);
    EXPECT_NE(last_error().find("1.2.840.113549.1.127.1"), std::string::npos) << last_error();
}

} // namespace
} // namespace vesk::enveloped_test
