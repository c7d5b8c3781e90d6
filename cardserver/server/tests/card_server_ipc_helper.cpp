// The processes of the card server's across-process tests:
//   card_server_ipc_helper host <ior file>
//       runs the card server over the PC/SC driver of the private pcscd that
//       PCSCLITE_CSOCK_NAME names and publishes it; its reference text goes
//       to <ior file>. A card in a PC/SC reader opens as the simulator's test
//       card (PIN, key "auth"), whose APDUs go through that reader's PC/SC
//       device to the card, until then behind pcscd and vpcd.
//   card_server_ipc_helper sinks <ior file> <folder> <sink>...
//       connects the sinks to that server in the order given. A <sink> is a
//       name, or name:method for one that blocks 60 s in that method; a
//       name given again connects the same sink again. Each call a sink gets
//       is one line of <folder>/<name>.log ("<method> <reader>[ <code>]"),
//       and <folder>/connected appears once every connect has returned.
// Both run until they are killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardserver/pcsc/pcsc.h"
#include "cardserver/server/card_detect.h"
#include "cardserver/server/card_server.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "testing/cardsim/event_sink.h"
#include "testing/cardsim/sim_reader.h"
#include "testing/child_process.h"

using namespace vesk;

namespace {

// Writes a file whole under a temporary name, then renames it, so that a
// reader never sees half of it.
void publish(const std::string& file, const std::string& text) {
    {
        std::ofstream o(file + ".tmp");
        o << text << "\n";
    }
    std::rename((file + ".tmp").c_str(), file.c_str());
}

// --- host ---------------------------------------------------------------------

// The card as the PC/SC device reaches it: each APDU through the device,
// inside a power_up.
class PcscCard final : public cardsim::CardModel {
public:
    explicit PcscCard(ICardReaderDevice* device, cardsim::Bytes atr) : device_(device), atr_(std::move(atr)) {}
    cardsim::Bytes atr() const override { return atr_; }
    cardsim::Bytes transmit(const cardsim::Bytes& apdu) override {
        PoweredReader powered(device_.get());
        Buffer in, out;
        if (powered.result() || in.assign(apdu.data(), apdu.size()) || device_->command(2, in, out)) return {};
        return cardsim::Bytes(out.begin(), out.end());
    }

protected:
    cardsim::Bytes process(const cardsim::Apdu&) override { return {}; }
    void clear_security_state() override {}

private:
    sComMember<ICardReaderDevice> device_;
    const cardsim::Bytes atr_;
};

// Stands between the PC/SC driver and the card server: each PC/SC reader is
// reported as a simulator reader whose card is the PC/SC device's, and card
// events move the card in and out of it first.
class CardOverPcsc final : public ICardCardServerEx, public sComBase {
public:
    explicit CardOverPcsc(ICardCardServerEx* server) : server_(server) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardServerEx, ICardCardServer>(this, id, out);
    }
    std::uint32_t connect_manager(ICardCallback* s) override { return server_->connect_manager(s); }
    std::uint32_t disconnect_manager(ICardCallback* s) override { return server_->disconnect_manager(s); }
    std::uint32_t get_reader_count(std::uint16_t& n) override { return server_->get_reader_count(n); }
    std::uint32_t list_readers(IBase** i, std::uint32_t& t, char** n) override { return server_->list_readers(i, t, n); }
    std::uint32_t open_reader(const char* n, std::uint32_t q, ICardReader** o) override {
        return server_->open_reader(n, q, o);
    }
    std::uint32_t open_reader_excl(const char* n, ICardReader** o) override { return server_->open_reader_excl(n, o); }
    std::uint32_t open_reader_with_card(const char* n, std::uint32_t q, ICardReader** o) override {
        return server_->open_reader_with_card(n, q, o);
    }
    std::uint32_t refresh_readers(std::uint32_t f) override { return server_->refresh_readers(f); }
    std::uint32_t stop_readers() override { return server_->stop_readers(); }
    std::uint32_t start_readers() override { return server_->start_readers(); }

