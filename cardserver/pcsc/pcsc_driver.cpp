// The PC/SC reader driver: its devices, the monitor thread that follows the
// resource manager, and the timers of the devices' delayed power-down.
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "cardserver/pcsc/pcsc_impl.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/threads.h"
#include "core/runtime/os/trace.h"

namespace vesk::pcsc {
namespace {

std::uint32_t u(LONG v) { return static_cast<std::uint32_t>(v); }

bool service_gone(std::uint32_t rc) {
    return rc == u(SCARD_E_NO_SERVICE) || rc == u(SCARD_E_SERVICE_STOPPED) || rc == u(SCARD_E_READER_UNAVAILABLE);
}

bool read_exclusive() {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "CardDrivers", "PCSC", 0) != vyx::CfgOk) return false;
    vyx::CfgKeyPtr key(raw);
    std::uint32_t v = 0, n = sizeof v;
    return vyx::CfgGetValue(key.get(), "Exclusive", vyx::CfgTypeDword, 0, &v, &n) == vyx::CfgOk && v != 0;
}

} // namespace

DriverCore::DriverCore(ICardCardServerEx* server, std::shared_ptr<Winscard> sc)
    : sc_(std::move(sc)), server_(server), exclusive_(read_exclusive()) {}

DriverCore::~DriverCore() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    while (!devices_.empty()) {
        if (devices_.front()->stop()) break;
        devices_.erase(devices_.begin());
    }
    VESK_TRACE(TRC_LOGIC, "VESK: All PC/SC ReaderDevice objects are terminated\n");
    timers_.clear();
}

void DriverCore::set_timer(PcscDevice* device, int key, std::uint32_t ms) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::uint64_t due = sc_->now_ms() + ms;
    for (Timer& t : timers_)
        if (t.device.get() == device && t.key == key) {
            t.due = due;
            return;
        }
    timers_.push_back({sComMember<PcscDevice>(device), key, due});
}

bool DriverCore::cancel_timer(PcscDevice* device, int key) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->device.get() == device && it->key == key) {
            timers_.erase(it);
            return true;
        }
    return false;
}

std::uint32_t DriverCore::wait_ms() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (timers_.empty()) return 100;
    std::uint64_t first = timers_.front().due;
    for (const Timer& t : timers_) first = std::min(first, t.due);
    const std::uint64_t now = sc_->now_ms();
    if (first <= now) return 100;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(first - now, 100, 1000));
}

void DriverCore::run_due_timers() {
    for (;;) {
        sComMember<PcscDevice> device;
        int key = 0;
        {
            std::lock_guard<std::recursive_mutex> g(lock_);
            const std::uint64_t now = sc_->now_ms();
            auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.due <= now; });
            if (it == timers_.end()) return;
            device = it->device;
            key = it->key;
            timers_.erase(it);
        }
        device->on_timer(key);
    }
}

void DriverCore::forward_add(const std::string& name, PcscDevice* device) {
    if (!server_) {
        VESK_TRACE(TRC_WARNING, "VESK: The cardserver is down!: \n");
        return;
    }
    (void)server_->add_reader(name.c_str(), device);
    VESK_TRACE(TRC_LOGIC, "VESK: A %s event from reader device %s has been forwarded to the cardserver\n",
               "reader_in", name.c_str());
}

void DriverCore::forward_remove(const std::string& name) {
    if (!server_) {
        VESK_TRACE(TRC_WARNING, "VESK: The cardserver is down!: \n");
        return;
    }
    (void)server_->remove_reader(name.c_str());
    VESK_TRACE(TRC_LOGIC, "VESK: A %s event from reader device %s has been forwarded to the cardserver\n",
               "reader_out", name.c_str());
}

