// The token base and the card PIN tokens.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/pkcs11/module/controls.h"
#include "core/pkcs11/module/logon_prompt.h"
#include "core/pkcs11/module/module_impl.h"
#include "core/pkcs11/text/pkcs11_text.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"

namespace vesk::p11 {
namespace {

using pkcs11::pad_copy;

// The limit holds for read-write sessions and for all sessions together: with 100 open, the next
// one gets CKR_SESSION_COUNT.
constexpr CK_ULONG kMaxSessions = 100;

CK_RV not_recognized() { return report(CKR_TOKEN_NOT_RECOGNIZED, "Token not recognized"); }

// The comparison is case-sensitive. A name shorter than the prefix does not match: "si" does not
// begin with "sign".
bool begins(const std::string& name, const char* prefix) {
    return name.compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace

// IBase is the one interface given out. The reference added here belongs to the caller, and on
// failure out is left untouched.
std::uint32_t COperationControl::query_interface(const IID& id, void** out) {
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

// The default for operations that cannot digest a key's value.
CK_RV COperationControl::DigestKey(CObj*) { return report(CKR_KEY_INDIGESTIBLE, "The key has no value"); }

// --- CToken -------------------------------------------------------------------

CToken::CToken(CSlot* slot) : slot_(slot), slot_id_(slot ? slot->id() : CK_SLOT_ID(-1)) {}
CToken::~CToken() = default;

std::uint32_t CToken::query_interface(const IID& id, void** out) {
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

// The caller gets its own counted reference, taken under the lock, so the slot outlives a Shutdown
// that runs meanwhile. After Shutdown the result is null, which callers have to test.
sComMember<CSlot> CToken::slot() {
    std::lock_guard g(lock_);
    return slot_;
}

CK_RV CToken::Reset() { return CKR_OK; }

// The label is cut to what fits the field without splitting a UTF-8 character, then padded, as
// PKCS#11 fields have no terminating zero.
void CToken::SetLabel(const std::string& label) {
    std::lock_guard g(lock_);
    pad_copy(info_.label, sizeof info_.label, label.substr(0, pkcs11::utf8_fit(label, sizeof info_.label)));
}

std::uint32_t CToken::GetCredentials(sComMember<ISecCredentials>&) {
    return report(CKR_FUNCTION_NOT_SUPPORTED, "The token has no credentials");
}
// Here and in the methods below that answer the same way, the base class stands for a token nobody
// can use; derived tokens override what they support.
CK_RV CToken::GetTokenInfo(CK_TOKEN_INFO*) { return not_recognized(); }
CK_RV CToken::login(CK_USER_TYPE, const CK_UTF8CHAR*, CK_ULONG) { return not_recognized(); }
// Logging out changes only this token's flags. Nothing is sent to the card, and the sessions stay
// open.
CK_RV CToken::logout() {
    ClearLogin();
    return CKR_OK;
}
CK_RV CToken::create_object(const CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) { return not_recognized(); }
CK_RV CToken::GetMechanismList(CK_MECHANISM_TYPE*, CK_ULONG*) { return not_recognized(); }
CK_RV CToken::GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) { return not_recognized(); }
CK_RV CToken::OpenSession(CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE*) { return not_recognized(); }

bool CToken::IsSoLoggedIn() {
    std::lock_guard g(lock_);
    return so_;
}
bool CToken::IsUserLoggedIn() {
    std::lock_guard g(lock_);
    return user_;
}
void CToken::ClearLogin() {
    std::lock_guard g(lock_);
    user_ = so_ = false;
}
// User and officer exclude each other: setting one log-in always clears the other.
void CToken::LoginUser() {
    std::lock_guard g(lock_);
    user_ = true;
    so_ = false;
}
CK_RV CToken::LoginSo() {
    std::lock_guard g(lock_);
    // An officer may not be logged in beside read-only sessions. Every read-write session is in
    // both counts, so a difference means a read-only one: 3 sessions with 2 of them read-write are
    // refused.
    if (info_.ulRwSessionCount != info_.ulSessionCount)
        return report(CKR_SESSION_READ_ONLY_EXISTS, "A read-only session is open");
    so_ = true;
    user_ = false;
    return CKR_OK;
}

// A read-write session counts twice, in the total and in the read-write count, so both limits are
// tested before either count changes.
CK_RV CToken::OpenRwSession() {
    std::lock_guard g(lock_);
    if (info_.ulSessionCount >= info_.ulMaxSessionCount || info_.ulRwSessionCount >= info_.ulMaxRwSessionCount)
        return report(CKR_SESSION_COUNT, "Too many sessions");
    ++info_.ulSessionCount;
    ++info_.ulRwSessionCount;
    return CKR_OK;
}
// Only the total rises; the gap between the two counts is the number of read-only sessions that
// LoginSo looks for.
CK_RV CToken::OpenRoSession() {
    std::lock_guard g(lock_);
    if (info_.ulSessionCount >= info_.ulMaxSessionCount) return report(CKR_SESSION_COUNT, "Too many sessions");
    ++info_.ulSessionCount;
    return CKR_OK;
}
void CToken::CloseRwSession() {
    std::lock_guard g(lock_);
    // The counts are unsigned, so the test for zero keeps a surplus close from wrapping round to a
    // huge number.
    if (info_.ulRwSessionCount) --info_.ulRwSessionCount;
    // This takes lock_ a second time in the same thread, so lock_ has to stay a recursive mutex.
    CloseRoSession();
}
void CToken::CloseRoSession() {
    std::lock_guard g(lock_);
    if (info_.ulSessionCount) --info_.ulSessionCount;
    // The last session's close logs out.
    if (info_.ulSessionCount == 0) user_ = so_ = false;
}

// Matching handles are appended to what the vector already holds. An empty template matches every
// visible object. Private objects are passed over unless the user is logged in; an officer's
// log-in does not show them.
CK_RV CToken::FindObjects(const CK_ATTRIBUTE* entries, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& handles) {
    std::lock_guard g(lock_);
    for (const auto& o : objects_) {
        if (!user_ && o->is_private()) continue;
        bool all = true;
        for (CK_ULONG i = 0; i < count && all; ++i) all = o->matches(entries[i]);
        if (all) handles.push_back(o->handle());
    }
    return CKR_OK;
}

// The set owns one reference to each session, and whoever takes a session out of it has to release
// that reference. A session that is no longer in the set is ignored, so the reference cannot be
// dropped twice.
void CToken::CloseSession(CP11Session* session) {
    std::lock_guard g(lock_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    sessions_.erase(it);
    session->release();
}

CK_RV CToken::CloseAllSessions() {
    std::lock_guard g(lock_);
    while (!sessions_.empty()) {
        CP11Session* s = *sessions_.begin();
        // The session leaves the set before the globals are told, so a CloseSession for it would
        // find nothing to release. The set's reference goes last, because the handle is still read
        // from the session in between.
        sessions_.erase(sessions_.begin());
        if (sComMember<CGlobals> globals = current_state()) globals->RemoveSession(s->handle());
        s->release();
    }
    return CKR_OK;
}

void CToken::CardRemoved() {}

// Ends the token for good, unlike CardRemoved, after which it can be used again. Only the first
// call does anything; from then on OpenSession, append and create_object refuse.
void CToken::Shutdown() {
    sComMember<CSlot> slot;
    std::vector<sComMember<CObj>> objects;
    std::set<CP11Session*> sessions;
    {
        std::lock_guard g(lock_);
        if (shut_down_) return;
        shut_down_ = true;
        // Everything is moved into locals under the lock. The calls to the slot and the sessions
        // and the release of the objects then happen without it, so none of them can wait on this
        // token's lock.
        slot = std::move(slot_);
        objects.swap(objects_);
        sessions.swap(sessions_);
        user_ = so_ = false;
    }
    if (slot) slot->DropToken();
    for (CP11Session* s : sessions) {
        s->Invalidate();
        s->release();
    }
}

// The controls of the base class refuse with CKR_MECHANISM_INVALID; a token overrides those for
// the operations it offers.
CK_RV CToken::GetEncryptControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) {
    return report(CKR_MECHANISM_INVALID, "The token offers no encryption");
}
CK_RV CToken::GetDecryptControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) {
    return report(CKR_MECHANISM_INVALID, "The token offers no decryption");
}
CK_RV CToken::GetDigestControl(const CK_MECHANISM*, sComMember<COperationControl>&) {
    return report(CKR_MECHANISM_INVALID, "The token offers no digest");
}
CK_RV CToken::GetSignControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) {
    return report(CKR_MECHANISM_INVALID, "The token offers no signature");
}
CK_RV CToken::GetSignRecoverControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) {
    return report(CKR_MECHANISM_INVALID, "The token offers no signature with recovery");
}
CK_RV CToken::GetVerifyControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) {
    return report(CKR_MECHANISM_INVALID, "The token offers no verification");
}
CK_RV CToken::GetVerifyRecoverControl(const CK_MECHANISM*, CK_OBJECT_HANDLE, sComMember<COperationControl>&) {
    return report(CKR_MECHANISM_INVALID, "The token offers no verification with recovery");
}

