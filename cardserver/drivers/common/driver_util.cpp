// The pieces the APDU card family drivers share.
#include "cardserver/drivers/common/driver_util.h"

#include <cstring>

#include "cardserver/pcsc/apdu_trace.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"

namespace vesk::drv {

std::uint32_t transmit(ICardReaderDevice* reader, std::uint32_t kind, const char* label,
                       std::span<const std::uint8_t> apdu, Buffer& response, bool masked, bool hide_data) {
    BufferView command(apdu);
    pcsc::TraceCommand(label, command.get(), masked);
    if (std::uint32_t rc = reader->command(kind, command.get(), response)) return rc;
    pcsc::TraceResult(label, response, hide_data);
    return 0;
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

std::uint32_t assign_without_leading_zeros(std::span<const std::uint8_t> data, Buffer& out) {
    std::size_t skip = 0;
    while (skip + 1 < data.size() && data[skip] == 0) ++skip;
    if (out.assign(data.data() + skip, data.size() - skip)) return VeskReportError(E_NO_MEMORY, "card answer");
    return 0;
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
