#include "clientapi/logoninit/logon_init.h"

#include <cstring>
#include <span>
#include <vector>

#include "clientapi/broker_client/admin_broker_client.h"
#include "clientapi/directory/directory_objects.h"
#include "clientapi/directory/qoapi_directory.h"
#include "core/asn1/oid.h"
#include "core/card/credentials/credentials.h"
#include "core/card/credentials/stored_value.h"
#include "core/card/session/session.h"
#include "core/cert/x509cert/extension.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "platform/dpapi/dpapi.h"

namespace vesk::kvapi {

namespace {

constexpr const char* kPath = "Vesk";
constexpr const char* kCredentials = "Credentials";

// The key Software\Qorvel\<path>\<key>\<sub1>\<sub2>, each subkey created
// when missing; null after a trace when one cannot be had.
vyx::CfgKeyPtr open_htinst_key(const char* path, const char* key, const char* sub1, const char* sub2) {
    const bool user = path && path[0] == '%';
    const char* product = user ? path + 1 : path;
    vyx::CfgKey raw = nullptr;
    const std::uint32_t flags = vyx::CfgFlagWrite | vyx::CfgFlagCreate | (user ? vyx::CfgFlagUser : 0);
    if (vyx::CfgOpenKey(&raw, "Qorvel", product, key, flags) != vyx::CfgOk) {
        (void)vyx::CfgCloseKey(raw, 0);
        VESK_TRACE(TRC_VERBOSE, "HTINST: Can't open \"%s\" \"%s\" in registry\n", path ? path : "", key ? key : "");
        return {};
    }
    vyx::CfgKeyPtr at(raw);
    for (const char* sub : {sub1, sub2}) {
        if (!sub) continue;
        vyx::CfgKey next = nullptr;
        if (vyx::CfgOpenSubKey(at.get(), sub, vyx::CfgFlagWrite | vyx::CfgFlagCreate, &next) != vyx::CfgOk) {
            (void)vyx::CfgCloseKey(next, 0);
            VESK_TRACE(TRC_VERBOSE, "HTINST: Can't open \"%s\" in registry\n", sub);
            return {};
        }
        at.reset(next);
    }
    return at;
}

std::uint32_t write_htinst(const char* path, const char* key, const char* sub1, const char* sub2, const char* name,
                           std::uint32_t type, const void* data, std::uint32_t size, const char* failure) {
    vyx::CfgKeyPtr k = open_htinst_key(path, key, sub1, sub2);
    if (!k) return kRegistryWriteFailed;
    if (vyx::CfgSetValue(k.get(), name, type, 0, 0, data, size) != vyx::CfgOk) {
        VESK_TRACE(TRC_VERBOSE, failure, name);
        return kRegistryWriteFailed;
    }
    return 0;
}

// The credential's values, in the order the credential loading expects
// them; the private key sealed for the machine scope.
std::uint32_t write_agent_credential(const char* subject, IAlgPrivateKey* key, ICertCertificate* cert) {
    VESK_TRACE(TRC_LOGIC, "HTINST: CreateAgentCert: Write CA Private key to registry\n");
    std::vector<std::uint8_t> sealed;
    {
        WipedBuffer plain;
        if (std::uint32_t rc = key->get_data(plain.b)) return rc;
        const std::uint32_t rc = dpapi::protect(
            dpapi::Scope::machine, std::span<const std::uint8_t>(plain.b.data, std::size_t(plain.b.size)), sealed);
        if (rc) return VeskReportError(E_ACCESS_DENIED, "Failed to seal the local agent's key (%u)", rc);
    }
    Buffer sealed_buffer;
    if (std::uint32_t rc = sealed_buffer.assign(sealed.data(), sealed.size())) return rc;
    if (std::uint32_t rc = WriteHtinstString(kPath, kCredentials, kAgentCredential, nullptr, "Principalid", subject))
        return rc;
    if (std::uint32_t rc = WriteHtinstString(kPath, kCredentials, kAgentCredential, "authKey", "name", "auth"))
        return rc;
    if (std::uint32_t rc = WriteHtinstBinary(kPath, kCredentials, kAgentCredential, "authKey", "value", sealed_buffer))
        return rc;
    if (std::uint32_t rc = WriteHtinstDword(kPath, kCredentials, kAgentCredential, "authKey", "type", kCredPrivateKey))
        return rc;

    Buffer der;
    if (std::uint32_t rc = cert->encode(der)) return rc;
    VESK_TRACE(TRC_LOGIC, "HTINST: CreateAgentCert: Write CA certificate to registry\n");
    if (std::uint32_t rc = WriteHtinstString(kPath, kCredentials, kAgentCredential, "authCert", "name", "auth"))
        return rc;
    if (std::uint32_t rc = WriteHtinstString(kPath, kCredentials, kAgentCredential, "authCert", "profile", "x509cp"))
        return rc;
    if (std::uint32_t rc = WriteHtinstBinary(kPath, kCredentials, kAgentCredential, "authCert", "value", der))
        return rc;
    return WriteHtinstDword(kPath, kCredentials, kAgentCredential, "authCert", "type", kCredCertificate);
}

// Whether the agent's credential is there and loads with its certificate.
bool agent_credential_complete() {
    Ref<ISecCredentials> cred;
    if (VeskLoadCredentials(kAgentCredential, cred.put()) != 0 || !cred) return false;
    Ref<IBase> cert;
    return cred->lookup("auth", kCredCertificate, cert.put()) == 0 && cert;
}

// The subject's object when this call made it: taken away again on a later
// failure, so that a failed initialisation leaves the directory as it was.
class PublishedEntry {
public:
    PublishedEntry(IDsContainer* directory, std::string dn) : directory_(directory), dn_(std::move(dn)) {
        Ref<IDsObject> there;
        existed_ = directory_->open_object(dn_.c_str(), nullptr, there.put()) == 0 && there;
    }
    void undo() {
        if (existed_) return;
        Ref<IDsObject> made;
        if (directory_->open_object(dn_.c_str(), nullptr, made.put()) == 0 && made && made->delete_object() != 0)
            VESK_TRACE(TRC_ERROR, "sclogoninit: Failed to remove the agent's directory entry.\n");
    }

private:
    IDsContainer* directory_;
    std::string dn_;
    bool existed_ = false;
};

} // namespace

std::uint32_t WriteHtinstString(const char* path, const char* key, const char* sub1, const char* sub2,
                                const char* name, const char* value) {
    if (!value) return kRegistryWriteFailed;
    return write_htinst(path, key, sub1, sub2, name, vyx::CfgTypeString, value,
                        std::uint32_t(std::strlen(value) + 1), "HTINST: Can't write \"%s\" in registry\n");
}

std::uint32_t WriteHtinstDword(const char* path, const char* key, const char* sub1, const char* sub2,
                               const char* name, std::uint32_t value) {
    return write_htinst(path, key, sub1, sub2, name, vyx::CfgTypeDword, &value, sizeof value,
                        "HTINST: can't open local in registry\n");
}

std::uint32_t WriteHtinstBinary(const char* path, const char* key, const char* sub1, const char* sub2,
                                const char* name, const Buffer& value) {
    return write_htinst(path, key, sub1, sub2, name, vyx::CfgTypeBinary, value.data, std::uint32_t(value.size),
                        "HTINST: Can't write \"%s\" in registry\n");
}

std::uint32_t DeleteAgentCredential() {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", kPath, kCredentials, vyx::CfgFlagWrite) != vyx::CfgOk) {
        (void)vyx::CfgCloseKey(raw, 0);
        return 0;
    }
    vyx::CfgKeyPtr key(raw);
    vyx::CfgKey probe = nullptr;
    if (vyx::CfgOpenSubKey(raw, kAgentCredential, 0, &probe) != vyx::CfgOk) {
        (void)vyx::CfgCloseKey(probe, 0);
        return 0;
    }
    (void)vyx::CfgCloseKey(probe, 0);
    return vyx::CfgDeleteTree(raw, kAgentCredential) == vyx::CfgOk ? 0 : kRegistryWriteFailed;
}

