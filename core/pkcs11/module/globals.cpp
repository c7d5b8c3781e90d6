// The module state: start and stop, the slot list, slot detection and the
// slot events.
#include <algorithm>

#include "core/card/manager/card_manager.h"
#include "core/pkcs11/module/module_impl.h"
#include "core/pkcs11/text/pkcs11_text.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"

namespace vesk::p11 {

// --- EventSemaphore ---------------------------------------------------------

void EventSemaphore::release(std::uint32_t n) {
    {
        // The lock covers only the count; it is dropped before the waiters are woken, so that a
        // woken thread does not at once block on it again.
        std::lock_guard g(lock_);
        // The sum stops at kEventMax instead of wrapping. The test subtracts rather than adds so
        // that it cannot overflow itself: with count_ at kEventMax - 1 and n = 3, 3 > 1 holds and
        // the count becomes kEventMax.
        count_ = n > kEventMax - count_ ? kEventMax : count_ + n;
    }
    // All waiters are woken because n may be more than one; those that find the count back at zero
    // go to sleep again.
    wake_.notify_all();
}

// Takes exactly one unit and blocks while there is none. A unit released before the call is still
// counted, so an event that comes ahead of its waiter is not lost.
void EventSemaphore::acquire() {
    std::unique_lock g(lock_);
    wake_.wait(g, [&] { return count_ > 0; });
    --count_;
}

// --- CGlobals ---------------------------------------------------------------

CGlobals::CGlobals(std::uint32_t hide_pin2) : hide_pin2_(hide_pin2) {}

CGlobals::~CGlobals() = default;

std::uint32_t CGlobals::query_interface(const IID& id, void** out) {
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    // The pointer handed out carries its own reference, which the caller has to release.
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

CK_RV CGlobals::Init(CK_VOID_PTR init_args) {
    // The object must already be installed as the current state before Init runs on it.
    if (current_state().get() != this) return report(CKR_GENERAL_ERROR, "Bad use/initialization of CGlobals");
    if (VeskInitialize(0) != 0) return VeskChainError(CKR_GENERAL_ERROR, "Failed to init VESK");
    // Set before the arguments are checked, so that Finalize still pairs the start with
    // VeskShutdown when Init fails further down.
    library_started_ = true;
    // The card keys the controls call are proxies into the card server.
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();
    scom_bind_interface<IAlgPublicKey>();
    scom_bind_interface<IAlgSign>();
    CK_C_INITIALIZE_ARGS args{};
    if (init_args) args = *static_cast<const CK_C_INITIALIZE_ARGS*>(init_args);
    if (args.pReserved) return report(CKR_ARGUMENTS_BAD, "pReserved is not NULL");

    info_ = CK_INFO{};
    info_.cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    // The strings of CK_INFO are fixed-width, blank-padded fields without a terminating zero, so
    // an ordinary string copy would not do.
    pkcs11::pad_copy(info_.manufacturerID, sizeof info_.manufacturerID, kManufacturer);
    info_.flags = 0;
    pkcs11::pad_copy(info_.libraryDescription, sizeof info_.libraryDescription, "Kelvaro PKCS#11 API");
    info_.libraryVersion = {4, 20};
    {
        std::lock_guard g(event_lock_);
        finalizing_ = false;
        waiters_ = 0;
    }
    // The module locks with its own mutexes and never calls the caller's.
    const int given = (args.CreateMutex != nullptr) + (args.DestroyMutex != nullptr) +
                      (args.LockMutex != nullptr) + (args.UnlockMutex != nullptr);
    // All four or none: a caller that sets only LockMutex gives 1 and is refused, while 0 and 4
    // pass.
    if (given != 0 && given != 4) return report(CKR_ARGUMENTS_BAD, "Some but not all mutex functions given");
    std::lock_guard g(lock_);
    next_id_ = 0;
    return CKR_OK;
}

// Numbers run 0, 1, ... 999, 1001: the fixed number is stepped over. The counter has no lock of
// its own; DetectSlots calls this with lock_ held.
CK_SLOT_ID CGlobals::next_slot_id() {
    // The object token owns 1000.
    if (next_id_ == kVeskSlotId) ++next_id_;
    return next_id_++;
}

// Gives callers their own references, so that they can call into the slots without the module
// lock, and a slot removed meanwhile lives until the copy goes.
std::vector<sComMember<CSlot>> CGlobals::slot_copy() {
    std::lock_guard g(lock_);
    return slots_;
}

// Brings the list up to date and may run any number of times: readers are recognised by name, so
// those already listed keep their slots and IDs. New readers come first, then empty slots up to
// kMinSlots, then the object token's slot.
CK_RV CGlobals::DetectSlots(bool hide_pin2) {
    std::lock_guard g(lock_);
    IBase* iterator = nullptr;
    for (;;) {
        std::uint32_t type = 0;
        LibString name;
        // Any non-zero result ends the walk, and the work goes on with the readers found so far.
        if (VeskListReaders(&iterator, &type, name.put()) != 0) break;
        const std::string reader_name = name.c_str();
        bool listed = false;
        for (const auto& s : slots_)
            if (s->GetName() == reader_name) listed = true;
        if (listed) {
            VESK_TRACE(TRC_VERBOSE, " P11: CGlobals::DetectSlots Reader already in slotlist\n");
            continue;
        }
        sComMember<CReader> reader;
        reader.attach(new CReader);
        if (reader->initialize(reader_name.c_str(), type) != 0) continue;
        sComMember<CSlot> one;
        one.attach(new CPinOneSlot);
        one->Setup(this, next_slot_id(), reader_name, reader.get());
        // A reader whose first slot fails is left out altogether, so its callback is taken back
        // too. The slot number it drew is not used again.
        if (one->Initialize() != CKR_OK) {
            one->Close();
            reader->unregister_callback();
            continue;
        }
        AddSlot(one);
        if (!hide_pin2) {
            sComMember<CSlot> two;
            two.attach(new CPinTwoSlot);
            two->Setup(this, next_slot_id(), reader_name, reader.get());
            if (two->Initialize() != CKR_OK) {
                // The reader is shared with the first slot, which is already listed, so its
                // callback is not unregistered here.
                two->Close(false);
                continue;
            }
            AddSlot(two);
        }
    }
    if (iterator) iterator->release();
    // Empty slots draw numbers from the same counter as reader slots, so a reader found later gets
    // a higher ID than the empty slot it replaces.
    while (slots_.size() < kMinSlots) {
        sComMember<CSlot> empty;
        empty.attach(new CEmptySlot);
        empty->Setup(this, next_slot_id(), kEmptySlotName, nullptr);
        if (CK_RV rv = empty->Initialize()) return rv;
        slots_.push_back(std::move(empty));
    }
    bool have_vesk = false;
    for (const auto& s : slots_)
        if (s->GetName() == kVeskSlotName) have_vesk = true;
    if (!have_vesk) {
        VESK_TRACE(TRC_VERBOSE, " P11: CGlobals::DetectSlots Populate VeskSlot\n");
        sComMember<CSlot> vesk;
        vesk.attach(new CVESKSlot);
        vesk->Setup(this, kVeskSlotId, kVeskSlotName, nullptr);
        // A failure here does not fail the call; the slot stays out of the list and the next
        // DetectSlots tries again.
        if (vesk->Initialize() == CKR_OK) slots_.push_back(std::move(vesk));
        else vesk->Close();
    }
    return CKR_OK;
}

void CGlobals::AddSlot(sComMember<CSlot> slot) {
    // Declared before the guard, so that the replaced empty slot is let go only after this guard
    // has unlocked.
    sComMember<CSlot> old;
    // DetectSlots already holds this lock when it calls, so lock_ must be a mutex that one thread
    // can take twice.
    std::lock_guard g(lock_);
    for (auto& s : slots_) {
        if (s->GetName() == kEmptySlotName) {
            old = std::move(s);
            s = std::move(slot);
            return;
        }
    }
    slots_.push_back(std::move(slot));
}

// Puts an empty slot with the same ID in place of the first slot of that name, so the list keeps
// its length and numbers. A reader listed twice, once for each PIN, needs two calls.
bool CGlobals::RemoveSlot(const std::string& name) {
    sComMember<CSlot> old, empty;
    {
        std::lock_guard g(lock_);
        auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->GetName() == name; });
        if (it == slots_.end()) return false;
        empty.attach(new CEmptySlot);
        empty->Setup(this, (*it)->id(), kEmptySlotName, nullptr);
        if (empty->Initialize() != CKR_OK) {
            VESK_TRACE(TRC_ERROR, " P11: CGlobals::RemoveSlot: Failed to initialize Emptyslot\n");
            return false;
        }
        old = std::move(*it);
        *it = empty;
    }
    // Closed outside the module lock, for the lock order that Finalize also follows.
    old->Close();
    old = nullptr;
    // Raised once the empty slot is in the list, where the scan of wait_for_slot_event can meet
    // it.
    empty->SetEvent();
    return true;
}

