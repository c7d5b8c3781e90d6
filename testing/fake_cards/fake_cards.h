#pragma once
// Fake card readers for the tests of the PKCS#11 module, the logon and the
// TDI helper (test code only). They reach this process's in-process card
// server through card_manager_set_local_drivers, so that the real card
// manager and its proxies run between a test and the card.
//
// A FakeReader holds a simulator reader device (testing/cardsim) and adds
// what the simulator lacks: a PIN pad (get_info code 2 answers a non-zero
// byte, verify_pin_pinpad is polled), scripted failures of get_card_name,
// get_card_number, pin_remain and pin_files, and insertion, removal,
// arrival and departure driven by the test. Its card is either the
// simulator's own test card (TestCardSetup) or a detected card: the reader
// opens its card as the card server does (detect_card over the card device
// and profile tables), so that the real family driver and the PKCS#15
// profile run in process.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/card/local/local_card_server.h"
#include "testing/cardsim/key_card_model.h"
#include "testing/cardsim/sim_reader.h"

namespace vesk::fake_cards {

// The model's PINs of the standard PKCS#15 card (ModelOptions' defaults).
inline constexpr const char* kMyEidPin1 = "1234";
inline constexpr const char* kMyEidPin2 = "123456";

// What the reader and its card do besides the simulator's behaviour. Each
// counter makes that many calls fail with 5500, one call each.
struct CardScript {
    std::atomic<int> card_name_failures{0};
    std::atomic<int> card_number_failures{0};
    std::atomic<int> pin_remain_failures{0};
    std::atomic<int> pin_files_failures{0};
    // A PIN pad: verify_pin_pinpad answers 1 this many times, then the
    // result of verify_pin with pinpad_pin (the PIN "typed" on the pad).
    std::atomic<bool> pinpad{false};
    std::atomic<int> pinpad_waits{0};
    std::string pinpad_pin;
};

enum class CardKind {
    test_card, // the simulator reader's own card
    detected,  // opened by detection, as the card server does
};

class FakeReader final : public ICardReaderDevice, public sComBase {
public:
    FakeReader(std::string name, std::uint32_t type, CardKind kind, cardsim::TestCardSetup setup = {});

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t reader_type(std::uint32_t& type) override;
    std::uint32_t name(char** name) override;
    std::uint32_t driver_name(char** name) override;
    std::uint32_t card_present(std::uint32_t& present) override;
    std::uint32_t get_atr(Buffer& atr) override;
    std::uint32_t get_historical_bytes(Buffer& bytes) override;
    std::uint32_t power_up() override;
    std::uint32_t power_down() override;
    std::uint32_t command(std::uint32_t kind, const Buffer& apdu, Buffer& response) override;
    std::uint32_t stop() override;
    std::uint32_t start() override;
    std::uint32_t open_card(ICardCard** out) override;
    std::uint32_t get_info(std::uint32_t code, Buffer& out) override;

    // The test's side; with the reader attached, each is reported to the
    // server as the event it is, on the calling thread.
    std::uint32_t insert(std::shared_ptr<cardsim::CardModel> card);
    std::uint32_t remove_card();
    std::shared_ptr<cardsim::CardModel> card() const { return device_->card(); }
    CardScript& script() noexcept { return script_; }
    const std::string& reader_name() const noexcept { return name_; }

private:
    friend class FakeDriver;
    ~FakeReader() override = default;
    std::uint32_t attach(ICardCardServerEx* server);
    std::uint32_t detach();

    const std::string name_;
    const CardKind kind_;
    sComMember<cardsim::SimReaderDevice> device_;
    CardScript script_;
    mutable std::mutex lock_;
    ICardCardServerEx* server_ = nullptr; // not counted: the server holds the reader
};

// A reader driver over fake readers: reports those of its plan at its
// creation; the test adds and removes readers at once through it.
class FakeDriver final : public ICardReaderDriver, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t refresh() override { return 0; }

    // The reader arrives (reader_in), or goes (reader_out).
    std::uint32_t add(FakeReader* reader);
    std::uint32_t remove(FakeReader* reader);

    // A factory for card_manager_set_local_drivers; context is the FakeDriverPlan.
    static std::uint32_t make(void* context, ICardCardServerEx* server, ICardReaderDriver** out);

private:
    ~FakeDriver() override = default;
    ICardCardServerEx* server_ = nullptr; // not counted: the server holds the driver
};

// The readers the driver starts with, and the driver once the process's
// in-process card server has made it.
struct FakeDriverPlan {
    std::vector<sComMember<FakeReader>> readers;
    sComMember<FakeDriver> driver;

    // Hands the plan to the card manager: call before the process's first
    // reader function.
    void install();
};

// A new fake reader (one reference).
sComMember<FakeReader> make_reader(const std::string& name, std::uint32_t type = kReaderPcsc,
                                   CardKind kind = CardKind::test_card);

// The simulator's MyEID card carrying the standard PKCS#15 card ("auth" and
// "sign" keys and certificates, two CA certificates, PINs 1 and 2), its
// PINs padded as the MyEID takes them. The layout is made once per program.
std::shared_ptr<cardsim::KeyCardModel> myeid_pkcs15_card();

// An iso test card for the reader's own card: EF 2F02 holds the number,
// PIN 1 (by default "1234") with three tries, key 1 under PIN 1.
std::shared_ptr<cardsim::IsoModel> iso_test_card(const std::string& number = "SIM-0001",
                                                 const std::string& pin = "1234");

} // namespace vesk::fake_cards
