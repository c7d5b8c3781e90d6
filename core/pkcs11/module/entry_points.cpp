// The exported PKCS#11 functions and the function list. Every function
// checks that the module is initialised, then every pointer it uses, and
// answers CKR_ARGUMENTS_BAD for a null one (or a null buffer with a length);
// no exception leaves here.
#include <unistd.h>

#include <climits>
#include <string>

#include "core/pkcs11/module/module_impl.h"
#include "core/pkcs11/module/pkcs11_module.h"
#include "core/pkcs11/text/pkcs11_text.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/random.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk::p11 {
namespace {

// The module state and the number of C_Initialize calls not yet matched.
// g_state_lock guards both pointer and count (never held across a call
// into the module state); g_init_lock makes C_Initialize and C_Finalize
// take turns.
std::mutex g_state_lock;
// Held as a raw pointer, so the reference is counted by hand: set_state() adds one for the new
// value and releases the one of the old. Assigning to it anywhere else would leak a state or
// release one too often.
CGlobals* g_state = nullptr; // one reference while set
// Goes to 1 when a C_Initialize has built the state, up by one for each further C_Initialize and
// down by one for each C_Finalize. A C_Initialize that returns an error leaves it untouched.
int g_init_count = 0;
// Where both locks are needed, this one is taken first and g_state_lock inside it. Taking them the
// other way round could deadlock two threads.
std::mutex g_init_lock;

// Swaps the published state; null unpublishes it. The caller keeps its own reference, because this
// function adds a separate one for g_state.
void set_state(CGlobals* state) {
    CGlobals* old = nullptr;
    {
        // The swap and the add_ref() happen under one lock, so current_state() on another thread
        // sees either the old pointer or the new one, with a reference already behind it.
        std::lock_guard g(g_state_lock);
        old = g_state;
        g_state = state;
        if (state) state->add_ref();
    }
    // Released after the lock is dropped: this may be the last reference, and the destructor of
    // the state must not run while g_state_lock is held. A call still in progress holds its own
    // reference, and then the object outlives this line.
    if (old) old->release();
}

// The executable's file name, as the per-application settings name it.
std::string program_name() {
    // One byte more than readlink() may fill, since readlink() writes no terminating zero. With n
    // at its largest, PATH_MAX, path[n] is still inside the array.
    char path[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
    // A failure gives -1, which must be caught before n is used as an index. The empty name tells
    // read_hide_sign() to keep its default.
    if (n <= 0) return "";
    path[n] = '\0';
    std::string p(path);
    const auto slash = p.rfind('/');
    // For example /usr/bin/viewer has its last slash at index 8, so the name is what starts at
    // index 9, "viewer". A path without a slash is returned whole.
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// HideSign of Software\Qorvel\pkcs11\<program>; 0 when absent or not a DWORD.
std::uint32_t read_hide_sign() {
    // The setting is looked up per program, so the same module can behave differently in two
    // applications on one machine.
    const std::string name = program_name();
    // Without a name there is no per-application key to open, so the default applies.
    if (name.empty()) return 0;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "pkcs11", name.c_str(), 0) != vyx::CfgOk) return 0;
    // Takes over the opened key, so the returns below need no close call of their own. It is built
    // after the success check, when raw holds a real key.
    vyx::CfgKeyPtr key(raw);
    // size goes in as the room available, 4 bytes, and is read back as the length of the stored
    // value. A length other than 4 counts as no setting, so a partly filled value is not used.
    std::uint32_t value = 0, size = sizeof value;
    if (vyx::CfgGetValue(raw, "HideSign", vyx::CfgTypeDword, 0, &value, &size) != vyx::CfgOk || size != 4) return 0;
    return value;
}

// Shared by the calls that find no state, both before the first successful C_Initialize and after
// the C_Finalize that brings the count to zero.
CK_RV not_initialized() { return report(CKR_CRYPTOKI_NOT_INITIALIZED); }

// The text names the offending argument; it is meant for the error description, while the caller
// of the PKCS#11 function sees just the code.
CK_RV bad(const char* what) { return report(CKR_ARGUMENTS_BAD, what); }

// The error trace of every call, then the result.
CK_RV finish(const char* function, CK_RV rv) {
    // The code is printed in decimal, while the PKCS#11 headers list it in hex:
    // CKR_FUNCTION_NOT_SUPPORTED, 0x54, appears as 84. Anything but CKR_OK is traced as an error,
    // including answers that are part of normal use such as CKR_NO_EVENT.
    if (rv != CKR_OK) VESK_TRACE(TRC_ERROR, " P11: %s: %d - %s\n", function, int(rv), VeskGetErrorDesc());
    return rv;
}

// Runs a call's body; an exception (only memory can run out) becomes
// CKR_HOST_MEMORY.
template <class Body>
CK_RV guarded(const char* function, Body&& body) noexcept {
    // The body is a lambda that returns a CK_RV, so its early returns all pass through finish()
    // and are traced under the function's name. The objects it holds, such as references and
    // locks, are let go before finish() runs.
    try {
        return finish(function, body());
    } catch (...) {
        // The noexcept above matters here: an exception raised inside this handler ends the
        // process rather than unwinding into the C caller, which could not handle it.
        return finish(function, report(CKR_HOST_MEMORY, "Out of memory"));
    }
}

// A null buffer is fine only with a zero length.
bool bad_pair(const void* p, CK_ULONG n) noexcept { return !p && n != 0; }

// The frame of the calls that address a session: initialised, arguments
// sound, the session known; then the body on the session.
template <class Check, class Body>
CK_RV session_call(const char* function, CK_SESSION_HANDLE handle, Check&& arguments_bad, Body&& body) {
    // The order of the checks decides which error a caller sees when several things are wrong:
    // first the missing initialisation, then the arguments, last the session handle. A null pInfo
    // with an unknown session therefore gives CKR_ARGUMENTS_BAD.
    return guarded(function, [&]() -> CK_RV {
        // Held until the body returns, so a C_Finalize on another thread can unpublish the state
        // but not destroy it under this call.
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        // The check returns null when all is well, otherwise the text for the error. It runs
        // before the session lookup, so it may look at the caller's arguments but not at the
        // session.
        if (const char* what = arguments_bad()) return bad(what);
        sComMember<CP11Session> session;
        // CKR_OK is zero, so the condition is true just for an error, which goes back unchanged.
        // The same form is used throughout these functions.
        if (CK_RV rv = state->GetSession(handle, session)) return rv;
        // Both are passed as references because they are known to exist here. They are valid for
        // the length of the body, so a body that wants to keep one must take its own reference.
        return body(*state, *session);
    });
}

// For calls whose arguments are handles alone: there is no pointer to test, and a wrong handle is
// found by the lookup instead.
const char* no_check() { return nullptr; }

// The functions the module does not offer.
CK_RV not_supported(const char* function, bool needs_init, bool traces) {
    // The callers leave their pointer arguments unnamed and unchecked, so a null pointer gives
    // CKR_FUNCTION_NOT_SUPPORTED here and not CKR_ARGUMENTS_BAD.
    return guarded(function, [&]() -> CK_RV {
        // With needs_init set, an uninitialised module is reported first, so the caller learns of
        // the missing C_Initialize before the missing function.
        if (needs_init && !current_state()) return not_initialized();
        // An extra line for some of the calls. Without it the failure still shows in the trace,
        // because finish() writes one for any result other than CKR_OK.
        if (traces) VESK_TRACE(TRC_ERROR, " P11: %s: Not supported\n", function);
        return report(CKR_FUNCTION_NOT_SUPPORTED, function);
    });
}

} // namespace

