// The credential and soft token exports.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "clientapi/certs/cert_files.h"
#include "clientapi/routines/text.h"
#include "clientapi/soft/qoapi_soft.h"
#include "clientapi/soft/soft_common.h"
#include "core/card/card_interfaces.h"
#include "core/card/manager/card_manager.h"
#include "core/card/session/session.h"
#include "core/card/soft/soft_name.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"

namespace {

using namespace vesk;
namespace fs = std::filesystem;

constexpr const char* kCredentialsPath = "Credentials";
constexpr const char* kSoftTokenPath = "SoftToken";

struct Iterator {
    vyx::CfgKeyPtr key;
    std::uint64_t cursor = 0;
};

std::uint32_t list_keys(void** word, char* name, int size, std::uint32_t flags, const char* path) {
    if (!word) return VeskReportError(E_INVALID_PARAMETER, "No iterator");
    if (name && size > 0) name[0] = 0;
    auto* it = static_cast<Iterator*>(*word);
    if (!it) {
        vyx::CfgKey raw = nullptr;
        if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", path, flags) != vyx::CfgOk) return kQoapiNoRegistryKey;
        it = new Iterator;
        it->key.reset(raw);
    }
    char buffer[1024];
    for (;;) {
        std::uint32_t type = 0, length = sizeof buffer;
        if (vyx::CfgEnumKey(it->key.get(), &it->cursor, buffer, &type, &length) != vyx::CfgOk) break;
        if (type != vyx::CfgTypeKey) continue;
        if (name && size > 0) {
            const std::size_t n = std::min<std::size_t>(length, std::size_t(size) - 1);
            std::memcpy(name, buffer, n);
            name[n] = 0;
        }
        *word = it;
        return 0;
    }
    delete it;
    *word = nullptr;
    return 0;
}

// The value of that name, else the subkey with all below it; false when
// there is neither (a name with "\" never walks below the list).
bool delete_entry(vyx::CfgKey key, const char* name) {
    if (!name || !*name || std::strchr(name, '\\')) return false;
    std::uint32_t type = 0, size = 0;
    if (vyx::CfgQueryValue(key, name, &type, nullptr, &size) == vyx::CfgOk && type != vyx::CfgTypeKey)
        return vyx::CfgSetValue(key, name, type, 0, 0, nullptr, 0) == vyx::CfgOk;
    vyx::CfgKey sub = nullptr;
    if (vyx::CfgOpenSubKey(key, name, 0, &sub) != vyx::CfgOk) return false;
    (void)vyx::CfgCloseKey(sub, 0);
    return vyx::CfgDeleteTree(key, name) == vyx::CfgOk;
}

std::uint32_t open_list(vyx::CfgKeyPtr& key, std::uint32_t flags, const char* path) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", path, flags | vyx::CfgFlagWrite) != vyx::CfgOk)
        return kQoapiNoRegistryKey;
    key.reset(raw);
    return 0;
}

std::string chosen_path(const char* path, bool save, std::u16string_view title) {
    if (path) return path;
    constexpr std::u16string_view kFilter = u"Credential files (*.crd)|*.crd|All files (*.*)|*.*||";
    if (save) return kvapi::SaveFileDialog(title, kFilter).value_or("");
    const std::vector<std::string> paths = kvapi::OpenFilesDialog(title, kFilter);
    return paths.empty() ? std::string() : paths.front();
}

} // namespace

