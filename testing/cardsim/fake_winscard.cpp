// The fake resource manager of the card simulator.
#include "testing/cardsim/fake_winscard.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vesk::cardsim {
namespace {
// Simulates a PC/SC resource manager in memory: test calls change readers, cards and service
// state, and driver calls read that state under one mutex and answer with PC/SC codes. Calls on a
// card handle, apart from disconnect, pass through check(), which compares the handle's remembered
// generation and reset count with the current ones and so notices a swapped or reset card.
// changed() wakes a status wait after an event it could report. Test hooks run with the mutex
// free, so they can call back into the fake.
std::uint32_t u(LONG v) { return static_cast<std::uint32_t>(v); }
} // namespace

// Stamps the line with the fake clock, which is what time_of() later returns. The mutex is not
// recursive, so this must not lock it again.
void FakeWinscard::note(const std::string& line) { calls_.emplace_back(now_, line); }
// The counter is what the waiting thread tests, so it has to move before the notify; a wake-up
// with an unchanged counter would put the waiter back to sleep.
void FakeWinscard::changed() {
    ++change_;
    cv_.notify_all();
}

void FakeWinscard::add_reader(const std::string& name, std::shared_ptr<CardModel> card) {
    std::lock_guard<std::mutex> g(lock_);
    readers_[name].card = std::move(card);
    order_.push_back(name);
    changed();
}

void FakeWinscard::remove_reader(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    readers_.erase(name);
    std::erase(order_, name);
    changed();
}

// The reader must already exist, since at() throws for an unknown name, and the card must not be
// null, since it is reset at once.
void FakeWinscard::insert(const std::string& reader, std::shared_ptr<CardModel> card) {
    std::lock_guard<std::mutex> g(lock_);
    Reader& r = readers_.at(reader);
    r.card = std::move(card);
    r.card->reset();
    ++r.events;
    // Handles opened on the previous card keep the old generation, so check() answers
    // SCARD_W_REMOVED_CARD for them even though a card is present again.
    ++r.generation;
    changed();
}

void FakeWinscard::remove_card(const std::string& reader) {
    std::lock_guard<std::mutex> g(lock_);
    Reader& r = readers_.at(reader);
    r.card.reset();
    ++r.events;
    ++r.generation;
    changed();
}

void FakeWinscard::set_mute(const std::string& reader, bool mute) {
    std::lock_guard<std::mutex> g(lock_);
    readers_.at(reader).mute = mute;
    // Counted as an event so that the state's high half differs from what the driver last saw and
    // its status wait returns.
    ++readers_.at(reader).events;
    changed();
}

// Raises only the reset count, not the event count: reader_state() does not reflect resets, so
// status waits stay quiet and a handle learns of the reset at its next checked call.
void FakeWinscard::reset_card(const std::string& reader) {
    std::lock_guard<std::mutex> g(lock_);
    if (auto& c = readers_.at(reader).card) c->reset();
    ++resets_[reader];
}

// Dropping contexts and handles means that the old values answer SCARD_E_INVALID_HANDLE after
// start_service(), so the driver has to establish and connect again. Readers, cards and queued
// faults survive the stop.
void FakeWinscard::stop_service() {
    std::lock_guard<std::mutex> g(lock_);
    running_ = false;
    contexts_.clear();
    handles_.clear();
    changed();
}

void FakeWinscard::start_service() {
    std::lock_guard<std::mutex> g(lock_);
    running_ = true;
    changed();
}

void FakeWinscard::fail(const std::string& call, const std::string& reader, std::uint32_t code, int count) {
    std::lock_guard<std::mutex> g(lock_);
    auto& list = faults_[call + "|" + reader];
    // Appends to a queue, so repeated calls add up: two faults of one code followed by one of
    // another are answered in that order, one per matching call.
    list.insert(list.end(), static_cast<std::size_t>(count), code);
}

void FakeWinscard::freeze(bool frozen) {
    std::lock_guard<std::mutex> g(lock_);
    frozen_ = frozen;
}

void FakeWinscard::advance(std::uint64_t ms) {
    std::lock_guard<std::mutex> g(lock_);
    now_ += ms;
}

std::vector<std::string> FakeWinscard::calls() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.second);
    return out;
}

long long FakeWinscard::time_of(const std::string& line, std::size_t from) const {
    std::lock_guard<std::mutex> g(lock_);
    for (std::size_t i = from; i < calls_.size(); ++i)
        if (calls_[i].second == line) return static_cast<long long>(calls_[i].first);
    return -1;
}