// Gives the caller a counted reference of its own, or an empty one when the module is not
// initialised. The pointer is read and the reference taken under one lock; otherwise set_state()
// could release the object between the two steps. Callers test the result and then work without
// the lock.
sComMember<CGlobals> current_state() {
    std::lock_guard g(g_state_lock);
    return sComMember<CGlobals>(g_state);
}

} // namespace vesk::p11

using namespace vesk;
using namespace vesk::p11;

// extern "C" keeps the names unmangled, so that an application which loads the library can look up
// C_GetFunctionList and the others by their plain names.
#define P11_EXPORT extern "C" VESK_EXPORT

// Declared here because C_GetFunctionList needs its address, while the definition has to follow
// the functions it lists. That definition is filled by position, so its entries must keep the
// order of CK_FUNCTION_LIST. Swapping two functions of the same type, such as C_DigestUpdate and
// C_SignUpdate, would compile and send calls to the wrong one.
extern CK_FUNCTION_LIST g_function_list;

// Builds the state on the first call and just counts on later ones, so several users in one
// process can share the module, each with its own C_Initialize and C_Finalize pair. The state is
// published first and then initialised, and the slots are detected last.
P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    return guarded("C_Initialize", [&]() -> CK_RV {
        // Read before the lock is taken, as it depends on nothing the lock guards. The value
        // matters just for the call that creates the state; a repeated call drops it.
        const std::uint32_t hide = read_hide_sign();
        // Held to the end of the call, so a second thread in C_Initialize waits until the slots
        // are detected and then takes the counting path below, instead of building a second state.
        std::lock_guard serial(g_init_lock);
        // A repeated call succeeds rather than answering CKR_CRYPTOKI_ALREADY_INITIALIZED. Its
        // pInitArgs is not looked at: the arguments of the call that built the state stay in
        // force.
        if (current_state()) {
            std::lock_guard g(g_state_lock);
            ++g_init_count;
            return CKR_OK;
        }
        sComMember<CGlobals> state;
        // attach() takes over the reference that the new object starts with, without adding
        // another. set_state() then adds the one that belongs to g_state.
        state.attach(new CGlobals(hide));
        // From here on current_state() returns this object, also while Init() and DetectSlots()
        // are still running. That is why the error returns below have to unpublish it again.
        set_state(state.get());
        if (CK_RV rv = state->Init(pInitArgs)) {
            // The local reference keeps the object alive through set_state(nullptr) and until this
            // call returns. The count is still zero, so the next C_Initialize starts again with a
            // new state.
            state->Finalize();
            set_state(nullptr);
            VESK_TRACE(TRC_ERROR, " P11: C_Initialize: %d - %s\n", int(rv), VeskGetErrorDesc());
            return rv;
        }
        // Any nonzero setting counts as true. A failure here is undone in the same way as one of
        // Init(), so the application finds either a complete module or none.
        if (CK_RV rv = state->DetectSlots(hide != 0)) {
            state->Finalize();
            set_state(nullptr);
            VESK_TRACE(TRC_ERROR, " P11: C_Initialize: %d - %s\n", int(rv), VeskGetErrorDesc());
            return rv;
        }
        // The count is set once nothing can fail any more. g_init_lock is still held, so no
        // C_Finalize can get between the publishing and this line.
        std::lock_guard g(g_state_lock);
        g_init_count = 1;
        return CKR_OK;
    });
}

