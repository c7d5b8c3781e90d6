// LocalCardServer and its reader object.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/card/local/local_impl.h"
#include "core/card/soft/soft_reader.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::local_detail {
namespace {

const char* text_or_empty(const char* s) { return s ? s : ""; }

std::uint32_t quiet_not_found() {
    set_thread_error(E_NOT_FOUND, "");
    return E_NOT_FOUND;
}

} // namespace

// --- LocalReaderDevice ----------------------------------------------------

LocalReaderDevice::LocalReaderDevice(LocalCardServer* server, std::string name, ICardReaderDevice* device)
    : name_(std::move(name)), server_(server), device_(device), options_(server->options()) {}

LocalReaderDevice::~LocalReaderDevice() = default;

std::uint32_t LocalReaderDevice::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardReader>(this, id, out);
}

LocalReaderDevice::Transaction::Transaction(LocalReaderDevice& r) : r_(r) {
    r_.transaction_.lock();
    ++r_.held_;
    VESK_TRACE(TRC_VERBOSE, "VESK: Acquire reader \"%s\"\n", r_.name_.c_str());
}

LocalReaderDevice::Transaction::~Transaction() {
    VESK_TRACE(TRC_VERBOSE, "VESK: Reader \"%s\" is beeing released\n", r_.name_.c_str());
    --r_.held_;
    r_.transaction_.unlock();
}

bool LocalReaderDevice::present() {
    std::lock_guard g(state_);
    return present_;
}

bool LocalReaderDevice::hidden() {
    std::lock_guard g(state_);
    return hidden_;
}

bool LocalReaderDevice::store_hidden(bool hidden) {
    std::lock_guard g(state_);
    if (hidden_ == hidden) return false;
    hidden_ = hidden;
    return true;
}

template <class F>
std::uint32_t LocalReaderDevice::with_device(F&& f) {
    if (!present()) return VeskReportError(E_CARD_NO_READER, "Reader has been removed");
    Transaction t(*this);
    return f(device_.get());
}

std::uint32_t LocalReaderDevice::reader_type(std::uint32_t& type) {
    return with_device([&](ICardReaderDevice* d) { return d->reader_type(type); });
}
std::uint32_t LocalReaderDevice::get_name(char** name) {
    return with_device([&](ICardReaderDevice* d) { return d->name(name); });
}
std::uint32_t LocalReaderDevice::card_present(std::uint32_t& present) {
    return with_device([&](ICardReaderDevice* d) { return d->card_present(present); });
}
std::uint32_t LocalReaderDevice::driver_name(char** name) {
    return with_device([&](ICardReaderDevice* d) { return d->driver_name(name); });
}
std::uint32_t LocalReaderDevice::get_info(std::uint32_t code, Buffer& out) {
    return with_device([&](ICardReaderDevice* d) { return d->get_info(code, out); });
}
std::uint32_t LocalReaderDevice::locked(std::uint32_t& locked) {
    locked = 0;
    return 0;
}

std::uint32_t LocalReaderDevice::get_server(ICardCardServer** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "get_server: no out parameter");
    *out = nullptr;
    std::lock_guard g(state_);
    if (!present_ || !server_) return VeskReportError(E_CARD_NO_READER, "Reader has been removed");
    if (options_.outer) return options_.outer->query_interface(ICardCardServer::iid, reinterpret_cast<void**>(out));
    return server_->query_interface(ICardCardServer::iid, reinterpret_cast<void**>(out));
}

