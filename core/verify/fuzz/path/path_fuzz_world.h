#pragma once
// What the path fuzz target's code under test finds around it: the trusted
// store holding only the fixed anchor, "CertificateCache" in memory (empty at
// the start of each input), and a provider manager that hands out the
// input's CRLs for every URL and issuer name and nothing else.
#include <vector>

#include "core/store/retrieval/provider_manager.h"

namespace vesk::fuzz {

class PathWorld {
public:
    virtual ~PathWorld() = default;
    virtual Ref<ICertCertificate> anchor() = 0;
    virtual Ref<ICertProviderManager> manager(const std::vector<Buffer>& crls) = 0;
    virtual void fill_cache(const CertificateList& certs) = 0;
    // A CRL was handed out since the last clear.
    virtual bool crls_handed_out() const = 0;
    virtual void clear() = 0;
};

PathWorld& path_world();

} // namespace vesk::fuzz
