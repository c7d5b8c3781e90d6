#pragma once
// The SSL engine contract: the interface a TLS engine implements, the
// callback record a session is created with, and the text record of the
// error and alert strings. The facade (ssl_facade.h) forwards each SSL_*
// export to the operation of the same name; the operations return 0 or an
// engine code, which the facade puts into the thread's last error.
//
// Engine codes that callers treat specially keep their numbers: 10035 (more
// input is needed from the receive callback), 6606 (the deferrable client
// credential callback answered that the credential comes later), -12216
// (the send callback failed).
#include <cstddef>
#include <cstdint>

#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

inline constexpr std::uint32_t kSslWouldBlock = 10035;
inline constexpr std::uint32_t kSslCredNotReady = 6606;
inline constexpr std::uint32_t kSslNoEngine = 6800;
inline constexpr std::uint32_t kSslSocketWriteError = static_cast<std::uint32_t>(-12216);

// The text of SSL_GetErrorString and SSL_GetAlertString; the caller zeroes
// it, copies `length` bytes out and hands it to SSL_FreeBuffer.
struct SslBuffer {
    char* data;
    std::uint32_t length;
};
static_assert(sizeof(SslBuffer) == 16);

// The callbacks of one session. Every one gets the session's user pointer
// first. The caller zero-fills the record and sets `size` to 96.
struct SslCallbacks {
    std::uint32_t size;
    std::uint32_t reserved;
    // The bytes taken, or -1 with the thread's last error set.
    int (*send)(void* user, const void* data, std::uint32_t length);
    // The bytes copied, or -1 with last error 10035 when nothing is buffered.
    int (*receive)(void* user, void* buffer, std::uint32_t length);
    // Kind 1: an 8-byte IPv4 socket address of the peer; kind 2: the 32-bit
    // value 1; -1 for any other kind.
    int (*information)(void* user, std::uint32_t kind, void* out);
    void* unused32;
    void* unused40;
    void (*handshake_done)(void* user);
    // Calls SSL_SetClientCredentials(session, credential, 0) and returns its
    // result, or -1 without a credential.
    int (*client_credentials)(void* user);
    // 0 after SSL_SetClientCredentials(…, 0), 6606 when the credential comes
    // later through SSL_SetClientCredentials(…, 1), or -1.
    int (*client_credentials_deferrable)(void* user);
    // sending: nonzero for an alert of this side.
    void (*alert)(void* user, int sending, std::uint32_t level, std::uint32_t description);
    // Extension types of the ClientHello: a count of 0 asks for the count.
    int (*client_hello)(void* user, std::uint32_t* types, std::uint32_t* count);
    // The value of one of those extensions; the length is in/out.
    int (*extension_value)(void* user, std::uint32_t type, void* buffer, std::uint64_t* length);
};
static_assert(sizeof(SslCallbacks) == 96);
static_assert(offsetof(SslCallbacks, send) == 8 && offsetof(SslCallbacks, receive) == 16 &&
              offsetof(SslCallbacks, information) == 24 && offsetof(SslCallbacks, handshake_done) == 48 &&
              offsetof(SslCallbacks, client_credentials) == 56 &&
              offsetof(SslCallbacks, client_credentials_deferrable) == 64 && offsetof(SslCallbacks, alert) == 72 &&
              offsetof(SslCallbacks, client_hello) == 80 && offsetof(SslCallbacks, extension_value) == 88);

// Sizes of the session-credential record (SSL_GetSessionCredentials) and of
// its update record (SSL_UpdateSessionCredentials).
inline constexpr std::size_t kSslSessionRecordSize = 576;
inline constexpr std::size_t kSslSessionUpdateSize = 144;

// SSL_GetInfo item 9: the credential the session used (an IBase pointer, 8
// bytes; the caller releases it).
inline constexpr std::uint32_t kSslInfoCredential = 9;

// A hook of the five hook setters, kept by the engine with its user data.
using SslHook = void*;

