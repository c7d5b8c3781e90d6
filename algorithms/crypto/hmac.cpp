/*
 * Computes HMAC by hashing the padded key once and copying the resulting states for each message.
 * set_key builds the inner and outer contexts, init copies the inner one over the running one,
 * update feeds that, and final hashes the inner digest on top of a copy of the outer one. Messages
 * leave the two keyed contexts untouched, so each message needs its own init but no new key setup.
 */
#include "algorithms/crypto/hmac.h"

#include <cstring>
#include <new>

namespace vesk::crypto {
namespace {

enum { kInner = 0, kOuter = 1, kRunning = 2 };

bool hmac_hash(HashKind k) {
    switch (k) {
    case HashKind::md5:
    case HashKind::sha1:
    case HashKind::sha256:
    case HashKind::sha384:
    case HashKind::sha512: return true;
    default: return false;
    }
}

} // namespace

HashContext* HmacKey::ctx(int i) noexcept { return std::launder(reinterpret_cast<HashContext*>(ctx_.data())) + i; }
const HashContext* HmacKey::ctx(int i) const noexcept {
    return std::launder(reinterpret_cast<const HashContext*>(ctx_.data())) + i;
}

std::uint32_t HmacKey::set_key(HashKind hash, const void* key, std::size_t n) noexcept {
    clear();
    if (!hmac_hash(hash)) return kHashErrBadKind;
    if (!key && n) return kHashErrBadArgument;
    try {
        ctx_.resize(3 * sizeof(HashContext));
    } catch (const std::bad_alloc&) {
        return kHashErrNoMemory;
    }
    // The buffer is plain bytes until a context is constructed in each slot. HashContext is
    // trivially copyable, so no destructor has to run before the buffer goes.
    for (int i = 0; i < 3; ++i) new (ctx_.data() + i * sizeof(HashContext)) HashContext();
    kind_ = hash;
    HashContext& h = *ctx(kRunning);
    (void)h.select(hash);
    const std::size_t b = h.block_size();

    // K, padded with zeros to the block; a longer key becomes its digest.
    std::uint8_t k[kMaxHashBlockSize] = {};
    // With SHA-256 a 100-byte key becomes a 32-byte digest followed by 32 zeros, while a key of
    // exactly 64 bytes is used as it is.
    if (n > b) {
        h.init();
        h.update(key, n);
        h.final(k);
    } else if (n) {
        std::memcpy(k, key, n);
    }
    std::uint8_t pad[kMaxHashBlockSize];
    for (int which : {kInner, kOuter}) {
        const std::uint8_t x = which == kInner ? 0x36 : 0x5C;
        for (std::size_t i = 0; i < b; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ x);
        HashContext& s = *ctx(which);
        (void)s.select(hash);
        s.init();
        s.update(pad, b);
    }
    secure_wipe(k, sizeof k);
    secure_wipe(pad, sizeof pad);
    // The running slot was scratch space for a long key. It is left selected but not started;
    // init() gives it its state.
    h.wipe();
    (void)h.select(hash);
    return kHashOk;
}

// The empty test comes first: without a key kind_ is 0, for which hash_info returns nullptr.
std::size_t HmacKey::mac_size() const noexcept { return empty() ? 0 : hash_info(kind_)->digest_size; }
std::size_t HmacKey::block_size() const noexcept { return empty() ? 0 : hash_info(kind_)->block_size; }

void HmacKey::init() noexcept {
    if (!empty()) *ctx(kRunning) = *ctx(kInner);
}

void HmacKey::update(const void* data, std::size_t n) noexcept {
    if (!empty()) ctx(kRunning)->update(data, n);
}

void HmacKey::final(std::uint8_t* out) noexcept {
    if (empty()) return;
    HashContext& h = *ctx(kRunning);
    std::uint8_t inner[kMaxDigestSize];
    const std::size_t d = h.digest_size();
    h.final(inner);
    // The running slot now carries the outer computation, so another message needs init() first.
    h = *ctx(kOuter);
    h.update(inner, d);
    h.final(out);
    secure_wipe(inner, sizeof inner);
}

bool HmacKey::final_verify(const std::uint8_t* tag, std::size_t n) noexcept {
    if (empty()) return false;
    const std::size_t d = mac_size();
    std::uint8_t mac[kMaxDigestSize];
    final(mac);
    // The MAC is finished before the length is looked at, so a refused tag uses up the computation
    // too. n <= d keeps the comparison inside mac. The minimum is 16 for SHA-256 (half of 32) and
    // 10 for MD5, where half would be 8.
    const bool ok = tag && n >= min_tag_size(d) && n <= d && tags_equal(mac, tag, n);
    secure_wipe(mac, sizeof mac);
    return ok;
}

void HmacKey::get_inner_state(std::uint8_t* out) const noexcept {
    if (!empty()) ctx(kInner)->get_state(out);
}

void HmacKey::get_outer_state(std::uint8_t* out) const noexcept {
    if (!empty()) ctx(kOuter)->get_state(out);
}

void HmacKey::clear() noexcept {
    ctx_ = SecureBuffer();
    kind_ = HashKind{};
}

std::uint32_t hmac(HashKind hash, const void* key, std::size_t key_size, const void* data, std::size_t n,
                   std::uint8_t* out, std::size_t out_size) noexcept {
    HmacKey k;
    if (std::uint32_t rc = k.set_key(hash, key, key_size)) return rc;
    if (!out || out_size < k.mac_size() || (!data && n)) return kHashErrBadArgument;
    k.init();
    k.update(data, n);
    k.final(out);
    return kHashOk;
}

} // namespace vesk::crypto
