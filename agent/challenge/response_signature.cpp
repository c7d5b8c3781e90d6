#include "agent/challenge/response_signature.h"

#include <strings.h>

#include <cstring>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <xmlsec/strings.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include "agent/net/text_helpers.h"
#include "agent/net/xml_input.h"
#include "core/asn1/oid.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/attribute.h"
#include "core/cert/x509cert/name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/content_registry.h"
#include "core/messages/signed/signed_content.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "platform/capi/host/capi.h"
#include "platform/capi/sysstore/system_store.h"
#include "xmlsec-engine/xmlsec_vesk.h"

namespace vesk::agent::challenge {
namespace {

constexpr const char* kSha1Oid = "1.3.14.3.2.26";
// Credential object types.
constexpr std::uint32_t kObjectCertificate = kCredCertificate;
constexpr std::uint32_t kObjectPrivateKey = kCredPrivateKey;

// The PIN as the card calls take it: up to its first NUL, terminated.
SecureBuffer pin_text(const SecureBuffer& pin) {
    std::size_t n = 0;
    while (n < pin.size() && pin[n] != 0) ++n;
    SecureBuffer out;
    out.reserve(n + 1);
    out.append(pin.data(), n);
    out.append("", 1);
    return out;
}
const char* text_of(const SecureBuffer& b) { return reinterpret_cast<const char*>(b.data()); }

// Releases a list iterator of the object protocols.
struct IteratorHold {
    IBase* it = nullptr;
    ~IteratorHold() {
        if (it) it->release();
    }
};

struct DocFree {
    void operator()(xmlChar* p) const { xmlFree(p); }
};
struct DSigCtx {
    xmlSecDSigCtxPtr p = nullptr;
    ~DSigCtx() {
        if (p) xmlSecDSigCtxDestroy(p);
    }
};

std::uint32_t no_memory() { return VeskReportError(E_NO_MEMORY, "%s", "- response signature"); }

Ref<ISComAny> typed(const IID& type) {
    Ref<ISComAny> a;
    if (sComCreateAny(a.put()) || !a || a->set_type(type)) return {};
    return a;
}
std::uint32_t text_value(const char* text, Ref<ISComAny>& out) {
    out = typed(kAnyText);
    if (!out || out->write_string(text)) return no_memory();
    return 0;
}

// The credentials' certificate object of that name, and its DER.
std::uint32_t certificate_object(ISecCredentials& creds, const char* name, Ref<ICertCertificate>& cert, Buffer& der) {
    Ref<IBase> object;
    if (std::uint32_t rc = creds.lookup(name, kObjectCertificate, object.put())) return rc;
    if (!object || object->query_interface(ICertCertificate::iid, cert.put_void()) != 0 || !cert)
        return VeskReportError(E_DATA_ERROR, "The object \"%s\" is no certificate", name);
    return cert->encode(der);
}

// The card's key whose certificate the container names (its thumbprint,
// letter case aside): the private key object of the same name.
std::uint32_t container_key(ISecCredentials& creds, const std::string& container, Ref<IAlgPrivateKey>& key,
                            Ref<ICertCertificate>& cert) {
    IteratorHold it;
    for (;;) {
        LibString name;
        std::uint32_t type = 0, flags = 0;
        if (creds.list_objects(&it.it, name.put(), type, flags) != 0) break;
        if (type != kObjectCertificate || !name) continue;
        Ref<ICertCertificate> c;
        Buffer der;
        if (certificate_object(creds, name.c_str(), c, der)) continue;
        if (container.size() != 40 || strcasecmp(sysstore::thumbprint(der.span()).c_str(), container.c_str()) != 0)
            continue;
        Ref<IBase> object;
        if (creds.lookup(name.c_str(), kObjectPrivateKey, object.put()) != 0 || !object ||
            object->query_interface(IAlgPrivateKey::iid, key.put_void()) != 0 || !key)
            break;
        cert = std::move(c);
        return 0;
    }
    return VeskReportError(capi::NTE_BAD_KEYSET, "No key of the card for the container %s", container.c_str());
}

// --- the document ----------------------------------------------------------------------------------

// Character data: markup characters escaped, CR as a reference so that it
// reads back (a parser turns a raw CR LF into LF). 7013 for text that is not
// UTF-8 or holds a character XML 1.0 does not allow.
std::uint32_t append_character_data(std::string_view what, std::string_view text, std::string& out) {
    if (!vyx::Utf8Valid(text)) return VeskReportError(E_INVALID_DATA, "The %s is not UTF-8 text", std::string(what).c_str());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return VeskReportError(E_INVALID_DATA, "The %s holds a control character", std::string(what).c_str());
        // U+FFFE and U+FFFF: EF BF BE / EF BF BF.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
            return VeskReportError(E_INVALID_DATA, "The %s holds a non-character", std::string(what).c_str());
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        default: out += static_cast<char>(c);
        }
    }
    return 0;
}

