#pragma once
// Result codes of the cipher primitives (AES, DES, RC2, RC4, the block modes,
// GCM). They are the suite's codes, so the cipher objects above can return
// them unchanged.
#include <cstdint>

namespace vesk::crypto {

inline constexpr std::uint32_t kCipherOk = 0;
// A null pointer, an output too small, a length beyond what the algorithm
// allows, or a GCM nonce given twice in a row for encryption (E_INVALID_PARAMETER).
inline constexpr std::uint32_t kCipherErrBadArgument = 500;
// Decryption failed: bad padding or a tag that does not match. One code for
// every cause, so that a caller cannot tell them apart (E_DATA_ERROR).
inline constexpr std::uint32_t kCipherErrDecrypt = 504;
// An operation the cipher does not have, such as a block-mode call on an
// AEAD key or a running IV of a mode without one (E_NOT_SUPPORTED).
inline constexpr std::uint32_t kCipherErrNotSupported = 503;
// Key of the wrong length, or a weak DES key (E_INVALID_KEY).
inline constexpr std::uint32_t kCipherErrInvalidKey = 1001;
// IV of the wrong length for the mode (E_INVALID_ICV_SIZE).
inline constexpr std::uint32_t kCipherErrBadIv = 1002;
// An operation that needs a key or a started stream before it (E_BAD_CALL_ORDER).
inline constexpr std::uint32_t kCipherErrCallOrder = 1004;
// Input that is not a whole number of blocks where the mode needs it (E_ALG_BAD_PARAM).
inline constexpr std::uint32_t kCipherErrNotBlockAligned = 1013;

} // namespace vesk::crypto
