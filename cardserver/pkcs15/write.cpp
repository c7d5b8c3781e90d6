// Adding objects to the card's credentials and writing them to the card: new
// certificates into unused space with their directory entries, deleted ones
// out of their directory, the symmetric key files of the personalisation
// application, and the issuing write of a card that is not yet personalised.
// Clients learn of added and removed certificates through the card server's
// reader events.
#include <cstdio>
#include <cstring>

#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "cardserver/pkcs15/unused_space.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// Carries changes of the credential list to the card in two stages. add_object and delete_object
// work on m_credentials, marking certificates pending or deleted and symmetric keys as changed,
// and tell the card server about certificates. write then verifies PIN 1 under a lock and picks a
// path by life cycle: write_incremental for state 3, write_issuing for the others. Both write
// certificate data before the directory that lists it, then the unused space list, and the token
// information last. Entries are handled by position in m_credentials, so code that erases or adds
// one must not go on using old references.
constexpr std::uint32_t kNotPresent = 102;
constexpr std::int32_t kTypeSymmetricKey = 0, kTypePublicKey = 1, kTypeCertificate = 3, kTypeDataObject = 14;
// The end is exclusive: 0x10 up to 0x19 gives ten key files, $6f10 to $6f19.
constexpr int kFirstKeyFile = 0x10, kKeyFileEnd = 0x1A;
constexpr const char* kNoData = "The card does not contain any data, or the data is invalid/corrupted";

std::uint32_t unknown_type() { return VeskReportError(E_NOT_SUPPORTED, "Unknown type of credential object"); }

// Both texts must end at the same place, so "Auth" matches "auth" but "auth2" does not. The casts
// to unsigned char are needed because std::tolower is undefined for negative values other than
// EOF.
bool same_text_nocase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == 0;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The path of a symmetric key file: the text itself, byte for byte.
Buffer key_file_path(int number) {
    // The text takes five characters and a terminator, such as $6f10, and so fits in eight. The
    // terminator does not become part of the path.
    char text[8];
    std::snprintf(text, sizeof text, "$6f%2.2x", number);
    Buffer b;
    (void)b.assign(text, std::strlen(text));
    return b;
}

// The DER of a credential's certificate; 5508 when the object is none.
std::uint32_t certificate_der(IBase* object, Buffer* der) {
    if (!object)
        return VeskReportError(E_CORRUPT_DATA,
                               "The credentials object does not contain any data, or the data is invalid/corrupted");
    Ref<ICertCertificate> cert;
    if (object->query_interface(ICertCertificate::iid, cert.put_void()) || !cert)
        return VeskReportError(E_CORRUPT_DATA, "The credentials object is no certificate");
    return cert->encode(*der);
}

} // namespace

// Having no card server counts as success and a failed event is only traced. A failure to get the
// reader's name is returned.
std::uint32_t Pkcs15Card::tell_card_server(std::uint32_t code, const char* what) {
    VESK_TRACE(TRC_VERBOSE, "VESK: Informing card server about %s ...\n", what);
    LibString reader;
    if (std::uint32_t rc = m_readerDevice->name(reader.put())) return rc;
    if (!m_cardServer) return 0;
    // Clients missing one event is no reason to fail what already happened.
    if (std::uint32_t rc = m_cardServer->reader_event(reader.c_str(), code))
        VESK_TRACE(TRC_ERROR, "VESK: Error while informing card server about %s - (%d)\n", what, int(rc));
    return 0;
}

// Finds the owner by comparing entry pointers, not contents, and returns null for a null or
// unlisted entry. The result still belongs to m_directories.
CPKCS15Objects* Pkcs15Card::directory_of(const CPKCS15Object* entry) {
    if (!entry) return nullptr;
    for (auto& d : m_directories)
        for (auto& e : d->m_entries)
            if (e.get() == entry) return d.get();
    return nullptr;
}

// Only certificates and data objects can be made here. A certificate starts from an empty buffer,
// and other types, symmetric keys included, are refused with *out left null.
std::uint32_t Pkcs15Card::create_object(std::uint32_t type, IBase** out) {
    *out = nullptr;
    if (type == kTypeCertificate) {
        ICertCertificate* cert = nullptr;
        const Buffer empty;
        if (std::uint32_t rc = VeskLoadCertificate(&empty, &cert)) return rc;
        *out = cert;
        return 0;
    }
    if (type == kTypeDataObject) {
        *out = static_cast<ISecDataObject*>(new CPKCS15_DataObject());
        return 0;
    }
    return unknown_type();
}

