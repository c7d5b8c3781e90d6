// libFuzzer target: PKCS#12 files and PKCS#8 keys from arbitrary input,
// with the real algorithm plug-in registered. The first byte picks the
// reader: odd bytes VeskLoadPkcs8, even bytes VeskLoadPkcs12 followed by
// open with a fixed password (seeds are files made under it) and, when
// that succeeds, a walk of every safe, bag and attribute and a write that
// must load and open again. Besides "no crash, no endless loop" it checks
// that what a successful open writes under the password loads and opens
// again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "algorithms/plugin/module.h"
#include "core/messages/content_registry.h"
#include "core/messages/pkcs12/pkcs12.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;
using vesk::fuzz::broken;

constexpr const char* kPassword = "fuzz";

void walk(IPkcs12& p12) {
    IBase* safes = nullptr;
    std::uint32_t type = 0;
    Ref<IPkcs12AuthenticatedSafe> safe;
    while (p12.list_safes(&safes, &type, safe.put()) == 0) {
        IBase* bags = nullptr;
        Ref<IPkcs12SafeBag> bag;
        while (safe->list_bags(&bags, &type, bag.put()) == 0) {
            Ref<ISComAny> value;
            (void)bag->get_value(value.put());
            IBase* attributes = nullptr;
            Ref<IPkcs12Attribute> a;
            while (bag->list_attributes(&attributes, &type, a.put()) == 0) {
                Ref<ISComAny> v;
                (void)a->get(v.put());
                Buffer oid;
                (void)a->get_oid(oid);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    register_builtin_contents();
    if (VeskInitModule() != 0) {
        std::fprintf(stderr, "the algorithm plug-in did not register\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Buffer in;
    if (in.assign(data + 1, size - 1)) return 0;
    if (data[0] & 1) {
        Ref<IAlgPrivateKey> key;
        if (VeskLoadPkcs8(&in, key.put()) == 0) {
            Buffer out;
            (void)key->get_data(out);
        }
        return 0;
    }
    Ref<IPkcs12> p12;
    if (VeskLoadPkcs12(&in, p12.put())) return 0;
    if (p12->open(kPassword)) {
        walk(*p12);
        return 0;
    }
    walk(*p12);
    Buffer out;
    if (p12->encode(kPassword, out)) return 0;
    Ref<IPkcs12> again;
    if (VeskLoadPkcs12(&out, again.put())) broken("what was written does not load");
    if (again->open(kPassword)) broken("what was written does not open");
    return 0;
}