void DriverCore::forward_card(bool in, const std::string& name) {
    if (!server_) {
        VESK_TRACE(TRC_WARNING, "VESK: The cardserver is down!: \n");
        return;
    }
    if (in) {
        (void)server_->card_in(name.c_str());
        VESK_TRACE(TRC_LOGIC, "VESK: A %s event from reader \"%s\" \n", "card_in", name.c_str());
    } else {
        (void)server_->card_out(name.c_str());
        VESK_TRACE(TRC_LOGIC, "VESK: A %s event from reader \"%s\"\n", "card_out", name.c_str());
    }
}

// Takes a device out of the lists and forgets its timers; lock_ held. The
// caller retires it once lock_ is let go.
sComMember<PcscDevice> DriverCore::take_device(std::size_t index) {
    sComMember<PcscDevice> d = devices_[index];
    devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(index));
    std::erase_if(timers_, [&](const Timer& t) { return t.device == d; });
    return d;
}

// Stops devices taken out of the lists and tells the server; lock_ not held,
// since a device takes it (for its timers) under its own lock.
void DriverCore::retire(const std::vector<sComMember<PcscDevice>>& gone) {
    for (const auto& d : gone) {
        (void)d->stop();
        forward_remove(d->reader_name());
    }
}

bool DriverCore::ignored(const std::string& name) {
    VESK_TRACE(TRC_VERBOSE, "Checking if reader device %s is disabled\n", name.c_str());
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "Config", 0) != vyx::CfgOk) return false;
    vyx::CfgKeyPtr key(raw);
    char value[260] = {};
    std::uint32_t n = sizeof value - 1;
    if (vyx::CfgGetValue(key.get(), "IgnoredPCSCReaders", vyx::CfgTypeString, 0, value, &n) != vyx::CfgOk) {
        VESK_TRACE(TRC_VERBOSE, "PcscDriver::UpdateReaderList: registry GET COUNT FAILED!\n");
        return false;
    }
    if (name == value) {
        VESK_TRACE(TRC_LOGIC, "PcscDriver::UpdateReaderList: Ignoring PCSC reader %s!\n", name.c_str());
        return true;
    }
    if (std::strcmp(value, "*") == 0) {
        VESK_TRACE(TRC_LOGIC, "PcscDriver::UpdateReaderList: All PCSC readers are ignored!\n");
        return true;
    }
    return false;
}

std::uint32_t DriverCore::update_reader_list() {
    std::string multi;
    std::uint32_t rc = 0;
    {
        ScContext c = 0;
        if ((rc = sc_->establish_context(c)) != 0) {
            VESK_TRACE(TRC_ERROR, "VESK: SCardEstablishContext failed due to %x (%s)\n", rc, PcscErrorText(rc));
            if (!service_gone(rc)) return rc;
        } else {
            rc = sc_->list_readers(c, multi);
            if (sc_->release_context(c)) VESK_TRACE(TRC_WARNING, "VESK: SCardReleaseContext failed\n");
        }
    }
    if (rc == 0 && multi.size() > 8096) {
        VESK_TRACE(TRC_ERROR, "VESK: Buffer to small, got %d bytes\n", static_cast<int>(multi.size()));
        return u(SCARD_E_NO_MEMORY);
    }
    // The lists change under lock_; devices are stopped and started, and the
    // server told, after it is let go.
    std::vector<sComMember<PcscDevice>> gone, added;
    rc = change_reader_list(rc, multi, gone, added);
    retire(gone);
    for (const auto& d : added) {
        forward_add(d->reader_name(), d.get());
        (void)d->start();
    }
    return rc;
}