std::uint32_t LocalReaderDevice::open_card(ICardCard** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "open_card: no out parameter");
    *out = nullptr;
    if (!present()) return VeskReportError(E_CARD_NO_READER, "Reader has been removed");
    Transaction t(*this);
    std::uint32_t here = 0;
    if (std::uint32_t rc = device_->card_present(here)) return rc;
    if (!here) {
        VESK_TRACE(TRC_ERROR, "VESK: No card is present in the reader.\n");
        return VeskReportError(E_CARD_NO_CARD, "No card in reader");
    }
    std::lock_guard g(state_);
    if (card_) {
        VESK_TRACE(TRC_VERBOSE, "VESK: Found cached cardobject\n");
        return card_->query_interface(ICardCard::iid, reinterpret_cast<void**>(out));
    }
    sComMember<ICardCard> card;
    std::uint32_t rc = device_->open_card(card.put());
    // The device leaves the card to the server's detection.
    if (rc == kCardFileMissing && options_.open_card) rc = options_.open_card(options_.context, device_.get(), card.put());
    if (rc) return rc;
    if (!card) return VeskReportError(E_INTERNAL, "The reader device gave no card");
    auto* proxy = new (std::nothrow) LocalCardProxy(this, card.get());
    if (!proxy) return VeskReportError(E_NO_MEMORY, "open_card");
    card_.attach(proxy);
    return card_->query_interface(ICardCard::iid, reinterpret_cast<void**>(out));
}

void LocalReaderDevice::drop_card() {
    sComMember<LocalCardProxy> old;
    {
        std::lock_guard g(state_);
        old = std::move(card_);
    }
    if (old) old->invalidate();
}

void LocalReaderDevice::detach() {
    {
        std::lock_guard g(state_);
        present_ = false;
        server_ = nullptr;
    }
    drop_card();
}

void LocalReaderDevice::replace_device(ICardReaderDevice* device) {
    Transaction t(*this);
    (void)device_->stop();
    device_ = device;
}

void LocalReaderDevice::stop_step() {
    (void)with_device([](ICardReaderDevice* d) { return d->stop(); });
}

void LocalReaderDevice::start_step() {
    (void)with_device([](ICardReaderDevice* d) { return d->start(); });
}

// --- LocalCardServer -------------------------------------------------------

LocalCardServer::~LocalCardServer() {
    // Readers that clients still hold answer 5502 from now on.
    for (auto& r : readers_) r->detach();
}

std::uint32_t LocalCardServer::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardCardServerEx, ICardCardServer>(this, id, out);
}

std::uint32_t LocalCardServer::start(ICardCallback* callback, std::span<const ReaderDriverFactory> drivers) {
    if (callback)
        if (std::uint32_t rc = connect_manager(callback)) return rc;
    // The soft EID driver comes ahead of the caller's drivers.
    const ReaderDriverFactory soft{&soft_reader_driver_make, nullptr};
    for (std::size_t i = options().soft_readers ? 0 : 1; i <= drivers.size(); ++i) {
        const ReaderDriverFactory& f = i == 0 ? soft : drivers[i - 1];
        sComMember<ICardReaderDriver> driver;
        ICardCardServerEx* reported_to = options().outer;
        if (std::uint32_t rc = f.make(f.context, reported_to ? reported_to : this, driver.put())) return rc;
        if (!driver) return VeskReportError(E_INTERNAL, "A reader driver factory made nothing");
        std::lock_guard g(lock_);
        try {
            drivers_.push_back(std::move(driver));
        } catch (...) {
            return VeskReportError(E_NO_MEMORY, "start");
        }
    }
    return 0;
}

void LocalCardServer::configure(const LocalServerOptions& options) {
    std::lock_guard g(lock_);
    options_ = options;
}

LocalServerOptions LocalCardServer::options() {
    std::lock_guard g(lock_);
    return options_;
}

std::uint32_t LocalCardServer::connect_manager(ICardCallback* sink) {
    if (!sink) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    std::lock_guard g(lock_);
    auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.get() == sink; });
    try {
        if (it == sinks_.end()) sinks_.emplace_back(sink);
        else *it = sink;
    } catch (...) {
        return VeskReportError(E_NO_MEMORY, "connect_manager");
    }
    VESK_TRACE(TRC_LOGIC, "VESK: A new card callback has been connected to the system.\n");
    return 0;
}

std::uint32_t LocalCardServer::disconnect_manager(ICardCallback* sink) {
    if (!sink) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    sComMember<ICardCallback> removed;
    std::lock_guard g(lock_);
    auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.get() == sink; });
    if (it != sinks_.end()) {
        removed = std::move(*it);
        sinks_.erase(it);
    }
    return 0;
}

std::uint32_t LocalCardServer::get_reader_count(std::uint16_t& count) {
    std::lock_guard g(lock_);
    count = count_;
    return 0;
}

