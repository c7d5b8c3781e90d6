#pragma once
// Times inside typed values: the eight fields of a TTime (year, month, day,
// hour, minute, second, millisecond, offset), each one 32-bit integer, in
// that order. Used like stream operators: the single writes and reads report
// nothing, so a caller that needs to know checks the value afterwards (a
// short read leaves the remaining fields 0).
#include "core/runtime/base/strings.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

ISComAny& stream_write_time(ISComAny& any, const TTime& t);
ISComAny& stream_read_time(ISComAny& any, TTime& t);

} // namespace vesk
