#pragma once
// A certificate verifier that trusts every certificate, for fuzz targets and
// benchmarks that must reach what follows the check.
#include "core/security/session_mechanism.h"

namespace vesk::testing {

class TrustAll final : public ICertVerifier, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertVerifier>(this, id, out);
    }
    std::uint32_t verify(ICertCertificate*, const InfoAttrList&, ICertVerificationStatus**) override { return 0; }

private:
    ~TrustAll() override = default;
};

} // namespace vesk::testing