// Undoes one C_Initialize. After two of them, the first C_Finalize takes the count from 2 to 1 and
// leaves the module working; the second takes it to 0 and shuts it down.
P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    return guarded("C_Finalize", [&]() -> CK_RV {
        std::lock_guard serial(g_init_lock);
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        // PKCS#11 reserves this argument and wants it null. It is tested before the count is
        // touched, so a refused call does not use up one of the C_Initialize calls.
        if (pReserved) return bad("pReserved is not NULL");
        bool last;
        {
            // The lock has its own block because set_state() takes it again further down, and a
            // std::mutex locked twice by one thread would hang. It also must not be held while
            // SignalEvent() or Finalize() runs.
            std::lock_guard g(g_state_lock);
            last = --g_init_count <= 0;
        }
        // One blocked C_WaitForSlotEvent wakes for a C_Finalize that leaves
        // the module initialised.
        if (!last) return state->SignalEvent();
        // Shut down first and unpublished afterwards. Calls already running may still hold
        // references to the state, so it can exist for a while in its finalised form after this
        // function has returned.
        state->Finalize();
        set_state(nullptr);
        return CKR_OK;
    });
}

P11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    return guarded("C_GetInfo", [&]() -> CK_RV {
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        // The null pointer gets a trace line of its own here, in addition to the one that finish()
        // writes for the failed call.
        if (!pInfo) {
            VESK_TRACE(TRC_ERROR, " P11: C_GetInfo: pInfo is NULL\n");
            return bad("pInfo is NULL");
        }
        if (CK_RV rv = state->GetInfo(pInfo)) return rv;
        // The level is asked first so that the text of the whole structure is not put together
        // when nobody would see it.
        if (vyx::DbgEnabled(vyx::TRC_VERBOSE))
            VESK_TRACE(TRC_VERBOSE, " P11: C_GetInfo: Returning info\n%s\n", pkcs11::P11InfoText(*pInfo).c_str());
        return CKR_OK;
    });
}

// Asks for no initialised module: an application usually fetches the table first and calls
// C_Initialize through it. The caller gets a pointer to the module's own table, which it must not
// free.
P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    return guarded("C_GetFunctionList", [&]() -> CK_RV {
        if (!ppFunctionList) return bad("ppFunctionList is NULL");
        *ppFunctionList = &g_function_list;
        return CKR_OK;
    });
}

P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return guarded("C_GetSlotList", [&]() -> CK_RV {
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        if (!pulCount) return bad("pulCount is NULL");
        // A null pSlotList is passed on and not refused, since in PKCS#11 it is the way to ask for
        // the number of slots alone.
        return state->GetSlotList(tokenPresent, pSlotList, pulCount);
    });
}

P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return guarded("C_GetSlotInfo", [&]() -> CK_RV {
        VESK_TRACE(TRC_DFLOW, " P11: C_GetSlotInfo: Slot = %lu\n", slotID);
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        if (!pInfo) return bad("pInfo is NULL");
        sComMember<CSlot> slot;
        // The slot alone is enough here, so the call can describe a reader without a card.
        // C_GetTokenInfo goes through GetToken() instead and returns its error when that gives no
        // token.
        if (CK_RV rv = state->GetSlot(slotID, slot)) return rv;
        return slot->GetSlotInfo(pInfo);
    });
}

P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return guarded("C_GetTokenInfo", [&]() -> CK_RV {
        VESK_TRACE(TRC_LOGIC, " P11: C_GetTokenInfo: Slot = %lu\n", slotID);
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        if (!pInfo) return bad("pInfo is NULL");
        sComMember<CToken> token;
        if (CK_RV rv = state->GetToken(slotID, token)) return rv;
        return token->GetTokenInfo(pInfo);
    });
}

