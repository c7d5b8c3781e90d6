/*
 * Fills buffers from the kernel's generator, looping until the whole request is met, and hands out
 * one shared, stateless source.
 */
#include "algorithms/crypto/random_source.h"

#include <cerrno>
#include <sys/random.h>

namespace vesk::crypto {

namespace {
constexpr std::uint32_t kRandomFailed = 1;
}

std::uint32_t GetrandomSource::get_bytes(std::uint8_t* out, std::size_t n) noexcept {
    while (n > 0) {
        ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return kRandomFailed;
        }
        // getrandom may deliver fewer bytes than asked, so the rest is requested again.
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return 0;
}

RandomSource& system_random_source() noexcept {
    static GetrandomSource source;
    return source;
}

} // namespace vesk::crypto
