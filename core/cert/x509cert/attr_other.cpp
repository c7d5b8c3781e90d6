// The value operations of the attribute values that are not plain strings.
#include "core/cert/x509cert/attr_other.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/cert_time.h"
#include "core/cert/x509cert/extension.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/stream_time.h"

namespace vesk {

// Hands out the bytes alone; how many bits of the last byte are unused is not passed on.
std::uint32_t asn1_bitstring_get_value_ext(const Asn1BitString<>& member, Buffer& out) {
    return x509_detail::out_buffer(member.bits(), out);
}

namespace {

std::string stored_text(std::span<const std::uint8_t> c, bool present, const char* trace) {
    // An unset value is not an error to the caller: it is traced and shown as "N/A". A set one is
    // returned as its stored characters, with no reformatting.
    if (!present) {
        VESK_TRACE(TRC_ERROR, "%s", trace);
        return "N/A";
    }
    return std::string(reinterpret_cast<const char*>(c.data()), c.size());
}

// Upper-case hex of the bytes.
std::uint32_t hex_text(std::span<const std::uint8_t> bytes, std::string* out) {
    // The span is copied because VeskBufferToHex takes a Buffer.
    Buffer b;
    if (b.assign(bytes.data(), bytes.size())) return x509_detail::no_memory();
    LibString hex;
    if (std::uint32_t rc = VeskBufferToHex(b, hex.put())) return rc;
    *out = hex.c_str();
    return 0;
}

std::uint32_t any_with_times(const IID& type, std::uint32_t* first, std::initializer_list<TTime> times,
                             ISComAny** out) {
    // Until detach() the handle owns the new value, so an early return frees it and leaves *out
    // untouched.
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(type, &a)) return rc;
    // The optional number goes in front of the times. This order is the layout a reader of the
    // typed value must follow.
    if (first)
        if (std::uint32_t rc = a->write_u32(*first)) return rc;
    for (const TTime& t : times) stream_write_time(*a, t);
    *out = a.detach();
    return 0;
}

} // namespace

std::string asn1_gtime_get_text(const Asn1GeneralizedTime<>& member) {
    return stored_text(member.contents(), member.present(), "VESK: GeneralizedTime value not set\n");
}

std::string asn1_utctime_get_text(const Asn1UTCTime<>& member) {
    return stored_text(member.contents(), member.present(), "VESK: UTCTime value not set\n");
}

namespace x509_detail {

// A new typed value of the type whose body is one byte string.
std::uint32_t any_with_bytes(const IID& type, std::span<const std::uint8_t> bytes, ISComAny** out) {
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(type, &a)) return rc;
    if (std::uint32_t rc = any_write_buffer(a.get(), bytes)) return rc;
    *out = a.detach();
    return 0;
}

// The byte string of a typed value of the type; 504 for another value.
std::uint32_t bytes_of_any(ISComAny* value, const IID& type, Buffer* out) {
    // The type is checked before anything is read from the value.
    if (std::uint32_t rc = any_expect(value, type)) return rc;
    return any_read_buffer_copy(value, out);
}

// --- unique identifier --------------------------------------------------------

namespace {
std::uint32_t uid_bad_subtype() {
    return VeskReportError(E_ATTR_DATA_ERROR, "%s", "Not supported string type supplied to UniqueIdentifier attribute");
}
bool printable_ascii(std::span<const std::uint8_t> c) noexcept {
    // The range is blank to tilde. An empty span passes, so an empty bit string prints as empty
    // text, not through the hex path.
    for (std::uint8_t b : c)
        if (b < 0x20 || b > 0x7E) return false;
    return true;
}
} // namespace

std::uint32_t UniqueIdentifierPart::text_out(char** out) {
    // Three forms in order: the recognised string, then bits that are all printable, taken as
    // characters, then hex. The bytes 41 42 print as "AB", while 01 A2 goes out as hex.
    if (m_text.present()) return out_string(m_text.get_string(), out);
    auto b = bits();
    if (printable_ascii(b)) return out_string({reinterpret_cast<const char*>(b.data()), b.size()}, out);
    std::string hex;
    if (std::uint32_t rc = hex_text(b, &hex)) return rc;
    return out_string(hex, out);
}

