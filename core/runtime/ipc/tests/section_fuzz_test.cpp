// A short fuzzing run over the section checks: random layouts made by a
// peer that follows the rules for a while and then writes anything anywhere.
// Under the sanitizers, any access outside the section's words fails.
#include <chrono>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/ipc/ipc_section.h"

namespace {

using namespace vyx::ipc;

// Repeats one round for three seconds: format a zeroed section, fill it with blocks and queued
// records through the view, overwrite up to eight words directly, then run up to 60 random
// operations, stopping once the view is broken. Results are hardly looked at, since a refusal is a
// proper answer to damage; what counts is that enough rounds run without a stray access. The fixed
// seed repeats the same random sequence, but the clock decides how far it gets.
TEST(SectionFuzz, OperationsOnDamagedSectionsStayInside) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<std::uint32_t> words(kSectionSize / 4);
    std::mt19937 rng(12345);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::fill(words.begin(), words.end(), 0);
        SectionView view(reinterpret_cast<unsigned char*>(words.data()));
        view.init(1);
        std::vector<std::uint32_t> held;
        for (int i = 0; i < 40; ++i) {
            std::uint32_t r = view.heap_alloc(rng() % 50000);
            if (!r) continue;
            if (rng() % 2) view.queue_append(rng() % 2 ? kQueueConnecting : kQueueListening, r);
            else held.push_back(r);
        }
        // Freeing every second held block leaves free blocks among used ones, so the damage can
        // hit both kinds.
        for (std::size_t i = 0; i < held.size(); i += 2) view.heap_free(held[i]);
        int damage = 1 + int(rng() % 8);
        for (int i = 0; i < damage; ++i) {
            // An index in words, not bytes: two draws in three fall in the first 600 words (2400
            // bytes), where the queue heads, the bins and the first blocks lie.
            std::uint32_t off = (rng() % 3 == 0) ? rng() % (kSectionSize / 4) : rng() % 600;
            std::uint32_t v;
            switch (rng() % 4) {
                case 0: v = rng(); break;
                case 1: v = rng() % kSectionSize; break;
                case 2: v = words[rng() % 600]; break; // a value that is a real offset elsewhere
                default: v = (rng() % kSectionSize) & ~7u; break;
            }
            words[off] = v;
        }
        for (int i = 0; i < 60 && !view.broken(); ++i) {
            std::uint32_t cap = 0;
            switch (rng() % 5) {
                case 0: {
                    std::uint32_t r = view.queue_take(rng() % 2 ? kQueueConnecting : kQueueListening, &cap);
                    if (r) view.heap_free(r);
                    break;
                }
                case 1: {
                    std::uint32_t a = view.heap_alloc(rng() % 300000);
                    if (a) view.queue_append(kQueueListening, a);
                    break;
                }
                // Steps of 8 from the first payload give offsets aligned like real payloads,
                // though many point into the middle of a block.
                case 2: view.heap_free(kHeapBase + kFirstBlock + 4 + 8 * (rng() % 1000)); break;
                case 3: view.payload_capacity(rng() % kSectionSize); break;
                default: view.check_header(); break;
            }
        }
        ++rounds;
    }
    EXPECT_GT(rounds, 10);
}

} // namespace
