/*
 * Turns reader and card notifications into events for the mover, and holds a card insertion back
 * while the workstation is locked. The names of the readers held back stand in waiting_, which
 * lock_ guards together with running_, thread_ and generation_. A separate thread looks at the
 * workstation state and posts the held insertions once it is available. A removal takes the name
 * off the list before its own event is posted. The notification methods only queue work and return
 * 0.
 */
#include <algorithm>
#include <chrono>

#include "agent/certmove/cert_mover.h"
#include "core/runtime/os/trace.h"

namespace vesk::agent::certmove {

namespace {
constexpr auto kLook = std::chrono::milliseconds(1000);
// An unknown state counts as available, so insertions are not held back where no probe can tell
// whether the desktop is locked.
bool available(WorkstationState s) { return s == WS_UNLOCKED || s == WS_UNKNOWN; }
} // namespace

// The pointer is handed out without taking a reference: the monitor is a member of the mover and
// lives exactly as long as it.
std::uint32_t CardMonitor::query_interface(const IID& id, void** out) {
    if (!out) return kSComNoInterface;
    if (id == IBase::iid || id == ICardCallback::iid) {
        *out = static_cast<ICardCallback*>(this);
        return 0;
    }
    *out = nullptr;
    return kSComNoInterface;
}

std::uint32_t CardMonitor::reader_in(const char* reader) {
    VESK_TRACE(TRC_LOGIC, "%s: Received 'reader inserted' notification for reader %s\n", "certmv", reader);
    mover_.post(reader, MOVE_READER_IN);
    return 0;
}

std::uint32_t CardMonitor::reader_out(const char* reader) {
    VESK_TRACE(TRC_LOGIC, "%s: Received 'reader removed' notification for reader %s\n", "certmv", reader);
    clear_monitor(reader);
    mover_.post(reader, MOVE_READER_OUT);
    return 0;
}

// Codes other than 3 and 4 are ignored and still answered with 0.
std::uint32_t CardMonitor::reader_event(const char* reader, std::uint32_t code) {
    if (code == 3) {
        VESK_TRACE(TRC_LOGIC,
                   "certmv:CardMonitor::reader_event: Received 'new certificate' notification for reader %s\n", reader);
        mover_.post(reader, MOVE_NEW_CERTIFICATE);
    } else if (code == 4) {
        VESK_TRACE(TRC_LOGIC,
                   "certmv:CardMonitor::reader_event: Received 'certificate deleted' notification for reader %s\n",
                   reader);
        mover_.post(reader, MOVE_CERTIFICATE_DELETED);
    }
    return 0;
}

std::uint32_t CardMonitor::card_out(const char* reader) {
    VESK_TRACE(TRC_LOGIC, "%s: Received 'card removed' notification for reader %s\n", "certmv", reader);
    // The name must leave the list before the removal is posted. monitor_ws posts with lock_ held,
    // so a held insertion is either dropped here or already queued ahead of the removal, and
    // cannot follow it.
    clear_monitor(reader);
    mover_.post(reader, MOVE_CARD_OUT);
    return 0;
}

std::uint32_t CardMonitor::card_in(const char* reader, bool from_monitor) {
    VESK_TRACE(TRC_LOGIC, "%s: Received 'card inserted' notification for reader %s\n", "certmv", reader);
    // A call with from_monitor set skips the look at the workstation and is posted at once.
    if (!from_monitor && !available(is_unlocked())) {
        VESK_TRACE(TRC_INFO,
                   "%s: Received 'card inserted' notification, but the work station is locked, waiting for unlock...\n",
                   "certmv");
        start_monitor(reader);
        return 0;
    }
    mover_.post(reader, MOVE_CARD_IN);
    return 0;
}

WorkstationState CardMonitor::is_unlocked() {
    VESK_TRACE(TRC_VERBOSE, "certmv:CardMonitor::is_unlocked\n");
    return probe_ ? probe_->state() : WS_UNKNOWN;
}

void CardMonitor::start_monitor(const std::string& reader) {
    std::lock_guard g(lock_);
    // A reader is listed once, so repeated insertions while locked lead to one event after the
    // unlock.
    if (std::find(waiting_.begin(), waiting_.end(), reader) != waiting_.end()) return;
    waiting_.push_back(reader);
    if (running_) return;
    // A thread that has ended holds nothing any more; only its handle is left.
    if (thread_.joinable()) thread_.join();
    VESK_TRACE(TRC_ERROR, "%s: Starting workstation state monitor thread\n", "certmv");
    running_ = true;
    // Read under lock_ and handed to the thread by value. If the thread starts with 4 and
    // clear_monitor makes it 5, the thread sees the difference and ends, even when that happens
    // before its first look.
    const std::uint64_t generation = generation_;
    thread_ = std::thread([this, generation] {
        VESK_TRACE(TRC_ERROR, "certmv:CardMonitor::start_ws_thread\n");
        monitor_ws(generation);
    });
}

void CardMonitor::clear_monitor(const std::string& reader) {
    std::lock_guard g(lock_);
    // An empty name stands for all readers; end() uses it.
    if (reader.empty()) {
        waiting_.clear();
    } else if (auto it = std::find(waiting_.begin(), waiting_.end(), reader); it != waiting_.end()) {
        waiting_.erase(it);
    }
    if (waiting_.empty() && running_) {
        ++generation_;
        wake_.notify_all();
    }
}

std::vector<std::string> CardMonitor::waiting() const {
    std::lock_guard g(lock_);
    return waiting_;
}

void CardMonitor::end() {
    clear_monitor("");
    std::thread t;
    {
        std::lock_guard g(lock_);
        // The handle is taken under the lock but joined outside it, because monitor_ws needs lock_
        // to finish and the join would otherwise never return.
        t = std::move(thread_);
    }
    if (t.joinable()) t.join();
}

void CardMonitor::monitor_ws(std::uint64_t generation) {
    VESK_TRACE(TRC_ERROR, "certmv:CardMonitor::monitor_ws\n");
    // Changes wake the look at once; the look once a second stays for a
    // desktop that cannot tell.
    std::unique_ptr<WorkstationProbe::Watch> watch;
    if (probe_)
        watch = probe_->watch([this] {
            // Set without lock_, so a wake can fall between the test and the wait. That costs at
            // most the 1000 ms of kLook, as the loop looks at the state after a timeout too.
            poked_ = true;
            wake_.notify_all();
        });
    std::unique_lock l(lock_);
    for (;;) {
        wake_.wait_for(l, kLook, [&] { return generation_ != generation || poked_.load(); });
        if (generation_ != generation) break;
        // Cleared before the state is read, so a change during the look brings another round.
        poked_ = false;
        // The probe is asked without the lock so that notifications are not held up meanwhile. The
        // list may have been cleared in that time, hence the second test of the generation.
        l.unlock();
        const WorkstationState state = is_unlocked();
        l.lock();
        if (generation_ != generation) break;
        if (available(state)) {
            // Released names leave the list, so a later card-in of the
            // same reader waits (or moves) anew.
            std::vector<std::string> names;
            names.swap(waiting_);
            for (const std::string& name : names) {
                VESK_TRACE(TRC_LOGIC, "%s: Received 'card inserted' notification for reader %s\n", "certmv",
                           name.c_str());
                // Posting here takes the mover's queue lock while lock_ is held, so code that
                // holds the queue lock must not call back into the monitor.
                mover_.post(name, MOVE_CARD_IN);
            }
            break;
        }
    }
    watch.reset(); // its callback takes no lock
    running_ = false;
}

} // namespace vesk::agent::certmove
