// The property stream from anywhere: parsing never reads outside the input,
// and what it accepts is written back to the same records.
#include <cstdio>
#include <cstring>

#include "webcontrol/property_stream.h"

using namespace vesk::webcontrol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StreamValues values;
    std::size_t used = 0;
    if (parse_property_stream({data, size}, values, &used) != vesk::ax::S_OK) return 0;
    if (used > size || used < 4) __builtin_trap();
    std::vector<std::uint8_t> again;
    if (write_property_stream(values, again) != vesk::ax::S_OK) __builtin_trap();
    // The version may be an older one; the records must be the same bytes.
    if (again.size() != used || std::memcmp(again.data() + 4, data + 4, used - 4) != 0) {
        std::fprintf(stderr, "records written back differ\n");
        __builtin_trap();
    }
    if (property_stream_size(values) != again.size()) __builtin_trap();
    return 0;
}
