// The marshal stream. Wire forms (integers most significant byte first):
//   u8 / u16 / u32 / u64          1, 2, 4, 8 bytes
//   text (10)                     u32 byte count n, n bytes, no terminating zero
//   wide text (11)                u32 unit count n, n u32 values (one UTF-16 unit each)
//   blob (15, 16)                 u32 n, n bytes
//   GUID                          16 bytes in memory order
//   object (12), with a peer      20-byte reference (kind 2 adds type GUID and
//                                 the object's own form); without: u64 pointer
//   typed value (13)              type GUID (16 zero bytes: null), u32 body
//                                 length, body, u32 entry count, entries
//   structure (14)                members in descriptor order
//   word array (17)               u32 byte count, the words in host order
//   structure array (18)          u32 element count, each element as (14)
// After a successful read the caller can rely on every length having fit in
// the message; text contents are not checked (a text may contain zero bytes,
// a wide text lone surrogates).
#include "core/runtime/scom/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"

namespace vesk {

namespace {

// The all-zero type GUID is how a null typed value is written, so read_any tests for it before it
// creates or changes any object.
bool is_zero_guid(const IID& id) {
    static constexpr std::uint8_t zero[16] = {};
    return std::memcmp(&id, zero, 16) == 0;
}

// Frees a block of the library heap after wiping n bytes of it.
void wipe_free(void* p, std::size_t n) {
    // The null test comes before the wipe, so callers such as read_blob can pass the null pointer
    // of an empty blob without a check of their own.
    if (!p) return;
    secure_wipe(p, n);
    VeskBufferFree(p);
}

// The buffer of a large message, wiped, kept per thread for the next one:
// large blocks otherwise come fresh from the kernel, and faulting their
// pages in costs more than copying the message.
constexpr std::uint64_t kKeepMin = 256u << 10;
constexpr std::uint64_t kKeepMax = 4u << 20;
// All zero means that nothing is kept. gone is set once at thread exit, after which no block may
// be stored here again.
struct KeptBuffer {
    std::uint8_t* data;
    std::uint64_t size;
    bool gone;
};
thread_local KeptBuffer t_kept{};
// And one block of a new stream's size: every call makes a stream, and a
// block of that size is not one the allocator keeps at hand per thread.
thread_local std::uint8_t* t_kept_initial = nullptr;
// Returns both kept blocks when the thread ends. A stream destroyed later in the same thread's
// exit still calls keep_or_free; it then finds gone set and frees its block directly instead of
// storing it where nobody would free it. Naming t_kept_release in keep_or_free is what gets the
// object constructed in that thread, and so its destructor run.
struct KeptRelease {
    ~KeptRelease() {
        std::free(std::exchange(t_kept.data, nullptr));
        std::free(std::exchange(t_kept_initial, nullptr));
        t_kept.gone = true;
    }
};
thread_local KeptRelease t_kept_release;

// A wiped block of at least `need` bytes; frees it when it is not kept.
void keep_or_free(std::uint8_t* p, std::uint64_t size) noexcept {
    // Only one block of the initial size is kept. A second one falls through to the size test
    // below and is treated like any other block.
    if (size == sComStream::kInitialCapacity && !t_kept_initial && !t_kept.gone) {
        (void)&t_kept_release;
        t_kept_initial = p;
        return;
    }
    // The larger block wins. With 1 MiB kept, an arriving 512 KiB block is freed, while a 2 MiB
    // block replaces the kept one.
    if (size < kKeepMin || size > kKeepMax || t_kept.gone || (t_kept.data && t_kept.size >= size)) {
        std::free(p);
        return;
    }
    (void)&t_kept_release;
    std::free(t_kept.data);
    t_kept.data = p;
    t_kept.size = size;
}

// The kept block when it has room for `need` bytes (*size its size).
std::uint8_t* take_kept(std::uint64_t need, std::uint64_t* size) noexcept {
    // A kept block that is too small stays where it is, and *size is left alone, so reserve can
    // still use its own computed size for malloc.
    if (!t_kept.data || t_kept.size < need) return nullptr;
    *size = t_kept.size;
    t_kept.size = 0;
    // The caller owns the block from here on. Clearing the slot keeps two streams of one thread
    // from sharing a buffer.
    return std::exchange(t_kept.data, nullptr);
}

// Counts UTF-16 units, not characters, up to the terminating zero. Null counts as 0, so a null
// wide text is written like an empty one.
std::size_t wide_length(const char16_t* text) {
    std::size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

} // namespace

// Gives a lower bound on the bytes one value takes in a message. read_value divides the remaining
// bytes by it to refuse an array count before allocating the elements, so a result that is too
// high would reject valid messages. Variable parts therefore count as empty: a text is just its
// 4-byte count.
std::uint64_t scom_min_wire_size(std::uint32_t type, const void* extra, bool with_peer) noexcept {
    switch (type) {
    case kSComU8: case kSComI8: return 1;
    case kSComU16: case kSComI16: return 2;
    case kSComU32: case kSComI32: case kSComFloat: return 4;
    case kSComU64: case kSComI64: case kSComDouble: return 8;
    case kSComString: case kSComWString: return 4;
    case kSComInterface: return with_peer ? 20 : 8;
    // A null typed value is only its 16-byte GUID, which makes this the shortest form.
    case kSComAnyValue: return 16;
    case kSComStruct: {
        auto* d = static_cast<const sComStructDesc*>(extra);
        if (!d) return 0;
        // Example: a structure of a u32, a text and an object gives 4 + 4 + 20 = 28 with a peer,
        // and 4 + 4 + 8 = 16 without one.
        std::uint64_t n = 0;
        for (std::uint64_t i = 0; i < d->member_count; ++i) {
            const sComMemberDesc& m = d->members[i];
            std::uint32_t t = scom_member_type(m.code);
            // A structure member that is itself this structure would be an
            // endless descriptor; count it as nothing.
            n += (t == kSComStruct && m.extra == d) ? 0 : scom_min_wire_size(t, m.extra, with_peer);
        }
        return n;
    }
    case kSComBlobPtrLen: case kSComBlobLenPtr: case kSComWordVector: case kSComStructVector: return 4;
    default: return 0;
    }
}

// Makes an empty stream that owns its buffer. The block kept by the last stream of this thread is
// used first, and malloc only when there is none. *out is set only on success.
std::uint32_t sComStream::create(ISComProto* peer, sComStream** out) {
    if (!out) return kSComNoMemory;
    auto* s = new (std::nothrow) sComStream();
    if (!s) return kSComNoMemory;
    s->data_ = std::exchange(t_kept_initial, nullptr);
    if (!s->data_) s->data_ = static_cast<std::uint8_t*>(std::malloc(kInitialCapacity));
    if (!s->data_) {
        s->release();
        return kSComNoMemory;
    }
    s->owns_ = true;
    s->capacity_ = kInitialCapacity;
    s->peer_ = peer;
    *out = s;
    return 0;
}

// Wraps memory that stays the caller's. owns_ is left unset, so free_buffer neither wipes nor
// frees it, and it must outlive its use here. Writes go straight into it while they fit; the first
// one that does not makes reserve move the content to a block of the stream's own.
std::uint32_t sComStream::create_over(ISComProto* peer, std::uint8_t* data, std::uint64_t length,
                                      std::uint64_t capacity, sComStream** out) {
    if (!out || length > capacity || (!data && capacity)) return kSComReadPastEnd;
    auto* s = new (std::nothrow) sComStream();
    if (!s) return kSComNoMemory;
    s->data_ = data;
    s->length_ = length;
    s->capacity_ = capacity;
    s->peer_ = peer;
    *out = s;
    return 0;
}

sComStream::~sComStream() { free_buffer(); }

// used_ marks how far an owned buffer may hold data and can lie beyond length_, for instance after
// tail handed out space that was never committed. Wiping up to the larger of the two covers those
// bytes as well. The wipe must precede keep_or_free, which may pass the block on to another
// stream.
void sComStream::free_buffer() noexcept {
    if (owns_ && data_) {
        secure_wipe(data_, std::max(used_, length_));
        keep_or_free(data_, capacity_);
    }
    data_ = nullptr;
    owns_ = false;
    used_ = 0;
}

std::uint32_t sComStream::query_interface(const IID& id, void** out) {
    return query_interfaces<ISComMarshalStream>(this, id, out);
}

// Makes room for n more bytes after length_. Afterwards writes of up to n bytes in total cannot
// fail for lack of space, which is why callers reserve a whole item first and then ignore the
// results of the small writes. On failure the stream is unchanged.
std::uint32_t sComStream::reserve(std::uint64_t n) {
    // Written as a subtraction because length_ + n could wrap for a huge n.
    if (n <= capacity_ && capacity_ - n >= length_) return 0;
    if (n > SIZE_MAX / 2 || length_ > SIZE_MAX / 2) return kSComNoMemory;
    // Doubling keeps a message built from many writes (or rebuilt from
    // segments) at a few copies in all.
    std::uint64_t cap = std::max(length_ + n + 8192, capacity_ * 2);
    // Example: with 60000 bytes in a 65536-byte buffer and n = 10000, cap starts as max(78192,
    // 131072) = 131072. If a kept block of at least 70000 bytes is taken instead, cap becomes that
    // block's real size.
    std::uint8_t* fresh = take_kept(length_ + n, &cap);
    if (!fresh) fresh = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(cap)));
    if (!fresh) return kSComNoMemory;
    if (length_) std::memcpy(fresh, data_, static_cast<std::size_t>(length_));
    // The old buffer goes only after its content was copied. free_buffer also clears data_, owns_
    // and used_, so these are set after it. cursor_ is an offset and stays valid across the move.
    free_buffer();
    data_ = fresh;
    owns_ = true;
    capacity_ = cap;
    used_ = length_;
    return 0;
}

