#pragma once
// The agent's HTTPS client of its server sessions: one server, POSTs of an
// XML text, the reply body whole. One libcurl handle per session keeps its
// connection between requests. TLS is always verified against the system's
// trust anchors, or the machine value "CaFile" under Software\Brovanta\Kelvaro
// when it is set; no redirects; every port speaks HTTPS.
#include <cstdint>
#include <string>

#include "agent/net/winhttp_errors.h"
#include "core/runtime/base/strings.h"

namespace vesk::agent::net {

class WinHttpRequest {
public:
    WinHttpRequest() = default;
    virtual ~WinHttpRequest();
    WinHttpRequest(const WinHttpRequest&) = delete;
    WinHttpRequest& operator=(const WinHttpRequest&) = delete;

    // 0, or ERROR_WINHTTP_INVALID_URL for a host that is no host name or
    // address, or ERROR_WINHTTP_INTERNAL_ERROR.
    [[nodiscard]] std::uint32_t connect_to_host();
    std::uint32_t disconnect_to_host();
    // POSTs body to location; 0 with the whole body in reply, a WinHTTP code
    // (reply untouched), or kStatusNotOk for a status other than 200 (the
    // body not kept). A body past 16 MiB fails with 12152.
    [[nodiscard]] std::uint32_t sendRequest(const std::string& body, Buffer& reply);
    // The URL the next request goes to: https, or http on port 80 when the
    // test switch was set at connect_to_host.
    std::string url() const;

    std::u16string host;
    std::u16string location;
    std::u16string agent = u"KVAPP OOB";
    std::u16string cookie_value;
    std::u16string cookie_name = u"JSESSIONID";
    std::uint64_t port = 443;

private:
    void* session_ = nullptr; // the libcurl easy handle
    std::string ca_file_;
    bool plain_http_ = false;
};

} // namespace vesk::agent::net