// --- CPinToken ----------------------------------------------------------------

sComMember<CReader> CPinToken::reader() {
    sComMember<CSlot> s = slot();
    return s ? s->reader() : nullptr;
}

// Errors of the reader are passed on unchanged, which lets callers return them as CK_RV values.
std::uint32_t CPinToken::GetCredentials(sComMember<ISecCredentials>& out) {
    sComMember<CReader> r = reader();
    if (!r) return report(CKR_DEVICE_ERROR, "The slot has no reader");
    return r->get_credentials(out);
}

// Puts the token in its starting state: logged out, no sessions counted, fresh limits and a blank
// label, so a label has to be set after this call. The objects are not touched here.
CK_RV CPinToken::Reset() {
    {
        std::lock_guard g(lock_);
        user_ = so_ = false;
        info_.ulSessionCount = info_.ulRwSessionCount = 0;
        // Applications take a token without CKF_TOKEN_INITIALIZED for one to
        // be set up first, and then show none of its objects.
        info_.flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
        info_.ulMaxSessionCount = info_.ulMaxRwSessionCount = kMaxSessions;
        info_.ulMaxPinLen = 8;
        info_.ulMinPinLen = 0;
        info_.ulTotalPublicMemory = info_.ulFreePublicMemory = 0;
        info_.ulTotalPrivateMemory = info_.ulFreePrivateMemory = 0;
        info_.hardwareVersion = info_.firmwareVersion = {5, 0};
        std::memset(info_.utcTime, ' ', sizeof info_.utcTime);
        pad_copy(info_.label, sizeof info_.label, "");
    }
    // This and FillCardInfo run outside the block above because they ask the reader, which should
    // not happen under the lock.
    if (CK_RV rv = DetectMechanisms()) return rv;
    FillCardInfo();
    return CKR_OK;
}

