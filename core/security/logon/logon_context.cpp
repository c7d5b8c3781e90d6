#include "core/security/logon/logon_context.h"

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "core/asn1/oid.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/extension.h"
#include "core/cert/x509cert/name.h"
#include "core/engine/verify_certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "core/security/logon/pac_cache.h"

namespace vesk {

namespace {

std::mutex g_table_lock;
// The contexts of "logon2", and those of the legacy provider.
std::map<std::string, CContext2*>& table(bool legacy = false) {
    static auto* t = new std::map<std::string, CContext2*>;
    static auto* l = new std::map<std::string, CContext2*>;
    return legacy ? *l : *t;
}

// A rule value as UTF-8 text; empty (traced) when it cannot be read.
std::string rule_string(vyx::CfgKey key, const char* name) {
    char text[256] = {};
    std::uint32_t size = sizeof text - 1;
    if (vyx::CfgGetValue(key, name, vyx::CfgTypeString, 0, text, &size) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: Rule can't get \"%s\" from registry\n", name);
        return {};
    }
    return std::string(text, ::strnlen(text, sizeof text));
}

} // namespace

CContext2::~CContext2() {
    std::lock_guard g(g_table_lock);
    auto it = table(legacy).find(identifier);
    if (it != table(legacy).end() && it->second == this) table(legacy).erase(it);
}

void CContext2::AddRef() {
    std::lock_guard g(g_table_lock);
    ++refs_;
}

void CContext2::Release() {
    {
        std::lock_guard g(g_table_lock);
        if (--refs_ != 0) return;
        // Out of the table before the lock goes, so that no lookup finds it.
        auto it = table(legacy).find(identifier);
        if (it != table(legacy).end() && it->second == this) table(legacy).erase(it);
    }
    delete this;
}

int CContext2::references() {
    std::lock_guard g(g_table_lock);
    return refs_;
}

CContext2* FindContext(const char* identifier) {
    std::lock_guard g(g_table_lock);
    auto it = table().find(identifier ? identifier : "");
    if (it == table().end()) {
        VESK_TRACE(TRC_ERROR, "VESK: Context %s not found\n", identifier ? identifier : "");
        return nullptr;
    }
    ++it->second->refs_;
    return it->second;
}

CContext2* FindLegacyContext(const char* identifier) {
    std::lock_guard g(g_table_lock);
    auto it = table(true).find(identifier ? identifier : "");
    if (it == table(true).end()) {
        VESK_TRACE(TRC_ERROR, "VESK: No context for '%s' found\n", identifier ? identifier : "");
        return nullptr;
    }
    ++it->second->refs_;
    return it->second;
}

std::size_t ContextCount() {
    std::lock_guard g(g_table_lock);
    return table().size();
}

std::uint32_t CContext2::LoadRules() {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Qorvel", "Holtrane", "Rules", 0) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: Cannot open \"Rules\" in registry\n");
        return 0;
    }
    vyx::CfgKeyPtr key(k);
    std::vector<std::string> names;
    if (vyx::CfgListSubKeys(k, &names) != vyx::CfgOk) return 0;
    for (const std::string& name : names) {
        vyx::CfgKey r = nullptr;
        if (vyx::CfgOpenSubKey(k, name.c_str(), 0, &r) != vyx::CfgOk) continue;
        vyx::CfgKeyPtr rule_key(r);
        auto rule = std::make_shared<LogonRule>();
        std::uint8_t oid[256];
        std::uint32_t size = sizeof oid;
        if (vyx::CfgGetValue(r, "Oid", vyx::CfgTypeBinary, 0, oid, &size) != vyx::CfgOk ||
            rule->oid.assign(oid, size))
            VESK_TRACE(TRC_ERROR, "VESK: Rule can't get \"Oid\" from registry\n");
        rule->description = rule_string(r, "Description");
        rule->match = rule_string(r, "Match");
        rule->account = rule_string(r, "Account");
        rules.push_back(std::move(rule));
    }
    return 0;
}

std::uint32_t CContext2::ReadCertIdentities(ISecCredentials* credentials, CertList& certs, bool* upn, bool* matched) {
    if (upn) *upn = false;
    if (matched) *matched = false;
    (void)LoadRules();
    if (std::uint32_t rc = GetCertList(credentials, certs)) return rc;
    // The legacy context reads no policy and asks no machine role.
    if (!legacy) (void)vyx::CfgGetPolicyDword("Qorvel\\Logon", "RuleBasedCardLogon", 1);
    const std::uint32_t domain = legacy ? 1 : vyx::CfgGetPolicyDword("Qorvel\\Logon", "DomainCardLogon", 1);
    if ((legacy || vyx::NtGetLocalMachineType() > vyx::kMachineStandalone) && domain != 0) {
        const bool found = GetCertUpn(*this, certs);
        if (upn) *upn = found;
        if (std::uint32_t rc = ApplyRules(certs, matched)) return rc;
    }
    return 0;
}

