#pragma once
// HMAC (RFC 2104) over MD5, SHA-1, SHA-256, SHA-384 and SHA-512.
//
// Each key carries its own hash contexts: the state after the key XOR ipad
// block, the state after the key XOR opad block and the running computation,
// all in one zeroising buffer that is wiped when the key is cleared or
// destroyed. Keys are independent of each other, so any number may be in
// use at once (one thread per key). A key is reusable: every init starts a
// new MAC from the keyed state.
#include <cstddef>
#include <cstdint>

#include "algorithms/crypto/hash.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {

class HmacKey {
public:
    // The shortest tag final_verify accepts: half the MAC and at least 80
    // bits, as RFC 2104 section 5 advises for truncated tags.
    static std::size_t min_tag_size(std::size_t mac_size) noexcept { return mac_size / 2 > 10 ? mac_size / 2 : 10; }

    HmacKey() = default;

    // Keys the MAC. A key longer than the hash block is replaced by its
    // digest; an empty key is allowed. kHashErrBadKind for a hash other than
    // the five, kHashErrBadArgument for a null key with n > 0,
    // kHashErrNoMemory; on failure the object is left empty.
    [[nodiscard]] std::uint32_t set_key(HashKind hash, const void* key, std::size_t n) noexcept;

    bool empty() const noexcept { return ctx_.empty(); }
    HashKind hash() const noexcept { return kind_; }
    // 0 while no key is set.
    std::size_t mac_size() const noexcept;
    std::size_t block_size() const noexcept;

    // Nothing happens on an empty key.
    void init() noexcept;
    void update(const void* data, std::size_t n) noexcept;
    // Writes mac_size() bytes.
    void final(std::uint8_t* out) noexcept;
    // Finishes the MAC and compares it in constant time with the first n
    // bytes of tag; false for n outside [min_tag_size, mac_size] or an empty key.
    [[nodiscard]] bool final_verify(const std::uint8_t* tag, std::size_t n) noexcept;

    // The keyed states in the hash state format (hash_info(hash())->state_size bytes).
    void get_inner_state(std::uint8_t* out) const noexcept;
    void get_outer_state(std::uint8_t* out) const noexcept;

    // Wipes every state; the key is empty afterwards.
    void clear() noexcept;

private:
    HashContext* ctx(int i) noexcept;
    const HashContext* ctx(int i) const noexcept;

    HashKind kind_{};
    SecureBuffer ctx_;  // three HashContext: inner, outer, running
};

// One-shot HMAC into out (at least the digest size of hash).
[[nodiscard]] std::uint32_t hmac(HashKind hash, const void* key, std::size_t key_size, const void* data,
                                 std::size_t n, std::uint8_t* out, std::size_t out_size) noexcept;

} // namespace vesk::crypto
