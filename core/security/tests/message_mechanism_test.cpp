// The PKCS#7 and S/MIME message mechanisms against openssl cms: soft EIDs
// of the test's root (prepared by vesk-testroot) whose certificates an
// openssl CA issued and the root trusts, their messages read by openssl and
// openssl's messages read by the mechanisms.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/signed/tests/signed_test_util.h"
#include "core/messages/tests/ca_trust.h"
#include "core/runtime/os/text.h"
#include "core/security/message_mechanism.h"
#include "core/security/tests/issued_eid_fixture.h"
#include "testing/child_process.h"
#include "testing/der_bytes.h"

namespace vesk::token_test {
namespace {

namespace fs = std::filesystem;
using testing::der_bytes::buf;
using testing::der_bytes::concat;
using testing::der_bytes::tlv;
using soft_test::q;
using soft_test::run_ok;

// Drives sign, envelope, decode and is_enveloped of both message mechanisms and compares the
// results with what openssl reads or makes. A message lives in one Buffer that the call reads and
// then overwrites with its result, so tests keep the original data apart for comparison. Bytes
// pass to and from openssl as files in the scratch folder, whose fixed names are reused from call
// to call. Operations with a private key of the EID need the matching PIN first: the signature PIN
// before sign, the authentication PIN before decode of an enveloped layer.
std::string error() { return VeskGetErrorDesc(); }
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string as_text(const Buffer& b) { return std::string(b.begin(), b.end()); }

// Contents octets only; a search in a whole message puts the tag and length 0x06 0x09 in front.
const Bytes kDataOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

// A DER ContentInfo of data whose payload makes it `total` bytes long
// (total > 130, or < 128 for the one-byte outer length).
Bytes data_content_info(std::size_t total) {
    // Octets of one tag and length. For 100 the nested lengths 98, 85 and 83 each fit in one
    // octet; for 300 the lengths 296, 281 and 277 each need 0x82 and two more.
    const std::size_t hdr = total < 128 ? 2 : 4;
    // Takes off the outer header, the 11 octets of the identifier and the headers of [0] and the
    // OCTET STRING: 100 - 2 - 11 - 4 = 83, and 300 - 4 - 11 - 8 = 277.
    const std::size_t payload = total - hdr - 11 - 2 * hdr;
    Bytes octets(payload);
    for (std::size_t i = 0; i < payload; ++i) octets[i] = static_cast<std::uint8_t>(i);
    Bytes out = tlv(0x30, concat({tlv(0x06, kDataOid), tlv(0xA0, tlv(0x04, octets))}));
    // Catches a `total` for which the nested lengths do not all have the header size assumed
    // above.
    EXPECT_EQ(out.size(), total);
    return out;
}

class MessageMechanismTest : public IssuedEidTest {
protected:
    // The order matters: the base sets up the folders, prepare_ca puts ca.pem and ca.key into the
    // scratch folder, and eid() has its certificates issued with them.
    void SetUp() override {
        SoftTest::SetUp();
        prepare_ca();
        alice_ = eid("alice", true);
        bob_ = eid("bob", true);
    }
    // Gives up the references to cards, credentials and certificates before the base takes down
    // what they were opened from.
    void TearDown() override {
        alice_ = {};
        bob_ = {};
        SoftTest::TearDown();
    }

    // The signature key wants its PIN for every operation.
    void sign_pin(Eid& e) { ASSERT_EQ(e.card->verify_pin("12345", kPinSign), 0u) << error(); }
    // Unlike the signature PIN, one check serves several operations: the decode test calls this
    // once ahead of its loop, which decrypts two messages.
    void auth_pin(Eid& e) { ASSERT_EQ(e.card->verify_pin("12345", kPinAuth), 0u) << error(); }

    // Makes a new mechanism on each call. attach takes over the reference the lookup returned
    // without adding one, and `m` drops it on return, so the caller holds just the queried
    // interface. A failed lookup gives an empty reference.
    static Ref<ISecMessageMechanism> mech(bool smime) {
        const ObjectIdentifierConst& oid = smime ? oidSmimeMech : oidPkcs7Mech;
        Buffer id;
        EXPECT_EQ(id.assign(oid.data, oid.size), 0u);
        ISecMechanism* made = nullptr;
        EXPECT_EQ(VeskMechanismFromId(id, &made), 0u) << error();
        Ref<ISecMechanism> m;
        m.attach(made);
        return m ? m.query<ISecMessageMechanism>() : Ref<ISecMessageMechanism>();
    }


