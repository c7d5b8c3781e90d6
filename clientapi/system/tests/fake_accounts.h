/*
 * Answers the account questions from public fields instead of the machine's databases. A test sets
 * the fields, adds accounts and installs the object with ScopedAccountsLayer; the functions under
 * test then reach it through the overrides. The fields are read at each call, so a test may change
 * them while the layer is in use.
 */
#pragma once
// An accounts layer of a test's own: a computer of a given role with its
// accounts, groups and domain controllers.
#include <map>
#include <string>

#include "clientapi/system/accounts.h"

namespace vesk::kvapi::testing {

inline constexpr std::uint32_t kFakeAdminGid = 27;

class FakeAccounts final : public AccountsLayer {
public:
    int type = kMachineStandalone;
    std::string domain;
    std::string computer = "HOST";
    std::string any_dc, pdc; // "\\name", empty for none
    std::map<std::string, AccountInfo> users;
    std::optional<Token> token;
    std::string user = "anna";
    std::string last_server; // the server the last account question went to

    void add(const std::string& name, std::uint32_t privilege, std::uint32_t flags = 0,
             const std::string& user_comment = "") {
        // Adding a name again replaces the earlier account.
        users[name] = AccountInfo{name, "", user_comment, flags, privilege};
    }

    int machine_type() override { return type; }
    std::string primary_domain() override { return domain; }
    std::string computer_name() override { return computer; }
    std::optional<std::string> domain_controller(std::string_view d, bool primary) override {
        // The name must match exactly, including case; an empty controller field is reported as
        // none found.
        if (d != domain) return std::nullopt;
        const std::string& dc = primary ? pdc : any_dc;
        if (dc.empty()) return std::nullopt;
        return dc;
    }
    std::vector<std::string> local_accounts() override {
        std::vector<std::string> names;
        for (const auto& [name, info] : users) names.push_back(name);
        return names;
    }
    std::optional<AccountInfo> user_info(std::string_view server, std::string_view name) override {
        // Noted before the lookup, so a question about an unknown account leaves its trace too.
        // The server has no influence on which accounts are found.
        last_server = std::string(server);
        auto it = users.find(std::string(name));
        if (it == users.end()) return std::nullopt;
        return it->second;
    }
    std::optional<Token> process_token() override { return token; }
    std::optional<std::uint32_t> administrators_gid() override { return kFakeAdminGid; }
    std::string current_user() override { return user; }
};

} // namespace vesk::kvapi::testing
