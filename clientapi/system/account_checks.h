#pragma once
// Account and logon checks of the client library: whether the account of an
// identity exists, is not locked out and is an administrator (through the
// accounts layer, for domain accounts through their domain's controller),
// whether the computer is in a domain, whether the suite's logon is active,
// and the splitting of the verification's result texts.
//
// The suite's logon is active when the PAM module the machine hive names
// (SOFTWARE\Qorvel\Logon, "PamModule") is, after following the chain of
// other makers' modules (SOFTWARE\Qorvel\Holtrane\Bks\OtherGinas\<module>,
// "RegistryKey" and "RegistryValue": where that module names the one it
// chains to), pam_vesk.so.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/card/providers/identity_providers.h"

namespace vesk::kvapi {

inline constexpr std::uint32_t kLogonLockedOut = 0xE2000066;
inline constexpr std::uint32_t kNoDomainController = 0xE2000014;
inline constexpr std::uint32_t kAccountNotAdministrator = 0xE200005C;
inline constexpr std::uint32_t kAccountUnknown = 502;

inline constexpr const char* kLogonModuleKey = "SOFTWARE\\Qorvel\\Logon";
inline constexpr const char* kLogonModuleValue = "PamModule";
inline constexpr const char* kOtherLogonModulesKey = "Qorvel\\Holtrane\\Bks\\OtherGinas";
inline constexpr const char* kSuiteLogonModule = "pam_vesk.so";
// The most modules one walk of the chain visits.
inline constexpr int kMaxChainedModules = 16;

// The non-empty parts of `text` between occurrences of `separator`, in
// order; none for an empty separator.
void SplitString(std::string_view text, std::string_view separator, std::vector<std::string>* parts);
// 0 when the computer is a member or a controller of a domain, else 1.
int GetMachineType();
// "user@dns.domain": 1 with *user the part before '@' and *domain the part
// after it up to its first '.'; 0 without '@' (nothing set).
int ADtoNT4(std::string_view input, std::string* user, std::string* domain);
// 0 with *admin and *name (a new library string: the account name) set; 500
// without an identity; 502 for an account the computer or its controller
// does not know; 0xE2000066 when it is locked out; the identity's error.
[[nodiscard]] std::uint32_t CheckAccountLogon(ISecIdentity* identity, int* admin, char** name);
// For a user@domain identity: 0 when its domain's controller knows the
// account, it is not locked out and, with `admin_demand`, is an
// administrator; 500; 0xE2000014 without '@' or controller or account;
// 0xE2000066; 0xE200005C.
[[nodiscard]] std::uint32_t ADCheckAccountLogon(ISecIdentity* identity, int admin_demand);
// 1 when the suite's PAM module is the machine's logon module, else 0.
int IsAcsActivated();
// The key (below the machine hive, "SOFTWARE\...") where the logon module's
// name is to be read, starting at `key_path` and *value_name and following
// the chain; *value_name follows it too. Nullopt when `key_path` does not
// open. Each module is visited once, at most 16.
std::optional<std::string> MapLogonModuleKeyAndValue(const std::string& key_path, std::string* value_name);

} // namespace vesk::kvapi
