// The registry cache of a card's PKCS#15 files.
#include "cardserver/pkcs15/pkcs15_cache.h"

#include <cstring>
#include <vector>

#include "algorithms/crypto/sha2.h"
#include "cardserver/pkcs15/asn1/token_info.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// Keeps registry copies of card files under one key per card serial and decides whether they may
// stand in for reading the card. Open prepares the key, then IsValid decides once by comparing the
// card's lastUpdate time and TokenInfo hash with the stored pair, and empties the key when they
// differ. GetValue and SetValue move single files, named by the hex of their key, and Commit
// writes the hash and time after the files are stored. m_enabled and m_hCfg together gate this
// work, so both must be set for a copy to be read or written.
constexpr std::uint32_t kNotApplicable = 102;
constexpr const char* kLastUpdate = "LastUpdate";
constexpr const char* kTokenInfoHash = "TokenInfoHash";

Buffer token_info_hash(const CTokenInfo& info) { return pkcs15_sha256(info.Content().span()); }

} // namespace

Buffer pkcs15_sha256(std::span<const std::uint8_t> bytes) {
    crypto::Sha256 h;
    h.init();
    h.update(bytes.data(), bytes.size());
    std::uint8_t d[crypto::Sha256::digest_size];
    h.final(d);
    Buffer b;
    (void)b.assign(d, sizeof d);
    return b;
}

// Needs a token info object, as it is used here without a null check. A result of 0 does not mean
// the cache is in use: an empty serial or a missing lastUpdate also returns 0, with m_enabled
// cleared, so ask IsEnabled.
std::uint32_t Pkcs15Cache::Open() {
    // An empty serial text names no card: the cache stays off and nothing
    // is written, not even the parent key.
    LibString serial;
    if (std::uint32_t rc = m_tokenInfo->GetSerialNumber(serial.put())) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to get serial from card\n");
        m_enabled = 0;
        return rc;
    }
    if (!*serial.c_str()) {
        m_decided = 1;
        m_enabled = 0;
        return 0;
    }
    // A card without a lastUpdate time can never be checked against its
    // copies: decide now, before any key is made.
    TTime last{};
    if (m_tokenInfo->GetLastUpdate(&last) != 0) {
        VESK_TRACE(TRC_LOGIC, "VESK: Card has no info about last update, disable cache\n");
        m_decided = 1;
        m_valid = m_enabled = 0;
        return 0;
    }
    vyx::CfgKey parent = nullptr;
    if (vyx::CfgOpenKey(&parent, "Qorvel", "Vesk", "Pkcs15Cache", vyx::CfgFlagWrite | vyx::CfgFlagCreate) !=
        vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to open PKCS#15 cache in registry\n");
        m_enabled = 0;
        return VeskReportError(E_REGISTRY_ERROR, "Failed to open PKCS#15 cache in registry");
    }
    // The parent handle is needed only to reach the card's key and is closed on both ways out
    // below; the card's key lives on in m_hCfg.
    vyx::CfgKeyPtr parent_key(parent);
    vyx::CfgKey card = nullptr;
    if (vyx::CfgOpenSubKey(parent, serial.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate, &card) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to open/create card %s in PKCS#15 cache\n", serial.c_str());
        m_enabled = 0;
        return VeskReportError(E_REGISTRY_ERROR, "Failed to create key in PKCS#15 cache");
    }
    m_hCfg.reset(card);
    return 0;
}

void Pkcs15Cache::Close() {
    // The token info is borrowed, so it is only forgotten, not freed. With m_hCfg empty too,
    // WriteLastUpdate returns before it would use the null pointer.
    m_hCfg.reset();
    m_tokenInfo = nullptr;
}