std::uint32_t CContext2::Init(ISecCredentials* credentials, const char* number, const char* pin_text) {
    if (!credentials) return VeskReportError(E_INVALID_PARAMETER, "%s", "No credential");
    LibString id;
    if (std::uint32_t rc = credentials->get_id(id.put())) return rc;
    identifier = id.c_str();
    card_number = number ? number : "";
    SetPin(pin_text);
    CertList certs;
    bool upn = false, matched = false;
    if (std::uint32_t rc = ReadCertIdentities(credentials, certs, &upn, &matched)) return rc;
    const std::uint32_t local = legacy ? 1 : vyx::CfgGetPolicyDword("Qorvel\\Logon", "LocalCardLogon", 1);
    bool user = false;
    if (local != 0) {
        PacList pacs;
        user = GetPacList(*this, certs, pacs);
        if (user) {
            const std::size_t made =
                legacy ? ProcessPacsWithKey(*this, pacs, credentials) : ProcessPacs(*this, pacs);
            if (made == 0) {
                if (!upn) {
                    VESK_TRACE(TRC_ERROR, "clogon:CLogon:logon: Invalid PAC\n");
                    return VeskReportError(E_INVALID_PAC, "Invalid PAC");
                }
            } else {
                PacStoreInCache(*this, pacs, static_cast<std::int64_t>(std::time(nullptr)));
            }
        }
    }
    if (!upn && !user && !matched) return VeskReportError(E_USER_NOT_FOUND, "User not found");
    if (std::uint32_t rc = AddToCred(credentials)) return rc;
    std::lock_guard g(g_table_lock);
    table(legacy)[identifier] = this;
    return 0;
}

std::uint32_t CContext2::Open(ISecCredentials* credentials, const char* number, bool with_key) {
    if (number && card_number != number) {
        VESK_TRACE(TRC_ERROR, "CContext2: Cannot open this context (%s) with this card (%s)\n", card_number.c_str(),
                   number);
        return VeskReportError(E_ACCESS_DENIED, "Context cannot be opened using this card");
    }
    // The legacy context refreshes with the card key against the cache.
    (void)(legacy ? RefreshPacs(credentials, true, false) : RefreshPacs(credentials, with_key, true));
    for (const Ref<ICredentialProvider>& p : providers) {
        const std::uint32_t rc = p->attach(credentials);
        if (rc && (legacy || rc != E_ALREADY_EXISTS))
            VESK_TRACE(TRC_ERROR, "CContext2::Open: AddToCred returned error %d\n", rc);
    }
    return 0;
}

std::uint32_t CContext2::Close(ISecCredentials* credentials) {
    RemoveFromCred(credentials);
    Release();
    return 0;
}

void CContext2::SetPin(const char* text) {
    pin.clear();
    if (text) pin.assign(text, std::strlen(text));
}

std::uint32_t CContext2::AddToCred(ISecCredentials* credentials) {
    for (const Ref<ICredentialProvider>& p : providers) {
        if (std::uint32_t rc = p->attach(credentials)) {
            VESK_TRACE(TRC_ERROR, "clogon:CContext2::Init: Failed to add cred provider to this cred.\n");
            return rc;
        }
    }
    return 0;
}

void CContext2::RemoveFromCred(ISecCredentials* credentials) {
    for (const Ref<ICredentialProvider>& p : providers) {
        if (std::uint32_t rc = p->detach(credentials))
            VESK_TRACE(TRC_ERROR, "CContext2::Close: RemoveFromCred returned error %d", rc);
    }
}

std::uint32_t CContext2::ApplyRules(const CertList& certs, bool* matched) {
    if (matched) *matched = false;
    for (const std::shared_ptr<const LogonRule>& rule : rules) {
        if (!LogonRuleMatch(*rule, certs)) continue;
        if (matched) *matched = true;
        CCredentialProviderRule* made = nullptr;
        if (std::uint32_t rc = CCredentialProviderRule::create(rule, linux_account_backend(), nullptr, &made))
            return rc;
        providers.push_back(Ref<ICredentialProvider>::adopt(made));
    }
    return 0;
}

