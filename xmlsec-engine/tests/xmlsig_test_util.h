/*
 * Builds, signs and verifies XML signatures inside the test process. parse gives a libxml tree,
 * add_template hangs an unfilled signature on its root, signing_key turns one of alice's card keys
 * into an xmlsec key, and sign_document chains the three before xmlsec fills the template in.
 * verify_with goes the other way, with the key taken from a certificate. alice is issued on first
 * use and then shared by the rest of the test. SetUp starts the engine before a test makes keys or
 * contexts, and TearDown drops alice's card objects before it stops the engine.
 */
#pragma once
// What the XML signature engine tests share: an openssl CA trusted by the
// test's root, a soft EID "alice" whose authentication and signature pairs
// that CA issued, the engine started for each test, documents, templates and
// the reports xmlsec1 made.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <xmlsec/base64.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include "core/security/tests/issued_eid_fixture.h"
#include "xmlsec-engine/xmlsec_vesk.h"

namespace vesk::xmlsig_test {

using Path = std::filesystem::path;
using Bytes = std::vector<std::uint8_t>;

// A document with a root and some content to sign.
inline constexpr const char* kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<oobresponse ID=\"r1\">\n<data>aGVsbG8=</data>\n<random>r1</random>\n<authnrequestid>a7</authnrequestid>\n"
    "<date>2026-12-28</date>\n</oobresponse>\n";

// Sole owner of one document. Declaring the moves removes copying, so two holders cannot free the
// same tree; code that takes doc.p only borrows it.
struct DocPtr {
    xmlDocPtr p = nullptr;
    DocPtr() = default;
    explicit DocPtr(xmlDocPtr d) : p(d) {}
    DocPtr(DocPtr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    // The old document moves into the source and is freed with it. In doc = parse(...) the
    // temporary takes the old tree away at the end of the statement.
    DocPtr& operator=(DocPtr&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    ~DocPtr() {
        if (p) xmlFreeDoc(p);
    }
};
// Fill it in place and do not copy it, since a copy would destroy the same key again. A key given
// to a signature context must not be held here as well.
struct KeyPtr {
    xmlSecKeyPtr p = nullptr;
    ~KeyPtr() {
        if (p) xmlSecKeyDestroy(p);
    }
};
// Destroying the context also destroys its signKey, so a key assigned there belongs to the context
// from then on.
struct DSigCtxPtr {
    xmlSecDSigCtxPtr p = nullptr;
    ~DSigCtxPtr() {
        if (p) xmlSecDSigCtxDestroy(p);
    }
};

inline DocPtr parse(const std::string& text) {
    // Text that does not parse leaves p null, which sign_document checks. XML_PARSE_NONET keeps
    // the parser from fetching anything over the network.
    return DocPtr(xmlReadMemory(text.data(), static_cast<int>(text.size()), "doc.xml", nullptr, XML_PARSE_NONET));
}
inline std::string serialise(xmlDocPtr doc) {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &mem, &size);
    std::string out(reinterpret_cast<const char*>(mem), static_cast<std::size_t>(size));
    xmlFree(mem);
    return out;
}
// The text of every element of that local name, in document order.
inline std::vector<std::string> texts_of(xmlNodePtr node, const char* name) {
    std::vector<std::string> out;
    // The walk covers the given node, its later siblings and everything below them, so start at
    // the root for a whole document. A null node gives an empty list.
    for (xmlNodePtr cur = node; cur; cur = cur->next) {
        if (cur->type == XML_ELEMENT_NODE && xmlStrEqual(cur->name, BAD_CAST name)) {
            xmlChar* c = xmlNodeGetContent(cur);
            // An element without content still adds an entry, so the result has one string per
            // matching element.
            out.emplace_back(c ? reinterpret_cast<const char*>(c) : "");
            xmlFree(c);
        }
        // Content includes that of nested elements, so a nested match is reported twice: a holding
        // "x" and an inner a holding "y" gives "xy", then "y".
        std::vector<std::string> inner = texts_of(cur->children, name);
        out.insert(out.end(), inner.begin(), inner.end());
    }
    return out;
}

// Which children the template's X509Data asks for.
enum class X509Child { certificate, subject, issuer_serial, ski };

// The template of the agent's signatures, as the last child of the root.
inline xmlNodePtr add_template(xmlDocPtr doc, X509Child child = X509Child::certificate) {
    xmlNodePtr sig = xmlSecTmplSignatureCreate(doc, xmlSecTransformExclC14NId, xmlSecVeskTransformRsaSha1Id, nullptr);
    if (!sig) return nullptr;
    // From here the document owns the signature, so the null returns below leave nothing to free.
    xmlAddChild(xmlDocGetRootElement(doc), sig);
    // The empty URI refers to the whole document that holds the signature. The enveloped transform
    // must go with it: it takes the Signature element out of the digest, which would otherwise
    // change as soon as the digest and signature values were written.
    xmlNodePtr ref = xmlSecTmplSignatureAddReference(sig, xmlSecVeskTransformSha1Id, nullptr, BAD_CAST "", nullptr);
    if (!ref || !xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId)) return nullptr;
    xmlNodePtr info = xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr);
    xmlNodePtr data = info ? xmlSecTmplKeyInfoAddX509Data(info) : nullptr;
    if (!data) return nullptr;
    switch (child) {
    case X509Child::certificate: return xmlSecTmplX509DataAddCertificate(data) ? sig : nullptr;
    case X509Child::subject: return xmlSecTmplX509DataAddSubjectName(data) ? sig : nullptr;
    case X509Child::issuer_serial: return xmlSecTmplX509DataAddIssuerSerial(data) ? sig : nullptr;
    case X509Child::ski: return xmlSecTmplX509DataAddSKI(data) ? sig : nullptr;
    }
    return nullptr;
}

