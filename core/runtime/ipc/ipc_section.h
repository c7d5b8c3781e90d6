#pragma once
// The 1 MiB section shared by the two ends of a connection: its layout, the
// two record queues and the heap inside it. Private to this folder.
//
// Layout (all words u32 little-endian, offsets from the section start):
//        0  spin lock word, guards everything below
//        4  process id of the connecting side
//        8  queue for the connecting side {first, last} (both 8 when empty)
//       16  queue for the listening side {first, last} (both 16 when empty)
//       24  heap of kHeapSize bytes (offsets inside it are heap-relative)
//  1048572  what each side waits for, under the lock: bits 1 and 2 the
//           connecting and listening side's reader looks again at once, 4
//           and 8 a writer of that side waits for room; bits 8-19 and 20-31
//           the CPU plus one that side's writer last posted from
// Heap: {size T, highest-bin mark, free bytes, 120 bin heads {0, first, last,
// non-empty}}, start sentinel 5 at 1932, blocks from 1936, end sentinel 5 at
// T - 4. A free block is {size, next, prev, ..., size}, a used one
// {size | 1, payload, size}; sizes are multiples of 8, at least 16.
// Records in the queues are heap payloads {next, prev, length, data}; their
// links are section offsets.
//
// The peer maps the same pages and may write anything at any time, so every
// word is loaded once into a local, checked, and only then used. A check that
// fails marks the view broken; a broken view loads 0 and stores nothing, and
// the connection is dropped by its owner. Nothing read from the section can
// make this process touch memory outside the mapping.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vyx::ipc {

inline constexpr std::uint32_t kSectionSize = 1048576;
inline constexpr std::uint32_t kLockOffset = 0;
inline constexpr std::uint32_t kPidOffset = 4;
inline constexpr std::uint32_t kQueueConnecting = 8;  // read by the side that connected
inline constexpr std::uint32_t kQueueListening = 16;  // read by the side that accepted
inline constexpr std::uint32_t kHeapBase = 24;
// Records posted into the empty queue of a reader that looks again at once
// ring no bell, and records taken out ring a room bell only for a writer
// that waits. The word only spares bells: a peer that changes our bits
// costs itself bells or waits for its own messages.
inline constexpr std::uint32_t kWantsOffset = kSectionSize - 4;
inline constexpr std::uint32_t kHeapSize = 1048548;
inline constexpr std::uint32_t kBinCount = 120;
inline constexpr std::uint32_t kBinsOffset = 12;
inline constexpr std::uint32_t kStartSentinel = 1932;
inline constexpr std::uint32_t kFirstBlock = 1936;
inline constexpr std::uint32_t kEndSentinel = kHeapSize - 4;
inline constexpr std::uint32_t kSentinelValue = 5;
inline constexpr std::uint32_t kInitialFree = kHeapSize - 1940;

// Largest message a caller may write.
inline constexpr std::uint32_t kMaxMessage = kSectionSize - 256;
// A message longer than this travels as several records; every record but
// the last has kMorePieces set in its length word. The heap cannot hold a
// maximal message in one record, and pieces let the reader free space while
// the writer is still copying.
inline constexpr std::uint32_t kPieceSize = 262144;
inline constexpr std::uint32_t kMorePieces = 0x80000000u;
// Record header {next, prev, length}; the connection reply adds two words.
inline constexpr std::uint32_t kRecordHeader = 12;
inline constexpr std::uint32_t kReplySize = 20;

// A connection is writable while the heap has more than this free.
inline constexpr std::uint32_t kLowWater = 4096;

// The bin of a block size (s >= 16).
std::uint32_t heap_bin_of(std::uint32_t size);

class SectionView {
public:
    explicit SectionView(unsigned char* base) : base_(base) {}
    SectionView(const SectionView&) = delete;
    SectionView& operator=(const SectionView&) = delete;

    unsigned char* base() const { return base_; }
    std::uint32_t* lock_word() const { return reinterpret_cast<std::uint32_t*>(base_ + kLockOffset); }