sComMember<LocalReaderDevice> LocalCardServer::find_locked(const char* name) {
    for (const auto& r : readers_)
        if (strcasecmp(r->name().c_str(), name) == 0) return r;
    return {};
}

std::vector<sComMember<LocalReaderDevice>> LocalCardServer::readers_snapshot() {
    std::lock_guard g(lock_);
    return readers_;
}

std::uint32_t LocalCardServer::list_readers(IBase** iterator, std::uint32_t& type, char** name) {
    if (!iterator || !name) return VeskReportError(E_INVALID_PARAMETER, "list_readers: missing parameter");
    using Wrap = IteratorWrap<unsigned long>;
    Wrap* wrap = Wrap::from(*iterator);
    if (!wrap) {
        wrap = new (std::nothrow) Wrap(0);
        if (!wrap) return VeskReportError(E_NO_MEMORY, "list_readers");
        *iterator = wrap;
    } else {
        ++wrap->position;
    }
    auto end = [&](std::uint32_t rc) {
        wrap->release();
        *iterator = nullptr;
        return rc;
    };
    for (;; ++wrap->position) {
        sComMember<LocalReaderDevice> r;
        {
            std::lock_guard g(lock_);
            if (wrap->position >= readers_.size()) return end(kIteratorEnd);
            r = readers_[wrap->position];
        }
        if (!r->present() || r->hidden()) continue;
        if (std::uint32_t rc = r->reader_type(type)) return end(rc);
        *name = VeskStringDup(r->name().c_str());
        return 0;
    }
}

std::uint32_t LocalCardServer::open_reader(const char* name, std::uint32_t quiet, ICardReader** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "open_reader: no out parameter");
    *out = nullptr;
    const char* n = text_or_empty(name);
    if (!*n) return VeskReportError(E_INVALID_PARAMETER, "Reader name is empty");
    sComMember<LocalReaderDevice> r;
    {
        std::lock_guard g(lock_);
        r = find_locked(n);
    }
    if (!r) {
        if (quiet) return quiet_not_found();
        (void)refresh_readers(0);
        std::lock_guard g(lock_);
        r = find_locked(n);
        if (!r) return VeskReportError(E_READER_NOT_FOUND, "No reader by this name");
    }
    if (!r->present() || r->hidden())
        return quiet ? quiet_not_found() : VeskReportError(E_CARD_NO_READER, "Reader has been removed");
    return r->query_interface(ICardReader::iid, reinterpret_cast<void**>(out));
}

std::uint32_t LocalCardServer::open_reader_excl(const char* name, ICardReader** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "open_reader_excl: no out parameter");
    *out = nullptr;
    const char* n = text_or_empty(name);
    if (!*n) return VeskReportError(E_INVALID_PARAMETER, "Reader name is invalid");
    sComMember<LocalReaderDevice> r;
    {
        std::lock_guard g(lock_);
        r = find_locked(n);
    }
    if (!r) return VeskReportError(E_READER_NOT_FOUND, "Reader not found");
    if (!r->present() || r->hidden()) return VeskReportError(E_CARD_NO_READER, "Reader has been removed");
    VESK_TRACE(TRC_LOGIC, "VESK: Reader \"%s\" opened in exclusive mode\n", n);
    return r->query_interface(ICardReader::iid, reinterpret_cast<void**>(out));
}

std::uint32_t LocalCardServer::open_reader_with_card(const char* card_number, std::uint32_t quiet, ICardReader** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "open_reader_with_card: no out parameter");
    *out = nullptr;
    const char* number = text_or_empty(card_number);
    if (!*number) return VeskReportError(E_INVALID_PARAMETER, "Card number is empty");
    auto readers = readers_snapshot();
    // Readers of type 2 first, then all others.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& r : readers) {
            if (!r->present() || r->hidden()) continue;
            std::uint32_t type = 0;
            if (r->reader_type(type)) continue;
            if ((type == kReaderHidesRedirected) != (pass == 0)) continue;
            sComMember<ICardCard> card;
            if (r->open_card(card.put())) continue;
            LibString found;
            if (card->get_card_number(found.put()) || !found) continue;
            if (strcasecmp(found.c_str(), number) == 0)
                return r->query_interface(ICardReader::iid, reinterpret_cast<void**>(out));
        }
    }
    if (quiet) return quiet_not_found();
    return VeskReportError(E_READER_NOT_FOUND, "No reader - that hosts a card with serial : %s - was found", number);
}

