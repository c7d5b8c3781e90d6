// The simulator's reader device, its test card and key, and its driver.
#include "testing/cardsim/sim_reader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/asn1/oid.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"

namespace vesk::cardsim {
namespace {

// The error code is the one card_result gives for an unexpected status word, so only the message
// text tells an injected failure from a real one.
std::uint32_t injected() { return VeskReportError(E_CARD_ERROR, "Injected failure"); }

// Uses up one queued failure and tells whether there was one. At zero or below the counter is left
// alone, so calls then go through normally.
bool take(std::atomic<int>& n) {
    int v = n.load();
    // A failed exchange reloads v with the current count, so the loop tests again for a positive
    // value. Two threads that race for a count of 1 therefore get one failure between them.
    while (v > 0)
        if (n.compare_exchange_weak(v, v - 1)) return true;
    return false;
}

// Short form, or extended when the data needs it; le asks for every byte.
Bytes with_data(std::initializer_list<std::uint8_t> header, const Bytes& data, bool le = false) {
    // The header must hold exactly CLA, INS, P1 and P2, because the length field is appended
    // straight after it.
    Bytes a(header);
    // One length byte reaches 255. For 300 bytes the extended form writes 00 01 2C: the marker and
    // high byte here, the low byte by the push_back that both forms share. Two length bytes limit
    // the data to 65535.
    const bool extended = data.size() > 255;
    if (extended) a.insert(a.end(), {0x00, std::uint8_t(data.size() >> 8)});
    a.push_back(static_cast<std::uint8_t>(data.size()));
    a.insert(a.end(), data.begin(), data.end());
    // The expected length takes the same form as the data length: 00 after a short one, 00 00
    // after an extended one.
    if (le) a.insert(a.end(), extended ? 2 : 1, 0x00);
    return a;
}

// The bytes of the text without its terminating zero. The pointer must not be null.
Bytes of(const char* s) { return Bytes(s, s + std::strlen(s)); }

// What a card's status word means to a caller.
std::uint32_t card_result(const Bytes& r, std::uint8_t pin_ref) {
    // SimReaderDevice::exchange returns an empty answer when the reader holds no card, so an
    // answer too short for a status word is reported as a missing card.
    if (r.size() < 2) return VeskReportError(E_CARD_NO_CARD, "No card in reader");
    const std::uint16_t sw = status_of(r);
    if (sw == kSwOk) return 0;
    // The reference only chooses which PIN the message blames; anything other than the signature
    // PIN is reported as the authentication PIN.
    const bool sign = pin_ref == kPinSign;
    // The low four bits carry the count, so they are masked off for the comparison and then
    // printed: 63C2 reports 2 tries left.
    if ((sw & 0xFFF0) == kSwWrongTries)
        return VeskReportError(sign ? E_CARD_WRONG_SIGNPIN : E_CARD_WRONG_AUTHPIN, "%d tries left", sw & 0x0F);
    if (sw == kSwBlocked) return VeskReportError(sign ? E_CARD_SIGNPIN_BLOCKED : E_CARD_AUTHPIN_BLOCKED, "%s", "");
    if (sw == kSwSecurityNotSatisfied) return VeskReportError(E_CARD_AUTH_PIN_NEEDED, "%s", "");
    return VeskReportError(E_CARD_ERROR, "Card answered %04X", sw);
}

// A private key that stays in the card model. Private-key work goes through encrypt as card
// commands, while the size is read straight from the model and the public key comes from the
// certificate. Its calls draw on key_failures, separately from the card's own counter.
class SimCardKey final : public IAlgPrivateKey, public sComBase {
public:
    SimCardKey(SimReaderDevice* device, ICertCertificate* cert) : device_(device), cert_(cert) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgPrivateKey, IAlgKey>(this, id, out);
    }
    std::uint32_t get_alg(IAlgAlgorithm** out) override {
        if (take(device_->faults().key_failures)) return injected();
        return alg_from_oid(oidRsaPkcs, AlgType::asymmetric, Buffer{}, out);
    }
    std::uint32_t clone(IAlgKey**) override { return no(); }
    std::uint32_t get_keysize(std::uint32_t& bits) override {
        if (take(device_->faults().key_failures)) return injected();
        // Only an IsoModel has key slots. An empty reader, another kind of model and an empty slot
        // all end in the same "no card" error.
        auto iso = std::dynamic_pointer_cast<IsoModel>(device_->card());
        RsaKeySlot* k = iso ? iso->key(device_->setup().key_ref) : nullptr;
        if (!k) return VeskReportError(E_CARD_NO_CARD, "No card in reader");
        // The slot gives its length in bytes: 256 becomes 2048 bits.
        bits = static_cast<std::uint32_t>(k->bytes() * 8);
        return 0;
    }
    std::uint32_t get_data(Buffer&) override { return no(); }
    std::uint32_t get_public_key(IAlgPublicKey** out) override {
        if (take(device_->faults().key_failures)) return injected();
        // The certificate is optional in the setup. Without one the key can still compute, but it
        // has no public half to offer.
        if (!cert_) return no();
        return cert_->get_public_key(out);
    }
    std::uint32_t sign(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) override {
        *out = nullptr;
        if (take(device_->faults().key_failures)) return injected();
        sComMember<IAlgSign> s;
        if (std::uint32_t rc = alg_from_id(algorithm, AlgType::signature, parameters, s)) return rc;
        // The signature object is bound to this key before it is handed out. If either step fails,
        // the caller's pointer stays null.
        if (std::uint32_t rc = s->init_sign(this)) return rc;
        *out = s.detach();
        return 0;
    }
    std::uint32_t unwrap(const Buffer&, Buffer&) override { return no(); }
    // MSE SET of the key, then PSO COMPUTE DIGITAL SIGNATURE of the block.
    std::uint32_t encrypt(const Buffer& block, Buffer& result) override {
        if (take(device_->faults().key_failures)) return injected();
        const TestCardSetup& s = device_->setup();
        // Tag 84 with length 1 carries the key reference. This must come first, because the
        // compute command that follows names no key itself.
        Bytes r = device_->exchange(with_data({0x00, 0x22, 0x41, 0xB6}, {0x84, 0x01, s.key_ref}));
        if (std::uint32_t rc = card_result(r, s.pin_ref)) return rc;
        // The block goes out as the caller built it; no padding or hashing is added here. A
        // 256-byte block takes the extended form, with data length 00 01 00 and a closing 00 00
        // that asks for the whole result.
        r = device_->exchange(with_data({0x00, 0x2A, 0x9E, 0x9A}, Bytes(block.begin(), block.end()), true));
        if (std::uint32_t rc = card_result(r, s.pin_ref)) return rc;
        // card_result has already refused answers shorter than two bytes, so cutting off the
        // status word cannot underflow.
        return result.assign(r.data(), r.size() - 2) ? VeskReportError(E_NO_MEMORY, "encrypt") : 0;
    }
    std::uint32_t get_info(const char*, Buffer&) override { return no(); }
    std::uint32_t set_info(const char*, const Buffer&) override { return no(); }

private:
    // Private, so that the object goes away through its reference count and not by a direct
    // delete.
    ~SimCardKey() override = default;
    static std::uint32_t no() { return VeskReportError(E_NOT_SUPPORTED, "simulator key"); }
    sComMember<SimReaderDevice> device_;
    sComMember<ICertCertificate> cert_;
};

// Turns ICardCard calls into commands for whatever model is in the device at that moment. It keeps
// no card state besides the cached credentials, so PIN counters and file contents live in the
// model.
class SimTestCard final : public ICardCard, public sComBase {
public:
    explicit SimTestCard(SimReaderDevice* device) : device_(device) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCard>(this, id, out);
    }

