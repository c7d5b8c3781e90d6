// The registrations of the built-in extension classes, in one place so that
// their order is fixed: a later registration under the same key would win.
#include "core/cert/ext/ext_crl.h"
#include "core/cert/ext/ext_eid.h"
#include "core/cert/ext/ext_names.h"
#include "core/cert/ext/ext_points.h"
#include "core/cert/ext/ext_policy.h"
#include "core/cert/ext/ext_usage.h"

namespace vesk {

namespace {

// Makes one factory per extension class and hands its address to the map. The factory is a local
// static of the template, so each class gets its own object, built on the first call and alive
// until the program ends.
template <class X>
void enter() {
    static VeskBuiltinExtension<X> factory;
    (void)ExtensionOidMap::add(*X::registration.oid, X::registration.name, &factory);
}

} // namespace

// May be called more than once: the load-time initializer below and the fuzz target both do so.
void register_builtin_extensions() {
    // The lambda runs once, when control first reaches this line, and C++ makes other threads wait
    // here until it has finished. Later calls skip it; done only carries that guarantee. enter
    // drops the result of add, so an entry that is turned down does not stop the ones after it.
    static const bool done = [] {
        enter<CCertExtReasonCode>();
        enter<CCertExtAuthorityKeyIdentifier>();
        enter<CCertExtSubjectKeyIdentifier>();
        enter<CCertExtKeyUsage>();
        enter<CCertExtExtKeyUsage>();
        enter<CCertExtPrivateKeyUsagePeriod>();
        enter<CCertExtCertificatePolicies>();
        enter<CCertExtPolicyMappings>();
        enter<CCertExtSubjectAltName>();
        enter<CCertExtIssuerAltName>();
        enter<CCertExtSubjectDirectoryAttributes>();
        enter<CCertExtBasicConstraints>();
        enter<CCertExtNameConstraints>();
        enter<CCertExtPolicyConstraints>();
        enter<CCertExtCRLDistributionPoints>();
        enter<CCertExtFreshestCRL>();
        enter<CCertExtAuthorityInfoAccess>();
        enter<CCertExtPkixOcspNocheck>();
        enter<CCertExtNetscapeCertType>();
        enter<CCertExtCRLNumber>();
        enter<CCertExtInstructionCode>();
        enter<CCertExtInvalidityDate>();
        enter<CCertExtCertificateIssuer>();
        enter<CCertExtIssuingDistributionPoint>();
        enter<CCertExtDeltaCRLIndicator>();
        enter<CCertExtSeisCardNumber>();
        enter<COcspExtNonce>();
        enter<CCertExtTargetInformation>();
        enter<CCertExtNoRevAvail>();
        enter<CCertExtEid2AuthenticationMethod>();
        enter<CCertExtGenericAuthenticationAttributes>();
        return true;
    }();
    (void)done;
}

namespace {
// Runs while the library loads.
const bool g_registered = (register_builtin_extensions(), true);
} // namespace

} // namespace vesk