// Reads the card's name, number and PIN count first and takes the lock only to store them. Without
// a reader the fields say "Not found".
void CPinToken::FillCardInfo() {
    sComMember<CReader> r = reader();
    std::string name = "Not found", number = "Not found";
    // Without an answer the card counts as having the PIN.
    bool has_pin = true;
    if (r) {
        name = r->get_card_name();
        number = r->get_card_number();
        sComMember<ICardCard> card;
        std::uint16_t pins = 0;
        // The card has to hold at least as many PINs as this token's number: with one PIN file the
        // token of PIN 1 has its PIN, while for PIN 2 the test 1 >= 2 fails and that token becomes
        // free of a PIN.
        if (r->get_card(card) == 0 && card->pin_files(pins) == 0) has_pin = pins >= GetPinNumber();
    }
    std::lock_guard g(lock_);
    // Each text is cut to its field's size, 32 bytes here and 16 for the model and the serial
    // number, and never inside a UTF-8 character.
    pad_copy(info_.manufacturerID, sizeof info_.manufacturerID, name.substr(0, pkcs11::utf8_fit(name, 32)));
    pad_copy(info_.model, sizeof info_.model, name.substr(0, pkcs11::utf8_fit(name, 16)));
    pad_copy(info_.serialNumber, sizeof info_.serialNumber, number.substr(0, pkcs11::utf8_fit(number, 16)));
    pin_free_ = !has_pin;
    // A token whose card has no PIN for it needs no log-in; every other
    // token starts logged out, whatever another process did on the card.
    if (pin_free_) {
        info_.flags &= ~CK_FLAGS(CKF_LOGIN_REQUIRED);
        user_ = true;
        so_ = false;
    } else {
        info_.flags |= CKF_LOGIN_REQUIRED;
    }
}

void CPinToken::RefreshInfo() { FillCardInfo(); }

// Asks the slot each time; a token without a slot counts as having no card.
bool CPinToken::card_present() {
    sComMember<CSlot> s = slot();
    return s && s->is_card_present();
}

// The stored info_ supplies the fixed part. The flags for the PIN pad or prompt and for the tries
// left depend on the moment, so they are worked out for each call and set only in the caller's
// copy.
CK_RV CPinToken::GetTokenInfo(CK_TOKEN_INFO* info) {
    if (!info) return report(CKR_ARGUMENTS_BAD, "pInfo is NULL");
    sComMember<CReader> r = reader();
    if (!r || !card_present()) return report(CKR_TOKEN_NOT_PRESENT, "No card in the reader");
    const bool protected_path = r->has_pin_pad() || logon_prompt_available();
    std::uint16_t remain = 0;
    bool have_remain = false;
    sComMember<ICardCard> card;
    // An unanswered query leaves have_remain false, and the flags below then claim nothing about
    // the tries, instead of taking the initial 0 for a locked PIN.
    if (r->get_card(card) == 0) have_remain = card->pin_remain(std::uint8_t(GetObjectPinNumber()), remain) == 0;
    std::lock_guard g(lock_);
    *info = info_;
    if (protected_path) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    else info->flags &= ~CK_FLAGS(CKF_PROTECTED_AUTHENTICATION_PATH);
    // At most one of the three flags is set: 0 tries left mean locked, 1 the final try and 2 a low
    // count; 3 or more set none.
    if (have_remain && !pin_free_) {
        if (remain == 0) info->flags |= CKF_USER_PIN_LOCKED;
        else if (remain == 1) info->flags |= CKF_USER_PIN_FINAL_TRY;
        else if (remain == 2) info->flags |= CKF_USER_PIN_COUNT_LOW;
    }
    return CKR_OK;
}

// A PIN handed in is always passed to the reader, even if the card server already holds one, so a
// caller cannot get in with a wrong PIN. Only a null PIN takes the way over the PIN pad or the
// prompt, and there a PIN already held is enough.
CK_RV CPinToken::verify(const CK_UTF8CHAR* pin, CK_ULONG length) {
    sComMember<CReader> r = reader();
    if (!r) return report(CKR_DEVICE_ERROR, "The slot has no reader");
    if (pin) {
        // The PIN lives for this call only; the card server keeps the card's.
        const SecureBuffer secret(pin, length);
        return r->verify_pin(secret, GetPinNumber());
    }
    // Without a pad or a prompt nobody could enter the PIN, so a null PIN is then an error of the
    // caller. This is tested before pin_needed, so a held PIN does not hide it.
    const bool pin_pad = r->has_pin_pad();
    if (!pin_pad && !logon_prompt_available())
        return report(CKR_ARGUMENTS_BAD, "pPin is NULL and the token has no protected authentication path");
    // The card server may hold the card's PIN from an earlier check in this
    // session of the user: then nothing needs to be asked.
    if (!r->pin_needed(GetPinNumber())) return CKR_OK;
    sComMember<ICardCard> card;
    sComMember<ISecCredentials> credentials;
    if (std::uint32_t rc = r->get_card(card)) return rc;
    if (std::uint32_t rc = r->get_credentials(credentials)) return rc;
    return logon_prompt_pin(card.get(), credentials.get(), GetPinNumber(), pin_pad);
}

