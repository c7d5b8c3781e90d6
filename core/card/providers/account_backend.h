#pragma once
// The local accounts whose passwords the rule identities set: read an
// account's record, write it back. The Linux backend sets the password with
// chpasswd(8) and unlocks and enables the account, and works for root
// only; tests give the rule provider a fake.
#include <cstdint>
#include <memory>
#include <string>

#include "core/runtime/base/export.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {

// The account flags of the record (the values of the platform's user
// information).
inline constexpr std::uint32_t kAccountDisabled = 0x2;
inline constexpr std::uint32_t kAccountLockedOut = 0x10;
inline constexpr std::uint32_t kAccountPasswordNotRequired = 0x20;
inline constexpr std::uint32_t kAccountPasswordCantChange = 0x40;
inline constexpr std::uint32_t kAccountPasswordDoesNotExpire = 0x10000;

struct AccountRecord {
    std::uint32_t flags = 0;
    SecureBuffer password; // only set on the way in; never read back
};

class AccountBackend {
public:
    virtual ~AccountBackend() = default;
    // 0, or a status of the platform's own (no error record).
    [[nodiscard]] virtual std::uint32_t get_info(const std::string& account, AccountRecord& out) = 0;
    // Writes the flags and the password; 0, or a status.
    [[nodiscard]] virtual std::uint32_t set_info(const std::string& account, const AccountRecord& in) = 0;
};

// The machine's accounts: /etc/passwd and /etc/shadow through chpasswd(8)
// and usermod(8) (absolute paths, the password on standard input only).
// Every call from a process that is not root is refused with EACCES.
VESK_EXPORT std::shared_ptr<AccountBackend> linux_account_backend();

} // namespace vesk