std::size_t FakeWinscard::open_contexts() const {
    std::lock_guard<std::mutex> g(lock_);
    return contexts_.size();
}

// Takes one code off the queue for this reader or, when that is empty, off the queue for any
// reader. With "connect|R" and "connect|" both filled, a connect to R uses the first and leaves
// the second alone. 0 means that no fault applies.
std::uint32_t FakeWinscard::injected(const std::string& call, const std::string& reader) {
    for (const std::string& key : {call + "|" + reader, call + "|"}) {
        auto it = faults_.find(key);
        if (it != faults_.end() && !it->second.empty()) {
            const std::uint32_t code = it->second.front();
            it->second.erase(it->second.begin());
            return code;
        }
    }
    return 0;
}

std::uint32_t FakeWinscard::reader_state(const std::string& name) const {
    auto it = readers_.find(name);
    if (it == readers_.end()) return SCARD_STATE_UNKNOWN;
    const Reader& r = it->second;
    // The event count goes into the high half: a present card after three events gives 0x00030020.
    // A card swapped between two waits therefore shows as a change although the low bits are the
    // same.
    std::uint32_t s = r.events << 16;
    if (!r.card) return s | SCARD_STATE_EMPTY;
    s |= SCARD_STATE_PRESENT;
    if (r.mute) s |= SCARD_STATE_MUTE;
    return s;
}

// A handle of a card still in its reader; a card removed or reset since the
// handle was made answers as pcsc-lite does.
std::uint32_t FakeWinscard::check(pcsc::ScHandle card, const char* call, Handle*& h) {
    if (!running_) return u(SCARD_E_NO_SERVICE);
    auto it = handles_.find(card);
    if (it == handles_.end()) return u(SCARD_E_INVALID_HANDLE);
    // Set before the later tests, so callers can log the reader's name even when the call fails;
    // it stays null when the service is stopped or the handle is unknown.
    h = &it->second;
    auto r = readers_.find(h->reader);
    if (r == readers_.end()) return u(SCARD_E_READER_UNAVAILABLE);
    if (std::uint32_t f = injected(call, h->reader)) return f;
    if (r->second.generation != h->generation || !r->second.card) return u(SCARD_W_REMOVED_CARD);
    if (resets_[h->reader] != h->reset_seen) {
        // Catching up here makes the reset answer appear once per handle; several resets between
        // two calls are reported as one.
        h->reset_seen = resets_[h->reader];
        return u(SCARD_W_RESET_CARD);
    }
    return 0;
}

std::uint32_t FakeWinscard::establish_context(pcsc::ScContext& context) {
    std::lock_guard<std::mutex> g(lock_);
    context = 0;
    if (!running_) return u(SCARD_E_NO_SERVICE);
    if (std::uint32_t f = injected("establish", "")) return f;
    // Contexts and card handles draw from the same counter, which starts at 1, so 0 can stand for
    // "none" in a failed call's output.
    context = next_++;
    contexts_[context] = true;
    return 0;
}

std::uint32_t FakeWinscard::release_context(pcsc::ScContext context) {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_) return u(SCARD_E_NO_SERVICE);
    return contexts_.erase(context) ? 0 : u(SCARD_E_INVALID_HANDLE);
}

std::uint32_t FakeWinscard::list_readers(pcsc::ScContext context, std::string& multi) {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_) return u(SCARD_E_NO_SERVICE);
    if (!contexts_.count(context)) return u(SCARD_E_INVALID_HANDLE);
    if (order_.empty()) return u(SCARD_E_NO_READERS_AVAILABLE);
    multi.clear();
    // Builds a PC/SC multi-string: each name ends in a null and one more null closes the list, so
    // readers A and B give "A\0B\0\0".
    for (const auto& n : order_) multi += n + '\0';
    multi += '\0';
    return 0;
}

