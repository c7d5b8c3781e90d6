// CCred: the one credentials container. Two registries (objects with dated
// generations, named providers) under one lock that is never held while a
// provider or a registered object is called, so either may call back in.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/asn1/oid.h"
#include "core/card/credentials/credentials_impl.h"
#include "core/card/credentials/stored_value.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

using cred_detail::CCred;
using cred_detail::Generation;
using cred_detail::guarded;
using cred_detail::ObjectEntry;
using cred_detail::ProviderEntry;

std::atomic<QoCredentialProviderFactory> g_qo_factory{nullptr};

const char* text_or_empty(const char* s) { return s ? s : ""; }

// The generation lookup chooses: the first when it has no start; otherwise
// the latest whose start has come, or the first when none has.
IBase* choose(const std::vector<Generation>& generations) {
    if (generations.front().start == 0) return generations.front().object.get();
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const Generation* chosen = &generations.front();
    for (const Generation& g : generations) {
        if (g.start > now) break;
        chosen = &g;
    }
    return chosen->object.get();
}

void insert_sorted(ObjectEntry& entry, Generation g) {
    auto at = std::upper_bound(entry.generations.begin(), entry.generations.end(), g.start,
                               [](std::int64_t s, const Generation& x) { return s < x.start; });
    entry.generations.insert(at, std::move(g));
}

// The state of a list_objects walk: copies of both registries.
struct CredIter {
    int phase = 1;
    std::vector<ObjectEntry> objects;
    std::size_t object_pos = 0;
    std::vector<ProviderEntry> providers;
    std::size_t provider_pos = 0;
    IBase* provider_iterator = nullptr;

    CredIter() = default;
    CredIter(CredIter&& o) noexcept
        : phase(o.phase), objects(std::move(o.objects)), object_pos(o.object_pos), providers(std::move(o.providers)),
          provider_pos(o.provider_pos), provider_iterator(std::exchange(o.provider_iterator, nullptr)) {}
    CredIter& operator=(CredIter&& o) noexcept {
        if (this != &o) {
            drop_provider_iterator();
            phase = o.phase;
            objects = std::move(o.objects);
            object_pos = o.object_pos;
            providers = std::move(o.providers);
            provider_pos = o.provider_pos;
            provider_iterator = std::exchange(o.provider_iterator, nullptr);
        }
        return *this;
    }
    ~CredIter() { drop_provider_iterator(); }
    void drop_provider_iterator() {
        if (provider_iterator) std::exchange(provider_iterator, nullptr)->release();
    }
};

struct ProviderIter {
    std::vector<std::string> names;
    std::size_t pos = 0;
};

// One typed object subkey of a registry credential: "type" must be
// `expected`, "name" is read and not used, "value" holds the bytes.
std::uint32_t read_typed_object(vyx::CfgKey credential, const char* subkey, std::uint32_t expected,
                                SecureBuffer& value) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenSubKey(credential, subkey, 0, &raw) != vyx::CfgOk) {
        (void)vyx::CfgCloseKey(raw, 0);
        VESK_TRACE(TRC_ERROR, "VESK: Failed to open registry key %s\n", subkey);
        return VeskReportError(E_REGISTRY_ERROR, "Failed to read registry setting");
    }
    vyx::CfgKeyPtr key(raw);
    std::uint32_t type = 0, n = sizeof type;
    if (vyx::CfgGetValue(raw, "type", vyx::CfgTypeDword, 0, &type, &n) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to read type of %s\n", subkey);
        return VeskReportError(E_REGISTRY_ERROR, "Failed to read registry setting");
    }
    std::string name;
    if (!read_credential_string(raw, "name", 99, name)) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to read name of %s\n", subkey);
        return VeskReportError(E_REGISTRY_ERROR, "Failed to read registry setting");
    }
    value.resize(8192);
    n = static_cast<std::uint32_t>(value.size());
    if (vyx::CfgGetValue(raw, "value", vyx::CfgTypeBinary, 0, value.data(), &n) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to read value of %s\n", subkey);
        return VeskReportError(E_REGISTRY_ERROR, "Failed to read registry setting");
    }
    value.resize(n);
    if (type != expected) return VeskReportError(E_REGISTRY_ERROR, "Unexpected type of cred object %s\n", subkey);
    SecureBuffer stored = std::move(value);
    return open_stored_value(type, stored.span(), subkey, value);
}

} // namespace