std::uint32_t DriverCore::change_reader_list(std::uint32_t rc, const std::string& multi,
                                             std::vector<sComMember<PcscDevice>>& gone,
                                             std::vector<sComMember<PcscDevice>>& added) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (rc == u(SCARD_E_NO_READERS_AVAILABLE) || service_gone(rc)) {
        VESK_TRACE(TRC_LOGIC, "VESK: No PC/SC readers found!\n");
        while (!devices_.empty()) gone.push_back(take_device(0));
        return 0;
    }
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to get a list of all installed PC/SC readers in the system, %x (%s)\n", rc,
                   PcscErrorText(rc));
        VESK_TRACE(TRC_ERROR, "VESK: PC/SC ListReaders failed %x!\n", rc);
        return rc;
    }
    std::vector<std::string> names;
    for (const char* p = multi.c_str(); p < multi.c_str() + multi.size() && *p; p += std::strlen(p) + 1)
        names.emplace_back(p);
    VESK_TRACE(TRC_LOGIC, "VESK: PC/SC UpdateReaderList %s\n", names.empty() ? "" : names[0].c_str());
    for (std::size_t i = 0; i < devices_.size();) {
        const std::string& n = devices_[i]->reader_name();
        const bool listed = std::any_of(names.begin(), names.end(),
                                        [&](const std::string& x) { return strcasecmp(x.c_str(), n.c_str()) == 0; });
        if (listed) {
            ++i;
            continue;
        }
        VESK_TRACE(TRC_LOGIC, "VESK: PC/SC Reader %s removed!\n", n.c_str());
        gone.push_back(take_device(i));
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Done checking if PC/SC reader(s) removed\n");
    for (const std::string& name : names) {
        if (ignored(name)) continue;
        if (std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) { return d->reader_name() == name; })) {
            VESK_TRACE(TRC_VERBOSE, "VESK: We already have PC/SC reader %s\n", name.c_str());
            continue;
        }
        VESK_TRACE(TRC_LOGIC, "VESK: Found new PC/SC reader %s\n", name.c_str());
        ScContext c = 0;
        if (std::uint32_t e = sc_->establish_context(c)) {
            VESK_TRACE(TRC_ERROR, "VESK: SCardEstablishContext failed due to %s\n", PcscErrorText(e));
        } else {
            ScHandle h = 0;
            std::uint32_t proto = 0;
            std::uint32_t p = sc_->connect(c, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                           h, proto);
            if (p == 0) (void)sc_->disconnect(h, SCARD_UNPOWER_CARD);
            (void)sc_->release_context(c);
            if (p == u(SCARD_E_UNKNOWN_READER)) {
                VESK_TRACE(TRC_LOGIC, "VESK: SCardConnect says reader %s does not exist\n", name.c_str());
                continue;
            }
            if (p == 0)
                VESK_TRACE(TRC_LOGIC, "VESK: SCardConnect says reader %s OK\n", name.c_str());
            else
                VESK_TRACE(TRC_LOGIC, "VESK: SCardConnect failed for reader %s with %x (%s)\n", name.c_str(), p,
                           PcscErrorText(p));
        }
        sComMember<PcscDevice> d;
        d.attach(new PcscDevice(self, sc_, name, exclusive_));
        devices_.push_back(d);
        added.push_back(d);
    }
    return 0;
}

void DriverCore::release_monitor_context(const char* failure_format) {
    if (context_) {
        if (std::uint32_t rc = sc_->release_context(context_))
            VESK_TRACE(TRC_WARNING, failure_format, rc, PcscErrorText(rc));
    }
    context_ = 0;
}