// A random value that can be the ID attribute and the random element as
// it stands.
std::uint32_t check_random(std::string_view random) {
    if (random.empty() || random.size() > kMaxRandomLength || !vyx::Utf8Valid(random) ||
        random.find('\0') != std::string_view::npos)
        return VeskReportError(E_INVALID_DATA, "The random value is not an identifier of at most %u characters",
                               unsigned(kMaxRandomLength));
    const std::string copy(random);
    if (xmlValidateNCName(reinterpret_cast<const xmlChar*>(copy.c_str()), 0) != 0)
        return VeskReportError(E_INVALID_DATA, "%s", "The random value is not an XML name without a colon");
    return 0;
}

// xml_verify's failure: reported with its text, which the trace repeats.
template <class... Args>
std::uint32_t verify_failure(std::uint32_t code, const char* format, Args... args) {
    const std::uint32_t rc = VeskReportError(code, format, args...);
    VESK_TRACE(TRC_ERROR, "%s: %s\n", "certmv", VeskGetErrorDesc());
    return rc;
}

// The signer certificate of the PKCS#7 in the document's data element.
std::uint32_t pkcs7_signer_certificate(xmlNodePtr root, Buffer& der) {
    const std::string text = net::XmlGetChildText(root, "data");
    Buffer base64, pkcs7;
    if (base64.assign(text.data(), text.size())) return no_memory();
    if (std::uint32_t rc = net::Base64DecodeToBuffer(base64, pkcs7)) return rc;
    Ref<IEnvelopeContent> content;
    if (std::uint32_t rc = VeskLoadContent(pkcs7, content.put())) return rc;
    Ref<IEnvelopeSignedContent> signed_content;
    if (content->query_interface(IEnvelopeSignedContent::iid, signed_content.put_void()) != 0 || !signed_content)
        return VeskReportError(E_INVALID_DATA, "%s", "The data is no signed content");
    IteratorHold it;
    Ref<IEnvelopeSigner> signer;
    if (signed_content->list_signers(&it.it, signer.put()) != 0 || !signer)
        return VeskReportError(E_INVALID_DATA, "%s", "The signed content has no signer");
    return signer->get_info("certificate", der);
}

} // namespace

std::uint32_t NewSignedData(const void* bytes, std::size_t size, Ref<IEnvelopeSignedContent>& out) {
    Ref<ISComAny> data = typed(kAnyBytes);
    if (!data || data->write_u32(static_cast<std::uint32_t>(size)) || data->write_bytes(bytes, size))
        return no_memory();
    Ref<IEnvelopeContent> inner, outer;
    if (std::uint32_t rc = VeskNewContent("pkcs7-data", data.get(), inner.put())) return rc;
    Ref<ISComAny> wrapped = typed(IEnvelopeContent::iid);
    if (!wrapped || wrapped->write_object(inner.get(), IEnvelopeContent::iid)) return no_memory();
    if (std::uint32_t rc = VeskNewContent("pkcs7-signed", wrapped.get(), outer.put())) return rc;
    if (outer->query_interface(IEnvelopeSignedContent::iid, out.put_void()) != 0 || !out)
        return VeskReportError(E_INTERNAL, "%s", "The signed content lacks its interface");
    return 0;
}

std::uint32_t AddSigningTime(IEnvelopeSigner& signer, ISComAny* kept) {
    Ref<ICertAttributeList> list;
    if (std::uint32_t rc = signer.get_authenticated_attributes(list.put())) return rc;
    Buffer oid;
    if (oid.assign(oidPkcs9SigningTime.data, oidPkcs9SigningTime.size)) return no_memory();
    Ref<ICertAttribute> attribute;
    if (std::uint32_t rc = list->add_attribute(oid, attribute.put())) return rc;
    Ref<ICertAttributeValue> value;
    if (std::uint32_t rc = attribute->add_value(value.put())) return rc;
    if (kept) return value->set_value(kept);
    // The suite's signing-time value of the current time (UTCTime up to 2049).
    TTime now{};
    if (std::uint32_t rc = VeskGetCurrentTime(now)) return rc;
    char text[kVeskTimeTextSize] = {};
    (void)VeskTimeToString(now, text, sizeof text);
    return value->parse(text);
}

