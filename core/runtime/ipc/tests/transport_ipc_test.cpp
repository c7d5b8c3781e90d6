// The transport between two real processes (the helper is the other side).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/runtime/ipc/handles.h"
#include "core/runtime/ipc/ipc.h"
#include "core/runtime/os/threads.h"
#include "core/runtime/os/trace.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace {

using namespace vyx;
using vesk::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

std::string endpoint(const char* what) {
    static std::atomic<int> counter{0};
    return "test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + what;
}

struct MsgDeleter {
    void operator()(IpcMsg* m) const { IpcMsgFree(-1, m); }
};
using Msg = std::unique_ptr<IpcMsg, MsgDeleter>;

// Waits up to timeout_ms for the handle to be readable; the IoSelect result.
int wait_readable(int h, int timeout_ms) {
    IoFdSet set;
    set.set(h);
    IoTimeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return IoSelect(h + 1, set.data(h + 1), nullptr, nullptr, &tv);
}

// The next whole message; nullopt-like null when the peer went or time ran out.
Msg recv_message(int h, int* length, int timeout_ms = 10000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        IpcMsg* m = nullptr;
        int len = IpcRecv(h, &m);
        if (len >= 0) {
            *length = len;
            return Msg(m);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || wait_readable(h, int(left)) < 0) {
            *length = -1;
            return nullptr;
        }
    }
}

// The next connection of a listener, waiting up to 10 s.
int accept_retry(int l) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (wait_readable(l, 1000) != 1) continue;
        int h = IpcAccept(l);
        if (h >= 0) return h;
    }
    return -1;
}

int open_retry(std::uint32_t pid, const std::string& name) {
    for (int i = 0; i < 500; ++i) {
        int h = IpcOpen(pid, name.c_str());
        if (h >= 0) return h;
        usleep(10000);
    }
    return -1;
}

std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return v;
}

// A socket connected to the listener's abstract name that sends nothing;
// -1 when the connection fails.
int connect_silently(const std::string& name) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = "qorvel/" + name;
    std::memcpy(a.sun_path + 1, path.data(), path.size());
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size())) != 0) {
        close(s);
        return -1;
    }
    return s;
}

class TransportTest : public vesk::testing::RootedTest {};

TEST_F(TransportTest, EchoesMessagesOfEverySizeUpToTheLimit) {
    std::string name = endpoint("echo");
    ChildProcess child("ipc_peer_helper", {"listen", name});
    int h = open_retry(std::uint32_t(child.pid()), name);
    ASSERT_GE(h, 0);
    for (std::uint32_t size : {0u, 1u, 11u, 12u, 13u, 2047u, 2048u, 2049u, 4095u, 65536u, 262143u, 262144u, 262145u,
                               524289u, 1046588u, 1048319u, kIpcMaxMessage}) {
        auto data = pattern(size, size);
        ASSERT_EQ(IpcWrite(h, data.data(), size), int(size)) << size;
        if (size == 0) continue; // the helper does not echo empty messages
        int len = 0;
        Msg m = recv_message(h, &len);
        ASSERT_TRUE(m) << size;
        ASSERT_EQ(std::uint32_t(len), size);
        ASSERT_EQ(IpcMsgLength(m.get()), size);
        EXPECT_EQ(0, std::memcmp(IpcMsgData(m.get()), data.data(), size)) << size;
    }
    EXPECT_EQ(IpcClose(h), 0);
}

TEST_F(TransportTest, KeepsOrderWhileWriterAndReaderRunTogether) {
    std::string name = endpoint("order");
    ChildProcess child("ipc_peer_helper", {"listen", name});
    int h = open_retry(std::uint32_t(child.pid()), name);
    ASSERT_GE(h, 0);
    const std::vector<std::uint32_t> sizes = {1, 300000, 7, 1048320, 65536, 4096, 900000, 2, 500000, 12, 262144, 33};
    std::atomic<int> bad{-1};
    std::thread reader([&] {
        for (std::size_t i = 0; i < sizes.size() * 3; ++i) {
            std::uint32_t size = sizes[i % sizes.size()];
            int len = 0;
            Msg m = recv_message(h, &len);
            auto want = pattern(size, unsigned(i));
            if (!m || std::uint32_t(len) != size || std::memcmp(IpcMsgData(m.get()), want.data(), size) != 0) {
                bad = int(i);
                return;
            }
        }
    });
    for (std::size_t i = 0; i < sizes.size() * 3; ++i) {
        auto data = pattern(sizes[i % sizes.size()], unsigned(i));
        ASSERT_EQ(IpcWrite(h, data.data(), std::uint32_t(data.size())), int(data.size()));
    }
    reader.join();
    EXPECT_EQ(bad.load(), -1);
    IpcClose(h);
}

TEST_F(TransportTest, AcceptedSideExchangesWithAConnectingChild) {
    std::string name = endpoint("accept");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    ChildProcess child("ipc_peer_helper", {"connect", std::to_string(getpid()), name});
    int h = accept_retry(l);
    ASSERT_GE(h, 0);
    std::uint32_t pid = 0, uid = 0, size = 4;
    ASSERT_EQ(IpcGetInfo(h, kIpcInfoPeerPid, &pid, &size), 0);
    EXPECT_EQ(pid, std::uint32_t(child.pid()));
    size = 4;
    ASSERT_EQ(IpcGetInfo(h, kIpcInfoPeerUid, &uid, &size), 0);
    EXPECT_EQ(uid, std::uint32_t(getuid()));
    for (std::uint32_t size : {1u, 100000u, kIpcMaxMessage}) {
        auto data = pattern(size, 7);
        ASSERT_EQ(IpcWrite(h, data.data(), size), int(size));
        int len = 0;
        Msg m = recv_message(h, &len);
        ASSERT_TRUE(m);
        ASSERT_EQ(std::uint32_t(len), size);
        EXPECT_EQ(0, std::memcmp(IpcMsgData(m.get()), data.data(), size));
    }
    IpcClose(h);
    IpcClose(l);
}

