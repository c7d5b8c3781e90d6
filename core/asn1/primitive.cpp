/*
 * Decodes and encodes the primitive ASN.1 types and converts their stored contents to and from
 * integers, flag words, UTF-8 text and broken-down times. The decoders take tag, length and
 * contents from an Asn1Stream in that order, and apply stricter rules when the stream is DER. Most
 * values live in heap blocks of length octets followed by contents, which store_contents replaces
 * and the getters read. Encoders write back to front, contents before tag, and report the octets
 * they added. Functions with a status return 0 for success, and a failure is reported through
 * fail.
 */
#include "core/asn1/primitive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/asn1/report.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/text.h"

namespace vesk::asn1_detail {

std::uint32_t out_of_memory() { return fail(E_NO_MEMORY, "Out of memory in the ASN.1 runtime"); }

namespace {

const char* type_word(Prim kind) {
    switch (kind) {
    case Prim::Integer: return "INTEGER";
    case Prim::BitString: return "BIT STRING";
    case Prim::OctetString: return "OCTET STRING";
    case Prim::Oid: return "OBJECT IDENTIFIER";
    case Prim::UtcTime: return "UTCTime";
    case Prim::GeneralizedTime: return "GeneralizedTime";
    case Prim::String: return "string";
    }
    return "value";
}

std::uint32_t bad_tag(std::uint32_t found, std::uint32_t expected, bool newline) {
    // Copied first, because both names may be printed into the same per-thread buffer and the
    // second call would overwrite the first.
    const std::string f = tag_name(found);
    return fail(kAsn1ErrBadTag, newline ? "Bad tag %s expecting %s\n" : "Bad tag %s expecting %s", f.c_str(),
                VeskAsn1TagName(expected));
}

// Contents checks of each type once the block is read.
std::uint32_t check_contents(Asn1Stream& s, Prim kind, std::uint32_t universal, const std::uint8_t* c,
                             std::uint64_t n) {
    const bool der = s.is_der();
    switch (kind) {
    case Prim::String:
        // Other decoders refuse a DER UTF8String that is not UTF-8; BER input
        // from older peers is taken as it stands.
        if (der && universal == 12 &&
            !vyx::Utf8Valid(std::string_view(reinterpret_cast<const char*>(c), static_cast<std::size_t>(n))))
            return fail(kAsn1ErrMalformed, "Invalid DER, UTF8String holds invalid UTF-8");
        return 0;
    case Prim::Integer:
        if (der && n == 0) return fail(kAsn1ErrMalformed, "Invalid DER, empty INTEGER is not allowed");
        // A first octet that merely repeats the sign of the next is redundant. 00 7F is refused,
        // but 00 80 (128) needs its zero; FF 80 is refused, but FF 7F (-129) needs its FF.
        if (der && n >= 2 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80))))
            return fail(kAsn1ErrMalformed, "Invalid DER, non-minimal INTEGER is not allowed");
        return 0;
    case Prim::BitString:
        // The unused-bit count octet must be present in BER as well, and the checks below read
        // c[0].
        if (n == 0) return fail(kAsn1ErrMalformed, "Invalid BIT STRING value, length to small");
        if (der && c[0] > 7) return fail(kAsn1ErrMalformed, "Invalid DER, BIT STRING unused-bit count above 7 is not allowed");
        if (der && n == 1 && c[0] != 0)
            return fail(kAsn1ErrMalformed, "Invalid DER, empty BIT STRING with unused bits is not allowed");
        return 0;
    case Prim::Oid:
        if (der) {
            // The last octet must end an arc, and no arc may begin with 0x80, which would be a
            // leading zero group. 2A 80 01 fails, while 2A 81 80 01 passes because its 80 lies
            // inside an arc.
            bool ok = n > 0 && !(c[n - 1] & 0x80);
            for (std::uint64_t i = 0; ok && i < n; ++i)
                if (c[i] == 0x80 && (i == 0 || !(c[i - 1] & 0x80))) ok = false; // leading 0x80: not minimal
            if (!ok) return fail(kAsn1ErrMalformed, "Invalid DER, malformed OBJECT IDENTIFIER is not allowed");
        }
        return 0;
    default:
        return 0;
    }
}

