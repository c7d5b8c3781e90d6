/*
 * Converts OBJECT IDENTIFIER contents to dotted text and back, and supplies display names for tag
 * words. Reading walks the octets seven bits at a time and undoes the packing of the first two
 * arcs. Parsing gathers the encoded arcs in a string and copies them into a heap block once the
 * whole text has been accepted. The C entry points wrap these two and hand out library memory
 * instead of heap blocks. Printed tag names share one buffer per thread, so a caller needing two
 * at once must copy the first.
 */
#include "core/asn1/oid.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/asn1/heap.h"
#include "core/asn1/report.h"
#include "core/asn1/stream.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"

using vesk::asn1_detail::fail;

std::string Asn1OidToString(const std::uint8_t* contents, std::uint64_t length) {
    std::string out;
    if (!contents) return out;
    std::uint64_t i = 0;
    bool first = true;
    char text[48];
    while (i < length) {
        std::uint64_t v = 0;
        bool done = false;
        bool wide = false;
        while (i < length) {
            const std::uint8_t o = contents[i++];
            // Checked before the shift: with any of the top seven bits set, v << 7 would lose
            // them. The arc is still read to its end so that the next one starts at the right
            // octet.
            if (v >> 57) wide = true;
            v = (v << 7) | (o & 0x7F);
            if (!(o & 0x80)) {
                done = true;
                break;
            }
        }
        if (!done) break; // the last arc never ended: left out
        // to_chars, not snprintf: names are compared and filed by texts
        // holding their attribute types, many times per verification.
        if (wide) {
            // The first encoded value stands for two arcs, so an oversized one there prints two
            // question marks.
            out += first ? "?.?" : ".?";
        } else if (first) {
            // The first value is 40 * a + b with a at most 2, so 80 and above belong to a = 2.
            // 0x2A is 42 and gives "1.2"; 0x55 is 85 and gives "2.5".
            const std::uint64_t a = v < 80 ? v / 40 : 2;
            char* end = std::to_chars(text, text + sizeof text, a).ptr;
            *end++ = '.';
            end = std::to_chars(end, text + sizeof text, v - 40 * a).ptr;
            out.append(text, end);
        } else {
            text[0] = '.';
            char* end = std::to_chars(text + 1, text + sizeof text, v).ptr;
            out.append(text, end);
        }
        first = false;
    }
    return out;
}

namespace {

// One arc: decimal digits only, below 2^64.
bool parse_arc(const char*& p, std::uint64_t* value) {
    if (*p < '0' || *p > '9') return false;
    std::uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        const unsigned d = static_cast<unsigned>(*p - '0');
        // Tests v * 10 + d against the 64-bit limit without computing it, since the product itself
        // could wrap.
        if (v > (~std::uint64_t{0} - d) / 10) return false;
        v = v * 10 + d;
        ++p;
    }
    *value = v;
    return true;
}

void put_base128(std::string& out, std::uint64_t v) {
    std::uint8_t groups[10];
    int n = 0;
    // Groups come out lowest first and are written back in reverse, with the top bit on all but
    // the last. 300 becomes 82 2C. The do loop gives zero its single octet, and ten groups of
    // seven bits cover 64.
    do {
        groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n > 1) out.push_back(static_cast<char>(groups[--n] | 0x80));
    out.push_back(static_cast<char>(groups[0]));
}

} // namespace