void DriverCore::status_loop() {
    std::vector<ScReaderState> table;
    std::vector<sComMember<PcscDevice>> devices, watched;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        devices = devices_;
    }
    bool skip_first = !devices.empty();
    // Each device's flags under its own lock alone: a card server thread that
    // holds it may be waiting for lock_ (its timers).
    table.push_back({kPnpNotification, 0, 0});
    for (const auto& d : devices) {
        auto dg = d->hold();
        if (!(d->flags() & kMonitored)) continue;
        table.push_back({d->reader_name(), 0, 0});
        watched.push_back(d);
    }
    int allowance = 10;
    bool restart = false;
    while (!stop_ && !restart && context_) {
        const std::uint32_t rc = sc_->get_status_change(context_, wait_ms(), table.data(), table.size());
        if (rc == 0) {
            allowance = 10;
            for (std::size_t i = 0; i < table.size() && !restart; ++i) {
                ScReaderState& e = table[i];
                e.current_state = e.event_state;
                if (i == 0) {
                    if (skip_first)
                        skip_first = false;
                    else if (e.event_state & SCARD_STATE_CHANGED)
                        restart = true;
                    continue;
                }
                if (e.event_state & SCARD_STATE_IGNORE) {
                    restart = true;
                    continue;
                }
                if (e.event_state & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) {
                    VESK_TRACE(TRC_LOGIC, "VESK: Strange bit set, restart PC/SC monitor, %s\n",
                               ReaderStateText(e.event_state).c_str());
                    release_monitor_context("VESK: SCardReleaseContext error code = 0x%x\n");
                    restart = true;
                    continue;
                }
                PcscDevice* d = watched[i - 1].get();
                {
                    auto dg = d->hold();
                    if ((e.event_state & SCARD_STATE_MUTE) && (d->flags() & kCardPresent)) {
                        VESK_TRACE(TRC_INFO, "VESK: PC/SC card mute\n");
                        d->close_card();
                    } else if ((e.event_state & SCARD_STATE_EMPTY) && (d->flags() & kCardPresent)) {
                        VESK_TRACE(TRC_INFO, "VESK: PC/SC card out reader: %s\n", d->reader_name().c_str());
                        d->close_card();
                    } else if ((e.event_state & SCARD_STATE_PRESENT) && (d->flags() & kMonitored) &&
                               !(d->flags() & kCardPresent)) {
                        VESK_TRACE(TRC_LOGIC, "VESK: PC/SC card in reader %s\n", d->reader_name().c_str());
                        const std::uint32_t s = d->save_atr();
                        if (s == 0) {
                            d->set_flags(kCardPresent, 0);
                        } else if (service_gone(s) || s == u(SCARD_E_UNKNOWN_READER)) {
                            VESK_TRACE(TRC_ERROR,
                                       "VESK: SCard service stopped, or reader gone. Restart monitoring!\n");
                            dg.unlock();
                            release_monitor_context("VESK: Failed to release context due to %x (%s)\n");
                            (void)update_reader_list();
                            restart = true;
                            continue;
                        }
                    }
                }
                bool send = false;
                {
                    auto dg = d->hold();
                    if ((d->flags() & kCardPresent) && !(d->flags() & kCardInReported)) {
                        d->set_flags(kCardInReported, kCardOutReported);
                        send = true;
                    }
                }
                if (send) forward_card(true, d->reader_name());
                send = false;
                {
                    auto dg = d->hold();
                    if (!(d->flags() & kCardPresent) && !(d->flags() & kCardOutReported)) {
                        d->set_flags(kCardOutReported, kCardInReported);
                        send = true;
                    }
                }
                if (send) forward_card(false, d->reader_name());
            }
            continue;
        }
        if (rc == u(SCARD_E_TIMEOUT)) {
            run_due_timers();
            continue;
        }
        if (service_gone(rc) || rc == u(SCARD_E_UNKNOWN_READER) || rc == u(SCARD_E_INVALID_HANDLE)) {
            VESK_TRACE(TRC_ERROR, "VESK: SCard service stopped, or reader gone\n");
            release_monitor_context("VESK: Failed to release context due to %x (%s)\n");
            (void)update_reader_list();
            return;
        }
        VESK_TRACE(TRC_MINOR_ERROR, "VESK: SCardGetStatusChange error code = 0x%x\n", rc);
        if (--allowance == 0) {
            release_monitor_context("VESK: Failed to release context due to %x (%s)\n");
            return;
        }
    }
}

void DriverCore::startup_done() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    startup_ = false;
    startup_cv_.notify_all();
}

void DriverCore::wait_startup(std::uint32_t ms) {
    std::unique_lock<std::recursive_mutex> g(lock_);
    (void)startup_cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return !startup_; });
}

