/*
 * Lets a test play both the network and the application for one client session. The engine reaches
 * the object through the user pointer given to SSL_Create: what it sends piles up in one string,
 * which the test empties with take and passes to a peer, and the peer's answer goes into the other
 * before the next handshake step. Nothing blocks, since a step that runs out of input returns
 * kSslWouldBlock and is simply repeated later. Extensions have to be set before create, and the
 * object must stay at its address afterwards.
 */
#pragma once
// A client session of the libssl engine whose callbacks a test writes, the
// way the TDI connection uses the engine: its transport in two byte strings,
// the deferrable credential callback, alerts, handshake-done and the
// ClientHello extension callbacks recorded or answered from members.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/os/last_error.h"
#include "core/security/tls/ssl_facade.h"
#include "core/security/tls/tests/tls_test_util.h"

namespace vesk::tls_test {

// A client session of the engine driven by the test, with its transport in
// two byte strings.
struct RawClient {
    std::string in, out;
    Ref<ISecCredentials> credential;
    void* session = nullptr;
    // By default the callback puts the handshake off; 0 hands over the credential, and -1 goes on
    // without one.
    int credential_answer = static_cast<int>(kSslCredNotReady);
    int done = 0;
    std::vector<std::array<std::uint32_t, 3>> alerts; // sending, level, description
    std::vector<std::uint32_t> extensions;
    std::map<std::uint32_t, std::string> values;

    static RawClient& of(void* user) { return *static_cast<RawClient*>(user); }
    static int send(void* user, const void* data, std::uint32_t length) {
        of(user).out.append(static_cast<const char*>(data), length);
        return static_cast<int>(length);
    }
    static int receive(void* user, void* buffer, std::uint32_t length) {
        RawClient& c = of(user);
        if (c.in.empty()) {
            // The engine tells "no input yet" from a broken transport by this last error, so it
            // must be set before returning -1.
            vyx::SetLastError(kSslWouldBlock);
            return -1;
        }
        // A short read is fine: of 300 waiting bytes a request for 5 takes 5 and leaves 295 for
        // the next call.
        const std::size_t n = std::min<std::size_t>(length, c.in.size());
        std::memcpy(buffer, c.in.data(), n);
        c.in.erase(0, n);
        return static_cast<int>(n);
    }
    static void handshake_done(void* user) { ++of(user).done; }
    static int deferrable(void* user) {
        RawClient& c = of(user);
        if (c.credential_answer == 0 && SSL_SetClientCredentials(c.session, c.credential.get(), 0) != 0) return -1;
        return c.credential_answer;
    }
    static void alert(void* user, int sending, std::uint32_t level, std::uint32_t description) {
        of(user).alerts.push_back({static_cast<std::uint32_t>(sending), level, description});
    }
    static int client_hello(void* user, std::uint32_t* types, std::uint32_t* count) {
        RawClient& c = of(user);
        // Works in two calls: a count of 0 asks how many types there are, and the next call brings
        // an array of at least that size.
        if (*count == 0) {
            *count = static_cast<std::uint32_t>(c.extensions.size());
            return 0;
        }
        if (*count < c.extensions.size()) return -1;
        std::copy(c.extensions.begin(), c.extensions.end(), types);
        *count = static_cast<std::uint32_t>(c.extensions.size());
        return 0;
    }
    static int extension_value(void* user, std::uint32_t type, void* buffer, std::uint64_t* length) {
        RawClient& c = of(user);
        auto it = c.values.find(type);
        // Both failures return -1 and differ in the length: 0 means no value, a larger one the
        // size to come back with.
        if (it == c.values.end()) {
            *length = 0;
            return -1;
        }
        if (*length < it->second.size()) {
            *length = it->second.size();
            return -1;
        }
        std::memcpy(buffer, it->second.data(), it->second.size());
        *length = it->second.size();
        return 0;
    }

    void create() {
        SslCallbacks cb{};
        cb.size = sizeof cb;
        cb.send = send;
        cb.receive = receive;
        cb.handshake_done = handshake_done;
        cb.client_credentials_deferrable = deferrable;
        cb.alert = alert;
        // Decided once, here: extensions added after create are not announced.
        if (!extensions.empty()) {
            cb.client_hello = client_hello;
            cb.extension_value = extension_value;
        }
        ASSERT_EQ(SSL_Create(this, &cb, 0, &session), 0) << vyx::GetLastError();
        // The session gets no URL here, so there is no name to hold the peer's certificate
        // against.
        ASSERT_EQ(SSL_SetBool(session, kSslOptionCheckName, 0), 0);
    }
    ~RawClient() {
        // Closed while the strings still exist, as a callback made during closing would use them.
        if (session) (void)SSL_Close(session);
    }
    // -1 and the last error, or 0.
    std::uint32_t handshake() { return SSL_Handshake(session) == 0 ? 0 : vyx::GetLastError(); }
};

// Empties the string as it hands the bytes over, so no flight is delivered twice.
inline Buffer take(std::string& s) {
    Buffer b = bytes(s);
    s.clear();
    return b;
}

} // namespace vesk::tls_test