// The engine, in slot order after IBase. A session is the engine's opaque
// pointer.
class ISslEngine : public IBase {
public:
    static constexpr IID iid = make_guid("8C1E2F4A-3B6D-4F0E-9A57-2D8B61C4E903");

    virtual std::uint32_t Init() = 0;
    virtual std::uint32_t Exit() = 0;
    virtual std::uint32_t Create(void* user, const SslCallbacks* callbacks, std::uint32_t server, void** session) = 0;
    virtual std::uint32_t Accept(void* a, void* b, void* c, void* d) = 0;
    virtual std::uint32_t Close(void* session) = 0;
    virtual std::uint32_t Alert(void* session, std::uint32_t level, std::uint32_t description) = 0;
    virtual std::uint32_t Handshake(void* session) = 0;
    virtual std::uint32_t ReHandshake(void* session, std::uint32_t flags) = 0;
    virtual std::uint32_t DataPending(void* session, std::uint32_t* count) = 0;
    virtual std::uint32_t Recv(void* session, void* buffer, std::uint32_t size, std::uint32_t flags,
                               std::uint32_t* count) = 0;
    virtual std::uint32_t SendPending(void* session, std::uint32_t* count) = 0;
    virtual std::uint32_t Send(void* session, const void* data, std::uint32_t length, std::uint32_t flags,
                               std::uint32_t* count) = 0;
    virtual std::uint32_t SetBool(void* session, std::uint32_t option, std::uint32_t value) = 0;
    virtual std::uint32_t GetBool(void* session, std::uint32_t option, std::uint32_t* value) = 0;
    virtual std::uint32_t SetInfo(void* session, std::uint32_t item, const void* data, std::uint64_t length) = 0;
    virtual std::uint32_t GetInfo(void* session, std::uint32_t item, void* data, std::uint64_t* length) = 0;
    virtual std::uint32_t SetServerCredentials(void* session, ISecCredentials* credentials) = 0;
    virtual std::uint32_t SetClientCredentials(void* session, ISecCredentials* credentials,
                                               std::uint32_t deferred) = 0;
    virtual std::uint32_t CipherSetGlobal(std::uint32_t suite, std::uint32_t enable) = 0;
    virtual std::uint32_t CipherGetGlobal(std::uint32_t suite, std::uint32_t* value) = 0;
    virtual std::uint32_t CipherSet(void* session, std::uint32_t suite, std::uint32_t enable) = 0;
    virtual std::uint32_t CipherGet(void* session, std::uint32_t suite, std::uint32_t* value) = 0;
    virtual std::uint32_t PeerCertificate(void* session, ICertCertificate** certificate) = 0;
    virtual std::uint32_t DropSession(void* session, void* pointer, std::uint32_t value) = 0;
    virtual std::uint32_t FlushClientCache() = 0;
    virtual void FreeBuffer(SslBuffer* buffer) = 0;
    virtual std::uint32_t GetAlertString(std::uint32_t description, std::uint32_t received, SslBuffer* out) = 0;
    virtual std::uint32_t GetErrorString(std::uint32_t code, SslBuffer* out) = 0;
    virtual std::uint32_t GetSessionCredentials(void* session, std::uint32_t flags, void* record) = 0;
    virtual std::uint32_t UpdateSessionCredentials(void* session, std::uint32_t flags, const void* update) = 0;
    virtual std::uint32_t GetStatistics(void* statistics) = 0;
    virtual std::uint32_t SetAuthCertificateHook(void* session, SslHook hook, void* user) = 0;
    virtual std::uint32_t SetBadCertHook(void* session, SslHook hook, void* user) = 0;
    virtual std::uint32_t SetGetClientCredHook(void* session, SslHook hook, void* user) = 0;
    virtual std::uint32_t SetGetClientCredHook2(void* session, SslHook hook, void* user) = 0;
    virtual std::uint32_t SetHandshakeCallback(void* session, SslHook hook, void* user) = 0;
    virtual std::uint32_t SetURL(void* session, const char* url) = 0;

protected:
    ~ISslEngine() = default;
};

} // namespace vesk
