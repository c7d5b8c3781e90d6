// The section's layout, heap and queues, on plain memory.
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/ipc/ipc_section.h"

namespace {

using namespace vyx::ipc;

// Builds a section in an ordinary vector, drives it through its view and compares the results with
// the raw words underneath. The first tests pin down the layout, the bin sizes, the heap's
// accounting and the queue order on undamaged sections. The later ones write damage straight into
// the words, past the view, and expect the next operation that meets it to fail and leave the view
// broken. The tests share no section with each other.
struct Section {
    // The parentheses matter: a braced list would make a vector of two elements instead of
    // kSectionSize / 4 zeros.
    std::vector<std::uint32_t> words = std::vector<std::uint32_t>(kSectionSize / 4, 0);
    // Must stay declared after words, because members are initialised in that order and the view
    // is given the vector's storage; words must not be resized afterwards.
    SectionView view{reinterpret_cast<unsigned char*>(words.data())};
    Section() { view.init(4242); }
    // Takes a byte offset, which must be a multiple of 4: the division would quietly turn 1001
    // into word 250, the one at 1000.
    std::uint32_t at(std::uint32_t off) const { return words[off / 4]; }
    void put(std::uint32_t off, std::uint32_t v) { words[off / 4] = v; }
    std::uint32_t heap(std::uint32_t off) const { return at(kHeapBase + off); }
};

TEST(SectionLayout, FreshSectionHasTheAgreedLayout) {
    Section s;
    EXPECT_EQ(s.at(0), 0u);
    EXPECT_EQ(s.at(4), 4242u);
    // An empty queue's head and tail both hold the queue's own offset, here 8 and below 16.
    EXPECT_EQ(s.at(8), 8u);
    EXPECT_EQ(s.at(12), 8u);
    EXPECT_EQ(s.at(16), 16u);
    EXPECT_EQ(s.at(20), 16u);
    EXPECT_EQ(s.heap(0), 1048548u);
    EXPECT_EQ(s.heap(4), 12u + 16u * 63u); // the one free block lies in bin 63
    // The free bytes are the heap less the 1936 before the first block and the 4 of the end word:
    // 1048548 - 1940 = 1046608.
    EXPECT_EQ(s.heap(8), 1048548u - 1940u);
    // Bin heads are 16 bytes apart from heap offset 12; an empty one links to itself both ways, as
    // an empty queue does.
    for (std::uint32_t i = 0; i < 120; ++i) {
        std::uint32_t hd = 12 + 16 * i;
        EXPECT_EQ(s.heap(hd), 0u);
        if (i != 63) {
            EXPECT_EQ(s.heap(hd + 4), hd);
            EXPECT_EQ(s.heap(hd + 8), hd);
            EXPECT_EQ(s.heap(hd + 12), 0u);
        }
    }
    // Bin 63 starts at 12 + 16 * 63 = 1020 and, with a single block in it, links to that block in
    // both directions; the block's links at 1940 and 1944 lead back to 1020.
    EXPECT_EQ(s.heap(1020 + 4), 1936u);
    EXPECT_EQ(s.heap(1020 + 8), 1936u);
    EXPECT_EQ(s.heap(1020 + 12), 1u);
    // The word right after the last bin, 12 + 16 * 120 = 1932, holds the same value as the heap's
    // last word, so the blocks lie between two such marks.
    EXPECT_EQ(s.heap(1932), 5u);
    EXPECT_EQ(s.heap(1936), 1046608u);
    EXPECT_EQ(s.heap(1936 + 4), 1020u);
    EXPECT_EQ(s.heap(1936 + 8), 1020u);
    // The size is repeated in the block's last word, at 1048540; the block ends at 1048544, just
    // where the end mark sits.
    EXPECT_EQ(s.heap(1936 + 1046608 - 4), 1046608u);
    EXPECT_EQ(s.heap(1048548 - 4), 5u);
    EXPECT_EQ(s.at(1048572), 0u);
    EXPECT_TRUE(s.view.check_header());
}

TEST(SectionLayout, BinsSplitEveryPowerOfTwoInFour) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {16, 0}, {20, 1}, {24, 2}, {28, 3}, {32, 4}, {40, 5}, {48, 6}, {56, 7}, {64, 8}, {120, 11}, {320, 17},
        {1046608, 63}};
    // Each power of two from 16 up is cut into four equal steps. For 320 the range starts at 256,
    // bin 16, with steps of 64, so 320 falls in bin 17; 120 is three steps of 16 above 64, bin 8 +
    // 3 = 11.
    for (auto [size, bin] : cases) EXPECT_EQ(heap_bin_of(size), bin) << size;
}

