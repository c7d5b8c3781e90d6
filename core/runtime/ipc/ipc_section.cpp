/*
 * Keeps a heap and two linked message queues inside a section that the peer process can also
 * write, so offsets, sizes and links read from it are checked before use. The first failed check
 * marks the view broken; from then on reads give 0 and writes do nothing, so callers test broken()
 * to tell failure from an ordinary 0. Allocation searches the bin for the size, then the higher
 * bins, then merges free neighbours everywhere. Freeing only puts the block back in a bin. A queue
 * links records that are used heap blocks. Nothing here takes the section's lock word.
 */
#include "core/runtime/ipc/ipc_section.h"

#include <algorithm>
#include <cstring>

namespace vyx::ipc {

namespace {
// No walk may visit more nodes than the heap can hold blocks, a few times
// over; a longer walk means the peer made a cycle.
constexpr std::uint32_t kMaxSteps = 4 * (kHeapSize / 16) + 4 * kBinCount;
} // namespace

// Four bins per power of two. For size 100, k is 6 and the bin is 4 * 2 + (36 >> 4) = 10, which
// holds 96 to 111. Sizes past the last bin all share it.
std::uint32_t heap_bin_of(std::uint32_t size) {
    if (size < 16) return 0;
    std::uint32_t k = 31 - static_cast<std::uint32_t>(__builtin_clz(size));
    std::uint32_t bin = 4 * (k - 4) + ((size - (1u << k)) >> (k - 2));
    return std::min(bin, kBinCount - 1);
}

// Only the first reason is kept, and it is stored before the flag is released. The state is never
// reset here.
void SectionView::fail(const char* reason) {
    const char* expected = nullptr;
    why_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel);
    broken_.store(true, std::memory_order_release);
}

std::uint32_t SectionView::load(std::uint32_t off) {
    if (broken()) return 0;
    if (off % 4 != 0 || off > kSectionSize - 4) {
        fail("offset outside the section");
        return 0;
    }
    // One atomic read gives one untorn value while the peer may write the same word. Relaxed order
    // means it orders no other access.
    return __atomic_load_n(reinterpret_cast<std::uint32_t*>(base_ + off), __ATOMIC_RELAXED);
}

void SectionView::store(std::uint32_t off, std::uint32_t value) {
    if (broken()) return;
    if (off % 4 != 0 || off > kSectionSize - 4) {
        fail("offset outside the section");
        return;
    }
    __atomic_store_n(reinterpret_cast<std::uint32_t*>(base_ + off), value, __ATOMIC_RELAXED);
}

// Counts against the budget that heap_alloc resets, so one allocation shares it among all its
// walks.
bool SectionView::step() {
    if (broken()) return false;
    if (++steps_ > kMaxSteps) {
        fail("heap list does not end");
        return false;
    }
    return true;
}

void SectionView::init(std::uint32_t connecting_pid) {
    store(kLockOffset, 0);
    store(kPidOffset, connecting_pid);
    // An empty queue is a head whose next and previous words both hold its own offset.
    store(kQueueConnecting, kQueueConnecting);
    store(kQueueConnecting + 4, kQueueConnecting);
    store(kQueueListening, kQueueListening);
    store(kQueueListening + 4, kQueueListening);
    store(kWantsOffset, 0);
    hset(0, kHeapSize);
    hset(4, bin_head(0));
    hset(8, 0);
    for (std::uint32_t i = 0; i < kBinCount; ++i) {
        std::uint32_t hd = bin_head(i);
        hset(hd, 0);
        hset(hd + 4, hd);
        hset(hd + 8, hd);
        hset(hd + 12, 0);
    }
    hset(kStartSentinel, kSentinelValue);
    hset(kEndSentinel, kSentinelValue);
    // Needs the mark, bin heads and sentinels written above, since push_free reads them. It does
    // not count free bytes, hence the store after it.
    push_free(kFirstBlock, kInitialFree, true);
    hset(8, kInitialFree);
}

bool SectionView::check_header() {
    if (h(0) != kHeapSize) fail("heap size word");
    if (h(kStartSentinel) != kSentinelValue || h(kEndSentinel) != kSentinelValue) fail("heap sentinel");
    // Called only for its check of the mark word.
    mark_bin();
    return !broken();
}

