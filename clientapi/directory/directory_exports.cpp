// The directory exports and the internal calls beside them: opening, the
// publishing kinds, certificate counts, user deletion, account bindings
// through the agent, and the walk over person entries.
#include "clientapi/directory/directory_exports.h"

#include "clientapi/directory/directory_objects.h"
#include "clientapi/directory/qoapi_directory.h"
#include "clientapi/frame/frame.h"
#include "clientapi/routines/routines.h"
#include "clientapi/system/agent.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;
using namespace vesk::kvapi;

namespace {

constexpr std::uint32_t kQoapiFailedCode = 0xE2000014;
// The string type of typed values.
constexpr IID kAnyStringType = make_guid("80348335-EFC4-402E-ABC2-84F07A05F0D0");

struct LeafKind {
    std::span<const std::string_view> classes;
    const char* attribute;
};
constexpr std::string_view kCaClasses[] = {"top", "quipuObject", "quipuLeafObject", "certificationAuthority"};
constexpr std::string_view kReplicaClasses[] = {"top", "htReplica", "quipuObject", "quipuLeafObject",
                                                "strongAuthenticationUser"};
constexpr std::string_view kDomainClasses[] = {"top", "htDomain", "quipuObject", "quipuLeafObject",
                                               "strongAuthenticationUser"};
constexpr std::string_view kMachineClasses[] = {"top", "htMachine", "quipuObject", "quipuLeafObject",
                                                "strongAuthenticationUser"};
constexpr std::string_view kServerClasses[] = {"top", "htNadrixServer", "quipuObject", "quipuLeafObject",
                                               "strongAuthenticationUser"};
constexpr std::string_view kSslServerClasses[] = {"top", "htSSlServer", "quipuObject", "quipuLeafObject",
                                                  "strongAuthenticationUser"};
// Kinds 2 to 7.
const LeafKind kLeafKinds[] = {{kCaClasses, "cACertificate"},     {kReplicaClasses, "userCertificate"},
                               {kDomainClasses, "userCertificate"}, {kMachineClasses, "userCertificate"},
                               {kServerClasses, "userCertificate"}, {kSslServerClasses, "userCertificate"}};

} // namespace

namespace vesk::kvapi {

std::uint32_t QOAPI_BindUser(IDsObject* object, const char* user_dn, const char* agent, const char* account) {
    Ref<IDsObject> held(object);
    VESK_TRACE(TRC_ERROR, "QOAPI_BindUser: szUserDN: <%s> szAgent: <%s> szAccount: <%s>\n", user_dn ? user_dn : "",
               agent ? agent : "", account ? account : "");
    if (!user_dn || !account) return VeskReportError(E_INVALID_PARAMETER, "No user or account");
    Ref<IAgentAdmin> admin;
    if (std::uint32_t rc = ConnectKvAgent(kKvAgentName, admin.put())) return rc;
    return KvAgentBindAccount(admin.get(), account, user_dn);
}

std::uint32_t QOAPI_UnbindUser(IDsObject* object, const char* user_dn, const char*, const char* account) {
    Ref<IDsObject> held(object);
    if (!user_dn || !account) return VeskReportError(E_INVALID_PARAMETER, "No user or account");
    Ref<IAgentAdmin> admin;
    if (std::uint32_t rc = ConnectKvAgent(kKvAgentName, admin.put())) return rc;
    return KvAgentUnbindAccount(admin.get(), account, user_dn);
}

std::uint32_t FindPersonByCertificate(IDsContainer* directory, Ref<IDsSearch>* iterator,
                                      Ref<ICertCertificate>* out) {
    out->reset();
    if (!directory) return VeskReportError(E_INVALID_PARAMETER, "No directory");
    if (!*iterator) {
        // A search that cannot start finds no person.
        if (directory->search("objectclass=htPerson", nullptr, iterator->put()) != 0 || !*iterator) {
            iterator->reset();
            return 0;
        }
    }
    Ref<IDsObject> entry;
    if ((*iterator)->next(entry.put()) != 0 || !entry) {
        iterator->reset();
        return 0;
    }
    DsValueList values;
    if (std::uint32_t rc = entry->get_attribute_value("userCertificate", values.get())) return rc;
    if (values.size() == 0) {
        iterator->reset();
        return 0;
    }
    Buffer der;
    if (std::uint32_t rc = der.assign(values.at(0).data(), values.at(0).size())) return rc;
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = VeskLoadCertificate(&der, cert.put())) return rc;
    *out = std::move(cert);
    return 0;
}

bool KvapiAnyGetString(ISComAny* any, std::string* out) {
    std::uint32_t is = 0;
    if (!any || any->is_type(kAnyStringType, &is) != 0 || !is) return false;
    char* text = nullptr;
    if (any->read_string(&text) != 0) return false;
    LibString owned(text);
    *out = owned.get() ? owned.get() : "";
    return true;
}

} // namespace vesk::kvapi

