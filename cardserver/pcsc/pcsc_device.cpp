// One PC/SC reader: connection, transaction and power of its card, APDUs,
// and the answer to reset that card detection reads.
#include <algorithm>
#include <cstring>

#include "cardserver/pcsc/pcsc_impl.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk::pcsc {

// --- ReentrantLock

void ReentrantLock::lock() {
    // m_ guards owner_ and depth_ and is held just for the bookkeeping, not while the caller owns
    // the lock. A thread that already owns the lock goes one level deeper instead of waiting for
    // itself.
    std::unique_lock<std::mutex> g(m_);
    const auto me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return;
    }
    // The wait is for depth_ to reach 0, not for a change of owner, so a nested unlock by the
    // owner does not let a waiter in.
    cv_.wait(g, [&] { return depth_ == 0; });
    owner_ = me;
    depth_ = 1;
}

// Fails only when another thread is the owner. On a free lock depth_ goes from 0 to 1; for the
// owner it counts one level more, and each success needs its own unlock().
bool ReentrantLock::try_lock() {
    std::lock_guard<std::mutex> g(m_);
    const auto me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ != me) return false;
    owner_ = me;
    ++depth_;
    return true;
}

void ReentrantLock::unlock() {
    std::lock_guard<std::mutex> g(m_);
    // Only the outermost unlock frees the lock. One wake-up is enough, since lock() and retake()
    // wait for the same condition and any single waiter can go on.
    if (--depth_ == 0) {
        owner_ = {};
        cv_.notify_one();
    }
}

// Frees the lock whatever its nesting and returns the depth for retake(). The caller must own the
// lock. With two guards alive on the thread's stack it returns 2; one plain unlock would leave
// depth 1 and still shut other threads out.
int ReentrantLock::release_all() {
    std::lock_guard<std::mutex> g(m_);
    const int d = depth_;
    depth_ = 0;
    owner_ = {};
    cv_.notify_one();
    return d;
}

// Waits like lock() but restores the saved depth, so the guards that were alive before
// release_all() can each unlock once. After retake(2) the second unlock is the one that frees the
// lock.
void ReentrantLock::retake(int depth) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return depth_ == 0; });
    owner_ = std::this_thread::get_id();
    depth_ = depth;
}

namespace {

// Both protocols are offered at connect; the one the card ended up with is kept in protocol_,
// which transmit and reconnect need.
constexpr std::uint32_t kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// Tells the loss of the resource manager itself from a fault of one card or reader. After it the
// context is of no more use, so callers drop it and set context_ to 0.
bool service_gone(std::uint32_t rc) {
    return rc == static_cast<std::uint32_t>(SCARD_E_NO_SERVICE) ||
           rc == static_cast<std::uint32_t>(SCARD_E_SERVICE_STOPPED);
}

// The SCARD_ constants have the type LONG, while the Winscard calls return std::uint32_t; this
// brings the constants to the same type for comparing and returning.
std::uint32_t u(LONG v) { return static_cast<std::uint32_t>(v); }

// Copies n bytes into the caller's buffer and turns a failed copy into a reported E_NO_MEMORY, so
// methods can return its result directly.
std::uint32_t assign(Buffer& out, const void* p, std::size_t n) {
    return out.assign(static_cast<const std::uint8_t*>(p), n) ? VeskReportError(E_NO_MEMORY, "PC/SC") : 0;
}

} // namespace

// The driver is held weakly, so a device does not keep it alive. A failed context does not fail
// construction: context_ stays 0, and connect_card(), start() and save_atr() each try again when
// they find it so.
PcscDevice::PcscDevice(std::weak_ptr<DriverCore> driver, std::shared_ptr<Winscard> sc, std::string name,
                       bool exclusive)
    : driver_(std::move(driver)), sc_(std::move(sc)), name_(std::move(name)), exclusive_(exclusive) {
    VESK_TRACE(TRC_LOGIC, "VESK: New PC/SC reader %s.\n", name_.c_str());
    if (std::uint32_t rc = sc_->establish_context(context_)) {
        VESK_TRACE(TRC_ERROR, "VESK: SCardEstablishContext failed due to %x (%s)\n", rc, PcscErrorText(rc));
        context_ = 0;
    }
}

std::uint32_t PcscDevice::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardReaderDevice>(this, id, out);
}

// Takes the device lock and hands the guard to the caller. The first try exists to trace whether
// there was contention; g.lock() then blocks. The lock is re-entrant, so a method holding it may
// call another that takes it.
std::unique_lock<ReentrantLock> PcscDevice::hold() {
    std::unique_lock<ReentrantLock> g(lock_, std::try_to_lock);
    if (!g.owns_lock()) {
        VESK_TRACE(TRC_VERBOSE, "VESK: PC/SC monitor thread has mutex\n");
        g.lock();
    } else {
        VESK_TRACE(TRC_VERBOSE, "VESK: PC/SC monitor thread don't have mutex\n");
    }
    return g;
}

