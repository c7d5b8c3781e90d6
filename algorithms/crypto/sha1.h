#pragma once
// SHA-1 (FIPS 180-4).
//
// The running context exports and imports the 96-byte state layout that is
// handed to applications (all integers little-endian): H0..H4; the message
// length in bits as two 32-bit words, low first; the waiting block as 16 words,
// each holding four message bytes big-endian (a partial word has its bytes
// from the top and zeros below); the number of waiting bytes (0 to 63).
#include <cstddef>
#include <cstdint>

#include "algorithms/crypto/hash_common.h"

namespace vesk::crypto {

// One compression of a 64-byte block into state, on the best path the CPU offers now.
void sha1_compress(std::uint32_t state[5], const std::uint8_t block[64]) noexcept;
// n consecutive blocks.
void sha1_compress_blocks(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t n) noexcept;
// SHA-1 of a message of n whole words (n <= 13, so it fits one block with its
// padding), each word holding four message bytes big-endian; the digest goes
// to out as five such words. out may overlap words. For callers that chain
// short hashes, where byte handling would cost as much as the compression.
void sha1_short_words(const std::uint32_t* words, std::size_t n, std::uint32_t out[5]) noexcept;
// n output bytes of the chain of the library's random pool, on a 20-byte
// state S held as five such words: while bytes remain, block = SHA1(S), up
// to 20 of its bytes go out, and S = SHA1(S || block).
void sha1_chain_output(std::uint32_t state[5], std::uint8_t* out, std::size_t n) noexcept;

class Sha1 {
public:
    static constexpr std::size_t digest_size = 20;
    static constexpr std::size_t block_size = 64;
    static constexpr std::size_t state_size = 96;

    // Initial values, nothing waiting. Also picks the compression path.
    void init() noexcept;
    void update(const void* data, std::size_t n) noexcept;
    // Writes the digest; the context is spent until the next init. Only the
    // waiting-byte count is reset, as the state format expects, so the block
    // still holds the message tail: wipe() after hashing secrets.
    void final(std::uint8_t out[digest_size]) noexcept;

    void get_state(std::uint8_t out[state_size]) const noexcept;
    // Takes a state made by get_state; refuses a wrong size or a waiting
    // count above 63 and leaves the context as it was.
    [[nodiscard]] std::uint32_t set_state(const std::uint8_t* in, std::size_t n) noexcept;

    // Overwrites the whole context with zeros.
    void wipe() noexcept;

private:
    void compress(const std::uint8_t* p, std::size_t nblocks) noexcept;

    std::uint32_t h_[5] = {};
    std::uint64_t bits_ = 0;
    std::uint32_t count_ = 0;
    std::uint8_t path_ = 0;
    std::uint8_t block_[block_size] = {};
};

} // namespace vesk::crypto
