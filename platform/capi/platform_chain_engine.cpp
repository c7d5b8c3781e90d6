#include "platform/capi/platform_chain_engine.h"

#include "core/runtime/base/errors.h"

namespace vesk {
namespace {

class LibcryptoChainEngine final : public PlatformChainEngine {
public:
    std::uint32_t get_chain_status(ICertCertificate* target, const CertificateList& extra, const TTime* time,
                                   std::uint32_t* verdict, CertificateList& chain) override {
        return VeskReportError(E_NOT_IMPLEMENTED, "%s", "platform chain engine");
    }
};

} // namespace

PlatformChainEngine* platform_chain_engine() noexcept {
    static LibcryptoChainEngine engine;
    return &engine;
}

} // namespace vesk