TEST(SectionHeap, UsedBlocksCarryTheirSizeAndInUseBit) {
    Section s;
    // A request for nothing still gets a block: (0 + 15) & ~7 would be 8, but the smallest block
    // is 16.
    std::uint32_t p = s.view.heap_alloc(0);
    ASSERT_NE(p, 0u);
    std::uint32_t b = p - 4 - kHeapBase;
    EXPECT_EQ(b, 1936u);
    // The low bit of the size word marks a block in use; the footer 12 bytes on holds the bare
    // size.
    EXPECT_EQ(s.heap(b), 16u | 1u);
    EXPECT_EQ(s.heap(b + 12), 16u);
    EXPECT_EQ(s.view.heap_free_bytes(), kInitialFree - 16);
    std::uint32_t q = s.view.heap_alloc(9); // (9 + 15) & ~7 = 24
    EXPECT_EQ(s.heap(q - 4 - kHeapBase), 24u | 1u);
    EXPECT_TRUE(s.view.heap_free(p));
    EXPECT_EQ(s.heap(b), 16u);
    // The freed 16 bytes count as free again, so only the block of 24 is missing.
    EXPECT_EQ(s.view.heap_free_bytes(), kInitialFree - 24);
    EXPECT_FALSE(s.view.broken());
}

TEST(SectionHeap, MergesNeighboursWhenNothingElseFits) {
    Section s;
    std::uint32_t a = s.view.heap_alloc(100), b = s.view.heap_alloc(100), c = s.view.heap_alloc(100);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(b - a, 112u); // (100 + 15) & ~7
    EXPECT_EQ(c - b, 112u);
    // Take everything else, so only the three can serve the next request.
    std::uint32_t rest = s.view.heap_alloc(kInitialFree - 336 - 8);
    // The request becomes a block of kInitialFree - 336, exactly what the three blocks of 112
    // left, so not one byte stays free.
    ASSERT_NE(rest, 0u);
    EXPECT_EQ(s.view.heap_free_bytes(), 0u);
    // A full heap answers 0 without breaking the view; being out of room is no damage.
    EXPECT_EQ(s.view.heap_alloc(0), 0u);
    ASSERT_TRUE(s.view.heap_free(a) && s.view.heap_free(b) && s.view.heap_free(c));
    // 300 needs a block of (300 + 15) & ~7 = 312, more than any one of the three. Only all of them
    // joined, 336 bytes from a on, can serve it, and 336 - 312 = 24 stay free.
    std::uint32_t big = s.view.heap_alloc(300);
    EXPECT_EQ(big, a);
    EXPECT_EQ(s.view.heap_free_bytes(), 24u);
    EXPECT_EQ(s.view.heap_alloc(400), 0u);
    EXPECT_FALSE(s.view.broken());
}

