// The fake readers, their card wrapper and driver.
#include "testing/fake_cards/fake_cards.h"

#include "cardserver/pkcs15/pkcs15_card.h"
#include "cardserver/server/card_detect.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "testing/cardsim/driver_rig.h"
#include "testing/cardsim/pkcs15_personaliser.h"

namespace vesk::fake_cards {
namespace {

bool take(std::atomic<int>& n) {
    int v = n.load();
    while (v > 0)
        if (n.compare_exchange_weak(v, v - 1)) return true;
    return false;
}

std::uint32_t scripted() { return VeskReportError(E_CARD_ERROR, "Scripted failure"); }

// The card as the reader hands it out: the inner card with the script's
// failures and PIN pad in front.
class FakeCard final : public ICardCard, public sComBase {
public:
    FakeCard(ICardCard* inner, FakeReader* reader) : inner_(inner), reader_(reader) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (id == IBase::iid || id == ICardCard::iid) return query_interfaces<ICardCard>(this, id, out);
        return inner_->query_interface(id, out);
    }

    std::uint32_t get_card_name(char** name) override {
        if (take(script().card_name_failures)) return scripted();
        return inner_->get_card_name(name);
    }
    std::uint32_t get_card_number(char** number) override {
        if (take(script().card_number_failures)) return scripted();
        return inner_->get_card_number(number);
    }
    std::uint32_t pin_remain(std::uint8_t pin, std::uint16_t& remain) override {
        if (take(script().pin_remain_failures)) return scripted();
        return inner_->pin_remain(pin, remain);
    }
    std::uint32_t pin_files(std::uint16_t& count) override {
        if (take(script().pin_files_failures)) return scripted();
        return inner_->pin_files(count);
    }
    std::uint32_t verify_pin_pinpad(std::uint8_t pin) override {
        if (!script().pinpad) return inner_->verify_pin_pinpad(pin);
        if (take(script().pinpad_waits)) return 1;
        return inner_->verify_pin(script().pinpad_pin.c_str(), pin);
    }

    std::uint32_t get_in_reader(char** reader) override { return inner_->get_in_reader(reader); }
    std::uint32_t get_card_life_cycle(std::uint32_t& state) override { return inner_->get_card_life_cycle(state); }
    std::uint32_t get_card_status(std::uint32_t& status) override { return inner_->get_card_status(status); }
    std::uint32_t present(std::uint32_t& present) override { return inner_->present(present); }
    std::uint32_t get_reader(ICardReader** out) override { return inner_->get_reader(out); }
    std::uint32_t identify(ISecCredentials** out) override { return inner_->identify(out); }
    std::uint32_t pin_unblock_remain(std::uint8_t pin, std::uint16_t& remain) override {
        return inner_->pin_unblock_remain(pin, remain);
    }
    std::uint32_t pin_needed(std::uint8_t pin, std::uint32_t& needed) override { return inner_->pin_needed(pin, needed); }
    std::uint32_t pin_needed_ex(std::uint32_t kind, std::uint32_t& a, std::uint32_t& s) override {
        return inner_->pin_needed_ex(kind, a, s);
    }
    std::uint32_t pin_length(std::uint8_t pin, std::uint16_t& min, std::uint16_t& max) override {
        return inner_->pin_length(pin, min, max);
    }
    std::uint32_t pin_change_status(std::uint8_t pin, std::uint32_t& status) override {
        return inner_->pin_change_status(pin, status);
    }
    std::uint32_t pin_change_date(std::uint8_t pin, TTime& when) override { return inner_->pin_change_date(pin, when); }
    std::uint32_t verify_pin(const char* pin, std::uint8_t reference) override { return inner_->verify_pin(pin, reference); }
    std::uint32_t change_pin(const char* o, const char* n, std::uint8_t reference) override {
        return inner_->change_pin(o, n, reference);
    }
    std::uint32_t unblock_pin(const char* code, const char* n, std::uint8_t reference) override {
        return inner_->unblock_pin(code, n, reference);
    }
    std::uint32_t create_object(std::uint32_t type, IBase** out) override { return inner_->create_object(type, out); }
    std::uint32_t add_object(const char* name, std::uint32_t type, IBase* object) override {
        return inner_->add_object(name, type, object);
    }
    std::uint32_t delete_object(const char* name, std::uint32_t type) override { return inner_->delete_object(name, type); }
    std::uint32_t write() override { return inner_->write(); }
    std::uint32_t get_card_issuer(IBase** out) override { return inner_->get_card_issuer(out); }
    std::uint32_t get_card_device(ICardCardDevice** out) override { return inner_->get_card_device(out); }
    std::uint32_t read_nadrix_file(Buffer& out) override { return inner_->read_nadrix_file(out); }
    std::uint32_t read_encrypted_pin(std::uint8_t pin, Buffer& out) override { return inner_->read_encrypted_pin(pin, out); }
    std::uint32_t read_mothercard_publickey(Buffer& out) override { return inner_->read_mothercard_publickey(out); }
    std::uint32_t set_pin_change_status(std::uint8_t pin, std::uint32_t& status) override {
        return inner_->set_pin_change_status(pin, status);
    }

private:
    ~FakeCard() override = default;
    CardScript& script() { return reader_->script(); }
    sComMember<ICardCard> inner_;
    sComMember<FakeReader> reader_;
};

} // namespace

