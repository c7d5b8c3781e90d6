/*
 * Passes each exported SSL call to the registered engine and turns the engine's code into a return
 * value plus the thread's last error. A call gets a counted reference from current(), runs one
 * engine operation through it and hands the code to result(), or to counted() where success
 * carries a number. The engine pointer behind registered() is the only state kept here; sessions,
 * hooks and settings live in the engine. An engine therefore has to be registered before the other
 * calls can succeed.
 */
#include "core/security/tls/ssl_facade.h"

#include <mutex>

#include "core/runtime/os/last_error.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// The registered engine. The lock guards only the pointer: a call copies a
// reference under it and runs without it, so an engine swapped out goes away
// when its last running call ends. Never destroyed, so that a call made
// while the process exits still finds the lock.
struct Registered {
    std::mutex lock; // guards engine
    Ref<ISslEngine> engine;
};

// The function-local static is built on first use, once even when threads race, so a call made
// during static initialisation finds it ready too.
Registered& registered() {
    static Registered* r = new Registered;
    return *r;
}

// The returned copy is made before the guard unlocks, so a swap in another thread cannot drop the
// last reference between reading the pointer and counting it. The result is null when no engine is
// registered.
Ref<ISslEngine> current() {
    Registered& r = registered();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.engine;
}

// Returns -1 itself so that callers can leave with a single return statement.
int no_engine() {
    vyx::SetLastError(kSslNoEngine);
    return -1;
}

// The facade's rule for an engine result.
int result(std::uint32_t code) {
    // Success leaves the last error as it was, so it means something only after a -1. An engine
    // code of 10035, for example, becomes -1 with last error 10035.
    if (code == 0) return 0;
    vyx::SetLastError(code);
    return -1;
}

// The count is used only when the code is 0: code 0 with count 5 returns 5, while a nonzero code
// returns -1 and drops the count. A return of 0 is thus a success with nothing counted.
int counted(std::uint32_t code, std::uint32_t count) {
    if (code != 0) return result(code);
    return static_cast<int>(count);
}

// Runs op(engine) under the facade's rule.
template <class Op>
int forward(Op&& op) {
    // This local reference keeps the engine alive until op has returned; op itself sees only a raw
    // pointer and must not keep it.
    Ref<ISslEngine> e = current();
    if (!e) return no_engine();
    return result(op(e.get()));
}

} // namespace
} // namespace vesk

using vesk::forward;
using vesk::ISslEngine;

