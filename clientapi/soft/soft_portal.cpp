/*
 * Downloads a soft EID from the portal and hands its bytes back without looking inside them.
 * SoftEidPortalDownload checks the UID, reads the machine settings afresh on each call, builds one
 * HTTPS form post and turns the outcome into a result code. The checks come first, so a malformed
 * UID or a missing host sends nothing over the network. No state is kept between calls; the caller
 * shares a cancel flag and a percent counter through PortalOptions, and both must outlive the
 * call.
 */
#include "clientapi/soft/soft_portal.h"

#include <cctype>

#include "clientapi/routines/text.h"
#include "core/card/soft/soft_name.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "platform/http/http_post.h"

namespace vesk::kvapi {
namespace {

// A missing settings key and a missing value both come back as an empty string, so a caller cannot
// tell them apart.
std::string machine_setting(const char* name) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Kelvaro", "Settings", 0) != vyx::CfgOk) return {};
    vyx::CfgKeyPtr key(raw);
    char value[1024] = {};
    // One byte less than the zeroed buffer is offered, so the last byte stays NUL for the
    // conversion to std::string.
    std::uint32_t size = sizeof value - 1;
    if (vyx::CfgGetValue(raw, name, vyx::CfgTypeString, 0, value, &size) != vyx::CfgOk) return {};
    return value;
}

// A host name, an IPv4 address or a bracketed IPv6 one, with an optional
// port: nothing that could reach past the authority of the URL.
bool host_usable(const std::string& host) {
    if (host.empty() || host.size() > 255) return false;
    // The loop variable is unsigned because isalnum is undefined for the negative values a plain
    // char may hold.
    for (unsigned char c : host)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) return false;
    return true;
}

} // namespace

PortalSettings ReadPortalSettings() {
    return {machine_setting(kPortalHostValue), machine_setting(kPortalApiKeyValue),
            machine_setting(kPortalCaFileValue)};
}

bool IsPortalUid(std::u16string_view uid) {
    if (uid.size() != 24) return false;
    for (std::size_t i = 0; i < uid.size(); ++i) {
        const char16_t c = uid[i];
        // In 24 characters the hyphens fall on indexes 4, 9, 14 and 19, the ones that leave 4 when
        // divided by 5.
        if (i % 5 == 4) {
            if (c != u'-') return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z'))) {
            return false;
        }
    }
    return true;
}

std::string FormUrlEncode(std::string_view bytes) { return soft::soft_name_encode(bytes); }

std::string PortalFormBody(std::string_view api_key, std::string_view uid) {
    return "api_key=" + FormUrlEncode(api_key) + "&uid=" + FormUrlEncode(uid);
}

std::int32_t SoftEidPortalDownload(std::u16string_view uid, std::vector<std::uint8_t>& body,
                                   const PortalOptions& options) {
    // Cleared before the checks, so every failure leaves the caller an empty body and not that of
    // an earlier call.
    body.clear();
    if (!IsPortalUid(uid)) {
        VESK_TRACE(TRC_ERROR, "WinHttpRequest:: the UID is not of the portal's form\n");
        return kPortalBadUid;
    }
    const PortalSettings settings = ReadPortalSettings();
    if (!host_usable(settings.host) || settings.api_key.empty()) {
        VESK_TRACE(TRC_ERROR, "WinHttpRequest:: the portal's host or API key is not configured\n");
        return kPortalNotConfigured;
    }
    VESK_TRACE(TRC_INFO, "WinHttpRequest:: Request is of type %s\n", "post");
    http::PostRequest request;
    request.url = "https://" + settings.host + kPortalPath;
    request.content_type = "application/x-www-form-urlencoded";
    request.body = PortalFormBody(settings.api_key, to_utf8(uid));
    request.user_agent = kPortalUserAgent;
    request.ca_file = settings.ca_file.c_str();
    request.max_body = kPortalMaxReply;
    request.total_seconds = options.total_seconds;
    request.cancel = options.cancel;
    request.percent = options.percent;
    http::Reply reply;
    bool cancelled = false;
    const bool whole = http::post(request, reply, &cancelled);
    // The body holds the API key: it is wiped with the request.
    std::fill(request.body.begin(), request.body.end(), '\0');
    // Tested before `whole`, so that a request the user stopped is not reported as a failed
    // connection.
    if (cancelled) return kPortalCancelled;
    if (!whole) {
        VESK_TRACE(TRC_ERROR, "WinHttpRequest:: the request failed: %s\n", reply.error.c_str());
        if (reply.too_large) return kPortalReplyTooLarge;
        if (reply.timed_out) return kPortalTimeout;
        return kPortalCannotConnect;
    }
    if (reply.status != 200) {
        VESK_TRACE(TRC_ERROR, "WinHttpRequest:: Status code %u recieved from %s while downloading EID!\n",
                   unsigned(reply.status), settings.host.c_str());
        return -1;
    }
    VESK_TRACE(TRC_INFO, "WinHttpRequest:: Status code = OK: %u.\n", unsigned(reply.status));
    body = std::move(reply.body);
    return 0;
}

} // namespace vesk::kvapi