P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
    return guarded("C_GetMechanismList", [&]() -> CK_RV {
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        if (!pulCount) return bad("pulCount is NULL");
        sComMember<CToken> token;
        if (CK_RV rv = state->GetToken(slotID, token)) return rv;
        if (CK_RV rv = token->GetMechanismList(pMechanismList, pulCount)) return rv;
        // After a successful call a null list means that the caller asked for the count, so there
        // are no entries to name and the number is traced.
        if (!pMechanismList) {
            VESK_TRACE(TRC_LOGIC, " P11: C_GetMechanismList: Count %d\n", int(*pulCount));
        } else if (vyx::DbgEnabled(vyx::TRC_LOGIC)) {
            std::string names;
            // *pulCount is read back here as the number of entries in the list, no longer as the
            // room the caller offered. Each name is followed by a comma, the last one too.
            for (CK_ULONG i = 0; i < *pulCount; ++i) names += std::string(pkcs11::P11MechanismName(pMechanismList[i])) + ",";
            VESK_TRACE(TRC_LOGIC, " P11: C_GetMechanismList: %s\n", names.c_str());
        }
        return CKR_OK;
    });
}

P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    return guarded("C_GetMechanismInfo", [&]() -> CK_RV {
        VESK_TRACE(TRC_DFLOW, " P11: C_GetMechanismInfo: Slot = %lu, %s\n", slotID, pkcs11::P11MechanismName(type));
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        if (!pInfo) return bad("pInfo is NULL");
        sComMember<CToken> token;
        if (CK_RV rv = state->GetToken(slotID, token)) return rv;
        return token->GetMechanismInfo(type, pInfo);
    });
}

// Depending on the flags, wait_for_slot_event() may block for a long time. This function therefore
// holds neither of the two module locks while waiting, and C_Finalize can still get in to wake it.
P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
    return guarded("C_WaitForSlotEvent", [&]() -> CK_RV {
        // The reference keeps the state alive across the C_Finalize that
        // wakes a blocked call.
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        // Keeps "no event" apart from an error: the wait can succeed and leave this false, which
        // becomes CKR_NO_EVENT below.
        bool found = false;
        if (CK_RV rv = state->wait_for_slot_event(flags, pSlot, found)) return rv;
        if (!found) {
            VESK_TRACE(TRC_VERBOSE, " P11: C_WaitForSlotEvent: No event received for non-blocking call\n");
            return report(CKR_NO_EVENT);
        }
        VESK_TRACE(TRC_VERBOSE, " P11: C_WaitForSlotEvent: Event of slot %d reported\n", int(*pSlot));
        return CKR_OK;
    });
}

P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                               CK_SESSION_HANDLE_PTR phSession) {
    return guarded("C_OpenSession", [&]() -> CK_RV {
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        if (!phSession) return bad("phSession is NULL");
        sComMember<CToken> token;
        if (CK_RV rv = state->GetToken(slotID, token)) {
            VESK_TRACE(TRC_ERROR, " P11: Failed to get token pointer in C_OpenSession\n");
            return rv;
        }
        // The session is opened by the token and not by the module state, so a slot whose token
        // cannot be had fails above, before phSession is written here.
        if (CK_RV rv = token->OpenSession(flags, pApplication, Notify, phSession)) return rv;
        VESK_TRACE(TRC_LOGIC, " P11: C_OpenSession: Session = 0x%x\n", unsigned(*phSession));
        return CKR_OK;
    });
}

P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return session_call("C_CloseSession", hSession, no_check, [&](CGlobals& state, CP11Session& session) -> CK_RV {
        // The session leaves its token's set and the table, also when its
        // token has gone with its reader.
        if (CToken* token = session.token()) token->CloseSession(&session);
        // Done second, once the token has let go of the session. The handle is unknown to later
        // calls from here on, while the reference held by session_call() keeps the session object
        // valid until this body has returned.
        state.RemoveSession(hSession);
        return CKR_OK;
    });
}

P11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return guarded("C_CloseAllSessions", [&]() -> CK_RV {
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        sComMember<CSlot> slot;
        if (CK_RV rv = state->GetSlot(slotID, slot)) return rv;
        sComMember<CToken> token;
        // A slot that gives no token is not an error for this call: there is nothing to close
        // through it, so the answer is CKR_OK. An unknown slot was already refused above.
        if (slot->GetToken(token) != CKR_OK) return CKR_OK;
        return token->CloseAllSessions();
    });
}

P11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return session_call(
        "C_GetSessionInfo", hSession, [&]() -> const char* { return pInfo ? nullptr : "pInfo is NULL"; },
        [&](CGlobals&, CP11Session& s) { return s.GetSessionInfo(pInfo); });
}

P11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG_PTR pulOperationStateLen) {
    return session_call(
        "C_GetOperationState", hSession,
        [&]() -> const char* { return pulOperationStateLen ? nullptr : "pulOperationStateLen is NULL"; },
        [&](CGlobals&, CP11Session& s) { return s.GetOperationState(pOperationState, pulOperationStateLen); });
}

P11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,
                                     CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey) {
    // A stored state is needed in full, so a null pointer and a zero length are both refused. That
    // is stricter than bad_pair(), which lets a null pointer with length zero pass.
    return session_call(
        "C_SetOperationState", hSession,
        [&]() -> const char* { return pOperationState && ulOperationStateLen ? nullptr : "no operation state"; },
        [&](CGlobals&, CP11Session& s) {
            return s.SetOperationState(pOperationState, ulOperationStateLen, hEncryptionKey, hAuthenticationKey);
        });
}

