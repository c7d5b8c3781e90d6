// libFuzzer target: the first-token parser, and gss_import_name with every
// name type followed by display, export and compare of what it made.
// Byte 0 picks the path: 0 the parser, 1 to 4 import with no type or with
// 1.2.754.54.11.1 to .3.
#include <cstdint>
#include <cstdlib>

#include "api/gss/gss_internal.h"

using namespace vesk;
using namespace vesk::gssapi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0] % 5;
    ++data;
    --size;
    if (mode == 0) {
        Buffer token, id, inner;
        if (token.assign(data, size)) return 0;
        if (parse_initial_token(token, id, inner) == 0 && (id.size < 3 || 1 + id.size + inner.size != size)) abort();
        return 0;
    }
    const gss_OID_desc* types[] = {nullptr, &kNameX500, &kNameEmail, &kNameCert};
    gss_buffer_desc in{size, const_cast<std::uint8_t*>(data)};
    OM_uint32 minor = 0;
    gss_name_t name = GSS_C_NO_NAME;
    if (gss_import_name(&minor, &in, const_cast<gss_OID>(types[mode - 1]), &name) != GSS_S_COMPLETE) return 0;
    gss_buffer_desc shown{}, flat{};
    gss_OID_desc given{};
    gss_OID type = &given;
    if (gss_display_name(&minor, name, &shown, &type) == GSS_S_COMPLETE) gss_release_buffer(&minor, &shown);
    if (gss_export_name(&minor, name, &flat) == GSS_S_COMPLETE) gss_release_buffer(&minor, &flat);
    int equal = 0;
    if (gss_compare_name(&minor, name, name, &equal) == GSS_S_COMPLETE && !equal) abort();
    gss_release_name(&minor, &name);
    return 0;
}
