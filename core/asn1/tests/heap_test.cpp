/*
 * Exercises a reference-counted heap that carves small blocks out of shared pages and gives larger
 * requests a block of their own. Each test owns its heap and returns what it took, so the page
 * counts depend on its own calls alone. A block's length, count and kind are read from its
 * pointer, without the heap.
 */
#include "core/asn1/heap.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Asn1Heap, NullPointersAreNoOps) {
    Asn1Heap heap;
    heap.release(nullptr);
    EXPECT_EQ(heap.add_ref(nullptr), nullptr);
    void* p = heap.realloc(nullptr, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Asn1Heap::block_length(p), 10u);
    EXPECT_FALSE(Asn1Heap::is_standalone(p));
    heap.release(p);
}

TEST(Asn1Heap, CarvesUpToPageSizeAndGivesLargerRequestsTheirOwnBlock) {
    Asn1Heap heap;
    const std::uint64_t fits = Asn1Heap::kPageSize - Asn1Heap::kHeaderSize;
    void* small = heap.alloc(0);
    // Header plus contents come to exactly kPageSize. The empty block already took room on the
    // first page, and one byte more would no longer fit any page.
    void* exact = heap.alloc(fits);
    void* large = heap.alloc(fits + 1);
    EXPECT_FALSE(Asn1Heap::is_standalone(small));
    EXPECT_EQ(Asn1Heap::block_length(small), 0u);
    EXPECT_FALSE(Asn1Heap::is_standalone(exact));
    EXPECT_TRUE(Asn1Heap::is_standalone(large));
    // The exact fit needed a fresh page.
    EXPECT_EQ(heap.live_pages(), 2);
    std::memset(exact, 0xAB, fits);
    std::memset(large, 0xCD, fits + 1);
    for (void* p : {small, exact, large}) heap.release(p);
}

TEST(Asn1Heap, RetiredPageLivesUntilItsLastBlockIsReleased) {
    Asn1Heap heap;
    void* first = heap.alloc(100);
    EXPECT_EQ(heap.live_pages(), 1);
    // Fill the page so that the heap moves on.
    void* big = heap.alloc(Asn1Heap::kPageSize - Asn1Heap::kHeaderSize);
    EXPECT_EQ(heap.live_pages(), 2);
    heap.release(first);
    EXPECT_EQ(heap.live_pages(), 1); // the retired page went with its only block
    heap.release(big);
    EXPECT_EQ(heap.live_pages(), 1); // the current page stays
}

TEST(Asn1Heap, SharedBlockSurvivesTheFirstRelease) {
    Asn1Heap heap;
    auto* p = static_cast<std::uint8_t*>(heap.alloc(16));
    std::memset(p, 7, 16);
    EXPECT_EQ(heap.add_ref(p), p);
    EXPECT_EQ(Asn1Heap::block_count(p), 2);
    heap.release(p);
    // Reading the block after a release is valid only because the second reference still holds it.
    EXPECT_EQ(Asn1Heap::block_count(p), 1);
    EXPECT_EQ(p[15], 7);
    heap.release(p);
}

TEST(Asn1Heap, ReallocKeepsSmallerPageBlocksAndMovesGrowingOnes) {
    Asn1Heap heap;
    auto* p = static_cast<std::uint8_t*>(heap.alloc(32));
    for (int i = 0; i < 32; ++i) p[i] = static_cast<std::uint8_t>(i);
    // Bytes 8 to 31 must outlive this shrink, since the loop below checks all 32.
    EXPECT_EQ(heap.realloc(p, 8), p);
    // Each result replaces the pointer passed in, so only s is released at the end.
    auto* q = static_cast<std::uint8_t*>(heap.realloc(p, 32));
    EXPECT_NE(q, p);
    auto* r = static_cast<std::uint8_t*>(heap.realloc(q, 20000)); // now standalone
    EXPECT_TRUE(Asn1Heap::is_standalone(r));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(r[i], i);
    auto* s = static_cast<std::uint8_t*>(heap.realloc(r, 40000));
    EXPECT_EQ(s[31], 31);
    EXPECT_EQ(Asn1Heap::block_length(s), 40000u);
    heap.release(s);
}

TEST(Asn1Heap, BlocksMadeAndReleasedOnManyThreadsBalance) {
    Asn1Heap heap;
    std::vector<std::thread> threads;
    std::vector<void*> shared(2000);
    for (auto& p : shared) p = heap.alloc(24);
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t. The
        // references stay valid because the threads are joined before heap and shared go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) heap.release(heap.alloc(static_cast<std::uint64_t>(i % 300)));
            // Values cross threads: each thread releases a quarter of the shared blocks.
            for (std::size_t i = static_cast<std::size_t>(t); i < shared.size(); i += 4) heap.release(shared[i]);
        });
    }
    for (auto& th : threads) th.join();
    // A lost decrement would leave a retired page counted here.
    EXPECT_EQ(heap.live_pages(), 1);
}

} // namespace
} // namespace vesk
