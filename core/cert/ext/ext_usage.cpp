/*
 * Turns usage and constraint extensions into text and typed values and, where that is supported,
 * back again. The classes work on the ASN.1 object that value() returns: to_string and get_value
 * read it, from_string and set_value fill it. The two bit-string extensions share the name tables
 * and flags helpers at the top, which pass everything through one 32-bit flags word. Typed values
 * carry no field names, so a get_value and its set_value must agree on the order and width of the
 * fields. A nonzero return code is an error and is passed straight up.
 */
#include "core/cert/ext/ext_usage.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <span>

namespace vesk {

namespace {

// One row of a name table: a mask with a single bit set in the flags word, and the name that
// stands for it in text.
struct NamedBit {
    std::uint32_t word;
    const char* name;
};

// Row order is the order of the names in printed text. The first octet of the bit string is the
// low byte of the word, so decipherOnly, the ninth bit, is the top bit of the second octet: 0x80
// << 8 = 0x8000.
constexpr NamedBit kKeyUsageBits[] = {
    {0x80, "digitalSignature"}, {0x40, "nonRepudiation"}, {0x20, "keyEncipherment"},
    {0x10, "dataEncipherment"}, {0x08, "keyAgreement"},   {0x04, "keyCertSign"},
    {0x02, "cRLSign"},          {0x01, "encipherOnly"},   {0x8000, "decipherOnly"},
};

// Mask 0x08 has no row, so that bit is left out when printing and cannot be set from text.
constexpr NamedBit kNetscapeBits[] = {
    {0x80, "sslClient"}, {0x40, "sslServer"}, {0x20, "smime"},          {0x10, "objectSigning"},
    {0x04, "sslCa"},     {0x02, "smimeCa"},   {0x01, "objectSigningCa"},
};

// Joins the names of the set bits with commas. For key usage, 0xA0 gives
// "digitalSignature,keyEncipherment"; 0 gives an empty text, and bits without a row are dropped
// silently.
std::string names_of(std::uint32_t flags, std::span<const NamedBit> table) {
    std::string t;
    for (const NamedBit& b : table) {
        if (!(flags & b.word)) continue;
        if (!t.empty()) t += ',';
        t += b.name;
    }
    return t;
}

// The bit of a name (ASCII case ignored), or 0.
std::uint32_t bit_of(const std::string& piece, std::span<const NamedBit> table) {
    // The whole piece must match, not just a prefix. No row has the mask 0, so 0 can mean "not
    // found".
    for (const NamedBit& b : table)
        if (strcasecmp(piece.c_str(), b.name) == 0) return b.word;
    return 0;
}

// An absent bit string is handed out as the value 0 and not as an error, because flags_of folds
// both cases together.
std::uint32_t get_flags(const Asn1BitString<3>& bits, ISComAny** value) {
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyUlong, &a)) return rc;
    if (std::uint32_t rc = a->write_u32(flags_of(bits))) return rc;
    return any_hand_out(a, value);
}

// The type is checked before the read, and the bit string is touched only after both succeed, so a
// wrong value leaves the old flags in place.
std::uint32_t set_flags(Asn1BitString<3>& bits, ISComAny* value) {
    if (std::uint32_t rc = any_expect(value, kAnyUlong)) return rc;
    std::uint32_t flags = 0;
    if (value->read_u32(&flags)) return ext_bad_data();
    return bits.set_ulong(flags);
}

} // namespace

std::uint32_t flags_of(const Asn1BitString<3>& bits) {
    std::uint32_t flags = 0;
    // A failed get_ulong ends up as 0 too, so callers cannot tell it from a bit string with no
    // bits set.
    if (!bits.present() || bits.get_ulong(&flags)) return 0;
    return flags;
}

std::uint32_t BasicConstraints::decode(Asn1Stream& s) {
    if (std::uint32_t rc = Asn1Sequence<BasicConstraints>::decode(s)) return rc;
    // The base decode has filled the members by now. DER integers are two's complement, so the top
    // bit of the first content octet is the sign: FF is -1 and is refused, while 00 80 is 128 and
    // passes.
    auto c = m_pathLenConstraint.contents();
    if (m_pathLenConstraint.present() && !c.empty() && (c[0] & 0x80))
        return VeskReportError(E_DATA_ERROR, "%s", "Negative pathLenConstraint in BasicConstraints");
    return 0;
}

// --- key usage -------------------------------------------------------------

std::uint32_t CCertExtKeyUsage::to_string(char** out) {
    return x509_detail::out_string(names_of(flags_of(value()), kKeyUsageBits), out);
}

// Comma-separated names; pieces that name no bit are passed over.
std::uint32_t CCertExtKeyUsage::from_string(const char* text) {
    // Null counts as empty text. The flags are built from zero and replace the old ones:
    // "digitalSignature,foo" stores 0x80.
    std::string rest = text ? text : "", piece;
    std::uint32_t flags = 0;
    while (next_token(rest, ",", &piece)) flags |= bit_of(piece, kKeyUsageBits);
    return value().set_ulong(flags);
}