std::uint32_t BuildResponseDocument(std::string_view random, std::string_view authn_request_id, std::string_view date,
                                    const Buffer& pkcs7, std::string& out) {
    out.clear();
    if (std::uint32_t rc = check_random(random)) return rc;
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<oobresponse ID=\"";
    text.append(random);
    text += "\">\r\n<data>";
    text += vyx::Base64Encode(pkcs7.span(), true);
    text += "</data>\r\n<random>";
    text.append(random);
    text += "</random>\r\n<authnrequestid>";
    if (std::uint32_t rc = append_character_data("request identifier", authn_request_id, text)) return rc;
    text += "</authnrequestid>\r\n<date>";
    if (std::uint32_t rc = append_character_data("date", date, text)) return rc;
    text += "</date>\r\n</oobresponse>";
    out = std::move(text);
    return 0;
}

ResponseSignature::ResponseSignature(const DialogRole& role) : role_(role) {
    engine_started_ = vesk_xmlsec_start() == 0;
    if (!engine_started_) VESK_TRACE(TRC_ERROR, "%s: the XML signature engine did not start\n", role_.class_name);
}

ResponseSignature::~ResponseSignature() {
    if (engine_started_) vesk_xmlsec_stop();
}

std::uint32_t ResponseSignature::open_card(const SecureBuffer& pin, Ref<ISecCredentials>& credentials) {
    if (!m_card) return 0xFFFFFFFFu;
    std::uint32_t needed = 0;
    if (m_card->pin_needed(role_.pin_reference, needed) == 0)
        VESK_TRACE(TRC_LOGIC, "%s::GetCred: is the AUTH PIN needed1: %s)\n", role_.class_name,
                   needed ? "True" : "False");
    {
        const SecureBuffer text = pin_text(pin);
        if (std::uint32_t rc = m_card->verify_pin(text_of(text), role_.pin_reference)) {
            VESK_TRACE(TRC_ERROR, "%s::GetCred: Could not get pCred using identify\n", role_.class_name);
            return rc;
        }
    }
    if (std::uint32_t rc = m_card->identify(credentials.put())) {
        VESK_TRACE(TRC_ERROR, "%s::GetCred: Could not get pCred using identify\n", role_.class_name);
        return rc;
    }
    if (!credentials) {
        VESK_TRACE(TRC_ERROR, "%s::GetCred: FindReader didn't find any credentials\n", role_.class_name);
        return VeskReportError(capi::NTE_FAIL, "%s", "The card has no credentials");
    }
    return 0;
}

std::uint32_t ResponseSignature::unlock_again(const SecureBuffer& pin) {
    std::uint32_t needed = 0;
    if (!m_card || m_card->pin_needed(role_.pin_reference, needed) != 0 || !needed) return 0;
    const SecureBuffer text = pin_text(pin);
    return m_card->verify_pin(text_of(text), role_.pin_reference);
}

