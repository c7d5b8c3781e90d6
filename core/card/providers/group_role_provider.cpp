// The group and role provider: PACs from the owner's directory entry,
// accepted only when their issuer certificate verifies and their signature
// verifies with it.
//
// An issuer certificate that is not yet in "CertificateCache" is fetched by
// name (the configured repositories, the directory among them) and enters
// the cache only after it verified: whoever can write the directory must
// not be able to fill the cache with certificates of their own.
#include "core/card/providers/group_role_provider.h"

#include <new>

#include "core/engine/verify_certificate.h"
#include "core/messages/pac/pac.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/store.h"
#include "core/store/directory/directory.h"
#include "core/store/retrieval/fetch.h"

namespace vesk {

template <class Interface>
std::uint32_t CQoNamed<Interface>::get_name(char** name) {
    if (!name) return VeskReportError(E_INVALID_PARAMETER, "get_name: no output");
    *name = VeskStringDup(name_.c_str());
    return *name ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}
template class CQoNamed<ISecGroup>;
template class CQoNamed<ISecRole>;

namespace {

constexpr const char* kNotFound = "Object not found in credential provider";

// The names a PAC lists through one of its role walks (groups or
// privileges); false when the walk fails.
template <class Walk>
bool walk_names(Walk&& next, std::vector<std::string>& out) {
    IBase* it = nullptr;
    for (;;) {
        LibString name;
        const std::uint32_t rc = next(&it, name.put());
        if (rc == kIteratorEnd) return true;
        if (rc) {
            if (it) it->release();
            return false;
        }
        out.emplace_back(name.c_str());
    }
}

// The issuer certificate by name from the configured repositories (the
// cache is asked first by the search, but was already found empty).
Ref<ICertCertificate> fetch_issuer(ICertName* issuer) {
    EntityName name{"dn", {}};
    if (sComCreateAny(name.value.put()) || name.value->set_type(ICertName::iid) ||
        name.value->write_object(issuer, ICertName::iid))
        return {};
    IBase* handle = nullptr;
    Ref<ICertCertificate> cert;
    const std::uint32_t rc = VeskCertFromName(name, 0, &handle, cert.put());
    if (handle) handle->release();
    if (rc) cert.reset();
    return cert;
}

} // namespace

std::uint32_t CQoCredentialProvider::create(ISecCredentials* owner, ISecCredentialProvider** out) {
    if (!owner || !out) return VeskReportError(E_INVALID_PARAMETER, "No credentials for the group and role provider");
    *out = nullptr;
    Ref<CQoCredentialProvider> p = Ref<CQoCredentialProvider>::adopt(new (std::nothrow) CQoCredentialProvider);
    if (!p) return VeskReportError(E_NO_MEMORY, "Out of memory");
    if (std::uint32_t rc = p->fill(owner)) return rc;
    *out = p.detach();
    return 0;
}

std::uint32_t CQoCredentialProvider::fill(ISecCredentials* owner) {
    LibString id;
    if (std::uint32_t rc = owner->get_id(id.put())) return rc;
    VESK_TRACE(TRC_FLOW, "CREDPVDR: Looking for PAC object: %s", id.c_str());
    Ref<IDsObject> entry;
    if (std::uint32_t rc = VeskDsOpenObject(id.c_str(), nullptr, entry.put())) {
        // An owner without an entry: 102, as the directory's own "no such
        // object" says it.
        if (rc == kSComNotFound || rc == E_NO_SUCH_OBJECT) return VeskReportError(kSComNotFound, "%s", "");
        VESK_TRACE(TRC_ERROR, "CREDPVDR: Database error looking for user.");
        return rc;
    }
    const struct {
        const char* attribute;
        const char* missing;
    } sources[] = {{"userGroupPac", "CREDPVDR: User has no Group PAC."},
                   {"userRolePac", "CREDPVDR: User has no Role PAC."}};
    for (const auto& s : sources) {
        DsValueList values;
        if (entry->get_attribute_value(s.attribute, values.get()) != 0) {
            VESK_TRACE(TRC_MINOR_ERROR, "%s", s.missing);
            continue;
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::span<const std::uint8_t> der = values.at(i);
            add_pac(der.data(), der.size());
        }
    }
    return 0;
}

void CQoCredentialProvider::add_pac(const std::uint8_t* der, std::size_t size) {
    Ref<ICertCertificateStore> cache;
    if (VeskOpenCertificateStore("CertificateCache", cache.put()) != 0) return;
    Buffer bytes;
    if (bytes.assign(der, size) != 0) return;
    Ref<IQorvPrivilegeAttributeCertificate> pac;
    if (VeskLoadPrivilegeAttributeCertificate(bytes, pac.put()) != 0 || !pac) return;
    Ref<ICertName> issuer;
    LibString issuer_text;
    if (pac->get_issuer(issuer.put()) != 0 || !issuer || issuer->to_string(issuer_text.put()) != 0) return;
    VESK_TRACE(TRC_VERBOSE, "CREDPVDR: Process %s.", issuer_text.c_str());

    Ref<ICertCertificate> cert;
    ObjectRefList cached;
    if (cache->lookup_from_name(issuer_text.c_str(), cached) == 0)
        for (const Ref<IBase>& o : cached)
            if ((cert = o.query<ICertCertificate>())) break;
    bool fetched = false;
    if (!cert) {
        VESK_TRACE(TRC_INFO, "CREDPVDR: Issuer certificate not found in cache");
        cert = fetch_issuer(issuer.get());
        if (!cert) {
            VESK_TRACE(TRC_ERROR, "CREDPVDR: Issuer certificate not found");
            return;
        }
        fetched = true;
    }
    Ref<ICertVerificationStatus> status;
    if (VeskVerifyCertificate(cert.get(), InfoAttrList{}, status.put()) != 0) {
        LibString text;
        if (status) (void)status->get_text(text.put());
        VESK_TRACE(TRC_MINOR_ERROR, "CREDPVDR: Verify of issuer certificate failed: %s", text.c_str());
        return;
    }
    if (fetched && cache->add(cert.get(), InfoAttrList{}) != 0) return;
    if (pac->verify_with_certificate(cert.get()) != 0) {
        VESK_TRACE(TRC_MINOR_ERROR, "CREDPVDR: Verify of PAC with issuer certificate failed");
        return;
    }

    Ref<IQorvRole> items = pac.query<IQorvRole>();
    if (!items) return;
    std::vector<std::string> groups, privileges;
    if (!walk_names([&](IBase** it, char** n) { return items->list_groups(it, n); }, groups) ||
        !walk_names([&](IBase** it, char** n) { return items->list_privileges(it, n); }, privileges))
        return;
    std::vector<Ref<CQoGroup>> new_groups;
    std::vector<Ref<CQoRole>> new_roles;
    for (std::string& g : groups) {
        new_groups.push_back(Ref<CQoGroup>::adopt(new (std::nothrow) CQoGroup(std::move(g))));
        if (!new_groups.back()) return;
    }
    for (std::string& r : privileges) {
        new_roles.push_back(Ref<CQoRole>::adopt(new (std::nothrow) CQoRole(std::move(r))));
        if (!new_roles.back()) return;
    }
    for (auto& g : new_groups) groups_.push_back(std::move(g));
    for (auto& r : new_roles) roles_.push_back(std::move(r));
}

std::uint32_t CQoCredentialProvider::lookup(const char* name, std::uint32_t type, IBase** out) {
    if (!name || !out) return VeskReportError(E_INVALID_PARAMETER, "lookup: missing parameter");
    *out = nullptr;
    if (type == kCredGroup)
        for (const auto& g : groups_)
            if (g->name() == name) return g->query_interface(IBase::iid, reinterpret_cast<void**>(out));
    if (type == kCredRole)
        for (const auto& r : roles_)
            if (r->name() == name) return r->query_interface(IBase::iid, reinterpret_cast<void**>(out));
    return VeskReportError(kSComNotFound, "%s", kNotFound);
}

std::uint32_t CQoCredentialProvider::unregister_object(const char*, std::uint32_t) {
    return VeskReportError(kSComNotFound, "%s", kNotFound);
}

std::uint32_t CQoCredentialProvider::list_objects(IBase** iterator, char** name, std::uint32_t& type) {
    if (!iterator || !name) return VeskReportError(E_INVALID_PARAMETER, "list_objects: missing parameter");
    using Wrap = IteratorWrap<std::size_t>;
    Wrap* w = Wrap::from(*iterator);
    if (!w) {
        w = new (std::nothrow) Wrap(0);
        if (!w) return VeskReportError(E_NO_MEMORY, "Out of memory");
        *iterator = w;
    } else {
        ++w->position;
    }
    const std::size_t at = w->position;
    const std::string* found = nullptr;
    if (at < groups_.size()) {
        found = &groups_[at]->name();
        type = kCredGroup;
    } else if (at - groups_.size() < roles_.size()) {
        found = &roles_[at - groups_.size()]->name();
        type = kCredRole;
    }
    if (!found) {
        w->release();
        *iterator = nullptr;
        return kIteratorEnd;
    }
    *name = VeskStringDup(found->c_str());
    return *name ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

namespace {
std::uint32_t make_qo_provider(ISecCredentials* owner, ISecCredentialProvider** out) {
    return CQoCredentialProvider::create(owner, out);
}
} // namespace

void register_qo_credential_provider() noexcept { set_qo_credential_provider_factory(&make_qo_provider); }

} // namespace vesk