// Every integer, text and copied blob ends up here. A length of 0 succeeds before src is looked
// at, so an empty item may come with a null pointer.
std::uint32_t sComStream::write_bytes(const void* src, std::uint64_t n) {
    if (!n) return 0;
    if (!src) return kSComBadType;
    if (std::uint32_t rc = reserve(n)) return rc;
    std::memcpy(data_ + length_, src, static_cast<std::size_t>(n));
    length_ += n;
    // Only owned buffers are wiped, so the high-water mark is kept only for them.
    if (owns_) used_ = std::max(used_, length_);
    return 0;
}

// All or nothing: a read that is too long leaves the cursor in place. A null dst skips the bytes.
std::uint32_t sComStream::read_bytes(void* dst, std::uint64_t n) {
    if (n > remaining()) return kSComReadPastEnd;
    if (dst && n) std::memcpy(dst, data_ + cursor_, static_cast<std::size_t>(n));
    cursor_ += n;
    return 0;
}

std::uint32_t sComStream::write_u8(std::uint8_t v) { return write_bytes(&v, 1); }
std::uint32_t sComStream::write_u16(std::uint16_t v) {
    std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
    return write_bytes(b, 2);
}
std::uint32_t sComStream::write_u32(std::uint32_t v) {
    std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    return write_bytes(b, 4);
}
std::uint32_t sComStream::write_u64(std::uint64_t v) {
    std::uint8_t b[8];
    // The first byte takes the top eight bits (shift 56), the last one shift 0, so the result does
    // not depend on the host's byte order.
    for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(v >> (56 - 8 * i));
    return write_bytes(b, 8);
}