// The PIN is checked first, then the objects and mechanisms are read, and only when all of that
// succeeded is the user marked as logged in. A failure at any step leaves the log-in state as it
// was.
CK_RV CPinToken::login(CK_USER_TYPE type, const CK_UTF8CHAR* pin, CK_ULONG length) {
    // These cards have no officer PIN, and the user's PIN must not grant one.
    if (type != CKU_USER && type != CKU_CONTEXT_SPECIFIC)
        return report(CKR_USER_TYPE_INVALID, "Only the user logs in to a card token");
    bool pin_free;
    {
        std::lock_guard g(lock_);
        pin_free = pin_free_;
    }
    if (!pin_free) {
        if (CK_RV rv = verify(pin, length)) return rv;
    }
    // A context-specific log-in only confirms the PIN for one operation of a session already in
    // use; the token's log-in state and its objects stay as they are.
    if (type == CKU_CONTEXT_SPECIFIC) return CKR_OK;
    if (CK_RV rv = DetectObjects()) return rv;
    if (CK_RV rv = DetectMechanisms()) return rv;
    LoginUser();
    return CKR_OK;
}

// The token itself stays usable for the next card: its mechanisms remain, and the next OpenSession
// reads the new card's objects.
void CPinToken::CardRemoved() {
    std::vector<sComMember<CObj>> gone;
    {
        std::lock_guard g(lock_);
        // A DetectObjects still running in another thread carries the old number, so append turns
        // away what it read from the card that is gone.
        ++generation_;
        user_ = so_ = false;
        // The objects are swapped out so that they are released at the end of the method, after
        // the lock is given back.
        gone.swap(objects_);
    }
    (void)CloseAllSessions();
}

// The lock is held from the test of shut_down_ until the session is in the set. A Shutdown
// therefore comes either before, and the session is refused, or after, and finds the session to
// invalidate.
CK_RV CMechanismToken::OpenSession(CK_FLAGS flags, void* application, CK_NOTIFY notify, CK_SESSION_HANDLE* handle) {
    sComMember<CP11Session> session;
    session.attach(new CP11Session);
    std::lock_guard g(lock_);
    if (shut_down_) return report(CKR_TOKEN_NOT_PRESENT);
    if (CK_RV rv = session->Open(this, flags)) return rv;
    sComMember<CGlobals> globals = current_state();
    if (!globals) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_SESSION_HANDLE h = 0;
    if (CK_RV rv = globals->AddSession(session.get(), h)) return rv;
    // The session gets its handle and callback before it joins the set, so a session found there
    // always has its identity.
    session->set_identity(h, slot_id_, application, notify);
    // detach hands the reference to the set without releasing it; CloseSession, CloseAllSessions
    // and Shutdown give it back.
    sessions_.insert(session.detach());
    *handle = h;
    return CKR_OK;
}

// Follows the usual two calls of PKCS#11: with a null list only the number is returned, and the
// second call fills the array. If the array is too small nothing is written to it, but count still
// tells the size needed.
CK_RV CMechanismToken::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    if (!count) return report(CKR_ARGUMENTS_BAD, "pulCount is NULL");
    std::lock_guard g(lock_);
    if (!list) {
        *count = mechanisms_.size();
        return CKR_OK;
    }
    if (*count < mechanisms_.size()) {
        *count = mechanisms_.size();
        return report(CKR_BUFFER_TOO_SMALL, "The mechanism list is too small");
    }
    for (std::size_t i = 0; i < mechanisms_.size(); ++i) list[i] = mechanisms_[i]->type();
    *count = mechanisms_.size();
    return CKR_OK;
}

// The caller gets a counted reference, so the mechanism stays valid after the lock is released.
CK_RV CMechanismToken::GetMechanism(CK_MECHANISM_TYPE type, sComMember<CMech>& out) {
    std::lock_guard g(lock_);
    for (const auto& m : mechanisms_)
        if (m->type() == type) {
            out = m;
            return CKR_OK;
        }
    return report(CKR_MECHANISM_INVALID, "The token has no such mechanism");
}

// An unknown type fails in GetMechanism, before info is used.
CK_RV CMechanismToken::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    sComMember<CMech> m;
    if (CK_RV rv = GetMechanism(type, m)) return rv;
    return m->GetInfo(info);
}

CK_RV CPinToken::DetectMechanisms() {
    {
        std::lock_guard g(lock_);
        // The list is built once per token and kept when the card changes; login and Reset can
        // call this again at no cost.
        if (!mechanisms_.empty()) return CKR_OK;
    }
    sComMember<CReader> r = reader();
    // A soft EID's keys are computed in this process.
    const bool hardware = r && r->reader_type() != kReaderSoft;
    // Only these three kinds of algorithm get into the mechanism list of a card token.
    return detect_mechanisms(hardware, [](AlgType kind) {
        return kind == AlgType::asymmetric || kind == AlgType::hash || kind == AlgType::signature;
    });
}

