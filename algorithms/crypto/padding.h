#pragma once
// PKCS#5 / PKCS#7 block padding: k bytes of value k (1 <= k <= block size).
#include <cstddef>
#include <cstdint>

namespace vesk::crypto {

// Writes the last block: the tail (tail_len < block_size bytes) followed by
// block_size - tail_len bytes of that value. out may equal tail.
void pkcs7_pad_block(const std::uint8_t* tail, std::size_t tail_len, std::size_t block_size,
                     std::uint8_t* out) noexcept;

// Checks the padding of a decrypted last block (block_size 1 to 255) in time
// that depends on block_size only: the last byte p must be 1 to block_size and
// the p last bytes must all equal p. On success *pad_len = p and kCipherOk;
// otherwise kCipherErrDecrypt and *pad_len = 0, the same answer for every way
// the padding can be wrong.
[[nodiscard]] std::uint32_t pkcs7_check(const std::uint8_t* block, std::size_t block_size,
                                        std::size_t* pad_len) noexcept;

} // namespace vesk::crypto
