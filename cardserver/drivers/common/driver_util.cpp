// The pieces the APDU card family drivers share.
#include "cardserver/drivers/common/driver_util.h"

#include <algorithm>
#include <cstring>

#include "cardserver/pcsc/apdu_trace.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::drv {

std::uint32_t transmit(ICardReaderDevice* reader, std::uint32_t kind, const char* label,
                       std::span<const std::uint8_t> apdu, Buffer& response, bool masked, bool hide_data) {
    BufferView command(apdu);
    pcsc::TraceCommand(label, command.get(), masked);
    if (std::uint32_t rc = reader->command(kind, command.get(), response)) return rc;
    pcsc::TraceResult(label, response, hide_data);
    return 0;
}

std::uint32_t bare_error(std::uint32_t code) { return VeskReportError(code, "%s", ""); }

// The status words of the ISO families. 63 xx carries the tries left in its
// low six bits; 69 83 is a blocked PIN; 98 xx are the older PIN answers.
std::uint32_t check_status(const StatusRules& rules, const Buffer& r, int cmd, std::uint32_t pin_ref,
                          PinCounters& tries) {
    if (r.size < 2) return VeskReportError(E_CARD_ERROR, rules.short_answer, static_cast<int>(r.size));
    const std::uint8_t s1 = sw1(r), s2 = sw2(r);
    const char* family = rules.family;
    VESK_TRACE(TRC_DFLOW, "VESK: %s check_statusWords SW1 0x%x SW2 0x%x\n", family, s1, s2);
    int& pin = tries.pin[PinCounters::slot(pin_ref)];
    int& unblock = tries.unblock[PinCounters::slot(pin_ref)];
    const int ref = static_cast<int>(pin_ref);
    auto failed = [&](const char* why) {
        VESK_TRACE(TRC_ERROR, "VESK: %s command %d was executed and %s.\n", family, cmd, why);
        return bare_error(rules.refusal);
    };
    auto pin_count = [&](int count) {
        pin = count;
        VESK_TRACE(TRC_ERROR, "VESK: %s command %d was executed and number of attempts was %d for pincode %d.\n",
                   family, cmd, count, ref);
    };
    switch (s1) {
    case 0x90:
        if (s2 != 0x00) break;
        if (cmd == kCmdQueryPin && rules.query_ok_is_three) pin = 3;
        return 0;
    case 0x61:
    case 0x9F: return 0;
    case 0x64:
        VESK_TRACE(TRC_WARNING, "VESK: %s command %d has resulted in a warning and statusword was %d%d.\n", family,
                   cmd, 100, s2);
        return 0;
    case 0x63: {
        const int count = s2 & 0x3F;
        const bool pin_command = cmd == kCmdVerifyPin || cmd == kCmdChangePin || cmd == kCmdQueryPin;
        const bool unblock_command = cmd == kCmdUnblockPin || cmd == kCmdQueryUnblock;
        if (!pin_command && !unblock_command) break;
        VESK_TRACE(TRC_INFO, "VESK: %s command %d was executed and number of attempts was %d for pincode %d.\n",
                   family, cmd, count, ref);
        (pin_command ? pin : unblock) = count;
        if (cmd == kCmdVerifyPin || cmd == kCmdChangePin)
            return bare_error(pin_ref == kPinAuth   ? E_CARD_WRONG_AUTHPIN
                              : pin_ref == kPinSign ? E_CARD_WRONG_SIGNPIN
                                                    : E_CARD_WRONG_IK);
        if (cmd == kCmdUnblockPin) return bare_error(E_CARD_WRONG_PUK);
        return 0;
    }
    case 0x67:
        if (!rules.length_rule) break;
        if (s2 == 0x00 && cmd == kCmdQueryUnblock) {
            // The card does not tell: no count is made up for it.
            unblock = -1;
            VESK_TRACE(TRC_ERROR, "VESK: %s command %d: the card does not tell the tries left for PUK %d.\n", family,
                       cmd, ref);
            return VeskReportError(E_NOT_SUPPORTED, "The card does not tell the tries left of its unblocking code");
        }
        VESK_TRACE(TRC_ERROR, "VESK: %s command %d was executed and length was wrong.\n", family, cmd);
        return VeskReportError(E_CARD_ERROR, "Wrong length");
    case 0x69:
        if (s2 == 0x83) {
            pin_count(0);
            if (cmd == kCmdQueryPin) return 0;
            return VeskReportError(pin_ref == kPinAuth ? E_CARD_AUTHPIN_BLOCKED : E_CARD_SIGNPIN_BLOCKED,
                                   "PIN blocked");
        }
        if (s2 == 0x82) return failed("access condition was not satisfied");
        break;
    case 0x68: return failed("Secure messaging not supported");
    case 0x6A:
        if (s2 == 0x80) return failed("had incorrect parameters in data field");
        if (s2 == 0x82 || s2 == 0x83) {
            VESK_TRACE(TRC_ERROR, "VESK: %s command %d was executed and File/Record was not found.\n", family, cmd);
            return VeskReportError(kCardFileMissing, "The card has no such file or record");
        }
        if (s2 == 0x84 && !rules.p1p2_refused) return failed("dir/file was full");
        if ((s2 == 0x84 || s2 == 0x86) && rules.p1p2_refused) return failed("dir/file was full or not found");
        break;
    case 0x98:
        if (s2 == 0x40) {
            pin_count(0);
            return bare_error(rules.refusal);
        }
        if (s2 == 0x04) {
            pin_count(pin > 0 ? pin - 1 : 0);
            return bare_error(rules.refusal);
        }
        if (s2 == 0x02) return failed("pincode file was not enabled");
        break;
    case 0x92:
        if (s2 == 0x10) return failed("pincode file was ful");
        break;
    case 0x94:
        if (s2 == 0x04) return failed("desired data was not found");
        break;
    default: break;
    }
    return VeskReportError(E_CARD_ERROR, "Unknown response from card: SW1=%02x,SW2=%02x", s1, s2);
}