std::uint32_t Pkcs15Card::add_object(const char* name, std::uint32_t type, IBase* object) {
    const std::string given = name ? name : "";
    const auto t = static_cast<std::int32_t>(type);
    if (t == kTypeSymmetricKey || t == kTypeDataObject) {
        // A key or data object replaces the one of the same name and type, whereas a certificate
        // further down gets a new name beside the existing one.
        if (std::uint32_t rc = remove_credential(given.c_str(), t)) return rc;
        if (std::uint32_t rc = add_credential(given.c_str(), t, object, nullptr)) return rc;
        if (t == kTypeSymmetricKey) m_symmetricKeysChanged = 1;
        return 0;
    }
    if (t != kTypeCertificate) return unknown_type();
    // Identification's placeholder for a key without a certificate.
    if (std::uint32_t rc = remove_credential(given.c_str(), kTypePublicKey)) return rc;
    std::string free_name = given;
    // A lookup that fails means the name is free. The number is appended to the given name, not to
    // the last attempt, so "auth" is followed by "auth2" and "auth3". The prefix that
    // write_pending_certificate tests stays intact.
    for (int n = 2;; ++n) {
        Ref<IBase> existing;
        if (lookup(free_name.c_str(), kTypeCertificate, existing.put()) != 0) break;
        free_name = given + std::to_string(n);
    }
    if (std::uint32_t rc = add_credential(free_name.c_str(), kTypeCertificate, object, nullptr)) return rc;
    // This relies on add_credential putting the new entry at the end of the list.
    m_credentials.back().pending = true;
    return tell_card_server(kReaderEventCertificateAdded, "added PKCS#15 certificate");
}

std::uint32_t Pkcs15Card::delete_object(const char* name, std::uint32_t type) {
    const char* n = name ? name : "";
    const auto t = static_cast<std::int32_t>(type);
    if (t == kTypeSymmetricKey) {
        if (std::uint32_t rc = remove_credential(n, t)) return rc;
        m_symmetricKeysChanged = 1;
        return 0;
    }
    if (t != kTypeCertificate) return unknown_type();
    bool deleted = false;
    for (auto& c : m_credentials) {
        // One already deleted gave its area back once.
        if (c.type != kTypeCertificate || c.deleted || !same_text_nocase(c.name, n)) continue;
        // Without a card object there is no known area on the card to give back, so the request is
        // refused.
        if (!c.card_object) return VeskReportError(E_NOT_SUPPORTED, "Can't delete this object");
        // The mark is set before Delete runs, so a repeated call skips this entry and cannot
        // return the same area to the unused space twice.
        c.deleted = true;
        if (std::uint32_t rc = c.card_object->Delete()) return rc;
        deleted = true;
    }
    // A name that matches nothing is a success, but no event is sent for it.
    if (!deleted) return 0;
    return tell_card_server(kReaderEventCertificateDeleted, "removed PKCS#15 certificate");
}

std::uint32_t Pkcs15Card::write() {
    // Nothing reaches the card without the authentication PIN.
    if (m_pin1.needed || !m_pin1.has_cached) return VeskReportError(E_CARD_AUTH_PIN_NEEDED, "PIN needed to write");
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    if (std::uint32_t rc = check_life_cycle()) return rc;
    std::uint32_t properties = 0;
    if (std::uint32_t rc = m_cardDevice->write_options(properties)) return rc;
    {
        SecureBuffer block;
        if (std::uint32_t rc = build_pin_block(std::string_view(reinterpret_cast<const char*>(m_pin1.cached.data()),
                                                                m_pin1.cached.size()),
                                               1, block))
            return rc;
        // The application is selected before the PIN is presented, so that the verification takes
        // place within it.
        if (std::uint32_t rc = select_pkcs15_application()) return rc;
        const BufferView view(block.span());
        if (std::uint32_t rc = m_cardDevice->verify_pin_cmd(1, view.get())) {
            // The cached PIN is dropped after a failure so that a later write does not present it
            // again and use up another of the card's tries.
            forget_pin(1);
            return rc;
        }
    }
    return m_lifeCycle == 3 ? write_incremental() : write_issuing(properties);
}