// Walks the registered algorithms, keeps the kinds the caller accepts and turns each OID into its
// PKCS#11 mechanism types. The list grows in a local vector without the lock.
CK_RV CMechanismToken::detect_mechanisms(bool hardware, bool (*kinds)(AlgType)) {
    std::vector<sComMember<CMech>> found;
    IBase* it = nullptr;
    AlgType kind{};
    char* name = nullptr;
    Buffer oid;
    while (VeskListAlgs(&it, &kind, &name, &oid) == 0) {
        // The name is not used here, but the caller owns it, so it is freed on every turn, also
        // for the kinds that are skipped.
        VeskStringFree(name);
        name = nullptr;
        if (!kinds(kind)) continue;
        CK_MECHANISM_TYPE type = 0;
        std::uint32_t special = 0;
        // One OID can stand for several mechanism types; n counts through them until the
        // conversion reports that there are no more.
        for (unsigned n = 0; ConvertOidToMechType(oid.data, oid.size, n, type, special) == 0; ++n) {
            // Different OIDs may lead to the same type. The first one found keeps it, as
            // GetMechanism looks up by type alone.
            if (std::any_of(found.begin(), found.end(), [&](const sComMember<CMech>& m) { return m->type() == type; }))
                continue;
            auto m = sComMember<CMech>::adopt(new CMech(type, kind, hardware));
            m->SetSpecialFlags(special);
            found.push_back(std::move(m));
        }
    }
    std::lock_guard g(lock_);
    // Two threads may both have built a list. The first to get here stores its own and the other's
    // is dropped, so mechanisms once handed out are not replaced.
    if (mechanisms_.empty()) mechanisms_ = std::move(found);
    return CKR_OK;
}

// Finds the key for an encryption or decryption and checks that it fits. The caller passes the RSA
// kind it needs, public to encrypt and private to decrypt; out is good for use only if the result
// is CKR_OK.
CK_RV CPinToken::cipher_key(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, std::uint32_t kind,
                            sComMember<CObj>& out) {
    if (!mechanism) return report(CKR_ARGUMENTS_BAD, "pMechanism is NULL");
    sComMember<CGlobals> globals = current_state();
    if (!globals) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (CK_RV rv = globals->GetObject(key, out)) return rv;
    // Secret keys take the symmetric ciphers; the RSA key of the kind asked
    // for takes RSA.
    if (out->kind() == kKindSecretKey) return CKR_OK;
    // A private key given for encryption ends here, as does a certificate: only a secret key or a
    // key of the asked kind gets through.
    if (out->kind() != kind) return report(CKR_FUNCTION_NOT_SUPPORTED, "The key cannot do that");
    if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509)
        return report(CKR_MECHANISM_INVALID, "The key encrypts only with RSA");
    return CKR_OK;
}

CK_RV CPinToken::GetEncryptControl(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                                   sComMember<COperationControl>& out) {
    // The trace comes before the checks, so the null test is needed here as well; cipher_key
    // reports the null afterwards.
    if (mechanism)
        VESK_TRACE(TRC_VERBOSE, " P11: CPinToken::GetEncryptControl: Returning control for mechanism:\n%s\n",
                   pkcs11::P11MechanismText(mechanism).c_str());
    sComMember<CObj> object;
    if (CK_RV rv = cipher_key(mechanism, key, kKindPublicKey, object)) return rv;
    // The kind of the key chooses the engine: secret keys use the symmetric cipher control, and
    // what remains after cipher_key can only be a public key for RSA.
    if (object->kind() == kKindSecretKey) return MakeCipherControl(true, this, mechanism, object.get(), out);
    return MakeRsaEncryptControl(this, mechanism, object.get(), out);
}

CK_RV CPinToken::GetDecryptControl(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                                   sComMember<COperationControl>& out) {
    if (mechanism)
        VESK_TRACE(TRC_VERBOSE, " P11: CPinToken::GetDecryptControl: Returning control for mechanism:\n%s\n",
                   pkcs11::P11MechanismText(mechanism).c_str());
    sComMember<CObj> object;
    if (CK_RV rv = cipher_key(mechanism, key, kKindPrivateKey, object)) return rv;
    if (object->kind() == kKindSecretKey) return MakeCipherControl(false, this, mechanism, object.get(), out);
    return MakeRsaDecryptControl(this, mechanism, object.get(), out);
}

CK_RV CMechanismToken::GetDigestControl(const CK_MECHANISM* mechanism, sComMember<COperationControl>& out) {
    if (!mechanism) return report(CKR_ARGUMENTS_BAD, "pMechanism is NULL");
    sComMember<CMech> m;
    if (CK_RV rv = GetMechanism(mechanism->mechanism, m)) return rv;
    // The token may know the mechanism and still not digest with it; a signature mechanism, for
    // instance, is found by GetMechanism and refused here.
    if (m->alg_type() != AlgType::hash) return report(CKR_MECHANISM_INVALID, "The mechanism is not a digest");
    return MakeDigestControl(this, m.get(), out);
}

// The shared way of the four signature operations below, which differ only in the kind they pass.
// The mechanism must be in the token's list and the handle must name a key.
CK_RV CMechanismToken::signature_control(OperationKind kind, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                                   sComMember<COperationControl>& out) {
    if (!mechanism) return report(CKR_ARGUMENTS_BAD, "pMechanism is NULL");
    sComMember<CMech> m;
    if (CK_RV rv = GetMechanism(mechanism->mechanism, m)) return rv;
    sComMember<CGlobals> globals = current_state();
    if (!globals) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    sComMember<CObj> object;
    if (CK_RV rv = globals->GetObject(key, object)) return rv;
    // This relies on the order of the kind values: the key kinds come first and kKindPrivateKey is
    // the last of them. A new kind of object that is no key has to be numbered above it.
    if (object->kind() > kKindPrivateKey) return report(CKR_FUNCTION_NOT_SUPPORTED, "The object is not a key");
    return MakeSignatureControl(kind, this, m.get(), mechanism, object.get(), out);
}

