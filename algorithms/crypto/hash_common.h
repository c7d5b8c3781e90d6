#pragma once
// Result codes shared by the hash, MAC and key-derivation primitives. They are
// the suite's codes, so the algorithm objects above can return them unchanged.
#include <cstddef>
#include <cstdint>

namespace vesk::crypto {

inline constexpr std::uint32_t kHashOk = 0;
// A hash kind outside the known set (E_NOT_IMPLEMENTED, as the algorithm
// objects report an unknown variant).
inline constexpr std::uint32_t kHashErrBadKind = 507;
// A state whose size or fields do not fit the algorithm (E_DATA_ERROR).
inline constexpr std::uint32_t kHashErrBadState = 504;
// An argument outside what the function accepts (E_INVALID_PARAMETER).
inline constexpr std::uint32_t kHashErrBadArgument = 500;
// A buffer for a key or a derivation could not be allocated ("Failed to
// allocate memory"; the code has no row in the error table).
inline constexpr std::uint32_t kHashErrNoMemory = 107;

// Compares two tags in time that depends only on n, never on where they differ.
[[nodiscard]] inline bool tags_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    // Keep the compiler from turning the loop into an early-exit compare.
    asm volatile("" : "+r"(diff));
    return diff == 0;
}

} // namespace vesk::crypto
