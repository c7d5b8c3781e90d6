/*
 * Implements the MAC algorithm objects and their keys. An algorithm object holds a row of one of
 * the variant tables, and create_key builds a key from that row's hash, handing it out only once
 * the secret is set. Each key runs its own primitive through init, update and final, and keeps a
 * reference to its algorithm, which therefore outlives it. The size of a MAC comes from the
 * registered hash object, not from the primitive.
 */
#include "algorithms/plugin/mac_alg.h"

#include <new>
#include <type_traits>

#include "algorithms/crypto/hmac.h"
#include "algorithms/crypto/ssl_mac.h"
#include "algorithms/plugin/alg_util.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {
namespace {

using crypto::HashKind;

// The row's position is the variant number: variant 3 is the third row, hmac-sha256. Reordering
// rows would make the registration records in module.cpp name the wrong algorithm.
const alg::MacVariant kHmacVariants[] = {
    {"hmac-md5", &oidHmacMd5, &oidMd5, HashKind::md5},
    {"hmac-sha1", &oidHmacSha1, &oidSha1, HashKind::sha1},
    {"hmac-sha256", &oidHmacSha256, &oidSha256, HashKind::sha256},
    {"hmac-sha384", &oidHmacSha384, &oidSha384, HashKind::sha384},
    {"hmac-sha512", &oidHmacSha512, &oidSha512, HashKind::sha512},
};

// In each row hash_oid and hash must mean the same hash: get_size looks up the first, while the
// keys compute with the second.
const alg::MacVariant kSslMacVariants[] = {
    {"sslmac-md5", &oidSslMacMd5, &oidMd5, HashKind::md5},
    {"sslmac-sha1", &oidSslMacSha1, &oidSha1, HashKind::sha1},
};

// N comes from the table itself, so adding a row widens the range. With the two SSL rows, 1 and 2
// give rows 0 and 1, while 0 and 3 give null.
template <std::size_t N>
const alg::MacVariant* pick(const alg::MacVariant (&table)[N], std::uint32_t variant) noexcept {
    return variant >= 1 && variant <= N ? &table[variant - 1] : nullptr;
}

// A MAC key over one of the primitives' keyed MACs (HmacKey, SslMacKey),
// which hold the keyed hash states and the running one in wiped memory.
template <class Prim>
class MacKey : public IAlgMacKey, public sComBase {
public:
    explicit MacKey(IAlgMac* alg) noexcept : alg_(alg) {}
    // The base is built afresh, so a clone starts with a reference count of its own instead of the
    // original's. The algorithm is shared between the two.
    MacKey(const MacKey& o) : sComBase(), alg_(o.alg_), prim_(o.prim_) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgMacKey, IAlgKey>(this, id, out);
    }

    [[nodiscard]] std::uint32_t set_key(HashKind hash, const Buffer& key) {
        std::uint32_t rc = prim_.set_key(hash, key.data, static_cast<std::size_t>(key.size));
        if (rc == 107) return alg::report_no_memory();
        if (rc) return VeskReportError(E_INTERNAL, "%s", "MAC key set-up failed");
        return 0;
    }

    // IAlgKey
    std::uint32_t get_alg(IAlgAlgorithm** out) override {
        if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the algorithm");
        // The query takes a reference for the caller, who has to release it.
        return alg_->query_interface(IAlgAlgorithm::iid, reinterpret_cast<void**>(out));
    }
    std::uint32_t clone(IAlgKey** out) override;

    // IAlgMacKey
    std::uint32_t init() override {
        prim_.init();
        return 0;
    }
    std::uint32_t update(const Buffer& data) override {
        if (alg::broken(data)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Data without bytes");
        if (data.size) prim_.update(data.data, static_cast<std::size_t>(data.size));
        return 0;
    }
    std::uint32_t final(Buffer& mac) override {
        std::uint8_t out[crypto::kMaxDigestSize];
        const std::size_t n = prim_.mac_size();
        prim_.final(out);
        std::uint32_t rc = alg::set_output(mac, out, n);
        secure_wipe(out, sizeof out);
        return rc;
    }
    // No comparison is offered: whoever checks a MAC computes it with final and compares the
    // bytes.
    std::uint32_t verify(const Buffer&, const Buffer&) override {
        return VeskReportError(E_NOT_SUPPORTED, "%s", "");
    }

protected:
    ~MacKey() override { prim_.clear(); }

private:
    Ref<IAlgMac> alg_;
    Prim prim_;
};

} // namespace

