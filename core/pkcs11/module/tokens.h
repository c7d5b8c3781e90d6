#pragma once
// Tokens and sessions of the PKCS#11 module (private to this folder): the
// token base CToken that the session layer and the entry points talk to, the
// card PIN tokens, the session with its search and its single active
// operation, and the control that carries an operation out.
//
// A token never holds its lock across a call to the reader or the card: the
// reader's card-out event holds the reader's lock while it reaches the token
// (the lock order is reader, slot, token, module).
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/pkcs11/module/mechanisms.h"
#include "core/pkcs11/module/objects.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::p11 {

class CSlot;
class CReader;
class CP11Session;

// The kinds of a session's active operation.
enum class OperationKind : std::uint32_t {
    encrypt = 256,
    decrypt = 512,
    digest = 1024,
    sign = 2048,
    sign_recover = 4096,
    verify = 8192,
    verify_recover = 16384,
};

// Carries out one cryptographic operation for a session (made by a token's
// Get*Control). A missing output buffer asks for the needed length.
class COperationControl : public IBase, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    [[nodiscard]] virtual CK_RV InitOper() = 0;
    [[nodiscard]] virtual CK_RV Oper(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) = 0;
    [[nodiscard]] virtual CK_RV VerifyOper(const CK_BYTE* data, CK_ULONG len, const CK_BYTE* sig, CK_ULONG sig_len) = 0;
    [[nodiscard]] virtual CK_RV UpdateOper(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) = 0;
    [[nodiscard]] virtual CK_RV FinalOper(CK_BYTE* out, CK_ULONG* out_len) = 0;
    [[nodiscard]] virtual CK_RV VerifyFinalOper(const CK_BYTE* sig, CK_ULONG sig_len) = 0;
    [[nodiscard]] virtual CK_RV GetOperState(CK_BYTE* state, CK_ULONG* len) = 0;
    [[nodiscard]] virtual CK_RV SetOperState(const CK_BYTE* state, CK_ULONG len, CK_OBJECT_HANDLE enc,
                                             CK_OBJECT_HANDLE auth) = 0;
    // Runs the token's OperationDone hook and returns to idle.
    virtual void EndOper() = 0;
    virtual void SetSpecialHandlingFlags(std::uint32_t) {}
    // The key's value for C_DigestKey; empty for keys without one.
    [[nodiscard]] virtual CK_RV DigestKey(CObj* key);

protected:
    ~COperationControl() override = default;
};