std::uint32_t sComStream::read_u8(std::uint8_t* v) {
    if (remaining() < 1) return kSComReadPastEnd;
    std::uint8_t x = data_[cursor_++];
    if (v) *v = x;
    return 0;
}
std::uint32_t sComStream::read_u16(std::uint16_t* v) {
    if (remaining() < 2) return kSComReadPastEnd;
    const std::uint8_t* p = data_ + cursor_;
    cursor_ += 2;
    if (v) *v = std::uint16_t((p[0] << 8) | p[1]);
    return 0;
}
std::uint32_t sComStream::read_u32(std::uint32_t* v) {
    if (remaining() < 4) return kSComReadPastEnd;
    const std::uint8_t* p = data_ + cursor_;
    cursor_ += 4;
    if (v) *v = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    return 0;
}
std::uint32_t sComStream::read_u64(std::uint64_t* v) {
    if (remaining() < 8) return kSComReadPastEnd;
    const std::uint8_t* p = data_ + cursor_;
    cursor_ += 8;
    std::uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x = (x << 8) | p[i];
    if (v) *v = x;
    return 0;
}

// Reads a u32 count of items that take at least `unit` bytes each and checks
// that so many can still follow.
std::uint32_t sComStream::read_count(std::uint32_t* n, std::uint64_t unit) {
    if (std::uint32_t rc = read_u32(n)) return rc;
    if (unit == 0) unit = 1;
    // Dividing avoids the overflow that n * unit could have. With 19 bytes left and a unit of 4,
    // 19 / 4 = 4, so a count of 5 is refused.
    if (*n > remaining() / unit) return kSComReadPastEnd;
    return 0;
}

// Null and empty text both become a count of 0, so the reader cannot tell them apart. "abc" takes
// 7 bytes: 00 00 00 03 61 62 63.
std::uint32_t sComStream::write_string(const char* text) {
    std::size_t n = text ? std::strlen(text) : 0;
    if (n > 0xFFFFFFFFu) return kSComNoMemory;
    // Count and text are reserved together, so a failed allocation cannot leave a count without
    // its text in the message.
    if (std::uint32_t rc = reserve(4 + n)) return rc;
    (void)write_u32(std::uint32_t(n));
    return write_bytes(text, n);
}

// The caller receives a new string to be freed with VeskStringFree, as release_value does. The
// pointer *text held before is overwritten, not freed. With a null text the string is wiped and
// dropped, and the cursor still moves past it.
std::uint32_t sComStream::read_string(char** text) {
    std::uint32_t n = 0;
    if (std::uint32_t rc = read_count(&n, 1)) return rc;
    char* s = VeskStringAlloc(n);
    if (!s) return kSComNoMemory;
    std::memcpy(s, data_ + cursor_, n);
    cursor_ += n;
    if (text) *text = s;
    else wipe_free(s, n);
    return 0;
}

std::uint32_t sComStream::write_wstring(const char16_t* text) {
    std::size_t n = wide_length(text);
    // The limit keeps the units' size within 32 bits: 0x3FFFFFFF units of 4 bytes are 0xFFFFFFFC
    // bytes.
    if (n > 0x3FFFFFFFu) return kSComNoMemory;
    if (std::uint32_t rc = reserve(4 + 4 * std::uint64_t(n))) return rc;
    (void)write_u32(std::uint32_t(n));
    // Each 16-bit unit is widened to four bytes, so a text of the single unit 0x00E9 goes out as
    // 00 00 00 01 00 00 00 E9.
    for (std::size_t i = 0; i < n; ++i) (void)write_u32(text[i]);
    return 0;
}

std::uint32_t sComStream::read_wstring(char16_t** text) {
    std::uint32_t n = 0;
    if (std::uint32_t rc = read_count(&n, 4)) return rc;
    // Two bytes per unit and one more unit for the terminating zero, which is not in the message.
    // The sum is done in 64 bits because n + 1 could wrap in 32.
    auto* w = reinterpret_cast<char16_t*>(VeskBufferAlloc((std::uint64_t(n) + 1) * 2));
    if (!w) return kSComNoMemory;
    // read_count has checked for 4 * n bytes, so the reads in this loop cannot run past the end.
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t unit = 0;
        (void)read_u32(&unit);
        w[i] = char16_t(unit & 0xFFFF);
    }
    w[n] = 0;
    if (text) *text = w;
    else wipe_free(w, (std::size_t(n) + 1) * 2);
    return 0;
}

std::uint32_t sComStream::write_blob(const void* data, std::uint32_t n) {
    if (n && !data) return kSComBadType;
    // A large blob is lent instead of copied: only its count enters the buffer, and lent_ records
    // the caller's pointer and the offset where the bytes belong. length_ is read after the count
    // was written, so the offset lies just behind it. The caller's memory must stay valid and
    // unchanged for as long as the entry is in use.
    if (lending_ && n >= kLendMin) {
        if (std::uint32_t rc = write_u32(n)) return rc;
        try {
            lent_.push_back({length_, static_cast<const std::uint8_t*>(data), n});
        } catch (...) {
            return kSComNoMemory;
        }
        return 0;
    }
    if (std::uint32_t rc = reserve(4 + std::uint64_t(n))) return rc;
    (void)write_u32(n);
    return write_bytes(data, n);
}