void set_qo_credential_provider_factory(QoCredentialProviderFactory factory) noexcept { g_qo_factory = factory; }

namespace cred_detail {

CCred::CCred(const char* id, std::uint32_t principal_type, std::int32_t credential_type)
    : anchor_(std::make_shared<Anchor>()), id_(text_or_empty(id)), principal_type_(principal_type),
      credential_type_(credential_type) {
    anchor_->owner = this;
}

CCred::~CCred() {
    VESK_TRACE(TRC_INFO, "VESK: Credentials object for '%s' principal type (%d), credential type (%d) destroyed\n",
               id_.c_str(), int(principal_type_), int(credential_type_));
}

std::uint32_t CCred::query_interface(const IID& id, void** out) {
    return query_interfaces<ISecCredentials, ISecCredentialExternalAuth>(this, id, out);
}

std::uint32_t CCred::add_ref() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

// The count drops to 0 only under the anchor's lock, so owner_of never
// revives an object that is being destroyed.
std::uint32_t CCred::release() {
    std::unique_lock g(anchor_->lock);
    const std::uint32_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
    if (before != 1) return before - 1;
    anchor_->owner = nullptr;
    g.unlock();
    delete this;
    return 0;
}

sComMember<ISecCredentials> CCred::owner_of(const std::shared_ptr<Anchor>& anchor) {
    sComMember<ISecCredentials> r;
    if (!anchor) return r;
    std::lock_guard g(anchor->lock);
    if (anchor->owner) {
        anchor->owner->count_.fetch_add(1, std::memory_order_relaxed);
        r.attach(anchor->owner);
    }
    return r;
}

std::vector<ProviderEntry> CCred::providers_snapshot() {
    std::lock_guard g(lock_);
    return providers_;
}

std::uint32_t CCred::get_id(char** id) {
    if (!id) return VeskReportError(E_INVALID_PARAMETER, "get_id: no out parameter");
    std::lock_guard g(lock_);
    *id = VeskStringDup(id_.c_str());
    return *id ? 0 : VeskReportError(E_NO_MEMORY, "get_id");
}

std::uint32_t CCred::get_type(std::uint32_t& principal_type, std::int32_t& credential_type) {
    principal_type = principal_type_;
    credential_type = credential_type_;
    return 0;
}

std::uint32_t CCred::lookup(const char* name, std::uint32_t type, IBase** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "lookup: no out parameter");
    *out = nullptr;
    const char* n = text_or_empty(name);
    return guarded([&]() -> std::uint32_t {
        sComMember<IBase> chosen;
        bool empty = false;
        std::vector<ProviderEntry> providers;
        {
            std::lock_guard g(lock_);
            for (const ObjectEntry& e : objects_) {
                if (e.type != type || e.name != n) continue;
                if (e.generations.empty()) {
                    empty = true;
                    continue;
                }
                chosen = choose(e.generations);
                break;
            }
            if (!chosen) providers = providers_;
        }
        if (chosen) return chosen->query_interface(IBase::iid, reinterpret_cast<void**>(out));
        if (empty) (void)VeskReportError(E_REGISTRY_ERROR, "Credential is empty");
        for (const ProviderEntry& p : providers)
            if (p.provider->lookup(n, type, out) == 0) return 0;
        *out = nullptr;
        VESK_TRACE(TRC_VERBOSE, "VESK: Object %s not found\n", n);
        // A plain answer (no error line), but the user who meets it reads
        // what was not there.
        const std::string text = "Not Found: the credentials hold no object \"" + std::string(n) + "\" of type " +
                                 std::to_string(type);
        set_thread_error(E_NOT_FOUND, text.c_str());
        return E_NOT_FOUND;
    });
}

bool CCred::resolves_locked(const std::string& name, std::uint32_t type) const {
    for (const ObjectEntry& e : objects_)
        if (e.type == type && e.name == name && !e.generations.empty()) return true;
    return false;
}