// Once the driver is gone this does nothing, and so does cancel_timer(); a device that outlives
// its driver can still be closed.
void PcscDevice::set_timer(int key, std::uint32_t ms) {
    if (auto d = driver_.lock()) d->set_timer(this, key, ms);
}

void PcscDevice::cancel_timer(int key) {
    if (auto d = driver_.lock()) (void)d->cancel_timer(this, key);
}

// Linux has no terminal-session redirection of readers.
std::uint32_t PcscDevice::reader_type(std::uint32_t& type) {
    type = kReaderPcsc;
    return 0;
}

std::uint32_t PcscDevice::name(char** name) {
    *name = VeskStringDup(name_.c_str());
    return 0;
}

std::uint32_t PcscDevice::driver_name(char** name) {
    *name = VeskStringDup("pcsc");
    return 0;
}

// OpenCard. A sharing violation is waited out with the lock let go, so the
// monitor thread keeps serving this reader meanwhile; what another thread
// did during the sleep is looked at before the next attempt.
std::uint32_t PcscDevice::connect_card() {
    // The caller must hold the lock, because the busy wait below releases and retakes it. With a
    // connection open, success is returned at once, without asking the reader whether the card is
    // still there.
    if (card_) {
        VESK_TRACE(TRC_VERBOSE, "VESK: PC/SC OpenCard already done, card is open\n");
        return 0;
    }
    if (!context_) {
        VESK_TRACE(TRC_LOGIC, "VESK: Lost context! Calling SCardEstablishContext\n");
        if (std::uint32_t rc = sc_->establish_context(context_)) {
            context_ = 0;
            VESK_TRACE(TRC_ERROR, "VESK: ScardEstablishContext failed due to %x (%s)\n", rc, PcscErrorText(rc));
            set_timer(kTimerLostContext, 500);
            return VeskReportError(E_CARD_PCSC, "%s", PcscErrorText(rc));
        }
    }
    VESK_TRACE(TRC_LOGIC, "VESK: Opening card in PC/SC reader \"%s\"\n", name_.c_str());
    const std::uint32_t share = exclusive_ ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED;
    // One budget for both kinds of retry. A busy reader costs 1 and a 500 ms sleep, so 120 sleeps
    // give about 60 seconds. A removed card costs 30: 120, 90, 60, 30, and the fourth removal
    // gives up.
    int allowance = 120;
    // A reset is retried once per call; a second one falls through to the general failure at the
    // end of the loop.
    bool reset_retried = false;
    for (;;) {
        ScHandle h = 0;
        std::uint32_t proto = 0;
        std::uint32_t rc = sc_->connect(context_, name_.c_str(), share, kProtocols, h, proto);
        if (rc == 0) {
            card_ = h;
            protocol_ = proto;
            break;
        }
        if (service_gone(rc)) {
            VESK_TRACE(TRC_ERROR, "VESK: PC/SC SCard service stopped\n");
            // card_ is 0 here, but close_card() also clears the power count, the flags and the old
            // answer to reset, which must not outlive the service.
            close_card();
            if (context_) (void)sc_->release_context(context_);
            context_ = 0;
            return VeskReportError(E_CARD_PCSC, "SCard service stopped");
        }
        if (rc == u(SCARD_E_SHARING_VIOLATION)) {
            VESK_TRACE(TRC_LOGIC, "VESK: PC/SC reader %s busy\n", name_.c_str());
            if (allowance == 0) {
                VESK_TRACE(TRC_ERROR, "VESK: SCardConnect failed due to %x (%s)\n", rc, PcscErrorText(rc));
                return VeskReportError(E_CARD_PCSC, "%s", PcscErrorText(rc));
            }
            --allowance;
            // All levels must go, since callers such as power_up() already hold the lock. Every
            // member may have changed by the time retake() returns, which is why card_, flags_ and
            // context_ are read again below.
            const int depth = lock_.release_all();
            sc_->sleep_ms(500);
            lock_.retake(depth);
            if (card_) return 0; // another thread connected meanwhile
            // stop() may have run during the sleep; it clears kMonitored and the context. Going on
            // would connect a reader that has been shut down.
            if (!(flags_ & kMonitored) || !context_)
                return VeskReportError(E_CARD_PCSC, "SCardConnect failed due to %x (%s)", rc, "reader stopped");
            continue;
        }
        if (rc == u(SCARD_W_RESET_CARD) && !reset_retried) {
            // The card was reset under us; a fresh connection sees it as it is now.
            reset_retried = true;
            continue;
        }
        if (rc == u(SCARD_W_REMOVED_CARD)) {
            VESK_TRACE(TRC_LOGIC, "VESK: Card removed from PC/SC reader %s\n", name_.c_str());
            (void)sc_->release_context(context_);
            // Set to 0 before the new attempt and again if that fails, so context_ is either a
            // live context or 0. Other methods test it for exactly that.
            context_ = 0;
            if (std::uint32_t e = sc_->establish_context(context_)) {
                context_ = 0;
                VESK_TRACE(TRC_ERROR, "VESK: SCardEstablishContext failed due to %x (%s)\n", e, PcscErrorText(e));
                return VeskReportError(E_CARD_PCSC, "SCardEstablishContext failed due to %x (%s)", e,
                                       PcscErrorText(e));
            }
            if (allowance <= 30) {
                VESK_TRACE(TRC_ERROR, "VESK: SCardConnect failed due to %x (%s)\n", rc, PcscErrorText(rc));
                return VeskReportError(E_CARD_PCSC, "%s", PcscErrorText(rc));
            }
            allowance -= 30;
            continue;
        }
        VESK_TRACE(TRC_ERROR, "VESK: SCardConnect failed due to %x (%s)\n", rc, PcscErrorText(rc));
        return VeskReportError(E_CARD_PCSC, "SCardConnect failed due to %x (%s)", rc, PcscErrorText(rc));
    }
    std::uint32_t state = 0, proto = 0;
    std::vector<std::uint8_t> atr;
    // The connection alone does not prove that a card is there; the status call gives the state
    // bits and the answer to reset that get_atr() and get_historical_bytes() later serve from
    // memory.
    if (std::uint32_t rc = sc_->status(card_, state, proto, atr)) {
        VESK_TRACE(TRC_ERROR, "VESK: SCardStatus failed due to %x (%s)\n", rc, PcscErrorText(rc));
        close_card();
        return VeskReportError(E_CARD_PCSC, "SCardStatus failed due to %x (%s)", rc, PcscErrorText(rc));
    }
    atr_ = std::move(atr);
    if (!(state & (SCARD_PRESENT | SCARD_SWALLOWED | SCARD_POWERED | SCARD_NEGOTIABLE | SCARD_SPECIFIC))) {
        if (flags_ & kCardPresent) close_card();
        return VeskReportError(E_CARD_NO_CARD, "No card present");
    }
    if (!(flags_ & kCardPresent)) {
        VESK_TRACE(TRC_LOGIC, "VESK: PC/SC reader %s card in\n", name_.c_str());
        flags_ |= kCardPresent;
    }
    return 0;
}

