// libFuzzer target for the message mechanisms' opening side: the first byte
// picks the mechanism (bit 0: S/MIME) and whether the next two bytes give
// the length of a detached signature taken from the front of the rest (bit
// 1); what remains is the message. decode runs without credentials (an
// enveloped layer stops there), then is_enveloped on the same input.
// Besides "no crash, no endless loop, no unbounded nesting" it checks that
// S/MIME decode leaves the caller's message as it was on failure and that
// is_enveloped leaves the flag on failure and answers 0 or 1 otherwise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "algorithms/plugin/module.h"
#include "core/messages/content_registry.h"
#include "core/messages/enveloped/enveloped_content.h"
#include "core/messages/signed/signed_content.h"
#include "core/security/mechanisms.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;
using vesk::fuzz::broken;

CPkcs7MsgMechanism* g_pkcs7 = nullptr;
CPkcs7MsgMechanism* g_smime = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    register_builtin_contents();
    register_signed_contents();
    register_enveloped_contents();
    if (VeskInitModule() != 0) {
        std::fprintf(stderr, "the algorithm plug-in did not register\n");
        std::abort();
    }
    g_pkcs7 = new CPkcs7MsgMechanism;
    g_smime = new CSmimeMsgMechanism;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t how = data[0];
    ++data;
    --size;
    std::size_t detached_size = 0;
    if (how & 2) {
        if (size < 2) return 0;
        detached_size = (std::size_t(data[0]) << 8 | data[1]) % (size - 1);
        data += 2;
        size -= 2;
    }
    CPkcs7MsgMechanism& m = (how & 1) ? *g_smime : *g_pkcs7;
    const Buffer detached = vesk::fuzz::as_buffer(data, detached_size);
    const Buffer original = vesk::fuzz::as_buffer(data + detached_size, size - detached_size);

    Buffer message = original;
    std::vector<SignerEntry> signers;
    const std::uint32_t rc = m.decode(message, detached, "", nullptr, signers);
    if (rc && (how & 1) && !(message == original)) broken("S/MIME decode changed the message on failure");

    std::uint32_t flag = 7;
    const std::uint32_t is = m.is_enveloped(original, flag);
    if (is && flag != 7) broken("is_enveloped changed the flag on failure");
    if (!is && flag > 1) broken("is_enveloped answered neither 0 nor 1");
    return 0;
}
