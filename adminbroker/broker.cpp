/*
 * Carries out the broker's methods on the machine's configuration, the trusted certificate store,
 * the agent service and the account store. The value and key functions ask the table first and
 * then open the key through open_machine_key; the certificate functions check the store's name and
 * load the DER bytes before they change the store. Authorisation is not checked here, so the
 * caller must have settled it beforehand. SetUserInfo groups its writes in one transaction.
 */
#include "adminbroker/broker.h"

#include <string>

#include "adminbroker/user_info.h"
#include "adminbroker/whitelist.h"
#include "clientapi/system/account_store.h"
#include "clientapi/service/service.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/store.h"

namespace vesk::adminbroker {

namespace {

// The key below Software of a table path ("SOFTWARE\X\Y" -> "X\Y"); the
// table's paths all begin there.
std::string below_software(std::string_view path) {
    // The first component is cut off without being compared, so callers check the path against the
    // table before they come here.
    std::size_t sep = path.find('\\');
    return sep == std::string_view::npos ? std::string() : std::string(path.substr(sep + 1));
}

// On success *out owns the key. On failure *out is not touched, which lets RgCreateKey use one
// pointer for two attempts.
std::uint32_t open_machine_key(std::string_view path, std::uint32_t flags, vyx::CfgKeyPtr* out) {
    vyx::CfgKey key = nullptr;
    const std::string rest = below_software(path);
    std::uint32_t rc = vyx::CfgOpenKey(&key, nullptr, nullptr, rest.c_str(), flags);
    if (rc == vyx::CfgOk) out->reset(key);
    return rc;
}

// Keeps a name to one level: "Sub" passes, "Sub\Inner" and an empty name do not.
bool plain_name(std::string_view name) { return !name.empty() && name.find('\\') == std::string_view::npos; }

std::uint32_t load_certificate(std::span<const std::uint8_t> der, Ref<ICertCertificate>* out) {
    // An empty array would give an empty certificate object.
    if (der.empty()) return kInvalidArg;
    Buffer b;
    if (std::uint32_t rc = b.assign(der.data(), der.size())) return rc;
    return VeskLoadCertificate(&b, out->put());
}

// Names other than kTrustedStore are refused before anything is opened, so no other store can be
// reached through here.
std::uint32_t open_store(std::string_view name, Ref<ICertCertificateStore>* out) {
    if (name != kTrustedStore) {
        VESK_TRACE(TRC_ERROR, "QOADMBRK: store refused\n");
        return kInvalidArg;
    }
    return VeskOpenCertificateStore(std::string(name).c_str(), out->put());
}

} // namespace

std::uint32_t RgWriteValue(std::string_view path, std::string_view var, std::uint32_t type,
                           std::span<const std::uint8_t> data) {
    // The type and length are checked together with the path, because the write below always
    // stores a DWORD and passes the caller's length on.
    if (!value_write_allowed(path, var, type, data.size())) return kFail;
    vyx::CfgKeyPtr key;
    if (std::uint32_t rc = open_machine_key(path, vyx::CfgFlagWrite | vyx::CfgFlagCreate, &key)) return rc;
    // The table holds DWORDs only.
    return vyx::CfgSetValue(key.get(), std::string(var).c_str(), vyx::CfgTypeDword, 0, 0, data.data(),
                            std::uint32_t(data.size()));
}

std::uint32_t RgDeleteValue(std::string_view path, std::string_view var) {
    if (!value_delete_allowed(path, var)) return kFail;
    vyx::CfgKeyPtr key;
    // Opened without the create flag, so a missing key fails the call instead of being made by it.
    if (open_machine_key(path, vyx::CfgFlagWrite, &key)) return kFail;
    const std::string name(var);
    // Deleting a missing value would take a subkey of that name instead.
    std::uint32_t type = 0, size = 0;
    if (vyx::CfgQueryValue(key.get(), name.c_str(), &type, nullptr, &size) != vyx::CfgOk || type == vyx::CfgTypeKey)
        return vyx::CfgNotFound;
    // Null data of length 0 deletes the value.
    return vyx::CfgSetValue(key.get(), name.c_str(), type, 0, 0, nullptr, 0);
}

std::uint32_t RgCreateKey(std::string_view path, std::uint32_t* disposition) {
    if (!disposition) return kInvalidArg;
    if (!key_allowed(path)) return kFail;
    vyx::CfgKeyPtr key;
    // This first open, without the create flag, tells a key that was there (2) from one made below
    // (1). When both opens fail, *disposition is left unwritten.
    if (open_machine_key(path, 0, &key) == vyx::CfgOk) {
        *disposition = 2;
        return 0;
    }
    if (std::uint32_t rc = open_machine_key(path, vyx::CfgFlagWrite | vyx::CfgFlagCreate, &key)) return rc;
    *disposition = 1;
    return 0;
}

std::uint32_t RgDeleteKey(std::string_view path, std::string_view var) {
    // var must be a single name, so that the tree removed is a direct child of the allowed path.
    if (!key_allowed(path) || !plain_name(var)) return kFail;
    vyx::CfgKeyPtr key;
    if (open_machine_key(path, vyx::CfgFlagWrite, &key)) return kFail;
    const std::string name(var);
    vyx::CfgKey sub = nullptr;
    // The subkey is opened only to learn whether it exists, and is closed again before the tree is
    // deleted.
    if (vyx::CfgOpenSubKey(key.get(), name.c_str(), 0, &sub) != vyx::CfgOk) return kNotThere;
    (void)vyx::CfgCloseKey(sub, 0);
    return vyx::CfgDeleteTree(key.get(), name.c_str());
}

std::uint32_t AddTrustedCertificate(std::string_view store, std::span<const std::uint8_t> der) {
    if (store != kTrustedStore) return kInvalidArg;
    Ref<ICertCertificate> cert;
    // The certificate is loaded before the key is created, so bad input does not leave a new,
    // empty store behind.
    if (std::uint32_t rc = load_certificate(der, &cert)) return rc;
    // The first trusted certificate makes the store.
    vyx::CfgKey key = nullptr;
    if (std::uint32_t rc = vyx::CfgOpenKey(&key, "Qorvel", "Vesk", std::string(kTrustedStore).c_str(),
                                           vyx::CfgFlagWrite | vyx::CfgFlagCreate))
        return rc;
    (void)vyx::CfgCloseKey(key, 0);
    Ref<ICertCertificateStore> s;
    if (std::uint32_t rc = open_store(store, &s)) return rc;
    return s->add(cert.get(), InfoAttrList{});
}

std::uint32_t DeleteTrustedCertificate(std::string_view store, std::span<const std::uint8_t> der) {
    Ref<ICertCertificateStore> s;
    if (std::uint32_t rc = open_store(store, &s)) return rc;
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = load_certificate(der, &cert)) return rc;
    // The walk's cursor, released however the walk ends (the store releases
    // it itself at the end of the list).
    IBase* it = nullptr;
    // Refers to the cursor instead of copying it: list() moves it on each round, and the
    // destructor must release the latest one.
    struct Hold {
        IBase*& p;
        ~Hold() {
            if (p) p->release();
        }
    } hold{it};
    for (;;) {
        Ref<IBase> entry;
        if (s->list(&it, entry.put())) return kNotThere;
        Ref<ICertCertificate> stored = entry.query<ICertCertificate>();
        // Entries that do not offer the certificate interface are passed over.
        if (!stored) continue;
        int same = 0;
        if (std::uint32_t rc = stored->same_issuer_serial(cert.get(), &same)) return rc;
        // The cursor still stands on the entry just compared, so it names the one to delete.
        if (same) return s->del(it);
    }
}

