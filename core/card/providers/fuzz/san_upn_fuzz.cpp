// libFuzzer target: the UPN extraction over arbitrary input. The first byte
// picks what the rest is: a certificate, the DER of a subjectAltName value,
// or an otherName value. Besides "no crash, no out-of-bounds read" it checks
// what the provider relies on: a UPN found is not empty, is shorter than the
// input, and is exactly the text of a UTF8String that reads back to it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/card/providers/san_upn.h"
#include "core/cert/ext/ext_base.h"
#include "core/cert/x509cert/extension.h"
#include "testing/fuzz/fuzz_check.h"


namespace {
using namespace vesk;
using vesk::fuzz::broken;

// The UTF8String element of a text, length in its minimal form.
std::vector<std::uint8_t> utf8_element(const std::string& text) {
    std::vector<std::uint8_t> out{0x0C};
    const std::size_t n = text.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        std::vector<std::uint8_t> len;
        for (std::size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

void check(const std::string& upn, std::size_t input_size) {
    if (upn.empty()) return;
    if (upn.size() >= input_size) broken("UPN longer than its input");
    std::string again;
    if (!upn_from_other_name_value(utf8_element(upn), again) || again != upn) broken("UPN does not read back");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    register_builtin_extensions();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t n = size - 1;
    // An exact-size copy, so that any read past the input is caught.
    std::vector<std::uint8_t> rest(data + 1, data + size);
    switch (data[0] % 3) {
    case 0: {
        Buffer in;
        if (n == 0 || in.assign(rest.data(), n)) return 0;
        Ref<ICertCertificate> cert;
        if (VeskLoadCertificate(&in, cert.put()) == 0) check(certificate_upn(cert.get()), size);
        break;
    }
    case 1: {
        ExtFactory* factory = ExtensionOidMap::find(oidCeSubjectAltName);
        if (!factory) broken("no subjectAltName class");
        Ref<ICertExtension> ext;
        if (factory->create(ext.put())) return 0;
        Buffer der;
        if (der.assign(rest.data(), n)) return 0;
        if (ext->set_der(der)) return 0;
        Ref<ISComAny> names;
        if (ext->get_value(names.put()) == 0) check(upn_from_general_names(names.get()), size);
        break;
    }
    default: {
        std::string upn;
        const bool ok = upn_from_other_name_value(rest, upn);
        if (ok == upn.empty()) broken("result and text disagree");
        check(upn, size);
        break;
    }
    }
    return 0;
}
