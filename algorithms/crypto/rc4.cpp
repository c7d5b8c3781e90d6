/*
 * Runs RC4: set_key shuffles the permutation in s_, and process keeps swapping its entries while
 * XORing the key stream over the data, so one call serves both directions.
 */
#include "algorithms/crypto/rc4.h"

#include "algorithms/crypto/cipher_codes.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {

Rc4::~Rc4() { clear(); }

void Rc4::clear() noexcept {
    secure_wipe(s_, sizeof s_);
    i_ = j_ = 0;
    keyed_ = false;
}

std::uint32_t Rc4::set_key(std::span<const std::uint8_t> key) {
    clear();
    if (key.empty() || key.size() > 256) return kCipherErrInvalidKey;
    for (int k = 0; k < 256; ++k) s_[k] = std::uint8_t(k);
    std::uint8_t j = 0;
    for (std::size_t k = 0; k < 256; ++k) {
        // Shorter keys repeat, and the cast wraps j to a valid index.
        j = std::uint8_t(j + s_[k] + key[k % key.size()]);
        std::uint8_t t = s_[k];
        s_[k] = s_[j];
        s_[j] = t;
    }
    keyed_ = true;
    return kCipherOk;
}

void Rc4::process(const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
    std::uint8_t i = i_, j = j_;
    for (std::size_t k = 0; k < n; ++k) {
        i = std::uint8_t(i + 1);
        std::uint8_t si = s_[i];
        j = std::uint8_t(j + si);
        std::uint8_t sj = s_[j];
        s_[i] = sj;
        s_[j] = si;
        // The lookup must follow the swap; the cast wraps its index, so 200 + 100 reads entry 44.
        out[k] = std::uint8_t(in[k] ^ s_[std::uint8_t(si + sj)]);
    }
    i_ = i;
    j_ = j;
}

} // namespace vesk::crypto