TEST_F(TransportTest, GathersOneMessageFromItsPartsAcrossRecords) {
    std::string name = endpoint("parts");
    ChildProcess child("ipc_peer_helper", {"listen", name});
    int h = open_retry(std::uint32_t(child.pid()), name);
    ASSERT_GE(h, 0);
    // Records hold 256 KiB: parts end before, on and after their bounds.
    const std::vector<std::vector<std::uint32_t>> cases = {
        {1, 0, 1},
        {1000, 0, 1048},
        {2000, 49},
        {0, 262143, 2, 0, 262143},
        {8, 262136, 262144, 8},
        {100000, 300000, 5, 500000},
        {kIpcMaxMessage - 3, 3},
    };
    unsigned seed = 1;
    for (const auto& sizes : cases) {
        std::vector<std::vector<unsigned char>> bytes;
        std::vector<IpcPart> parts;
        std::vector<unsigned char> whole;
        for (std::uint32_t n : sizes) bytes.push_back(pattern(n, seed++));
        for (const auto& b : bytes) {
            parts.push_back({b.data(), std::uint32_t(b.size())});
            whole.insert(whole.end(), b.begin(), b.end());
        }
        ASSERT_EQ(IpcWriteParts(h, parts.data(), int(parts.size())), int(whole.size())) << whole.size();
        int len = 0;
        Msg m = recv_message(h, &len);
        ASSERT_TRUE(m) << whole.size();
        ASSERT_EQ(std::size_t(len), whole.size());
        EXPECT_EQ(0, std::memcmp(IpcMsgData(m.get()), whole.data(), whole.size())) << whole.size();
    }
    // Parts that add up to more than the limit are refused as one message
    // would be, and the connection goes on.
    std::vector<unsigned char> big(kIpcMaxMessage, 1);
    IpcPart over[2] = {{big.data(), kIpcMaxMessage}, {big.data(), 1}};
    EXPECT_EQ(IpcWriteParts(h, over, 2), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    IpcPart missing[1] = {{nullptr, 1}};
    EXPECT_EQ(IpcWriteParts(h, missing, 1), -1);
    ASSERT_EQ(IpcWrite(h, "x", 1), 1);
    int len = 0;
    EXPECT_TRUE(recv_message(h, &len));
    EXPECT_EQ(len, 1);
    EXPECT_EQ(IpcClose(h), 0);
}

TEST_F(TransportTest, ReceivesIntoATargetWhatFitsItAndAMessageOfItsOwnOtherwise) {
    std::string name = endpoint("into");
    ChildProcess child("ipc_peer_helper", {"listen", name});
    int h = open_retry(std::uint32_t(child.pid()), name);
    ASSERT_GE(h, 0);
    struct Case {
        std::uint32_t size, room;
        bool placed;
    };
    // Short and long messages, on both sides of what the target holds.
    const Case cases[] = {
        {8, 0, true}, {100, 92, true}, {100, 91, false}, {7, 100, false},
        {2048, 2040, true}, {2049, 4096, true}, {5000, 100, false}, {65536, 65528, true},
    };
    for (const Case& c : cases) {
        auto data = pattern(c.size, c.size + c.room);
        ASSERT_EQ(IpcWrite(h, data.data(), c.size), int(c.size)) << c.size;
        unsigned char head[8] = {};
        std::vector<unsigned char> body(c.room + 16, 0xEE);
        IpcMsg* raw = nullptr;
        bool placed = false;
        int n = -1;
        for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
            n = IpcRecvInto(h, IpcRecvTarget{head, 8, body.data(), c.room}, &raw, &placed);
            if (n >= 0 || errno != ENOENT || wait_readable(h, 1000) < 0) break;
        }
        Msg m(raw);
        ASSERT_EQ(n, int(c.size)) << c.size << " " << c.room;
        ASSERT_EQ(placed, c.placed) << c.size << " " << c.room;
        if (c.placed) {
            EXPECT_FALSE(m);
            EXPECT_EQ(0, std::memcmp(head, data.data(), 8));
            EXPECT_EQ(0, std::memcmp(body.data(), data.data() + 8, c.size - 8)) << c.size;
            EXPECT_EQ(body[c.size - 8], 0xEE) << "written past the message";
        } else {
            ASSERT_TRUE(m);
            ASSERT_EQ(IpcMsgLength(m.get()), c.size);
            EXPECT_EQ(0, std::memcmp(IpcMsgData(m.get()), data.data(), c.size)) << c.size;
            EXPECT_EQ(body[0], 0xEE);
        }
    }
    EXPECT_EQ(IpcClose(h), 0);
}

TEST_F(TransportTest, RefusesAMessageOneByteOverTheLimit) {
    std::string name = endpoint("limit");
    ChildProcess child("ipc_peer_helper", {"listen", name});
    int h = open_retry(std::uint32_t(child.pid()), name);
    ASSERT_GE(h, 0);
    std::vector<unsigned char> data(kIpcMaxMessage + 1, 1);
    setenv("VESK_TRACE_STDERR", "1", 1);
    std::uint32_t mask = DbgTraceMask.load();
    DbgTraceMask.store(mask | TRC_ERROR.bits);
    ::testing::internal::CaptureStderr();
    int rc = IpcWrite(h, data.data(), kIpcMaxMessage + 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    DbgTraceMask.store(mask);
    unsetenv("VESK_TRACE_STDERR");
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find(" VYX: IpcWrite Message to big\n"), std::string::npos) << err;
    // The connection still works.
    ASSERT_EQ(IpcWrite(h, "x", 1), 1);
    int len = 0;
    EXPECT_TRUE(recv_message(h, &len));
    EXPECT_EQ(len, 1);
    IpcClose(h);
}

