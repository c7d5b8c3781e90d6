/*
 * Hashes the DER of a certificate with SHA-256 and compares certificates by the result. Both
 * public functions go through cert_identity, which fills the slot a certificate object offers on
 * first use and copies from it afterwards; an object without a slot is hashed on each call.
 */
#include "core/verify/identity.h"

#include "core/asn1/oid.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"

namespace vesk {

namespace {

std::uint32_t hash_der(ICertCertificate* cert, Buffer& out) {
    Buffer der;
    if (std::uint32_t rc = cert->encode(der)) return rc;
    Ref<IAlgHash> sha256;
    if (std::uint32_t rc = alg_from_oid(oidSha256, AlgType::hash, sha256)) return rc;
    if (std::uint32_t rc = sha256->init()) return rc;
    if (std::uint32_t rc = sha256->update(der)) return rc;
    return sha256->final(out);
}

} // namespace

std::uint32_t cert_identity(ICertCertificate* cert, Buffer& out) {
    if (!cert) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
    Buffer* slot = certificate_identity_slot(cert);
    if (!slot) return hash_der(cert, out);
    if (slot->empty()) {
        Buffer fresh;
        // Hashed into a local buffer first, so a failure leaves the slot empty and the next call
        // tries again.
        if (std::uint32_t rc = hash_der(cert, fresh)) return rc;
        *slot = std::move(fresh);
    }
    if (out.assign(slot->data, slot->size)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    return 0;
}

std::uint32_t cert_same_identity(ICertCertificate* a, ICertCertificate* b, int* same) {
    if (!same) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *same = 0;
    // Two null pointers do not count as the same: they go on to cert_identity, which reports the
    // missing certificate.
    if (a == b && a) {
        *same = 1;
        return 0;
    }
    Buffer ia, ib;
    if (std::uint32_t rc = cert_identity(a, ia)) return rc;
    if (std::uint32_t rc = cert_identity(b, ib)) return rc;
    *same = ia == ib ? 1 : 0;
    return 0;
}

} // namespace vesk
