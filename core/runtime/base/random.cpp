// The process random pool.
#include "core/runtime/base/random.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include "algorithms/crypto/sha1.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"

namespace vyx {

void RandomPool::set_state(const std::uint8_t state[kStateSize]) noexcept { std::memcpy(s_, state, kStateSize); }
void RandomPool::get_state(std::uint8_t out[kStateSize]) const noexcept { std::memcpy(out, s_, kStateSize); }

void RandomPool::mix(const void* data, std::size_t n) noexcept {
    vesk::crypto::Sha1 h;
    h.init();
    if (n) h.update(data, n);
    h.update(s_, kStateSize);
    h.final(s_);
    h.wipe();
}

void RandomPool::generate(std::uint8_t* out, std::size_t n) noexcept {
    std::uint32_t words[5];
    for (int i = 0; i < 5; ++i)
        words[i] = std::uint32_t(s_[4 * i]) << 24 | std::uint32_t(s_[4 * i + 1]) << 16 |
                   std::uint32_t(s_[4 * i + 2]) << 8 | s_[4 * i + 3];
    vesk::crypto::sha1_chain_output(words, out, n);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k) s_[4 * i + k] = std::uint8_t(words[i] >> (24 - 8 * k));
    vesk::secure_wipe(words, sizeof words);
}

void RandomPool::wipe() noexcept { vesk::secure_wipe(s_, kStateSize); }

