// The engine inside xmlsec1: signatures made and checked in-process with
// alice's soft EID, the failure reports of the transforms, key data and
// store, and the conversions. OpenSSL's command line is the outside view of
// the keys and numbers.
#include <cstdio>
#include <cstring>

#include <libxml/c14n.h>
#include <xmlsec/base64.h>
#include <xmlsec/errors.h>

#include "xmlsec-engine/tests/xmlsig_test_util.h"

namespace vesk::xmlsig_test {
namespace {

using soft_test::q;
using soft_test::run_ok;

// --- transforms ----------------------------------------------------------------------------------

class XmlSigEngineTest : public XmlSigTest {};

// Return value and status are checked apart: 0 from the verification says that it ran through, and
// the status says whether the signature held. Starting from Unknown keeps a call that leaves the
// status unwritten from passing.
TEST_F(XmlSigEngineTest, SignedDocumentVerifiesWithTheSigningCertificate) {
    DocPtr doc;
    ASSERT_EQ(sign_document(doc), 0) << all_text(vesk_xmlsec_take_reports());
    xmlSecDSigStatus status = xmlSecDSigStatusUnknown;
    ASSERT_EQ(verify_with(doc.p, sign_cert().get(), &status), 0) << all_text(vesk_xmlsec_take_reports());
    EXPECT_EQ(status, xmlSecDSigStatusSucceeded);
}

// A DigestValue of another length or with another byte: the digest's verify
// sets status fail and returns 0, so the signature is invalid, not an error.
TEST_F(XmlSigEngineTest, DigestValueOfOtherLengthOrBytesIsInvalid) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> value;
    };
    // A SHA-1 digest has 20 bytes, so 19 and 21 lie on both sides of it, and the third case has
    // the right length with other content. In base64 the three come to 28 characters alike, with
    // two, no and one padding signs in the order of the table, so the difference in length shows
    // after decoding.
    const Case cases[] = {
        {"19 bytes", std::vector<std::uint8_t>(19, 0xAB)},
        {"21 bytes", std::vector<std::uint8_t>(21, 0xAB)},
        {"20 other bytes", std::vector<std::uint8_t>(20, 0xAB)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DocPtr doc;
        // Signing anew in each pass is needed because the case overwrites the document's
        // DigestValue.
        ASSERT_EQ(sign_document(doc), 0) << all_text(vesk_xmlsec_take_reports());
        xmlNodePtr dv = xmlSecFindNode(xmlDocGetRootElement(doc.p), xmlSecNodeDigestValue, xmlSecDSigNs);
        ASSERT_TRUE(dv);
        // The 0 asks for base64 without line breaks. xmlNodeSetContent makes its own copy of the
        // text, so the buffer can be freed right after it.
        xmlChar* b64 = xmlSecBase64Encode(c.value.data(), static_cast<xmlSecSize>(c.value.size()), 0);
        xmlNodeSetContent(dv, b64);
        xmlFree(b64);
        (void)vesk_xmlsec_take_reports();
        xmlSecDSigStatus status = xmlSecDSigStatusUnknown;
        EXPECT_EQ(verify_with(doc.p, sign_cert().get(), &status), 0);
        EXPECT_EQ(status, xmlSecDSigStatusInvalid);
        const auto reports = vesk_xmlsec_take_reports();
        // The status alone does not tell which check turned the signature down; the report pins it
        // to the comparison of the digest.
        EXPECT_TRUE(has_report(reports, XMLSEC_ERRORS_R_INVALID_DATA, "data and digest do not match"))
            << all_text(reports);
    }
}

// A SignatureValue the public key rejects: the transform's verify reports
// the signer's refusal and fails, and so does xmlSecDSigCtxVerify.
TEST_F(XmlSigEngineTest, RejectedSignatureValueFailsTheVerification) {
    DocPtr doc;
    ASSERT_EQ(sign_document(doc), 0) << all_text(vesk_xmlsec_take_reports());
    xmlNodePtr sv = xmlSecFindNode(xmlDocGetRootElement(doc.p), xmlSecNodeSignatureValue, xmlSecDSigNs);
    ASSERT_TRUE(sv);
    // 256 bytes are the length of a signature by a 2048-bit key, and 0x5A in the top byte keeps
    // the number below any modulus of that size. Length and range are thus right, and the refusal
    // comes from the content.
    std::vector<std::uint8_t> bad(256, 0x5A);
    xmlChar* b64 = xmlSecBase64Encode(bad.data(), static_cast<xmlSecSize>(bad.size()), 64);
    xmlNodeSetContent(sv, b64);
    xmlFree(b64);
    (void)vesk_xmlsec_take_reports();
    xmlSecDSigStatus status = xmlSecDSigStatusUnknown;
    // Unlike a digest mismatch, which returns 0 with status Invalid, a refused signature value
    // makes the call itself fail, so a caller has to test the return value as well as the status.
    EXPECT_LT(verify_with(doc.p, sign_cert().get(), &status), 0);
    const auto reports = vesk_xmlsec_take_reports();
    EXPECT_TRUE(has_report(reports, XMLSEC_ERRORS_R_XMLSEC_FAILED, "IAlgSign::final_verify")) << all_text(reports);
}

// The signature octets are the PKCS#1 v1.5 RSA-SHA1 signature of the
// canonical SignedInfo: openssl verifies them over the c14n that xmlsec1
// makes of the SignedInfo element.
TEST_F(XmlSigEngineTest, SignatureValueIsTheKeysSignatureOfTheCanonicalSignedInfo) {
    DocPtr doc;
    ASSERT_EQ(sign_document(doc), 0) << all_text(vesk_xmlsec_take_reports());
    xmlNodePtr si = xmlSecFindNode(xmlDocGetRootElement(doc.p), xmlSecNodeSignedInfo, xmlSecDSigNs);
    xmlNodePtr sv = xmlSecFindNode(xmlDocGetRootElement(doc.p), xmlSecNodeSignatureValue, xmlSecDSigNs);
    ASSERT_TRUE(si && sv);
    // The canonical form of SignedInfo alone (exclusive c14n, as the template says).
    xmlChar* c14n = nullptr;
    // The canonical form is made from copies, so the signed document keeps its tree and sv stays
    // valid for the second half of the test.
    xmlDocPtr copy = xmlCopyDoc(doc.p, 1);
    xmlNodePtr si_copy = xmlSecFindNode(xmlDocGetRootElement(copy), xmlSecNodeSignedInfo, xmlSecDSigNs);
    xmlDocPtr alone = xmlNewDoc(BAD_CAST "1.0");
    // xmlCopyNode copies the subtree and declares at its top a namespace that it used from an
    // ancestor. The new document owns the node from here on, so xmlFreeDoc(alone) releases it.
    xmlDocSetRootElement(alone, xmlCopyNode(si_copy, 1));
    // Exclusive c14n writes the namespaces an element visibly uses and leaves out the rest of its
    // ancestors' context. That is why a SignedInfo cut loose gives the same octets as inside the
    // document; with inclusive c14n the two could differ.
    int len = xmlC14NDocDumpMemory(alone, nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &c14n);
    ASSERT_GT(len, 0);
    write("si.c14n", Bytes(c14n, c14n + len));
    xmlFree(c14n);
    xmlFreeDoc(alone);
    xmlFreeDoc(copy);
    xmlChar* text = xmlNodeGetContent(sv);
    xmlSecSize n = 0;
    // The decoding writes the octets over the base64 text and puts their count in n.
    // xmlNodeGetContent returned a copy, so the document's SignatureValue is not touched.
    ASSERT_EQ(xmlSecBase64DecodeInPlace(text, &n), 0);
    write("si.sig", Bytes(text, text + n));
    xmlFree(text);
    // openssl dgst -verify takes a bare public key, not a certificate, hence the step that
    // extracts it.
    run_ok("openssl x509 -in " + q(alice().sign_pem) + " -pubkey -noout -out " + q(scratch_ / "sign.pub"));
    // dgst hashes the c14n file itself and exits non-zero on a mismatch, so a wrong digest,
    // padding or byte order in the signature ends in a failed command.
    run_ok("openssl dgst -sha1 -verify " + q(scratch_ / "sign.pub") + " -signature " + q(scratch_ / "si.sig") + " " +
           q(scratch_ / "si.c14n"));
}

// A foreign key data class: a key whose value is not this engine's RSA key
// data is refused by setKey.
xmlSecKeyDataKlass g_foreign = {
    sizeof(xmlSecKeyDataKlass), sizeof(xmlSecKeyData), BAD_CAST "foreign", 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

// The setKey callback has to check the class before it looks behind the header: an object of
// g_foreign is sizeof(xmlSecKeyData) long, with no RsaContext after it, so reading a context there
// would run past the object.
TEST_F(XmlSigEngineTest, SetKeyRefusesKeyOfAnotherClass) {
    xmlSecTransformPtr t = xmlSecTransformCreate(xmlSecVeskTransformRsaSha1Id);
    ASSERT_TRUE(t);
    // The transform is made outside a signature context, which would otherwise set its operation,
    // so the test sets it by hand before the key is given.
    t->operation = xmlSecTransformOperationSign;
    KeyPtr key{xmlSecKeyCreate()};
    // The key takes over the key data, so KeyPtr releases both.
    ASSERT_EQ(xmlSecKeySetValue(key.p, xmlSecKeyDataCreate(&g_foreign)), 0);
    (void)vesk_xmlsec_take_reports();
    EXPECT_LT(xmlSecTransformSetKey(t, key.p), 0);
    const auto reports = vesk_xmlsec_take_reports();
    // The expected text is the condition as the engine's check words it; rewording the check
    // changes the report and has to change this line too.
    EXPECT_TRUE(has_report(reports, XMLSEC_ERRORS_R_ASSERTION, "xmlSecKeyCheckId(key, ctx->keyId)"))
        << all_text(reports);
    xmlSecTransformDestroy(t);
}

// An execute while the output already holds data is refused.
TEST_F(XmlSigEngineTest, ExecuteWithOutputPendingIsRefused) {
    xmlSecTransformPtr t = xmlSecTransformCreate(xmlSecVeskTransformRsaSha1Id);
    ASSERT_TRUE(t);
    t->operation = xmlSecTransformOperationSign;
    // A proper key is set first, so that the pending output is the reason left for the refusal.
    KeyPtr key{signing_key("sign")};
    ASSERT_TRUE(key.p);
    ASSERT_EQ(xmlSecTransformSetKey(t, key.p), 0) << all_text(vesk_xmlsec_take_reports());
    xmlSecTransformCtxPtr tctx = xmlSecTransformCtxCreate();
    const xmlSecByte pending[] = {1, 2, 3};
    // Three bytes stand in the output, as if an earlier execute had left them and nobody had
    // fetched them yet.
    ASSERT_EQ(xmlSecBufferAppend(&t->outBuf, pending, sizeof pending), 0);
    (void)vesk_xmlsec_take_reports();
    EXPECT_LT(xmlSecTransformExecute(t, 1, tctx), 0);
    const auto reports = vesk_xmlsec_take_reports();
    EXPECT_TRUE(has_report(reports, XMLSEC_ERRORS_R_ASSERTION, "outSize == 0")) << all_text(reports);
    // Status None shows that the refusal comes before the transform starts its work, so its state
    // is the one it had before the call.
    EXPECT_EQ(t->status, xmlSecTransformStatusNone);
    xmlSecTransformCtxDestroy(tctx);
    xmlSecTransformDestroy(t);
}

// Only SHA-1 and RSA-SHA1 exist: a document naming another method fails
// with xmlsec1's own report, never a crash.
TEST_F(XmlSigEngineTest, OtherDigestOrSignatureMethodIsNotFound) {
    const char* const others[] = {"http://www.w3.org/2001/04/xmlenc#sha256",
                                  "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"};
    for (const char* other : others) {
        SCOPED_TRACE(other);
        DocPtr doc;
        ASSERT_EQ(sign_document(doc), 0) << all_text(vesk_xmlsec_take_reports());
        // The document is signed with the supported methods first, and the method is then swapped
        // in the serialised text.
        std::string text = serialise(doc.p);
        // An identifier with "rsa-" in it names a signature method and replaces rsa-sha1; the
        // other one replaces the digest's sha1.
        const std::string old = std::strstr(other, "rsa-") ? "http://www.w3.org/2000/09/xmldsig#rsa-sha1"
                                                           : "http://www.w3.org/2000/09/xmldsig#sha1";
        // The search includes the quotes so that it matches a whole attribute value; at + 1 then
        // skips the opening quote, and the closing one stays in place.
        const auto at = text.find("\"" + old + "\"");
        ASSERT_NE(at, std::string::npos);
        text.replace(at + 1, old.size(), other);
        DocPtr changed = parse(text);
        (void)vesk_xmlsec_take_reports();
        xmlSecDSigStatus status = xmlSecDSigStatusUnknown;
        EXPECT_LT(verify_with(changed.p, sign_cert().get(), &status), 0);
        // How far the status got before the failure is left open; what counts is that it is not
        // Succeeded.
        EXPECT_NE(status, xmlSecDSigStatusSucceeded);
        const auto reports = vesk_xmlsec_take_reports();
        EXPECT_TRUE(has_report(reports, XMLSEC_ERRORS_R_XMLSEC_FAILED, "xmlSecTransformIdListFindByHref"))
            << all_text(reports);
    }
}

// Starting and stopping nest: only the last stop ends the engine.
TEST_F(XmlSigEngineTest, StartsNestAndTheLastStopEnds) {
    // Other tests of this class use the engine without starting it, so it already runs here. This
    // pair adds one start and takes it back, which keeps the count balanced, and the signing after
    // it shows that the engine is still up.
    ASSERT_EQ(vesk_xmlsec_start(), 0);
    vesk_xmlsec_stop();
    DocPtr doc;
    EXPECT_EQ(sign_document(doc), 0) << all_text(vesk_xmlsec_take_reports());
}

// --- RSA key data and key loading ----------------------------------------------------------------

class XmlSigKeyDataTest : public XmlSigTest {};

TEST_F(XmlSigKeyDataTest, KeyTypesFollowWhatWasLoaded) {
    Eid& e = alice();
    struct Case {
        const char* name;
        // Kept as IBase*, so that the conversion to the base happens while the types are known.
        // The loader gets a bare address, and a reinterpret_cast from another interface pointer
        // would not adjust it.
        IBase* source;
        const char* pair;
        xmlSecKeyDataType type;
    };
    Ref<ICertCertificate> cert = sign_cert();
    const Case cases[] = {
        {"credentials, sign", e.creds.get(), "sign", xmlSecKeyDataTypePublic | xmlSecKeyDataTypePrivate},
        {"credentials, no name (auth)", e.creds.get(), nullptr, xmlSecKeyDataTypePublic | xmlSecKeyDataTypePrivate},
        {"certificate", cert.get(), nullptr, xmlSecKeyDataTypePublic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Format 1 makes the loader read its file name argument as the address of an object, and
        // the argument after the format, xmlsec1's password, is the name of the key pair.
        KeyPtr key{xmlSecCryptoAppKeyLoad(reinterpret_cast<const char*>(c.source), static_cast<xmlSecKeyDataFormat>(1),
                                          c.pair, nullptr, nullptr)};
        ASSERT_TRUE(key.p) << all_text(vesk_xmlsec_take_reports());
        EXPECT_EQ(xmlSecKeyGetType(key.p), c.type);
        EXPECT_EQ(xmlSecKeyDataGetSize(xmlSecKeyGetValue(key.p)), 2048u);
    }
}

// Without a name the pair is "auth": its public key is the auth
// certificate's, so a signature it makes verifies with that certificate.
TEST_F(XmlSigKeyDataTest, NoNameMeansTheAuthPair) {
    Eid& e = alice();
    KeyPtr key{xmlSecCryptoAppKeyLoad(reinterpret_cast<const char*>(static_cast<IBase*>(e.creds.get())),
                                      static_cast<xmlSecKeyDataFormat>(1), nullptr, nullptr, nullptr)};
    ASSERT_TRUE(key.p);
    Ref<IAlgPublicKey> pub;
    ASSERT_EQ(xmlSecVeskKeyDataGetPublicKey(xmlSecKeyGetValue(key.p), pub.put()), 0);
    Buffer mine, auths;
    Ref<IAlgPublicKey> auth_pub;
    ASSERT_EQ(load_cert(testing::read_file(root() / "alice" / "auth.crt"))->get_public_key(auth_pub.put()), 0u);
    ASSERT_EQ(pub->get_info("modulus", mine), 0u);
    ASSERT_EQ(auth_pub->get_info("modulus", auths), 0u);
    // The two public keys are reached by different ways, through the credentials and through the
    // certificate file, so they are compared by modulus and not by pointer.
    EXPECT_EQ(Bytes(mine.data, mine.data + mine.size), Bytes(auths.data, auths.data + auths.size));
}

// Credentials by a registry name that is not configured, and formats other
// than names and objects, give no key.
TEST_F(XmlSigKeyDataTest, KeyLoadReportsWhatItCannotUse) {
    struct Case {
        const char* source;
        int format;
        const char* report;
    };
    // With format 0 the source is a name, so the first case gets as far as the lookup and fails
    // there. The other two are refused for the format itself.
    const Case cases[] = {
        {"no-such-credentials", 0, "VeskLoadCredentials"},
        {"whatever", xmlSecKeyDataFormatDer, "Bad credentials format"},
        {"whatever", xmlSecKeyDataFormatPkcs12, "Bad credentials format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        (void)vesk_xmlsec_take_reports();
        EXPECT_EQ(xmlSecCryptoAppKeyLoad(c.source, static_cast<xmlSecKeyDataFormat>(c.format), nullptr, nullptr,
                                         nullptr),
                  nullptr);
        const auto reports = vesk_xmlsec_take_reports();
        EXPECT_TRUE(has_report(reports, XMLSEC_ERRORS_R_XMLSEC_FAILED, c.report)) << all_text(reports);
    }
}

// A key with the public half only (from a certificate) does not sign:
// xmlsec1 refuses it against the transform's requirement.
TEST_F(XmlSigKeyDataTest, VerifyingKeyDoesNotSign) {
    DocPtr doc = parse(kDocument);
    xmlNodePtr sig = add_template(doc.p);
    ASSERT_TRUE(sig);
    // Without a keys manager the context has no store to find another key in, so signKey is the
    // key that gets judged.
    DSigCtxPtr ctx{xmlSecDSigCtxCreate(nullptr)};
    // The context owns signKey and destroys it with itself, so the key is not put in a KeyPtr,
    // which would release it a second time.
    ctx.p->signKey = cert_key(sign_cert().get());
    ASSERT_TRUE(ctx.p->signKey);
    EXPECT_LT(xmlSecDSigCtxSign(ctx.p, sig), 0);
    // The template's SignatureValue must still be empty: the refusal comes before a value is
    // written there.
    EXPECT_TRUE(texts_of(xmlDocGetRootElement(doc.p), "SignatureValue").at(0).empty());
}

// The first two cases pass an intact certificate, so the format is what gets them refused, even
// CertDer (8), whose name fits the data. The third passes the accepted format, Der (3), and fails
// later, in decoding. The reason codes keep the two apart: INVALID_FORMAT and CRYPTO_FAILED.
TEST_F(XmlSigKeyDataTest, CertificateLoadRefusesFormatsOtherThanDer) {
    const Bytes der = sign_der();
    struct Case {
        int format;
        Bytes data;
        int reason;
        std::string message;
    };
    Bytes damaged = der;
    // Half of the DER leaves the outer length pointing past the end of the data.
    damaged.resize(der.size() / 2);
    const Case cases[] = {
        {xmlSecKeyDataFormatPem, der, XMLSEC_ERRORS_R_INVALID_FORMAT, "format=2"},
        {xmlSecKeyDataFormatCertDer, der, XMLSEC_ERRORS_R_INVALID_FORMAT, "format=8"},
        {xmlSecKeyDataFormatDer, damaged, XMLSEC_ERRORS_R_CRYPTO_FAILED, "format=3, error="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        KeyPtr key{cert_key(sign_cert().get())};
        ASSERT_TRUE(key.p);
        (void)vesk_xmlsec_take_reports();
        EXPECT_LT(xmlSecCryptoAppKeyCertLoadMemory(key.p, c.data.data(), static_cast<xmlSecSize>(c.data.size()),
                                                   static_cast<xmlSecKeyDataFormat>(c.format)),
                  0);
        const auto reports = vesk_xmlsec_take_reports();
        EXPECT_TRUE(has_report(reports, c.reason, c.message)) << all_text(reports);
    }
}

// The damaged DER's report carries the core library's own code.
TEST_F(XmlSigKeyDataTest, DamagedCertificateReportsTheCoreLibrarysCode) {
    Bytes damaged = sign_der();
    damaged.resize(damaged.size() / 2);
    Buffer b;
    ASSERT_EQ(b.assign(damaged.data(), damaged.size()), 0u);
    Ref<ICertCertificate> c;
    // Decoding the same bytes directly gives the expected code, so the test holds no number of its
    // own and follows the core library if its codes change.
    const std::uint32_t code = VeskLoadCertificate(&b, c.put());
    ASSERT_NE(code, 0u);
    KeyPtr key{cert_key(sign_cert().get())};
    (void)vesk_xmlsec_take_reports();
    EXPECT_LT(xmlSecCryptoAppKeyCertLoadMemory(key.p, damaged.data(), static_cast<xmlSecSize>(damaged.size()),
                                               xmlSecKeyDataFormatDer),
              0);
    const auto reports = vesk_xmlsec_take_reports();
    EXPECT_TRUE(has_report(reports, XMLSEC_ERRORS_R_CRYPTO_FAILED, "format=3, error=" + std::to_string(code)))
        << all_text(reports);
}

// An empty element and one with Modulus and Exponent are refused with the same report, so the
// refusal does not depend on the content. A KeyInfo with nothing but an RSAKeyValue thus yields no
// key through this class.
TEST_F(XmlSigKeyDataTest, RsaKeyValueIsNeverRead) {
    const char* const values[] = {
        "<RSAKeyValue xmlns=\"http://www.w3.org/2000/09/xmldsig#\"/>",
        "<RSAKeyValue xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><Modulus>AQAB</Modulus>"
        "<Exponent>AQAB</Exponent></RSAKeyValue>",
    };
    for (const char* v : values) {
        DocPtr doc = parse(v);
        KeyPtr key{xmlSecKeyCreate()};
        xmlSecKeyInfoCtxPtr ctx = xmlSecKeyInfoCtxCreate(nullptr);
        (void)vesk_xmlsec_take_reports();
        EXPECT_LT(xmlSecKeyDataXmlRead(xmlSecVeskKeyDataRsaId, key.p, xmlDocGetRootElement(doc.p), ctx), 0);
        const auto reports = vesk_xmlsec_take_reports();
        EXPECT_TRUE(has_report(reports, XMLSEC_ERRORS_R_INVALID_KEY_DATA, "xmlSecVeskKeyDataRsaXmlRead"))
            << all_text(reports);
        xmlSecKeyInfoCtxDestroy(ctx);
    }
}

// RSAKeyValue of a signing key and of a certificate's key both carry the
// modulus and exponent openssl reads from the certificate.
TEST_F(XmlSigKeyDataTest, RsaKeyValueCarriesModulusAndExponent) {
    // openssl prints "Modulus=" and the hex digits; what follows the equals sign is kept, and the
    // loop below drops the line end.
    std::string modulus_hex = run_ok("openssl x509 -in " + q(alice().sign_pem) + " -noout -modulus");
    modulus_hex = modulus_hex.substr(modulus_hex.find('=') + 1);
    while (!modulus_hex.empty() && (modulus_hex.back() == '\n' || modulus_hex.back() == '\r')) modulus_hex.pop_back();
    // One key has a private half and the other does not; the writer has to find the modulus and
    // exponent for both.
    KeyPtr from_creds{signing_key("sign")};
    KeyPtr from_cert{cert_key(sign_cert().get())};
    for (xmlSecKeyPtr key : {from_creds.p, from_cert.p}) {
        ASSERT_TRUE(key);
        // A fresh empty element for each key keeps the children written for one apart from those
        // of the other.
        DocPtr doc = parse("<RSAKeyValue xmlns=\"http://www.w3.org/2000/09/xmldsig#\"/>");
        xmlSecKeyInfoCtxPtr ctx = xmlSecKeyInfoCtxCreate(nullptr);
        ASSERT_EQ(xmlSecKeyDataXmlWrite(xmlSecVeskKeyDataRsaId, key, xmlDocGetRootElement(doc.p), ctx), 0)
            << all_text(vesk_xmlsec_take_reports());
        xmlSecKeyInfoCtxDestroy(ctx);
        xmlNodePtr root = xmlDocGetRootElement(doc.p);
        // Text nodes such as line breaks may stand between the elements, so the test steps from
        // element to element.
        xmlNodePtr first = xmlSecGetNextElementNode(root->children);
        ASSERT_TRUE(first);
        EXPECT_TRUE(xmlStrEqual(first->name, BAD_CAST "Modulus"));
        xmlNodePtr second = xmlSecGetNextElementNode(first->next);
        ASSERT_TRUE(second);
        EXPECT_TRUE(xmlStrEqual(second->name, BAD_CAST "Exponent"));
        auto decoded = [](xmlNodePtr n) {
            xmlChar* t = xmlNodeGetContent(n);
            xmlSecSize size = 0;
            EXPECT_EQ(xmlSecBase64DecodeInPlace(t, &size), 0);
            Bytes out(t, t + size);
            xmlFree(t);
            return out;
        };
        Buffer m;
        Bytes mod = decoded(first);
        LibString hex;
        ASSERT_EQ(m.assign(mod.data(), mod.size()), 0u);
        ASSERT_EQ(VeskBufferToHex(m, hex.put()), 0u);
        // The comparison is of exact text, so the Modulus must come without the zero octet that a
        // DER integer puts before a set top bit; with it the hex would begin with 00 and be two
        // digits longer than openssl's.
        EXPECT_EQ(std::string(hex.c_str()), modulus_hex);
        // The exponent 65537 is 0x010001, hence three octets with no padding.
        EXPECT_EQ(decoded(second), (Bytes{0x01, 0x00, 0x01}));
    }
}

TEST_F(XmlSigKeyDataTest, GenerateFailsAndSizeAndDumpsTellTheModulusLength) {
    KeyPtr key{cert_key(sign_cert().get())};
    ASSERT_TRUE(key.p);
    xmlSecKeyDataPtr data = xmlSecKeyGetValue(key.p);
    (void)vesk_xmlsec_take_reports();
    EXPECT_LT(xmlSecKeyDataGenerate(data, 2048, xmlSecKeyDataTypePrivate), 0);
    const auto reports = vesk_xmlsec_take_reports();
    EXPECT_TRUE(has_report(reports, XMLSEC_ERRORS_R_XMLSEC_FAILED, "key generation is not supported"))
        << all_text(reports);

    // The size is in bits: 2048 for a modulus of 256 octets.
    EXPECT_EQ(xmlSecKeyDataGetSize(data), 2048u);
    char* text = nullptr;
    std::size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    xmlSecKeyDataDebugDump(data, f);
    xmlSecKeyDataDebugXmlDump(data, f);
    // open_memstream brings text and size up to date when the stream is flushed or closed, so they
    // are read after fclose; the buffer is then the caller's to free.
    std::fclose(f);
    EXPECT_EQ(std::string(text, size), "=== rsa key: size = 2048\n<RSAKeyValue size=\"2048\" />\n");
    std::free(text);
}

} // namespace
} // namespace vesk::xmlsig_test
