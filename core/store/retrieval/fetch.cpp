#include "core/store/retrieval/fetch.h"

#include <new>

#include "core/runtime/base/errors.h"

namespace vesk {

namespace {

// The handle of the fetch functions: a provider manager and the manager's
// current search iterator (null before the first fetch).
class ProviderManagerIterator final : public IBase, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IBase>(this, id, out);
    }

    Ref<ICertProviderManager> manager;
    IBase* iterator = nullptr;

private:
    // The iterator goes before the manager it belongs to (members go after
    // the destructor's body).
    ~ProviderManagerIterator() override {
        if (iterator) iterator->release();
    }
};

// One step of a fetch: makes the handle on the first call, runs the search
// and drops the handle on any answer but 0.
template <class Search>
std::uint32_t fetch(IBase** handle, Search search) {
    if (!handle) return VeskReportError(E_INVALID_PARAMETER, "No handle");
    auto* h = static_cast<ProviderManagerIterator*>(*handle);
    if (!h) {
        Ref<ProviderManagerIterator> fresh = Ref<ProviderManagerIterator>::adopt(new (std::nothrow) ProviderManagerIterator);
        if (!fresh) return VeskReportError(E_NO_MEMORY, "Out of memory");
        if (std::uint32_t rc = VeskCreateCertProviderManager(fresh->manager.put())) return rc;
        h = fresh.detach();
        *handle = h;
    }
    const std::uint32_t rc = search(h->manager.get(), &h->iterator);
    if (rc) {
        h->release();
        *handle = nullptr;
    }
    return rc;
}

} // namespace

} // namespace vesk

using namespace vesk;

extern "C" std::uint32_t VeskCertFromName(const EntityName& name, std::uint32_t kind, IBase** handle,
                                          ICertCertificate** out) {
    return fetch(handle, [&](ICertProviderManager* m, IBase** it) { return m->cert_from_name(name, kind, it, out); });
}

extern "C" std::uint32_t VeskCertFromUrl(const char* url, IBase** handle, ICertCertificate** out) {
    return fetch(handle, [&](ICertProviderManager* m, IBase** it) { return m->cert_from_url(url, it, out); });
}

extern "C" std::uint32_t VeskCrlFromName(ICertName* issuer, IBase** handle, ICertCRL** out) {
    return fetch(handle, [&](ICertProviderManager* m, IBase** it) { return m->crl_from_name(issuer, it, out); });
}

extern "C" std::uint32_t VeskCrlFromUrl(const char* url, IBase** handle, ICertCRL** out) {
    return fetch(handle, [&](ICertProviderManager* m, IBase** it) { return m->crl_from_url(url, it, out); });
}

extern "C" std::uint32_t VeskCertPairFromName(ICertName* name, IBase** handle, ICertCertificatePair** out) {
    return fetch(handle, [&](ICertProviderManager* m, IBase** it) { return m->cert_pair_from_name(name, it, out); });
}

extern "C" std::uint32_t VeskCertPairFromUrl(const char* url, IBase** handle, ICertCertificatePair** out) {
    return fetch(handle, [&](ICertProviderManager* m, IBase** it) { return m->cert_pair_from_url(url, it, out); });
}