CK_RV CMechanismToken::GetSignControl(const CK_MECHANISM* m, CK_OBJECT_HANDLE k, sComMember<COperationControl>& out) {
    return signature_control(OperationKind::sign, m, k, out);
}
CK_RV CMechanismToken::GetSignRecoverControl(const CK_MECHANISM* m, CK_OBJECT_HANDLE k,
                                       sComMember<COperationControl>& out) {
    return signature_control(OperationKind::sign_recover, m, k, out);
}
CK_RV CMechanismToken::GetVerifyControl(const CK_MECHANISM* m, CK_OBJECT_HANDLE k, sComMember<COperationControl>& out) {
    return signature_control(OperationKind::verify, m, k, out);
}
CK_RV CMechanismToken::GetVerifyRecoverControl(const CK_MECHANISM* m, CK_OBJECT_HANDLE k,
                                         sComMember<COperationControl>& out) {
    return signature_control(OperationKind::verify_recover, m, k, out);
}

// Names are compared without regard to case, and only within one kind, so a certificate and its
// public key can share a name.
bool CPinToken::HasObject(const std::string& name, std::uint32_t kind) {
    std::lock_guard g(lock_);
    return std::any_of(objects_.begin(), objects_.end(), [&](const sComMember<CObj>& o) {
        return o->kind() == kind && strcasecmp(o->label().c_str(), name.c_str()) == 0;
    });
}

// Adds an object only if the card it was read from is still the current one. The generation is
// compared under the same lock under which CardRemoved raises it, so no object of an old card
// slips in afterwards.
bool CPinToken::append(sComMember<CObj> object, std::uint64_t generation) {
    std::lock_guard g(lock_);
    if (generation != generation_ || shut_down_) return false;
    objects_.push_back(std::move(object));
    return true;
}

// Reads the card's list of credentials and adds the objects this token does not have yet. It runs
// at each OpenSession and each log-in, so it has to be repeatable without making duplicates.
CK_RV CPinToken::DetectObjects() {
    std::uint64_t generation;
    {
        std::lock_guard g(lock_);
        // Noted before the first access to the card; a removal at any later point makes append
        // refuse.
        generation = generation_;
    }
    sComMember<ISecCredentials> credentials;
    if (std::uint32_t rc = GetCredentials(credentials)) {
        VESK_TRACE(TRC_INFO, " P11: CPinToken::DetectObjects: No credential available\n");
        return rc;
    }
    sComMember<CReader> r = reader();
    bool dual = false;
    if (!r) return report(CKR_DEVICE_ERROR, "The slot has no reader");
    if (std::uint32_t rc = r->is_dual_pin_card(dual)) return rc;

    struct Entry {
        std::string name;
        std::uint32_t type;
    };
    // The whole list is read before any object is made, because the order of the entries has to be
    // changed first.
    std::vector<Entry> entries;
    {
        IBase* it = nullptr;
        for (;;) {
            LibString name;
            std::uint32_t type = 0, flags = 0;
            // Any result other than 0 ends the list; an error is not told apart from the end.
            if (credentials->list_objects(&it, name.put(), type, flags) != 0) break;
            entries.push_back({name.c_str() ? name.c_str() : "", type});
        }
        if (it) it->release();
    }
    // Certificates before private keys: a key gets its objects from the
    // certificates it belongs to, wherever the credentials list it.
    std::stable_partition(entries.begin(), entries.end(), [](const Entry& e) { return e.type != kKindPrivateKey; });

    for (const Entry& e : entries) {
        if (!AcceptObject(e.name, e.type, dual)) continue;
        const std::string type_name = pkcs11::P11CredentialTypeName(e.type);
        // Private keys take their own way, as one key can yield several objects, one for each
        // certificate; the search for duplicates by name below would not fit them.
        if (e.type == kKindPrivateKey) {
            if (CK_RV rv = add_private_key_object(e.name, credentials.get(), generation)) return rv;
            continue;
        }
        if (e.type != kKindSecretKey && e.type != kKindPublicKey && e.type != kKindCertificate &&
            e.type != kKindDataObject)
            continue;
        // The first object of a name and kind wins. A public key that the card lists after its
        // certificate is skipped here, because the certificate has already brought one along.
        if (HasObject(e.name, e.type)) {
            VESK_TRACE(TRC_VERBOSE, " P11: CPinToken::DetectObjects: Object '%s' of type '%s' already exists\n",
                       e.name.c_str(), type_name.c_str());
            continue;
        }
        VESK_TRACE(TRC_VERBOSE, " P11: CPinToken::DetectObjects: Adding object '%s' of type '%s' ...\n",
                   e.name.c_str(), type_name.c_str());
        switch (e.type) {
        case kKindSecretKey: {
            sComMember<CSecretKey> o;
            o.attach(new CSecretKey);
            if (CK_RV rv = o->init_secret_key(e.name, this)) return rv;
            if (CK_RV rv = o->init_from_credential(credentials.get())) return rv;
            append(sComMember<CObj>(o.get()), generation);
            break;
        }
        case kKindPublicKey: {
            sComMember<CPublicKey> o;
            o.attach(new CPublicKey);
            if (CK_RV rv = o->init_public_key(e.name, this)) return rv;
            if (CK_RV rv = o->init_from_credential(credentials.get())) return rv;
            append(sComMember<CObj>(o.get()), generation);
            break;
        }
        case kKindCertificate: {
            sComMember<CCertificate> c;
            c.attach(new CCertificate);
            if (CK_RV rv = c->init_certificate(e.name, this)) return rv;
            if (CK_RV rv = c->init_from_credential(credentials.get())) return rv;
            // A refusal means that the card has gone or the token is shut down. The remaining
            // entries belong to the old card, so reading stops, and this is not reported as an
            // error.
            if (!append(sComMember<CObj>(c.get()), generation)) return CKR_OK;
            // The certificate's public key, unless the card lists it itself.
            if (HasObject(e.name, kKindPublicKey)) break;
            sComMember<CPublicKey> k;
            k.attach(new CPublicKey);
            if (CK_RV rv = k->init_public_key(e.name, this)) return rv;
            if (CK_RV rv = k->init_from_certificate_credential(credentials.get(), e.name)) return rv;
            append(sComMember<CObj>(k.get()), generation);
            break;
        }
        case kKindDataObject: {
            sComMember<CDataObject> o;
            o.attach(new CDataObject);
            if (CK_RV rv = o->init_data_object(e.name, this)) return rv;
            if (CK_RV rv = o->init_from_credential(credentials.get())) return rv;
            // AcceptObject lets every data object through, since its name does not tell which PIN
            // it belongs to. That is known only after it has been read, so the choice between the
            // tokens is made here.
            if (o->pin_number() == GetObjectPinNumber()) append(sComMember<CObj>(o.get()), generation);
            break;
        }
        default: break;
        }
    }
    return CKR_OK;
}