void DriverCore::request_stop() { stop_ = true; }

bool DriverCore::updating() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return updating_;
}

// Linux has no started event of the resource manager: establishing the
// context is retried every 100 ms while it answers SCARD_E_NO_SERVICE, the
// first attempt standing for the start-up wait.
void DriverCore::monitor() {
    while (!stop_) {
        if (!context_) {
            if (std::uint32_t rc = sc_->establish_context(context_)) {
                context_ = 0;
                VESK_TRACE(TRC_LOGIC, "VESK: Monitor SCardEstablishContext failed due to %x (%s)\n", rc,
                           PcscErrorText(rc));
                // Readers of a resource manager that went away are gone too.
                std::vector<sComMember<PcscDevice>> gone;
                {
                    std::lock_guard<std::recursive_mutex> g(lock_);
                    while (!devices_.empty()) gone.push_back(take_device(0));
                }
                retire(gone);
                startup_done();
                sc_->sleep_ms(100);
                continue;
            }
        }
        {
            std::lock_guard<std::recursive_mutex> g(lock_);
            updating_ = true;
        }
        const std::uint32_t rc = update_reader_list();
        {
            std::lock_guard<std::recursive_mutex> g(lock_);
            updating_ = false;
        }
        if (rc) {
            VESK_TRACE(TRC_ERROR, "VESK: UpdateReaderList failed due to %x (%s)\n", rc, PcscErrorText(rc));
            release_monitor_context("VESK: SCardReleaseContext failed due to %x (%s)\n");
            startup_done();
            sc_->sleep_ms(100);
            continue;
        }
        startup_done();
        status_loop();
    }
    release_monitor_context("VESK: SCardReleaseContext failed due to %x (%s)\n");
    startup_done();
}

namespace {

std::uint32_t monitor_thread(void* arg) {
    std::unique_ptr<std::shared_ptr<DriverCore>> core(static_cast<std::shared_ptr<DriverCore>*>(arg));
    (*core)->monitor();
    return 0;
}

class PcscDriver final : public ICardReaderDriver, public sComBase {
public:
    PcscDriver(std::shared_ptr<DriverCore> core, std::uint32_t stop_wait)
        : core_(std::move(core)), stop_wait_(stop_wait) {
        thread_ = vyx::ThCreate(nullptr, &monitor_thread, new std::shared_ptr<DriverCore>(core_));
    }
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardReaderDriver>(this, id, out);
    }
    std::uint32_t refresh() override {
        while (core_->updating()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 0;
    }
    bool started() const noexcept { return thread_ != nullptr; }
    void wait_startup(std::uint32_t ms) { core_->wait_startup(ms); }

private:
    // A monitor thread that does not end in time keeps the core alive: it
    // holds a reference of its own, and the core goes when the thread does.
    ~PcscDriver() override {
        core_->request_stop();
        if (thread_) {
            if (vyx::ThJoin(thread_, stop_wait_, nullptr))
                VESK_TRACE(TRC_LOGIC, "VESK: PC/SC monitor thread was stopped successfully.\n");
            else
                VESK_TRACE(TRC_ERROR, "VESK: PC/SC monitor thread did not stop in time\n");
            vyx::ThClose(thread_);
        }
    }
    std::shared_ptr<DriverCore> core_;
    const std::uint32_t stop_wait_;
    vyx::ThHandle thread_ = nullptr;
};

} // namespace

std::uint32_t PcscDriverCreate(ICardCardServerEx* server, ICardReaderDriver** out, PcscOptions options) {
    auto sc = options.winscard ? options.winscard : pcsc_lite_winscard();
    auto core = std::make_shared<DriverCore>(server, sc);
    core->self = core;
    auto* d = new PcscDriver(core, options.stop_wait_ms);
    if (d->started()) d->wait_startup(options.startup_wait_ms);
    *out = d;
    return 0;
}

} // namespace vesk::pcsc