P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    // Only the session handle is traced, never the PIN.
    VESK_TRACE(TRC_LOGIC, " P11: C_Login: Session = 0x%x\n", unsigned(hSession));
    // A null PIN with length zero goes through to the session, which decides about it. PKCS#11
    // uses this form for tokens whose PIN is typed on the reader itself. A null PIN with a length
    // is refused, as there would be nothing to read.
    return session_call(
        "C_Login", hSession, [&]() -> const char* { return bad_pair(pPin, ulPinLen) ? "pPin is NULL" : nullptr; },
        [&](CGlobals&, CP11Session& s) { return s.Login(userType, pPin, ulPinLen); });
}

P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return session_call("C_Logout", hSession, no_check, [&](CGlobals&, CP11Session& s) { return s.Logout(); });
}

// Spells out the steps of session_call() instead of using it, so that a failed session lookup can
// get its own trace line. The order of the checks is the same and must stay so for callers to see
// the same errors.
P11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                CK_OBJECT_HANDLE_PTR phObject) {
    return guarded("C_CreateObject", [&]() -> CK_RV {
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        if (bad_pair(pTemplate, ulCount)) return bad("template is NULL");
        if (!phObject) return bad("phObject is NULL");
        sComMember<CP11Session> session;
        if (CK_RV rv = state->GetSession(hSession, session)) {
            VESK_TRACE(TRC_ERROR, " P11: C_CreateObject failed to get session pointer\n");
            return rv;
        }
        // phObject is read for the trace after this succeeds, because until then the caller's
        // variable may hold anything.
        if (CK_RV rv = session->CreateObject(pTemplate, ulCount, phObject)) return rv;
        VESK_TRACE(TRC_LOGIC, " P11: C_CreateObject: hObject = 0x%x\n", unsigned(*phObject));
        return CKR_OK;
    });
}

P11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount) {
    return session_call(
        "C_GetAttributeValue", hSession,
        [&]() -> const char* { return bad_pair(pTemplate, ulCount) ? "template is NULL" : nullptr; },
        [&](CGlobals& state, CP11Session&) -> CK_RV {
            // The requested types are traced before the object is looked up, so they appear also
            // for a call that fails on an unknown handle. Just the types are written, not the
            // values.
            if (vyx::DbgEnabled(vyx::TRC_VERBOSE))
                for (CK_ULONG i = 0; i < ulCount; ++i)
                    VESK_TRACE(TRC_VERBOSE, " P11: C_GetAttributeValue: %s\n",
                               pkcs11::P11AttributeName(pTemplate[i].type).c_str());
            sComMember<CObj> object;
            // The object is found through the module state and not through the session. The
            // session handle has to be valid, but this function does not compare the object with
            // it.
            if (CK_RV rv = state.GetObject(hObject, object)) return rv;
            return object->get_attribute_values(pTemplate, ulCount);
        });
}

P11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount) {
    return session_call(
        "C_SetAttributeValue", hSession,
        [&]() -> const char* { return bad_pair(pTemplate, ulCount) ? "template is NULL" : nullptr; },
        [&](CGlobals& state, CP11Session&) -> CK_RV {
            sComMember<CObj> object;
            // Resolved through the module state as in C_GetAttributeValue. The reference taken
            // here keeps the object alive while its attributes are changed.
            if (CK_RV rv = state.GetObject(hObject, object)) return rv;
            return object->set_attribute_values(pTemplate, ulCount);
        });
}

P11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    // A NULL template of no entries matches every object.
    return session_call(
        "C_FindObjectsInit", hSession,
        [&]() -> const char* { return bad_pair(pTemplate, ulCount) ? "template is NULL" : nullptr; },
        [&](CGlobals&, CP11Session& s) { return s.FindObjectsInit(pTemplate, ulCount); });
}

P11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                               CK_ULONG_PTR pulObjectCount) {
    return session_call(
        "C_FindObjects", hSession,
        [&]() -> const char* {
            // Room for zero handles may come with a null array. pulObjectCount is needed in any
            // case, as it is the one way to tell the caller how many were found.
            if (bad_pair(phObject, ulMaxObjectCount)) return "phObject is NULL";
            return pulObjectCount ? nullptr : "pulObjectCount is NULL";
        },
        [&](CGlobals&, CP11Session& s) -> CK_RV {
            if (CK_RV rv = s.FindObjects(phObject, ulMaxObjectCount, pulObjectCount)) return rv;
            // Zero found objects is a success as well; PKCS#11 callers repeat the call until they
            // see it and then finish the search.
            VESK_TRACE(TRC_VERBOSE, " P11: C_FindObjects: Found %d objects\n", int(*pulObjectCount));
            return CKR_OK;
        });
}