// BER constructed OCTET STRING: primitive segments up to the end-of-contents,
// joined. The tag and the indefinite length have been read.
std::uint32_t decode_octet_segments(Asn1Stream& s, std::uint8_t** block, std::uint32_t tag) {
    // The joined segments cannot be longer than the input left, so one buffer of that size is
    // enough and never grows. At least one byte is requested because malloc(0) may return null.
    std::unique_ptr<std::uint8_t, decltype(&std::free)> scratch(
        static_cast<std::uint8_t*>(std::malloc(s.remaining() ? s.remaining() : 1)), &std::free);
    if (!scratch) return fail(kAsn1ErrMalformed, "Failed to allocate buffer for OCTET STRING\n");
    std::uint64_t used = 0;
    for (;;) {
        if (s.remaining() == 0) return fail(kAsn1ErrMalformed, "Out of data decoding EOE");
        std::uint32_t t = 0;
        bool constructed = false;
        if (std::uint32_t rc = s.read_tag(&t, &constructed)) return rc;
        // Tag 0 is the end-of-contents marker, valid only as a primitive with length zero.
        if (t == 0) {
            std::uint64_t len = 0;
            if (std::uint32_t rc = s.read_length(&len)) return rc;
            if (len != 0 || constructed) return fail(kAsn1ErrMalformed, "Invalid BER, invalid EOE encoding");
            break;
        }
        // Segments must carry the universal OCTET STRING tag, even when the enclosing string was
        // read under another one.
        if (t != 4) return bad_tag(t, tag, true);
        if (constructed)
            return fail(kAsn1ErrMalformed, "Invalid BER, constructed enclosed OCTET STRING is not supported");
        std::uint64_t len = 0;
        if (std::uint32_t rc = s.read_length(&len)) return rc;
        if (len == kAsn1Indefinite)
            return fail(kAsn1ErrMalformed, "Invalid BER, indefinite length enclosed OCTET STRING is not supported");
        // read_length checked len against the bytes left, all of which fit in the scratch buffer.
        std::memcpy(scratch.get() + used, s.data(), len);
        // After 24 80, the input 04 02 AA BB 04 01 CC 00 00 takes used to 2, then 3, and the
        // stored contents are AA BB CC.
        used += len;
        if (std::uint32_t rc = s.skip(len)) return rc;
    }
    return store_contents(block, scratch.get(), used);
}

} // namespace

std::uint32_t store_contents(std::uint8_t** block, const std::uint8_t* p, std::uint64_t n) {
    // The new block is made before the old one is released, so running out of memory leaves *block
    // as it was, and p may point into the old block.
    std::uint8_t* b = asn1_make_block(p, n);
    if (!b) return out_of_memory();
    asn1_heap().release(*block);
    *block = b;
    return 0;
}