TEST_F(TransportTest, WriterBlocksOnAFullSectionAndResumes) {
    std::string name = endpoint("sink");
    const int delay_ms = 700;
    ChildProcess child("ipc_peer_helper", {"sink", name, std::to_string(delay_ms)});
    int h = open_retry(std::uint32_t(child.pid()), name);
    ASSERT_GE(h, 0);
    auto start = Clock::now();
    std::uint64_t sum = 0;
    const int count = 12;
    for (int i = 0; i < count; ++i) {
        auto data = pattern(200000, unsigned(i));
        for (unsigned char b : data) sum += b;
        ASSERT_EQ(IpcWrite(h, data.data(), std::uint32_t(data.size())), 200000);
    }
    auto waited = Clock::now() - start;
    // 2.4 MB cannot sit in a 1 MiB section: the writer waited for the reader.
    EXPECT_GE(waited, std::chrono::milliseconds(delay_ms - 200));
    ASSERT_EQ(IpcWrite(h, nullptr, 0), 0);
    int len = 0;
    Msg m = recv_message(h, &len);
    ASSERT_TRUE(m);
    std::string answer(reinterpret_cast<char*>(IpcMsgData(m.get())), std::size_t(len));
    EXPECT_EQ(answer, std::to_string(count) + " " + std::to_string(sum));
    IpcClose(h);
}

TEST_F(TransportTest, WriteReadinessFollowsTheFreeSpace) {
    std::string name = endpoint("wready");
    // The helper reads once the test has seen the section full.
    const std::string go = (root_.path() / "go").string();
    ChildProcess child("ipc_peer_helper", {"sink", name, go});
    int h = open_retry(std::uint32_t(child.pid()), name);
    ASSERT_GE(h, 0);
    const int count = 1500;
    std::thread writer([h] {
        std::vector<unsigned char> data(1000, 3);
        for (int i = 0; i < count; ++i) ASSERT_EQ(IpcWrite(h, data.data(), 1000), 1000);
        ASSERT_EQ(IpcWrite(h, nullptr, 0), 0);
    });
    IoFdSet set;
    bool full = false;
    for (auto end = Clock::now() + std::chrono::seconds(60); !full && Clock::now() < end;) {
        set.set(h);
        IoTimeval brief{0, 100000};
        full = IoSelect(h + 1, nullptr, set.data(h + 1), nullptr, &brief) == 0;
    }
    EXPECT_TRUE(full) << "not full while the helper does not read";
    std::ofstream(go) << "";
    set.set(h);
    IoTimeval later{10, 0};
    EXPECT_EQ(IoSelect(h + 1, nullptr, set.data(h + 1), nullptr, &later), 1);
    EXPECT_TRUE(set.is_set(h));
    writer.join();
    int len = 0;
    Msg m = recv_message(h, &len);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(IpcMsgData(m.get())), std::size_t(len)),
              std::to_string(count) + " " + std::to_string(count * 3000));
    IpcClose(h);
}

TEST_F(TransportTest, KilledPeerEndsTheConnection) {
    std::string name = endpoint("kill");
    ChildProcess child("ipc_peer_helper", {"listen", name});
    int h = open_retry(std::uint32_t(child.pid()), name);
    ASSERT_GE(h, 0);
    ASSERT_EQ(IpcWrite(h, "ping", 4), 4);
    int len = 0;
    ASSERT_TRUE(recv_message(h, &len));
    child.kill();
    child.wait(std::chrono::seconds(10));
    EXPECT_EQ(wait_readable(h, 5000), 1);
    IpcMsg* m = reinterpret_cast<IpcMsg*>(1);
    EXPECT_EQ(IpcRecv(h, &m), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(IpcWrite(h, "ping", 4), -1);
    std::uint32_t pid = 0, size = 4;
    EXPECT_EQ(IpcGetInfo(h, kIpcInfoPeerPid, &pid, &size), -1);
    EXPECT_EQ(IpcClose(h), 0);
}

// A connection in a watch set makes the set readable only while it is on:
// neither a message nor the peer's end shows while it is off, both show as
// soon as it is turned on again, and a closed connection leaves the set.
TEST_F(TransportTest, WatchSetShowsAConnectionOnlyWhileItIsOn) {
    std::string name = endpoint("watch");
    ChildProcess child("ipc_peer_helper", {"listen", name});
    int h = open_retry(std::uint32_t(child.pid()), name);
    ASSERT_GE(h, 0);
    int w = IpcWatchCreate();
    ASSERT_GE(w, 0);
    int got[8] = {};
    ASSERT_EQ(IpcWatch(h, w, true), 0);
    EXPECT_EQ(wait_readable(w, 200), 0);

    ASSERT_EQ(IpcWatch(h, w, false), 0);
    ASSERT_EQ(IpcWrite(h, "ping", 4), 4);
    EXPECT_EQ(wait_readable(h, 10000), 1); // the echo is there
    EXPECT_EQ(wait_readable(w, 300), 0);
    EXPECT_EQ(IpcWatchReady(w, got, 8), 0);
    ASSERT_EQ(IpcWatch(h, w, true), 0);
    EXPECT_EQ(wait_readable(w, 10000), 1);
    ASSERT_EQ(IpcWatchReady(w, got, 8), 1);
    EXPECT_EQ(got[0], h);
    int len = 0;
    Msg echo = recv_message(h, &len);
    ASSERT_TRUE(echo);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(IpcMsgData(echo.get())), std::size_t(len)), "ping");
    EXPECT_EQ(IpcWatchReady(w, got, 8), 0); // taken: nothing waits

    ASSERT_EQ(IpcWatch(h, w, false), 0);
    child.kill();
    child.wait(std::chrono::seconds(10));
    EXPECT_EQ(wait_readable(h, 5000), 1);
    EXPECT_EQ(wait_readable(w, 300), 0);
    ASSERT_EQ(IpcWatch(h, w, true), 0);
    EXPECT_EQ(wait_readable(w, 5000), 1);
    ASSERT_EQ(IpcWatchReady(w, got, 8), 1);
    EXPECT_EQ(got[0], h);

    EXPECT_EQ(IpcClose(h), 0);
    EXPECT_EQ(IpcWatchReady(w, got, 8), 0);
    EXPECT_EQ(IpcWatch(h, w, true), -1);
    EXPECT_EQ(errno, EBADF);
    // Only connections and listeners enter a set.
    errno = 0;
    EXPECT_EQ(IpcWatch(w, w, true), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(_HandleClose(w), 0);
}

