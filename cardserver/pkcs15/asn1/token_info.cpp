#include "cardserver/pkcs15/asn1/token_info.h"

#include <cstdio>

#include "cardserver/pkcs15/asn1/values.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {

namespace {

// The not-applicable result: there is no such value.
constexpr std::uint32_t kNotApplicable = 102;

template <class S>
std::uint32_t text_of(const S& s, char** out) {
    *out = VeskStringDup(s.get_string().c_str());
    return *out ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

} // namespace

CTokenInfo::CTokenInfo(const Buffer& path) : m_path(path) {}

std::uint32_t CTokenInfo::Decode(const Buffer& content) {
    m_content = content;
    if (content.size && m_content.size != content.size) return VeskReportError(E_NO_MEMORY, "Out of memory");
    m_serialReady = 0;
    m_serialText.clear();
    Asn1DerStream s(m_content);
    if (std::uint32_t rc = m_value.decode(s)) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to decode the Token information file\n");
        return rc;
    }
    return 0;
}

std::uint32_t CTokenInfo::Encode(Buffer* out) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = m_value.encode(s, &n, 0)) return rc;
    return s.to_buffer(out);
}

std::int32_t CTokenInfo::GetVersion() const { return static_cast<std::int32_t>(pkcs15::integer_ulong(m_value.m_version)); }

std::uint32_t CTokenInfo::GetManufacturerId(char** out) const { return text_of(m_value.m_manufacturerID, out); }

std::uint32_t CTokenInfo::GetLabel(char** out) const { return text_of(m_value.m_label, out); }

std::uint32_t CTokenInfo::GetLastUpdate(TTime* out) const {
    if (m_value.m_lastUpdate.selection() != static_cast<std::int32_t>(Asn1GeneralizedTime<24>::asn1_tag))
        return kNotApplicable;
    return m_value.m_lastUpdate.m_generalizedTime.get_time(out);
}

std::uint32_t CTokenInfo::SetLastUpdateNow() {
    if (m_value.m_lastUpdate.selection() != static_cast<std::int32_t>(Asn1GeneralizedTime<24>::asn1_tag)) return 0;
    TTime now{};
    if (std::uint32_t rc = VeskGetCurrentTime(now)) return rc;
    if (std::uint32_t rc = m_value.m_lastUpdate.m_generalizedTime.set_time(now)) return rc;
    m_lastUpdateChanged = 1;
    return 0;
}

std::uint32_t CTokenInfo::GetSerialNumber(char** out) {
    if (!m_serialReady) {
        m_serialText = Pkcs15SerialText(m_value.m_SerialNumber.contents());
        m_serialReady = 1;
    }
    *out = VeskStringDup(m_serialText.c_str());
    return *out ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

std::string Pkcs15SerialText(std::span<const std::uint8_t> serial) {
    std::string text;
    if (serial.empty()) return text;
    char part[8];
    const unsigned digits = (serial[0] >> 4) * 10u + (serial[0] & 0x0F);
    if (digits == 0) {
        for (std::uint8_t b : serial) {
            std::snprintf(part, sizeof part, "%02X", b);
            text += part;
        }
        return text;
    }
    unsigned left = digits;
    for (std::size_t i = 1; i < serial.size() && left > 0; ++i) {
        const unsigned hi = serial[i] >> 4, lo = serial[i] & 0x0F;
        if (left >= 2) {
            std::snprintf(part, sizeof part, "%u%u", hi, lo);
            left -= 2;
        } else {
            std::snprintf(part, sizeof part, "%u", hi);
            left = 0;
        }
        text += part;
    }
    return text;
}

} // namespace vesk