// The token of a slot. The base is also what the object token's slot holds
// until the object token exists: it answers the token questions with
// CKR_TOKEN_NOT_RECOGNIZED and has no sessions or objects.
class CToken : public IBase, public sComBase {
public:
    explicit CToken(CSlot* slot);
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    [[nodiscard]] virtual CK_RV Reset();
    // Leaves the slot, invalidates the sessions, drops the objects; once.
    virtual void Shutdown();
    CK_SLOT_ID GetSlotId() const noexcept { return slot_id_; }
    [[nodiscard]] virtual std::uint32_t GetCredentials(sComMember<ISecCredentials>& out);
    [[nodiscard]] virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* info);
    virtual bool IsWriteProtected() { return false; }
    [[nodiscard]] virtual CK_RV login(CK_USER_TYPE type, const CK_UTF8CHAR* pin, CK_ULONG length);
    [[nodiscard]] virtual CK_RV logout();
    [[nodiscard]] virtual CK_RV create_object(const CK_ATTRIBUTE* entries, CK_ULONG count, CK_OBJECT_HANDLE* handle);
    bool IsSoLoggedIn();
    bool IsUserLoggedIn();
    bool IsLoggedIn() { return IsSoLoggedIn() || IsUserLoggedIn(); }
    virtual void RefreshInfo() {}
    virtual void CardRemoved();
    [[nodiscard]] virtual CK_RV OpenRwSession();
    [[nodiscard]] virtual CK_RV OpenRoSession();
    virtual void CloseRwSession();
    virtual void CloseRoSession();
    void ClearLogin();
    void LoginUser();
    [[nodiscard]] CK_RV LoginSo();
    [[nodiscard]] virtual CK_RV DetectMechanisms() { return CKR_OK; }
    [[nodiscard]] virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
    [[nodiscard]] virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
    // Appends the handles of the objects that match every entry; private
    // objects only while the user is logged in.
    [[nodiscard]] virtual CK_RV FindObjects(const CK_ATTRIBUTE* entries, CK_ULONG count,
                                            std::vector<CK_OBJECT_HANDLE>& handles);
    [[nodiscard]] virtual CK_RV OpenSession(CK_FLAGS flags, void* application, CK_NOTIFY notify,
                                            CK_SESSION_HANDLE* handle);
    virtual void CloseSession(CP11Session* session);
    [[nodiscard]] virtual CK_RV CloseAllSessions();
    // The controls of the operations; the mechanisms that make them are the
    // tokens' own.
    [[nodiscard]] virtual CK_RV GetEncryptControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&);
    [[nodiscard]] virtual CK_RV GetDecryptControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&);
    [[nodiscard]] virtual CK_RV GetDigestControl(const CK_MECHANISM*, sComMember<COperationControl>&);
    [[nodiscard]] virtual CK_RV GetSignControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&);
    [[nodiscard]] virtual CK_RV GetSignRecoverControl(const CK_MECHANISM*, CK_OBJECT_HANDLE,
                                                      sComMember<COperationControl>&);
    [[nodiscard]] virtual CK_RV GetVerifyControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&);
    [[nodiscard]] virtual CK_RV GetVerifyRecoverControl(const CK_MECHANISM*, CK_OBJECT_HANDLE,
                                                        sComMember<COperationControl>&);
    virtual void OperationDone() {}
    virtual void SetLabel(const std::string& label);

protected:
    ~CToken() override;
    sComMember<CSlot> slot(); // null once shut down
    // An object of a caller's template (checked first), with the template's
    // attributes; unknown_class answers a class the module does not make.
    [[nodiscard]] CK_RV make_object(const CK_ATTRIBUTE* entries, CK_ULONG count, CK_RV unknown_class,
                                    sComMember<CObj>& out);

    std::recursive_mutex lock_; // guards everything below
    sComMember<CSlot> slot_;    // counted; dropped by Shutdown
    const CK_SLOT_ID slot_id_;
    bool shut_down_ = false;
    bool user_ = false;
    bool so_ = false;
    CK_TOKEN_INFO info_{};
    std::vector<sComMember<CObj>> objects_;
    std::set<CP11Session*> sessions_; // each holds one reference
};

// A token with a mechanism list: the operations common to every token with
// mechanisms (the list, digests, signatures and verification).
class CMechanismToken : public CToken {
public:
    using CToken::CToken;
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
    // A session of this token, entered in the module's handle table.
    CK_RV OpenSession(CK_FLAGS flags, void* application, CK_NOTIFY notify, CK_SESSION_HANDLE* handle) override;
    // The entry of that type; CKR_MECHANISM_INVALID when the token has none.
    [[nodiscard]] CK_RV GetMechanism(CK_MECHANISM_TYPE type, sComMember<CMech>& out);
    CK_RV GetDigestControl(const CK_MECHANISM*, sComMember<COperationControl>&) override;
    CK_RV GetSignControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) override;
    CK_RV GetSignRecoverControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) override;
    CK_RV GetVerifyControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) override;
    CK_RV GetVerifyRecoverControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) override;

protected:
    // The registry's algorithms that the table names, each type once; kinds
    // tells which algorithm types count.
    [[nodiscard]] CK_RV detect_mechanisms(bool hardware, bool (*kinds)(AlgType));
    std::vector<sComMember<CMech>> mechanisms_; // guarded by lock_

private:
    [[nodiscard]] CK_RV signature_control(OperationKind kind, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                                          sComMember<COperationControl>& out);
};