bool Pkcs15Cache::SameTokenInfo() {
    Buffer stored;
    std::uint32_t type = 0, size = 0;
    // Type and length are checked before the read, so a value of another kind or of a length other
    // than 32 bytes counts as no match.
    if (vyx::CfgQueryValue(m_hCfg.get(), kTokenInfoHash, &type, nullptr, &size) != vyx::CfgOk ||
        type != vyx::CfgTypeBinary || size != crypto::Sha256::digest_size || stored.resize(size))
        return false;
    if (vyx::CfgGetValue(m_hCfg.get(), kTokenInfoHash, vyx::CfgTypeBinary, 0, stored.data, &size) != vyx::CfgOk)
        return false;
    return stored == token_info_hash(*m_tokenInfo);
}

std::int32_t Pkcs15Cache::IsValid() {
    // The first call decides. Later calls return m_valid as it stands, which Commit may have
    // raised to 1 in the meantime.
    if (m_decided) return m_valid;
    m_decided = 1;
    TTime card{};
    if (!m_tokenInfo || m_tokenInfo->GetLastUpdate(&card) != 0) {
        VESK_TRACE(TRC_LOGIC, "VESK: Card has no info about last update, disable cache\n");
        m_valid = m_enabled = 0;
        return 0;
    }
    if (!m_hCfg) {
        m_valid = m_enabled = 0;
        return 0;
    }
    TTime stored{};
    if (GetLastUpdate(&stored) != 0) {
        // Copies without a time are no one's: drop them, this card's files
        // are stored as they are read and Commit writes the time.
        m_valid = 0;
        RemoveAll();
        return 0;
    }
    m_enabled = 1;
    // Both must match: equal times with a changed TokenInfo file still fail on the hash. The hash
    // is computed only when the times agree.
    if (VeskCompareTime(card, stored) == 0 && SameTokenInfo()) {
        VESK_TRACE(TRC_VERBOSE, "VESK: PKCS#15 cache is valid\n");
        m_valid = 1;
        return 1;
    }
    VESK_TRACE(TRC_LOGIC, "VESK: PKCS#15 cache is not valid\n");
    m_valid = 0;
    // This also deletes the stored time. If the session ends before Commit, the new copies have no
    // time beside them, and the next IsValid drops them.
    RemoveAll();
    return 0;
}

std::uint32_t Pkcs15Cache::GetLastUpdate(TTime* out) {
    if (!m_enabled || !m_hCfg) return kNotApplicable;
    char text[8192] = {};
    // One byte less than the buffer, so that the zero-filled array still ends the text when the
    // value fills the rest.
    std::uint32_t size = sizeof text - 1;
    if (vyx::CfgGetValue(m_hCfg.get(), kLastUpdate, vyx::CfgTypeString, 0, text, &size) != vyx::CfgOk) {
        VESK_TRACE(TRC_LOGIC, "VESK: Failed to get LastUpdate from registry\n");
        return kNotApplicable;
    }
    *out = TTime{};
    const std::uint32_t rc = VeskStringToTime(text, *out);
    if (rc) VESK_TRACE(TRC_LOGIC, "VESK: Failed to parse LastUpdate from registry\n");
    return rc;
}

std::uint32_t Pkcs15Cache::WriteLastUpdate() {
    if (!m_enabled || !m_hCfg) return 0;
    TTime t{};
    if (m_tokenInfo->GetLastUpdate(&t) != 0) {
        VESK_TRACE(TRC_LOGIC, "VESK: Token does not have a last update value\n");
        return 0;
    }
    char text[1024] = {};
    if (std::uint32_t rc = VeskTimeToString(t, text, sizeof text)) return rc;
    const Buffer hash = token_info_hash(*m_tokenInfo);
    // The hash goes first, and a failure there skips the time. A new time is thus stored only
    // after the hash that belongs to it.
    if (vyx::CfgSetValue(m_hCfg.get(), kTokenInfoHash, vyx::CfgTypeBinary, 0, 0, hash.data,
                         static_cast<std::uint32_t>(hash.size)) != vyx::CfgOk ||
        vyx::CfgSetValue(m_hCfg.get(), kLastUpdate, vyx::CfgTypeString, 0, 0, text,
                         static_cast<std::uint32_t>(std::strlen(text) + 1)) != vyx::CfgOk)
        VESK_TRACE(TRC_ERROR, "VESK: Failed to write last update to registry\n");
    return 0;
}