P11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    // Takes no argument besides the session, so the one check made before FindObjectsFinal() is
    // that the session exists.
    return session_call("C_FindObjectsInitFinal", hSession, no_check,
                        [&](CGlobals&, CP11Session& s) { return s.FindObjectsFinal(); });
}

// The operation calls: an Init with a mechanism, data in, data out with its
// length (a null output buffer asks for the length).
#define P11_INIT_CALL(name, kind)                                                                             \
    P11_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {   \
        return session_call(                                                                                  \
            #name, hSession, [&]() -> const char* { return pMechanism ? nullptr : "pMechanism is NULL"; },    \
            [&](CGlobals&, CP11Session& s) { return s.OperationInit(kind, pMechanism, hKey); });             \
    }
// For calls that do a whole operation in one step. pOut is not checked, since null is a valid
// request for the length, but pulOut must exist because it carries the length both ways. An empty
// input, null with length zero, is allowed.
#define P11_ONE_CALL(name, kind)                                                                               \
    P11_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulIn, CK_BYTE_PTR pOut,         \
                          CK_ULONG_PTR pulOut) {                                                               \
        return session_call(                                                                                   \
            #name, hSession,                                                                                   \
            [&]() -> const char* {                                                                             \
                if (bad_pair(pIn, ulIn)) return "input is NULL";                                               \
                return pulOut ? nullptr : "output length is NULL";                                            \
            },                                                                                                 \
            [&](CGlobals&, CP11Session& s) { return s.OperationOne(kind, pIn, ulIn, pOut, pulOut); });        \
    }
// The same shape as the one-step call, but it feeds one part of the data and leaves the operation
// open. The matching final call ends it.
#define P11_UPDATE_CALL(name, kind)                                                                            \
    P11_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulIn, CK_BYTE_PTR pOut,         \
                          CK_ULONG_PTR pulOut) {                                                               \
        return session_call(                                                                                   \
            #name, hSession,                                                                                   \
            [&]() -> const char* {                                                                             \
                if (bad_pair(pIn, ulIn)) return "input is NULL";                                               \
                return pulOut ? nullptr : "output length is NULL";                                            \
            },                                                                                                 \
            [&](CGlobals&, CP11Session& s) { return s.OperationUpdate(kind, pIn, ulIn, pOut, pulOut); });     \
    }
// For digest, sign and verify, whose update calls take data and give nothing back. The two null
// pointers tell OperationUpdate() that there is no output to write and no length to report.
#define P11_IN_CALL(name, kind)                                                                                \
    P11_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulIn) {                        \
        return session_call(                                                                                   \
            #name, hSession, [&]() -> const char* { return bad_pair(pIn, ulIn) ? "input is NULL" : nullptr; }, \
            [&](CGlobals&, CP11Session& s) { return s.OperationUpdate(kind, pIn, ulIn, nullptr, nullptr); }); \
    }
// Ends an operation fed by update calls. There is no input to check, and a null pOut is let
// through as the request for the length.
#define P11_FINAL_CALL(name, kind)                                                                             \
    P11_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOut) {                 \
        return session_call(                                                                                   \
            #name, hSession, [&]() -> const char* { return pulOut ? nullptr : "output length is NULL"; },     \
            [&](CGlobals&, CP11Session& s) { return s.OperationFinal(kind, pOut, pulOut); });                 \
    }