// The reason must be equal, while the text may be either the whole subject or any part of the
// message: "digest do not match" finds "data and digest do not match".
inline bool has_report(const std::vector<VeskXmlsecReport>& reports, int reason, const std::string& subject_or_message) {
    for (const auto& r : reports)
        if (r.reason == reason &&
            (r.subject == subject_or_message || r.message.find(subject_or_message) != std::string::npos))
            return true;
    return false;
}
inline std::string all_text(const std::vector<VeskXmlsecReport>& reports) {
    std::string out;
    for (const auto& r : reports) out += r.text() + "\n";
    return out;
}

// The time zone for the scope of one check.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        // The value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // An unset TZ and an empty one are different settings, so had_ decides between restoring and
    // unsetting. tzset then makes the C library take up the change.
    ~ZoneScope() {
        if (had_) ::setenv("TZ", saved_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

class XmlSigTest : public token_test::IssuedEidTest {
protected:
    void SetUp() override {
        IssuedEidTest::SetUp();
        prepare_ca();
        // A failure leaves SetUp before started_ is set. TearDown still runs then, and the flag
        // keeps it from stopping an engine that did not start.
        ASSERT_EQ(vesk_xmlsec_start(), 0) << all_text(vesk_xmlsec_take_reports());
        started_ = true;
    }
    void TearDown() override {
        // Card and credentials are released while the engine and the base fixture are still up.
        alice_ = {};
        if (started_) vesk_xmlsec_stop();
        IssuedEidTest::TearDown();
    }

    // alice: auth and sign pairs from the CA, the sign certificate with the
    // serial number 0x01A2 and `sign_days` of validity.
    Eid& alice(int sign_days = 30) {
        // sign_days counts only in the call that issues alice: after alice(), alice(1) still
        // returns the certificate of 30 days. A test that needs another validity must ask for it
        // first.
        if (!alice_.card) {
            issue(root() / "alice", "auth", "/CN=alice", "keyUsage=digitalSignature,keyEncipherment", "alice.auth");
            // Set between the two calls so that it applies to the signature certificate and not to
            // the authentication one.
            serial_ = 0x01A2;
            issue(root() / "alice", "sign", "/CN=alice signature", "keyUsage=nonRepudiation", "alice.sign", sign_days);
            alice_.name = "alice";
            alice_.auth_pem = scratch_ / "alice.auth.pem";
            alice_.auth_key = scratch_ / "alice.auth.key.pem";
            alice_.sign_pem = scratch_ / "alice.sign.pem";
            alice_.sign_key = scratch_ / "alice.sign.key.pem";
            alice_.card = card("alice");
            // The function returns a reference, so the fatal ASSERT macros cannot be used here;
            // the check below keeps a missing card from being dereferenced.
            EXPECT_TRUE(alice_.card);
            if (alice_.card) {
                EXPECT_EQ(alice_.card->verify_pin("12345", kPinSign), 0u) << last_error();
                EXPECT_EQ(alice_.card->verify_pin("12345", kPinAuth), 0u) << last_error();
                EXPECT_EQ(alice_.card->identify(alice_.creds.put()), 0u) << last_error();
            }
        }
        return alice_;
    }
    // alice comes first because the file exists only once she has been issued.
    Bytes sign_der() {
        (void)alice();
        return testing::read_file(root() / "alice" / "sign.crt");
    }
    Ref<ICertCertificate> sign_cert() { return load_cert(sign_der()); }

    // A signing key of alice's pair `name` with its certificate attached.
    xmlSecKeyPtr signing_key(const char* name) {
        Eid& e = alice();
        // The signature key asks for its PIN before every signature.
        EXPECT_EQ(e.card->verify_pin("12345", std::strcmp(name, "sign") == 0 ? kPinSign : kPinAuth), 0u)
            << last_error();
        // The file name parameter carries an object pointer, not a path, and the password
        // parameter carries the name of the pair. The static_cast to IBase comes first because
        // reinterpret_cast alone would not adjust the address to that base.
        xmlSecKeyPtr key = xmlSecCryptoAppKeyLoad(reinterpret_cast<const char*>(static_cast<IBase*>(e.creds.get())),
                                                  static_cast<xmlSecKeyDataFormat>(1), name, nullptr, nullptr);
        if (!key) return nullptr;
        const Bytes der = testing::read_file(root() / "alice" / (std::string(name) + ".crt"));
        // Without its certificate the key is of no use to the callers, so it is destroyed and null
        // returned. On success the caller owns the key.
        if (xmlSecCryptoAppKeyCertLoadMemory(key, der.data(), static_cast<xmlSecSize>(der.size()),
                                             xmlSecKeyDataFormatDer) < 0) {
            xmlSecKeyDestroy(key);
            return nullptr;
        }
        return key;
    }
    // An empty CRL of the CA, made by openssl, as base64 without line breaks.
    std::string ca_crl_base64() {
        // openssl ca needs a database and a CRL number even to list nothing; the empty index.txt
        // is what makes the CRL empty. The paths in crl.cnf are relative, hence the cd.
        soft_test::run_ok("cd " + soft_test::q(scratch_.path()) +
                          " && mkdir -p crlca && touch crlca/index.txt && echo 01 > crlca/crlnumber && printf '%s\\n' "
                          "'[ca]' 'default_ca=d' '[d]' 'database=crlca/index.txt' 'crlnumber=crlca/crlnumber' "
                          "'default_md=sha256' 'default_crl_days=1' > crl.cnf && "
                          "openssl ca -config crl.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem && "
                          "openssl crl -in crl.pem -outform DER -out crl.der");
        const Bytes der = testing::read_file(scratch_ / "crl.der");
        xmlChar* b = xmlSecBase64Encode(der.data(), static_cast<xmlSecSize>(der.size()), 0);
        std::string out(reinterpret_cast<char*>(b));
        xmlFree(b);
        return out;
    }

    // The same pointer passing as in signing_key, but without a pair name. The key holds the
    // public half only, so it can verify but not sign.
    static xmlSecKeyPtr cert_key(ICertCertificate* cert) {
        return xmlSecCryptoAppKeyLoad(reinterpret_cast<const char*>(static_cast<IBase*>(cert)),
                                      static_cast<xmlSecKeyDataFormat>(1), nullptr, nullptr, nullptr);
    }

    // kDocument signed by alice's sign key: 0 and the document, or -1.
    int sign_document(DocPtr& doc, X509Child child = X509Child::certificate) {
        doc = parse(kDocument);
        xmlNodePtr sig = doc.p ? add_template(doc.p, child) : nullptr;
        if (!sig) return -1;
        DSigCtxPtr ctx{xmlSecDSigCtxCreate(nullptr)};
        // signing_key presents the PIN again just before this signature, and the context takes
        // over the key.
        ctx.p->signKey = signing_key("sign");
        if (!ctx.p->signKey) return -1;
        return xmlSecDSigCtxSign(ctx.p, sig);
    }

    // xmlSecDSigCtxVerify's result and status with the certificate's key.
    static int verify_with(xmlDocPtr doc, ICertCertificate* cert, xmlSecDSigStatus* status) {
        // -2 tells a key that did not load from xmlsec's own -1, and leaves *status untouched.
        DSigCtxPtr ctx{xmlSecDSigCtxCreate(nullptr)};
        ctx.p->signKey = cert_key(cert);
        if (!ctx.p->signKey) return -2;
        // A result of 0 says only that the check ran to its end. Whether the signature holds is in
        // *status, so callers must look at both.
        int ret = xmlSecDSigCtxVerify(ctx.p, xmlSecFindNode(xmlDocGetRootElement(doc), xmlSecNodeSignature,
                                                             xmlSecDSigNs));
        *status = ctx.p->status;
        return ret;
    }

    Eid alice_;
    bool started_ = false;
};

} // namespace vesk::xmlsig_test
