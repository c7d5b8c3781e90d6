// The "random" object: what it reports about itself and that it draws
// exactly the bytes asked for from the core library's pool.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "algorithms/plugin/tests/alg_test_util.h"
#include "testing/json.h"

namespace vesk {
namespace {

using alg_test::hex;

using testing::to_hex;
using RandomTest = testing::PluginTest;

// Looks the "random" object up by name through the registry and checks it only through its
// interface: identity, byte counts, draws and seeding. Each test starts from the reference this
// helper returns, and a failed lookup is recorded as a test failure while an empty reference still
// comes back. Output buffers and pointers are filled beforehand where a test must show that a call
// replaced them or left them alone.
Ref<IAlgRandom> make_random() {
    Ref<IAlgRandom> r;
    EXPECT_EQ(alg_from_name("random", AlgType::random, r), 0u);
    return r;
}


TEST_F(RandomTest, DescribesItselfAsTheRegistryEntry) {
    Ref<IAlgRandom> r = make_random();
    ASSERT_TRUE(r);
    Buffer id;
    ASSERT_EQ(r->get_id(id), 0u);
    EXPECT_EQ(hex(id), "2a8572360201");
    Buffer params;
    // Filled first, so that the size of 0 below shows the call emptied the buffer.
    ASSERT_EQ(params.assign("x", 1), 0u);
    ASSERT_EQ(r->get_parameters(params), 0u);
    EXPECT_EQ(params.size, 0u);
    LibString name;
    ASSERT_EQ(r->get_name(name.put()), 0u);
    EXPECT_STREQ(name.get(), "random");
    std::uint32_t kind = 0;
    ASSERT_EQ(r->get_type(kind), 0u);
    EXPECT_EQ(kind, 5u);
    // A non-null start value shows that a refused query leaves the caller's pointer untouched.
    void* other = &kind;
    EXPECT_EQ(r->query_interface(IAlgHash::iid, &other), 100u);
    EXPECT_EQ(other, &kind);
}

TEST_F(RandomTest, GivesExactlyTheCountAskedForAndEmptyForZero) {
    Ref<IAlgRandom> r = make_random();
    // The counts step over 20 by one on each side and include its double, so both partial and
    // whole multiples are drawn.
    for (std::uint32_t n : {0u, 1u, 19u, 20u, 21u, 40u, 1000u}) {
        Buffer out;
        // Old content must be replaced even for a count of 0, where the data pointer has to become
        // null.
        ASSERT_EQ(out.assign("old", 3), 0u);
        ASSERT_EQ(r->get_bytes(n, out), 0u) << n;
        EXPECT_EQ(out.size, n);
        if (n == 0) {
            EXPECT_EQ(out.data, nullptr);
        }
    }
}

TEST_F(RandomTest, SuccessiveDrawsDifferAcrossObjectsAndThreads) {
    std::set<std::string> seen;
    Ref<IAlgRandom> a = make_random(), b = make_random();
    for (int i = 0; i < 50; ++i) {
        Buffer x, y;
        ASSERT_EQ(a->get_bytes(20, x), 0u);
        ASSERT_EQ(b->get_bytes(20, y), 0u);
        // insert gives false for a value already present, so a repeat among the 100 draws of both
        // objects fails here.
        EXPECT_TRUE(seen.insert(hex(x)).second);
        EXPECT_TRUE(seen.insert(hex(y)).second);
    }
    // Objects on several threads draw from one locked pool.
    std::vector<std::string> per_thread(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Ref<IAlgRandom> r = make_random();
            for (int i = 0; i < 200; ++i) {
                Buffer x;
                // Each thread writes only its own element, so the vector needs no lock; the last
                // successful draw remains.
                if (r->get_bytes(32, x) == 0) per_thread[t] = hex(x);
            }
        });
    for (auto& th : threads) th.join();
    // Read only after the joins, and compared with the earlier draws as well as between threads.
    for (const auto& s : per_thread) EXPECT_TRUE(seen.insert(s).second);
}

TEST_F(RandomTest, SeedAcceptsEmptyAndNonEmptyDataAndRefusesAPhantomBuffer) {
    Ref<IAlgRandom> r = make_random();
    Buffer empty;
    EXPECT_EQ(r->seed(empty), 0u);
    Buffer some;
    ASSERT_EQ(some.assign("seed material", 13), 0u);
    EXPECT_EQ(r->seed(some), 0u);
    Buffer phantom;
    phantom.size = 8;  // a size without bytes behind it
    EXPECT_EQ(r->seed(phantom), E_INVALID_PARAMETER);
    // The size returns to 0 so that the buffer no longer claims bytes when it is destroyed.
    phantom.size = 0;
}

} // namespace
} // namespace vesk