// Reads one primitive element: identifier (must be `tag`), length, contents.
// On success *block holds [length octets][contents] as they stood (a BER
// constructed OCTET STRING: its joined segments, minimal length), the
// contents passed the type's checks (DER: minimal INTEGER, unused bits 0-7,
// well-formed OBJECT IDENTIFIER) and the stream stands behind the element.
// Character sets and time syntax are not checked here.
std::uint32_t decode_primitive(Asn1Stream& s, std::uint8_t** block, std::uint32_t tag, Prim kind,
                               std::uint32_t universal) {
    std::uint32_t t = 0;
    bool constructed = false;
    if (std::uint32_t rc = s.read_tag(&t, &constructed)) return rc;
    const bool newline = kind == Prim::String || kind == Prim::OctetString || kind == Prim::UtcTime;
    if (t != tag) return bad_tag(t, tag, newline);
    // A wrong tag has returned above with the old value still in place. From here on a failure
    // leaves *block null, so callers must not expect the previous value to survive a bad element.
    asn1_heap().release(*block);
    *block = nullptr;
    const bool der = s.is_der();
    const char* word = type_word(kind);
    if (constructed) {
        if (kind == Prim::OctetString && !der) {
            std::uint64_t len = 0;
            if (std::uint32_t rc = s.read_length(&len)) return rc;
            if (len != kAsn1Indefinite)
                return fail(kAsn1ErrMalformed, "Invalid BER, definite length CONSTRUCTED OCTET STRING is not supported");
            // The guard must stay in scope while the segments are read; it is released on return.
            Asn1Nesting nest(s);
            if (std::uint32_t rc = nest.enter()) return rc;
            return decode_octet_segments(s, block, tag);
        }
        if (kind == Prim::String || kind == Prim::Oid || kind == Prim::UtcTime || kind == Prim::GeneralizedTime) {
            // Named by the universal type rather than by tag, which may be a context tag that says
            // nothing about the string type.
            const char* name = VeskAsn1TagName(universal);
            if (der) return fail(kAsn1ErrMalformed, "Invalid DER, constructed %s is not allowed", name);
            // Identifiers and times have always been read whatever their constructed bit.
            if (kind == Prim::String) return fail(kAsn1ErrMalformed, "Constructed %s is not supported", name);
        } else {
            if (der) return fail(kAsn1ErrMalformed, "Invalid DER, constructed %s is not allowed", word);
            return fail(kAsn1ErrMalformed, "Constructed %s is not supported", word);
        }
    }
    // Taking the block leaves the stream at the length octets, so the length is read again below
    // to find the contents for checking and to step past them.
    std::uint8_t* b = nullptr;
    if (std::uint32_t rc = s.read_value_block(&b)) return rc;
    std::uint64_t len = 0;
    // Errors are collected in rc from here on rather than returned at once, so that the single
    // exit below can release b.
    std::uint32_t rc = s.read_length(&len);
    if (rc == 0 && len == kAsn1Indefinite) {
        if (kind == Prim::String)
            rc = der ? fail(kAsn1ErrMalformed, "Invalid DER, indefinite length string is not allowed")
                     : fail(kAsn1ErrMalformed, "Invalid BER, indefinite primitive string is not allowed");
        else
            rc = der ? fail(kAsn1ErrMalformed, "Invalid DER, indefinite length %s is not allowed", word)
                     : fail(kAsn1ErrMalformed, "Invalid BER, indefinite primitive %s is not allowed", word);
    }
    if (rc == 0) rc = check_contents(s, kind, universal, s.data(), len);
    if (rc == 0) rc = s.skip(len);
    // The block is handed to the caller only after its contents have passed and the stream has
    // moved on.
    if (rc) {
        asn1_heap().release(b);
        return rc;
    }
    *block = b;
    return 0;
}

std::uint32_t encode_block(Asn1Stream& s, const std::uint8_t* block, std::uint32_t tag, std::uint64_t* length) {
    *length = 0;
    // An absent value writes nothing and counts as zero octets, which lets an enclosing encoder
    // add the length without a special case.
    if (!block) return 0;
    std::uint64_t a = 0, b = 0;
    // Value first, then tag: the stream fills from the end, so what is written later stands in
    // front. Swapping the two calls would put the tag behind its contents.
    if (std::uint32_t rc = s.write_value_block(block, &a)) return rc;
    if (std::uint32_t rc = s.write_tag(tag, false, &b)) return rc;
    *length = a + b;
    return 0;
}

std::uint32_t decode_boolean(Asn1Stream& s, std::uint32_t tag, std::uint8_t* value) {
    std::uint32_t t = 0;
    bool constructed = false;
    if (std::uint32_t rc = s.read_tag(&t, &constructed)) return rc;
    if (t != tag) return bad_tag(t, tag, false);
    if (constructed) return fail(kAsn1ErrMalformed, "Constructed BOOLEAN is not supported");
    std::uint64_t len = 0;
    if (std::uint32_t rc = s.read_length(&len)) return rc;
    if (len != 1) return fail(kAsn1ErrMalformed, "Bad length for BOOLEAN");
    std::uint8_t v = 0;
    if (std::uint32_t rc = s.post_increment(&v)) return rc;
    // BER accepts any nonzero octet as true, and *value keeps it as read: 01 is stored as 1, not
    // FF.
    if (s.is_der() && v != 0 && v != 0xFF)
        return fail(kAsn1ErrMalformed, "Invalid DER, BOOLEAN other than 00 or FF is not allowed");
    *value = v;
    return 0;
}

