// libFuzzer target: attribute certificates from arbitrary input. Besides "no
// crash, no out-of-bounds read" it checks what callers rely on:
//   - a decoded certificate hands back exactly the element it consumed;
//   - after a change its DER decodes again to the same DER;
//   - the getters and the attribute texts are harmless on whatever decoded;
//   - a cut copy is refused, and what is left of the object stays harmless.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/cert/attrcert/attribute_certificate.h"
#include "core/runtime/alg/registry.h"
#include "testing/fuzz/fuzz_check.h"

// No algorithms in this build: fingerprints and signatures fail cleanly.
namespace vesk {
std::uint32_t alg_from_oid(const ObjectIdentifierConst&, AlgType, const Buffer&, IAlgAlgorithm**) { return 1001; }
} // namespace vesk

namespace {
using namespace vesk;

using vesk::fuzz::as_buffer;
using vesk::fuzz::broken;

void walk(ICertAttributeCertificate* ac) {
    CertGeneralNames names;
    Buffer serial;
    (void)ac->get_holder(names, serial);
    (void)ac->get_issuer(names);
    Ref<ICertUTCTime> t;
    if (ac->get_not_before(t.put()) == 0) {
        TTime v{};
        (void)t->get_time(v);
    }
    TTime now{2025, 6, 1, 0, 0, 0, 0, 0};
    (void)ac->check_validity(&now);
    int same = 0;
    (void)ac->same_issuer_serial(ac, &same);
    Ref<ICertAttributeList> attrs;
    if (ac->get_attributes(attrs.put()) == 0) {
        IBase* it = nullptr;
        Ref<ICertAttribute> a;
        while (attrs->next_attribute(&it, a.put()) == 0) {
            LibString text;
            (void)a->to_string(text.put());
        }
        if (it) it->release();
    }
    Buffer fp;
    (void)ac->get_info("SHA1Fingerprint", fp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0; // an empty buffer loads a new certificate to build
    Ref<ICertAttributeCertificate> ac;
    const Buffer in = as_buffer(data, size);
    if (VeskLoadAttributeCertificate(&in, ac.put()) != 0) return 0;
    Buffer kept;
    if (ac->encode(kept) != 0) broken("decoded certificate does not encode");
    if (kept.size > size || std::memcmp(kept.data, data, kept.size) != 0) broken("kept bytes");
    walk(ac.get());

    // A change forces a re-encoding, which must decode to the same DER.
    Buffer serial;
    if (ac->get_serial(serial) != 0) broken("serial");
    if (serial.size && ac->set_serial(serial) == 0) {
        Buffer fresh;
        if (ac->encode(fresh) == 0) {
            Ref<ICertAttributeCertificate> again;
            if (VeskLoadAttributeCertificate(&fresh, again.put()) != 0) broken("re-encoded certificate does not decode");
            Buffer twice;
            if (again->encode(twice) != 0 || !(twice == fresh)) broken("re-encoded certificate is not stable");
        }
    }

    // A cut copy is refused (its outer length runs past the end).
    if (kept.size > 2) {
        const Buffer cut = as_buffer(data, kept.size - 1);
        if (ac->decode(cut) == 0) broken("cut certificate decodes");
        Buffer after;
        (void)ac->encode(after);
    }
    return 0;
}