std::uint32_t sComStream::read_blob(std::uint8_t** data, std::uint32_t* n) {
    std::uint32_t len = 0;
    if (std::uint32_t rc = read_count(&len, 1)) return rc;
    std::uint8_t* p = nullptr;
    // While lending is on, a large blob is returned as a pointer into the message itself. It is
    // valid only as long as this buffer is, and must not be passed to VeskBufferFree; in_place_
    // remembers it so that release_value can tell it from an allocated block.
    if (lending_ && len >= kLendMin) {
        try {
            in_place_.push_back(data_ + cursor_);
        } catch (...) {
            return kSComNoMemory;
        }
        p = data_ + cursor_;
        cursor_ += len;
    } else if (len) {
        // The block VeskBufferAlloc would give (VeskBufferFree frees it),
        // without zeroing what is filled at once.
        p = static_cast<std::uint8_t*>(std::malloc(len));
        if (!p) return kSComNoMemory;
        std::memcpy(p, data_ + cursor_, len);
        cursor_ += len;
    }
    if (n) *n = len;
    // An empty blob gives a null pointer and a length of 0.
    if (data) *data = p;
    else if (!forget_in_place(p)) wipe_free(p, len);
    return 0;
}

// Tells whether p was handed out in place by read_blob, and drops the record if so. True means the
// caller must not free p. Each read adds one record and each release takes one away.
bool sComStream::forget_in_place(const std::uint8_t* p) noexcept {
    auto it = std::find(in_place_.begin(), in_place_.end(), p);
    if (!p || it == in_place_.end()) return false;
    in_place_.erase(it);
    return true;
}

std::uint32_t sComStream::write_guid(const IID& id) { return write_bytes(&id, 16); }
std::uint32_t sComStream::read_guid(IID* id) {
    // Reading into a temporary leaves *id as it was when the message is too short.
    IID tmp{};
    if (std::uint32_t rc = read_bytes(&tmp, 16)) return rc;
    if (id) *id = tmp;
    return 0;
}

// Replaces the whole content with a copy of src and rewinds. The copy is made before the old
// buffer is freed, so a failed allocation changes nothing and src may even point into the old
// content.
std::uint32_t sComStream::set_content(const void* src, std::uint64_t n) {
    if (n && !src) return kSComBadType;
    if (n > SIZE_MAX / 2) return kSComNoMemory;
    // malloc(0) may return null, which would look like a failure, so an empty content still gets
    // one byte.
    auto* fresh = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(n ? n : 1)));
    if (!fresh) return kSComNoMemory;
    if (n) std::memcpy(fresh, src, static_cast<std::size_t>(n));
    free_buffer();
    // Lent pieces are recorded as offsets into the old content and would mean nothing in the new
    // one.
    lent_.clear();
    data_ = fresh;
    owns_ = true;
    length_ = capacity_ = used_ = n;
    cursor_ = 0;
    return 0;
}

// Sets the end of the content and rewinds the cursor. The limit is the capacity, not the current
// length, so the end can also move forward over bytes placed in the buffer directly.
std::uint32_t sComStream::reset(std::uint64_t length) {
    if (length > capacity_) return kSComReadPastEnd;
    // What was read from the peer (a PIN, say) does not stay in the buffer
    // for the reply to overwrite only partly.
    if (owns_ && used_ > length) secure_wipe(data_ + length, static_cast<std::size_t>(used_ - length));
    // Lowered only after the wipe above, which needs the old mark. With used_ at 500, reset(20)
    // wipes bytes 20 to 499 and then sets the mark to 20.
    if (owns_) used_ = std::min(used_, length);
    length_ = length;
    cursor_ = 0;
    // A piece recorded exactly at the new end stays, since its count lies wholly before that
    // offset.
    std::erase_if(lent_, [&](const Lent& l) { return l.at > length; });
    return 0;
}

// Unlike write_bytes this allocates exactly the new size, with no spare room, and copies
// everything each time. The cursor is kept, so reading can go on where it stopped.
std::uint32_t sComStream::append_raw(const void* src, std::uint64_t n) {
    if (n && !src) return kSComBadType;
    // With both values at most half of SIZE_MAX, length_ + n cannot wrap.
    if (n > SIZE_MAX / 2 || length_ > SIZE_MAX / 2) return kSComNoMemory;
    std::uint64_t size = length_ + n;
    auto* fresh = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size ? size : 1)));
    if (!fresh) return kSComNoMemory;
    if (length_) std::memcpy(fresh, data_, static_cast<std::size_t>(length_));
    if (n) std::memcpy(fresh + length_, src, static_cast<std::size_t>(n));
    free_buffer();
    data_ = fresh;
    owns_ = true;
    length_ = capacity_ = used_ = size;
    return 0;
}

// Hands out the free space behind the content so that a caller can fill it directly. It never
// grows the buffer: null means reserve must be called first. Any call that replaces the buffer
// makes the pointer invalid.
std::uint8_t* sComStream::tail(std::uint64_t n) noexcept {
    if (!owns_ || !data_ || capacity_ - length_ < n) return nullptr;
    // Raised before the caller has written anything, so the bytes are wiped even if commit is
    // never called.
    used_ = std::max(used_, length_ + n);
    return data_ + length_;
}

std::uint32_t sComStream::commit(std::uint64_t n) noexcept {
    // The test on used_ makes sure that tail handed out at least these n bytes before they become
    // content.
    if (!owns_ || capacity_ - length_ < n || used_ < length_ + n) return kSComReadPastEnd;
    length_ += n;
    return 0;
}

