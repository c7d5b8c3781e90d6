/*
 * Wraps one running hash context as an algorithm object. The variant fixed at construction selects
 * the primitive and the OID, and info() is the gate that the operations depending on the algorithm
 * pass first. Data flows through update into ctx_, and final or get_state brings a result out by
 * way of a stack buffer that is wiped afterwards. With a single context, an object works on one
 * message at a time, and init begins the next.
 */
#include "algorithms/plugin/hash_alg.h"

#include "algorithms/plugin/alg_util.h"
#include "core/asn1/oid.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {
namespace {

// get_id of variant n: the core library's constant, index n - 1.
const ObjectIdentifierConst* const kHashOids[] = {
    &oidSha1, &oidMd2, &oidMd4, &oidMd5, &oidSha256, &oidSha384, &oidSha512, &oidSslMd5Sha1,
};

} // namespace

CHashAlgInternal::CHashAlgInternal(std::uint32_t variant) noexcept : variant_(variant) {
    // An unknown variant leaves the context empty; every operation that
    // needs the algorithm then reports 507. A fresh object starts
    // initialised rather than undefined.
    if (ctx_.select(static_cast<crypto::HashKind>(variant)) == crypto::kHashOk) ctx_.init();
}

CHashAlgInternal::~CHashAlgInternal() { ctx_.wipe(); }

std::uint32_t CHashAlgInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgHash, IAlgAlgorithm>(this, id, out);
}

// Asks both the table of hashes and the context, since either may lack the variant. The reported
// code is dropped here because callers see only null; they return E_NOT_IMPLEMENTED themselves,
// which has to stay the code reported here.
const crypto::HashInfo* CHashAlgInternal::info() {
    const crypto::HashInfo* i = crypto::hash_info(static_cast<crypto::HashKind>(variant_));
    if (!i || ctx_.empty()) {
        (void)VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
        return nullptr;
    }
    return i;
}

// These hashes take no parameters, so whatever is passed is accepted and ignored.
std::uint32_t CHashAlgInternal::create(const Buffer&) { return 0; }

std::uint32_t CHashAlgInternal::get_id(Buffer& id) {
    if (!info()) return E_NOT_IMPLEMENTED;
    // Variant 5 reads index 4, oidSha256. The check by info() has to come first, as variant 0
    // would wrap to a huge index. The array must keep the order of the variants.
    const ObjectIdentifierConst* oid = kHashOids[variant_ - 1];
    return alg::set_output(id, oid->data, static_cast<std::size_t>(oid->size));
}

std::uint32_t CHashAlgInternal::get_parameters(Buffer& parameters) {
    parameters.clear();
    return 0;
}

std::uint32_t CHashAlgInternal::get_name(char** name) {
    const crypto::HashInfo* i = info();
    if (!i) return E_NOT_IMPLEMENTED;
    // The registry names are NUL-terminated literals behind the views.
    return alg::set_output(name, i->name.data());
}

std::uint32_t CHashAlgInternal::get_type(std::uint32_t& kind) {
    kind = static_cast<std::uint32_t>(AlgType::hash);
    return 0;
}

std::uint32_t CHashAlgInternal::get_size(std::uint32_t& bytes) {
    const crypto::HashInfo* i = info();
    if (!i) return E_NOT_IMPLEMENTED;
    bytes = static_cast<std::uint32_t>(i->digest_size);
    return 0;
}

std::uint32_t CHashAlgInternal::init() {
    if (!info()) return E_NOT_IMPLEMENTED;
    ctx_.init();
    return 0;
}

std::uint32_t CHashAlgInternal::update(const Buffer& data) {
    if (!info()) return E_NOT_IMPLEMENTED;
    if (alg::broken(data)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Data without bytes");
    // Empty data succeeds without reaching the context, so its pointer is not used.
    if (data.size) ctx_.update(data.data, static_cast<std::size_t>(data.size));
    return 0;
}

std::uint32_t CHashAlgInternal::final(Buffer& digest) {
    const crypto::HashInfo* i = info();
    if (!i) return E_NOT_IMPLEMENTED;
    // Sized for the largest digest; only digest_size bytes of it are handed out, such as 20 for
    // SHA-1.
    std::uint8_t out[crypto::kMaxDigestSize];
    ctx_.final(out);
    std::uint32_t rc = alg::set_output(digest, out, i->digest_size);
    // The wipe follows the copy and also runs when set_output fails, which is why rc is held until
    // after it.
    secure_wipe(out, sizeof out);
    return rc;
}

std::uint32_t CHashAlgInternal::get_state(Buffer& state) {
    const crypto::HashInfo* i = info();
    if (!i) return E_NOT_IMPLEMENTED;
    std::uint8_t bytes[crypto::kMaxHashStateSize];
    ctx_.get_state(bytes);
    std::uint32_t rc = alg::set_output(state, bytes, i->state_size);
    secure_wipe(bytes, sizeof bytes);
    return rc;
}

std::uint32_t CHashAlgInternal::set_state(const Buffer& state) {
    const crypto::HashInfo* i = info();
    if (!i) return E_NOT_IMPLEMENTED;
    if (alg::broken(state)) return VeskReportError(E_INVALID_PARAMETER, "%s", "State without bytes");
    // The length must match exactly, so a state cut short or extended never reaches the context.
    if (state.size != i->state_size)
        return VeskReportError(E_DATA_ERROR, "State of %llu bytes, %s takes %zu",
                               static_cast<unsigned long long>(state.size), i->name.data(), i->state_size);
    // The right length is not enough: the context may still refuse the contents, and that is a
    // data error as well.
    if (ctx_.set_state(state.data, static_cast<std::size_t>(state.size)) != crypto::kHashOk)
        return VeskReportError(E_DATA_ERROR, "Invalid %s state", i->name.data());
    return 0;
}

} // namespace vesk