    // openssl cms -verify without a trust check; the status, the content in
    // *out.
    int openssl_verify(const Bytes& der, Bytes* out, const std::string& extra = "") {
        write("v.der", der);
        // The output name is reused, so the content of an earlier message must not be there to be
        // read as this one's.
        fs::remove(scratch_ / "v.out");
        int status = 0;
        const std::string text = testing::run_command("openssl cms -verify -binary -inform DER -noverify -in " +
                                                          q(scratch_ / "v.der") + " -out " + q(scratch_ / "v.out") +
                                                          " " + extra + " 2>&1",
                                                      &status);
        EXPECT_EQ(status, 0) << text;
        // `out` is written only on success and may be null, as for a detached signature, where the
        // caller already has the content.
        if (status == 0 && out) *out = read("v.out");
        return status;
    }
    std::string openssl_print(const Bytes& der) {
        write("p.der", der);
        return run_ok("openssl cms -cmsout -print -inform DER -in " + q(scratch_ / "p.der"));
    }

    // Wraps the certificate as a recipient name; the envelope test later compares the wrapped
    // pointer to see which recipient was refused.
    static EntityName cert_name(ICertCertificate* c) { return EntityName{"cert", object_value<ICertCertificate>(c)}; }

    // A self-signed certificate nobody trusts, fit for key encipherment.
    Ref<ICertCertificate> stranger(const std::string& name) {
        // The PEM certificate and key stay in the scratch folder as <name>.pem and <name>.key.pem,
        // where a test can have openssl sign with them; the DER form is just for loading the
        // certificate.
        const std::string cd = "cd " + q(scratch_.path()) + " && ";
        run_ok(cd + "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + name + " -days 30 -keyout " +
               q(name + ".key.pem") + " -out " + q(name + ".pem") +
               " -addext keyUsage=digitalSignature,keyEncipherment,nonRepudiation");
        run_ok(cd + "openssl x509 -in " + q(name + ".pem") + " -outform DER -out " + q(name + ".der"));
        return load_cert(read(name + ".der"));
    }

    // Both have a signature pair and an authentication pair, so each can sign and each can be a
    // recipient.
    Eid alice_, bob_;
};

// sign: openssl reads the PKCS#7 output, the S/MIME output after Base64
// decoding (one line of text) and the S/MIME binary output; each carries a
// signing time of now.
TEST_F(MessageMechanismTest, SignedMessagesVerifyWithOpensslAndCarryTheSigningTime) {
    const Bytes data = text_bytes("signed by alice");
    const std::time_t now = std::time(nullptr);
    char year[8];
    // Signing times are in UTC, so the year is taken with gmtime; local time could give another
    // year around New Year.
    std::strftime(year, sizeof year, "%Y", std::gmtime(&now));
    struct Case {
        bool smime, binary;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.smime) + std::to_string(c.binary));
        Ref<ISecMessageMechanism> m = mech(c.smime);
        Buffer message = buf(data);
        // Belongs inside the loop, as one PIN check does not carry over to the next signature.
        sign_pin(alice_);
        ASSERT_EQ(m->sign(message, "text/plain", alice_.creds.get(), false, c.binary), 0u) << error();
        Bytes der = bytes(message);
        // Only S/MIME without `binary` gives Base64 text. The other three cases give DER directly,
        // so for PKCS#7 the flag makes no difference here.
        if (c.smime && !c.binary) {
            const std::string text = as_text(message);
            EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
            EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                      std::string::npos);
            write("b64.txt", bytes(message));
            // -A makes openssl take the whole input as one line, which is the form just checked.
            run_ok("openssl base64 -d -A -in " + q(scratch_ / "b64.txt") + " -out " + q(scratch_ / "b64.der"));
            der = read("b64.der");
        }
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(der[0], 0x30);
        Bytes content;
        ASSERT_EQ(openssl_verify(der, &content), 0);
        EXPECT_EQ(content, data);
        const std::string printed = openssl_print(der);
        const auto at = printed.find("signingTime");
        ASSERT_NE(at, std::string::npos) << printed;
        // The search starts at the attribute because the printed certificate has dates of its own,
        // whose year would match as well.
        EXPECT_NE(printed.find(year, at), std::string::npos) << printed.substr(at, 200);
        // The subject name appears only in the certificate, so this shows that the signer's
        // certificate travels in the message.
        EXPECT_NE(printed.find("CN=alice signature"), std::string::npos);
    }
}