P11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    // Written out instead of using P11_INIT_CALL because of this trace. The mechanism text is a
    // string built for the purpose, so it is made just when the level is switched on.
    if (vyx::DbgEnabled(vyx::TRC_LOGIC))
        VESK_TRACE(TRC_LOGIC, "VESK: C_EncryptInit session = 0x%x %s\n", unsigned(hSession),
                   pkcs11::P11MechanismText(pMechanism).c_str());
    return session_call(
        "C_EncryptInit", hSession, [&]() -> const char* { return pMechanism ? nullptr : "pMechanism is NULL"; },
        [&](CGlobals&, CP11Session& s) { return s.OperationInit(OperationKind::encrypt, pMechanism, hKey); });
}
P11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                           CK_ULONG_PTR pulEncryptedDataLen) {
    // This runs ahead of the argument checks, so the length pointer may still be null and is
    // tested before it is read; a null one is shown as 0. The casts to int affect the trace alone,
    // and the full lengths go to the session.
    VESK_TRACE(TRC_LOGIC, " P11: C_Encrypt: Session = 0x%x, Data length = %d, Allocated for output = %d\n",
               unsigned(hSession), int(ulDataLen), pulEncryptedDataLen ? int(*pulEncryptedDataLen) : 0);
    return session_call(
        "C_Encrypt", hSession,
        [&]() -> const char* {
            if (bad_pair(pData, ulDataLen)) return "pData is NULL";
            return pulEncryptedDataLen ? nullptr : "pulEncryptedDataLen is NULL";
        },
        [&](CGlobals&, CP11Session& s) {
            // The kind goes along with the data so that the session can tell which of its
            // operations is meant; C_Decrypt uses the same method with the other kind.
            return s.OperationOne(OperationKind::encrypt, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
        });
}
// The output buffer here is for the part produced by this call. With a block cipher its length can
// differ from that of the input, and the rest comes with C_EncryptFinal.
P11_UPDATE_CALL(C_EncryptUpdate, OperationKind::encrypt)
P11_FINAL_CALL(C_EncryptFinal, OperationKind::encrypt)
P11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    // Follows C_EncryptInit: its own function for the sake of the trace, then the same
    // OperationInit() with the decrypt kind.
    if (vyx::DbgEnabled(vyx::TRC_LOGIC))
        VESK_TRACE(TRC_LOGIC, "VESK: C_DecryptInit session = 0x%x %s\n", unsigned(hSession),
                   pkcs11::P11MechanismText(pMechanism).c_str());
    return session_call(
        "C_DecryptInit", hSession, [&]() -> const char* { return pMechanism ? nullptr : "pMechanism is NULL"; },
        [&](CGlobals&, CP11Session& s) { return s.OperationInit(OperationKind::decrypt, pMechanism, hKey); });
}
P11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                           CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    // As in C_Encrypt, the length pointer is tested before it is read, because the check that
    // refuses a null one comes later.
    VESK_TRACE(TRC_LOGIC, " P11: C_Decrypt: Session = 0x%x, Encrypted length = %d, Allocated for output = %d\n",
               unsigned(hSession), int(ulEncryptedDataLen), pulDataLen ? int(*pulDataLen) : 0);
    return session_call(
        "C_Decrypt", hSession,
        [&]() -> const char* {
            if (bad_pair(pEncryptedData, ulEncryptedDataLen)) return "pEncryptedData is NULL";
            return pulDataLen ? nullptr : "pulDataLen is NULL";
        },
        [&](CGlobals&, CP11Session& s) {
            return s.OperationOne(OperationKind::decrypt, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
        });
}
P11_UPDATE_CALL(C_DecryptUpdate, OperationKind::decrypt)
P11_FINAL_CALL(C_DecryptFinal, OperationKind::decrypt)
P11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    // A digest has no key, so 0, which is CK_INVALID_HANDLE in PKCS#11, stands in the key's place.
    // This lets digests share OperationInit() with the keyed operations.
    return session_call(
        "C_DigestInit", hSession, [&]() -> const char* { return pMechanism ? nullptr : "pMechanism is NULL"; },
        [&](CGlobals&, CP11Session& s) { return s.OperationInit(OperationKind::digest, pMechanism, 0); });
}
P11_ONE_CALL(C_Digest, OperationKind::digest)
P11_IN_CALL(C_DigestUpdate, OperationKind::digest)
P11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    // Adds the value of a key to a running digest. A bad key handle is left to the session to
    // refuse, as there is no pointer to check here.
    return session_call("C_DigestKey", hSession, no_check, [&](CGlobals&, CP11Session& s) { return s.DigestKey(hKey); });
}
// From here to C_VerifyRecover the functions that fit a common shape are made by the macros. The
// others are written out because their arguments differ, mainly where a signature comes in instead
// of going out.
P11_FINAL_CALL(C_DigestFinal, OperationKind::digest)
P11_INIT_CALL(C_SignInit, OperationKind::sign)
P11_ONE_CALL(C_Sign, OperationKind::sign)
P11_IN_CALL(C_SignUpdate, OperationKind::sign)
P11_FINAL_CALL(C_SignFinal, OperationKind::sign)
P11_INIT_CALL(C_SignRecoverInit, OperationKind::sign_recover)
P11_ONE_CALL(C_SignRecover, OperationKind::sign_recover)
P11_INIT_CALL(C_VerifyInit, OperationKind::verify)
P11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                          CK_ULONG ulSignatureLen) {
    // Takes two inputs and returns no data, so it does not fit OperationOne(), which writes to an
    // output buffer. The answer lies in the return code alone.
    return session_call(
        "C_Verify", hSession,
        [&]() -> const char* {
            if (bad_pair(pData, ulDataLen)) return "pData is NULL";
            // The signature pointer is required even with length zero, whereas the data may be
            // empty. An empty message can be signed, but a verification without a signature makes
            // no sense.
            return pSignature ? nullptr : "pSignature is NULL";
        },
        [&](CGlobals&, CP11Session& s) { return s.Verify(pData, ulDataLen, pSignature, ulSignatureLen); });
}
P11_IN_CALL(C_VerifyUpdate, OperationKind::verify)
P11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    // The data came in through C_VerifyUpdate, so just the signature is left to hand over. As in
    // C_Verify it must not be null.
    return session_call(
        "C_VerifyFinal", hSession, [&]() -> const char* { return pSignature ? nullptr : "pSignature is NULL"; },
        [&](CGlobals&, CP11Session& s) { return s.VerifyFinal(pSignature, ulSignatureLen); });
}
P11_INIT_CALL(C_VerifyRecoverInit, OperationKind::verify_recover)
P11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                                 CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    // Here the signature is the input and the data recovered from it the output, so the ordinary
    // one-step path fits. A null pData asks for the length of the recovered data.
    return session_call(
        "C_VerifyRecover", hSession,
        [&]() -> const char* {
            if (!pSignature) return "pSignature is NULL";
            return pulDataLen ? nullptr : "pulDataLen is NULL";
        },
        [&](CGlobals&, CP11Session& s) {
            return s.OperationOne(OperationKind::verify_recover, pSignature, ulSignatureLen, pData, pulDataLen);
        });
}

