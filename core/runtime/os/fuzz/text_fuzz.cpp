// libFuzzer target for text read from outside: Base64, the UTF-8, UTF-16 and
// ANSI conversions, one code point at a time, OID contents to dotted text,
// ASN.1 time contents, times inside typed values, and the browser's
// profiles.ini.
//
// Input: byte 0 picks the reader (mod 7), the rest is its text. Besides "no
// crash, no out-of-bounds access, no leak" it checks that whatever a reader
// accepts comes back the same when written again and read once more.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/asn1/heap.h"
#include "core/asn1/oid.h"
#include "core/asn1/primitive.h"
#include "core/asn1/stream.h"
#include "core/pkcs11/install/profiles.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/text.h"
#include "core/runtime/scom/scom.h"
#include "core/store/stream_time.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;
using vesk::fuzz::broken;

constexpr IID kTimeType = make_guid("5B7E21C9-0A3D-4F86-B2E4-17D9C6A83F50");

bool same_time(const TTime& a, const TTime& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void base64(std::string_view text) {
    auto bytes = vyx::Base64Decode(text);
    if (!bytes) return;
    for (bool breaks : {false, true}) {
        std::string again = vyx::Base64Encode(*bytes, breaks);
        auto back = vyx::Base64Decode(again);
        if (!back || *back != *bytes) broken("Base64 does not read back what it wrote");
    }
    // The strict reader accepts exactly the canonical text, blanks and line
    // breaks aside, and then agrees with the lenient one.
    auto strict = vyx::Base64DecodeStrict(text);
    std::string bare;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') bare.push_back(c);
    if (strict.has_value() != (vyx::Base64Encode(*bytes, false) == bare))
        broken("strict Base64 accepts other than the canonical text");
    if (strict && *strict != *bytes) broken("strict and lenient Base64 disagree");
}

void utf8(std::string_view text) {
    bool valid = vyx::Utf8Valid(text);
    auto wide = vyx::Utf8ToWide(text);
    if (wide.has_value() != valid) broken("UTF-8 check and conversion disagree");
    if (wide) {
        auto back = vyx::WideToUtf8(*wide);
        if (!back || *back != text) broken("UTF-8 to UTF-16 and back changed the text");
    }
    // One code point at a time: what is read is what is written again.
    std::string_view rest = text;
    while (!rest.empty()) {
        if (rest[0] == 0) { // a zero ends the decoder's text: the next one starts after it
            rest.remove_prefix(1);
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = vyx::Utf8Decode(rest, &n);
        if (cp == vyx::kUtf8Truncated) {
            if (valid) broken("valid UTF-8 decoded as cut short");
            break;
        }
        if (n == 0 || n > rest.size()) broken("UTF-8 decoder took nothing or too much");
        if (valid) {
            char out[8] = {};
            char* end = vyx::Utf8Encode(cp, out);
            if (std::string_view(out, std::size_t(end - out)) != rest.substr(0, n))
                broken("UTF-8 code point reads back different");
        }
        rest.remove_prefix(n);
    }
    auto ansi = vyx::Utf8ToAnsi(text);
    if (ansi) {
        auto back = vyx::AnsiToUtf8(*ansi);
        if (!back || *back != text) broken("UTF-8 to ANSI and back changed the text");
    }
}

void utf16(const std::uint8_t* data, std::size_t size) {
    std::u16string wide(size / 2, u'\0');
    std::memcpy(wide.data(), data, wide.size() * 2);
    auto narrow = vyx::WideToUtf8(wide);
    if (!narrow) return;
    if (!vyx::Utf8Valid(*narrow)) broken("UTF-16 gave invalid UTF-8");
    auto back = vyx::Utf8ToWide(*narrow);
    if (!back || *back != wide) broken("UTF-16 to UTF-8 and back changed the text");
}

void ansi(std::string_view text) {
    auto u = vyx::AnsiToUtf8(text);
    if (!u) return;
    if (!vyx::Utf8Valid(*u)) broken("ANSI gave invalid UTF-8");
    auto back = vyx::Utf8ToAnsi(*u);
    if (!back || *back != text) broken("ANSI to UTF-8 and back changed the text");
}

void oid(const std::uint8_t* data, std::size_t size) {
    char* text = nullptr;
    if (VeskOidToString(data, size, &text)) broken("VeskOidToString failed");
    std::string dotted = text ? text : "";
    VeskStringFree(text);
    if (dotted != Asn1OidToString(data, size)) broken("the two dotted texts differ");
    std::uint8_t* contents = nullptr;
    std::uint64_t length = 0;
    if (VeskStringToOid(dotted.c_str(), &contents, &length) == 0) {
        // Text that parses back names the same arcs.
        char* again = nullptr;
        if (VeskOidToString(contents, length, &again)) broken("VeskOidToString failed on its own contents");
        if (dotted != (again ? again : "")) broken("OID text reads back different");
        VeskStringFree(again);
        VeskBufferFree(contents);
    }
}

void asn1_time(const std::uint8_t* data, std::size_t size, bool utc) {
    std::span<const std::uint8_t> c(data, size);
    TTime t{};
    std::uint32_t rc = utc ? asn1_detail::utc_time_get(c, &t) : asn1_detail::generalized_time_get(c, &t);
    if (rc) return;
    std::uint8_t* block = nullptr;
    rc = utc ? asn1_detail::utc_time_set(&block, t) : asn1_detail::generalized_time_set(&block, t);
    if (rc) return; // a time the other form cannot hold (a UTCTime year outside 1950-2049)
    std::span<const std::uint8_t> again(asn1_block_contents(block), std::size_t(asn1_block_contents_length(block)));
    TTime back{};
    rc = utc ? asn1_detail::utc_time_get(again, &back) : asn1_detail::generalized_time_get(again, &back);
    asn1_heap().release(block);
    // Written in UTC form, the zone is not written; nor a UTCTime's fraction.
    t.mindiff = 0;
    if (utc) t.millisec = 0;
    if (rc || !same_time(t, back)) broken("ASN.1 time reads back different");
}

void typed_time(const std::uint8_t* data, std::size_t size) {
    sComMember<ISComAny> any;
    if (sComCreateAny(any.put())) broken("typed value");
    std::uint32_t is = 0;
    if (any->set_type(kTimeType) || any->write_bytes(data, size) || any->is_type(kTimeType, &is) || !is)
        broken("typed value setup");
    TTime t{};
    stream_read_time(*any, t);
    sComMember<ISComAny> again;
    if (sComCreateAny(again.put()) || again->set_type(kTimeType)) broken("typed value");
    stream_write_time(*again, t);
    if (again->is_type(kTimeType, &is) || !is) broken("typed value rewind");
    TTime back{};
    stream_read_time(*again, back);
    if (!same_time(t, back)) broken("typed time reads back different");
}

void profiles(std::string_view ini) {
    for (const std::string& path : pkcs11_install::profiles_ini_paths(ini)) {
        if (path.empty()) broken("empty profile path");
        if (path.find('\n') != std::string::npos) broken("profile path spans lines");
    }
    (void)pkcs11_install::module_database_safe(ini);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* p = data + 1;
    const std::size_t n = size - 1;
    std::string_view text(reinterpret_cast<const char*>(p), n);
    switch (data[0] % 8) {
    case 0: base64(text); break;
    case 1: utf8(text); break;
    case 2: utf16(p, n); break;
    case 3: ansi(text); break;
    case 4: oid(p, n); break;
    case 5: asn1_time(p, n, data[0] & 0x80); break;
    case 6: typed_time(p, n); break;
    case 7: profiles(text); break;
    }
    return 0;
}
