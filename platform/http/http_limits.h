#pragma once
// The limits of the suite's HTTP transfers, for readers of what they fetch.
#include <cstddef>
#include <string>

namespace vesk::http {

inline constexpr long kMaxRedirects = 5;
inline constexpr long kConnectSeconds = 10;
inline constexpr long kTotalSeconds = 60;
inline constexpr std::size_t kMaxBody = 16u * 1024 * 1024;

// A bound as the error texts give it: "16 MiB", or bytes when it is no
// whole number of MiB.
inline std::string size_text(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

} // namespace vesk::http