std::uint32_t encode_boolean(Asn1Stream& s, std::uint32_t tag, std::uint8_t value, std::uint64_t* length) {
    // Length octet and value octet go out in one write, in reading order; the tag then lands
    // before them. Any nonzero value is written as FF, the DER form of true.
    const std::uint8_t contents[2] = {1, static_cast<std::uint8_t>(value ? 0xFF : 0x00)};
    std::uint64_t n = 0;
    if (std::uint32_t rc = s.write_bytes(contents, 2)) return rc;
    if (std::uint32_t rc = s.write_tag(tag, false, &n)) return rc;
    *length = 2 + n;
    return 0;
}

std::uint32_t decode_null(Asn1Stream& s, std::uint32_t tag) {
    std::uint32_t t = 0;
    bool constructed = false;
    if (std::uint32_t rc = s.read_tag(&t, &constructed)) return rc;
    if (t != tag) return bad_tag(t, tag, false);
    if (constructed) return fail(kAsn1ErrMalformed, "Constructed NULL values is not supported");
    std::uint64_t len = 0;
    if (std::uint32_t rc = s.read_length(&len)) return rc;
    if (len != 0) return fail(kAsn1ErrMalformed, "Bad NULL length");
    return 0;
}

std::uint32_t encode_null(Asn1Stream& s, std::uint32_t tag, std::uint64_t* length) {
    // The single zero is the length octet; a NULL has no contents.
    const std::uint8_t zero = 0;
    std::uint64_t n = 0;
    if (std::uint32_t rc = s.write_bytes(&zero, 1)) return rc;
    if (std::uint32_t rc = s.write_tag(tag, false, &n)) return rc;
    *length = 1 + n;
    return 0;
}

// Moves past one element of any tag. A definite length is skipped in one step without looking
// inside, while an indefinite one has to be walked child by child, since only its end marker tells
// where it stops.
std::uint32_t skip_element(Asn1Stream& s) {
    std::uint32_t t = 0;
    bool constructed = false;
    if (std::uint32_t rc = s.read_tag(&t, &constructed)) return rc;
    std::uint64_t len = 0;
    if (std::uint32_t rc = s.read_length(&len)) return rc;
    if (len != kAsn1Indefinite) return s.skip(len);
    if (s.is_der()) return fail(kAsn1ErrMalformed, "Invalid DER, indefinite length is not allowed");
    if (!constructed) return fail(kAsn1ErrMalformed, "Invalid BER, indefinite primitive value is not allowed");
    // Each indefinite level enters the nesting guard before recursing, so a refusal from enter
    // ends the descent with an error.
    Asn1Nesting nest(s);
    if (std::uint32_t rc = nest.enter()) return rc;
    while (!s.at_eoc()) {
        if (s.remaining() == 0) return fail(kAsn1ErrMalformed, "Out of data decoding EOE");
        if (std::uint32_t rc = skip_element(s)) return rc;
    }
    return s.read_eoc();
}

std::uint32_t decode_blob(Asn1Stream& s, std::uint8_t** raw) {
    const std::uint8_t* start = s.data();
    const std::uint64_t before = s.remaining();
    if (std::uint32_t rc = skip_element(s)) return rc;
    // The distance the stream moved is the size of the whole element, tag and length included. The
    // copy therefore has no prefix of its own, and its size is the recorded block length. *raw is
    // overwritten without a release, unlike in store_contents.
    const std::uint64_t n = before - s.remaining();
    auto* b = static_cast<std::uint8_t*>(asn1_heap().alloc(n));
    if (!b) return out_of_memory();
    std::memcpy(b, start, n);
    *raw = b;
    return 0;
}

