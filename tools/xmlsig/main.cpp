// vesk-xmlsig: enveloped XML signatures with card and soft EID keys through
// the suite's xmlsec1 engine, and their verification.
//
//   sign --reader <name> --key auth|sign [--keyname]
//        [--x509data cert|subject|issuer-serial|ski] [--uri ""|none] <in.xml> <out.xml>
//        The PIN of the key (the authentication PIN for auth, the signature
//        PIN for sign) is read from stdin. The signature (exclusive
//        canonicalisation, RSA-SHA1, SHA-1, the enveloped-signature
//        transform) replaces a Signature of the document or becomes the last
//        child of its root; KeyInfo holds X509Data (by default the
//        certificate) and, with --keyname, the subject as KeyName.
//   verify --cert <der> <in.xml>
//        The key is the given certificate's.
//   verify --keyinfo [--time <unix seconds>] <in.xml>
//        The key is that of the KeyInfo's certificate that the suite's
//        certificate verification accepts (at the given time, else now).
//
// Exit 0: done / valid; 1: failed or invalid, with xmlsec1's reports on
// stderr; 2: wrong usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "tools/common/report.h"
#include "tools/common/secret_line.h"
#include "xmlsec-engine/xmlsec_vesk.h"

using namespace vesk;

namespace {

// Signs an XML document with a key held by a card, or checks the signature in one. main starts the
// engine and run turns the arguments into one call of sign or verify. Both parse the input into a
// tree, locate its Signature node and give that node to an xmlsec1 context, whose key comes from
// the credentials, from a certificate file or from the KeyInfo through a keys manager. Failures
// with a suite code go through tool::fail and those of xmlsec1 through invalid. The status travels
// back to main, which stops the engine only after the objects of sign and verify are gone.
constexpr const char* kProgram = "vesk-xmlsig";

int usage() {
    std::fprintf(stderr,
                 "usage: vesk-xmlsig sign --reader <name> --key auth|sign [--keyname]\n"
                 "                   [--x509data cert|subject|issuer-serial|ski] [--uri \"\"|none] <in.xml> <out.xml>\n"
                 "       vesk-xmlsig verify --cert <certificate.der> <in.xml>\n"
                 "       vesk-xmlsig verify --keyinfo [--time <unix seconds>] <in.xml>\n"
                 "  sign reads the key's PIN from stdin.\n");
    return 2;
}

// xmlsec1's reports of this thread on stderr; returns 1.
int invalid(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
    for (const VeskXmlsecReport& r : vesk_xmlsec_take_reports()) std::fprintf(stderr, "  %s\n", r.text().c_str());
    return 1;
}

// False means that the file could not be opened. An empty file gives true and an empty string,
// which the XML parser then refuses.
bool read_file(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Frees the whole tree on every return path, including a signature template already linked into
// it. Keep one owner per pointer: a copy of this struct would free the same tree again.
struct Doc {
    xmlDocPtr p = nullptr;
    ~Doc() {
        if (p) xmlFreeDoc(p);
    }
};
// Destroying the context also destroys the signKey set in it, so the key must not be freed
// separately.
struct DSigCtx {
    xmlSecDSigCtxPtr p = nullptr;
    ~DSigCtx() {
        if (p) xmlSecDSigCtxDestroy(p);
    }
};
// The manager owns the stores it has adopted and frees them with itself. It must outlive a context
// created with it, so declare it before that context.
struct KeysMngr {
    xmlSecKeysMngrPtr p = nullptr;
    ~KeysMngr() {
        if (p) xmlSecKeysMngrDestroy(p);
    }
};
struct Key {
    xmlSecKeyPtr p = nullptr;
    ~Key() {
        if (p) xmlSecKeyDestroy(p);
    }
};

// The pointers refer to argv and are not owned. The defaults put the certificate in X509Data and
// write the reference with an empty URI; run checks the values before sign sees them.
struct SignOptions {
    const char* reader = nullptr;
    const char* key = nullptr;
    bool keyname = false;
    std::string x509data = "cert";
    bool uri = true;
    const char* in = nullptr;
    const char* out = nullptr;
};

// The template of the signature, placed in the document.
xmlNodePtr add_template(xmlDocPtr doc, const SignOptions& o) {
    xmlNodePtr sig = xmlSecTmplSignatureCreate(doc, xmlSecTransformExclC14NId, xmlSecVeskTransformRsaSha1Id, nullptr);
    if (!sig) return nullptr;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // Finds the first Signature in document order. The new node takes exactly its place, which
    // lets sign find the template again with the same search.
    xmlNodePtr old = xmlSecFindNode(root, xmlSecNodeSignature, xmlSecDSigNs);
    if (old) {
        xmlReplaceNode(old, sig);
        // xmlReplaceNode only unlinks the old node, so it no longer goes with the document and has
        // to be freed here.
        xmlFreeNode(old);
    } else {
        xmlAddChild(root, sig);
    }
    // An empty URI refers to the document that holds the signature; a null one leaves the
    // attribute out altogether.
    xmlNodePtr ref = xmlSecTmplSignatureAddReference(sig, xmlSecVeskTransformSha1Id, nullptr,
                                                     o.uri ? BAD_CAST "" : nullptr, nullptr);
    // The enveloped transform takes the Signature out of the digested data. Without it the digest
    // would cover the element that its own value is written into.
    if (!ref || !xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId)) return nullptr;
    xmlNodePtr info = xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr);
    if (!info) return nullptr;
    xmlNodePtr data = xmlSecTmplKeyInfoAddX509Data(info);
    if (!data) return nullptr;
    // The name stays empty here and is filled in at signing time from the name that sign sets on
    // the key.
    if (o.keyname && !xmlSecTmplKeyInfoAddKeyName(info, nullptr)) return nullptr;
    // Adds one empty child as a placeholder for the signer to fill from the key's certificate. An
    // unknown choice leaves child null and so counts as a failure.
    xmlNodePtr child = nullptr;
    if (o.x509data == "cert") child = xmlSecTmplX509DataAddCertificate(data);
    else if (o.x509data == "subject") child = xmlSecTmplX509DataAddSubjectName(data);
    else if (o.x509data == "issuer-serial") child = xmlSecTmplX509DataAddIssuerSerial(data);
    else if (o.x509data == "ski") child = xmlSecTmplX509DataAddSKI(data);
    return child ? sig : nullptr;
}

