// The registrations of the built-in extension classes, in one place so that
// their order is fixed: a later registration under the same key would win.
#include "core/cert/ext/ext_names.h"
#include "core/cert/ext/ext_points.h"
#include "core/cert/ext/ext_usage.h"

namespace vesk {

namespace {

template <class X>
void enter() {
    static VeskBuiltinExtension<X> factory;
    (void)ExtensionOidMap::add(*X::registration.oid, X::registration.name, &factory);
}

} // namespace

void register_builtin_extensions() {
    static const bool done = [] {
        enter<CCertExtAuthorityKeyIdentifier>();
        enter<CCertExtSubjectKeyIdentifier>();
        enter<CCertExtKeyUsage>();
        enter<CCertExtPrivateKeyUsagePeriod>();
        enter<CCertExtSubjectAltName>();
        enter<CCertExtIssuerAltName>();
        enter<CCertExtBasicConstraints>();
        enter<CCertExtNameConstraints>();
        enter<CCertExtPolicyConstraints>();
        enter<CCertExtCRLDistributionPoints>();
        enter<CCertExtFreshestCRL>();
        enter<CCertExtAuthorityInfoAccess>();
        enter<CCertExtNetscapeCertType>();
        enter<CCertExtCertificateIssuer>();
        enter<CCertExtIssuingDistributionPoint>();
        return true;
    }();
    (void)done;
}

namespace {
// Runs while the library loads.
const bool g_registered = (register_builtin_extensions(), true);
} // namespace

} // namespace vesk
