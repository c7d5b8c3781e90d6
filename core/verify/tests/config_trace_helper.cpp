// Reads every single-value verification setting once through the library and
// prints "name=value" per line; the library's trace goes to stderr.
#include <cstdio>

#include "core/runtime/base/strings.h"
#include "core/verify/config.h"

// Calls each getter through a table of member pointers and prints a line even when the call fails,
// so the reader of the output finds one line for each setting. The exit code is 2 when there is no
// accessor, 1 when at least one getter failed and 0 otherwise.
int main() {
    vesk::ICertConfig* config = nullptr;
    if (VeskGetCertConfig(nullptr, &config)) return 2;
    using Number = std::uint32_t (vesk::ICertConfig::*)(std::int32_t*);
    using Text = std::uint32_t (vesk::ICertConfig::*)(char**);
    const struct {
        const char* name;
        Number get;
    } numbers[] = {
        {"SkipRevocationCheckTrusted", &vesk::ICertConfig::get_skip_revocation_check_trusted},
        {"UseDeltaCRLs", &vesk::ICertConfig::get_use_delta_crls},
        {"UseCDP", &vesk::ICertConfig::get_use_cdp},
        {"MaxCRLEntryAge", &vesk::ICertConfig::get_max_crl_entry_age},
        {"MaxDeltaCRLEntryAge", &vesk::ICertConfig::get_max_delta_crl_entry_age},
        {"SignOCSPRequests", &vesk::ICertConfig::get_sign_ocsp_requests},
        {"UseAIA", &vesk::ICertConfig::get_use_aia},
        {"UseServiceLocator", &vesk::ICertConfig::get_use_service_locator},
        {"CheckOCSPCertificates", &vesk::ICertConfig::get_check_ocsp_certificates},
        {"RequireOCSPSigningPurpose", &vesk::ICertConfig::get_require_ocsp_signing_purpose},
        {"MaxOCSPEntryAge", &vesk::ICertConfig::get_max_ocsp_entry_age},
    };
    const struct {
        const char* name;
        Text get;
    } texts[] = {
        {"PreferredOCSPServer", &vesk::ICertConfig::get_preferred_ocsp_server},
        {"BackupOCSPServer", &vesk::ICertConfig::get_backup_ocsp_server},
    };
    int failures = 0;
    for (const auto& n : numbers) {
        // Shows up in the output if a getter writes nothing, and cannot be mistaken for a default
        // such as 0, 1 or -1.
        std::int32_t v = 12345;
        failures += (config->*n.get)(&v) != 0;
        std::printf("%s=%d\n", n.name, v);
    }
    for (const auto& t : texts) {
        vesk::LibString v;
        failures += (config->*t.get)(v.put()) != 0;
        // The quotes keep an empty text visible as "", and an unset pointer prints as "(null)"
        // instead of reaching printf.
        std::printf("%s=\"%s\"\n", t.name, v ? v.get() : "(null)");
    }
    // config is a plain pointer, so its reference has to be released by hand.
    config->release();
    return failures ? 1 : 0;
}
