#pragma once
// The client library's questions about accounts and domains: whether a
// token or a named account is an administrator, the computer's role in a
// domain, its domain controllers, the local accounts and which of them the
// suite has bound, and who is logged on.
//
// The answers come from an accounts layer: on this system the passwd and
// group databases (local accounts, and domain accounts where NSS knows
// them), the machine role, and the suite's own root-owned account store and
// domain settings in the machine hive (never /etc/shadow). Tests put a layer
// of their own in its place.
//
// Machine hive, below SOFTWARE\Qorvel\Accounts:
//   "AdministratorGroup"  the group whose members are administrators (default "sudo")
//   "Domain"              the domain of a member or controller (else the Kerberos realm)
//   "DomainController", "PrimaryDomainController"  controllers of that domain
//   Users\<account>: "Comment", "UserComment" (the binding marker "HT:<DN>"),
//     DWORDs "Disabled" and "LockedOut" (0 or 1)
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientapi/system/account_store.h"
#include "core/card/providers/account_backend.h"

namespace vesk::kvapi {

inline constexpr const char* kDefaultAdministratorGroup = "sudo";

// Privilege levels (the network-management numbers); the flags are those
// of the account records (kAccountDisabled, kAccountLockedOut).
inline constexpr std::uint32_t kUserPrivGuest = 0;
inline constexpr std::uint32_t kUserPrivUser = 1;
inline constexpr std::uint32_t kUserPrivAdmin = 2;

// Machine types.
inline constexpr int kMachineStandalone = 1;
inline constexpr int kMachineMember = 2;
inline constexpr int kMachinePdc = 3;
inline constexpr int kMachineBdc = 4;

// Token rights.
inline constexpr std::uint32_t kTokenAdministrators = 0x1;
inline constexpr std::uint32_t kTokenTcb = 0x2;
inline constexpr std::uint32_t kTokenUnreadable = 0x80000000;
// A group of a token that only denies (a filtered administrator token).
inline constexpr std::uint32_t kGroupDenyOnly = 0x10;

struct TokenGroup {
    std::uint32_t gid = 0;
    std::uint32_t attributes = 0;
};
// A process's credentials as the administrator test reads them.
struct Token {
    std::uint32_t uid = 0xFFFFFFFFu;
    std::vector<TokenGroup> groups;
};

// An account's level-1 facts.
struct AccountInfo {
    std::string name;
    std::string comment;
    std::string user_comment;
    std::uint32_t flags = 0; // kAccountDisabled, kAccountLockedOut
    std::uint32_t privilege = kUserPrivUser;
};

class AccountsLayer {
public:
    virtual ~AccountsLayer() = default;
    // 1 to 4, or 0 when it cannot be told.
    virtual int machine_type() = 0;
    // The domain of a member or controller; empty when none is known.
    virtual std::string primary_domain() = 0;
    // The computer's name (the host name up to its first '.'); empty on failure.
    virtual std::string computer_name() = 0;
    // A controller of `domain` ("\\name"): any one, or the primary one.
    virtual std::optional<std::string> domain_controller(std::string_view domain, bool primary) = 0;
    // The normal accounts of this computer, in the database's order.
    virtual std::vector<std::string> local_accounts() = 0;
    // An account's facts as `server` (empty: this computer) knows them.
    virtual std::optional<AccountInfo> user_info(std::string_view server, std::string_view user) = 0;
    // The calling process's credentials; nullopt when they cannot be read.
    virtual std::optional<Token> process_token() = 0;
    // The group id of the administrators' group; nullopt when it has none.
    virtual std::optional<std::uint32_t> administrators_gid() = 0;
    // The calling process's account name; empty on failure.
    virtual std::string current_user() = 0;
};

// The layer in use (the system's unless a test put another in place).
AccountsLayer& accounts_layer();
std::unique_ptr<AccountsLayer> make_system_accounts_layer();
// Puts a layer in place for its lifetime (tests; not thread-safe).
class ScopedAccountsLayer {
public:
    explicit ScopedAccountsLayer(AccountsLayer* layer);
    ~ScopedAccountsLayer();
    ScopedAccountsLayer(const ScopedAccountsLayer&) = delete;
    ScopedAccountsLayer& operator=(const ScopedAccountsLayer&) = delete;

private:
    AccountsLayer* saved_;
};

// Bit 0x1 when the token's groups hold the administrators' group, whatever
// the group's attributes, or the token is root's; bit 0x2 for root;
// 0x80000000 alone without a token.
[[nodiscard]] std::uint32_t GetTokenRights(const std::optional<Token>& token);
// 1 when the calling process's token has bit 0x1, else 0.
int IsAdminToken();

// 1 with the controller's name ("\\name") in *name, 0 when none was found.
int GetDomainControllerName(const char* server, std::string_view domain, std::string* name);

// One record of the user list; the list keeps it.
struct UserListRecord {
    std::string name;
    std::string comment; // the user comment
    bool kept = true;
};
class UserListCursor;
// The next account of this computer; null at the end, when the cursor is
// freed and set to null.
const UserListRecord* NtUserList(UserListCursor** cursor);
// Frees a cursor that was not run to its end.
void FreeUserListCursor(UserListCursor* cursor);

// The binding marker: a user comment that begins with "HT:". 1 with *dn set
// to the text after it; else 0.
int IsHoltraneUser(const UserListRecord& record, std::string* dn);

// 0 with *type stored, 1 when the role cannot be told (*type unchanged).
[[nodiscard]] int NtGetMachineType(int* type);
// The machine type, or -1; for a member *domain receives the domain.
int GetPrimaryDomain(std::string* domain);
// 1 with the domain of the calling process's user, 0 on failure. An account
// named "user@domain" or "DOMAIN\user" is of that domain; any other is local
// (the computer's name).
int GetCurrentUserDomain(std::string* domain);
// 1 when the computer is in a domain and the calling user is a domain user;
// else 0 after a message (none for a local user of a member computer).
int CheckDomainMembership();
// "domain\user" of the calling process's user; empty on failure.
std::string GetLoggedOnUser();
// 1 when the account ("domain\user" or "domain/user") has the administrator
// privilege, else 0.
int IsAccountAdministrator(std::string_view account);

} // namespace vesk::kvapi
