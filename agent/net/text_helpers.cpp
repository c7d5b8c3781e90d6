#include "agent/net/text_helpers.h"


#include "core/runtime/os/text.h"

namespace vesk::agent::net {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string BytesToHexString(const std::uint8_t* bytes, std::uint32_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(std::size_t(count) * 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string UrlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::u16string KvappWidenString(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (char b : bytes) out.push_back(char16_t(std::int16_t(static_cast<signed char>(b))));
    return out;
}

std::string NarrowWString(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t u : text) out.push_back(char(u & 0xFF));
    return out;
}

std::uint32_t Base64DecodeToBuffer(const Buffer& in, Buffer& out) {
    auto decoded = vyx::Base64Decode(std::string_view(reinterpret_cast<const char*>(in.data), std::size_t(in.size)));
    if (!decoded) return 13;
    return out.assign(decoded->data(), decoded->size());
}

} // namespace vesk::agent::net
