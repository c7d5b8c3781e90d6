#include "core/store/retrieval/provider_manager.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "core/cert/ext/general_name.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/store/retrieval/url_iterator.h"

namespace vesk {

namespace {

constexpr const char* kVendor = "Qorvel";
constexpr const char* kProduct = "Vesk";
constexpr const char* kConfig = "Config";
constexpr const char* kRepository = "Repository";
// A repository Type no provider class serves.
constexpr std::uint32_t kUnknownRepositoryType = 102;

struct RepositoryEntry {
    std::string name, address, type;
    bool preferred = false;
    Ref<ICertCertificateProvider> provider;
};
using RepositoryList = std::vector<RepositoryEntry>;

bool is_decimal(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

void read_repositories(RepositoryList& list) {
    list.push_back(RepositoryEntry{"", "", "cache", false, {}});
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, kVendor, kProduct, kConfig, 0) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: Could not open registry key %s\\%s\\%s\n", kVendor, kProduct, kConfig);
        return;
    }
    vyx::CfgKeyPtr config(raw);
    vyx::CfgKey repo_raw = nullptr;
    if (vyx::CfgOpenSubKey(config.get(), kRepository, 0, &repo_raw) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: Could not select registry key %s\\%s\\%s\\%s\n", kVendor, kProduct, kConfig,
                   kRepository);
        return;
    }
    vyx::CfgKeyPtr repositories(repo_raw);
    config.reset();

    std::vector<unsigned long long> numbers;
    std::uint64_t cursor = 0;
    for (;;) {
        char name[256];
        std::uint32_t type = 0, len = sizeof name;
        if (vyx::CfgEnumKey(repositories.get(), &cursor, name, &type, &len) != vyx::CfgOk) break;
        if (type != vyx::CfgTypeKey) break;
        // Longer numbers than any subkey the settings write are not repositories.
        if (is_decimal(name) && std::strlen(name) < 19) numbers.push_back(std::stoull(name));
    }
    std::stable_sort(numbers.begin(), numbers.end());

    for (unsigned long long n : numbers) {
        const std::string sub = std::to_string(n);
        vyx::CfgKey sub_raw = nullptr;
        if (vyx::CfgOpenSubKey(repositories.get(), sub.c_str(), 0, &sub_raw) != vyx::CfgOk) {
            VESK_TRACE(TRC_ERROR, "VESK: Could not open registry key %s\\%s\\%s\\%s\\%s\n", kVendor, kProduct, kConfig,
                       kRepository, sub.c_str());
            continue;
        }
        vyx::CfgKeyPtr key(sub_raw);
        RepositoryEntry e;
        struct Field {
            const char* value;
            std::string* into;
            bool warn, info;
        };
        std::string preferred;
        const Field fields[] = {{"Address", &e.address, true, false},
                                {"Type", &e.type, false, true},
                                {"Name", &e.name, false, true},
                                {"Preferred", &preferred, false, false}};
        for (const Field& f : fields) {
            char buffer[256];
            std::uint32_t size = sizeof buffer;
            if (vyx::CfgGetValue(key.get(), f.value, vyx::CfgTypeString, 0, buffer, &size) == vyx::CfgOk) {
                buffer[sizeof buffer - 1] = '\0';
                *f.into = buffer;
                VESK_TRACE(TRC_VERBOSE, "VESK: Read %s = %s under %s\\%s\\%s\\%s\\%s\n", f.value, buffer, kVendor,
                           kProduct, kConfig, kRepository, sub.c_str());
            } else if (f.warn) {
                VESK_TRACE(TRC_WARNING, "VESK: Missing '%s' value under %s\\%s\\%s\\%s\\%s\n", f.value, kVendor,
                           kProduct, kConfig, kRepository, sub.c_str());
            } else if (f.info) {
                VESK_TRACE(TRC_INFO, "VESK: Missing '%s' value under %s\\%s\\%s\\%s\\%s\n", f.value, kVendor,
                           kProduct, kConfig, kRepository, sub.c_str());
            }
        }
        e.preferred = ::strcasecmp(preferred.c_str(), "true") == 0;
        list.push_back(std::move(e));
    }
}

std::uint32_t provider_of(RepositoryEntry& e, ICertCertificateProvider** out) {
    *out = nullptr;
    if (!e.provider) {
        Ref<ICertCertificateProvider> p;
        std::uint32_t rc = 0;
        if (e.type == "ldap" || e.type == "local")
            rc = create_dsi_certificate_provider(p.put());
        else if (e.type == "cache")
            rc = create_cache_certificate_provider(p.put());
        else
            return VeskReportError(kUnknownRepositoryType, "%s", e.type.c_str());
        if (rc) return rc;
        if (std::uint32_t irc = p->init(e.address.c_str())) return irc;
        e.provider = std::move(p);
    }
    *out = e.provider.get();
    return 0;
}