void integer_set_ulong(std::uint8_t** block, std::uint32_t v) {
    std::uint8_t c[5];
    // The fewest octets that hold v, with one for zero.
    unsigned n = v >= 0x1000000 ? 4 : v >= 0x10000 ? 3 : v >= 0x100 ? 2 : 1;
    unsigned at = 0;
    // A set top bit would read as negative, so a zero octet goes in front: 200 is stored as 00 C8,
    // while 0x1234 needs just 12 34. Five octets is the most this can produce.
    if ((v >> (8 * (n - 1))) & 0x80) c[at++] = 0;
    for (unsigned i = 0; i < n; ++i) c[at++] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    (void)store_contents(block, c, at);
}

std::uint32_t integer_low_ulong(const std::uint8_t* block, int* state) noexcept {
    // State 0 means a value was read, 1 that there is no block (result all ones), 2 that the
    // contents exceed five octets (result 0). A caller passing a null state cannot tell these from
    // real values.
    int st = 0;
    std::uint32_t v = 0;
    if (!block) {
        st = 1;
        v = 0xFFFFFFFFu;
    } else if (asn1_block_contents_length(block) > 5) {
        st = 2;
    } else {
        const std::uint8_t* c = asn1_block_contents(block);
        const std::uint64_t n = asn1_block_contents_length(block);
        // Five octets are let through for the sign zero: 00 FF FF FF FF shifts its first octet out
        // and leaves 0xFFFFFFFF. Empty contents give 0.
        for (std::uint64_t i = 0; i < n; ++i) v = (v << 8) | c[i];
    }
    if (state) *state = st;
    return v;
}

std::uint32_t integer_get_long(const std::uint8_t* block, std::int64_t* v) {
    if (!block) return fail(E_DATA_ERROR, "Integer value not set");
    const std::uint8_t* c = asn1_block_contents(block);
    std::uint64_t n = asn1_block_contents_length(block);
    if (n == 0) return fail(E_DATA_ERROR, "Integer value is empty");
    // Sign-extension octets do not count towards the width.
    const std::uint8_t ext = (c[0] & 0x80) ? 0xFF : 0x00;
    // Drops a leading octet only while the next one still carries the same sign. 00 00 80 loses
    // one octet and stops at 00 80, which is 128; dropping another would turn it into -128.
    while (n > 1 && c[0] == ext && ((c[1] & 0x80) == (ext & 0x80))) {
        ++c;
        --n;
    }
    if (n > 8) return fail(E_DATA_ERROR, "Integer value out of range");
    // Starting from all ones for a negative value fills the octets that are not present, so FF 7F
    // becomes -129.
    std::uint64_t u = ext ? ~std::uint64_t{0} : 0;
    for (std::uint64_t i = 0; i < n; ++i) u = (u << 8) | c[i];
    *v = static_cast<std::int64_t>(u);
    return 0;
}

std::uint32_t integer_get_ulong(const std::uint8_t* block, std::uint32_t* v) {
    std::int64_t x = 0;
    if (std::uint32_t rc = integer_get_long(block, &x)) return rc;
    // Tested on the signed 64-bit value, so a negative number is refused instead of wrapping to a
    // large one. *v is not written on failure.
    if (x < 0 || x > 0xFFFFFFFFll) return fail(E_DATA_ERROR, "Integer value out of range for ULONG");
    *v = static_cast<std::uint32_t>(x);
    return 0;
}

std::uint32_t bits_set(std::uint8_t** block, const std::uint8_t* bits, std::uint64_t n, std::uint8_t unused) {
    // Without bit octets there is nothing to be unused, so the count must be 0 as well.
    if (unused > 7 || (n == 0 && unused != 0)) return fail(E_INVALID_PARAMETER, "Bad unused-bit count %u", unused);
    std::unique_ptr<std::uint8_t[]> c(new (std::nothrow) std::uint8_t[n + 1]);
    if (!c) return out_of_memory();
    // Contents are the count octet followed by the bits; they are assembled apart because
    // store_contents takes one contiguous run.
    c[0] = unused;
    if (n) std::memcpy(c.get() + 1, bits, n);
    return store_contents(block, c.get(), n + 1);
}