// A reader that looks again at once gets no bells: the watch set stays
// quiet while the echoes come, and as the reader stops they make it
// readable; stopping with nothing there leaves it quiet, and a peer that
// ended meanwhile shows as the end.
TEST_F(TransportTest, WhatCameWhileTheReaderLookedAgainAtOnceShowsAsItStops) {
    std::string name = endpoint("looking");
    ChildProcess child("ipc_peer_helper", {"listen", name});
    int h = open_retry(std::uint32_t(child.pid()), name);
    ASSERT_GE(h, 0);
    int w = IpcWatchCreate();
    ASSERT_GE(w, 0);
    ASSERT_EQ(IpcWatch(h, w, true), 0);
    int got[8] = {};
    bool woken = false;
    IpcMsg* m = nullptr;
    EXPECT_EQ(IpcRecv(h, &m), -1);
    // The look after turning it on tells the peer.
    auto look_on = [&] {
        ASSERT_EQ(IpcLooking(h, true), 0);
        ASSERT_EQ(IpcRecv(h, &m), -1);
        EXPECT_EQ(errno, ENOENT);
    };
    look_on();
    for (int i = 0; i < 3; ++i) {
        std::string text = "message " + std::to_string(i);
        ASSERT_EQ(IpcWrite(h, text.data(), std::uint32_t(text.size())), int(text.size()));
    }
    EXPECT_EQ(IpcWatchWait(w, got, 8, 500, &woken), 0);
    ASSERT_EQ(IpcLooking(h, false), 0);
    ASSERT_EQ(IpcWatchWait(w, got, 8, 10000, &woken), 1);
    EXPECT_EQ(got[0], h);
    for (int i = 0; i < 3; ++i) {
        int len = 0;
        Msg echo = recv_message(h, &len);
        ASSERT_TRUE(echo) << i;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(IpcMsgData(echo.get())), std::size_t(len)),
                  "message " + std::to_string(i));
    }

    look_on();
    ASSERT_EQ(IpcLooking(h, false), 0);
    EXPECT_EQ(IpcWatchWait(w, got, 8, 300, &woken), 0);

    look_on();
    child.kill();
    child.wait(std::chrono::seconds(10));
    ASSERT_EQ(IpcLooking(h, false), 0);
    EXPECT_EQ(IpcWatchWait(w, got, 8, 5000, &woken), 1);
    EXPECT_EQ(IpcRecv(h, &m), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(IpcClose(h), 0);
    EXPECT_EQ(_HandleClose(w), 0);
}

