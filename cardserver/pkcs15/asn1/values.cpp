/*
 * Turns the raw value block of a decoded PKCS#15 component into a number, hex text, a flag word or
 * a byte copy; the templates in the header fetch the block and pass it on. A null block stands for
 * a missing value. Substitute values are traced but not returned as errors, so the error codes
 * here report only memory that ran out.
 */
#include "cardserver/pkcs15/asn1/values.h"

#include <cstdio>
#include <string>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::pkcs15 {

std::uint32_t integer_block_ulong(const std::uint8_t* block) {
    int state = 0;
    const std::uint32_t v = asn1_detail::integer_low_ulong(block, &state);
    if (state == 1) VESK_TRACE(TRC_ERROR, "VESK: Integer value not set\n");
    if (state == 2) VESK_TRACE(TRC_ERROR, "VESK: Integer value out of range for ULONG\n");
    return v;
}

std::uint32_t integer_block_hex(const std::uint8_t* block, char** text) {
    std::string out;
    if (!block) {
        VESK_TRACE(TRC_ERROR, "VESK: Integer value not set\n");
        out = "N/A";
    } else {
        const std::uint8_t* c = asn1_block_contents(block);
        const std::uint64_t n = asn1_block_contents_length(block);
        char pair[3];
        // Octets are kept as stored, a leading zero included: contents 00 9F give "009F".
        for (std::uint64_t i = 0; i < n; ++i) {
            std::snprintf(pair, sizeof pair, "%02X", c[i]);
            out += pair;
        }
    }
    *text = VeskStringDup(out.c_str());
    return *text ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

std::uint32_t bits_block_flags(const std::uint8_t* block) {
    const std::uint64_t n = block ? asn1_block_contents_length(block) : 0;
    std::uint32_t flags = 0;
    // n counts the unused-bit octet too, so contents 06 C0 have n = 2 and pass, while a null block
    // has n = 0 and stops before bits_get_ulong.
    if (n < 2 || n > 5 || asn1_detail::bits_get_ulong(block, &flags)) {
        VESK_TRACE(TRC_ERROR, "VESK: BIT STRING value to big for ULONG\n");
        return 0;
    }
    return flags;
}

std::uint32_t octets_block_copy(const std::uint8_t* block, Buffer* out) {
    const std::uint64_t n = block ? asn1_block_contents_length(block) : 0;
    // Missing and empty look alike to the caller: both return 0 with an empty buffer, so the size
    // has to be tested.
    if (n == 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Out of data decoding\n");
        out->clear();
        return 0;
    }
    if (out->assign(asn1_block_contents(block), n)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    return 0;
}

std::uint32_t path_bytes(const PKCS15PathEx<16>& path, Buffer* out) {
    auto c = path.m_path.contents();
    if (out->assign(c.data(), c.size())) return VeskReportError(E_NO_MEMORY, "Out of memory");
    return 0;
}

} // namespace vesk::pkcs15