std::uint32_t bits_set_ulong(std::uint8_t** block, std::uint32_t flags) {
    std::uint8_t octets[4];
    unsigned n = 0;
    // The lowest byte of flags becomes the first octet, and n ends just past the last nonzero one,
    // so trailing zero octets are dropped.
    for (unsigned i = 0; i < 4; ++i) {
        octets[i] = static_cast<std::uint8_t>(flags >> (8 * i));
        if (octets[i]) n = i + 1;
    }
    std::uint8_t unused = 0;
    // Counts the zero bits at the low end of the last octet. 0x06 is stored as 01 06, and 0x8000
    // as 07 00 80. With no flags set, n stays 0 and the contents are the single count octet 00.
    if (n) {
        const std::uint8_t last = octets[n - 1];
        while (unused < 7 && !(last & (1u << unused))) ++unused;
    }
    return bits_set(block, octets, n, unused);
}

std::uint32_t bits_get_ulong(const std::uint8_t* block, std::uint32_t* flags) {
    if (!block) return fail(E_DATA_ERROR, "BIT STRING value not set");
    const std::uint8_t* c = asn1_block_contents(block);
    const std::uint64_t n = asn1_block_contents_length(block);
    // One count octet and up to four bit octets fit the result. The reverse of bits_set_ulong: 07
    // 00 80 gives 0x8000, and a lone count octet gives 0.
    if (n < 1 || n > 5) return fail(E_DATA_ERROR, "BIT STRING value to big for ULONG");
    std::uint32_t w = 0;
    for (std::uint64_t i = 1; i < n; ++i) w |= std::uint32_t{c[i]} << (8 * (i - 1));
    *flags = w;
    return 0;
}

// --- text ---------------------------------------------------------------

std::uint32_t text_from_contents(Charset cs, std::span<const std::uint8_t> c, std::string* out) {
    // Callers should use *out on success only: a UniversalString that fails midway leaves the
    // characters converted so far.
    out->clear();
    switch (cs) {
    case Charset::Utf8: {
        std::string_view v(reinterpret_cast<const char*>(c.data()), c.size());
        if (!vyx::Utf8Valid(v)) return fail(E_DATA_ERROR, "UTF8String holds invalid UTF-8");
        out->assign(v);
        return 0;
    }
    case Charset::Latin1: {
        char enc[5];
        // Latin-1 octets equal their code points, so E9 becomes U+00E9, or C3 A9 in UTF-8.
        for (std::uint8_t b : c) {
            char* end = vyx::Utf8Encode(b, enc);
            out->append(enc, end);
        }
        return 0;
    }
    case Charset::Bmp: {
        if (c.size() % 2) return fail(E_DATA_ERROR, "BMPString of odd length");
        std::u16string w;
        w.reserve(c.size() / 2);
        // Units are big-endian whatever the host order: 20 AC is U+20AC. The even size checked
        // above keeps c[i + 1] in range.
        for (std::size_t i = 0; i < c.size(); i += 2) w.push_back(static_cast<char16_t>((c[i] << 8) | c[i + 1]));
        auto t = vyx::WideToUtf8(w);
        if (!t) return fail(E_DATA_ERROR, "BMPString holds invalid UTF-16");
        *out = std::move(*t);
        return 0;
    }
    case Charset::Universal: {
        if (c.size() % 4) return fail(E_DATA_ERROR, "UniversalString of bad length");
        char enc[5];
        for (std::size_t i = 0; i < c.size(); i += 4) {
            const std::uint32_t cp = (std::uint32_t{c[i]} << 24) | (std::uint32_t{c[i + 1]} << 16) |
                                     (std::uint32_t{c[i + 2]} << 8) | c[i + 3];
            char* end = vyx::Utf8Encode(cp, enc);
            // An encoder result that has not moved means the code point has no UTF-8 form.
            if (end == enc) return fail(E_DATA_ERROR, "UniversalString holds an invalid character");
            out->append(enc, end);
        }
        return 0;
    }
    }
    return 0;
}

