#include "clientapi/system/accounts.h"

#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

#include "clientapi/frame/frame.h"
#include "clientapi/system/hive.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi {

namespace {

// Accounts of people: root and the ids from the first user id on, below the
// range of nobody and the kernel's overflow ids.
constexpr std::uint32_t kFirstUserId = 1000;
constexpr std::uint32_t kLastUserId = 60000;

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x + 32);
        if (y >= 'A' && y <= 'Z') y = char(y + 32);
        if (x != y) return false;
    }
    return true;
}

// A name that can be a key of the account store.
bool store_name_ok(std::string_view name) {
    return !name.empty() && name.size() <= 256 && name.find_first_of("\\/") == std::string_view::npos &&
           name != "." && name != "..";
}

class SystemAccountsLayer final : public AccountsLayer {
public:
    int machine_type() override { return vyx::NtGetLocalMachineType(); }

    std::string primary_domain() override {
        if (auto d = machine_string(kAccountsKey, "Domain"); d && !d->empty()) return *d;
        char realm[256] = {};
        (void)vyx::NtGetMachineType(nullptr, realm, sizeof realm);
        return realm;
    }

    std::string computer_name() override {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) return {};
        std::string name(host);
        return name.substr(0, name.find('.'));
    }

    std::optional<std::string> domain_controller(std::string_view domain, bool primary) override {
        auto known = machine_string(kAccountsKey, "Domain");
        if (!known || !iequal(*known, domain)) return std::nullopt;
        auto dc = machine_string(kAccountsKey, primary ? "PrimaryDomainController" : "DomainController");
        if (!dc || dc->empty()) return std::nullopt;
        return dc->starts_with("\\\\") ? *dc : "\\\\" + *dc;
    }

    std::vector<std::string> local_accounts() override {
        // getpwent keeps one cursor for the process.
        static std::mutex m;
        std::lock_guard lock(m);
        std::vector<std::string> names;
        ::setpwent();
        while (const passwd* p = ::getpwent())
            if (p->pw_uid == 0 || (p->pw_uid >= kFirstUserId && p->pw_uid <= kLastUserId)) names.push_back(p->pw_name);
        ::endpwent();
        return names;
    }

    std::optional<AccountInfo> user_info(std::string_view, std::string_view user) override {
        if (!store_name_ok(user)) return std::nullopt;
        const std::string name(user);
        passwd pw{}, *found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
        AccountInfo info;
        info.name = name;
        info.privilege = pw.pw_uid == 0 || member_of_administrators(name, pw.pw_gid) ? kUserPrivAdmin : kUserPrivUser;
        const std::string key = std::string(kAccountUsersKey) + "\\" + name;
        info.comment = machine_string(key, kStoreComment).value_or("");
        info.user_comment = machine_string(key, kStoreUserComment).value_or("");
        if (machine_dword(key, kStoreDisabled).value_or(0)) info.flags |= kAccountDisabled;
        if (machine_dword(key, kStoreLockedOut).value_or(0)) info.flags |= kAccountLockedOut;
        return info;
    }

    std::optional<Token> process_token() override {
        Token t;
        t.uid = ::geteuid();
        t.groups.push_back({::getegid(), 0});
        const int n = ::getgroups(0, nullptr);
        if (n < 0) return std::nullopt;
        std::vector<gid_t> groups(std::size_t(n) + 1);
        const int got = ::getgroups(int(groups.size()), groups.data());
        if (got < 0) return std::nullopt;
        for (int i = 0; i < got; ++i) t.groups.push_back({groups[std::size_t(i)], 0});
        return t;
    }

    std::optional<std::uint32_t> administrators_gid() override {
        const std::string name = machine_string(kAccountsKey, "AdministratorGroup").value_or(kDefaultAdministratorGroup);
        group gr{}, *found = nullptr;
        std::vector<char> buf(65536);
        if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
        return gr.gr_gid;
    }

    std::string current_user() override {
        passwd pw{}, *found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
        return pw.pw_name;
    }

private:
    bool member_of_administrators(const std::string& name, gid_t primary) {
        const auto admins = administrators_gid();
        if (!admins) return false;
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        if (::getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
            groups.resize(std::size_t(count));
            if (::getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) return false;
        }
        for (int i = 0; i < count; ++i)
            if (groups[std::size_t(i)] == *admins) return true;
        return false;
    }
};

