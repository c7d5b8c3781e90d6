#pragma once
// Sessions: the card logon of one terminal session. A session object wraps
// one logon provider, which takes the lock, unlock, re-authentication and
// logoff decisions, and offers it as ISecSessionControl (ISecSession for
// ordinary clients). Sessions normally live in the session manager vesksm;
// when it cannot make one, the logon component's own process holds it.
//
// ISecSession and ISecSessionControl are called across processes through the
// descriptors the core library registers, so their slot order is a wire
// contract; `detach` (slot 32) is outside the descriptor and exists only on
// the object itself. Their typed values (logon, unlock, reauth, update_auth)
// come as the address of the caller's value, the form in which sCom passes an
// in typed value. ISecLogonProvider has no descriptor; its slot order is what
// CSession forwards to, with the value itself.
#include <cstdint>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/load/interface_ids.h"
#include "core/runtime/load/load.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

// The party a logon provider reports status and requests to.
class ISecLogonManager : public IBase {
public:
    static constexpr IID iid = kISecLogonManagerIid;

    virtual std::uint32_t status_update(std::int32_t status) = 0;
    virtual std::uint32_t lock_request() = 0;
    virtual std::uint32_t unlock_request() = 0;
    virtual std::uint32_t logoff_request() = 0;
    virtual std::uint32_t cancel_request() = 0;
    virtual std::uint32_t status_callback(const char* text) = 0;

protected:
    ~ISecLogonManager() = default;
};

class ISecSession : public IBase {
public:
    static constexpr IID iid = kISecSessionIid;

    virtual std::uint32_t lock_request() = 0;                                     // 3
    virtual std::uint32_t get_logon_device(char** name, IBase** device) = 0;      // 4
    virtual std::uint32_t disable() = 0;                                          // 5
    virtual std::uint32_t enable() = 0;                                           // 6
    virtual std::uint32_t reauth(ISComAny** value) = 0;                           // 7
    virtual std::uint32_t check_password_change() = 0;                            // 8
    virtual std::uint32_t pin_remain(std::uint32_t pin, std::uint16_t& remain) = 0; // 9
    virtual std::uint32_t get_cache_status(std::int32_t& status) = 0;             // 10
    virtual std::uint32_t get_logon_server(char** server) = 0;                    // 11
    virtual std::uint32_t get_current_cred(ISecCredentials** out) = 0;            // 12

protected:
    ~ISecSession() = default;
};

class ISecSessionControl : public ISecSession {
public:
    static constexpr IID iid = kISecSessionControlIid;

    virtual std::uint32_t list_logon_device(IBase** iterator, char** name, std::int32_t& type) = 0; // 13
    virtual std::uint32_t select_logon_credential(ISecCredentials* credentials) = 0;                // 14
    virtual std::uint32_t select_logon_device(const char* reader) = 0;                             // 15
    virtual std::uint32_t get_status(std::int32_t& status) = 0;                                    // 16
    virtual std::uint32_t is_pin_needed(std::int32_t& needed) = 0;                                 // 17
    virtual std::uint32_t logon(ISComAny** value, ISecCredentials** out) = 0;                       // 18
    virtual std::uint32_t select_logon_identity(const char* name) = 0;                             // 19
    virtual std::uint32_t lock() = 0;                                                              // 20
    virtual std::uint32_t unlock(ISComAny** value) = 0;                                            // 21
    virtual std::uint32_t reconnect() = 0;                                                         // 22
    virtual std::uint32_t disconnect() = 0;                                                        // 23
    virtual std::uint32_t logoff() = 0;                                                            // 24
    virtual std::uint32_t get_user_context(SessionUserContext* context) = 0;                       // 25
    virtual std::uint32_t set_card_server(IBase* card_server) = 0;                                 // 26
    virtual std::uint32_t set_reauth_time(std::int32_t seconds) = 0;                               // 27
    virtual std::uint32_t update_auth(ISComAny** value) = 0;                                       // 28
    virtual std::uint32_t ignore_cached_pin() = 0;                                                 // 29
    virtual std::uint32_t disable_card_mon() = 0;                                                  // 30
    virtual std::uint32_t list_logon_creds(IBase** iterator, char** name, std::int32_t& type,
                                           ISecCredentials** credentials) = 0;                     // 31
    // Not in the descriptor: non-zero tells the provider to drop its logon
    // manager and stop; the session lets go of its own.
    virtual std::uint32_t detach(std::uint32_t flag) = 0;                                          // 32

protected:
    ~ISecSessionControl() = default;
};

// The logon decisions behind a session. Each operation takes the parameters
// of the ISecSessionControl operation of the same name.
class ISecLogonProvider : public IBase {
public:
    static constexpr IID iid = make_guid("BCB5F4B7-ED26-4B44-8CE5-9786AC855121");

