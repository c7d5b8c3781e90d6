/*
 * Decides whether a candidate can have issued a certificate or CRL, and whether it really signed
 * it. The authority key identifier functions fetch the object's extension list and pass it through
 * match_from_list to aki_matches_issuer, which compares names, serials and key identifiers only.
 * The signature functions do the cryptographic check. A nonzero return code means the comparison
 * could not be made, while a mismatch is a success with match at 0.
 */
#include "core/verify/issuer.h"

#include <algorithm>

#include "core/asn1/oid.h"
#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/ext_usage.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509obj/crl_cache.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/exact_cast.h"
#include "core/runtime/os/trace.h"
#include "core/verify/extension_values.h"
#include "core/verify/identity.h"

namespace vesk {

namespace {

std::uint32_t wrong_kind() { return VeskReportError(E_DATA_ERROR, "%s", ""); }

bool same_bytes(const Buffer& a, const Buffer& b) {
    return a.size == b.size && std::equal(a.data, a.data + a.size, b.data);
}

// The DER of the first directoryName; false when the list has none.
bool first_directory_name(const CertGeneralNames& names, Buffer* der) {
    for (const CertGeneralName& g : names) {
        std::uint32_t is = 0;
        // The value is used only when it is held as bytes; an entry of another kind is passed over
        // and the search goes on to the next name.
        if (g.type != 4 || !g.value || g.value->is_type(kAnyBytes, &is) || !is) continue;
        if (any_read_buffer_copy(g.value.get(), der) == 0) return true;
    }
    return false;
}

// The authority key identifier of an object's extension list, or a match
// of every candidate when it cannot be read.
std::uint32_t match_from_list(std::uint32_t list_rc, ICertExtensionList* list, ICertCertificate* candidate,
                              AkiMatch* out) {
    *out = AkiMatch{};
    AuthorityKeyIdValue aki;
    // An extension that is absent or cannot be read must not rule a candidate out, since it is
    // only a hint for choosing among candidates. The checked flags stay 0, which shows that
    // nothing was compared.
    if (list_rc || !list || get_authority_key_id(list, &aki)) {
        out->match = 1;
        return 0;
    }
    return aki_matches_issuer(aki, candidate, out);
}

} // namespace

std::uint32_t get_authority_key_id(ICertExtensionList* list, AuthorityKeyIdValue* out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = AuthorityKeyIdValue{};
    // No list at all is a success with an empty record, while a failed search in a list returns
    // its error. Callers that need to tell the two apart must look at the list themselves.
    if (!list) return 0;
    Ref<ICertExtension> ext;
    if (std::uint32_t rc = find_extension(list, oidCeAuthorityKeyIdentifier, ext)) return rc;
    // Our own class gives its record without a typed value in between.
    if (auto* own = exact_cast<CCertExtAuthorityKeyIdentifier>(ext.get())) return own->read(out);
    Ref<ISComAny> value;
    if (std::uint32_t rc = ext->get_value(value.put())) return rc;
    if (!any_get_authority_key_id(value.get(), out)) return wrong_kind();
    return 0;
}

std::uint32_t get_subject_key_id(ICertCertificate* cert, Buffer& out) {
    if (!cert) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
    Ref<ICertExtensionList> list;
    if (std::uint32_t rc = certificate_reader(cert)->get_extensions(list.put())) return rc;
    // Returned without a report, since a certificate without extensions is ordinary;
    // aki_matches_issuer takes it as nothing to compare with.
    if (!list) return E_NOT_FOUND;
    Ref<ICertExtension> ext;
    if (std::uint32_t rc = find_extension(list.get(), oidCeSubjectKeyIdentifier, ext)) return rc;
    if (auto* own = exact_cast<CCertExtSubjectKeyIdentifier>(ext.get())) {
        const auto id = own->value().contents();
        return out.assign(id.data(), id.size()) ? VeskReportError(E_NO_MEMORY, "Out of memory") : 0;
    }
    Ref<ISComAny> value;
    if (std::uint32_t rc = ext->get_value(value.put())) return rc;
    std::uint32_t is = 0;
    if (!value || value->is_type(kAnyBytes, &is) || !is) return wrong_kind();
    return any_read_buffer_copy(value.get(), &out);
}

std::uint32_t aki_matches_issuer(const AuthorityKeyIdValue& aki, ICertCertificate* candidate, AkiMatch* out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = AkiMatch{};
    if (!candidate) return VeskReportError(E_INVALID_PARAMETER, "No candidate");

    Buffer directory;
    // The pair is used only when both halves are present and the issuer holds a readable
    // directoryName. Otherwise issuer_serial_checked stays 0 and the key identifier alone decides.
    if (!aki.authorityCertIssuer.empty() && aki.authorityCertSerialNumber.size &&
        first_directory_name(aki.authorityCertIssuer, &directory)) {
        out->issuer_serial_checked = 1;
        // authorityCertIssuer names the issuer of the issuer's certificate.
        Ref<ICertName> named, issuer;
        if (std::uint32_t rc = VeskLoadCertificateName(&directory, named.put())) return rc;
        if (std::uint32_t rc = certificate_reader(candidate)->get_issuer(issuer.put())) return rc;
        int equal = 0;
        if (std::uint32_t rc = names_match(issuer.get(), named.get(), &equal)) return rc;
        // Another issuer name settles it: match stays 0 and the key identifier is not looked at.
        if (!equal) return 0;
        Buffer serial;
        if (std::uint32_t rc = candidate->get_serial(serial)) return rc;
        if (same_bytes(serial, aki.authorityCertSerialNumber)) {
            out->match = 1;
            return 0;
        }
    }

    if (aki.keyIdentifier.size) {
        Buffer ski;
        if (get_subject_key_id(candidate, ski)) {
            // Nothing to compare with: a match that only a signature can confirm.
            out->match = 1;
            return 0;
        }
        out->key_id_checked = 1;
        // The identifiers must agree in length and in every byte. With 01 02 03 in the extension
        // and 01 02 04 in the candidate, key_id_checked is 1 and match is 0.
        out->match = same_bytes(ski, aki.keyIdentifier) ? 1 : 0;
    }
    return 0;
}

std::uint32_t cert_aki_matches_issuer(ICertCertificate* cert, ICertCertificate* candidate, AkiMatch* out) {
    if (!cert || !out) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
    Ref<ICertExtensionList> list;
    // The code is handed on and not returned, so extensions that cannot be read give a match and
    // leave the decision to the signature.
    const std::uint32_t rc = certificate_reader(cert)->get_extensions(list.put());
    return match_from_list(rc, list.get(), candidate, out);
}

std::uint32_t crl_aki_matches_issuer(ICertCRL* crl, ICertCertificate* candidate, AkiMatch* out) {
    if (!crl || !out) return VeskReportError(E_INVALID_PARAMETER, "No CRL");
    Ref<ICertExtensionList> list;
    const std::uint32_t rc = crl->get_extensions(list.put());
    return match_from_list(rc, list.get(), candidate, out);
}

// The outcome comes twice: signed_by is 1 exactly when the return code is 0, and otherwise the
// code tells why the check failed.
std::uint32_t verify_signed_by(ICertCertificate* cert, ICertCertificate* candidate, std::uint32_t* signed_by) {
    if (!cert || !signed_by) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
    *signed_by = 0;
    const std::uint32_t rc = cert->verify_with_issuer(candidate);
    if (rc == 0) *signed_by = 1;
    return rc;
}

std::uint32_t crl_verify_signed_by(ICertCRL* crl, ICertCertificate* candidate, std::uint32_t* signed_by) {
    if (!crl || !signed_by) return VeskReportError(E_INVALID_PARAMETER, "No CRL");
    *signed_by = 0;
    Buffer id;
    // Failing to work out the identity does not end the check: verify_crl_once is still called,
    // with the buffer cleared so that no partial value is passed.
    if (!candidate || cert_identity(candidate, id)) id.clear();
    const std::uint32_t rc = verify_crl_once(crl, candidate, id);
    if (rc == 0) *signed_by = 1;
    return rc;
}

bool cert_in_list(ICertCertificate* cert, const CertificateList& list) {
    if (!cert) return false;
    for (const auto& c : list) {
        int same = 0;
        if (c && cert->same_issuer_serial(c.get(), &same) == 0 && same) return true;
    }
    return false;
}

// Null entries and comparisons that fail count as different, so false can also mean that an entry
// could not be compared.
bool crl_in_list(ICertCRL* crl, const CrlList& list) {
    if (!crl) return false;
    for (const auto& c : list) {
        int same = 0;
        if (c && crl->is_same(c.get(), &same) == 0 && same) return true;
    }
    return false;
}

bool certpair_in_list(ICertCertificatePair* pair, const CertificatePairList& list) {
    if (!pair) return false;
    for (const auto& p : list) {
        int equal = 0;
        if (p && pair->is_equal(p.get(), &equal) == 0 && equal) return true;
    }
    return false;
}

std::string to_string(const CertificateList& chain) {
    if (chain.empty()) {
        VESK_TRACE(TRC_VERBOSE, "VESK: vesk::to_string -> empty chain\n");
        return "empty chain";
    }
    std::string text;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        // The line break goes before each certificate but the first, so three certificates give
        // two breaks and none at the end.
        if (i) text += '\n';
        text += to_string(chain[i].get());
    }
    return text;
}

} // namespace vesk