std::uint32_t CCred::register_object(const char* name, std::uint32_t type, IBase* object) {
    if (!object) return VeskReportError(E_INVALID_PARAMETER, "register_object: no object");
    const char* n = text_or_empty(name);
    return guarded([&]() -> std::uint32_t {
        {
            sComMember<IBase> existing;
            if (lookup(n, type, existing.put()) == 0) {
                VESK_TRACE(TRC_ERROR, "VESK: Object %s already exists\n", n);
                return VeskReportError(E_ALREADY_EXISTS, "Object %s already exists", n);
            }
        }
        ObjectEntry entry{n, type, {}};
        entry.generations.push_back({sComMember<IBase>(object), 0});
        {
            std::lock_guard g(lock_);
            // Another thread may have registered it meanwhile.
            if (resolves_locked(entry.name, type)) {
                VESK_TRACE(TRC_ERROR, "VESK: Object %s already exists\n", n);
                return VeskReportError(E_ALREADY_EXISTS, "Object %s already exists", n);
            }
            objects_.push_back(std::move(entry));
        }
        VESK_TRACE(TRC_VERBOSE, "VESK: Object %s (%d) registered\n", n, int(type));
        return 0;
    });
}

std::uint32_t CCred::adopt(const std::string& id, std::vector<ObjectEntry>& entries) {
    std::lock_guard g(lock_);
    for (const ObjectEntry& e : entries)
        if (resolves_locked(e.name, e.type)) {
            VESK_TRACE(TRC_ERROR, "VESK: Object %s already exists\n", e.name.c_str());
            return VeskReportError(E_ALREADY_EXISTS, "Object %s already exists", e.name.c_str());
        }
    objects_.reserve(objects_.size() + entries.size());
    id_ = id;
    for (ObjectEntry& e : entries) {
        VESK_TRACE(TRC_VERBOSE, "VESK: Object %s (%d) registered\n", e.name.c_str(), int(e.type));
        objects_.push_back(std::move(e));
    }
    entries.clear();
    return 0;
}

std::uint32_t CCred::unregister_object(const char* name, std::uint32_t type) {
    const char* n = text_or_empty(name);
    return guarded([&]() -> std::uint32_t {
        ObjectEntry removed;
        {
            std::lock_guard g(lock_);
            auto it = std::find_if(objects_.begin(), objects_.end(), [&](const ObjectEntry& e) {
                return e.type == type && strcasecmp(e.name.c_str(), n) == 0;
            });
            if (it == objects_.end()) {
                VESK_TRACE(TRC_ERROR, "VESK: Object name %s not found in unregister_object\n", n);
                return VeskReportError(kSComNotFound, "Object %s not found", n);
            }
            removed = std::move(*it);
            objects_.erase(it);
        }
        // The objects go outside the lock: their release may call back in.
        removed.generations.clear();
        VESK_TRACE(TRC_VERBOSE, "VESK: Object %s (%d) unregistered\n", n, int(type));
        return 0;
    });
}

std::uint32_t CCred::register_provider(const char* name, ISecCredentialProvider* provider) {
    if (!provider) return VeskReportError(E_INVALID_PARAMETER, "register_provider: no provider");
    const char* n = text_or_empty(name);
    return guarded([&]() -> std::uint32_t {
        ProviderEntry entry{n, sComMember<ISecCredentialProvider>(provider)};
        std::lock_guard g(lock_);
        for (const ProviderEntry& p : providers_)
            if (p.name == n) {
                VESK_TRACE(TRC_ERROR, "VESK: Provider %s already exists\n", n);
                return VeskReportError(E_ALREADY_EXISTS, "Provider %s already exists", n);
            }
        providers_.push_back(std::move(entry));
        VESK_TRACE(TRC_VERBOSE, "VESK: Provider '%s' registered\n", n);
        return 0;
    });
}

std::uint32_t CCred::unregister_provider(const char* name) {
    const char* n = text_or_empty(name);
    return guarded([&]() -> std::uint32_t {
        sComMember<ISecCredentialProvider> removed;
        {
            std::lock_guard g(lock_);
            auto it = std::find_if(providers_.begin(), providers_.end(),
                                   [&](const ProviderEntry& p) { return p.name == n; });
            if (it == providers_.end()) {
                VESK_TRACE(TRC_ERROR, "VESK: Provider %s not found\n", n);
                return VeskReportError(kSComNotFound, "Provider %s not found", n);
            }
            removed = std::move(it->provider);
            providers_.erase(it);
        }
        removed.reset();
        VESK_TRACE(TRC_VERBOSE, "VESK: Provider '%s' unregistered\n", n);
        return 0;
    });
}