// The token of one card PIN in a reader's slot.
class CPinToken : public CMechanismToken {
public:
    using CMechanismToken::CMechanismToken;

    CK_RV Reset() override;
    std::uint32_t GetCredentials(sComMember<ISecCredentials>& out) override;
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
    CK_RV login(CK_USER_TYPE type, const CK_UTF8CHAR* pin, CK_ULONG length) override;
    CK_RV create_object(const CK_ATTRIBUTE* entries, CK_ULONG count, CK_OBJECT_HANDLE* handle) override;
    void RefreshInfo() override;
    void CardRemoved() override;
    CK_RV OpenSession(CK_FLAGS flags, void* application, CK_NOTIFY notify, CK_SESSION_HANDLE* handle) override;
    // The algorithms of the registry that the table names, once.
    CK_RV DetectMechanisms() override;
    CK_RV GetEncryptControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) override;
    CK_RV GetDecryptControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) override;

    [[nodiscard]] virtual std::uint8_t GetPinNumber() const noexcept = 0;
    [[nodiscard]] virtual bool AcceptObject(const std::string& name, std::uint32_t type, bool dual) const = 0;
    [[nodiscard]] virtual std::uint16_t GetObjectPinNumber() const noexcept = 0;

    // Turns the card's credential objects into objects not yet listed.
    [[nodiscard]] CK_RV DetectObjects();

private:
    sComMember<CReader> reader();
    // The slot's answer: a PIN-2 token is there only on a dual-PIN card.
    bool card_present();
    // Card name, number and whether the card has this token's PIN, read
    // without the token's lock.
    void FillCardInfo();
    [[nodiscard]] CK_RV verify(const CK_UTF8CHAR* pin, CK_ULONG length);
    [[nodiscard]] CK_RV add_private_key_object(const std::string& key_name, ISecCredentials* credentials,
                                               std::uint64_t generation);
    bool HasObject(const std::string& name, std::uint32_t kind);
    // Appends the object unless the card changed since the detection began.
    bool append(sComMember<CObj> object, std::uint64_t generation);
    // The key object of a handle for an encryption or decryption, of the kind
    // asked for.
    [[nodiscard]] CK_RV cipher_key(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, std::uint32_t kind,
                                   sComMember<CObj>& out);

    bool pin_free_ = false;      // the card has no PIN for this token (guarded by lock_)
    std::uint64_t generation_ = 0; // counts card removals (guarded by lock_)
};

class CPinOneToken final : public CPinToken {
public:
    using CPinToken::CPinToken;
    std::uint8_t GetPinNumber() const noexcept override { return kPinAuth; }
    bool AcceptObject(const std::string& name, std::uint32_t type, bool dual) const override;
    std::uint16_t GetObjectPinNumber() const noexcept override { return 1; }
};

class CPinTwoToken final : public CPinToken {
public:
    using CPinToken::CPinToken;
    std::uint8_t GetPinNumber() const noexcept override { return kPinSign; }
    bool AcceptObject(const std::string& name, std::uint32_t type, bool dual) const override;
    std::uint16_t GetObjectPinNumber() const noexcept override { return 2; }
    // Every signature needs its own log-in.
    void OperationDone() override { (void)logout(); }
};

// The object token of slot 1000: the machine's trusted certificates (each a
// certificate, an NSS trust and a public-key object), the session objects
// that applications create, and the registry's mechanisms in software. It
// needs no card and no log-in; nothing on it is private.
class CVeskToken final : public CMechanismToken {
public:
    explicit CVeskToken(CSlot* slot);

    CK_RV Reset() override { return DetectMechanisms(); }
    std::uint32_t GetCredentials(sComMember<ISecCredentials>& out) override;
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
    CK_RV login(CK_USER_TYPE type, const CK_UTF8CHAR* pin, CK_ULONG length) override;
    CK_RV logout() override;
    CK_RV create_object(const CK_ATTRIBUTE* entries, CK_ULONG count, CK_OBJECT_HANDLE* handle) override;
    CK_RV OpenRwSession() override { return CKR_OK; }
    CK_RV OpenRoSession() override { return CKR_OK; }
    void CloseRwSession() override {}
    void CloseRoSession() override {}
    CK_RV DetectMechanisms() override;
    CK_RV GetEncryptControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) override;
    CK_RV GetDecryptControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) override;
    void SetLabel(const std::string&) override {}

