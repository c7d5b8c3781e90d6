#pragma once
// sCom between processes: listening, publication, references, connecting,
// class modules, in-process calls and who an object is served to.
//
// An exported object is served to root and to the process's own user; an
// object handed to a peer in a call is served to that peer's user as well.
// sComAllowUser widens that for a published object (kSComAnyUser: everyone).
// References received from a peer that name a third process are followed
// only when the peer is root, runs as this process's user or as the user of
// that third process.
#include <cstdint>
#include <typeinfo>

#include "core/runtime/base/export.h"
#include "core/runtime/scom/scom.h"
#include "core/runtime/scom/stream.h"

namespace vesk {

inline constexpr int kSComScopeUser = 1;
inline constexpr int kSComScopeMachine = 2;
inline constexpr int kSComScopeProcess = 3;
inline constexpr std::uint32_t kSComEveryone = 0xFFFFFFFFu;

class ISecCredentials;

// The thread's impersonation as start-up keeps it (start-up sits above sCom
// and installs these): the current credentials queried for an identifier (3
// when the thread acts for nobody), back to the previous ones, act for
// credentials. sComConnect uses them to look a name up as the process's own
// user when the impersonated user's registry lacks it.
using sComCurrentImpersonationFn = std::uint32_t (*)(const IID* iid, void** out);
using sComRevertFn = std::uint32_t (*)();
using sComImpersonateFn = std::uint32_t (*)(ISecCredentials* credentials);
// Null functions remove the hooks.
void scom_set_impersonation_hooks(const IID* credentials_iid, sComCurrentImpersonationFn current,
                                  sComRevertFn revert, sComImpersonateFn impersonate) noexcept;

// Tells proxies which C++ interface an identifier is, so that sanitizer
// builds see a proper dynamic type behind a proxy.
VESK_EXPORT void scom_bind_type_info(const IID& iid, const std::type_info& type);
template <class T>
void scom_bind_interface() {
    scom_bind_type_info(T::iid, typeid(T));
}

} // namespace vesk

extern "C" {

// Opens the endpoint "SCOM-<pid>" once; with start_thread the listen thread.
[[nodiscard]] VESK_EXPORT std::uint32_t sComListen(int start_thread);
[[nodiscard]] VESK_EXPORT std::uint32_t sComPublish(const char* name, int scope, const IID* iid, IBase* object);
[[nodiscard]] VESK_EXPORT std::uint32_t sComUnpublish(const char* name, IBase* object);
// "IOR:" and 40 hex digits, a library string (VeskStringFree).
[[nodiscard]] VESK_EXPORT std::uint32_t sComObjectToString(IBase* object, const IID* iid, char** text);
[[nodiscard]] VESK_EXPORT std::uint32_t sComConnect(const char* name, const IID* iid, void** out);
[[nodiscard]] VESK_EXPORT std::uint32_t sComLoadInstance(const char* class_name, void** out);
// Serves a published (or text-formed) object to a user as well; 102 when the
// object has no stub.
[[nodiscard]] VESK_EXPORT std::uint32_t sComAllowUser(IBase* object, std::uint32_t uid);

[[nodiscard]] VESK_EXPORT std::uint32_t sComCreateLocalMarshalStream(vesk::sComStream** out);
// Calls slot of object with the in values of a stream of
// sComCreateLocalMarshalStream; the stream then holds the out values.
[[nodiscard]] VESK_EXPORT std::uint32_t sComCallLocal(IBase* object, const vesk::sComInterfaceDesc* desc,
                                                      unsigned slot, vesk::ISComMarshalStream* stream);

} // extern "C"