// Eleven characters with a hyphen in seventh place, or twelve digits, are
// the text form; anything else is hex of the bit string's bytes.
std::uint32_t UniqueIdentifierPart::text_in(const char* text) {
    const std::string_view t = text;
    Buffer b;
    // This test must come before the hex one, since twelve digits are also valid hex:
    // "123456789012" is kept as twelve characters, not as six bytes. In the eleven-character form,
    // as in "123456-7890", only the hyphen's place is checked here.
    if ((t.size() == 11 && t[6] == '-') || (t.size() == 12 && is_all_digits(text))) {
        if (b.assign(t.data(), t.size())) return no_memory();
        return bytes_in(b, kSubtypePrintable);
    }
    // Two characters make one byte, so the loop below may read text + 2 * i in pairs without
    // passing the end.
    if (t.size() % 2) return VeskReportError(E_ATTR_DATA_ERROR, "%s", "Odd number of hex chars");
    if (b.resize(t.size() / 2)) return no_memory();
    for (std::size_t i = 0; i < b.size; ++i) b.data[i] = hex_pair_to_byte(text + 2 * i);
    return bytes_in(b, kSubtypeNone);
}

std::uint32_t UniqueIdentifierPart::bytes_out(Buffer& out) {
    // For the text form these are the bare characters, without the DER header that the bit string
    // holds in front of them.
    return out_buffer(m_text.present() ? m_text.contents() : bits(), out);
}

std::uint32_t UniqueIdentifierPart::bytes_in(const Buffer& bytes, std::uint16_t subtype) {
    if (subtype == kSubtypeNone) {
        if (std::uint32_t rc = set_buffer(bytes, 0)) return rc;
        // Raw bytes have no text form, so an older one must go or it would still be printed. It
        // goes after set_buffer succeeds, so a failure there leaves the text in place.
        m_text.set_absent();
        return 0;
    }
    if (subtype != kSubtypePrintable) return uid_bad_subtype();
    Asn1PrintableString<> text;
    if (std::uint32_t rc = text.set_contents(bytes.data, bytes.size)) return rc;
    // The string's whole DER becomes the bit string's content: eleven characters are stored as 13
    // 0B plus the characters, 13 bytes, the shape der_in looks for. m_text is set last, so that it
    // matches bits that were really stored.
    Buffer der;
    if (std::uint32_t rc = encode_der(text, der)) return rc;
    if (std::uint32_t rc = set_buffer(der, 0)) return rc;
    m_text = text;
    return 0;
}

std::uint32_t UniqueIdentifierPart::value_out(ISComAny** out) {
    std::string t;
    // Unlike text_out there is no printable-characters step: bits 41 42 without a text form come
    // out here as hex digits.
    if (m_text.present()) t = m_text.get_string();
    else if (std::uint32_t rc = hex_text(bits(), &t)) return rc;
    return any_make_string(t, out);
}

// Refused whatever the value holds; this attribute is set through text, bytes or DER.
std::uint32_t UniqueIdentifierPart::value_in(ISComAny*) { return uid_bad_subtype(); }

std::uint32_t UniqueIdentifierPart::der_in(const Buffer& der) {
    // Decoding goes into a temporary, so malformed DER leaves the current value as it was.
    Asn1BitString<> fresh;
    if (std::uint32_t rc = decode_der(fresh, der)) return rc;
    share_block(fresh.value_block());
    // Cleared before the check below, or text from an earlier value would outlive it.
    m_text.set_absent();
    // 13 0B + 11 characters, or 13 0C + 12: the text form, when it decodes.
    auto b = bits();
    if ((b.size() == 13 && b[0] == 0x13 && b[1] == 0x0B) || (b.size() == 14 && b[0] == 0x13 && b[1] == 0x0C)) {
        Asn1PrintableString<> text;
        Asn1DerStream s(b);
        // A failed decode is not an error: the value stays a plain bit string without a text form.
        if (text.decode(s) == 0) m_text = text;
    }
    return 0;
}