extern "C" {

std::uint32_t VeskRegisterSSLEngine(vesk::ISslEngine* engine) {
    // Declared ahead of the inner block so that it outlives the lock guard in there.
    vesk::Ref<ISslEngine> old;
    {
        vesk::Registered& r = vesk::registered();
        std::lock_guard<std::mutex> hold(r.lock);
        // Registering the engine that is already in place works as well: its count goes up here
        // before the old reference is given up, so it does not reach zero in between.
        vesk::Ref<ISslEngine> fresh(engine); // the new reference first
        // Moving the old reference out first leaves the next assignment nothing to release while
        // the lock is held.
        old = std::move(r.engine);
        r.engine = std::move(fresh);
    }
    // The old engine's reference is dropped outside the lock: its release may
    // run engine code that calls back into the facade.
    return 0;
}

// Written out instead of using forward() because a missing engine is also traced here; the return
// value and last error are the same as forward() would give.
int SSL_Init() {
    vesk::Ref<ISslEngine> e = vesk::current();
    if (!e) {
        VESK_TRACE(TRC_ERROR, "SSL_Init: No g_pEngine\n");
        return vesk::no_engine();
    }
    return vesk::result(e->Init());
}

// Leaves the engine registered. The facade's reference goes only when VeskRegisterSSLEngine is
// called again, with null or another engine.
int SSL_Exit() { return forward([&](ISslEngine* e) { return e->Exit(); }); }

// The facade does not record which engine made a session. Later calls go to whichever engine is
// registered at that moment, so sessions should be closed before another engine is registered.
int SSL_Create(void* user, const vesk::SslCallbacks* callbacks, std::uint32_t server, void** session) {
    return forward([&](ISslEngine* e) { return e->Create(user, callbacks, server, session); });
}

int SSL_Accept(void* a, void* b, void* c, void* d) {
    return forward([&](ISslEngine* e) { return e->Accept(a, b, c, d); });
}

int SSL_Close(void* session) { return forward([&](ISslEngine* e) { return e->Close(session); }); }

int SSL_Alert(void* session, std::uint32_t level, std::uint32_t description) {
    return forward([&](ISslEngine* e) { return e->Alert(session, level, description); });
}

int SSL_Handshake(void* session) { return forward([&](ISslEngine* e) { return e->Handshake(session); }); }

int SSL_ReHandshake(void* session, std::uint32_t flags) {
    return forward([&](ISslEngine* e) { return e->ReHandshake(session, flags); });
}

// The counting calls do not use forward(), which can return only 0 or -1 and would lose the count.
int SSL_DataPending(void* session) {
    vesk::Ref<ISslEngine> e = vesk::current();
    if (!e) return vesk::no_engine();
    // Starts at 0 so that an engine that succeeds without writing a count yields 0 and not an
    // indeterminate value.
    std::uint32_t count = 0;
    const std::uint32_t rc = e->DataPending(session, &count);
    return vesk::counted(rc, count);
}

int SSL_Recv(void* session, void* buffer, std::uint32_t size, std::uint32_t flags) {
    vesk::Ref<ISslEngine> e = vesk::current();
    if (!e) return vesk::no_engine();
    std::uint32_t count = 0;
    const std::uint32_t rc = e->Recv(session, buffer, size, flags, &count);
    return vesk::counted(rc, count);
}

int SSL_SendPending(void* session) {
    vesk::Ref<ISslEngine> e = vesk::current();
    if (!e) return vesk::no_engine();
    std::uint32_t count = 0;
    const std::uint32_t rc = e->SendPending(session, &count);
    return vesk::counted(rc, count);
}

// Returns the engine's count, not length, so a caller that needs the whole buffer taken has to
// compare the two.
int SSL_Send(void* session, const void* data, std::uint32_t length, std::uint32_t flags) {
    vesk::Ref<ISslEngine> e = vesk::current();
    if (!e) return vesk::no_engine();
    std::uint32_t count = 0;
    const std::uint32_t rc = e->Send(session, data, length, flags, &count);
    return vesk::counted(rc, count);
}

int SSL_SetBool(void* session, std::uint32_t option, std::uint32_t value) {
    return forward([&](ISslEngine* e) { return e->SetBool(session, option, value); });
}

// The option's value arrives through the pointer; the return value tells only whether the call
// succeeded.
int SSL_GetBool(void* session, std::uint32_t option, std::uint32_t* value) {
    return forward([&](ISslEngine* e) { return e->GetBool(session, option, value); });
}

int SSL_SetInfo(void* session, std::uint32_t item, const void* data, std::uint64_t length) {
    return forward([&](ISslEngine* e) { return e->SetInfo(session, item, data, length); });
}

int SSL_GetInfo(void* session, std::uint32_t item, void* data, std::uint64_t* length) {
    return forward([&](ISslEngine* e) { return e->GetInfo(session, item, data, length); });
}

int SSL_SetServerCredentials(void* session, vesk::ISecCredentials* credentials) {
    return forward([&](ISslEngine* e) { return e->SetServerCredentials(session, credentials); });
}

// Can be called from inside an engine callback, as the client credential callbacks do: the
// facade's lock is not recursive, but it is already released while the engine runs.
int SSL_SetClientCredentials(void* session, vesk::ISecCredentials* credentials, std::uint32_t deferred) {
    return forward([&](ISslEngine* e) { return e->SetClientCredentials(session, credentials, deferred); });
}

// No session is involved and the facade stores nothing, so it does not carry this setting over to
// an engine registered later.
int SSL_CipherSetGlobal(std::uint32_t suite, std::uint32_t enable) {
    return forward([&](ISslEngine* e) { return e->CipherSetGlobal(suite, enable); });
}

int SSL_CipherGetGlobal(std::uint32_t suite, std::uint32_t* value) {
    return forward([&](ISslEngine* e) { return e->CipherGetGlobal(suite, value); });
}

int SSL_CipherSet(void* session, std::uint32_t suite, std::uint32_t enable) {
    return forward([&](ISslEngine* e) { return e->CipherSet(session, suite, enable); });
}

int SSL_CipherGet(void* session, std::uint32_t suite, std::uint32_t* value) {
    return forward([&](ISslEngine* e) { return e->CipherGet(session, suite, value); });
}

int SSL_PeerCertificate(void* session, vesk::ICertCertificate** certificate) {
    return forward([&](ISslEngine* e) { return e->PeerCertificate(session, certificate); });
}

int SSL_DropSession(void* session, void* pointer, std::uint32_t value) {
    return forward([&](ISslEngine* e) { return e->DropSession(session, pointer, value); });
}

int SSL_FlushClientCache() { return forward([&](ISslEngine* e) { return e->FlushClientCache(); }); }

// Without an engine this does nothing and leaves the last error alone. The buffer goes to the
// engine registered now, so free the strings of one engine before registering another.
void SSL_FreeBuffer(vesk::SslBuffer* buffer) {
    if (vesk::Ref<ISslEngine> e = vesk::current()) e->FreeBuffer(buffer);
}

int SSL_GetAlertString(std::uint32_t description, std::uint32_t received, vesk::SslBuffer* out) {
    return forward([&](ISslEngine* e) { return e->GetAlertString(description, received, out); });
}

int SSL_GetErrorString(std::uint32_t code, vesk::SslBuffer* out) {
    return forward([&](ISslEngine* e) { return e->GetErrorString(code, out); });
}

// The untyped pointer carries no size: record needs room for kSslSessionRecordSize (576) bytes,
// and the update record of the next function has kSslSessionUpdateSize (144).
int SSL_GetSessionCredentials(void* session, std::uint32_t flags, void* record) {
    return forward([&](ISslEngine* e) { return e->GetSessionCredentials(session, flags, record); });
}

int SSL_UpdateSessionCredentials(void* session, std::uint32_t flags, const void* update) {
    return forward([&](ISslEngine* e) { return e->UpdateSessionCredentials(session, flags, update); });
}

int SSL_GetStatistics(void* statistics) {
    return forward([&](ISslEngine* e) { return e->GetStatistics(statistics); });
}

// In this and the other hook setters the hook is a plain void pointer, so the compiler cannot
// check that its signature is the one the engine expects.
int SSL_SetAuthCertificateHook(void* session, vesk::SslHook hook, void* user) {
    return forward([&](ISslEngine* e) { return e->SetAuthCertificateHook(session, hook, user); });
}

int SSL_SetBadCertHook(void* session, vesk::SslHook hook, void* user) {
    return forward([&](ISslEngine* e) { return e->SetBadCertHook(session, hook, user); });
}

int SSL_SetGetClientCredHook(void* session, vesk::SslHook hook, void* user) {
    return forward([&](ISslEngine* e) { return e->SetGetClientCredHook(session, hook, user); });
}

int SSL_SetGetClientCredHook2(void* session, vesk::SslHook hook, void* user) {
    return forward([&](ISslEngine* e) { return e->SetGetClientCredHook2(session, hook, user); });
}

int SSL_SetHandshakeCallback(void* session, vesk::SslHook hook, void* user) {
    return forward([&](ISslEngine* e) { return e->SetHandshakeCallback(session, hook, user); });
}

// The string is not copied here, so it must stay valid at least until the call returns.
int SSL_SetURL(void* session, const char* url) {
    return forward([&](ISslEngine* e) { return e->SetURL(session, url); });
}

} // extern "C"
