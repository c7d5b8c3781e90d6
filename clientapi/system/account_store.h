#pragma once
// The suite's account store in the machine hive (root-owned): one key per
// local account the suite manages, below SOFTWARE\Qorvel\Accounts\Users,
// holding what the network-management calls would keep in the account
// record. The client library reads it; the administration broker changes
// the comment, the marker and the disabled flag of the accounts in it.
namespace vesk::kvapi {

inline constexpr const char* kAccountsKey = "Qorvel\\Accounts";
inline constexpr const char* kAccountUsersKey = "Qorvel\\Accounts\\Users";
// Values of an account's key.
inline constexpr const char* kStoreComment = "Comment";         // string
inline constexpr const char* kStoreUserComment = "UserComment"; // string: the binding marker "HT:<DN>"
inline constexpr const char* kStoreDisabled = "Disabled";       // DWORD 0 or 1
inline constexpr const char* kStoreLockedOut = "LockedOut";     // DWORD 0 or 1
// DWORD 1 when the suite itself set "Disabled" while binding the account
// (an administrator's own disabling is never recorded here).
inline constexpr const char* kStoreSuiteDisabled = "SuiteDisabled";

} // namespace vesk::kvapi
