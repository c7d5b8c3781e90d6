// The identity providers and their objects.
#include "core/card/providers/identity_providers.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "core/card/providers/registration_name.h"
#include "core/card/providers/san_upn.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/scom.h"

namespace vesk {
namespace {

// A new core-library string of the text; 511 when memory runs out.
std::uint32_t dup_out(std::string_view text, char** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = VeskStringAlloc(text.size());
    if (!*out) return VeskReportError(E_NO_MEMORY, "Out of memory");
    if (!text.empty()) std::memcpy(*out, text.data(), text.size());
    return 0;
}

// A password from the PAC as a new string; the PAC's copy is wiped.
std::uint32_t password_out(Buffer& bytes, char** out) {
    const std::uint32_t rc =
        dup_out(std::string_view(reinterpret_cast<const char*>(bytes.data), static_cast<std::size_t>(bytes.size)), out);
    secure_wipe(bytes.data, static_cast<std::size_t>(bytes.size));
    return rc;
}

// The caller may change a local account: root, by the kernel's word on the
// sCom peer whose call this thread serves, or by the process's own
// effective uid when no call is being served.
bool caller_is_root() {
    std::uint32_t uid = 0xFFFFFFFFu;
    const std::uint32_t rc = sComQuery(2, &uid, sizeof uid);
    if (rc == 0) return uid == 0;
    if (rc == kSComNoCall || rc == kSComNotInitialized) return ::geteuid() == 0;
    return false;
}

constexpr const char* kPasswordAlphabet = kRulePasswordAlphabet;
constexpr std::size_t kRandomBytes = 15;
constexpr std::size_t kPasswordLength = 14;

// Base64 grouping of the bytes over the password alphabet ("=" for a short
// final group).
SecureBuffer encode_password(const std::uint8_t* p, std::size_t n) {
    SecureBuffer out;
    out.reserve((n + 2) / 3 * 4);
    for (std::size_t i = 0; i < n; i += 3) {
        const std::size_t left = n - i;
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (left > 1 ? std::uint32_t(p[i + 1]) << 8 : 0) |
                                (left > 2 ? std::uint32_t(p[i + 2]) : 0);
        const char group[4] = {kPasswordAlphabet[(v >> 18) & 63], kPasswordAlphabet[(v >> 12) & 63],
                               left > 1 ? kPasswordAlphabet[(v >> 6) & 63] : '=',
                               left > 2 ? kPasswordAlphabet[v & 63] : '='};
        out.append(group, 4);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Identities

// What every identity shares: its interfaces, its type and the answers of
// the operations no identity offers.
class IdentityObject : public CredentialObject, public ISecIdentity, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecIdentity>(this, id, out);
    }
    std::uint32_t get_type() override { return kCredIdentity; }
    std::uint32_t set_pac(IQorvPrivilegeAttributeCertificate*) override { return 0; }
    std::uint32_t change_password(char**) override {
        return VeskReportError(E_NOT_SUPPORTED, "Can't change password");
    }
    std::uint32_t get_certificate(ICertCertificate** out) override {
        if (out) *out = nullptr;
        return VeskReportError(E_NOT_SUPPORTED, "%s", "");
    }
    std::uint32_t get_old_password(char** out) override { return dup_out("", out); }

protected:
    ~IdentityObject() override = default;
};

class CIdentity final : public IdentityObject {
public:
    CIdentity(IQorvPrivilegeAttributeCertificate* pac, std::string type, std::string name)
        : pac_(pac), type_(std::move(type)), name_(std::move(name)), names_(identity_names(type_, name_)) {}