TEST_F(MessageMechanismTest, DetachedSignatureVerifiesOverTheContent) {
    const Bytes data = text_bytes("the content stays outside");
    Buffer message = buf(data);
    sign_pin(alice_);
    // With the detached flag the buffer ends up holding the signature alone; the content has to
    // come from `data` from here on.
    ASSERT_EQ(mech(false)->sign(message, "", alice_.creds.get(), true, true), 0u) << error();
    EXPECT_EQ(openssl_print(bytes(message)).find("eContent: <ABSENT>") != std::string::npos, true);
    const fs::path content = write("content.bin", data);
    ASSERT_EQ(openssl_verify(bytes(message), nullptr, "-content " + q(content)), 0);

    // And decode takes it back as the detached buffer over the data.
    std::vector<SignerEntry> signers;
    Buffer plain = buf(data);
    // The roles differ from an attached message: the first buffer is the content and the second
    // the signature. No credentials are needed, as nothing is encrypted.
    ASSERT_EQ(mech(false)->decode(plain, message, "", nullptr, signers), 0u) << error();
    EXPECT_EQ(bytes(plain), data);
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_NE(signers[0].name.find("alice signature"), std::string::npos) << signers[0].name;
    // A detached buffer that is no signed content.
    Buffer not_signed = buf(data_content_info(300));
    // The second buffer is a well-formed ContentInfo, but of type data, so it has its own error
    // code and is not taken as a signature.
    EXPECT_EQ(mech(false)->decode(plain, not_signed, "", nullptr, signers), E_INVALID_EXT_SIG);
}

// A ContentInfo with a one-byte length is data; a longer one is signed as
// the inner content.
TEST_F(MessageMechanismTest, OnlyALongContentInfoIsSignedAsTheInnerContent) {
    // The outer length is 98 in the small one, a single octet, and 296 in the large one, which
    // takes the long form.
    const Bytes small = data_content_info(100), large = data_content_info(300);
    Bytes content;
    Buffer message = buf(small);
    sign_pin(alice_);
    ASSERT_EQ(mech(false)->sign(message, "", alice_.creds.get(), false, true), 0u) << error();
    ASSERT_EQ(openssl_verify(bytes(message), &content), 0);
    // All 100 bytes come back, so the small ContentInfo was signed as plain bytes with its
    // wrapping.
    EXPECT_EQ(content, small);

    message = buf(large);
    sign_pin(alice_);
    ASSERT_EQ(mech(false)->sign(message, "", alice_.creds.get(), false, true), 0u) << error();
    ASSERT_EQ(openssl_verify(bytes(message), &content), 0);
    // Only the payload comes back: 300 less the headers 4 + 11 + 4 + 4 = 23 leaves the last 277
    // bytes.
    EXPECT_EQ(content, Bytes(large.end() - 277, large.end()));
}

TEST_F(MessageMechanismTest, CredentialsWithoutASignCertificateFailAndLeaveTheMessage) {
    Eid carol = eid("carol", false);
    // The authentication PIN is given, so what these credentials lack is the signature pair and
    // not a PIN check.
    auth_pin(carol);
    for (bool smime : {false, true}) {
        Buffer message = buf(text_bytes("unchanged"));
        EXPECT_EQ(mech(smime)->sign(message, "", carol.creds.get(), false, false), E_SIGN_ERROR);
        EXPECT_NE(error().find(" ["), std::string::npos) << error(); // the lookup's error chained
        EXPECT_EQ(as_text(message), "unchanged");
        // Null credentials must end the same way as credentials without a signature certificate:
        // same error code, message untouched.
        EXPECT_EQ(mech(smime)->sign(message, "", nullptr, false, false), E_SIGN_ERROR);
        EXPECT_EQ(as_text(message), "unchanged");
    }
}

