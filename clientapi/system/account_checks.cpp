/*
 * Answers two questions: whether an identity's account may log on, and whether the suite's logon
 * module is the one in effect. CheckAccountLogon takes a user with or without "@domain", splits it
 * with ADtoNT4 and chooses the server by GetMachineType, while ADCheckAccountLogon insists on a
 * domain and its controller. MapLogonModuleKeyAndValue follows registered logon modules through
 * the machine settings, and IsAcsActivated reads the value where that walk ends. Accounts are
 * reached through accounts_layer() and settings through the hive helpers; nothing is remembered
 * here between calls.
 */
#include "clientapi/system/account_checks.h"

#include <set>

#include "clientapi/system/accounts.h"
#include "clientapi/system/hive.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi {

namespace {

// Changes ASCII letters only and does not depend on the locale, so the bytes of UTF-8 names pass
// unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

// The modules that end a walk: the suite's own and the system's password
// module.
bool ends_walk(const std::string& module) {
    // The suite's module must match in full, but for the system's a prefix is enough, so
    // "pam_unix.so" and "pam_unix2.so" both end the walk.
    const std::string m = lower(module);
    return m == kSuiteLogonModule || m.starts_with("pam_unix");
}

} // namespace

// Empty parts are dropped: "a,,b," split at "," gives "a" and "b". The result is cleared first, so
// text must not point into a string held in *parts.
void SplitString(std::string_view text, std::string_view separator, std::vector<std::string>* parts) {
    if (!parts) return;
    parts->clear();
    // An empty separator would be found at position 0 forever without using up any text, so it
    // gives no parts.
    if (separator.empty()) return;
    std::size_t at;
    while ((at = text.find(separator)) != std::string_view::npos) {
        if (at > 0) parts->emplace_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    if (!text.empty()) parts->emplace_back(text);
}

// The sense is easily mistaken: 0 means a domain member or higher, 1 means standalone or unknown.
// The comparison relies on the numeric order of the kMachine constants.
int GetMachineType() {
    const int type = accounts_layer().machine_type();
    if (type >= kMachineMember) return 0;
    if (type == kMachineStandalone)
        VESK_TRACE(TRC_ERROR, "GetMachineType: standalone\n");
    else
        VESK_TRACE(TRC_ERROR, "GetMachineType: LsaQueryInformationPolicy <%x>\n", 1u);
    return 1;
}

// Returns 1 only when there was an "@"; otherwise the outputs stay untouched. The domain is cut at
// its first dot, so "firm.local" becomes "firm", and one without a dot is kept whole.
int ADtoNT4(std::string_view input, std::string* user, std::string* domain) {
    const std::string in(input);
    VESK_TRACE(TRC_LOGIC, "ADtoNT4: input: %s\n", in.c_str());
    if (!user || !domain) return 0;
    const std::size_t at = input.find('@');
    if (at == std::string_view::npos) return 0;
    *user = in.substr(0, at);
    VESK_TRACE(TRC_LOGIC, "ADtoNT4: username: %s\n", user->c_str());
    // The input is read again after *user has been written, so it must not be a view of that
    // string. CheckAccountLogon passes separate variables for this reason.
    const std::string_view rest = input.substr(at + 1);
    *domain = std::string(rest.substr(0, rest.find('.')));
    VESK_TRACE(TRC_LOGIC, "ADtoNT4: domain: %s\n", domain->c_str());
    return 1;
}

// Administrator rights are only reported through admin and never cause a refusal here. The string
// in *name is a new copy for the caller.
std::uint32_t CheckAccountLogon(ISecIdentity* identity, int* admin, char** name) {
    if (!identity) return E_INVALID_PARAMETER;
    if (admin) *admin = 0;
    LibString userid, parameters;
    if (std::uint32_t rc = identity->get_userid(userid.put())) return rc;
    if (std::uint32_t rc = identity->get_parameters(parameters.put())) return rc;
    std::string user = userid.c_str(), domain = parameters.c_str();
    // A domain written in the user id takes precedence over the one from the identity's
    // parameters.
    if (std::string u, d; ADtoNT4(user, &u, &d)) {
        VESK_TRACE(TRC_ERROR, "CheckAccountLogon: found a Active Directory account: %s@%s\n", u.c_str(), d.c_str());
        user = std::move(u);
        domain = std::move(d);
    }
    AccountsLayer& layer = accounts_layer();
    std::string server; // empty: this computer
    // The controller's name starts with two backslashes, which substr(2) removes; it throws on a
    // name shorter than that. If no controller is found, server stays empty and the lookup goes to
    // this computer.
    if (GetMachineType() == 0)
        if (auto pdc = layer.domain_controller(domain, true)) server = pdc->substr(2);
    const auto info = layer.user_info(server, user);
    if (!info) {
        VESK_TRACE(TRC_ERROR, "QOAPI_VerifyLogon:CheckAccountLogon: NetUserGetInfo %d\n", 2221);
        return kAccountUnknown;
    }
    if (info->flags & kAccountLockedOut) return kLogonLockedOut;
    // An identity of this computer may carry no domain of its own.
    if (domain.empty()) domain = layer.computer_name();
    if (admin && IsAccountAdministrator(domain + "\\" + user)) *admin = 1;
    // Done last, so no earlier error return leaves the caller with a string to release.
    if (name) {
        *name = VeskStringDup(user.c_str());
        if (!*name) return E_NO_MEMORY;
    }
    return 0;
}

// Keeps the full domain, dots included, for the controller lookup. A missing "@", an unreachable
// controller and an unknown account all return kNoDomainController; only the trace tells them
// apart.
std::uint32_t ADCheckAccountLogon(ISecIdentity* identity, int admin_demand) {
    if (!identity) return E_INVALID_PARAMETER;
    LibString userid;
    if (std::uint32_t rc = identity->get_userid(userid.put())) return rc;
    const std::string id = userid.c_str();
    const std::size_t at = id.find('@');
    if (at == std::string::npos) {
        VESK_TRACE(TRC_ERROR, "ADCheckAccountLogon: Splitt name %s FAILED!\n", id.c_str());
        return kNoDomainController;
    }
    const std::string user = id.substr(0, at), domain = id.substr(at + 1);
    VESK_TRACE(TRC_LOGIC, "ADCheckAccountLogon: %s %s\n", user.c_str(), domain.c_str());
    AccountsLayer& layer = accounts_layer();
    std::string dc;
    if (!GetDomainControllerName(nullptr, domain, &dc)) {
        VESK_TRACE(TRC_ERROR, "ADCheckAccountLogon: DsGetDcName( %s ) FAILED!\n", domain.c_str());
        return kNoDomainController;
    }
    const auto info = layer.user_info(dc.substr(2), user);
    if (!info) {
        VESK_TRACE(TRC_ERROR, "ADCheckAccountLogon: NetUserGetInfo( %s, %s ) FAILED!\n", dc.c_str(), user.c_str());
        return kNoDomainController;
    }
    if (info->flags & kAccountLockedOut) {
        VESK_TRACE(TRC_ERROR, "ADCheckAccountLogon: Account %s is LOCKED OUT!\n", user.c_str());
        return kLogonLockedOut;
    }
    // Without admin_demand, any account that is not locked passes. The privilege comes from the
    // same account record, so no second lookup is needed.
    if (!admin_demand || info->privilege == kUserPrivAdmin) return 0;
    VESK_TRACE(TRC_ERROR, "ADCheckAccountLogon: Account %s is not administrator!\n", user.c_str());
    return kAccountNotAdministrator;
}

// On entry *value_name names the value to read in key_path; on return it names the value in the
// returned key. Nothing is returned only if value_name is null or the first key does not exist; a
// later dead end gives the last key reached.
std::optional<std::string> MapLogonModuleKeyAndValue(const std::string& key_path, std::string* value_name) {
    if (!value_name) return std::nullopt;
    std::string path = key_path;
    std::set<std::string> visited;
    for (int step = 0;; ++step) {
        const auto below = below_software(path);
        if (!below || !machine_key_exists(*below)) return step == 0 ? std::nullopt : std::optional(path);
        auto module = machine_string(*below, value_name->c_str());
        // The key is returned even though the value is absent, so a caller has to expect its own
        // read of that value to fail.
        if (!module) return path;
        // Registry entries go by the bare file name: "/lib/security/pam_x.so" is reduced to
        // "pam_x.so".
        if (std::size_t sep = module->find_last_of("\\/"); sep != std::string::npos) {
            VESK_TRACE(TRC_VERBOSE, "QOAPI:MapGinaKeyAndValue: Found a path in GINA string %s\n", module->c_str());
            module->erase(0, sep + 1);
        }
        // Comes before the comparisons below, so "pam_x" and "pam_x.so" count as the same module
        // in the loop check and in the entry's name.
        if (module->find('.') == std::string::npos) {
            VESK_TRACE(TRC_VERBOSE,
                       "QOAPI:MapGinaKeyAndValue: Didn't found a extension on GINA value %s. Will append .so\n",
                       module->c_str());
            *module += ".so";
        }
        if (ends_walk(*module)) return path;
        // A chain that comes back to a module, or goes on too long, ends here.
        if (!visited.insert(lower(*module)).second || step + 1 >= kMaxChainedModules) {
            VESK_TRACE(TRC_ERROR, "QOAPI:MapGinaKeyAndValue: chain of logon modules ends at %s\n", module->c_str());
            return path;
        }
        if (module->find_first_of("\\/") != std::string::npos) return path;
        const std::string entry = std::string(kOtherLogonModulesKey) + "\\" + *module;
        if (!machine_key_exists(entry)) return path;
        if (machine_string(entry, "OverWrite") || machine_dword(entry, "OverWrite"))
            VESK_TRACE(TRC_VERBOSE, "QOAPI:MapGinaKeyAndValue: Found \"OverWrite\" set\n");
        auto next_key = machine_string(entry, "RegistryKey");
        auto next_value = machine_string(entry, "RegistryValue");
        // Both halves of the link are needed. Up to here neither path nor *value_name has changed,
        // so each early return still gives a matching pair.
        if (!next_key || !next_value || next_value->size() > 256) return path;
        const auto next_below = below_software(*next_key);
        if (!next_below || !machine_key_exists(*next_below)) return path;
        // Key and value name move on together, and only once the next key is known to exist.
        path = *next_key;
        *value_name = *next_value;
    }
}

int IsAcsActivated() {
    // Starts as the name of the standard value and is rewritten by the walk, so the read below
    // must use this variable and not the constant.
    std::string value = kLogonModuleValue;
    const auto key = MapLogonModuleKeyAndValue(kLogonModuleKey, &value);
    if (!key) return 0;
    const auto below = below_software(*key);
    if (!below) return 0;
    const auto module = machine_string(*below, value.c_str());
    return module && lower(*module) == kSuiteLogonModule ? 1 : 0;
}

} // namespace vesk::kvapi
