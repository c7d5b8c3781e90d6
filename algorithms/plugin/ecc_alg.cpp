/*
 * Turns the parameters of "ecPublicKey" into a curve and makes the key objects that live on it.
 * create decodes the curve identifier and stores the address of the matching curve in curve_; the
 * key calls refuse to work until that has happened. Buffer lengths, key size and the encoded
 * parameters are all derived from that pointer. Generated and loaded public keys are built here,
 * while private blobs go on to CEccPrivateKeyInternal::load. Keys read the curve back through this
 * object, so it must not be bound to another curve once keys exist.
 */
#include "algorithms/plugin/ecc_alg.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "algorithms/plugin/alg_util.h"
#include "algorithms/plugin/ecc_key.h"
#include "algorithms/plugin/rsa_key.h"
#include "core/asn1/asn1.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {

namespace {

// The curve identifiers' DER contents; the complete encodings add 06 08.
constexpr std::uint8_t kPrime192v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
// Differs from P-192 in the last byte alone, 07 against 01, so a comparison must cover the full
// length.
constexpr std::uint8_t kPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr ObjectIdentifierConst kPrime192v1Oid{sizeof kPrime192v1, kPrime192v1};
constexpr ObjectIdentifierConst kPrime256v1Oid{sizeof kPrime256v1, kPrime256v1};
// Size 0 marks "no curve chosen"; get_parameters tests for it before it touches the null data
// pointer.
constexpr ObjectIdentifierConst kNoOid{0, nullptr};

} // namespace

std::uint32_t CEccAlgInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgAsymmetric, IAlgAlgorithm>(this, id, out);
}

const ObjectIdentifierConst& CEccAlgInternal::curve_oid() const noexcept {
    // Comparing addresses is enough because create stores the address of the very object these
    // functions return.
    if (curve_ == &crypto::ecc_curve_p192()) return kPrime192v1Oid;
    if (curve_ == &crypto::ecc_curve_p256()) return kPrime256v1Oid;
    return kNoOid;
}

// The parameters are one complete DER OBJECT IDENTIFIER: the namedCurve form
// of ECParameters. The explicit (SEQUENCE) and implicit (NULL) forms fail on
// the tag.
std::uint32_t CEccAlgInternal::create(const Buffer& parameters) {
    if (variant_ != 1) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "ecPublicKey");
    if (alg::broken(parameters)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Parameters without bytes");
    Asn1DerStream in(parameters);
    Asn1ObjectIdentifier<6> curve;
    if (std::uint32_t rc = curve.decode(in)) return rc;
    // A valid identifier followed by one stray byte leaves remaining() at 1 and is refused, so
    // each curve has a single accepted encoding.
    if (in.remaining())
        return VeskReportError(kAsn1ErrMalformed, "%s", "Data remaining after decode of the ECC curve");
    // curve_ is assigned on a match and nowhere else, so a failed create leaves the earlier
    // binding, which is null on a new object.
    if (curve.equals(kPrime192v1Oid)) curve_ = &crypto::ecc_curve_p192();
    else if (curve.equals(kPrime256v1Oid)) curve_ = &crypto::ecc_curve_p256();
    else return VeskReportError(E_NOT_SUPPORTED, "%s", "Unsupported ECC curve");
    return 0;
}

std::uint32_t CEccAlgInternal::get_id(Buffer& id) {
    // This names the algorithm; the curve travels separately, in get_parameters.
    return alg::set_output(id, oidEcPublicKey.data, static_cast<std::size_t>(oidEcPublicKey.size));
}

std::uint32_t CEccAlgInternal::get_parameters(Buffer& parameters) {
    const ObjectIdentifierConst& oid = curve_oid();
    // An unbound algorithm succeeds with empty parameters, whereas get_keysize reports an error in
    // the same state.
    if (oid.size == 0) {
        parameters.clear();
        return 0;
    }
    // For P-256 this gives 06 08 2A 86 48 CE 3D 03 01 07, ten bytes that create accepts again. The
    // array and the sizeof below fit identifiers of 8 bytes; a curve with a longer or shorter one
    // needs both changed.
    std::uint8_t der[2 + 8] = {0x06, static_cast<std::uint8_t>(oid.size)};
    std::memcpy(der + 2, oid.data, static_cast<std::size_t>(oid.size));
    return alg::set_output(parameters, der, sizeof der);
}

