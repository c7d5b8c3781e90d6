/*
 * Parses a pinentry answer that arrives in pieces of any size, and escapes text that must stay on
 * one line. `feed` gathers bytes into a line buffer, hands it to `line` at each LF and takes over
 * the returned status; `line` appends decoded data or settles the result. Refusals go through
 * `refuse`, which drops what was gathered, so bad is final and carries no data.
 */
#include "platform/ui/assuan.h"

namespace vesk::ui::assuan {
namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Matches a whole word: "ERR" and "ERR 99" start with the word "ERR", "ERRATA" does not.
bool starts_with_word(std::string_view text, std::string_view word) noexcept {
    return text.substr(0, word.size()) == word && (text.size() == word.size() || text[word.size()] == ' ');
}

} // namespace

bool percent_decode(std::string_view in, SecureBuffer& out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '%') {
            out.append(&c, 1);
            continue;
        }
        // Both digits must lie inside the input: for "%4", 0 + 2 reaches the size 2 and fails.
        // Bytes decoded before a bad escape stay in `out`; `line` drops them by refusing.
        if (i + 2 >= in.size()) return false;
        int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        char b = static_cast<char>(hi * 16 + lo);
        out.append(&b, 1);
        secure_wipe(&b, 1);
        i += 2;
    }
    return true;
}

std::string percent_encode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        if (c == '%') out += "%25";
        else if (c == '\n') out += "%0A";
        else if (c == '\r') out += "%0D";
        else out += c;
    }
    return out;
}

// Clears the buffer that `line` has its text view on, so that text must not be read after this
// call.
Response::Status Response::refuse(const char* why) noexcept {
    problem_ = why;
    data_.clear();
    line_.clear();
    return status_ = Status::bad;
}

Response::Status Response::feed(const char* bytes, std::size_t n) {
    if (status_ == Status::bad) return status_;
    // An empty read after the final line changes nothing; one more byte turns even ok into bad.
    if (status_ != Status::more) return n ? refuse("bytes after the final line") : status_;
    for (std::size_t i = 0; i < n; ++i) {
        if (status_ != Status::more) return refuse("bytes after the final line");
        char c = bytes[i];
        if (c == '\n') {
            Status s = line({reinterpret_cast<const char*>(line_.data()), line_.size()});
            line_.clear();
            if (s == Status::bad) return s;
            status_ = s;
            continue;
        }
        if (c == '\r' || c == '\0') return refuse("a raw CR or NUL in a line");
        if (line_.size() >= kMaxLine) return refuse("a line longer than the protocol allows");
        line_.append(&c, 1);
    }
    return status_;
}

Response::Status Response::line(std::string_view text) {
    if (text == "OK" || text.substr(0, 3) == "OK ") return Status::ok;
    if (starts_with_word(text, "ERR")) {
        std::string_view rest = text.substr(3);
        if (rest.empty() || rest[0] != ' ') return refuse("an ERR line without a code");
        rest.remove_prefix(1);
        std::size_t digits = 0;
        std::uint64_t code = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            code = code * 10 + std::uint64_t(rest[digits] - '0');
            // Tested at each digit, so `code` is at most 0xFFFFFFFF before the next multiplication
            // and cannot wrap in 64 bits.
            if (code > 0xFFFFFFFFu) return refuse("an ERR code out of range");
            ++digits;
        }
        if (digits == 0 || (digits < rest.size() && rest[digits] != ' '))
            return refuse("an ERR line without a code");
        error_ = static_cast<std::uint32_t>(code);
        data_.clear();
        return Status::err;
    }
    if (starts_with_word(text, "D")) {
        if (!data_expected_) return refuse("data where none was asked for");
        if (text.size() < 2) return Status::more;
        if (!percent_decode(text.substr(2), data_)) return refuse("a bad percent escape");
        // A line has at most 998 characters after "D ", so the data exceeds the limit by no more
        // than that before it is cleared.
        if (data_.size() > kMaxData) return refuse("more data than a prompt answers");
        return Status::more;
    }
    if (starts_with_word(text, "S") || (!text.empty() && text[0] == '#')) return Status::more;
    if (starts_with_word(text, "INQUIRE")) return refuse("an inquiry no command asked for");
    return refuse("a line of no known kind");
}

} // namespace vesk::ui::assuan