std::uint32_t FakeWinscard::connect(pcsc::ScContext context, const char* reader, std::uint32_t share,
                                    std::uint32_t protocols, pcsc::ScHandle& card, std::uint32_t& active_protocol) {
    std::lock_guard<std::mutex> g(lock_);
    card = 0;
    const std::string name = reader;
    // Logged before any test, so refused attempts also show up in calls().
    note("connect " + name + (share == SCARD_SHARE_EXCLUSIVE ? " exclusive" : " shared"));
    if (!running_) return u(SCARD_E_NO_SERVICE);
    if (!contexts_.count(context)) return u(SCARD_E_INVALID_HANDLE);
    auto r = readers_.find(name);
    if (r == readers_.end()) return u(SCARD_E_UNKNOWN_READER);
    if (std::uint32_t f = injected("connect", name)) return f;
    if (!r->second.card) return u(SCARD_E_NO_SMARTCARD);
    if (!(protocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1))) return u(SCARD_E_PROTO_MISMATCH);
    card = next_++;
    // Stores the current generation and reset count, so a new handle does not report removals or
    // resets that happened before it was opened.
    handles_[card] = {name, r->second.generation, resets_[name], share == SCARD_SHARE_EXCLUSIVE};
    active_protocol = SCARD_PROTOCOL_T1;
    return 0;
}

std::uint32_t FakeWinscard::reconnect(pcsc::ScHandle card, std::uint32_t, std::uint32_t, std::uint32_t init,
                                      std::uint32_t& active_protocol) {
    std::lock_guard<std::mutex> g(lock_);
    Handle* h = nullptr;
    std::uint32_t rc = check(card, "reconnect", h);
    if (h) note("reconnect " + h->reader);
    // A pending reset is let through because reconnecting is how a driver recovers from it; other
    // errors, such as a removed card, end the call.
    if (rc && rc != u(SCARD_W_RESET_CARD)) return rc;
    if (init == SCARD_RESET_CARD) readers_.at(h->reader).card->reset();
    h->reset_seen = resets_[h->reader];
    active_protocol = SCARD_PROTOCOL_T1;
    return 0;
}

// Does not go through check(), so a handle can still be closed after its card or reader has gone.
// Faults queued for "disconnect" are therefore not consumed.
std::uint32_t FakeWinscard::disconnect(pcsc::ScHandle card, std::uint32_t disposition) {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_) return u(SCARD_E_NO_SERVICE);
    auto it = handles_.find(card);
    if (it == handles_.end()) return u(SCARD_E_INVALID_HANDLE);
    note("disconnect " + it->second.reader + (disposition == SCARD_UNPOWER_CARD ? " unpower" : " leave"));
    if (disposition == SCARD_UNPOWER_CARD) {
        auto r = readers_.find(it->second.reader);
        if (r != readers_.end() && r->second.card) r->second.card->power_off();
    }
    handles_.erase(it);
    return 0;
}

std::uint32_t FakeWinscard::begin_transaction(pcsc::ScHandle card) {
    std::lock_guard<std::mutex> g(lock_);
    Handle* h = nullptr;
    std::uint32_t rc = check(card, "begin", h);
    if (h) note("begin " + h->reader);
    if (rc == 0) {
        auto& c = readers_.at(h->reader).card;
        // Powers the card up again if an earlier disconnect with SCARD_UNPOWER_CARD left it off.
        if (!c->powered()) c->reset();
    }
    return rc;
}

std::uint32_t FakeWinscard::end_transaction(pcsc::ScHandle card, std::uint32_t disposition) {
    std::lock_guard<std::mutex> g(lock_);
    Handle* h = nullptr;
    std::uint32_t rc = check(card, "end", h);
    const bool reset = disposition == SCARD_RESET_CARD;
    if (h) note("end " + h->reader + (reset ? " reset" : ""));
    if (!rc && reset && readers_.at(h->reader).card) readers_.at(h->reader).card->reset();
    return rc;
}

std::uint32_t FakeWinscard::status(pcsc::ScHandle card, std::uint32_t& state, std::uint32_t& protocol,
                                   std::vector<std::uint8_t>& atr) {
    std::lock_guard<std::mutex> g(lock_);
    Handle* h = nullptr;
    std::uint32_t rc = check(card, "status", h);
    if (rc) return rc;
    const auto& c = readers_.at(h->reader).card;
    state = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
    protocol = SCARD_PROTOCOL_T1;
    atr = c->atr();
    return 0;
}

std::uint32_t FakeWinscard::get_attrib(pcsc::ScHandle card, std::uint32_t attribute, std::vector<std::uint8_t>& value) {
    std::lock_guard<std::mutex> g(lock_);
    Handle* h = nullptr;
    std::uint32_t rc = check(card, "get_attrib", h);
    if (rc) return rc;
    if (attribute != SCARD_ATTR_ATR_STRING) return u(SCARD_E_UNSUPPORTED_FEATURE);
    value = readers_.at(h->reader).card->atr();
    return 0;
}

