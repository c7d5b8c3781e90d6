#pragma once
// One HTTP or HTTPS GET: at most 5 redirects, over http and https only and
// never from https down to http; 10 s to connect and 60 s in all; a body of
// at most 16 MiB; TLS verified (peer and name) against the system's trust
// anchors or a PEM file; proxies from the environment as libcurl reads them;
// the agent name "Qorvel".
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/http_limits.h"

namespace vesk::http {

struct Reply {
    long status = 0;            // the last response's HTTP status
    std::vector<std::uint8_t> body;
    std::string error;          // why the transfer failed ("" on success)
    bool too_large = false;     // the body passed the bound
    bool timed_out = false;     // a time limit ended the transfer
};

// True when a response arrived whole (any status); false with reply.error.
// ca_file null or "" means the system's trust anchors. A body past
// max_body bytes ends the transfer (reply.too_large).
bool get(const std::string& url, const char* ca_file, Reply& reply, std::size_t max_body = kMaxBody);

} // namespace vesk::http