// A block has its size in the first word, with bit 0 set while used, and the plain size again in
// its last word. Both outputs are meaningful only when this returns true.
bool SectionView::block_at(std::uint32_t b, std::uint32_t* size, bool* used) {
    if (b < kFirstBlock || b % 8 != 0 || b > kEndSentinel - 16) {
        fail("block offset");
        return false;
    }
    std::uint32_t v = h(b);
    std::uint32_t s = v & ~1u;
    // Sizes are multiples of 8, so bits 1 and 2 must be clear. The sum is made in 64 bits because
    // a huge size would wrap and pass the bound.
    if ((v & 6) != 0 || s < 16 || std::uint64_t(b) + s > kEndSentinel) {
        fail("block size");
        return false;
    }
    if (h(b + s - 4) != s) {
        fail("block footer");
        return false;
    }
    *size = s;
    *used = (v & 1) != 0;
    return !broken();
}

// Finds the preceding block through its footer. 0 means there is none, it is used, or a check
// failed.
std::uint32_t SectionView::free_before(std::uint32_t b, std::uint32_t* size) {
    if (b == kFirstBlock) {
        if (h(kStartSentinel) != kSentinelValue) fail("heap sentinel");
        return 0;
    }
    std::uint32_t f = h(b - 4);
    // Bounding the footer by the distance to the first block keeps the subtraction below from
    // wrapping.
    if (f < 16 || f % 8 != 0 || f > b - kFirstBlock) {
        fail("block footer");
        return 0;
    }
    std::uint32_t p = b - f;
    std::uint32_t s = 0;
    bool used = false;
    if (!block_at(p, &s, &used)) return 0;
    if (s != f) {
        fail("block footer");
        return 0;
    }
    if (used) return 0;
    *size = s;
    return p;
}

std::uint32_t SectionView::free_after(std::uint32_t b, std::uint32_t size, std::uint32_t* nsize) {
    std::uint32_t n = b + size;
    if (n == kEndSentinel) {
        if (h(kEndSentinel) != kSentinelValue) fail("heap sentinel");
        return 0;
    }
    std::uint32_t s = 0;
    bool used = false;
    if (!block_at(n, &s, &used) || used) return 0;
    *nsize = s;
    return n;
}

bool SectionView::free_node(std::uint32_t x) {
    if (is_bin_head(x)) return !broken();
    std::uint32_t s = 0;
    bool used = false;
    if (!block_at(x, &s, &used)) return false;
    if (used) {
        fail("used block in a bin");
        return false;
    }
    return true;
}

// Both neighbours must point back at x before either is changed. The links inside x stay as they
// were.
bool SectionView::unlink_free(std::uint32_t x) {
    std::uint32_t n = h(x + 4);
    std::uint32_t p = h(x + 8);
    // Every list has its head, so no block links to itself.
    if (n == x || p == x) {
        fail("bin links");
        return false;
    }
    if (!free_node(n) || !free_node(p)) return false;
    if (h(p + 4) != x || h(n + 8) != x) {
        fail("bin links");
        return false;
    }
    hset(p + 4, n);
    hset(n + 8, p);
    // Both neighbours being the head means x was the last block, so the bin's flag is cleared.
    if (p == n && is_bin_head(p)) hset(p + 12, 0);
    return !broken();
}

// Writes header and footer with the used bit clear, so x must already be out of any list. The free
// byte count is left to the caller.
bool SectionView::push_free(std::uint32_t x, std::uint32_t size, bool front) {
    std::uint32_t bin = heap_bin_of(size);
    std::uint32_t hd = bin_head(bin);
    hset(x, size);
    hset(x + size - 4, size);
    if (front) {
        std::uint32_t f = h(hd + 4);
        if (!free_node(f) || h(f + 8) != hd) {
            fail("bin links");
            return false;
        }
        hset(x + 4, f);
        hset(x + 8, hd);
        hset(f + 8, x);
        hset(hd + 4, x);
    } else {
        std::uint32_t l = h(hd + 8);
        if (!free_node(l) || h(l + 4) != hd) {
            fail("bin links");
            return false;
        }
        hset(x + 4, hd);
        hset(x + 8, l);
        hset(l + 4, x);
        hset(hd + 8, x);
    }
    hset(hd + 12, 1);
    raise_mark(bin);
    return !broken();
}

// The mark is an upper bound on the bins that hold blocks: pushing raises it, and only full_merge
// lowers it.
std::uint32_t SectionView::mark_bin() {
    std::uint32_t v = h(4);
    if (!is_bin_head(v)) {
        fail("heap mark");
        return 0;
    }
    return (v - kBinsOffset) / 16;
}

void SectionView::raise_mark(std::uint32_t bin) {
    if (bin > mark_bin()) hset(4, bin_head(bin));
}