// envelope: a refused recipient is listed and the others can open the
// message with openssl; with all refused nothing is made.
TEST_F(MessageMechanismTest, EnvelopeListsTheRefusedRecipientAndOpensslOpensItForTheOthers) {
    const Bytes data = text_bytes("for alice and bob");
    Ref<ICertCertificate> eve = stranger("eve");
    // The refused certificate stands in the middle, so bob after it shows that a refusal does not
    // end the walk through the list.
    const std::vector<EntityName> to = {cert_name(alice_.auth.get()), cert_name(eve.get()), cert_name(bob_.auth.get())};
    for (bool smime : {false, true}) {
        SCOPED_TRACE(smime);
        Buffer message = buf(data);
        // Starts with an entry that must be gone afterwards: envelope replaces the list and does
        // not append to it.
        std::vector<EntityName> rejected = {EntityName{"dn", {}}};
        ASSERT_EQ(mech(smime)->envelope(message, "", to, false, rejected), 0u) << error();
        ASSERT_EQ(rejected.size(), 1u);
        EXPECT_EQ(rejected[0].type, "cert");
        // Compares pointers, not contents: the refused entry carries the very object the caller
        // passed in, so a caller can match it to its own list.
        EXPECT_EQ(rejected[0].value.get(), to[1].value.get());
        Bytes der = bytes(message);
        if (smime) {
            EXPECT_EQ(as_text(message).find_first_of("\r\n"), std::string::npos);
            write("env.txt", der);
            run_ok("openssl base64 -d -A -in " + q(scratch_ / "env.txt") + " -out " + q(scratch_ / "env.der"));
            der = read("env.der");
        }
        // Both mechanisms meet here with DER in the same file, so the decryption below needs no
        // case for S/MIME.
        write("env.der", der);
        // Each recipient opens the same message with its own key, which needs one entry per
        // accepted certificate in it.
        for (const Eid* e : {&alice_, &bob_}) {
            run_ok("openssl cms -decrypt -binary -inform DER -in " + q(scratch_ / "env.der") + " -recip " +
                   q(e->auth_pem) + " -inkey " + q(e->auth_key) + " -out " + q(scratch_ / "plain.bin"));
            EXPECT_EQ(read("plain.bin"), data) << e->name;
        }
    }
    Ref<ICertCertificate> mallory = stranger("mallory");
    Ref<ICertCertificate> trent = stranger("trent");
    const std::vector<EntityName> none = {cert_name(eve.get()), cert_name(mallory.get()), cert_name(trent.get())};
    Buffer message = buf(data);
    std::vector<EntityName> rejected;
    EXPECT_EQ(mech(false)->envelope(message, "", none, true, rejected), E_ENCRYPT_ERROR);
    EXPECT_NE(error().find("No valid recipient certificate found"), std::string::npos) << error();
    // The list is filled even though the call fails, so the caller can tell who was refused, and
    // the message keeps its plain bytes.
    EXPECT_EQ(rejected.size(), 3u);
    EXPECT_EQ(bytes(message), data);
}

// decode of what openssl makes: signed, enveloped, and signed then
// enveloped (the SignedData as the encrypted content, as PKCS#7 nests).
TEST_F(MessageMechanismTest, DecodeOpensWhatOpensslSignsAndEncrypts) {
    const Bytes data = text_bytes("from openssl");
    const Bytes signed_der = openssl_sign(data, alice_.sign_pem, alice_.sign_key);
    // The SignedData's contents octets: ContentInfo (4), OID (11), [0] (4), SEQUENCE (4).
    ASSERT_EQ(signed_der[19], 0x30);
    // Starts behind the SEQUENCE tag and length, at 19 + 4 = 23, since PKCS#7 encrypts the
    // contents octets without that header.
    const Bytes signed_data(signed_der.begin() + 23, signed_der.end());
    // openssl encrypts any bytes as data; the type of the encrypted content
    // is not protected, so it is set to signed data afterwards.
    Bytes signed_enveloped = openssl_encrypt(signed_data, bob_.auth_pem);
    const Bytes data_type = concat({{0x06, 0x09}, kDataOid});
    const auto at = std::search(signed_enveloped.begin(), signed_enveloped.end(), data_type.begin(), data_type.end());
    ASSERT_NE(at, signed_enveloped.end());
    // The identifier must occur exactly once, or the change below could hit something other than
    // the type of the encrypted content.
    ASSERT_EQ(std::search(at + 1, signed_enveloped.end(), data_type.begin(), data_type.end()), signed_enveloped.end());
    // The pattern has 2 + 9 = 11 octets, so index 10 is the last one; turning 0x01 into 0x02 makes
    // the type signed data and keeps all lengths.
    at[10] = 0x02;
    struct Case {
        const char* what;
        Bytes message;
        bool signers;
    } cases[] = {
        {"signed", signed_der, true},
        {"enveloped", openssl_encrypt(data, bob_.auth_pem), false},
        {"signed then enveloped", signed_enveloped, true},
    };
    const std::time_t now = std::time(nullptr);
    auth_pin(bob_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Buffer message = buf(c.message);
        // The entry made beforehand tells two results apart: a message without a signed layer
        // leaves the list alone, one with a signed layer replaces it.
        std::vector<SignerEntry> signers = {SignerEntry{"before", 1}};
        ASSERT_EQ(mech(false)->decode(message, Buffer{}, "", bob_.creds.get(), signers), 0u) << error();
        EXPECT_EQ(bytes(message), data);
        if (!c.signers) {
            ASSERT_EQ(signers.size(), 1u);
            EXPECT_EQ(signers[0].name, "before");
            continue;
        }
        ASSERT_EQ(signers.size(), 1u);
        EXPECT_NE(signers[0].name.find("alice signature"), std::string::npos) << signers[0].name;
        // Ten minutes either way leave room for slow key generation and openssl runs between
        // signing and this check.
        EXPECT_LT(std::abs(signers[0].signing_time - static_cast<std::int64_t>(now)), 600);
    }
    // An enveloped layer without credentials.
    for (const Case& c : {cases[1], cases[2]}) {
        Buffer message = buf(c.message);
        std::vector<SignerEntry> signers;
        // The signed then enveloped case fails as well: its signed layer lies inside the
        // encryption and cannot be reached without a key.
        EXPECT_EQ(mech(false)->decode(message, Buffer{}, "", nullptr, signers), E_DECRYPT_ERROR) << c.what;
        EXPECT_NE(error().find("No credentials set"), std::string::npos) << error();
    }
}