    std::uint32_t get_in_reader(char** reader) override {
        if (take(device_->faults().card_failures)) return injected();
        *reader = VeskStringDup(device_->reader_name().c_str());
        return 0;
    }
    std::uint32_t get_card_name(char** name) override {
        if (take(device_->faults().card_failures)) return injected();
        *name = VeskStringDup("iso simulator");
        return 0;
    }
    std::uint32_t present(std::uint32_t& present) override {
        // Presence is answered without touching card_failures, so polling it does not use up a
        // failure meant for another call.
        present = device_->card() ? 1 : 0;
        return 0;
    }
    // SELECT 2F02 and READ BINARY of it.
    std::uint32_t get_card_number(char** number) override {
        if (take(device_->faults().card_failures)) return injected();
        // READ BINARY below names no file and reads the one selected here, so the order matters.
        Bytes r = device_->exchange(with_data({0x00, 0xA4, 0x00, 0x00}, {0x2F, 0x02}));
        if (std::uint32_t rc = card_result(r, 0)) return rc;
        // The final 00 is the expected length in short form, which asks for up to 256 bytes.
        r = device_->exchange({0x00, 0xB0, 0x00, 0x00, 0x00});
        if (std::uint32_t rc = card_result(r, 0)) return rc;
        *number = VeskStringDup(std::string(r.begin(), r.end() - 2).c_str());
        return 0;
    }
    std::uint32_t identify(ISecCredentials** out) override {
        *out = nullptr;
        if (take(device_->faults().card_failures)) return injected();
        // Held through the whole construction, so that concurrent callers share one credentials
        // object instead of each building their own.
        std::lock_guard g(lock_);
        if (!credentials_) {
            sComMember<ISecCredentials> c;
            const std::string id = "simulated card " + device_->setup().number;
            if (std::uint32_t rc = VeskCreateCredentials(id.c_str(), kPrincipalPerson, kCredentialCard, c.put()))
                return rc;
            sComMember<ICertCertificate> cert;
            // Without a certificate the credentials hold the private key alone. Both objects
            // otherwise share the name "auth" and differ by kind.
            if (!device_->setup().certificate.empty()) {
                Buffer der;
                (void)der.assign(device_->setup().certificate.data(), device_->setup().certificate.size());
                if (std::uint32_t rc = VeskLoadCertificate(&der, cert.put())) return rc;
                if (std::uint32_t rc = c->register_object("auth", kCredCertificate, cert.get())) return rc;
            }
            sComMember<IAlgPrivateKey> key;
            key.attach(new SimCardKey(device_.get(), cert.get()));
            if (std::uint32_t rc = c->register_object("auth", kCredPrivateKey, key.get())) return rc;
            // Cached only once everything is registered. After an earlier failure nothing is kept,
            // and the next call starts again.
            credentials_ = std::move(c);
        }
        credentials_.copy_to(out);
        return 0;
    }
    std::uint32_t pin_remain(std::uint8_t pin, std::uint16_t& remain) override {
        if (take(device_->faults().card_failures)) return injected();
        // VERIFY without data asks for the state of the PIN and does not spend a try. 63C2 gives 2
        // and a blocked PIN gives 0. A PIN that is already verified answers 9000 without a count,
        // so 3 is reported.
        Bytes r = device_->exchange({0x00, 0x20, 0x00, pin});
        const std::uint16_t sw = status_of(r);
        if ((sw & 0xFFF0) == kSwWrongTries) remain = sw & 0x0F;
        else if (sw == kSwBlocked) remain = 0;
        else if (sw == kSwOk) remain = 3;
        else return card_result(r, pin);
        return 0;
    }
    std::uint32_t verify_pin(const char* pin, std::uint8_t ref) override {
        if (take(device_->faults().card_failures)) return injected();
        return card_result(device_->exchange(with_data({0x00, 0x20, 0x00, ref}, of(pin))), ref);
    }
    std::uint32_t change_pin(const char* old_pin, const char* new_pin, std::uint8_t ref) override {
        if (take(device_->faults().card_failures)) return injected();
        Bytes d = of(old_pin), n = of(new_pin);
        // Old and new PIN follow each other with no separator: "1234" and "5678" become eight
        // bytes. Nothing in the command marks the boundary, so the card has to know the length of
        // the old one.
        d.insert(d.end(), n.begin(), n.end());
        return card_result(device_->exchange(with_data({0x00, 0x24, 0x00, ref}, d)), ref);
    }
    std::uint32_t unblock_pin(const char* code, const char* new_pin, std::uint8_t ref) override {
        if (take(device_->faults().card_failures)) return injected();
        Bytes d = of(code), n = of(new_pin);
        // Same layout as in change_pin, with the unblocking code in the place of the old PIN.
        d.insert(d.end(), n.begin(), n.end());
        return card_result(device_->exchange(with_data({0x00, 0x2C, 0x00, ref}, d)), ref);
    }
    std::uint32_t get_card_issuer(IBase** out) override {
        *out = nullptr;
        return no();
    }