// Takes the content and read position of other. An owned buffer changes hands without a copy and
// leaves other empty but usable, since its next write allocates anew. A borrowed buffer belongs to
// someone else, so it is copied and other stays as it was.
std::uint32_t sComStream::take_over(sComStream* other) {
    if (!other || other == this) return 0;
    lent_.clear();
    if (other->owns_) {
        free_buffer();
        data_ = std::exchange(other->data_, nullptr);
        owns_ = true;
        used_ = std::max(other->used_, other->length_);
        length_ = other->length_;
        capacity_ = other->capacity_;
        cursor_ = other->cursor_;
        other->owns_ = false;
        other->used_ = other->length_ = other->capacity_ = other->cursor_ = 0;
        return 0;
    }
    std::uint64_t cursor = other->cursor_;
    if (std::uint32_t rc = set_content(other->data_, other->length_)) return rc;
    // set_content has rewound the cursor, so the position is put back afterwards.
    cursor_ = cursor;
    return 0;
}

// Mode 0 counts from the start, mode 1 from the cursor. Returns the new position, or all ones on
// failure, with the cursor unmoved.
std::uint64_t sComStream::seek(int mode, std::int64_t offset) {
    std::uint64_t pos;
    if (mode == 0) pos = std::uint64_t(offset);
    else if (mode == 1) pos = cursor_ + std::uint64_t(offset);
    else return ~std::uint64_t(0);
    // Also catches negative results. From cursor 10 an offset of -4 gives 6; from cursor 2 it
    // wraps to a huge number and is refused. The end itself is a valid position.
    if (pos > length_) return ~std::uint64_t(0);
    cursor_ = pos;
    return pos;
}

// Overwrites four bytes already written, for example a length known only after its body. The
// offset counts from the cursor, which does not move. With cursor 0 and length 12, offset 8 is the
// last one accepted.
std::uint32_t sComStream::patch_u32(std::uint64_t offset, std::uint32_t value) {
    std::uint64_t pos = cursor_ + offset;
    // The first test catches a sum that wrapped, and the other two make sure that four bytes exist
    // at pos.
    if (pos < cursor_ || pos > length_ || length_ - pos < 4) return kSComReadPastEnd;
    data_[pos] = std::uint8_t(value >> 24);
    data_[pos + 1] = std::uint8_t(value >> 16);
    data_[pos + 2] = std::uint8_t(value >> 8);
    data_[pos + 3] = std::uint8_t(value);
    return 0;
}

// --- Objects

std::uint32_t sComStream::write_object(IBase* object, const IID& iid) {
    // Without a peer the message stays in this process, so the bare pointer is written. The entry
    // in kept holds the object alive and is what read_object later checks the pointer against.
    if (!peer_) {
        if (std::uint32_t rc = write_u64(reinterpret_cast<std::uintptr_t>(object))) return rc;
        if (object) {
            try {
                kept.emplace_back(object);
            } catch (...) {
                return kSComNoMemory;
            }
        }
        return 0;
    }
    sComObjectRef ref{};
    // A null object is a cleared reference, without a type GUID or body.
    if (!object) return write_bytes(&ref, sizeof ref);

    sComMember<ISComMarshal> by_value;
    // Asked before the proxy question: an object that can marshal itself travels as a copy, and no
    // stub is exported for it.
    if (object->query_interface(ISComMarshal::iid, by_value.put_void()) == 0 && by_value) {
        IID type{};
        if (std::uint32_t rc = by_value->get_type(&type, 0)) return rc;
        ref.kind = kSComRefByValue;
        // Room for the 20-byte reference and the 16-byte type GUID, so the two writes below cannot
        // fail.
        if (std::uint32_t rc = reserve(sizeof ref + 16)) return rc;
        (void)write_bytes(&ref, sizeof ref);
        (void)write_guid(type);
        // What the object writes is its own to keep alive, not the caller's.
        LendScope own(this, false);
        return by_value->marshal(this, 0);
    }

    // A proxy copies its reference into the buffer instead of answering
    // with an interface.
    if (object->query_interface(kISComProxyIid, reinterpret_cast<void**>(&ref)) == 0) {
        if (std::uint32_t rc = write_bytes(&ref, sizeof ref)) return rc;
        sComMember<ISComProto> conn;
        if (std::uint32_t rc = sComIpcConnect(ref.pid, conn.put())) return rc;
        // If the owner of the object is not the receiver, the receiver has to turn to a third
        // process for it. Adding the object to kept holds our reference to it meanwhile.
        if (conn.get() != peer_.get()) {
            VESK_TRACE(TRC_VERBOSE, "sCom: Object from %d sent\n", int(ref.pid));
            try {
                kept.emplace_back(object);
            } catch (...) {
                return kSComNoMemory;
            }
        }
        return 0;
    }

    // The proxy query was given the address of ref, so it is cleared before export_stub fills it
    // in.
    ref = sComObjectRef{};
    if (std::uint32_t rc = peer_->export_stub(object, iid, &ref)) return rc;
    return write_bytes(&ref, sizeof ref);
}