    const char* get_name() override { return name_.c_str(); }
    const char* get_kind() override { return type_.c_str(); }
    std::uint32_t set_pac(IQorvPrivilegeAttributeCertificate* pac) override {
        pac_ = pac;
        return 0;
    }
    std::uint32_t get_display_name(char** out) override { return dup_out(names_.display, out); }
    std::uint32_t get_userid(char** out) override { return dup_out(names_.userid, out); }
    std::uint32_t get_parameters(char** out) override { return dup_out(names_.parameters, out); }
    std::uint32_t get_password(char** out) override { return password(false, out); }
    std::uint32_t get_old_password(char** out) override { return password(true, out); }

private:
    ~CIdentity() override = default;
    std::uint32_t password(bool old, char** out) {
        if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
        *out = nullptr;
        Ref<IQorvRole> items = pac_.query<IQorvRole>();
        if (!items) return VeskReportError(E_INTERNAL, "The PAC has no access entries");
        Ref<IQorvAccess> access;
        if (std::uint32_t rc = items->find_access(type_.c_str(), name_.c_str(), access.put())) return rc;
        Buffer bytes;
        const std::uint32_t rc = old ? access->get_old_password(bytes) : access->get_password(bytes);
        if (rc) {
            secure_wipe(bytes.data, static_cast<std::size_t>(bytes.size));
            return rc;
        }
        return password_out(bytes, out);
    }

    Ref<IQorvPrivilegeAttributeCertificate> pac_;
    const std::string type_, name_;
    const IdentityNames names_;
};

class CIdentityUpn final : public IdentityObject {
public:
    CIdentityUpn(std::string upn, ICertCertificate* cert) : upn_(std::move(upn)), cert_(cert) {}

    const char* get_name() override { return upn_.c_str(); }
    const char* get_kind() override { return "AD-SC"; }
    std::uint32_t get_display_name(char** out) override { return dup_out(upn_, out); }
    std::uint32_t get_userid(char** out) override { return dup_out(upn_, out); }
    std::uint32_t get_password(char** out) override { return dup_out(kSmartCardMarker, out); }
    std::uint32_t get_parameters(char** out) override { return dup_out("", out); }
    std::uint32_t get_certificate(ICertCertificate** out) override {
        if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
        *out = nullptr;
        if (!cert_) return VeskReportError(E_NOT_SUPPORTED, "%s", "");
        return cert_->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(out));
    }

private:
    ~CIdentityUpn() override = default;
    const std::string upn_;
    const Ref<ICertCertificate> cert_;
};

class CIdentityRule final : public IdentityObject {
public:
    CIdentityRule(std::shared_ptr<const LogonRule> rule, std::shared_ptr<AccountBackend> accounts, IAlgRandom* random)
        : rule_(std::move(rule)), accounts_(std::move(accounts)), random_(random), computer_(computer_name()),
          name_(computer_ + "\\" + rule_->account) {}