    // The rest of a card this simulator does not model.
    std::uint32_t get_card_life_cycle(std::uint32_t&) override { return no_or_fault(); }
    std::uint32_t get_card_status(std::uint32_t&) override { return no_or_fault(); }
    std::uint32_t get_reader(ICardReader**) override { return no_or_fault(); }
    std::uint32_t pin_unblock_remain(std::uint8_t, std::uint16_t&) override { return no_or_fault(); }
    std::uint32_t pin_needed(std::uint8_t, std::uint32_t&) override { return no_or_fault(); }
    std::uint32_t pin_needed_ex(std::uint32_t, std::uint32_t&, std::uint32_t&) override { return no_or_fault(); }
    std::uint32_t pin_length(std::uint8_t, std::uint16_t&, std::uint16_t&) override { return no_or_fault(); }
    std::uint32_t pin_files(std::uint16_t&) override { return no_or_fault(); }
    std::uint32_t pin_change_status(std::uint8_t, std::uint32_t&) override { return no_or_fault(); }
    std::uint32_t pin_change_date(std::uint8_t, TTime&) override { return no_or_fault(); }
    std::uint32_t create_object(std::uint32_t, IBase**) override { return no_or_fault(); }
    std::uint32_t add_object(const char*, std::uint32_t, IBase*) override { return no_or_fault(); }
    std::uint32_t delete_object(const char*, std::uint32_t) override { return no_or_fault(); }
    std::uint32_t write() override { return no_or_fault(); }
    std::uint32_t get_card_device(ICardCardDevice**) override { return no_or_fault(); }
    std::uint32_t read_nadrix_file(Buffer&) override { return no_or_fault(); }
    std::uint32_t read_encrypted_pin(std::uint8_t, Buffer&) override { return no_or_fault(); }
    std::uint32_t read_mothercard_publickey(Buffer&) override { return no_or_fault(); }
    std::uint32_t set_pin_change_status(std::uint8_t, std::uint32_t&) override { return no_or_fault(); }
    std::uint32_t verify_pin_pinpad(std::uint8_t) override { return no_or_fault(); }

private:
    ~SimTestCard() override = default;
    static std::uint32_t no() { return VeskReportError(E_NOT_SUPPORTED, "simulator card"); }
    // A queued failure goes before the "not supported" answer, so even calls without a model
    // behind them can be made to fail with the injected error.
    std::uint32_t no_or_fault() {
        if (take(device_->faults().card_failures)) return injected();
        return no();
    }
    sComMember<SimReaderDevice> device_;
    std::mutex lock_;
    // Filled by the first successful identify under lock_, and kept as long as this card object
    // lives, even if the model in the reader changes.
    sComMember<ISecCredentials> credentials_;
};

} // namespace