CK_RV CGlobals::GetSlot(CK_SLOT_ID id, sComMember<CSlot>& out) {
    if (finalizing()) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    std::lock_guard g(lock_);
    for (const auto& s : slots_) {
        if (s->id() == id) {
            out = s;
            return CKR_OK;
        }
    }
    return report(CKR_SLOT_ID_INVALID, "Invalid SlotID");
}

CK_RV CGlobals::GetToken(CK_SLOT_ID id, sComMember<CToken>& out) {
    sComMember<CSlot> slot;
    if (CK_RV rv = GetSlot(id, slot)) return rv;
    // The module lock is free again here; the local reference keeps the slot alive during the
    // call.
    return slot->GetToken(out);
}

CK_RV CGlobals::AddSession(CP11Session* session, CK_SESSION_HANDLE& handle) {
    if (finalizing()) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    std::lock_guard g(lock_);
    // Handles come from a counter, so a closed session's number does not pass to the next one.
    handle = next_session_++;
    sessions_.emplace(handle, sComMember<CP11Session>(session));
    return CKR_OK;
}

CK_RV CGlobals::GetSession(CK_SESSION_HANDLE handle, sComMember<CP11Session>& out) {
    if (finalizing()) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    std::lock_guard g(lock_);
    auto it = sessions_.find(handle);
    if (it == sessions_.end()) return report(CKR_SESSION_HANDLE_INVALID, "Invalid session handle");
    out = it->second;
    return CKR_OK;
}