std::uint32_t CreateSelfSignedCertificate(const char* issuer, const char* subject, IAlgPublicKey* key,
                                          Ref<ICertCertificate>* out) {
    VESK_TRACE(TRC_LOGIC, "CreateSelfSignedCertificate: enter.\n");
    out->reset();
    if (!issuer || !subject || !key) return VeskReportError(E_INVALID_PARAMETER, "No names or key");
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = VeskLoadCertificate(nullptr, cert.put())) return rc;
    if (std::uint32_t rc = cert->set_version(3)) return rc;
    Ref<ICertName> issuer_name, subject_name;
    if (std::uint32_t rc = cert->get_issuer(issuer_name.put())) return rc;
    if (std::uint32_t rc = issuer_name->from_string(issuer)) return rc;
    if (std::uint32_t rc = cert->get_subject(subject_name.put())) return rc;
    if (std::uint32_t rc = subject_name->from_string(subject)) return rc;
    const std::uint8_t one = 0x01;
    Buffer serial;
    if (std::uint32_t rc = serial.assign(&one, 1)) return rc;
    if (std::uint32_t rc = cert->set_serial(serial)) return rc;

    Ref<ICertUTCTime> from, to;
    if (std::uint32_t rc = cert->get_not_before(from.put())) return rc;
    if (std::uint32_t rc = from->set_now()) return rc;
    TTime t{};
    if (std::uint32_t rc = from->get_time(t)) return rc;
    t.year += kAgentValidityYears;
    // 29 February has no day five years on.
    if (t.month == 2 && t.day == 29) t.day = 28;
    if (std::uint32_t rc = cert->get_not_after(to.put())) return rc;
    if (std::uint32_t rc = to->set_time(t)) return rc;
    if (std::uint32_t rc = cert->set_public_key(key)) return rc;

    Ref<ICertExtensionList> list;
    if (std::uint32_t rc = cert->get_extensions(list.put())) return rc;
    Buffer oid;
    if (std::uint32_t rc = oid.assign(oidCeBasicConstraints.data, oidCeBasicConstraints.size)) return rc;
    IBase* at_end = nullptr;
    Ref<ICertExtension> ext;
    if (std::uint32_t rc = list->add_extension(&at_end, oid, 0, ext.put())) return rc;
    if (std::uint32_t rc = ext->from_string("cA = FALSE")) return rc;
    *out = std::move(cert);
    return 0;
}