// --- date of birth --------------------------------------------------------------

std::uint32_t DateOfBirthPart::text_out(char** out) { return out_string(asn1_gtime_get_text(*this), out); }

std::uint32_t DateOfBirthPart::text_in(const char* text) {
    // Zeroing matters because sscanf fills six fields and TTime has more.
    TTime t{};
    // "19800229000000" gives 1980-02-29 00:00:00. All six numbers must be read; characters after
    // the seconds are not looked at, so a closing Z passes.
    if (std::sscanf(text, "%04d%02d%02d%02d%02d%02d", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second) != 6)
        return data_error();
    return asn1_gtime_set_value(*this, t);
}

// --- extension requests ---------------------------------------------------------

std::uint32_t ExtensionRequestPart::text_out(char** out) {
    // An unset request prints as empty text, since there is no element to decode.
    if (!present()) return out_string("", out);
    Ref<CCertExtensionList> list = Ref<CCertExtensionList>::adopt(new (std::nothrow) CCertExtensionList);
    if (!list) return no_memory();
    Buffer der;
    if (std::uint32_t rc = out_buffer(bytes(), der)) return rc;
    if (std::uint32_t rc = list->decode(der)) return rc;
    std::string text;
    IBase* it = nullptr;
    Ref<ICertExtension> e;
    int critical = 0;
    std::uint32_t rc = 0;
    // The iterator starts as null and is carried from call to call. Each round adds one
    // "name=value", parted by ", "; the critical flag is fetched but not printed.
    while ((rc = list->next_extension(&it, e.put(), &critical)) == 0) {
        LibString name, value;
        rc = e->get_name(name.put());
        if (!rc) rc = e->to_string(value.put());
        // The break keeps the error in rc, so after the loop kIteratorEnd means the list was read
        // through and other codes are failures.
        if (rc) break;
        if (!text.empty()) text += ", ";
        text += name.c_str();
        text += '=';
        text += value.c_str();
    }
    // The iterator is released before either return, including after a break.
    if (it) it->release();
    if (rc != kIteratorEnd) return rc;
    return out_string(text, out);
}

std::uint32_t ExtensionRequestPart::text_in(const char*) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", "CCertAttrExtensionRequest::parse");
}

// One whole element (its framing checked, so that a list holding the value
// always writes well-formed DER); bytes after it are ignored.
std::uint32_t ExtensionRequestPart::bytes_in(const Buffer& der, std::uint16_t subtype) {
    if (subtype != kSubtypeNone) return data_error();
    // The element is decoded into a temporary first, so a bad one leaves the stored request alone.
    Asn1Blob<> fresh;
    if (std::uint32_t rc = decode_der(fresh, der)) return rc;
    // The cast limits the assignment to the blob base, the part that holds the element.
    static_cast<Asn1Blob<>&>(*this) = fresh;
    return 0;
}

// --- validity period --------------------------------------------------------------

std::uint32_t ValidityPeriodPart::value_out(ISComAny** out) {
    TTime from{}, to{};
    if (std::uint32_t rc = asn1_utctime_get_value(m_from, &from)) return rc;
    if (std::uint32_t rc = asn1_utctime_get_value(m_to, &to)) return rc;
    // Start, then end, with no number in front; value_in reads them back in this order.
    return any_with_times(kAnyValidityPeriod, nullptr, {from, to}, out);
}

std::uint32_t ValidityPeriodPart::value_in(ISComAny* value) {
    if (std::uint32_t rc = any_expect(value, kAnyValidityPeriod)) return rc;
    TTime from{}, to{};
    // The inner call runs first and returns the stream for the outer one, so the start time is
    // read before the end time.
    stream_read_time(stream_read_time(*value, from), to);
    if (std::uint32_t rc = asn1_utctime_set_value(m_from, from)) return rc;
    return asn1_utctime_set_value(m_to, to);
}

