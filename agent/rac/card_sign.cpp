// The method "sign" of the card object: the card signs a PKCS#10 request,
// replaces the last signer of a PKCS#7 SignedData, wraps data in a new
// SignedData, or puts an enveloped XML signature on a document.
//
// The server alone chooses what is signed, so every call shows the user the
// kind, the certificate and (for the PKCS#7 and XML kinds) the SHA-256 of
// the data, and signs only after "Sign". The kinds that sign what is not the
// card holder's own ("pkcs10foreignerKey", "xml") run only where the machine
// list kRacSignTypesKey names them. Neither data nor PINs reach a trace.
#include <openssl/sha.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <libxml/tree.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include "agent/challenge/response_signature.h"
#include "agent/net/xml_input.h"
#include "agent/rac/card_object.h"
#include "agent/shell/machine_values.h"
#include "clientapi/qoapi_card.h"
#include "core/asn1/oid.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/attribute.h"
#include "core/cert/x509cert/name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/cert/x509obj/request.h"
#include "core/messages/content_registry.h"
#include "core/messages/signed/signed_content.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "xmlsec-engine/xmlsec_vesk.h"

namespace vesk::agent::rac {

namespace {

enum class Kind { Pkcs10, Pkcs10Foreign, XmlPkcs7, XmlPkcs7Embedded, Pkcs7, Xml };

struct DataType {
    const char* name;
    Kind kind;
    bool base64;        // the data is Base64 (else hex)
    bool needs_policy;  // only when kRacSignTypesKey lists it
    bool show_digest;   // the consent shows the data's SHA-256
};
// RacSignDataType: tested in this order, letter case aside.
constexpr DataType kDataTypes[] = {
    {"pkcs10", Kind::Pkcs10, false, false, false},
    {"pkcs10foreignerKey", Kind::Pkcs10Foreign, false, true, false},
    {"xmlpkcs7", Kind::XmlPkcs7, true, false, true},
    {"xmlpkcs7embedded", Kind::XmlPkcs7Embedded, true, false, true},
    {"pkcs7", Kind::Pkcs7, false, false, true},
    {"xml", Kind::Xml, true, true, true},
};

constexpr std::uint32_t kSignRefused = 102;

const DataType* RacSignDataType(const std::string& name) {
    for (const DataType& t : kDataTypes)
        if (::strcasecmp(name.c_str(), t.name) == 0) return &t;
    return nullptr;
}

bool listed_by_policy(const DataType& type) {
    for (const std::string& entry : kelvaro_list("RacSignTypes"))
        if (::strcasecmp(entry.c_str(), type.name) == 0) return true;
    return false;
}

// Releases a list iterator of the object protocols.
struct IteratorHold {
    IBase* it = nullptr;
    ~IteratorHold() {
        if (it) it->release();
    }
};

std::uint32_t no_memory() { return VeskReportError(E_NO_MEMORY, "%s", "- card sign"); }

Ref<ISComAny> typed(const IID& type) {
    Ref<ISComAny> a;
    if (sComCreateAny(a.put()) || !a || a->set_type(type)) return {};
    return a;
}

std::uint32_t hex_result(const Buffer& bytes, std::string& result) {
    LibString hex;
    if (std::uint32_t rc = VeskBufferToHex(bytes, hex.put())) return rc;
    result = hex.c_str();
    return 0;
}

std::string sha256_hex(const Buffer& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data, std::size_t(data.size), digest);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    return hex;
}

std::uint32_t certificate(ISecCredentials& creds, const std::string& name, Ref<ICertCertificate>& cert) {
    Ref<IBase> object;
    if (std::uint32_t rc = creds.lookup(name.c_str(), kCredCertificate, object.put())) return rc;
    if (!object || object->query_interface(ICertCertificate::iid, cert.put_void()) != 0 || !cert)
        return VeskReportError(E_DATA_ERROR, "The card object \"%s\" is no certificate", name.c_str());
    return 0;
}

std::uint32_t subject_text(ICertCertificate& cert, std::string& text) {
    Ref<ICertName> subject;
    if (std::uint32_t rc = cert.get_subject(subject.put())) {
        VESK_TRACE(TRC_ERROR, "RACC: Could not get subject from certificate\n");
        return rc;
    }
    LibString printed;
    if (std::uint32_t rc = subject->to_string(printed.put())) {
        VESK_TRACE(TRC_ERROR, "RACC: Could not convert subject to string\n");
        return rc;
    }
    text = printed.c_str();
    return 0;
}

std::uint32_t public_key_bytes(IAlgPublicKey* key, Buffer& out) {
    if (!key) return VeskReportError(E_NOT_FOUND, "%s", "No public key");
    return key->get_data(out);
}

// --- the kinds -----------------------------------------------------------------------------------------

struct Job {
    const DataType* type;
    std::string cert_name; // as given
    std::string pin_name;  // "auth" or "sign"
    Buffer data;           // decoded
    Ref<ISecCredentials> credentials;
    Ref<IAlgPrivateKey> key;
    Ref<ICertCertificateRequest> request; // the PKCS#10 kinds
};

// The request; for "pkcs10" only when its key is the signer's (checked
// before anyone is asked).
std::uint32_t load_request(Job& job) {
    Ref<ICertCertificateRequest>& request = job.request;
    if (std::uint32_t rc = VeskLoadCertificateRequest(&job.data, request.put())) return rc;
    if (job.type->kind == Kind::Pkcs10) {
        Ref<IAlgPublicKey> requested;
        Buffer want, have;
        if (std::uint32_t rc = request->get_public_key(requested.put())) return rc;
        if (std::uint32_t rc = public_key_bytes(requested.get(), want)) return rc;
        Ref<ICertCertificate> cert;
        Ref<IAlgPublicKey> signer;
        if (certificate(*job.credentials, job.cert_name, cert) == 0) {
            if (std::uint32_t rc = cert->get_public_key(signer.put())) return rc;
        } else {
            Ref<IBase> object;
            if (std::uint32_t rc = job.credentials->lookup(job.cert_name.c_str(), kCredPublicKey, object.put()))
                return rc;
            if (object) (void)object->query_interface(IAlgPublicKey::iid, signer.put_void());
        }
        if (std::uint32_t rc = public_key_bytes(signer.get(), have)) return rc;
        if (!(want == have))
            return VeskReportError(kSignRefused, "%s",
                                   "The signer's public key differs from the certificate request's public key, the "
                                   "pkcs10 can therefore not be signed");
    }
    return 0;
}

std::uint32_t sign_pkcs10(Job& job, std::string& result) {
    Ref<ICertCertificateRequest>& request = job.request;
    Buffer alg;
    if (alg.assign(oidSha1Rsa.data, oidSha1Rsa.size)) return no_memory();
    if (std::uint32_t rc = request->set_sign_alg(alg)) return rc;
    if (std::uint32_t rc = request->sign(job.key.get())) return rc;
    Buffer der;
    if (std::uint32_t rc = request->encode(der)) return rc;
    return hex_result(der, result);
}

std::uint32_t new_pkcs7(Job& job, Buffer& out) {
    Ref<IEnvelopeSignedContent> content;
    if (std::uint32_t rc = challenge::NewSignedData(job.data.data, std::size_t(job.data.size), content)) return rc;
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = certificate(*job.credentials, job.pin_name, cert)) return rc;
    Buffer cert_der;
    if (std::uint32_t rc = cert->encode(cert_der)) return rc;
    if (std::uint32_t rc = content->add_certificate(cert_der)) return rc;
    Ref<IEnvelopeSigner> signer;
    if (std::uint32_t rc = content->add_signer_key(job.key.get(), cert.get(), signer.put())) return rc;
    Ref<ISComAny> external = typed(kAnyText);
    if (!external || external->write_string(job.type->kind == Kind::XmlPkcs7 ? "1" : "0")) return no_memory();
    if (std::uint32_t rc = content->set_info("external", external.get())) return rc;
    if (std::uint32_t rc = challenge::AddSigningTime(*signer)) return rc;
    return content->encode_content_info(out);
}

