#pragma once
// What the session tests and their vesksm build share: the status code each
// provider slot reports to its logon manager, and the result every slot
// answers, so that a forwarder that changes either shows. A slot that takes
// a typed value reports after its code the number the value holds.
#include <cstdint>

#include "core/runtime/base/object_model.h"

namespace vesk::sessman_test {

enum class SlotCode : std::int32_t {
    list_logon_device = 1001, select_logon_credential, select_logon_device, get_status, is_pin_needed, logon,
    select_logon_identity, lock, unlock, reconnect, disconnect, logoff, disable, enable, reauth,
    check_password_change, disable_card_mon, set_card_server, get_logon_device, get_logon_server, set_reauth_time,
    update_auth, get_user_context, ignore_cached_pin, list_logon_creds, get_current_cred, pin_remain,
    get_cache_status, lock_request,
};

inline constexpr std::uint32_t kSlotResult = 4343;

// The type of the typed values the tests give: one u32.
inline constexpr IID kSlotValueType = make_guid("5C0F3B2E-8D41-4E7A-9B06-2A7E51D3C948");
// What a slot reports for a missing or unreadable value.
inline constexpr std::int32_t kNoSlotValue = -1;

} // namespace vesk::sessman_test
