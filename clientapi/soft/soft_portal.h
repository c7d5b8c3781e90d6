#pragma once
// The soft EID portal: one HTTPS form post of the installation's API key and
// the user's UID to "/api/v1/download", whose 200 reply is the PKCS#12 file.
// The portal's host, API key and (for a private CA) trust file are machine
// settings; nothing of them is built in.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_limits.h"

namespace vesk::kvapi {

// Machine settings under Software\Qorvel\Kelvaro\Settings.
inline constexpr const char* kPortalHostValue = "PortalHost";     // host or host:port
inline constexpr const char* kPortalApiKeyValue = "PortalApiKey";
inline constexpr const char* kPortalCaFileValue = "PortalCaFile"; // PEM trust anchors; empty: the system's
inline constexpr const char* kPortalPath = "/api/v1/download";
inline constexpr const char* kPortalUserAgent = "Kelvaro EID Installer";
inline constexpr std::size_t kPortalMaxReply = 1024 * 1024;

// Results other than 0 and -1 (a status other than 200).
inline constexpr std::int32_t kPortalBadUid = 87;             // the UID is not five groups of 4 of [0-9A-Z]
inline constexpr std::int32_t kPortalNotConfigured = 1610;    // host or API key missing or unusable
inline constexpr std::int32_t kPortalTimeout = 12002;
inline constexpr std::int32_t kPortalCannotConnect = 12029;
inline constexpr std::int32_t kPortalReplyTooLarge = 12152;
inline constexpr std::int32_t kPortalCancelled = std::int32_t(0xE2000011);

struct PortalSettings {
    std::string host;
    std::string api_key;
    std::string ca_file;
};
PortalSettings ReadPortalSettings();

// "AAAA-BBBB-CCCC-DDDD-EEEE": exactly twenty of [0-9A-Z] in five groups.
bool IsPortalUid(std::u16string_view uid);
// The form encoding of soft EID folder names and of the portal's fields:
// letters, digits and !'()*-._~ kept, a blank as "+", every other byte as
// "%" and two lower-case hex digits (the core library's soft EID codec).
std::string FormUrlEncode(std::string_view bytes);
// "api_key=<key>&uid=<uid>", every value form-encoded.
std::string PortalFormBody(std::string_view api_key, std::string_view uid);

struct PortalOptions {
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<int>* percent = nullptr;
    long total_seconds = http::kTotalSeconds;
};

// 0 with the reply body; -1 for a status other than 200 (the body is not
// read); else one of the codes above. A bad UID or missing settings are
// refused before any request is made.
[[nodiscard]] std::int32_t SoftEidPortalDownload(std::u16string_view uid, std::vector<std::uint8_t>& body,
                                                 const PortalOptions& options = {});

} // namespace vesk::kvapi