std::uint32_t sign_new_pkcs7(Job& job, std::string& result) {
    Buffer der;
    if (std::uint32_t rc = new_pkcs7(job, der)) {
        VESK_TRACE(TRC_ERROR, "RAC: Failed to load sign content [%x]\n", rc);
        return rc;
    }
    result = vyx::Base64Encode(der.span(), false);
    return 0;
}

std::uint32_t resign_pkcs7(Job& job, std::string& result) {
    Ref<IEnvelopeContent> loaded;
    if (std::uint32_t rc = VeskLoadContent(job.data, loaded.put())) return rc;
    Ref<IEnvelopeSignedContent> content;
    if (loaded->query_interface(IEnvelopeSignedContent::iid, content.put_void()) != 0 || !content)
        return VeskReportError(kSignRefused, "%s", "PKCS7 object is not signed");
    std::string last_name;
    Ref<ISComAny> kept;
    {
        IteratorHold it;
        bool any = false;
        for (;;) {
            Ref<IEnvelopeSigner> signer;
            if (content->list_signers(&it.it, signer.put()) != 0 || !signer) break;
            any = true;
            LibString name;
            if (std::uint32_t rc = signer->get_name(name.put())) return rc;
            last_name = name.c_str();
            Ref<ICertAttributeList> list;
            if (std::uint32_t rc = signer->get_authenticated_attributes(list.put())) return rc;
            Buffer oid;
            if (oid.assign(oidPkcs9SigningTime.data, oidPkcs9SigningTime.size)) return no_memory();
            Ref<ICertAttribute> attribute;
            if (list->get_attribute(oid, attribute.put()) != 0 || !attribute)
                return VeskReportError(E_NOT_FOUND, "The signer \"%s\" has no signing time", last_name.c_str());
            kept.reset();
            IBase* values = nullptr;
            Ref<ICertAttributeValue> value;
            if (attribute->next_value(&values, value.put()) == 0 && value) (void)value->get_value(kept.put());
            if (values) values->release();
        }
        if (!any) return VeskReportError(kSignRefused, "%s", "No signer where found in the pkcs7 object");
    }
    if (std::uint32_t rc = content->remove_signer(last_name.c_str())) return rc;
    {
        IteratorHold it;
        for (;;) {
            Buffer der;
            if (content->list_certificates(&it.it, der) != 0) break;
            Ref<ICertCertificate> c;
            std::string subject;
            if (VeskLoadCertificate(&der, c.put()) != 0 || subject_text(*c, subject) != 0) continue;
            if (::strcasecmp(subject.c_str(), last_name.c_str()) == 0) {
                if (std::uint32_t rc = content->remove_certificate(der)) return rc;
                break;
            }
        }
    }
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = certificate(*job.credentials, job.cert_name, cert)) return rc;
    Ref<IEnvelopeSigner> signer;
    if (std::uint32_t rc = content->add_signer_key(job.key.get(), cert.get(), signer.put())) return rc;
    if (!kept) return VeskReportError(E_DATA_ERROR, "The signing time of \"%s\" has no value", last_name.c_str());
    if (std::uint32_t rc = challenge::AddSigningTime(*signer, kept.get())) return rc;
    Buffer cert_der;
    if (std::uint32_t rc = cert->encode(cert_der)) return rc;
    if (std::uint32_t rc = content->add_certificate(cert_der)) return rc;
    Buffer der;
    if (std::uint32_t rc = content->encode_content_info(der)) return rc;
    return hex_result(der, result);
}

