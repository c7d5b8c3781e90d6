#pragma once
// The credential and soft EID exports of libkvapi.so. Results as in qoapi.h.
#include <cstdint>
#include <string>

#include "clientapi/logon/qoapi_logon.h"
#include "clientapi/qoapi.h"
#include "platform/ui/model/host.h"

inline constexpr std::uint32_t kQoapiNoRegistryKey = 0xE2000014;
inline constexpr std::uint32_t kQoapiNoSuchSoftToken = 0xE200001D;
inline constexpr std::uint32_t kQoapiCannotOpenFile = 0xE200000A;
inline constexpr std::uint32_t kQoapiCannotWriteFile = 0xE2000016;

extern "C" {

// The machine credentials of that name in a new handle (free it with
// QOAPI_FreeCred); 0 or the core library's code.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_LoadCred(const char* name, QoapiCredHandle** out);
// Credentials from a file (the open dialog without a path); the core
// library does not import them yet (507).
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_ImportCredFromFile(const char* path);
// The credentials into a file (the save dialog without a path).
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_ExportCredToFile(QoapiCredHandle* credentials, const char* path);
// One name a call of the machine's credentials: `iterator` starts at null
// and is null again after the last (an empty name); 0xE2000014 when the key
// cannot be opened.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_ListLocalCredentials(void** iterator, char* name, int size);
// 0; 0xE2000014; 0xFFFFFFFF when nothing of that name exists.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_DeleteLocalCred(const char* name);
// The same over the user's soft tokens.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_ListSoftTokens(void** iterator, char* name, int size);
// 0; 0xE2000014; 0xE200001D for an unknown name; then the card server's
// code of refreshing its readers.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_DeleteSoftToken(const char* name);
// Always 0; writes nothing (no part of the suite reads a soft card path).
QOAPI_EXPORT std::uint32_t QOAPI_GetSoftTokens();
// 1 when the calling thread has current credentials, else 0.
QOAPI_EXPORT int QOAPI_IsLoggedOn();
// The current credentials' identity and the user ("domain\user") as new
// strings; either out may be null.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_GetLoggedOn(char** identity, char** user);
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_CheckPasswords();
// The soft EID import wizard on the process's dialog host: 0 when it
// finished, 0xE2000011 otherwise (also without a host).
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_InstallSoftTokenWizard();
// The export wizard for one soft EID: its name as the soft EID list shows
// it, or the path of its folder. 0; 0xE2000011; the error of opening it.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_ExportSoftTokenWizard(const char* soft_eid);

} // extern "C"

namespace vesk::kvapi {

// The wizards on a given host (the pages that launch them pass theirs).
[[nodiscard]] std::uint32_t RunSoftImportWizard(ui::IUiHost& host);
[[nodiscard]] std::uint32_t RunSoftExportWizard(ui::IUiHost& host, const std::string& name);

} // namespace vesk::kvapi
