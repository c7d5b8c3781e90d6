#pragma once
// The certificate mover: the certificates of the cards in the session's
// readers in the user's stores. A card's "auth" and "sign" certificates go
// to "MY", bound to the product's CSP under a container named by their
// SHA-1 thumbprint; its "ca*" certificates go to "CA" (or "ROOT", see
// move_ca_certificate). When the card or its reader goes the mover deletes
// from "MY" what it added for that reader.
//
// Card events arrive through the card monitor on the card manager's event
// thread and are carried out by one serial worker per reader, in arrival
// order, so that a removal never overtakes an earlier move of the same
// reader. A worker starts with the reader's first event and ends when its
// reader goes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk {
class ISecCredentials;
}

namespace vesk::agent {
class Tray;
}

namespace vesk::agent::certmove {

enum MoveEventCode : std::int16_t {
    MOVE_CARD_IN = 1,
    MOVE_CARD_OUT = 2,
    MOVE_READER_IN = 3,
    MOVE_READER_OUT = 4,
    MOVE_NEW_CERTIFICATE = 5,
    MOVE_CERTIFICATE_DELETED = 6,
};

struct MoveEvent {
    std::string reader;
    std::int16_t event = 0;
};

// The card manager as the mover uses it: the core library's in the agent
// (core_card_access), a fake in tests.
class CardAccess {
public:
    virtual ~CardAccess() = default;
    [[nodiscard]] virtual std::uint32_t register_callback(const char* name, ICardCallback* callback) = 0;
    virtual std::uint32_t unregister_callback(const char* name) = 0;
    [[nodiscard]] virtual std::uint32_t reader_count(std::uint16_t& count) = 0;
    [[nodiscard]] virtual std::uint32_t list_readers(std::vector<std::string>& names) = 0;
    [[nodiscard]] virtual std::uint32_t open_reader(const char* name, ICardReader** out) = 0;
};
CardAccess& core_card_access();

enum WorkstationState {
    WS_UNLOCKED = 0,
    WS_LOCKED = 1,
    WS_NO_USER = 2,
    WS_SCREEN_SAVER = 3,
    WS_UNKNOWN = 4,
};

// Whether the user's desktop is there (card_monitor.h has the logind one).
class WorkstationProbe {
public:
    class Watch {
    public:
        virtual ~Watch() = default;
    };
    virtual ~WorkstationProbe() = default;
    virtual WorkstationState state() = 0;
    // Calls `changed` (on a thread of the watch) whenever the state may have
    // changed, until the watch goes; null when the probe cannot watch.
    virtual std::unique_ptr<Watch> watch(std::function<void()> changed) {
        (void)changed;
        return nullptr;
    }
};

// The user's logind session on the system bus (XDG_SESSION_ID, else the
// session of this process): LockedHint true: locked; class "greeter" or no
// session for this process: no user; a screen saver on the session bus
// (org.freedesktop.ScreenSaver, org.gnome.ScreenSaver) active: screen
// saver; LockedHint false: unlocked; anything that cannot be asked: unknown,
// so that a desktop that cannot be examined never delays a move. The watch
// follows PropertiesChanged of the session and ActiveChanged of the screen
// savers.
std::unique_ptr<WorkstationProbe> make_logind_probe();

class CertMover;

// The mover's card-event sink ("cspmove"). A card that comes in while the
// desktop is locked, shows the screen saver or has no user waits on the
// waiting list; a monitor thread releases the waiting readers, in arrival
// order, when the desktop is back.
class CardMonitor final : public ICardCallback {
public:
    CardMonitor(CertMover& mover, WorkstationProbe* probe) : mover_(mover), probe_(probe) {}
    ~CardMonitor() { end(); }
    CardMonitor(const CardMonitor&) = delete;
    CardMonitor& operator=(const CardMonitor&) = delete;

    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t add_ref() override { return 1; }
    std::uint32_t release() override { return 1; }
    std::uint32_t reader_in(const char* reader) override;
    std::uint32_t reader_out(const char* reader) override;
    std::uint32_t reader_event(const char* reader, std::uint32_t code) override;
    std::uint32_t card_in(const char* reader) override { return card_in(reader, false); }
    std::uint32_t card_out(const char* reader) override;

    std::uint32_t card_in(const char* reader, bool from_monitor);
    WorkstationState is_unlocked();
    void start_monitor(const std::string& reader);
    // The reader off the waiting list ("" : all of them); an empty list
    // ends the monitor thread.
    void clear_monitor(const std::string& reader);
    std::vector<std::string> waiting() const;
    // Empties the list and joins the monitor thread.
    void end();

private:
    void monitor_ws(std::uint64_t generation);

