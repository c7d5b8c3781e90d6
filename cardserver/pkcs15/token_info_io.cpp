// Reading and writing EF.TokenInfo through the profile's file access.
#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "core/runtime/os/trace.h"

namespace vesk {

// Moves the token information between the card and this object. Read succeeds at once when there
// is no path and otherwise decodes the content it fetched. Write encodes and stores the object
// only while m_lastUpdateChanged is set.
std::uint32_t CTokenInfo::Read(Pkcs15Card& card) {
    if (m_path.empty()) return 0;
    Buffer content;
    if (std::uint32_t rc = card.read_file(m_path, &content, kAppPkcs15)) return rc;
    VESK_TRACE(TRC_LOGIC, "VESK: PKCS#15 TokenInfofile has been read. Filesize %d\n", int(content.size));
    return Decode(content);
}

std::uint32_t CTokenInfo::Write(Pkcs15Card& card) {
    if (!m_lastUpdateChanged) return 0;
    Buffer der;
    if (std::uint32_t rc = Encode(&der)) return rc;
    return card.write_file(m_path, der, 0, kWriteExisting, kAppPkcs15);
}

} // namespace vesk
