/*
 * Stands in for a TLS engine without doing any TLS: an operation records itself in one ordered
 * list, then returns a scripted code or hands over to a function the test supplied. Create
 * allocates a record and gives out its address as the opaque handle. Operations with per-session
 * behaviour look the handle up among the open records first, so a null or made-up handle gets the
 * plain scripted answer. Scripts are ordinary public fields, read at the moment of the call, and
 * must be set before it; there is no locking. Reference counting ends the engine's life, and its
 * destructor frees the sessions still open.
 */
#pragma once
// An SSL engine for tests of the facade and the handlers: it records the
// calls it gets and answers each with what the test scripted (0 unless told
// otherwise). A session is a pointer to the engine's Session record.
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <algorithm>

#include "core/security/tls/ssl_engine.h"

namespace vesk::tls_test {

// The private destructor rules out stack objects and a delete from outside: a test creates the
// engine with new and gives up its reference with release().
class StubEngine final : public ISslEngine, public sComBase {
public:
    // Keeps what Create and the credential setters were given, so that a scripted function can use
    // the user pointer and the callbacks, and a test can check the rest.
    struct Session {
        void* user = nullptr;
        // A copy of the struct, so the caller's own need not outlive Create.
        SslCallbacks cb{};
        std::uint32_t server = 0;
        Ref<ISecCredentials> server_credentials, client_credentials;
        std::uint32_t deferred = 0;
    };

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISslEngine>(this, id, out);
    }

    // Calls by operation name, in order.
    std::vector<std::string> calls;
    // Option and value in call order, including the call that is scripted to fail, since the pair
    // is stored before the answer is chosen.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> options; // SetBool
    // Scripted answers.
    std::uint32_t create_result = 0;
    std::uint32_t result = 0;              // every other operation
    std::uint32_t server_credentials_result = 0;
    std::uint32_t set_bool_fails_for = 0;  // option whose SetBool answers 1234
    std::uint32_t count = 0;               // the counting operations' output
    // This function and the two below replace the scripted answer entirely, but only for a handle
    // of an open session.
    std::function<std::uint32_t(Session&)> on_handshake;
    std::function<std::uint32_t(Session&, void*, std::uint32_t, std::uint32_t*)> on_recv;
    std::function<std::uint32_t(Session&, const void*, std::uint32_t, std::uint32_t*)> on_send;
    std::function<void()> during_init; // runs inside Init
    // GetInfo, GetAlertString and GetSessionCredentials, when set.
    std::function<std::uint32_t(std::uint32_t, void*, std::uint64_t*)> on_get_info;
    std::function<std::uint32_t(std::uint32_t, std::uint32_t, SslBuffer*)> on_alert_string;
    std::function<std::uint32_t(void*)> on_session_credentials;
    // Belongs to the test and is written by the destructor, so it has to be valid for as long as
    // the engine lives.
    bool* destroyed = nullptr;
    // Null before the first Create and again once this very session is closed; it does not fall
    // back to an older session that is still open.
    Session* session = nullptr; // the last one made
    // Counts calls, not sessions: closing an unknown handle, or the same one twice, adds to it
    // too.
    int closes = 0;