// The XML signature engine for one call.
struct EngineScope {
    int rc = vesk_xmlsec_start();
    ~EngineScope() {
        if (rc == 0) vesk_xmlsec_stop();
    }
};
struct DSigCtx {
    xmlSecDSigCtxPtr p = nullptr;
    ~DSigCtx() {
        if (p) xmlSecDSigCtxDestroy(p);
    }
};
struct XmlFree {
    void operator()(xmlChar* p) const { xmlFree(p); }
};

std::uint32_t xml_failure(std::uint32_t code, const char* trace) {
    VESK_TRACE(TRC_ERROR, "%s", trace);
    return VeskReportError(code, "%.*s", int(std::strlen(trace)) - 1, trace);
}

std::uint32_t xml_document(Job& job, std::string& result) {
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = certificate(*job.credentials, job.pin_name, cert)) return rc;
    std::string subject;
    if (std::uint32_t rc = subject_text(*cert, subject)) return rc;
    EngineScope engine;
    if (engine.rc != 0) return xml_failure(E_SIGN_ERROR, "RACC: xmlsec initialization failed.\n");
    net::XmlDocPtr doc;
    if (net::parse_xml(job.data.data, std::size_t(job.data.size), doc) != 0)
        return xml_failure(E_SIGN_ERROR, "RACC: Failed to load XML document to sign\n");
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    xmlNodePtr sig =
        xmlSecTmplSignatureCreate(doc.get(), xmlSecTransformExclC14NId, xmlSecVeskTransformRsaSha1Id, nullptr);
    if (!sig) return xml_failure(E_INVALID_DATA, "RACC: Failed to create signature template\n");
    if (xmlNodePtr old = xmlSecFindNode(root, xmlSecNodeSignature, xmlSecDSigNs)) {
        xmlReplaceNode(old, sig);
        xmlFreeNode(old);
    } else if (!xmlAddChild(root, sig)) {
        xmlFreeNode(sig);
        return xml_failure(E_INVALID_DATA, "RACC: Failed to create signature template\n");
    }
    // No URI attribute: the whole document in which the signature stands.
    xmlNodePtr ref = xmlSecTmplSignatureAddReference(sig, xmlSecVeskTransformSha1Id, nullptr, nullptr, nullptr);
    if (!ref) return xml_failure(E_SIGN_ERROR, "RACC: Failed to add reference to signature template\n");
    if (!xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId))
        return xml_failure(E_SIGN_ERROR, "RACC: Failed to add enveloped transform to reference\n");
    xmlNodePtr info = xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr);
    if (!info) return xml_failure(E_SIGN_ERROR, "RACC: Failed to add key info\n");
    xmlNodePtr data = xmlSecTmplKeyInfoAddX509Data(info);
    if (!data) return xml_failure(E_SIGN_ERROR, "RACC: Failed to add X509Data\n");
    if (!xmlSecTmplKeyInfoAddKeyName(info, nullptr)) return xml_failure(E_SIGN_ERROR, "RACC: Failed to add key name\n");
    if (!xmlSecTmplX509DataAddCertificate(data))
        return xml_failure(E_SIGN_ERROR, "RACC: Failed to add cert to template\n");
    DSigCtx ctx{xmlSecDSigCtxCreate(nullptr)};
    if (!ctx.p) return xml_failure(E_SIGN_ERROR, "RACC: Failed to create signature context\n");
    ctx.p->signKey = xmlSecCryptoAppKeyLoad(reinterpret_cast<const char*>(static_cast<IBase*>(job.credentials.get())),
                                            static_cast<xmlSecKeyDataFormat>(1), job.pin_name.c_str(), nullptr,
                                            nullptr);
    if (!ctx.p->signKey)
        return xml_failure(E_LOAD_PRIVATE_KEY, "RACC: Failed to load private key from certificate\n");
    Buffer der;
    if (std::uint32_t rc = cert->encode(der)) {
        VESK_TRACE(TRC_ERROR, "RACC: Failed to encode certificate\n");
        return rc;
    }
    if (xmlSecCryptoAppKeyCertLoadMemory(ctx.p->signKey, der.data, static_cast<xmlSecSize>(der.size), xmlSecKeyDataFormatDer) < 0)
        return xml_failure(E_SIGN_ERROR, "RACC: Failed to load certificate into XMLSEC\n");
    if (xmlSecKeySetName(ctx.p->signKey, BAD_CAST subject.c_str()) < 0)
        return xml_failure(E_SIGN_ERROR, "RACC: Failed to set key name\n");
    if (xmlSecDSigCtxSign(ctx.p, sig) < 0) return xml_failure(E_SIGN_ERROR, "RACC: Failed to digitally sign xml\n");
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc.get(), &mem, &size);
    std::unique_ptr<xmlChar, XmlFree> dumped(mem);
    if (!mem || size <= 0) return no_memory();
    Buffer out;
    if (out.assign(mem, std::size_t(size))) return no_memory();
    return hex_result(out, result);
}