std::uint32_t GetCertList(ISecCredentials* credentials, CertList& out) {
    if (!credentials) return VeskReportError(E_INVALID_PARAMETER, "%s", "No credential");
    for (unsigned i = 1;; ++i) {
        const std::string name = i == 1 ? std::string("auth") : "auth" + std::to_string(i);
        VESK_TRACE(TRC_FLOW, "VESK: Looking for certifcate %s\n", name.c_str());
        Ref<IBase> object;
        if (credentials->lookup(name.c_str(), kCredCertificate, object.put())) {
            if (i == 1) return VeskReportError(E_ACCESS_DENIED, "No primary certificate found");
            return 0;
        }
        Ref<ICertCertificate> cert = object.query<ICertCertificate>();
        if (!cert) return 0;
        Ref<ICertVerificationStatus> status;
        const std::uint32_t rc = VeskVerifyCertificate(cert.get(), InfoAttrList{}, status.put());
        if (rc == 0) {
            out.push_back(cert);
            continue;
        }
        if (rc == E_VERIFY_CERTIFICATE_NO_CHAIN)
            VESK_TRACE(TRC_ERROR, "VESK: Clogon skip cert, ERR_VERIFY_CERTIFICATE_NO_CHAIN.\n");
        else if (rc == E_VERIFY_CERTIFICATE_NOT_TRUSTED)
            VESK_TRACE(TRC_ERROR, "VESK: Clogon skip cert, ERR_VERIFY_CERTIFICATE_NOT_TRUSTED.\n");
        else
            VESK_TRACE(TRC_ERROR, "VESK: Clogon skip cert, Error %x (%s). Don't know what to do.\n", rc,
                       VeskGetErrorDesc());
        if (i == 1) return VeskChainError(E_ACCESS_DENIED, "Unable to verify primary certificate");
    }
}

bool GetCertUpn(CContext2& context, const CertList& certs) {
    CCredentialProviderUpn* upn_provider = nullptr;
    for (const Ref<ICredentialProvider>& p : context.providers) {
        if (auto* u = dynamic_cast<CCredentialProviderUpn*>(p.get())) upn_provider = u;
    }
    bool found = false;
    Buffer san_oid;
    if (san_oid.assign(oidCeSubjectAltName.data, oidCeSubjectAltName.size)) return false;
    const ObjectIdentifierConst& upn_type = oidNtPrincipalName;
    for (const Ref<ICertCertificate>& cert : certs) {
        Ref<ICertExtensionList> extensions;
        Ref<ICertExtension> san;
        if (cert->get_extensions(extensions.put()) || !extensions || extensions->find_extension(san_oid, san.put()) ||
            !san) {
            VESK_TRACE(TRC_LOGIC, "VESK: Did not find subjectAltName extension\n");
            continue;
        }
        Ref<ISComAny> names;
        CertGeneralNames list;
        if (san->get_value(names.put()) || any_expect(names.get(), kAnyGeneralNames) ||
            any_read_general_names(names.get(), &list)) {
            VESK_TRACE(TRC_LOGIC, "VESK: Failed to get name list from extension\n");
            continue;
        }
        int index = 0;
        for (const CertGeneralName& name : list) {
            const int n = index++;
            if (name.type != 0) {
                VESK_TRACE(TRC_LOGIC, "VESK: Wrong type of name for name %d\n", n);
                continue;
            }
            Buffer type, value;
            if (any_expect(name.value.get(), kAnyOtherName) || any_read_buffer_copy(name.value.get(), &type) ||
                any_read_buffer_copy(name.value.get(), &value)) {
                VESK_TRACE(TRC_LOGIC, "VESK: Failed to get name %d\n", n);
                continue;
            }
            if (type.size != upn_type.size || (type.size && std::memcmp(type.data, upn_type.data, type.size) != 0)) {
                VESK_TRACE(TRC_LOGIC, "VESK: Name %d is not a UPN\n", n);
                continue;
            }
            if (!upn_provider) {
                CCredentialProviderUpn* made = nullptr;
                if (CCredentialProviderUpn::create(&made)) continue;
                context.providers.push_back(Ref<ICredentialProvider>::adopt(made));
                upn_provider = made;
            }
            if (upn_provider->add_identity({value.data, static_cast<std::size_t>(value.size)}, cert.get())) continue;
            VESK_TRACE(TRC_LOGIC, "VESK: Found cert with UPN\n");
            found = true;
        }
    }
    return found;
}

bool LogonRuleMatch(const LogonRule& rule, const CertList& certs) {
    for (const Ref<ICertCertificate>& cert : certs) {
        Ref<ICertName> subject;
        Ref<ICertAVA> ava;
        LibString text;
        if (cert->get_subject(subject.put()) || !subject || subject->find_ava(rule.oid, ava.put()) || !ava ||
            ava->to_string(text.put()))
            continue;
        const char* eq = std::strchr(text.c_str(), '=');
        if (!eq || !eq[1]) continue;
        if (rule.match == eq + 1) return true;
    }
    return false;
}

} // namespace vesk
