#pragma once
// RC4, the stream cipher, kept for the legacy mechanisms that still name it.
// Its state is a secret permutation addressed by secret indices; that is the
// algorithm and cannot be made constant time at a useful speed, so RC4 should
// not be chosen for new uses. The state is wiped with the object.
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::crypto {

class Rc4 {
public:
    Rc4() = default;
    Rc4(const Rc4&) = default;
    Rc4& operator=(const Rc4&) = default;
    ~Rc4();

    // 1 to 256 key bytes (kCipherErrInvalidKey otherwise); restarts the stream.
    [[nodiscard]] std::uint32_t set_key(std::span<const std::uint8_t> key);
    void clear() noexcept;
    bool has_key() const noexcept { return keyed_; }

    // XORs the next n key-stream bytes over in into out (out may equal in);
    // successive calls continue one stream.
    void process(const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept;

private:
    std::uint8_t s_[256] = {};
    std::uint8_t i_ = 0, j_ = 0;
    bool keyed_ = false;
};

} // namespace vesk::crypto
