// The card's credentials: the named entries built from the PKCS#15 objects,
// the private keys that join them once their PIN is verified, the provider
// side the credentials object asks, and the identity getters.
#include <algorithm>
#include <string>
#include <vector>

#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "core/cert/x509cert/name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

constexpr std::uint32_t kNotPresent = 102;
constexpr std::uint32_t kTypePublicKey = 1, kTypePrivateKey = 2, kTypeCertificate = 3, kTypeCard = 7,
                        kTypeKeyContainer = 8;

struct CredentialsIterator {
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    std::size_t at = 0;
};
using CredentialsIteratorWrap = IteratorWrap<CredentialsIterator>;

std::string numbered(const char* stem, int n) { return std::string(stem) + std::to_string(n); }

std::uint32_t dup_out(const std::string& s, char** out) {
    *out = VeskStringDup(s.c_str());
    return *out ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

bool same_text_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

} // namespace

// --- identity getters --------------------------------------------------------------

std::uint32_t Pkcs15Card::get_in_reader(char** reader) {
    *reader = nullptr;
    if (!m_readerDevice) return VeskReportError(E_CARD_NO_CARD, "The profile is not open");
    return m_readerDevice->name(reader);
}

std::uint32_t Pkcs15Card::get_card_name(char** name) {
    *name = nullptr;
    if (m_cardName.empty()) {
        if (!m_cardDevice) return VeskReportError(E_CARD_NO_CARD, "The profile is not open");
        LibString device_name;
        if (std::uint32_t rc = m_cardDevice->card_name(device_name.put())) return rc;
        m_cardName = device_name.c_str() ? device_name.c_str() : "";
        if (m_cardName.empty() && m_tokenInfo) {
            LibString label;
            if (std::uint32_t rc = m_tokenInfo->GetLabel(label.put())) return rc;
            m_cardName = label.c_str() ? label.c_str() : "";
        }
        if (m_cardName.empty() && m_tokenInfo) {
            LibString manufacturer;
            if (std::uint32_t rc = m_tokenInfo->GetManufacturerId(manufacturer.put())) return rc;
            m_cardName = manufacturer.c_str() ? manufacturer.c_str() : "";
        }
    }
    if (m_tokenInfo) {
        LibString manufacturer;
        if (std::uint32_t rc = m_tokenInfo->GetManufacturerId(manufacturer.put())) return rc;
        m_manufacturerId = manufacturer.c_str() ? manufacturer.c_str() : "";
    }
    return dup_out(m_cardName, name);
}

std::uint32_t Pkcs15Card::present(std::uint32_t& present) {
    if (!m_readerDevice) return VeskReportError(E_CARD_NO_CARD, "The profile is not open");
    return m_readerDevice->card_present(present);
}

std::uint32_t Pkcs15Card::get_reader(ICardReader** out) {
    *out = nullptr;
    if (!m_readerDevice) return VeskReportError(E_CARD_NO_CARD, "The profile is not open");
    return m_readerDevice->query_interface(ICardReader::iid, reinterpret_cast<void**>(out));
}

std::uint32_t Pkcs15Card::get_card_issuer(IBase** out) {
    *out = nullptr;
    return VeskReportError(kCardIssuerRefused, "get_card_issuer");
}

// --- building the credentials ---------------------------------------------------------

std::uint32_t Pkcs15Card::read_public_keys(IAlgPublicKey** auth, IAlgPublicKey** sign) {
    *auth = *sign = nullptr;
    Ref<IAlgAsymmetric> rsa;
    if (std::uint32_t rc = alg_from_name("pkcs-1-rsaEncryption", AlgType::asymmetric, rsa)) return rc;
    const struct {
        std::int32_t role;
        std::uint32_t key_number;
        IAlgPublicKey** out;
    } wanted[] = {{kRoleAuthKey, 1, auth}, {kRoleSignKey, 2, sign}};
    for (const auto& w : wanted) {
        CCardObject* key = find_card_object(w.role);
        if (!key) continue;
        Buffer data;
        if (std::uint32_t rc = m_cardDevice->get_public_key(w.key_number, key->m_path, data)) return rc;
        if (std::uint32_t rc = rsa->load_public_key(data, w.out)) return rc;
        if (w.role == kRoleSignKey) m_publicKeysRead = 1;
    }
    return 0;
}