std::uint32_t CCred::lookup_provider(const char* name, ISecCredentialProvider** out) {
    const char* n = text_or_empty(name);
    if (std::strcmp(n, "*") == 0) return registry_loader();
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "lookup_provider: no out parameter");
    *out = nullptr;
    return guarded([&]() -> std::uint32_t {
        sComMember<ISecCredentialProvider> found;
        {
            std::lock_guard g(lock_);
            for (const ProviderEntry& p : providers_)
                if (p.name == n) {
                    found = p.provider;
                    break;
                }
        }
        if (found) return found->query_interface(ISecCredentialProvider::iid, reinterpret_cast<void**>(out));
        VESK_TRACE(TRC_VERBOSE, "VESK: Provider '%s' not found\n", n);
        return E_NOT_FOUND;
    });
}

std::uint32_t CCred::load_provider(const char* name, const char* class_name) {
    const char* n = text_or_empty(name);
    const char* cls = text_or_empty(class_name);
    if (std::strcmp(n, "*") == 0) return registry_loader();
    if (std::strcmp(n, "multicert") == 0) return multicert_loader();
    sComMember<ISecCredentialProvider> provider;
    std::uint32_t rc = 0;
    if (std::strcmp(cls, "qo.credential.provider") == 0) {
        QoCredentialProviderFactory factory = g_qo_factory.load();
        rc = factory ? factory(this, provider.put())
                     : VeskReportError(E_NOT_IMPLEMENTED, "Credentials provider %s not available", cls);
        if (rc == 0 && !provider) rc = VeskReportError(E_INTERNAL, "Credentials provider %s made nothing", cls);
    } else {
        rc = VeskReportError(kSComNotFound, "Credentials provider %s not found", cls);
    }
    if (rc == 0) rc = register_provider(n, provider.get());
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to load provider - %x\n", rc);
        return rc;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Provider '%s' loaded\n", n);
    return 0;
}

std::uint32_t CCred::registry_loader() {
    return guarded([&]() -> std::uint32_t {
        vyx::CfgKey raw = nullptr;
        if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "CredentialProviders", 0) != vyx::CfgOk) {
            (void)vyx::CfgCloseKey(raw, 0);
            return 0;
        }
        vyx::CfgKeyPtr key(raw);
        std::uint64_t cursor = 0;
        for (;;) {
            char sub[256] = {};
            std::uint32_t type = 0, len = sizeof sub;
            if (vyx::CfgEnumKey(raw, &cursor, sub, &type, &len) != vyx::CfgOk || type != vyx::CfgTypeKey) break;
            bool known = false;
            {
                std::lock_guard g(lock_);
                for (const ProviderEntry& p : providers_) known = known || p.name == sub;
            }
            if (known) continue;
            vyx::CfgKey sub_raw = nullptr;
            if (vyx::CfgOpenSubKey(raw, sub, 0, &sub_raw) != vyx::CfgOk) {
                (void)vyx::CfgCloseKey(sub_raw, 0);
                return 0;
            }
            std::string cls;
            const bool has_class = read_credential_string(sub_raw, "Object", 255, cls);
            (void)vyx::CfgCloseKey(sub_raw, 0);
            if (!has_class) {
                // Without a class there is nothing to load; the others still are.
                (void)VeskReportError(E_REGISTRY_ERROR, "Provider %s has no \"Object\" value; skipped", sub);
                continue;
            }
            if (std::uint32_t rc = load_provider(sub, cls.c_str())) return rc;
        }
        return 0;
    });
}

