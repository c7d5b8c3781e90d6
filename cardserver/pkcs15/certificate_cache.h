#pragma once
// Pkcs15CertificateCache: certificates read from cards whose files the
// registry cache cannot vouch for, so that a known certificate costs two
// small reads (its header and its last 16 bytes) instead of the whole file.
//
// Kept per card in the machine hive, under
// Software\Qorvel\Vesk\Pkcs15CertificateCache\<serial text>: one binary
// value per certificate area, named "<path key hex>-<SHA-256 hex>" of the
// whole certificate, and "TokenInfoHash", the SHA-256 of the TokenInfo file
// the values go with. A lookup only looks at this card's value for this
// area, and takes it only when its length, its first 10 bytes and its last
// 16 bytes are what the card just returned and its content still hashes to
// its name. Storing replaces the area's value. A card whose TokenInfo file
// changed loses all its values; an empty serial text turns the cache off.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"

namespace vesk {

class CTokenInfo;

class Pkcs15CertificateCache {
public:
    // Values longer than this are never taken from the cache.
    static constexpr std::uint32_t kMaxValue = 8192;

    Pkcs15CertificateCache() = default;
    Pkcs15CertificateCache(const Pkcs15CertificateCache&) = delete;
    Pkcs15CertificateCache& operator=(const Pkcs15CertificateCache&) = delete;

    // Opens (creating) the card's subkey; a changed TokenInfo empties it.
    // Registry failures leave the cache off and are traced, not returned.
    void Open(CTokenInfo& token_info);
    bool IsOpen() const noexcept { return m_key != nullptr; }
    // 1 with the certificate in *out when this card's value for the area
    // matches; else 0.
    std::int32_t CacheLookup(const Buffer& area_key, std::uint32_t length, std::span<const std::uint8_t> head,
                             std::span<const std::uint8_t> tail, Buffer* out);
    // Replaces the area's value with the certificate; the error of opening
    // or closing the key (a failing set is traced only).
    [[nodiscard]] std::uint32_t CacheStore(const Buffer& area_key, const Buffer& certificate);

private:
    // The area's value names present now.
    std::uint32_t names_of(const std::string& prefix, std::vector<std::string>* out);

    vyx::CfgKeyPtr m_key;
};

} // namespace vesk