// A listener in a watch set makes the set readable for a connection that
// waits to be taken, also for one the listener set aside as silent when it
// speaks (here: hangs up) later, and leaves the set when it is closed; a
// thread that waits on the set alone, with its wake-up in it, is woken.
TEST_F(TransportTest, WatchSetShowsAListenerAndAWakeUpEndsAWaitOnTheSetAlone) {
    std::string name = endpoint("wlisten");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    int w = IpcWatchCreate();
    ASSERT_GE(w, 0);
    ASSERT_EQ(IpcWatch(l, w, true), 0);
    int got[8] = {};
    bool woken = true;
    EXPECT_EQ(IpcWatchWait(w, got, 8, 200, &woken), 0);
    EXPECT_FALSE(woken);

    int silent = connect_silently(name);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(IpcWatchWait(w, got, 8, 5000, &woken), 1);
    EXPECT_EQ(got[0], l);
    EXPECT_EQ(IpcAccept(l), -1); // set aside: it sent nothing
    EXPECT_EQ(IpcWatchWait(w, got, 8, 300, &woken), 0);
    close(silent);
    ASSERT_EQ(IpcWatchWait(w, got, 8, 5000, &woken), 1);
    EXPECT_EQ(got[0], l);
    EXPECT_EQ(IpcAccept(l), -1); // taken and refused
    EXPECT_EQ(IpcWatchWait(w, got, 8, 300, &woken), 0);

    ChildProcess good("ipc_peer_helper", {"connect", std::to_string(getpid()), name});
    ASSERT_EQ(IpcWatchWait(w, got, 8, 10000, &woken), 1);
    EXPECT_EQ(got[0], l);
    int h = accept_retry(l);
    ASSERT_GE(h, 0);

    std::atomic<ThHandle> waiter{nullptr};
    std::atomic<int> result{99};
    std::atomic<bool> was_woken{false};
    std::thread t([&] {
        if (IpcWatchWake(w, true) != 0) return;
        waiter = ThSelf();
        bool wk = false;
        int out[8];
        result = IpcWatchWait(w, out, 8, 10000, &wk);
        was_woken = wk;
        (void)IpcWatchWake(w, false);
    });
    while (!waiter.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = Clock::now();
    EXPECT_NE(ThQueueApc(waiter.load(), 0), 0);
    t.join();
    ThClose(waiter.load());
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(was_woken.load());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    EXPECT_EQ(IpcClose(l), 0);
    EXPECT_EQ(IpcWatchWait(w, got, 8, 300, &woken), 0);
    EXPECT_FALSE(woken);
    IpcClose(h);
    EXPECT_EQ(_HandleClose(w), 0);
}

// Messages that a writer waiting for room takes out of the section (to make
// room) still show through a watch set. The peer sends its messages and then
// reads nothing, so our writer fills the section, takes the peer's messages
// out while it waits and keeps waiting; a thread that then waits on the set
// alone, as the sCom listen thread does, gets every one of them.
TEST_F(TransportTest, WatchSetSeesMessagesTakenOutByAWaitingWriter) {
    std::string name = endpoint("watch-drain");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    const int count = 20;
    ChildProcess child("ipc_peer_helper", {"send-stay", std::to_string(getpid()), name, std::to_string(count)});
    int h = accept_retry(l);
    ASSERT_GE(h, 0);
    ASSERT_EQ(wait_readable(h, 10000), 1);
    // Time for the rest of the peer's messages to come (the test holds
    // without, but then shows less).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Five of these fit in the section; the sixth waits until the close
    // (later ones, should the peer's last messages come only then and the
    // peer take ours out to make room for them).
    const std::uint32_t size = 200000;
    std::atomic<int> written{0};
    std::thread writer([&] {
        std::vector<unsigned char> data(size, 0x5a);
        while (IpcWrite(h, data.data(), size) == int(size)) ++written;
    });
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (written.load() < 5 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(written.load(), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the writer waits by now

    int w = IpcWatchCreate();
    EXPECT_GE(w, 0);
    EXPECT_EQ(IpcWatch(h, w, true), 0);
    int got = 0;
    while (got < count) {
        if (wait_readable(w, 20000) != 1) break; // generous: they are all here
        int handles[8];
        int n = IpcWatchReady(w, handles, 8);
        for (int k = 0; k < n; ++k) {
            if (handles[k] != h) continue;
            // One message per wake, as the listen thread reads.
            IpcMsg* m = nullptr;
            int len = IpcRecv(h, &m);
            if (len <= 0) continue;
            std::string text(reinterpret_cast<char*>(IpcMsgData(m)), std::size_t(len));
            IpcMsgFree(h, m);
            EXPECT_EQ(text, "message " + std::to_string(got));
            ++got;
        }
    }
    EXPECT_EQ(got, count);
    EXPECT_EQ(IpcClose(h), 0); // ends the waiting writer
    writer.join();
    if (w >= 0) {
        EXPECT_EQ(_HandleClose(w), 0);
    }
    EXPECT_EQ(IpcClose(l), 0);
}

// What the accepting side writes at once may join the connector's queue
// behind the listener's reply record, before the connector has taken that:
// the queue was not empty, so no bell rang for it. It still shows through the
// connector's watch set. The connector is stopped between its request and
// the answer to force that order.
TEST_F(TransportTest, WatchSetShowsAMessageWrittenBeforeTheConnectorTookTheReply) {
    std::string name = endpoint("early");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    ChildProcess child("ipc_peer_helper", {"open-watch", std::to_string(getpid()), name});
    int h = -1;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (h < 0 && Clock::now() < deadline) {
        if (wait_readable(l, 1000) != 1) continue;
        ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, id_t(child.pid()), &info, WSTOPPED | WEXITED | WNOWAIT), 0);
        ASSERT_EQ(info.si_code, CLD_STOPPED);
        // Accepted without the connector's part: its request is there or
        // not yet (then it is let go and sends it).
        h = IpcAccept(l);
        if (h >= 0) {
            EXPECT_EQ(IpcWrite(h, "first", 5), 5);
        }
        ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    }
    ASSERT_GE(h, 0);
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
    IpcClose(h);
    IpcClose(l);
}

TEST_F(TransportTest, OrderlyCloseDeliversEverythingThenTheEnd) {
    std::string name = endpoint("close");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    ChildProcess child("ipc_peer_helper", {"send-close", std::to_string(getpid()), name, "3"});
    int h = accept_retry(l);
    ASSERT_GE(h, 0);
    for (int i = 0; i < 3; ++i) {
        int len = 0;
        Msg m = recv_message(h, &len);
        ASSERT_TRUE(m);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(IpcMsgData(m.get())), std::size_t(len)),
                  "message " + std::to_string(i));
    }
    int len = -1;
    Msg notice = recv_message(h, &len);
    ASSERT_TRUE(notice);
    EXPECT_EQ(len, 0);
    // The helper is still alive; its close alone ends the connection.
    Msg end = recv_message(h, &len);
    EXPECT_FALSE(end);
    EXPECT_EQ(len, 0);
    EXPECT_FALSE(child.wait(std::chrono::milliseconds(0)).has_value());
    IpcClose(h);
    IpcClose(l);
}

TEST_F(TransportTest, MessagesOfAPeerThatEndedAreStillDelivered) {
    std::string name = endpoint("exit");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    ChildProcess child("ipc_peer_helper", {"send-exit", std::to_string(getpid()), name, "3"});
    int h = accept_retry(l);
    ASSERT_GE(h, 0);
    ASSERT_EQ(child.wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(wait_readable(h, 5000), 1);
    std::uint32_t pid = 0, size = 4;
    EXPECT_EQ(IpcGetInfo(h, kIpcInfoPeerPid, &pid, &size), -1); // gone
    for (int i = 0; i < 3; ++i) {
        int len = 0;
        Msg m = recv_message(h, &len);
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(IpcMsgData(m.get())), std::size_t(len)),
                  "message " + std::to_string(i));
    }
    IpcMsg* m = nullptr;
    EXPECT_EQ(IpcRecv(h, &m), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(IpcWrite(h, "x", 1), -1);
    IpcClose(h);
    IpcClose(l);
}