// Only signatures are checked: a signer nobody trusts is listed, and
// deciding about trust is the caller's.
TEST_F(MessageMechanismTest, UntrustedSelfSignedSignerDecodesWithItsSignerListed) {
    (void)stranger("mallory");
    const Bytes data = text_bytes("signed by a stranger");
    Buffer message = buf(openssl_sign(data, scratch_ / "mallory.pem", scratch_ / "mallory.key.pem"));
    std::vector<SignerEntry> signers;
    ASSERT_EQ(mech(false)->decode(message, Buffer{}, "", nullptr, signers), 0u) << error();
    EXPECT_EQ(bytes(message), data);
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_NE(signers[0].name.find("mallory"), std::string::npos) << signers[0].name;

    // A changed byte of the content breaks the signature.
    Bytes broken = openssl_sign(data, scratch_ / "mallory.pem", scratch_ / "mallory.key.pem");
    const std::string all(broken.begin(), broken.end());
    // An attached signature carries its content in the clear, so the text can be found in the DER
    // bytes.
    const auto at = all.find("signed by a stranger");
    ASSERT_NE(at, std::string::npos);
    // Turns the 's' (0x73) into 'r' (0x72). No length changes, so the message still parses and it
    // is the signature check that has to refuse it.
    broken[at] ^= 1;
    message = buf(broken);
    EXPECT_NE(mech(false)->decode(message, Buffer{}, "", nullptr, signers), 0u);
}

// Our own layers: signed, then enveloped, then signed again, opened down to
// the data, for both mechanisms; S/MIME text with line breaks reads as
// without them.
TEST_F(MessageMechanismTest, OwnLayersDecodeDownToTheDataAndSmimeIgnoresLineBreaks) {
    const Bytes data = text_bytes("three layers");
    for (bool smime : {false, true}) {
        SCOPED_TRACE(smime);
        Ref<ISecMessageMechanism> m = mech(smime);
        Buffer message = buf(data);
        sign_pin(alice_);
        ASSERT_EQ(m->sign(message, "", alice_.creds.get(), false, true), 0u) << error();
        std::vector<EntityName> rejected;
        // The inner layers stay binary for S/MIME too; only the last sign below makes text, so
        // there is one Base64 coding around the whole message.
        ASSERT_EQ(m->envelope(message, "", {cert_name(bob_.auth.get())}, true, rejected), 0u) << error();
        sign_pin(bob_);
        ASSERT_EQ(m->sign(message, "", bob_.creds.get(), false, false), 0u) << error();
        if (smime) {
            std::string text = as_text(message), broken;
            // Cuts the text into lines of 64 characters, each ended by CR LF, the last and perhaps
            // shorter one included.
            for (std::size_t i = 0; i < text.size(); i += 64) broken += text.substr(i, 64) + "\r\n";
            message = buf(text_bytes(broken));
        }
        std::uint32_t flag = 9;
        // Looks below bob's outer signature to find the envelope; it gets no credentials, so
        // nothing is decrypted for the answer.
        ASSERT_EQ(m->is_enveloped(message, flag), 0u) << error();
        EXPECT_EQ(flag, 1u);
        std::vector<SignerEntry> signers;
        auth_pin(bob_);
        ASSERT_EQ(m->decode(message, Buffer{}, "", bob_.creds.get(), signers), 0u) << error();
        EXPECT_EQ(bytes(message), data);
        // Both alice and bob signed, but the list holds one entry, for the innermost signed layer;
        // bob's outer signature does not show up in it.
        ASSERT_EQ(signers.size(), 1u);
        EXPECT_NE(signers[0].name.find("alice signature"), std::string::npos) << signers[0].name;
    }
}