std::uint32_t FakeWinscard::transmit(pcsc::ScHandle card, std::uint32_t, const std::uint8_t* send, std::size_t length,
                                     std::uint8_t* receive, std::size_t& received) {
    std::string reader;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = handles_.find(card);
        if (it != handles_.end()) reader = it->second.reader;
    }
    // Called with the lock free, so the hook may remove or reset the card; check() runs afterwards
    // and this same transmit then sees the effect. The name is empty for an unknown handle.
    if (on_transmit) on_transmit(reader);
    std::shared_ptr<CardModel> model;
    {
        std::lock_guard<std::mutex> g(lock_);
        Handle* h = nullptr;
        std::uint32_t rc = check(card, "transmit", h);
        if (h) note("transmit " + h->reader);
        if (rc) return rc;
        // The shared pointer keeps the model alive if the card is removed while it works on the
        // command outside the lock.
        model = readers_.at(h->reader).card;
    }
    const Bytes answer = model->transmit(Bytes(send, send + length));
    if (answer.empty()) return u(SCARD_E_COMM_DATA_LOST);
    // On entry received holds the room in the caller's buffer, and on success the answer's length;
    // on this error neither it nor the buffer is changed.
    if (answer.size() > received) return u(SCARD_E_INSUFFICIENT_BUFFER);
    std::copy(answer.begin(), answer.end(), receive);
    received = answer.size();
    return 0;
}

// As pcsc-lite: a reader whose state differs from the caller's current state
// (the event counter in the high half included) is a change; the
// notification entry changes when the number of readers differs from its
// current state's high half.
std::uint32_t FakeWinscard::get_status_change(pcsc::ScContext context, std::uint32_t timeout_ms,
                                              pcsc::ScReaderState* states, std::size_t count) {
    if (on_status_wait) on_status_wait();
    std::unique_lock<std::mutex> g(lock_);
    // Read under the lock that the first round also holds, so a change made after that look moves
    // the counter past this value and ends the wait early.
    const std::uint64_t seen = change_;
    // The first round looks at the state as it is, and the second looks again after the short real
    // wait. The service and context are tested in both, since stop_service() can run while the
    // wait has released the lock.
    for (int round = 0; round < 2; ++round) {
        if (!running_) return u(SCARD_E_NO_SERVICE);
        if (!contexts_.count(context)) return u(SCARD_E_INVALID_HANDLE);
        bool any = false;
        for (std::size_t i = 0; i < count; ++i) {
            pcsc::ScReaderState& s = states[i];
            if (s.reader == pcsc::kPnpNotification) {
                // With two readers this is 0x00020000; a caller that still holds 0x00010000 gets a
                // change.
                const std::uint32_t n = static_cast<std::uint32_t>(readers_.size()) << 16;
                s.event_state = n;
                if ((s.current_state & 0xFFFF0000u) != n) {
                    s.event_state |= SCARD_STATE_CHANGED;
                    any = true;
                }
                continue;
            }
            const std::uint32_t now = reader_state(s.reader);
            s.event_state = now;
            // The changed flag is masked out so that a caller can pass the last event_state back
            // as its current state without seeing a change at once.
            if ((s.current_state & ~std::uint32_t(SCARD_STATE_CHANGED)) != now) {
                s.event_state |= SCARD_STATE_CHANGED;
                any = true;
            }
        }
        if (any) return 0;
        if (round == 0) cv_.wait_for(g, std::chrono::milliseconds(2), [&] { return change_ != seen; });
    }
    // A wait of 500 ms that finds nothing moves the clock from 1000000 to 1000500 in about 2 ms of
    // real time.
    if (!frozen_) now_ += timeout_ms;
    return u(SCARD_E_TIMEOUT);
}

std::uint64_t FakeWinscard::now_ms() {
    std::lock_guard<std::mutex> g(lock_);
    return now_;
}

void FakeWinscard::sleep_ms(std::uint32_t ms) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Moves the clock even while it is frozen, since freeze() affects only status waits.
        now_ += ms;
    }
    if (on_sleep) on_sleep(ms);
    // The short real pause gives other threads a chance to run when a driver loops on sleeps.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

} // namespace vesk::cardsim
