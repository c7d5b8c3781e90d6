#pragma once
// The MAC algorithm objects: HMAC over MD5, SHA-1, SHA-256, SHA-384 and
// SHA-512 ("hmac-md5" ... "hmac-sha512", variants 1 to 5) and the SSL 3.0
// record MAC over MD5 and SHA-1 ("sslmac-md5", "sslmac-sha1", variants 1
// and 2).
//
// The algorithm object asks the registry for its hash once, for get_size.
// Each key computes with hash contexts of its own (vesk::crypto::HmacKey,
// SslMacKey), so keys of one algorithm object may be used side by side, on
// different threads too; the keyed states are wiped when a key goes away.
#include <cstdint>

#include "algorithms/crypto/hash.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

namespace alg {

// What selects a MAC variant.
struct MacVariant {
    const char* name;
    const ObjectIdentifierConst* oid;
    const ObjectIdentifierConst* hash_oid;
    crypto::HashKind hash;
};

// What the two algorithm classes share; Key is the class of their keys.
template <class Key>
class MacAlgBase : public IAlgMac, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgMac, IAlgAlgorithm>(this, id, out);
    }

    // IAlgAlgorithm
    std::uint32_t create(const Buffer& parameters) override;
    std::uint32_t get_id(Buffer& id) override;
    std::uint32_t get_parameters(Buffer& parameters) override;
    std::uint32_t get_name(char** name) override;
    std::uint32_t get_type(std::uint32_t& kind) override;

    // IAlgMac
    std::uint32_t get_size(std::uint32_t& bytes) override;
    std::uint32_t create_key(const Buffer& key, IAlgMacKey** out) override;

protected:
    // variant: null for an index outside the class's set.
    explicit MacAlgBase(const MacVariant* variant) noexcept : variant_(variant) {}
    ~MacAlgBase() override = default;

private:
    // The variant, or null after reporting 502.
    const MacVariant* variant();

    const MacVariant* variant_;
    Ref<IAlgHash> hash_;  // looked up on the first get_size
};

} // namespace alg

class CHMacKeyInternal;
class CSslMacKeyInternal;

class CHMacAlgInternal final : public alg::MacAlgBase<CHMacKeyInternal> {
public:
    explicit CHMacAlgInternal(std::uint32_t variant) noexcept;

private:
    ~CHMacAlgInternal() override = default;
};

class CSslMacAlgInternal final : public alg::MacAlgBase<CSslMacKeyInternal> {
public:
    explicit CSslMacAlgInternal(std::uint32_t variant) noexcept;

private:
    ~CSslMacAlgInternal() override = default;
};

} // namespace vesk