// Sixteen nested signed layers decode; a seventeenth is refused, by
// decode and by is_enveloped.
TEST_F(MessageMechanismTest, SeventeenNestedLayersAreTooMany) {
    const Bytes data = text_bytes("deep inside");
    Ref<ISecMessageMechanism> m = mech(false);
    Buffer message = buf(data);
    Bytes sixteen;
    // Each round signs the output of the round before. That output is a long ContentInfo, so it
    // becomes the inner content and adds exactly one layer.
    for (int i = 1; i <= 17; ++i) {
        sign_pin(alice_);
        ASSERT_EQ(m->sign(message, "", alice_.creds.get(), false, true), 0u) << i << " " << error();
        // Kept as a copy because the next round overwrites `message` with the seventeenth layer.
        if (i == 16) sixteen = bytes(message);
    }
    std::vector<SignerEntry> signers;
    Buffer deep = buf(sixteen);
    // Decodes a separate buffer, as decode overwrites its input and `message` is still needed with
    // all seventeen layers.
    ASSERT_EQ(m->decode(deep, Buffer{}, "", nullptr, signers), 0u) << error();
    EXPECT_EQ(bytes(deep), data);
    const Bytes seventeen = bytes(message);
    EXPECT_EQ(m->decode(message, Buffer{}, "", nullptr, signers), E_MECHANISM_ERROR);
    EXPECT_NE(error().find("Too many nested layers"), std::string::npos) << error();
    // The PKCS#7 decode leaves the layer it reached, the innermost signed
    // one, which opens on its own.
    ASSERT_EQ(m->decode(message, Buffer{}, "", nullptr, signers), 0u) << error();
    EXPECT_EQ(bytes(message), data);
    std::uint32_t flag = 5;
    // None of the sixteen layers is enveloped, so the walk reaches the data and answers 0,
    // overwriting the 5.
    EXPECT_EQ(m->is_enveloped(buf(sixteen), flag), 0u) << error();
    EXPECT_EQ(flag, 0u);
    flag = 5;
    EXPECT_EQ(m->is_enveloped(buf(seventeen), flag), E_MECHANISM_ERROR);
    // On an error the flag keeps the caller's value, so the return code has to be looked at first.
    EXPECT_EQ(flag, 5u);
}

// A signing time after 2038 comes back whole.
TEST_F(MessageMechanismTest, SigningTimeIn2040ComesBackWhole) {
    // The mechanism's sign takes no time argument, so the message is put together from the card's
    // own signature key and certificate.
    Ref<IAlgPrivateKey> key = object<IAlgPrivateKey>(alice_.card.get(), "sign", kCredPrivateKey);
    Ref<ICertCertificate> cert = object<ICertCertificate>(alice_.card.get(), "sign", kCredCertificate);
    ASSERT_TRUE(key && cert);
    Ref<IEnvelopeSignedContent> content = signed_test::new_signed(text_bytes("from the future"));
    ASSERT_TRUE(content);
    Ref<IEnvelopeSigner> signer;
    ASSERT_EQ(content->add_signer_key(key.get(), cert.get(), signer.put()), 0u) << error();
    // The signing time is a signed attribute, so it has to be in place before encode_content_info
    // computes the signature.
    signed_test::add_signing_time(*signer, "20400102030405Z");
    Buffer cert_der;
    ASSERT_EQ(cert->encode(cert_der), 0u);
    ASSERT_EQ(content->add_certificate(cert_der), 0u);
    // The PIN is given right before encoding, the step that uses the key.
    sign_pin(alice_);
    Buffer message;
    ASSERT_EQ(content->encode_content_info(message), 0u) << error();
    std::vector<SignerEntry> signers;
    ASSERT_EQ(mech(false)->decode(message, Buffer{}, "", nullptr, signers), 0u) << error();
    ASSERT_EQ(signers.size(), 1u);
    // The value is above 2147483647, the largest signed 32-bit number; cut to 32 bits it would
    // come back as -2085881051.
    EXPECT_EQ(signers[0].signing_time, 2209086245); // 2040-01-02 03:04:05 UTC
}

