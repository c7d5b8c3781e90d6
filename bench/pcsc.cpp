// The PC/SC driver beside pcsc-lite, on a private pcscd whose vpcd reader
// holds the simulator's iso card: 1000 no-op APDUs (80 EE 00 00, the echo
// without data) through PcscDevice::command inside one power_up, beside the
// same APDUs by SCardTransmit on one connection inside one transaction; and
// over 100 insertions, the time from connecting the card to the driver's
// card_in, beside the time until an SCardGetStatusChange waiter sees it.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_card_server.h"
#include "bench/bench_util.h"
#include "cardserver/pcsc/pcsc.h"
#include "testing/cardsim/vicc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the devices the driver reports and the time of each card event.
class TimingServer final : public vesk::bench::NullCardServer {
public:
    // Keeps the device of reader 0 alone. main reads the pointer after it has seen a card_in for
    // that reader.
    std::uint32_t add_reader(const char* name, vesk::ICardReaderDevice* device) override {
        std::lock_guard<std::mutex> g(lock);
        if (name == vesk::cardsim::PrivatePcscd::reader_name(0)) this->device = device;
        return 0;
    }
    std::uint32_t card_in(const char* name) override { return event(name, true); }
    std::uint32_t card_out(const char* name) override { return event(name, false); }

    // Guards device, present and changed; cv is notified when a card event changes the last two.
    std::mutex lock;
    std::condition_variable cv;
    sComMember<vesk::ICardReaderDevice> device;
    bool present = false;
    Clock::time_point changed;

private:
    // Being private, this rules out an instance on the stack or a plain delete from outside, so
    // main creates the server with new and attaches it to an sComMember.
    ~TimingServer() override = default;
    std::uint32_t event(const char* name, bool in) {
        // Taken before the lock, so that waiting for the mutex does not add to the measured time.
        const auto now = Clock::now();
        std::lock_guard<std::mutex> g(lock);
        if (name != vesk::cardsim::PrivatePcscd::reader_name(0)) return 0;
        present = in;
        changed = now;
        cv.notify_all();
        return 0;
    }
};

// pcsc-lite's own view of the same reader: a thread in SCardGetStatusChange.
class StatusWaiter {
public:
    // The context must exist before the thread starts, because run() passes it to
    // SCardGetStatusChange at once.
    StatusWaiter() {
        SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
        thread_ = std::thread([this] { run(); });
    }
    // The flag is set before the cancel, so that the thread finds it when its blocked call
    // returns. The context is released after the join, since the thread uses it until then.
    ~StatusWaiter() {
        stop_ = true;
        SCardCancel(context_);
        thread_.join();
        SCardReleaseContext(context_);
    }
    // Waits until the reader's presence is `present`; the time it was seen.
    Clock::time_point wait(bool present) {
        std::unique_lock<std::mutex> g(lock_);
        // Returns at once if the presence already matches, with the time of the last recorded
        // status change. A caller that wants a new insertion must therefore first wait for the
        // removal.
        cv_.wait(g, [&] { return present_ == present; });
        return changed_;
    }

private:
    void run() {
        const std::string reader = vesk::cardsim::PrivatePcscd::reader_name(0);
        SCARD_READERSTATE s{};
        s.szReader = reader.c_str();
        // Makes the first SCardGetStatusChange return immediately with the current state, which
        // gives present_ a real value before any card moves.
        s.dwCurrentState = SCARD_STATE_UNAWARE;
        while (!stop_) {
            // A cancelled call ends up here too; continue goes back to the loop condition, where
            // stop_ ends the thread.
            if (SCardGetStatusChange(context_, INFINITE, &s, 1) != SCARD_S_SUCCESS) continue;
            const auto now = Clock::now();
            // Handing back the state just seen, without the changed bit, makes the next call block
            // until the reader differs from it. With the old state left in place the call would
            // return again and again.
            s.dwCurrentState = s.dwEventState & ~SCARD_STATE_CHANGED;
            std::lock_guard<std::mutex> g(lock_);
            present_ = (s.dwEventState & SCARD_STATE_PRESENT) != 0;
            changed_ = now;
            cv_.notify_all();
        }
    }
    SCARDCONTEXT context_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable cv_;
    bool present_ = false;
    Clock::time_point changed_;
    std::thread thread_;
};

// A card that is inserted for as long as the object lives: the constructor starts the thread that
// serves it on the port, and the destructor sets the flag and joins. The scopes in main thus
// decide when the card comes and goes.
struct Vicc {
    explicit Vicc(int port) : card(vesk::cardsim::make_model("iso")) {
        thread = std::thread([this, port] { (void)vesk::cardsim::serve_vicc(*card, port, 20000, &stop); });
    }
    ~Vicc() {
        stop = true;
        thread.join();
    }
    std::shared_ptr<vesk::cardsim::CardModel> card;
    volatile bool stop = false;
    std::thread thread;
};

// Sorts its own copy and takes the element at p times the size, rounded down and capped at the
// last index. With 100 samples, 0.5 gives index 50 and 0.99 gives index 99, the largest. It needs
// at least one sample.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

} // namespace

