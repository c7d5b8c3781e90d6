#pragma once
// The browsers' native messaging: each message is a 4-byte length in the
// machine's byte order followed by that many bytes of UTF-8 JSON. What the
// signing host reads from the extension:
//   {"origin": "<the page's origin, as the browser gave sender.origin>",
//    "properties": {"<property name>": "<text>" | true | false | number, ...}}
// and what it writes back: zero or more
//   {"navigate": {"url": "...", "target": "...", "body": "..."}}
// (a form post the content script performs), then the result in one or
// more parts, each message below 1 MiB:
//   {"result": <code>, "signature": "<part>", "more": true|false}
// or, for a message it refuses, {"result": <code>, "error": "<text>"}.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::webcontrol::host {

inline constexpr std::size_t kMaxMessage = 1024 * 1024;

// 0 with the message; 1 at the end of the input (nothing read); 2 for a
// length above kMaxMessage; 3 for input that ends inside a message.
[[nodiscard]] int read_message(int fd, std::string& out);
// False when the message is too long or cannot be written whole.
[[nodiscard]] bool write_message(int fd, std::string_view json);

struct Request {
    std::string origin;
    std::vector<std::pair<std::string, std::string>> properties; // in message order
};
// False with the reason for text that is no JSON, or no request.
[[nodiscard]] bool parse_request(std::string_view json, Request& out, std::string& why);

// A JSON string literal of UTF-8 text (quotes included).
std::string json_string(std::string_view text);

// The reply messages of a result: the signature cut into parts so that
// each message stays below kMaxMessage.
std::vector<std::string> result_messages(std::int32_t result, const std::string& signature);

} // namespace vesk::webcontrol::host