void CGlobals::RemoveSession(CK_SESSION_HANDLE handle) {
    // The session goes after the module lock: its end uncounts it at its
    // token, whose lock comes before the module lock.
    sComMember<CP11Session> gone;
    // Constructed after `gone` and therefore destroyed first: the unlock comes before the
    // session's release.
    std::lock_guard g(lock_);
    auto it = sessions_.find(handle);
    if (it == sessions_.end()) return;
    gone = std::move(it->second);
    sessions_.erase(it);
}

CK_RV CGlobals::AddObject(CObj* object, CK_OBJECT_HANDLE& handle) {
    if (finalizing()) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    std::lock_guard g(lock_);
    handle = next_object_++;
    // The map holds no reference, so an object has to be taken out with RemoveObject before its
    // memory goes.
    objects_.emplace(handle, object);
    return CKR_OK;
}

CK_RV CGlobals::GetObject(CK_OBJECT_HANDLE handle, sComMember<CObj>& out) {
    if (finalizing()) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    std::lock_guard g(lock_);
    auto it = objects_.find(handle);
    // An object whose last reference is going is no longer handed out.
    if (it == objects_.end() || !it->second->try_add_ref()) return report(CKR_OBJECT_HANDLE_INVALID, "Invalid object handle");
    // Takes over the reference that try_add_ref just added, without counting a second one.
    out = sComMember<CObj>::adopt(it->second);
    return CKR_OK;
}

void CGlobals::RemoveObject(CK_OBJECT_HANDLE handle) {
    std::lock_guard g(lock_);
    objects_.erase(handle);
}

