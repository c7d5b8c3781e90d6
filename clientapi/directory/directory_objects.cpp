#include "clientapi/directory/directory_objects.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "clientapi/directory/qoapi_directory.h"
#include "clientapi/frame/frame.h"
#include "core/asn1/oid.h"
#include "core/cert/ext/general_name.h"
#include "core/messages/pac/pac.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/retrieval/providers.h"
#include "platform/ui/model/host.h"

namespace vesk::kvapi {

namespace {

constexpr std::uint32_t kNotContainer = 102;
constexpr std::uint32_t kQoapiFailedCode = 0xE2000014;

constexpr std::string_view kCountryClasses[] = {"top", "country", "quipuObject", "quipuNonLeafObject"};
constexpr std::string_view kOrganizationClasses[] = {"top", "organization", "quipuObject", "quipuNonLeafObject"};
constexpr std::string_view kUnitClasses[] = {"top", "organizationalUnit", "quipuObject", "quipuNonLeafObject"};
constexpr std::string_view kLocalityClasses[] = {"top", "locality", "quipuObject", "quipuNonLeafObject"};

// What the providers answer for an entry that is not there: the local
// directory "No such object", an LDAP server "Not Found".
bool absent(std::uint32_t rc) { return rc == E_NO_SUCH_OBJECT || rc == E_NOT_FOUND; }

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool iequal_text(std::span<const std::uint8_t> value, std::string_view text) {
    return value.size() == text.size() &&
           std::equal(value.begin(), value.end(), text.begin(), [](std::uint8_t a, char b) {
               return std::tolower(a) == std::tolower(static_cast<unsigned char>(b));
           });
}

[[nodiscard]] std::uint32_t set_texts(IDsObject* object, const char* attribute,
                                      std::span<const std::string_view> texts) {
    DsValueList list;
    if (std::uint32_t rc = list.assign_texts(texts)) return rc;
    return object->set_attribute_value(attribute, list.get());
}

[[nodiscard]] std::uint32_t der_of(ICertCertificate* cert, Buffer* der) {
    if (std::uint32_t rc = cert->encode(*der)) return rc;
    return der->size ? 0 : VeskReportError(E_DATA_ERROR, "Certificate without encoding");
}

std::span<const std::uint8_t> bytes_of(const Buffer& b) { return {b.data, std::size_t(b.size)}; }

} // namespace

std::uint32_t SplitDn(std::string_view dn, std::vector<std::string>* top_first) {
    if (dn.size() > kMaxDnLength) return VeskReportError(E_INVALID_PARAMETER, "Distinguished name too long");
    std::vector<std::string_view> rdns = split_dn(dn);
    if (rdns.size() > kMaxDnLevels) return VeskReportError(E_INVALID_PARAMETER, "Distinguished name too deep");
    top_first->clear();
    for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
        std::string value;
        for (std::string_view part : split_dn(*it, '+')) {
            const std::size_t eq = part.find('=');
            if (part.empty() || eq == 0 || eq == std::string_view::npos || !dn_unescape_value(part.substr(eq + 1), &value))
                return VeskReportError(E_INVALID_PARAMETER, "Bad distinguished name");
        }
        top_first->emplace_back(*it);
    }
    return 0;
}

std::uint32_t HtCreateLeaf(Ref<IDsObject>& parent, std::string_view component, ClassList classes) {
    const std::string c(component);
    VESK_TRACE(TRC_LOGIC, "HtCreateLeaf(%s)\n", c.c_str());
    if (component.size() > kMaxDnLength) return VeskReportError(E_INVALID_PARAMETER, "Name component too long");
    // A multi-valued component takes the classes of its first part.
    const std::string_view first = split_dn(component, '+').front();
    ClassList chosen = classes;
    bool fixed = true;
    if (first.starts_with("C="))
        chosen = kCountryClasses;
    else if (first.starts_with("O="))
        chosen = kOrganizationClasses;
    else if (first.starts_with("OU="))
        chosen = kUnitClasses;
    else if (first.starts_with("L="))
        chosen = kLocalityClasses;
    else
        fixed = false;
    Ref<IDsContainer> container = parent.query<IDsContainer>();
    if (!container) return VeskReportError(kNotContainer, "Not a container");
    DsStringList list;
    if (std::uint32_t rc = list.assign(chosen)) return rc;
    Ref<IDsObject> child;
    if (std::uint32_t rc = container->create_object(c.c_str(), list.get(), child.put())) return rc;
    parent = std::move(child);
    return fixed ? parent->write() : 0;
}