// Counterpart of write_object. On success *out is null or carries a reference that the caller must
// release.
std::uint32_t sComStream::read_object(void** out, const IID& iid) {
    if (!out) return kSComNoObject;
    if (!peer_) {
        std::uint64_t p = 0;
        if (std::uint32_t rc = read_u64(&p)) return rc;
        if (!p) {
            *out = nullptr;
            return 0;
        }
        // Only a pointer this stream was given (and keeps alive) comes back.
        auto* object = reinterpret_cast<IBase*>(static_cast<std::uintptr_t>(p));
        // The number from the message is only compared with the kept pointers and is not followed
        // until one of them matches.
        auto it = std::find_if(kept.begin(), kept.end(), [&](const sComMember<IBase>& k) { return k.get() == object; });
        if (it == kept.end()) return kSComReadPastEnd;
        // The entry in kept retains its own reference, so the caller needs a separate one.
        object->add_ref();
        *out = object;
        return 0;
    }
    if (remaining() < sizeof(sComObjectRef)) return kSComReadPastEnd;
    sComObjectRef ref{};
    (void)read_bytes(&ref, sizeof ref);
    switch (ref.kind) {
    case kSComRefNull:
        *out = nullptr;
        return 0;
    case kSComRefObject: {
        // The reference names an object of this very process, so it is looked up among our own
        // stubs and no proxy is made. The check comes first because the stub id was supplied by
        // the peer.
        if (ref.pid == std::uint32_t(::getpid())) {
            sComGlobalContext* ctx = scom_context();
            if (!ctx) return kSComNotInitialized;
            if (std::uint32_t rc = scom_check_handed_reference(peer_.get(), ref, nullptr)) return rc;
            return ctx->query_stub_object(ref.stub_id, iid, out);
        }
        sComMember<ISComProto> conn;
        if (std::uint32_t rc = sComIpcConnect(ref.pid, conn.put())) return rc;
        // True when the object lives neither here nor with the peer. Such a reference is checked
        // against both connections before it is imported, and foreign_object records that one
        // arrived.
        bool third = conn.get() != peer_.get();
        if (third) {
            if (std::uint32_t rc = scom_check_handed_reference(peer_.get(), ref, conn.get())) return rc;
            VESK_TRACE(TRC_VERBOSE, "sCom: Object from %d received\n", int(ref.pid));
            foreign_object = 1;
        }
        return conn->import_reference(ref, iid, out, third);
    }
    case kSComRefByValue: {
        IID type{};
        if (std::uint32_t rc = read_guid(&type)) return rc;
        // An object read by value may read objects by value in turn; the
        // bytes of a message must not decide how deep the stack grows.
        if (by_value_depth_ >= kMaxByValueDepth) return kSComReadPastEnd;
        sComMember<ISComMarshal> object;
        // The type GUID from the message chooses the class to create, and unmarshal then reads
        // that class's own form from the cursor on.
        if (std::uint32_t rc = sComCreateMarshalObject(&type, &ISComMarshal::iid, object.put_void())) return rc;
        if (!object) return kSComNotFound;
        ++by_value_depth_;
        std::uint32_t rc = 0;
        {
            // What the object reads it keeps: never in place.
            LendScope own(this, false);
            rc = object->unmarshal(this, 0);
        }
        // Lowered before rc is looked at, so a failed unmarshal does not use up a level for later
        // reads.
        --by_value_depth_;
        if (rc) return rc;
        return object->query_interface(iid, out);
    }
    default:
        *out = nullptr;
        return 0;
    }
}

// --- Typed values

std::uint32_t sComStream::write_any(ISComAny* value) {
    // Null is the GUID alone, with no body length or entry count; read_any stops after these 16
    // bytes too.
    if (!value) {
        static constexpr std::uint8_t zero[16] = {};
        return write_bytes(zero, 16);
    }
    sComMember<ISComMarshal> m;
    if (std::uint32_t rc = value->query_interface(ISComMarshal::iid, m.put_void())) return rc;
    LendScope own(this, false);
    // marshal has to write the type GUID itself, as nothing here does. The reading side is not
    // symmetric: read_any consumes the GUID, and unmarshal starts at the body length.
    return m->marshal(this, 0);
}

// *variable must be null or a valid object on entry. An existing object is reused and given the
// new type; a null value in the message releases it.
std::uint32_t sComStream::read_any(ISComAny** variable) {
    if (!variable) return kSComBadType;
    IID type{};
    if (std::uint32_t rc = read_guid(&type)) return rc;
    if (is_zero_guid(type)) {
        if (ISComAny* old = std::exchange(*variable, nullptr)) old->release();
        return 0;
    }
    if (!*variable) {
        if (std::uint32_t rc = sComCreateAny(variable)) return rc;
    }
    // The type must be set before unmarshal, because the GUID has already been read and is not
    // seen again there.
    if (std::uint32_t rc = (*variable)->set_type(type)) return rc;
    sComMember<ISComMarshal> m;
    if (std::uint32_t rc = (*variable)->query_interface(ISComMarshal::iid, m.put_void())) return rc;
    LendScope own(this, false);
    return m->unmarshal(this, 0);
}

// --- Structures

std::uint32_t sComStream::write_struct(const void* structure, const sComStructDesc* desc) {
    if (!structure || !desc) return kSComBadType;
    auto* base = static_cast<std::uint8_t*>(const_cast<void*>(structure));
    for (std::uint64_t i = 0; i < desc->member_count; ++i) {
        const sComMemberDesc& m = desc->members[i];
        std::uint32_t type = scom_member_type(m.code);
        std::uint8_t* at = base + scom_member_offset(m.code);
        // A typed value member holds the object pointer itself, while write_value expects a
        // pointer to such a variable, one level more. read_value takes the variable directly, so
        // read_struct needs no such case. at + 8 is the second half of members made of a pointer
        // and a length.
        std::uint32_t rc = type == kSComAnyValue ? write_any(*reinterpret_cast<ISComAny**>(at))
                                                 : write_value(type, m.extra, at, at + 8);
        if (rc) return rc;
    }
    return 0;
}