TEST_F(TransportTest, RefusesAListenerThatIsNotTheProcessAskedFor) {
    std::string name = endpoint("squat");
    ChildProcess child("ipc_peer_helper", {"listen", name});
    ASSERT_GE(open_retry(0, name), 0); // the endpoint is up
    setenv("VESK_TRACE_STDERR", "1", 1);
    std::uint32_t mask = DbgTraceMask.load();
    DbgTraceMask.store(mask | TRC_ERROR.bits);
    ::testing::internal::CaptureStderr();
    int h = IpcOpen(std::uint32_t(getpid()), name.c_str());
    std::string err = ::testing::internal::GetCapturedStderr();
    DbgTraceMask.store(mask);
    unsetenv("VESK_TRACE_STDERR");
    EXPECT_EQ(h, -1);
    EXPECT_NE(err.find(" VYX: IpcOpen wrong server\n"), std::string::npos) << err;
}

TEST_F(TransportTest, SilentConnectorDoesNotHoldUpTheListener) {
    std::string name = endpoint("silent");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    // Connects and never sends its request.
    int silent = connect_silently(name);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(wait_readable(l, 5000), 1);
    auto start = Clock::now();
    EXPECT_EQ(IpcAccept(l), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    ChildProcess good("ipc_peer_helper", {"connect", std::to_string(getpid()), name});
    int h = accept_retry(l);
    ASSERT_GE(h, 0);
    std::uint32_t pid = 0, size = 4;
    ASSERT_EQ(IpcGetInfo(h, kIpcInfoPeerPid, &pid, &size), 0);
    EXPECT_EQ(pid, std::uint32_t(good.pid()));
    close(silent);
    IpcClose(h);
    IpcClose(l);
}

// Many clients of one user that all sent their requests before the listener
// looks are not silent connections: none of them is dropped.
TEST_F(TransportTest, BurstOfClientsOfOneUserThatAllSentTheirRequestsIsServedWhole) {
    std::string name = endpoint("burst");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    constexpr int kClients = 24;
    std::vector<int> opened(kClients, -1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { opened[std::size_t(i)] = IpcOpen(std::uint32_t(getpid()), name.c_str()); });
    // Their requests wait in the backlog until the first accept.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<int> accepted;
    for (auto end = Clock::now() + std::chrono::seconds(20); int(accepted.size()) < kClients && Clock::now() < end;) {
        if (wait_readable(l, 200) != 1) continue;
        int h = IpcAccept(l);
        if (h >= 0) accepted.push_back(h);
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(int(accepted.size()), kClients);
    for (int h : opened) {
        EXPECT_GE(h, 0);
        if (h >= 0) IpcClose(h);
    }
    for (int h : accepted) IpcClose(h);
    IpcClose(l);
}

TEST_F(TransportTest, RefusesRequestsWithTheWrongSectionOrDescriptors) {
    std::string name = endpoint("badreq");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    for (const char* variant : {"unsealed", "small", "pipe", "short", "extra"}) {
        ChildProcess bad("ipc_peer_helper", {"bad-request", name, variant});
        // Every attempt is refused until nothing is left to try.
        int attempts = 0;
        for (int wait_ms = 5000; wait_readable(l, wait_ms) == 1 && attempts < 50; wait_ms = 300, ++attempts) {
            int h = IpcAccept(l);
            EXPECT_EQ(h, -1) << variant;
            if (h >= 0) IpcClose(h);
        }
        EXPECT_GT(attempts, 0) << variant;
    }
    ChildProcess good("ipc_peer_helper", {"connect", std::to_string(getpid()), name});
    int h = accept_retry(l);
    ASSERT_GE(h, 0);
    ASSERT_EQ(IpcWrite(h, "ok", 2), 2);
    int len = 0;
    EXPECT_TRUE(recv_message(h, &len));
    IpcClose(h);
    IpcClose(l);
}

TEST_F(TransportTest, ListenerRefusesASecondOwnerOfItsName) {
    std::string name = endpoint("twice");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    EXPECT_EQ(IpcCreate(name.c_str()), -1);
    IpcClose(l);
}

// Serves the helpers' connections: returns when `victim` is lost; echoes on
// the others meanwhile.
TEST_F(TransportTest, PeerThatScribblesOverTheSectionLosesOnlyItsConnection) {
    std::string name = endpoint("scribble");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    ChildProcess good("ipc_peer_helper", {"connect", std::to_string(getpid()), name});
    int g = accept_retry(l);
    ASSERT_GE(g, 0);
    for (int seed = 1; seed <= 6; ++seed) {
        ChildProcess bad("ipc_peer_helper", {"scribble", std::to_string(getpid()), name, std::to_string(seed)});
        int b = accept_retry(l);
        ASSERT_GE(b, 0) << seed;
        // A writer keeps using the heap while the helper scribbles over it.
        std::thread writer([b] {
            std::vector<unsigned char> probe(1000, 0x5a);
            while (IpcWrite(b, probe.data(), 1000) == 1000) {
            }
        });
        bool lost = false;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!lost && Clock::now() < deadline) {
            if (wait_readable(b, 1000) != 1) continue;
            for (;;) {
                IpcMsg* m = nullptr;
                int len = IpcRecv(b, &m);
                if (len < 0) break;
                if (!m) {
                    lost = true;
                    break;
                }
                IpcMsgFree(b, m);
            }
        }
        EXPECT_TRUE(lost) << seed;
        // The scribbler is alive: the connection went because of what it did.
        EXPECT_FALSE(bad.wait(std::chrono::milliseconds(0)).has_value());
        IpcClose(b);
        writer.join();
        auto data = pattern(100000, unsigned(seed));
        ASSERT_EQ(IpcWrite(g, data.data(), 100000), 100000);
        int len = 0;
        Msg m = recv_message(g, &len);
        ASSERT_TRUE(m);
        ASSERT_EQ(len, 100000);
        EXPECT_EQ(0, std::memcmp(IpcMsgData(m.get()), data.data(), 100000));
    }
    IpcClose(g);
    IpcClose(l);
}

TEST_F(TransportTest, PeerThatKeepsTheSectionLockIsDropped) {
    std::string name = endpoint("hog");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    ChildProcess hog("ipc_peer_helper", {"hog", std::to_string(getpid()), name});
    int b = accept_retry(l);
    ASSERT_GE(b, 0);
    auto start = Clock::now();
    EXPECT_EQ(wait_readable(b, 10000), 1);
    IpcMsg* m = nullptr;
    EXPECT_EQ(IpcRecv(b, &m), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(IpcWrite(b, "x", 1), -1);
    IpcClose(b);
    IpcClose(l);
}

// The slots of this process's descriptor table (FDSize); 0 when unknown.
long descriptor_table_size() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("FDSize:", 0) == 0) return std::atol(line.c_str() + 7);
    return 0;
}

