/*
 * Computes the nested SSL 3.0 MAC with one hash context that is used twice. init feeds the secret
 * and the first pad, update adds the data, and final takes the inner digest, restarts the same
 * context for the outer hash and writes the result. Each further MAC therefore starts with init
 * again, while the secret stays until clear or the next set_key.
 */
#include "algorithms/crypto/ssl_mac.h"

#include <array>
#include <new>

namespace vesk::crypto {
namespace {

constexpr std::size_t kPadBlock = 48;

constexpr std::array<std::uint8_t, kPadBlock> filled(std::uint8_t v) {
    std::array<std::uint8_t, kPadBlock> a{};
    for (auto& x : a) x = v;
    return a;
}
constexpr auto kPad1 = filled(0x36);
constexpr auto kPad2 = filled(0x5C);

} // namespace

HashContext& SslMacKey::running() noexcept { return *std::launder(reinterpret_cast<HashContext*>(ctx_.data())); }

std::uint32_t SslMacKey::set_key(HashKind hash, const void* secret, std::size_t n) noexcept {
    clear();
    if (hash != HashKind::md5 && hash != HashKind::sha1) return kHashErrBadKind;
    if (!secret && n) return kHashErrBadArgument;
    try {
        secret_.assign(secret, n);
        ctx_.resize(sizeof(HashContext));
    } catch (const std::bad_alloc&) {
        clear();
        return kHashErrNoMemory;
    }
    // The context is built inside the buffer's bytes, so running() is valid only from here until
    // clear.
    new (ctx_.data()) HashContext();
    (void)running().select(hash);
    kind_ = hash;
    return kHashOk;
}

std::size_t SslMacKey::mac_size() const noexcept { return empty() ? 0 : hash_info(kind_)->digest_size; }

std::size_t SslMacKey::pad_size() const noexcept {
    const std::size_t d = mac_size();
    // Testing d first avoids a division by zero on an empty key; for SHA-1, 48 / 20 gives 2 whole
    // digests, so 40 bytes.
    return d ? kPadBlock / d * d : 0;
}

void SslMacKey::init() noexcept {
    if (empty()) return;
    HashContext& h = running();
    h.init();
    h.update(secret_.data(), secret_.size());
    h.update(kPad1.data(), pad_size());
}

void SslMacKey::update(const void* data, std::size_t n) noexcept {
    if (!empty()) running().update(data, n);
}

void SslMacKey::final(std::uint8_t* out) noexcept {
    if (empty()) return;
    HashContext& h = running();
    std::uint8_t inner[kMaxDigestSize];
    h.final(inner);
    h.init();
    h.update(secret_.data(), secret_.size());
    h.update(kPad2.data(), pad_size());
    h.update(inner, mac_size());
    h.final(out);
    secure_wipe(inner, sizeof inner);
}

bool SslMacKey::final_verify(const std::uint8_t* tag, std::size_t n) noexcept {
    if (empty()) return false;
    std::uint8_t mac[kMaxDigestSize];
    final(mac);
    // The length test comes before tags_equal, so the comparison covers exactly the mac_size()
    // bytes that final wrote.
    const bool ok = tag && n == mac_size() && tags_equal(mac, tag, n);
    secure_wipe(mac, sizeof mac);
    return ok;
}

void SslMacKey::clear() noexcept {
    secret_ = SecureBuffer();
    ctx_ = SecureBuffer();
    kind_ = HashKind{};
}

} // namespace vesk::crypto