// Runs each message through both mechanisms, as DER for PKCS#7 and as Base64 text for S/MIME, and
// expects the same answer. `rc` in the table only says whether the call fails, not with which
// code. Every call starts with the flag at 7, so a 7 afterwards means it was not written.
TEST_F(MessageMechanismTest, IsEnvelopedLooksThroughSignedLayers) {
    const Bytes enveloped = openssl_encrypt(text_bytes("x"), bob_.auth_pem);
    const Bytes signed_enveloped = [&] {
        Buffer m = buf(enveloped);
        sign_pin(alice_);
        EXPECT_EQ(mech(false)->sign(m, "", alice_.creds.get(), false, true), 0u) << error();
        return bytes(m);
    }();
    const Bytes signed_data = openssl_sign(text_bytes("x"), alice_.sign_pem, alice_.sign_key);
    struct Case {
        // Bytes such as "hello" count as not enveloped without an error, while a SEQUENCE holding
        // just an INTEGER makes the call fail and leaves the flag alone.
        const char* what;
        Bytes message;
        std::uint32_t rc, flag;
    } cases[] = {
        {"empty", {}, 0, 0},
        {"plain data", text_bytes("hello"), 0, 0},
        {"data", data_content_info(100), 0, 0},
        {"enveloped", enveloped, 0, 1},
        {"signed data", signed_data, 0, 0},
        {"signed enveloped", signed_enveloped, 0, 1},
        {"a SEQUENCE that is no ContentInfo", {0x30, 0x03, 0x02, 0x01, 0x00}, 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t flag = 7;
        const std::uint32_t rc = mech(false)->is_enveloped(buf(c.message), flag);
        EXPECT_EQ(rc != 0, c.rc != 0) << rc << " " << error();
        EXPECT_EQ(flag, c.flag);
        // S/MIME reads the same as Base64 text.
        const std::string text = vyx::Base64Encode(c.message, false);
        flag = 7;
        EXPECT_EQ(mech(true)->is_enveloped(buf(text_bytes(text)), flag) != 0, c.rc != 0);
        EXPECT_EQ(flag, c.message.empty() ? 0u : c.flag);
    }
    std::uint32_t flag = 7;
    // Text that is not Base64 is answered like plain data, with success and 0, and not as a
    // decoding error.
    EXPECT_EQ(mech(true)->is_enveloped(buf(text_bytes("!!!")), flag), 0u);
    EXPECT_EQ(flag, 0u);
}

// An empty message is a success with nothing to do, so signers from an earlier call stay in the
// list. A caller that reuses the list has to clear it if it wants to tell the two apart.
TEST_F(MessageMechanismTest, EmptyMessageDecodesToNothingAndLeavesTheSigners) {
    for (bool smime : {false, true}) {
        Buffer message;
        std::vector<SignerEntry> signers = {SignerEntry{"kept", 5}};
        EXPECT_EQ(mech(smime)->decode(message, Buffer{}, "", nullptr, signers), 0u) << error();
        EXPECT_EQ(message.size, 0u);
        ASSERT_EQ(signers.size(), 1u);
        EXPECT_EQ(signers[0].name, "kept");
        // Not a ContentInfo: the load's error, and S/MIME keeps the message.
        Buffer junk = buf(text_bytes("not a message"));
        // decode is stricter than is_enveloped here: bytes that are no message are an error and do
        // not pass as plain data.
        EXPECT_NE(mech(smime)->decode(junk, Buffer{}, "", nullptr, signers), 0u);
        if (smime) {
            EXPECT_EQ(as_text(junk), "not a message");
        }
    }
}

} // namespace
} // namespace vesk::token_test