// Members must be null or valid before the call, since read_any looks at the old value. After an
// error the members before the failing one are filled and still have to be released.
std::uint32_t sComStream::read_struct(void* structure, const sComStructDesc* desc) {
    if (!structure || !desc) return kSComBadType;
    auto* base = static_cast<std::uint8_t*>(structure);
    for (std::uint64_t i = 0; i < desc->member_count; ++i) {
        const sComMemberDesc& m = desc->members[i];
        std::uint8_t* at = base + scom_member_offset(m.code);
        if (std::uint32_t rc = read_value(scom_member_type(m.code), m.extra, at, at + 8)) return rc;
    }
    return 0;
}

std::uint32_t sComStream::release_struct(void* structure, const sComStructDesc* desc) {
    if (!structure || !desc) return 0;
    auto* base = static_cast<std::uint8_t*>(structure);
    for (std::uint64_t i = 0; i < desc->member_count; ++i) {
        const sComMemberDesc& m = desc->members[i];
        std::uint8_t* at = base + scom_member_offset(m.code);
        // No list is passed, so objects inside a structure are released at once.
        if (std::uint32_t rc = release_value(scom_member_type(m.code), m.extra, at, at + 8, nullptr)) return rc;
    }
    return 0;
}

// --- Typed dispatch

std::uint32_t sComStream::write_value(std::uint32_t type, const void* extra, void* location, void* next) {
    if (type >= kSComTypeCount) return kSComBadType;
    if (!location) return kSComBadType;
    switch (type) {
    case kSComU8: case kSComI8: return write_u8(*static_cast<std::uint8_t*>(location));
    case kSComU16: case kSComI16: return write_u16(*static_cast<std::uint16_t*>(location));
    // The bits are copied unchanged, so float shares the integer path: 1.0f is 0x3F800000 and goes
    // out as 3F 80 00 00.
    case kSComU32: case kSComI32: case kSComFloat: {
        std::uint32_t v;
        std::memcpy(&v, location, 4);
        return write_u32(v);
    }
    case kSComU64: case kSComI64: case kSComDouble: {
        std::uint64_t v;
        std::memcpy(&v, location, 8);
        return write_u64(v);
    }
    case kSComString: return write_string(*static_cast<const char**>(location));
    case kSComWString: return write_wstring(*static_cast<const char16_t**>(location));
    case kSComInterface: {
        auto* id = static_cast<const IID*>(extra);
        return write_object(*static_cast<IBase**>(location), id ? *id : IBase::iid);
    }
    case kSComAnyValue: {
        ISComAny** variable = *static_cast<ISComAny***>(location);
        return write_any(variable ? *variable : nullptr);
    }
    case kSComStruct: return write_struct(location, static_cast<const sComStructDesc*>(extra));
    case kSComBlobPtrLen: {
        if (!next) return kSComBadType;
        return write_blob(*static_cast<const std::uint8_t**>(location), *static_cast<std::uint32_t*>(next));
    }
    case kSComBlobLenPtr: {
        if (!next) return kSComBadType;
        std::uint64_t n = *static_cast<std::uint64_t*>(location);
        // The length is 64 bits wide in memory but 32 on the wire, so a larger one is refused, not
        // cut.
        if (n > 0xFFFFFFFFu) return kSComNoMemory;
        return write_blob(*static_cast<const std::uint8_t**>(next), std::uint32_t(n));
    }
    case kSComWordVector: {
        auto* a = static_cast<const sComWordArray*>(location);
        // The count is in bytes, not words: three words give a count of 12 followed by 12 bytes.
        std::uint64_t n = std::uint64_t(a->size()) * 4;
        if (n > 0xFFFFFFFFu) return kSComNoMemory;
        if (std::uint32_t rc = reserve(4 + n)) return rc;
        (void)write_u32(std::uint32_t(n));
        return write_bytes(a->data(), n);
    }
    case kSComStructVector: {
        auto* a = static_cast<sComStructArray*>(location);
        auto* d = static_cast<const sComStructDesc*>(extra);
        if (!d) return kSComBadType;
        // The descriptor's offsets are applied to each element, so the sizes must agree. An empty
        // array has no elements to misread and may have any element size.
        if (a->count() && a->element_size() != d->size) return kSComBadType;
        if (a->count() > 0xFFFFFFFFu) return kSComNoMemory;
        if (std::uint32_t rc = write_u32(std::uint32_t(a->count()))) return rc;
        for (std::uint64_t i = 0; i < a->count(); ++i)
            if (std::uint32_t rc = write_struct(a->at(i), d)) return rc;
        return 0;
    }
    }
    return kSComBadType;
}