// --- SimReaderDevice -----------------------------------------------------------

SimReaderDevice::SimReaderDevice(std::string name, std::uint32_t type, std::string driver, TestCardSetup setup)
    : name_(std::move(name)), type_(type), driver_(std::move(driver)), setup_(std::move(setup)) {}

std::uint32_t SimReaderDevice::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardReaderDevice>(this, id, out);
}

std::uint32_t SimReaderDevice::reader_type(std::uint32_t& type) {
    type = type_;
    return 0;
}
std::uint32_t SimReaderDevice::name(char** name) {
    *name = VeskStringDup(name_.c_str());
    return 0;
}
std::uint32_t SimReaderDevice::driver_name(char** name) {
    *name = VeskStringDup(driver_.c_str());
    return 0;
}
std::uint32_t SimReaderDevice::card_present(std::uint32_t& present) {
    present = card() ? 1 : 0;
    return 0;
}
std::uint32_t SimReaderDevice::get_atr(Buffer& atr) {
    // The local shared pointer keeps the model alive if the test removes the card meanwhile.
    auto c = card();
    if (!c) return VeskReportError(E_CARD_NO_CARD, "No card in reader");
    Bytes a = c->atr();
    return atr.assign(a.data(), a.size());
}
// The bytes after the interface bytes that T0 and each TDi announce (and
// before the check byte when a protocol other than T=0 is offered).
std::uint32_t SimReaderDevice::get_historical_bytes(Buffer& out) {
    auto c = card();
    if (!c) return VeskReportError(E_CARD_NO_CARD, "No card in reader");
    Bytes a = c->atr();
    if (a.size() < 2) return VeskReportError(E_DATA_ERROR, "ATR too short");
    // The low half of T0 is the number of historical bytes; its high half says which interface
    // bytes follow.
    const std::size_t k = a[1] & 0x0F;
    std::size_t i = 1;
    std::uint8_t y = a[1];
    bool tck = false;
    // Each round handles one group of interface bytes. i is the position of the byte that
    // announced the group, and y is its value.
    for (;;) {
        std::size_t next = i;
        // One position for each announced byte. TDi is the last of its group, so when bit 80 is
        // set, next stands exactly on it.
        for (int bit = 0; bit < 4; ++bit)
            if (y & (0x10 << bit)) ++next;
        // Checked before a[next] is read, so a truncated ATR ends in an error and not in a read
        // past the end.
        if (next >= a.size()) return VeskReportError(E_DATA_ERROR, "ATR cut short");
        if (!(y & 0x80)) {
            i = next;
            break;
        }
        y = a[next];
        // A protocol number other than 0 means that a check byte closes the ATR.
        if ((y & 0x0F) != 0) tck = true;
        i = next;
    }
    // For 3B 82 01 41 42 80, T0 announces TD1 and two historical bytes, and TD1 = 01 sets tck. So
    // i is 2, start is 3 and end is 5, which yields 41 42 and leaves out the check byte 80.
    const std::size_t start = i + 1, end = a.size() - (tck ? 1 : 0);
    if (start + k > end) return VeskReportError(E_DATA_ERROR, "ATR cut short");
    return out.assign(a.data() + start, k);
}
std::uint32_t SimReaderDevice::power_up() {
    ++power_;
    return 0;
}
std::uint32_t SimReaderDevice::power_down() {
    // A power_down at depth 0 succeeds too and leaves the depth as it is.
    if (power_.load() > 0) --power_;
    return 0;
}
std::uint32_t SimReaderDevice::command(std::uint32_t, const Buffer& apdu, Buffer& out) {
    // The command kind is ignored. An error status word from the card still counts as success
    // here: it is passed on in the response, and only an empty answer becomes an error.
    Bytes r = exchange(Bytes(apdu.begin(), apdu.end()));
    if (r.empty()) return VeskReportError(E_CARD_NO_CARD, "No card in reader");
    return out.assign(r.data(), r.size());
}
std::uint32_t SimReaderDevice::stop() {
    // Only counted, for the test to read through stops(); the card and the server link stay as
    // they are.
    ++stops_;
    return 0;
}
std::uint32_t SimReaderDevice::start() { return 0; }
std::uint32_t SimReaderDevice::open_card(ICardCard** out) {
    *out = nullptr;
    // Tested before the card's presence, so such a device gives the same answer with an empty
    // reader.
    if (!setup_.own_card) {
        set_thread_error(kCardFileMissing, "");
        return kCardFileMissing;
    }
    if (!card()) return VeskReportError(E_CARD_NO_CARD, "No card in reader");
    *out = new SimTestCard(this);
    return 0;
}
std::uint32_t SimReaderDevice::get_info(std::uint32_t, Buffer&) {
    set_thread_error(E_NOT_FOUND, "");
    return E_NOT_FOUND;
}

