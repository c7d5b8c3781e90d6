#pragma once
// Stand-ins of the TDI helper's unit tests (test code only): a logon helper
// that records what it was asked, a connection kind that records its
// events, and records built field by field.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/security/tdi/connection.h"
#include "core/security/tdi/event.h"

namespace vesk::tdi::test {

class FakeLogonHelper final : public IUiLogonHelper, public sComBase {
public:
    struct Shown {
        std::uint32_t window;
        std::string text, caption;
        std::uint32_t kind;
    };
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IUiLogonHelper>(this, id, out);
    }
    std::uint32_t select_reader(const char*, std::uint32_t, char**) override { return E_NOT_SUPPORTED; }
    std::uint32_t select_auth_cred(const char* process, std::uint32_t, ISecCredentials** out, std::uint32_t flags,
                                   ICredCallback* callback) override {
        std::lock_guard g(lock_);
        ++logons;
        last_flags = flags;
        last_process = process ? process : "";
        last_callback = callback;
        if (logon_credentials && out) logon_credentials.copy_to(out);
        return logon_result;
    }
    std::uint32_t select_sign_cred(const char*, std::uint32_t, ISecCredentials**) override { return E_NOT_SUPPORTED; }
    std::uint32_t authenticate_signature_cred(ISecCredentials*, const char*, std::uint32_t, ICredCallback*) override {
        return E_NOT_SUPPORTED;
    }
    std::uint32_t display_enter_pin(ISecCredentials*, std::uint16_t, std::uint32_t, ICredCallback*) override {
        std::lock_guard g(lock_);
        ++pin_entries;
        return pin_result;
    }
    std::uint32_t display(std::uint32_t window, const char* text, const char* caption, std::uint32_t kind) override {
        std::lock_guard g(lock_);
        shown.push_back({window, text ? text : "", caption ? caption : "", kind});
        changed_.notify_all();
        return display_result;
    }
    std::uint32_t force_pin(std::uint16_t) override { return 0; }
    std::uint32_t display_error(std::uint32_t, std::uint32_t) override { return 0; }
    std::uint32_t get_text(std::uint32_t, char**) override { return E_NOT_SUPPORTED; }
    std::uint32_t cancel_dialog(ICredCallback*) override {
        std::lock_guard g(lock_);
        ++cancels;
        return 0;
    }
    std::vector<Shown> shown_now() {
        std::lock_guard g(lock_);
        return shown;
    }
    bool wait_shown(std::size_t n, int ms = 30000) {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return shown.size() >= n; });
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Shown> shown;
    int logons = 0, pin_entries = 0, cancels = 0;
    std::uint32_t last_flags = 0;
    std::string last_process;
    ICredCallback* last_callback = nullptr;
    sComMember<ISecCredentials> logon_credentials;
    std::uint32_t logon_result = 0, pin_result = 0, display_result = 0;
};

// A connection kind that keeps its events, and reports the errors among
// them as the kinds do.
class RecordingConnection final : public TConnection {
public:
    explicit RecordingConnection(const ConnectionArgs& a) : TConnection(a) {}
    static TConnection* make(const ConnectionArgs& a) { return new RecordingConnection(a); }

    std::uint32_t on_cred_callback(ISecCredentials* c, std::uint32_t status) override {
        std::lock_guard g(lock_);
        callbacks.push_back(status);
        callback_had_credential = c != nullptr;
        changed_.notify_all();
        return 0;
    }
    void card_in_notify(const std::string&) override {}
    void card_out_notify() override {
        std::lock_guard g(lock_);
        ++card_outs;
    }
    void process_event(IEvent* event) override {
        entered = true;
        std::lock_guard g(lock_);
        types.push_back(event->get_type());
        if (event->get_error_code() != 0 || !event->get_error_message().empty()) (void)report_error(event);
        changed_.notify_all();
        finished = true;
    }
    std::vector<std::int32_t> types_now() {
        std::lock_guard g(lock_);
        return types;
    }
    bool wait_events(std::size_t n, int ms = 30000) {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return types.size() >= n; });
    }
    bool wait_callbacks(std::size_t n, int ms = 30000) {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return callbacks.size() >= n; });
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::int32_t> types;
    std::vector<std::uint32_t> callbacks;
    bool callback_had_credential = false;
    int card_outs = 0;
    std::atomic<bool> entered{false}, finished{false}; // of the last process_event

private:
    ~RecordingConnection() override = default;
};

// A credentials object without objects (its "card" lookup fails).
class EmptyCredentials : public ISecCredentials, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecCredentials>(this, id, out);
    }
    std::uint32_t get_id(char**) override { return E_NOT_FOUND; }
    std::uint32_t get_type(std::uint32_t&, std::int32_t&) override { return E_NOT_FOUND; }
    std::uint32_t lookup(const char*, std::uint32_t, IBase**) override { return E_NOT_FOUND; }
    std::uint32_t list_objects_old(IBase**, char**, std::uint32_t&) override { return E_NOT_FOUND; }
    std::uint32_t export_(const char*, Buffer&) override { return E_NOT_FOUND; }
    std::uint32_t import_(const Buffer&) override { return E_NOT_FOUND; }
    std::uint32_t register_object(const char*, std::uint32_t, IBase*) override { return E_NOT_FOUND; }
    std::uint32_t unregister_object(const char*, std::uint32_t) override { return E_NOT_FOUND; }
    std::uint32_t register_provider(const char*, ISecCredentialProvider*) override { return E_NOT_FOUND; }
    std::uint32_t unregister_provider(const char*) override { return E_NOT_FOUND; }
    std::uint32_t load_provider(const char*, const char*) override { return E_NOT_FOUND; }
    std::uint32_t list_providers(IBase**, char**) override { return E_NOT_FOUND; }
    std::uint32_t lookup_provider(const char*, ISecCredentialProvider**) override { return E_NOT_FOUND; }
    std::uint32_t list_objects(IBase**, char**, std::uint32_t&, std::uint32_t&) override { return E_NOT_FOUND; }

private:
    ~EmptyCredentials() override {}
};

inline std::vector<std::uint8_t> record_bytes(const TdiEventRecord& r) {
    auto b = encode_event_record(r);
    return {b.begin(), b.end()};
}

inline TdiEventRecord record(std::uint32_t event, std::uint32_t protocol, std::uint32_t context,
                             std::uint32_t pid = 0, std::uint32_t error = 0, const std::string& text = "") {
    TdiEventRecord r;
    r.event = event;
    r.protocol = protocol;
    r.context = context;
    r.pid = pid;
    r.address = 0x0A000001; // 10.0.0.1
    r.port = 443;
    r.error_code = error;
    std::memcpy(r.variant.data(), text.data(), std::min(text.size(), r.variant.size()));
    return r;
}

} // namespace vesk::tdi::test
