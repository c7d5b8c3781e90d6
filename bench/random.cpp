// The process random pool against OpenSSL's RAND_bytes: 8-byte draws per
// second and 4 KiB draws in MB/s, on one thread and on eight.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <openssl/rand.h>

#include "bench/bench_util.h"
#include "core/runtime/base/random.h"

namespace {

using DrawFn = std::function<void(std::uint8_t*, std::size_t)>;

void ours(std::uint8_t* p, std::size_t n) { (void)vyx::RndGetBytes(p, n); }
void openssl(std::uint8_t* p, std::size_t n) { (void)RAND_bytes(p, int(n)); }

// Draws per second over `threads` threads, each making `per_thread` draws of
// `size` bytes; median of several runs after a warm-up.
double draws_per_second(const DrawFn& draw, std::size_t size, int threads, long per_thread, int reps = 7) {
    auto one_run = [&] {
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
    (void)one_run();
    std::vector<double> rates;
    for (int r = 0; r < reps; ++r) rates.push_back(one_run());
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

} // namespace

int main() {
    // Both generators are seeded before anything is timed.
    std::uint8_t warm[64];
    ours(warm, sizeof warm);
    openssl(warm, sizeof warm);

    for (int threads : {1, 8}) {
        std::string tag = threads == 1 ? "1 thread" : "8 threads";
        long small = threads == 1 ? 200000 : 50000;
        long big = threads == 1 ? 4000 : 1000;
        double a = draws_per_second(ours, 8, threads, small);
        double b = draws_per_second(openssl, 8, threads, small);
        vesk::bench::report("RndGetBytes 8 B draws, " + tag, a, "draws/s", "RAND_bytes", b, false);
        double c = draws_per_second(ours, 4096, threads, big) * 4096 / 1e6;
        double d = draws_per_second(openssl, 4096, threads, big) * 4096 / 1e6;
        vesk::bench::report("RndGetBytes 4 KiB draws, " + tag, c, "MB/s", "RAND_bytes", d, false);
    }
    return 0;
}