TEST(SectionHeap, RandomWorkKeepsBlocksApartAndCountsFreeBytes) {
    Section s;
    std::mt19937 rng(7);
    std::map<std::uint32_t, std::pair<std::uint32_t, unsigned char>> live; // payload -> capacity, fill
    // Counts whole blocks: the capacity plus 8 for the size word before the payload and the footer
    // after it.
    std::uint64_t used = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(s.words.data());
    for (int op = 0; op < 20000; ++op) {
        bool alloc = live.empty() || rng() % 3 != 0;
        if (alloc) {
            std::uint32_t n = (rng() % 4 == 0) ? rng() % 70000 : rng() % 300;
            std::uint32_t p = s.view.heap_alloc(n);
            if (p == 0) {
                ASSERT_FALSE(s.view.broken());
                continue;
            }
            std::uint32_t cap = s.view.payload_capacity(p);
            ASSERT_GE(cap, n);
            ASSERT_GE(p, kHeapBase + kFirstBlock + 4);
            // The 4 is the block's footer, which must end at or before the end sentinel.
            ASSERT_LE(p + cap + 4, kHeapBase + kEndSentinel);
            auto next = live.lower_bound(p);
            if (next != live.end()) {
                // Between one payload's end and the next payload lie this block's footer and the
                // next block's size word, 4 bytes each.
                ASSERT_LE(p + cap + 8, next->first) << op;
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.first + 8, p) << op;
            }
            unsigned char fill = static_cast<unsigned char>(rng());
            // Fills the whole capacity, not just the n bytes asked for, so that a block whose
            // capacity reaches into a neighbour spoils that neighbour's pattern.
            std::memset(bytes + p, fill, cap);
            live[p] = {cap, fill};
            used += cap + 8;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            // Checked before the free, since the heap may write its links into the payload of a
            // free block.
            for (std::uint32_t i = 0; i < it->second.first; ++i)
                ASSERT_EQ(bytes[it->first + i], it->second.second) << op;
            ASSERT_TRUE(s.view.heap_free(it->first));
            used -= it->second.first + 8;
            live.erase(it);
        }
        ASSERT_EQ(s.view.heap_free_bytes(), kInitialFree - used) << op;
    }
    for (auto& [p, v] : live) ASSERT_TRUE(s.view.heap_free(p));
    EXPECT_EQ(s.view.heap_free_bytes(), kInitialFree);
    // Everything merges back into one block.
    EXPECT_NE(s.view.heap_alloc(kInitialFree - 8), 0u);
    EXPECT_FALSE(s.view.broken());
}

TEST(SectionQueue, RecordsComeOutInTheOrderTheyWentIn) {
    Section s;
    std::uint32_t r[3];
    // By reference, so that the offsets are kept for the comparison when the records are taken
    // out.
    for (auto& x : r) {
        x = s.view.heap_alloc(kRecordHeader + 4);
        ASSERT_TRUE(s.view.queue_append(kQueueListening, x));
    }
    EXPECT_TRUE(s.view.queue_empty(kQueueConnecting));
    EXPECT_FALSE(s.view.queue_empty(kQueueListening));
    for (auto x : r) {
        std::uint32_t cap = 0;
        EXPECT_EQ(s.view.queue_take(kQueueListening, &cap), x);
        EXPECT_GE(cap, kRecordHeader + 4);
    }
    std::uint32_t cap = 0;
    // Taking from an empty queue gives 0 and leaves the view whole, so callers must tell that 0
    // from a broken view.
    EXPECT_EQ(s.view.queue_take(kQueueListening, &cap), 0u);
    EXPECT_TRUE(s.view.queue_empty(kQueueListening));
    EXPECT_FALSE(s.view.broken());
}

// What a peer may do to the section, and the operation that must notice.
struct Corruption {
    const char* name;
    // Writes the damage directly into the words; rec is a record queued at 16, freed the payload
    // offset of a block already given back.
    std::function<void(Section&, std::uint32_t rec, std::uint32_t freed)> spoil;
    std::function<bool(Section&, std::uint32_t rec, std::uint32_t freed)> use; // true: the operation succeeded
};

