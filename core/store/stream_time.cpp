/*
 * Writing and reading walk one table of member pointers, so the two directions cannot disagree
 * about the order of the fields; reordering the table changes both.
 */
#include "core/store/stream_time.h"

#include <cstdint>

namespace vesk {

namespace {
// The fields in their order on the wire.
constexpr std::int32_t TTime::* kFields[] = {&TTime::year,   &TTime::month,  &TTime::day,      &TTime::hour,
                                             &TTime::minute, &TTime::second, &TTime::millisec, &TTime::mindiff};
} // namespace

ISComAny& stream_write_time(ISComAny& any, const TTime& t) {
    for (auto f : kFields) (void)any.write_u32(static_cast<std::uint32_t>(t.*f));
    return any;
}

ISComAny& stream_read_time(ISComAny& any, TTime& t) {
    for (auto f : kFields) {
        std::uint32_t v = 0;
        // Cleared again on failure, so the field gets 0 whatever the read left in v.
        if (any.read_u32(&v)) v = 0;
        t.*f = static_cast<std::int32_t>(v);
    }
    return any;
}

} // namespace vesk