// Reads the PIN, opens the reader and its card, verifies the PIN and then asks the card for its
// credentials. Returns 0 on success, else the code of the first step that failed.
std::uint32_t card_credentials(const char* reader, const char* key_name, ISecCredentials** out) {
    SecureBuffer pin;
    // Comes before the reader is opened, so that input without a PIN ends the program without
    // touching the card. A blank line still counts as a line and gives an empty PIN.
    if (!tool::read_secret_line(pin)) return VeskReportError(E_INVALID_PARAMETER, "no PIN on stdin");
    Ref<ICardReader> r;
    if (std::uint32_t rc = VeskOpenReader(reader, r.put())) return rc;
    Ref<ICardCard> card;
    if (std::uint32_t rc = r->open_card(card.put())) return rc;
    // Anything but "sign" selects the authentication PIN; run lets only "auth" and "sign" through.
    const std::uint8_t ref = std::strcmp(key_name, "sign") == 0 ? kPinSign : kPinAuth;
    std::uint32_t rc = card->verify_pin(tool::text_of(pin), ref);
    // Cleared before the result is looked at, so that the PIN is dropped after a refusal as well
    // as after success.
    pin.clear();
    if (rc) return rc;
    return card->identify(out);
}

// Fetches the certificate of the chosen key, builds the template in the parsed document, signs it
// and saves the tree. creds is declared before the context, so it is released after the context
// and its key.
int sign(const SignOptions& o) {
    Ref<ISecCredentials> creds;
    if (std::uint32_t rc = card_credentials(o.reader, o.key, creds.put())) return tool::fail(kProgram, "card", rc);
    Ref<IBase> object;
    Ref<ICertCertificate> cert;
    Buffer der;
    if (std::uint32_t rc = creds->lookup(o.key, kCredCertificate, object.put()))
        return tool::fail(kProgram, "certificate", rc);
    // A lookup that returns 0 may still leave object null, so that is tested before the object is
    // asked for its certificate interface.
    if (!object || object->query_interface(ICertCertificate::iid, cert.put_void()) != 0)
        return tool::fail(kProgram, "certificate", E_NOT_SUPPORTED, "not a certificate");
    if (std::uint32_t rc = cert->encode(der)) return tool::fail(kProgram, "certificate", rc);

    std::string text;
    if (!read_file(o.in, text)) return tool::fail(kProgram, o.in, E_INVALID_PARAMETER, "cannot be read");
    // The path serves as the document's base URL, and XML_PARSE_NONET keeps the parser from
    // fetching anything over the network.
    Doc doc{xmlReadMemory(text.data(), static_cast<int>(text.size()), o.in, nullptr, XML_PARSE_NONET)};
    if (!doc.p || !xmlDocGetRootElement(doc.p)) return invalid("the document cannot be parsed");
    if (!add_template(doc.p, o)) return invalid("the signature template cannot be made");

    DSigCtx ctx{xmlSecDSigCtxCreate(nullptr)};
    if (!ctx.p) return invalid("no signature context");
    // The file name argument carries the address of the credentials object instead of a path. The
    // cast to IBase* comes first because the type is lost in the char pointer, and the address has
    // to be that of the IBase part.
    ctx.p->signKey = xmlSecCryptoAppKeyLoad(reinterpret_cast<const char*>(static_cast<IBase*>(creds.get())),
                                            static_cast<xmlSecKeyDataFormat>(1), o.key, nullptr, nullptr);
    if (!ctx.p->signKey) return invalid("the key cannot be loaded");
    // Attaches the certificate to the key, as the X509Data placeholder is filled from the key's
    // certificates.
    if (xmlSecCryptoAppKeyCertLoadMemory(ctx.p->signKey, der.data, static_cast<xmlSecSize>(der.size),
                                         xmlSecKeyDataFormatDer) < 0)
        return invalid("the certificate cannot be attached");
    if (o.keyname) {
        Ref<ICertName> subject;
        LibString name;
        // When get_subject fails, the || stops before subject is used. When only to_string fails,
        // rc is 0, so E_INTERNAL is reported in its place.
        if (std::uint32_t rc = cert->get_subject(subject.put()); rc || subject->to_string(name.put()))
            return tool::fail(kProgram, "subject", rc ? rc : E_INTERNAL);
        if (xmlSecKeySetName(ctx.p->signKey, BAD_CAST name.c_str()) < 0) return invalid("the key name cannot be set");
    }
    xmlNodePtr sig = xmlSecFindNode(xmlDocGetRootElement(doc.p), xmlSecNodeSignature, xmlSecDSigNs);
    if (xmlSecDSigCtxSign(ctx.p, sig) < 0) return invalid("signing failed");
    // Reached only after signing has succeeded, so an earlier failure leaves the output path
    // untouched. The input is in memory by now, so both paths may name the same file.
    if (xmlSaveFile(o.out, doc.p) < 0) return tool::fail(kProgram, o.out, E_INTERNAL, "cannot be written");
    // The result is dropped: reports gathered during a successful run are not printed.
    vesk_xmlsec_take_reports();
    return 0;
}