std::uint32_t HtCheckRdn(Ref<IDsObject>& current, std::span<const std::string> components, ClassList classes,
                         int* created) {
    for (const std::string& c : components) {
        VESK_TRACE(TRC_LOGIC, "NWAGENT: HtCheckRdn(%s)\n", c.c_str());
        Ref<IDsContainer> container = current.query<IDsContainer>();
        if (!container) return VeskReportError(kNotContainer, "Not a container");
        Ref<IDsObject> child;
        const std::uint32_t rc = container->open_object(c.c_str(), nullptr, child.put());
        if (absent(rc)) {
            if (created) *created = 1;
            if (std::uint32_t crc = HtCreateLeaf(current, c, classes)) return crc;
            continue;
        }
        if (rc) return rc;
        current = std::move(child);
    }
    return 0;
}

std::uint32_t HtCreateObject(IDsContainer* directory, std::string_view dn, ClassList classes, int* created,
                             IDsObject** out) {
    const std::string text(dn);
    VESK_TRACE(TRC_LOGIC, "HTAPI: HtCreateObject(%s)\n", text.c_str());
    if (created) *created = 0;
    if (!directory || !out) return VeskReportError(E_INVALID_PARAMETER, "No directory");
    std::vector<std::string> components;
    if (std::uint32_t rc = SplitDn(dn, &components)) return rc;
    Ref<IDsObject> current;
    std::uint32_t rc = directory->open_object(components.front().c_str(), nullptr, current.put());
    if (absent(rc)) {
        if (created) *created = 1;
        current = Ref<IDsObject>(static_cast<IDsObject*>(directory));
        rc = HtCreateLeaf(current, components.front(), classes);
    }
    if (rc) return rc;
    if (std::uint32_t crc = HtCheckRdn(current, std::span(components).subspan(1), classes, created)) return crc;
    return current->query_interface(IDsObject::iid, reinterpret_cast<void**>(out));
}

std::uint32_t SubjectDn(ICertCertificate* cert, std::string* out) {
    Ref<ICertName> subject;
    if (std::uint32_t rc = cert->get_subject(subject.put())) return rc;
    return name_to_dn(subject.get(), out);
}

std::uint32_t PublishLeafCertificate(IDsContainer* directory, ICertCertificate* cert, ClassList classes,
                                     const char* attribute, std::uint32_t* count, IDsObject** out) {
    if (!cert) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
    std::string dn;
    if (std::uint32_t rc = SubjectDn(cert, &dn)) return rc;
    Ref<IDsObject> object;
    if (std::uint32_t rc = HtCreateObject(directory, dn, classes, nullptr, object.put())) return rc;
    Buffer der;
    if (std::uint32_t rc = der_of(cert, &der)) return rc;
    DsValueList values;
    std::uint32_t rc = object->get_attribute_value(attribute, values.get());
    if (rc && rc != E_NOT_FOUND) return rc;
    std::vector<std::span<const std::uint8_t>> list;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (same_bytes(values.at(i), bytes_of(der)))
            return VeskReportError(kQoapiCertInDirectory, "Certificate already exists in directory.");
        list.push_back(values.at(i));
    }
    if (count) *count = std::uint32_t(list.size());
    list.push_back(bytes_of(der));
    DsValueList next;
    if (std::uint32_t arc = next.assign(list)) return arc;
    if (std::uint32_t src = object->set_attribute_value(attribute, next.get())) return src;
    if (std::uint32_t wrc = object->write()) return wrc;
    if (count) ++*count;
    return out ? object->query_interface(IDsObject::iid, reinterpret_cast<void**>(out)) : 0;
}