// The result is 0 in either case and the answer is in `present`. Any failure to connect counts as
// no card, a reader busy to the end of the wait included, so the call can take about a minute. On
// success the card stays connected.
std::uint32_t PcscDevice::card_present(std::uint32_t& present) {
    auto g = hold();
    present = connect_card() == 0 ? 1 : 0;
    VESK_TRACE(TRC_LOGIC, "VESK: PC/SC reader \"%s\" card present = %s\n", name_.c_str(), present ? "true" : "false");
    return 0;
}

// Answers from the copy kept by connect_card() or save_atr(), without touching the card.
// close_card() empties that copy.
std::uint32_t PcscDevice::get_atr(Buffer& atr) {
    auto g = hold();
    return assign(atr, atr_.data(), atr_.size());
}

std::uint32_t PcscDevice::get_historical_bytes(Buffer& bytes) {
    auto g = hold();
    // Without an answer to reset this is an error, whereas an answer to reset that has no
    // historical bytes, or is cut short, succeeds with an empty result.
    if (atr_.empty()) return VeskReportError(E_CARD_NO_CARD, "No ATR present");
    // For 3B 02 14 50, T0 is 02: no interface bytes and a count of 2, so the result is 14 50.
    const std::string h = HistoricalBytes(atr_.data(), atr_.size());
    return assign(bytes, h.data(), h.size());
}