extern "C" {

QOAPI_EXPORT std::uint32_t QOAPI_LoadCred(const char* name, QoapiCredHandle** out) {
    if (!name || !out) return VeskReportError(E_INVALID_PARAMETER, "No name");
    *out = nullptr;
    auto handle = std::make_unique<QoapiCredHandle>();
    if (std::uint32_t rc = VeskLoadCredentials(name, handle->credentials.put())) return rc;
    *out = handle.release();
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_ImportCredFromFile(const char* path) {
    const std::string file = chosen_path(path, false, u"Import credentials");
    if (file.empty()) return kQoapiCanceled;
    std::vector<std::uint8_t> data;
    if (!kvapi::soft_files::read_file(file, data)) return kQoapiCannotOpenFile;
    Buffer buffer;
    if (buffer.assign(data.data(), data.size())) return E_NO_MEMORY;
    const std::string name = fs::path(file).stem().string();
    return VeskImportCredentials(name.c_str(), &buffer);
}

QOAPI_EXPORT std::uint32_t QOAPI_ExportCredToFile(QoapiCredHandle* credentials, const char* path) {
    const std::string file = chosen_path(path, true, u"Export credentials");
    if (file.empty()) return kQoapiCanceled;
    Buffer buffer;
    if (std::uint32_t rc = VeskExportCredentials(credentials ? credentials->credentials.get() : nullptr, &buffer))
        return rc;
    // Credentials are the user's own: written for the user alone.
    if (!kvapi::soft_files::replace_file(file, std::span<const std::uint8_t>(buffer.data, buffer.size))) {
        VESK_TRACE(TRC_VERBOSE, "WriteCertToFile: Can't open certificate file for writing\n");
        return kQoapiCannotWriteFile;
    }
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_ListLocalCredentials(void** iterator, char* name, int size) {
    return list_keys(iterator, name, size, 0, kCredentialsPath);
}

QOAPI_EXPORT std::uint32_t QOAPI_DeleteLocalCred(const char* name) {
    vyx::CfgKeyPtr key;
    if (std::uint32_t rc = open_list(key, 0, kCredentialsPath)) return rc;
    return delete_entry(key.get(), name) ? 0 : 0xFFFFFFFFu;
}

QOAPI_EXPORT std::uint32_t QOAPI_ListSoftTokens(void** iterator, char* name, int size) {
    return list_keys(iterator, name, size, vyx::CfgFlagUser, kSoftTokenPath);
}

QOAPI_EXPORT std::uint32_t QOAPI_DeleteSoftToken(const char* name) {
    vyx::CfgKeyPtr key;
    if (std::uint32_t rc = open_list(key, vyx::CfgFlagUser, kSoftTokenPath)) return rc;
    if (!delete_entry(key.get(), name)) return kQoapiNoSuchSoftToken;
    Ref<ICardCardServer> server;
    if (std::uint32_t rc = VeskGetCardServer(server.put())) return rc;
    return server ? server->refresh_readers(1) : 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_GetSoftTokens() { return 0; }

QOAPI_EXPORT int QOAPI_IsLoggedOn() {
    Ref<ISecCredentials> credentials;
    return VeskGetCredentials(credentials.put()) == 0 && credentials ? 1 : 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_GetLoggedOn(char** identity, char** user) {
    if (identity) *identity = nullptr;
    if (user) *user = nullptr;
    Ref<ISecCredentials> credentials;
    if (std::uint32_t rc = VeskGetCredentials(credentials.put())) return rc;
    if (identity) {
        LibString id;
        if (std::uint32_t rc = credentials->get_id(id.put())) return rc;
        *identity = VeskStringDup(id.c_str() ? id.c_str() : "");
        if (!*identity) return E_NO_MEMORY;
    }
    if (user) {
        char host[256] = {};
        const char* login = ::getlogin();
        std::string text;
        if (login && ::gethostname(host, sizeof host - 1) == 0) text = std::string(host) + "\\" + login;
        *user = VeskStringDup(text.c_str());
        if (!*user) return E_NO_MEMORY;
    }
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_CheckPasswords() {
    Ref<ISecCredentials> credentials;
    if (std::uint32_t rc = VeskGetCredentials(credentials.put())) return rc;
    Ref<IBase> object;
    Ref<ISecSession> session;
    if (credentials->lookup("session", 7, object.put()) == 0 && object &&
        object->query_interface(ISecSession::iid, session.put_void()) == 0 && session)
        (void)session->check_password_change();
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_InstallSoftTokenWizard() {
    if (std::uint32_t rc = VeskInitialize(0)) return rc;
    ui::IUiHost* host = ui::current_host();
    if (!host) return kQoapiCanceled;
    return kvapi::RunSoftImportWizard(*host);
}

QOAPI_EXPORT std::uint32_t QOAPI_ExportSoftTokenWizard(const char* soft_eid) {
    VESK_TRACE(TRC_ERROR, "QOAPI_ExportSoftTokenWizard\n");
    if (!soft_eid || !*soft_eid) return VeskReportError(E_INVALID_PARAMETER, "No soft EID");
    if (std::uint32_t rc = VeskInitialize(0)) return rc;
    std::string name = soft_eid;
    // A folder path names the soft EID by its last part.
    if (name.find('/') != std::string::npos) {
        const std::string folder = fs::path(name).lexically_normal().filename().string();
        if (!soft::soft_name_decode(folder, name)) return VeskReportError(E_INVALID_PARAMETER, "Not a soft EID folder");
    }
    ui::IUiHost* host = ui::current_host();
    if (!host) return kQoapiCanceled;
    return kvapi::RunSoftExportWizard(*host, name);
}

} // extern "C"
