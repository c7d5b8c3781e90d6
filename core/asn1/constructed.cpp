/*
 * Holds the parts of the constructed ASN.1 types that need no template: header reading and
 * writing, the closing of contents, the sorted SET OF and the error texts. On decode, a header
 * reader takes tag and length from the outer stream, the template decodes the contents from a
 * sub-stream over the same bytes, and a finish function then moves the outer stream past them. On
 * encode, the stream grows towards its front, so contents are written before their header and the
 * last element before the first. Functions that can fail return 0 on success and an error code
 * otherwise.
 */
#include "core/asn1/constructed.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/asn1/report.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::asn1_detail {

// Used for both directions: on decode when no data is left for the component, on encode when it
// wrote no bytes. The name is the C++ member's, such as "m_extnid".
std::uint32_t missing_component(const char* name) {
    return fail(kAsn1ErrMissing, "Missing non OPTIONAL element in SEQUNCE %s", name);
}

// Leaves the stream at the first content byte. The length may come back as kAsn1Indefinite, which
// is a marker and not a count, so callers must test for it before using it.
std::uint32_t sequence_read_header(Asn1Stream& s, std::uint32_t tag, const char* type_name, std::uint64_t* length) {
    std::uint32_t t = 0;
    bool constructed = false;
    if (std::uint32_t rc = s.read_tag(&t, &constructed)) return rc;
    if (t != tag) {
        const std::string found = tag_name(t);
        const std::string expected = tag_name(tag);
        return fail(kAsn1ErrBadTag, "Bad tag %s expecting %s for SEQUENCE %s", found.c_str(), expected.c_str(),
                    type_name);
    }
    if (!constructed && s.is_der()) return fail(kAsn1ErrBadTag, "Bad tag, expecting a %s tag", "constructed");
    if (std::uint32_t rc = s.read_length(length)) return rc;
    if (*length == kAsn1Indefinite && s.is_der())
        return fail(kAsn1ErrMalformed, "Invalid DER, indefinite length SEQUENCE is not allowed");
    return 0;
}

// The outer stream still stands at the start of the contents here. With a definite length of 5,
// the sub-stream covers 5 bytes, must be used up, and the outer stream then skips 5.
std::uint32_t sequence_finish(Asn1Stream& s, Asn1Stream& sub, std::uint64_t length, const char* type_name) {
    if (length != kAsn1Indefinite) {
        if (sub.remaining()) return fail(kAsn1ErrMalformed, "Data remaining after decode of SEQUENCE %s", type_name);
        return s.skip(length);
    }
    if (std::uint32_t rc = sub.read_eoc()) return rc;
    // With an indefinite length the sub-stream began with all the bytes the outer one had left, so
    // the difference is what the contents and their end marker took.
    return s.skip(s.remaining() - sub.remaining());
}

// The same steps as sequence_read_header for SEQUENCE OF and SET OF. The set flag chooses the
// wording of the errors and has no effect on what is accepted.
std::uint32_t list_read_header(Asn1Stream& s, std::uint32_t tag, bool set, std::uint64_t* length) {
    std::uint32_t t = 0;
    bool constructed = false;
    if (std::uint32_t rc = s.read_tag(&t, &constructed)) return rc;
    if (t != tag) {
        const std::string found = tag_name(t);
        return fail(kAsn1ErrBadTag, set ? "Bad tag %s expecting SET OF %s" : "Bad tag %s expecting SEQUENCE OF %s",
                    found.c_str(), VeskAsn1TagName(tag));
    }
    if (!constructed && s.is_der()) return fail(kAsn1ErrBadTag, "Bad tag, expecting a %s tag", "constructed");
    if (std::uint32_t rc = s.read_length(length)) return rc;
    if (*length == kAsn1Indefinite && s.is_der())
        return fail(kAsn1ErrMalformed, set ? "Invalid DER, indefinite length SET OF is not allowed"
                                           : "Invalid DER, indefinite length SEQUENCE OF is not allowed");
    return 0;
}

std::uint32_t list_no_progress(bool set) {
    return fail(kAsn1ErrMalformed, set ? "Element of SET OF decoded from no data" : "Element of SEQUENCE OF decoded from no data");
}

// Writes the length before the tag so that the tag ends up in front. The result counts the whole
// element: 200 content bytes need a 2-byte length and, for a low tag number, 1 tag byte, which
// gives 203.
std::uint32_t write_header(Asn1Stream& s, std::uint32_t tag, bool constructed, std::uint64_t contents,
                           std::uint64_t* length) {
    std::uint64_t a = 0, b = 0;
    if (std::uint32_t rc = s.write_length(contents, &a)) return rc;
    if (std::uint32_t rc = s.write_tag(tag, constructed, &b)) return rc;
    *length = contents + a + b;
    return 0;
}

// The caller passes test_form as true for a plain decode and false for one chosen by a selector.
// In the second case a BER stream may carry the wrapper in either form.
std::uint32_t explicit_read_header(Asn1Stream& s, std::uint32_t tag, int constructed, bool test_form,
                                   std::uint64_t* length) {
    std::uint32_t t = 0;
    bool c = false;
    if (std::uint32_t rc = s.read_tag(&t, &c)) return rc;
    if (t != tag) {
        const std::string found = tag_name(t);
        return fail(kAsn1ErrBadTag, "Bad tag %s expecting %s", found.c_str(), VeskAsn1TagName(tag));
    }
    // DER also pins the form of the OCTET STRING that carries an encoding.
    if (test_form || s.is_der()) {
        if (constructed && !c) return fail(kAsn1ErrBadTag, "Bad tag, expecting a %s tag", "constructed");
        if (!constructed && c) return fail(kAsn1ErrBadTag, "Bad tag, expecting a %s tag", "not constructed");
    }
    if (std::uint32_t rc = s.read_length(length)) return rc;
    if (*length == kAsn1Indefinite) {
        if (s.is_der()) return fail(kAsn1ErrMalformed, "Invalid DER, indefinite length %s is not allowed", VeskAsn1TagName(tag));
        // An end marker can close nested elements but not raw bytes, so a primitive form needs a
        // definite length. The form may not have been tested above, so it is looked at here.
        if (!c) return fail(kAsn1ErrMalformed, "Invalid BER, indefinite primitive %s is not allowed", VeskAsn1TagName(tag));
    }
    return 0;
}