TEST(SectionChecks, PeerDamageBreaksTheViewInsteadOfOurMemory) {
    const Corruption cases[] = {
        {"queue head outside the section", [](Section& s, auto, auto) { s.put(16, 0xfffffff0u); },
         [](Section& s, auto, auto) { std::uint32_t c; return s.view.queue_take(16, &c) != 0; }},
        {"queue head at an unaligned offset", [](Section& s, auto, auto) { s.put(16, 1001); },
         [](Section& s, auto, auto) { std::uint32_t c; return s.view.queue_take(16, &c) != 0; }},
        {"queue head into the middle of a block", [](Section& s, auto rec, auto) { s.put(16, rec + 8); },
         [](Section& s, auto, auto) { std::uint32_t c; return s.view.queue_take(16, &c) != 0; }},
        {"record's back link wrong", [](Section& s, auto rec, auto) { s.put(rec + 4, 8); },
         [](Section& s, auto, auto) { std::uint32_t c; return s.view.queue_take(16, &c) != 0; }},
        {"queue tail outside", [](Section& s, auto, auto) { s.put(20, 0x200000); },
         [](Section& s, auto, auto) { return s.view.queue_append(16, s.view.heap_alloc(16)); }},
        {"record in a free block", [](Section& s, auto, auto freed) { s.put(8, freed); s.put(12, freed); },
         [](Section& s, auto, auto) { std::uint32_t c; return s.view.queue_take(8, &c) != 0; }},
        {"bin head pointing outside", [](Section& s, auto, auto) { s.put(kHeapBase + 1020 + 4, 0x7ffffff8u); },
         [](Section& s, auto, auto) { return s.view.heap_alloc(5000) != 0; }},
        {"free block with a wrong footer",
         [](Section& s, auto, auto freed) { std::uint32_t b = freed - 4 - kHeapBase; s.put(kHeapBase + b + s.heap(b) - 4, 8); },
         [](Section& s, auto, auto) { return s.view.heap_alloc(16) != 0; }},
        {"free block claiming the whole heap",
         [](Section& s, auto, auto freed) { s.put(freed - 4, 0x00100000u); },
         [](Section& s, auto, auto) { return s.view.heap_alloc(16) != 0; }},
        {"bin that loops without its head",
         [](Section& s, auto, auto freed) { std::uint32_t b = freed - 4 - kHeapBase; s.put(kHeapBase + b + 4, b); s.put(kHeapBase + b + 8, b); },
         [](Section& s, auto, auto) { return s.view.heap_alloc(40) != 0; }},
        {"mark that is no bin", [](Section& s, auto, auto) { s.put(kHeapBase + 4, 13); },
         [](Section& s, auto, auto) { return s.view.heap_alloc(100000) != 0; }},
        {"record freed twice", [](Section&, auto, auto) {},
         [](Section& s, auto, auto freed) { return s.view.heap_free(freed); }},
        {"record offset below the heap", [](Section&, auto, auto) {},
         [](Section& s, auto, auto) { return s.view.heap_free(24); }},
        {"end sentinel overwritten", [](Section& s, auto, auto) { s.put(kHeapBase + kEndSentinel, 0); },
         [](Section& s, auto, auto) { return s.view.check_header(); }},
    };
    for (const auto& c : cases) {
        // A new section for each case, so that neither the damage nor the broken state carries
        // over.
        Section s;
        std::uint32_t rec = s.view.heap_alloc(kRecordHeader + 8);
        ASSERT_TRUE(s.view.queue_append(16, rec));
        // Makes a block of (40 + 15) & ~7 = 48, which goes to bin 6 when freed; the looping bin
        // case asks for 40 again and so searches that same bin.
        std::uint32_t freed = s.view.heap_alloc(40);
        s.view.heap_alloc(40); // keeps `freed` from merging with the rest
        // The double free case relies on this first free and therefore has nothing to spoil.
        ASSERT_TRUE(s.view.heap_free(freed));
        // Without this check, a view broken by the setup would let the case pass for the wrong
        // reason.
        ASSERT_FALSE(s.view.broken()) << c.name;
        c.spoil(s, rec, freed);
        EXPECT_FALSE(c.use(s, rec, freed)) << c.name;
        EXPECT_TRUE(s.view.broken()) << c.name;
        EXPECT_NE(s.view.why(), nullptr) << c.name;
    }
}

