// The provider behind "ldap" and "ldaps" URLs.
#include "core/runtime/base/errors.h"
#include "core/store/directory/directory_internal.h"

namespace vesk {
namespace {

class DsProvider : public IDsProvider {
public:
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IDsProvider>(this, id, out);
    }
    std::uint32_t open_object(const char* url, ISComAny** holder, IDsObject** out) override {
        return VeskReportError(E_NOT_IMPLEMENTED, "LDAP directories");
    }
    std::uint32_t search(const char* url, const char* filter, ISComAny** holder, IDsSearch** out) override {
        return VeskReportError(E_NOT_IMPLEMENTED, "LDAP directories");
    }

protected:
    ~DsProvider() = default;
};

sComGlobal<DsProvider> g_ldap_provider;

} // namespace

IDsProvider* ds::ldap_provider() noexcept { return &g_ldap_provider; }

} // namespace vesk
