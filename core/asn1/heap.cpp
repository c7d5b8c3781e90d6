#include "core/asn1/heap.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "core/runtime/os/threads.h"

namespace vesk {

namespace {

constexpr std::uint64_t round8(std::uint64_t n) noexcept { return (n + 7) & ~std::uint64_t{7}; }

struct SpinGuard {
    explicit SpinGuard(std::uint32_t* w) noexcept : word(w) { vyx::ThSpinLock(word); }
    ~SpinGuard() { vyx::ThSpinUnlock(word); }
    std::uint32_t* word;
};

} // namespace

Asn1Heap::Asn1Heap() noexcept = default;

Asn1Heap::~Asn1Heap() {
    SpinGuard g(&lock_);
    if (current_) {
        Asn1HeapPage* page = current_;
        current_ = nullptr;
        drop_page(page);
    }
}

void Asn1Heap::drop_page(Asn1HeapPage* page) noexcept {
    if (page->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::free(page->buffer);
        std::free(page);
        live_pages_.fetch_sub(1, std::memory_order_relaxed);
    }
}

void Asn1Heap::new_page() noexcept {
    if (current_) {
        Asn1HeapPage* old = current_;
        current_ = nullptr;
        drop_page(old);
    }
    auto* page = static_cast<Asn1HeapPage*>(std::malloc(sizeof(Asn1HeapPage)));
    if (!page) return;
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(kPageSize));
    if (!buffer) {
        std::free(page);
        return;
    }
    new (page) Asn1HeapPage{{1}, buffer, kPageSize, 0};
    current_ = page;
    live_pages_.fetch_add(1, std::memory_order_relaxed);
}

void* Asn1Heap::alloc(std::uint64_t n) noexcept {
    if (n > kPageSize - kHeaderSize) {
        if (n > std::numeric_limits<std::size_t>::max() - kHeaderSize) return nullptr;
        void* raw = std::malloc(n + kHeaderSize);
        if (!raw) return nullptr;
        auto* h = new (raw) Asn1HeapBlock{{1}, 0, n, nullptr};
        return reinterpret_cast<std::uint8_t*>(h) + kHeaderSize;
    }
    // n + header <= page size, so the rounded size fits in an empty page too.
    // kPageSize by value: binding it to std::min's reference would emit a
    // unique symbol, which keeps the library from ever being unloaded.
    const std::uint64_t rounded = round8(n + kHeaderSize);
    const std::uint64_t step = rounded < kPageSize ? rounded : kPageSize;
    SpinGuard g(&lock_);
    if (!current_ || current_->remaining < step) new_page();
    if (!current_) return nullptr;
    Asn1HeapPage* page = current_;
    std::uint8_t* at = page->buffer + page->used;
    page->remaining -= step;
    page->used += step;
    page->count.fetch_add(1, std::memory_order_relaxed);
    auto* h = new (at) Asn1HeapBlock{{1}, 0, n, page};
    return reinterpret_cast<std::uint8_t*>(h) + kHeaderSize;
}

void Asn1Heap::release(void* p) noexcept {
    if (!p) return;
    Asn1HeapBlock* h = header(p);
    if (h->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Asn1HeapPage* page = h->page;
    if (!page) {
        std::free(h);
        return;
    }
    // A page block's bytes are not reused while its page lives.
    drop_page(page);
}

void* Asn1Heap::add_ref(void* p) noexcept {
    if (p) header(p)->count.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* Asn1Heap::realloc(void* p, std::uint64_t n) noexcept {
    if (!p) return alloc(n);
    Asn1HeapBlock* h = header(p);
    if (!h->page && h->count.load(std::memory_order_relaxed) == 1) {
        if (n > std::numeric_limits<std::size_t>::max() - kHeaderSize) return nullptr;
        void* raw = std::realloc(h, n + kHeaderSize);
        if (!raw) return nullptr;
        auto* nh = static_cast<Asn1HeapBlock*>(raw);
        nh->length = n;
        return static_cast<std::uint8_t*>(raw) + kHeaderSize;
    }
    // Page blocks never shrink (nor do shared standalone blocks move).
    if (h->length > n) return p;
    void* q = alloc(n);
    if (!q) return nullptr;
    if (h->length) std::memcpy(q, p, h->length);
    release(p);
    return q;
}

extern "C" Asn1Heap* VeskAsn1GetHeap() {
    // Made on first use, so any static constructor of the library may use it
    // whatever the order, and never destroyed: values released by the
    // destructors of other statics at exit still find it.
    static Asn1Heap* heap = new Asn1Heap;
    return heap;
}

} // namespace vesk