// --- revocation request -------------------------------------------------------------

namespace {
struct ReasonName {
    std::uint32_t code;
    const char* name;
};
// Codes 0 and 7 have no row. reason_name shows them as "unspecified", a word that text_in
// therefore does not accept.
constexpr ReasonName kReasons[] = {
    {1, "keyCompromise"},  {2, "cACompromise"},   {3, "affiliationChanged"},  {4, "superseded"},
    {5, "cessationOfOperation"}, {6, "certificateHold"}, {8, "removeFromCRL"}, {9, "privilegeWithdrawn"},
    {10, "aACompromise"},
};
const char* reason_name(const Asn1Integer<-1, 10>& reason) {
    std::uint32_t code = 0;
    // An absent reason, one that can't be read as a number and one without a row all end in the
    // same fallback.
    if (reason.present() && reason.get_ulong(&code) == 0)
        for (const ReasonName& r : kReasons)
            if (r.code == code) return r.name;
    return "unspecified";
}
} // namespace

std::uint32_t RevocationRequestPart::text_out(char** out) {
    std::string t = reason_name(m_reason);
    if (m_date.present()) t += "," + asn1_utctime_get_text(m_date);
    return out_string(t, out);
}

std::uint32_t RevocationRequestPart::text_in(const char* text) {
    const std::string_view all = text;
    // In "keyCompromise,2024-01-01 12:00:00" the comma is at 13. Without a comma find gives npos,
    // and substr(0, npos) takes the whole text as the reason.
    const std::size_t comma = all.find(',');
    const std::string reason(all.substr(0, comma));
    const ReasonName* found = nullptr;
    for (const ReasonName& r : kReasons)
        if (strcasecmp(reason.c_str(), r.name) == 0) found = &r;
    if (!found) return VeskReportError(E_DATA_ERROR, "%s", "Bad reason given to revocationRequest");
    // Stays absent when no date is given, and the assignment at the end then clears a date set
    // earlier.
    Asn1UTCTime<> date;
    if (comma != std::string_view::npos) {
        const std::string when(all.substr(comma + 1));
        TTime t{};
        // The input date has a four-digit year, hyphens and colons, unlike the stored UTCTime
        // characters that text_out prints.
        if (std::sscanf(when.c_str(), "%04d-%02d-%02d %02d:%02d:%02d", &t.year, &t.month, &t.day, &t.hour, &t.minute,
                        &t.second) != 6)
            return VeskReportError(E_DATA_ERROR, "%s", "cert/x509cert/x509attr");
        if (std::uint32_t rc = asn1_utctime_set_value(date, t)) return rc;
    }
    // Both members are written after the whole text has been parsed, so a bad reason or date
    // changes neither.
    m_reason.set_ulong(found->code);
    m_date = date;
    return 0;
}

std::uint32_t RevocationRequestPart::value_out(ISComAny** out) {
    std::uint32_t code = 0;
    // An absent reason already leaves 0; a reason that can't be read is set back to 0 as well.
    if (m_reason.present() && m_reason.get_ulong(&code)) code = 0;
    // The layout is fixed at one number and one time, so a missing date is written as an all-zero
    // time, not left out.
    TTime when{};
    if (m_date.present())
        if (std::uint32_t rc = asn1_utctime_get_value(m_date, &when)) return rc;
    return any_with_times(kAnyRevocationRequest, &code, {when}, out);
}

// --- content type ----------------------------------------------------------------------

std::uint32_t ContentTypePart::text_out(char** out) { return out_string(to_string(), out); }

std::uint32_t ContentTypePart::text_in(const char* text) {
    // The OID is parsed into a temporary whose block is shared on success, so bad text keeps the
    // old type.
    Asn1ObjectIdentifier<> parsed;
    if (std::uint32_t rc = parsed.set_dotted(text)) return rc;
    share_block(parsed.value_block());
    return 0;
}

