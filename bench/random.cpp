// The process random pool against OpenSSL's RAND_bytes: 8-byte draws per
// second and 4 KiB draws in MB/s, on one thread and on eight; and the pool's
// chain of SHA-1 steps alone, which bounds the 4 KiB figure from below.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/rand.h>

#include "algorithms/crypto/sha1.h"
#include "bench/bench_util.h"
#include "core/runtime/base/random.h"

namespace {

using DrawFn = std::function<void(std::uint8_t*, std::size_t)>;

void ours(std::uint8_t* p, std::size_t n) { (void)vyx::RndGetBytes(p, n); }
void openssl(std::uint8_t* p, std::size_t n) { (void)RAND_bytes(p, int(n)); }

// Draws per second of ours and of the anchor over `threads` threads, each
// making `per_thread` draws of `size` bytes; medians of alternating runs
// after a warm-up.
std::pair<double, double> draws_per_second(const DrawFn& ours_fn, const DrawFn& anchor_fn, std::size_t size,
                                           int threads, long per_thread, int reps = 15) {
    auto one_run = [&](const DrawFn& draw) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                std::vector<std::uint8_t> buf(size);
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                for (long i = 0; i < per_thread; ++i) draw(buf.data(), size);
            });
        while (ready.load() < threads) std::this_thread::yield();
        auto t0 = std::chrono::steady_clock::now();
        go.store(true, std::memory_order_release);
        for (auto& th : pool) th.join();
        auto t1 = std::chrono::steady_clock::now();
        return double(threads) * double(per_thread) / std::chrono::duration<double>(t1 - t0).count();
    };
    (void)one_run(ours_fn);
    (void)one_run(anchor_fn);
    return vesk::bench::paired_medians([&] { return one_run(ours_fn); }, [&] { return one_run(anchor_fn); }, reps);
}

} // namespace

int main() {
    // Both generators are seeded before anything is timed.
    std::uint8_t warm[64];
    ours(warm, sizeof warm);
    openssl(warm, sizeof warm);

    for (int threads : {1, 8}) {
        std::string tag = threads == 1 ? "1 thread" : "8 threads";
        long small = threads == 1 ? 50000 : 20000;
        long big = threads == 1 ? 1000 : 500;
        auto [a, b] = draws_per_second(ours, openssl, 8, threads, small);
        vesk::bench::report("RndGetBytes 8 B draws, " + tag, a, "draws/s", "RAND_bytes", b, false);
        auto [c, d] = draws_per_second(ours, openssl, 4096, threads, big);
        vesk::bench::report("RndGetBytes 4 KiB draws, " + tag, c * 4096 / 1e6, "MB/s", "RAND_bytes", d * 4096 / 1e6,
                            false);
    }
    // The floor of the figure above: the pool's chain of dependent SHA-1
    // steps alone (two compressions per 20 bytes), without the kernel bytes
    // and the mixing of a draw, beside the same RAND_bytes draws.
    std::uint32_t chain_state[5] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0xf0e1d2c3};
    auto chain = [&chain_state](std::uint8_t* p, std::size_t n) { vesk::crypto::sha1_chain_output(chain_state, p, n); };
    auto [e, f] = draws_per_second(chain, openssl, 4096, 1, 1000);
    vesk::bench::report("RndGetBytes 4 KiB draws, 1 thread: the SHA-1 chain alone", e * 4096 / 1e6, "MB/s",
                        "RAND_bytes", f * 4096 / 1e6, false);
    return 0;
}
