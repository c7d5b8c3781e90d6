#pragma once
// The ASN.1 heap: one process-wide block allocator behind every decoded value
// block and every standalone ASN.1 value (encode buffers are library-heap blocks).
//
// Small blocks are carved back to back out of 8 KiB pages; a request that does
// not fit in a page (with its header) gets an allocation of its own. Every
// block is counted: add_ref shares it, release gives it back, and a page is
// freed when the heap has moved on from it and its last block is gone.
// Counts are atomic, so a value may be released on another thread than the one
// that made it. Blocks are 8-byte aligned (the header is padded to 24 bytes).
//
// There is one heap per process, owned by the core library
// (VeskAsn1GetHeap); modules that carry the runtime use that one, so a block
// made by one module may be released by another.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "core/runtime/base/export.h"

namespace vesk {

struct Asn1HeapPage {
    std::atomic<std::int32_t> count; // the heap's reference while current, plus one per live block
    std::uint8_t* buffer;
    std::uint64_t remaining;
    std::uint64_t used;
};

struct Asn1HeapBlock {
    std::atomic<std::int32_t> count;
    std::uint32_t reserved;
    std::uint64_t length; // the length asked for when the block was made
    Asn1HeapPage* page;   // null for a standalone block
};

class VESK_EXPORT Asn1Heap {
public:
    static constexpr std::uint64_t kPageSize = 8192;
    static constexpr std::uint64_t kHeaderSize = sizeof(Asn1HeapBlock);

    Asn1Heap() noexcept;
    ~Asn1Heap();
    Asn1Heap(const Asn1Heap&) = delete;
    Asn1Heap& operator=(const Asn1Heap&) = delete;

    // A new block of n bytes with count 1; null only when memory runs out.
    void* alloc(std::uint64_t n) noexcept;
    // A block of at least n bytes holding the old contents (may be p itself);
    // null only when memory runs out, p then staying valid.
    void* realloc(void* p, std::uint64_t n) noexcept;
    void release(void* p) noexcept;
    void* add_ref(void* p) noexcept;

    // The length recorded for a block.
    static std::uint64_t block_length(const void* p) noexcept { return header(p)->length; }
    static std::int32_t block_count(const void* p) noexcept {
        return header(p)->count.load(std::memory_order_relaxed);
    }
    static bool is_standalone(const void* p) noexcept { return header(p)->page == nullptr; }
    // Pages alive (current one included): for tests of the page life cycle.
    std::int64_t live_pages() const noexcept { return live_pages_.load(std::memory_order_relaxed); }

private:
    static Asn1HeapBlock* header(const void* p) noexcept {
        return reinterpret_cast<Asn1HeapBlock*>(static_cast<std::uint8_t*>(const_cast<void*>(p)) - kHeaderSize);
    }
    void new_page() noexcept;           // with lock_ held
    void drop_page(Asn1HeapPage* page) noexcept;

    std::uint32_t lock_ = 0;            // spin lock: guards current_ and the carving of pages
    Asn1HeapPage* current_ = nullptr;
    std::atomic<std::int64_t> live_pages_{0};
};

// The process's heap.
extern "C" VESK_EXPORT Asn1Heap* VeskAsn1GetHeap();

inline Asn1Heap& asn1_heap() noexcept { return *VeskAsn1GetHeap(); }

// A standard allocator over the heap, for the containers of the runtime.
template <typename T>
struct Asn1Alloc {
    using value_type = T;
    Asn1Alloc() noexcept = default;
    template <typename U>
    Asn1Alloc(const Asn1Alloc<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        void* p = asn1_heap().alloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { asn1_heap().release(p); }
    template <typename U>
    bool operator==(const Asn1Alloc<U>&) const noexcept { return true; }
};

} // namespace vesk