namespace {
constexpr std::size_t kFileChunk = 240;
} // namespace

std::uint32_t read_chunks(ICardReaderDevice* reader, const StatusChecker& check, std::size_t chunk,
                          const char* label, std::uint32_t offset, std::uint32_t length, Buffer& out) {
    if (std::uint64_t(offset) + length > 0x10000) return VeskReportError(E_INTERNAL, "Bad param offset");
    Bytes data;
    std::uint32_t rc = 0;
    while (data.size() < length) {
        const std::size_t want = std::min<std::size_t>(length - data.size(), chunk);
        const std::uint32_t at = offset + static_cast<std::uint32_t>(data.size());
        const std::uint8_t apdu[] = {0x00, 0xB0, static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at),
                                     static_cast<std::uint8_t>(want)};
        Buffer r;
        if ((rc = transmit(reader, 1, label, apdu, r)) || (rc = check(r, kCmdReadFile))) break;
        auto got = answer_data(r);
        if (got.empty()) {
            // Asking again would get the same answer for ever.
            rc = VeskReportError(E_CARD_ERROR, "The card returned no data for READ FILE at offset %u", at);
            break;
        }
        data.insert(data.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), want)));
    }
    // What was read stays in the output, also after a failure part-way.
    if (out.assign(data.data(), data.size())) return VeskReportError(E_NO_MEMORY, "read_cmd");
    return rc;
}

std::uint32_t write_chunks(ICardReaderDevice* reader, const StatusChecker& check, std::size_t chunk, std::uint8_t ins,
                           std::uint32_t kind, const char* label, const char* empty_text, std::uint32_t offset,
                           const Buffer& data) {
    if (data.size == 0) return VeskReportError(E_DATA_ERROR, "%s", empty_text);
    if (std::uint64_t(offset) + data.size > 0x10000) return VeskReportError(E_INTERNAL, "Bad param offset");
    for (std::uint64_t done = 0; done < data.size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size - done, chunk));
        const std::uint32_t at = offset + static_cast<std::uint32_t>(done);
        Bytes apdu{0x00, ins, static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at),
                   static_cast<std::uint8_t>(n)};
        apdu.insert(apdu.end(), data.data + done, data.data + done + n);
        Buffer r;
        if (std::uint32_t rc = transmit(reader, kind, label, apdu, r)) return rc;
        if (std::uint32_t rc = check(r, kCmdWriteFile)) return rc;
        done += n;
    }
    return 0;
}

std::uint32_t read_binary(ICardReaderDevice* reader, const StatusRules& rules, PinCounters& tries,
                          std::uint32_t offset, std::uint32_t length, Buffer& out) {
    return read_chunks(
        reader, [&](const Buffer& r, int cmd) { return check_status(rules, r, cmd, kPinAuth, tries); }, kFileChunk,
        "READ FILE", offset, length, out);
}

std::uint32_t write_binary(ICardReaderDevice* reader, const StatusRules& rules, PinCounters& tries,
                           std::uint32_t offset, const Buffer& data) {
    return write_chunks(
        reader, [&](const Buffer& r, int cmd) { return check_status(rules, r, cmd, kPinAuth, tries); }, kFileChunk,
        0xD6, 0, "WRITE FILE", "The data that should be writen on the card is invaild!\n", offset, data);
}

