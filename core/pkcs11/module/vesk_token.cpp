// The object token of slot 1000.
#include <cstring>

#include "core/pkcs11/module/controls.h"
#include "core/pkcs11/module/module_impl.h"
#include "core/pkcs11/module/tokens.h"
#include "core/pkcs11/text/pkcs11_text.h"
#include "core/runtime/base/errors.h"
#include "core/store/certdb/store.h"
#include "core/runtime/os/trace.h"

namespace vesk::p11 {

// Implements a token that lives wholly in software: it publishes the machine's trusted
// certificates as objects, takes further objects from callers and hands out cipher controls. The
// constructor fills info_ and loads the certificates, while the mechanism list stays empty until
// DetectMechanisms runs, directly or through Reset. Objects from both sources end up in objects_,
// which lock_ guards once the token is in use. Encryption and decryption share one path, which
// resolves the key handle and picks a control by the kind of key.
CVeskToken::CVeskToken(CSlot* slot) : CMechanismToken(slot) {
    pkcs11::pad_copy(info_.label, sizeof info_.label, "Kelvaro Object Token");
    pkcs11::pad_copy(info_.manufacturerID, sizeof info_.manufacturerID, "Kelvaro");
    pkcs11::pad_copy(info_.model, sizeof info_.model, "Kelvaro");
    pkcs11::pad_copy(info_.serialNumber, sizeof info_.serialNumber, "000000");
    pkcs11::pad_copy(info_.utcTime, sizeof info_.utcTime, "");
    info_.flags = CKF_WRITE_PROTECTED;
    load_trusted_certificates();
    info_.ulMaxSessionCount = 100;
    info_.ulSessionCount = 0;
    info_.ulMaxRwSessionCount = 100;
    info_.ulRwSessionCount = 0;
    info_.ulMaxPinLen = 64;
    info_.ulMinPinLen = 0;
    info_.hardwareVersion = {7, 0};
    info_.firmwareVersion = {7, 0};
}

// A store that does not open leaves the token without certificates but still usable, since nothing
// is reported to the constructor.
void CVeskToken::load_trusted_certificates() {
    sComMember<ICertCertificateStore> store;
    if (VeskOpenCertificateStore("TrustedCertificates", store.put()) != 0) return;
    IBase* iterator = nullptr;
    IBase* entry = nullptr;
    // Any nonzero result ends the walk, be it the end of the list or an error; objects added so
    // far stay.
    while (store->list(&iterator, &entry) == 0) {
        sComMember<IBase> held;
        // attach takes over the reference that list handed out, so every continue below releases
        // the entry.
        held.attach(entry);
        entry = nullptr;
        sComMember<ICertCertificate> cert = held.query<ICertCertificate>();
        if (!cert) continue;
        sComMember<ICertName> subject;
        LibString text;
        if (cert->get_subject(subject.put()) != 0 || subject->to_string(text.put()) != 0 || !text.c_str()) continue;
        // All three objects of one certificate carry this label: subject text "X" gives
        // "Trusted:X" on each.
        const std::string label = std::string("Trusted:") + text.c_str();
        auto* c = new CCertificate;
        sComMember<CObj> certificate;
        certificate.attach(c);
        // Either step returning nonzero skips the rest of this certificate. Objects already pushed
        // remain, so a failure at the public key still leaves the certificate and its trust object
        // listed.
        if (c->init_certificate(label, this) || c->init_from_certificate(cert.get())) continue;
        objects_.push_back(certificate);
        auto* t = new CTrustObject;
        sComMember<CObj> trust;
        trust.attach(t);
        if (t->init_trust_object(label, this) || t->init_from_certificate(cert.get())) continue;
        objects_.push_back(trust);
        auto* k = new CPublicKey;
        sComMember<CObj> key;
        key.attach(k);
        if (k->init_public_key(label, this) || k->init_from_certificate(cert.get())) continue;
        objects_.push_back(key);
    }
    if (iterator) iterator->release();
}

std::uint32_t CVeskToken::GetCredentials(sComMember<ISecCredentials>&) {
    return report(CKR_FUNCTION_NOT_SUPPORTED, "The object token has no card");
}

CK_RV CVeskToken::GetTokenInfo(CK_TOKEN_INFO* info) {
    if (!info) return report(CKR_GENERAL_ERROR, "pInfo is NULL");
    std::lock_guard g(lock_);
    *info = info_;
    return CKR_OK;
}

// Any user type and PIN succeeds, and user_ and so_ stay as they were.
CK_RV CVeskToken::login(CK_USER_TYPE, const CK_UTF8CHAR*, CK_ULONG) {
    VESK_TRACE(TRC_DFLOW, " P11: CVeskToken::login: No action taken\n");
    return CKR_OK;
}

CK_RV CVeskToken::logout() {
    VESK_TRACE(TRC_DFLOW, " P11: CVeskToken::logout: No action taken\n");
    return CKR_OK;
}

CK_RV CVeskToken::create_object(const CK_ATTRIBUTE* entries, CK_ULONG count, CK_OBJECT_HANDLE* handle) {
    if (!handle) return report(CKR_ARGUMENTS_BAD, "phObject is NULL");
    // This loop only traces, giving type and length but not the value; a null entries skips it and
    // is left to make_object.
    for (CK_ULONG i = 0; entries && i < count; ++i) {
        const CK_ATTRIBUTE& e = entries[i];
        VESK_TRACE(TRC_VERBOSE, " P11: CVeskToken::create_object: %s == <data %x>\n",
                   pkcs11::P11AttributeName(e.type).c_str(), unsigned(e.ulValueLen));
    }
    sComMember<CObj> object;
    // The object is built before the lock is taken; a class the module does not make yields
    // CKR_TEMPLATE_INCOMPLETE.
    if (CK_RV rv = make_object(entries, count, CKR_TEMPLATE_INCOMPLETE, object)) return rv;
    std::lock_guard g(lock_);
    // Tested under the same lock as the insertion, so no object joins the list of a token already
    // shut down. The caller's handle is written only on success.
    if (shut_down_) return report(CKR_TOKEN_NOT_PRESENT);
    objects_.push_back(object);
    *handle = object->handle();
    return CKR_OK;
}

CK_RV CVeskToken::DetectMechanisms() {
    {
        std::lock_guard g(lock_);
        // Reset also lands here, so the old entries go first and the list is rebuilt rather than
        // extended.
        mechanisms_.clear();
    }
    // False asks for software mechanisms. The filter must stay free of captures, because it is
    // passed as a plain function pointer.
    return detect_mechanisms(false, [](AlgType kind) {
        return kind == AlgType::symmetric || kind == AlgType::asymmetric || kind == AlgType::hash ||
               kind == AlgType::signature;
    });
}

CK_RV CVeskToken::control(bool encrypt, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                          sComMember<COperationControl>& out) {
    // Checked first because the trace below already needs the mechanism.
    if (!mechanism) return report(CKR_ARGUMENTS_BAD, "pMechanism is NULL");
    VESK_TRACE(TRC_VERBOSE, "VESK: Returning PKCS#11 control for mechanism %s\n",
               pkcs11::P11MechanismText(mechanism).c_str());
    sComMember<CGlobals> globals = current_state();
    if (!globals) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    sComMember<CObj> object;
    // The handle is looked up through the module's state, not in this token's objects_.
    if (CK_RV rv = globals->GetObject(key, object)) return rv;
    // A secret key serves both directions, a public key only encrypts and a private key only
    // decrypts. A private key with encrypt true therefore matches no case and ends in
    // CKR_FUNCTION_NOT_SUPPORTED.
    if (object->kind() == kKindSecretKey) return MakeCipherControl(encrypt, this, mechanism, object.get(), out);
    if (encrypt && object->kind() == kKindPublicKey) return MakeRsaEncryptControl(this, mechanism, object.get(), out);
    if (!encrypt && object->kind() == kKindPrivateKey) return MakeRsaDecryptControl(this, mechanism, object.get(), out);
    return report(CKR_FUNCTION_NOT_SUPPORTED, "The key cannot do that");
}

CK_RV CVeskToken::GetEncryptControl(const CK_MECHANISM* m, CK_OBJECT_HANDLE k, sComMember<COperationControl>& out) {
    return control(true, m, k, out);
}

CK_RV CVeskToken::GetDecryptControl(const CK_MECHANISM* m, CK_OBJECT_HANDLE k, sComMember<COperationControl>& out) {
    return control(false, m, k, out);
}

} // namespace vesk::p11
