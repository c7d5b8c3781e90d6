#pragma once
// Front end (b) of the card simulator: a fake resource manager behind the
// PC/SC driver's Winscard interface. Readers hold card models; the test
// inserts and removes cards, adds and removes readers, stops and starts the
// service, resets cards behind the driver's back and makes chosen calls
// answer chosen codes. Its clock is its own: sleeps advance it at once, and a
// status wait that sees no change advances it by the whole wait after a very
// short real pause, so seconds of driver time pass in milliseconds.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cardserver/pcsc/winscard.h"
#include "testing/cardsim/cardsim.h"

namespace vesk::cardsim {

class FakeWinscard final : public pcsc::Winscard {
public:
    // --- the test's side
    void add_reader(const std::string& name, std::shared_ptr<CardModel> card = nullptr);
    void remove_reader(const std::string& name);
    void insert(const std::string& reader, std::shared_ptr<CardModel> card);
    void remove_card(const std::string& reader);
    void set_mute(const std::string& reader, bool mute);
    // Resets the card as another process would: open handles see SCARD_W_RESET_CARD once.
    void reset_card(const std::string& reader);
    void stop_service();
    void start_service();
    // The next `count` calls of `call` ("connect", "transmit", "begin", "status",
    // "get_attrib", ...) on `reader` (empty: any) answer `code`.
    void fail(const std::string& call, const std::string& reader, std::uint32_t code, int count = 1);
    // Stops time: status waits return time-outs without advancing the clock.
    void freeze(bool frozen);
    void advance(std::uint64_t ms);
    // Hooks, read without a lock: set them before the calls they serve and
    // leave them set while a driver thread may be inside one.
    // Runs inside sleep_ms (after the clock moved) and before each transmit.
    std::function<void(std::uint32_t ms)> on_sleep;
    std::function<void(const std::string& reader)> on_transmit;
    // Runs at the start of every status wait, outside the fake's lock.
    std::function<void()> on_status_wait;

    // What the driver did, one line per call: "<call> <reader>[ <detail>]",
    // e.g. "connect R shared", "begin R", "end R" ("end R reset" when the
    // transaction ends with a reset of the card), "disconnect R unpower".
    std::vector<std::string> calls() const;
    // The fake time of the first call line equal to `line` after `from`
    // (an index into calls()); -1 when none.
    long long time_of(const std::string& line, std::size_t from = 0) const;
    std::size_t open_contexts() const;

    // --- Winscard
    std::uint32_t establish_context(pcsc::ScContext& context) override;
    std::uint32_t release_context(pcsc::ScContext context) override;
    std::uint32_t list_readers(pcsc::ScContext context, std::string& multi) override;
    std::uint32_t connect(pcsc::ScContext context, const char* reader, std::uint32_t share, std::uint32_t protocols,
                          pcsc::ScHandle& card, std::uint32_t& active_protocol) override;
    std::uint32_t reconnect(pcsc::ScHandle card, std::uint32_t share, std::uint32_t protocols,
                            std::uint32_t initialization, std::uint32_t& active_protocol) override;
    std::uint32_t disconnect(pcsc::ScHandle card, std::uint32_t disposition) override;
    std::uint32_t begin_transaction(pcsc::ScHandle card) override;
    std::uint32_t end_transaction(pcsc::ScHandle card, std::uint32_t disposition) override;
    std::uint32_t status(pcsc::ScHandle card, std::uint32_t& state, std::uint32_t& protocol,
                         std::vector<std::uint8_t>& atr) override;
    std::uint32_t get_attrib(pcsc::ScHandle card, std::uint32_t attribute, std::vector<std::uint8_t>& value) override;
    std::uint32_t transmit(pcsc::ScHandle card, std::uint32_t protocol, const std::uint8_t* send, std::size_t length,
                           std::uint8_t* receive, std::size_t& received) override;
    std::uint32_t get_status_change(pcsc::ScContext context, std::uint32_t timeout_ms, pcsc::ScReaderState* states,
                                    std::size_t count) override;
    std::uint64_t now_ms() override;
    void sleep_ms(std::uint32_t ms) override;

private:
    struct Reader {
        std::shared_ptr<CardModel> card;
        std::uint32_t events = 0; // count of insertions and removals
        std::uint64_t generation = 0;
        bool mute = false;
        bool exclusive = false;
    };
    struct Handle {
        std::string reader;
        std::uint64_t generation;
        std::uint64_t reset_seen;
        bool exclusive;
    };
    std::uint32_t injected(const std::string& call, const std::string& reader); // lock_ held
    std::uint32_t check(pcsc::ScHandle card, const char* call, Handle*& h);     // lock_ held
    std::uint32_t reader_state(const std::string& name) const;                  // lock_ held
    void note(const std::string& line);                                         // lock_ held
    void changed();                                                             // lock_ held

    mutable std::mutex lock_; // guards everything below
    std::condition_variable cv_;
    std::map<std::string, Reader> readers_;
    std::vector<std::string> order_;
    std::map<pcsc::ScContext, bool> contexts_;
    std::map<pcsc::ScHandle, Handle> handles_;
    std::map<std::string, std::uint64_t> resets_; // reader: reset count
    std::map<std::string, std::vector<std::uint32_t>> faults_;
    std::vector<std::pair<std::uint64_t, std::string>> calls_;
    std::uintptr_t next_ = 1;
    std::uint64_t now_ = 1000000;
    std::uint64_t change_ = 0;
    bool running_ = true;
    bool frozen_ = false;
};

} // namespace vesk::cardsim
