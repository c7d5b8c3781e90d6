#pragma once
// The hash algorithm objects: "sha1", "md2", "md4", "md5", "sha256",
// "sha384", "sha512" and "ssl-hash-md5-sha1" (variants 1 to 8, the values of
// vesk::crypto::HashKind). The running context exports the external state
// layout that PKCS#11 hands to applications.
#include <cstdint>

#include "algorithms/crypto/hash.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

class CHashAlgInternal final : public IAlgHash, public sComBase {
public:
    explicit CHashAlgInternal(std::uint32_t variant) noexcept;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // IAlgAlgorithm
    std::uint32_t create(const Buffer& parameters) override;
    std::uint32_t get_id(Buffer& id) override;
    std::uint32_t get_parameters(Buffer& parameters) override;
    std::uint32_t get_name(char** name) override;
    std::uint32_t get_type(std::uint32_t& kind) override;

    // IAlgHash
    std::uint32_t get_size(std::uint32_t& bytes) override;
    std::uint32_t init() override;
    std::uint32_t update(const Buffer& data) override;
    std::uint32_t final(Buffer& digest) override;
    std::uint32_t get_state(Buffer& state) override;
    std::uint32_t set_state(const Buffer& state) override;

private:
    // Clears the context: a keyed HMAC state must not outlive the object.
    ~CHashAlgInternal() override;

    // The figures of the variant, or null (after reporting 507).
    const crypto::HashInfo* info();

    std::uint32_t variant_;
    crypto::HashContext ctx_;
};

} // namespace vesk
