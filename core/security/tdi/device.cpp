// The device layer of the TDI helper: the opened devices, their event
// callbacks, the I/O thread that polls them, control calls, and the two
// devices (the stand-in driver's socket and the in-process fake).
#include "core/security/tdi/device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "core/runtime/os/last_error.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/trace.h"

namespace vesk::tdi {
namespace {

constexpr std::size_t kMaxDevices = 64;
constexpr std::size_t kMaxCallbacks = 64;
constexpr std::uint32_t kHelloEvents = 1;
constexpr std::uint32_t kHelloControl = 2;
constexpr std::size_t kMaxMessage = 65536 + 12;
// Room to tell a record longer than 256 bytes from one of the right size.
constexpr std::size_t kEventBufferSize = 512;

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Connects to the driver's socket and says which connection this is.
vyx::Fd connect_driver(const std::string& path, std::uint32_t hello) {
    vyx::Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return {};
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    // The driver sees every connection of every application: only root, or
    // our own user in a relocated (test) root, may stand in for it.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return {};
    if (peer.uid != 0 && !(paths::relocated() && peer.uid == ::geteuid())) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TdiDeviceOpen: driver socket of user %u refused\n", unsigned(peer.uid));
        errno = EPERM;
        return {};
    }
    std::vector<std::uint8_t> msg;
    put32(msg, hello);
    if (::send(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size())) return {};
    return fd;
}

// --- the tables ------------------------------------------------------------

struct Callback {
    ITdiDevice* device;
    TdiEventCallbackFn fn;
    void* data;
};

class DeviceLayer {
public:
    DeviceLayer() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~DeviceLayer() {
        {
            std::lock_guard g(lock_);
            terminate_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
    }

    ITdiDevice* add(std::unique_ptr<ITdiDevice> device) {
        std::lock_guard g(lock_);
        if (devices_.size() >= kMaxDevices) {
            vyx::SetLastError(EMFILE);
            return nullptr;
        }
        ITdiDevice* raw = device.get();
        devices_[raw] = std::shared_ptr<ITdiDevice>(std::move(device));
        return raw;
    }
    std::shared_ptr<ITdiDevice> get(ITdiDevice* device) {
        std::lock_guard g(lock_);
        auto it = devices_.find(device);
        return it == devices_.end() ? nullptr : it->second;
    }
    std::uint32_t register_callback(ITdiDevice* device, TdiEventCallbackFn fn, void* data) {
        {
            std::lock_guard g(lock_);
            if (!devices_.count(device) || callbacks_.size() >= kMaxCallbacks) return 100;
            callbacks_.push_back({device, fn, data});
            if (!thread_.joinable()) {
                try {
                    thread_ = std::thread([this] { run(); });
                } catch (...) {
                    callbacks_.pop_back();
                    return 100;
                }
            }
        }
        wake();
        return 0;
    }
    std::uint32_t unregister_callback(ITdiDevice* device, TdiEventCallbackFn fn, void* data) {
        std::lock_guard g(lock_);
        auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [&](const Callback& c) {
            return c.device == device && c.fn == fn && c.data == data;
        });
        if (it == callbacks_.end()) return 100;
        callbacks_.erase(it);
        return 0;
    }
    void close(ITdiDevice* device) {
        std::shared_ptr<ITdiDevice> gone;
        {
            std::unique_lock g(lock_);
            auto it = devices_.find(device);
            if (it == devices_.end()) return;
            gone = std::move(it->second);
            devices_.erase(it);
            std::erase_if(callbacks_, [&](const Callback& c) { return c.device == device; });
            // The I/O thread and control calls in flight hold the device too:
            // it is gone when the last of them lets go, which the caller may
            // rely on once this returns. A driver that never answers a call
            // leaves the device to that call after a while.
            wake();
            if (std::this_thread::get_id() != thread_.get_id())
                (void)idle_.wait_for(g, std::chrono::seconds(5), [&] { return gone.use_count() == 1; });
        }
    }
    // A holder from get() tells that it let go of its device.
    void released() {
        { std::lock_guard g(lock_); }
        idle_.notify_all();
    }

private:
    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        std::vector<std::shared_ptr<ITdiDevice>> watched;
        for (;;) {
            watched.clear();
            {
                std::lock_guard g(lock_);
                idle_.notify_all(); // a close may wait for the devices of the last pass
                if (terminate_) return;
                for (auto& [raw, dev] : devices_)
                    if (std::any_of(callbacks_.begin(), callbacks_.end(), [&](const Callback& c) { return c.device == raw; }))
                        watched.push_back(dev);
            }
            std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
            for (auto& d : watched) fds.push_back({d->event_fd(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                std::uint64_t n = 0;
                (void)!::read(wake_.get(), &n, sizeof n);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                ITdiDevice* raw = watched[i - 1].get();
                {
                    std::lock_guard g(lock_);
                    if (!devices_.count(raw)) continue;
                }
                std::vector<std::uint8_t> record;
                if (raw->read_event(record)) dispatch(raw, record);
                else drop_callbacks(raw);
                raw->dispatched();
            }
        }
    }

    // Callbacks run outside the lock on a copy of the table, so that they
    // may register or unregister callbacks.
    void dispatch(ITdiDevice* device, const std::vector<std::uint8_t>& record) {
        std::vector<Callback> copy;
        {
            std::lock_guard g(lock_);
            copy = callbacks_;
        }
        for (const Callback& c : copy)
            if (c.device == device) c.fn(c.data, record.data(), record.size());
    }

    // A device whose driver went away gives no further events.
    void drop_callbacks(ITdiDevice* device) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TdiDeviceIoThread: the driver ended the event stream\n");
        std::lock_guard g(lock_);
        std::erase_if(callbacks_, [&](const Callback& c) { return c.device == device; });
    }