// Begins the transaction; a card reset by someone else is reconnected first.
std::uint32_t PcscDevice::begin_transaction() {
    const std::uint32_t share = exclusive_ ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED;
    // Resets the card and keeps the handle; the protocol may come out different and is stored
    // again. On failure close_card() has run, so card_ and the power count are 0 when the error
    // reaches the caller.
    auto reconnect = [&]() -> std::uint32_t {
        std::uint32_t proto = 0;
        if (std::uint32_t rc = sc_->reconnect(card_, share, protocol_, SCARD_RESET_CARD, proto)) {
            VESK_TRACE(TRC_ERROR, "VESK: SCardReconnect failed due to %x (%s)\n", rc, PcscErrorText(rc));
            close_card();
            return VeskReportError(E_CARD_SCARD_READER, "SCardReconnect failed due to %x (%s)", rc,
                                   PcscErrorText(rc));
        }
        protocol_ = proto;
        return 0;
    };
    // One reset is repaired by reconnecting; a failure of the second attempt, a reset included,
    // closes the card. kInTransaction is still clear at this point, as power_up() sets it after
    // success, so close_card() does not end a transaction that was not begun.
    auto begin = [&]() -> std::uint32_t {
        std::uint32_t rc = sc_->begin_transaction(card_);
        if (rc == u(SCARD_W_RESET_CARD)) {
            VESK_TRACE(TRC_LOGIC, "VESK: SCardBeginTransaction reports the card has been reset. Reconnect!\n");
            if (std::uint32_t e = reconnect()) return e;
            rc = sc_->begin_transaction(card_);
        }
        if (rc == 0) return 0;
        VESK_TRACE(TRC_ERROR, "VESK: SCardBeginTransaction failed due to %x (%s)\n", rc, PcscErrorText(rc));
        close_card();
        if (rc == u(SCARD_W_REMOVED_CARD)) {
            VESK_TRACE(TRC_ERROR, "VESK: There is no card in reader \"%s\" or it has been removed.\n", name_.c_str());
            return VeskReportError(E_CARD_NO_CARD, "Card has been removed");
        }
        return VeskReportError(E_CARD_SCARD_READER, "SCardBeginTransaction failed due to %x (%s)", rc,
                               PcscErrorText(rc));
    };
    if (std::uint32_t rc = begin()) return rc;
    std::uint32_t state = 0, proto = 0;
    std::vector<std::uint8_t> atr;
    // A reset can also show up only now, inside the new transaction. That transaction is ended
    // before reconnecting and a fresh one begun. Other status results are ignored here.
    if (sc_->status(card_, state, proto, atr) == u(SCARD_W_RESET_CARD)) {
        VESK_TRACE(TRC_LOGIC, "VESK: SCardStatus reports card has been reset. Reconnect!\n");
        (void)sc_->end_transaction(card_, SCARD_LEAVE_CARD);
        if (std::uint32_t rc = reconnect()) return rc;
        if (std::uint32_t rc = begin()) return rc;
    }
    return 0;
}

std::uint32_t PcscDevice::power_up() {
    auto g = hold();
    if (std::uint32_t rc = connect_card()) return rc;
    // This is the two seconds after the last power_down(): the count is 0 and the transaction
    // ended, but the card is still powered. Only the transaction has to be taken again, and the
    // pending power-down is cancelled.
    if (power_ == 0 && (flags_ & kPowered)) {
        power_ = 1;
        VESK_TRACE(TRC_LOGIC, "VESK: No power counter and power already on for PC/SC reader \"%s\"\n",
                   name_.c_str());
        cancel_timer(kTimerPowerDown);
        if (std::uint32_t rc = begin_transaction()) return rc;
        flags_ |= kInTransaction;
        return 0;
    }
    // Users are counted, and only the first one begins a transaction. A second power_up() makes
    // the count 2 and returns at kPowered; the transaction then lasts until both have called
    // power_down().
    ++power_;
    if (flags_ & kPowered) {
        VESK_TRACE(TRC_LOGIC, "VESK: Power was already on for reader \"%s\"\n", name_.c_str());
        return 0;
    }
    VESK_TRACE(TRC_LOGIC, "VESK: Turn the power on for reader \"%s\".\n", name_.c_str());
    if (std::uint32_t rc = begin_transaction()) return rc; // close_card has set the counter to 0
    flags_ |= kPowered | kInTransaction;
    return 0;
}

std::uint32_t PcscDevice::power_down() {
    auto g = hold();
    // Not an error for the caller: close_card() sets the count to 0 after a card fault, and users
    // who had powered up before it will still call power_down().
    if (power_ == 0) {
        VESK_TRACE(TRC_ERROR, "VESK: No outstanding PC/SC power_ups\n");
        return 0;
    }
    if (--power_ > 0) {
        VESK_TRACE(TRC_LOGIC, "VESK: Power still on PC/SC reader\n");
        return 0;
    }
    // The transaction ends now, so other programs can reach the card, while the power stays on for
    // two seconds in case it is wanted again. kPowered stays set meanwhile, so close_card() below
    // cancels this timer if ending the transaction fails.
    set_timer(kTimerPowerDown, 2000);
    std::uint32_t rc = sc_->end_transaction(card_, SCARD_LEAVE_CARD);
    flags_ &= ~kInTransaction;
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: SCardEndTransaction failed due to %x (%s)\n", rc, PcscErrorText(rc));
        close_card();
        return VeskReportError(E_CARD_SCARD_READER, "SCardEndTransaction failed due to %x (%s)", rc,
                               PcscErrorText(rc));
    }
    return 0;
}

// Gives the transaction up and takes it again between two tries of a command. command() ignores
// the result; if the card cannot be used, the next transmit reports it.
std::uint32_t PcscDevice::restart_transaction() {
    (void)sc_->end_transaction(card_, SCARD_LEAVE_CARD);
    return sc_->begin_transaction(card_);
}

