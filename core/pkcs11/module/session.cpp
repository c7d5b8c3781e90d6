// The PKCS#11 session: opening, information, the routing of log-in and
// object creation to the token, object search and the single active
// operation.
#include "core/pkcs11/module/module_impl.h"
#include "core/pkcs11/text/pkcs11_text.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::p11 {
namespace {

// When a step ends the active operation, by the step's result.
struct EndRule {
    bool on_success_with_output; // a call that delivered its result
    bool on_any_success;
    bool keeps_on_device_error; // CKR_DEVICE_ERROR leaves the operation to be retried
    bool keeps_on_short_buffer; // CKR_BUFFER_TOO_SMALL leaves it for a bigger buffer
};

bool ends(const EndRule& rule, CK_RV rv, bool has_output) {
    if (rv == CKR_OK) return rule.on_any_success || (rule.on_success_with_output && has_output);
    if (rv == CKR_BUFFER_TOO_SMALL && rule.keeps_on_short_buffer) return false;
    if (rv == CKR_DEVICE_ERROR && rule.keeps_on_device_error) return false;
    return true;
}

constexpr EndRule kCipherOne{true, false, true, true};     // Encrypt, Decrypt, their Final
constexpr EndRule kCipherUpdate{false, false, true, true}; // EncryptUpdate, DecryptUpdate
constexpr EndRule kOne{true, false, false, true};          // Digest, Sign, SignRecover, VerifyRecover, finals
constexpr EndRule kUpdate{false, false, false, true};      // DigestUpdate, VerifyUpdate
constexpr EndRule kSignUpdate{false, false, false, false};
constexpr EndRule kVerify{false, true, false, true};

bool is_cipher(OperationKind k) { return k == OperationKind::encrypt || k == OperationKind::decrypt; }

} // namespace

