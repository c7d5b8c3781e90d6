#pragma once
// Result codes shared by the hash, MAC and key-derivation primitives. They are
// the suite's codes, so the algorithm objects above can return them unchanged.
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

} // namespace vesk::crypto
