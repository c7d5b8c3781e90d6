#pragma once
// The TDI helper's side of the driver. Linux has no TDI filter driver: a
// stand-in driver (testing/tdi_relay, or a replacement) listens on a
// SOCK_SEQPACKET socket in the runtime folder named after the device, and
// ITdiDevice takes the place of the device handle.
//
// Wire of SocketTdiDevice (all u32 little-endian), two connections:
//   events:  hello {1}; then the driver sends one 256-byte event record per
//            message.
//   control: hello {2}; then per call the request {function, output size,
//            input length, input bytes} and the answer {status, length,
//            bytes} (status 0 success; at most output size bytes).
// The driver must run as root, or as the helper's own user when VESK_ROOT
// relocates the state.
//
// The device layer keeps a table of opened devices and of event callbacks;
// one I/O thread polls the devices' event descriptors and calls every
// callback registered for a device with each record, outside the table lock.
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/runtime/base/export.h"
#include "core/runtime/os/fd.h"

namespace vesk::tdi {

// The control code of control function n.
constexpr std::uint32_t tdi_control_code(std::uint32_t n) { return (n | 0xE0108000u) << 2; }
inline constexpr std::uint32_t kFnEventRequest = 0xFFF;
inline constexpr std::uint32_t kFnReceive = 1;
inline constexpr std::uint32_t kFnSend = 2;
inline constexpr std::uint32_t kFnDisconnect = 11;
inline constexpr std::uint32_t kFnResolveReply = 20;

// The status of a failed call as the thread's last error: an NT status
// with bit 0x20000000 keeps its low 29 bits.
constexpr std::uint32_t tdi_status_error(std::uint32_t status) {
    return (status & 0x20000000u) ? (status & 0x1FFFFFFFu) : status;
}

class ITdiDevice {
public:
    virtual ~ITdiDevice() = default;
    // Readable while an event record waits (or the device has gone).
    virtual int event_fd() const = 0;
    // The next record; false when none can be had any more (the driver
    // went away), with nothing in `out`.
    virtual bool read_event(std::vector<std::uint8_t>& out) = 0;
    // One control call: the status (0 success) and up to out_size bytes.
    virtual std::uint32_t control(std::uint32_t function, std::span<const std::uint8_t> input,
                                  std::size_t out_size, std::vector<std::uint8_t>& output) = 0;
    // Every callback has seen the record read last.
    virtual void dispatched() {}
};

// The socket of the stand-in driver for a device name ("QOTDI0\Service").
std::string tdi_device_endpoint(const std::string& name);

class SocketTdiDevice final : public ITdiDevice {
public:
    // Null with the thread's last error (errno) when the driver cannot be
    // reached or is not trusted.
    static std::unique_ptr<SocketTdiDevice> open(const std::string& name);

    int event_fd() const override { return events_.get(); }
    bool read_event(std::vector<std::uint8_t>& out) override;
    std::uint32_t control(std::uint32_t function, std::span<const std::uint8_t> input, std::size_t out_size,
                          std::vector<std::uint8_t>& output) override;

private:
    SocketTdiDevice(vyx::Fd events, vyx::Fd control) : events_(std::move(events)), control_(std::move(control)) {}

    vyx::Fd events_;
    std::mutex control_lock_; // one call at a time on the control connection
    vyx::Fd control_;
};

// In-process device for tests: queued records, recorded calls, scripted
// statuses and answers.
class FakeTdiDevice final : public ITdiDevice {
public:
    struct Call {
        std::uint32_t function;
        std::vector<std::uint8_t> input;
        std::size_t out_size;
    };

    FakeTdiDevice();
    int event_fd() const override { return ready_.get(); }
    bool read_event(std::vector<std::uint8_t>& out) override;
    std::uint32_t control(std::uint32_t function, std::span<const std::uint8_t> input, std::size_t out_size,
                          std::vector<std::uint8_t>& output) override;
    void dispatched() override;

    // The test's side.
    void push_event(std::vector<std::uint8_t> record);
    // The next call of the function answers so (status 0: the bytes).
    void answer(std::uint32_t function, std::uint32_t status, std::vector<std::uint8_t> bytes = {});
    std::vector<Call> calls() const;
    // Waits until `count` calls were made; false after the time-out.
    bool wait_for_calls(std::size_t count, int timeout_ms = 30000) const;
    // Waits until every queued record was read and its callbacks returned.
    bool wait_drained(int timeout_ms = 30000) const;

private:
    struct Answer {
        std::uint32_t function;
        std::uint32_t status;
        std::vector<std::uint8_t> bytes;
    };
    mutable std::mutex lock_; // guards everything below
    mutable std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> events_;
    std::size_t in_flight_ = 0; // records read whose dispatch has not ended
    std::deque<Answer> answers_;
    std::vector<Call> calls_;
    vyx::Fd ready_; // an eventfd, counting queued records
};

using TdiEventCallbackFn = void (*)(void* data, const std::uint8_t* record, std::size_t length);

// Opens the device of a name: the stand-in driver's socket, or what the
// opener set for tests makes. Null with the thread's last error.
VESK_EXPORT ITdiDevice* TdiDeviceOpen(const char* name);
// Tests: devices from a function instead of the socket (null restores).
VESK_EXPORT void tdi_set_device_opener(std::function<std::unique_ptr<ITdiDevice>(const char* name)> opener);
// 0, or 100 when a table is full or the I/O thread cannot start.
[[nodiscard]] std::uint32_t TdiDeviceRegisterCallback(ITdiDevice* device, TdiEventCallbackFn fn, void* data);
// 0, or 100 when no entry matched.
[[nodiscard]] std::uint32_t TdiDeviceUnregisterCallback(ITdiDevice* device, TdiEventCallbackFn fn, void* data);
// 0 with the bytes (at most out_size), or -1 with the thread's last error.
[[nodiscard]] int TdiDeviceCall(ITdiDevice* device, std::uint32_t function, const void* input, std::size_t in_len,
                                void* output, std::size_t out_size, std::size_t* returned);
// Stops watching the device and closes it; 0.
VESK_EXPORT std::uint32_t TdiDeviceClose(ITdiDevice* device);

} // namespace vesk::tdi
