// libFuzzer target: the verifier's name-constraint step on arbitrary
// certificates. The first two bytes (big-endian) give the length of the CA
// certificate's DER, the rest is the certificate below it. Besides "no
// crash, no out-of-bounds read, no endless loop" it checks that a refusal
// stays a refusal when the same certificate is checked again (the work
// bound only counts up).
#include <cstdint>

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/verify/name_constraints.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;

bool critical_name_constraints(ICertExtensionList* list) {
    IBase* it = nullptr;
    for (;;) {
        Ref<ICertExtension> ext;
        int critical = 0;
        if (list->next_extension(&it, ext.put(), &critical)) {
            if (it) it->release();
            return false;
        }
        Buffer oid;
        if (ext->get_oid(oid) == 0 && oid.size == 3 && oid.data[0] == 0x55 && oid.data[1] == 0x1D &&
            oid.data[2] == 0x1E) {
            if (it) it->release();
            return critical != 0;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t n = (std::size_t(data[0]) << 8) | data[1];
    if (n == 0 || n > size - 2 || n == size - 2) return 0;
    Buffer ca_der, leaf_der;
    if (ca_der.assign(data + 2, n) || leaf_der.assign(data + 2 + n, size - 2 - n)) return 0;
    Ref<ICertCertificate> ca, leaf;
    if (VeskLoadCertificate(&ca_der, ca.put()) || VeskLoadCertificate(&leaf_der, leaf.put())) return 0;
    Ref<ICertExtensionList> ca_ext, leaf_ext;
    if (ca->get_extensions(ca_ext.put()) || leaf->get_extensions(leaf_ext.put())) return 0;

    NameConstraintsState state;
    const std::uint32_t added = ca_ext ? state.add(ca_ext.get(), critical_name_constraints(ca_ext.get())) : 0;
    if (added) return 0; // refused, or a value that cannot be read
    const std::uint32_t first = state.check(leaf.get(), leaf_ext.get());
    if (first != 0 && first != E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED) return 0; // a read error
    const std::uint32_t second = state.check(leaf.get(), leaf_ext.get());
    if (first == E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED && second != first)
        vesk::fuzz::broken("check: a refusal turned into a pass");
    return 0;
}