enum class Search { certificate, crl, pair };

// One name search over the repositories of a manager.
class CCertProviderIterator final : public IBase, public sComBase {
public:
    CCertProviderIterator(RepositoryList* repositories, std::int32_t filter, Search kind)
        : repositories_(repositories), filter_(filter), kind_(kind) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (!out) return kSComNoInterface;
        *out = nullptr;
        if (id != IBase::iid) return kSComNoInterface;
        add_ref();
        *out = static_cast<IBase*>(this);
        return 0;
    }

    Ref<ICertName> name;
    std::string email;
    bool by_email = false;
    std::uint32_t ca = 0;

    // The next object queried for I into out: 0, 2 at the end, or the
    // query's code with the object kept queued.
    template <class I>
    std::uint32_t next(I** out) {
        std::deque<Ref<IBase>>& q = queue();
        if (q.empty()) fill();
        if (q.empty()) return kIteratorEnd;
        Ref<I> typed;
        if (std::uint32_t rc = q.front()->query_interface(I::iid, typed.put_void())) return rc;
        handed_out(typed);
        q.pop_front();
        *out = typed.detach();
        return 0;
    }

private:
    ~CCertProviderIterator() override = default;

    std::deque<Ref<IBase>>& queue() {
        return kind_ == Search::certificate ? certs_q_ : kind_ == Search::crl ? crls_q_ : pairs_q_;
    }
    void handed_out(const Ref<ICertCertificate>& c) { certs_.push_back(c); }
    void handed_out(const Ref<ICertCRL>& c) { crls_.push_back(c); }
    void handed_out(const Ref<ICertCertificatePair>& p) { pairs_.push_back(p); }

    template <class L, class Seen>
    void queue_new(const L& list, Seen seen) {
        for (const auto& o : list)
            if (o && !seen(o.get())) queue().push_back(Ref<IBase>(static_cast<IBase*>(o.get())));
    }

    void fill() {
        while (queue().empty() && index_ < repositories_->size()) {
            RepositoryEntry& e = (*repositories_)[index_++];
            if ((filter_ == 1 && !e.preferred) || (filter_ == 2 && e.preferred)) continue;
            ICertCertificateProvider* p = nullptr;
            if (provider_of(e, &p)) {
                if (kind_ == Search::certificate) continue;
                index_ = repositories_->size();
                return;
            }
            if (kind_ == Search::certificate) {
                CertificateList found;
                const std::uint32_t rc =
                    by_email ? p->cert_from_email(email.c_str(), found) : p->cert_from_name(name.get(), ca, found);
                if (rc) continue;
                queue_new(found, [this](ICertCertificate* c) { return cert_in_list(c, certs_); });
            } else if (kind_ == Search::crl) {
                CrlList found;
                if (p->crl_from_name(name.get(), found)) {
                    index_ = repositories_->size();
                    return;
                }
                queue_new(found, [this](ICertCRL* c) { return crl_in_list(c, crls_); });
            } else {
                CertificatePairList found;
                if (p->cert_pair_from_name(name.get(), found)) {
                    index_ = repositories_->size();
                    return;
                }
                queue_new(found, [this](ICertCertificatePair* c) { return certpair_in_list(c, pairs_); });
            }
        }
    }

    RepositoryList* repositories_;
    std::size_t index_ = 0;
    std::int32_t filter_;
    Search kind_;
    std::deque<Ref<IBase>> certs_q_, crls_q_, pairs_q_;
    CertificateList certs_;
    CrlList crls_;
    CertificatePairList pairs_;
};

CCertProviderIterator* as_name_iterator(IBase* it) { return static_cast<CCertProviderIterator*>(it); }

// Releases the caller's iterator and nulls it at the end of a search.
template <class Next>
std::uint32_t step(IBase** iterator, Next next) {
    const std::uint32_t rc = next();
    if (rc == kIteratorEnd) {
        std::exchange(*iterator, nullptr)->release();
    }
    return rc;
}

