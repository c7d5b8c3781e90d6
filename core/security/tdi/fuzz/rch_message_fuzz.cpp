// Remote card requests from the fuzzer: the decoder reads only within the
// bytes and the limit, the PIN text ends within the data, and what it
// accepts encodes back to a message that decodes alike.
#include <cstring>

#include "core/security/tdi/rch_message.h"
#include "testing/fuzz/fuzz_check.h"

using namespace vesk::tdi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto m = decode_rch_message({data, size});
    if (!m) return 0;
    if (size < kRchHeaderSize) vesk::fuzz::broken("a short message was accepted");
    if (m->data.size() > kRchMaxData || m->data.data() + m->data.size() > data + size ||
        m->data.data() < data + kRchHeaderSize)
        vesk::fuzz::broken("data outside the message");
    if (m->name.size() > 15) vesk::fuzz::broken("name too long");
    if (const auto pin = rch_pin(*m)) {
        const auto* end = reinterpret_cast<const char*>(m->data.data() + m->data.size());
        if (pin->text.data() + pin->text.size() >= end) vesk::fuzz::broken("PIN without its NUL in the data");
        if (std::memchr(pin->text.data(), 0, pin->text.size())) vesk::fuzz::broken("NUL inside the PIN");
    }
    const auto again = encode_rch_message(m->version, m->type, m->name, m->data);
    const auto back = decode_rch_message(again);
    if (!back || back->version != m->version || back->type != m->type || back->name != m->name ||
        back->data.size() != m->data.size() || std::memcmp(back->data.data(), m->data.data(), m->data.size()) != 0)
        vesk::fuzz::broken("round trip");
    return 0;
}