// --- FakeReader -----------------------------------------------------------------

FakeReader::FakeReader(std::string name, std::uint32_t type, CardKind kind, cardsim::TestCardSetup setup)
    : name_(name), kind_(kind) {
    setup.own_card = kind == CardKind::test_card;
    device_.attach(new cardsim::SimReaderDevice(std::move(name), type, type == kReaderSoft ? "Soft" : "pcsc",
                                                std::move(setup)));
}

std::uint32_t FakeReader::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardReaderDevice>(this, id, out);
}
std::uint32_t FakeReader::reader_type(std::uint32_t& type) { return device_->reader_type(type); }
std::uint32_t FakeReader::name(char** name) { return device_->name(name); }
std::uint32_t FakeReader::driver_name(char** name) { return device_->driver_name(name); }
std::uint32_t FakeReader::card_present(std::uint32_t& present) { return device_->card_present(present); }
std::uint32_t FakeReader::get_atr(Buffer& atr) { return device_->get_atr(atr); }
std::uint32_t FakeReader::get_historical_bytes(Buffer& bytes) { return device_->get_historical_bytes(bytes); }
std::uint32_t FakeReader::power_up() { return device_->power_up(); }
std::uint32_t FakeReader::power_down() { return device_->power_down(); }
std::uint32_t FakeReader::command(std::uint32_t kind, const Buffer& apdu, Buffer& response) {
    return device_->command(kind, apdu, response);
}
std::uint32_t FakeReader::stop() { return device_->stop(); }
std::uint32_t FakeReader::start() { return device_->start(); }

std::uint32_t FakeReader::open_card(ICardCard** out) {
    *out = nullptr;
    sComMember<ICardCard> inner;
    if (kind_ == CardKind::test_card) {
        if (std::uint32_t rc = device_->open_card(inner.put())) return rc;
    } else {
        if (!device_->card()) return VeskReportError(E_CARD_NO_CARD, "No card in reader");
        static const std::vector<CardDeviceEntry> devices = make_card_device_list(card_device_table());
        static const std::vector<CardProfileEntry> profiles = make_card_profile_list(card_profile_table());
        ICardCardServerEx* server;
        {
            std::lock_guard g(lock_);
            server = server_;
        }
        sComMember<ICardCardProfile> profile;
        if (std::uint32_t rc = detect_card(devices, profiles, this, server, profile.put())) return rc;
        if (std::uint32_t rc = profile->query_interface(ICardCard::iid, inner.put_void())) return rc;
    }
    *out = new FakeCard(inner.get(), this);
    return 0;
}

