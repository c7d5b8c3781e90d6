#pragma once
// Reading the certificate, CRL and certificate-pair values out of a DSML
// reply, without loading them.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// What a value is loaded as.
enum class UrlValueKind { none = 0, certificate = 1, crl = 2, pair = 3 };

struct DsmlValues {
    std::vector<std::pair<UrlValueKind, std::vector<std::uint8_t>>> values; // in document order
    bool xml_error = false;
};

// The Base64 text of each value element inside an attribute of those kinds,
// gathered whole and decoded. Loads no external entity; a document over the
// HTTP body cap is not read. Values decoded before an XML error are kept.
void parse_dsml(std::span<const std::uint8_t> reply, DsmlValues& out);

// Equal without regard to ASCII case (attribute names, schemes).
bool iequals(std::string_view a, std::string_view b);

// Strict Base64 (RFC 4648 alphabet, "=" padding; CR and LF skipped).
// False for other characters, a misplaced "=", a final group of three, or
// no bytes at all.
bool decode_value_base64(std::string_view text, std::vector<std::uint8_t>& out);

} // namespace vesk
