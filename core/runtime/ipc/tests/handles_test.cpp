// The handle table and IoSelect over plain descriptors.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/runtime/ipc/handles.h"
#include "core/runtime/os/threads.h"

namespace {

using namespace vyx;
using Clock = std::chrono::steady_clock;

void signal_fd(int fd) {
    std::uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), 8);
}

// Event descriptors entered as plain handles; the table closes them.
struct Events {
    std::vector<int> fds;
    ~Events() {
        for (int fd : fds) _HandleClose(fd);
    }
    int add(int at_least = 0) {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (at_least > 0) {
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, at_least);
            close(fd);
            fd = moved;
        }
        EXPECT_GE(fd, 0);
        EXPECT_EQ(_HandleSave(fd, nullptr, nullptr), fd);
        fds.push_back(fd);
        return fd;
    }
};

TEST(IoSelect, WaitsOnSeventyDescriptorsSomeAbove1024) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 1200) {
        if (rl.rlim_max < 1200) GTEST_SKIP() << "descriptor limit below 1200";
        rl.rlim_cur = 1200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    Events ev;
    for (int i = 0; i < 60; ++i) ev.add();
    for (int i = 0; i < 10; ++i) ev.add(1050 + i);
    int n = 0;
    for (int fd : ev.fds) n = std::max(n, fd + 1);
    ASSERT_GT(n, 1050);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        signal_fd(ev.fds[65]);
    });
    IoFdSet set;
    for (int fd : ev.fds) set.set(fd);
    IoTimeval tv{10, 0};
    EXPECT_EQ(IoSelect(n, set.data(n), nullptr, nullptr, &tv), 1);
    later.join();
    for (std::size_t i = 0; i < ev.fds.size(); ++i) EXPECT_EQ(set.is_set(ev.fds[i]), i == 65) << i;
}

TEST(IoSelect, PlainDescriptorsAreAlwaysWritable) {
    Events ev;
    int a = ev.add(), b = ev.add();
    int n = std::max(a, b) + 1;
    IoFdSet rd, wr;
    rd.set(a);
    wr.set(b);
    EXPECT_EQ(IoSelect(n, rd.data(n), wr.data(n), nullptr, nullptr), 1);
    EXPECT_FALSE(rd.is_set(a));
    EXPECT_TRUE(wr.is_set(b));
}

TEST(IoSelect, TimesOutWithClearedSets) {
    Events ev;
    int a = ev.add();
    IoFdSet set;
    set.set(a);
    IoTimeval tv{0, 250000};
    auto start = Clock::now();
    EXPECT_EQ(IoSelect(a + 1, set.data(a + 1), nullptr, nullptr, &tv), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(240));
    EXPECT_FALSE(set.is_set(a));
}