std::uint32_t StartQoAgent() { return kvapi::NtStartService("kvagent"); }

// Level 2 writes both texts and the disabled flag; any other level writes the flag alone and
// ignores the texts and the record's name. Only the last line commits, so every earlier return
// leaves the transaction uncommitted.
std::uint32_t SetUserInfo(std::string_view user, const AccountChange& change) {
    // A name that would reach another key of the store is no account of it.
    if (!plain_name(user) || user.find('/') != std::string_view::npos || user == "." || user == "..")
        return kUserNotFound;
    if (change.level == kUserInfoLevel2 && change.name != user) return kInvalidArg;
    const std::string path = std::string(kvapi::kAccountUsersKey) + "\\" + std::string(user);
    vyx::CfgTransaction txn;
    if (std::uint32_t rc = txn.begin(nullptr, nullptr, path.c_str(), 0)) return rc;
    vyx::CfgKey k = nullptr;
    // Only accounts the store holds already: nothing is created here.
    if (vyx::CfgOpenKey(&k, nullptr, nullptr, path.c_str(), vyx::CfgFlagWrite) != vyx::CfgOk) return kUserNotFound;
    // Takes over ownership of k, which stays in use below as the plain handle.
    vyx::CfgKeyPtr key(k);
    auto text = [&](const char* name, const std::string& v) {
        // The size includes the terminating NUL: "desk" is stored with 5 bytes.
        return vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, v.c_str(), std::uint32_t(v.size() + 1));
    };
    if (change.level == kUserInfoLevel2) {
        if (std::uint32_t rc = text(kvapi::kStoreComment, change.comment)) return rc;
        if (std::uint32_t rc = text(kvapi::kStoreUserComment, change.user_comment)) return rc;
    }
    std::uint32_t was_disabled = 0, size = sizeof was_disabled;
    // The old flag has to be read before it is overwritten, since it decides whether the account
    // gets the suite's mark. A missing value counts as enabled.
    if (vyx::CfgGetValue(k, kvapi::kStoreDisabled, vyx::CfgTypeDword, 0, &was_disabled, &size) != vyx::CfgOk)
        was_disabled = 0;
    // Going from 0 to 1 sets the mark, 1 to 1 leaves it as it was, and writing 0 removes it.
    const std::uint32_t disabled = change.disabled ? 1 : 0;
    if (std::uint32_t rc = vyx::CfgSetValue(k, kvapi::kStoreDisabled, vyx::CfgTypeDword, 0, 0, &disabled, 4)) return rc;
    // The removal step re-enables only accounts the suite disabled: an
    // account counts as such when this write disabled it, never when it
    // was disabled already (an administrator's flag stays theirs).
    if (disabled && !was_disabled) {
        const std::uint32_t one = 1;
        if (std::uint32_t rc = vyx::CfgSetValue(k, kvapi::kStoreSuiteDisabled, vyx::CfgTypeDword, 0, 0, &one, 4))
            return rc;
    } else if (!disabled) {
        std::uint32_t marked = 0;
        size = sizeof marked;
        // Looked up first, as in RgDeleteValue, so that a deletion is tried only when the mark
        // exists.
        if (vyx::CfgGetValue(k, kvapi::kStoreSuiteDisabled, vyx::CfgTypeDword, 0, &marked, &size) == vyx::CfgOk) {
            if (std::uint32_t rc = vyx::CfgSetValue(k, kvapi::kStoreSuiteDisabled, vyx::CfgTypeDword, 0, 0, nullptr, 0))
                return rc;
        }
    }
    return txn.commit();
}

} // namespace vesk::adminbroker
