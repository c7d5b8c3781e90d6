// The plain (unprotected) commands of the worker cards, chunked binary files
// and the TLV search.
#include <algorithm>
#include <cstring>

#include "agent/clearcrd/clearcrd_internal.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"

namespace vesk::clearcrd {
namespace {

// READ and UPDATE BINARY move at most this much per command.
constexpr std::uint32_t kChunk = 240;

void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

} // namespace

std::uint32_t do_select(std::uint16_t fid) {
    std::uint8_t cmd[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0, 0};
    put16(cmd + 5, fid);
    std::uint8_t answer[256];
    std::size_t n = sizeof answer;
    if (transmit("do_select", cmd, sizeof cmd, answer, n)) return kTransmitFailed;
    if (status_word(answer, n) != 0x9000)
        console("Warnings select didn't return 90 00, %s\n", hex_text(answer, n).c_str());
    return 0;
}

std::uint32_t SelectAid(const std::uint8_t* aid, std::uint8_t length) {
    std::uint8_t cmd[5 + 255] = {0x00, 0xA4, 0x04, 0x00, length};
    std::memcpy(cmd + 5, aid, length);
    std::uint8_t answer[1024];
    std::size_t n = sizeof answer;
    return transmit("SelectAid", cmd, 5u + length, answer, n, true);
}

std::uint32_t do_verify_pin(std::uint8_t reference, std::span<const std::uint8_t> pin) {
    if (pin.size() > 255) return 1;
    // The command carries the PIN: it lives in a wiped buffer only.
    SecureBuffer cmd(5 + pin.size());
    const std::uint8_t head[] = {0x00, 0x20, 0x00, reference, static_cast<std::uint8_t>(pin.size())};
    std::memcpy(cmd.data(), head, sizeof head);
    if (!pin.empty()) std::memcpy(cmd.data() + 5, pin.data(), pin.size());
    std::uint8_t answer[256];
    std::size_t n = sizeof answer;
    if (transmit("do_verify_pin", cmd.data(), cmd.size(), answer, n)) return 1;
    return answer[n - 2] == 0x90 ? 0 : 1;
}

std::uint32_t do_get_keylen(std::uint32_t& bits) {
    const std::uint8_t cmd[] = {0x00, 0xCA, 0x01, 0x00, 0x06};
    std::uint8_t answer[8];
    std::size_t n = sizeof answer;
    if (transmit("do_get_keylen", cmd, sizeof cmd, answer, n)) return 1;
    if (answer[n - 2] != 0x90 || n < 6) return 1;
    bits = std::uint32_t(answer[2]) << 8 | answer[3];
    return 0;
}

std::uint32_t do_delete() {
    const std::uint8_t cmd[] = {0x00, 0x0E, 0x00, 0x00, 0x00};
    std::uint8_t answer[2];
    std::size_t n = sizeof answer;
    if (transmit("do_delete", cmd, sizeof cmd, answer, n)) return kTransmitFailed;
    const std::uint16_t sw = status_word(answer, n);
    if (sw == 0x9000) return 0;
    VESK_TRACE(TRC_ERROR, "clearcrd::do_delete -> card answered %04X\n", sw);
    return sw;
}

std::uint32_t DeleteKey(std::uint8_t reference) {
    const std::uint8_t cmd[] = {0x00, 0xED, 0x00, 0x00, 0x05, 0xB6, 0x03, 0x84, 0x01, reference};
    std::uint8_t answer[2];
    std::size_t n = sizeof answer;
    return transmit("DeleteKey", cmd, sizeof cmd, answer, n);
}

std::uint32_t ReadResult(Buffer& buffer, std::uint8_t le, std::uint64_t limit) {
    std::uint64_t offset = buffer.size;
    for (;;) {
        const std::uint32_t want = le ? le : 256;
        if (buffer.resize(offset + want)) return VeskReportError(E_NO_MEMORY, "Out of memory");
        const std::uint8_t cmd[] = {0x00, 0xC0, 0x00, 0x00, le};
        std::uint8_t answer[258];
        std::size_t n = sizeof answer;
        if (transmit("ReadResult", cmd, sizeof cmd, answer, n, true)) return kTransmitFailed;
        // The card may hand out more than it was asked for: only what fits is kept.
        const std::size_t copied = std::min<std::size_t>(n - 2, want);
        if (offset + copied > limit)
            return VeskReportError(E_DATA_ERROR, "The card's answer is longer than %llu bytes",
                                   static_cast<unsigned long long>(limit));
        std::memcpy(buffer.data + offset, answer, copied);
        if (answer[n - 2] != 0x61) return 0;
        offset += copied;
        le = answer[n - 1];
    }
}

std::uint32_t ReadCardFile(Buffer& out, std::uint32_t length) {
    if (out.resize(length)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    for (std::uint32_t offset = 0; offset < length;) {
        const std::uint32_t chunk = std::min(length - offset, kChunk);
        std::uint8_t cmd[] = {0x00, 0xB0, 0, 0, static_cast<std::uint8_t>(chunk)};
        put16(cmd + 2, offset);
        std::uint8_t answer[kChunk + 2];
        std::size_t n = chunk + 2;
        if (transmit("ReadCardFile", cmd, sizeof cmd, answer, n)) return kTransmitFailed;
        std::memcpy(out.data + offset, answer, std::min<std::size_t>(n - 2, chunk));
        offset += chunk;
    }
    return 0;
}

std::uint32_t do_write(std::uint32_t offset, const Buffer& data) {
    for (std::uint64_t done = 0; done < data.size;) {
        const std::uint32_t chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(data.size - done, kChunk));
        std::uint8_t cmd[5 + kChunk] = {0x00, 0xD6, 0, 0, static_cast<std::uint8_t>(chunk)};
        put16(cmd + 2, offset);
        std::memcpy(cmd + 5, data.data + done, chunk);
        std::uint8_t answer[2];
        std::size_t n = sizeof answer;
        if (transmit("do_write", cmd, 5u + chunk, answer, n)) return kTransmitFailed;
        // A chunk the card did not take ends the writing: the file is what
        // the card says it is, not what the next chunks would suggest.
        const std::uint16_t sw = status_word(answer, n);
        if (sw != 0x9000) {
            console("UPDATE BINARY at offset %u failed: %04X\n", offset, sw);
            VESK_TRACE(TRC_ERROR, "clearcrd::do_write -> UPDATE BINARY at offset %u answered %04X\n", offset, sw);
            return sw;
        }
        offset += chunk;
        done += chunk;
    }
    return 0;
}

std::uint32_t WriteCardFile(std::uint16_t fid, const Buffer& data) {
    if (std::uint32_t rc = do_select(fid)) return rc;
    return do_write(0, data);
}

std::uint32_t ClearCardFile(std::uint16_t fid, std::uint32_t length, std::uint8_t fill) {
    Buffer bytes;
    if (bytes.resize(length)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    if (length) std::memset(bytes.data, fill, length);
    if (std::uint32_t rc = do_select(fid)) return rc;
    return do_write(0, bytes);
}

// The key length answer gives the modulus size; the modulus answer carries
// two length bytes before the modulus. What the first answer does not hold
// (61 xx) is fetched and appended right after what it held, so that the
// buffer is exactly 00 and the modulus.
std::uint32_t do_get_public_mod(Buffer& out, std::uint16_t fid) {
    if (std::uint32_t rc = do_select(fid)) return rc;
    const std::uint8_t keylen[] = {0x00, 0xCA, 0x01, 0x00, 0x06};
    std::uint8_t info[8];
    std::size_t n = sizeof info;
    if (transmit("do_get_public_mod 2", keylen, sizeof keylen, info, n)) return 1;
    if (n != 8 || status_word(info, n) != 0x9000)
        return VeskReportError(E_CARD_ERROR, "The key length of %04X could not be read (%s)", fid,
                               hex_text(info, n).c_str());
    const std::uint32_t bytes = (std::uint32_t(info[2]) << 8 | info[3]) / 8;
    if (bytes == 0) return VeskReportError(E_CARD_ERROR, "The key file %04X holds no key", fid);
    const std::uint8_t modulus[] = {0x00, 0xCA, 0x01, 0x01, static_cast<std::uint8_t>(bytes <= 255 ? bytes : 0)};
    Buffer answer;
    if (answer.resize(bytes + 2)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    n = answer.size;
    if (transmit("do_get_public_mod 3", modulus, sizeof modulus, answer.data, n)) return 1;
    const std::uint8_t sw1 = answer.data[n - 2], sw2 = answer.data[n - 1];
    if (n < 4 || (sw1 != 0x90 && sw1 != 0x61))
        return VeskReportError(E_CARD_ERROR, "The modulus of %04X could not be read (%02X%02X)", fid, sw1, sw2);
    const std::size_t copied = n - 4;
    if (out.resize(1 + copied)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    out.data[0] = 0x00;
    std::memcpy(out.data + 1, answer.data + 2, copied);
    if (sw1 == 0x61) return ReadResult(out, sw2);
    return 0;
}

std::uint32_t do_get_key_generation() {
    const std::uint8_t cmd[] = {0x00, 0xCB, 0x00, 0xFF, 0x08, 0xB6, 0x03, 0x83, 0x01, 0x01, 0xDF, 0x3B, 0x00};
    std::uint8_t answer[8];
    std::size_t n = sizeof answer;
    if (transmit("do_get_key_generation", cmd, sizeof cmd, answer, n)) return kTransmitFailed;
    if (answer[0] != 0x61 || n < 2) return 0;
    Buffer scratch;
    return ReadResult(scratch, answer[n - 1]);
}

namespace {

// One element at `at`: its tag, where its value starts and how long it is.
// The value is inside the list when this gives 0.
std::uint32_t next_element(const Buffer& list, std::uint64_t at, bool long_tags, std::uint32_t& tag,
                           std::uint64_t& value_at, std::uint64_t& length) {
    std::uint64_t p = at;
    tag = list.data[p++];
    if (long_tags && tag == 0x7F) {
        if (p >= list.size) return VeskReportError(E_DATA_ERROR, "Out of data decoding long tag");
        tag = 0x7F00 | list.data[p++];
    }
    if (p >= list.size) return VeskReportError(E_DATA_ERROR, "Out of data decoding TLV length");
    const std::uint8_t first = list.data[p++];
    if (first < 0x80) {
        length = first;
    } else if (first == 0x81 || first == 0x82) {
        const std::uint64_t count = first - 0x80;
        if (list.size - p < count) return VeskReportError(E_DATA_ERROR, "Out of data decoding TLV length");
        length = 0;
        for (std::uint64_t i = 0; i < count; ++i) length = length << 8 | list.data[p++];
    } else {
        return VeskReportError(E_DATA_ERROR, "Bad TLV length");
    }
    if (length > list.size - p) return VeskReportError(E_DATA_ERROR, "Out of data decoding TLV value");
    value_at = p;
    return 0;
}

} // namespace

std::uint32_t find_tlv(const Buffer& list, std::uint32_t tag, Buffer& value) {
    value.clear();
    for (std::uint64_t at = 0; at < list.size;) {
        std::uint32_t t = 0;
        std::uint64_t value_at = 0, length = 0;
        if (std::uint32_t rc = next_element(list, at, true, t, value_at, length)) return rc;
        if (t == tag) {
            if (value.assign(list.data + value_at, length)) return VeskReportError(E_NO_MEMORY, "Out of memory");
            return 0;
        }
        at = value_at + length;
    }
    return 0;
}

std::uint32_t find_tlv_offset(const Buffer& list, std::uint8_t tag, std::uint32_t& offset) {
    for (std::uint64_t at = 0; at < list.size;) {
        std::uint32_t t = 0;
        std::uint64_t value_at = 0, length = 0;
        if (std::uint32_t rc = next_element(list, at, false, t, value_at, length)) return rc;
        if (t == tag) {
            offset = static_cast<std::uint32_t>(at);
            return 0;
        }
        at = value_at + length;
    }
    return VeskReportError(E_DATA_ERROR, "Can't find TLV tag");
}

} // namespace vesk::clearcrd