// Makes one private key object for each different certificate of the key, with the certificate's
// label and CKA_ID, so that applications can pair the two. A key without a certificate in the list
// gets no object, and that is no error.
CK_RV CPinToken::add_private_key_object(const std::string& key_name, ISecCredentials* credentials,
                                        std::uint64_t generation) {
    struct Found {
        Bytes id;
        std::string name;
        sComMember<ICertCertificate> certificate;
    };
    std::vector<Found> found;
    std::vector<Bytes> existing; // CKA_IDs of the key's objects already listed
    {
        std::lock_guard g(lock_);
        for (const auto& o : objects_) {
            // The key's objects carry the labels of their certificates, so they are recognized by
            // the name of the key they were made from.
            if (o->kind() == kKindPrivateKey && static_cast<CPrivateKey*>(o.get())->key_name() == key_name) {
                Bytes id;
                if (o->get_buffer_attribute(CKA_ID, id) == CKR_OK) existing.push_back(std::move(id));
                continue;
            }
            // The certificate's label only has to start with the key's name: a key "auth" gets
            // both "auth" and "auth2". The comparison is case-sensitive.
            if (o->kind() != kKindCertificate || o->label().compare(0, key_name.size(), key_name) != 0) continue;
            auto* cert = dynamic_cast<CCertificate*>(o.get());
            if (!cert) continue;
            Bytes id;
            if (o->get_buffer_attribute(CKA_ID, id) != CKR_OK) {
                VESK_TRACE(TRC_ERROR,
                           " P11: CPinToken::add_private_key_object: Mandatory attribute CKA_ID missing from certificate '%s'\n",
                           o->label().c_str());
                continue;
            }
            // Certificates that share a CKA_ID count once, and the first one gives the label.
            if (std::none_of(found.begin(), found.end(), [&](const Found& f) { return f.id == id; }))
                found.push_back({std::move(id), o->label(), sComMember<ICertCertificate>(cert->certificate())});
        }
    }
    for (const Found& f : found) {
        // Skips the objects made by an earlier DetectObjects, so only certificates that are new
        // since then lead to new keys.
        if (std::find(existing.begin(), existing.end(), f.id) != existing.end()) continue;
        sComMember<CPrivateKey> key;
        key.attach(new CPrivateKey);
        if (CK_RV rv = key->init_private_key(f.name, this)) return rv;
        if (CK_RV rv = key->add_attribute(CKA_ID, f.id.data(), CK_ULONG(f.id.size()))) return rv;
        // Keys of the signature PIN need the PIN for every operation.
        if (CK_RV rv = key->init_from_credential(credentials, key_name, f.certificate.get(), GetObjectPinNumber() == 2))
            return rv;
        append(sComMember<CObj>(key.get()), generation);
    }
    return CKR_OK;
}

// The objects are read before the session is opened, so a search finds the certificates without a
// log-in. If the reading fails, no session is opened.
CK_RV CPinToken::OpenSession(CK_FLAGS flags, void* application, CK_NOTIFY notify, CK_SESSION_HANDLE* handle) {
    if (!card_present()) return report(CKR_TOKEN_NOT_PRESENT, "No card in the reader");
    if (CK_RV rv = DetectObjects()) return rv;
    return CMechanismToken::OpenSession(flags, application, notify, handle);
}