std::uint32_t Pkcs15Card::publish_private_keys(std::uint32_t id) {
    if (id != 1 && id != 2) {
        VESK_TRACE(TRC_ERROR, "VESK: Unknown type of PKCS#15 key %ld.\n", long(id));
        return VeskReportError(E_INVALID_PARAMETER, "Bad pinID %d", int(id));
    }
    const char* name = id == 1 ? "auth" : "sign";
    const std::int32_t role = id == 1 ? kRoleAuthKey : kRoleSignKey;
    std::int32_t& published = id == 1 ? m_authPublished : m_signPublished;
    if (published) {
        VESK_TRACE(TRC_VERBOSE, "VESK: PKCS#15 %s private key already added to credentials.\n", name);
        return 0;
    }
    PinState* state = pin_state(id);
    if (!state) return VeskReportError(E_INVALID_PARAMETER, "Bad pinID %d", int(id));
    if (state->needed) {
        VESK_TRACE(TRC_VERBOSE, "VESK: %s pincode was not submitted!\n", name);
        return 0;
    }
    auto publish = [&](const char* key_name, CCardObject* key, std::uint32_t pin, CCardObject* card_object) {
        const auto* entry = dynamic_cast<const CPKCS15PrivateRSAKey*>(key->m_parent);
        const std::uint32_t bits = entry ? entry->m_modulusLength : 1024;
        const std::uint32_t reference = entry ? entry->m_keyIndex : 0;
        auto* k = new Pkcs15PrivateKey(key_name, bits, m_link.get(), pin, reference, key->m_path);
        const std::uint32_t rc =
            add_credential(key_name, kTypePrivateKey, static_cast<IAlgPrivateKey*>(k), card_object);
        (void)k->release();
        if (rc == 0) VESK_TRACE(TRC_VERBOSE, "VESK: %s privatekey added to credentials.\n", key_name);
        return rc;
    };
    CCardObject* key = find_card_object(role);
    CCardObject* pin = key ? find_card_object_by_id(kRolePin, state->authId) : nullptr;
    if (key && pin) {
        if (std::uint32_t rc = publish(name, key, id, pin)) return rc;
        published = 1;
        if (id == 1 && !m_signPublished) {
            // A signature key guarded by the authentication PIN.
            CCardObject* sign = find_card_object(kRoleSignKey);
            if (sign && sign->m_authId == m_pin1.authId) {
                if (std::uint32_t rc = publish("sign", sign, 1, sign)) return rc;
                m_signPublished = 1;
            }
        }
    }
    return 0;
}

