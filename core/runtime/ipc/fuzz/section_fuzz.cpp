// libFuzzer target for a section written by a peer: the input is laid over
// the 1 MiB section, either as it stands or as damage to a layout built by
// the rules, and then runs what a reader does with it: the header check,
// taking every record of both queues with its length checked against its
// block, copying it out and freeing it, and allocations and appends of the
// sizes the input names. Under the sanitizers any access outside the
// section's words is a finding; a broken view only ends the work.
//
// Input: byte 0 flags (bit 0: build a layout first), byte 1 the count n of
// building steps, then n steps of 3 bytes {size low, size high, what} and
// the rest: with bit 0, {offset, value} word pairs written over the layout;
// without it, the section's bytes from offset 0, over an empty layout.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/runtime/ipc/ipc_section.h"

namespace {

using namespace vyx::ipc;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    __builtin_trap();
}

std::uint32_t word_at(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// A payload the view hands out lies inside the section, after the heap's head.
void check_payload(SectionView& v, std::uint32_t r) {
    if (r == 0) return;
    if (r < kHeapBase + kFirstBlock + 4 || r >= kSectionSize) broken("payload outside the heap");
    std::uint32_t cap = v.payload_capacity(r);
    if (!v.broken() && std::uint64_t(r) + cap > kHeapBase + kEndSentinel) broken("payload past the heap");
}

// Takes the records of one queue as the receiving side does.
void take_all(SectionView& v, std::uint32_t head, std::vector<std::uint8_t>& out) {
    for (int i = 0; i < 4096 && !v.broken(); ++i) {
        std::uint32_t cap = 0;
        std::uint32_t r = v.queue_take(head, &cap);
        (void)v.queue_empty(head); // the reader clears its event on an empty queue
        if (r == 0) return;
        if (r < kHeapBase || std::uint64_t(r) + cap > kSectionSize) broken("record outside the section");
        std::uint32_t piece = v.load(r + 8) & ~kMorePieces;
        if (cap < kRecordHeader || piece > cap - kRecordHeader) {
            v.fail("record length");
            return;
        }
        out.assign(v.base() + r + kRecordHeader, v.base() + r + kRecordHeader + piece);
        if (!v.heap_free(r)) return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the section's size, so that the address checker sees any
    // access past it.
    static std::unique_ptr<std::uint32_t[]> words(new std::uint32_t[kSectionSize / 4]);
    auto* base = reinterpret_cast<unsigned char*>(words.get());
    std::memset(base, 0, kSectionSize);
    SectionView v(base);
    std::size_t at = 0;
    bool build = size > 0 && (data[0] & 1);
    std::size_t steps = size > 1 ? data[1] : 0;
    at = std::min<std::size_t>(size, 2);
    std::vector<std::uint32_t> held;
    if (build) {
        v.init(1);
        for (std::size_t i = 0; i < steps && at + 3 <= size; ++i, at += 3) {
            std::uint32_t n = std::uint32_t(data[at]) | (std::uint32_t(data[at + 1]) << 8);
            std::uint8_t what = data[at + 2];
            if (what & 0x80 && !held.empty()) {
                (void)v.heap_free(held[what % held.size()]);
                held.erase(held.begin() + long(what % held.size()));
                continue;
            }
            std::uint32_t r = v.heap_alloc(n * ((what & 0x40) ? 16u : 1u));
            check_payload(v, r);
            if (!r) continue;
            std::uint32_t cap = v.payload_capacity(r);
            if (cap >= kRecordHeader) v.store(r + 8, std::min<std::uint32_t>(n, cap - kRecordHeader) | ((what & 4) ? kMorePieces : 0));
            if (what & 1) (void)v.queue_append((what & 2) ? kQueueListening : kQueueConnecting, r);
            else held.push_back(r);
        }
        for (; at + 8 <= size; at += 8) {
            std::uint32_t off = word_at(data + at) % kSectionSize & ~3u;
            std::memcpy(base + off, data + at + 4, 4);
        }
    } else {
        // Over the empty layout: a short input rewrites the section's head
        // and leaves the rest as the rules made it.
        v.init(1);
        std::memcpy(base, data + at, std::min<std::size_t>(size - at, kSectionSize));
        (void)v.check_header();
    }
    std::vector<std::uint8_t> out;
    take_all(v, kQueueListening, out);
    take_all(v, kQueueConnecting, out);
    // Whatever is left: the writer's side allocates and appends again.
    for (std::uint32_t n : {0u, 20u, 4096u, 65548u, kPieceSize + kRecordHeader}) {
        std::uint32_t r = v.heap_alloc(n);
        check_payload(v, r);
        if (r) (void)v.queue_append(kQueueListening, r);
    }
    take_all(v, kQueueListening, out);
    if (v.heap_free_bytes() > kHeapSize) broken("free bytes above the heap's size");
    return 0;
}