int main() {
    char tmpl[] = "/tmp/bench-pcsc-XXXXXX";
    // mkdtemp writes the final name over the X characters, so tmpl must be a writable array and
    // holds the directory's path from here on.
    if (!mkdtemp(tmpl)) return 1;
    ::setenv("VESK_ROOT", tmpl, 1);
    int status = 0;
    {
        // Declared first in this scope and so destroyed last, after the waiter, the driver and the
        // server that depend on it.
        vesk::cardsim::PrivatePcscd pcscd(std::filesystem::path(tmpl) / "pcscd");
        if (std::string why = pcscd.start(); !why.empty()) {
            std::fprintf(stderr, "bench_pcsc: %s\n", why.c_str());
            return 1;
        }
        sComMember<TimingServer> server;
        server.attach(new TimingServer);
        sComMember<vesk::ICardReaderDriver> driver;
        (void)vesk::pcsc::PcscDriverCreate(server.get(), driver.put());
        // Started before the first card is inserted, so that it is already watching the reader
        // when the timed cycles begin.
        StatusWaiter waiter;

        {
            Vicc vicc(pcscd.port());
            {
                std::unique_lock<std::mutex> g(server->lock);
                // The card is served from another thread, so the device is used only after the
                // driver has reported card_in.
                server->cv.wait(g, [&] { return server->present; });
            }
            const std::uint8_t noop[] = {0x80, 0xEE, 0x00, 0x00};
            vesk::Buffer apdu, response;
            (void)apdu.assign(noop, sizeof noop);
            auto device = server->device;
            if (device->power_up()) return 1;
            // One timed call is 1000 commands, with power_up and power_down outside the
            // measurement. A failed command does not stop the loop but makes the program exit with
            // 1.
            const double ours = vesk::bench::seconds_per_call(
                [&] {
                    for (int i = 0; i < 1000; ++i)
                        if (device->command(0, apdu, response)) status = 1;
                },
                1, 5);
            (void)device->power_down();

            SCARDCONTEXT c = 0;
            SCARDHANDLE h = 0;
            DWORD proto = 0;
            SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c);
            if (SCardConnect(c, vesk::cardsim::PrivatePcscd::reader_name(0).c_str(), SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto) != SCARD_S_SUCCESS)
                return 1;
            // Held across the whole measurement, so that no APDU pays for taking and releasing the
            // card, as ours runs inside one power_up.
            SCardBeginTransaction(h);
            // proto is the protocol SCardConnect settled on, so this must come after the connect.
            const SCARD_IO_REQUEST pci{proto, sizeof(SCARD_IO_REQUEST)};
            const double theirs = vesk::bench::seconds_per_call(
                [&] {
                    for (int i = 0; i < 1000; ++i) {
                        BYTE r[2];
                        // In and out: the buffer's size going in, the reply's length coming back,
                        // so it is set again for each APDU. Two bytes are enough for a status word
                        // without data.
                        DWORD n = sizeof r;
                        if (SCardTransmit(h, &pci, noop, sizeof noop, nullptr, r, &n) != SCARD_S_SUCCESS) status = 1;
                    }
                },
                1, 5);
            SCardEndTransaction(h, SCARD_LEAVE_CARD);
            SCardDisconnect(h, SCARD_LEAVE_CARD);
            SCardReleaseContext(c);
            // The time covers 1000 APDUs, so the figure in milliseconds is also the microseconds
            // per APDU: 50 ms means 50 us each.
            vesk::bench::report("pcsc 1000 no-op APDUs", ours * 1e3, "ms", "SCardTransmit", theirs * 1e3, true);
        }
        {
            // Leaving the scope above took the card out. Both observers must have seen that before
            // the cycles start, or the first wait for a card would be met by the old state and
            // return an old time.
            std::unique_lock<std::mutex> g(server->lock);
            server->cv.wait(g, [&] { return !server->present; });
        }
        (void)waiter.wait(false);

        std::vector<double> ours, theirs;
        for (int cycle = 0; cycle < 100; ++cycle) {
            // Read before the card is built, so both figures include making the model, starting
            // its thread and connecting, and differ in how soon each side notices.
            const auto t0 = Clock::now();
            Clock::time_point in;
            {
                Vicc vicc(pcscd.port());
                {
                    std::unique_lock<std::mutex> g(server->lock);
                    server->cv.wait(g, [&] { return server->present; });
                    in = server->changed;
                }
                // Waited for while the card is still in scope, so it stays inserted until both
                // sides have seen it.
                const auto seen = waiter.wait(true);
                ours.push_back(std::chrono::duration<double, std::milli>(in - t0).count());
                theirs.push_back(std::chrono::duration<double, std::milli>(seen - t0).count());
            }
            std::unique_lock<std::mutex> g(server->lock);
            server->cv.wait(g, [&] { return !server->present; });
            // Gives the server's lock back before waiting for the other observer, so that driver
            // callbacks are not held up meanwhile.
            g.unlock();
            (void)waiter.wait(false);
        }
        vesk::bench::report("pcsc insertion to card_in p50", percentile(ours, 0.5), "ms", "SCardGetStatusChange",
                            percentile(theirs, 0.5), true);
        vesk::bench::report("pcsc insertion to card_in p99", percentile(ours, 0.99), "ms", "SCardGetStatusChange",
                            percentile(theirs, 0.99), true);
        // Lets go of the driver while the server it reports to and the private pcscd still exist.
        driver.reset();
    }
    // The scope above has closed, so the daemon's object is gone before its directory is removed.
    // The error code overload reports a failed removal without throwing.
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return status;
}