// A table that threads share grows only after a grace period, and every
// descriptor opened meanwhile waits: a listener grows it once as it starts,
// not step by step under a burst of connections, and the room stays.
TEST_F(TransportTest, ListenerMakesRoomInTheDescriptorTableAsItStarts) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const long room = rl.rlim_cur == RLIM_INFINITY ? 1024 : long(std::min<rlim_t>(rl.rlim_cur, 1024));
    int l = IpcCreate(endpoint("room").c_str());
    ASSERT_GE(l, 0);
    EXPECT_GE(descriptor_table_size(), room);
    // The room is a table's, not a descriptor kept open at its top.
    EXPECT_EQ(fcntl(int(room - 1), F_GETFD), -1);
    IpcClose(l);
    EXPECT_GE(descriptor_table_size(), room);
}

TEST_F(TransportTest, SelectsOverManyConnectionsNumberedAbove1024) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 1400) {
        if (rl.rlim_max < 1400) GTEST_SKIP() << "descriptor limit below 1400";
        rl.rlim_cur = 1400;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    // Push the descriptors of the connections above 1024.
    std::vector<int> filler;
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1030;
         fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
        filler.push_back(fd);
    std::string name = endpoint("many");
    ChildProcess child("ipc_peer_helper", {"listen", name});
    std::vector<int> conns;
    for (int i = 0; i < 40; ++i) {
        int h = open_retry(std::uint32_t(child.pid()), name);
        ASSERT_GE(h, 1024);
        conns.push_back(h);
    }
    int n = 0;
    for (int h : conns) n = std::max(n, h + 1);
    for (int pick : {37, 3}) {
        ASSERT_EQ(IpcWrite(conns[std::size_t(pick)], "hi", 2), 2);
        IoFdSet set;
        for (int h : conns) set.set(h);
        IoTimeval tv{10, 0};
        // 40 connections wait on 80 descriptors.
        ASSERT_EQ(IoSelect(n, set.data(n), nullptr, nullptr, &tv), 1);
        for (std::size_t i = 0; i < conns.size(); ++i) EXPECT_EQ(set.is_set(conns[i]), int(i) == pick) << i;
        int len = 0;
        EXPECT_TRUE(recv_message(conns[std::size_t(pick)], &len));
    }
    for (int h : conns) IpcClose(h);
    for (int fd : filler) close(fd);
}

// A listener keeps only the connections its descriptor limit has room for
// (three descriptors each, after a reserve); the one over the bound is
// refused with a reason, and the others are served as before.
TEST_F(TransportTest, AConnectionOverTheListenersDescriptorBoundIsRefusedAndTheOthersServed) {
    std::string name = endpoint("bound");
    // 120 descriptors: 64 + 15 kept back, room for 13 connections.
    constexpr int kBound = 13;
    ChildProcess child("/bin/sh", {"-c", "ulimit -Sn 120 && exec " + vesk::testing::helper_path("ipc_peer_helper") +
                                             " listen " + name});
    std::vector<int> conns;
    for (int i = 0; i < kBound; ++i) {
        int h = open_retry(std::uint32_t(child.pid()), name);
        ASSERT_GE(h, 0) << i;
        conns.push_back(h);
    }
    errno = 0;
    EXPECT_EQ(IpcOpen(std::uint32_t(child.pid()), name.c_str()), -1);
    EXPECT_EQ(errno, EUSERS);
    for (int pick : {0, kBound - 1}) {
        ASSERT_EQ(IpcWrite(conns[std::size_t(pick)], "hi", 2), 2);
        int len = 0;
        EXPECT_TRUE(recv_message(conns[std::size_t(pick)], &len));
        EXPECT_EQ(len, 2);
    }
    // A place given back is taken again.
    IpcClose(conns.back());
    conns.pop_back();
    int again = -1;
    for (auto end = Clock::now() + std::chrono::seconds(10); again < 0 && Clock::now() < end;)
        if ((again = IpcOpen(std::uint32_t(child.pid()), name.c_str())) < 0) usleep(10000);
    EXPECT_GE(again, 0);
    if (again >= 0) conns.push_back(again);
    for (int h : conns) IpcClose(h);
}