std::uint32_t PcscDevice::command(std::uint32_t kind, const Buffer& apdu, Buffer& response) {
    auto g = hold();
    if (power_ == 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Power to smartcard is not on!\n");
        return VeskReportError(E_CARD_SCARD_READER, "Power to smartcard is not on!");
    }
    if (apdu.size == 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Empty card command for PC/SC reader\n");
        return VeskReportError(E_INVALID_PARAMETER, "Empty card command");
    }
    // An extended command (byte 4 zero, more bytes after it) may ask for up
    // to 65536 bytes; its Le is in its last two bytes.
    const bool extended = apdu.size > 5 && apdu.data[4] == 0;
    std::size_t size = 0;
    // The kind decides the room for the response, always with 2 bytes for the status word: 0
    // expects no data, 1 takes the length from the command, 2 leaves room for the largest response
    // of its form.
    switch (kind) {
    case 0: size = 2; break;
    case 1:
        if (extended) {
            // The length is big-endian and 0 means 65536. For 00 B0 00 00 00 01 00 the last two
            // bytes give 256, so 258 bytes are set aside.
            const std::size_t le = (std::size_t(apdu.data[apdu.size - 2]) << 8) | apdu.data[apdu.size - 1];
            size = (le ? le : 65536) + 2;
        } else {
            // Byte 4 is read as the expected length, with 0 or a missing byte meaning 256. For 00
            // B0 00 00 10 the room is 16 + 2 = 18; a command of four bytes gets 258.
            size = (apdu.size >= 5 && apdu.data[4] ? apdu.data[4] : 256) + 2;
        }
        break;
    case 2: size = extended ? 65538 : 258; break;
    default:
        VESK_TRACE(TRC_ERROR, "VESK: Wrong type of command for PC/SC reader\n");
        return VeskReportError(E_INVALID_PARAMETER, "Wrong type of command");
    }
    std::vector<std::uint8_t> recv(size);
    // One counter for all kinds of error, so a mix of them does not add up to more tries. After
    // three retries of any kind, only SCARD_F_COMM_ERROR is tried again, up to five.
    int retries = 0;
    for (;;) {
        // Set afresh on each pass, because transmit takes the room in n and leaves the length
        // received there.
        std::size_t n = recv.size();
        std::uint32_t rc = sc_->transmit(card_, protocol_, apdu.data, apdu.size, recv.data(), n);
        if (rc == 0) return assign(response, recv.data(), n);
        // Windows' ERROR_INVALID_FUNCTION, ERROR_BAD_COMMAND and ERROR_IO_DEVICE
        // arrive from pcsc-lite as these three.
        if (rc == u(SCARD_E_UNSUPPORTED_FEATURE) && retries < 3) {
            VESK_TRACE(TRC_WARNING, "VESK: ERROR_INVALID_FUNCTION: Try again\n");
            ++retries;
            (void)restart_transaction();
            continue;
        }
        if (rc == u(SCARD_F_COMM_ERROR) && retries < 5) {
            VESK_TRACE(TRC_WARNING, "VESK: ERROR_BAD_COMMAND sleep 2 sec and then retry\n");
            ++retries;
            // Unlike the wait in connect_card(), this one keeps the device lock, so other threads
            // calling hold() wait as well; the card session is not open to them between the tries.
            sc_->sleep_ms(2000);
            (void)restart_transaction();
            continue;
        }
        if (rc == u(SCARD_E_NOT_TRANSACTED) && retries < 3) {
            VESK_TRACE(TRC_WARNING, "VESK: ERROR_IO_DEVICE retry\n");
            ++retries;
            (void)restart_transaction();
            continue;
        }
        if (rc == u(SCARD_E_COMM_DATA_LOST) && retries < 3) {
            VESK_TRACE(TRC_WARNING, "VESK: SCARD_E_COMM_DATA_LOST retry\n");
            ++retries;
            continue;
        }
        // Not retried: a reset card has lost its selected file and any verified PIN, so the same
        // command would meet another state. The card is closed, and the caller has to power up and
        // begin anew.
        if (rc == u(SCARD_W_RESET_CARD)) {
            VESK_TRACE(TRC_ERROR, "VESK: SCardTransmit failed due to %x %s\n", rc, PcscErrorText(rc));
            close_card();
            return VeskReportError(E_CARD_SCARD_READER, "SCardTransmit returned SCARD_W_RESET_CARD");
        }
        if (rc == u(SCARD_W_REMOVED_CARD)) {
            VESK_TRACE(TRC_ERROR, "VESK: SCardTransmit return SCARD_W_REMOVED_CARD, close card\n");
            close_card();
            return VeskReportError(E_CARD_NO_CARD, "Card was removed");
        }
        VESK_TRACE(TRC_ERROR, "VESK: SCardTransmit failed due to %x (%s)\n", rc, PcscErrorText(rc));
        close_card();
        return VeskReportError(E_CARD_SCARD_READER, "%s", PcscErrorText(rc));
    }
}

