/*
 * Checks the threads, thread-local slots, wake-ups, spin locks, conditions and named locks of the
 * vyx runtime, the locks also between processes and users. The return values differ by group:
 * ThJoin and ThCondWait give 1 for success and 0 when the time runs out, while ThWaitNamedLock
 * gives 0 when the lock is taken and 1 when it is not. A wake-up is queued on a thread's handle
 * and stays until that thread uses it up, so one left over would end a later wait early. The named
 * lock tests work below a temporary root, and two of them must start as root.
 */
#include "core/runtime/os/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/runtime/os/paths.h"
#include "testing/as_nobody.h"
#include "testing/temp_root.h"

namespace vyx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Threads, JoinWaitsForTheExitCodeAndTimesOut) {
    std::atomic<bool> go{false};
    // The lambda captures nothing so that it can become a plain function pointer; the flag travels
    // through the void pointer. The flag is a local of the test and must outlive the thread, which
    // the join without a time limit ensures.
    ThHandle t = ThCreate(nullptr, [](void* p) -> std::uint32_t {
        auto* g = static_cast<std::atomic<bool>*>(p);
        while (!g->load()) std::this_thread::sleep_for(1ms);
        return 42;
    }, &go);
    ASSERT_NE(t, nullptr);
    std::uint32_t code = 0;
    // A join that times out leaves the handle valid, so the same one is joined three times: a
    // poll, a short wait and one without limit.
    EXPECT_EQ(ThJoin(t, 0, &code), 0);
    EXPECT_EQ(ThJoin(t, 20, &code), 0);
    go = true;
    EXPECT_EQ(ThJoin(t, kThInfinite, &code), 1);
    EXPECT_EQ(code, 42u);
    ThClose(t);
    ThHandle self = ThSelf();
    EXPECT_EQ(ThJoin(self, 0, &code), 0); // not started by ThCreate
    ThClose(self);
}

// The table has 64 entries; slots past them work but have no destructor.
TEST(ThreadLocalSlots, DestructorsRunAtTheEndOfCreatedThreadsOnly) {
    // Static, so that the destructor can use the counters without a capture and stay convertible
    // to a function pointer.
    static std::atomic<int> calls{0}, null_calls{0};
    auto dtor = [](void* v) {
        ++calls;
        if (!v) ++null_calls;
    };
    std::vector<std::uint32_t> slots(kThTlsSlots + 1);
    for (auto& s : slots) ASSERT_EQ(ThTlsAlloc(&s, dtor), 0);
    static std::vector<std::uint32_t>* all = &slots;
    auto body = [](void*) -> std::uint32_t {
        int n = 0;
        // The condition raises n before the value is stored, so slot 0 gets 1, slot 2 gets 3 and
        // no stored value is null. Of the 65 slots the odd ones stay unset, 32 in all, which is
        // the kThTlsSlots / 2 null calls expected below.
        for (auto s : *all)
            if (n++ % 2 == 0) (void)ThTlsSet(s, reinterpret_cast<void*>(std::uintptr_t(n)));
        void* v = nullptr;
        (void)ThTlsGet((*all)[0], &v);
        return v == reinterpret_cast<void*>(1) ? 0 : 1;
    };
    ThHandle t = ThCreate(nullptr, body, nullptr);
    std::uint32_t code = 9;
    ASSERT_EQ(ThJoin(t, 5000, &code), 1);
    ThClose(t);
    EXPECT_EQ(code, 0u);
    // Read right after the join, so the destructors must have finished before ThJoin reports the
    // end.
    EXPECT_EQ(calls.load(), kThTlsSlots);        // the 65th has none
    EXPECT_EQ(null_calls.load(), kThTlsSlots / 2); // unset values still reach their destructor
    calls = 0;
    std::thread([&] { body(nullptr); }).join();  // not started by ThCreate
    EXPECT_EQ(calls.load(), 0);
}

