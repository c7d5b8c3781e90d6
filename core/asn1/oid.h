#pragma once
// Object identifiers cross the suite as their DER contents octets (no tag, no
// length). This header has the identifier type, the exported constants, the
// dotted text form and the display names of tags.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/runtime/base/export.h"

namespace vesk {

struct Buffer;

// {length, contents}: the layout of vesk::Buffer, read-only.
struct ObjectIdentifierConst {
    std::uint64_t size;
    const std::uint8_t* data;

    friend bool operator==(const ObjectIdentifierConst& a, const ObjectIdentifierConst& b) noexcept {
        return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
    }
};

// Registry order of OID contents held as byte strings: shorter first, equal
// lengths by their bytes (unsigned).
struct OidContentsLess {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

// Dotted text of the contents; nothing past `length` is read. Empty contents
// give ""; an unfinished last arc (top bit still set) is left out.
VESK_EXPORT std::string to_string(const ObjectIdentifierConst& oid);
// The same for OID contents held in a buffer.
VESK_EXPORT std::string to_string(const Buffer& oid);

} // namespace vesk


// Dotted decimal text of OID contents (arcs up to 64 bits).
VESK_EXPORT std::string Asn1OidToString(const std::uint8_t* contents, std::uint64_t length);
// Parses dotted text strictly: at least two arcs of decimal digits only, the
// first 0, 1 or 2, the second below 40 unless the first is 2, every arc below
// 2^64. 0 with a new heap block [length octets][contents] in *block, or 1056
// with nothing stored.
[[nodiscard]] VESK_EXPORT std::uint32_t Asn1StringToOid(const char* text, std::uint8_t** block);

extern "C" {
// The display name of a tag word: "INTEGER", "CONTEXT 1", "UNIVERSAL 0" ...
// Printed names stay valid until the thread asks for the next one.
VESK_EXPORT const char* VeskAsn1TagName(std::uint32_t tag);
// A new library string with the dotted text; always 0.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskOidToString(const std::uint8_t* contents, std::uint64_t length,
                                                             char** text);
// A new library block with the contents and its length, or the parser's error.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskStringToOid(const char* text, std::uint8_t** contents,
                                                             std::uint64_t* length);
}

// The exported identifier constants.
#define VESK_OID_C(name) extern "C" VESK_EXPORT const vesk::ObjectIdentifierConst name;
#define VESK_OID_NS(name) namespace vesk { extern VESK_EXPORT const ObjectIdentifierConst name; }
#include "core/asn1/oid_list.h"
#undef VESK_OID_C
#undef VESK_OID_NS
