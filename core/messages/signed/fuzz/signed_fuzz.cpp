// libFuzzer target: a ContentInfo of any registered content type from
// arbitrary input (VeskLoadContent), encoded again, and for signed data
// also its encoding without new signatures, then verified with a fixed
// content digest and with its own content, the certificate check off.
// Besides "no crash, no endless loop" it checks that a signed content's
// encoding without new signatures loads again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "algorithms/plugin/module.h"
#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/general_name.h"
#include "core/messages/content_registry.h"
#include "core/messages/signed/signed_content.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;
using vesk::fuzz::broken;

Ref<ISComAny> typed(const IID& type) {
    Ref<ISComAny> a;
    (void)any_new(type, &a);
    return a;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    register_builtin_contents();
    register_signed_contents();
    if (VeskInitModule() != 0) {
        std::fprintf(stderr, "the algorithm plug-in did not register\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Buffer in;
    if (in.assign(data, size)) return 0;
    Ref<IEnvelopeContent> content;
    if (VeskLoadContent(in, content.put())) return 0;
    Ref<IEnvelopeSignedContent> sd = content.query<IEnvelopeSignedContent>();
    if (!sd) {
        Buffer out;
        (void)content->encode(out);
        return 0;
    }
    Ref<ISComAny> off = typed(kAnyBoolean);
    if (!off || off->write_u8(0)) return 0;
    if (sd->set_info("external_certver", off.get())) broken("external_certver refused");

    Ref<ISComAny> encoding;
    if (sd->get_info("encoding", encoding.put()) == 0) {
        std::uint32_t is = 0;
        Buffer der;
        if (encoding->is_type(kAnyBytes, &is) || !is || any_read_buffer_copy(encoding.get(), &der))
            broken("the encoding is no buffer");
        Ref<IEnvelopeContent> again;
        if (VeskNewContent("pkcs7-signed", nullptr, again.put()) != E_DATA_ERROR)
            broken("a signed content took no value");
        Ref<ISComAny> zero = typed(kAnyUlong);
        if (!zero || zero->write_u32(0)) return 0;
        if (VeskNewContent("pkcs7-signed", zero.get(), again.put())) return 0;
        if (again->decode(der)) broken("the encoding without new signatures does not load");
    }
    (void)sd->verify();
    IBase* it = nullptr;
    Ref<IEnvelopeSigner> signer;
    while (sd->list_signers(&it, signer.put()) == 0) {
        Buffer b;
        (void)signer->get_info("algorithm_oid", b);
        LibString name;
        (void)signer->get_name(name.put());
    }
    if (it) it->release();
    static const std::uint8_t kDigest[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    Ref<ISComAny> digest = typed(kAnyBytes);
    if (!digest || any_write_buffer(digest.get(), kDigest)) return 0;
    if (sd->set_info("contentdigest", digest.get())) broken("contentdigest refused");
    (void)sd->verify();
    Buffer out;
    (void)content->encode(out);
    return 0;
}
