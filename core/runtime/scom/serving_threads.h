#pragma once
// Threads that serve sCom calls beside the listen thread while the object
// lives: the programs that publish objects (the card server, the logon
// agent) keep one for their run.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/runtime/scom/scom.h"

namespace vesk {

class ServingThreads {
public:
    // `count` threads, each waiting at most `poll_ms` per round.
    ServingThreads(int count, std::uint32_t poll_ms) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, poll_ms] {
                while (running_.load()) (void)sComWork(poll_ms);
            });
    }
    ~ServingThreads() {
        running_.store(false);
        for (auto& t : threads_) t.join();
    }
    ServingThreads(const ServingThreads&) = delete;
    ServingThreads& operator=(const ServingThreads&) = delete;

private:
    std::atomic<bool> running_{true};
    std::vector<std::thread> threads_;
};

} // namespace vesk
