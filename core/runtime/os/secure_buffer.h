#pragma once
// The one home of secrets (PINs, passwords, private key material, derived
// keys): a byte buffer that overwrites its bytes when it is destroyed, cleared
// or moves to a larger allocation. Header-only so that every library of the
// tree, the algorithm primitives included, can hold secrets in it.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

namespace vesk {

// Overwrites n bytes at p in a way the compiler may not drop.
inline void secure_wipe(void* p, std::size_t n) noexcept {
    if (!p || !n) return;
    // Not optimised away, and at memory speed for large blocks.
    explicit_bzero(p, n);
}

class SecureBuffer {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(std::size_t n) { resize(n); }
    SecureBuffer(const void* p, std::size_t n) { assign(p, n); }
    explicit SecureBuffer(std::string_view s) { assign(s.data(), s.size()); }
    SecureBuffer(const SecureBuffer& o) { assign(o.data_, o.size_); }
    SecureBuffer(SecureBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)) {}
    SecureBuffer& operator=(const SecureBuffer& o) {
        if (this != &o) assign(o.data_, o.size_);
        return *this;
    }
    SecureBuffer& operator=(SecureBuffer&& o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~SecureBuffer() { release(); }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
    std::uint8_t* begin() noexcept { return data_; }
    std::uint8_t* end() noexcept { return data_ + size_; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

    // New bytes are zero; shrinking wipes the bytes that are cut off.
    void resize(std::size_t n) {
        if (n < size_) {
            secure_wipe(data_ + n, size_ - n);
        } else if (n > size_) {
            if (n > cap_) reserve(n);
            std::memset(data_ + size_, 0, n - size_);
        }
        size_ = n;
    }
    void reserve(std::size_t n) {
        if (n <= cap_) return;
        auto* fresh = static_cast<std::uint8_t*>(::operator new(n));
        if (size_) std::memcpy(fresh, data_, size_);
        release_storage();
        data_ = fresh;
        cap_ = n;
    }
    void assign(const void* p, std::size_t n) {
        clear();
        resize(n);
        if (n) std::memcpy(data_, p, n);
    }
    void append(const void* p, std::size_t n) {
        if (!n) return;
        std::size_t old = size_;
        if (old + n > cap_) reserve(std::max(old + n, cap_ * 2));
        std::memcpy(data_ + old, p, n);
        size_ = old + n;
    }
    void clear() noexcept {
        secure_wipe(data_, size_);
        size_ = 0;
    }

    friend bool operator==(const SecureBuffer& a, const SecureBuffer& b) noexcept {
        if (a.size_ != b.size_) return false;
        unsigned char diff = 0;
        for (std::size_t i = 0; i < a.size_; ++i) diff |= a.data_[i] ^ b.data_[i];
        return diff == 0;
    }

private:
    void release_storage() noexcept {
        if (data_) {
            secure_wipe(data_, cap_);
            ::operator delete(data_);
        }
        data_ = nullptr;
        cap_ = 0;
    }
    void release() noexcept {
        release_storage();
        size_ = 0;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

} // namespace vesk