std::uint32_t sign_xml(Job& job, std::string& result) {
    const std::uint32_t rc = xml_document(job, result);
    if (rc) VESK_TRACE(TRC_ERROR, "RACC: Failed to digitally sign xml\n");
    return rc;
}

// What the user is asked before the card signs.
std::string consent_text(const Job& job, const std::string& card_number, const std::string& subject) {
    std::string text = "The administration server asks card " + card_number + " to sign.\n\n";
    text += std::string("Kind: ") + job.type->name + "\n";
    text += "Certificate: " + subject + " (" + job.pin_name + " key)\n";
    if (job.type->show_digest)
        text += "Data: " + std::to_string(job.data.size) + " bytes, SHA-256 " + sha256_hex(job.data) + "\n";
    if (job.request) {
        Ref<ICertName> name;
        LibString printed;
        if (job.request->get_subject(name.put()) == 0 && name->to_string(printed.put()) == 0)
            text += "Request for: " + std::string(printed.c_str()) + "\n";
        if (job.type->kind == Kind::Pkcs10Foreign) text += "The request is for a key that is not on this card.\n";
    }
    text += "\nSign only if you expect this signature.";
    return text;
}

std::uint32_t verify_pin(CRacCardObject& self, ICardCard& card, std::uint8_t id) {
    const SecureBuffer held = self.held_pin(id);
    if (!held.empty()) return card.verify_pin(reinterpret_cast<const char*>(held.data()), id);
    const bool auth = id == kPinAuth;
    VESK_TRACE(TRC_INFO, auth ? "KVAPP: Showing authpin dialog\n" : "KVAPP: Showing signpin dialog\n");
    if (const std::uint32_t rc = QOAPI_VerifyPin(&card, auth ? 1 : 0))
        return VeskReportError(rc, "%s", auth ? "Wrong auth pin" : "Wrong sign pin");
    return 0;
}

} // namespace