// Builds an object from a template in two passes: the first finds the class and the label, which
// are needed to create it, and the second adds the other attributes, whatever their order. On an
// error object may hold a half-built object, so callers go by the result. unknown_class lets each
// token choose its own error for a class it cannot make.
CK_RV CToken::make_object(const CK_ATTRIBUTE* entries, CK_ULONG count, CK_RV unknown_class, sComMember<CObj>& object) {
    if (count == 0 || !entries) return report(CKR_TEMPLATE_INCOMPLETE, "The template is empty");
    if (CK_RV rv = CheckTemplate(entries, count)) return rv;
    bool have_class = false;
    CK_OBJECT_CLASS object_class = 0;
    std::string label;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& e = entries[i];
        if (!e.pValue && e.ulValueLen) return report(CKR_ARGUMENTS_BAD, "pValue is NULL");
        if (e.type == CKA_CLASS) {
            if (e.ulValueLen != sizeof(CK_OBJECT_CLASS)) {
                VESK_TRACE(TRC_ERROR,
                           " P11: CPinToken::create_object: Object class length mismatch (length = %d, expected = %d)\n",
                           int(e.ulValueLen), int(sizeof(CK_OBJECT_CLASS)));
                return report(CKR_ARGUMENTS_BAD, "Object class length mismatch");
            }
            // Copied byte by byte, because the caller's pointer need not be aligned for a
            // CK_OBJECT_CLASS.
            std::memcpy(&object_class, e.pValue, sizeof object_class);
            have_class = true;
        } else if (e.type == CKA_LABEL) {
            const char* p = static_cast<const char*>(e.pValue);
            // The label ends at the first zero byte or at its given length, whichever comes first;
            // "key\0\0" becomes "key". A null value of length 0 gives an empty label.
            label.assign(p, p ? std::find(p, p + e.ulValueLen, '\0') : p);
        }
    }
    if (!have_class) return report(CKR_TEMPLATE_INCOMPLETE, "No CKA_CLASS");
    CK_RV rv = CKR_OK;
    switch (object_class) {
    case CKO_DATA: {
        auto* o = new CDataObject;
        // object takes the reference at once, so the early returns further down do not leak it.
        object.attach(o);
        rv = o->init_data_object(label, this);
        break;
    }
    case CKO_CERTIFICATE: {
        auto* o = new CCertificate;
        object.attach(o);
        rv = o->init_certificate(label, this);
        break;
    }
    case CKO_PUBLIC_KEY: {
        auto* o = new CPublicKey;
        object.attach(o);
        rv = o->init_public_key(label, this);
        break;
    }
    case CKO_PRIVATE_KEY: {
        auto* o = new CPrivateKey;
        object.attach(o);
        rv = o->init_private_key(label, this);
        break;
    }
    case CKO_SECRET_KEY: {
        auto* o = new CSecretKey;
        object.attach(o);
        rv = o->init_secret_key(label, this);
        break;
    }
    default:
        if (unknown_class == CKR_FUNCTION_NOT_SUPPORTED)
            VESK_TRACE(TRC_ERROR, " P11: CPinToken::create_object: Do not know how to create object: 0x%x\n",
                       unsigned(object_class));
        else
            VESK_TRACE(TRC_ERROR, " P11: CVeskToken:create_object: Dont know how to create class: 0x%x\n",
                       unsigned(object_class));
        return report(unknown_class, "Unknown object class");
    }
    if (rv) return rv;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& e = entries[i];
        // Both were used in the first pass and are already part of the object.
        if (e.type == CKA_CLASS || e.type == CKA_LABEL) continue;
        if (CK_RV add = object->add_attribute(e.type, e.pValue, e.ulValueLen)) return add;
    }
    // Keys made of their parts do what their class does.
    if (object_class == CKO_PUBLIC_KEY) return static_cast<CPublicKey*>(object.get())->init_from_parts();
    if (object_class == CKO_PRIVATE_KEY) return static_cast<CPrivateKey*>(object.get())->init_from_parts();
    return CKR_OK;
}

// An object with CKA_TOKEN is written to the card before it is listed; any other lives only in
// this token's memory, until the card is removed or the token shuts down.
CK_RV CPinToken::create_object(const CK_ATTRIBUTE* entries, CK_ULONG count, CK_OBJECT_HANDLE* handle) {
    sComMember<CObj> object;
    if (CK_RV rv = make_object(entries, count, CKR_FUNCTION_NOT_SUPPORTED, object)) return rv;
    if (object->get_bool_attribute(CKA_TOKEN, false)) {
        VESK_TRACE(TRC_VERBOSE, " P11: CPinToken::create_object: Token object created, writing it to token ...\n");
        sComMember<CReader> r = reader();
        if (!r || !r->is_card_present()) {
            VESK_TRACE(TRC_INFO, " P11: CPinToken::create_object: No card present in slot - failed to write token\n");
            return report(CKR_TOKEN_NOT_PRESENT, "No card present in slot");
        }
        sComMember<ICardCard> card;
        if (std::uint32_t rc = r->get_card(card)) return rc;
        // Set before the write, so that the object is tied to this token's PIN when it goes to the
        // card.
        object->set_pin_number(GetObjectPinNumber());
        // An object the card did not take is not listed at all.
        if (CK_RV write = object->write(card.get())) return write;
    }
    {
        std::lock_guard g(lock_);
        if (shut_down_) return report(CKR_TOKEN_NOT_PRESENT);
        objects_.push_back(object);
    }
    *handle = object->handle();
    return CKR_OK;
}

// On a card with two PINs, names starting with "ca" or "sign" are left out here; on a card with
// one PIN this token lists everything.
bool CPinOneToken::AcceptObject(const std::string& name, std::uint32_t type, bool dual) const {
    if (!dual || type == kKindDataObject) return true;
    return !begins(name, "ca") && !begins(name, "sign");
}

// Takes the names that start with "sign", whether or not the card has two PINs: "signature" is
// listed here, "authentication" is not. Data objects pass, as DetectObjects sorts them by their
// PIN number.
bool CPinTwoToken::AcceptObject(const std::string& name, std::uint32_t type, bool) const {
    if (type == kKindDataObject) return true;
    return !begins(name, "ca") && begins(name, "sign");
}

} // namespace vesk::p11
