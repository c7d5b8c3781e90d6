// Signed data against openssl: what we sign, openssl cms and smime verify
// with the CA as anchor; what they sign, we verify; one changed byte of the
// content, of a signed attribute or of the signature is refused.
#include "core/messages/signed/tests/signed_test_util.h"

namespace vesk::signed_test {
namespace {

// GoogleTest builds a new fixture for every test, so each test has its own CA, signer keys and
// scratch folder, and files written by one are not seen by another.
class SignedOpensslTest : public testing::PluginTest {
protected:
    Pki pki;
    // Byte i is (i * 7 + 3) mod 256: 03, 0A, 11 and so on. As 7 is odd, all 256 values occur, line
    // feeds and carriage returns included, so a line-ending conversion anywhere would change the
    // digest.
    const Bytes data = [] {
        Bytes d(1000);
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return d;
    }();
};

struct SignCase {
    const char* what;
    // Entry i goes with pki.signers[i]. Pki makes two signers, so a row can have at most two
    // entries.
    std::vector<const char*> digests; // one signer per entry, nullptr: SHA-1 as made
    // The text must start with a four-digit year, because the test takes the expected ASN.1 time
    // type and printed year from it.
    const char* signing_time;         // null: no signed attributes
    bool detached;
};

// UTCTime has a two-digit year that covers 1950 to 2049, so the 2051 row is the one that needs the
// other time type.
const SignCase kSignCases[] = {
    {"SHA-1 with signing time, attached", {nullptr}, "20261220002620Z", false},
    {"SHA-256 with signing time, attached", {"2.16.840.1.101.3.4.2.1"}, "20261220002620Z", false},
    {"SHA-1 without attributes, attached", {nullptr}, nullptr, false},
    {"SHA-256 without attributes, attached", {"2.16.840.1.101.3.4.2.1"}, nullptr, false},
    {"SHA-256 with signing time, detached", {"2.16.840.1.101.3.4.2.1"}, "20261220002620Z", true},
    {"SHA-1 without attributes, detached", {nullptr}, nullptr, true},
    {"SHA-384 and SHA-512 with signing time", {"2.16.840.1.101.3.4.2.2", "2.16.840.1.101.3.4.2.3"},
     "20261220002620Z", false},
    {"two signers, SHA-1 and SHA-256", {nullptr, "2.16.840.1.101.3.4.2.1"}, "20261220002620Z", false},
    {"signing time in 2051 (GeneralizedTime)", {"2.16.840.1.101.3.4.2.1"}, "20510704120000Z", false},
};

TEST_F(SignedOpensslTest, OpensslVerifiesWhatWeSign) {
    pki.write("content.bin", data);
    for (const SignCase& c : kSignCases) {
        SCOPED_TRACE(c.what);
        // A new message for each row keeps signers, attributes and the detached setting from
        // carrying over.
        Ref<IEnvelopeSignedContent> sd = new_signed(data);
        ASSERT_TRUE(sd);
        for (std::size_t i = 0; i < c.digests.size(); ++i) {
            Party& p = pki.signers[i];
            Ref<IEnvelopeSigner> signer;
            ASSERT_EQ(sd->add_signer_key(p.key.get(), p.cert.get(), signer.put()), 0u) << last_error();
            if (c.digests[i]) set_digest(*signer, c.digests[i]);
            // With signed attributes the signature covers the attributes, which hold the content's
            // digest; without them it covers the content directly. Rows of both kinds are needed
            // to reach both forms.
            if (c.signing_time) add_signing_time(*signer, c.signing_time);
            ASSERT_EQ(sd->add_certificate(buf(p.cert_der)), 0u);
        }
        if (c.detached) {
            ASSERT_EQ(sd->set_info("external", text_value("1").get()), 0u);
        }
        Bytes message = encode_info(*sd);
        // An attached message passes 1000 on its content plus headers. A detached one has to get
        // there with the certificate and the 256-byte RSA signature.
        ASSERT_GT(message.size(), 1000u) << last_error();
        // An empty name makes openssl_verify leave out -content, so openssl takes the content from
        // the message itself.
        const std::string content = c.detached ? "content.bin" : "";
        for (const char* tool : {"cms", "smime"}) {
            std::string out;
            EXPECT_EQ(pki.openssl_verify(tool, message, content, &out), 0) << tool << "\n" << out;
            EXPECT_EQ(read_file(pki.path("verified.bin")), data) << tool;
        }
        if (c.signing_time) {
            // openssl reads the signing time we wrote as the same moment.
            pki.write("msg.der", message);
            std::string printed = run_ok("openssl cms -cmsout -print -inform DER -in " + pki.q("msg.der"));
            const std::string t = c.signing_time;
            const std::string year4 = t.substr(0, 4);
            // This compares text, not numbers: "2026..." sorts before "2050" at the third
            // character, while "2051..." sorts after it at the fourth. It holds for years from
            // 1950 on.
            const bool utc = t < "2050";
            EXPECT_NE(printed.find(utc ? "UTCTIME:" : "GENERALIZEDTIME:"), std::string::npos) << printed;
            // openssl prints the year just before the zone, as in "Dec 20 00:26:20 2026 GMT".
            EXPECT_NE(printed.find(" " + year4 + " GMT"), std::string::npos) << printed;
        }
        // And we read back what we wrote.
        Ref<IEnvelopeSignedContent> back = load_signed(message);
        ASSERT_TRUE(back);
        // The test CA is in no store of the library here, so only the signature and digests are to
        // be judged.
        no_certificate_check(*back);
        // A detached message carries no content, so it has to be supplied before verify() can
        // compute the digest.
        if (c.detached) {
            Ref<IEnvelopeContent> inner;
            ASSERT_EQ(VeskNewContent("pkcs7-data", bytes_value(data).get(), inner.put()), 0u);
            ASSERT_EQ(back->set(object_value<IEnvelopeContent>(inner.get()).get()), 0u);
        }
        EXPECT_EQ(back->verify(), 0u) << last_error();
    }
}

// Past 64 KiB every length around the content takes three octets: openssl
// verifies what we sign, and we verify it again after loading.
TEST_F(SignedOpensslTest, OpensslVerifiesALargeContentWeSign) {
    // 70000 is 0x011170, so its DER length is 83 01 11 70.
    Bytes large(70000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31 + 7);
    Ref<IEnvelopeSignedContent> sd = new_signed(large);
    ASSERT_TRUE(sd);
    Party& p = pki.signers[0];
    Ref<IEnvelopeSigner> signer;
    ASSERT_EQ(sd->add_signer_key(p.key.get(), p.cert.get(), signer.put()), 0u) << last_error();
    set_digest(*signer, "2.16.840.1.101.3.4.2.1");
    add_signing_time(*signer, "20261220002620Z");
    ASSERT_EQ(sd->add_certificate(buf(p.cert_der)), 0u);
    Bytes message = encode_info(*sd);
    std::string out;
    EXPECT_EQ(pki.openssl_verify("cms", message, "", &out), 0) << out;
    EXPECT_EQ(read_file(pki.path("verified.bin")), large);
    Ref<IEnvelopeSignedContent> back = load_signed(message);
    ASSERT_TRUE(back);
    no_certificate_check(*back);
    EXPECT_EQ(back->verify(), 0u) << last_error();
}

struct OpensslSignCase {
    const char* what;
    // The text must agree with the flag below: -nodetach appears exactly in the rows where
    // detached is false. The test also searches it for -noattr to learn whether there is a signing
    // time to change.
    const char* command; // after "openssl ", with the signer and output appended
    bool detached;
};

// -binary stops openssl from converting line endings before it signs. Without it the digest would
// be of other bytes than the fixture's data.
const OpensslSignCase kOpensslSigned[] = {
    {"cms sha256 attached", "cms -sign -md sha256 -nodetach -binary", false},
    {"cms sha256 detached", "cms -sign -md sha256 -binary", true},
    {"cms sha256 without attributes", "cms -sign -md sha256 -noattr -nodetach -binary", false},
    {"cms sha1 detached without attributes", "cms -sign -md sha1 -noattr -binary", true},
    {"smime attached", "smime -sign -nodetach -binary", false},
    {"smime detached", "smime -sign -binary", true},
};

// Content octets of the data inside a message: the OCTET STRING of length
// 1000 (82 03 E8) follows 04.
std::size_t content_at(const Bytes& message, const Bytes& data) {
    // Adding on the left avoids an unsigned wrap when the message is shorter than the data. The
    // result is the index of the first content byte, not of its tag.
    for (std::size_t i = 0; i + data.size() <= message.size(); ++i)
        if (std::equal(data.begin(), data.end(), message.begin() + static_cast<std::ptrdiff_t>(i))) return i;
    return std::string::npos;
}

TEST_F(SignedOpensslTest, WeVerifyWhatOpensslSignsAndRefuseAnyChangedByte) {
    pki.write("content.bin", data);
    Ref<IAlgHash> sha256;
    ASSERT_EQ(alg_from_name("sha256", AlgType::hash, sha256), 0u);
    for (const OpensslSignCase& c : kOpensslSigned) {
        SCOPED_TRACE(c.what);
        run_ok(std::string("openssl ") + c.command + " -in " + pki.q("content.bin") + " -signer " +
               pki.q(pki.signers[0].cert_pem) + " -inkey " + pki.q(pki.signers[0].key_pem) +
               " -outform DER -out " + pki.q("theirs.der"));
        const Bytes message = read_file(pki.path("theirs.der"));
        // Each call loads the message again, so a changed copy is judged without state from an
        // earlier check. by_digest matters only for detached rows and chooses between handing over
        // a finished digest and the whole content.
        auto verify = [&](const Bytes& m, bool by_digest) -> std::uint32_t {
            Ref<IEnvelopeSignedContent> sd = load_signed(m);
            // A nonzero result makes the caller's comparison with 0 fail, and the null reference
            // is not used.
            if (!sd) return 0xFFFFFFFF;
            no_certificate_check(*sd);
            if (c.detached) {
                if (by_digest) {
                    // Every openssl signer here uses one digest algorithm.
                    IBase* it = nullptr;
                    Ref<IEnvelopeSigner> s;
                    EXPECT_EQ(sd->list_signers(&it, s.put()), 0u);
                    // list_signers leaves an iterator in the raw pointer, and the caller has to
                    // release it even though just the first signer is read.
                    if (it) it->release();
                    Buffer oid;
                    EXPECT_EQ(s->get_info("algorithm", oid), 0u);
                    Ref<IAlgAlgorithm> alg;
                    // The hash is looked up from the signer's own algorithm identifier, so the
                    // SHA-1 row and the smime rows, which name no digest, need no extra column in
                    // the table.
                    EXPECT_EQ(VeskAlgFromId(oid, AlgType::hash, Buffer{}, alg.put()), 0u);
                    Ref<IAlgHash> h = alg.query<IAlgHash>();
                    Buffer digest;
                    EXPECT_EQ(h->init(), 0u);
                    EXPECT_EQ(h->update(buf(data)), 0u);
                    EXPECT_EQ(h->final(digest), 0u);
                    EXPECT_EQ(sd->set_info("contentdigest", bytes_value(bytes(digest)).get()), 0u);
                } else {
                    Ref<IEnvelopeContent> inner;
                    EXPECT_EQ(VeskNewContent("pkcs7-data", bytes_value(data).get(), inner.put()), 0u);
                    EXPECT_EQ(sd->set(object_value<IEnvelopeContent>(inner.get()).get()), 0u);
                }
            }
            return sd->verify();
        };
        for (bool by_digest : {false, true}) {
            // For an attached message by_digest is not looked at, so a second pass would repeat
            // the first.
            if (by_digest && !c.detached) continue;
            EXPECT_EQ(verify(message, by_digest), 0u) << last_error();
        }
        // The signature is the last OCTET STRING of the only signer: its
        // last byte is the message's last byte.
        Bytes changed = message;
        // Flipping one bit of a value leaves the DER tags and lengths as they were. The message
        // still loads, and the refusal comes from verify() rather than from the parser.
        changed.back() ^= 0x01;
        EXPECT_EQ(verify(changed, false), E_VERIFICATION_ERROR) << last_error();
        if (!c.detached) {
            changed = message;
            std::size_t at = content_at(message, data);
            ASSERT_NE(at, std::string::npos);
            // Offset 10 is well inside the content: the byte there is 10 * 7 + 3 = 0x49 and
            // becomes 0x48.
            changed[at + 10] ^= 0x01;
            EXPECT_EQ(verify(changed, false), E_VERIFICATION_ERROR) << last_error();
        }
        if (std::string(c.command).find("-noattr") == std::string::npos) {
            // The signing time's seconds digit (UTCTime: 17 0D YYMMDDhhmmss Z).
            changed = message;
            std::size_t at = std::string::npos;
            // The loop keeps the last match on purpose. The certificate's validity dates have the
            // same form but come earlier, since signer infos follow the certificates in
            // SignedData. The 15 bytes are tag, length, twelve digits and Z.
            for (std::size_t i = 0; i + 15 <= changed.size(); ++i)
                if (changed[i] == 0x17 && changed[i + 1] == 0x0D && changed[i + 14] == 'Z') at = i;
            ASSERT_NE(at, std::string::npos);
            // Offset 13 is the last digit, after two header bytes and eleven digits. The new value
            // is still a digit, so the time stays well formed: seconds 20 become 21, and 27 become
            // 20.
            changed[at + 13] = changed[at + 13] == '0' ? '1' : '0';
            EXPECT_EQ(verify(changed, false), E_VERIFICATION_ERROR) << last_error();
        }
    }
}

} // namespace
} // namespace vesk::signed_test
