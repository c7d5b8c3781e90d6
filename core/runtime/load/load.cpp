// The load-time set-up of the core library, in its fixed order, and the
// teardown that stops sCom's threads before the library's code can go.
#include "core/runtime/load/load.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/card/providers/group_role_provider.h"
#include "core/card/session/session.h"
#include "core/cert/ext/ext_base.h"
#include "core/cert/x509cert/attr_value.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/content_registry.h"
#include "core/messages/enveloped/enveloped_content.h"
#include "core/messages/signed/signed_content.h"
#include "core/runtime/load/descriptors_internal.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/scom/context.h"
#include "core/security/logon/logon.h"
#include "core/security/logon/logon2.h"
#include "core/security/mechanism_registry.h"
#include "core/store/directory/directory.h"

namespace vesk {
namespace {

constexpr std::uint8_t kSoftReaderAtr[] = {0x01, 0x02, 0x03, 0x04, 0x05};

// Runs at exit, or when the library is unloaded, before the static objects
// constructed during the load (it is registered last): a listen thread
// still running must not outlive the code and the tables it uses.
void unload_library() {
    if (scom_context()) (void)sComShutdown();
}

void run_load() {
    // 1. The card and algorithm descriptors; the first one makes the sCom
    //    context, which also holds the root IBase descriptor (step 3).
    load_detail::register_card_and_algorithm_descriptors();
    // 2.-4. The locks and maps of the card manager, the credentials and the
    //    other subsystems are made on first use; the soft reader's bytes are
    //    a constant.
    // 5. The 31 extensions, in their fixed order.
    register_builtin_extensions();
    // 6. The 37 attributes.
    register_builtin_attributes();
    // 7. The certificate travels by value; the directory code's key; the
    //    credential and session descriptors, with the maker of the group
    //    and role provider.
    (void)VeskRegisterCertificateMarshal();
    (void)create_local_directory_key();
    register_directory_descriptors();
    load_detail::register_credential_descriptors();
    register_qo_credential_provider();
    register_session_credential_source();
    register_logon2_provider();
    register_legacy_logon_provider();
    // 8. The five mechanisms.
    register_builtin_mechanisms();
    // 10. The algorithm maps start empty for the plug-ins; the four content
    //     types.
    register_builtin_contents();
    register_signed_contents();
    register_enveloped_contents();
    // 11. The logon helper's descriptors.
    load_detail::register_logon_helper_descriptors();
    std::atexit(unload_library);
}

} // namespace

void load_library() noexcept {
    static std::once_flag once;
    try {
        std::call_once(once, run_load);
    } catch (...) {
        // Failures during the load are not reported; what did register stays.
    }
}

std::uint32_t create_local_directory_key() {
    vyx::CfgKey key = nullptr;
    std::uint32_t rc =
        vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "LocalDirectory", vyx::CfgFlagWrite | vyx::CfgFlagCreate);
    vyx::CfgKeyPtr closer(key);
    return rc;
}

std::span<const std::uint8_t> soft_reader_atr() noexcept { return kSoftReaderAtr; }

} // namespace vesk

namespace {
// Before the library's ordinary static objects, so that every registration
// is in place before any of them (or any export) can be used. What the load
// touches is made on first use, not by namespace-scope constructors.
__attribute__((constructor(101))) void on_library_load() { vesk::load_library(); }
} // namespace
