// The folder-name codec of soft EIDs.
#include "core/card/soft/soft_name.h"

namespace vesk::soft {
namespace {

// Plain range checks keep the result independent of the locale. "%" and "+" must stay outside this
// set, or decoding would become ambiguous.
bool kept(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
    case '!': case '\'': case '(': case ')': case '*': case '-': case '.': case '_': case '~': return true;
    default: return false;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string soft_name_encode(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        // A plain char may be signed, which would make the table index negative for bytes from
        // 0x80 up. The byte 0xC3 becomes "%c3".
        const auto c = static_cast<unsigned char>(ch);
        if (kept(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

bool soft_name_decode(std::string_view folder, std::string& out) {
    std::string name;
    name.reserve(folder.size());
    for (std::size_t i = 0; i < folder.size(); ++i) {
        const char c = folder[i];
        if (c == '+') {
            name += ' ';
        } else if (c == '%') {
            // The "%" and both digits must fit: in "a%4" only two characters remain at the "%", so
            // the name is refused.
            if (folder.size() - i < 3) return false;
            const int hi = hex_value(folder[i + 1]), lo = hex_value(folder[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // For "%41" hi is 4 and lo is 1, which gives 0x41, the letter A.
            name += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            name += c;
        }
    }
    // The output is set only here, so a refused name leaves it untouched.
    out = std::move(name);
    return true;
}

bool soft_name_is_encoded(std::string_view folder) noexcept {
    return folder.find_first_of("%+") != std::string_view::npos;
}

bool soft_name_usable(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    for (char ch : name) {
        // Compared as unsigned, UTF-8 bytes from 0x80 up pass the control character test.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

} // namespace vesk::soft