Bytes SimReaderDevice::exchange(const Bytes& apdu) {
    // Works on its own reference, outside lock_: a command under way keeps its model even if
    // remove_card runs at the same time.
    auto c = card();
    return c ? c->transmit(apdu) : Bytes{};
}

std::shared_ptr<CardModel> SimReaderDevice::card() const {
    std::lock_guard g(lock_);
    return card_;
}

std::uint32_t SimReaderDevice::attach(ICardCardServerEx* server) {
    {
        // The lock ends before the server is called. The server may call back into the device, for
        // instance card_present, which takes the same non-recursive mutex. insert, remove_card and
        // detach follow the same pattern.
        std::lock_guard g(lock_);
        server_ = server;
    }
    return server->add_reader(name_.c_str(), this);
}

std::uint32_t SimReaderDevice::detach() {
    ICardCardServerEx* s = nullptr;
    {
        std::lock_guard g(lock_);
        // Clearing the pointer makes a second detach do nothing and return 0, and stops later
        // insertions and removals from being reported.
        s = std::exchange(server_, nullptr);
    }
    return s ? s->remove_reader(name_.c_str()) : 0;
}

std::uint32_t SimReaderDevice::insert(std::shared_ptr<CardModel> card) {
    ICardCardServerEx* s = nullptr;
    {
        std::lock_guard g(lock_);
        // The card is in place before card_in is sent, so a server that asks for the ATR in
        // response finds it. Without a server only the device changes, and the result is 0.
        card_ = std::move(card);
        s = server_;
    }
    return s ? s->card_in(name_.c_str()) : 0;
}