AccountsLayer* g_override = nullptr;

// The texts of this area's messages.
constexpr std::u16string_view kNotInDomain =
    u"This computer is not a member of a domain. You must either join a Windows domain or specify a Qorvel Server "
    u"in the \"Directory\" tab before you can use Qorvel Server as smart card logon server.";
constexpr std::u16string_view kNoLogonInfo = u"Qorvel Client was unable to retreive logon and security information.";
constexpr std::u16string_view kNoUserDomain =
    u"Qorvel Client was unable to retreive the logged on user\u2019s domain name.";
constexpr std::u16string_view kNoComputerName =
    u"Qorvel Client was unable to retreive the computer name from the system. Do you still want Qorvel Client to "
    u"try to connect to the Qorvel Server?";
constexpr std::u16string_view kNoComputerNameCaption = u"Unable to retreive computer name";

void inform(std::u16string_view text) {
    (void)KvMessageBox(nullptr, text, std::u16string_view(), kMbOk | kMbIconInformation);
}

} // namespace

AccountsLayer& accounts_layer() {
    if (g_override) return *g_override;
    static const std::unique_ptr<AccountsLayer> system = make_system_accounts_layer();
    return *system;
}

std::unique_ptr<AccountsLayer> make_system_accounts_layer() { return std::make_unique<SystemAccountsLayer>(); }

ScopedAccountsLayer::ScopedAccountsLayer(AccountsLayer* layer) : saved_(g_override) { g_override = layer; }
ScopedAccountsLayer::~ScopedAccountsLayer() { g_override = saved_; }

std::uint32_t GetTokenRights(const std::optional<Token>& token) {
    if (!token) return kTokenUnreadable;
    std::uint32_t rights = 0;
    const auto admins = accounts_layer().administrators_gid();
    if (token->uid == 0) rights |= kTokenAdministrators | kTokenTcb;
    // A deny-only membership still counts: the question is who the account is.
    for (const TokenGroup& g : token->groups)
        if (admins && g.gid == *admins) rights |= kTokenAdministrators;
    return rights;
}

int IsAdminToken() {
    const std::uint32_t rights = GetTokenRights(accounts_layer().process_token());
    return rights != kTokenUnreadable && (rights & kTokenAdministrators) ? 1 : 0;
}

int GetDomainControllerName(const char* server, std::string_view domain, std::string* name) {
    const std::string d(domain);
    const char* s = server ? server : "";
    AccountsLayer& layer = accounts_layer();
    if (auto dc = layer.domain_controller(domain, false)) {
        VESK_TRACE(TRC_ERROR, "NetGetAnyDCName(%s,%s) ==> %s\n", s, d.c_str(), dc->c_str());
        if (name) *name = *dc;
        return 1;
    }
    if (auto dc = layer.domain_controller(domain, true)) {
        VESK_TRACE(TRC_ERROR, "NetGetDCName(%s,%s) ==> %s\n", s, d.c_str(), dc->c_str());
        if (name) *name = *dc;
        return 1;
    }
    VESK_TRACE(TRC_ERROR, "GetAnyDC(%s,%s) ==> Failed\n", s, d.c_str());
    return 0;
}

class UserListCursor {
public:
    std::vector<std::string> names;
    std::size_t next = 0;
    UserListRecord record;
};

const UserListRecord* NtUserList(UserListCursor** cursor) {
    VESK_TRACE(TRC_LOGIC, "NtUserList\n");
    if (!cursor) return nullptr;
    AccountsLayer& layer = accounts_layer();
    if (!*cursor) {
        *cursor = new UserListCursor;
        (*cursor)->names = layer.local_accounts();
    }
    UserListCursor* c = *cursor;
    if (c->next >= c->names.size()) {
        delete c;
        *cursor = nullptr;
        return nullptr;
    }
    c->record.name = c->names[c->next++];
    // An account whose facts cannot be read keeps the comment before it.
    if (auto info = layer.user_info("", c->record.name)) c->record.comment = info->user_comment;
    c->record.kept = true;
    return &c->record;
}

void FreeUserListCursor(UserListCursor* cursor) { delete cursor; }

int IsHoltraneUser(const UserListRecord& record, std::string* dn) {
    if (!record.comment.starts_with("HT:")) return 0;
    if (dn) *dn = record.comment.substr(3);
    return 1;
}

