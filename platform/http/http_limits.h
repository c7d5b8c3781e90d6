#pragma once
// The limits of the suite's HTTP transfers, for readers of what they fetch.
#include <cstddef>

namespace vesk::http {

inline constexpr long kMaxRedirects = 5;
inline constexpr long kConnectSeconds = 10;
inline constexpr long kTotalSeconds = 60;
inline constexpr std::size_t kMaxBody = 16u * 1024 * 1024;

} // namespace vesk::http