std::uint32_t SimReaderDevice::remove_card() {
    ICardCardServerEx* s = nullptr;
    {
        std::lock_guard g(lock_);
        // Cleared before card_out is sent, so the server already sees an empty reader when it is
        // told.
        card_.reset();
        s = server_;
    }
    return s ? s->card_out(name_.c_str()) : 0;
}

// Acts on the model alone: the server is not told, and with an empty reader nothing happens.
void SimReaderDevice::reset_card() {
    if (auto c = card()) c->reset();
}

// --- SimReaderDriver -----------------------------------------------------------

std::uint32_t SimReaderDriver::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardReaderDriver>(this, id, out);
}

std::uint32_t SimReaderDriver::refresh() {
    ++refreshes_;
    std::vector<sComMember<SimReaderDevice>> adds;
    std::vector<std::string> removes;
    {
        std::lock_guard g(lock_);
        // The queues are emptied under the lock and worked off outside it, so the test can go on
        // queueing meanwhile; what it adds then waits for the next refresh.
        adds.swap(adds_);
        removes.swap(removes_);
    }
    for (auto& d : adds)
        if (std::uint32_t rc = d->attach(server_)) return rc;
    // Removals come after additions, so a reader queued for both since the last refresh ends up
    // removed.
    for (auto& n : removes)
        if (std::uint32_t rc = server_->remove_reader(n.c_str())) return rc;
    return 0;
}

void SimReaderDriver::queue_add(SimReaderDevice* device) {
    std::lock_guard g(lock_);
    // The queue holds a counted reference, so the caller may drop its own before the refresh.
    adds_.emplace_back(device);
}

void SimReaderDriver::queue_remove(const std::string& name) {
    std::lock_guard g(lock_);
    removes_.push_back(name);
}

std::uint32_t SimReaderDriver::make(void* context, ICardCardServerEx* server, ICardReaderDriver** out) {
    // The context is cast unchecked and must really point to a SimDriverPlan.
    auto* plan = static_cast<SimDriverPlan*>(context);
    sComMember<SimReaderDriver> d;
    d.attach(new SimReaderDriver);
    // Set before the driver is handed out, because refresh uses the server without a null check.
    d->server_ = server;
    for (auto& r : plan->readers)
        if (std::uint32_t rc = r->attach(server)) return rc;
    // The plan gets its own reference, through which the test can reach queue_add and refreshes().
    // It is set only when every reader was accepted; on an earlier error d releases the driver.
    plan->driver = d;
    *out = d.detach();
    return 0;
}

} // namespace vesk::cardsim
