#pragma once
// The installer actions of the client library. MsiUninstallClient prepares
// the removal of the client: the card servers stop (their stop file, which
// each card server keeps while it runs, is removed), the agents stop (a
// root-owned kvapp.stop appears in the machine runtime folder), and the
// account bindings the suite marked ("HT:" at the start of the user
// comment) are undone; an account is enabled again only when the suite
// itself had disabled it.
#include <cstdint>

#include "clientapi/qoapi.h"

extern "C" {
QOAPI_EXPORT std::uint32_t CheckUninstall(void* install);
QOAPI_EXPORT std::uint32_t CheckUpgrade(void* install);
QOAPI_EXPORT std::uint32_t MsiCheckUninstall(void* install);
QOAPI_EXPORT std::uint32_t QOAPI_CreateCred(void* a, void* b, void* c);
// 0 when done, 1 when the accounts cannot be listed.
QOAPI_EXPORT std::uint32_t MsiUninstallClient(void* install);
}

namespace vesk::kvapi {
inline constexpr const char* kCardServerStopName = "cardserver.stop";
inline constexpr const char* kAgentStopName = "kvapp.stop";
} // namespace vesk::kvapi