std::uint32_t ResponseSignature::GetCred(Ref<ISecCredentials>& credentials, std::string& key_name, Buffer& cert,
                                         const SecureBuffer& pin) {
    VESK_TRACE(TRC_VERBOSE, "%s::GetCred: \n", role_.class_name);
    if (!m_card) return VeskReportError(0xFFFFFFFFu, "%s", "No card");
    Ref<ISecCredentials> creds = held_;
    if (!creds) {
        if (std::uint32_t rc = open_card(pin, creds)) return rc;
    }
    // The first certificate object whose name begins with the role's name
    // stands for the role's fixed object.
    const std::size_t prefix = std::strlen(role_.credential_name);
    IteratorHold it;
    for (;;) {
        LibString name;
        std::uint32_t type = 0, flags = 0;
        if (creds->list_objects(&it.it, name.put(), type, flags) != 0) break;
        if (type != kObjectCertificate || std::strncmp(name.c_str(), role_.credential_name, prefix) != 0) continue;
        Ref<ICertCertificate> c;
        Buffer der;
        if (std::uint32_t rc = certificate_object(*creds, role_.credential_name, c, der)) {
            if (!c) {
                VESK_TRACE(TRC_ERROR, "%s::GetCred: CContext:FindReader: Failed to find certificate for %s\n",
                           role_.class_name, name.c_str());
                continue;
            }
            VESK_TRACE(TRC_ERROR, "%s::GetCred: Could not encode certBuff\n", role_.class_name);
            return rc;
        }
        Ref<ICertName> subject;
        if (std::uint32_t rc = c->get_subject(subject.put())) {
            VESK_TRACE(TRC_ERROR, "%s::GetCred: Could not get subject from certificate\n", role_.class_name);
            return rc;
        }
        LibString printed;
        if (std::uint32_t rc = subject->to_string(printed.put())) {
            VESK_TRACE(TRC_ERROR, "%s::GetCred: Could not convert subject to string\n", role_.class_name);
            return rc;
        }
        key_name = printed.c_str();
        cert = std::move(der);
        credentials = std::move(creds);
        return 0;
    }
    return VeskReportError(0xFFFFFFFFu, "The card has no \"%s\" certificate", role_.credential_name);
}

std::uint32_t ResponseSignature::make_pkcs7(certchoice::CCertStore& store, ISecCredentials& credentials, Buffer& out) {
    const auto& provider = store.m_selectedCert->properties.key_provider;
    if (!provider)
        return VeskReportError(capi::NTE_BAD_KEYSET, "%s", "The certificate has no key provider");
    Ref<IAlgPrivateKey> key;
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = container_key(credentials, net::NarrowWString(provider->container), key, cert)) return rc;

    Ref<IEnvelopeSignedContent> content;
    if (std::uint32_t rc = NewSignedData(m_data.data(), m_data.size(), content)) return rc;

    Ref<IEnvelopeSigner> signer;
    if (std::uint32_t rc = content->add_signer_key(key.get(), cert.get(), signer.put())) return rc;
    Ref<ISComAny> digest;
    if (std::uint32_t rc = text_value(kSha1Oid, digest)) return rc;
    if (std::uint32_t rc = signer->set_info("algorithm_oid", digest.get())) return rc;
    if (std::uint32_t rc = AddSigningTime(*signer)) return rc;

    std::vector<std::vector<std::uint8_t>> certificates;
    if (m_includeChain) {
        // A new chain for each press, not one more copy behind the last.
        store.m_chain.clear();
        (void)store.GetCertificateChain();
        certificates = store.m_chain;
    }
    if (certificates.empty()) {
        Buffer der;
        if (std::uint32_t rc = cert->encode(der)) return rc;
        certificates.emplace_back(der.begin(), der.end());
    }
    for (const auto& c : certificates) {
        Buffer der;
        if (der.assign(c.data(), c.size())) return no_memory();
        if (std::uint32_t rc = content->add_certificate(der)) return rc;
    }
    Ref<ISComAny> external;
    if (std::uint32_t rc = text_value(m_detached == 1 ? "1" : "0", external)) return rc;
    if (std::uint32_t rc = content->set_info("external", external.get())) return rc;
    return content->encode_content_info(out);
}