std::uint32_t CCertExtKeyUsage::get_value(ISComAny** v) { return get_flags(value(), v); }
std::uint32_t CCertExtKeyUsage::set_value(ISComAny* v) { return set_flags(value(), v); }

// --- Netscape certificate type ---------------------------------------------

std::uint32_t CCertExtNetscapeCertType::to_string(char** out) {
    return x509_detail::out_string(names_of(flags_of(value()), kNetscapeBits), out);
}

// Names separated by blanks, tabs or commas; an unknown name refuses the text.
std::uint32_t CCertExtNetscapeCertType::from_string(const char* text) {
    // Flags are collected in a local and stored after the loop, so an unknown name leaves the
    // extension as it was.
    std::string rest = text ? text : "", piece;
    std::uint32_t flags = 0;
    while (next_token(rest, " \t,", &piece)) {
        const std::uint32_t bit = bit_of(piece, kNetscapeBits);
        if (!bit) return ext_bad_data();
        flags |= bit;
    }
    return value().set_ulong(flags);
}

std::uint32_t CCertExtNetscapeCertType::get_value(ISComAny** v) { return get_flags(value(), v); }
std::uint32_t CCertExtNetscapeCertType::set_value(ISComAny* v) { return set_flags(value(), v); }

// --- subject key identifier -------------------------------------------------

std::uint32_t CCertExtSubjectKeyIdentifier::to_string(char** out) {
    Buffer b;
    if (std::uint32_t rc = value().get_buffer(&b)) return rc;
    char* hex = nullptr;
    // Any failure of the conversion is reported as lack of memory. The caller's pointer is set
    // only on success, and the caller then owns the string.
    if (VeskBufferToHex(b, &hex)) return x509_detail::no_memory();
    *out = hex;
    return 0;
}

std::uint32_t CCertExtSubjectKeyIdentifier::from_string(const char* text) {
    Buffer b;
    if (std::uint32_t rc = VeskBufferFromHex(text ? text : "", b)) return rc;
    return value().set_buffer(b);
}

std::uint32_t CCertExtSubjectKeyIdentifier::get_value(ISComAny** v) {
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyBytes, &a)) return rc;
    // Written as a 32-bit length and then the bytes, the layout that any_read_buffer_copy expects
    // in set_value.
    if (std::uint32_t rc = any_write_buffer(a.get(), value().contents())) return rc;
    return any_hand_out(a, v);
}

std::uint32_t CCertExtSubjectKeyIdentifier::set_value(ISComAny* v) {
    if (std::uint32_t rc = any_expect(v, kAnyBytes)) return rc;
    Buffer b;
    if (any_read_buffer_copy(v, &b)) return ext_bad_data();
    return value().set_buffer(b);
}

// --- private key usage period ----------------------------------------------

std::uint32_t CCertExtPrivateKeyUsagePeriod::to_string(char** out) {
    // The time is copied as the characters stored in the certificate; it is neither parsed nor
    // converted.
    auto chars = [](std::span<const std::uint8_t> c) { return std::string(c.begin(), c.end()); };
    std::string t;
    if (value().m_notBefore.present()) t = "NotBefore:" + chars(value().m_notBefore.contents());
    if (value().m_notAfter.present()) {
        // The comma appears only when both times are present.
        if (!t.empty()) t += ',';
        t += "NotAfter:" + chars(value().m_notAfter.contents());
    }
    return x509_detail::out_string(t, out);
}
// This extension can be printed but not built: text input and typed values in either direction
// give E_NOT_SUPPORTED.
std::uint32_t CCertExtPrivateKeyUsagePeriod::from_string(const char*) { return VeskReportError(E_NOT_SUPPORTED, "%s", ""); }
std::uint32_t CCertExtPrivateKeyUsagePeriod::get_value(ISComAny**) { return VeskReportError(E_NOT_SUPPORTED, "%s", ""); }
std::uint32_t CCertExtPrivateKeyUsagePeriod::set_value(ISComAny*) { return VeskReportError(E_NOT_SUPPORTED, "%s", ""); }

// --- basic constraints -------------------------------------------------------

std::uint32_t CCertExtBasicConstraints::to_string(char** out) {
    BasicConstraints& v = value();
    // cA defaults to FALSE, so an absent member prints as FALSE. Any nonzero raw octet counts as
    // TRUE.
    std::string t = std::string("cA = ") + (v.m_ca.present() && v.m_ca.raw() != 0 ? "TRUE" : "FALSE");
    if (v.m_pathLenConstraint.present()) {
        std::int64_t n = 0;
        if (std::uint32_t rc = v.m_pathLenConstraint.get_long(&n)) return rc;
        // from_string treats blanks and commas alike as separators, so the blank before the comma
        // does no harm when this text is read back.
        t += " , pathLenConstraint = " + std::to_string(n);
    }
    return x509_detail::out_string(t, out);
}