// Every call detects anew, so the list can grow between the size query and the call that fetches
// it.
CK_RV CGlobals::GetSlotList(CK_BBOOL token_present, CK_SLOT_ID* list, CK_ULONG* count) {
    if (!count) return report(CKR_ARGUMENTS_BAD, "pulCount is NULL");
    if (CK_RV rv = DetectSlots(hide_pin2_ != 0)) {
        VESK_TRACE(TRC_ERROR, " P11: C_GetSlotList: %d - %s\n", int(rv), VeskGetErrorDesc());
        return rv;
    }
    // With tokenPresent, the slots that C_GetSlotInfo shows with a token,
    // both for the size query and for the list.
    std::vector<CK_SLOT_ID> ids;
    for (const auto& s : slot_copy())
        if (!token_present || s->is_card_present()) ids.push_back(s->id());
    if (!list) {
        *count = ids.size();
        return CKR_OK;
    }
    // With room for 2 and 3 slots found, nothing is written to the list, *count becomes 3 and the
    // caller can retry.
    if (*count < ids.size()) {
        *count = ids.size();
        return report(CKR_BUFFER_TOO_SMALL, "Slot list too small");
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

// Takes event_lock_ itself; code that already holds that lock reads finalizing_ directly, as
// SignalEvent does.
bool CGlobals::finalizing() const noexcept {
    std::lock_guard g(event_lock_);
    return finalizing_;
}

CK_RV CGlobals::SignalEvent() {
    std::lock_guard g(event_lock_);
    if (finalizing_) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    events_.release();
    return CKR_OK;
}

CK_RV CGlobals::WaitEvent() {
    {
        std::lock_guard g(event_lock_);
        if (finalizing_) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
        // Counted under the same lock as the flag test: either Finalize sees this waiter and
        // releases a unit for it, or the waiter has seen the flag. None can sleep through the
        // shutdown.
        ++waiters_;
    }
    // Waits without event_lock_, which SignalEvent and Finalize need in order to release a unit.
    events_.acquire();
    std::lock_guard g(event_lock_);
    --waiters_;
    // The wake-up may come from Finalize instead of a slot, so the state is tested again.
    if (finalizing_ || current_state().get() != this) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_OK;
}

// CKR_OK alone does not mean an event: callers must look at `found`, and *slot is written only
// when it is true.
CK_RV CGlobals::wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID* slot, bool& found) {
    found = false;
    if (!slot) {
        VESK_TRACE(TRC_ERROR, " P11: CGlobals::wait_for_slot_event: Null pointer supplied for slot parameter\n");
        return report(CKR_ARGUMENTS_BAD, "Null pointer supplied for out-parameter");
    }
    if (flags & CKF_DONT_BLOCK) {
        VESK_TRACE(TRC_VERBOSE, " P11: CGlobals::wait_for_slot_event: Non-blocking call\n");
        if (finalizing()) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    } else {
        VESK_TRACE(TRC_VERBOSE, " P11: CGlobals::wait_for_slot_event: Blocking call\n");
        if (CK_RV rv = WaitEvent()) return rv;
    }
    for (const auto& s : slot_copy()) {
        // The scan stops at the first slot with an event; slots after it are not asked and can be
        // reported by a later call.
        if (s->TakeEvent()) {
            *slot = s->id();
            found = true;
            break;
        }
    }
    return CKR_OK;
}

CK_RV CGlobals::GetInfo(CK_INFO* info) const {
    if (!info) return report(CKR_ARGUMENTS_BAD, "pInfo is NULL");
    *info = info_;
    return CKR_OK;
}

// The order matters: the flag turns new calls away, slots close, sessions end, and only then is
// the library shut down.
void CGlobals::Finalize() {
    std::vector<sComMember<CSlot>> gone;
    {
        std::lock_guard e(event_lock_);
        finalizing_ = true;
        // Every blocked waiter wakes and sees the flag.
        if (waiters_ > 0) events_.release(std::uint32_t(waiters_));
    }
    std::map<CK_SESSION_HANDLE, sComMember<CP11Session>> sessions;
    {
        std::lock_guard g(lock_);
        gone.swap(slots_);
    }
    // Closing takes the tokens' locks, which come before the module lock.
    for (auto& s : gone) s->Close();
    gone.clear();
    {
        std::lock_guard g(lock_);
        sessions.swap(sessions_);
    }
    // The sessions end outside the module lock, since their end takes the lock of their token.
    sessions.clear();
    if (library_started_) {
        // Cleared first, so that a second Finalize does not shut the library down again.
        library_started_ = false;
        VeskShutdown();
    }
}

} // namespace vesk::p11
