/*
 * Writes, removes and lists provider entries in the machine hive through the Cfg registry calls
 * and turns their results into Windows codes with win32(). register_provider is the one writer
 * that works in a transaction: begin() opens it over the provider key, the values go in, and
 * commit() comes last, so a failed step skips it. The other functions act directly on a key they
 * open. Key handles sit in a CfgKeyPtr, so early returns release them too.
 */
#include "platform/capi/host/registration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/runtime/os/registry_config.h"

namespace vesk::capi {

namespace {

// Results outside the three named cases become ERROR_INVALID_PARAMETER, so a further Cfg code
// needs its own case here to be told apart.
DWORD win32(std::uint32_t cfg) {
    switch (cfg) {
    case vyx::CfgOk: return 0;
    case vyx::CfgAccessDenied: return ERROR_ACCESS_DENIED;
    case vyx::CfgNotFound: return ERROR_FILE_NOT_FOUND;
    default: return ERROR_INVALID_PARAMETER;
    }
}

// A backslash separates keys in a path, so a name such as "a\b" would land one level deeper than
// list_providers looks. 255 characters pass, 256 do not.
bool one_key(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name.find('\\') == std::string::npos;
}

// The transaction over the machine hive file of the provider key (the key
// is made first, so that the file is there).
std::uint32_t begin(vyx::CfgTransaction& t) {
    vyx::CfgKey key = nullptr;
    if (auto rc = vyx::CfgOpenKey(&key, nullptr, nullptr, kProviderKey, vyx::CfgFlagWrite | vyx::CfgFlagCreate))
        return rc;
    vyx::CfgKeyPtr holder(key);
    return t.begin(nullptr, nullptr, kProviderKey, vyx::CfgFlagWrite);
}

} // namespace

DWORD register_provider(const std::string& name, const std::string& image, DWORD type, bool sig_in_file) {
    if (!one_key(name)) return ERROR_INVALID_NAME;
    vyx::CfgTransaction t;
    if (auto rc = begin(t)) return win32(rc);
    std::string path = std::string(kProviderKey) + "\\" + name;
    vyx::CfgKey key = nullptr;
    if (auto rc = vyx::CfgOpenKey(&key, nullptr, nullptr, path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate))
        return win32(rc);
    vyx::CfgKeyPtr holder(key);
    DWORD zero = 0;
    std::uint32_t rc = vyx::CfgSetValue(key, "Image Path", vyx::CfgTypeString, 0, 0, image.c_str(),
                                        std::uint32_t(image.size() + 1));
    if (!rc) rc = vyx::CfgSetValue(key, "Type", vyx::CfgTypeDword, 0, 0, &type, sizeof type);
    if (!rc && sig_in_file) rc = vyx::CfgSetValue(key, "SigInFile", vyx::CfgTypeDword, 0, 0, &zero, sizeof zero);
    // Let go before the commit, so that this handle to the new key is not held while the
    // transaction ends.
    holder.reset();
    if (!rc) rc = t.commit();
    return win32(rc);
}

DWORD unregister_provider(const std::string& name) {
    if (!one_key(name)) return ERROR_INVALID_NAME;
    vyx::CfgKey key = nullptr;
    if (auto rc = vyx::CfgOpenKey(&key, nullptr, nullptr, kProviderKey, vyx::CfgFlagWrite | vyx::CfgFlagCreate))
        return win32(rc);
    vyx::CfgKeyPtr holder(key);
    auto rc = vyx::CfgDeleteTree(key, name.c_str());
    // A missing entry counts as removed, so the call can be repeated.
    return rc == vyx::CfgNotFound ? 0 : win32(rc);
}

DWORD set_default_provider(DWORD type, const std::string& name) {
    char path[128];
    // Padded to three digits: type 1 gives "Type 001", type 24 "Type 024".
    std::snprintf(path, sizeof path, "%s\\Type %03u", kProviderTypesKey, unsigned(type));
    vyx::CfgKey key = nullptr;
    if (auto rc = vyx::CfgOpenKey(&key, nullptr, nullptr, path, vyx::CfgFlagWrite | vyx::CfgFlagCreate))
        return win32(rc);
    vyx::CfgKeyPtr holder(key);
    return win32(vyx::CfgSetValue(key, "Name", vyx::CfgTypeString, 0, 0, name.c_str(), std::uint32_t(name.size() + 1)));
}

DWORD list_providers(std::vector<ProviderEntry>* out) {
    out->clear();
    vyx::CfgKey key = nullptr;
    if (auto rc = vyx::CfgOpenKey(&key, nullptr, nullptr, kProviderKey, 0)) return rc == vyx::CfgNotFound ? 0 : win32(rc);
    vyx::CfgKeyPtr holder(key);
    std::vector<std::string> names;
    if (auto rc = vyx::CfgListSubKeys(key, &names)) return win32(rc);
    for (const auto& n : names) {
        vyx::CfgKey sub = nullptr;
        // A subkey that does not open is left out of the list and does not fail the call.
        if (vyx::CfgOpenSubKey(key, n.c_str(), 0, &sub) != vyx::CfgOk) continue;
        vyx::CfgKeyPtr s(sub);
        ProviderEntry e;
        e.name = n;
        char buf[4097] = {};
        // One byte is held back: the buffer starts zeroed, so its last byte stays null even when
        // 4096 bytes are filled.
        std::uint32_t len = sizeof buf - 1;
        if (vyx::CfgGetValue(sub, "Image Path", vyx::CfgTypeString, 0, buf, &len) == vyx::CfgOk)
            e.image.assign(buf, strnlen(buf, len));
        std::uint32_t size = sizeof e.type;
        (void)vyx::CfgGetValue(sub, "Type", vyx::CfgTypeDword, 0, &e.type, &size);
        out->push_back(std::move(e));
    }
    return 0;
}

} // namespace vesk::capi