std::uint32_t PublishUserCertificate(IDsContainer* directory, ICertCertificate* cert, const char* surname,
                                     std::uint32_t* count, std::uint32_t flags, IDsObject** out) {
    if (!cert) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
    std::string dn;
    if (std::uint32_t rc = SubjectDn(cert, &dn)) return rc;
    Ref<IDsObject> object;
    int created = 0;
    if (std::uint32_t rc = HtCreateObject(directory, dn, kUserClasses, &created, object.put())) return rc;
    if (!created) {
        DsValueList classes;
        if (std::uint32_t rc = object->get_attribute_value("objectClass", classes.get())) return rc;
        bool person = false;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < classes.size(); ++i) {
            person = person || iequal_text(classes.at(i), "htPerson");
            texts.push_back(classes.text(i));
        }
        if (!person) {
            texts.push_back("htPerson");
            std::vector<std::string_view> views(texts.begin(), texts.end());
            if (std::uint32_t rc = set_texts(object.get(), "objectClass", views)) return rc;
            if (std::uint32_t rc = object->write()) return rc;
        }
    }
    Buffer der;
    if (std::uint32_t rc = der_of(cert, &der)) return rc;
    const char* attribute = nullptr;
    switch (flags & 0xFF) {
    case 0:
    case 2: attribute = "userCertificate"; break;
    case 3: attribute = "userSMimeCertificate"; break;
    default: SetLastApiError(kQoapiFailedCode); return kQoapiFailedCode;
    }
    DsValueList existing;
    const std::uint32_t rc = object->get_attribute_value(attribute, existing.get());
    if (rc && rc != E_NOT_FOUND) return rc;
    std::vector<std::span<const std::uint8_t>> list;
    if (rc == E_NOT_FOUND || existing.size() == 0) {
        if (count) *count = 0;
        list.push_back(bytes_of(der));
    } else {
        if (count) *count = std::uint32_t(existing.size());
        // The replace-first choice swaps the first value for the new
        // certificate; the others stay and are the ones tested for a twin.
        const bool replace_first = (flags & kQoapiPublishReplaceFirst) != 0;
        for (std::size_t i = 0; i < existing.size(); ++i) {
            if ((i > 0 || !replace_first) && same_bytes(existing.at(i), bytes_of(der))) {
                SetLastApiError(kQoapiCertInDirectory);
                return 0;
            }
            list.push_back(i == 0 && replace_first ? bytes_of(der) : existing.at(i));
        }
        if (!replace_first) list.push_back(bytes_of(der));
    }
    if (flags & kQoapiPublishAskReplace) {
        const int answer = KvMessageBox(nullptr, u"Do you want to replace the current certificate?",
                                        u"Replace certificate", kMbYesNo);
        if (answer != ui::kIdYes) {
            SetLastApiError(kQoapiCancelled);
            return 0;
        }
        list.assign(1, bytes_of(der));
    }
    if (created && surname) {
        const std::string_view sn[] = {surname};
        if (std::uint32_t src = set_texts(object.get(), "SN", sn)) return src;
    }
    DsValueList next;
    if (std::uint32_t arc = next.assign(list)) return arc;
    if (std::uint32_t src = object->set_attribute_value(attribute, next.get())) return src;
    if (std::uint32_t mrc = SetEmailAddress(object.get(), cert)) return mrc;
    if (std::uint32_t wrc = object->write()) return wrc;
    if (count) ++*count;
    return out ? object->query_interface(IDsObject::iid, reinterpret_cast<void**>(out)) : 0;
}

