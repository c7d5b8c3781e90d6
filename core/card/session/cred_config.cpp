// Named credentials of the machine hive (Software\Qorvel\Vesk\Credentials),
// the credentials of the cards in all readers, and the process credentials.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/asn1/oid.h"
#include "core/card/credentials/stored_value.h"
#include "core/card/manager/card_manager.h"
#include "core/card/session/session.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"

namespace vesk {
namespace {

// 1.3.14.3.2.51, triple-DES ECB: the cipher of a symmetric key without "oid".
constexpr std::uint8_t kDefaultCipherOid[] = {0x2B, 0x0E, 0x03, 0x02, 0x33};

// Opens a child key and hands its ownership to the returned pointer. Any result but CfgOk gives
// null, and the caller picks the error to report. The load path passes 0 as flags, the save path
// write and create. raw starts as null, so the close after a failed open gets either null or
// whatever the open left there.
vyx::CfgKeyPtr open_sub(vyx::CfgKey parent, const char* name, std::uint32_t flags) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenSubKey(parent, name, flags, &raw) != vyx::CfgOk) {
        (void)vyx::CfgCloseKey(raw, 0);
        return nullptr;
    }
    return vyx::CfgKeyPtr(raw);
}

// The trace names the key and the value, while the reported error has one fixed text. With key
// "k1" and what "the key" the trace ends in "Failed to read the key of credential object k1".
std::uint32_t registry_setting_error(const char* key, const char* what) {
    VESK_TRACE(TRC_ERROR, "VESK: Failed to read %s of credential object %s\n", what, key);
    return VeskReportError(E_REGISTRY_ERROR, "Failed to read registry setting");
}

// Loads the object key `name` under a credential's key into `cred`.
std::uint32_t load_object(vyx::CfgKey credential, const char* name, ISecCredentials* cred) {
    vyx::CfgKeyPtr key = open_sub(credential, name, 0);
    if (!key) return registry_setting_error(name, "the key");
    // n goes into a read as the room available and comes back as the length found, so it has to be
    // set again before each read that shares it.
    std::uint32_t type = 0, n = sizeof type;
    if (vyx::CfgGetValue(key.get(), "type", vyx::CfgTypeDword, 0, &type, &n) != vyx::CfgOk)
        return registry_setting_error(name, "\"type\"");
    std::string object_name;
    // The object is registered under this value, not under the name of its key. The key's name
    // serves for messages, for opening the stored value and for creating a cipher key, so the two
    // may differ, just as key_name and object_name do when saving.
    if (!read_credential_string(key.get(), "name", 99, object_name)) return registry_setting_error(name, "\"name\"");
    // Without "value" there are no object bytes; what an "object" string
    // would stand for is not known, so such a key is refused.
    SecureBuffer stored(8192);
    n = static_cast<std::uint32_t>(stored.size());
    if (vyx::CfgGetValue(key.get(), "value", vyx::CfgTypeBinary, 0, stored.data(), &n) != vyx::CfgOk)
        return registry_setting_error(name, "\"value\"");
    // Cuts the 8192 byte buffer down to what was read; without this the unused tail would be taken
    // as part of the stored value.
    stored.resize(n);
    // Turned away before the stored bytes are opened. The last branch further down relies on this:
    // what is neither certificate nor private key there must be a symmetric key.
    if (type != kCredCertificate && type != kCredPrivateKey && type != kCredSymmetricKey) {
        VESK_TRACE(TRC_ERROR, "VESK: Credential type '%d' not recognized\n", int(type));
        return VeskReportError(E_NOT_SUPPORTED, "Credential type '%d' not recognized", int(type));
    }
    SecureBuffer plain;
    // Counterpart of seal_stored_value in VeskSaveCredentials. Both are given the type, so a value
    // has to be opened with the type it was sealed under.
    if (std::uint32_t rc = open_stored_value(type, stored.span(), name, plain)) return rc;
    WipedBuffer value;
    // The loaders below take a Buffer, so the opened bytes go into one; a nonzero result of assign
    // is reported as lack of memory.
    if (value.b.assign(plain.data(), plain.size())) return VeskReportError(E_NO_MEMORY, "credential value");

    Ref<IBase> object;
    if (type == kCredCertificate) {
        Ref<ICertCertificate> cert;
        if (std::uint32_t rc = VeskLoadCertificate(&value.b, cert.put())) return rc;
        // Each branch ends with its object as a counted IBase reference, which keeps it alive
        // after the typed reference of the branch is gone.
        if (std::uint32_t rc = cert->query_interface(IBase::iid, object.put_void())) return rc;
    } else if (type == kCredPrivateKey) {
        Ref<IAlgAsymmetric> rsa;
        // Private keys are loaded through the RSA algorithm without looking for an "oid" value;
        // the save path writes "oid" for symmetric keys only.
        if (std::uint32_t rc = alg_from_oid(oidRsaPkcs, AlgType::asymmetric, rsa)) return rc;
        Ref<IAlgPrivateKey> pk;
        if (std::uint32_t rc = rsa->load_private_key(value.b, pk.put())) return rc;
        if (std::uint32_t rc = pk->query_interface(IBase::iid, object.put_void())) return rc;
    } else {
        Buffer oid;
        std::vector<std::uint8_t> oid_bytes(255);
        n = static_cast<std::uint32_t>(oid_bytes.size());
        // "oid" is optional: any result but CfgOk selects the default cipher and leaves a trace,
        // but does not fail the load. When it is found, the 255 bytes of room shrink to the length
        // read, since the whole vector is taken as the identifier.
        if (vyx::CfgGetValue(key.get(), "oid", vyx::CfgTypeBinary, 0, oid_bytes.data(), &n) == vyx::CfgOk) {
            oid_bytes.resize(n);
        } else {
            VESK_TRACE(TRC_ERROR, "VESK: No algorithm for %s, using 1.3.14.3.2.51 (ISO-algorithm-desECB3)\n", name);
            oid_bytes.assign(std::begin(kDefaultCipherOid), std::end(kDefaultCipherOid));
        }
        if (oid.assign(oid_bytes.data(), oid_bytes.size())) return VeskReportError(E_NO_MEMORY, "oid");
        Ref<IAlgCipher> cipher;
        if (std::uint32_t rc = alg_from_id(oid, AlgType::symmetric, Buffer{}, cipher)) return rc;
        Ref<IAlgCipherKey> ck;
        if (std::uint32_t rc = cipher->create_key(name, value.b, ck.put())) return rc;
        if (std::uint32_t rc = ck->query_interface(IBase::iid, object.put_void())) return rc;
    }
    // A refusal by register_object becomes the result here and ends the whole load in
    // VeskLoadCredentials.
    return cred->register_object(object_name.c_str(), type, object.get());
}

