#pragma once
// The Assuan answers of a pinentry program (the gpg-agent convention): one
// answer is any number of status lines ("S ...") and comments ("# ..."),
// data lines ("D <percent-escaped bytes>") where the command returns data,
// and one final line: "OK[ text]" or "ERR <code>[ text]". Each line ends in
// LF and holds at most kMaxLine bytes before it.
//
// After `feed` says ok, the data lines' bytes are decoded and joined in
// `data()` (a PIN lives there and nowhere else: the line buffer is a secure
// buffer too). Anything else is refused as bad: a line too long, a raw CR or
// NUL, a bad escape, data where none was asked for, an INQUIRE, a line of no
// known kind, more than kMaxData data bytes, and bytes after the final line.
// Self-contained, so that the fuzz target builds it alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/runtime/os/secure_buffer.h"

namespace vesk::ui::assuan {

inline constexpr std::size_t kMaxLine = 1000;
inline constexpr std::size_t kMaxData = 4096;

// The error codes pinentry answers, in the low 16 bits of an ERR code
// (the high bits carry the error source).
inline constexpr std::uint32_t kErrCanceled = 99;
inline constexpr std::uint32_t kErrNotConfirmed = 114;
inline constexpr std::uint32_t kErrTimeout = 62;
inline std::uint32_t error_part(std::uint32_t code) noexcept { return code & 0xFFFF; }

// Decodes %XX escapes (hex of either case) and appends to out; false for a
// '%' without two hex digits after it.
[[nodiscard]] bool percent_decode(std::string_view in, SecureBuffer& out);
// Escapes '%', CR and LF (line breaks become %0A), so that the text stays
// one command line.
std::string percent_encode(std::string_view in);

class Response {
public:
    enum class Status { more, ok, err, bad };

    explicit Response(bool data_expected) : data_expected_(data_expected) {}

    // Takes the next bytes from the program. `more` until a final line;
    // after that the status stays and further bytes make it bad.
    Status feed(const char* bytes, std::size_t n);
    Status status() const noexcept { return status_; }
    std::uint32_t error_code() const noexcept { return error_; }
    const SecureBuffer& data() const noexcept { return data_; }
    SecureBuffer& data() noexcept { return data_; }
    // Why the answer was refused (no program bytes in it).
    const char* problem() const noexcept { return problem_; }

private:
    Status line(std::string_view text);
    Status refuse(const char* why) noexcept;

    const bool data_expected_;
    Status status_ = Status::more;
    std::uint32_t error_ = 0;
    SecureBuffer line_;
    SecureBuffer data_;
    const char* problem_ = "";
};

} // namespace vesk::ui::assuan