bool SectionView::bin_empty(std::uint32_t bin) {
    std::uint32_t hd = bin_head(bin);
    return h(hd + 4) == hd;
}

// Joins x with the whole run of free blocks around it. The result is in no bin, so the caller must
// take it or push it. 0 means no free neighbour, with x still in its bin, or a failure.
std::uint32_t SectionView::merge(std::uint32_t x, std::uint32_t sz, std::uint32_t* succ,
                                 std::uint32_t* msize) {
    std::uint32_t psz = 0, nsz = 0;
    std::uint32_t p = free_before(x, &psz);
    std::uint32_t n = free_after(x, sz, &nsz);
    if (broken() || (p == 0 && n == 0)) return 0;
    if (!unlink_free(x)) return 0;
    std::uint32_t m = x, ms = sz;
    while (p != 0) {
        if (!step()) return 0;
        // The caller's walk goes on from *succ, so when that block is absorbed the walk moves to
        // the one after it.
        if (p == *succ) *succ = h(p + 4);
        if (!unlink_free(p)) return 0;
        m = p;
        ms += psz;
        p = free_before(m, &psz);
    }
    for (;;) {
        if (!step()) return 0;
        n = free_after(m, ms, &nsz);
        if (n == 0) break;
        if (n == *succ) *succ = h(n + 4);
        if (!unlink_free(n)) return 0;
        ms += nsz;
    }
    if (broken()) return 0;
    hset(m, ms);
    hset(m + ms - 4, ms);
    *msize = ms;
    return m;
}

// Expects b to be unlinked already. Returns the section offset of the payload, just past the
// header word.
std::uint32_t SectionView::take(std::uint32_t b, std::uint32_t size, std::uint32_t need) {
    if (size < need) {
        fail("block smaller than its bin");
        return 0;
    }
    // A rest under 16 bytes cannot be a block and stays with the allocation: for need 48, a block
    // of 64 is split into 48 and 16, while one of 56 is handed out whole.
    if (size >= need + 16) {
        if (!push_free(b + need, size - need, false)) return 0;
        size = need;
    }
    hset(b, size | 1);
    hset(b + size - 4, size);
    std::uint32_t free = h(8);
    // The count is clamped at 0 because the stored word may not match the blocks.
    hset(8, free >= size ? free - size : 0);
    if (broken()) return 0;
    return kHeapBase + b + 4;
}

bool SectionView::free_block_at(std::uint32_t x, std::uint32_t* size) {
    bool used = false;
    if (is_bin_head(x)) {
        fail("bin links");
        return false;
    }
    if (!block_at(x, size, &used)) return false;
    if (used) {
        fail("used block in a bin");
        return false;
    }
    return true;
}

// First fit from the front, merging blocks that are too small on the way. 0 means nothing fitted
// or the section broke.
std::uint32_t SectionView::search_bin(std::uint32_t bin, std::uint32_t need) {
    std::uint32_t hd = bin_head(bin);
    std::uint32_t x = h(hd + 4);
    while (x != hd) {
        if (!step()) return 0;
        std::uint32_t sz = 0;
        if (!free_block_at(x, &sz)) return 0;
        // Read before merge, which may unlink x and change the lists.
        std::uint32_t succ = h(x + 4);
        if (sz >= need) {
            if (!unlink_free(x)) return 0;
            return take(x, sz, need);
        }
        std::uint32_t ms = 0;
        std::uint32_t m = merge(x, sz, &succ, &ms);
        if (broken()) return 0;
        if (m != 0) {
            if (ms >= need) return take(m, ms, need);
            // A merged block still too small goes to the back of the bin for its new size, which
            // may be this bin; the walk may then meet it again.
            if (!push_free(m, ms, false)) return 0;
        }
        x = succ;
    }
    hset(hd + 12, bin_empty(bin) ? 0 : 1);
    return 0;
}

// Last resort: drops the mark past empty bins, then searches each bin downwards so that small
// blocks are merged until one is large enough.
std::uint32_t SectionView::full_merge(std::uint32_t need) {
    std::uint32_t m = mark_bin();
    while (m > 0 && bin_empty(m)) {
        hset(bin_head(m) + 12, 0);
        --m;
    }
    hset(4, bin_head(m));
    for (std::uint32_t i = m;; --i) {
        if (std::uint32_t p = search_bin(i, need)) return p;
        // The index is unsigned, so the loop must leave at 0 before the decrement.
        if (broken() || i == 0) return 0;
    }
}