std::uint32_t CreateAgentCert(const char* subject, Ref<ICertCertificate>* out) {
    out->reset();
    VESK_TRACE(TRC_LOGIC, "HTINST: CreateAgentCert: Create RSA\n");
    Ref<IAlgAsymmetric> rsa;
    if (std::uint32_t rc = alg_from_name("pkcs-1-rsaEncryption", AlgType::asymmetric, rsa)) {
        VESK_TRACE(TRC_VERBOSE, "createagentcert: Failed to get alg from name.\n");
        return rc;
    }
    if (std::uint32_t rc = rsa->set_keysize(kAgentKeyBits)) return rc;
    Ref<IAlgRandom> random;
    if (std::uint32_t rc = alg_from_name("random", AlgType::random, random)) return rc;
    Ref<IAlgPublicKey> pub;
    Ref<IAlgPrivateKey> priv;
    if (std::uint32_t rc = rsa->generate_key_pair(random.get(), pub.put(), priv.put())) return rc;

    VESK_TRACE(TRC_LOGIC, "HTINST: CreateAgentCert: Create CA certificate\n");
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = CreateSelfSignedCertificate(subject, subject, pub.get(), &cert)) return rc;
    VESK_TRACE(TRC_LOGIC, "HTINST: CreateAgentCert: Sign CA certificate\n");
    Buffer alg;
    if (std::uint32_t rc = alg.assign(oidSha256Rsa.data, oidSha256Rsa.size)) return rc;
    if (std::uint32_t rc = cert->set_sign_alg(alg)) return rc;
    if (std::uint32_t rc = cert->sign(priv.get())) return rc;

    if (std::uint32_t rc = write_agent_credential(subject, priv.get(), cert.get())) {
        (void)DeleteAgentCredential();
        return rc;
    }
    *out = std::move(cert);
    return 0;
}

std::uint32_t ScLogonInit(IDsContainer* directory) {
    if (!directory) return VeskReportError(E_INVALID_PARAMETER, "No directory");
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", kPath, kCredentials, vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk) {
        (void)vyx::CfgCloseKey(raw, 0);
        VESK_TRACE(TRC_VERBOSE, "ScLogonInit: Failed to open registry\n");
        return kRegistryWriteFailed;
    }
    vyx::CfgKeyPtr credentials(raw);
    vyx::CfgKey probe = nullptr;
    const bool present = vyx::CfgOpenSubKey(raw, kAgentCredential, 0, &probe) == vyx::CfgOk;
    (void)vyx::CfgCloseKey(probe, 0);
    if (present) {
        if (agent_credential_complete()) return 0;
        // What an interrupted run left is no agent: it is made afresh.
        if (std::uint32_t rc = DeleteAgentCredential()) return rc;
    }
    credentials.reset();

    VESK_TRACE(TRC_LOGIC, "Run: Init Audit\n");
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = CreateAgentCert(kAgentSubject, &cert)) {
        (void)DeleteAgentCredential();
        return rc;
    }
    std::string dn;
    if (std::uint32_t rc = SubjectDn(cert.get(), &dn)) {
        (void)DeleteAgentCredential();
        return rc;
    }
    PublishedEntry entry(directory, dn);
    if (std::uint32_t rc = QOAPI_PublishCert(directory, cert.get(), nullptr, 5, 2, nullptr, nullptr)) {
        VESK_TRACE(TRC_VERBOSE, "sclogoninit: Failed to publish agent cert.\n");
        entry.undo();
        (void)DeleteAgentCredential();
        return rc;
    }
    if (std::uint32_t rc = CAdmBrk::GetInstance().AddTrustedCertificate(kTrustedStore, cert.get())) {
        VESK_TRACE(TRC_VERBOSE, "sclogoninit: Failed to trust agent cert.\n");
        entry.undo();
        (void)DeleteAgentCredential();
        return rc;
    }
    return 0;
}

} // namespace vesk::kvapi

extern "C" QOAPI_EXPORT std::uint32_t QOAPI_LogonInit(vesk::IDsContainer* directory) {
    return vesk::kvapi::ScLogonInit(directory);
}
