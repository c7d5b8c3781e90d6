#pragma once
// Secrets that an interface hands out in a plain Buffer: held there with a
// wipe before the block goes, or moved into the zeroising type.
#include <cstddef>

#include "core/runtime/base/strings.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {

// A vesk::Buffer over a secret, wiped before it goes. Large secrets stay
// in the block the interface filled instead of being copied out.
struct WipedBuffer {
    Buffer b;
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { secure_wipe(b.data, static_cast<std::size_t>(b.size)); }
};

// Moves a secret out of an interface's Buffer into the zeroising type,
// wiping the plain copy.
inline void take_secret(Buffer& from, SecureBuffer& to) {
    to.assign(from.data, static_cast<std::size_t>(from.size));
    secure_wipe(from.data, static_cast<std::size_t>(from.size));
    from.clear();
}

} // namespace vesk