    virtual std::uint32_t list_logon_device(IBase** iterator, char** name, std::int32_t& type) = 0; // 3
    virtual std::uint32_t select_logon_credential(ISecCredentials* credentials) = 0;                // 4
    virtual std::uint32_t select_logon_device(const char* reader) = 0;                             // 5
    virtual std::uint32_t get_status(std::int32_t& status) = 0;                                    // 6
    virtual std::uint32_t set_logon_manager(ISecLogonManager* manager) = 0;                        // 7
    virtual std::uint32_t is_pin_needed(std::int32_t& needed) = 0;                                 // 8
    virtual std::uint32_t logon(ISComAny* value, ISecCredentials** out) = 0;                        // 9
    virtual std::uint32_t select_logon_identity(const char* name) = 0;                             // 10
    virtual std::uint32_t lock() = 0;                                                              // 11
    virtual std::uint32_t unlock(ISComAny* value) = 0;                                             // 12
    virtual std::uint32_t reconnect() = 0;                                                         // 13
    virtual std::uint32_t disconnect() = 0;                                                        // 14
    virtual std::uint32_t logoff() = 0;                                                            // 15
    virtual std::uint32_t lock_request() = 0;                                                      // 16
    virtual std::uint32_t disable() = 0;                                                           // 17
    virtual std::uint32_t enable() = 0;                                                            // 18
    virtual std::uint32_t reauth(ISComAny* value) = 0;                                             // 19
    virtual std::uint32_t check_password_change() = 0;                                             // 20
    virtual std::uint32_t pin_remain(std::uint32_t pin, std::uint16_t& remain) = 0;                // 21
    virtual std::uint32_t disable_card_mon() = 0;                                                  // 22
    virtual std::uint32_t set_card_server(IBase* card_server) = 0;                                 // 23
    virtual std::uint32_t get_logon_device(char** name, IBase** device) = 0;                       // 24
    virtual std::uint32_t get_cache_status(std::int32_t& status) = 0;                              // 25
    virtual std::uint32_t get_logon_server(char** server) = 0;                                     // 26
    virtual std::uint32_t set_reauth_time(std::int32_t seconds) = 0;                               // 27
    virtual std::uint32_t update_auth(ISComAny* value) = 0;                                        // 28
    virtual std::uint32_t get_user_context(SessionUserContext* context) = 0;                       // 29
    virtual std::uint32_t ignore_cached_pin() = 0;                                                 // 30
    virtual std::uint32_t list_logon_creds(IBase** iterator, char** name, std::int32_t& type,
                                           ISecCredentials** credentials) = 0;                     // 31
    virtual std::uint32_t detach(std::uint32_t flag) = 0;                                          // 32
    virtual std::uint32_t get_current_cred(ISecCredentials** out) = 0;                             // 33

protected:
    ~ISecLogonProvider() = default;
};

// A logon provider factory: one reference in *out, or the factory's error.
using LogonProviderFactory = std::uint32_t (*)(ISecLogonProvider** out);
// Fills the factory of a provider name ("Holtrane" or "logon2"; any other
// name is refused with false). Null empties it again: the name then answers
// 507.
VESK_EXPORT bool set_logon_provider_factory(const char* name, LogonProviderFactory factory) noexcept;

// The credentials of every card in every reader, appended with one reference
// each; with `hardware_only` those of physical cards alone. 3 when there is
// no reader.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskListCredentials(std::vector<Ref<ISecCredentials>>& list,
                                                            bool hardware_only);

// Makes VeskGetCredentials ask the session of the terminal session when a
// thread has neither impersonated nor process credentials. Run at load.
void register_session_credential_source() noexcept;

} // namespace vesk

extern "C" {

// Named credentials of the machine hive.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskLoadCredentials(const char* name, vesk::ISecCredentials** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskSaveCredentials(vesk::ISecCredentials* credentials, std::uint32_t type,
                                                            const char* object_name, const char* credential_name,
                                                            const char* key_name);
// Always 507.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskImportCredentials(const char* name, const vesk::Buffer* buffer);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskExportCredentials(vesk::ISecCredentials* credentials, vesk::Buffer* buffer);
// Always 0; null clears the process credentials.
VESK_EXPORT std::uint32_t VeskLogon(vesk::ISecCredentials* credentials);

[[nodiscard]] VESK_EXPORT std::uint32_t VeskCreateLogonProvider(const char* name, vesk::ISecLogonProvider** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCreateSessionObject(vesk::ISecLogonManager* manager, const char* name,
                                                                vesk::ISecSessionControl** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCreateLocalSession(vesk::ISecLogonManager* manager, const char* name,
                                                               vesk::ISecSessionControl** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCreateSession(vesk::ISecLogonManager* manager, const char* name,
                                                          vesk::ISecSessionControl** out);
// The session of the caller's terminal session, asked of the session
// manager once per process.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskGetSession(vesk::ISecSession** out);

} // extern "C"