std::optional<std::span<const std::uint8_t>> find_ber_tlv(std::span<const std::uint8_t> data, std::uint32_t tag) {
    std::size_t pos = 0;
    while (data.size() - pos >= 2) {
        if (data[pos] == 0x00 || data[pos] == 0xFF) return std::nullopt;
        std::uint32_t t = data[pos++];
        if ((t & 0x1F) == 0x1F) {
            for (int more = 0; more < 3; ++more) {
                if (pos >= data.size()) return std::nullopt;
                const std::uint8_t b = data[pos++];
                t = t << 8 | b;
                if (!(b & 0x80)) break;
                if (more == 2) return std::nullopt;
            }
        }
        if (pos >= data.size()) return std::nullopt;
        std::size_t len = data[pos++];
        if (len > 0x80) {
            const std::size_t n = len & 0x7F;
            if (n > 4 || data.size() - pos < n) return std::nullopt;
            len = 0;
            for (std::size_t i = 0; i < n; ++i) len = len << 8 | data[pos++];
        } else if (len == 0x80) {
            return std::nullopt;
        }
        if (len > data.size() - pos) return std::nullopt;
        if (t == tag) return data.subspan(pos, len);
        pos += len;
    }
    return std::nullopt;
}

std::uint32_t append_pin_field(SecureBuffer& apdu, const Buffer& value, std::size_t width, const char* refusal) {
    if (value.size == 0 || value.size > width) return VeskReportError(E_INTERNAL, "%s", refusal);
    const std::size_t at = apdu.size();
    apdu.resize(at + width); // new bytes are zero: the padding
    std::memcpy(apdu.data() + at, value.data, static_cast<std::size_t>(value.size));
    return 0;
}

namespace {

void put_length(Bytes& out, std::size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
}

void put_integer(Bytes& out, std::span<const std::uint8_t> magnitude) {
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    magnitude = magnitude.subspan(skip);
    const bool pad = magnitude.empty() || (magnitude[0] & 0x80);
    out.push_back(0x02);
    put_length(out, magnitude.size() + (pad ? 1 : 0));
    if (pad) out.push_back(0x00);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
}

} // namespace

std::uint32_t rsa_public_key_der(std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> exponent,
                                 Buffer& out) {
    if (modulus.size() > 0x8000 || exponent.size() > 0x8000)
        return VeskReportError(E_DATA_ERROR, "Public key too long");
    Bytes body;
    put_integer(body, modulus);
    put_integer(body, exponent);
    Bytes der{0x30};
    put_length(der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    if (out.assign(der.data(), der.size())) return VeskReportError(E_NO_MEMORY, "get_public_key");
    return 0;
}

std::uint32_t rsa_modulus_bits(std::span<const std::uint8_t> der) noexcept {
    const auto body = find_ber_tlv(der, 0x30);
    if (!body) return 0;
    auto n = find_ber_tlv(*body, 0x02);
    if (!n) return 0;
    std::span<const std::uint8_t> m = *n;
    while (!m.empty() && m[0] == 0) m = m.subspan(1);
    if (m.empty() || m.size() > 0x1000) return 0;
    std::uint32_t bits = std::uint32_t(m.size() - 1) * 8;
    for (std::uint8_t top = m[0]; top; top >>= 1) ++bits;
    return bits;
}

std::uint32_t assign_without_leading_zeros(std::span<const std::uint8_t> data, Buffer& out) {
    std::size_t skip = 0;
    while (skip + 1 < data.size() && data[skip] == 0) ++skip;
    if (out.assign(data.data() + skip, data.size() - skip)) return VeskReportError(E_NO_MEMORY, "card answer");
    return 0;
}

std::uint32_t blocked_pin(std::uint32_t pin_ref) {
    return pin_ref == kPinAuth   ? VeskReportError(E_CARD_AUTHPIN_BLOCKED, "Auth PIN blocked")
           : pin_ref == kPinSign ? VeskReportError(E_CARD_SIGNPIN_BLOCKED, "Sign PIN blocked")
                                 : VeskReportError(E_CARD_MANKEY_BLOCKED, "IK blocked");
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) s += {d[b >> 4], d[b & 15]};
    return s;
}

std::uint32_t not_supported(const char* name, const char* family) {
    return VeskReportError(E_NOT_SUPPORTED, "The function %s is not supported by %s carddriver!\n", name, family);
}

std::uint32_t out_string(const char* text, char** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "Missing out parameter");
    *out = VeskStringDup(text);
    if (!*out) return VeskReportError(E_NO_MEMORY, "out of memory");
    return 0;
}

std::uint32_t out_hex(std::span<const std::uint8_t> bytes, char** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "Missing out parameter");
    BufferView view(bytes);
    if (VeskBufferToHex(view.get(), out)) return VeskReportError(E_NO_MEMORY, "out of memory");
    return 0;
}

} // namespace vesk::drv