std::uint32_t SectionView::heap_alloc(std::uint32_t n) {
    if (broken() || n > kHeapSize) return 0;
    steps_ = 0;
    // Adds 8 bytes for header and footer and rounds up to 8: n of 20 gives 32, n of 0 gives the
    // minimum of 16. The bound on n above keeps the sum from wrapping.
    std::uint32_t need = std::max<std::uint32_t>(16, (n + 15) & ~7u);
    // This bin can hold blocks smaller than need (96 for a need of 104), so it is searched block
    // by block.
    std::uint32_t bin = heap_bin_of(need);
    if (std::uint32_t p = search_bin(bin, need)) return p;
    if (broken()) return 0;
    // Any block of a higher bin is large enough.
    std::uint32_t mark = mark_bin();
    for (std::uint32_t i = bin + 1; i <= mark && !broken(); ++i) {
        std::uint32_t hi = bin_head(i);
        if (bin_empty(i)) continue;
        std::uint32_t l = h(hi + 8);
        std::uint32_t sz = 0;
        if (!free_block_at(l, &sz)) return 0;
        if (!unlink_free(l)) return 0;
        return take(l, sz, need);
    }
    if (broken()) return 0;
    return full_merge(need);
}

// Leaves neighbours unmerged; later searches do that. The block goes to the front of its bin,
// where the next search looks first.
bool SectionView::heap_free(std::uint32_t payload) {
    if (payload < kHeapBase + kFirstBlock + 4) {
        fail("record offset");
        return false;
    }
    std::uint32_t b = payload - kHeapBase - 4;
    std::uint32_t sz = 0;
    bool used = false;
    if (!block_at(b, &sz, &used)) return false;
    if (!used) {
        fail("record freed twice");
        return false;
    }
    if (!push_free(b, sz, true)) return false;
    std::uint32_t free = h(8);
    hset(8, std::min<std::uint64_t>(std::uint64_t(free) + sz, kInitialFree));
    return !broken();
}

// A total over all free blocks, so an allocation below it can still fail when the space is
// scattered.
std::uint32_t SectionView::heap_free_bytes() {
    return std::min(h(8), kHeapSize);
}

// Block size less header and footer words. The smallest block gives 8, so 0 always means failure.
std::uint32_t SectionView::payload_capacity(std::uint32_t payload) {
    if (payload < kHeapBase + kFirstBlock + 4) {
        fail("record offset");
        return 0;
    }
    std::uint32_t sz = 0;
    bool used = false;
    if (!block_at(payload - kHeapBase - 4, &sz, &used)) return 0;
    if (!used) {
        fail("record in a free block");
        return 0;
    }
    return sz - 8;
}

bool SectionView::queue_node(std::uint32_t head, std::uint32_t x) {
    if (x == head) return !broken();
    if (payload_capacity(x) < kRecordHeader) {
        fail("record too small");
        return false;
    }
    return !broken();
}

bool SectionView::queue_empty(std::uint32_t head) {
    std::uint32_t n = load(head);
    if (n != head) return false;
    if (load(head + 4) != head) fail("queue links");
    return true;
}

// The record must be an allocated payload with room for the record header; that is not checked
// here. In an empty queue l is the head itself, and the same stores set both of its links.
bool SectionView::queue_append(std::uint32_t head, std::uint32_t record) {
    std::uint32_t l = load(head + 4);
    if (!queue_node(head, l)) return false;
    if (load(l) != head) {
        fail("queue links");
        return false;
    }
    store(record, head);
    store(record + 4, l);
    store(l, record);
    store(head + 4, record);
    return !broken();
}

// Unlinks the oldest record but leaves its block allocated, so the caller frees it with heap_free.
// 0 means empty or broken; *capacity is set only on success and bounds what may be read from the
// record.
std::uint32_t SectionView::queue_take(std::uint32_t head, std::uint32_t* capacity) {
    std::uint32_t f = load(head);
    if (broken()) return 0;
    if (f == head) {
        if (load(head + 4) != head) fail("queue links");
        return 0;
    }
    std::uint32_t cap = payload_capacity(f);
    if (broken()) return 0;
    if (cap < kRecordHeader) {
        fail("record too small");
        return 0;
    }
    std::uint32_t n = load(f);
    if (!queue_node(head, n)) return 0;
    if (load(f + 4) != head || load(n + 4) != f) {
        fail("queue links");
        return 0;
    }
    store(head, n);
    store(n + 4, head);
    if (broken()) return 0;
    *capacity = cap;
    return f;
}

} // namespace vyx::ipc
