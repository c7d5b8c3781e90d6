/*
 * Moves the values of CRL extensions and the OCSP nonce between three forms: encoded contents, a
 * typed ISComAny value and text. Each get_value here fills a fresh typed value under its own
 * identifier and hands it out only when complete; each set_value checks the identifier and reads
 * everything before it changes what is stored. The reason code and the CRL numbers rest on an
 * ASN.1 integer, with integer_decimal and decimal_integer handling numbers beyond machine width,
 * while the nonce has its own decode and encode.
 */
#include "core/cert/ext/ext_crl.h"

#include <cstdlib>

#include "core/runtime/os/trace.h"

namespace vesk {

namespace {

// Indexed by the reason code. Code 7 has no reason of its own; its filler entry keeps 8 to 10 at
// their places.
constexpr const char* kReasonNames[] = {"unspecified",          "keyCompromise",   "cACompromise",
                                        "affiliationChanged",   "superseded",      "cessationOfOperation",
                                        "certificateHold",      "unspecified",     "removeFromCRL",
                                        "privilegeWithdrawn",   "aACompromise"};

// any_hand_out releases whatever *out already points to, so callers must pass in null or a live
// reference. On failure *out stays as it was.
std::uint32_t write_u32_value(const IID& type, std::uint32_t v, ISComAny** out) {
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(type, &a)) return rc;
    if (std::uint32_t rc = a->write_u32(v)) return rc;
    return any_hand_out(a, out);
}

// The 32-bit reading of a CRL number; a longer number does not fit the value.
std::uint32_t number_u32(const CRLNumber& n, std::uint32_t* v) {
    if (n.get_ulong(v)) return VeskReportError(E_DATA_ERROR, "%s", "CRL number does not fit 32 bits");
    return 0;
}

} // namespace

// Long division by ten over the magnitude, one digit per pass from the last to the first. For 01
// 00 the passes leave 25 remainder 6, 2 remainder 5 and 0 remainder 2, which gives 256.
std::string integer_decimal(std::span<const std::uint8_t> contents) {
    if (contents.empty()) return "0";
    std::vector<std::uint8_t> mag(contents.begin(), contents.end());
    const bool negative = mag[0] & 0x80;
    if (negative) {  // two's complement negation
        for (auto& b : mag) b = static_cast<std::uint8_t>(~b);
        // Adds one with carry: a byte that wraps to 0 passes it on. FF 00 inverts to 00 FF and
        // becomes 01 00, so the text is -256.
        for (std::size_t i = mag.size(); i-- > 0;)
            if (++mag[i] != 0) break;
    }
    std::string digits;
    std::size_t start = 0;
    while (start < mag.size()) {
        std::uint32_t rem = 0;
        for (std::size_t i = start; i < mag.size(); ++i) {
            // rem is at most 9, so cur is at most 2559 and its tenth fits a byte.
            const std::uint32_t cur = (rem << 8) | mag[i];
            mag[i] = static_cast<std::uint8_t>(cur / 10);
            rem = cur % 10;
        }
        digits.insert(digits.begin(), static_cast<char>('0' + rem));
        while (start < mag.size() && mag[start] == 0) ++start;
    }
    return negative ? "-" + digits : digits;
}

// Each digit multiplies the number so far by ten and is added in. For 256 the bytes go from 02 to
// 19 to 01 00 in hex; the carry left after the last step becomes a new leading byte.
bool decimal_integer(const std::string& digits, std::vector<std::uint8_t>* contents) {
    if (digits.empty() || digits.size() > 64 || !is_all_digits(digits.c_str())) return false;
    std::vector<std::uint8_t> v{0};
    for (char c : digits) {
        std::uint32_t carry = static_cast<std::uint32_t>(c - '0');
        for (std::size_t i = v.size(); i-- > 0;) {
            const std::uint32_t cur = v[i] * 10u + carry;
            v[i] = static_cast<std::uint8_t>(cur);
            carry = cur >> 8;
        }
        while (carry) {
            v.insert(v.begin(), static_cast<std::uint8_t>(carry));
            carry >>= 8;
        }
    }
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
    // The top bit is the sign: 128 gives 80, which would read as -128, so it becomes 00 80.
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    *contents = std::move(v);
    return true;
}

// --- OCSP nonce value ------------------------------------------------------------

// The octets of the extension value: all that the stream holds.
std::uint32_t OcspExtNonce::decode(Asn1Stream& s) {
    const std::uint64_t n = s.remaining();
    if (n == 0) {
        VESK_TRACE(TRC_ERROR, "%s", "VESK: Out of data decoding\n");
        nonce_.clear();
        return 0;
    }
    const std::uint8_t* p = s.data();
    // 04 02 AB CD is taken as an OCTET STRING, since 02 is the total of 4 less 2, and the nonce is
    // AB CD. 04 01 AB has only three bytes and is kept whole.
    wrapped_ = n > 3 && p[0] == 0x04 && p[1] == n - 2;
    const std::uint64_t skip = wrapped_ ? 2 : 0;
    if (nonce_.assign(p + skip, n - skip)) return x509_detail::no_memory();
    return s.skip(n);
}