// MacKey is local to this file, so the header needs named classes that it can declare and pass to
// MacAlgBase as Key.
class CHMacKeyInternal final : public MacKey<crypto::HmacKey> {
public:
    using MacKey::MacKey;

private:
    ~CHMacKeyInternal() override = default;
};

class CSslMacKeyInternal final : public MacKey<crypto::SslMacKey> {
public:
    using MacKey::MacKey;

private:
    ~CSslMacKeyInternal() override = default;
};

namespace {

// Defined after the two key classes because new needs their complete types.
template <class Prim>
std::uint32_t MacKey<Prim>::clone(IAlgKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    *out = nullptr;
    using Concrete = std::conditional_t<std::is_same_v<Prim, crypto::HmacKey>, CHMacKeyInternal, CSslMacKeyInternal>;
    // The downcast holds because keys are created only as one of the two final classes, and Prim
    // tells which one.
    auto* copy = new (std::nothrow) Concrete(static_cast<const Concrete&>(*this));
    if (!copy) return alg::report_no_memory();
    *out = copy;
    return 0;
}

} // namespace

namespace alg {

template <class Key>
const MacVariant* MacAlgBase<Key>::variant() {
    if (!variant_) (void)VeskReportError(E_INTERNAL, "%s", "");
    return variant_;
}

template <class Key>
std::uint32_t MacAlgBase<Key>::create(const Buffer&) {
    return 0;
}

template <class Key>
std::uint32_t MacAlgBase<Key>::get_id(Buffer& id) {
    const MacVariant* v = variant();
    if (!v) return E_INTERNAL;
    return set_output(id, v->oid->data, static_cast<std::size_t>(v->oid->size));
}

template <class Key>
std::uint32_t MacAlgBase<Key>::get_parameters(Buffer& parameters) {
    parameters.clear();
    return 0;
}

template <class Key>
std::uint32_t MacAlgBase<Key>::get_name(char** name) {
    const MacVariant* v = variant();
    if (!v) return E_INTERNAL;
    return set_output(name, v->name);
}

template <class Key>
std::uint32_t MacAlgBase<Key>::get_type(std::uint32_t& kind) {
    kind = static_cast<std::uint32_t>(AlgType::mac);
    return 0;
}

template <class Key>
std::uint32_t MacAlgBase<Key>::get_size(std::uint32_t& bytes) {
    const MacVariant* v = variant();
    if (!v) return E_INTERNAL;
    // The hash object is kept after the first lookup, so the hash must be registered by the time
    // of that call. Its digest size is the MAC's size, 32 bytes for hmac-sha256.
    if (!hash_) {
        if (std::uint32_t rc = alg_from_oid(*v->hash_oid, AlgType::hash, hash_)) return rc;
    }
    return hash_->get_size(bytes);
}

template <class Key>
std::uint32_t MacAlgBase<Key>::create_key(const Buffer& key, IAlgMacKey** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the key");
    *out = nullptr;
    std::uint32_t size = 0;
    // The size itself is not used. The call makes sure that variant_ is not null before it is
    // dereferenced below, and that the hash can be found.
    if (std::uint32_t rc = get_size(size)) return rc;
    if (broken(key)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Key without bytes");
    // The reference that a new key starts with goes to k, so a failing set_key frees the key on
    // return. On success detach passes that reference to the caller.
    Ref<Key> k = Ref<Key>::adopt(new (std::nothrow) Key(this));
    if (!k) return report_no_memory();
    if (std::uint32_t rc = k->set_key(variant_->hash, key)) return rc;
    *out = k.detach();
    return 0;
}

// The member templates are defined only in this file, so other files link against these two
// instantiations.
template class MacAlgBase<CHMacKeyInternal>;
template class MacAlgBase<CSslMacKeyInternal>;

} // namespace alg

// The constructor cannot report a bad variant. It stores null, and get_id, get_name, get_size and
// create_key return E_INTERNAL later.
CHMacAlgInternal::CHMacAlgInternal(std::uint32_t variant) noexcept
    : MacAlgBase(pick(kHmacVariants, variant)) {}

CSslMacAlgInternal::CSslMacAlgInternal(std::uint32_t variant) noexcept
    : MacAlgBase(pick(kSslMacVariants, variant)) {}

} // namespace vesk