std::uint32_t SetEmailAddress(IDsObject* object, ICertCertificate* cert) {
    auto assign = [&](const std::string& mail) -> std::uint32_t {
        const std::string_view v[] = {mail};
        if (std::uint32_t rc = set_texts(object, "mail", v)) return rc;
        VESK_TRACE(TRC_VERBOSE, "qoapi:SetEmailAddress: Email-address attribute for '%s' assigned\n", mail.c_str());
        return 0;
    };
    std::uint16_t version = 0;
    if (std::uint32_t rc = cert->get_version(&version)) return rc;
    if (version == 3) {
        Ref<ICertExtensionList> extensions;
        Ref<ICertExtension> alt;
        Buffer oid;
        if (std::uint32_t rc = oid.assign(oidCeSubjectAltName.data, oidCeSubjectAltName.size)) return rc;
        if (cert->get_extensions(extensions.put()) != 0 || !extensions ||
            extensions->find_extension(oid, alt.put()) != 0 || !alt) {
            VESK_TRACE(TRC_VERBOSE, "qoapi:SetEmailAddress: No subject-alt-name extension found, checking subject DN "
                                    "for email address\n");
        } else {
            Ref<ISComAny> value;
            if (std::uint32_t rc = alt->get_value(value.put())) return rc;
            std::uint32_t is = 0;
            CertGeneralNames names;
            if (!value || value->is_type(kAnyGeneralNames, &is) != 0 || !is ||
                any_read_general_names(value.get(), &names) != 0)
                return VeskReportError(E_DATA_ERROR, "Not a general-name list");
            for (const CertGeneralName& n : names) {
                std::string mail;
                // The type test puts the value's cursor at its body.
                if (n.type == 1 && n.value && n.value->is_type(kAnyText, &is) == 0 && is &&
                    any_read_text(n.value.get(), &mail) == 0)
                    return assign(mail);
            }
            VESK_TRACE(TRC_VERBOSE, "qoapi:SetEmailAddress: No email address found in extension, checking subject DN\n");
        }
    } else {
        VESK_TRACE(TRC_VERBOSE, "qoapi:SetEmailAddress: Certificate is not V3, checking subject DN for email address\n");
    }
    Ref<ICertName> subject;
    if (std::uint32_t rc = cert->get_subject(subject.put())) return rc;
    Buffer type;
    if (std::uint32_t rc = type.assign(oidEmailAddress.data, oidEmailAddress.size)) return rc;
    Ref<ICertAVA> ava;
    if (subject->find_ava(type, ava.put()) != 0 || !ava) {
        VESK_TRACE(TRC_VERBOSE, "qoapi:SetEmailAddress: No email exists in the subject DN\n");
        return 0;
    }
    LibString text;
    char* t = nullptr;
    if (std::uint32_t rc = ava->to_string(&t)) return rc;
    text = LibString(t);
    const std::string_view all = text.get() ? text.get() : "";
    const std::size_t eq = all.find('=');
    if (eq == std::string_view::npos) return VeskReportError(E_DATA_ERROR, "Data error");
    return assign(std::string(all.substr(eq + 1)));
}

struct PacAccessCursor {
    Ref<IQorvPrivilegeAttributeCertificate> pac;
    Ref<IQorvRole> entries;
    IBase* position = nullptr; // the entries' iterator, ours until the end
    ~PacAccessCursor() {
        if (position) position->release();
    }
};

void FreePacAccessCursor(PacAccessCursor* cursor) { delete cursor; }

std::uint32_t GetUserPacFromDirectory(IDsContainer* directory, const char* user_dn, PacAccessCursor** cursor,
                                      char** type, char** value) {
    if (!directory || !user_dn || !cursor || !type || !value)
        return VeskReportError(E_INVALID_PARAMETER, "No directory, user or cursor");
    *type = nullptr;
    *value = nullptr;
    if (!*cursor) {
        Ref<IDsObject> user;
        if (directory->open_object(user_dn, nullptr, user.put()) != 0 || !user)
            return VeskReportError(kQoapiObjectNotFound, "No user %s in the directory", user_dn);
        DsValueList pacs;
        if (std::uint32_t rc = user->get_attribute_value("userPac", pacs.get())) return rc;
        if (pacs.size() == 0) return VeskReportError(E_NOT_FOUND, "The user %s has no PAC", user_dn);
        Buffer der;
        const std::span<const std::uint8_t> first = pacs.at(0);
        if (std::uint32_t rc = der.assign(first.data(), first.size())) return rc;
        auto made = std::make_unique<PacAccessCursor>();
        if (std::uint32_t rc = VeskLoadPrivilegeAttributeCertificate(der, made->pac.put())) return rc;
        if (std::uint32_t rc = made->pac->get_role(made->entries.put())) return rc;
        *cursor = made.release();
    }
    PacAccessCursor* c = *cursor;
    char* t = nullptr;
    char* v = nullptr;
    if (c->entries->list_accesses(&c->position, &t, &v) != 0) {
        VeskStringFree(t);
        VeskStringFree(v);
        delete c;
        *cursor = nullptr;
        return kQoapiFailedCode;
    }
    *type = t;
    *value = v;
    return 0;
}

} // namespace vesk::kvapi