class CCertProviderManager final : public ICertProviderManager, public sComBase {
public:
    CCertProviderManager() = default;
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertProviderManager>(this, id, out);
    }

    std::uint32_t set_filter(std::int32_t filter) override {
        filter_ = filter;
        return 0;
    }

    std::uint32_t cert_from_name(const EntityName& name, std::uint32_t ca, IBase** iterator,
                                 ICertCertificate** out) override {
        if (!iterator || !out) return VeskReportError(E_INVALID_PARAMETER, "No iterator");
        if (!*iterator) {
            const bool dn = ::strcasecmp(name.type.c_str(), "dn") == 0;
            const bool email = ::strcasecmp(name.type.c_str(), "email") == 0;
            if (!dn && !email) return VeskReportError(E_NOT_SUPPORTED, "Unsupported name type in EntityName");
            Ref<CCertProviderIterator> it = make(Search::certificate);
            if (!it) return VeskReportError(E_NO_MEMORY, "Out of memory");
            std::uint32_t is = 0;
            if (dn) {
                if (!name.value || name.value->is_type(ICertName::iid, &is) || !is ||
                    name.value->read_object(it->name.put_void(), ICertName::iid) || !it->name)
                    return VeskReportError(E_DATA_ERROR, "Invalid name");
            } else {
                if (!name.value || name.value->is_type(kAnyText, &is) || !is ||
                    any_read_text(name.value.get(), &it->email))
                    return VeskReportError(E_DATA_ERROR, "Invalid name");
                it->by_email = true;
            }
            it->ca = ca;
            *iterator = it.detach();
        }
        return step(iterator, [&] { return as_name_iterator(*iterator)->next(out); });
    }

    std::uint32_t crl_from_name(ICertName* name, IBase** iterator, ICertCRL** out) override {
        return by_name(Search::crl, name, iterator, out);
    }
    std::uint32_t cert_pair_from_name(ICertName* name, IBase** iterator, ICertCertificatePair** out) override {
        return by_name(Search::pair, name, iterator, out);
    }

    std::uint32_t cert_from_url(const char* url, IBase** iterator, ICertCertificate** out) override {
        return by_url(UrlValueKind::certificate, url, iterator, out);
    }
    std::uint32_t crl_from_url(const char* url, IBase** iterator, ICertCRL** out) override {
        return by_url(UrlValueKind::crl, url, iterator, out);
    }
    std::uint32_t cert_pair_from_url(const char* url, IBase** iterator, ICertCertificatePair** out) override {
        return by_url(UrlValueKind::pair, url, iterator, out);
    }

private:
    ~CCertProviderManager() override = default;

    // The repositories are read from the settings when the first search
    // needs them: a verification whose chain the stores complete reads none.
    Ref<CCertProviderIterator> make(Search kind) {
        if (!repositories_read_) {
            read_repositories(repositories_);
            repositories_read_ = true;
        }
        return Ref<CCertProviderIterator>::adopt(new (std::nothrow)
                                                     CCertProviderIterator(&repositories_, filter_, kind));
    }

    template <class I>
    std::uint32_t by_name(Search kind, ICertName* name, IBase** iterator, I** out) {
        if (!iterator || !out) return VeskReportError(E_INVALID_PARAMETER, "No iterator");
        if (!*iterator) {
            if (!name) return VeskReportError(E_DATA_ERROR, "Invalid name");
            Ref<CCertProviderIterator> it = make(kind);
            if (!it) return VeskReportError(E_NO_MEMORY, "Out of memory");
            it->name = Ref<ICertName>(name);
            *iterator = it.detach();
        }
        return step(iterator, [&] { return as_name_iterator(*iterator)->next(out); });
    }

    template <class I>
    std::uint32_t by_url(UrlValueKind kind, const char* url, IBase** iterator, I** out) {
        if (!iterator || !out) return VeskReportError(E_INVALID_PARAMETER, "No iterator");
        if (!*iterator) {
            auto* it = new (std::nothrow) CCertMonikerIterator(&cache_, url ? url : "");
            if (!it) return VeskReportError(E_NO_MEMORY, "Out of memory");
            *iterator = it;
        }
        auto* it = static_cast<CCertMonikerIterator*>(*iterator);
        // The iterator hands out the object already queried for the kind's interface.
        return step(iterator, [&] { return it->next(kind, reinterpret_cast<IBase**>(out)); });
    }

    RepositoryList repositories_;
    bool repositories_read_ = false;
    UrlReplyCache cache_;
    std::int32_t filter_ = 0;
};

} // namespace

std::uint32_t VeskCreateCertProviderManager(ICertProviderManager** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = nullptr;
    try {
        *out = new CCertProviderManager;
    } catch (const std::exception&) {
        return VeskReportError(E_NO_MEMORY, "Out of memory");
    }
    return 0;
}

} // namespace vesk