std::uint32_t text_to_contents(Charset cs, std::string_view utf8, std::string* out) {
    out->clear();
    if (cs == Charset::Utf8) {
        if (!vyx::Utf8Valid(utf8)) return fail(E_DATA_ERROR, "Invalid UTF-8 text");
        out->assign(utf8);
        return 0;
    }
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t count = 0;
        const std::uint32_t cp = vyx::Utf8Decode(utf8.substr(i), &count);
        // A zero count is treated as an error too, since i would not advance and the loop would
        // not end.
        if (cp == vyx::kUtf8Invalid || cp == vyx::kUtf8Truncated || count == 0)
            return fail(E_DATA_ERROR, "Invalid UTF-8 text");
        i += count;
        switch (cs) {
        case Charset::Latin1:
            if (cp > 0xFF) return fail(E_DATA_ERROR, "Character U+%04X does not fit the string type", cp);
            out->push_back(static_cast<char>(cp));
            break;
        case Charset::Bmp:
            // Characters above U+FFFF are refused rather than split into a surrogate pair, so each
            // one takes exactly two octets.
            if (cp > 0xFFFF) return fail(E_DATA_ERROR, "Character U+%04X does not fit a BMPString", cp);
            out->push_back(static_cast<char>(cp >> 8));
            out->push_back(static_cast<char>(cp));
            break;
        default:
            // Utf8 returned earlier, so this is the UniversalString case: four octets, highest
            // first.
            for (int k = 3; k >= 0; --k) out->push_back(static_cast<char>(cp >> (8 * k)));
            break;
        }
    }
    return 0;
}

// --- times --------------------------------------------------------------

namespace {

bool digits(std::span<const std::uint8_t> c, std::size_t at, std::size_t n, std::int32_t* v) {
    // Rejects a field that runs past the end before any octet is read, which lets callers chain
    // fields without checking the size themselves. *v changes only on success.
    if (at + n > c.size()) return false;
    std::int32_t x = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (c[at + i] < '0' || c[at + i] > '9') return false;
        x = x * 10 + (c[at + i] - '0');
    }
    *v = x;
    return true;
}

bool leap(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid(const TTime& t) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes the table below.
    if (t.month < 1 || t.month > 12 || t.day < 1) return false;
    const int dim = days[t.month - 1] + (t.month == 2 && leap(t.year) ? 1 : 0);
    // Second 60 is let through for leap seconds. The zone offset and the milliseconds are not
    // looked at here.
    return t.day <= dim && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
           t.second <= 60 && t.year >= 0 && t.year <= 9999;
}

// The zone at `at`: "Z", or +hhmm/-hhmm into mindiff; must end the contents.
bool zone(std::span<const std::uint8_t> c, std::size_t at, TTime* t, bool allow_local) {
    // Contents that stop before a zone are local time, which UTCTime refuses and GeneralizedTime
    // accepts.
    if (at == c.size()) return allow_local;
    if (c[at] == 'Z') return at + 1 == c.size();
    if (c[at] != '+' && c[at] != '-') return false;
    std::int32_t hh = 0, mm = 0;
    if (!digits(c, at + 1, 2, &hh) || !digits(c, at + 3, 2, &mm) || at + 5 != c.size() || hh > 23 || mm > 59)
        return false;
    // The offset is recorded in minutes and the time fields stay as written: +0130 gives 90 and
    // -0130 gives -90.
    t->mindiff = (c[at] == '-' ? -1 : 1) * (hh * 60 + mm);
    return true;
}

std::uint32_t store_text(std::uint8_t** block, const char* text) {
    return store_contents(block, reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
}

} // namespace

