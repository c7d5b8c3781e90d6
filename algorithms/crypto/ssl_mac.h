#pragma once
// The SSL 3.0 record MAC over MD5 or SHA-1:
//   hash(secret || pad2 || hash(secret || pad1 || data))
// with pad1 = P bytes of 36 and pad2 = P bytes of 5C, P being the largest
// multiple of the digest length not above 48 (48 for MD5, 40 for SHA-1). The
// caller supplies sequence number, content type, length and fragment as data.
//
// The secret and the running context live in zeroising buffers; each key has
// its own context, so keys are independent of each other.
#include <cstddef>
#include <cstdint>

#include "algorithms/crypto/hash.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {

class SslMacKey {
public:
    SslMacKey() = default;

    // kHashErrBadKind for a hash other than MD5 and SHA-1, kHashErrBadArgument
    // for a null secret with n > 0, kHashErrNoMemory; on failure the object is
    // left empty.
    [[nodiscard]] std::uint32_t set_key(HashKind hash, const void* secret, std::size_t n) noexcept;

    bool empty() const noexcept { return ctx_.empty(); }
    HashKind hash() const noexcept { return kind_; }
    // 0 while no key is set.
    std::size_t mac_size() const noexcept;
    std::size_t pad_size() const noexcept;

    // Nothing happens on an empty key.
    void init() noexcept;
    void update(const void* data, std::size_t n) noexcept;
    // Writes mac_size() bytes.
    void final(std::uint8_t* out) noexcept;
    // Finishes the MAC and compares it in constant time with tag; false
    // unless n == mac_size().
    [[nodiscard]] bool final_verify(const std::uint8_t* tag, std::size_t n) noexcept;

    void clear() noexcept;

private:
    HashContext& running() noexcept;

    HashKind kind_{};
    SecureBuffer secret_;
    SecureBuffer ctx_;  // one HashContext
};

} // namespace vesk::crypto