TEST(Wakeups, ApcEndsAnAlertableSleepAndStaysPendingUntilThen) {
    ThHandle self = ThSelf();
    EXPECT_EQ(ThQueueApc(self, 0), 1);
    auto t0 = Clock::now();
    EXPECT_EQ(ThSleep(5000, true), 1); // pending wake-up: at once
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(ThSleep(10, true), 0);   // consumed
    // If the waker runs before the sleep begins, its wake-up stays pending and ends the sleep at
    // once, so the order of the two threads does not matter.
    std::thread waker([self] {
        std::this_thread::sleep_for(30ms);
        ThQueueApc(self, 1);
    });
    t0 = Clock::now();
    EXPECT_EQ(ThSleep(5000, true), 1);
    EXPECT_LT(Clock::now() - t0, 2s);
    waker.join();
    // The fd is what a readiness wait polls.
    ThQueueApc(self, 2);
    // ThApcEventFd takes no handle: it belongs to the calling thread. With a timeout of 0 poll
    // only reports whether it is readable now.
    pollfd p{ThApcEventFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    // Consuming takes the pending wake-up away, so the second call finds nothing.
    EXPECT_TRUE(ThApcConsume());
    EXPECT_FALSE(ThApcConsume());
    ThClose(self);
}

TEST(SpinLock, KeepsCountersExactAndTryLockGivesUp) {
    std::uint32_t word = 0;
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int j = 0; j < 20000; ++j) {
                ThSpinLock(&word);
                // The counter is a plain long. Two threads inside the lock at once would lose
                // increments and leave it below 4 * 20000 = 80000.
                ++counter;
                ThSpinUnlock(&word);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 80000);
    // The lock does not know its holder: a second try from the same thread fails like one from
    // another thread.
    EXPECT_EQ(ThSpinTryLock(&word), 1);
    EXPECT_EQ(ThSpinTryLock(&word), 0); // stays held
    ThSpinUnlock(&word);
    // A free lock is the value 0, so a zeroed word needs no other setup.
    EXPECT_EQ(word, 0u);
}

// The lock word in memory shared with a child process guards a counter
// that both increment.
TEST(SpinLock, GuardsMemorySharedBetweenProcesses) {
    struct Shared {
        std::uint32_t word;
        long counter;
    };
    // MAP_SHARED is essential: with a private mapping the child would count in its own copy and
    // the parent would end at 50000.
    void* m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto* sh = new (m) Shared{0, 0};
    auto work = [sh] {
        for (int i = 0; i < 50000; ++i) {
            ThSpinLock(&sh->word);
            // Read and write are separate steps, so if both processes were inside the lock, one
            // increment would overwrite the other.
            long v = sh->counter;
            sh->counter = v + 1;
            ThSpinUnlock(&sh->word);
        }
    };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        work();
        // Leaves without exit handlers or a second flush of buffers inherited from the parent, and
        // keeps the child out of the remaining tests.
        _exit(0);
    }
    work();
    int status = 0;
    // The total is complete only once the child has ended.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(sh->counter, 100000);
    munmap(m, sizeof(Shared));
}

// A condition with the mutex its waiters hold. The destructor destroys the condition, so threads
// that use it must be joined before the fixture goes out of scope.
struct CondFixture {
    std::mutex m;
    ThCond c = nullptr;
    CondFixture() { ThCondCreate(&c); }
    ~CondFixture() { ThCondDestroy(c); }
};

