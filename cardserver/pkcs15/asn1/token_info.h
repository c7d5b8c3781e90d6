#pragma once
// CTokenInfo: the decoded EF.TokenInfo of one opened card, with the readers
// the profile uses (version, manufacturer, label, last update, serial text).
// Reading the file from the card and writing it back belong to the profile's
// file access; this holder decodes the content it is given and encodes it
// for writing.
#include <cstdint>
#include <string>

#include "cardserver/pkcs15/asn1/card_files.h"
#include "core/runtime/base/strings.h"

namespace vesk {

class Pkcs15Card;

class CTokenInfo {
public:
    // The path of EF.TokenInfo is copied.
    explicit CTokenInfo(const Buffer& path);
    CTokenInfo(const CTokenInfo&) = delete;
    CTokenInfo& operator=(const CTokenInfo&) = delete;

    const Buffer& Path() const noexcept { return m_path; }

    // Keeps the file content as read and decodes it under DER rules; a decode
    // error is traced and returned.
    [[nodiscard]] std::uint32_t Decode(const Buffer& content);
    // The DER encoding of the value, for writing the file back.
    [[nodiscard]] std::uint32_t Encode(Buffer* out);
    // Reads and decodes the file through the card's file access (an empty
    // path reads nothing); writes it back when the last update was renewed.
    // Both live with the profile, which links this holder.
    [[nodiscard]] std::uint32_t Read(Pkcs15Card& card);
    [[nodiscard]] std::uint32_t Write(Pkcs15Card& card);
    // Set by SetLastUpdateNow: the file has to be written.
    bool LastUpdateChanged() const noexcept { return m_lastUpdateChanged != 0; }

    std::int32_t GetVersion() const;
    // The component's text as a new string; "" when it is absent.
    [[nodiscard]] std::uint32_t GetManufacturerId(char** out) const;
    [[nodiscard]] std::uint32_t GetLabel(char** out) const;
    // 0 and the time when lastUpdate holds a GeneralizedTime; 102 otherwise.
    [[nodiscard]] std::uint32_t GetLastUpdate(TTime* out) const;
    // Renews a GeneralizedTime lastUpdate with the current time; does
    // nothing for an absent or referenced one.
    [[nodiscard]] std::uint32_t SetLastUpdateNow();
    // The serial number as text, as a new string (worked out once).
    [[nodiscard]] std::uint32_t GetSerialNumber(char** out);

    PKCS15TokenInfo& Value() noexcept { return m_value; }
    const Buffer& Content() const noexcept { return m_content; }

private:
    PKCS15TokenInfo m_value;
    Buffer m_content;
    std::int32_t m_lastUpdateChanged = 0;
    std::int32_t m_serialReady = 0;
    std::string m_serialText;
    Buffer m_path;
};

// The serial number text: the first octet holds a count of BCD digits as two
// decimal digits; 0 means the whole number in hex. Digits stop at the last
// octet present.
std::string Pkcs15SerialText(std::span<const std::uint8_t> serial);

} // namespace vesk
