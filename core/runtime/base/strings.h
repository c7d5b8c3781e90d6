#pragma once
// Strings, byte buffers, hex and calendar times that cross the library's
// exported interface. Memory the library returns is freed only with
// VeskStringFree / VeskBufferFree; the data of a buffer handed in for the
// library to fill or resize comes from VeskBufferAlloc / VeskBufferRealloc
// (or is null).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "core/runtime/base/export.h"

extern "C" {

// A new library copy of text; null for null (or when memory runs out).
VESK_EXPORT char* VeskStringDup(const char* text);
// A zero-filled block of length + 1 bytes.
VESK_EXPORT char* VeskStringAlloc(std::uint64_t length);
// first followed by second; a null part counts as empty.
VESK_EXPORT char* VeskStringCat(const char* first, const char* second);
VESK_EXPORT void VeskStringFree(char* text);
// A zero-filled block of size bytes (a valid one-byte block for 0).
VESK_EXPORT std::uint8_t* VeskBufferAlloc(std::uint64_t size);
// As realloc: contents kept up to the smaller size; size 0 frees and gives
// null; null on failure with the block untouched.
VESK_EXPORT std::uint8_t* VeskBufferRealloc(void* block, std::uint64_t size);
VESK_EXPORT void VeskBufferFree(void* block);

} // extern "C"

namespace vesk {

// A byte buffer that owns its data (library heap). Layout: size, then data;
// data is null when size is 0.
struct Buffer {
    std::uint64_t size = 0;
    std::uint8_t* data = nullptr;

    Buffer() noexcept = default;
    Buffer(const Buffer& o) noexcept { (void)assign(o.data, o.size); }
    Buffer(Buffer&& o) noexcept : size(std::exchange(o.size, 0)), data(std::exchange(o.data, nullptr)) {}
    // On a failed allocation the buffer is left empty.
    Buffer& operator=(const Buffer& o) noexcept {
        if (this != &o) (void)assign(o.data, o.size);
        return *this;
    }
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            VeskBufferFree(data);
            size = std::exchange(o.size, 0);
            data = std::exchange(o.data, nullptr);
        }
        return *this;
    }
    ~Buffer() { VeskBufferFree(data); }

    // New size; leading bytes kept, new bytes zero; 0 frees the data. On a
    // failed allocation nothing changes and 511 is returned (not recorded).
    [[nodiscard]] std::uint32_t resize(std::uint64_t n) noexcept {
        if (n == 0) {
            clear();
            return 0;
        }
        if (n == size) return 0;
        if (n > SIZE_MAX) return 511;
        auto* p = VeskBufferRealloc(data, n);
        if (!p) return 511;
        if (n > size) std::memset(p + size, 0, static_cast<std::size_t>(n - size));
        data = p;
        size = n;
        return 0;
    }
    // A copy of n bytes at p (may overlap nothing of this buffer). On a failed
    // allocation the buffer is empty and 511 is returned.
    [[nodiscard]] std::uint32_t assign(const void* p, std::uint64_t n) noexcept {
        clear();
        if (n == 0) return 0;
        if (n > SIZE_MAX) return 511;
        data = VeskBufferAlloc(n);
        if (!data) return 511;
        std::memcpy(data, p, static_cast<std::size_t>(n));
        size = n;
        return 0;
    }
    void clear() noexcept {
        VeskBufferFree(data);
        data = nullptr;
        size = 0;
    }
    // Gives the data away (the receiver frees it with VeskBufferFree).
    [[nodiscard]] std::uint8_t* release() noexcept {
        size = 0;
        return std::exchange(data, nullptr);
    }

    bool empty() const noexcept { return size == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {data, static_cast<std::size_t>(size)}; }
    std::uint8_t* begin() noexcept { return data; }
    std::uint8_t* end() noexcept { return data + size; }
    const std::uint8_t* begin() const noexcept { return data; }
    const std::uint8_t* end() const noexcept { return data + size; }

    friend bool operator==(const Buffer& a, const Buffer& b) noexcept {
        return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
    }
};
static_assert(sizeof(Buffer) == 16);

} // namespace vesk

// A calendar time; the library produces UTC with millisec and mindiff 0.
struct TTime {
    std::int32_t year;     // four digits
    std::int32_t month;    // 1-12
    std::int32_t day;      // 1-31
    std::int32_t hour;     // 0-23
    std::int32_t minute;
    std::int32_t second;
    std::int32_t millisec;
    std::int32_t mindiff;  // minutes of difference to UTC
};

// Room for the text form of a time with a four-digit year ("YYYYMMDDHHMMSSZ").
inline constexpr std::uint32_t kVeskTimeTextSize = 16;

extern "C" {

// Upper-case hex pairs, no separators; "" for an empty buffer. 107 when the
// text cannot be allocated (not recorded).
[[nodiscard]] VESK_EXPORT std::uint32_t VeskBufferToHex(const vesk::Buffer& buffer, char** hex);
// Hex of either case, an optional leading "0x"; empty text gives an empty
// buffer. 509 "Invalid HEX char" / "Odd number of HEX chars" (recorded); the
// buffer then holds the bytes converted so far.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskBufferFromHex(const char* hex, vesk::Buffer& buffer);

// Now, in UTC (millisec and mindiff 0); 504 "Bad time".
[[nodiscard]] VESK_EXPORT std::uint32_t VeskGetCurrentTime(TTime& out);
// -1, 0 or 1, comparing year down to millisec as written (mindiff ignored).
VESK_EXPORT std::int32_t VeskCompareTime(const TTime& first, const TTime& second);
// "YYYYMMDDHHMMSS" with an optional trailing Z (up to 4, then up to 2 digits
// per field; text after the six numbers is ignored); 510 otherwise.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskStringToTime(const char* text, TTime& out);
// The text form into dest; never writes more than size bytes (the text is cut
// and still terminated when it does not fit). Always 0.
VESK_EXPORT std::uint32_t VeskTimeToString(const TTime& time, char* dest, std::uint32_t size);

} // extern "C"

namespace vesk {

// Frees a library string on scope exit.
class LibString {
public:
    LibString() noexcept = default;
    explicit LibString(char* owned) noexcept : p_(owned) {}
    LibString(const LibString&) = delete;
    LibString& operator=(const LibString&) = delete;
    LibString(LibString&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    LibString& operator=(LibString&& o) noexcept {
        if (this != &o) reset(std::exchange(o.p_, nullptr));
        return *this;
    }
    ~LibString() { VeskStringFree(p_); }

    void reset(char* owned = nullptr) noexcept { VeskStringFree(std::exchange(p_, owned)); }
    // For an out parameter of type char**.
    char** put() noexcept {
        reset();
        return &p_;
    }
    [[nodiscard]] char* release() noexcept { return std::exchange(p_, nullptr); }
    const char* get() const noexcept { return p_; }
    const char* c_str() const noexcept { return p_ ? p_ : ""; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    char* p_ = nullptr;
};

} // namespace vesk
