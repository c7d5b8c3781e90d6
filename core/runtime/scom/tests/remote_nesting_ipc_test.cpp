// Replies that arrive while the server's one listen thread is nested in
// other calls reach their waiters without waiting for a time-out.
#include <algorithm>
#include <atomic>
#include <vector>

#include "core/runtime/scom/tests/scom_remote_test_util.h"

namespace vesk::testing {
namespace {

class RemoteNesting : public RemoteTest {};

// Three callers whose calls call back into this process keep the helper's
// listen thread nested in call_backs, with remote releases (served without
// nesting) in between. Every caller waits on the server, so a reply filed
// but not noticed by its waiter stalls all of them until the wait slice
// (10 s) ends; a healthy call takes milliseconds even on a loaded machine.
TEST_F(RemoteNesting, CallBacksNestedInTheListenThreadAreAnsweredWithoutStall) {
    std::unique_ptr<ChildProcess> server;
    std::string ior = start(server, {"serve"});
    ASSERT_FALSE(ior.empty());
    auto t = connect<ITestAll>(ior);
    ASSERT_TRUE(t);
    constexpr int kCallers = 3;
    std::atomic<int> wrong{0};
    std::atomic<long long> slowest_ms{0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                auto* cb = new Counter(0);
                auto began = std::chrono::steady_clock::now();
                std::uint32_t sum = 0;
                // Counter at 0: the adds answer 1 and 2.
                if (t->call_back(cb, 2, &sum) != 0 || sum != 3) ++wrong;
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               began)
                              .count();
                long long seen = slowest_ms.load();
                while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
                }
                cb->release();
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LT(slowest_ms.load(), 5000) << "a call waited for a reply that had arrived";
}

} // namespace
} // namespace vesk::testing