    CertMover& mover_;
    WorkstationProbe* probe_;
    mutable std::mutex lock_; // guards the list, the thread and the two counters below
    std::condition_variable wake_;
    std::vector<std::string> waiting_;
    std::thread thread_;
    bool running_ = false;
    // Raised to end the running monitor thread: a thread ends only for the
    // generation it was started in, so no stale stop can end a later one.
    std::uint64_t generation_ = 0;
    std::atomic<bool> poked_{false}; // the probe saw a change
};

struct MoverSetup {
    CardAccess* cards = nullptr;   // null: the core library's
    Tray* tray = nullptr;          // balloons and the busy animation; may be null
    WorkstationProbe* probe = nullptr; // null: every desktop counts as unlocked
    // Told of every event as it is queued (tests).
    std::function<void(const std::string& reader, std::int16_t event)> on_post;
};

class CertMover {
public:
    explicit CertMover(MoverSetup setup);
    ~CertMover();
    CertMover(const CertMover&) = delete;
    CertMover& operator=(const CertMover&) = delete;

    // RunCertMover's work: registers the monitor, scans, waits for stop(),
    // then removes what it moved into "MY" and unregisters. 0, or 1 when it
    // could not start or unregister.
    std::uint32_t run();
    void stop();
    // Removes everything recorded, then scans every reader anew.
    void refresh();
    // Queues the event for its reader's worker.
    void post(const std::string& reader, std::int16_t event);
    // True once every queued event has been carried out (tests).
    bool wait_idle(std::chrono::milliseconds timeout);

    CardMonitor& monitor() { return monitor_; }

    // One event, on the reader's worker.
    void move_thread(const MoveEvent& event);
    void move_from_card(const std::string& reader);
    void move_user_certificates(ISecCredentials* credentials, const std::string& reader);
    void move_ca_certificate(ISecCredentials* credentials);
    void deleted_certificate(const std::string& reader);
    // "" : every reader.
    void remove_reader_certificates(const std::string& reader);

    // The reader list.
    std::uint32_t get_reader(const std::string& name, ICardReader** out);
    void remove_reader(const std::string& name);
    bool refresh_reader(const std::string& name);
    // Records of moved certificates (reader, container), in order.
    std::vector<std::pair<std::string, std::u16string>> records() const;
    std::vector<std::string> reader_names() const;

private:
    struct Worker {
        std::deque<std::int16_t> events;
        std::thread thread;
        bool busy = false;
    };
    struct ReaderSN {
        std::string reader;
        std::u16string sn;
    };
    struct ReaderEntry {
        std::string name;
        Ref<ICardReader> reader;
    };
    void work(std::string reader);
    void end_workers();
    void remove_records(const std::string& reader);
    void balloon(const char* text, bool error, bool animate);
    void stop_animation();

    CardAccess& cards_;
    Tray* tray_;
    std::function<void(const std::string&, std::int16_t)> on_post_;
    CardMonitor monitor_;

    mutable std::mutex list_lock_; // guards the two sequences
    std::vector<ReaderSN> m_ReaderSNVector;
    std::vector<ReaderEntry> m_ReaderVector;

    std::mutex queues_lock_; // guards the workers, the ended threads and stopping_
    std::condition_variable queues_wake_;
    std::condition_variable idle_wake_;
    std::map<std::string, std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> ended_;
    bool stopping_ = false;

    std::mutex stop_lock_; // guards stop_
    std::condition_variable stop_wake_;
    bool stop_ = false;
};

// The agent's entry points: the mover thread (argument: the CertMover), the
// stop from the window thread, and the rescan of "config-update".
std::uint32_t RunCertMover(void* mover);
std::uint32_t StopCertMover(CertMover& mover);
std::uint32_t RefreshCertMover(CertMover& mover);

// Texts of the string table.
inline constexpr const char* kStringAuthDescription = "EID authentication certificate"; // 2
inline constexpr const char* kStringSignDescription = "EID signature certificate";      // 3
inline constexpr const char* kStringAuthFormat = "%s (Auth)";                           // 4
inline constexpr const char* kStringSignFormat = "%s (Sign)";                           // 5
inline constexpr const char* kStringReading = "Reading EID...";                         // 7
inline constexpr const char* kStringReadFailed = "Failed to read EID";                  // 8

// The friendly name: the format with "%s" replaced by the common name, as
// UTF-16 of at most 255 units, cut before a character that would not fit
// whole.
std::u16string friendly_name(const char* format, const std::string& common_name_utf8);

} // namespace vesk::agent::certmove
