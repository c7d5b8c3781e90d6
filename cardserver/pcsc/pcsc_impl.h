#pragma once
// Private to the PC/SC driver: the device, the driver's shared core and the
// lock they use.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cardserver/pcsc/pcsc.h"
#include "core/runtime/base/object_model.h"

namespace vesk::pcsc {

// A mutex its owner may take again, that can also be let go completely for a
// sleep and taken back to the same depth.
class ReentrantLock {
public:
    void lock();
    bool try_lock();
    void unlock();
    // Lets go of every level the calling thread holds; returns how many.
    int release_all();
    void retake(int depth);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_; // guarded by m_
    int depth_ = 0;         // guarded by m_
};

class DriverCore;

// Device flag bits.
inline constexpr std::uint32_t kCardPresent = 0x01;
inline constexpr std::uint32_t kCardInReported = 0x02;
inline constexpr std::uint32_t kCardOutReported = 0x04;
inline constexpr std::uint32_t kPowered = 0x08;
inline constexpr std::uint32_t kInTransaction = 0x10;
inline constexpr std::uint32_t kMonitored = 0x80;

// Timer keys.
inline constexpr int kTimerPowerDown = 1;
inline constexpr int kTimerLostContext = 100;

class PcscDevice final : public ICardReaderDevice, public sComBase {
public:
    PcscDevice(std::weak_ptr<DriverCore> driver, std::shared_ptr<Winscard> sc, std::string name, bool exclusive);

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

    // For the driver's monitor thread.
    const std::string& reader_name() const noexcept { return name_; }
    // Takes the device lock, tracing whether it had to wait.
    std::unique_lock<ReentrantLock> hold();
    std::uint32_t flags() const noexcept { return flags_; } // device lock held
    void set_flags(std::uint32_t set, std::uint32_t clear) noexcept { flags_ = (flags_ | set) & ~clear; }
    void close_card();              // device lock held
    [[nodiscard]] std::uint32_t save_atr(); // device lock held; a PC/SC code
    void on_timer(int key);

private:
    ~PcscDevice() override = default;
    [[nodiscard]] std::uint32_t connect_card(); // OpenCard, device lock held
    [[nodiscard]] std::uint32_t begin_transaction();
    [[nodiscard]] std::uint32_t restart_transaction();
    void real_power_down();
    void set_timer(int key, std::uint32_t ms);
    void cancel_timer(int key);

    const std::weak_ptr<DriverCore> driver_;
    const std::shared_ptr<Winscard> sc_;
    const std::string name_;
    const bool exclusive_;
    ReentrantLock lock_; // guards everything below
    ScContext context_ = 0;
    ScHandle card_ = 0;
    std::uint32_t power_ = 0;
    std::uint32_t protocol_ = 0;
    std::vector<std::uint8_t> atr_;
    std::uint32_t flags_ = kCardOutReported | kMonitored;
};

} // namespace vesk::pcsc

namespace vesk::pcsc {

// The driver's state, shared by the driver object and its monitor thread so
// that it outlives a thread that did not end in time.
class DriverCore {
public:
    DriverCore(ICardCardServerEx* server, std::shared_ptr<Winscard> sc);
    ~DriverCore(); // stops the devices left and releases the server

    void set_timer(PcscDevice* device, int key, std::uint32_t ms);
    bool cancel_timer(PcscDevice* device, int key);

    // The monitor thread's body.
    void monitor();
    void wait_startup(std::uint32_t ms);
    void request_stop();
    bool updating();

    std::weak_ptr<DriverCore> self;

private:
    struct Timer {
        sComMember<PcscDevice> device;
        int key;
        std::uint64_t due;
    };
    [[nodiscard]] std::uint32_t update_reader_list();
    void status_loop();
    std::uint32_t wait_ms();
    void run_due_timers();
    [[nodiscard]] std::uint32_t change_reader_list(std::uint32_t rc, const std::string& multi,
                                                   std::vector<sComMember<PcscDevice>>& gone,
                                                   std::vector<sComMember<PcscDevice>>& added);
    sComMember<PcscDevice> take_device(std::size_t index);
    void retire(const std::vector<sComMember<PcscDevice>>& gone);
    void startup_done();
    bool ignored(const std::string& name);
    void forward_add(const std::string& name, PcscDevice* device);
    void forward_remove(const std::string& name);
    void forward_card(bool in, const std::string& name);
    void release_monitor_context(const char* failure_format);

    const std::shared_ptr<Winscard> sc_;
    sComMember<ICardCardServerEx> server_;
    const bool exclusive_;
    // Guards devices_, timers_, updating_, startup_. Taken after a device's
    // lock, never before one.
    std::recursive_mutex lock_;
    std::condition_variable_any startup_cv_;
    std::vector<sComMember<PcscDevice>> devices_;
    std::vector<Timer> timers_;
    bool updating_ = false;
    bool startup_ = true; // until the first look at the readers is over
    std::atomic<bool> stop_{false};
    ScContext context_ = 0; // the monitor thread's own
};

} // namespace vesk::pcsc