std::uint32_t CCred::multicert_loader() {
    return guarded([&]() -> std::uint32_t {
        // Built aside and swapped in only when every credential loaded.
        ObjectEntry certs{"auth", kCredCertificate, {}};
        ObjectEntry keys{"auth", kCredPrivateKey, {}};
        vyx::CfgKey raw = nullptr;
        if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "Credentials", 0) != vyx::CfgOk) {
            (void)vyx::CfgCloseKey(raw, 0);
            return VeskReportError(E_REGISTRY_ERROR, "Failed to read Vesk\\Credentials registry setting");
        }
        vyx::CfgKeyPtr root(raw);
        std::string principal;
        {
            std::lock_guard g(lock_);
            principal = id_;
        }
        std::uint64_t cursor = 0;
        for (;;) {
            char sub[256] = {};
            std::uint32_t type = 0, len = sizeof sub;
            if (vyx::CfgEnumKey(raw, &cursor, sub, &type, &len) != vyx::CfgOk || type != vyx::CfgTypeKey) break;
            vyx::CfgKey cred_raw = nullptr;
            if (vyx::CfgOpenSubKey(raw, sub, 0, &cred_raw) != vyx::CfgOk) {
                (void)vyx::CfgCloseKey(cred_raw, 0);
                return VeskReportError(E_REGISTRY_ERROR, "Failed to read Vesk\\Credentials\\%s registry setting", sub);
            }
            vyx::CfgKeyPtr cred(cred_raw);
            std::string id;
            if (!read_credential_string(cred_raw, "PrincipalId", 255, id) || id != principal) continue;

            SecureBuffer cert_bytes, key_bytes;
            if (std::uint32_t rc = read_typed_object(cred_raw, "authCert", kCredCertificate, cert_bytes)) return rc;
            if (std::uint32_t rc = read_typed_object(cred_raw, "authKey", kCredPrivateKey, key_bytes)) return rc;

            Buffer der;
            if (der.assign(cert_bytes.data(), cert_bytes.size())) return VeskReportError(E_NO_MEMORY, "multicert");
            sComMember<ICertCertificate> cert;
            if (std::uint32_t rc = VeskLoadCertificate(&der, cert.put())) return rc;
            sComMember<ICertUTCTime> not_before;
            if (std::uint32_t rc = cert->get_not_before(not_before.put())) return rc;
            std::int64_t start = 0;
            if (std::uint32_t rc = not_before->get_seconds(&start)) return rc;

            sComMember<IAlgAsymmetric> rsa;
            if (std::uint32_t rc = alg_from_oid(oidRsaPkcs, AlgType::asymmetric, rsa)) return rc;
            WipedBuffer secret;
            if (secret.b.assign(key_bytes.data(), key_bytes.size())) return VeskReportError(E_NO_MEMORY, "multicert");
            sComMember<IAlgPrivateKey> key;
            if (std::uint32_t rc = rsa->load_private_key(secret.b, key.put())) return rc;

            sComMember<IBase> cert_object, key_object;
            if (std::uint32_t rc = cert->query_interface(IBase::iid, cert_object.put_void())) return rc;
            if (std::uint32_t rc = key->query_interface(IBase::iid, key_object.put_void())) return rc;
            insert_sorted(certs, {std::move(cert_object), start});
            insert_sorted(keys, {std::move(key_object), start});
        }
        std::vector<ObjectEntry> fresh;
        fresh.push_back(std::move(certs));
        fresh.push_back(std::move(keys));
        {
            std::lock_guard g(lock_);
            objects_.swap(fresh);
        }
        // The old objects go outside the lock.
        fresh.clear();
        return 0;
    });
}

std::uint32_t CCred::list_objects(IBase** iterator, char** name, std::uint32_t& type, std::uint32_t& flags) {
    if (!iterator || !name) return VeskReportError(E_INVALID_PARAMETER, "list_objects: missing parameter");
    return guarded([&]() -> std::uint32_t {
        using Wrap = IteratorWrap<CredIter>;
        Wrap* wrap = Wrap::from(*iterator);
        if (!wrap) {
            CredIter start;
            {
                std::lock_guard g(lock_);
                start.objects = objects_;
                start.providers = providers_;
            }
            wrap = new Wrap(std::move(start));
            *iterator = wrap;
        } else if (wrap->position.phase == 1) {
            ++wrap->position.object_pos;
        }
        CredIter& it = wrap->position;
        if (it.phase == 1) {
            if (it.object_pos < it.objects.size()) {
                const ObjectEntry& e = it.objects[it.object_pos];
                *name = VeskStringDup(e.name.c_str());
                type = e.type;
                VESK_TRACE(TRC_VERBOSE, "VESK: List returns '%s' (%d)\n", e.name.c_str(), int(e.type));
                return 0;
            }
            it.phase = 2;
        }
        if (it.phase == 2) {
            for (; it.provider_pos < it.providers.size(); ++it.provider_pos) {
                char* n = nullptr;
                std::uint32_t t = 0;
                if (it.providers[it.provider_pos].provider->list_objects(&it.provider_iterator, &n, t) == 0) {
                    *name = n;
                    type = t;
                    VESK_TRACE(TRC_VERBOSE, "VESK: List returns '%s' (%d)\n", text_or_empty(n), int(t));
                    return 0;
                }
                VeskStringFree(n);
                it.drop_provider_iterator();
            }
            it.phase = 3;
        }
        wrap->release();
        *iterator = nullptr;
        VESK_TRACE(TRC_VERBOSE, "VESK: No more objects available in listing of credential object\n");
        (void)flags;
        return kIteratorEnd;
    });
}

