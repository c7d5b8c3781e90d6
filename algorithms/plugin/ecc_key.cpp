/*
 * Implements the elliptic-curve public and private key objects, including the DER form in which a
 * private key is exported and loaded. Both kinds keep the point as plain X || Y and take its
 * length from the curve of the algorithm they share. load is the gate for private blobs: it checks
 * a record fully before it builds a key, and get_data writes the same record back. A public key
 * hands out a verifier that is already started, while the private key refuses to sign. Code that
 * holds the scalar in an ASN.1 record or stream wipes it before leaving.
 */
#include "algorithms/plugin/ecc_key.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "algorithms/plugin/alg_util.h"
#include "algorithms/plugin/ecc_sign.h"
#include "core/asn1/oid.h"
#include "core/runtime/base/errors.h"

namespace vesk {

namespace {

// The uncompressed encoding 04 || X || Y of a point.
std::uint32_t uncompressed(std::span<const std::uint8_t> xy, Buffer& out) {
    // Sized for P-256, 1 + 64 = 65 bytes. P-192 fills 49 of them, and the length passed on follows
    // xy.
    std::uint8_t bytes[1 + 64];
    bytes[0] = 0x04;
    std::copy(xy.begin(), xy.end(), bytes + 1);
    return alg::set_output(out, bytes, 1 + xy.size());
}

std::uint32_t not_supported(const char* what) { return VeskReportError(E_NOT_SUPPORTED, "%s", what); }

std::uint32_t unknown_info(const char* name) {
    // A null name becomes an empty string because %s needs a real one.
    return VeskReportError(E_NOT_SUPPORTED, "%s", name ? name : "");
}

// Gives the checks on a decoded record one common code, while ASN.1 errors keep their own.
std::uint32_t bad_private_key(const char* why) { return VeskReportError(E_LOAD_PRIVATE_KEY, "%s", why); }

} // namespace

// The records in load and get_data are locals, so this runs on every way out of them, error
// returns included. The cast is needed because contents() gives a read-only view of the record's
// bytes.
ECCPrivateKey::~ECCPrivateKey() {
    auto d = m_privateKey.contents();
    secure_wipe(const_cast<std::uint8_t*>(d.data()), d.size());
}

// --- public key -------------------------------------------------------------

CEccPublicKeyInternal::CEccPublicKeyInternal(CEccAlgInternal* algorithm, std::span<const std::uint8_t> point) noexcept
    : algorithm_(algorithm) {
    // The copy stops at the shorter of the two lengths. On P-192 the last 16 bytes stay zero, and
    // point() leaves them out.
    std::copy_n(point.begin(), std::min(point.size(), point_.size()), point_.begin());
}

std::uint32_t CEccPublicKeyInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgPublicKey, IAlgKey>(this, id, out);
}