private:
    void load_trusted_certificates();
    [[nodiscard]] CK_RV control(bool encrypt, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                                sComMember<COperationControl>& out);
};

// A PKCS#11 session on one token. The application does not use one session
// from two threads at once; only Invalidate, which may come from a card
// event, takes the session's lock.
class CP11Session final : public IBase, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    [[nodiscard]] CK_RV Open(CToken* token, CK_FLAGS flags);
    void Invalidate();
    void set_identity(CK_SESSION_HANDLE handle, CK_SLOT_ID slot, void* application, CK_NOTIFY notify);
    CK_SESSION_HANDLE handle() const noexcept { return handle_; }
    CToken* token() const noexcept { return token_.get(); }

    [[nodiscard]] CK_RV GetSessionInfo(CK_SESSION_INFO* info);
    [[nodiscard]] CK_RV Login(CK_USER_TYPE type, const CK_UTF8CHAR* pin, CK_ULONG length);
    [[nodiscard]] CK_RV Logout();
    [[nodiscard]] CK_RV CreateObject(const CK_ATTRIBUTE* entries, CK_ULONG count, CK_OBJECT_HANDLE* handle);
    [[nodiscard]] CK_RV FindObjectsInit(const CK_ATTRIBUTE* entries, CK_ULONG count);
    [[nodiscard]] CK_RV FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* found);
    [[nodiscard]] CK_RV FindObjectsFinal();

    // The active operation.
    [[nodiscard]] CK_RV OperationInit(OperationKind kind, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    // Single-part steps (Encrypt, Decrypt, Digest, Sign, SignRecover, VerifyRecover).
    [[nodiscard]] CK_RV OperationOne(OperationKind kind, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                                     CK_ULONG* out_len);
    [[nodiscard]] CK_RV OperationUpdate(OperationKind kind, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                                        CK_ULONG* out_len);
    [[nodiscard]] CK_RV OperationFinal(OperationKind kind, CK_BYTE* out, CK_ULONG* out_len);
    [[nodiscard]] CK_RV Verify(const CK_BYTE* data, CK_ULONG len, const CK_BYTE* sig, CK_ULONG sig_len);
    [[nodiscard]] CK_RV VerifyFinal(const CK_BYTE* sig, CK_ULONG sig_len);
    [[nodiscard]] CK_RV DigestKey(CK_OBJECT_HANDLE key);
    [[nodiscard]] CK_RV GetOperationState(CK_BYTE* state, CK_ULONG* len);
    [[nodiscard]] CK_RV SetOperationState(const CK_BYTE* state, CK_ULONG len, CK_OBJECT_HANDLE enc,
                                          CK_OBJECT_HANDLE auth);
    bool operation_active() const noexcept { return control_ != nullptr; }

private:
    ~CP11Session() override;
    [[nodiscard]] CK_RV current_token(sComMember<CToken>& out);
    [[nodiscard]] CK_RV require(OperationKind kind) const;
    void end_operation();

    std::mutex lock_; // guards closed_ and the end of the operation in Invalidate
    CK_FLAGS flags_ = 0;
    CK_SESSION_HANDLE handle_ = 0;
    CK_SLOT_ID slot_id_ = CK_SLOT_ID(-1);
    bool closed_ = false;
    void* application_ = nullptr;
    CK_NOTIFY notify_ = nullptr; // stored, never called
    bool read_write_ = false;
    std::vector<CK_OBJECT_HANDLE> found_;
    long long find_position_ = -1;
    sComMember<CToken> token_;
    sComMember<COperationControl> control_;
    OperationKind kind_ = OperationKind::encrypt;
    bool counted_ = false;
};

} // namespace vesk::p11
