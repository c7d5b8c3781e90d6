// VeskTdiHelpRun in process with the libssl engine and a FakeTdiDevice:
// the publication's marker, the engine's cipher suites left alone unless
// the machine names some, a stop while the device is missing, a failed
// start-up undone, and a failing SSL_Init; and that a closed device is gone
// when TdiDeviceClose returns, however the device layer held it.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/os/registry_config.h"
#include "core/security/tdi/config.h"
#include "core/security/tdi/device.h"
#include "core/security/tdi/helper.h"
#include "core/security/tdi/run.h"
#include "core/security/tdi/ui_service.h"
#include "core/security/tls/ssl_facade.h"
#include "platform/sslengine/openssl_engine.h"
#include "core/security/tdi/tests/tdi_marker.h"
#include "testing/temp_root.h"

namespace vesk::tdi {
namespace {

using namespace std::chrono_literals;
using test::marker;

template <class F>
bool eventually(F f) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A fake device that tells when it goes.
class WatchedDevice final : public ITdiDevice {
public:
    explicit WatchedDevice(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
    ~WatchedDevice() override { --*alive_; }
    int event_fd() const override { return inner_.event_fd(); }
    bool read_event(std::vector<std::uint8_t>& out) override { return inner_.read_event(out); }
    std::uint32_t control(std::uint32_t f, std::span<const std::uint8_t> in, std::size_t n,
                          std::vector<std::uint8_t>& out) override {
        return inner_.control(f, in, n, out);
    }

private:
    FakeTdiDevice inner_;
    std::atomic<int>* alive_;
};

class TdiRunTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        ISslEngine* e = nullptr;
        ASSERT_EQ(VeskCreateOpenSslEngine(&e), 0u);
        (void)VeskRegisterSSLEngine(e);
        e->release();
        tdi_set_device_opener([this](const char*) -> std::unique_ptr<ITdiDevice> {
            ++attempts_;
            if (!device_there_) return nullptr;
            return std::make_unique<WatchedDevice>(&devices_);
        });
    }
    void TearDown() override {
        if (runner_.joinable()) {
            (void)VeskTdiHelpStop();
            runner_.join();
        }
        tdi_set_device_opener(nullptr);
        (void)VeskRegisterSSLEngine(nullptr);
    }
    void start() {
        runner_ = std::thread([this] { result_ = VeskTdiHelpRun(); });
    }
    std::int32_t stop() {
        (void)VeskTdiHelpStop();
        runner_.join();
        return result_;
    }
    std::uint32_t suite_on(std::uint32_t suite) {
        std::uint32_t v = 99;
        EXPECT_EQ(SSL_CipherGetGlobal(suite, &v), 0) << suite;
        return v;
    }
    void name_suites(const char* text) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Qorvel Client", "Remote Logon", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "CipherSuites", vyx::CfgTypeString, 0, 0, text, std::uint32_t(strlen(text) + 1)),
                  vyx::CfgOk);
    }

    std::atomic<bool> device_there_{true};
    std::atomic<int> devices_{0};
    std::atomic<int> attempts_{0};
    std::thread runner_;
    std::int32_t result_ = -1;
};

TEST_F(TdiRunTest, RunsWithTheEnginesOwnSuitesAndRemovesItsMarkerAtStop) {
    start();
    ASSERT_TRUE(eventually([] { return !marker().empty(); }));
    EXPECT_EQ(marker(), "LogonHelper" + std::to_string(::getpid()));
    EXPECT_TRUE(ui_service());
    EXPECT_EQ(suite_on(0xC02F), 1u); // ECDHE-RSA-AES128-GCM-SHA256
    EXPECT_EQ(suite_on(0x1301), 1u); // TLS_AES_128_GCM_SHA256
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(marker(), "");
    EXPECT_EQ(devices_.load(), 0);
    EXPECT_FALSE(ui_service());
    EXPECT_FALSE(config());
}

TEST_F(TdiRunTest, SuitesTheMachineNamesAreTheOnlyOnes) {
    name_suites("0xC02F, 4865");
    start();
    ASSERT_TRUE(eventually([] { return !marker().empty(); }));
    EXPECT_EQ(suite_on(0xC02F), 1u);
    EXPECT_EQ(suite_on(0x1301), 1u);
    EXPECT_EQ(suite_on(0xC030), 0u);
    EXPECT_EQ(suite_on(0x1302), 0u);
    EXPECT_EQ(stop(), 0);
}

TEST_F(TdiRunTest, AStopDuringTheDeviceRetriesEndsTheRunWithZero) {
    device_there_ = false;
    start();
    // Past the first one-second pause.
    ASSERT_TRUE(eventually([&] { return attempts_.load() >= 2; }));
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(marker(), "");
    EXPECT_EQ(devices_.load(), 0);
}

