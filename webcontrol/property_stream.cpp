// Reading and writing the property stream (layout in the header).
#include "webcontrol/property_stream.h"

namespace vesk::webcontrol {
namespace {

// Turns the control's property values into a flat little-endian byte stream and back. Both
// directions walk kPropertyMap in order, and element i of StreamValues belongs to entry i of the
// map. The records carry no names, so changing the order, kind or number of the map's entries
// changes the format. Reading goes through a cursor that checks the bytes left before each step.
struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    bool take(std::size_t n, const std::uint8_t** p) {
        // at never passes the size, so the subtraction cannot wrap, as at + n could for a huge n.
        // A failed take leaves at where it was.
        if (bytes.size() - at < n) return false;
        *p = bytes.data() + at;
        at += n;
        return true;
    }
    bool u16(std::uint16_t* v) {
        const std::uint8_t* p;
        if (!take(2, &p)) return false;
        *v = std::uint16_t(p[0] | (p[1] << 8));
        return true;
    }
    bool u32(std::uint32_t* v) {
        const std::uint8_t* p;
        if (!take(4, &p)) return false;
        *v = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
             (std::uint32_t(p[3]) << 24);
        return true;
    }
};

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// Null gives 0, "" gives 2 and "ab" gives 6, so null and empty strings stay distinct in the
// stream.
std::uint64_t string_length(const ax::Bstr& s) { return s ? (s->size() + 1) * 2 : 0; }

} // namespace

ax::HRESULT parse_property_stream(std::span<const std::uint8_t> bytes, StreamValues& values, std::size_t* used) {
    Reader r{bytes};
    std::uint32_t version = 0;
    // Smaller version numbers are accepted and read with the same layout.
    if (!r.u32(&version) || version > kStreamVersion) return ax::E_FAIL;
    for (std::size_t i = 0; i < kMapEntries; ++i) {
        StreamValue& v = values[i];
        if (kPropertyMap[i].kind == EntryKind::byte) {
            const std::uint8_t* p;
            if (!r.take(1, &p) || *p > 1) return ax::E_FAIL;
            v.flag = *p == 1;
            continue;
        }
        std::uint16_t type = 0;
        std::uint32_t length = 0;
        if (!r.u16(&type) || type != VT_BSTR || !r.u32(&length)) return ax::E_FAIL;
        if (length == 0) {
            v.text.reset();
            continue;
        }
        // Even, holding at least the terminator, under the cap and inside
        // what is there.
        const std::uint8_t* p;
        if (length % 2 || length > kMaxStreamString || !r.take(length, &p)) return ax::E_FAIL;
        // A length of 6 means two units of text, with the terminator in bytes 4 and 5; a length of
        // 2 gives an empty string that is not null.
        const std::size_t units = length / 2 - 1;
        if (p[2 * units] != 0 || p[2 * units + 1] != 0) return ax::E_FAIL;
        std::u16string text(units, u'\0');
        for (std::size_t u = 0; u < units; ++u) text[u] = char16_t(p[2 * u] | (p[2 * u + 1] << 8));
        v.text = std::move(text);
    }
    if (used) *used = r.at;
    return ax::S_OK;
}

ax::HRESULT write_property_stream(const StreamValues& values, std::vector<std::uint8_t>& out) {
    out.clear();
    out.reserve(std::size_t(property_stream_size(values)));
    put_u32(out, kStreamVersion);
    for (std::size_t i = 0; i < kMapEntries; ++i) {
        const StreamValue& v = values[i];
        if (kPropertyMap[i].kind == EntryKind::byte) {
            out.push_back(v.flag ? 1 : 0);
            continue;
        }
        const std::uint64_t length = string_length(v.text);
        if (length > kMaxStreamString) return ax::E_FAIL;
        put_u16(out, VT_BSTR);
        put_u32(out, std::uint32_t(length));
        if (!v.text) continue;
        for (char16_t c : *v.text) put_u16(out, std::uint16_t(c));
        put_u16(out, 0);
    }
    return ax::S_OK;
}

std::uint64_t property_stream_size(const StreamValues& values) {
    // With every string null this comes to 4 + 8 * 1 + 15 * 6 = 102 bytes.
    std::uint64_t n = 4;
    for (std::size_t i = 0; i < kMapEntries; ++i)
        n += kPropertyMap[i].kind == EntryKind::byte ? 1 : 6 + string_length(values[i].text);
    return n;
}

} // namespace vesk::webcontrol
