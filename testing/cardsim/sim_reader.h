#pragma once
// Front end (a) of the card simulator: an ICardReaderDevice over a card
// model, with insertion, removal and reset driven by the test, and a reader
// driver over such devices. A device either hands out a small test card of
// its own over the model (as the soft reader does), or answers open_card
// with 102 and leaves card detection to the server (as the PC/SC device does).
//
// The test card speaks the commands of the generic model (IsoModel): VERIFY,
// CHANGE REFERENCE DATA, RESET RETRY COUNTER, SELECT and READ BINARY of its
// number file 2F02, MSE SET and PSO COMPUTE DIGITAL SIGNATURE with its key.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "testing/cardsim/cardsim.h"

namespace vesk::cardsim {

// What the test card is made of.
struct TestCardSetup {
    std::string number = "SIM-0001"; // also the contents of EF 2F02
    Bytes certificate;               // DER of the "auth" certificate, or none
    std::uint8_t key_ref = 1;        // the model's key slot of "auth"
    std::uint8_t pin_ref = kPinAuth;
    bool own_card = true;            // false: open_card answers 102
};

// Makes the calls of the test card and its key fail, one call each, as many
// as asked, with 5500.
struct FaultPlan {
    std::atomic<int> card_failures{0};
    std::atomic<int> key_failures{0};
};

class SimReaderDevice final : public ICardReaderDevice, public sComBase {
public:
    SimReaderDevice(std::string name, std::uint32_t type, std::string driver = "sim", TestCardSetup setup = {});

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

    // The test's side. With a server attached, insertion and removal are
    // reported to it as card_in and card_out, attach and detach as
    // add_reader and remove_reader.
    std::uint32_t attach(ICardCardServerEx* server);
    std::uint32_t detach();
    std::uint32_t insert(std::shared_ptr<CardModel> card);
    std::uint32_t remove_card();
    void reset_card();
    std::shared_ptr<CardModel> card() const;
    const std::string& reader_name() const noexcept { return name_; }
    const TestCardSetup& setup() const noexcept { return setup_; }
    FaultPlan& faults() noexcept { return faults_; }
    int power_depth() const noexcept { return power_.load(); }
    int stops() const noexcept { return stops_.load(); }

    // One command through the device: the model's response, or empty.
    Bytes exchange(const Bytes& apdu);

private:
    ~SimReaderDevice() override = default;

    const std::string name_;
    const std::uint32_t type_;
    const std::string driver_;
    const TestCardSetup setup_;
    mutable std::mutex lock_;
    std::shared_ptr<CardModel> card_;
    ICardCardServerEx* server_ = nullptr; // not counted: the server holds the device
    std::atomic<int> power_{0};
    std::atomic<int> stops_{0};
    FaultPlan faults_;
};

// A reader driver over simulator devices: reports those it was given from its
// creation, and on refresh adds and removes what the test queued since.
class SimReaderDriver final : public ICardReaderDriver, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t refresh() override;

    void queue_add(SimReaderDevice* device);
    void queue_remove(const std::string& name);
    int refreshes() const noexcept { return refreshes_.load(); }

    // A factory for local_card_server_start; context is the SimDriverPlan.
    static std::uint32_t make(void* context, ICardCardServerEx* server, ICardReaderDriver** out);

private:
    ~SimReaderDriver() override = default;
    ICardCardServerEx* server_ = nullptr; // not counted: the server holds the driver
    std::mutex lock_;
    std::vector<sComMember<SimReaderDevice>> adds_;
    std::vector<std::string> removes_;
    std::atomic<int> refreshes_{0};
    friend struct SimDriverPlan;
};

// The readers a SimReaderDriver starts with, and the driver once made.
struct SimDriverPlan {
    std::vector<sComMember<SimReaderDevice>> readers;
    sComMember<SimReaderDriver> driver;
};

} // namespace vesk::cardsim