// --- message digest -----------------------------------------------------------------------

std::uint32_t MessageDigestPart::text_out(char** out) {
    std::string hex;
    if (std::uint32_t rc = hex_text(contents(), &hex)) return rc;
    return out_string(hex, out);
}

std::uint32_t MessageDigestPart::text_in(const char* text) {
    Buffer b;
    // The conversion comes before the member is touched, so text it refuses leaves the digest
    // unchanged.
    if (std::uint32_t rc = VeskBufferFromHex(text, b)) return rc;
    return set_contents(b.data, b.size);
}

// --- signing time ----------------------------------------------------------------------------

std::uint32_t SigningTimePart::get_time(TTime* t) const {
    // The selection numbers are the ASN.1 universal tags: 23 is UTCTime and 24 is GeneralizedTime.
    // With nothing selected there is no time to return, and callers pass the error on.
    switch (selection()) {
    case 23: return asn1_utctime_get_value(m_utcTime, t);
    case 24: return asn1_gtime_get_value(m_generalizedTime, t);
    default: return VeskReportError(E_DATA_ERROR, "%s", "Signing time not set");
    }
}

// Two-digit years cover 1950 to 2049 only; a later (or earlier) time in a
// UTCTime would read back a hundred years off.
std::uint32_t SigningTimePart::set_time(const TTime& t) {
    // 2049 still goes into a UTCTime; 2050 would be written as 50 and read back as 1950, so it
    // takes the other form.
    if (t.year >= 1950 && t.year < 2050) {
        // The time is converted in a temporary, and the choice is switched after that succeeds, so
        // a failure keeps the old signing time. The branch below works alike.
        Asn1UTCTime<> staged;
        if (std::uint32_t rc = asn1_utctime_set_value(staged, t)) return rc;
        m_utcTime.share_block(staged.value_block());
        (void)select(23);
        return 0;
    }
    Asn1GeneralizedTime<> staged;
    if (std::uint32_t rc = asn1_gtime_set_value(staged, t)) return rc;
    m_generalizedTime.share_block(staged.value_block());
    (void)select(24);
    return 0;
}

std::uint32_t SigningTimePart::text_out(char** out) {
    TTime t{};
    if (std::uint32_t rc = get_time(&t)) return rc;
    char text[64];
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return out_string(text, out);
}

std::uint32_t SigningTimePart::text_in(const char* text) {
    TTime t{};
    // The form stored depends on the parsed year, not on how the text was written, because
    // set_time makes the choice.
    if (std::uint32_t rc = VeskStringToTime(text, t)) return rc;
    return set_time(t);
}

std::uint32_t SigningTimePart::value_out(ISComAny** out) {
    TTime t{};
    if (std::uint32_t rc = get_time(&t)) return rc;
    // A single time with no number in front. Which of the two ASN.1 forms held it is not recorded;
    // value_in chooses again by the year.
    return any_with_times(kAnySigningTime, nullptr, {t}, out);
}

std::uint32_t SigningTimePart::value_in(ISComAny* value) {
    if (std::uint32_t rc = any_expect(value, kAnySigningTime)) return rc;
    TTime t{};
    stream_read_time(*value, t);
    return set_time(t);
}

// --- counter-signature -------------------------------------------------------------------------

std::uint32_t CounterSignaturePart::bytes_out(Buffer& out) { return encode_der(*this, out); }

std::uint32_t CounterSignaturePart::bytes_in(const Buffer& der, std::uint16_t subtype) {
    // Only untyped bytes are taken, and they must be the DER of the whole value, the same form
    // bytes_out writes.
    if (subtype != kSubtypeNone) return data_error();
    return der_in(der);
}

// Decodes straight into this object with no temporary, unlike the other parts here.
std::uint32_t CounterSignaturePart::der_in(const Buffer& der) { return decode_der(*this, der); }

} // namespace x509_detail

} // namespace vesk