    const char* get_name() override { return name_.c_str(); }
    const char* get_kind() override { return "RULE"; }
    std::uint32_t get_display_name(char** out) override { return dup_out(rule_->description, out); }
    std::uint32_t get_userid(char** out) override { return dup_out(rule_->account, out); }
    std::uint32_t get_parameters(char** out) override { return dup_out(computer_, out); }
    // A fresh password, set on the local account first. Reading it changes
    // a real account, so only root may.
    std::uint32_t get_password(char** out) override {
        if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
        *out = nullptr;
        if (!caller_is_root())
            return VeskReportError(E_ACCESS_DENIED, "Only root reads the password of a rule identity");
        Ref<IAlgRandom> random = random_;
        if (!random)
            if (std::uint32_t rc = alg_from_name("random", AlgType::random, random)) return rc;
        Buffer bytes;
        std::uint32_t rc = random->get_bytes(kRandomBytes, bytes);
        if (rc == 0 && bytes.size != kRandomBytes)
            rc = VeskReportError(E_INTERNAL, "The random generator gave %u bytes", unsigned(bytes.size));
        if (rc) {
            secure_wipe(bytes.data, static_cast<std::size_t>(bytes.size));
            return rc;
        }
        SecureBuffer password = encode_password(bytes.data, kRandomBytes);
        secure_wipe(bytes.data, static_cast<std::size_t>(bytes.size));
        password.resize(kPasswordLength);
        if (!accounts_) return VeskReportError(E_INTERNAL, "No account backend");
        if ((rc = UserChangePassword(*accounts_, rule_->account, password))) return rc;
        return dup_out(std::string_view(reinterpret_cast<const char*>(password.data()), password.size()), out);
    }

private:
    ~CIdentityRule() override = default;
    const std::shared_ptr<const LogonRule> rule_;
    const std::shared_ptr<AccountBackend> accounts_;
    const Ref<IAlgRandom> random_;
    const std::string computer_, name_;
};

// ---------------------------------------------------------------------------
// Encrypted disks

class CEncryptedDisk final : public CredentialObject, public ISecEncryptedDisk, public sComBase {
public:
    CEncryptedDisk(IQorvPrivilegeAttributeCertificate* pac, std::string type, std::string name)
        : type_(std::move(type)), access_name_(std::move(name)), parts_(split_disk_name(access_name_)) {
        (void)set_pac(pac);
    }

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecEncryptedDisk>(this, id, out);
    }
    const char* get_name() override { return parts_.disk.c_str(); }
    const char* get_kind() override { return "ED"; }
    std::uint32_t get_type() override { return kCredEncryptedDisk; }
    // The key is the password of the PAC's disk entry with the full access
    // name; empty when it cannot be read.
    std::uint32_t set_pac(IQorvPrivilegeAttributeCertificate* pac) override {
        pac_ = pac;
        key_.clear();
        Ref<IQorvRole> items = pac_.query<IQorvRole>();
        if (!items) return VeskReportError(E_INTERNAL, "The PAC has no access entries");
        Ref<IQorvAccess> access;
        if (std::uint32_t rc = items->find_access(type_.c_str(), access_name_.c_str(), access.put())) return rc;
        Buffer bytes;
        const std::uint32_t rc = access->get_password(bytes);
        if (rc == 0) key_.assign(bytes.data, static_cast<std::size_t>(bytes.size));
        secure_wipe(bytes.data, static_cast<std::size_t>(bytes.size));
        return rc;
    }
    std::uint32_t get_disk_name(char** out) override { return dup_out(parts_.disk, out); }
    std::uint32_t get_disk_text(char** out) override { return dup_out(parts_.text, out); }
    std::uint32_t get_disk_key(Buffer& out) override {
        if (out.assign(key_.data(), key_.size())) return VeskReportError(E_NO_MEMORY, "Out of memory");
        return 0;
    }
    std::uint32_t get_disk_number(std::uint32_t& out) override {
        out = parts_.number;
        return 0;
    }

private:
    ~CEncryptedDisk() override = default;
    Ref<IQorvPrivilegeAttributeCertificate> pac_;
    // The entry's own type: the disk entries are those whose type is "ED"
    // in any case.
    const std::string type_;
    const std::string access_name_;
    const DiskName parts_;
    SecureBuffer key_;
};

// The walk over a PAC's access entries: (type, name) pairs in order.
std::uint32_t access_entries(IQorvPrivilegeAttributeCertificate* pac,
                             std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    Ref<IQorvRole> items = Ref<IQorvPrivilegeAttributeCertificate>(pac).query<IQorvRole>();
    if (!items) return VeskReportError(E_INTERNAL, "The PAC has no access entries");
    IBase* it = nullptr;
    for (;;) {
        LibString type, name;
        const std::uint32_t rc = items->list_accesses(&it, type.put(), name.put());
        if (rc == kIteratorEnd) return 0;
        if (rc) {
            if (it) it->release();
            return rc;
        }
        out.emplace_back(type.c_str(), name.c_str());
    }
}

} // namespace

std::string computer_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string out(host);
    if (out.size() > 15) out.resize(15);
    return out;
}

