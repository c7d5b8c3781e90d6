// The facade's rule over a stub engine and without one: -1 with last error
// 6800 when nothing is registered, the engine's code as last error on its
// failure, counts passed back as results, and engine swaps that never
// release an engine a call still runs in.
#include <gtest/gtest.h>

#include <functional>

#include "core/runtime/os/last_error.h"
#include "core/security/tls/ssl_facade.h"
#include "core/security/tls/tests/stub_engine.h"

namespace vesk::tls_test {
namespace {

// The destructor also runs when an ASSERT leaves the test early, so the engine registered there
// does not stay behind for the next test.
struct Unregister {
    ~Unregister() { (void)VeskRegisterSSLEngine(nullptr); }
};

// Every export but SSL_FreeBuffer, with harmless arguments.
std::vector<std::pair<const char*, std::function<int()>>> every_call() {
    // The arguments are static because the closures outlive this function's frame; static locals
    // also need no capture.
    static std::uint32_t u32 = 0;
    // Goes to SSL_GetInfo as the length of its data and stays within the 16 bytes of the array
    // passed with it.
    static std::uint64_t u64 = 8;
    static std::uint8_t bytes[16];
    static SslBuffer text{};
    // A made-up handle. The stub only compares it with its open sessions, finds no match and gives
    // its scripted answer, so nothing dereferences it there.
    static void* session = reinterpret_cast<void*>(0x1000);
    static ICertCertificate* cert = nullptr;
    SslCallbacks cb{};
    cb.size = sizeof cb;
    return {
        {"SSL_Init", [] { return SSL_Init(); }},
        {"SSL_Exit", [] { return SSL_Exit(); }},
        {"SSL_Accept", [] { return SSL_Accept(nullptr, nullptr, nullptr, nullptr); }},
        {"SSL_Close", [] { return SSL_Close(session); }},
        {"SSL_Alert", [] { return SSL_Alert(session, 1, 0); }},
        {"SSL_Handshake", [] { return SSL_Handshake(session); }},
        {"SSL_ReHandshake", [] { return SSL_ReHandshake(session, 0); }},
        {"SSL_DataPending", [] { return SSL_DataPending(session); }},
        {"SSL_Recv", [] { return SSL_Recv(session, bytes, sizeof bytes, 0); }},
        {"SSL_SendPending", [] { return SSL_SendPending(session); }},
        {"SSL_Send", [] { return SSL_Send(session, bytes, sizeof bytes, 0); }},
        {"SSL_SetBool", [] { return SSL_SetBool(session, 3, 1); }},
        {"SSL_GetBool", [] { return SSL_GetBool(session, 3, &u32); }},
        {"SSL_SetInfo", [] { return SSL_SetInfo(session, 1, bytes, 8); }},
        {"SSL_GetInfo", [] { return SSL_GetInfo(session, 9, bytes, &u64); }},
        {"SSL_SetServerCredentials", [] { return SSL_SetServerCredentials(session, nullptr); }},
        {"SSL_SetClientCredentials", [] { return SSL_SetClientCredentials(session, nullptr, 0); }},
        {"SSL_CipherSetGlobal", [] { return SSL_CipherSetGlobal(0xFFFF, 0); }},
        {"SSL_CipherGetGlobal", [] { return SSL_CipherGetGlobal(10, &u32); }},
        {"SSL_CipherSet", [] { return SSL_CipherSet(session, 10, 1); }},
        {"SSL_CipherGet", [] { return SSL_CipherGet(session, 10, &u32); }},
        {"SSL_PeerCertificate", [] { return SSL_PeerCertificate(session, &cert); }},
        {"SSL_DropSession", [] { return SSL_DropSession(session, nullptr, 0); }},
        {"SSL_FlushClientCache", [] { return SSL_FlushClientCache(); }},
        {"SSL_GetAlertString", [] { return SSL_GetAlertString(40, 1, &text); }},
        {"SSL_GetErrorString", [] { return SSL_GetErrorString(1, &text); }},
        {"SSL_GetSessionCredentials", [] { return SSL_GetSessionCredentials(session, 0, bytes); }},
        {"SSL_UpdateSessionCredentials", [] { return SSL_UpdateSessionCredentials(session, 0, bytes); }},
        {"SSL_GetStatistics", [] { return SSL_GetStatistics(bytes); }},
        {"SSL_SetAuthCertificateHook", [] { return SSL_SetAuthCertificateHook(session, nullptr, nullptr); }},
        {"SSL_SetBadCertHook", [] { return SSL_SetBadCertHook(session, nullptr, nullptr); }},
        {"SSL_SetGetClientCredHook", [] { return SSL_SetGetClientCredHook(session, nullptr, nullptr); }},
        {"SSL_SetGetClientCredHook2", [] { return SSL_SetGetClientCredHook2(session, nullptr, nullptr); }},
        {"SSL_SetHandshakeCallback", [] { return SSL_SetHandshakeCallback(session, nullptr, nullptr); }},
        {"SSL_SetURL", [] { return SSL_SetURL(session, "localhost"); }},
        {"SSL_Create", [cb] {
             // The new handle goes into a local, so a Create that succeeds cannot replace the
             // static session the other entries share. cb is captured by value because the
             // original ends with every_call().
             void* made = session;
             return SSL_Create(nullptr, &cb, 0, &made);
         }},
    };
}

TEST(SslFacade, WithoutAnEngineEveryExportFailsWithNoEngine) {
    (void)VeskRegisterSSLEngine(nullptr);
    // The vector is a temporary, but the range-for keeps it alive for the whole loop.
    for (auto& [name, call] : every_call()) {
        // Reset before each call; otherwise the 6800 left by the previous export would pass for
        // this one's.
        vyx::SetLastError(0);
        EXPECT_EQ(call(), -1) << name;
        EXPECT_EQ(vyx::GetLastError(), kSslNoEngine) << name;
    }
    SslBuffer text{};
    // This export returns nothing, so it has no place in the table. The check is that both a real
    // and a null buffer come back without an engine.
    SSL_FreeBuffer(&text); // quietly nothing
    SSL_FreeBuffer(nullptr);
}

TEST(SslFacade, CreateWithoutAnEngineLeavesTheSessionUntouched) {
    (void)VeskRegisterSSLEngine(nullptr);
    SslCallbacks cb{};
    cb.size = sizeof cb;
    // A recognisable value other than null, so the comparison below notices an overwritten handle
    // as well as a cleared one.
    void* session = reinterpret_cast<void*>(0x5678);
    EXPECT_EQ(SSL_Create(nullptr, &cb, 1, &session), -1);
    EXPECT_EQ(session, reinterpret_cast<void*>(0x5678));
}

TEST(SslFacade, AnEngineFailureIsMinusOneWithItsCodeAsLastError) {
    Unregister unregister;
    auto* engine = new StubEngine;
    // The stub answers SetServerCredentials from a field of its own, so both fields need the code
    // for all the operations in the loop to fail alike.
    engine->result = engine->server_credentials_result = kSslSocketWriteError;
    // The counting operations store this 5 even while they fail. The -1 expected below therefore
    // shows that the failure wins over a count that is present.
    engine->count = 5;
    ASSERT_EQ(VeskRegisterSSLEngine(engine), 0u);
    // Gives up the test's own reference. The registration holds another, so the raw pointer stays
    // usable until the engine is replaced or cleared.
    engine->release();
    for (auto& [name, call] : every_call()) {
        // Create answers from create_result, which is still 0 here, so it would succeed. This is
        // also why the number of calls compared below is one less than the table.
        if (std::string(name) == "SSL_Create") continue;
        vyx::SetLastError(0);
        EXPECT_EQ(call(), -1) << name;
        EXPECT_EQ(vyx::GetLastError(), kSslSocketWriteError) << name;
    }
    // Every call reached the engine operation of its name.
    EXPECT_EQ(engine->calls.size(), every_call().size() - 1);
}

TEST(SslFacade, CountsOfTheEngineAreTheResults) {
    Unregister unregister;
    auto* engine = new StubEngine;
    ASSERT_EQ(VeskRegisterSSLEngine(engine), 0u);
    engine->release();
    std::uint8_t buffer[8];
    // 0 must come back as a plain result and not as a failure. 4096 is larger than the buffer,
    // which does no harm because the stub reports the count without writing any data.
    for (std::uint32_t count : {0u, 1u, 4096u}) {
        engine->count = count;
        // A null session is enough: without an on_recv function the stub answers from count and
        // result alone.
        EXPECT_EQ(SSL_Recv(nullptr, buffer, sizeof buffer, 0), static_cast<int>(count));
        EXPECT_EQ(SSL_Send(nullptr, buffer, sizeof buffer, 0), static_cast<int>(count));
        EXPECT_EQ(SSL_DataPending(nullptr), static_cast<int>(count));
        EXPECT_EQ(SSL_SendPending(nullptr), static_cast<int>(count));
    }
    // The facade's own calls succeed with 0.
    EXPECT_EQ(SSL_Init(), 0);
    EXPECT_EQ(SSL_SetURL(nullptr, "localhost"), 0);
}

TEST(SslFacade, RegisteringTheRegisteredEngineAgainKeepsItAlive) {
    Unregister unregister;
    bool destroyed = false;
    auto* engine = new StubEngine;
    engine->destroyed = &destroyed;
    ASSERT_EQ(VeskRegisterSSLEngine(engine), 0u);
    engine->release(); // the facade's reference is the only one
    // The engine replaces itself while the facade holds the only reference. If the old reference
    // were dropped before the new one is taken, the count would reach zero and the engine would be
    // destroyed here.
    ASSERT_EQ(VeskRegisterSSLEngine(engine), 0u);
    EXPECT_FALSE(destroyed);
    // Shows that the engine is still registered, not merely alive; with an empty registration this
    // would be -1.
    EXPECT_EQ(SSL_Init(), 0);
    (void)VeskRegisterSSLEngine(nullptr);
    // Clearing the registration drops the last reference, and the stub's destructor sets the flag.
    // This also shows that registering twice left no extra reference behind.
    EXPECT_TRUE(destroyed);
}

// An engine swapped out while one of its calls runs lives until that call
// ends (the sanitizer catches a call that runs on in a released engine).
TEST(SslFacade, AnEngineSwappedOutDuringItsCallLivesUntilTheCallEnds) {
    Unregister unregister;
    bool old_destroyed = false;
    auto* old_engine = new StubEngine;
    old_engine->destroyed = &old_destroyed;
    auto* new_engine = new StubEngine;
    // This runs on the stack of the old engine's Init and calls back into the facade. The closure
    // is itself a member of the old engine, so releasing that engine now would destroy the
    // function being executed.
    old_engine->during_init = [&] {
        (void)VeskRegisterSSLEngine(new_engine);
        // The registration no longer refers to the old engine here; only the reference held for
        // the running call keeps it alive.
        EXPECT_FALSE(old_destroyed);
    };
    ASSERT_EQ(VeskRegisterSSLEngine(old_engine), 0u);
    old_engine->release();
    EXPECT_EQ(SSL_Init(), 0);
    // The call's reference is gone once SSL_Init has returned, so the old engine does not linger
    // either.
    EXPECT_TRUE(old_destroyed);
    EXPECT_EQ(SSL_Exit(), 0);
    // Exactly one entry: Init ran to its end in the old engine, and the first call after the swap
    // went to the new one.
    EXPECT_EQ(new_engine->calls, std::vector<std::string>{"Exit"});
    // The test kept its own reference until here because it reads calls above; the facade's
    // reference goes when unregister is destroyed.
    new_engine->release();
}

} // namespace
} // namespace vesk::tls_test