std::uint32_t utc_time_get(std::span<const std::uint8_t> c, TTime* out) {
    TTime t{};
    std::int32_t yy = 0;
    bool ok = digits(c, 0, 2, &yy) && digits(c, 2, 2, &t.month) && digits(c, 4, 2, &t.day) &&
              digits(c, 6, 2, &t.hour) && digits(c, 8, 2, &t.minute);
    std::size_t at = 10;
    // Seconds are optional; a digit here, rather than a zone, shows that they are present.
    if (ok && at < c.size() && c[at] >= '0' && c[at] <= '9') {
        ok = digits(c, at, 2, &t.second);
        at += 2;
    }
    // Two-digit years cover 1950 to 2049: 49 is 2049 and 50 is 1950.
    t.year = yy < 50 ? 2000 + yy : 1900 + yy;
    // ok has to be tested first, because zone reads c[at] and at may lie beyond the end after a
    // failed field.
    if (!ok || !zone(c, at, &t, false) || !valid(t)) return fail(E_DATA_ERROR, "Bad UTCTime value");
    *out = t;
    return 0;
}

std::uint32_t utc_time_set(std::uint8_t** block, const TTime& t) {
    // The range is the one utc_time_get maps two-digit years back to, so a stored year reads back
    // unchanged. It also keeps every field at two digits, 13 characters in all.
    if (t.year < 1950 || t.year > 2049 || !valid(t)) return fail(E_DATA_ERROR, "Time out of range for UTCTime");
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", t.year % 100, t.month, t.day, t.hour, t.minute,
                  t.second);
    return store_text(block, text);
}

std::uint32_t generalized_time_get(std::span<const std::uint8_t> c, TTime* out) {
    TTime t{};
    bool ok = digits(c, 0, 4, &t.year) && digits(c, 4, 2, &t.month) && digits(c, 6, 2, &t.day) &&
              digits(c, 8, 2, &t.hour);
    std::size_t at = 10;
    // Minutes, seconds and fraction are each optional but nested, so a fraction is recognized only
    // after seconds.
    if (ok && at < c.size() && c[at] >= '0' && c[at] <= '9') {
        ok = digits(c, at, 2, &t.minute);
        at += 2;
        if (ok && at < c.size() && c[at] >= '0' && c[at] <= '9') {
            ok = digits(c, at, 2, &t.second);
            at += 2;
            if (ok && at < c.size() && (c[at] == '.' || c[at] == ',')) {
                ++at;
                std::size_t n = 0;
                std::int32_t ms = 0;
                while (at < c.size() && c[at] >= '0' && c[at] <= '9') {
                    // Digits past the third are consumed but cut off, not rounded: .1239 gives
                    // 123.
                    if (n < 3) ms = ms * 10 + (c[at] - '0');
                    ++n;
                    ++at;
                }
                if (n == 0) ok = false;
                // Scales a short fraction up to milliseconds, so .5 becomes 500. A separator with
                // no digit after it has already been marked bad.
                for (std::size_t k = n; k < 3; ++k) ms *= 10;
                t.millisec = ms;
            }
        }
    }
    if (!ok || !zone(c, at, &t, true) || !valid(t)) return fail(E_DATA_ERROR, "Bad GeneralizedTime value");
    *out = t;
    return 0;
}

std::uint32_t generalized_time_set(std::uint8_t** block, const TTime& t) {
    if (!valid(t) || t.millisec < 0 || t.millisec > 999) return fail(E_DATA_ERROR, "Time out of range for GeneralizedTime");
    char text[32];
    if (t.millisec) {
        int ms = t.millisec, digits_n = 3;
        // Trailing zeros are removed, as DER requires, and the width shrinks along with them so
        // that leading zeros survive: 250 prints .25 and 50 prints .05. The loop ends because
        // millisec is nonzero here.
        while (ms % 10 == 0) {
            ms /= 10;
            --digits_n;
        }
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%0*dZ", t.year, t.month, t.day, t.hour, t.minute,
                      t.second, digits_n, ms);
    } else {
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
    }
    return store_text(block, text);
}

} // namespace vesk::asn1_detail