std::uint32_t FakeReader::get_info(std::uint32_t code, Buffer& out) {
    if (code == 2 && script_.pinpad) {
        const std::uint8_t pinpad = 1;
        return out.assign(&pinpad, 1);
    }
    return device_->get_info(code, out);
}

std::uint32_t FakeReader::attach(ICardCardServerEx* server) {
    {
        std::lock_guard g(lock_);
        server_ = server;
    }
    return server->add_reader(name_.c_str(), this);
}

std::uint32_t FakeReader::detach() {
    ICardCardServerEx* s;
    {
        std::lock_guard g(lock_);
        s = std::exchange(server_, nullptr);
    }
    return s ? s->remove_reader(name_.c_str()) : 0;
}

std::uint32_t FakeReader::insert(std::shared_ptr<cardsim::CardModel> card) {
    (void)device_->insert(std::move(card)); // the inner device has no server
    ICardCardServerEx* s;
    {
        std::lock_guard g(lock_);
        s = server_;
    }
    return s ? s->card_in(name_.c_str()) : 0;
}

std::uint32_t FakeReader::remove_card() {
    (void)device_->remove_card();
    ICardCardServerEx* s;
    {
        std::lock_guard g(lock_);
        s = server_;
    }
    return s ? s->card_out(name_.c_str()) : 0;
}

// --- FakeDriver -------------------------------------------------------------------

std::uint32_t FakeDriver::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardReaderDriver>(this, id, out);
}

std::uint32_t FakeDriver::add(FakeReader* reader) { return reader->attach(server_); }
std::uint32_t FakeDriver::remove(FakeReader* reader) { return reader->detach(); }

std::uint32_t FakeDriver::make(void* context, ICardCardServerEx* server, ICardReaderDriver** out) {
    auto* plan = static_cast<FakeDriverPlan*>(context);
    sComMember<FakeDriver> d;
    d.attach(new FakeDriver);
    d->server_ = server;
    for (auto& r : plan->readers)
        if (std::uint32_t rc = r->attach(server)) return rc;
    plan->driver = d;
    *out = d.detach();
    return 0;
}

void FakeDriverPlan::install() {
    set_pkcs15_profile_maker(&CreatePkcs15Profile);
    const ReaderDriverFactory factory{&FakeDriver::make, this};
    card_manager_set_local_drivers(&factory, 1);
}

// --- Readers and cards --------------------------------------------------------------

sComMember<FakeReader> make_reader(const std::string& name, std::uint32_t type, CardKind kind) {
    sComMember<FakeReader> r;
    r.attach(new FakeReader(name, type, kind));
    return r;
}

std::shared_ptr<cardsim::KeyCardModel> myeid_pkcs15_card() {
    auto model = cardsim::make_myeid_model(cardsim::model_options(1024));
    if (!model) return nullptr;
    static const cardsim::Pkcs15Layout layout = [&] {
        cardsim::Pkcs15Layout l = cardsim::pkcs15_standard_layout(*model->key(1), *model->key(2));
        for (auto& p : l.pins) p.pad = 0x00; // as the MyEID takes its PINs
        return l;
    }();
    for (auto& c : model->files().mf().children)
        if (c->fid == 0x5015) cardsim::pkcs15_write_files(model->files(), *c, layout);
    return model;
}

std::shared_ptr<cardsim::IsoModel> iso_test_card(const std::string& number, const std::string& pin) {
    auto card = std::make_shared<cardsim::IsoModel>();
    card->files().add_ef(card->files().mf(), 0x2F02, cardsim::Bytes(number.begin(), number.end()));
    card->add_pin(1, cardsim::Pin(pin, 3, "87654321", 3));
    card->add_key(1, cardsim::RsaKeySlot::generate(1024), 1);
    return card;
}

} // namespace vesk::fake_cards