std::uint32_t LocalCardServer::refresh_readers(std::uint32_t) {
    std::vector<sComMember<ICardReaderDriver>> drivers;
    {
        std::lock_guard g(lock_);
        drivers = drivers_;
    }
    for (const auto& d : drivers) (void)d->refresh();
    return 0;
}

std::uint32_t LocalCardServer::stop_readers() {
    for (const auto& r : readers_snapshot()) r->stop_step();
    return 0;
}

std::uint32_t LocalCardServer::start_readers() {
    for (const auto& r : readers_snapshot()) r->start_step();
    return 0;
}

void LocalCardServer::dispatch(std::uint32_t kind, const std::string& name, std::uint32_t code) {
    if (kind == kEventCardOut || kind == kEventReaderOut) {
        sComMember<LocalReaderDevice> r;
        {
            std::lock_guard g(lock_);
            r = find_locked(name.c_str());
        }
        if (r) r->drop_card();
    }
    std::vector<sComMember<ICardCallback>> sinks;
    {
        std::lock_guard g(lock_);
        sinks = sinks_;
    }
    const char* method = card_event_name(kind);
    for (const auto& s : sinks) {
        std::uint32_t rc = 0;
        switch (kind) {
        case kEventCardIn: rc = s->card_in(name.c_str()); break;
        case kEventCardOut: rc = s->card_out(name.c_str()); break;
        case kEventReaderIn: rc = s->reader_in(name.c_str()); break;
        case kEventReaderOut: rc = s->reader_out(name.c_str()); break;
        default: rc = s->reader_event(name.c_str(), code); break;
        }
        if (rc) {
            std::lock_guard g(lock_);
            VESK_TRACE(TRC_ERROR, "VESK: Got error %d for event %s (LocalCardServer)\n", int(rc), method);
            sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), s), sinks_.end());
        } else {
            VESK_TRACE(TRC_LOGIC, "VESK: A %s event from the reader device %s has been forwarded to cardmanager(s)\n",
                       method, name.c_str());
        }
    }
}

void LocalCardServer::set_hidden(LocalReaderDevice* reader, bool hidden) {
    if (reader->store_hidden(hidden)) dispatch(hidden ? kEventReaderOut : kEventReaderIn, reader->name());
}

std::uint32_t LocalCardServer::add_reader(const char* name, ICardReaderDevice* device) {
    const char* n = text_or_empty(name);
    if (!*n) return VeskReportError(E_INVALID_PARAMETER, "Reader name is empty");
    if (!device) return VeskReportError(E_INVALID_PARAMETER, "Reader device interface is NULL");
    sComMember<LocalReaderDevice> reader;
    {
        std::lock_guard g(lock_);
        if (sComMember<LocalReaderDevice> existing = find_locked(n)) {
            std::uint32_t fresh_type = 0, old_type = 0;
            if (std::uint32_t rc = device->reader_type(fresh_type)) return rc;
            if (std::uint32_t rc = existing->reader_type(old_type)) return rc;
            if (fresh_type != kReaderTakesOver || old_type != kReaderPcsc)
                return VeskReportError(E_INVALID_PARAMETER, "Reader \"%s\" already exist!\n", n);
            existing->replace_device(device);
            return 0;
        }
        VESK_TRACE(TRC_LOGIC, "VESK: New reader \"%s\"\n", n);
        auto* r = new (std::nothrow) LocalReaderDevice(this, n, device);
        if (!r) return VeskReportError(E_NO_MEMORY, "add_reader");
        reader.attach(r);
        try {
            readers_.push_back(reader);
        } catch (...) {
            return VeskReportError(E_NO_MEMORY, "add_reader");
        }
        ++count_;
        VESK_TRACE(TRC_LOGIC, "VESK: Number of readers is %d.\n", int(count_));
    }
    std::uint32_t type = 0;
    if (std::uint32_t rc = reader->reader_type(type)) return rc;
    auto others = readers_snapshot();
    if (type == kReaderHidesRedirected) {
        for (const auto& r : others) {
            std::uint32_t t = 0;
            if (r != reader && r->present() && r->reader_type(t) == 0 && t == kReaderRedirectedPcsc)
                set_hidden(r.get(), true);
        }
    }
    if (type == kReaderRedirectedPcsc) {
        for (const auto& r : others) {
            std::uint32_t t = 0;
            if (r != reader && r->present() && r->reader_type(t) == 0 && t == kReaderHidesRedirected) {
                // Clients never saw it: no reader_out for it either.
                (void)reader->store_hidden(true);
                return 0;
            }
        }
    }
    dispatch(kEventReaderIn, reader->name());
    return 0;
}

