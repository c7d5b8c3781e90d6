// Remote card messages: the checked decoder and the encoder.
#include "core/security/tdi/rch_message.h"

#include <cstring>

namespace vesk::tdi {
namespace {

std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

} // namespace

std::optional<RchMessage> decode_rch_message(std::span<const std::uint8_t> bytes, std::string* why) {
    auto refuse = [&](const char* reason) -> std::optional<RchMessage> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (bytes.size() < kRchHeaderSize) return refuse("shorter than its header");
    const std::uint64_t length = get64(bytes.data() + 24);
    if (length > bytes.size() - kRchHeaderSize) return refuse("length beyond the bytes received");
    if (length > kRchMaxData) return refuse("length above the limit");
    RchMessage m;
    m.version = get16(bytes.data());
    m.type = get16(bytes.data() + 2);
    const char* name = reinterpret_cast<const char*>(bytes.data() + 4);
    m.name.assign(name, ::strnlen(name, 15));
    m.data = bytes.subspan(kRchHeaderSize, std::size_t(length));
    return m;
}

std::optional<RchPin> rch_pin(const RchMessage& m) {
    if (m.data.size() < 5) return std::nullopt;
    RchPin pin;
    if (m.version >= kRchVersion) pin.id = m.data[0];
    const char* text = reinterpret_cast<const char*>(m.data.data() + 4);
    const std::size_t room = m.data.size() - 4;
    const std::size_t n = ::strnlen(text, room);
    if (n == room) return std::nullopt; // no NUL within the data
    pin.text = std::string_view(text, n);
    return pin;
}

std::vector<std::uint8_t> encode_rch_message(std::uint16_t version, std::uint16_t type, const std::string& name,
                                             std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(kRchHeaderSize + data.size(), 0);
    put16(out.data(), version);
    put16(out.data() + 2, type);
    std::memcpy(out.data() + 4, name.data(), std::min<std::size_t>(name.size(), 15));
    const std::uint64_t length = data.size();
    for (int i = 0; i < 8; ++i) out[24 + i] = std::uint8_t(length >> (8 * i));
    if (!data.empty()) std::memcpy(out.data() + kRchHeaderSize, data.data(), data.size());
    return out;
}

} // namespace vesk::tdi