std::uint32_t Pkcs15Card::identify(ISecCredentials** out) {
    *out = nullptr;
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    if (std::uint32_t rc = check_life_cycle()) return rc;
    if (m_credentialsObject)
        return m_credentialsObject->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
    // Keys published by a verification before the first identify join again
    // below, once.
    std::erase_if(m_credentials, [](const Pkcs15CredentialObject& e) { return e.type == 2; });
    m_authPublished = m_signPublished = 0;

    std::string principal;
    bool public_key_mode = false;
    Ref<ICertCertificate> auth_cert;
    CCardObject* auth_object = nullptr;
    Ref<IAlgPublicKey> auth_public, sign_public;
    auto read_keys = [&]() -> std::uint32_t {
        if (read_public_keys(auth_public.put(), sign_public.put()))
            return VeskChainError(kNotPresent, "Failed to read public keys");
        principal = "Anonymous";
        public_key_mode = true;
        return 0;
    };
    if (m_lifeCycle == 2) {
        if (std::uint32_t rc = read_keys()) return rc;
    } else if ((auth_object = find_card_object(kRoleAuthCertificate)) != nullptr) {
        if (auth_object->m_object) {
            if (std::uint32_t rc = auth_object->m_object->query_interface(ICertCertificate::iid, auth_cert.put_void()))
                return rc;
        } else {
            Buffer data;
            std::int32_t kind = 0;
            if (auth_object->GetData(&data, &kind))
                return VeskChainError(kNotPresent, "Failed to read data from Auth certfile");
            if (kind == 1) {
                if (VeskLoadCertificate(&data, auth_cert.put()))
                    return VeskChainError(kNotPresent, "Failed to load certificate");
            } else if (std::uint32_t rc = read_keys()) {
                return rc;
            }
        }
        if (!public_key_mode) {
            if (!auth_cert) return VeskReportError(E_INTERNAL, "Certificate is NULL");
            Ref<ICertName> subject;
            if (std::uint32_t rc = auth_cert->get_subject(subject.put())) return rc;
            LibString text;
            if (std::uint32_t rc = subject->to_string(text.put())) return rc;
            principal = text.c_str() ? text.c_str() : "";
        }
    }

    Ref<ISecCredentials> creds;
    if (std::uint32_t rc = VeskCreateCredentials(principal.c_str(), 1, 1, creds.put()))
        return rc;
    m_credentialsObject = creds.get();
    if (std::uint32_t rc = creds->register_provider("pkcs15", m_link.get())) return rc;

    if (public_key_mode) {
        if (!auth_public || !sign_public)
            VESK_TRACE(TRC_FATAL, "VESK: One of public keys for this unpersonalised PKCS#15 card is NULL.\n");
        if (auth_public) {
            if (std::uint32_t rc = add_credential("auth", kTypePublicKey, auth_public.get(), nullptr)) return rc;
        }
        if (sign_public) {
            if (std::uint32_t rc = add_credential("sign", kTypePublicKey, sign_public.get(), nullptr)) return rc;
        }
    } else {
        LibString card_name;
        if (std::uint32_t rc = get_card_name(card_name.put())) return rc;
        const bool nidel = m_manufacturerId == "NIDEL";
        auto add_cert = [&](const std::string& name, CCardObject* o) {
            const auto load = o->m_location == kLocationUrl ? Pkcs15CredentialLoad::directory : Pkcs15CredentialLoad::card_file;
            return add_credential(name.c_str(), kTypeCertificate, nullptr, o, load);
        };
        auto of_role = [&](std::int32_t role) {
            std::vector<CCardObject*> out;
            if (!find_card_object(role)) return out;
            for (auto& o : m_cardObjects)
                if (o->m_role == role) out.push_back(o.get());
            return out;
        };
        if (std::uint32_t rc = add_credential("auth", kTypeCertificate, auth_cert.get(), auth_object)) return rc;
        const auto auth_certs = of_role(kRoleAuthCertificate);
        int auth_n = nidel ? 2 : 1;
        for (std::size_t i = 1; i < auth_certs.size(); ++i) {
            if (std::uint32_t rc = add_cert(numbered("auth", ++auth_n), auth_certs[i])) return rc;
        }
        const auto sign_certs = of_role(kRoleSignCertificate);
        for (std::size_t i = 0; i < sign_certs.size(); ++i) {
            if (std::uint32_t rc = add_cert(i == 0 ? std::string("sign") : numbered("sign", int(i) + 1), sign_certs[i]))
                return rc;
        }
        const auto ca_certs = of_role(kRoleCaCertificate);
        int ca_n = 1;
        for (std::size_t i = 0; i < ca_certs.size(); ++i) {
            if (i == 0) {
                if (std::uint32_t rc = add_cert("ca", ca_certs[i])) return rc;
                continue;
            }
            if (nidel) break;
            Buffer data;
            std::int32_t kind = 0;
            if (ca_certs[i]->GetData(&data, &kind) || kind != 1) continue;
            if (std::uint32_t rc = add_cert(numbered("ca", ++ca_n), ca_certs[i])) return rc;
        }
        // NIDEL: after the further authentication certificates, or from 2.
        if (nidel && auth_certs.size() < 2) auth_n = 1;
        for (CCardObject* o : of_role(kRoleFurtherCertificate)) {
            const std::string name = nidel ? numbered("auth", ++auth_n) : numbered("ca", ++ca_n);
            if (std::uint32_t rc = add_cert(name, o)) return rc;
        }
        if (nidel) {
            const auto plain = of_role(kRoleCertificate);
            for (std::size_t i = 1; i < plain.size(); ++i) {
                if (std::uint32_t rc = add_cert(numbered("ca", ++ca_n), plain[i])) return rc;
            }
        }
    }
    // In both modes: keys whose PIN was verified before this first identify
    // join again here.
    if (std::uint32_t rc = publish_private_keys(1)) return rc;
    if (std::uint32_t rc = publish_private_keys(2)) return rc;
    if (!m_pin1.needed) {
        Ref<IBase> existing;
        if (lookup("cipher_keys", kTypeKeyContainer, existing.put()) != 0) {
            auto* container = new Pkcs15KeyContainer(m_link.get());
            const std::uint32_t rc = add_credential("cipher_keys", kTypeKeyContainer, container, nullptr);
            (void)container->release();
            if (rc) return rc;
        }
    }
    return creds->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
}

