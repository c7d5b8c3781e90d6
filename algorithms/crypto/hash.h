#pragma once
// Every hash of the suite behind one run-time choice, for the callers that
// pick the algorithm from data (algorithm objects, HMAC, PKCS#12 derivation).
// Code that knows its hash at compile time uses the classes directly
// (sha1.h, sha2.h, md5.h, md4.h, md2.h, md5sha1.h); they all have the same
// members: digest_size, block_size, state_size, init, update, final,
// get_state, set_state, wipe.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "algorithms/crypto/hash_common.h"
#include "algorithms/crypto/md2.h"
#include "algorithms/crypto/md4.h"
#include "algorithms/crypto/md5.h"
#include "algorithms/crypto/md5sha1.h"
#include "algorithms/crypto/sha1.h"
#include "algorithms/crypto/sha2.h"

namespace vesk::crypto {

// The values are the variant numbers of the hash algorithm objects.
enum class HashKind : std::uint32_t {
    sha1 = 1,
    md2 = 2,
    md4 = 3,
    md5 = 4,
    sha256 = 5,
    sha384 = 6,
    sha512 = 7,
    md5_sha1 = 8,
};

struct HashInfo {
    HashKind kind;
    std::string_view name;  // the registry name, "sha1" ... "ssl-hash-md5-sha1"
    std::size_t digest_size;
    std::size_t block_size;
    std::size_t state_size;
};

// The figures of a kind; nullptr for a value outside the set.
[[nodiscard]] const HashInfo* hash_info(HashKind kind) noexcept;

inline constexpr std::size_t kMaxDigestSize = 64;
inline constexpr std::size_t kMaxHashBlockSize = 128;
inline constexpr std::size_t kMaxHashStateSize = 208;

// A running hash of a kind chosen at run time. Trivially copyable, so a copy
// is a snapshot of the computation (HMAC keeps its keyed states that way).
class HashContext {
public:
    HashContext() = default;
    // kHashErrBadKind for a kind outside the set (the context is then empty).
    [[nodiscard]] std::uint32_t select(HashKind kind) noexcept;

    bool empty() const noexcept { return ctx_.index() == 0; }
    HashKind kind() const noexcept;
    // 0 for an empty context.
    std::size_t digest_size() const noexcept;
    std::size_t block_size() const noexcept;
    std::size_t state_size() const noexcept;

    // These do nothing on an empty context.
    void init() noexcept;
    void update(const void* data, std::size_t n) noexcept;
    // out has room for digest_size() bytes.
    void final(std::uint8_t* out) noexcept;
    // out has room for state_size() bytes.
    void get_state(std::uint8_t* out) const noexcept;
    // kHashErrBadKind on an empty context, kHashErrBadState for a state the
    // algorithm refuses (the context is then unchanged).
    [[nodiscard]] std::uint32_t set_state(const std::uint8_t* in, std::size_t n) noexcept;
    void wipe() noexcept;

private:
    std::variant<std::monostate, Sha1, Md2, Md4, Md5, Sha256, Sha384, Sha512, Md5Sha1> ctx_;
};

static_assert(std::is_trivially_copyable_v<HashContext>);

// One-shot digest; out_size must be at least the digest size.
[[nodiscard]] std::uint32_t hash_digest(HashKind kind, const void* data, std::size_t n, std::uint8_t* out,
                                        std::size_t out_size) noexcept;

} // namespace vesk::crypto