std::uint32_t CEccPublicKeyInternal::get_alg(IAlgAlgorithm** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the algorithm");
    return algorithm_->query_interface(IAlgAlgorithm::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CEccPublicKeyInternal::clone(IAlgKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    // The clone has its own copy of the point but shares the algorithm object, and with it the
    // curve.
    auto* key = new (std::nothrow) CEccPublicKeyInternal(algorithm_.get(), point());
    if (!key) return alg::report_no_memory();
    *out = key;
    return 0;
}

std::uint32_t CEccPublicKeyInternal::get_keysize(std::uint32_t& bits) { return algorithm_->get_keysize(bits); }

// A key loaded from 33 bytes 02 || X on P-256 comes out here as 65 bytes 04 || X || Y.
std::uint32_t CEccPublicKeyInternal::get_data(Buffer& encoded) { return uncompressed(point(), encoded); }

// Makes a verifier bound to this key. ecdsa-with-SHA256 is the one identifier accepted, and the
// signature parameters are ignored.
std::uint32_t CEccPublicKeyInternal::verify(const Buffer& algorithm, const Buffer&, IAlgSign** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the verifier");
    *out = nullptr;
    if (alg::broken(algorithm)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Identifier without bytes");
    // A view of the caller's bytes, used for the comparison alone. It must hold the identifier's
    // contents without the 06 tag and length.
    const ObjectIdentifierConst id{algorithm.size, algorithm.data};
    if (!(id == oidSha256Ecc)) return VeskReportError(E_ALG_NOT_FOUND, "%s", to_string(algorithm).c_str());
    // The Ref owns the new object, so the error return below releases it; detach then passes that
    // reference to the caller.
    auto verifier = Ref<CEccSignAlgInternal>::adopt(new (std::nothrow) CEccSignAlgInternal(1));
    if (!verifier) return alg::report_no_memory();
    verifier->set_public_key(this);
    // Starts the SHA-256 digest, so the caller can go straight to update and final_verify without
    // an init of its own.
    if (std::uint32_t rc = verifier->init_verify(this)) return rc;
    *out = verifier.detach();
    return 0;
}

std::uint32_t CEccPublicKeyInternal::wrap(const Buffer&, Buffer&) {
    return not_supported("ECC keys do not wrap");
}

std::uint32_t CEccPublicKeyInternal::decrypt(const Buffer&, Buffer&) {
    return not_supported("ECC keys have no raw public-key operation");
}

std::uint32_t CEccPublicKeyInternal::get_info(const char* name, Buffer&) { return unknown_info(name); }

std::uint32_t CEccPublicKeyInternal::set_info(const char* name, const Buffer&) { return unknown_info(name); }

// --- private key ------------------------------------------------------------

CEccPrivateKeyInternal::CEccPrivateKeyInternal(CEccAlgInternal* algorithm, SecureBuffer scalar,
                                               std::span<const std::uint8_t> point) noexcept
    : algorithm_(algorithm), scalar_(std::move(scalar)) {
    std::copy_n(point.begin(), std::min(point.size(), point_.size()), point_.begin());
}

std::uint32_t CEccPrivateKeyInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgPrivateKey, IAlgKey>(this, id, out);
}

std::uint32_t CEccPrivateKeyInternal::get_alg(IAlgAlgorithm** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the algorithm");
    return algorithm_->query_interface(IAlgAlgorithm::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CEccPrivateKeyInternal::clone(IAlgKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    // scalar_ is passed by value, so the clone gets a buffer of its own and does not depend on
    // this key's lifetime.
    auto* key = new (std::nothrow) CEccPrivateKeyInternal(algorithm_.get(), scalar_, point());
    if (!key) return alg::report_no_memory();
    *out = key;
    return 0;
}

std::uint32_t CEccPrivateKeyInternal::get_keysize(std::uint32_t& bits) { return algorithm_->get_keysize(bits); }

std::uint32_t CEccPrivateKeyInternal::get_data(Buffer& encoded) {
    ECCPrivateKey record;
    record.m_version.set_ulong(kEccPrivateKeyVersion);
    // The public key goes into the BIT STRING uncompressed: 65 bytes on P-256, 49 on P-192.
    std::uint8_t bits[1 + 64];
    bits[0] = 0x04;
    std::copy(point().begin(), point().end(), bits + 1);
    // Each setter returns nonzero on failure. Leaving here is fine for the scalar, since the
    // record's destructor wipes what was already set.
    if (record.m_privateKey.set_contents(scalar_.span()) || record.m_namedCurve.set(algorithm_->curve_oid()) ||
        record.m_publicKey.set_bits(bits, 1 + point().size(), 0))
        return alg::report_no_memory();
    Asn1DerStream out;
    std::uint64_t length = 0;
    std::uint32_t rc = record.encode(out, &length, 0);
    // The error is kept in rc instead of being returned at once, so that the wipe below also runs
    // after an encode that failed part of the way.
    if (rc == 0) rc = out.to_buffer(&encoded);
    // The stream's bytes hold the scalar too.
    auto written = out.view();
    // Must come after to_buffer, which still reads these bytes.
    secure_wipe(const_cast<std::uint8_t*>(written.data()), written.size());
    return rc;
}

std::uint32_t CEccPrivateKeyInternal::get_public_key(IAlgPublicKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    // The point was stored when the key was made, so no curve arithmetic is needed here.
    auto* key = new (std::nothrow) CEccPublicKeyInternal(algorithm_.get(), point());
    if (!key) return alg::report_no_memory();
    *out = key;
    return 0;
}

// Signing is left to the card keys: the plug-in verifies elliptic-curve
// signatures only.
std::uint32_t CEccPrivateKeyInternal::sign(const Buffer&, const Buffer&, IAlgSign** out) {
    // Clears the caller's pointer before refusing; a null out is tolerated because nothing would
    // be written to it anyway.
    if (out) *out = nullptr;
    return not_supported("ECC signing is not supported");
}

std::uint32_t CEccPrivateKeyInternal::unwrap(const Buffer&, Buffer&) {
    return not_supported("ECC keys do not unwrap");
}

std::uint32_t CEccPrivateKeyInternal::encrypt(const Buffer&, Buffer&) {
    return not_supported("ECC keys have no raw private-key operation");
}

std::uint32_t CEccPrivateKeyInternal::get_info(const char* name, Buffer&) { return unknown_info(name); }

std::uint32_t CEccPrivateKeyInternal::set_info(const char* name, const Buffer&) { return unknown_info(name); }

// Reads ECCPrivateKey (see ecc_key.h) from strict DER. After success the key
// is known to be consistent: version 1, the algorithm's curve, a scalar d in
// [1, n-1] (shorter encodings are taken as left-padded) and a stored public
// point, on the curve, that equals d * G.
std::uint32_t CEccPrivateKeyInternal::load(CEccAlgInternal* algorithm, const Buffer& der, IAlgPrivateKey** out) {
    // The algorithm must already have a curve, and out must not be null; load_private_key checks
    // both and nulls *out, which load itself writes on success alone.
    const crypto::EccCurveParams& curve = algorithm->curve();
    const std::size_t order_bytes = crypto::ecc_order_bytes(curve);
    const std::size_t point_bytes = crypto::ecc_point_bytes(curve);

    ECCPrivateKey record;
    Asn1DerStream in(der);
    if (std::uint32_t rc = record.decode(in)) return rc;
    if (in.remaining())
        return VeskReportError(kAsn1ErrMalformed, "%s", "Data remaining after decode of SEQUENCE ECCPrivateKey");

    std::uint32_t version = 0;
    // A version too large for get_ulong is treated like a wrong one.
    if (record.m_version.get_ulong(&version) != 0 || version != kEccPrivateKeyVersion)
        return bad_private_key("Unsupported ECCPrivateKey version");
    // Scalars and points of the two curves differ in length and meaning, so the curve is settled
    // before either is looked at.
    if (!record.m_namedCurve.equals(algorithm->curve_oid()))
        return bad_private_key("Private key of another curve");

    auto d = record.m_privateKey.contents();
    // The upper limit also keeps the subtraction below from wrapping. On P-256 a 33-byte value is
    // refused even if its first byte is zero.
    if (d.empty() || d.size() > order_bytes) return bad_private_key("Wrong private key length");
    SecureBuffer scalar(order_bytes);
    // Right-aligns d: 30 bytes on P-256 land at offset 2. The two bytes in front have to be zero
    // for the number to stay the same.
    std::copy(d.begin(), d.end(), scalar.data() + (order_bytes - d.size()));

    // A point encoding is whole bytes, so a bit count that is not a multiple of 8 cannot be one.
    if (record.m_publicKey.unused_bits() != 0) return bad_private_key("Public key with unused bits");
    EccPoint stored{};
    std::span<std::uint8_t> stored_xy(stored.data(), point_bytes);
    // The loader also takes the compressed form, so a record with 02 or 03 || X passes; get_data
    // would write it back uncompressed.
    if (crypto::ecc_load_public_point(record.m_publicKey.bits(), stored_xy, curve) != 0)
        return bad_private_key("Public key of the private key is not a point on the curve");

    // Fails for a scalar of 0 or at least n.
    EccPoint derived{};
    std::span<std::uint8_t> derived_xy(derived.data(), point_bytes);
    // Computes the point afresh from d, so that the stored one can be compared with it instead of
    // being believed.
    if (!crypto::ecc_public_from_private(scalar.span(), derived_xy, curve))
        return bad_private_key("Private scalar out of range");
    // Both spans are point_bytes long, so comparing up to the end of the first covers all of the
    // second.
    if (!std::equal(stored_xy.begin(), stored_xy.end(), derived_xy.begin()))
        return bad_private_key("Public key does not match the private key");

    auto* key = new (std::nothrow) CEccPrivateKeyInternal(algorithm, std::move(scalar), derived_xy);
    if (!key) return alg::report_no_memory();
    *out = key;
    return 0;
}

} // namespace vesk