void PcscDevice::close_card() {
    // The transaction is ended while card_ is still valid, before the disconnect below. Each step
    // looks at its own flag, so the method can be called in any state, also twice. The context is
    // kept.
    if (flags_ & kInTransaction) {
        VESK_TRACE(TRC_LOGIC, "VESK: End PC/SC transaction\n");
        if (std::uint32_t rc = sc_->end_transaction(card_, SCARD_LEAVE_CARD))
            VESK_TRACE(TRC_WARNING, "VESK: SCardEndTransaction failed due to %x (%s)\n", rc, PcscErrorText(rc));
        flags_ &= ~kInTransaction;
    }
    // Drops all users at once, whatever the count. Later commands are refused until someone calls
    // power_up() again.
    power_ = 0;
    if (flags_ & kPowered) {
        cancel_timer(kTimerPowerDown);
        flags_ &= ~kPowered;
    }
    if (flags_ & kCardPresent) {
        flags_ &= ~kCardPresent;
        VESK_TRACE(TRC_LOGIC, "VESK: CloseCard card out from reader %s\n", name_.c_str());
    }
    atr_.clear();
    if (card_) {
        VESK_TRACE(TRC_LOGIC, "VESK: CloseCard ScardDisconnect\n");
        if (std::uint32_t rc = sc_->disconnect(card_, SCARD_UNPOWER_CARD))
            VESK_TRACE(TRC_WARNING, "VESK: CloseCard SCardDisconnect failed due to %x (%s)\n", rc, PcscErrorText(rc));
    }
    card_ = 0;
}

std::uint32_t PcscDevice::stop() {
    auto g = hold();
    // Cleared under the lock so that a thread waiting for a busy reader in connect_card() finds it
    // after its sleep and gives up. The card is closed before the context it was connected through
    // is released.
    flags_ &= ~kMonitored;
    close_card();
    if (context_) {
        if (std::uint32_t rc = sc_->release_context(context_))
            VESK_TRACE(TRC_WARNING, "VESK: SCardReleaseContext failed due to %x (%s)\n", rc, PcscErrorText(rc));
    }
    context_ = 0;
    return 0;
}

std::uint32_t PcscDevice::start() {
    auto g = hold();
    if (!context_) {
        if (std::uint32_t rc = sc_->establish_context(context_)) {
            context_ = 0;
            VESK_TRACE(TRC_ERROR, "VESK: SCardEstablishContext failed due to %x (%s)\n", rc, PcscErrorText(rc));
            return VeskReportError(E_CARD_PCSC, "SCardEstablishContext failed due to %x (%s)", rc, PcscErrorText(rc));
        }
    }
    flags_ |= kMonitored;
    return 0;
}

std::uint32_t PcscDevice::open_card(ICardCard** out) {
    *out = nullptr;
    return VeskReportError(kCardFileMissing, "No card driver knows the card in this reader");
}