namespace {

constexpr std::size_t kSeedBytes = 32;  // at start and after fork
constexpr std::size_t kFreshBytes = 20; // before every draw

// Kernel bytes. Should getrandom(2) ever fail for good, the clocks and ids
// still go in, and the failure is traced; the pool itself never fails.
void kernel_bytes(std::uint8_t* out, std::size_t n) {
    std::uint8_t* p = out;
    std::size_t left = n;
    while (left) {
        ssize_t got = ::getrandom(p, left, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += got;
        left -= std::size_t(got);
    }
    if (!left) return;
    VESK_TRACE(TRC_ERROR, " VYX: getrandom failed <%d>\n", errno);
    struct {
        timespec real, mono;
        pid_t pid;
    } fallback{};
    ::clock_gettime(CLOCK_REALTIME, &fallback.real);
    ::clock_gettime(CLOCK_MONOTONIC, &fallback.mono);
    fallback.pid = ::getpid();
    std::memset(p, 0, left);
    std::memcpy(p, &fallback, left < sizeof fallback ? left : sizeof fallback);
}

// The process pool and the lock that guards every field of it. Draws run on
// a pool of the drawing thread's own, so that threads do not queue behind
// one chain of hashes: it starts as a block of the process pool's output and
// is made again from it whenever the process pool changes otherwise than by
// making such a block (a seed, a fast poll, a fork), which `epoch` counts.
struct ProcessPool {
    std::mutex lock;
    RandomPool pool;
    bool loaded = false; // the saved state (or kernel bytes) is in place
    bool polled = false; // seeded from the kernel in this process
    std::atomic<std::uint64_t> epoch{1}; // raised under the lock
};

struct ThreadPool {
    RandomPool pool;
    std::uint64_t epoch = 0; // of the process pool it was made from; 0: none yet
    ThreadPool() = default;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool() { pool.wipe(); }
};

thread_local ThreadPool t_pool;

ProcessPool& process_pool() {
    static ProcessPool* p = [] {
        auto* pp = new ProcessPool();
        // A child must not go on with its parent's state, and must not
        // inherit the lock held by another thread of the parent.
        ::pthread_atfork([] { process_pool().lock.lock(); }, [] { process_pool().lock.unlock(); },
                         [] {
                             ProcessPool& c = process_pool();
                             c.polled = false;
                             c.epoch.fetch_add(1);
                             c.lock.unlock();
                         });
        return pp;
    }();
    return *p;
}

// The saved state, or kernel bytes where there is none (never zeros).
void read_saved_state(std::uint8_t out[RandomPool::kStateSize]) {
    std::uint32_t n = RandomPool::kStateSize;
    if (OsRetrieveSecret(kRndStateName, out, &n) != 0 || n != RandomPool::kStateSize)
        kernel_bytes(out, RandomPool::kStateSize);
}

// Loads the saved state on first use (outside the lock: it reads the
// registry), then returns with the lock held and the pool seeded.
std::unique_lock<std::mutex> ready_pool() {
    ProcessPool& pp = process_pool();
    std::unique_lock<std::mutex> held(pp.lock);
    if (!pp.loaded) {
        held.unlock();
        std::uint8_t saved[RandomPool::kStateSize];
        read_saved_state(saved);
        held.lock();
        if (!pp.loaded) {
            pp.pool.set_state(saved);
            pp.loaded = true;
        } else {
            pp.pool.mix(saved, sizeof saved);
        }
        vesk::secure_wipe(saved, sizeof saved);
    }
    if (!pp.polled) {
        std::uint8_t seed[kSeedBytes];
        kernel_bytes(seed, sizeof seed);
        pp.pool.mix(seed, sizeof seed);
        vesk::secure_wipe(seed, sizeof seed);
        pp.polled = true;
        pp.epoch.fetch_add(1);
    }
    return held;
}

// The calling thread's pool, made again from the process pool when that
// has changed since.
RandomPool& thread_pool() {
    ProcessPool& pp = process_pool();
    ThreadPool& t = t_pool;
    if (t.epoch == pp.epoch.load(std::memory_order_acquire)) return t.pool;
    std::uint8_t block[RandomPool::kStateSize];
    {
        auto held = ready_pool();
        pp.pool.generate(block, sizeof block);
        t.epoch = pp.epoch.load(std::memory_order_relaxed);
    }
    t.pool.set_state(block);
    vesk::secure_wipe(block, sizeof block);
    return t.pool;
}

} // namespace

std::uint32_t RndAddSeed(const void* data, std::size_t length) {
    auto held = ready_pool();
    ProcessPool& pp = process_pool();
    pp.pool.mix(data, data ? length : 0);
    pp.epoch.fetch_add(1);
    return 0;
}

void RndSlowPoll() { (void)ready_pool(); }

void RndFastPoll() {
    std::uint8_t fresh[kFreshBytes];
    kernel_bytes(fresh, sizeof fresh);
    {
        auto held = ready_pool();
        ProcessPool& pp = process_pool();
        pp.pool.mix(fresh, sizeof fresh);
        pp.epoch.fetch_add(1);
    }
    vesk::secure_wipe(fresh, sizeof fresh);
}

std::uint32_t RndGetBytes(void* out, std::size_t length) {
    // Fresh kernel bytes go into every draw, on the thread's own pool.
    std::uint8_t fresh[kFreshBytes];
    kernel_bytes(fresh, sizeof fresh);
    RandomPool& pool = thread_pool();
    pool.mix(fresh, sizeof fresh);
    if (out && length) pool.generate(static_cast<std::uint8_t*>(out), length);
    vesk::secure_wipe(fresh, sizeof fresh);
    return 0;
}

bool RndPoolLoaded() {
    ProcessPool& pp = process_pool();
    std::lock_guard held(pp.lock);
    return pp.loaded;
}

std::uint32_t RndSaveState(void*) {
    std::uint8_t stored[RandomPool::kStateSize];
    read_saved_state(stored);
    std::uint8_t folded[RandomPool::kStateSize];
    {
        // S = SHA1(S || stored), in one step under the lock.
        auto held = ready_pool();
        RandomPool& pool = process_pool().pool;
        std::uint8_t current[RandomPool::kStateSize];
        pool.get_state(current);
        vesk::crypto::Sha1 h;
        h.init();
        h.update(current, sizeof current);
        h.update(stored, sizeof stored);
        h.final(folded);
        h.wipe();
        pool.set_state(folded);
        process_pool().epoch.fetch_add(1);
        vesk::secure_wipe(current, sizeof current);
    }
    std::uint32_t rc = OsStoreSecret(kRndStateName, folded, sizeof folded);
    vesk::secure_wipe(stored, sizeof stored);
    vesk::secure_wipe(folded, sizeof folded);
    return rc;
}

} // namespace vyx
