/*
 * Checks stream_write_time and stream_read_time on a real typed value: the exact bytes, a round
 * trip of two times, and a value that ends early. Each test fills a new value, calls rewind and
 * reads from the start.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/store/stream_time.h"

namespace vesk {
namespace {

constexpr IID kType = make_guid("8EB23217-BCEE-4DD9-9E07-C74B117142CD");

// EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
// that returns one.
Ref<ISComAny> new_any() {
    Ref<ISComAny> a;
    EXPECT_EQ(sComCreateAny(a.put()), 0u);
    if (a) { EXPECT_EQ(a->set_type(kType), 0u); }
    return a;
}

// The tests rely on is_type to put the read position back at the first byte.
void rewind(ISComAny& a) {
    std::uint32_t is = 0;
    ASSERT_EQ(a.is_type(kType, &is), 0u);
    ASSERT_EQ(is, 1u);
}

class StreamTime : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sComInitialize(), 0u); }
};

TEST_F(StreamTime, WritesTheEightFieldsBigEndianInTheirOrder) {
    Ref<ISComAny> a = new_any();
    const TTime t{2009, 12, 31, 23, 59, 58, 999, -60};
    stream_write_time(*a, t);
    rewind(*a);
    std::uint8_t raw[32] = {};
    ASSERT_EQ(a->read_bytes(raw, sizeof raw), 0u);
    // 2009 is 0x07D9, 999 is 0x03E7, and -60 is 0xFFFFFFC4 in two's complement.
    const std::uint8_t want[32] = {0, 0, 0x07, 0xD9, 0, 0, 0, 12, 0, 0, 0, 31, 0, 0, 0, 23,
                                   0, 0, 0, 59,     0, 0, 0, 58, 0, 0, 0x03, 0xE7, 0xFF, 0xFF, 0xFF, 0xC4};
    EXPECT_EQ(std::memcmp(raw, want, sizeof raw), 0);
}

TEST_F(StreamTime, ReadsBackWhatWasWrittenTwoInARow) {
    Ref<ISComAny> a = new_any();
    const TTime first{1999, 1, 2, 3, 4, 5, 6, 120};
    const TTime second{2049, 12, 31, 23, 59, 59, 0, 0};
    stream_write_time(stream_write_time(*a, first), second);
    rewind(*a);
    TTime x{}, y{};
    stream_read_time(stream_read_time(*a, x), y);
    EXPECT_EQ(std::memcmp(&x, &first, sizeof x), 0);
    EXPECT_EQ(std::memcmp(&y, &second, sizeof y), 0);
}

TEST_F(StreamTime, AShortValueLeavesTheMissingFieldsZero) {
    Ref<ISComAny> a = new_any();
    ASSERT_EQ(a->write_u32(2001), 0u);
    ASSERT_EQ(a->write_u32(7), 0u);
    rewind(*a);
    // Filled with 9 so that the zeros expected below can only come from the reader.
    TTime t{9, 9, 9, 9, 9, 9, 9, 9};
    stream_read_time(*a, t);
    const TTime want{2001, 7, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&t, &want, sizeof t), 0);
}

} // namespace
} // namespace vesk
