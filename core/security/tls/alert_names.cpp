/*
 * Turns the numeric description and level of a TLS alert into text through two independent,
 * stateless lookups, putting any number without a name into the returned text.
 */
#include "core/security/tls/alert_names.h"

namespace vesk {

std::string tls_alert_name(std::uint32_t description) {
    struct Name {
        std::uint32_t code;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {0, "close_notify"},          {10, "unexpected_message"},    {20, "bad_record_mac"},
        {21, "decryption_failed"},    {22, "record_overflow"},       {30, "decompression_failure"},
        {40, "handshake_failure"},    {41, "no_certificate"},        {42, "bad_certificate"},
        {43, "unsupported_certificate"}, {44, "certificate_revoked"}, {45, "certificate_expired"},
        {46, "certificate_unknown"},  {47, "illegal_parameter"},     {48, "unknown_ca"},
        {49, "access_denied"},        {50, "decode_error"},          {51, "decrypt_error"},
        {60, "export_restriction"},   {70, "protocol_version"},      {71, "insufficient_security"},
        {80, "internal_error"},       {90, "user_canceled"},         {100, "no_renegotiation"},
        {150, "hard_disconnect"},     {160, "version_outdated"},
    };
    // Codes are compared one by one, so the order of the rows does not matter and gaps in the
    // numbering need no entry: 40 gives "handshake_failure", while 120 matches no row and gives
    // "alert(120)".
    for (const Name& n : kNames)
        if (n.code == description) return n.name;
    return "alert(" + std::to_string(description) + ")";
}

// Only 1 and 2 have names; 0, for example, gives "level(0)".
std::string tls_alert_level_name(std::uint32_t level) {
    if (level == 1) return "alert_warning";
    if (level == 2) return "alert_fatal";
    return "level(" + std::to_string(level) + ")";
}

} // namespace vesk
