#pragma once
// The composite MD5+SHA-1 hash of SSL: the same bytes go to both; the digest
// is the MD5 digest followed by the SHA-1 digest (36 bytes), and the state the
// MD5 state followed by the SHA-1 state (88 + 96 bytes).
#include <cstddef>
#include <cstdint>

#include "algorithms/crypto/md5.h"
#include "algorithms/crypto/sha1.h"

namespace vesk::crypto {

class Md5Sha1 {
public:
    static constexpr std::size_t digest_size = Md5::digest_size + Sha1::digest_size;
    static constexpr std::size_t block_size = 64;
    static constexpr std::size_t state_size = Md5::state_size + Sha1::state_size;

    void init() noexcept;
    void update(const void* data, std::size_t n) noexcept;
    void final(std::uint8_t out[digest_size]) noexcept;
    void get_state(std::uint8_t out[state_size]) const noexcept;
    // Refuses a wrong size or a part the two hashes refuse; then nothing changes.
    [[nodiscard]] std::uint32_t set_state(const std::uint8_t* in, std::size_t n) noexcept;
    void wipe() noexcept;

private:
    Md5 md5_;
    Sha1 sha1_;
};

} // namespace vesk::crypto
