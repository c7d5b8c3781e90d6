#pragma once
// The logon agent's interface as pam_vesk sees it: the root program
// vesklogon, one per logon session, publishes one object of it in the
// machine scope under logon_agent_name(session). Its slot order is a wire
// contract. Every method admits root and the session's user only (the
// kernel's word for the caller's uid).
#include <cstdint>
#include <string>

#include "core/runtime/base/object_model.h"

namespace vesk {

class IVeskLogonAgent : public IBase {
public:
    static constexpr IID iid = make_guid("6C1E2A57-93D4-4B0E-A8F1-27C5D0B94E36");

    // Logs `user` on with the card whose logon context names the user, or
    // unlocks the session when it is locked. 0, 501 when no card names the
    // user, or the card's or the provider's failure. The agent wipes its
    // copy of the PIN after use.
    virtual std::uint32_t authenticate(const char* user, const char* pin) = 0;
    // 0 when `user` is the one logged on, else 501.
    virtual std::uint32_t check_user(const char* user) = 0;
    // Logs off; the agent then ends.
    virtual std::uint32_t close_session() = 0;
    // 1 idle (nobody logged on through the agent), 2 logged on, 4 locked
    // (a user logged on, and the session object is not logged on now).
    virtual std::uint32_t get_state(std::uint32_t& state) = 0;

protected:
    ~IVeskLogonAgent() = default;
};

// The switch of local card logon (below Software of the machine hive), which
// the logon policy page writes through the broker: a DWORD "Disabled" of 1
// turns card logon off; 0 or no value leaves it on.
inline constexpr const char* kCardLogonSwitchKey =
    "Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
    "{1187D356-C0A6-4A77-90A6-2975C6A9D1B4}";
inline constexpr const char* kCardLogonSwitchValue = "Disabled";

// True when the machine switches local card logon off.
[[nodiscard]] bool local_card_logon_disabled() noexcept;

// "VeskLogon-<session>".
std::string logon_agent_name(std::uint32_t session);

// Enters the interface's sCom descriptor (and its proxy type) once; needs an
// initialised sCom.
void register_logon_agent_descriptor() noexcept;

} // namespace vesk