std::uint32_t CEccAlgInternal::get_name(char** name) { return alg::set_output(name, "ecPublicKey"); }

std::uint32_t CEccAlgInternal::get_type(std::uint32_t& kind) {
    kind = static_cast<std::uint32_t>(AlgType::asymmetric);
    return 0;
}

std::uint32_t CEccAlgInternal::get_keysize(std::uint32_t& bits) {
    if (!curve_) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "ecPublicKey");
    // The size comes from the order of the group: 24 * 8 = 192 for P-192 and 32 * 8 = 256 for
    // P-256.
    bits = static_cast<std::uint32_t>(crypto::ecc_order_bytes(*curve_) * 8);
    return 0;
}

std::uint32_t CEccAlgInternal::set_keysize(std::uint32_t) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", "Can't set ECC key size");
}

// The random object is used for this call only: no process-wide source is
// installed, so concurrent generations cannot draw from each other's source.
std::uint32_t CEccAlgInternal::generate_key_pair(IAlgRandom* random, IAlgPublicKey** public_key,
                                                 IAlgPrivateKey** private_key) {
    // Both places are required, and both are nulled before the later steps, so a caller finds null
    // in them after any failure further down.
    if (!public_key || !private_key)
        return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the keys");
    *public_key = nullptr;
    *private_key = nullptr;
    if (!curve_) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "ecPublicKey");

    // Without a random object the registry's "random" serves.
    alg::AlgRandomSource source(random);
    // A caller's random object is used as it is; the source has to be opened just for the
    // registry's one.
    if (!random) {
        if (std::uint32_t rc = source.open()) return rc;
    }
    // The array has room for the larger curve. xy covers the part in use: 48 bytes on P-192, all
    // 64 on P-256.
    EccPoint point{};
    SecureBuffer scalar;
    std::span<std::uint8_t> xy(point.data(), crypto::ecc_point_bytes(*curve_));
    if (!crypto::ecc_make_key_pair(xy, scalar, *curve_, source))
        return VeskReportError(E_CREATE_KEY_ERROR, "%s", "Failed to create ECC key");

    auto* pub = new (std::nothrow) CEccPublicKeyInternal(this, xy);
    if (!pub) return alg::report_no_memory();
    auto* priv = new (std::nothrow) CEccPrivateKeyInternal(this, std::move(scalar), xy);
    if (!priv) {
        // The public key has not been handed out yet, so its reference is dropped here. The
        // outputs are written once both objects exist, and the caller gets a pair or nothing.
        pub->release();
        return alg::report_no_memory();
    }
    *public_key = pub;
    *private_key = priv;
    return 0;
}

// The encoding is the contents of a subjectPublicKey: 02/03 || X or
// 04 || X || Y. Every point is checked to lie on the curve.
std::uint32_t CEccAlgInternal::load_public_key(const Buffer& encoded, IAlgPublicKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    *out = nullptr;
    if (!curve_) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "ecPublicKey");
    if (alg::broken(encoded)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Key without bytes");
    EccPoint point{};
    std::span<std::uint8_t> xy(point.data(), crypto::ecc_point_bytes(*curve_));
    // A default text, so that the report below has a string even if the loader sets none.
    const char* reason = "point not on curve";
    // The loader writes X || Y into xy whichever form came in, so a key object does not remember
    // whether it was loaded compressed.
    if (std::uint32_t rc = crypto::ecc_load_public_point(
            std::span<const std::uint8_t>(encoded.data, static_cast<std::size_t>(encoded.size)), xy, *curve_,
            &reason))
        return VeskReportError(rc, "%s", reason);
    auto* key = new (std::nothrow) CEccPublicKeyInternal(this, xy);
    if (!key) return alg::report_no_memory();
    *out = key;
    return 0;
}

std::uint32_t CEccAlgInternal::load_private_key(const Buffer& encoded, IAlgPrivateKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    *out = nullptr;
    // load reads the curve through curve(), which dereferences curve_, so an unbound algorithm has
    // to be stopped here.
    if (!curve_) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "ecPublicKey");
    if (alg::broken(encoded)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Key without bytes");
    return CEccPrivateKeyInternal::load(this, encoded, out);
}

} // namespace vesk
