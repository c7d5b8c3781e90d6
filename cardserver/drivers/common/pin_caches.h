#pragma once
// The PIN caches that the card server is asked to forget (SIGUSR1) and
// forgets at stop. A driver that caches PINs registers itself for its
// lifetime; forget_all_pins runs each one's forget_pins, which clears the
// cached values but leaves the object usable (the PINs are asked again).
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/runtime/os/secure_buffer.h"

namespace vesk::drv {

// One cached PIN: a zeroising buffer of fixed room that never moves, locked
// in memory where the process may lock pages so that it is never swapped
// out; wiped when cleared and at its end.
class CachedPin {
public:
    static constexpr std::size_t kRoom = 128;
    CachedPin();
    ~CachedPin();
    CachedPin(const CachedPin&) = delete;
    CachedPin& operator=(const CachedPin&) = delete;

    // False (and nothing kept) for a value longer than the room.
    [[nodiscard]] bool set(std::span<const std::uint8_t> value);
    void clear() noexcept { value_.clear(); }
    bool empty() const noexcept { return value_.empty(); }
    const SecureBuffer& value() const noexcept { return value_; }
    std::span<const std::uint8_t> span() const noexcept { return value_.span(); }

private:
    SecureBuffer value_;
    bool locked_ = false;
};

class PinCache {
public:
    virtual void forget_pins() noexcept = 0;

protected:
    ~PinCache() = default;
};

void register_pin_cache(PinCache* cache);
// After it returns, forget_all_pins no longer reaches the cache.
void unregister_pin_cache(PinCache* cache);
void forget_all_pins() noexcept;

} // namespace vesk::drv