// The bytes to store of the object (name, type) of `cred`; for a symmetric
// key also its algorithm's identifier.
std::uint32_t object_bytes(ISecCredentials* cred, std::uint32_t type, const char* name, SecureBuffer& bytes,
                           Buffer& oid) {
    Ref<IBase> object;
    // The lookup needs both name and type to fit, so the type saved is the one the object was
    // registered with.
    if (std::uint32_t rc = cred->lookup(name, type, object.put())) return rc;
    if (type == kCredCertificate) {
        auto cert = object.query<ICertCertificate>();
        if (!cert) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to load certificate\n");
            return VeskReportError(E_CERT_DECODE_ERROR, "Failed to load certificate");
        }
        Buffer der;
        if (std::uint32_t rc = cert->encode(der)) return rc;
        bytes.assign(der.data, static_cast<std::size_t>(der.size));
        return 0;
    }
    if (type == kCredPrivateKey) {
        // query gives null when the object lacks the interface, which means it was registered
        // under a type it does not have.
        auto key = object.query<IAlgPrivateKey>();
        if (!key) return VeskReportError(E_CERT_DECODE_ERROR, "Failed to load private key");
        WipedBuffer data;
        if (std::uint32_t rc = key->get_data(data.b)) return rc;
        bytes.assign(data.b.data, static_cast<std::size_t>(data.b.size));
        return 0;
    }
    // VeskSaveCredentials lets just three types through and two have returned by now, so a
    // symmetric key is what remains.
    auto key = object.query<IAlgCipherKey>();
    if (!key) return VeskReportError(E_CERT_DECODE_ERROR, "Failed to load symmetric key");
    WipedBuffer data;
    if (std::uint32_t rc = key->get_data(data.b)) return rc;
    bytes.assign(data.b.data, static_cast<std::size_t>(data.b.size));
    Ref<IAlgAlgorithm> alg;
    if (std::uint32_t rc = key->get_alg(alg.put())) return rc;
    // Becomes the "oid" value, from which load_object later picks the cipher. For the other two
    // types oid stays empty and is not written.
    return alg->get_id(oid);
}

// Shared ending for registry writes that fail once the credential's key is open.
std::uint32_t save_failed() {
    VESK_TRACE(TRC_ERROR, "VESK: Failed to save credentials\n");
    return VeskReportError(E_REGISTRY_ERROR, "Failed to save credentials");
}

} // namespace
} // namespace vesk

using namespace vesk;

