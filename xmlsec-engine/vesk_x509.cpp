// The X.509 key data: the certificates of a key, written into and read from
// the X509Data element of KeyInfo; the text forms of certificates, CRLs,
// names and serial numbers; the debug dumps.
#include <algorithm>
#include <cstdio>
#include <string>

#include <libxml/tree.h>
#include <xmlsec/base64.h>
#include <xmlsec/x509.h>
#include <xmlsec/xmltree.h>

#include "core/runtime/os/trace.h"
#include "xmlsec-engine/engine_internal.h"

using namespace vesk;
using namespace vesk::xmlsig;

namespace {

// Keeps a key's certificates and CRLs in an X509Context inside xmlsec1 key data and converts them
// to and from XML. On reading, xmlSecVeskKeyDataX509XmlRead walks the child elements, decodes
// base64 to DER, loads the certificates into `certs` and then, unless told not to, has them
// verified so that the key gets its value. Writing goes the opposite way, from the context through
// DER and base64 or text into new elements chosen by the template. xmlsec1 reaches these functions
// through g_x509_klass, and the accessors and text helpers further down serve both directions as
// well as the dumps.
#define VESK_CHECK_X509_DATA(data, ret)                                                                     \
    VESK_XMLSEC_CHECK(xmlSecKeyDataCheckId((data), xmlSecVeskKeyDataX509Id) &&                              \
                          xmlSecKeyDataCheckSize((data), kX509DataSize),                                    \
                      name_of(data), "xmlSecKeyDataCheckId(data, xmlSecVeskKeyDataX509Id)", ret)

const char* text_of(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// Frees a libxml2 string at the end of the scope.
struct XmlText {
    // Null is allowed, as the helpers that fill it return null on failure. The struct is the one
    // owner of the string, so it must not be copied: two destructors would free the same memory.
    xmlChar* p = nullptr;
    ~XmlText() {
        if (p) xmlFree(p);
    }
};

int xmlSecVeskKeyDataX509Initialize(xmlSecKeyDataPtr data) {
    VESK_CHECK_X509_DATA(data, -1);
    // xmlsec1 allocates the object as raw bytes and runs no constructor, so the context is built
    // in place here before its vectors are used.
    new (x509_context(data)) X509Context{};
    return 0;
}

// xmlsec1 creates and initializes `dst` before it calls this, so the assignments work on a context
// that is already constructed. The lists of references are copied; the certificates are not
// encoded or loaded again.
int xmlSecVeskKeyDataX509Duplicate(xmlSecKeyDataPtr dst, xmlSecKeyDataPtr src) {
    VESK_CHECK_X509_DATA(dst, -1);
    VESK_CHECK_X509_DATA(src, -1);
    X509Context* to = x509_context(dst);
    const X509Context* from = x509_context(src);
    to->key_cert = from->key_cert;
    to->certs = from->certs;
    to->crls = from->crls;
    return 0;
}

void xmlSecVeskKeyDataX509Finalize(xmlSecKeyDataPtr data) {
    VESK_CHECK_X509_DATA(data, );
    X509Context* ctx = x509_context(data);
    // Counterpart of the placement new in Initialize. The memory itself belongs to xmlsec1, which
    // frees it afterwards, so nothing is deleted here.
    ctx->~X509Context();
    // Has to follow the destructor: zeroing first would wipe the pointers through which the
    // destructor releases the certificates.
    std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
}

// This data carries certificates and no key value, so it is neither public nor private.
xmlSecKeyDataType xmlSecVeskKeyDataX509GetType(xmlSecKeyDataPtr data) {
    VESK_CHECK_X509_DATA(data, xmlSecKeyDataTypeUnknown);
    return xmlSecKeyDataTypeUnknown;
}

const xmlChar* xmlSecVeskKeyDataX509GetIdentifier(xmlSecKeyDataPtr data) {
    VESK_CHECK_X509_DATA(data, nullptr);
    return nullptr;
}

// --- writing X509Data ----------------------------------------------------------------------------

xmlNodePtr add_child(xmlNodePtr parent, const xmlChar* name) {
    // The element goes into the XML signature namespace, the one the reading side and
    // remove_template_children test for. A failure is reported here, so callers simply return -1.
    xmlNodePtr cur = xmlSecAddChild(parent, name, xmlSecDSigNs);
    if (!cur)
        VESK_XMLSEC_ERROR(nullptr, "xmlSecAddChild", XMLSEC_ERRORS_R_XMLSEC_FAILED, "node=%s", text_of(name));
    return cur;
}

int write_certificate(xmlNodePtr node, ICertCertificate* cert, int line_size) {
    // The text is made before the element, so a certificate that cannot be encoded leaves no empty
    // element behind.
    XmlText b64{xmlSecVeskX509CertBase64DerWrite(cert, line_size)};
    if (!b64.p) return -1;
    xmlNodePtr cur = add_child(node, xmlSecNodeX509Certificate);
    if (!cur) return -1;
    // xmlNodeSetContent expects markup characters to be escaped already; base64 has none, so the
    // text can go in as it is.
    xmlNodeSetContent(cur, b64.p);
    return 0;
}

// A name as escaped text content of a new or given element.
int write_name(xmlNodePtr cur, ICertName* name) {
    XmlText text{xmlSecVeskX509NameWrite(name)};
    if (!text.p) return -1;
    // A name may hold markup characters, as in "O=A & B", so unlike base64 it must be escaped on
    // its way into the node.
    if (xmlSecNodeEncodeAndSetContent(cur, text.p) < 0) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecNodeEncodeAndSetContent", XMLSEC_ERRORS_R_XMLSEC_FAILED, "node=%s",
                          text_of(cur->name));
        return -1;
    }
    return 0;
}