    vyx::Fd wake_;
    std::mutex lock_; // guards devices_, callbacks_, terminate_ and thread_'s start
    std::condition_variable idle_; // a holder of a closed device let go of it
    std::map<ITdiDevice*, std::shared_ptr<ITdiDevice>> devices_;
    std::vector<Callback> callbacks_;
    bool terminate_ = false;
    std::thread thread_;
};

DeviceLayer& layer() {
    static DeviceLayer l;
    return l;
}

std::mutex g_opener_lock;
std::function<std::unique_ptr<ITdiDevice>(const char*)> g_opener;

} // namespace

std::string tdi_device_endpoint(const std::string& name) {
    std::string leaf = name;
    std::replace(leaf.begin(), leaf.end(), '\\', '-');
    return (paths::runtime_dir() / ("tdi-" + leaf)).string();
}

// --- SocketTdiDevice ------------------------------------------------------

std::unique_ptr<SocketTdiDevice> SocketTdiDevice::open(const std::string& name) {
    const std::string path = tdi_device_endpoint(name);
    vyx::Fd events = connect_driver(path, kHelloEvents);
    if (!events) {
        vyx::SetLastError(std::uint32_t(errno));
        return nullptr;
    }
    vyx::Fd control = connect_driver(path, kHelloControl);
    if (!control) {
        vyx::SetLastError(std::uint32_t(errno));
        return nullptr;
    }
    return std::unique_ptr<SocketTdiDevice>(new SocketTdiDevice(std::move(events), std::move(control)));
}

bool SocketTdiDevice::read_event(std::vector<std::uint8_t>& out) {
    out.assign(kEventBufferSize, 0);
    const ssize_t n = ::recv(events_.get(), out.data(), out.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        out.clear();
        return true; // nothing after all; a zero-length record is dropped by the callback
    }
    if (n <= 0) {
        out.clear();
        return false;
    }
    out.resize(std::size_t(n));
    return true;
}

