// Transport cases that take seconds: the reply time-out.
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/runtime/ipc/handles.h"
#include "core/runtime/ipc/ipc.h"
#include "core/runtime/os/trace.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace {

using namespace vyx;
using vesk::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

std::string endpoint(const char* what) {
    static std::atomic<int> counter{0};
    return "slow-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + what;
}

class TransportSlowTest : public vesk::testing::RootedTest {};

TEST_F(TransportSlowTest, ListenerThatNeverAnswersFailsAfterTenSeconds) {
    std::string name = endpoint("mute");
    ChildProcess child("ipc_peer_helper", {"mute", name});
    // The helper's listener is in the kernel's list of sockets once bound.
    const auto bound = [&] {
        std::ifstream sockets("/proc/net/unix");
        const std::string listed((std::istreambuf_iterator<char>(sockets)), std::istreambuf_iterator<char>());
        return listed.find(" @qorvel/" + name + "\n") != std::string::npos;
    };
    for (auto end = Clock::now() + std::chrono::seconds(60); !bound() && Clock::now() < end;) usleep(10000);
    ASSERT_TRUE(bound()) << "the helper did not listen";
    setenv("VESK_TRACE_STDERR", "1", 1);
    std::uint32_t mask = DbgTraceMask.load();
    DbgTraceMask.store(mask | TRC_ERROR.bits);
    ::testing::internal::CaptureStderr();
    auto start = Clock::now();
    int h = IpcOpen(std::uint32_t(child.pid()), name.c_str());
    auto took = Clock::now() - start;
    std::string err = ::testing::internal::GetCapturedStderr();
    DbgTraceMask.store(mask);
    unsetenv("VESK_TRACE_STDERR");
    EXPECT_EQ(h, -1);
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_NE(err.find(" VYX: IpcOpen can't wait reply <"), std::string::npos) << err;
}

} // namespace