std::uint32_t LocalCardServer::remove_reader(const char* name) {
    const char* n = text_or_empty(name);
    if (!*n) return VeskReportError(E_INVALID_PARAMETER, "Reader name is invalid");
    sComMember<LocalReaderDevice> reader;
    bool was_hidden = false;
    std::uint32_t type = 0;
    {
        std::lock_guard g(lock_);
        reader = find_locked(n);
        if (!reader) return VeskReportError(E_INVALID_PARAMETER, "Unknown reader %s was removed from the system", n);
        was_hidden = reader->hidden();
        if (std::uint32_t rc = reader->reader_type(type)) return rc;
        readers_.erase(std::remove(readers_.begin(), readers_.end(), reader), readers_.end());
        reader->detach();
        --count_;
        VESK_TRACE(TRC_LOGIC, "VESK: Reader \"%s\" has been removed from the system\n", n);
    }
    if (was_hidden) return 0;
    if (type == kReaderHidesRedirected) {
        for (const auto& r : readers_snapshot()) {
            std::uint32_t t = 0;
            if (r->present() && r->reader_type(t) == 0 && t == kReaderRedirectedPcsc) set_hidden(r.get(), false);
        }
    }
    dispatch(kEventReaderOut, reader->name());
    return 0;
}

std::uint32_t LocalCardServer::reader_event(const char* name, std::uint32_t code) {
    const char* n = text_or_empty(name);
    if (code == kReaderEventRefresh) {
        VESK_TRACE(TRC_VERBOSE, "QOCRDSRV:Refreshing local card server!");
        (void)refresh_readers(0);
    }
    if (!*n) return VeskReportError(E_INVALID_PARAMETER, "Reader name is invalid");
    dispatch(kEventReaderEvent, n, code);
    return 0;
}

std::uint32_t LocalCardServer::card_in(const char* name) {
    dispatch(kEventCardIn, text_or_empty(name));
    return 0;
}

std::uint32_t LocalCardServer::card_out(const char* name) {
    dispatch(kEventCardOut, text_or_empty(name));
    return 0;
}

} // namespace vesk::local_detail

std::uint32_t VeskCreateLocalCardServer(vesk::ICardCardServerEx** out) {
    if (!out) return VeskReportError(vesk::E_INVALID_PARAMETER, "VeskCreateLocalCardServer: no out parameter");
    *out = new (std::nothrow) vesk::local_detail::LocalCardServer();
    return *out ? 0 : VeskReportError(vesk::E_NO_MEMORY, "VeskCreateLocalCardServer");
}

namespace vesk {
std::uint32_t local_card_server_start(ICardCardServerEx* server, ICardCallback* callback,
                                      std::span<const ReaderDriverFactory> drivers) {
    if (!server) return VeskReportError(E_INVALID_PARAMETER, "local_card_server_start: no server");
    return static_cast<local_detail::LocalCardServer*>(server)->start(callback, drivers);
}

std::uint32_t local_card_server_configure(ICardCardServerEx* server, const LocalServerOptions& options) {
    if (!server) return VeskReportError(E_INVALID_PARAMETER, "local_card_server_configure: no server");
    static_cast<local_detail::LocalCardServer*>(server)->configure(options);
    return 0;
}
} // namespace vesk