// Counterpart of write_value. Pointers to text and blobs are overwritten without being freed, so
// an old value must go through release_value first.
std::uint32_t sComStream::read_value(std::uint32_t type, const void* extra, void* location, void* next) {
    if (type >= kSComTypeCount) return kSComBadType;
    if (!location) return kSComBadType;
    switch (type) {
    case kSComU8: case kSComI8: return read_u8(static_cast<std::uint8_t*>(location));
    case kSComU16: case kSComI16: return read_u16(static_cast<std::uint16_t*>(location));
    case kSComU32: case kSComI32: case kSComFloat: {
        std::uint32_t v = 0;
        if (std::uint32_t rc = read_u32(&v)) return rc;
        std::memcpy(location, &v, 4);
        return 0;
    }
    case kSComU64: case kSComI64: case kSComDouble: {
        std::uint64_t v = 0;
        if (std::uint32_t rc = read_u64(&v)) return rc;
        std::memcpy(location, &v, 8);
        return 0;
    }
    case kSComString: return read_string(static_cast<char**>(location));
    case kSComWString: return read_wstring(static_cast<char16_t**>(location));
    case kSComInterface: {
        auto* id = static_cast<const IID*>(extra);
        return read_object(static_cast<void**>(location), id ? *id : IBase::iid);
    }
    case kSComAnyValue: return read_any(static_cast<ISComAny**>(location));
    case kSComStruct: return read_struct(location, static_cast<const sComStructDesc*>(extra));
    case kSComBlobPtrLen: {
        if (!next) return kSComBadType;
        return read_blob(static_cast<std::uint8_t**>(location), static_cast<std::uint32_t*>(next));
    }
    case kSComBlobLenPtr: {
        if (!next) return kSComBadType;
        // Read into locals first, so a failed read leaves both the 64-bit length and the pointer
        // untouched.
        std::uint32_t n = 0;
        std::uint8_t* data = nullptr;
        if (std::uint32_t rc = read_blob(&data, &n)) return rc;
        *static_cast<std::uint64_t*>(location) = n;
        *static_cast<std::uint8_t**>(next) = data;
        return 0;
    }
    case kSComWordVector: {
        auto* a = static_cast<sComWordArray*>(location);
        std::uint32_t n = 0;
        if (std::uint32_t rc = read_count(&n, 1)) return rc;
        // Writers only produce whole words.
        if (n % 4) return kSComReadPastEnd;
        try {
            a->assign(n / 4, 0);
        } catch (...) {
            return kSComNoMemory;
        }
        // read_count has already confirmed these n bytes, and the array now has exactly n / 4
        // words to take them.
        return read_bytes(a->data(), n);
    }
    case kSComStructVector: {
        auto* a = static_cast<sComStructArray*>(location);
        auto* d = static_cast<const sComStructDesc*>(extra);
        if (!d) return kSComBadType;
        std::uint32_t count = 0;
        // Bounds the count before resize allocates. For a structure of a u32 and a text the
        // minimum is 8 bytes, so with 80 bytes left at most 10 elements are accepted.
        if (std::uint32_t rc = read_count(&count, scom_min_wire_size(kSComStruct, d, peer_ != nullptr))) return rc;
        if (std::uint32_t rc = a->resize(count, d->size)) return rc;
        for (std::uint32_t i = 0; i < count; ++i) {
            // Brings the element into its starting state before read_struct looks at its members.
            if (d->init) d->init(a->at(i));
            if (std::uint32_t rc = read_struct(a->at(i), d)) return rc;
        }
        return 0;
    }
    }
    return kSComBadType;
}

// Frees what read_value put at location and clears the pointer, so a second call for the same
// value does nothing. An unknown type or null location counts as nothing to release.
std::uint32_t sComStream::release_value(std::uint32_t type, const void* extra, void* location, void* next,
                                        sComObjectList* kept_list) {
    if (type >= kSComTypeCount || !location) return 0;
    switch (type) {
    case kSComString: {
        char*& s = *static_cast<char**>(location);
        if (s) {
            secure_wipe(s, std::strlen(s));
            VeskStringFree(s);
            s = nullptr;
        }
        return 0;
    }
    case kSComWString: {
        char16_t*& w = *static_cast<char16_t**>(location);
        wipe_free(w, wide_length(w) * 2);
        w = nullptr;
        return 0;
    }
    case kSComInterface: {
        IBase*& p = *static_cast<IBase**>(location);
        if (p) {
            if (kept_list) {
                try {
                    // The entry is made before the reference below is dropped, so the object is
                    // still alive when the list takes it.
                    kept_list->emplace_back(p);
                } catch (...) {
                    // Dropping the reference now is all that is left.
                }
            }
            // The location is cleared before release runs, so it no longer points to the object if
            // this was the last reference.
            std::exchange(p, nullptr)->release();
        }
        return 0;
    }
    case kSComAnyValue: {
        ISComAny*& v = *static_cast<ISComAny**>(location);
        if (v) std::exchange(v, nullptr)->release();
        return 0;
    }
    case kSComStruct: return release_struct(location, static_cast<const sComStructDesc*>(extra));
    case kSComBlobPtrLen: {
        std::uint8_t*& p = *static_cast<std::uint8_t**>(location);
        // Without a length the block is still freed, but nothing of it is wiped.
        std::uint32_t n = next ? *static_cast<std::uint32_t*>(next) : 0;
        // A blob read in place lies inside the message buffer and was never allocated by itself,
        // so only its record is dropped.
        if (!forget_in_place(p)) wipe_free(p, n);
        p = nullptr;
        return 0;
    }
    case kSComBlobLenPtr: {
        if (!next) return 0;
        std::uint8_t*& p = *static_cast<std::uint8_t**>(next);
        std::uint64_t& n = *static_cast<std::uint64_t*>(location);
        if (!forget_in_place(p)) wipe_free(p, static_cast<std::size_t>(n));
        p = nullptr;
        n = 0; // keeps a vesk::Buffer consistent

        return 0;
    }
    case kSComStructVector: {
        auto* a = static_cast<sComStructArray*>(location);
        auto* d = static_cast<const sComStructDesc*>(extra);
        // With a different element size the descriptor's offsets would hit the wrong bytes and
        // free arbitrary pointers, so the array is left alone.
        if (!d || a->element_size() != d->size) return 0;
        for (std::uint64_t i = 0; i < a->count(); ++i)
            if (std::uint32_t rc = release_struct(a->at(i), d)) return rc;
        return 0;
    }
    // Numbers own nothing, and a word array keeps its storage, so neither needs work here.
    default:
        return 0;
    }
}

} // namespace vesk