// Requires that the wrapper held exactly one value, then moves the outer stream past it.
std::uint32_t explicit_finish(Asn1Stream& s, Asn1Stream& sub, std::uint64_t length, std::uint32_t tag) {
    if (length != kAsn1Indefinite) {
        if (sub.remaining()) return fail(kAsn1ErrMalformed, "Data remaining after decode of %s", VeskAsn1TagName(tag));
        return s.skip(length);
    }
    // Checked before looking for the marker, so that data cut short is reported differently from
    // wrong bytes.
    if (sub.remaining() < 2) return fail(kAsn1ErrMalformed, "Out of data decoding EOE");
    if (!sub.at_eoc()) return fail(kAsn1ErrMalformed, "Invalid BER, invalid EOE encoding");
    if (std::uint32_t rc = sub.skip(2)) return rc;
    // For example, with 20 bytes left in the outer stream, a value of 6 bytes and the 2-byte
    // marker leave 12 in the sub-stream, so 8 are skipped.
    return s.skip(s.remaining() - sub.remaining());
}

// Reached on decode when the next tag fits no alternative, and on encode when the selection names
// none.
std::uint32_t choice_bad_tag(std::uint32_t tag, const char* type_name) {
    return fail(kAsn1ErrChoice, "Bad choice tag %s in CHOICE %s", VeskAsn1TagName(tag), type_name);
}

std::uint32_t choice_none(const char* type_name) {
    return fail(kAsn1ErrChoice, "No value selected in CHOICE %s", type_name);
}

// Called whenever a CHOICE looks up an alternative by tag and finds it, which happens in decode,
// encode and select.
void trace_choice(const char* member, std::uint32_t tag, const char* type_name) {
    VESK_TRACE(TRC_VERBOSE, "VESK: Decode %s as tag %s in CHOICE %s\n", member, VeskAsn1TagName(tag), type_name);
}

std::uint32_t any_wrong_use(bool encode) {
    return encode ? fail(kAsn1ErrWrongAny, "Wrong use of ANY DEFINED BY") : fail(kAsn1ErrWrongAny, "%s", "");
}

std::uint32_t any_unknown(const ObjectIdentifierConst& oid) {
    const std::string dotted = to_string(oid);
    return fail(kAsn1ErrNoAnyType, "Failed to locate the ANY type for the OBJECT IDENTIFER %s", dotted.c_str());
}

std::uint32_t any_int_wrong_use() { return fail(kAsn1ErrWrongAny, "Wrong use of ANY DEFINED BY"); }

// The selector is printed as a signed number, so 0xFFFFFFFF, which stands for an INTEGER without a
// value, appears as -1.
std::uint32_t any_unknown_int(std::uint32_t selector) {
    return fail(kAsn1ErrNoAnyType, "Failed to locate the ANY type for the INTEGER %d", static_cast<int>(selector));
}

// This function and the next two are passed as pointers to encode_elements, so they must keep a
// signature without parameters. Their error codes differ: a plain SEQUENCE OF reports
// kAsn1ErrMissing, the other two kAsn1ErrBadTag.
std::uint32_t set_of_missing() { return fail(kAsn1ErrBadTag, "Missing value in SET OF"); }
std::uint32_t missing_in_sequence_of() { return fail(kAsn1ErrMissing, "Missing value in SEQUNCE OF"); }
std::uint32_t missing_in_sequence_of_by() { return fail(kAsn1ErrBadTag, "Missing value in SEQUENCE OF"); }

// The element callback lets this one function serve every SET OF type: it turns the untyped list
// and an index into the element. An empty list writes nothing and leaves the total at 0.
std::uint32_t encode_sorted(Asn1Stream& s, std::size_t count, IAsn1Type* (*element)(void*, std::size_t), void* list,
                            std::uint64_t* total) {
    *total = 0;
    // Each element in its own DER stream; the streams own the bytes until copied.
    std::vector<Asn1DerStream> parts;
    try {
        // With room for all the streams made here, emplace_back below never has to move the ones
        // already filled.
        parts.reserve(count);
    } catch (...) {
        return out_of_memory();
    }
    for (std::size_t i = 0; i < count; ++i) {
        parts.emplace_back();
        std::uint64_t b = 0;
        if (std::uint32_t rc = element(list, i)->encode(parts.back(), &b, 0)) return rc;
        // An element that encodes to nothing can't be a member of the set, so it is an error and
        // not left out.
        if (b == 0) return set_of_missing();
    }
    // Indices are sorted in place of the streams, which stay where they are.
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    // Byte order; a proper prefix first; equal encodings all kept.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        auto x = parts[a].view(), y = parts[b].view();
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    });
    // Goes from the largest encoding to the smallest because each write lands in front of the
    // last. For 02 01 05 and 02 01 03 the order is {1, 0}: 02 01 05 is written first, then 02 01
    // 03 before it, and the total is 6.
    for (std::size_t k = count; k-- > 0;) {
        auto v = parts[order[k]].view();
        if (std::uint32_t rc = s.write_bytes(v.data(), v.size())) return rc;
        *total += v.size();
    }
    return 0;
}

} // namespace vesk::asn1_detail
