#include "core/security/mechanism_registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/runtime/base/errors.h"
#include "core/security/mechanisms.h"

namespace vesk {
namespace {

struct Registry {
    // Guards the map: it is filled at load, but a mechanism entered later
    // must not break lookups on other threads. Factories are called outside.
    std::shared_mutex lock;
    std::map<std::string, MechanismFactory*> by_oid;
};

Registry& registry() {
    static Registry r;
    return r;
}

} // namespace

std::uint32_t mechanism_register(const ObjectIdentifierConst& oid, MechanismFactory* factory) {
    if (!factory || (oid.size && !oid.data))
        return VeskReportError(E_INVALID_PARAMETER, "%s", "Mechanism registration without OID or factory");
    Registry& r = registry();
    try {
        std::unique_lock guard(r.lock);
        r.by_oid[std::string(reinterpret_cast<const char*>(oid.data), static_cast<std::size_t>(oid.size))] = factory;
    } catch (...) {
        return VeskReportError(E_NO_MEMORY, "%s", "- mechanism registration");
    }
    return 0;
}

void register_builtin_mechanisms() {
    static const bool done = [] {
        static VeskBuiltinMechanism<CMutualAuthMech> mutual;
        static VeskBuiltinMechanism<CClientAuthMech> client;
        static VeskBuiltinMechanism<CTLS_Mechanism> tls; // mutual mode
        static VeskBuiltinMechanism<CPkcs7MsgMechanism> pkcs7;
        static VeskBuiltinMechanism<CSmimeMsgMechanism> smime;
        (void)mechanism_register(oidHtAuth, &mutual);
        (void)mechanism_register(oidClientAuth, &client);
        (void)mechanism_register(oidTLSAuth, &tls);
        (void)mechanism_register(oidPkcs7Mech, &pkcs7);
        (void)mechanism_register(oidSmimeMech, &smime);
        return true;
    }();
    (void)done;
}

} // namespace vesk

using namespace vesk;

extern "C" {

std::uint32_t VeskMechanismFromId(const Buffer& oid, ISecMechanism** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the mechanism");
    if (oid.size && !oid.data) return VeskReportError(E_INVALID_PARAMETER, "%s", "Mechanism identifier without bytes");
    MechanismFactory* factory = nullptr;
    {
        Registry& r = registry();
        std::shared_lock guard(r.lock);
        auto it = r.by_oid.find(oid.size ? std::string(reinterpret_cast<const char*>(oid.data),
                                                       static_cast<std::size_t>(oid.size))
                                         : std::string());
        if (it != r.by_oid.end()) factory = it->second;
    }
    if (!factory) {
        std::string dotted = to_string(ObjectIdentifierConst{oid.size, oid.data});
        if (dotted.empty()) dotted = "error";
        return VeskReportError(kMechanismNotFound, "Mechanism %s not found", dotted.c_str());
    }
    return factory->create(out);
}

} // extern "C"
