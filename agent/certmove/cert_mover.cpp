/*
 * Copies the certificates of inserted cards into the system stores and takes the user certificates
 * out again when the card, the reader or the agent goes. run() registers the monitor for card
 * notifications, does a first pass over the readers and waits for stop(). Events come in through
 * post(), which gives each reader a queue and a worker thread, so the events of one reader are
 * handled in order and different readers do not wait for each other. list_lock_ guards the open
 * readers and the records of what was put into "MY"; queues_lock_ guards the workers. Removal goes
 * by those records, and CA certificates get none.
 */
#include "agent/certmove/cert_mover.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "agent/certmove/ms_store.h"
#include "agent/shell/agent_shell.h"
#include "agent/shell/machine_values.h"
#include "agent/shell/tray.h"
#include "core/asn1/oid.h"
#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/cert/x509cert/name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"

namespace vesk::agent::certmove {

namespace {

// A library string, freed when it goes.
struct LibText {
    char* p = nullptr;
    ~LibText() { VeskStringFree(p); }
    const char* c_str() const { return p ? p : ""; }
};

// VeskInitialize for one thread, matched by VeskShutdown.
struct LibraryUse {
    std::uint32_t rc = VeskInitialize(0);
    ~LibraryUse() {
        // Only a start that succeeded is matched by a shutdown, which keeps the calls paired.
        if (rc == 0) VeskShutdown();
    }
};

class CoreCardAccess final : public CardAccess {
public:
    std::uint32_t register_callback(const char* name, ICardCallback* callback) override {
        return VeskCardRegisterCallback(name, callback);
    }
    std::uint32_t unregister_callback(const char* name) override { return VeskCardUnregisterCallback(name); }
    std::uint32_t reader_count(std::uint16_t& count) override { return VeskReaderCount(&count); }
    std::uint32_t list_readers(std::vector<std::string>& names) override {
        names.clear();
        IBase* it = nullptr;
        for (;;) {
            std::uint32_t type = 0;
            char* name = nullptr;
            // Any nonzero result ends the list, an error as well as the end. The names read up to
            // then are kept and the method still returns 0.
            if (VeskListReaders(&it, &type, &name) != 0) break;
            if (name) names.emplace_back(name);
            VeskStringFree(name);
        }
        if (it) it->release();
        return 0;
    }
    std::uint32_t open_reader(const char* name, ICardReader** out) override { return VeskOpenReader(name, out); }
};

std::string hex_upper(const Buffer& b) {
    std::string s;
    char two[3];
    for (std::uint64_t i = 0; i < b.size; ++i) {
        // Two digits for each byte with a leading zero, so 0x0A gives "0A" and a SHA-1 digest of
        // 20 bytes gives 40 characters. The third char of the buffer is for the terminator.
        std::snprintf(two, sizeof two, "%02X", b.data[i]);
        s += two;
    }
    return s;
}

// The kind of a user certificate from its object name: 1 "auth*", 2 "sign*".
std::uint32_t user_kind(const char* name) {
    // Only the first four bytes count, and their case matters: "auth1" and "authority" are key
    // exchange, "Auth1" is neither kind and gives 0.
    if (std::strncmp(name, "auth", 4) == 0) return kAtKeyExchange;
    if (std::strncmp(name, "sign", 4) == 0) return kAtSignature;
    return 0;
}

// Every certificate object of the credentials whose name passes `wanted`.
template <class F>
void for_each_certificate(ISecCredentials* credentials, F&& f) {
    IBase* it = nullptr;
    for (;;) {
        char* name = nullptr;
        std::uint32_t type = 0, flags = 0;
        if (credentials->list_objects(&it, &name, type, flags) != 0) break;
        // Takes over the name before the type is tested, so the names of other objects are freed
        // too.
        LibText owned{name};
        if (name && type == kCredCertificate) f(owned.c_str());
    }
    if (it) it->release();
}

// `found` separates two failures: false means no such object, true with an empty result means an
// object that does not offer the certificate interface.
Ref<ICertCertificate> lookup_certificate(ISecCredentials* credentials, const char* name, bool* found) {
    Ref<IBase> object;
    *found = credentials->lookup(name, kCredCertificate, object.put()) == 0 && object;
    Ref<ICertCertificate> cert;
    if (*found) (void)object->query_interface(ICertCertificate::iid, cert.put_void());
    return cert;
}

} // namespace

CardAccess& core_card_access() {
    static CoreCardAccess access;
    return access;
}

// The first "%s" is replaced as plain text, not by printf, so a percent sign in a name read from a
// card has no effect. "%s (sign)" with "Eva" gives "Eva (sign)". Text that is not valid UTF-8
// gives an empty name.
std::u16string friendly_name(const char* format, const std::string& common_name_utf8) {
    std::string text = format;
    if (const std::size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, common_name_utf8);
    std::u16string wide = vyx::Utf8ToWide(text).value_or(u"");
    constexpr std::size_t kMax = 255;
    if (wide.size() > kMax) {
        // The limit counts UTF-16 units. If unit 254, the last one kept, is the first half of a
        // pair, n drops to 254 and the whole character goes.
        std::size_t n = kMax;
        // Never keep the first half of a surrogate pair.
        if (wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
        wide.resize(n);
    }
    return wide;
}

// Without a card access in the setup the one shared by the process is used; a given one is held by
// reference and must outlive the mover.
CertMover::CertMover(MoverSetup setup)
    : cards_(setup.cards ? *setup.cards : core_card_access()), tray_(setup.tray), on_post_(std::move(setup.on_post)),
      monitor_(*this, setup.probe) {}

// The monitor ends first because its thread posts to the workers. After run() has ended both calls
// find nothing left to do.
CertMover::~CertMover() {
    monitor_.end();
    end_workers();
}

void CertMover::balloon(const char* text, bool error, bool animate) {
    if (tray_) tray_->show_balloon(text, kStringTitle, error, animate);
}
void CertMover::stop_animation() {
    if (tray_) tray_->stop_animation();
}

std::uint32_t CertMover::run() {
    VESK_TRACE(TRC_LOGIC, "%s: RunCertMover called\n", "certmv");
    LibraryUse library;
    if (library.rc) {
        VESK_TRACE(TRC_ERROR, "%s: Failed to initialize when starting card monitor thread - %d\n", "certmv",
                   int(library.rc));
        return 1;
    }
    if (std::uint32_t rc = cards_.register_callback("cspmove", &monitor_)) {
        VESK_TRACE(TRC_ERROR, "%s: Failed to install card monitor callback - %s (%d)\n", "certmv", VeskGetErrorDesc(),
                   int(rc));
        return 1;
    }
    // The callback is already registered at this point, so a card inserted during the first pass
    // is reported as well.
    refresh();
    {
        std::unique_lock l(stop_lock_);
        // The wait tests stop_, so a stop() that came before this line is not lost.
        stop_wake_.wait(l, [&] { return stop_; });
    }
    // The order matters: first no new notifications, then no held insertions, then no workers.
    // Only after that are the certificates removed, since a worker still running could put one
    // back.
    const std::uint32_t unregistered = cards_.unregister_callback("cspmove");
    monitor_.end();
    end_workers();
    // What this agent put into "MY" goes with it.
    remove_reader_certificates("");
    {
        std::lock_guard g(list_lock_);
        m_ReaderSNVector.clear();
        m_ReaderVector.clear();
    }
    // A failed unregistration is reported only now, so the cleanup above is done in either case.
    if (unregistered) {
        VESK_TRACE(TRC_ERROR, "%s: Failed to remove card monitor callback - %s (%d)\n", "certmv", VeskGetErrorDesc(),
                   int(unregistered));
        return 1;
    }
    return 0;
}

void CertMover::stop() {
    std::lock_guard g(stop_lock_);
    stop_ = true;
    stop_wake_.notify_all();
}

void CertMover::post(const std::string& reader, std::int16_t event) {
    std::vector<std::thread> ended;
    {
        std::lock_guard g(queues_lock_);
        // Once end_workers has set stopping_, events are dropped. Otherwise a worker could be
        // started that nobody joins.
        if (stopping_) return;
        // The hook runs with queues_lock_ held, so it should be short and not call post() or
        // wait_idle().
        if (on_post_) on_post_(reader, event);
        auto& w = workers_[reader];
        if (!w) {
            w = std::make_unique<Worker>();
            // The new thread blocks on queues_lock_ until this call has queued the event, so it
            // finds work at its first look.
            w->thread = std::thread([this, reader] { work(reader); });
        }
        w->events.push_back(event);
        ended.swap(ended_);
    }
    // The workers share one condition variable, so all are woken and each looks at its own queue.
    queues_wake_.notify_all();
    // Joined after the lock is released, because an ended worker may still be shutting down its
    // use of the library, and the other readers need not wait for that.
    for (std::thread& t : ended) t.join();
}

void CertMover::work(std::string reader) {
    LibraryUse library; // a failed start drops the events
    std::unique_lock l(queues_lock_);
    for (;;) {
        // The reference stays good while the lock is released: the Worker is held by pointer, and
        // its entry is erased only by this thread or by end_workers after the join.
        Worker& w = *workers_.at(reader);
        queues_wake_.wait(l, [&] { return stopping_ || !w.events.empty(); });
        // Events still in the queue are dropped at the end; the final removal in run() goes by the
        // records and does not need them.
        if (stopping_) return;
        const std::int16_t event = w.events.front();
        w.events.pop_front();
        // Marks the event that has left the queue but is still being handled, without which
        // wait_idle would report idle too early.
        w.busy = true;
        l.unlock();
        if (library.rc == 0) move_thread(MoveEvent{reader, event});
        l.lock();
        w.busy = false;
        // The reader has gone: so does its worker, unless more came for it.
        if (event == MOVE_READER_OUT && w.events.empty()) {
            // A thread cannot join itself, so the handle goes to ended_ for post() or end_workers
            // to join. It must be moved out before the erase, which destroys the Worker. A later
            // event for the same reader starts a new worker.
            ended_.push_back(std::move(w.thread));
            workers_.erase(reader);
            idle_wake_.notify_all();
            return;
        }
        idle_wake_.notify_all();
    }
}

void CertMover::end_workers() {
    std::vector<std::thread> threads;
    {
        std::lock_guard g(queues_lock_);
        stopping_ = true;
        // Handles are collected under the lock and joined outside it, since a worker needs the
        // lock to see stopping_. The map is cleared only after the joins, because the workers use
        // their entries until they return.
        for (auto& [name, w] : workers_) threads.push_back(std::move(w->thread));
        for (std::thread& t : ended_) threads.push_back(std::move(t));
        ended_.clear();
    }
    queues_wake_.notify_all();
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
    std::lock_guard g(queues_lock_);
    workers_.clear();
}

// Idle means that no worker has an event queued or in hand; with no workers at all that holds at
// once. False means the timeout ran out first. Work done directly by refresh() is not counted.
bool CertMover::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock l(queues_lock_);
    return idle_wake_.wait_for(l, timeout, [&] {
        for (auto& [name, w] : workers_)
            if (w->busy || !w->events.empty()) return false;
        return true;
    });
}

void CertMover::move_thread(const MoveEvent& e) {
    const char* r = e.reader.c_str();
    switch (e.event) {
    case MOVE_CARD_IN:
    case MOVE_NEW_CERTIFICATE:
        move_from_card(e.reader);
        break;
    case MOVE_CARD_OUT:
        remove_reader_certificates(e.reader);
        break;
    case MOVE_READER_IN:
        // The card is looked at only if the reader could be opened and listed, because
        // move_from_card finds the reader in that list.
        if (refresh_reader(e.reader)) move_from_card(e.reader);
        break;
    case MOVE_READER_OUT:
        remove_reader(e.reader);
        remove_reader_certificates(e.reader);
        break;
    case MOVE_CERTIFICATE_DELETED:
        deleted_certificate(e.reader);
        break;
    default:
        VESK_TRACE(TRC_ERROR, "%s: Card move thread received unknown event %d\n", "certmv", int(e.event));
        (void)r;
        break;
    }
}

// Names are compared without regard to ASCII case. The caller gets the reader through
// query_interface and uses it after the lock is gone; any nonzero result means there is nothing to
// use.
std::uint32_t CertMover::get_reader(const std::string& name, ICardReader** out) {
    std::lock_guard g(list_lock_);
    for (ReaderEntry& e : m_ReaderVector)
        if (::strcasecmp(e.name.c_str(), name.c_str()) == 0)
            return e.reader->query_interface(ICardReader::iid, reinterpret_cast<void**>(out));
    return 1168;
}

void CertMover::remove_reader(const std::string& name) {
    std::lock_guard g(list_lock_);
    for (auto it = m_ReaderVector.begin(); it != m_ReaderVector.end(); ++it)
        if (::strcasecmp(it->name.c_str(), name.c_str()) == 0) {
            m_ReaderVector.erase(it);
            return;
        }
    VESK_TRACE(TRC_MINOR_ERROR, "%s: Failed to find reader %s\n", "certmv", name.c_str());
}

bool CertMover::refresh_reader(const std::string& name) {
    // Opened outside the list's lock: the card server may be slow to answer.
    Ref<ICardReader> reader;
    if (std::uint32_t rc = cards_.open_reader(name.c_str(), reader.put())) {
        VESK_TRACE(TRC_ERROR, "%s: Failed to open reader - %s (%d)\n", "certmv", VeskGetErrorDesc(), int(rc));
        return false;
    }
    std::uint32_t type = 0;
    // The type itself is not used, but a reader that cannot tell it is not listed.
    if (reader->reader_type(type) != 0) return false;
    std::lock_guard g(list_lock_);
    // The old entry goes first, so the list keeps one entry for the name, and it holds the newly
    // opened reader.
    for (auto it = m_ReaderVector.begin(); it != m_ReaderVector.end(); ++it)
        if (::strcasecmp(it->name.c_str(), name.c_str()) == 0) {
            m_ReaderVector.erase(it);
            VESK_TRACE(TRC_ERROR, "%s: Refreshing reader %s\n", "certmv", name.c_str());
            break;
        }
    m_ReaderVector.push_back({name, std::move(reader)});
    VESK_TRACE(TRC_LOGIC, "%s: Reader %s was added\n", "certmv", name.c_str());
    return true;
}

void CertMover::refresh() {
    std::uint16_t count = 0;
    // If the count cannot be read, the method leaves before anything is removed, and the stores
    // and lists stay as they were.
    if (cards_.reader_count(count) != 0) return;
    VESK_TRACE(TRC_ERROR, "%s: Number of readers are: %d\n", "certmv", int(count));
    // Must come before the lists are cleared: the removal goes by the records, and without them
    // the certificates would stay in "MY".
    remove_reader_certificates("");
    {
        std::lock_guard g(list_lock_);
        m_ReaderSNVector.clear();
        m_ReaderVector.clear();
    }
    std::vector<std::string> names;
    (void)cards_.list_readers(names);
    for (const std::string& name : names) {
        Ref<ICardReader> reader;
        // A reader that fails to open is passed over and the others are still handled. All this
        // runs on the calling thread, not on the workers.
        if (cards_.open_reader(name.c_str(), reader.put()) != 0) continue;
        {
            std::lock_guard g(list_lock_);
            m_ReaderVector.push_back({name, std::move(reader)});
        }
        move_from_card(name);
        VESK_TRACE(TRC_LOGIC, "%s: Reader %s added\n", "certmv", name.c_str());
    }
}

void CertMover::move_from_card(const std::string& name) {
    Ref<ICardReader> reader;
    if (get_reader(name, reader.put()) != 0 || !reader) {
        VESK_TRACE(TRC_LOGIC, "%s: Reader %s was not found\n", "certmv", name.c_str());
        return;
    }
    std::uint32_t present = 0;
    // An empty reader is a normal case and ends here without a trace or a balloon.
    if (reader->card_present(present) != 0 || !present) return;
    Ref<ICardCard> card;
    if (std::uint32_t rc = reader->open_card(card.put()); rc || !card) {
        VESK_TRACE(TRC_LOGIC, "%s: Reader %s failed to open card - %s (%d)\n", "certmv", name.c_str(),
                   VeskGetErrorDesc(), int(rc));
        return;
    }
    VESK_TRACE(TRC_ERROR, "%s: Card in reader %s opened\n", "certmv", name.c_str());
    // Starts the tray animation, so each path after this line has to end with stop_animation().
    balloon(kStringReading, false, true);
    Ref<ISecCredentials> credentials;
    if (std::uint32_t rc = card->identify(credentials.put()); rc == 0 && credentials) {
        move_user_certificates(credentials.get(), name);
        move_ca_certificate(credentials.get());
        stop_animation();
    } else {
        VESK_TRACE(TRC_ERROR, "%s: Card identify error for reader %s - %d\n", "certmv", name.c_str(), int(rc));
        balloon(kStringReadFailed, true, false);
        stop_animation();
    }
}

void CertMover::move_user_certificates(ISecCredentials* credentials, const std::string& reader) {
    MS_Store my("MY");
    // A return inside this callback skips one certificate only; the loop goes on with the next.
    for_each_certificate(credentials, [&](const char* name) {
        const std::uint32_t kind = user_kind(name);
        if (!kind) return;
        bool found = false;
        Ref<ICertCertificate> cert = lookup_certificate(credentials, name, &found);
        if (!found) {
            VESK_TRACE(TRC_ERROR, "%s: Failed to find certificate for %s in %s\n", "certmv", name, reader.c_str());
            return;
        }
        if (!cert) return;
        MS_Certificate c(cert.get(), kind);
        if (!c.has_context()) return;
        // A copy under any other provider gives way to the card's.
        if (my.find(c)) my.remove_certificate(c);
        Ref<IAlgHash> sha1;
        // The SHA-1 digest of the certificate, as hex text, serves as container name and as the
        // key under which remove_records later finds the entry in "MY".
        Buffer digest;
        if (alg_from_name("sha1", AlgType::hash, sha1) != 0 || cert->digest(sha1.get(), digest) != 0) return;
        const std::string hex = hex_upper(digest);
        // Hex digits are ASCII, so widening them one by one is a correct conversion.
        const std::u16string container(hex.begin(), hex.end());
        VESK_TRACE(TRC_ERROR, "move_user_certificates:: Bind_reader %s to %s\n", hex.c_str(), reader.c_str());
        {
            std::lock_guard g(list_lock_);
            // Recorded before the certificate is added, so an entry in "MY" has its record from
            // the start.
            m_ReaderSNVector.push_back({reader, container});
        }
        c.bind_reader(container);
        c.set_usage(kind);
        const char* description = kind == kAtKeyExchange ? kStringAuthDescription : kStringSignDescription;
        const char* format = kind == kAtKeyExchange ? kStringAuthFormat : kStringSignFormat;
        Ref<ICertName> subject;
        if (cert->get_subject(subject.put()) != 0 || !subject) return;
        // The text of the attribute starts with "CN=", and the three characters are cut off below:
        // "CN=Eva Lind" gives "Eva Lind". A subject without a common name keeps this default and
        // is shown as "unknown".
        std::string value = "CN=unknown";
        Buffer cn;
        if (cn.assign(oidCommonName.data, oidCommonName.size) != 0) return;
        Ref<ICertAVA> ava;
        if (subject->find_ava(cn, ava.put()) == 0 && ava) {
            LibText text;
            // A common name that is there but cannot be turned into text skips the certificate;
            // the default is not used for it.
            if (ava->to_string(&text.p) != 0 || !text.p) return;
            value = text.p;
        }
        VESK_TRACE(TRC_ERROR, "%s: Formatstring: %s\n", "certmv", format);
        const std::u16string desc16(description, description + std::strlen(description));
        c.set_names(desc16, friendly_name(format, value.size() > 3 ? value.substr(3) : std::string()));
        my.add(c);
        VESK_TRACE(TRC_ERROR, "%s: Certificate %s from reader %s added to MY store\n", "certmv", name, reader.c_str());
    });
    std::lock_guard g(list_lock_);
    VESK_TRACE(TRC_ERROR, "g_reader_list.m_ReaderSNVector: Size is now %d\n", int(m_ReaderSNVector.size()));
}

void CertMover::move_ca_certificate(ISecCredentials* credentials) {
    VESK_TRACE(TRC_ERROR, "certmv::move_ca_certificate\n");
    std::uint32_t trust = 0;
    // Only a value that can be read and is exactly 1 allows roots from a card; a missing value or
    // any other number means no.
    const bool trust_card_roots = kelvaro_dword("TrustCardRoots", trust) && trust == 1;
    for_each_certificate(credentials, [&](const char* name) {
        if (std::strncmp(name, "ca", 2) != 0) return;
        bool found = false;
        Ref<ICertCertificate> cert = lookup_certificate(credentials, name, &found);
        if (!cert) return;
        MS_Certificate c(cert.get(), 0);
        if (!c.has_context()) return;
        Ref<ICertName> issuer, subject;
        if (cert->get_issuer(issuer.put()) != 0 || cert->get_subject(subject.put()) != 0 || !issuer || !subject) return;
        int same = 0;
        if (issuer->is_equal(subject.get(), &same) != 0) return;
        // A card may only plant a trust root where the machine allows it,
        // and only one that really signed itself.
        bool root = false;
        if (same == 1 && trust_card_roots) {
            Ref<IAlgPublicKey> key;
            // The public key must be readable and must verify the certificate's own signature. If
            // either fails, or the setting is off, a certificate with equal issuer and subject
            // goes to "CA" and not to "ROOT".
            root = cert->get_public_key(key.put()) == 0 && key && cert->verify_with_key(key.get()) == 0;
        }
        if (root) VESK_TRACE(TRC_ERROR, "move_ca_certificate:: FOUND ROOT CERT!\n");
        else VESK_TRACE(TRC_ERROR, "move_ca_certificate:: FOUND CA (NON-ROOT) CERT!\n");
        MS_Store store(root ? "ROOT" : "CA");
        // A copy already in the store is left alone, whereas move_user_certificates replaces one.
        if (!store.find(c)) store.add(c);
    });
}

void CertMover::remove_records(const std::string& reader) {
    MS_Store my("MY");
    std::lock_guard g(list_lock_);
    for (auto it = m_ReaderSNVector.begin(); it != m_ReaderSNVector.end();) {
        VESK_TRACE(TRC_VERBOSE, "CertMV:: Comparing %s and %s\n", reader.c_str(), it->reader.c_str());
        // An empty reader name matches every record. The record is erased whatever the store
        // answers, and erase() gives the next position, so the loop advances by itself only in the
        // other branch.
        if (reader.empty() || it->reader == reader) {
            my.remove(it->sn);
            it = m_ReaderSNVector.erase(it);
        } else {
            ++it;
        }
    }
}

void CertMover::remove_reader_certificates(const std::string& reader) {
    if (reader.empty()) VESK_TRACE(TRC_ERROR, "%s: Removing certificates from all readers from MY store\n", "certmv");
    else VESK_TRACE(TRC_ERROR, "%s: Removing certificates from reader %s from MY store\n", "certmv", reader.c_str());
    remove_records(reader);
    VESK_TRACE(TRC_ERROR, "%s: Certificates removed from MY store\n", "certmv");
}

// The event names the reader but not the certificate. So all records of the reader are removed,
// and what the card still holds is moved in again.
void CertMover::deleted_certificate(const std::string& name) {
    Ref<ICardReader> reader;
    if (get_reader(name, reader.put()) != 0 || !reader) {
        VESK_TRACE(TRC_LOGIC, "certmv:deleted_certificate: Reader %s was not found\n", name.c_str());
        return;
    }
    std::uint32_t present = 0;
    if (reader->card_present(present) != 0 || !present) return;
    Ref<ICardCard> card;
    if (std::uint32_t rc = reader->open_card(card.put()); rc || !card) {
        VESK_TRACE(TRC_ERROR, "certmv:deleted_certificate: Error opening card on reader %s - %s (%d)\n", name.c_str(),
                   VeskGetErrorDesc(), int(rc));
        return;
    }
    VESK_TRACE(TRC_ERROR, "%s: Card in reader %s opened\n", "certmv", name.c_str());
    Ref<ISecCredentials> credentials;
    if (std::uint32_t rc = card->identify(credentials.put()); rc || !credentials) {
        VESK_TRACE(TRC_ERROR, "certmv:deleted_certificate: Card identify error for reader %s - %d\n", name.c_str(),
                   int(rc));
        return;
    }
    // Done only after the card has been identified: if an earlier step fails, "MY" and the records
    // stay as they were.
    remove_records(name);
    // What is still on the card stays in "MY".
    move_user_certificates(credentials.get(), name);
}

// Returns a copy made under the lock, so the caller can go through it while workers change the
// records.
std::vector<std::pair<std::string, std::u16string>> CertMover::records() const {
    std::lock_guard g(list_lock_);
    std::vector<std::pair<std::string, std::u16string>> out;
    for (const ReaderSN& r : m_ReaderSNVector) out.emplace_back(r.reader, r.sn);
    return out;
}

std::vector<std::string> CertMover::reader_names() const {
    std::lock_guard g(list_lock_);
    std::vector<std::string> out;
    for (const ReaderEntry& e : m_ReaderVector) out.push_back(e.name);
    return out;
}

// The pointer must be a CertMover. The call blocks until StopCertMover is called from another
// thread, and gives 0 or 1 as run() does.
std::uint32_t RunCertMover(void* mover) { return static_cast<CertMover*>(mover)->run(); }
// Only signals the stop. The certificates are removed by the thread inside run(), so wait for that
// call to return before the mover is destroyed.
std::uint32_t StopCertMover(CertMover& mover) {
    mover.stop();
    return 0;
}
// Works on the calling thread and returns 0 even when the readers could not be counted.
std::uint32_t RefreshCertMover(CertMover& mover) {
    mover.refresh();
    return 0;
}

} // namespace vesk::agent::certmove
