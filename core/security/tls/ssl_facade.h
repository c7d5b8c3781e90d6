#pragma once
// The SSL facade: 37 plain functions over the engine the host registers.
// Each returns 0 (or, for the four counting calls, the engine's count) on
// success and -1 on failure with the code in the thread's last error
// (vyx::GetLastError): 6800 when no engine is registered, else the engine's
// code. SSL_FreeBuffer returns nothing.
//
// A call holds its own reference to the engine for as long as it runs, so
// registering another engine never releases one that a call still uses.
#include <cstdint>

#include "core/runtime/base/export.h"
#include "core/security/tls/ssl_engine.h"

extern "C" {

// Takes a reference to the new engine (null unregisters), then drops the one
// registered before. Always 0.
VESK_EXPORT std::uint32_t VeskRegisterSSLEngine(vesk::ISslEngine* engine);

VESK_EXPORT int SSL_Init();
VESK_EXPORT int SSL_Exit();
VESK_EXPORT int SSL_Create(void* user, const vesk::SslCallbacks* callbacks, std::uint32_t server, void** session);
VESK_EXPORT int SSL_Accept(void* a, void* b, void* c, void* d);
VESK_EXPORT int SSL_Close(void* session);
VESK_EXPORT int SSL_Alert(void* session, std::uint32_t level, std::uint32_t description);
VESK_EXPORT int SSL_Handshake(void* session);
VESK_EXPORT int SSL_ReHandshake(void* session, std::uint32_t flags);
VESK_EXPORT int SSL_DataPending(void* session);
VESK_EXPORT int SSL_Recv(void* session, void* buffer, std::uint32_t size, std::uint32_t flags);
VESK_EXPORT int SSL_SendPending(void* session);
VESK_EXPORT int SSL_Send(void* session, const void* data, std::uint32_t length, std::uint32_t flags);
VESK_EXPORT int SSL_SetBool(void* session, std::uint32_t option, std::uint32_t value);
VESK_EXPORT int SSL_GetBool(void* session, std::uint32_t option, std::uint32_t* value);
VESK_EXPORT int SSL_SetInfo(void* session, std::uint32_t item, const void* data, std::uint64_t length);
VESK_EXPORT int SSL_GetInfo(void* session, std::uint32_t item, void* data, std::uint64_t* length);
VESK_EXPORT int SSL_SetServerCredentials(void* session, vesk::ISecCredentials* credentials);
VESK_EXPORT int SSL_SetClientCredentials(void* session, vesk::ISecCredentials* credentials, std::uint32_t deferred);
VESK_EXPORT int SSL_CipherSetGlobal(std::uint32_t suite, std::uint32_t enable);
VESK_EXPORT int SSL_CipherGetGlobal(std::uint32_t suite, std::uint32_t* value);
VESK_EXPORT int SSL_CipherSet(void* session, std::uint32_t suite, std::uint32_t enable);
VESK_EXPORT int SSL_CipherGet(void* session, std::uint32_t suite, std::uint32_t* value);
VESK_EXPORT int SSL_PeerCertificate(void* session, vesk::ICertCertificate** certificate);
VESK_EXPORT int SSL_DropSession(void* session, void* pointer, std::uint32_t value);
VESK_EXPORT int SSL_FlushClientCache();
VESK_EXPORT void SSL_FreeBuffer(vesk::SslBuffer* buffer);
VESK_EXPORT int SSL_GetAlertString(std::uint32_t description, std::uint32_t received, vesk::SslBuffer* out);
VESK_EXPORT int SSL_GetErrorString(std::uint32_t code, vesk::SslBuffer* out);
VESK_EXPORT int SSL_GetSessionCredentials(void* session, std::uint32_t flags, void* record);
VESK_EXPORT int SSL_UpdateSessionCredentials(void* session, std::uint32_t flags, const void* update);
VESK_EXPORT int SSL_GetStatistics(void* statistics);
VESK_EXPORT int SSL_SetAuthCertificateHook(void* session, vesk::SslHook hook, void* user);
VESK_EXPORT int SSL_SetBadCertHook(void* session, vesk::SslHook hook, void* user);
VESK_EXPORT int SSL_SetGetClientCredHook(void* session, vesk::SslHook hook, void* user);
VESK_EXPORT int SSL_SetGetClientCredHook2(void* session, vesk::SslHook hook, void* user);
VESK_EXPORT int SSL_SetHandshakeCallback(void* session, vesk::SslHook hook, void* user);
VESK_EXPORT int SSL_SetURL(void* session, const char* url);

} // extern "C"