// Rewrites the whole set of key files. A key's file follows from its place among the symmetric
// keys in the list, so the third key goes to $6f12 and removing an earlier key shifts the later
// ones down.
std::uint32_t Pkcs15Card::write_symmetric_keys() {
    int number = kFirstKeyFile;
    for (auto& c : m_credentials) {
        if (c.type != kTypeSymmetricKey) continue;
        if (number >= kKeyFileEnd)
            return VeskReportError(E_CARD_FULL, "The card has no file for more than %d symmetric keys",
                                   kKeyFileEnd - kFirstKeyFile);
        Ref<IAlgCipherKey> key;
        if (!c.object || c.object->query_interface(IAlgCipherKey::iid, key.put_void()) || !key)
            return VeskReportError(E_CORRUPT_DATA, "The symmetric key %s is no cipher key", c.name.c_str());
        Buffer value;
        std::uint32_t rc = key->get_data(value);
        if (rc == 0) rc = write_file(key_file_path(number), value, 0, kWriteExisting, kAppNadrix);
        // The key bytes are wiped before rc is looked at, so they are cleared when reading or
        // writing failed as well.
        secure_wipe(value.data, static_cast<std::size_t>(value.size));
        if (rc) return rc;
        ++number;
    }
    // Files beyond the last key are erased, or removed keys would stay on the card. With three
    // keys that is $6f13 to $6f19. A file that does not exist is already in the wanted state.
    for (; number < kKeyFileEnd; ++number) {
        const std::uint32_t rc = erase_file(key_file_path(number), 0, 0, kAppNadrix);
        if (rc && rc != E_FILE_NOT_FOUND && rc != kCardFileMissing) return rc;
    }
    // Cleared only after everything succeeded, so a failed attempt is repeated by the next write.
    m_symmetricKeysChanged = 0;
    return 0;
}

std::uint32_t Pkcs15Card::write_pending_certificate(std::size_t at) {
    // The name is copied because the list entry is erased below while the name is still needed for
    // messages and for adding the certificate again.
    const std::string name = m_credentials[at].name;
    CPKCS15Objects* target = find_last_directory(kDirCertificates);
    std::int32_t key_role = 0, cert_role = 0;
    // Prefixes are compared so that numbered names such as "auth2" get the role of "auth".
    if (starts_with(name, "auth")) key_role = kRoleAuthKey, cert_role = kRoleAuthCertificate;
    else if (starts_with(name, "sign")) key_role = kRoleSignKey, cert_role = kRoleSignCertificate;
    else if (starts_with(name, "ca")) key_role = cert_role = kRoleCaCertificate;
    else return VeskReportError(E_NOT_SUPPORTED, "write");
    Buffer iD;
    if (CCardObject* key = find_card_object(key_role)) {
        // The certificate takes over the identifier of its key, which is what ties the two
        // together. For a CA it is the identifier of a CA certificate already on the card.
        iD = key->m_iD;
    } else {
        // Only a CA certificate can do without an existing object. It then gets the fixed one-byte
        // identifier 0x44 and goes to the last trusted directory, else a useful one, else the last
        // ordinary one, where its role becomes kRoleCertificate.
        if (key_role != kRoleCaCertificate) return VeskReportError(E_CORRUPT_DATA, "%s", kNoData);
        const std::uint8_t ca_id = 0x44;
        if (iD.assign(&ca_id, 1)) return VeskReportError(E_NO_MEMORY, "Out of memory");
        target = find_last_directory(kDirTrustedCertificates);
        if (!target) target = find_directory(kDirUsefulCertificates);
        if (!target) {
            target = find_last_directory(kDirCertificates);
            cert_role = kRoleCertificate;
        }
    }
    if (!target) return VeskReportError(kNotPresent, "Failed to found any certificates in ODF");
    CPKCS15Object* entry = nullptr;
    if (std::uint32_t rc = target->Create(cert_role, iD, &entry)) return rc;
    Buffer der;
    if (std::uint32_t rc = certificate_der(m_credentials[at].object.get(), &der)) return rc;
    CCardObject* card_object = entry ? entry->m_cardObject : nullptr;
    if (!card_object) return VeskReportError(E_CORRUPT_DATA, "The credentials object is not associated to any cardobject");
    if (std::uint32_t rc = card_object->SetData(der)) return rc;
    // The data goes first and the directory second, so the directory on the card does not name a
    // certificate that was never stored. If the data cannot be written, the pending entry is
    // dropped and the next write will not try it again.
    if (card_object->Write()) {
        m_credentials.erase(m_credentials.begin() + static_cast<std::ptrdiff_t>(at));
        return VeskChainError(E_CARD_WRITE_ERASE, "Failed to write certificate %s into the card", name.c_str());
    }
    if (target->Write())
        return VeskChainError(E_CARD_WRITE_ERASE, "Failed to write pkcs15objects for certificate %s into the card",
                              name.c_str());
    // From now on a certificate on the card like those found at the open.
    sComMember<IBase> object(m_credentials[at].object.get());
    // The local holder keeps the certificate object available while its old list entry is erased
    // and a new one, now bound to the card object, is added.
    card_object->m_object = object.get();
    m_credentials.erase(m_credentials.begin() + static_cast<std::ptrdiff_t>(at));
    return add_credential(name.c_str(), kTypeCertificate, object.get(), card_object, Pkcs15CredentialLoad::card_file);
}