TEST_F(TdiRunTest, AFailedStartUndoesWhatItStarted) {
    // Every callback entry taken: the helper's own registration fails.
    tdi_set_device_opener([](const char*) -> std::unique_ptr<ITdiDevice> { return std::make_unique<FakeTdiDevice>(); });
    ITdiDevice* other = TdiDeviceOpen("other");
    ASSERT_NE(other, nullptr);
    auto noop = [](void*, const std::uint8_t*, std::size_t) {};
    int tags[64];
    for (int& t : tags) ASSERT_EQ(TdiDeviceRegisterCallback(other, noop, &t), 0u);
    tdi_set_device_opener([this](const char*) -> std::unique_ptr<ITdiDevice> {
        return std::make_unique<WatchedDevice>(&devices_);
    });
    start();
    runner_.join();
    EXPECT_EQ(result_, 100);
    EXPECT_EQ(devices_.load(), 0);
    EXPECT_FALSE(ui_service());
    EXPECT_FALSE(config());
    EXPECT_EQ(marker(), "");
    (void)TdiDeviceClose(other);
}

TEST_F(TdiRunTest, AFailingSslInitEndsTheStartWithOne) {
    (void)VeskRegisterSSLEngine(nullptr);
    start();
    runner_.join();
    EXPECT_EQ(result_, 1);
    EXPECT_EQ(devices_.load(), 0);
}

// A device whose control calls wait until the test lets them go.
class GatedDevice final : public ITdiDevice {
public:
    GatedDevice(std::atomic<int>* alive, std::shared_future<void> gate) : alive_(alive), gate_(std::move(gate)) {
        ++*alive_;
    }
    ~GatedDevice() override { --*alive_; }
    int event_fd() const override { return inner_.event_fd(); }
    bool read_event(std::vector<std::uint8_t>& out) override { return inner_.read_event(out); }
    std::uint32_t control(std::uint32_t, std::span<const std::uint8_t>, std::size_t,
                          std::vector<std::uint8_t>& out) override {
        entered_.set_value();
        gate_.wait();
        out.clear();
        return 0;
    }
    std::future<void> entered() { return entered_.get_future(); }

private:
    FakeTdiDevice inner_;
    std::atomic<int>* alive_;
    std::shared_future<void> gate_;
    std::promise<void> entered_;
};

TEST(TdiDeviceLayer, AWatchedDeviceIsGoneWhenCloseReturns) {
    std::atomic<int> alive{0};
    tdi_set_device_opener([&](const char*) -> std::unique_ptr<ITdiDevice> { return std::make_unique<WatchedDevice>(&alive); });
    auto noop = [](void*, const std::uint8_t*, std::size_t) {};
    // The I/O thread takes each device into its poll; the close must wait
    // until it let go of it, every time.
    for (int i = 0; i < 200; ++i) {
        ITdiDevice* d = TdiDeviceOpen("watched");
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(TdiDeviceRegisterCallback(d, noop, nullptr), 0u);
        if (i % 2) std::this_thread::sleep_for(1ms);
        (void)TdiDeviceClose(d);
        ASSERT_EQ(alive.load(), 0) << "pass " << i;
    }
    tdi_set_device_opener(nullptr);
}

TEST(TdiDeviceLayer, CloseWaitsForAControlCallInFlight) {
    std::atomic<int> alive{0};
    std::promise<void> open_gate;
    GatedDevice* gated = nullptr;
    tdi_set_device_opener([&](const char*) -> std::unique_ptr<ITdiDevice> {
        auto d = std::make_unique<GatedDevice>(&alive, open_gate.get_future().share());
        gated = d.get();
        return d;
    });
    ITdiDevice* d = TdiDeviceOpen("gated");
    ASSERT_NE(d, nullptr);
    std::future<void> entered = gated->entered();
    auto call = std::async(std::launch::async, [d] { return TdiDeviceCall(d, 1, nullptr, 0, nullptr, 0, nullptr); });
    entered.wait();
    auto closed = std::async(std::launch::async, [d] { return TdiDeviceClose(d); });
    EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(alive.load(), 1);
    open_gate.set_value();
    EXPECT_EQ(call.get(), 0);
    EXPECT_EQ(closed.get(), 0u);
    EXPECT_EQ(alive.load(), 0);
    // Closed: no further call reaches it.
    EXPECT_EQ(TdiDeviceCall(d, 1, nullptr, 0, nullptr, 0, nullptr), -1);
    tdi_set_device_opener(nullptr);
}

} // namespace
} // namespace vesk::tdi