    // True once any check failed; why() names the first failed check.
    bool broken() const { return broken_.load(std::memory_order_acquire); }
    const char* why() const { return why_.load(std::memory_order_acquire); }
    // Marks the view broken (first reason wins).
    void fail(const char* reason);

    // One word at a section offset (4-aligned, inside the section).
    std::uint32_t load(std::uint32_t off);
    void store(std::uint32_t off, std::uint32_t value);

    // Writes the empty layout: lock 0, pid, both queues empty, a fresh heap.
    void init(std::uint32_t connecting_pid);
    // The heap's size word says what it must; run once when a peer's section
    // is mapped.
    bool check_header();

    // All of the following run with the section's lock held.

    // Payload of a block for n bytes, as a section offset; 0 when the heap
    // has no room (or the view broke).
    std::uint32_t heap_alloc(std::uint32_t n);
    // Returns a payload (section offset) to the heap; false when it is not a
    // used block.
    bool heap_free(std::uint32_t payload);
    // Free bytes as the heap records them (clamped to the heap's size).
    std::uint32_t heap_free_bytes();
    // Bytes a payload can hold; 0 (and broken) when it is not a used block.
    std::uint32_t payload_capacity(std::uint32_t payload);

    bool queue_empty(std::uint32_t head);
    // Appends a record (a payload of ours) at the tail.
    bool queue_append(std::uint32_t head, std::uint32_t record);
    // Unlinks the first record; 0 when the queue is empty or broken. On
    // success *capacity holds the bytes the record's block can hold.
    std::uint32_t queue_take(std::uint32_t head, std::uint32_t* capacity);

private:
    // Heap-relative words.
    std::uint32_t h(std::uint32_t off) { return load(kHeapBase + off); }
    void hset(std::uint32_t off, std::uint32_t v) { store(kHeapBase + off, v); }

    static bool is_bin_head(std::uint32_t x) {
        return x >= kBinsOffset && x < kStartSentinel && (x - kBinsOffset) % 16 == 0;
    }
    static std::uint32_t bin_head(std::uint32_t bin) { return kBinsOffset + 16 * bin; }

    // A block at heap offset b; false (and broken) when its header and
    // footer do not describe a block inside the heap.
    bool block_at(std::uint32_t b, std::uint32_t* size, bool* used);
    // Free neighbours; 0 when there is none.
    std::uint32_t free_before(std::uint32_t b, std::uint32_t* size);
    std::uint32_t free_after(std::uint32_t b, std::uint32_t size, std::uint32_t* nsize);
    // A node of a free list: a bin head or a free block.
    bool free_node(std::uint32_t x);
    bool unlink_free(std::uint32_t x);
    bool push_free(std::uint32_t x, std::uint32_t size, bool front);
    void raise_mark(std::uint32_t bin);
    std::uint32_t mark_bin();
    bool bin_empty(std::uint32_t bin);
    // Merges free block x (in a bin, size sz) with its free neighbours. When
    // something merged, x is unlinked and the merged block (unlinked) is
    // returned with its size; *succ is moved on when it was merged away.
    // Returns 0 when nothing merged.
    std::uint32_t merge(std::uint32_t x, std::uint32_t sz, std::uint32_t* succ, std::uint32_t* msize);
    std::uint32_t take(std::uint32_t b, std::uint32_t size, std::uint32_t need);
    std::uint32_t full_merge(std::uint32_t need);
    // A free block listed in a bin (not a bin head, not in use); its size.
    bool free_block_at(std::uint32_t x, std::uint32_t* size);
    // Walks one bin for a block of need bytes, merging neighbours on the way:
    // the payload taken, or 0 (broken() tells a fault from no fit).
    std::uint32_t search_bin(std::uint32_t bin, std::uint32_t need);
    bool step();

    // Queue nodes: the given head or a used record.
    bool queue_node(std::uint32_t head, std::uint32_t x);

    unsigned char* base_;
    std::atomic<bool> broken_{false};
    std::atomic<const char*> why_{nullptr};
    std::uint32_t steps_ = 0;
};

} // namespace vyx::ipc
