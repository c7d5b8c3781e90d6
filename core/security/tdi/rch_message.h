#pragma once
// Remote card messages of the remote logon protocol: the requests a peer
// sends for the local user's card, their replies and the card notices.
// Every message is a 32-byte header {u16 version, u16 type, 16-byte name,
// 4 reserved, u64 data length} (little-endian) and its data.
//
// A request is read only when it holds its header, its length field is at
// most the bytes after the header and at most kRchMaxData, and (for a PIN
// verification) the PIN text ends with a NUL within the data; anything
// else is dropped without an answer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/runtime/base/export.h"

namespace vesk::tdi {

inline constexpr std::size_t kRchHeaderSize = 32;
inline constexpr std::size_t kRchMaxData = 1024;
inline constexpr std::uint16_t kRchVersion = 0x0101;
inline constexpr std::uint16_t kRchVersionEx = 0x0102;

enum : std::uint16_t {
    kRchKeyTransformRequest = 1,
    kRchKeyTransformReply = 2,
    kRchCardOut = 3,
    kRchCardIn = 4,
    kRchVerifyPinRequest = 5,
    kRchVerifyPinReply = 6,
    kRchSerialRequest = 7,
    kRchSerialReply = 8,
    kRchPresentRequest = 9,
    kRchPresentReply = 10,
    kRchPinNeededRequest = 11,
    kRchPinNeededReply = 12,
    kRchPinRemainRequest = 13,
    kRchPinRemainReply = 14,
    kRchPinNeededExRequest = 15,
    kRchPinNeededExReply = 16,
    kRchVerifyPinRequestAlt = 133,
};

struct RchMessage {
    std::uint16_t version = 0;
    std::uint16_t type = 0;
    std::string name; // up to its NUL, at most 15 characters
    std::span<const std::uint8_t> data; // within the decoded bytes
};

// The message in the bytes, or nothing with the reason in *why.
[[nodiscard]] VESK_EXPORT std::optional<RchMessage> decode_rch_message(std::span<const std::uint8_t> bytes,
                                                           std::string* why = nullptr);

// The PIN id and the PIN text of a verification request; nothing when the
// data holds no NUL-terminated text at offset 4 (or no id).
struct RchPin {
    std::uint8_t id = 1;
    std::string_view text;
};
[[nodiscard]] std::optional<RchPin> rch_pin(const RchMessage& message);

// A message of this side (the name is cut to 15 characters).
VESK_EXPORT std::vector<std::uint8_t> encode_rch_message(std::uint16_t version, std::uint16_t type, const std::string& name,
                                             std::span<const std::uint8_t> data = {});

} // namespace vesk::tdi