// Exactly one key source is in use: cert_path is null when keyinfo is true, and when matters only
// with keyinfo. run enforces this.
int verify(const char* cert_path, bool keyinfo, long long when, const char* in) {
    std::string text;
    if (!read_file(in, text)) return tool::fail(kProgram, in, E_INVALID_PARAMETER, "cannot be read");
    Doc doc{xmlReadMemory(text.data(), static_cast<int>(text.size()), in, nullptr, XML_PARSE_NONET)};
    if (!doc.p || !xmlDocGetRootElement(doc.p)) return invalid("the document cannot be parsed");
    xmlNodePtr sig = xmlSecFindNode(xmlDocGetRootElement(doc.p), xmlSecNodeSignature, xmlSecDSigNs);
    if (!sig) return invalid("no Signature element");

    KeysMngr mngr;
    DSigCtx ctx;
    if (keyinfo) {
        mngr.p = xmlSecKeysMngrCreate();
        if (!mngr.p) return invalid("no keys manager");
        xmlSecKeyStorePtr keys = xmlSecKeyStoreCreate(xmlSecVeskKeysStoreId);
        // The manager owns a store only after a successful adopt, so on failure a store that was
        // created must be destroyed here. The certificate store below follows the same rule.
        if (!keys || xmlSecKeysMngrAdoptKeysStore(mngr.p, keys) < 0) {
            if (keys) xmlSecKeyStoreDestroy(keys);
            return invalid("no keys store");
        }
        xmlSecKeyDataStorePtr store = xmlSecKeyDataStoreCreate(xmlSecVeskX509StoreId);
        if (!store || xmlSecKeysMngrAdoptDataStore(mngr.p, store) < 0) {
            if (store) xmlSecKeyDataStoreDestroy(store);
            return invalid("no certificate store");
        }
        // With no signKey in the context, xmlsec1 asks this callback for the key while it reads
        // the KeyInfo.
        mngr.p->getKey = xmlSecKeysMngrGetKey;
        ctx.p = xmlSecDSigCtxCreate(mngr.p);
        if (!ctx.p) return invalid("no signature context");
        ctx.p->keyInfoReadCtx.certsVerificationTime = static_cast<time_t>(when);
    } else {
        std::string der_text;
        if (!read_file(cert_path, der_text)) return tool::fail(kProgram, cert_path, E_INVALID_PARAMETER, "cannot be read");
        Buffer der;
        if (der.assign(der_text.data(), der_text.size())) return tool::fail(kProgram, cert_path, E_NO_MEMORY);
        Ref<ICertCertificate> cert;
        if (std::uint32_t rc = VeskLoadCertificate(&der, cert.put())) return tool::fail(kProgram, cert_path, rc);
        ctx.p = xmlSecDSigCtxCreate(nullptr);
        if (!ctx.p) return invalid("no signature context");
        // The same convention as in sign: the address of the object stands in the file name
        // argument, here that of the certificate.
        ctx.p->signKey = xmlSecCryptoAppKeyLoad(reinterpret_cast<const char*>(static_cast<IBase*>(cert.get())),
                                                static_cast<xmlSecKeyDataFormat>(1), nullptr, nullptr, nullptr);
        if (!ctx.p->signKey) return invalid("the key cannot be loaded from the certificate");
    }
    // Two checks are needed. A negative result means that processing broke down, while a signature
    // that does not match can still return 0 and shows only in the context's status.
    if (xmlSecDSigCtxVerify(ctx.p, sig) < 0) return invalid("verification failed");
    if (ctx.p->status != xmlSecDSigStatusSucceeded) return invalid("the signature is invalid");
    std::printf("valid\n");
    vesk_xmlsec_take_reports();
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    std::vector<const char*> files;
    if (cmd == "sign") {
        SignOptions o;
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            // An option that needs a value but comes last fails its own test, falls through to the
            // "--" test and ends in usage: "sign --reader" is such a case.
            const bool has_value = i + 1 < argc;
            if (a == "--reader" && has_value) o.reader = argv[++i];
            else if (a == "--key" && has_value) o.key = argv[++i];
            else if (a == "--keyname") o.keyname = true;
            else if (a == "--x509data" && has_value) o.x509data = argv[++i];
            else if (a == "--uri" && has_value) {
                const std::string v = argv[++i];
                if (v != "" && v != "none") return usage();
                // "" gives true and writes an empty URI attribute; "none" gives false and leaves
                // it out.
                o.uri = v.empty();
            } else if (a.rfind("--", 0) == 0) return usage();
            else files.push_back(argv[i]);
        }
        if (!o.reader || !o.key || files.size() != 2) return usage();
        if (std::strcmp(o.key, "auth") != 0 && std::strcmp(o.key, "sign") != 0) return usage();
        if (o.x509data != "cert" && o.x509data != "subject" && o.x509data != "issuer-serial" && o.x509data != "ski")
            return usage();
        o.in = files[0];
        o.out = files[1];
        return sign(o);
    }
    if (cmd == "verify") {
        const char* cert = nullptr;
        bool keyinfo = false;
        long long when = 0;
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            const bool has_value = i + 1 < argc;
            if (a == "--cert" && has_value) cert = argv[++i];
            else if (a == "--keyinfo") keyinfo = true;
            else if (a == "--time" && has_value) {
                char* end = nullptr;
                when = std::strtoll(argv[++i], &end, 10);
                // Refuses an empty value, trailing characters as in "12x", and negative times.
                if (!*argv[i] || *end || when < 0) return usage();
            } else if (a.rfind("--", 0) == 0) return usage();
            else files.push_back(argv[i]);
        }
        // The comparison is true when both or neither of --cert and --keyinfo were given, and
        // either case is wrong usage. A when of 0 is the same as leaving --time out.
        if (files.size() != 1 || (cert != nullptr) == keyinfo || (when && !keyinfo)) return usage();
        return verify(cert, keyinfo, when, files[0]);
    }
    return usage();
}

} // namespace

int main(int argc, char** argv) {
    if (vesk_xmlsec_start() < 0) return invalid("the XML signature engine cannot start");
    bind_card_proxy_types();
    // By the time run returns, its documents, contexts and card references are released, which has
    // to happen before the engine stops.
    const int status = run(argc, argv);
    std::fflush(stdout);
    vesk_xmlsec_stop();
    return status;
}