int NtGetMachineType(int* type) {
    const int t = accounts_layer().machine_type();
    switch (t) {
    case kMachineStandalone: VESK_TRACE(TRC_ERROR, "NtGetMachineType: standalone\n"); break;
    case kMachineMember: {
        const std::string d = accounts_layer().primary_domain();
        VESK_TRACE(TRC_ERROR, "NtGetMachineType: member of %s\n", d.c_str());
        break;
    }
    case kMachinePdc: VESK_TRACE(TRC_ERROR, "NtGetMachineType: pdc\n"); break;
    case kMachineBdc: VESK_TRACE(TRC_ERROR, "NtGetMachineType: bdc\n"); break;
    default: VESK_TRACE(TRC_ERROR, "NtGetMachineType: LsaQueryInformationPolicy <%x>\n", 1u); return 1;
    }
    if (type) *type = t;
    return 0;
}

int GetPrimaryDomain(std::string* domain) {
    AccountsLayer& layer = accounts_layer();
    const int t = layer.machine_type();
    switch (t) {
    case kMachineStandalone: VESK_TRACE(TRC_VERBOSE, "GetPrimaryDomain: standalone\n"); return t;
    case kMachineMember: {
        const std::string d = layer.primary_domain();
        VESK_TRACE(TRC_VERBOSE, "GetPrimaryDomain: member of %s\n", d.c_str());
        if (domain) *domain = d;
        return t;
    }
    case kMachinePdc: VESK_TRACE(TRC_VERBOSE, "GetPrimaryDomain: pdc\n"); return t;
    case kMachineBdc: VESK_TRACE(TRC_VERBOSE, "GetPrimaryDomain: bdc\n"); return t;
    default: VESK_TRACE(TRC_VERBOSE, "GetPrimaryDomain: LsaQueryInformationPolicy <%x>\n", 1u); return -1;
    }
}

int GetCurrentUserDomain(std::string* domain) {
    AccountsLayer& layer = accounts_layer();
    const std::string user = layer.current_user();
    if (user.empty() || !domain) return 0;
    if (std::size_t at = user.find('@'); at != std::string::npos) {
        *domain = user.substr(at + 1);
        return 1;
    }
    if (std::size_t sep = user.find('\\'); sep != std::string::npos) {
        *domain = user.substr(0, sep);
        return 1;
    }
    *domain = layer.computer_name();
    return domain->empty() ? 0 : 1;
}

int CheckDomainMembership() {
    const int type = GetPrimaryDomain(nullptr);
    if (type == kMachineStandalone) {
        inform(kNotInDomain);
        return 0;
    }
    if (type < kMachineStandalone) {
        inform(kNoLogonInfo);
        return 0;
    }
    std::string user_domain;
    if (!GetCurrentUserDomain(&user_domain)) {
        inform(kNoUserDomain);
        return 0;
    }
    const std::string computer = accounts_layer().computer_name();
    if (computer.empty())
        return KvMessageBox(nullptr, kNoComputerName, kNoComputerNameCaption, kMbYesNo | kMbIconInformation) ==
                       ui::kIdYes
                   ? 1
                   : 0;
    return iequal(user_domain, computer) ? 0 : 1;
}

std::string GetLoggedOnUser() {
    std::string domain;
    const std::string user = accounts_layer().current_user();
    if (user.empty() || !GetCurrentUserDomain(&domain)) return {};
    // The plain name: without the domain part the account name may carry.
    std::string name = user.substr(0, user.find('@'));
    if (std::size_t sep = name.find('\\'); sep != std::string::npos) name = name.substr(sep + 1);
    return domain + "\\" + name;
}

int IsAccountAdministrator(std::string_view account) {
    const std::size_t sep = account.find_first_of("\\/");
    if (sep == std::string_view::npos || sep == 0 || sep + 1 == account.size()) return 0;
    const std::string_view domain = account.substr(0, sep), user = account.substr(sep + 1);
    AccountsLayer& layer = accounts_layer();
    std::string server;
    if (domain != layer.computer_name() && GetDomainControllerName(nullptr, domain, &server))
        server = server.substr(2);
    else
        server.clear();
    const auto info = layer.user_info(server, user);
    return info && info->privilege == kUserPrivAdmin ? 1 : 0;
}

} // namespace vesk::kvapi