TEST(IoSelect, PendingWakeUpEndsTheNextWait) {
    Events ev;
    int a = ev.add();
    ThHandle self = ThSelf();
    ASSERT_NE(ThQueueApc(self, 0), 0);
    IoFdSet set;
    set.set(a);
    errno = 0;
    EXPECT_EQ(IoSelect(a + 1, set.data(a + 1), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, kIoWokenByApc);
    ThClose(self);
    // Consumed: the next wait runs to its time-out.
    IoTimeval tv{0, 10000};
    set.set(a);
    EXPECT_EQ(IoSelect(a + 1, set.data(a + 1), nullptr, nullptr, &tv), 0);
}

TEST(IoSelect, FailsAtOnceWithNothingToWaitOn) {
    IoFdSet set;
    auto start = Clock::now();
    EXPECT_EQ(IoSelect(64, set.data(64), nullptr, nullptr, nullptr), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

TEST(IoSelect, FailsOnAClosedOrUnknownDescriptor) {
    int fd = _HandleSave(-1, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(_HandleClose(fd), 0);
    IoFdSet set;
    set.set(fd);
    EXPECT_EQ(IoSelect(fd + 1, set.data(fd + 1), nullptr, nullptr, nullptr), -1);
    int flags = kIoRead;
    EXPECT_EQ(_HandlePoll(fd, &flags, nullptr, nullptr), -1);
    EXPECT_EQ(_HandleClose(fd), -1);
}

// A handle kind with a poll function: ready when its counter says so.
struct Counted {
    std::atomic<int>* destroyed;
    int ready;
};
int poll_counted(void* state, int* flags, HandleRegisterFn, void*) {
    auto* c = static_cast<Counted*>(state);
    *flags &= c->ready ? kIoRead : 0;
    return *flags ? 1 : 0;
}
void destroy_counted(void* state) { static_cast<Counted*>(state)->destroyed->fetch_add(1); }
// Enters a ready Counted handle; its descriptor, with *out its record.
int save_ready_counted(std::atomic<int>* destroyed, Counted** out) {
    auto* c = static_cast<Counted*>(_HandleAllocState(sizeof(Counted), destroy_counted));
    if (!c) return -1;
    c->destroyed = destroyed;
    c->ready = 1;
    *out = c;
    return _HandleSave(-1, c, poll_counted);
}

TEST(HandleTable, ClosedHandleGivesNoStateAndIsFreedByItsLastHolder) {
    std::atomic<int> destroyed{0};
    Counted* c = nullptr;
    int fd = save_ready_counted(&destroyed, &c);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD), -1); // a real descriptor of the process

    auto* held = static_cast<Counted*>(_HandleGetState(fd));
    ASSERT_EQ(held, c);
    // The record's mutex is recursive.
    auto* again = static_cast<Counted*>(_HandleGetState(fd));
    EXPECT_EQ(again, c);
    _HandleReleaseState(again);

    int flags = kIoRead | kIoWrite;
    EXPECT_EQ(_HandlePoll(fd, &flags, nullptr, nullptr), 1);
    EXPECT_EQ(flags, kIoRead);

    EXPECT_EQ(_HandleClose(fd), 0);
    EXPECT_EQ(destroyed.load(), 0); // still held
    EXPECT_EQ(_HandleGetState(fd), nullptr);
    _HandleReleaseState(held);
    EXPECT_EQ(destroyed.load(), 1);
}

// Handles that only register what to wait on are still looked at when
// another handle is ready without waiting: a handle that is ready on every
// call does not hide a signalled descriptor.
TEST(IoSelect, ReadyHandleDoesNotHideASignalledDescriptor) {
    std::atomic<int> destroyed{0};
    Counted* c = nullptr;
    int busy = save_ready_counted(&destroyed, &c);
    ASSERT_GE(busy, 0);
    Events ev;
    int quiet = ev.add(), signalled = ev.add();
    signal_fd(signalled);
    int n = std::max({busy, quiet, signalled}) + 1;
    for (int round = 0; round < 3; ++round) {
        IoFdSet set;
        set.set(busy);
        set.set(quiet);
        set.set(signalled);
        EXPECT_EQ(IoSelect(n, set.data(n), nullptr, nullptr, nullptr), 2);
        EXPECT_TRUE(set.is_set(busy));
        EXPECT_TRUE(set.is_set(signalled));
        EXPECT_FALSE(set.is_set(quiet));
    }
    // Alone, the signalled descriptor is found by the wait itself.
    IoFdSet one;
    one.set(quiet);
    one.set(signalled);
    IoTimeval tv{5, 0};
    EXPECT_EQ(IoSelect(n, one.data(n), nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(one.is_set(signalled));
    EXPECT_FALSE(one.is_set(quiet));
    EXPECT_EQ(_HandleClose(busy), 0);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(HandleTable, DescriptorsOfSavedHandlesNeverCollide) {
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) {
        int fd = _HandleSave(-1, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(std::adjacent_find(fds.begin(), fds.end()), fds.end());
    for (int fd : fds) EXPECT_EQ(_HandleClose(fd), 0);
    HandleList* a = nullptr;
    HandleList* b = nullptr;
    HandleListInit(&a);
    HandleListInit(&b);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a, b);
}

} // namespace