TEST(SectionChecks, RandomDamageNeverEscapesTheSection) {
    // Under the sanitizers: any read or write outside the words fails the
    // test. Besides, every payload handed out lies inside the heap with its
    // whole capacity, an operation on a record of ours fails only by
    // breaking the view, and a broken view hands out nothing any more.
    auto inside = [](std::uint32_t payload, std::uint32_t capacity) {
        return payload >= kHeapBase + kFirstBlock + 4 && payload % 4 == 0 && capacity <= kSectionSize - payload;
    };
    for (unsigned seed = 1; seed <= 200; ++seed) {
        // Names the seed in any failure; the same seed repeats the same layout and damage.
        SCOPED_TRACE(seed);
        Section s;
        std::mt19937 rng(seed);
        std::vector<std::uint32_t> recs;
        for (int i = 0; i < 20; ++i) {
            // A queued record holds at least its header.
            const std::uint32_t n = kRecordHeader + rng() % 3000;
            std::uint32_t r = s.view.heap_alloc(n);
            ASSERT_NE(r, 0u);
            ASSERT_GE(s.view.payload_capacity(r), n);
            if (rng() % 2) {
                ASSERT_TRUE(s.view.queue_append(16, r));
            } else {
                recs.push_back(r);
            }
        }
        // Freed before the damage, so that it can hit free blocks as well as queued records.
        for (auto r : recs) ASSERT_TRUE(s.view.heap_free(r));
        ASSERT_FALSE(s.view.broken());
        for (int i = 0; i < 30; ++i) {
            // Half the writes go to the first 700 words, with the queue heads, the bins and the
            // first blocks; the rest land anywhere in the section.
            std::uint32_t off = (rng() % 2) ? 4 * (rng() % 700) : 4 * (rng() % (kSectionSize / 4));
            // Half the values stay below the section's size, so they can pass a plain range check
            // and reach the deeper ones.
            s.put(off, (rng() % 2) ? rng() : rng() % kSectionSize);
        }
        for (int i = 0; i < 50 && !s.view.broken(); ++i) {
            std::uint32_t cap = 0;
            std::uint32_t r = s.view.queue_take(16, &cap);
            if (r) {
                EXPECT_TRUE(inside(r, cap)) << r << " " << cap;
                EXPECT_TRUE(s.view.heap_free(r) || s.view.broken());
            } else {
                EXPECT_TRUE(s.view.queue_empty(16) || s.view.broken());
            }
            const std::uint32_t n = kRecordHeader + rng() % 100000;
            std::uint32_t a = s.view.heap_alloc(n);
            // A zero is no failure here: records put on queue 8 are not taken out again in this
            // loop, and 50 requests averaging some 50000 bytes outgrow the heap.
            if (a) {
                const std::uint32_t capacity = s.view.payload_capacity(a);
                // A view that broke by the time the capacity was read is accepted, as the capacity
                // then means nothing.
                EXPECT_TRUE(s.view.broken() || (capacity >= n && inside(a, capacity))) << a << " " << capacity;
                EXPECT_TRUE(s.view.queue_append(8, a) || s.view.broken());
            }
            // In a fresh section the free byte count stands at heap offset 8, within reach of the
            // damage, yet the answer must not exceed the heap.
            EXPECT_LE(s.view.heap_free_bytes(), kHeapSize);
        }
        // Not every seed gets here: the damage may land only in bytes that none of the operations
        // look at.
        if (s.view.broken()) {
            EXPECT_NE(s.view.why(), nullptr);
            std::uint32_t cap = 0;
            EXPECT_EQ(s.view.queue_take(16, &cap), 0u);
            EXPECT_EQ(s.view.queue_take(8, &cap), 0u);
            EXPECT_EQ(s.view.heap_alloc(16), 0u);
            // The offset is that of the first possible payload, so its position alone gives no
            // ground for the refusal.
            EXPECT_FALSE(s.view.heap_free(kHeapBase + kFirstBlock + 4));
        }
    }
}

} // namespace
