// Runs verification steps in one process, for the engine choice that lives
// as long as the process: argv[1] a DER certificate, then steps
//   verify      VeskVerifyCertificate without options
//   verify2     ... with "verifyEngine" 2
//   engine=N    writes the registry value Engine (DWORD N)
//   default=N   VeskSetDefaultCertificateVerifyEngine(N)
// Prints "<step> rc=<code>" per step; the library's trace goes to stderr.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/cert/ext/ext_base.h"
#include "core/cert/x509obj/certificate.h"
#include "core/engine/verify_certificate.h"
#include "core/runtime/os/registry_config.h"

using namespace vesk;

namespace {

std::uint32_t set_engine(std::uint32_t value) {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "Config\\Verification", vyx::CfgFlagWrite | vyx::CfgFlagCreate))
        return 1;
    vyx::CfgKeyPtr hold(k);
    return vyx::CfgSetValue(k, "Engine", vyx::CfgTypeDword, 0, 0, &value, sizeof value);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Buffer b;
    if (b.assign(der.data(), der.size())) return 2;
    ICertCertificate* cert = nullptr;
    if (VeskLoadCertificate(&b, &cert)) return 2;
    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        std::uint32_t rc = 0;
        if (step == "verify" || step == "verify2") {
            InfoAttrList options;
            if (step == "verify2") {
                ISComAny* v = nullptr;
                if (sComCreateAny(&v) || v->set_type(kAnyUlong) || v->write_u32(2)) return 2;
                options.push_back({"verifyEngine", Ref<ISComAny>::adopt(v)});
            }
            ICertVerificationStatus* status = nullptr;
            rc = VeskVerifyCertificate(cert, options, &status);
            if (status) status->release();
        } else if (step.rfind("engine=", 0) == 0) {
            rc = set_engine(std::uint32_t(std::atoi(step.c_str() + 7)));
        } else if (step.rfind("default=", 0) == 0) {
            rc = VeskSetDefaultCertificateVerifyEngine(std::atoi(step.c_str() + 8));
        } else {
            return 2;
        }
        std::fprintf(stderr, "%s rc=%u\n", step.c_str(), rc);
    }
    cert->release();
    return 0;
}