    std::uint32_t add_reader(const char* name, ICardReaderDevice* device) override {
        cardsim::TestCardSetup setup;
        setup.number = "PCSC-0001";
        sComMember<cardsim::SimReaderDevice> sim;
        sim.attach(new cardsim::SimReaderDevice(name, kReaderPcsc, "pcsc", setup));
        {
            std::lock_guard g(lock_);
            readers_[name] = {sim, sComMember<ICardReaderDevice>(device)};
        }
        if (std::uint32_t rc = insert_if_present(name)) return rc;
        return server_->add_reader(name, sim.get());
    }
    std::uint32_t remove_reader(const char* name) override {
        {
            std::lock_guard g(lock_);
            readers_.erase(name);
        }
        return server_->remove_reader(name);
    }
    std::uint32_t reader_event(const char* name, std::uint32_t code) override {
        return server_->reader_event(name, code);
    }
    std::uint32_t card_in(const char* name) override {
        if (std::uint32_t rc = insert_if_present(name)) return rc;
        return server_->card_in(name);
    }
    std::uint32_t card_out(const char* name) override {
        if (auto sim = reader(name).sim) (void)sim->remove_card();
        return server_->card_out(name);
    }

private:
    ~CardOverPcsc() override = default;
    struct Reader {
        sComMember<cardsim::SimReaderDevice> sim;
        sComMember<ICardReaderDevice> pcsc;
    };
    Reader reader(const std::string& name) {
        std::lock_guard g(lock_);
        auto it = readers_.find(name);
        return it == readers_.end() ? Reader{} : it->second;
    }
    std::uint32_t insert_if_present(const std::string& name) {
        Reader r = reader(name);
        if (!r.sim) return 0;
        std::uint32_t present = 0;
        Buffer atr;
        if (r.pcsc->card_present(present) || !present || r.pcsc->get_atr(atr)) return 0;
        return r.sim->insert(std::make_shared<PcscCard>(r.pcsc.get(), cardsim::Bytes(atr.begin(), atr.end())));
    }

    ICardCardServerEx* server_; // not counted: the server holds its driver, which holds this
    std::mutex lock_;           // guards readers_
    std::map<std::string, Reader> readers_;
};

// The PC/SC driver of the card server, reporting through CardOverPcsc.
std::uint32_t make_driver(void*, ICardCardServerEx* server, ICardReaderDriver** out) {
    sComMember<CardOverPcsc> between;
    between.attach(new CardOverPcsc(server));
    return pcsc::PcscDriverCreate(between.get(), out);
}

int host(const std::string& ior_file) {
    if (VeskInitialize(kVeskInitNoNesting)) return 3;
    bind_card_proxy_types();
    const ReaderDriverFactory factory{&make_driver, nullptr};
    ICardCardServerEx* server = nullptr;
    if (create_card_server(std::span(&factory, 1), &server)) return 4;
    char* text = nullptr;
    if (sComObjectToString(server, &ICardCardServer::iid, &text)) return 5;
    publish(ior_file, text);
    VeskStringFree(text);
    for (;;) pause();
}

// --- sinks --------------------------------------------------------------------

// A sink that writes each call as a line of its file, and blocks 60 s in
// one method when asked.
sComMember<cardsim::EventSink> logging_sink(const std::string& file, const std::string& block_in) {
    auto out = std::make_shared<std::ofstream>(file);
    auto lock = std::make_shared<std::mutex>(); // guards out
    sComMember<cardsim::EventSink> sink;
    sink.attach(new cardsim::EventSink([out, lock, block_in](const std::string& method, const std::string& what) {
        {
            std::lock_guard g(*lock);
            *out << method << " " << what << std::endl;
        }
        if (method == block_in) std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0u;
    }));
    return sink;
}

int sinks(const std::string& ior_file, const std::string& folder, const std::vector<std::string>& specs) {
    if (VeskInitialize(0)) return 3;
    bind_card_proxy_types();
    const std::string ior = vesk::testing::wait_for_line(ior_file);
    sComMember<ICardCardServer> server;
    if (ior.empty() || sComConnect(ior.c_str(), &ICardCardServer::iid, server.put_void())) return 6;
    std::map<std::string, sComMember<cardsim::EventSink>> made;
    for (const std::string& spec : specs) {
        const auto colon = spec.find(':');
        const std::string name = spec.substr(0, colon);
        auto& sink = made[name];
        if (!sink) sink = logging_sink(folder + "/" + name + ".log", colon == std::string::npos ? "" : spec.substr(colon + 1));
        if (server->connect_manager(sink.get())) return 7;
    }
    publish(folder + "/connected", "connected");
    for (;;) pause();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string mode = argv[1];
    if (mode == "host") return host(argv[2]);
    if (mode == "sinks" && argc >= 5) return sinks(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
    return 64;
}
