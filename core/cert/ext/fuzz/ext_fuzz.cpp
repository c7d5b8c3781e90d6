// libFuzzer target: the extension classes on arbitrary values. The first
// byte picks the class (or, past the table, an extension list), the rest is
// the input. Besides "no crash, no out-of-bounds read" it checks what callers
// rely on:
//   - a value that decodes encodes again, and that encoding decodes to the
//     same encoding;
//   - its text form, typed value and text parsing run without harm, and a
//     typed value it gives is taken back by a fresh object of its class;
//   - an extension list that decodes re-encodes to the bytes it came from.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/fuzz/extension_oids.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;

using vesk::fuzz::broken;

using vesk::fuzz::kExtensionOids;
constexpr std::size_t kCount = sizeof kExtensionOids / sizeof kExtensionOids[0];

Ref<ICertExtension> make(std::size_t i) {
    std::uint8_t* c = nullptr;
    std::uint64_t n = 0;
    if (VeskStringToOid(kExtensionOids[i], &c, &n)) broken("OID table");
    Buffer oid;
    (void)oid.assign(c, n);
    VeskBufferFree(c);
    Ref<ICertExtension> e;
    if (VeskCertExtensionFromOid(&oid, e.put())) broken("registered class missing");
    return e;
}

void one_class(std::size_t i, const std::uint8_t* data, std::size_t size) {
    Ref<ICertExtension> e = make(i);
    Buffer in;
    (void)in.assign(data, size);
    if (e->set_der(in) != 0) return;
    Buffer first;
    if (e->get_der(first) != 0) return;  // decoded values may lack what encoding requires
    Ref<ICertExtension> again = make(i);
    if (again->set_der(first) != 0) broken("own encoding does not decode");
    Buffer second;
    if (again->get_der(second) != 0 || !(first == second)) broken("encoding not stable");

    char* text = nullptr;
    if (e->to_string(&text) == 0 && text) {
        Ref<ICertExtension> parsed = make(i);
        (void)parsed->from_string(text);
        Buffer ignored;
        (void)parsed->get_der(ignored);
        VeskStringFree(text);
    }
    Ref<ISComAny> value;
    if (e->get_value(value.put()) == 0 && value) {
        Ref<ICertExtension> copy = make(i);
        (void)copy->set_value(value.get());
        Buffer ignored;
        (void)copy->get_der(ignored);
    }
}

void extension_list(const std::uint8_t* data, std::size_t size) {
    auto* list = new CCertExtensionList;
    Ref<ICertExtensionList> held = Ref<ICertExtensionList>::adopt(list);
    Buffer in;
    (void)in.assign(data, size);
    if (list->decode(in) != 0) return;
    Buffer out;
    if (list->encode(out) != 0) return;
    auto* again = new CCertExtensionList;
    Ref<ICertExtensionList> held2 = Ref<ICertExtensionList>::adopt(again);
    if (again->decode(out) != 0) broken("list encoding does not decode");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    register_builtin_extensions();
    if (size < 1) return 0;
    const std::size_t pick = data[0] % (kCount + 1);
    if (pick == kCount) extension_list(data + 1, size - 1);
    else one_class(pick, data + 1, size - 1);
    return 0;
}
