#pragma once
// One HTTPS form POST with the limits of the GET beside it: no redirects,
// 10 s to connect and 60 s in all, a body bounded by the caller (1 MiB by
// default), TLS verified (peer and name) against the system's trust anchors
// or a PEM file. A flag another thread sets ends the transfer early.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/http/http_get.h"

namespace vesk::http {

inline constexpr std::size_t kMaxPostReply = 1024 * 1024;

struct PostRequest {
    std::string url;          // https:// only
    std::string content_type; // "application/x-www-form-urlencoded"
    std::string body;
    std::string user_agent;
    const char* ca_file = nullptr; // null or "": the system's trust anchors
    std::size_t max_body = kMaxPostReply;
    long total_seconds = kTotalSeconds; // tests shorten it
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<int>* percent = nullptr; // the reply's share received, 0..100, when its size is known
};

// True when a response arrived whole (any status; the body only for 200);
// false with reply.error, reply.too_large or *cancelled set.
bool post(const PostRequest& request, Reply& reply, bool* cancelled = nullptr);

} // namespace vesk::http