std::uint32_t ResponseSignature::CryptSignMessage(certchoice::CCertStore& store, const SecureBuffer& pin) {
    VESK_TRACE(TRC_LOGIC, "%s::CryptSignMessage\n", role_.class_name);
    // Values the document cannot carry are refused before the card is used.
    {
        std::string probe;
        if (std::uint32_t rc = BuildResponseDocument(m_random, m_authnRequestId, m_date, Buffer{}, probe)) return rc;
    }
    if (!store.m_selectedCert) return VeskReportError(capi::NTE_BAD_KEYSET, "%s", "No certificate chosen");
    if (!m_card) return VeskReportError(capi::NTE_BAD_KEYSET, "%s", "No card holds the certificate");

    // The card is held for both signatures: one PIN verification, one
    // identification.
    struct Hold {
        Ref<ISecCredentials>& held;
        ~Hold() { held.reset(); }
    } hold{held_};
    if (std::uint32_t rc = open_card(pin, held_)) {
        VESK_TRACE(TRC_ERROR, "%s CryptSignMessage: 0x%x\n", "OOB::SignMessage", rc);
        return rc;
    }
    Buffer pkcs7;
    if (std::uint32_t rc = make_pkcs7(store, *held_, pkcs7)) {
        VESK_TRACE(TRC_ERROR, "%s CryptSignMessage: 0x%x\n", "OOB::SignMessage", rc);
        return rc;
    }
    std::string document;
    if (std::uint32_t rc = BuildResponseDocument(m_random, m_authnRequestId, m_date, pkcs7, document)) return rc;

    VESK_TRACE(TRC_VERBOSE, "%s::SignMessage:: xml_sign\n", role_.class_name);
    std::string signed_document;
    if (xml_sign(document, signed_document, pin) != 0) {
        VESK_TRACE(TRC_ERROR, "ERROR while signing XML\n");
        return kXmlSignatureNotMade;
    }
    VESK_TRACE(TRC_VERBOSE, "%s::SignMessage:: xml_verify\n", role_.class_name);
    if (std::uint32_t rc = xml_verify(signed_document)) {
        VESK_TRACE(TRC_ERROR, "ERROR while signing XML, 0x%X\n", rc);
        return kXmlSignatureNotVerified;
    }
    VESK_TRACE(TRC_INFO, "SUCCESS while verifying XML\n");
    m_signature = std::move(signed_document);
    return 0;
}

std::uint32_t ResponseSignature::xml_sign(std::string_view document, std::string& signed_document,
                                          const SecureBuffer& pin) {
    Ref<ISecCredentials> creds;
    std::string key_name;
    Buffer cert;
    if (std::uint32_t rc = GetCred(creds, key_name, cert, pin)) {
        VESK_TRACE(TRC_ERROR, "%s::xml_sign: GetCred failed: 0x%x\n", role_.class_name, rc);
        return rc;
    }
    if (!engine_started_) return VeskReportError(0xFFFFFFFFu, "%s", "The XML signature engine did not start");
    net::XmlDocPtr doc;
    if (std::uint32_t rc = net::parse_xml(document.data(), document.size(), doc))
        return VeskReportError(E_INVALID_DATA, "The document does not parse (%u)", rc);
    xmlNodePtr root = xmlDocGetRootElement(doc.get());

    xmlNodePtr sig = xmlSecTmplSignatureCreate(doc.get(), xmlSecTransformExclC14NId, xmlSecVeskTransformRsaSha1Id,
                                               nullptr);
    if (!sig) return VeskReportError(E_INVALID_DATA, "%s", "The signature template cannot be made");
    if (xmlNodePtr old = xmlSecFindNode(root, xmlSecNodeSignature, xmlSecDSigNs)) {
        xmlReplaceNode(old, sig);
        xmlFreeNode(old);
    } else if (!xmlAddChild(root, sig)) {
        xmlFreeNode(sig);
        return VeskReportError(E_INVALID_DATA, "%s", "The signature template cannot be placed");
    }
    xmlNodePtr ref = xmlSecTmplSignatureAddReference(sig, xmlSecVeskTransformSha1Id, nullptr, BAD_CAST "", nullptr);
    xmlNodePtr info = ref && xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId)
                          ? xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr)
                          : nullptr;
    xmlNodePtr data = info ? xmlSecTmplKeyInfoAddX509Data(info) : nullptr;
    if (!data || !xmlSecTmplKeyInfoAddKeyName(info, nullptr) || !xmlSecTmplX509DataAddCertificate(data))
        return VeskReportError(E_SIGN_ERROR, "%s", "The signature template cannot be filled");

    DSigCtx ctx{xmlSecDSigCtxCreate(nullptr)};
    if (!ctx.p) return VeskReportError(E_SIGN_ERROR, "%s", "No signature context");
    ctx.p->signKey = xmlSecCryptoAppKeyLoad(reinterpret_cast<const char*>(static_cast<IBase*>(creds.get())),
                                            static_cast<xmlSecKeyDataFormat>(1), role_.credential_name, nullptr,
                                            nullptr);
    if (!ctx.p->signKey)
        return VeskReportError(E_LOAD_PRIVATE_KEY, "The card key \"%s\" cannot be loaded", role_.credential_name);
    if (xmlSecCryptoAppKeyCertLoadMemory(ctx.p->signKey, cert.data, static_cast<xmlSecSize>(cert.size),
                                         xmlSecKeyDataFormatDer) < 0 ||
        xmlSecKeySetName(ctx.p->signKey, BAD_CAST key_name.c_str()) < 0)
        return VeskReportError(E_SIGN_ERROR, "%s", "The certificate cannot be attached to the key");
    if (std::uint32_t rc = unlock_again(pin)) return rc;
    if (int ret = xmlSecDSigCtxSign(ctx.p, sig); ret < 0) {
        VESK_TRACE(TRC_ERROR, "%s::xml_sign: xmlSecDSigCtxSign: %d\n", role_.class_name, ret);
        return VeskReportError(E_SIGN_ERROR, "%s", "The XML signature cannot be made");
    }
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc.get(), &mem, &size);
    std::unique_ptr<xmlChar, DocFree> dumped(mem);
    if (!mem || size <= 0) return no_memory();
    signed_document.assign(reinterpret_cast<const char*>(mem), static_cast<std::size_t>(size));
    return 0;
}

