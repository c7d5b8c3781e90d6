#pragma once
// Process tracking of the TDI helper: one CProcess per application process
// holds the credential its connections share, the card it lives on, and
// the per-application rules; CProcMan lists them and drops the object of a
// process that ended (a pidfd per process, polled by its watcher thread).
//
// A process object is keyed by pid and by the process its pidfd refers to:
// an object whose process ended, or that belongs to another session, is
// never handed to a new process that got the same pid.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/runtime/os/fd.h"
#include "core/security/logonhelper/logon_helper.h"
#include "core/security/tdi/config.h"

namespace vesk::tdi {

// The side of a connection that its process calls.
class IProcessClient : public IBase {
public:
    static constexpr IID iid = make_guid("9DF7E965-AE15-4147-A852-BD0A713F3F41");

    virtual bool kill_on_card_out() = 0;
    virtual void card_out() = 0;
    virtual void card_in(const char* reader) = 0;

protected:
    ~IProcessClient() = default;
};

class VESK_EXPORT CProcess final : public ICardCallback, public ICredCallback, public sComBase {
public:
    // Alert states of the connect question.
    static constexpr int kAlertAccepted = 0, kAlertDeclined = 1, kAlertAsking = 2, kAlertNotAsked = 3;

    CProcess(std::uint32_t session, std::uint32_t pid);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCallback, ICredCallback>(this, id, out);
    }
    // ICardCallback
    std::uint32_t reader_in(const char*) override { return 0; }
    std::uint32_t reader_out(const char*) override { return 0; }
    std::uint32_t reader_event(const char*, std::uint32_t) override { return 0; }
    std::uint32_t card_in(const char* reader) override;
    std::uint32_t card_out(const char* reader) override;
    // ICredCallback
    std::uint32_t on_cred_callback(ISecCredentials* credentials, std::uint32_t status) override;

    void register_client(IProcessClient* client);
    void unregister_client(IProcessClient* client);
    [[nodiscard]] std::uint32_t get_credential(std::uint32_t thread_id, ISecCredentials** out, const ConfigNode& node,
                                               ICredCallback* waiter);
    [[nodiscard]] std::uint32_t remove_waiter(ICredCallback* waiter);
    void cached_credential(ISecCredentials* credentials);
    [[nodiscard]] std::uint32_t reinit_credential(const char* card_number, ISecCredentials** out);
    [[nodiscard]] std::uint32_t get_card(ICardCard** out);
    void release_card(const char* reader);
    [[nodiscard]] std::uint32_t init_reader();
    [[nodiscard]] int ask_connect_alert(std::uint32_t thread_id, const ConfigNode& node);
    void set_lower_priority();
    void restore_priority();
    void kill();
    // The watcher saw the process end.
    void detach();

    const std::string& application() const { return application_; }
    std::uint32_t session() const { return session_; }
    std::uint32_t pid() const { return pid_; }
    // The pidfd (-1 when the process could not be opened).
    int handle() const { return pidfd_.get(); }
    // True while the process the pidfd refers to runs.
    bool alive() const;
    bool no_input_attach() const { return no_input_attach_; }
    bool lower_priority() const { return lower_priority_; }
    bool kill_on_card_out_set() const;
    bool credential_ready() const;
    // The credential held, ready or not (tests).
    sComMember<ISecCredentials> credential() const;

private:
    ~CProcess() override;
    std::uint32_t dialog_thread(std::uint32_t thread_id) const {
        return (no_input_attach_ || thread_id == 0) ? 0xFFFFFFFFu : thread_id;
    }
    void hand_out(ISecCredentials** out);
    std::uint32_t init_reader_locked();
    void release_card_locked();

    std::string application_;
    const std::uint32_t session_;
    const std::uint32_t pid_;
    vyx::Fd pidfd_;
    bool no_input_attach_ = false;
    bool lower_priority_ = false;

    mutable std::recursive_mutex lock_; // guards everything below up to the alert state
    sComMember<ISecCredentials> credential_;
    sComMember<ICardCard> active_card_;
    bool credential_ready_ = false;
    std::string reader_name_;
    bool kill_on_card_out_ = false;
    std::vector<sComMember<IProcessClient>> clients_;
    sComMember<ICardCardServer> card_server_;
    bool credential_pending_ = false;
    std::vector<sComMember<ICredCallback>> waiters_;

    std::mutex alert_lock_; // guards alert_state_
    std::condition_variable alert_cond_;
    int alert_state_ = kAlertNotAsked;
};

class CProcMan {
public:
    CProcMan();
    ~CProcMan();
    void start();
    void stop();
    // The process object of pid in the session, made when needed, with a
    // reference of the caller's (an object that is not listed lives as
    // long as its clients).
    sComMember<CProcess> get_process(std::uint32_t session, std::uint32_t pid);
    // The listed pids (tests).
    std::vector<std::uint32_t> listed() const;
    // Waits until pid is no longer listed; false after the time-out.
    bool wait_unlisted(std::uint32_t pid, int timeout_ms) const;

private:
    void run();
    void wake();
    // Removes the object from the list and detaches it.
    void forget(CProcess* process);

    vyx::Fd wake_; // an eventfd: the list changed, or stop
    std::thread watcher_;
    bool stop_ = false;
    mutable std::mutex lock_; // guards list_ and stop_
    mutable std::condition_variable changed_;
    std::vector<CProcess*> list_; // one reference each
};

} // namespace vesk::tdi