// "cA = TRUE|FALSE [, pathLenConstraint = n]", keywords in any case. Running
// out of tokens ends the parse; what was set before a bad token stays.
std::uint32_t CCertExtBasicConstraints::from_string(const char* text) {
    std::string rest = text ? text : "", token;
    BasicConstraints& v = value();
    // state counts tokens. "cA = TRUE , pathLenConstraint = 3" gives cA in state 1, TRUE in 2, the
    // second keyword in 3 and the number in 4. Text may stop after any of them; "cA" alone
    // succeeds and changes nothing.
    for (int state = 1; next_token(rest, state == 1 ? " \t=" : " \t=,", &token); ++state) {
        switch (state) {
        case 1:
            if (strcasecmp(token.c_str(), "CA") != 0) return ext_bad_data();
            break;
        case 2:
            if (strcasecmp(token.c_str(), "TRUE") == 0) v.m_ca.set_raw(1);
            else if (strcasecmp(token.c_str(), "FALSE") == 0) v.m_ca.set_raw(0);
            else return ext_bad_data();
            break;
        case 3:
            if (strcasecmp(token.c_str(), "pathLenConstraint") != 0) return ext_bad_data();
            break;
        case 4: {
            const int n = std::atoi(token.c_str());
            // -1 is accepted and leaves the path length member as it is; other negative numbers
            // are refused.
            if (n == -1) break;
            if (n < 0) return VeskReportError(E_DATA_ERROR, "%s", "Negative pathLenConstraint");
            v.m_pathLenConstraint.set_ulong(static_cast<std::uint32_t>(n));
            break;
        }
        default:
            // A fifth token lands here, so trailing words make the call fail even though the
            // earlier values are already stored.
            return ext_bad_data();
        }
    }
    return 0;
}

std::uint32_t CCertExtBasicConstraints::get_value(ISComAny** out) {
    BasicConstraints& v = value();
    std::uint32_t path = 0;
    // Presence travels as a field of its own, because a path length of 0 is a real limit and
    // differs from having none. The number is written even when absent, as 0, so the layout is
    // fixed: u8, u8, u32.
    const bool has_path = v.m_pathLenConstraint.present();
    if (has_path)
        if (std::uint32_t rc = v.m_pathLenConstraint.get_ulong(&path)) return rc;
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyBasicConstraints, &a)) return rc;
    if (std::uint32_t rc = a->write_u8(v.m_ca.present() && v.m_ca.raw() != 0 ? 1 : 0)) return rc;
    if (std::uint32_t rc = a->write_u8(has_path ? 1 : 0)) return rc;
    if (std::uint32_t rc = a->write_u32(path)) return rc;
    return any_hand_out(a, out);
}

std::uint32_t CCertExtBasicConstraints::set_value(ISComAny* in) {
    if (std::uint32_t rc = any_expect(in, kAnyBasicConstraints)) return rc;
    std::uint8_t ca = 0, has_path = 0;
    std::uint32_t path = 0;
    // All three fields are read before the extension is touched, so a value that is too short
    // changes nothing.
    if (in->read_u8(&ca) || in->read_u8(&has_path) || in->read_u32(&path)) return ext_bad_data();
    BasicConstraints& v = value();
    v.m_ca.set_raw(ca ? 1 : 0);
    // No path removes the member. 0xFFFFFFFF, which is -1 in 32 bits, leaves it as it was, as -1
    // does in from_string.
    if (!has_path) v.m_pathLenConstraint.set_absent();
    else if (path != 0xFFFFFFFFu) v.m_pathLenConstraint.set_ulong(path);
    return 0;
}

// --- policy constraints --------------------------------------------------------

std::uint32_t CCertExtPolicyConstraints::to_string(char** out) { return x509_detail::out_string("", out); }

std::uint32_t CCertExtPolicyConstraints::get_value(ISComAny** out) {
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyPolicyConstraints, &a)) return rc;
    // Writes a presence byte and a 32-bit number for one member. Absent gives 0, 0 and a present
    // zero gives 1, 0, so a reader must look at the byte first. requireExplicitPolicy comes before
    // inhibitPolicyMapping.
    auto write = [&](const auto& m) -> std::uint32_t {
        std::uint32_t n = 0;
        if (m.present())
            if (std::uint32_t rc = m.get_ulong(&n)) return rc;
        if (std::uint32_t rc = a->write_u8(m.present() ? 1 : 0)) return rc;
        return a->write_u32(n);
    };
    if (std::uint32_t rc = write(value().m_requireExplicitPolicy)) return rc;
    if (std::uint32_t rc = write(value().m_inhibitPolicyMapping)) return rc;
    return any_hand_out(a, out);
}

} // namespace vesk