std::uint32_t CP11Session::query_interface(const IID& id, void** out) {
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

CP11Session::~CP11Session() {
    if (token_ && counted_) {
        if (read_write_) token_->CloseRwSession();
        else token_->CloseRoSession();
    }
}

CK_RV CP11Session::Open(CToken* token, CK_FLAGS flags) {
    token_ = token;
    flags_ = flags;
    if (!(flags & CKF_SERIAL_SESSION))
        return report(CKR_SESSION_PARALLEL_NOT_SUPPORTED, "Parallel sessions are not supported");
    if (flags & CKF_RW_SESSION) {
        if (token->IsWriteProtected()) return report(CKR_TOKEN_WRITE_PROTECTED, "The token is write-protected");
        if (CK_RV rv = token->OpenRwSession()) return rv;
        read_write_ = true;
    } else {
        if (token->IsSoLoggedIn()) return report(CKR_SESSION_READ_WRITE_SO_EXISTS, "The security officer is logged in");
        if (CK_RV rv = token->OpenRoSession()) return rv;
    }
    counted_ = true;
    return CKR_OK;
}

void CP11Session::set_identity(CK_SESSION_HANDLE handle, CK_SLOT_ID slot, void* application, CK_NOTIFY notify) {
    handle_ = handle;
    slot_id_ = slot;
    application_ = application;
    notify_ = notify;
}

void CP11Session::Invalidate() {
    sComMember<COperationControl> control;
    {
        std::lock_guard g(lock_);
        if (closed_) return;
        closed_ = true;
        control = std::move(control_);
    }
    if (control) control->EndOper();
}

CK_RV CP11Session::GetSessionInfo(CK_SESSION_INFO* info) {
    if (!info) return report(CKR_ARGUMENTS_BAD, "pInfo is NULL");
    info->slotID = slot_id_;
    info->flags = flags_;
    info->ulDeviceError = 0;
    const bool user = token_ && token_->IsUserLoggedIn();
    if (read_write_) {
        info->state = user ? CKS_RW_USER_FUNCTIONS
                           : (token_ && token_->IsSoLoggedIn() ? CKS_RW_SO_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
    } else {
        info->state = user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
}

CK_RV CP11Session::current_token(sComMember<CToken>& out) {
    sComMember<CGlobals> globals = current_state();
    if (!globals) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (CK_RV rv = globals->GetToken(slot_id_, out)) return rv;
    // A token that the slot holds now but that the session was not opened on.
    if (out.get() != token_.get()) return report(CKR_SESSION_HANDLE_INVALID, "The session's token is gone");
    return CKR_OK;
}

CK_RV CP11Session::Login(CK_USER_TYPE type, const CK_UTF8CHAR* pin, CK_ULONG length) {
    sComMember<CToken> token;
    if (CK_RV rv = current_token(token)) return rv;
    // A context-specific log-in serves the operation that needs it.
    if (type == CKU_CONTEXT_SPECIFIC && !control_)
        return report(CKR_OPERATION_NOT_INITIALIZED, "No operation to log in for");
    return token->login(type, pin, length);
}

CK_RV CP11Session::Logout() {
    sComMember<CToken> token;
    if (CK_RV rv = current_token(token)) return rv;
    return token->logout();
}

CK_RV CP11Session::CreateObject(const CK_ATTRIBUTE* entries, CK_ULONG count, CK_OBJECT_HANDLE* handle) {
    sComMember<CToken> token;
    if (CK_RV rv = current_token(token)) return rv;
    return token->create_object(entries, count, handle);
}

CK_RV CP11Session::FindObjectsInit(const CK_ATTRIBUTE* entries, CK_ULONG count) {
    if (vyx::DbgEnabled(vyx::TRC_VERBOSE)) {
        for (CK_ULONG i = 0; i < count; ++i) {
            const CK_ATTRIBUTE& e = entries[i];
            const std::string name = pkcs11::P11AttributeName(e.type);
            if (e.type == CKA_CLASS && e.pValue && e.ulValueLen == sizeof(CK_OBJECT_CLASS)) {
                VESK_TRACE(TRC_VERBOSE, "CSession::FindObjectsInit: Attr %s == %s\n", name.c_str(),
                           pkcs11::P11ObjectClassName(*static_cast<const CK_OBJECT_CLASS*>(e.pValue)));
            } else {
                VESK_TRACE(TRC_VERBOSE, "CSession::FindObjectsInit: Attr %s == <data %x>\n", name.c_str(),
                           unsigned(e.ulValueLen));
                pkcs11::P11DumpBytes("CSession:FindObjectsInit", e.pValue, e.pValue ? e.ulValueLen : 0,
                                     vyx::TRC_VERBOSE.bits);
            }
        }
    }
    found_.clear();
    find_position_ = 0;
    sComMember<CToken> token;
    if (CK_RV rv = current_token(token)) return rv;
    return token->FindObjects(entries, count, found_);
}

CK_RV CP11Session::FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* found) {
    if (find_position_ < 0) return report(CKR_OPERATION_NOT_INITIALIZED, "No search is active");
    if ((!handles && max) || !found) return report(CKR_ARGUMENTS_BAD, "phObject is NULL");
    const std::size_t left = found_.size() - std::size_t(find_position_);
    const std::size_t n = std::min<std::size_t>(max, left);
    for (std::size_t i = 0; i < n; ++i) handles[i] = found_[std::size_t(find_position_) + i];
    find_position_ += static_cast<long long>(n);
    *found = n;
    return CKR_OK;
}

CK_RV CP11Session::FindObjectsFinal() {
    if (find_position_ < 0) return report(CKR_OPERATION_NOT_INITIALIZED, "No search is active");
    found_.clear();
    find_position_ = -1;
    return CKR_OK;
}

// --- The active operation ---------------------------------------------------

void CP11Session::end_operation() {
    sComMember<COperationControl> control = std::move(control_);
    if (control) control->EndOper();
}

CK_RV CP11Session::require(OperationKind kind) const {
    if (!control_) return report(CKR_OPERATION_NOT_INITIALIZED, "No operation is active");
    if (kind_ != kind) {
        return report(CKR_OPERATION_NOT_INITIALIZED,
                      kind == OperationKind::decrypt ? "not initialized for decryption" : "Another operation is active");
    }
    return CKR_OK;
}

CK_RV CP11Session::OperationInit(OperationKind kind, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    if (control_) return report(CKR_OPERATION_ACTIVE, "An operation is active");
    sComMember<CToken> token;
    if (CK_RV rv = current_token(token)) return rv;
    sComMember<COperationControl> control;
    CK_RV rv = CKR_OK;
    switch (kind) {
    case OperationKind::encrypt: rv = token->GetEncryptControl(mechanism, key, control); break;
    case OperationKind::decrypt: rv = token->GetDecryptControl(mechanism, key, control); break;
    case OperationKind::digest: rv = token->GetDigestControl(mechanism, control); break;
    case OperationKind::sign: rv = token->GetSignControl(mechanism, key, control); break;
    case OperationKind::sign_recover: rv = token->GetSignRecoverControl(mechanism, key, control); break;
    case OperationKind::verify: rv = token->GetVerifyControl(mechanism, key, control); break;
    case OperationKind::verify_recover: rv = token->GetVerifyRecoverControl(mechanism, key, control); break;
    }
    if (rv) return rv;
    if (!control) return report(CKR_GENERAL_ERROR, "No control");
    control_ = control;
    kind_ = kind;
    if (CK_RV init = control_->InitOper()) {
        end_operation();
        return init;
    }
    return CKR_OK;
}

CK_RV CP11Session::OperationOne(OperationKind kind, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                                CK_ULONG* out_len) {
    if (kind == OperationKind::sign_recover && control_ && kind_ == kind) {
        if (CK_RV rv = control_->InitOper()) return rv;
    }
    if (CK_RV rv = require(kind)) return rv;
    const CK_RV rv = control_->Oper(in, in_len, out, out_len);
    if (ends(is_cipher(kind) ? kCipherOne : kOne, rv, out != nullptr)) end_operation();
    return rv;
}

CK_RV CP11Session::OperationUpdate(OperationKind kind, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                                   CK_ULONG* out_len) {
    if (CK_RV rv = require(kind)) return rv;
    const CK_RV rv = control_->UpdateOper(in, in_len, out, out_len);
    const EndRule& rule = is_cipher(kind) ? kCipherUpdate : kind == OperationKind::sign ? kSignUpdate : kUpdate;
    if (ends(rule, rv, false)) end_operation();
    return rv;
}

CK_RV CP11Session::OperationFinal(OperationKind kind, CK_BYTE* out, CK_ULONG* out_len) {
    if (CK_RV rv = require(kind)) return rv;
    const CK_RV rv = control_->FinalOper(out, out_len);
    if (ends(is_cipher(kind) ? kCipherOne : kOne, rv, out != nullptr)) end_operation();
    return rv;
}

CK_RV CP11Session::Verify(const CK_BYTE* data, CK_ULONG len, const CK_BYTE* sig, CK_ULONG sig_len) {
    if (CK_RV rv = require(OperationKind::verify)) return rv;
    const CK_RV rv = control_->VerifyOper(data, len, sig, sig_len);
    if (ends(kVerify, rv, true)) end_operation();
    return rv;
}

CK_RV CP11Session::VerifyFinal(const CK_BYTE* sig, CK_ULONG sig_len) {
    if (CK_RV rv = require(OperationKind::verify)) return rv;
    const CK_RV rv = control_->VerifyFinalOper(sig, sig_len);
    end_operation();
    return rv;
}

CK_RV CP11Session::DigestKey(CK_OBJECT_HANDLE key) {
    if (CK_RV rv = require(OperationKind::digest)) return rv;
    sComMember<CGlobals> globals = current_state();
    if (!globals) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    sComMember<CObj> object;
    if (CK_RV rv = globals->GetObject(key, object)) return rv;
    if (object->kind() != kKindSecretKey && object->kind() != kKindPublicKey && object->kind() != kKindPrivateKey)
        return report(CKR_KEY_HANDLE_INVALID, "The object is not a key");
    // The operation stays whatever the result.
    return control_->DigestKey(object.get());
}

CK_RV CP11Session::GetOperationState(CK_BYTE* state, CK_ULONG* len) {
    if (!control_) return report(CKR_OPERATION_NOT_INITIALIZED, "No operation is active");
    if (!len) return report(CKR_ARGUMENTS_BAD, "pulOperationStateLen is NULL");
    return control_->GetOperState(state, len);
}

CK_RV CP11Session::SetOperationState(const CK_BYTE* state, CK_ULONG len, CK_OBJECT_HANDLE enc, CK_OBJECT_HANDLE auth) {
    if (!control_) return report(CKR_OPERATION_NOT_INITIALIZED, "No operation is active");
    if (!state) return report(CKR_ARGUMENTS_BAD, "pOperationState is NULL");
    return control_->SetOperState(state, len, enc, auth);
}

} // namespace vesk::p11