std::uint32_t Pkcs15Card::write_incremental() {
    if (m_symmetricKeysChanged) {
        if (std::uint32_t rc = write_symmetric_keys()) return rc;
    }
    bool changed = false;
    // Each round settles one pending or deleted entry and then scans afresh, because settling it
    // erases from the list and may add to it. The loop ends when a full scan finds neither kind.
    for (bool again = true; again;) {
        again = false;
        for (std::size_t i = 0; i < m_credentials.size(); ++i) {
            Pkcs15CredentialObject& c = m_credentials[i];
            if (c.pending) {
                if (std::uint32_t rc = write_pending_certificate(i)) return rc;
            } else if (c.deleted) {
                // The directory that lists it: a CA certificate may be in a
                // trusted or useful one, which would otherwise keep naming
                // an area the unused space already hands out again.
                CPKCS15Objects* dir = directory_of(c.card_object ? c.card_object->m_parent : nullptr);
                if (!dir) dir = find_last_directory(kDirCertificates);
                if (!dir) return VeskReportError(kNotPresent, "Failed to found any certificates in ODF");
                if (std::uint32_t rc = dir->Write()) return rc;
                m_credentials.erase(m_credentials.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                continue;
            }
            changed = again = true;
            break;
        }
    }
    // Changed symmetric keys alone do not count here, so they leave the unused space file and the
    // token information untouched.
    if (!changed) return 0;
    // This follows the directories, so a deleted certificate's area is offered as free on the card
    // only after its directory has been rewritten.
    if (m_unusedSpace && m_unusedSpace->Write())
        return VeskChainError(E_CARD_WRITE_ERASE, "Failed to write updated data into unusedspace file");
    if (m_tokenInfo) {
        // The time has to be set first, since CTokenInfo::Write returns without writing while
        // m_lastUpdateChanged is clear.
        if (std::uint32_t rc = m_tokenInfo->SetLastUpdateNow()) return rc;
        if (m_tokenInfo->Write(*this))
            return VeskChainError(E_CARD_WRITE_ERASE, "Failed to write updated data into tokeninfo file");
    }
    return 0;
}

std::uint32_t Pkcs15Card::write_issuing(std::uint32_t properties) {
    // Only the three certificates of an issued card have a place: any other
    // pending one would be dropped unwritten while the write reports success.
    for (const auto& c : m_credentials) {
        // Names must match exactly here, so "auth2", which the incremental write accepts, is
        // refused.
        if (c.pending && c.name != "auth" && c.name != "sign" && c.name != "ca")
            return VeskReportError(E_NOT_SUPPORTED, "The certificate %s has no place on a card being issued",
                                   c.name.c_str());
    }
    m_lifeCycle = 0;
    // With this option the card also wants PIN 3, the issuer key. It must be at hand already, or
    // the write stops before any certificate data is sent.
    if (properties & kWriteOwnFile) {
        std::uint32_t needed = 0;
        if (std::uint32_t rc = pin_needed(3, needed)) return rc;
        if (needed) return VeskReportError(E_CARD_MANKEY_NEEDED, "%s", "");
        SecureBuffer block;
        if (std::uint32_t rc = build_pin_block(std::string_view(reinterpret_cast<const char*>(m_pin3.cached.data()),
                                                                m_pin3.cached.size()),
                                               3, block))
            return rc;
        const BufferView view(block.span());
        if (std::uint32_t rc = m_cardDevice->verify_pin_cmd(3, view.get())) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to verify issuer key. Error: %d\n", int(rc));
            forget_pin(3);
            return rc;
        }
    }
    // One certificate to be written, with the card object that receives its data and the message
    // used if that fails. The card object is borrowed, while the certificate is kept in a holder
    // of its own.
    struct Target {
        const char* name;
        CCardObject* card_object = nullptr;
        sComMember<IBase> object;
        const char* failure;
        bool recreate;
    };
    // The card object of a certificate role, made beside its key when the
    // card has none yet.
    auto place = [&](std::int32_t cert_role, std::int32_t key_role, CCardObject** out) -> std::uint32_t {
        *out = find_card_object(cert_role);
        if (*out) return 0;
        CCardObject* key = find_card_object(key_role);
        CPKCS15Objects* dir = find_directory(kDirCertificates);
        if (!key || !dir) return VeskReportError(E_CORRUPT_DATA, "%s", kNoData);
        CPKCS15Object* entry = nullptr;
        // The new entry gets the key's identifier, so certificate and key can be matched on the
        // card.
        if (std::uint32_t rc = dir->Create(cert_role, key->m_iD, &entry)) return rc;
        if (!entry || !entry->m_cardObject)
            return VeskReportError(E_CORRUPT_DATA, "The credentials object is not associated to any cardobject");
        *out = entry->m_cardObject;
        return 0;
    };
    // The targets are collected before the loop below writes certificate data, so a missing
    // authentication certificate or key is reported before that loop starts. Auth is required,
    // while sign and ca are left out when the list has none.
    std::vector<Target> targets;
    {
        Ref<IBase> auth;
        if (lookup("auth", kTypeCertificate, auth.put()) != 0 || !auth)
            return VeskReportError(E_CORRUPT_DATA, "The card has no authentication certificate to issue");
        Target t{"auth", nullptr, {}, "Failed to write auth certificate into the card", !(properties & kWriteRecreate)};
        if (std::uint32_t rc = place(kRoleAuthCertificate, kRoleAuthKey, &t.card_object)) return rc;
        t.object = auth.get();
        targets.push_back(std::move(t));
    }
    if (m_publicKeysRead) {
        Ref<IBase> sign;
        if (lookup("sign", kTypeCertificate, sign.put()) == 0 && sign) {
            Target t{"sign", nullptr, {}, "Failed to write sign certificate into the card", false};
            if (std::uint32_t rc = place(kRoleSignCertificate, kRoleSignKey, &t.card_object)) return rc;
            t.object = sign.get();
            targets.push_back(std::move(t));
        }
    }
    {
        Ref<IBase> ca;
        if (lookup("ca", kTypeCertificate, ca.put()) == 0 && ca) {
            // When the card has no CA object yet, one is prepared first, and the lookup is then
            // repeated to fetch it by role.
            if (!find_card_object(kRoleCaCertificate)) {
                CCardObject* made = nullptr;
                if (std::uint32_t rc = prepare_ca_certificate(&made)) return rc;
            }
            Target t{"ca", find_card_object(kRoleCaCertificate), {}, "Failed to write CA certificate into the card",
                     false};
            if (!t.card_object) return VeskReportError(E_CORRUPT_DATA, "%s", kNoData);
            t.object = ca.get();
            targets.push_back(std::move(t));
        }
    }
    for (auto& t : targets) {
        Buffer der;
        if (std::uint32_t rc = certificate_der(t.object.get(), &der)) return rc;
        if (std::uint32_t rc = t.card_object->SetData(der)) return rc;
        // The recreate choice has an effect only with kWriteOwnFile, because Write takes no such
        // argument.
        const std::uint32_t rc =
            (properties & kWriteOwnFile) ? t.card_object->Update(t.recreate ? 1 : 0) : t.card_object->Write();
        if (rc) return VeskChainError(E_CARD_WRITE_ERASE, "%s", t.failure);
    }
    // Directories follow once the certificate data is on the card. Only the three certificate
    // kinds are rewritten, and directories of other kinds are left alone.
    for (auto& d : m_directories) {
        if (d->m_kind != kDirCertificates && d->m_kind != kDirTrustedCertificates && d->m_kind != kDirUsefulCertificates)
            continue;
        if (d->Write()) return VeskChainError(E_CARD_WRITE_ERASE, "Failed to write updated pkcs15object to the card");
    }
    if (m_unusedSpace && m_unusedSpace->Write())
        return VeskChainError(E_CARD_WRITE_ERASE, "Failed to write updated unusedspace informations into the card");
    if (m_tokenInfo && (m_tokenInfo->SetLastUpdateNow() || m_tokenInfo->Write(*this)))
        return VeskChainError(E_CARD_WRITE_ERASE, "Failed to write updated token informations into the card");
    // Reached only when every step succeeded. After a failure the certificates stay pending and
    // are taken up again by the next write.
    for (auto& c : m_credentials) c.pending = false;
    return 0;
}

} // namespace vesk