std::uint32_t ResponseSignature::xml_verify(std::string_view signed_document) {
    VESK_TRACE(TRC_VERBOSE, "%s::xml_verify: \n", role_.class_name);
    const char* tag = "certmv";
    if (!engine_started_) return verify_failure(1, "%s: xmlsec initialization failed.", tag);
    net::XmlDocPtr doc;
    if (net::parse_xml(signed_document.data(), signed_document.size(), doc) != 0)
        return verify_failure(E_INVALID_DATA, "%s: ERROR: Failed to load XML document to sign.", tag);
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    xmlNodePtr sig = xmlSecFindNode(root, xmlSecNodeSignature, xmlSecDSigNs);
    if (!sig) return verify_failure(E_INVALID_DATA, "%s: ERROR: Signature node not found.", tag);
    DSigCtx ctx{xmlSecDSigCtxCreate(nullptr)};
    if (!ctx.p) return verify_failure(E_INVALID_DATA, "%s: ERROR: Failed to create signature template.", tag);
    xmlNodePtr node = xmlSecFindNode(sig, xmlSecNodeX509Certificate, xmlSecDSigNs);
    if (!node || !node->children) return verify_failure(E_INVALID_DATA, "%s: ERROR: Certificate node not found.", tag);
    std::unique_ptr<xmlChar, DocFree> content(xmlNodeGetContent(node));
    if (!content || !*content)
        return verify_failure(E_INVALID_DATA,
                              "%s: ERROR: Certificate node was found but did not contain a certificate!.", tag);
    Buffer base64, der;
    if (base64.assign(content.get(), std::strlen(reinterpret_cast<const char*>(content.get())))) return no_memory();
    Ref<ICertCertificate> cert;
    std::uint32_t rc = net::Base64DecodeToBuffer(base64, der);
    if (rc == 0) rc = VeskLoadCertificate(&der, cert.put());
    if (rc) return verify_failure(rc, "%s: ERROR: Failed to load certificate.", tag);
    ctx.p->signKey = xmlSecCryptoAppKeyLoad(reinterpret_cast<const char*>(static_cast<IBase*>(cert.get())),
                                            static_cast<xmlSecKeyDataFormat>(1), nullptr, nullptr, nullptr);
    if (!ctx.p->signKey)
        return verify_failure(E_LOAD_PUBLIC_KEY, "%s: ERROR: Failed to load public key from certificate.", tag);
    if (xmlSecDSigCtxVerify(ctx.p, sig) < 0) {
        const xmlError* last = xmlGetLastError();
        return verify_failure(E_VERIFICATION_ERROR,
                              "%s: ERROR: Failed to verify that the XML was signed by the certificate in the xml. %s",
                              tag, last && last->message ? last->message : "");
    }
    if (ctx.p->status != xmlSecDSigStatusSucceeded)
        return verify_failure(E_VERIFICATION_ERROR, "%s: ERROR: The XML signature is invalid", tag);
    // The key in KeyInfo proves nothing by itself: it must be the key of
    // the certificate the PKCS#7 was signed with.
    Buffer signer;
    if (pkcs7_signer_certificate(root, signer) != 0 || signer.empty() || !(signer == der))
        return verify_failure(E_VERIFICATION_ERROR, "%s: ERROR: %s", tag, kNotSelectedCertificateText);
    return 0;
}

} // namespace vesk::agent::challenge