TEST(Condition, TimesOutLeavesNoWaiterAndBroadcastWakesEveryone) {
    CondFixture f;
    {
        std::unique_lock lk(f.m);
        EXPECT_EQ(ThCondWait(f.c, f.m, 0), 0);
        ThCondBroadcast(f.c);            // nobody waits: nothing left pending
        // A broadcast that was remembered would make this wait return 1.
        EXPECT_EQ(ThCondWait(f.c, f.m, 0), 0);
    }
    // All three are guarded by f.m.
    int ready = 0, woken = 0;
    bool flag = false;
    std::vector<std::thread> ts;
    for (int i = 0; i < 7; ++i) // more than the first 5 entries
        ts.emplace_back([&] {
            std::unique_lock lk(f.m);
            ++ready;
            // A wait can end without the flag being set, so the flag decides and the wait is
            // repeated. Only waits that return 1 are counted.
            while (!flag)
                if (ThCondWait(f.c, f.m, 10000) == 1) ++woken;
        });
    for (;;) {
        std::unique_lock lk(f.m);
        // Each thread holds the mutex from raising ready until ThCondWait lets go of it. Seeing 7
        // under the mutex therefore means that all seven are already waiting, and the broadcast
        // cannot come too early.
        if (ready == 7) break;
        // Released before sleeping, or the threads could not get in to raise ready.
        lk.unlock();
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    {
        std::unique_lock lk(f.m);
        // Changed under the mutex, so no thread can test the old value and then begin to wait
        // after the broadcast.
        flag = true;
        ThCondBroadcast(f.c);
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(woken, 7);
}

TEST(Condition, ApcEndsTheWaitWithZero) {
    CondFixture f;
    ThHandle self = ThSelf();
    std::thread waker([self] {
        std::this_thread::sleep_for(30ms);
        ThQueueApc(self, 0);
    });
    std::unique_lock lk(f.m);
    auto t0 = Clock::now();
    EXPECT_EQ(ThCondWait(f.c, f.m, 10000), 0);
    // The wait returns 0 for a wake-up as for a timeout; only the time taken tells them apart,
    // under 5 of the 10 seconds.
    EXPECT_LT(Clock::now() - t0, 5s);
    lk.unlock();
    waker.join();
    ThClose(self);
}

class NamedLockTest : public vesk::testing::RootedTest {};

TEST_F(NamedLockTest, SecondHandleWaitsUntilTheFirstReleases) {
    ThNamedLock a = nullptr, b = nullptr;
    ASSERT_EQ(ThOpenNamedLock(&a, "Global\\store/../x"), 0);
    ASSERT_EQ(ThOpenNamedLock(&b, "Global\\store/../x"), 0);
    // The backslash becomes %5C and each slash %2F, so the name stays a single file name and its
    // ".." cannot lead out of the folder.
    EXPECT_TRUE(std::filesystem::exists(root_.path() / "shared" / "lock.Global%5Cstore%2F..%2Fx"));
    EXPECT_EQ(ThWaitNamedLock(a, 0), 0);
    EXPECT_EQ(ThWaitNamedLock(a, 0), 0); // recursive for its holder
    std::thread other([&] {
        // The lock belongs to the thread that took it, not to the handle: another thread has to
        // wait with either one.
        EXPECT_EQ(ThWaitNamedLock(b, 30), 1);
        EXPECT_EQ(ThWaitNamedLock(a, 30), 1); // the same handle from another thread
    });
    other.join();
    ThReleaseNamedLock(a);
    // Two successful waits need two releases; after only one the lock would still be held.
    ThReleaseNamedLock(a);
    std::thread third([&] {
        EXPECT_EQ(ThWaitNamedLock(b, 1000), 0);
        ThReleaseNamedLock(b);
    });
    third.join();
    ThCloseNamedLock(a);
    ThCloseNamedLock(b);
}

TEST_F(NamedLockTest, LockOfAThreadThatEndedIsAbandonedAndAcquired) {
    ThNamedLock l = nullptr;
    ASSERT_EQ(ThOpenNamedLock(&l, "abandon"), 0);
    ThHandle t = ThCreate(nullptr, [](void* p) -> std::uint32_t {
        // The thread ends without a release and returns the result of the wait as its exit code,
        // so 0 shows that it did hold the lock.
        return std::uint32_t(ThWaitNamedLock(static_cast<ThNamedLock>(p), 0));
    }, l);
    std::uint32_t code = 9;
    ASSERT_EQ(ThJoin(t, 5000, &code), 1);
    ThClose(t);
    EXPECT_EQ(code, 0u);
    std::this_thread::sleep_for(10ms);
    // Taking over an abandoned lock gives the ordinary 0, with no separate value for it.
    EXPECT_EQ(ThWaitNamedLock(l, 1000), 0);
    ThReleaseNamedLock(l);
    ThCloseNamedLock(l);
}

// The lock files of every user live in one sticky folder; what another user
// put there under a lock's name is used read-only, and a link or a FIFO is
// refused instead of followed or waited on.
TEST_F(NamedLockTest, LockFilesLiveInTheMachineSharedFolder) {
    ThNamedLock l = nullptr;
    ASSERT_EQ(ThOpenNamedLock(&l, "store"), 0);
    const auto dir = root_.path() / "shared";
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Everyone may create files here, but the sticky bit lets only a file's owner, the folder's
    // owner or root remove or rename them.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::stat((dir / "lock.store").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ThCloseNamedLock(l);

    ::chmod((dir / "lock.store").c_str(), 0444); // made by someone else, read-only
    ASSERT_EQ(ThOpenNamedLock(&l, "store"), 0);
    EXPECT_EQ(ThWaitNamedLock(l, 0), 0);
    ThReleaseNamedLock(l);
    ThCloseNamedLock(l);

    std::filesystem::create_symlink(root_.path() / "elsewhere", dir / "lock.linked");
    EXPECT_EQ(ThOpenNamedLock(&l, "linked"), -1);
    // The link points to a file that does not exist, so an open that followed it while creating
    // would have made this one.
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "elsewhere"));
    ASSERT_EQ(::mkfifo((dir / "lock.fifo").c_str(), 0666), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, so this call must return by
    // itself.
    EXPECT_EQ(ThOpenNamedLock(&l, "fifo"), -1);
}

TEST_F(NamedLockTest, ProcessesOfAnotherUserWaitForTheHolder) {
    ASSERT_EQ(::geteuid(), 0u) << "run as root: the test drops to nobody";
    ThNamedLock l = nullptr;
    ASSERT_EQ(ThOpenNamedLock(&l, "CertificateCache"), 0);
    ASSERT_EQ(ThWaitNamedLock(l, 0), 0);
    ::chmod(root_.path().c_str(), 0755);
    // The root folder was set to 0755 just above so that nobody can pass through it. The codes 101
    // and 102 tell a failed open from a wait that did not time out.
    const int code = vesk::testing::run_as_nobody([] {
        ThNamedLock mine = nullptr;
        if (ThOpenNamedLock(&mine, "CertificateCache") != 0) return 101;
        return ThWaitNamedLock(mine, 100) == 1 ? 0 : 102; // root holds it
    });
    EXPECT_EQ(code, 0);
    ThReleaseNamedLock(l);
    ThCloseNamedLock(l);
}

// A lock of one user's processes: in that user's own folder, which another
// user can neither open a file in nor hand over in its place.
TEST_F(NamedLockTest, UserLocksAreOutOfOtherUsersReach) {
    ASSERT_EQ(::geteuid(), 0u) << "run as root: the test drops to nobody";
    ThNamedLock l = nullptr;
    ASSERT_EQ(ThOpenUserLock(&l, "vesk.soft-eid.0.x"), 0);
    ASSERT_EQ(ThWaitNamedLock(l, 0), 0);
    const auto dir = vesk::paths::user_lock_dir();
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(dir / "lock.vesk.soft-eid.0.x"));
    ::chmod(root_.path().c_str(), 0755);
    ::chmod((root_.path() / "run").c_str(), 01777);
    // The path is built before the change of user, so the child tries root's file and not one of
    // its own. The modes set above let nobody pass through the root folder and create entries in
    // "run".
    const std::string file = (dir / "lock.vesk.soft-eid.0.x").string();
    const int code = vesk::testing::run_as_nobody([&] {
        if (::open(file.c_str(), O_RDONLY) >= 0) return 101;
        // Its own lock, and root's name made by nobody is nobody's alone.
        ThNamedLock mine = nullptr;
        // Root still holds its lock of this name, so a wait of 0 ms can succeed only if nobody's
        // lock is a different file.
        if (ThOpenUserLock(&mine, "vesk.soft-eid.0.x") != 0 || ThWaitNamedLock(mine, 0) != 0) return 102;
        ThReleaseNamedLock(mine);
        ThCloseNamedLock(mine);
        return 0;
    });
    EXPECT_EQ(code, 0);
    ThReleaseNamedLock(l);
    ThCloseNamedLock(l);

    // A folder of that name that is not closed to others is not used.
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(ThOpenUserLock(&l, "vesk.soft-eid.0.x"), -1);
    // The handle closed above was not null, so the failed open itself must have cleared it.
    EXPECT_EQ(l, nullptr);
}

TEST_F(NamedLockTest, RefusesBadNames) {
    ThNamedLock l = nullptr;
    EXPECT_EQ(ThOpenNamedLock(&l, ""), -1);
    // 300 characters exceed the 255 bytes that common Linux file systems allow for a file name.
    EXPECT_EQ(ThOpenNamedLock(&l, std::string(300, 'n').c_str()), -1);
    EXPECT_EQ(l, nullptr);
}

} // namespace
} // namespace vyx