std::uint32_t OcspExtNonce::encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t) {
    *length = 0;
    if (!nonce_.size) return 0;
    // The stream is filled back to front: contents, then length, then tag. A wrapped nonce of two
    // bytes counts 2 + 1 + 1 = 4.
    if (std::uint32_t rc = s.write_bytes(nonce_.data, nonce_.size)) return rc;
    *length = nonce_.size;
    if (!wrapped_) return 0;
    std::uint64_t n = 0;
    if (std::uint32_t rc = s.write_length(nonce_.size, &n)) return rc;
    *length += n;
    if (std::uint32_t rc = s.write_tag(4, false, &n)) return rc;
    *length += n;
    return 0;
}

// --- reason code -------------------------------------------------------------

std::uint32_t CCertExtReasonCode::to_string(char** out) {
    std::uint32_t v = 0;
    // A code that cannot be read prints like 0, and the test on v below keeps the table lookup in
    // range.
    if (value().get_ulong(&v)) v = 0;
    return x509_detail::out_string(v <= 10 ? kReasonNames[v] : "unspecified", out);
}
std::uint32_t CCertExtReasonCode::from_string(const char*) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", "CCertExtReasonCode::parse not supported");
}
std::uint32_t CCertExtReasonCode::get_value(ISComAny** out) {
    std::uint32_t v = 0;
    if (std::uint32_t rc = value().get_ulong(&v)) return rc;
    return write_u32_value(kAnyReasonCode, v, out);
}
std::uint32_t CCertExtReasonCode::set_value(ISComAny* in) {
    if (std::uint32_t rc = any_expect(in, kAnyReasonCode)) return rc;
    std::uint32_t v = 0;
    if (in->read_u32(&v)) return ext_bad_data();
    value().set_ulong(v);
    return 0;
}

// --- CRL number ------------------------------------------------------------------

std::uint32_t CCertExtCRLNumber::to_string(char** out) {
    if (!value().present()) return x509_detail::out_string("-1", out);
    return x509_detail::out_string(integer_decimal(value().contents()), out);
}

// A number of any length in decimal; other text as atoi reads it.
std::uint32_t CCertExtCRLNumber::from_string(const char* text) {
    std::vector<std::uint8_t> c;
    if (decimal_integer(text ? text : "", &c)) return value().set_contents(c.data(), c.size());
    value().set_ulong(static_cast<std::uint32_t>(std::atoi(text ? text : "")));
    return 0;
}

std::uint32_t CCertExtCRLNumber::get_value(ISComAny** out) {
    std::uint32_t v = 0;
    if (std::uint32_t rc = number_u32(value(), &v)) return rc;
    return write_u32_value(kAnyUlong, v, out);
}

std::uint32_t CCertExtCRLNumber::set_value(ISComAny* in) {
    if (std::uint32_t rc = any_expect(in, kAnyUlong)) return rc;
    std::uint32_t v = 0;
    if (in->read_u32(&v)) return ext_bad_data();
    value().set_ulong(v);
    return 0;
}

std::uint32_t CCertExtDeltaCRLIndicator::get_value(ISComAny** out) {
    std::uint32_t v = 0;
    if (std::uint32_t rc = number_u32(value(), &v)) return rc;
    return write_u32_value(kAnyDeltaCrl, v, out);
}

// --- OCSP nonce ------------------------------------------------------------------

std::uint32_t COcspExtNonce::to_string(char** out) {
    char* hex = nullptr;
    if (VeskBufferToHex(value().nonce(), &hex)) return x509_detail::no_memory();
    return x509_detail::out_string("ocsp-nonce " + take_string(hex), out);
}
std::uint32_t COcspExtNonce::from_string(const char*) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", "Can't parse ocsp nonce");
}
std::uint32_t COcspExtNonce::get_value(ISComAny** out) {
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyNonce, &a)) return rc;
    // The flag goes before the bytes, the order in which set_value reads them back.
    if (std::uint32_t rc = a->write_u8(value().wrapped() ? 1 : 0)) return rc;
    const Buffer& n = value().nonce();
    if (std::uint32_t rc = any_write_buffer(a.get(), {n.data, static_cast<std::size_t>(n.size)})) return rc;
    return any_hand_out(a, out);
}
std::uint32_t COcspExtNonce::set_value(ISComAny* in) {
    std::uint32_t is = 0;
    if (in && in->is_type(kAnyNonce, &is) == 0 && is) {
        std::uint8_t wrapped = 0;
        Buffer n;
        if (in->read_u8(&wrapped) || any_read_buffer_copy(in, &n)) return ext_bad_data();
        return value().set(wrapped != 0, n);
    }
    // Plain bytes carry no wrapped flag and are stored as wrapped, so encode puts them into an
    // OCTET STRING.
    if (std::uint32_t rc = any_expect(in, kAnyBytes)) return rc;
    Buffer n;
    if (any_read_buffer_copy(in, &n)) return ext_bad_data();
    return value().set(true, n);
}

} // namespace vesk
