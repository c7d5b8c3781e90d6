// The last error of the operating-system layer is the calling thread's own.
#include <gtest/gtest.h>

#include <thread>

#include "core/runtime/os/last_error.h"

namespace vyx {
namespace {

TEST(LastError, EachThreadKeepsItsOwnValue) {
    SetLastError(kWsaEWouldBlock);
    std::uint32_t seen_by_other = 1, after_set = 0;
    std::thread other([&] {
        seen_by_other = GetLastError();
        SetLastError(6606);
        after_set = GetLastError();
    });
    other.join();
    EXPECT_EQ(seen_by_other, 0u);
    EXPECT_EQ(after_set, 6606u);
    EXPECT_EQ(GetLastError(), kWsaEWouldBlock);
    // Codes of engines may be negative numbers: they keep every bit.
    SetLastError(static_cast<std::uint32_t>(-12216));
    EXPECT_EQ(static_cast<std::int32_t>(GetLastError()), -12216);
}

} // namespace
} // namespace vyx
