#pragma once
// Pkcs15Cache: registry copies of the card files read at open, per card, in
// the machine hive under Software\Qorvel\Vesk\Pkcs15Cache\<serial text>. The
// copies count only while the card's TokenInfo lastUpdate is the one stored
// with them and its TokenInfo file is byte for byte the one they were taken
// from, so a second card with the same serial text never sees them.
#include <cstdint>
#include <span>

#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"

namespace vesk {

class CTokenInfo;

// The SHA-256 of bytes (the caches' fingerprint of a file).
Buffer pkcs15_sha256(std::span<const std::uint8_t> bytes);

class Pkcs15Cache {
public:
    explicit Pkcs15Cache(CTokenInfo* token_info) : m_tokenInfo(token_info) {}
    ~Pkcs15Cache() { Close(); }
    Pkcs15Cache(const Pkcs15Cache&) = delete;
    Pkcs15Cache& operator=(const Pkcs15Cache&) = delete;

    [[nodiscard]] std::uint32_t Open();
    void Close();
    std::int32_t IsEnabled() const noexcept { return m_enabled; }
    std::int32_t IsValid();
    [[nodiscard]] std::uint32_t GetValue(const Buffer& key, Buffer* content);
    [[nodiscard]] std::uint32_t SetValue(const Buffer& key, const Buffer& content);
    void RemoveAll();
    [[nodiscard]] std::uint32_t GetLastUpdate(TTime* out);
    [[nodiscard]] std::uint32_t WriteLastUpdate();
    [[nodiscard]] std::uint32_t Commit();

private:
    // Whether the stored TokenInfo hash is that of the card's file.
    bool SameTokenInfo();

    vyx::CfgKeyPtr m_hCfg;
    std::int32_t m_decided = 0;
    std::int32_t m_valid = 0;
    std::int32_t m_enabled = 1;
    CTokenInfo* m_tokenInfo;
};

} // namespace vesk