std::uint32_t CCred::list_objects_old(IBase** iterator, char** name, std::uint32_t& type) {
    std::uint32_t flags = 0;
    return list_objects(iterator, name, type, flags);
}

std::uint32_t CCred::list_providers(IBase** iterator, char** name) {
    if (!iterator || !name) return VeskReportError(E_INVALID_PARAMETER, "list_providers: missing parameter");
    return guarded([&]() -> std::uint32_t {
        using Wrap = IteratorWrap<ProviderIter>;
        Wrap* wrap = Wrap::from(*iterator);
        if (!wrap) {
            // A snapshot: providers may come and go while the walk runs.
            ProviderIter start;
            {
                std::lock_guard g(lock_);
                for (const ProviderEntry& p : providers_) start.names.push_back(p.name);
            }
            wrap = new Wrap(std::move(start));
            *iterator = wrap;
        } else {
            ++wrap->position.pos;
        }
        ProviderIter& it = wrap->position;
        if (it.pos >= it.names.size()) {
            wrap->release();
            *iterator = nullptr;
            VESK_TRACE(TRC_VERBOSE, "VESK: No more provider objects available from listing of credentials object\n");
            return kIteratorEnd;
        }
        *name = VeskStringDup(it.names[it.pos].c_str());
        VESK_TRACE(TRC_VERBOSE, "VESK: Provider isting of credentials object returns '%s'\n", it.names[it.pos].c_str());
        return 0;
    });
}

std::uint32_t CCred::query(const char* name, std::uint32_t kind, std::uint32_t& flag) {
    flag = 0;
    sComMember<IBase> key;
    if (lookup(name, kCredPrivateKey, key.put()) != 0) {
        set_thread_error(kSComNotFound, "");
        return kSComNotFound;
    }
    sComMember<ISecCredentialExternalAuth> ext = key.query<ISecCredentialExternalAuth>();
    if (!ext) return VeskReportError(E_NOT_IMPLEMENTED, "External authentication is only implemented on pkcs15 keys.");
    return ext->query(name, kind, flag);
}

std::uint32_t CCred::external_auth(const char* name, std::uint32_t kind, ISComAny** value) {
    sComMember<IBase> key;
    if (std::uint32_t rc = lookup(name, kCredPrivateKey, key.put())) return rc;
    sComMember<ISecCredentialExternalAuth> ext = key.query<ISecCredentialExternalAuth>();
    if (!ext) return VeskReportError(E_NOT_IMPLEMENTED, "External authentication is only implemented on pkcs15 keys.");
    if (std::uint32_t rc = ext->external_auth(name, kind, value)) return rc;
    // The card's keys are usable now: every provider may read what it needs.
    std::uint32_t result = 0;
    std::vector<ProviderEntry> providers;
    if (std::uint32_t rc = guarded([&]() -> std::uint32_t {
            providers = providers_snapshot();
            return 0;
        }))
        return rc;
    for (const ProviderEntry& p : providers) {
        result = p.provider->process_pacs();
        if (result) VESK_TRACE(TRC_ERROR, "update_callback failed with error: %d \n", int(result));
    }
    return result;
}

std::uint32_t CCred::export_(const char*, Buffer& out) {
    std::string id;
    {
        std::lock_guard g(lock_);
        if (guarded([&]() -> std::uint32_t {
                id = id_;
                return 0;
            }))
            return E_NO_MEMORY;
    }
    return export_file(this, id, out);
}

std::uint32_t CCred::import_(const Buffer& file) { return import_file(this, file); }

} // namespace cred_detail
} // namespace vesk

std::uint32_t VeskCreateCredentials(const char* principal_id, std::uint32_t principal_type,
                                    std::int32_t credential_type, vesk::ISecCredentials** out) {
    if (!out) return VeskReportError(vesk::E_INVALID_PARAMETER, "VeskCreateCredentials: no out parameter");
    *out = nullptr;
    return vesk::cred_detail::guarded([&]() -> std::uint32_t {
        *out = new vesk::cred_detail::CCred(principal_id, principal_type, credential_type);
        VESK_TRACE(TRC_INFO, "VESK: Credentials object for '%s' principal type (%d), credential type (%d) created\n",
                   principal_id ? principal_id : "", int(principal_type), int(credential_type));
        return 0;
    });
}