std::uint32_t Asn1StringToOid(const char* text, std::uint8_t** block) {
    *block = nullptr;
    if (!text || !*text) return fail(vesk::kAsn1ErrOidText, "Invalid OBJECT IDENTIFIER value");
    std::uint64_t arcs[2] = {0, 0};
    std::string contents;
    std::size_t count = 0;
    const char* p = text;
    for (;;) {
        std::uint64_t v = 0;
        if (!parse_arc(p, &v)) return fail(vesk::kAsn1ErrOidText, "Failed to parse OBJECT IDENTIFIER value");
        if (count < 2) {
            arcs[count] = v;
            if (count == 1) {
                // The two arcs are stored as one sum, and arcs[0] * 40 is at most 80, hence the
                // margin that keeps it from wrapping. "1.2.840" gives 2A for 42, then 86 48.
                if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || arcs[1] > ~std::uint64_t{0} - 80)
                    return fail(vesk::kAsn1ErrOidText, "Invalid OBJECT IDENTIFIER value");
                put_base128(contents, arcs[0] * 40 + arcs[1]);
            }
        } else {
            put_base128(contents, v);
        }
        ++count;
        if (*p == 0) break;
        if (*p != '.') return fail(vesk::kAsn1ErrOidText, "Failed to parse OBJECT IDENTIFIER value");
        // A trailing dot leaves p at the terminator, where the next parse_arc fails.
        ++p;
    }
    if (count < 2) return fail(vesk::kAsn1ErrOidText, "Invalid OBJECT IDENTIFIER value");
    std::uint8_t* b = vesk::asn1_make_block(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size());
    if (!b) return fail(vesk::E_NO_MEMORY, "Failed to allocate an OBJECT IDENTIFIER");
    *block = b;
    return 0;
}

extern "C" const char* VeskAsn1TagName(std::uint32_t tag) {
    thread_local char printed[32];
    const std::uint32_t cls = tag & 0xC0;
    if (cls == 0) {
        // Drops the constructed bit, so 0x30 and 0x10 both give "SEQUENCE".
        const std::uint32_t t = tag & ~0x20u;
        switch (t) {
        case 1: return "BOOLEAN";
        case 2: return "INTEGER";
        case 3: return "BIT STRING";
        case 4: return "OCTET STRING";
        case 5: return "NULL";
        case 6: return "OBJECT IDENTIFIER";
        case 10: return "ENUMERATED";
        case 12: return "UTF8STRING";
        case 16: return "SEQUENCE";
        case 17: return "SET";
        case 18: return "NUMERICSTRING";
        case 19: return "PRINTABLESTRING";
        case 20: return "TELETEXSTRING";
        case 21: return "VIDEOTEXSTRING";
        case 22: return "IA5STRING";
        case 23: return "UTCTIME";
        case 24: return "GENERALIZEDTIME";
        case 25: return "GRAPHICSTRING";
        case 26: return "VISIBLESTRING";
        case 27: return "GENERALSTRING";
        case 28: return "UNIVERSALSTRING";
        case 29: return "CHARACTERSTRING";
        case 30: return "BMPSTRING";
        default: std::snprintf(printed, sizeof printed, "UNIVERSAL %d", static_cast<int>(t)); return printed;
        }
    }
    const char* prefix = cls == 0x40 ? "APPLICATION" : cls == 0x80 ? "CONTEXT" : "PRIVATE";
    std::snprintf(printed, sizeof printed, "%s %d", prefix, static_cast<int>(tag & ~0xC0u));
    return printed;
}

std::string vesk::to_string(const ObjectIdentifierConst& oid) { return Asn1OidToString(oid.data, oid.size); }
std::string vesk::to_string(const Buffer& oid) { return Asn1OidToString(oid.data, oid.size); }

std::string vesk::asn1_detail::tag_name(std::uint32_t tag) { return VeskAsn1TagName(tag); }

extern "C" std::uint32_t VeskOidToString(const std::uint8_t* contents, std::uint64_t length, char** text) {
    *text = VeskStringDup(Asn1OidToString(contents, length).c_str());
    return 0;
}

extern "C" std::uint32_t VeskStringToOid(const char* text, std::uint8_t** contents, std::uint64_t* length) {
    std::uint8_t* block = nullptr;
    if (std::uint32_t rc = Asn1StringToOid(text, &block)) return rc;
    // At least one octet here, because a successful parse has encoded two arcs. The block must go
    // back to the ASN.1 heap on both paths below; the caller gets a separate library buffer, and
    // its outputs are set on success alone.
    const std::uint64_t n = vesk::asn1_block_contents_length(block);
    std::uint8_t* out = VeskBufferAlloc(n);
    if (!out) {
        vesk::asn1_heap().release(block);
        return fail(vesk::E_NO_MEMORY, "Failed to allocate an OBJECT IDENTIFIER");
    }
    std::memcpy(out, vesk::asn1_block_contents(block), n);
    vesk::asn1_heap().release(block);
    *contents = out;
    *length = n;
    return 0;
}
