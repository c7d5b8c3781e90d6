// The per-card cache of certificates read from cards.
#include "cardserver/pkcs15/certificate_cache.h"

#include <algorithm>
#include <cstring>

#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/pkcs15_cache.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

constexpr const char* kTokenInfoHash = "TokenInfoHash";
constexpr std::size_t kHashHex = 64;

std::string hex(std::span<const std::uint8_t> b) {
    Buffer copy;
    LibString s;
    if (copy.assign(b.data(), b.size()) || VeskBufferToHex(copy, s.put())) return {};
    return s.c_str();
}

// The binary value, when it is one of at most `limit` bytes.
bool read_binary(vyx::CfgKey key, const char* name, std::uint32_t limit, Buffer* out) {
    std::uint32_t type = 0, size = 0;
    if (vyx::CfgQueryValue(key, name, &type, nullptr, &size) != vyx::CfgOk || type != vyx::CfgTypeBinary ||
        size > limit || out->resize(size))
        return false;
    if (size == 0) return true;
    std::uint32_t got = size;
    return vyx::CfgGetValue(key, name, vyx::CfgTypeBinary, 0, out->data, &got) == vyx::CfgOk && got == size;
}

} // namespace

void Pkcs15CertificateCache::Open(CTokenInfo& token_info) {
    m_key.reset();
    LibString serial;
    if (token_info.GetSerialNumber(serial.put()) || !*serial.c_str()) {
        VESK_TRACE(TRC_LOGIC, "VESK: Card has no serial text, certificate cache not used\n");
        return;
    }
    vyx::CfgKey parent = nullptr;
    if (vyx::CfgOpenKey(&parent, "Qorvel", "Vesk", "Pkcs15CertificateCache", vyx::CfgFlagWrite | vyx::CfgFlagCreate) !=
        vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "PKCS15:CacheLookup: Failed to create/open cached regsitry-key.\n");
        return;
    }
    vyx::CfgKeyPtr parent_key(parent);
    vyx::CfgKey card = nullptr;
    if (vyx::CfgOpenSubKey(parent, serial.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate, &card) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "PKCS15:CacheLookup: Failed to create/open cached regsitry-key.\n");
        return;
    }
    m_key.reset(card);
    // Values taken from another TokenInfo belong to another card (or to
    // this card before it was changed): none of them counts.
    const Buffer hash = pkcs15_sha256(token_info.Content().span());
    Buffer stored;
    if (read_binary(card, kTokenInfoHash, 64, &stored) && stored == hash) return;
    std::vector<std::string> names;
    if (vyx::CfgListSubKeys(card, &names) == vyx::CfgOk) {
        for (const auto& n : names) (void)vyx::CfgSetValue(card, n.c_str(), vyx::CfgTypeKey, 0, 0, nullptr, 0);
    }
    names.clear();
    (void)names_of("", &names);
    for (const auto& n : names) (void)vyx::CfgSetValue(card, n.c_str(), vyx::CfgTypeBinary, 0, 0, nullptr, 0);
    if (vyx::CfgSetValue(card, kTokenInfoHash, vyx::CfgTypeBinary, 0, 0, hash.data,
                         static_cast<std::uint32_t>(hash.size)) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to write the certificate cache's TokenInfo hash\n");
        m_key.reset();
    }
}

std::uint32_t Pkcs15CertificateCache::names_of(const std::string& prefix, std::vector<std::string>* out) {
    std::uint64_t cursor = 0;
    for (;;) {
        char name[256] = {};
        std::uint32_t type = 0, len = sizeof name;
        const std::uint32_t rc = vyx::CfgEnumKey(m_key.get(), &cursor, name, &type, &len);
        if (rc != vyx::CfgOk) break;
        if (type == vyx::CfgTypeKey) continue;
        const std::string n(name, len);
        if (n == kTokenInfoHash) continue;
        // "<prefix>-<64 hex digits>"; an empty prefix takes every value.
        if (!prefix.empty() && (n.size() != prefix.size() + 1 + kHashHex || n.compare(0, prefix.size(), prefix) != 0 ||
                                n[prefix.size()] != '-'))
            continue;
        out->push_back(n);
    }
    return 0;
}

std::int32_t Pkcs15CertificateCache::CacheLookup(const Buffer& area_key, std::uint32_t length,
                                                 std::span<const std::uint8_t> head,
                                                 std::span<const std::uint8_t> tail, Buffer* out) {
    if (!m_key) return 0;
    std::vector<std::string> names;
    (void)names_of(hex(area_key.span()), &names);
    for (const auto& n : names) {
        Buffer value;
        if (!read_binary(m_key.get(), n.c_str(), kMaxValue, &value)) continue;
        if (value.size != length || value.size < head.size() || value.size < tail.size()) continue;
        if (!std::equal(head.begin(), head.end(), value.begin())) continue;
        if (!std::equal(tail.begin(), tail.end(), value.end() - tail.size())) continue;
        if (hex(pkcs15_sha256(value.span()).span()) != n.substr(n.size() - kHashHex)) continue;
        *out = std::move(value);
        return 1;
    }
    return 0;
}

std::uint32_t Pkcs15CertificateCache::CacheStore(const Buffer& area_key, const Buffer& certificate) {
    if (!m_key) return 0;
    const std::string prefix = hex(area_key.span());
    const std::string name = prefix + "-" + hex(pkcs15_sha256(certificate.span()).span());
    std::vector<std::string> names;
    (void)names_of(prefix, &names);
    for (const auto& n : names)
        if (n != name) (void)vyx::CfgSetValue(m_key.get(), n.c_str(), vyx::CfgTypeBinary, 0, 0, nullptr, 0);
    if (vyx::CfgSetValue(m_key.get(), name.c_str(), vyx::CfgTypeBinary, 0, 0,
                         certificate.data ? static_cast<const void*>(certificate.data) : "",
                         static_cast<std::uint32_t>(certificate.size)) != vyx::CfgOk)
        VESK_TRACE(TRC_ERROR, "PKCS15:CacheStore: Failed to store the certificate %s\n", name.c_str());
    return 0;
}

} // namespace vesk