// SaveAtr. pcsc-lite answers SCARD_ATTR_ATR_STRING only where the reader's
// handler does; SCardStatus always has the answer to reset.
std::uint32_t PcscDevice::save_atr() {
    // At most two passes: an invalid handle on the first leads to a new context and one more try.
    // The results are plain PC/SC codes, not reported errors, so the caller can tell a lost
    // service from a missing card.
    for (int attempt = 0;; ++attempt) {
        if (!context_) {
            VESK_TRACE(TRC_LOGIC, "VESK: Calling SCardEstablishContext in SaveAtr\n");
            if (std::uint32_t rc = sc_->establish_context(context_)) {
                context_ = 0;
                VESK_TRACE(TRC_ERROR, "VESK: ScardEstablishContext failed due to %x (%s)\n", rc, PcscErrorText(rc));
                return rc;
            }
        }
        VESK_TRACE(TRC_INFO, "VESK: SCardConnect(0x%lx,%s,...)\n", static_cast<unsigned long>(context_),
                   name_.c_str());
        ScHandle h = 0;
        std::uint32_t proto = 0;
        // Shared mode even for an exclusive reader, and a local handle, so card_ is left alone.
        // The handle is closed with SCARD_LEAVE_CARD, which neither resets the card nor cuts its
        // power.
        std::uint32_t rc = sc_->connect(context_, name_.c_str(), SCARD_SHARE_SHARED, kProtocols, h, proto);
        if (rc == 0) {
            VESK_TRACE(TRC_LOGIC, "VESK: Saving ATR for reader \"%s\"\n", name_.c_str());
            std::vector<std::uint8_t> atr;
            std::uint32_t a = sc_->get_attrib(h, SCARD_ATTR_ATR_STRING, atr);
            if (a != 0 || atr.empty()) {
                std::uint32_t state = 0, p = 0;
                std::uint32_t s = sc_->status(h, state, p, atr);
                if (s) {
                    VESK_TRACE(TRC_ERROR, "VESK: SCardGetAttrib failed due to %x (%s)\n", a ? a : s,
                               PcscErrorText(a ? a : s));
                    (void)sc_->disconnect(h, SCARD_LEAVE_CARD);
                    // The first error is preferred; the status error is returned when the
                    // attribute call succeeded but gave nothing.
                    return a ? a : s;
                }
            }
            if (atr.size() > kMaxAtr) atr.resize(kMaxAtr);
            atr_ = std::move(atr);
            if (std::uint32_t d = sc_->disconnect(h, SCARD_LEAVE_CARD))
                VESK_TRACE(TRC_WARNING, "VESK: SCardDisconnect failed due to %x (%s)\n", d, PcscErrorText(d));
            return 0;
        }
        if (rc == u(SCARD_E_INVALID_HANDLE)) {
            if (attempt > 0) {
                VESK_TRACE(TRC_ERROR, "VESK: Still problems with invalid handle, return SCARD_E_NO_SERVICE \n");
                // The handle is still refused with a fresh context, so the fault is passed on as a
                // missing service.
                return u(SCARD_E_NO_SERVICE);
            }
            VESK_TRACE(TRC_WARNING, "VESK: SCardConnect returned ERROR_INVALID_HANDLE, release context and retry\n");
            if (std::uint32_t r = sc_->release_context(context_)) {
                VESK_TRACE(TRC_ERROR, "VESK: SCardReleaseContext failed due to %x (%s), returning\n", r,
                           PcscErrorText(r));
                return rc;
            }
            context_ = 0;
            continue;
        }
        // The context is dropped here, so the next call that needs one establishes it anew. Other
        // errors, such as no card in the reader, keep it.
        if (service_gone(rc) || rc == u(SCARD_E_UNKNOWN_READER) || rc == u(SCARD_E_READER_UNAVAILABLE)) {
            VESK_TRACE(TRC_ERROR, "VESK: PC/SC SCard service stopped, or reader gone\n");
            (void)sc_->release_context(context_);
            context_ = 0;
            return rc;
        }
        VESK_TRACE(TRC_ERROR, "VESK: SCardConnect failed due to %x (%s) ActiveProtocol: 0x%x\n", rc, PcscErrorText(rc),
                   proto);
        return rc;
    }
}

void PcscDevice::on_timer(int key) {
    VESK_TRACE(TRC_LOGIC, "VESK: PC/SC timer %d\n", key);
    if (key == kTimerPowerDown) real_power_down();
}

void PcscDevice::real_power_down() {
    VESK_TRACE(TRC_LOGIC, "VESK: Real power down for PC/SC reader \"%s\".\n", name_.c_str());
    auto g = hold();
    // Cancelled before the checks, so no early return leaves the timer pending.
    cancel_timer(kTimerPowerDown);
    if (!(flags_ & kPowered)) {
        VESK_TRACE(TRC_ERROR, "VESK: Power is already off for PC/SC reader %s\n", name_.c_str());
        return;
    }
    // power_up() may have got the lock after the timer fired but before this method did. Its
    // cancel_timer() came too late then, and the count is what keeps the card powered.
    if (power_ > 0) {
        VESK_TRACE(TRC_LOGIC, "VESK: No need to turn off power for reader \"%s\".\n", name_.c_str());
        return;
    }
    if (std::uint32_t rc = sc_->disconnect(card_, SCARD_UNPOWER_CARD))
        VESK_TRACE(TRC_ERROR, "VESK: SCardDisconnect failed due to %x (%s)\n", rc, PcscErrorText(rc));
    // A 0 makes the next connect_card() connect again. atr_ and kCardPresent are kept, so
    // get_atr() and get_info() still answer for a card that is merely without power.
    card_ = 0;
    flags_ &= ~kPowered;
    VESK_TRACE(TRC_LOGIC, "VESK: Power has been turned off for PC/SC reader \"%s\".\n", name_.c_str());
}

// The card-type database: Software\Qorvel\Vesk\CardTypes\<name> with the
// binary values "ATR" and "ATRMask" and the strings "CryptoProvider" and
// "CardModule".
namespace {

bool atr_matches(vyx::CfgKey type, std::span<const std::uint8_t> atr) {
    std::uint8_t want[64], mask[64];
    std::uint32_t n = sizeof want, m = sizeof mask;
    if (vyx::CfgGetValue(type, "ATR", vyx::CfgTypeBinary, 0, want, &n) != vyx::CfgOk) return false;
    // A type without a mask must match exactly: the mask becomes all ones and takes the length of
    // the value, so the length check below passes.
    if (vyx::CfgGetValue(type, "ATRMask", vyx::CfgTypeBinary, 0, mask, &m) != vyx::CfgOk) {
        m = n;
        std::memset(mask, 0xFF, sizeof mask);
    }
    if (n != atr.size() || m != n) return false;
    // Both sides are masked, so bits outside the mask do not count in either. With mask F0, a card
    // byte 65 matches a stored 60; with mask FF it does not.
    for (std::uint32_t i = 0; i < n; ++i)
        if ((atr[i] & mask[i]) != (want[i] & mask[i])) return false;
    return true;
}

} // namespace