// --- the provider side -------------------------------------------------------------------

std::uint32_t Pkcs15Card::load_credential(Pkcs15CredentialObject& entry) {
    if (entry.load != Pkcs15CredentialLoad::card_file || !entry.card_object) return 0;
    CCardObject* o = entry.card_object;
    if (o->m_object) {
        entry.object = o->m_object.get();
        return 0;
    }
    Buffer data;
    std::int32_t kind = 0;
    if (std::uint32_t rc = o->GetData(&data, &kind)) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to get binary data from the card object\n");
        return rc;
    }
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = VeskLoadCertificate(&data, cert.put())) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to load certificate\n");
        return rc;
    }
    entry.object = static_cast<IBase*>(cert.get());
    return 0;
}

std::uint32_t Pkcs15Card::lookup(const char* name, std::uint32_t type, IBase** out) {
    *out = nullptr;
    const char* n = name ? name : "";
    if (type == kTypeCard && same_text_nocase(n, "card"))
        return query_interface(IBase::iid, reinterpret_cast<void**>(out));
    for (auto& entry : m_credentials) {
        if (entry.name != n || static_cast<std::uint32_t>(entry.type) != type) continue;
        if (!entry.object) {
            Lock lock(*this);
            if (std::uint32_t rc = lock.result()) return rc;
            if (std::uint32_t rc = load_credential(entry)) return rc;
        }
        if (entry.object) return entry.object->query_interface(IBase::iid, reinterpret_cast<void**>(out));
    }
    return E_NOT_FOUND;
}

std::uint32_t Pkcs15Card::unregister_object(const char*, std::uint32_t) {
    return VeskReportError(E_NOT_SUPPORTED, "remove");
}

std::uint32_t Pkcs15Card::list_objects(IBase** iterator, char** name, std::uint32_t& type) {
    *name = nullptr;
    if (!*iterator) {
        CredentialsIterator snapshot;
        for (const auto& e : m_credentials) snapshot.entries.emplace_back(e.name, static_cast<std::uint32_t>(e.type));
        *iterator = new CredentialsIteratorWrap(std::move(snapshot));
    }
    auto& it = CredentialsIteratorWrap::from(*iterator)->position;
    if (it.at >= it.entries.size()) return kIteratorEnd;
    const auto& [n, t] = it.entries[it.at++];
    type = t;
    return dup_out(n, name);
}

std::uint32_t Pkcs15Card::process_pacs() { return 0; }

} // namespace vesk