// A credential's key comes in two forms. With a "Module" string the credentials come from an
// instance of that module; otherwise they are built from "PrincipalId" and one subkey per object.
// Once the parameters are checked, *out is cleared before any other step can fail.
std::uint32_t VeskLoadCredentials(const char* name, ISecCredentials** out) {
    if (!name || !out) return VeskReportError(E_INVALID_PARAMETER, "VeskLoadCredentials: missing parameter");
    *out = nullptr;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "Credentials", 0) != vyx::CfgOk) {
        (void)vyx::CfgCloseKey(raw, 0);
        VESK_TRACE(TRC_ERROR, "VESK: Failed to read Vesk\\Credentials registry setting\n");
        return VeskReportError(E_REGISTRY_ERROR, "Failed to read Vesk\\Credentials registry setting");
    }
    vyx::CfgKeyPtr root(raw);
    vyx::CfgKeyPtr key = open_sub(root.get(), name, 0);
    // Any failure to open the named key counts as not found, with the name as the detail, which
    // sets it apart from the registry errors around it.
    if (!key) return VeskReportError(kSComNotFound, "%s", name);

    std::string module;
    // "Module" takes precedence: when it is present, "PrincipalId" and the object keys are not
    // read at all.
    if (read_credential_string(key.get(), "Module", 255, module)) {
        VESK_TRACE(TRC_INFO, "VESK: Loading module %s for credential %s\n", module.c_str(), name);
        Ref<IBase> instance;
        if (sComLoadInstance(module.c_str(), instance.put_void()) != 0 || !instance ||
            instance->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out)) != 0) {
            *out = nullptr;
            return VeskReportError(E_DATA_ERROR, "Failed to obtain credentials from %s\n", module.c_str());
        }
        return 0;
    }
    std::string principal;
    if (!read_credential_string(key.get(), "PrincipalId", 255, principal))
        return VeskReportError(E_REGISTRY_ERROR, "Failed to read registry setting");
    // Objects gather in this local reference and *out is filled only at the end, so an object that
    // fails to load drops the partly filled set instead of handing it out.
    Ref<ISecCredentials> cred;
    if (std::uint32_t rc = VeskCreateCredentials(principal.c_str(), kPrincipalRegistry, kCredentialSoft, cred.put()))
        return rc;
    std::vector<std::string> objects;
    if (vyx::CfgListSubKeys(key.get(), &objects) != vyx::CfgOk)
        return VeskReportError(E_REGISTRY_ERROR, "Failed to read registry setting");
    for (const std::string& object : objects) {
        // A key name of 256 or more characters is passed over without an error, one of 255 is
        // still loaded. Any other trouble with an object ends the load.
        if (object.size() > 255) continue;
        if (std::uint32_t rc = load_object(key.get(), object.c_str(), cred.get())) return rc;
    }
    return cred->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
}

// Writes one object per call, so a credential with a certificate and a private key takes two calls
// with different key names. "value" is written last, and load_object refuses a key without it.
std::uint32_t VeskSaveCredentials(ISecCredentials* credentials, std::uint32_t type, const char* object_name,
                                  const char* credential_name, const char* key_name) {
    if (type != kCredSymmetricKey && type != kCredPrivateKey && type != kCredCertificate)
        return VeskReportError(E_NOT_SUPPORTED, "Object type not supported");
    if (!credentials || !object_name || !credential_name || !key_name)
        return VeskReportError(E_INVALID_PARAMETER, "VeskSaveCredentials: missing parameter");
    // With these flags a missing Credentials key, credential key or object key is created on the
    // way instead of being an error.
    const std::uint32_t rw = vyx::CfgFlagWrite | vyx::CfgFlagCreate;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "Credentials", rw) != vyx::CfgOk) {
        (void)vyx::CfgCloseKey(raw, 0);
        return VeskReportError(E_REGISTRY_ERROR, "Failed to open Vesk\\Credentials key");
    }
    vyx::CfgKeyPtr root(raw);
    vyx::CfgKeyPtr key = open_sub(root.get(), credential_name, rw);
    if (!key) return VeskReportError(E_REGISTRY_ERROR, "Failed to open/create credentials \"%s\"", credential_name);
    LibString id;
    if (std::uint32_t rc = credentials->get_id(id.put())) return rc;
    // An id that comes back as null is stored as an empty string. String lengths include the
    // closing NUL: "abc" is written with length 4, "" with 1.
    const char* principal = id.c_str() ? id.c_str() : "";
    (void)vyx::CfgSetValue(key.get(), "PrincipalId", vyx::CfgTypeString, 0, 0, principal,
                           static_cast<std::uint32_t>(std::strlen(principal) + 1));
    vyx::CfgKeyPtr object = open_sub(key.get(), key_name, rw);
    if (!object) return save_failed();
    if (vyx::CfgSetValue(object.get(), "type", vyx::CfgTypeDword, 0, 0, &type, sizeof type) != vyx::CfgOk ||
        vyx::CfgSetValue(object.get(), "name", vyx::CfgTypeString, 0, 0, object_name,
                         static_cast<std::uint32_t>(std::strlen(object_name) + 1)) != vyx::CfgOk)
        return save_failed();

    SecureBuffer bytes;
    Buffer oid;
    if (std::uint32_t rc = object_bytes(credentials, type, object_name, bytes, oid)) return rc;
    if (type == kCredSymmetricKey &&
        vyx::CfgSetValue(object.get(), "oid", vyx::CfgTypeBinary, 0, 0, oid.data,
                         static_cast<std::uint32_t>(oid.size)) != vyx::CfgOk)
        return save_failed();
    std::vector<std::uint8_t> stored;
    // What reaches the registry is the sealed form; the plain bytes stay in the SecureBuffer.
    if (std::uint32_t rc = seal_stored_value(type, bytes.span(), stored)) return rc;
    if (vyx::CfgSetValue(object.get(), "value", vyx::CfgTypeBinary, 0, 0, stored.data(),
                         static_cast<std::uint32_t>(stored.size())) != vyx::CfgOk)
        return save_failed();
    return 0;
}

