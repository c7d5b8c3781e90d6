#include <strings.h>

#include "clientapi/routines/routines.h"
#include "core/asn1/oid.h"
#include "core/cert/ext/ext_base.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi {

namespace {

// What the kind of a certificate is decided from.
struct KindFacts {
    std::uint16_t version = 0;
    bool self_signed = false;
    bool ca = false;
    std::string key_usage; // the extension's value text; empty without one
};

std::uint32_t name_text(ICertCertificate* cert, bool subject, std::string* out) {
    Ref<ICertName> name;
    std::uint32_t rc = subject ? cert->get_subject(name.put()) : cert->get_issuer(name.put());
    if (rc) return rc;
    LibString text;
    if ((rc = name->to_string(text.put()))) return rc;
    out->assign(text.c_str());
    return 0;
}

// The extension of that OID, null when the list has none.
std::uint32_t find(ICertExtensionList* list, const ObjectIdentifierConst& oid, Ref<ICertExtension>& out) {
    Buffer id;
    if (std::uint32_t rc = id.assign(oid.data, oid.size)) return rc;
    std::uint32_t rc = list->find_extension(id, out.put());
    return rc == E_NOT_FOUND ? 0 : rc;
}

std::uint32_t read_basic_constraints(ICertExtension* ext, BasicConstraintsRecord* record) {
    Ref<ISComAny> value;
    if (std::uint32_t rc = ext->get_value(value.put())) return rc;
    std::uint32_t is = 0;
    if (std::uint32_t rc = value->is_type(kAnyBasicConstraints, &is)) return rc;
    std::uint8_t ca = 0, has_path = 0;
    std::uint32_t path = 0;
    if (!is || value->read_u8(&ca) || value->read_u8(&has_path) || value->read_u32(&path))
        return VeskReportError(E_DATA_ERROR, "basicConstraints value");
    *record = {ca != 0, has_path != 0, path};
    return 0;
}

std::uint32_t read_facts(ICertCertificate* cert, KindFacts* facts) {
    if (!cert) return VeskReportError(E_INVALID_PARAMETER, "no certificate");
    std::string subject, issuer;
    if (std::uint32_t rc = cert->get_version(&facts->version)) return rc;
    if (std::uint32_t rc = name_text(cert, true, &subject)) return rc;
    if (std::uint32_t rc = name_text(cert, false, &issuer)) return rc;
    facts->self_signed = subject == issuer;
    if (facts->version != 3) return 0;
    Ref<ICertExtensionList> list;
    if (std::uint32_t rc = cert->get_extensions(list.put())) return rc;
    if (!list) return 0;
    Ref<ICertExtension> ext;
    if (std::uint32_t rc = find(list.get(), oidCeBasicConstraints, ext)) return rc;
    if (ext) {
        BasicConstraintsRecord bc;
        if (std::uint32_t rc = read_basic_constraints(ext.get(), &bc)) return rc;
        facts->ca = bc.ca;
    }
    if (std::uint32_t rc = find(list.get(), oidCeKeyUsage, ext)) return rc;
    if (ext) {
        LibString text;
        if (std::uint32_t rc = ext->to_string(text.put())) return rc;
        facts->key_usage.assign(text.c_str());
    }
    return 0;
}

} // namespace

bool ReadBasicConstraints(ICertExtension* extension, BasicConstraintsRecord* record) {
    return extension && record && read_basic_constraints(extension, record) == 0;
}

std::uint32_t GetCertificateKind(ICertCertificate* cert, int* kind) {
    if (!kind) return VeskReportError(E_INVALID_PARAMETER, "no kind");
    KindFacts f;
    if (std::uint32_t rc = read_facts(cert, &f)) {
        VESK_TRACE(TRC_ERROR, "QOAPI: GetCertificateKind: Failed to read the certificate <%u>\n", rc);
        return rc;
    }
    if (f.self_signed || f.ca || f.key_usage.find("cRLSign") != std::string::npos ||
        f.key_usage.find("keyCertSign") != std::string::npos)
        *kind = kKindAuthority;
    else if (strcasecmp(f.key_usage.c_str(), "nonRepudiation") == 0)
        *kind = kKindSignature;
    else
        *kind = kKindAuthentication;
    return 0;
}

std::uint32_t CheckCertificateKind(ICertCertificate* cert, int kind) {
    KindFacts f;
    if (std::uint32_t rc = read_facts(cert, &f)) return rc;
    bool accepted = kind == kKindAuthority        ? f.self_signed || f.ca
                    : kind == kKindAuthentication ? !f.self_signed && !f.ca
                                                  : !f.self_signed && !f.ca && f.version == 3;
    return accepted ? 0 : VeskReportError(E_DATA_ERROR, "The certificate is not of kind %d", kind);
}

} // namespace vesk::kvapi