std::uint32_t UserChangePassword(AccountBackend& accounts, const std::string& account, const SecureBuffer& password) {
    AccountRecord record;
    if (std::uint32_t status = accounts.get_info(account, record)) {
        VESK_TRACE(TRC_ERROR, "clogon:UserChangePassword: User %s error %d", account.c_str(), int(status));
        return VeskReportError(E_INTERNAL, "NetUserGetInfo failed with status %x", status);
    }
    record.password = password;
    record.flags |= kAccountPasswordCantChange;
    record.flags &= ~(kAccountDisabled | kAccountLockedOut | kAccountPasswordNotRequired | kAccountPasswordDoesNotExpire);
    if (std::uint32_t status = accounts.set_info(account, record)) {
        VESK_TRACE(TRC_ERROR, "clogon:UserChangePassword: %s error %d", account.c_str(), int(status));
        return VeskReportError(E_INTERNAL, "NetUserSetInfo failed with status %x", status);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The providers

CredentialProviderBase::CredentialProviderBase(const char* prefix) : registration_(provider_registration_name(prefix)) {}

std::uint32_t CredentialProviderBase::not_found() { return VeskReportError(kSComNotFound, "Object not found"); }

std::uint32_t CredentialProviderBase::lookup(const char* name, std::uint32_t type, IBase** out) {
    if (!name || !out) return VeskReportError(E_INVALID_PARAMETER, "lookup: missing parameter");
    *out = nullptr;
    for (const auto& o : objects_)
        if (o->get_type() == type && std::strcmp(o->get_name(), name) == 0)
            return o->query_interface(IBase::iid, reinterpret_cast<void**>(out));
    return not_found();
}

std::uint32_t CredentialProviderBase::unregister_object(const char*, std::uint32_t) {
    return VeskReportError(kSComNotFound, "Not found");
}

std::uint32_t CredentialProviderBase::list_objects(IBase** iterator, char** name, std::uint32_t& type) {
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
    if (w->position >= objects_.size()) {
        w->release();
        *iterator = nullptr;
        return kIteratorEnd;
    }
    CredentialObject* o = objects_[w->position].get();
    type = o->get_type();
    return dup_out(o->get_name(), name);
}

std::uint32_t CredentialProviderBase::attach(ISecCredentials* credentials) {
    if (!credentials) return VeskReportError(E_INVALID_PARAMETER, "No credentials");
    return credentials->register_provider(registration_.c_str(), this);
}

std::uint32_t CredentialProviderBase::detach(ISecCredentials* credentials) {
    if (!credentials) return VeskReportError(E_INVALID_PARAMETER, "No credentials");
    return credentials->unregister_provider(registration_.c_str());
}

// CCredentialProvider

CCredentialProvider::CCredentialProvider(IQorvPrivilegeAttributeCertificate* pac, const char* name)
    : CredentialProviderBase("clogon_"), pac_(pac), name_(name ? name : "") {}

std::uint32_t CCredentialProvider::create(IQorvPrivilegeAttributeCertificate* pac, const char* name,
                                          CCredentialProvider** out) {
    if (!pac || !out) return VeskReportError(E_INVALID_PARAMETER, "No PAC for the identity provider");
    *out = nullptr;
    Ref<CCredentialProvider> p = Ref<CCredentialProvider>::adopt(new (std::nothrow) CCredentialProvider(pac, name));
    if (!p) return VeskReportError(E_NO_MEMORY, "Out of memory");
    // Without a subject the provider stays empty.
    Ref<ICertName> subject;
    LibString text;
    if (pac->get_subject(subject.put()) == 0 && subject && subject->to_string(text.put()) == 0) {
        p->subject_ = text.c_str();
        std::vector<std::pair<std::string, std::string>> entries;
        if (access_entries(pac, entries) == 0)
            for (const auto& [type, entry] : entries)
                if (std::uint32_t rc = p->add_object(type, entry)) return rc;
    }
    *out = p.detach();
    return 0;
}

std::uint32_t CCredentialProvider::add_object(const std::string& type, const std::string& name) {
    if (::strcasecmp(type.c_str(), "CRTINFO") == 0) return 0;
    Ref<CredentialObject> o;
    if (::strcasecmp(type.c_str(), "ED") == 0)
        o = Ref<CredentialObject>::adopt(new (std::nothrow) CEncryptedDisk(pac_.get(), type, name));
    else
        o = Ref<CredentialObject>::adopt(new (std::nothrow) CIdentity(pac_.get(), type, name));
    if (!o) return VeskReportError(E_NO_MEMORY, "Out of memory");
    objects_.push_back(std::move(o));
    return 0;
}

std::uint32_t CCredentialProvider::not_found() { return VeskReportError(kSComNotFound, "Object not found"); }

std::uint32_t CCredentialProvider::get_name(char** out) { return dup_out(name_, out); }
std::uint32_t CCredentialProvider::get_subject(char** out) { return dup_out(subject_, out); }

std::uint32_t CCredentialProvider::update(IQorvPrivilegeAttributeCertificate* pac) {
    if (!pac) return VeskReportError(E_INVALID_PARAMETER, "No PAC");
    pac_ = pac;
    for (auto& o : objects_) o->stale = 1;
    std::vector<std::pair<std::string, std::string>> entries;
    if (std::uint32_t rc = access_entries(pac, entries)) return rc;
    for (const auto& [type, name] : entries) {
        CredentialObject* kept = nullptr;
        for (auto& o : objects_)
            if (std::strcmp(o->get_name(), name.c_str()) == 0 && std::strcmp(o->get_kind(), type.c_str()) == 0) {
                kept = o.get();
                break;
            }
        if (kept) {
            (void)kept->set_pac(pac);
            kept->stale = 0;
        } else if (std::uint32_t rc = add_object(type, name)) {
            return rc;
        }
    }
    std::erase_if(objects_, [](const Ref<CredentialObject>& o) { return o->stale != 0; });
    return 0;
}

std::uint32_t CCredentialProvider::attach(ISecCredentials* credentials) {
    if (!credentials) return VeskReportError(E_INVALID_PARAMETER, "No credentials");
    attached_ = credentials;
    return CredentialProviderBase::attach(credentials);
}

std::uint32_t CCredentialProvider::detach(ISecCredentials* credentials) {
    // The credentials and the provider hold each other until here.
    Ref<ISecCredentials> kept = std::move(attached_);
    return CredentialProviderBase::detach(credentials);
}

std::uint32_t CCredentialProvider::process_pacs() {
    if (!attached_) return VeskReportError(E_INTERNAL, "The identity provider is not attached to credentials");
    Ref<IBase> object;
    if (std::uint32_t rc = attached_->lookup("auth", kCredPrivateKey, object.put())) return rc;
    Ref<IAlgPrivateKey> key = object.query<IAlgPrivateKey>();
    std::uint32_t rc = pac_->decrypt_with_user_key(key.get());
    if (rc) {
        VESK_TRACE(TRC_ERROR, "clogon:CContext:ProcessPacs: Can't open PAC. Error: %x", rc);
        return rc;
    }
    // The disk keys were read while the PAC was still closed.
    for (auto& o : objects_)
        if (o->get_type() == kCredEncryptedDisk) (void)o->set_pac(pac_.get());
    return 0;
}

// CCredentialProviderUpn

std::uint32_t CCredentialProviderUpn::create(CCredentialProviderUpn** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = new (std::nothrow) CCredentialProviderUpn;
    return *out ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

std::uint32_t CCredentialProviderUpn::not_found() { return E_NOT_FOUND; }
std::uint32_t CCredentialProviderUpn::get_name(char** out) { return dup_out("UPN", out); }
std::uint32_t CCredentialProviderUpn::get_subject(char** out) { return dup_out("UPN", out); }

std::uint32_t CCredentialProviderUpn::add_identity(std::span<const std::uint8_t> value, ICertCertificate* cert) {
    std::string upn;
    if (value.size() < 2 || !upn_from_other_name_value(value, upn))
        return VeskReportError(E_DATA_ERROR, "The UPN value is not one UTF8String");
    Ref<CredentialObject> o = Ref<CredentialObject>::adopt(new (std::nothrow) CIdentityUpn(std::move(upn), cert));
    if (!o) return VeskReportError(E_NO_MEMORY, "Out of memory");
    objects_.push_back(std::move(o));
    return 0;
}

// CCredentialProviderRule

std::uint32_t CCredentialProviderRule::create(std::shared_ptr<const LogonRule> rule,
                                              std::shared_ptr<AccountBackend> accounts, IAlgRandom* random,
                                              CCredentialProviderRule** out) {
    if (!out || !rule || !accounts) return VeskReportError(E_INVALID_PARAMETER, "No rule for the rule provider");
    *out = nullptr;
    Ref<CCredentialProviderRule> p = Ref<CCredentialProviderRule>::adopt(new (std::nothrow) CCredentialProviderRule);
    if (!p) return VeskReportError(E_NO_MEMORY, "Out of memory");
    Ref<CredentialObject> o =
        Ref<CredentialObject>::adopt(new (std::nothrow) CIdentityRule(std::move(rule), std::move(accounts), random));
    if (!o) return VeskReportError(E_NO_MEMORY, "Out of memory");
    p->objects_.push_back(std::move(o));
    *out = p.detach();
    return 0;
}

std::uint32_t CCredentialProviderRule::get_name(char** out) { return dup_out("RULE", out); }
std::uint32_t CCredentialProviderRule::get_subject(char** out) { return dup_out("RULE", out); }

} // namespace vesk