std::vector<std::string> ListCardTypes(std::span<const std::uint8_t> atr) {
    std::vector<std::string> names;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "CardTypes", 0) != vyx::CfgOk) return names;
    vyx::CfgKeyPtr key(raw);
    std::uint64_t cursor = 0;
    for (;;) {
        char name[260];
        // Set on each pass, since the enumeration call writes the length of the name it found into
        // it.
        std::uint32_t type = 0, len = sizeof name;
        if (vyx::CfgEnumKey(key.get(), &cursor, name, &type, &len) != vyx::CfgOk) break;
        if (type != vyx::CfgTypeKey) break;
        vyx::CfgKey sub = nullptr;
        // A type that cannot be opened is passed over, and the others are still looked at.
        if (vyx::CfgOpenSubKey(key.get(), name, 0, &sub) != vyx::CfgOk) continue;
        vyx::CfgKeyPtr owned(sub);
        if (atr_matches(sub, atr)) names.emplace_back(name);
    }
    return names;
}

std::uint32_t GetCardTypeProviderName(const std::string& card_type, std::uint32_t provider, std::string& out) {
    // Cleared first, so every failure leaves `out` empty.
    out.clear();
    const char* value = provider == kProviderCsp           ? "CryptoProvider"
                        : provider == kProviderCardModule ? "CardModule"
                                                          : nullptr;
    if (!value) return u(SCARD_E_INVALID_PARAMETER);
    // The name becomes part of a key path. An empty one would name the CardTypes key itself, and a
    // backslash would reach into a deeper key.
    if (card_type.empty() || card_type.find('\\') != std::string::npos) return u(SCARD_E_UNKNOWN_CARD);
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", ("CardTypes\\" + card_type).c_str(), 0) != vyx::CfgOk)
        return u(SCARD_E_UNKNOWN_CARD);
    vyx::CfgKeyPtr key(raw);
    char text[1024] = {};
    // One byte is held back for the terminator: with a full 1023 bytes it goes to text[1023], the
    // last element.
    std::uint32_t size = sizeof text - 1;
    if (vyx::CfgGetValue(key.get(), value, vyx::CfgTypeString, 0, text, &size) != vyx::CfgOk)
        return u(SCARD_E_UNKNOWN_CARD);
    text[std::min<std::uint32_t>(size, sizeof text - 1)] = '\0';
    out = text;
    return 0;
}

std::uint32_t PcscDevice::get_info(std::uint32_t code, Buffer& out) {
    auto g = hold();
    switch (code) {
    case 0: {
        std::string multi;
        // Builds a multi-string: each name with its own NUL, then one more. "A" and "BC" give 2 +
        // 3 + 1 = 6 bytes; with no matching type the result is a single NUL.
        for (const std::string& n : ListCardTypes(atr_)) multi += n + '\0';
        multi += '\0';
        // The limit of 255 bytes counts the terminators too. A longer list is refused as a whole,
        // not cut.
        if (multi.size() > 255) {
            const std::uint32_t rc = u(SCARD_E_INSUFFICIENT_BUFFER);
            VESK_TRACE(TRC_ERROR, "VESK: SCardListCards failed due to %x (%s)\n", rc, PcscErrorText(rc));
            return VeskReportError(E_CARD_SCARD_READER, "%s", PcscErrorText(rc));
        }
        return assign(out, multi.data(), multi.size());
    }
    case 1: {
        const std::vector<std::string> names = ListCardTypes(atr_);
        std::string provider;
        // Only the first matching type is asked, so the database order decides when several match.
        // If that type has no provider name, the others are not tried.
        const bool found = !names.empty() && GetCardTypeProviderName(names[0], kProviderCsp, provider) == 0;
        if (!found) {
            const std::uint32_t rc = u(SCARD_E_UNKNOWN_CARD);
            VESK_TRACE(TRC_ERROR, "VESK: SCardGetCardTypeProviderName failed due to %x (%s)\n", rc, PcscErrorText(rc));
            return VeskReportError(E_CARD_SCARD_READER, "%s", PcscErrorText(rc));
        }
        // The size includes the terminating NUL, so the buffer can be read as a C string.
        return assign(out, provider.c_str(), provider.size() + 1);
    }
    case 2: {
        const std::uint8_t zero = 0;
        return assign(out, &zero, 1);
    }
    default: return E_NOT_FOUND;
    }
}

} // namespace vesk::pcsc