// The credential file is exchanged through export and import of a
// credentials object; these two report 507 with an empty detail.
std::uint32_t VeskImportCredentials(const char*, const Buffer*) { return VeskReportError(E_NOT_IMPLEMENTED, "%s", ""); }

std::uint32_t VeskExportCredentials(ISecCredentials*, Buffer*) { return VeskReportError(E_NOT_IMPLEMENTED, "%s", ""); }

// Passes the pointer on unchecked, null included, and reports success in every case.
std::uint32_t VeskLogon(ISecCredentials* credentials) {
    set_process_credentials(reinterpret_cast<IBase*>(credentials));
    return 0;
}

// Appends to list without clearing it. A reader that is empty or fails is skipped, so the result
// can be 0 with nothing added; errors come only from counting the readers, from finding none and
// from lack of memory.
std::uint32_t vesk::VeskListCredentials(std::vector<Ref<ISecCredentials>>& list, bool hardware_only) {
    std::uint16_t count = 0;
    if (std::uint32_t rc = VeskReaderCount(&count)) return rc;
    if (count == 0) {
        VESK_TRACE(TRC_ERROR, "VESK: VeskListCredentials got 0 as number of readers, No reader(s) found.\n");
        return E_NOT_FOUND;
    }
    IBase* iterator = nullptr;
    for (;;) {
        LibString name;
        std::uint32_t type = 0;
        // A null iterator starts the listing and the object put there carries the position between
        // calls. Any nonzero result ends the loop, be it the end of the list or a failure.
        if (VeskListReaders(&iterator, &type, name.put()) != 0) break;
        Ref<ICardReader> reader;
        if (VeskOpenReader(name.c_str(), reader.put()) != 0) continue;
        std::uint32_t present = 0;
        if (reader->card_present(present) != 0 || !present) continue;
        Ref<ICardCard> card;
        if (reader->open_card(card.put()) != 0) {
            VESK_TRACE(TRC_ERROR, "VESK:: VeskListCredentials cannot open card\n");
            continue;
        }
        Ref<ISecCredentials> cred;
        if (card->identify(cred.put()) != 0 || !cred) {
            VESK_TRACE(TRC_INFO, "VESK: No credentials obtained\n");
            VESK_TRACE(TRC_ERROR, "VESK: VeskListCredentials failed to get card credential\n");
            continue;
        }
        std::uint32_t principal_type = 0;
        std::int32_t credential_type = 0;
        // The type is asked for only when hardware_only is set. Credentials that cannot tell their
        // type are then left out, like those of another type.
        if (hardware_only && (cred->get_type(principal_type, credential_type) != 0 || credential_type != kCredentialCard))
            continue;
        try {
            // A failing push_back throws; catching it here lets the iterator be released and turns
            // the exception into an error code. Entries added earlier stay in list.
            list.push_back(std::move(cred));
        } catch (...) {
            if (iterator) iterator->release();
            return VeskReportError(E_NO_MEMORY, "VeskListCredentials");
        }
        VESK_TRACE(TRC_VERBOSE, "VESK: Card credentials obtained\n");
    }
    if (iterator) iterator->release();
    return 0;
}
