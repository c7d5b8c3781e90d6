/*
 * Prepares a machine for the client's removal by signalling running processes through files and
 * then undoing the suite's marks in the account store. MsiUninstallClient drives it: it removes
 * the card servers' file, creates the agents' file, lists the accounts and passes the suite's own
 * ones to unbind one at a time. The two signals work in opposite directions, one by a file's
 * absence and the other by its presence. Signal failures and failures on single accounts are only
 * traced; the action reports failure only when the account list cannot be read.
 */
#include "clientapi/installer/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "clientapi/system/account_store.h"
#include "clientapi/system/accounts.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace fs = std::filesystem;

namespace vesk::kvapi {
namespace {

// The folder the agents watch for their stop file: the machine runtime
// folder (a relocated root's own).
fs::path machine_runtime_dir() {
    // A process that is neither root nor relocated uses the fixed machine folder instead of its
    // own paths::runtime_dir().
    return paths::relocated() || ::geteuid() == 0 ? paths::runtime_dir() : fs::path("/run/qorvel");
}

// Resets the card servers' stop event: the file each card server keeps
// while it runs goes, and every card server ends within its poll period.
void reset_card_server_event() {
    const fs::path path = machine_runtime_dir() / kCardServerStopName;
    // A missing file counts as success, since its absence is the stop signal.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        VESK_TRACE(TRC_VERBOSE, "QOAPI:MsiMsiUninstallClient: Reset event Global\\Kelvaro Card Server STOP\n");
    else
        VESK_TRACE(TRC_VERBOSE, "QOAPI:MsiMsiUninstallClient: Could not create event Global\\Kelvaro Card Server STOP\n");
}

// Sets the agents' stop event: a regular file of this process's owner
// (root when installed); a file of another owner in its place is replaced.
void set_agent_event() {
    VESK_TRACE(TRC_VERBOSE, "QOAPI:MsiMsiUninstallClient: Call SetEvent on Global\\Kelvaro kvapp STOP\n");
    const fs::path dir = machine_runtime_dir();
    // The steps below go through this descriptor, so check, removal and creation act on one folder
    // even if its path is renamed meanwhile.
    vyx::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        folder.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!folder) {
        VESK_TRACE(TRC_VERBOSE, "QOAPI:MsiMsiUninstallClient: Could not create event Global\\Kelvaro kvapp STOP\n");
        return;
    }
    struct stat st{};
    // Links are not followed: a symbolic link counts as not regular and is itself removed, not its
    // target. AT_REMOVEDIR removes only an empty directory. The result is ignored because the
    // checks after the open decide.
    if (::fstatat(folder.get(), kAgentStopName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()))
        (void)::unlinkat(folder.get(), kAgentStopName, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    // An existing file of this owner is reused. O_NOFOLLOW makes the open fail if a link has taken
    // the name since the check.
    vyx::Fd file(::openat(folder.get(), kAgentStopName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Type and owner are checked again on the opened file itself. release() hands the descriptor
    // over, so it is not closed a second time.
    if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::close(file.release()) == 0)
        VESK_TRACE(TRC_VERBOSE, "QOAPI:MsiMsiUninstallClient: Set event was successful Global\\Kelvaro kvapp STOP\n");
    else
        VESK_TRACE(TRC_VERBOSE, "QOAPI:MsiMsiUninstallClient: Could not set event Global\\Kelvaro kvapp STOP\n");
}

// A failed read gives an empty string. The last byte of buf is kept out of n and stays 0, and the
// result stops at the first NUL, so a stored terminator is not part of it.
std::string store_string(vyx::CfgKey key, const char* name) {
    char buf[1025] = {};
    std::uint32_t n = sizeof buf - 1;
    if (vyx::CfgGetValue(key, name, vyx::CfgTypeString, 0, buf, &n) != vyx::CfgOk) return {};
    return std::string(buf, strnlen(buf, n));
}

// A value that cannot be read counts as 0, so unbind treats an account without the mark as not
// disabled by the suite.
std::uint32_t store_dword(vyx::CfgKey key, const char* name) {
    std::uint32_t v = 0, n = sizeof v;
    if (vyx::CfgGetValue(key, name, vyx::CfgTypeDword, 0, &v, &n) != vyx::CfgOk) return 0;
    return v;
}

// Undoes one marked account: 0, or the Cfg code of the failed write.
std::uint32_t unbind(const std::string& account, std::uint32_t privilege) {
    const std::string path = std::string(kAccountUsersKey) + "\\" + account;
    vyx::CfgTransaction txn;
    // The writes below belong to one transaction, and each early return leaves before the commit.
    if (std::uint32_t rc = txn.begin(nullptr, nullptr, path.c_str(), 0)) return rc;
    vyx::CfgKey k = nullptr;
    if (std::uint32_t rc = vyx::CfgOpenKey(&k, nullptr, nullptr, path.c_str(), vyx::CfgFlagWrite)) return rc;
    vyx::CfgKeyPtr key(k);
    // The size of 1 is the terminating NUL of an empty string.
    if (std::uint32_t rc = vyx::CfgSetValue(k, kStoreUserComment, vyx::CfgTypeString, 0, 0, "", 1)) return rc;
    if (store_dword(k, kStoreSuiteDisabled)) {
        // A guest account is not enabled again, but its mark is still cleared below.
        if (privilege != kUserPrivGuest) {
            // Written to kStoreDisabled, where 0 means that the account is enabled.
            const std::uint32_t enabled = 0;
            if (std::uint32_t rc = vyx::CfgSetValue(k, kStoreDisabled, vyx::CfgTypeDword, 0, 0, &enabled, 4)) return rc;
        }
        if (std::uint32_t rc = vyx::CfgSetValue(k, kStoreSuiteDisabled, vyx::CfgTypeDword, 0, 0, nullptr, 0))
            return rc;
    }
    return txn.commit();
}

} // namespace
} // namespace vesk::kvapi

extern "C" {

// These entry points ignore their arguments and give fixed answers: CheckUninstall 1, the other
// three 0 by way of CheckUpgrade.
std::uint32_t CheckUninstall(void*) { return 1; }
std::uint32_t CheckUpgrade(void*) { return 0; }
std::uint32_t MsiCheckUninstall(void* install) { return CheckUpgrade(install); }
std::uint32_t QOAPI_CreateCred(void*, void*, void*) { return CheckUpgrade(nullptr); }

std::uint32_t MsiUninstallClient(void*) {
    using namespace vesk::kvapi;
    VESK_TRACE(TRC_VERBOSE, "QOAPI:MsiMsiUninstallClient: Start\n");
    reset_card_server_event();
    set_agent_event();

    // The accounts of the suite's account store.
    VESK_TRACE(TRC_LOGIC, "QOAPI: MsiUninstallClient: Do NetUserEnum %x\n", 0u);
    std::vector<std::string> accounts;
    vyx::CfgKey k = nullptr;
    const std::uint32_t opened = vyx::CfgOpenKey(&k, nullptr, nullptr, kAccountUsersKey, 0);
    // A store without the accounts key has no accounts to undo and still ends in 0; any other
    // failure to open it returns 1, after both signals have been given.
    if (opened == vyx::CfgOk) {
        vyx::CfgKeyPtr key(k);
        if (std::uint32_t rc = vyx::CfgListSubKeys(k, &accounts)) {
            VESK_TRACE(TRC_VERBOSE, "QOAPI: MsiUninstallClient: NetUserEnum <%d>\n", int(rc));
            return 1;
        }
    } else if (opened != vyx::CfgNotFound) {
        VESK_TRACE(TRC_VERBOSE, "QOAPI: MsiUninstallClient: NetUserEnum <%d>\n", int(opened));
        return 1;
    }
    VESK_TRACE(TRC_LOGIC, "QOAPI: MsiUninstallClient: NetUserEnum -> Count %d Total %d Resume %x\n",
               int(accounts.size()), int(accounts.size()), 0u);
    for (const std::string& account : accounts) {
        int type = -1;
        if (NtGetMachineType(&type) != 0) type = -1;
        // An unknown machine type is treated like a domain controller: the account is left as it
        // is.
        if (type == -1 || type == kMachinePdc || type == kMachineBdc) {
            VESK_TRACE(TRC_LOGIC, "QOAPI: MsiUninstallClient: Type is %d. Do not remove user comment.\n", type);
            continue;
        }
        UserListRecord record;
        record.name = account;
        {
            vyx::CfgKey a = nullptr;
            const std::string path = std::string(kAccountUsersKey) + "\\" + account;
            if (vyx::CfgOpenKey(&a, nullptr, nullptr, path.c_str(), 0) != vyx::CfgOk) continue;
            // Closes the reading handle at the end of this block, before unbind opens the same key
            // for writing.
            vyx::CfgKeyPtr hold(a);
            record.comment = store_string(a, kStoreUserComment);
        }
        if (!IsHoltraneUser(record, nullptr)) continue;
        // Stands when the lookup finds nothing, so such an account can be enabled again.
        std::uint32_t privilege = kUserPrivUser;
        if (auto info = accounts_layer().user_info("", account)) privilege = info->privilege;
        if (std::uint32_t rc = unbind(account, privilege))
            VESK_TRACE(TRC_LOGIC, "QOAPI: MsiUninstallClient: NetUserSetInfo %s error %d\n", account.c_str(), int(rc));
        else
            VESK_TRACE(TRC_LOGIC, "QOAPI: MsiUninstallClient: %s unbound OK\n", account.c_str());
    }
    VESK_TRACE(TRC_LOGIC, "QOAPI: MsiUninstallClient: Done\n");
    return 0;
}

} // extern "C"
