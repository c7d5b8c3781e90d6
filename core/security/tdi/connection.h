#pragma once
// Connections of the TDI helper: TConnection, the base of the connection
// kinds, owns the event queue with its worker thread, the driver I/O of one
// driver context, the link to the application's process object and to its
// configuration node, and error reporting (a message in the user's session
// for outgoing connections, a syslog entry for incoming ones).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime/base/export.h"
#include "core/security/logonhelper/logon_helper.h"
#include "core/security/tdi/config.h"
#include "core/security/tdi/event.h"
#include "core/security/tdi/helper.h"
#include "core/security/tdi/process.h"

namespace vesk::tdi {

// The failure of a connection's driver I/O (and of the kinds' protocols).
struct VESK_EXPORT ConnectionError {
    static constexpr std::int16_t kTdi = 1, kGss = 2, kSsl = 3;
    std::int32_t code = 0;
    std::string message_text;
    std::int16_t kind = 0;

    std::string describe() const;
    std::string message() const { return message_text; }
};

class ITConnection : public IBase {
public:
    static constexpr IID iid = make_guid("9ECEF749-AFDD-41CF-BA2D-3AA9F28B7655");

    virtual void add_event(IEvent* event) = 0;
    virtual void process_event(IEvent* event) = 0;
    virtual void close() = 0;
    virtual void execute() = 0;
    virtual bool is_incoming() = 0;
    virtual void send(std::uint32_t kind, const void* data, std::size_t length) = 0;
    virtual void tdi_send(std::uint32_t kind, const void* data, std::size_t length) = 0;
    virtual void set_tdi_closed() = 0;

protected:
    ~ITConnection() = default;
};

// The texts of the helper's message ids (with the bits 0xE0000000 set):
// %1 becomes the insertion string; nothing for an unknown id.
std::optional<std::string> tdi_message_text(std::uint32_t id, const std::string& insertion);

// The audit source: syslog with the ident "Qorvel TDI Helper".
int AuditInit();
// One error entry: the message text of the id with its insertion string.
int AuditEvent(int priority, std::uint32_t id, const std::string& insertion);
int AuditClose();

class VESK_EXPORT TConnection : public ICredCallback, public IProcessClient, public ITConnection, public sComBase {
public:
    // The connection of a creation event, of the kind its protocol names,
    // with one reference in *out (null when none is made); always 0.
    static std::uint32_t create(const ConnectionArgs& args, ITConnection** out);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // The kind's operations.
    virtual void card_in_notify(const std::string& reader) = 0;
    virtual void card_out_notify() = 0;
    virtual void before_card_out_close() {}
    // Final tear-down: ends the worker (joined without a time-out when
    // called from another thread) and unregisters from the process. Once.
    virtual void Shutdown();

    // IProcessClient
    bool kill_on_card_out() override;
    void card_out() override;
    void card_in(const char* reader) override;

    // ITConnection
    void add_event(IEvent* event) override;
    void close() override;
    void execute() override;
    bool is_incoming() override { return args_.outgoing == 0; }
    void send(std::uint32_t kind, const void* data, std::size_t length) override { tdi_send(kind, data, length); }
    void tdi_send(std::uint32_t kind, const void* data, std::size_t length) override;
    void set_tdi_closed() override { tdi_closed_ = 1; }

    std::string tdi_receive(std::uint32_t kind, std::uint32_t size);
    void tdi_disconnect();
    void display_error(const std::string& text);
    std::uint32_t display_error(IEvent* event);
    std::uint32_t log_error(IEvent* event);
    std::uint32_t report_error(IEvent* event);
    [[nodiscard]] std::uint32_t get_credential(ISecCredentials** out, ICredCallback* waiter);
    [[nodiscard]] std::uint32_t reinit_credential(const char* card_number, ISecCredentials** out);
    [[nodiscard]] std::uint32_t get_card(ICardCard** out);
    bool has_card();
    std::string get_mac_address();
    void resolve(IEvent* event);
    void get_connect_address(sockaddr_in* out, bool ignore_proxy);
    std::string get_host(bool ignore_proxy);
    std::uint16_t get_port(bool ignore_proxy);
    bool mutual_auth();
    static std::string ip_to_string(std::uint32_t address);
    // The library's version in the caller's format (four numbers); null on
    // failure. The caller frees it with free().
    static char* get_file_version(const char* file_name, const char* format);

    const std::string& name() const { return name_; }
    CProcess* process() const { return process_.get(); }
    const ConfigNode& config_node() const { return config_; }
    std::uint32_t context() const { return args_.context; }
    std::uint32_t session() const { return args_.session; }
    std::uint32_t pid() const { return args_.pid; }
    std::uint32_t thread_id() const { return args_.thread_id; }
    bool tdi_closed() const { return tdi_closed_ != 0; }
    bool closing() const { return closing_; }

protected:
    explicit TConnection(const ConnectionArgs& args);
    ~TConnection() override;

    bool awaiting_credential_ = false;

private:
    // Starts the worker and joins the process of an outgoing connection.
    void start();
    void join_worker();

    const ConnectionArgs args_;
    sComMember<CProcess> process_; // while registered as its client
    ConfigNode config_;
    std::atomic<bool> closing_{false}; // card events are ignored from then on
    std::int32_t last_error_ = 0;
    std::string name_;
    std::atomic<std::uint32_t> tdi_closed_{0}; // set on the I/O thread, read by the worker

    std::mutex lock_; // guards queue_, stop_ and worker_running_
    std::condition_variable wake_;
    std::deque<sComMember<IEvent>> queue_;
    bool stop_ = false;
    bool worker_running_ = false;

    std::mutex join_lock_; // one joiner of the worker at a time
    std::thread worker_;
    std::once_flag shutdown_once_;
};

} // namespace vesk::tdi