extern "C" {

QOAPI_EXPORT std::uint32_t QOAPI_OpenDirectory(const char* url, QoapiCredHandle* credentials, IDsObject** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = nullptr;
    Ref<ISecCredentials> creds;
    if (credentials && credentials->credentials)
        creds = credentials->credentials;
    else
        (void)VeskGetCredentials(creds.put());
    Ref<ISComAny> holder;
    if (creds) {
        if (std::uint32_t rc = sComCreateAny(holder.put())) return rc;
        if (std::uint32_t rc = holder->set_type(ISecCredentials::iid)) return rc;
        if (std::uint32_t rc = holder->write_object(creds.get(), ISecCredentials::iid)) return rc;
    }
    ISComAny* h = holder.get();
    Ref<IDsObject> object;
    if (std::uint32_t rc = VeskDsOpenObject(url ? url : "", h ? &h : nullptr, object.put())) {
        VESK_TRACE(TRC_VERBOSE, "QOAPI_OpenDirectory: VeskDsOpenObject failed.\n");
        return rc;
    }
    return object->query_interface(IDsObject::iid, reinterpret_cast<void**>(out));
}

QOAPI_EXPORT std::uint32_t QOAPI_CloseDirectory(IDsObject* directory) {
    if (directory) directory->release();
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_CloseObject(IDsObject* object) {
    if (object) object->release();
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_PublishCert(IDsContainer* directory, ICertCertificate* cert, const char* surname,
                                             std::uint32_t kind, std::uint32_t flags, std::uint32_t* count,
                                             IDsObject** out) {
    if (out) *out = nullptr;
    if (!directory || !cert) return VeskReportError(E_INVALID_PARAMETER, "No directory or certificate");
    Ref<IDsObject> made;
    std::uint32_t rc = 0;
    if (kind == 1) {
        rc = PublishUserCertificate(directory, cert, surname, count, flags, made.put());
    } else if (kind == 2 && flags == 7) {
        return 0;
    } else if (kind >= 2 && kind <= 7) {
        const LeafKind& k = kLeafKinds[kind - 2];
        rc = PublishLeafCertificate(directory, cert, k.classes, k.attribute, count, made.put());
    } else {
        return VeskReportError(kQoapiFailedCode, "Unknown publishing kind %u", kind);
    }
    if (rc) return rc;
    // A user publish that ended on a recorded verdict hands out no object.
    if (!out || !made) return 0;
    return made->query_interface(IDsObject::iid, reinterpret_cast<void**>(out));
}

QOAPI_EXPORT std::uint32_t QOAPI_PublishCrl(IDsObject*, ICertCRL*, std::uint32_t kind) {
    return kind == 1 || kind == 2 ? 0 : kQoapiFailedCode;
}

QOAPI_EXPORT std::uint32_t QOAPI_GetObjectCertCount(IDsObject* object, std::uint32_t kind, std::uint32_t* count) {
    static const char* const kAttributes[] = {"cACertificate", "userCertificate", "userSMimeCertificate"};
    if (!count) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *count = 0;
    if (kind < 1 || kind > 3) return kQoapiFailedCode;
    if (!object) return VeskReportError(E_INVALID_PARAMETER, "No object");
    DsValueList values;
    if (std::uint32_t rc = object->get_attribute_value(kAttributes[kind - 1], values.get())) return rc;
    *count = std::uint32_t(values.size());
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_DeleteUser(IDsContainer* directory, const char* user) {
    if (!directory || !user) return kQoapiObjectNotFound;
    Ref<IDsObject> object;
    if (directory->open_object(user, nullptr, object.put()) != 0 || !object) return kQoapiObjectNotFound;
    if (IsQorvelServerInstalled()) {
        DsValueList classes;
        if (std::uint32_t rc = object->get_attribute_value("objectClass", classes.get())) return rc;
        bool server_person = false;
        for (std::size_t i = 0; i < classes.size(); ++i) server_person = server_person || classes.text(i) == "qoPerson";
        if (server_person) {
            // The server product owns the entry: it only stops being ours.
            std::vector<std::string> kept;
            bool ours = false;
            for (std::size_t i = 0; i < classes.size(); ++i) {
                if (classes.text(i) == "htPerson")
                    ours = true;
                else
                    kept.push_back(classes.text(i));
            }
            if (!ours) return 0;
            std::vector<std::string_view> views(kept.begin(), kept.end());
            DsValueList next;
            if (std::uint32_t rc = next.assign_texts(views)) return rc;
            if (std::uint32_t rc = object->set_attribute_value("objectClass", next.get())) return rc;
            return object->write();
        }
    }
    return object->delete_object();
}

} // extern "C"
