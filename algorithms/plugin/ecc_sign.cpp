#include "algorithms/plugin/ecc_sign.h"

#include "algorithms/crypto/ecdsa.h"
#include "algorithms/plugin/alg_util.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"

namespace vesk {

namespace {

constexpr char kNotStarted[] = "Sign alg needs to be init before update";
constexpr std::uint8_t kDerNull[] = {0x05, 0x00};

std::uint32_t not_started() { return VeskReportError(E_BAD_CALL_ORDER, "%s", kNotStarted); }
std::uint32_t no_match() { return VeskReportError(E_DIGEST_ERROR, "%s", "Signature does not match"); }

} // namespace

CEccSignAlgInternal::~CEccSignAlgInternal() {
    private_key_.reset();
    public_key_.reset();
    hash_.reset();
}

std::uint32_t CEccSignAlgInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgSign, IAlgAlgorithm>(this, id, out);
}

std::uint32_t CEccSignAlgInternal::create(const Buffer&) {
    if (variant_ != 1) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "ecdsa-with-SHA256");
    return 0;
}

std::uint32_t CEccSignAlgInternal::get_id(Buffer& id) {
    return alg::set_output(id, oidSha256Ecc.data, static_cast<std::size_t>(oidSha256Ecc.size));
}

std::uint32_t CEccSignAlgInternal::get_parameters(Buffer& parameters) {
    return alg::set_output(parameters, kDerNull, sizeof kDerNull);
}

std::uint32_t CEccSignAlgInternal::get_name(char** name) { return alg::set_output(name, "ecdsa-with-SHA256"); }

std::uint32_t CEccSignAlgInternal::get_type(std::uint32_t& kind) {
    kind = static_cast<std::uint32_t>(AlgType::signature);
    return 0;
}

std::uint32_t CEccSignAlgInternal::start_digest() {
    running_ = false;
    if (!hash_) {
        if (std::uint32_t rc = alg_from_oid(oidSha256, AlgType::hash, hash_)) return rc;
    }
    if (std::uint32_t rc = hash_->init()) return rc;
    running_ = true;
    return 0;
}

// The digest is started so that a caller may feed data; no signature comes
// out of final_sign.
std::uint32_t CEccSignAlgInternal::init_sign(IAlgPrivateKey*) { return start_digest(); }

// An elliptic-curve key of this plug-in becomes the key the verifier checks
// against, so that a verifier from the registry works too. Anything else
// (null, a proxy that came back over sCom) keeps the key the verifier was
// made with by the key's verify; without one, final_verify refuses.
std::uint32_t CEccSignAlgInternal::init_verify(IAlgPublicKey* key) {
    if (auto* ours = dynamic_cast<CEccPublicKeyInternal*>(key)) public_key_ = ours;
    return start_digest();
}

std::uint32_t CEccSignAlgInternal::update(const Buffer& data) {
    if (!hash_ || !running_) return not_started();
    if (alg::broken(data)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Data without bytes");
    return hash_->update(data);
}

std::uint32_t CEccSignAlgInternal::final_sign(const Buffer&, Buffer&) {
    if (!hash_ || !running_) return not_started();
    running_ = false;
    Buffer digest;
    if (std::uint32_t rc = hash_->final(digest)) return rc;
    return VeskReportError(E_NOT_SUPPORTED, "%s", "ECC signing is not supported");
}

// The signature is a DER Ecdsa-Sig-Value (strict DER, nothing after it).
// r and s are placed right-aligned into order-byte halves; an integer that is
// negative or does not fit is refused as a mismatch rather than cut.
std::uint32_t CEccSignAlgInternal::final_verify(const Buffer& signature, Buffer&) {
    if (!hash_ || !running_ || !public_key_) return not_started();
    running_ = false;
    Buffer digest;
    if (std::uint32_t rc = hash_->final(digest)) return rc;
    if (alg::broken(signature)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Signature without bytes");

    ECDSAValue value;
    Asn1DerStream in(signature);
    if (std::uint32_t rc = value.decode(in)) return rc;
    if (in.remaining())
        return VeskReportError(kAsn1ErrMalformed, "%s", "Data remaining after decode of SEQUENCE ECDSAValue");

    const crypto::EccCurveParams& curve = public_key_->curve();
    const std::size_t n = crypto::ecc_order_bytes(curve);
    std::uint8_t rs[2 * 32] = {};
    std::span<std::uint8_t> r(rs, n);
    std::span<std::uint8_t> s(rs + n, n);
    if (!crypto::ecc_integer_to_fixed(value.m_r.contents(), r) || !crypto::ecc_integer_to_fixed(value.m_s.contents(), s))
        return no_match();
    if (!crypto::ecc_verify_digest(public_key_->point(),
                                   std::span<const std::uint8_t>(digest.data, static_cast<std::size_t>(digest.size)),
                                   std::span<const std::uint8_t>(rs, 2 * n), curve))
        return no_match();
    return 0;
}

} // namespace vesk