P11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    return guarded("C_SeedRandom", [&]() -> CK_RV {
        if (!current_state()) return not_initialized();
        if (bad_pair(pSeed, ulSeedLen)) return bad("pSeed is NULL");
        // A zero length is accepted and does nothing; this test keeps a null pSeed from reaching
        // the random generator.
        if (ulSeedLen) (void)vyx::RndAddSeed(pSeed, ulSeedLen);
        return CKR_OK;
    });
}

P11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
    return guarded("C_GenerateRandom", [&]() -> CK_RV {
        if (!current_state()) return not_initialized();
        if (bad_pair(RandomData, ulRandomLen)) return bad("RandomData is NULL");
        // As with the seed, a request for zero bytes succeeds without calling the generator, so a
        // null buffer is not passed to it.
        if (ulRandomLen) (void)vyx::RndGetBytes(RandomData, ulRandomLen);
        return CKR_OK;
    });
}

// --- Not supported ------------------------------------------------------------

P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    // The one call of this group that does not ask for an initialised module: it gives
    // CKR_FUNCTION_NOT_SUPPORTED before C_Initialize as well.
    return not_supported("C_InitToken", false, false);
}
// Asks for both the initialisation check and the extra trace line, as do the other PIN and object
// calls down to C_GetObjectSize. The calls after those ask for the check alone.
P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return not_supported("C_InitPIN", true, true); }
P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
    return not_supported("C_SetPIN", true, true);
}
P11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return not_supported("C_CopyObject", true, true);
}
P11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return not_supported("C_DestroyObject", true, true); }
P11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) {
    return not_supported("C_GetObjectSize", true, true);
}
P11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return not_supported("C_DigestEncryptUpdate", true, false);
}
P11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return not_supported("C_DecryptDigestUpdate", true, false);
}
P11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return not_supported("C_SignEncryptUpdate", true, false);
}
P11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return not_supported("C_DecryptVerifyUpdate", true, false);
}
P11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return not_supported("C_GenerateKey", true, false);
}
P11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                                   CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
    return not_supported("C_GenerateKeyPair", true, false);
}
P11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return not_supported("C_WrapKey", true, false);
}
P11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                             CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return not_supported("C_UnwrapKey", true, false);
}
P11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                             CK_OBJECT_HANDLE_PTR) {
    return not_supported("C_DeriveKey", true, false);
}
P11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
    // Traced before the initialisation check, so the call is visible in the trace even when the
    // module is not initialised.
    VESK_TRACE(TRC_LOGIC, " P11: C_GetFunctionStatus: Session = 0x%x\n", unsigned(hSession));
    return not_supported("C_GetFunctionStatus", true, false);
}
P11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
    VESK_TRACE(TRC_LOGIC, " P11: C_CancelFunction: Session = 0x%x\n", unsigned(hSession));
    return not_supported("C_CancelFunction", true, false);
}

// --- The card PIN of a slot ---------------------------------------------------

CK_RV vesk::pkcs11_verify_slot_pin(CK_SLOT_ID slot_id, const CK_UTF8CHAR* pin, CK_ULONG length) {
    // Not a PKCS#11 function and not in the function list; it is for code linked with the module.
    // It checks a PIN by slot and needs no session, but follows the same rules: initialised first,
    // then arguments, and no exception gets out.
    return guarded("pkcs11_verify_slot_pin", [&]() -> CK_RV {
        sComMember<CGlobals> state = current_state();
        if (!state) return not_initialized();
        if (bad_pair(pin, length)) return bad("pPin is NULL");
        sComMember<CSlot> slot;
        if (CK_RV rv = state->GetSlot(slot_id, slot)) return rv;
        // Its own reference, so the reader stays valid while the card is working on the PIN, even
        // if the slot lets go of it in the meantime.
        sComMember<CReader> reader = slot->reader();
        // A PIN number of 0 means that the slot has no PIN to check, and it is answered like a
        // missing reader. The test stands before the PIN is put into a buffer, so a slot that
        // cannot use it does not receive it.
        if (!reader || slot->pin_number() == 0) return report(CKR_TOKEN_NOT_PRESENT, "No card reader");
        // The PIN is handed to the reader as a SecureBuffer built from pointer and length, so it
        // needs no terminating zero. The buffer lives until verify_pin() has returned.
        const SecureBuffer secret(pin, length);
        return reader->verify_pin(secret, slot->pin_number());
    });
}

// --- The function list ------------------------------------------------------

CK_FUNCTION_LIST g_function_list = {
    {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
    C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
    C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
    C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
    C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
    C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
    C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
    C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal,
    C_SignRecoverInit, C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal,
    C_VerifyRecoverInit, C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
    C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
    C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
};
