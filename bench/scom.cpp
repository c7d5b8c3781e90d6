// sCom marshal stream: what one call costs to encode and decode. No outside
// implementation speaks this wire form, so the figures have no anchor; they
// are for comparing runs.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_util.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/scom/stream.h"

using namespace vesk;

namespace {

// Puts three loads through one sCom stream: a mixed request, a 64 KiB blob and a typed value
// alone. main builds the inputs and the stream once, and each timed call begins with reset(0),
// then writes and reads back. Items must be read in the order and with the kinds they were
// written. What a read hands out is released inside the same call, so the figures include that
// cost.
constexpr IID kType = make_guid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");

// A non-zero result from create aborts, as nothing can be measured without a stream. The raw
// pointer goes straight into the returned member, which holds it from then on.
sComMember<sComStream> new_stream() {
    sComStream* s = nullptr;
    if (sComStream::create(nullptr, &s)) std::abort();
    return sComMember<sComStream>::adopt(s);
}

// A request of a card call: a PIN, a 256-byte buffer, eight reader names and
// a typed value with a few words.
void request_round_trip(sComStream* s, const vesk::Buffer& data, const sComStructArray& names, ISComAny* value) {
    (void)s->reset(0);
    const char* pin = "123456";
    // Writing a typed value takes one more level of indirection than reading it: the write passes
    // &vref, the read below only &value_in.
    ISComAny** vref = &value;
    (void)s->write_u32(1);
    (void)s->write_u32(42);
    (void)s->write_value(kSComString, nullptr, &pin, nullptr);
    (void)s->write_value(kSComStruct, &scom_desc::TBuffer, const_cast<vesk::Buffer*>(&data), nullptr);
    (void)s->write_value(kSComStructVector, &scom_desc::TStringList, const_cast<sComStructArray*>(&names), nullptr);
    (void)s->write_value(kSComAnyValue, nullptr, &vref, nullptr);

    // The targets start as zero, null or empty. Each value read with read_value is given back
    // through release_value with the same kind and descriptor.
    std::uint32_t kind = 0, id = 0;
    char* pin_in = nullptr;
    vesk::Buffer data_in;
    sComStructArray names_in;
    ISComAny* value_in = nullptr;
    (void)s->read_u32(&kind);
    (void)s->read_u32(&id);
    (void)s->read_value(kSComString, nullptr, &pin_in, nullptr);
    (void)s->read_value(kSComStruct, &scom_desc::TBuffer, &data_in, nullptr);
    (void)s->read_value(kSComStructVector, &scom_desc::TStringList, &names_in, nullptr);
    (void)s->read_value(kSComAnyValue, nullptr, &value_in, nullptr);
    (void)s->release_value(kSComString, nullptr, &pin_in, nullptr, nullptr);
    (void)s->release_value(kSComStruct, &scom_desc::TBuffer, &data_in, nullptr, nullptr);
    (void)s->release_value(kSComStructVector, &scom_desc::TStringList, &names_in, nullptr, nullptr);
    (void)s->release_value(kSComAnyValue, nullptr, &value_in, nullptr, nullptr);
}

} // namespace

int main() {
    (void)sComInitialize();
    auto s = new_stream();

    vesk::Buffer data;
    (void)data.resize(256);
    std::vector<std::string> reader_names;
    // An untyped array: resize fixes eight elements of pointer size, which as<const char*>() then
    // views as the names.
    sComStructArray names;
    (void)names.resize(8, sizeof(char*));
    for (int i = 0; i < 8; ++i) {
        reader_names.push_back("Virtual PCD 00 0" + std::to_string(i));
        names.as<const char*>()[i] = reader_names.back().c_str();
    }
    ISComAny* value = nullptr;
    (void)sComCreateAny(&value);
    (void)value->set_type(kType);
    // The payload is the four words 0, 1, 2 and 3.
    for (std::uint32_t i = 0; i < 4; ++i) (void)value->write_u32(i);

    double t = bench::seconds_per_call([&] { request_round_trip(s.get(), data, names, value); }, 20000);
    bench::report("scom request write+read (PIN, 256 B buffer, 8 names, typed value)", t * 1e9, "ns/op");

    std::vector<std::uint8_t> big(65536, 0x5A);
    double b = bench::seconds_per_call(
        [&] {
            (void)s->reset(0);
            (void)s->write_blob(big.data(), std::uint32_t(big.size()));
            // read_blob hands over memory that the caller frees with VeskBufferFree.
            std::uint8_t* in = nullptr;
            std::uint32_t n = 0;
            (void)s->read_blob(&in, &n);
            VeskBufferFree(in);
        },
        2000);
    // Counts the blob once although it is both written and read, with a megabyte of 1,000,000
    // bytes: 65536 bytes in 10 us would be 6553.6 MB/s.
    bench::report("scom 64 KiB blob write+read", double(big.size()) / b / 1e6, "MB/s");

    double a = bench::seconds_per_call(
        [&] {
            (void)s->reset(0);
            (void)s->write_any(value);
            ISComAny* back = nullptr;
            (void)s->read_any(&back);
            // Each read_any yields an object of its own; without this release the loop would pile
            // up thousands.
            back->release();
        },
        20000);
    bench::report("scom typed value of four words marshal+unmarshal", a * 1e9, "ns/op");
    // A plain pointer used by the first and third loads, so it is released only after the last of
    // them.
    value->release();
    return 0;
}