    std::uint32_t Init() override {
        calls.push_back("Init");
        // The function may swap the registered engine. The next line still reads a member, so
        // whoever called Init must hold a reference until it returns.
        if (during_init) during_init();
        return result;
    }
    std::uint32_t Exit() override { return log("Exit"); }
    std::uint32_t Create(void* user, const SslCallbacks* callbacks, std::uint32_t server, void** out) override {
        calls.push_back("Create");
        // A scripted failure leaves before anything is allocated: *out and session keep their
        // values.
        if (create_result) return create_result;
        session = new Session;
        // made_ owns the record; session is only a shortcut to it.
        made_.push_back(session);
        session->user = user;
        session->cb = *callbacks;
        session->server = server;
        *out = session;
        return 0;
    }
    std::uint32_t Accept(void*, void*, void*, void*) override { return log("Accept"); }
    std::uint32_t Close(void* s) override {
        calls.push_back("Close");
        ++closes;
        // An unknown, null or already closed handle is recorded and counted but deletes nothing,
        // so a double Close cannot free a record twice.
        if (Session* mine = own(s)) {
            // Taken off the list before the delete, so that own() can no longer match the freed
            // record.
            std::erase(made_, mine);
            delete mine;
            if (mine == session) session = nullptr;
        }
        return result;
    }
    std::uint32_t Alert(void*, std::uint32_t, std::uint32_t) override { return log("Alert"); }
    std::uint32_t Handshake(void* s) override {
        calls.push_back("Handshake");
        return on_handshake && own(s) ? on_handshake(*own(s)) : result;
    }
    std::uint32_t ReHandshake(void*, std::uint32_t) override { return log("ReHandshake"); }
    std::uint32_t DataPending(void*, std::uint32_t* c) override { return counted("DataPending", c); }
    std::uint32_t Recv(void* s, void* buffer, std::uint32_t size, std::uint32_t, std::uint32_t* c) override {
        calls.push_back("Recv");
        // The supplied function must set *c itself. Without one, count is reported and the buffer
        // is left as it was.
        if (on_recv && own(s)) return on_recv(*own(s), buffer, size, c);
        *c = count;
        return result;
    }
    std::uint32_t SendPending(void*, std::uint32_t* c) override { return counted("SendPending", c); }
    std::uint32_t Send(void* s, const void* data, std::uint32_t length, std::uint32_t, std::uint32_t* c) override {
        calls.push_back("Send");
        // Only the address is kept, not the bytes: compare it, or read through it while the
        // sender's buffer still exists. It is recorded before on_send runs, so a failing send
        // shows up as well.
        sent_data = data;
        sent_length = length;
        if (on_send && own(s)) return on_send(*own(s), data, length, c);
        *c = count;
        return result;
    }
    std::uint32_t SetBool(void*, std::uint32_t option, std::uint32_t value) override {
        calls.push_back("SetBool");
        options.emplace_back(option, value);
        // The chosen option answers 1234 whatever result holds, so one option can fail among
        // others that succeed: with set_bool_fails_for 3 and result 0, option 3 gives 1234 and
        // option 4 gives 0.
        return option == set_bool_fails_for ? 1234 : result;
    }
    std::uint32_t GetBool(void*, std::uint32_t, std::uint32_t*) override { return log("GetBool"); }
    std::uint32_t SetInfo(void*, std::uint32_t, const void*, std::uint64_t) override { return log("SetInfo"); }
    std::uint32_t GetInfo(void*, std::uint32_t item, void* data, std::uint64_t* length) override {
        calls.push_back("GetInfo");
        // Called for any handle, even an unknown one, as no session is looked up here.
        return on_get_info ? on_get_info(item, data, length) : result;
    }
    std::uint32_t SetServerCredentials(void* s, ISecCredentials* c) override {
        calls.push_back("SetServerCredentials");
        if (own(s)) own(s)->server_credentials = c;
        // The credentials are stored before this answer, so they are in the record even when the
        // call reports a failure.
        return server_credentials_result;
    }
    std::uint32_t SetClientCredentials(void* s, ISecCredentials* c, std::uint32_t deferred) override {
        calls.push_back("SetClientCredentials");
        if (Session* mine = own(s)) {
            mine->client_credentials = c;
            mine->deferred = deferred;
        }
        return result;
    }
    std::uint32_t CipherSetGlobal(std::uint32_t, std::uint32_t) override { return log("CipherSetGlobal"); }
    std::uint32_t CipherGetGlobal(std::uint32_t, std::uint32_t*) override { return log("CipherGetGlobal"); }
    std::uint32_t CipherSet(void*, std::uint32_t, std::uint32_t) override { return log("CipherSet"); }
    std::uint32_t CipherGet(void*, std::uint32_t, std::uint32_t*) override { return log("CipherGet"); }
    std::uint32_t PeerCertificate(void*, ICertCertificate**) override { return log("PeerCertificate"); }
    std::uint32_t DropSession(void*, void*, std::uint32_t) override { return log("DropSession"); }
    std::uint32_t FlushClientCache() override { return log("FlushClientCache"); }
    void FreeBuffer(SslBuffer*) override { calls.push_back("FreeBuffer"); }
    std::uint32_t GetAlertString(std::uint32_t description, std::uint32_t received, SslBuffer* out) override {
        calls.push_back("GetAlertString");
        return on_alert_string ? on_alert_string(description, received, out) : result;
    }
    std::uint32_t GetErrorString(std::uint32_t, SslBuffer*) override { return log("GetErrorString"); }
    std::uint32_t GetSessionCredentials(void*, std::uint32_t, void* record) override {
        calls.push_back("GetSessionCredentials");
        return on_session_credentials ? on_session_credentials(record) : result;
    }
    std::uint32_t UpdateSessionCredentials(void*, std::uint32_t, const void*) override {
        return log("UpdateSessionCredentials");
    }
    std::uint32_t GetStatistics(void*) override { return log("GetStatistics"); }
    std::uint32_t SetAuthCertificateHook(void*, SslHook, void*) override { return log("SetAuthCertificateHook"); }
    std::uint32_t SetBadCertHook(void*, SslHook, void*) override { return log("SetBadCertHook"); }
    std::uint32_t SetGetClientCredHook(void*, SslHook, void*) override { return log("SetGetClientCredHook"); }
    std::uint32_t SetGetClientCredHook2(void*, SslHook, void*) override { return log("SetGetClientCredHook2"); }
    std::uint32_t SetHandshakeCallback(void*, SslHook, void*) override { return log("SetHandshakeCallback"); }
    std::uint32_t SetURL(void*, const char* url) override {
        // The URL becomes part of the entry, as in "SetURL localhost", so a search for the bare
        // name does not match. url must not be null.
        calls.push_back(std::string("SetURL ") + url);
        return result;
    }

    // Start values that differ from a send of null data with length 0, so a test can tell such a
    // send from none at all.
    const void* sent_data = reinterpret_cast<const void*>(1);
    std::uint32_t sent_length = 0xFFFFFFFF;

private:
    ~StubEngine() override {
        // Frees the sessions that were never closed; Close has already removed the others from the
        // list.
        for (Session* s : made_) delete s;
        if (destroyed) *destroyed = true;
    }
    // Finds an open session by address alone and never reads through s, so any pointer value may
    // be passed. Null gives null, as the list holds no null entry.
    Session* own(void* s) {
        for (Session* mine : made_)
            if (mine == s) return mine;
        return nullptr;
    }
    std::uint32_t log(const char* name) {
        calls.push_back(name);
        return result;
    }
    std::vector<Session*> made_; // open sessions
    // Stores the count even when result is an error, which lets a test check that callers ignore
    // it then. c must not be null.
    std::uint32_t counted(const char* name, std::uint32_t* c) {
        calls.push_back(name);
        *c = count;
        return result;
    }
};

} // namespace vesk::tls_test