std::uint32_t SocketTdiDevice::control(std::uint32_t function, std::span<const std::uint8_t> input,
                                       std::size_t out_size, std::vector<std::uint8_t>& output) {
    output.clear();
    if (input.size() > kMaxMessage - 12) return 0xC000000Du; // invalid parameter
    std::vector<std::uint8_t> req;
    put32(req, function);
    put32(req, std::uint32_t(out_size));
    put32(req, std::uint32_t(input.size()));
    req.insert(req.end(), input.begin(), input.end());
    std::lock_guard g(control_lock_);
    if (::send(control_.get(), req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return 0xC0000184u;
    std::vector<std::uint8_t> reply(kMaxMessage);
    ssize_t n;
    do n = ::recv(control_.get(), reply.data(), reply.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n < 8) return 0xC0000184u; // the driver went away or broke the protocol
    const std::uint32_t status = get32(reply.data());
    const std::uint32_t length = get32(reply.data() + 4);
    if (length > std::size_t(n) - 8 || length > out_size) return 0xC0000184u;
    output.assign(reply.begin() + 8, reply.begin() + 8 + length);
    return status;
}

// --- FakeTdiDevice ----------------------------------------------------------

FakeTdiDevice::FakeTdiDevice() : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

bool FakeTdiDevice::read_event(std::vector<std::uint8_t>& out) {
    std::uint64_t one = 0;
    (void)!::read(ready_.get(), &one, sizeof one);
    std::lock_guard g(lock_);
    out.clear();
    if (events_.empty()) return true;
    out = std::move(events_.front());
    events_.pop_front();
    ++in_flight_;
    return true;
}

void FakeTdiDevice::dispatched() {
    std::lock_guard g(lock_);
    if (in_flight_) --in_flight_;
    changed_.notify_all();
}

std::uint32_t FakeTdiDevice::control(std::uint32_t function, std::span<const std::uint8_t> input,
                                     std::size_t out_size, std::vector<std::uint8_t>& output) {
    std::lock_guard g(lock_);
    calls_.push_back({function, std::vector<std::uint8_t>(input.begin(), input.end()), out_size});
    changed_.notify_all();
    output.clear();
    auto it = std::find_if(answers_.begin(), answers_.end(), [&](const Answer& a) { return a.function == function; });
    if (it == answers_.end()) return 0;
    const std::uint32_t status = it->status;
    output = std::move(it->bytes);
    if (output.size() > out_size) output.resize(out_size);
    answers_.erase(it);
    return status;
}

void FakeTdiDevice::push_event(std::vector<std::uint8_t> record) {
    {
        std::lock_guard g(lock_);
        events_.push_back(std::move(record));
    }
    const std::uint64_t one = 1;
    (void)!::write(ready_.get(), &one, sizeof one);
}

void FakeTdiDevice::answer(std::uint32_t function, std::uint32_t status, std::vector<std::uint8_t> bytes) {
    std::lock_guard g(lock_);
    answers_.push_back({function, status, std::move(bytes)});
}

std::vector<FakeTdiDevice::Call> FakeTdiDevice::calls() const {
    std::lock_guard g(lock_);
    return calls_;
}

bool FakeTdiDevice::wait_for_calls(std::size_t count, int timeout_ms) const {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return calls_.size() >= count; });
}

bool FakeTdiDevice::wait_drained(int timeout_ms) const {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                             [&] { return events_.empty() && in_flight_ == 0; });
}

// --- the device functions ---------------------------------------------------

void tdi_set_device_opener(std::function<std::unique_ptr<ITdiDevice>(const char*)> opener) {
    std::lock_guard g(g_opener_lock);
    g_opener = std::move(opener);
}

ITdiDevice* TdiDeviceOpen(const char* name) {
    std::unique_ptr<ITdiDevice> device;
    {
        std::lock_guard g(g_opener_lock);
        if (g_opener) device = g_opener(name);
        else device = SocketTdiDevice::open(name);
    }
    if (!device) return nullptr;
    return layer().add(std::move(device));
}

std::uint32_t TdiDeviceRegisterCallback(ITdiDevice* device, TdiEventCallbackFn fn, void* data) {
    return layer().register_callback(device, fn, data);
}

std::uint32_t TdiDeviceUnregisterCallback(ITdiDevice* device, TdiEventCallbackFn fn, void* data) {
    return layer().unregister_callback(device, fn, data);
}

int TdiDeviceCall(ITdiDevice* device, std::uint32_t function, const void* input, std::size_t in_len, void* output,
                  std::size_t out_size, std::size_t* returned) {
    std::size_t local = 0;
    std::size_t& count = returned ? *returned : local;
    count = 0;
    std::shared_ptr<ITdiDevice> dev = layer().get(device);
    if (!dev) {
        vyx::SetLastError(EBADF);
        return -1;
    }
    std::vector<std::uint8_t> out;
    const std::uint32_t status =
        dev->control(function, {static_cast<const std::uint8_t*>(input), input ? in_len : 0}, out_size, out);
    dev.reset();
    layer().released();
    if (status != 0) {
        vyx::SetLastError(tdi_status_error(status));
        return -1;
    }
    if (!out.empty() && output) std::memcpy(output, out.data(), std::min(out.size(), out_size));
    count = std::min(out.size(), out_size);
    return 0;
}

std::uint32_t TdiDeviceClose(ITdiDevice* device) {
    layer().close(device);
    return 0;
}

} // namespace vesk::tdi