std::uint32_t CRacCardObject::sign(CRacObject& object, const RacArgs& args, std::string& result) {
    auto& self = static_cast<CRacCardObject&>(object);
    result.clear();
    if (args.size() != 3)
        return VeskReportError(E_INVALID_PARAMETER, "%s", "Sign: wrong number of arguments: <certName>,<dataType>,<data>");
    Job job;
    job.cert_name = args[0];
    const std::string pair = job.cert_name.substr(0, 4);
    std::uint8_t pin = 0;
    if (::strcasecmp(pair.c_str(), "auth") == 0) pin = kPinAuth, job.pin_name = "auth";
    else if (::strcasecmp(pair.c_str(), "sign") == 0) pin = kPinSign, job.pin_name = "sign";
    else return VeskReportError(E_INVALID_PARAMETER, "%s", "Cert name is invalid. Is should be either auth OR sign");
    const std::string key_name = job.cert_name.size() > 4 ? pair : job.cert_name;
    // Bounded before anything is decoded or allocated for it.
    if (args[2].size() > kRacMaxInput)
        return VeskReportError(E_DATA_ERROR, "Sign: the data is longer than %zu characters", kRacMaxInput);
    // The kind is known before the user is asked or a PIN presented.
    job.type = RacSignDataType(args[1]);
    if (!job.type)
        return VeskReportError(kSignRefused, "%s", "The type of object is neither PKCS10, PKCS7 nor XMLPKCS7");
    if (job.type->needs_policy && !listed_by_policy(*job.type)) {
        VESK_TRACE(TRC_ERROR, "RAC: sign %s refused by %s\n", job.type->name, kRacSignTypesKey);
        return VeskReportError(E_ACCESS_DENIED, "Sign: the kind %s is not listed in %s", job.type->name,
                               kRacSignTypesKey);
    }
    const Loaded l = self.loaded();
    if (!l.card) return VeskReportError(E_CARD_NO_CARD, "%s", "No card in the reader");
    if (!l.credentials) return VeskReportError(E_CARD_NO_CARD, "%s", "The card in the reader has no credentials");
    job.credentials = l.credentials;
    if (job.type->base64) {
        const auto bytes = vyx::Base64DecodeStrict(args[2]);
        if (!bytes) return VeskReportError(E_INVALID_DATA, "%s", "Sign: the data is not Base64");
        if (job.data.assign(bytes->data(), bytes->size())) return no_memory();
    } else if (std::uint32_t rc = VeskBufferFromHex(args[2].c_str(), job.data)) {
        return rc;
    }
    VESK_TRACE(TRC_INFO, "RAC: sign %s with the %s key\n", job.type->name, key_name.c_str());
    if (job.type->kind == Kind::Pkcs10 || job.type->kind == Kind::Pkcs10Foreign)
        if (std::uint32_t rc = load_request(job)) return rc;

    std::string subject = job.cert_name;
    {
        const bool by_cert_name = job.type->kind == Kind::Pkcs7 || job.type->kind == Kind::Pkcs10 ||
                                  job.type->kind == Kind::Pkcs10Foreign;
        Ref<ICertCertificate> cert;
        if (certificate(*job.credentials, by_cert_name ? job.cert_name : job.pin_name, cert) == 0)
            (void)subject_text(*cert, subject);
    }
    LibString number;
    (void)l.card->get_card_number(number.put());
    if (!rac_confirm_sign(consent_text(job, number.c_str(), subject))) {
        VESK_TRACE(TRC_INFO, "RAC: sign %s declined by the user\n", job.type->name);
        result = kRacCanceled;
        return 0;
    }
    if (std::uint32_t rc = verify_pin(self, *l.card, pin)) return rc;
    {
        Ref<IBase> object;
        if (std::uint32_t rc = job.credentials->lookup(key_name.c_str(), kCredPrivateKey, object.put())) return rc;
        if (!object || object->query_interface(IAlgPrivateKey::iid, job.key.put_void()) != 0 || !job.key)
            return VeskReportError(E_LOAD_PRIVATE_KEY, "The card has no private key \"%s\"", key_name.c_str());
    }
    switch (job.type->kind) {
    case Kind::Pkcs10:
    case Kind::Pkcs10Foreign: return sign_pkcs10(job, result);
    case Kind::XmlPkcs7:
    case Kind::XmlPkcs7Embedded: return sign_new_pkcs7(job, result);
    case Kind::Pkcs7: return resign_pkcs7(job, result);
    case Kind::Xml: return sign_xml(job, result);
    }
    return VeskReportError(E_INTERNAL, "%s", "Sign: no such kind");
}

} // namespace vesk::agent::rac