std::uint32_t Pkcs15Cache::Commit() {
    const std::uint32_t rc = WriteLastUpdate();
    // Opens this session's copies for reading: while m_valid is 0, read_cached_file goes to the
    // card even for a file it has already stored.
    if (rc == 0) m_valid = 1;
    return rc;
}

std::uint32_t Pkcs15Cache::SetValue(const Buffer& key, const Buffer& content) {
    if (!m_enabled || !m_hCfg) {
        VESK_TRACE(TRC_INFO, "VESK: Don't use PKCS#15 cache.\n");
        return 0;
    }
    LibString name;
    if (std::uint32_t rc = VeskBufferToHex(key, name.put())) return VeskReportError(rc, "Out of memory");
    // Empty content is passed as "" with size 0 and not as a null pointer, because null data is
    // how RemoveAll deletes a value. The size test comes before the cast to 32 bits, which would
    // cut a larger length.
    if (content.size > 0xFFFFFFFFu ||
        vyx::CfgSetValue(m_hCfg.get(), name.c_str(), vyx::CfgTypeBinary, 0, 0, content.data ? static_cast<const void*>(content.data) : static_cast<const void*>(""),
                         static_cast<std::uint32_t>(content.size)) != vyx::CfgOk)
        return VeskReportError(E_REGISTRY_ERROR, "PKCS#15 cache value %s could not be set to registry", name.c_str());
    return 0;
}

std::uint32_t Pkcs15Cache::GetValue(const Buffer& key, Buffer* content) {
    if (!m_enabled || !m_hCfg) return VeskReportError(E_REGISTRY_ERROR, "Failed to get value from PKCS#15 cache");
    LibString name;
    if (std::uint32_t rc = VeskBufferToHex(key, name.put())) return VeskReportError(rc, "Out of memory");
    // The size first, so that a value of any length comes back whole.
    std::uint32_t type = 0, size = 0;
    bool ok = vyx::CfgQueryValue(m_hCfg.get(), name.c_str(), &type, nullptr, &size) == vyx::CfgOk &&
              type == vyx::CfgTypeBinary && content->resize(size) == 0;
    // A stored empty file is a hit: there is nothing left to fetch, and content is already resized
    // to 0. For other sizes the second call must return the length the first one announced.
    if (ok && size) {
        std::uint32_t got = size;
        ok = vyx::CfgGetValue(m_hCfg.get(), name.c_str(), vyx::CfgTypeBinary, 0, content->data, &got) == vyx::CfgOk &&
             got == size;
    }
    if (!ok) {
        VESK_TRACE(TRC_ERROR, "VESK: PKCS#15 cache value %s not found in registry. m_hCfg = %d\n", name.c_str(),
                   m_hCfg ? 1 : 0);
        content->clear();
        return VeskReportError(E_REGISTRY_ERROR, "Failed to get value from PKCS#15 cache");
    }
    return 0;
}

void Pkcs15Cache::RemoveAll() {
    if (!m_enabled || !m_hCfg) return;
    std::uint64_t cursor = 0;
    for (;;) {
        char name[128] = {};
        // The length is passed by pointer, so it is set again to the full buffer on each pass.
        std::uint32_t type = 0, len = sizeof name;
        if (vyx::CfgEnumKey(m_hCfg.get(), &cursor, name, &type, &len) != vyx::CfgOk) break;
        if (type == vyx::CfgTypeKey) continue;
        VESK_TRACE(TRC_VERBOSE, "VESK: Remove PKCS#15 cache %s from registry\n", name);
        if (vyx::CfgSetValue(m_hCfg.get(), name, type, 0, 0, nullptr, 0) == vyx::CfgOk) {
            // Deleting changes the list being walked, so the walk restarts from the beginning.
            // After a failed delete the cursor stays where it is and the walk moves on, as a
            // restart would meet the same value again without end.
            cursor = 0;
        } else {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to remove PKCS#15 cache value %s from registry\n", name);
        }
    }
}

} // namespace vesk
