// Driver event records from the fuzzer: the decoder refuses what is short,
// and CEvent keeps its texts within the record whatever the bytes; a
// decoded record encodes back to the bytes it was read from (but the two
// that are not read).
#include <cstring>

#include "core/security/tdi/event.h"
#include "testing/fuzz/fuzz_check.h"

using namespace vesk::tdi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto record = decode_event_record({data, size});
    if (size < kEventRecordSize) {
        if (record) vesk::fuzz::broken("a short record was accepted");
        return 0;
    }
    if (!record) vesk::fuzz::broken("a full record was refused");
    auto bytes = encode_event_record(*record);
    bytes[30] = data[30];
    bytes[31] = data[31];
    if (std::memcmp(bytes.data(), data, kEventRecordSize) != 0) vesk::fuzz::broken("round trip");
    auto* e = new CEvent(*record);
    if (e->get_error_message().size() > kEventVariantSize || e->get_host_name().size() > kEventVariantSize)
        vesk::fuzz::broken("text beyond the record");
    const std::string text = e->to_string();
    if (text.empty()) vesk::fuzz::broken("no text");
    (void)e->get_available();
    (void)e->get_alert_level();
    (void)e->get_alert();
    (void)e->get_data()[kEventDataSize - 1];
    (void)e->get_port();
    (void)e->get_address();
    e->release();
    return 0;
}
