#pragma once
// The historical bytes of an answer to reset, on their own so that the
// parser can be built without pcsc-lite (the fuzz target does).
#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk::pcsc {

// The historical bytes of an answer to reset (empty when it has none or is
// cut short).
std::string HistoricalBytes(const std::uint8_t* atr, std::size_t length);

} // namespace vesk::pcsc