TEST_F(TransportTest, IdleConnectionTimesOutAndAWakeUpEndsTheWait) {
    std::string name = endpoint("idle");
    ChildProcess child("ipc_peer_helper", {"listen", name});
    int h = open_retry(std::uint32_t(child.pid()), name);
    ASSERT_GE(h, 0);
    auto start = Clock::now();
    EXPECT_EQ(wait_readable(h, 300), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(280));

    std::atomic<ThHandle> waiter{nullptr};
    std::atomic<int> result{99}, error{0};
    std::thread t([&] {
        waiter = ThSelf();
        IoFdSet set;
        set.set(h);
        result = IoSelect(h + 1, set.data(h + 1), nullptr, nullptr, nullptr);
        error = errno;
    });
    while (!waiter.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(ThQueueApc(waiter.load(), 0), 0);
    t.join();
    ThClose(waiter.load());
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(error.load(), kIoWokenByApc);
    IpcClose(h);
}

TEST_F(TransportTest, ClosingAListenerWakesAWaitOnIt) {
    std::string name = endpoint("lclose");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    std::atomic<int> result{99};
    std::atomic<bool> started{false};
    std::thread t([&] {
        started = true;
        result = wait_readable(l, 10000);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = Clock::now();
    EXPECT_EQ(IpcClose(l), 0);
    t.join();
    // Readable, or gone by the time it was polled again: never a time-out.
    EXPECT_NE(result.load(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(IpcAccept(l), -1);
}

TEST_F(TransportTest, ConcurrentWritersKeepTheirMessagesWhole) {
    std::string name = endpoint("writers");
    ChildProcess child("ipc_peer_helper", {"listen", name});
    int h = open_retry(std::uint32_t(child.pid()), name);
    ASSERT_GE(h, 0);
    const int per_writer = 6;
    std::atomic<int> bad{0};
    std::thread reader([&] {
        for (int i = 0; i < 2 * per_writer; ++i) {
            int len = 0;
            Msg m = recv_message(h, &len);
            if (!m || len != 600000) {
                ++bad;
                return;
            }
            const unsigned char* d = IpcMsgData(m.get());
            for (int k = 1; k < len; ++k)
                if (d[k] != d[0]) {
                    ++bad;
                    return;
                }
        }
    });
    auto writer = [&](unsigned char fill) {
        std::vector<unsigned char> data(600000, fill);
        for (int i = 0; i < per_writer; ++i)
            if (IpcWrite(h, data.data(), 600000) != 600000) ++bad;
    };
    std::thread w1(writer, 0x11), w2(writer, 0x22);
    w1.join();
    w2.join();
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    IpcClose(h);
}

// Both directions at once with random sizes: the helper echoes while this
// side writes from one thread and reads from another.
TEST_F(TransportTest, MixedSizesBothWaysArriveWholeAndInOrder) {
    std::string name = endpoint("mixed");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    ChildProcess child("ipc_peer_helper", {"connect", std::to_string(getpid()), name});
    int h = accept_retry(l);
    ASSERT_GE(h, 0);
    const int count = 400;
    std::mt19937 rng(11);
    std::vector<std::uint32_t> sizes(count);
    for (auto& s : sizes) {
        switch (rng() % 4) {
            case 0: s = 1 + rng() % 64; break;
            case 1: s = 1 + rng() % 70000; break;
            case 2: s = 1 + rng() % 400000; break;
            default: s = 1 + rng() % kIpcMaxMessage; break;
        }
    }
    auto fill = [](std::vector<unsigned char>& v, int seq) {
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(seq * 31 + i * 7);
    };
    std::atomic<int> bad{-1};
    std::thread reader([&] {
        for (int i = 0; i < count; ++i) {
            IpcMsg* m = nullptr;
            int len;
            for (;;) {
                len = IpcRecv(h, &m);
                if (len >= 0) break;
                IoFdSet rs;
                rs.set(h);
                IoTimeval t{20, 0};
                if (IoSelect(h + 1, rs.data(h + 1), nullptr, nullptr, &t) != 1) {
                    bad = i;
                    return;
                }
            }
            std::vector<unsigned char> want(sizes[std::size_t(i)]);
            fill(want, i);
            bool ok = m && std::uint32_t(len) == want.size() && std::memcmp(IpcMsgData(m), want.data(), want.size()) == 0;
            IpcMsgFree(h, m);
            if (!ok) {
                bad = i;
                return;
            }
        }
    });
    for (int i = 0; i < count; ++i) {
        std::vector<unsigned char> data(sizes[std::size_t(i)]);
        fill(data, i);
        ASSERT_EQ(IpcWrite(h, data.data(), std::uint32_t(data.size())), int(data.size())) << i;
    }
    reader.join();
    EXPECT_EQ(bad.load(), -1);
    IpcClose(h);
    IpcClose(l);
}

// An echo server writes one answer before it reads the next request. A
// writer that floods it with far more than it copies out while waiting, and
// reads nothing until it is done, still gets every message through: neither
// writer stops taking the other's records out of the heap.
TEST_F(TransportTest, WritersOfOurOwnUserNeverWaitForEachOther) {
    std::string name = endpoint("flood");
    int l = IpcCreate(name.c_str());
    ASSERT_GE(l, 0);
    ChildProcess child("ipc_peer_helper", {"connect", std::to_string(getpid()), name});
    int h = accept_retry(l);
    ASSERT_GE(h, 0);
    const int count = 24; // three times what a writer copies from a peer of another user
    std::vector<unsigned char> data = pattern(kIpcMaxMessage, 5);
    std::atomic<int> written{0};
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread writer([&] {
        for (int i = 0; i < count; ++i) {
            data[0] = static_cast<unsigned char>(i);
            if (IpcWrite(h, data.data(), kIpcMaxMessage) != int(kIpcMaxMessage)) break;
            ++written;
        }
        done.set_value();
    });
    // A writer stuck for good ends with the helper, which makes its write fail.
    if (finished.wait_for(std::chrono::seconds(120)) != std::future_status::ready) child.kill();
    writer.join();
    ASSERT_EQ(written.load(), count);
    for (int i = 0; i < count; ++i) {
        int len = 0;
        Msg m = recv_message(h, &len);
        ASSERT_TRUE(m) << i;
        ASSERT_EQ(len, int(kIpcMaxMessage)) << i;
        data[0] = static_cast<unsigned char>(i);
        EXPECT_EQ(std::memcmp(IpcMsgData(m.get()), data.data(), data.size()), 0) << i;
    }
    IpcClose(h);
    IpcClose(l);
}

} // namespace