int write_subject_name(xmlNodePtr node, ICertCertificate* cert) {
    Ref<ICertName> subject;
    if (std::uint32_t rc = cert->get_subject(subject.put())) {
        VESK_XMLSEC_ERROR(nullptr, "get_subject", XMLSEC_ERRORS_R_XMLSEC_FAILED, "error code=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    xmlNodePtr cur = add_child(node, xmlSecNodeX509SubjectName);
    if (!cur) return -1;
    // A null subject that came with a zero status is caught by the null check in
    // xmlSecVeskX509NameWrite.
    return write_name(cur, subject.get());
}

int write_issuer_serial(xmlNodePtr node, ICertCertificate* cert) {
    xmlNodePtr is = add_child(node, xmlSecNodeX509IssuerSerial);
    if (!is) return -1;
    // Both children are created before either gets its content, which fixes their order: the
    // issuer name first, then the serial number, as the schema of X509IssuerSerial requires. A
    // later failure leaves them in the tree, but the whole write then returns -1.
    xmlNodePtr issuer_node = add_child(is, xmlSecNodeX509IssuerName);
    if (!issuer_node) return -1;
    xmlNodePtr serial_node = add_child(is, xmlSecNodeX509SerialNumber);
    if (!serial_node) return -1;

    Ref<ICertName> issuer;
    if (std::uint32_t rc = cert->get_issuer(issuer.put())) {
        VESK_XMLSEC_ERROR(nullptr, "get_issuer", XMLSEC_ERRORS_R_XMLSEC_FAILED, "error code=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    if (write_name(issuer_node, issuer.get()) < 0) return -1;
    Buffer serial;
    if (std::uint32_t rc = cert->get_serial(serial)) {
        VESK_XMLSEC_ERROR(nullptr, "get_serial", XMLSEC_ERRORS_R_XMLSEC_FAILED, "error code=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    // The element holds a decimal integer, not hex as in the dumps: serial bytes 01 00 are written
    // as 256.
    XmlText number{xmlSecVeskASN1IntegerWrite(serial)};
    if (!number.p) return -1;
    xmlNodeSetContent(serial_node, number.p);
    return 0;
}

int write_ski(xmlNodePtr, ICertCertificate* cert) {
    XmlText ski{xmlSecVeskX509SKIWrite(cert)};
    return ski.p ? 0 : -1;
}

int write_crl(xmlNodePtr node, ICertCRL* crl, int line_size) {
    XmlText b64{xmlSecVeskX509CrlBase64DerWrite(crl, line_size)};
    if (!b64.p) return -1;
    xmlNodePtr cur = add_child(node, xmlSecNodeX509CRL);
    if (!cur) return -1;
    xmlNodeSetContent(cur, b64.p);
    return 0;
}

// The template's empty children that asked for content: xmlsec1 reports
// them as bits, and the written elements take their place.
void remove_template_children(xmlNodePtr node) {
    static const xmlChar* const kNames[] = {xmlSecNodeX509Certificate, xmlSecNodeX509SubjectName,
                                            xmlSecNodeX509IssuerSerial, xmlSecNodeX509SKI, xmlSecNodeX509CRL};
    xmlNodePtr cur = xmlSecGetNextElementNode(node->children);
    while (cur) {
        // The successor is taken before `cur` may be freed, since a freed node can no longer be
        // asked for it.
        xmlNodePtr next = xmlSecGetNextElementNode(cur->next);
        for (const xmlChar* name : kNames) {
            // Of the elements with these names, those that already have content stay; an empty one
            // is a request and is removed.
            if (xmlSecCheckNodeName(cur, name, xmlSecDSigNs) && xmlSecIsEmptyNode(cur) == 1) {
                xmlUnlinkNode(cur);
                xmlFreeNode(cur);
                // `cur` is freed at this point, so it must not be tested against the remaining
                // names.
                break;
            }
        }
        cur = next;
    }
}

int xmlSecVeskKeyDataX509XmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    const char* object = xmlSecErrorsSafeString(xmlSecKeyDataKlassGetName(id));
    VESK_XMLSEC_CHECK(id == xmlSecVeskKeyDataX509Id, object, "id == xmlSecVeskKeyDataX509Id", -1);
    VESK_XMLSEC_CHECK(key != nullptr, object, "key != NULL", -1);
    VESK_XMLSEC_CHECK(node != nullptr, object, "node != NULL", -1);
    VESK_XMLSEC_CHECK(keyInfoCtx != nullptr, object, "keyInfoCtx != NULL", -1);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Has to run before remove_template_children, because the empty children it turns into bits
    // are the ones removed there.
    int content = xmlSecX509DataGetNodeContent(node, keyInfoCtx);
#pragma GCC diagnostic pop
    if (content < 0) {
        VESK_XMLSEC_ERROR(object, "xmlSecX509DataGetNodeContent", XMLSEC_ERRORS_R_XMLSEC_FAILED, "content=%d",
                          content);
        return -1;
    }
    remove_template_children(node);
    // A template that names no content gets certificates and CRLs. An empty X509Data thus yields
    // both, while one holding just an empty X509SubjectName yields subject names alone.
    if (content == 0) content = XMLSEC_X509DATA_CERTIFICATE_NODE | XMLSEC_X509DATA_CRL_NODE;

    xmlSecKeyDataPtr data = xmlSecKeyGetData(key, id);
    // A key without X.509 data is no error. The template's empty children are gone by then, and
    // nothing takes their place.
    if (!data) return 0;
    const X509Context* ctx = x509_context(data);
    const int line = keyInfoCtx->base64LineSize;
    // The output is grouped by certificate: with two certificates and the bits for certificate and
    // subject name, the order is certificate 1, name 1, certificate 2, name 2.
    for (std::size_t pos = 0; pos < ctx->certs.size(); ++pos) {
        ICertCertificate* cert = ctx->certs[pos].get();
        // Ties a content bit to its writer and to the name used in the error report. The order of
        // the table is the order of the elements written for a certificate, and a new element form
        // needs a row here as well as its name in remove_template_children.
        struct Writer {
            int bit;
            const char* name;
            // One signature for the four writers; lambdas without captures adapt those that have
            // no use for the line size.
            int (*write)(xmlNodePtr, ICertCertificate*, int);
        };
        static const Writer kWriters[] = {
            {XMLSEC_X509DATA_CERTIFICATE_NODE, "xmlSecVeskX509CertificateNodeWrite", write_certificate},
            {XMLSEC_X509DATA_SUBJECTNAME_NODE, "xmlSecVeskX509SubjectNameNodeWrite",
             [](xmlNodePtr n, ICertCertificate* c, int) { return write_subject_name(n, c); }},
            {XMLSEC_X509DATA_ISSUERSERIAL_NODE, "xmlSecVeskX509IssuerSerialNodeWrite",
             [](xmlNodePtr n, ICertCertificate* c, int) { return write_issuer_serial(n, c); }},
            {XMLSEC_X509DATA_SKI_NODE, "xmlSecVeskX509SKINodeWrite",
             [](xmlNodePtr n, ICertCertificate* c, int) { return write_ski(n, c); }},
        };
        for (const Writer& w : kWriters) {
            // The first failure ends the write with -1, and elements already added stay in the
            // tree.
            if ((content & w.bit) && w.write(node, cert, line) < 0) {
                VESK_XMLSEC_ERROR(object, w.name, XMLSEC_ERRORS_R_XMLSEC_FAILED, "pos=%d", static_cast<int>(pos));
                return -1;
            }
        }
    }
    // CRLs belong to no single certificate, so they follow once, after the certificates.
    if (content & XMLSEC_X509DATA_CRL_NODE) {
        for (std::size_t pos = 0; pos < ctx->crls.size(); ++pos) {
            if (write_crl(node, ctx->crls[pos].get(), line) < 0) {
                VESK_XMLSEC_ERROR(object, "xmlSecVeskX509CRLNodeWrite", XMLSEC_ERRORS_R_XMLSEC_FAILED, "pos=%d",
                                  static_cast<int>(pos));
                return -1;
            }
        }
    }
    return 0;
}

// --- reading X509Data ----------------------------------------------------------------------------

// The element's base64 text: absent or blank text is skipped, or refused
// with the stop-on-empty flag. `load` decodes and keeps what it read.
template <class Load>
int read_base64_element(xmlSecKeyDataPtr data, xmlNodePtr node, xmlSecKeyInfoCtxPtr keyInfoCtx, Load load) {
    // xmlNodeGetContent returns a fresh string, so `load` may overwrite it while decoding and the
    // document stays unchanged.
    XmlText content{xmlNodeGetContent(node)};
    if (!content.p || xmlSecIsEmptyString(content.p) == 1) {
        if (keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_STOP_ON_EMPTY_NODE) {
            VESK_XMLSEC_ERROR(name_of(data), text_of(node->name), XMLSEC_ERRORS_R_INVALID_NODE_CONTENT,
                              XMLSEC_ERRORS_NO_MESSAGE);
            return -1;
        }
        return 0;
    }
    return load(content.p);
}

int read_certificate(xmlSecKeyDataPtr data, xmlNodePtr node, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    return read_base64_element(data, node, keyInfoCtx, [&](xmlChar* text) {
        Ref<ICertCertificate> cert;
        if (xmlSecVeskX509CertBase64DerRead(text, cert.put()) < 0) {
            VESK_XMLSEC_ERROR(name_of(data), "xmlSecVeskX509CertBase64DerRead", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                              XMLSEC_ERRORS_NO_MESSAGE);
            return -1;
        }
        // The certificate goes to the end of the list, which keeps document order; that is also
        // the order in which candidates are later tried.
        if (xmlSecVeskKeyDataX509AdoptCert(data, cert.get()) < 0) {
            VESK_XMLSEC_ERROR(name_of(data), "xmlSecVeskKeyDataX509AdoptCert", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                              XMLSEC_ERRORS_NO_MESSAGE);
            return -1;
        }
        return 0;
    });
}

// A CRL must load, but is not kept: no user of the engine checks revocation
// through the CRLs a signature carries.
int read_crl(xmlSecKeyDataPtr data, xmlNodePtr node, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    return read_base64_element(data, node, keyInfoCtx, [&](xmlChar* text) {
        Ref<ICertCRL> crl;
        if (xmlSecVeskX509CrlBase64DerRead(text, keyInfoCtx, crl.put()) < 0) {
            VESK_XMLSEC_ERROR(name_of(data), "xmlSecVeskX509CrlBase64DerRead", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                              XMLSEC_ERRORS_NO_MESSAGE);
            return -1;
        }
        VESK_TRACE(TRC_INFO, "xmlSecVeskX509CrlNodeRead: a CRL of X509Data was read and ignored\n");
        return 0;
    });
}

// Fails for the elements that merely point to a certificate by subject name, issuer and serial
// number, or key identifier. X509Data that holds such an element next to a full certificate is
// therefore refused as a whole.
int read_unsupported(xmlSecKeyDataPtr data, const char* subject) {
    VESK_XMLSEC_ERROR(name_of(data), subject, XMLSEC_ERRORS_R_XMLSEC_FAILED, XMLSEC_ERRORS_NO_MESSAGE);
    return -1;
}

// Children are handled in document order and the first failure ends the reading. Certificates
// adopted before it remain in `data`.
int xmlSecVeskX509DataNodeRead(xmlSecKeyDataPtr data, xmlNodePtr node, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    for (xmlNodePtr cur = xmlSecGetNextElementNode(node->children); cur; cur = xmlSecGetNextElementNode(cur->next)) {
        // Stays 0 for an unknown child when the stop-on-unknown flag is off, so that child is
        // passed over.
        int ret = 0;
        if (xmlSecCheckNodeName(cur, xmlSecNodeX509Certificate, xmlSecDSigNs)) {
            ret = read_certificate(data, cur, keyInfoCtx);
        } else if (xmlSecCheckNodeName(cur, xmlSecNodeX509CRL, xmlSecDSigNs)) {
            ret = read_crl(data, cur, keyInfoCtx);
        } else if (xmlSecCheckNodeName(cur, xmlSecNodeX509SubjectName, xmlSecDSigNs)) {
            ret = read_unsupported(data, "xmlSecVeskX509SubjectNameNodeRead");
        } else if (xmlSecCheckNodeName(cur, xmlSecNodeX509IssuerSerial, xmlSecDSigNs)) {
            ret = read_unsupported(data, "xmlSecVeskX509IssuerSerialNodeRead");
        } else if (xmlSecCheckNodeName(cur, xmlSecNodeX509SKI, xmlSecDSigNs)) {
            ret = read_unsupported(data, "xmlSecVeskX509SKINodeRead");
        } else if (keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_UNKNOWN_CHILD) {
            VESK_XMLSEC_ERROR(name_of(data), text_of(cur->name), XMLSEC_ERRORS_R_UNEXPECTED_NODE,
                              XMLSEC_ERRORS_NO_MESSAGE);
            return -1;
        }
        if (ret < 0) {
            VESK_XMLSEC_ERROR(name_of(data), text_of(cur->name), XMLSEC_ERRORS_R_XMLSEC_FAILED, "read node failed");
            return -1;
        }
    }
    return 0;
}

int xmlSecVeskKeyDataX509XmlRead(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    const char* object = xmlSecErrorsSafeString(xmlSecKeyDataKlassGetName(id));
    VESK_XMLSEC_CHECK(id == xmlSecVeskKeyDataX509Id, object, "id == xmlSecVeskKeyDataX509Id", -1);
    VESK_XMLSEC_CHECK(key != nullptr, object, "key != NULL", -1);
    VESK_XMLSEC_CHECK(node != nullptr, object, "node != NULL", -1);
    VESK_XMLSEC_CHECK(keyInfoCtx != nullptr, object, "keyInfoCtx != NULL", -1);
    // Data the key already has is returned again, so several X509Data elements read for one key
    // add to the same certificate list.
    xmlSecKeyDataPtr data = xmlSecKeyEnsureData(key, id);
    if (!data) {
        VESK_XMLSEC_ERROR(object, "xmlSecKeyEnsureData", XMLSEC_ERRORS_R_XMLSEC_FAILED, XMLSEC_ERRORS_NO_MESSAGE);
        return -1;
    }
    if (xmlSecVeskX509DataNodeRead(data, node, keyInfoCtx) < 0) {
        VESK_XMLSEC_ERROR(object, "xmlSecVeskX509DataNodeRead", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                          XMLSEC_ERRORS_NO_MESSAGE);
        return -1;
    }
    // With this flag the certificates are kept, but no key certificate is chosen and the key gets
    // no value from them.
    if (keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS) return 0;
    // Success does not promise a key value: unless the stop-on-invalid flag is set, certificates
    // that fail to verify also end in 0, so the caller has to look at the key itself.
    if (xmlSecVeskKeyDataX509VerifyAndExtractKey(data, key, keyInfoCtx) < 0) {
        VESK_XMLSEC_ERROR(object, "xmlSecVeskKeyDataX509VerifyAndExtractKey", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                          XMLSEC_ERRORS_NO_MESSAGE);
        return -1;
    }
    return 0;
}

// --- dumps ---------------------------------------------------------------------------------------

// The name's text, or empty when it cannot be had.
std::string name_text(ICertCertificate* cert, bool subject) {
    Ref<ICertName> name;
    if ((subject ? cert->get_subject(name.put()) : cert->get_issuer(name.put())) || !name) return {};
    LibString text;
    if (name->to_string(text.put()) || !text.c_str()) return {};
    return text.c_str();
}

// Gives lower-case hex pairs with colons between them: bytes 01 A3 0F become "01:a3:0f". `ok`
// tells a serial that could not be read from one that is empty, since the text is empty in both
// cases.
std::string serial_text(ICertCertificate* cert, bool* ok) {
    Buffer serial;
    *ok = cert->get_serial(serial) == 0;
    std::string out;
    for (std::uint64_t i = 0; *ok && i < serial.size; ++i) {
        // Room for two digits, the colon and the terminating zero.
        char two[4];
        // The last byte gets no colon after it.
        std::snprintf(two, sizeof two, i + 1 < serial.size ? "%02x:" : "%02x", serial.data[i]);
        out += two;
    }
    return out;
}

void xmlSecVeskKeyDataX509DebugDump(xmlSecKeyDataPtr data, FILE* output) {
    VESK_CHECK_X509_DATA(data, );
    VESK_XMLSEC_CHECK_VOID(output != nullptr, name_of(data), "output != NULL");
    const X509Context* ctx = x509_context(data);
    std::fprintf(output, "=== X509 Data:\n");
    // The key certificate was picked from `certs` when verification chose it, so it appears here
    // and again in the list below.
    if (ctx->key_cert) {
        std::fprintf(output, "==== Key Certificate:\n");
        xmlSecVeskX509CertDebugDump(ctx->key_cert.get(), output);
    }
    for (std::size_t pos = 0; pos < ctx->certs.size(); ++pos) {
        // A null entry ends the dump at that point, with a report giving its position.
        if (!ctx->certs[pos]) {
            VESK_XMLSEC_ERROR(name_of(data), "xmlSecVeskKeyDataX509GetCert", XMLSEC_ERRORS_R_XMLSEC_FAILED, "pos=%d",
                              static_cast<int>(pos));
            return;
        }
        std::fprintf(output, "==== Certificate:\n");
        xmlSecVeskX509CertDebugDump(ctx->certs[pos].get(), output);
    }
}

void xmlSecVeskKeyDataX509DebugXmlDump(xmlSecKeyDataPtr data, FILE* output) {
    VESK_CHECK_X509_DATA(data, );
    VESK_XMLSEC_CHECK_VOID(output != nullptr, name_of(data), "output != NULL");
    const X509Context* ctx = x509_context(data);
    std::fprintf(output, "<X509Data>\n");
    // Absent until verification has chosen a certificate, so a dump taken before that has no
    // KeyCertificate element.
    if (ctx->key_cert) {
        std::fprintf(output, "<KeyCertificate>\n");
        xmlSecVeskX509CertDebugXmlDump(ctx->key_cert.get(), output);
        std::fprintf(output, "</KeyCertificate>\n");
    }
    for (std::size_t pos = 0; pos < ctx->certs.size(); ++pos) {
        if (!ctx->certs[pos]) {
            VESK_XMLSEC_ERROR(name_of(data), "xmlSecVeskKeyDataX509GetCert", XMLSEC_ERRORS_R_XMLSEC_FAILED, "pos=%d",
                              static_cast<int>(pos));
            return;
        }
        std::fprintf(output, "<Certificate>\n");
        xmlSecVeskX509CertDebugXmlDump(ctx->certs[pos].get(), output);
        std::fprintf(output, "</Certificate>\n");
    }
    std::fprintf(output, "</X509Data>\n");
}

// The entries are positional and must follow the order of xmlSecKeyDataKlass. The usage flags let
// xmlsec1 pick this class for an X509Data node in KeyInfo, on reading and writing, and for the XML
// target of a RetrievalMethod. A null entry is an operation the class does not offer, such as key
// generation or the binary form.
xmlSecKeyDataKlass g_x509_klass = {
    sizeof(xmlSecKeyDataKlass),
    kX509DataSize,
    xmlSecNameX509Data,
    xmlSecKeyDataUsageKeyInfoNodeRead | xmlSecKeyDataUsageKeyInfoNodeWrite | xmlSecKeyDataUsageRetrievalMethodNodeXml,
    xmlSecHrefX509Data,
    xmlSecNodeX509Data,
    xmlSecDSigNs,
    xmlSecVeskKeyDataX509Initialize,
    xmlSecVeskKeyDataX509Duplicate,
    xmlSecVeskKeyDataX509Finalize,
    nullptr, // generate
    xmlSecVeskKeyDataX509GetType,
    nullptr, // getSize
    xmlSecVeskKeyDataX509GetIdentifier,
    xmlSecVeskKeyDataX509XmlRead,
    xmlSecVeskKeyDataX509XmlWrite,
    nullptr, // binRead
    nullptr, // binWrite
    xmlSecVeskKeyDataX509DebugDump,
    xmlSecVeskKeyDataX509DebugXmlDump,
    nullptr,
    nullptr,
};

} // namespace

xmlSecKeyDataId xmlSecVeskKeyDataX509GetKlass(void) { return &g_x509_klass; }

// Replaces whatever key certificate was set before. There is no check of the class or size of
// `data`, so the caller must have made it, as xmlSecVeskKeyDataX509VerifyAndExtractKey does with
// the class.
void vesk::xmlsig::x509_set_key_cert(xmlSecKeyDataPtr data, ICertCertificate* cert) {
    x509_context(data)->key_cert = cert;
}

// Appends without looking for duplicates, so a certificate given twice is listed twice.
int xmlSecVeskKeyDataX509AdoptCert(xmlSecKeyDataPtr data, ICertCertificate* cert) {
    VESK_CHECK_X509_DATA(data, -1);
    VESK_XMLSEC_CHECK(cert != nullptr, name_of(data), "cert != NULL", -1);
    x509_context(data)->certs.emplace_back(cert);
    return 0;
}

int xmlSecVeskKeyDataX509GetKeyCert(xmlSecKeyDataPtr data, ICertCertificate** out) {
    VESK_CHECK_X509_DATA(data, -1);
    VESK_XMLSEC_CHECK(out != nullptr, name_of(data), "out != NULL", -1);
    const X509Context* ctx = x509_context(data);
    // Having no key certificate is an ordinary state before verification, so it gives -1 without
    // an error report and leaves `out` untouched.
    if (!ctx->key_cert) return -1;
    ctx->key_cert.copy_to(out);
    return 0;
}

int xmlSecVeskKeyDataX509GetCert(xmlSecKeyDataPtr data, xmlSecSize pos, ICertCertificate** out) {
    VESK_CHECK_X509_DATA(data, -1);
    VESK_XMLSEC_CHECK(out != nullptr, name_of(data), "out != NULL", -1);
    const X509Context* ctx = x509_context(data);
    // Valid positions run from 0 to one less than the size; unlike a missing key certificate, a
    // position beyond that is reported as an error.
    VESK_XMLSEC_CHECK(pos < ctx->certs.size(), name_of(data), "pos < ctx->certsList.size()", -1);
    ctx->certs[pos].copy_to(out);
    return 0;
}

// Data of another class gives 0 after the report, so a loop bounded by this size does nothing.
xmlSecSize xmlSecVeskKeyDataX509GetCertsSize(xmlSecKeyDataPtr data) {
    VESK_CHECK_X509_DATA(data, 0);
    return static_cast<xmlSecSize>(x509_context(data)->certs.size());
}

ICertCRL* xmlSecVeskKeyDataX509GetCrl(xmlSecKeyDataPtr data, xmlSecSize pos) {
    VESK_CHECK_X509_DATA(data, nullptr);
    const X509Context* ctx = x509_context(data);
    VESK_XMLSEC_CHECK(pos < ctx->crls.size(), name_of(data), "pos < ctx->crlsList.size()", nullptr);
    // The pointer is borrowed: it is good while `data` still holds the CRL, and the caller must
    // not release it. xmlSecVeskKeyDataX509GetCert differs in handing the certificate out through
    // its parameter.
    return ctx->crls[pos].get();
}

xmlSecSize xmlSecVeskKeyDataX509GetCrlsSize(xmlSecKeyDataPtr data) {
    VESK_CHECK_X509_DATA(data, 0);
    return static_cast<xmlSecSize>(x509_context(data)->crls.size());
}

// --- text forms ----------------------------------------------------------------------------------

namespace {

// The result is a libxml2 string that the caller frees with xmlFree. A `line_size` of 0 gives one
// unbroken line.
xmlChar* base64_of(const Buffer& der, int line_size) {
    xmlChar* out = xmlSecBase64Encode(der.data, static_cast<xmlSecSize>(der.size), line_size);
    if (!out)
        VESK_XMLSEC_ERROR(nullptr, "xmlSecBase64Encode", XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu",
                          static_cast<unsigned long>(der.size));
    return out;
}

} // namespace

namespace {

// The base64 of an object's DER encoding; `subject` names the encoding in
// the report when it fails or gives nothing.
template <class T>
xmlChar* der_base64(T* object, const char* subject, int line_size) {
    Buffer der;
    std::uint32_t rc = object->encode(der);
    // An encoding that succeeds but yields no bytes is turned into an error, so one branch handles
    // both cases and the report carries a nonzero code.
    if (rc == 0 && der.size == 0) rc = E_INTERNAL;
    if (rc) {
        VESK_XMLSEC_ERROR(nullptr, subject, XMLSEC_ERRORS_R_CRYPTO_FAILED, "error code=%lu",
                          static_cast<unsigned long>(rc));
        return nullptr;
    }
    return base64_of(der, line_size);
}

} // namespace

xmlChar* xmlSecVeskX509CertBase64DerWrite(ICertCertificate* cert, int base64LineWrap) {
    VESK_XMLSEC_CHECK(cert != nullptr, nullptr, "cert != NULL", nullptr);
    // The second argument is just a label for the error report.
    return der_base64(cert, "cert->derCert", base64LineWrap);
}

xmlChar* xmlSecVeskX509CrlBase64DerWrite(ICertCRL* crl, int base64LineWrap) {
    VESK_XMLSEC_CHECK(crl != nullptr, nullptr, "crl != NULL", nullptr);
    return der_base64(crl, "crl->encode", base64LineWrap);
}

xmlChar* xmlSecVeskX509NameWrite(ICertName* name) {
    VESK_XMLSEC_CHECK(name != nullptr, nullptr, "nm != NULL", nullptr);
    LibString text;
    // A zero status with no text is a failure too; the report then shows error code 0.
    if (std::uint32_t rc = name->to_string(text.put()); rc || !text.c_str()) {
        VESK_XMLSEC_ERROR(nullptr, "nm->print", XMLSEC_ERRORS_R_CRYPTO_FAILED, "error code=%lu",
                          static_cast<unsigned long>(rc));
        return nullptr;
    }
    // The text belongs to `text` and goes away with it, and callers free their result with
    // xmlFree, so they need a copy made by libxml2.
    xmlChar* out = xmlStrdup(reinterpret_cast<const xmlChar*>(text.c_str()));
    if (!out) VESK_XMLSEC_ERROR(nullptr, "xmlStrdup", XMLSEC_ERRORS_R_MALLOC_FAILED, XMLSEC_ERRORS_NO_MESSAGE);
    return out;
}

// Decimal digits of a big-endian two's-complement number, by repeated
// division of its magnitude by ten.
xmlChar* xmlSecVeskASN1IntegerWrite(const Buffer& num) {
    // An empty number is refused because the sign is read from its first byte.
    VESK_XMLSEC_CHECK(num.size > 0 && num.data != nullptr, nullptr, "num != NULL", nullptr);
    // A working copy, as the division below overwrites the digits in place and `num` has to stay
    // as it is.
    std::vector<std::uint8_t> mag(num.data, num.data + num.size);
    // The top bit of the first byte is the sign: 80 is -128, while 00 80 is 128.
    const bool negative = (mag[0] & 0x80) != 0;
    if (negative) {
        // The magnitude of a negative value: invert and add one.
        for (auto& b : mag) b = static_cast<std::uint8_t>(~b);
        // Adds the one from the last byte upwards and stops at the first byte that does not wrap
        // to 0. FF 00 is inverted to 00 FF; the last byte wraps to 00 and carries, giving 01 00,
        // so the result is -256. The carry cannot leave the first byte, since that would need a
        // value of zero, which has no sign bit.
        for (std::size_t i = mag.size(); i-- > 0;)
            if (++mag[i] != 0) break;
    }
    std::string digits;
    std::size_t start = 0;
    // One pass divides the whole number by ten and yields one digit. `start` moves past leading
    // bytes that have become zero, and the loop ends when none is left.
    for (;;) {
        while (start < mag.size() && mag[start] == 0) ++start;
        if (start == mag.size()) break;
        unsigned rem = 0;
        for (std::size_t i = start; i < mag.size(); ++i) {
            // Long division in base 256. For 01 00 the first pass computes 1 / 10 = 0 remainder 1,
            // then 256 / 10 = 25 remainder 6, giving the digit 6; the next passes give 5 and 2. As
            // `rem` is at most 9, `cur` is at most 2559 and its quotient at most 255, which fits
            // the byte.
            const unsigned cur = (rem << 8) | mag[i];
            mag[i] = static_cast<std::uint8_t>(cur / 10);
            rem = cur % 10;
        }
        // Digits come out lowest first, so 256 is collected as "652" and turned round at the end.
        digits.push_back(static_cast<char>('0' + rem));
    }
    // Zero leaves the loop before a digit is made, so it needs its own.
    if (digits.empty()) digits.push_back('0');
    // The sign is added last because the reversal brings it to the front.
    if (negative) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    xmlChar* out = xmlStrdup(reinterpret_cast<const xmlChar*>(digits.c_str()));
    if (!out) VESK_XMLSEC_ERROR(nullptr, "xmlStrdup", XMLSEC_ERRORS_R_MALLOC_FAILED, XMLSEC_ERRORS_NO_MESSAGE);
    return out;
}

// The null makes write_ski fail, so a template that asks for X509SKI ends the write with -1 as
// soon as there is a certificate to write; the element is not silently left out.
xmlChar* xmlSecVeskX509SKIWrite(ICertCertificate*) {
    VESK_XMLSEC_ERROR(nullptr, "xmlSecVeskX509SKIWrite", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                      "subject key identifiers are not written");
    return nullptr;
}

int xmlSecVeskX509CertDerRead(const xmlSecByte* buf, xmlSecSize size, ICertCertificate** out) {
    VESK_XMLSEC_CHECK(buf != nullptr, nullptr, "buf != NULL", -1);
    VESK_XMLSEC_CHECK(size > 0, nullptr, "size > 0", -1);
    VESK_XMLSEC_CHECK(out != nullptr, nullptr, "out != NULL", -1);
    Buffer der;
    // The loader takes a Buffer, so the bytes are copied into one first. A failed copy becomes
    // E_NO_MEMORY and shares the report below, which names VeskLoadCertificate in either case.
    std::uint32_t rc = copy_bytes(der, buf, size) ? VeskLoadCertificate(&der, out) : E_NO_MEMORY;
    if (rc) {
        VESK_XMLSEC_ERROR(nullptr, "VeskLoadCertificate", XMLSEC_ERRORS_R_CRYPTO_FAILED, "error code=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    return 0;
}

// The key info context has no name here because it is not used: the result depends on the bytes
// alone.
int xmlSecVeskX509CrlDerRead(const xmlSecByte* buf, xmlSecSize size, xmlSecKeyInfoCtxPtr, ICertCRL** out) {
    VESK_XMLSEC_CHECK(buf != nullptr, nullptr, "buf != NULL", -1);
    VESK_XMLSEC_CHECK(size > 0, nullptr, "size > 0", -1);
    VESK_XMLSEC_CHECK(out != nullptr, nullptr, "out != NULL", -1);
    Buffer der;
    std::uint32_t rc = copy_bytes(der, buf, size) ? VeskLoadCrl(&der, out) : E_NO_MEMORY;
    if (rc) {
        VESK_XMLSEC_ERROR(nullptr, "VeskLoadCrl", XMLSEC_ERRORS_R_CRYPTO_FAILED, "error code=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    return 0;
}

namespace {
// The decoded bytes replace the text in the same memory. They fit because four base64 characters
// give at most three bytes. Afterwards `str` holds DER that may contain zero bytes, so `size` is
// the one valid measure of its length.
int decode_in_place(xmlChar* str, xmlSecSize* size) {
    VESK_XMLSEC_CHECK(str != nullptr, nullptr, "str != NULL", -1);
    if (xmlSecBase64DecodeInPlace(str, size) < 0) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecBase64DecodeInPlace", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                          XMLSEC_ERRORS_NO_MESSAGE);
        return -1;
    }
    return 0;
}
} // namespace

// Destroys the text in `str`, so the caller must pass memory it may write to and not use it as a
// string again. Text that decodes to nothing passes the first step and is refused by the size
// check of xmlSecVeskX509CertDerRead.
int xmlSecVeskX509CertBase64DerRead(xmlChar* str, ICertCertificate** out) {
    xmlSecSize size = 0;
    if (decode_in_place(str, &size) < 0) return -1;
    return xmlSecVeskX509CertDerRead(str, size, out);
}

// Overwrites `str` in the same way as the certificate form.
int xmlSecVeskX509CrlBase64DerRead(xmlChar* str, xmlSecKeyInfoCtxPtr keyInfoCtx, ICertCRL** out) {
    xmlSecSize size = 0;
    if (decode_in_place(str, &size) < 0) return -1;
    return xmlSecVeskX509CrlDerRead(str, size, keyInfoCtx, out);
}

void xmlSecVeskX509CertDebugDump(ICertCertificate* cert, FILE* output) {
    VESK_XMLSEC_CHECK_VOID(cert != nullptr && output != nullptr, nullptr, "cert != NULL");
    const std::string subject = name_text(cert, true), issuer = name_text(cert, false);
    // Both names are fetched before the first print, so a certificate lacking either one prints
    // nothing instead of half a record.
    if (subject.empty() || issuer.empty()) return;
    std::fprintf(output, "==== Subject Name: %s\n", subject.c_str());
    std::fprintf(output, "==== Issuer Name: %s\n", issuer.c_str());
    bool ok = false;
    const std::string serial = serial_text(cert, &ok);
    // A serial that cannot be read is left out, while the names already printed stand.
    if (ok) std::fprintf(output, "%s\n", serial.c_str());
}

void xmlSecVeskX509CertDebugXmlDump(ICertCertificate* cert, FILE* output) {
    VESK_XMLSEC_CHECK_VOID(cert != nullptr && output != nullptr, nullptr, "cert != NULL");
    const std::string subject = name_text(cert, true), issuer = name_text(cert, false);
    if (subject.empty() || issuer.empty()) return;
    // Names go through xmlSecPrintXmlString, which escapes markup characters that would break the
    // element; the serial below is hex and colons and can be printed directly.
    std::fprintf(output, "<SubjectName>");
    (void)xmlSecPrintXmlString(output, reinterpret_cast<const xmlChar*>(subject.c_str()));
    std::fprintf(output, "</SubjectName>\n");
    std::fprintf(output, "<IssuerName>");
    (void)xmlSecPrintXmlString(output, reinterpret_cast<const xmlChar*>(issuer.c_str()));
    std::fprintf(output, "</IssuerName>\n");
    bool ok = false;
    const std::string serial = serial_text(cert, &ok);
    if (ok) std::fprintf(output, "<SerialNumber>%s</SerialNumber>\n", serial.c_str());
}
