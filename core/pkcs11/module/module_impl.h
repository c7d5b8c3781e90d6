#pragma once
// The PKCS#11 module's state (private to this folder): the module state
// CGlobals with its slot list and slot events, the slot kinds, the module's
// view of one reader (CReader), and the tables that turn session and object
// handles into objects. Tokens, sessions and objects are tokens.h and
// objects.h.
//
// Locks, in the order they may be taken: a reader's lock, a slot's lock, a
// token's lock, the module lock, the event lock. The event lock guards only
// the slot-event bookkeeping, so that card events never wait for a slot
// detection that is talking to the card server.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "core/card/card_interfaces.h"
#include "core/pkcs11/module/tokens.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::p11 {

class CGlobals;
class CSlot;
class CReader;

inline constexpr CK_SLOT_ID kVeskSlotId = 1000;
inline constexpr const char* kVeskSlotName = "1000";
inline constexpr const char* kEmptySlotName = "Empty";
inline constexpr const char* kManufacturer = "Kelvaro";
inline constexpr std::size_t kMinSlots = 6;
inline constexpr std::uint32_t kEventMax = 8192;

// Reports a PKCS#11 value with a text through the error record.
CK_RV report(CK_RV rv, const char* text = "");
// The card's answer to a PIN check as a PKCS#11 value (chained with "Verify
// PIN failed"): CKR_PIN_INCORRECT, CKR_PIN_LOCKED or CKR_GENERAL_ERROR.
[[nodiscard]] CK_RV pin_check_result(std::uint32_t rc);

class CSlot : public IBase, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    virtual CK_RV Initialize() = 0;
    virtual bool is_card_present() = 0;
    virtual bool login_required() = 0;
    // The card PIN the slot's token logs in with; 0 for slots without one.
    virtual std::uint8_t pin_number() const noexcept { return 0; }

    void Setup(CGlobals* globals, CK_SLOT_ID id, std::string name, CReader* reader);
    const std::string& GetName() const noexcept { return name_; }
    CK_SLOT_ID id() const noexcept { return id_; }
    CGlobals* globals() const noexcept { return globals_.get(); }
    sComMember<CReader> reader();
    [[nodiscard]] CK_RV GetToken(sComMember<CToken>& out);
    void DropToken();
    [[nodiscard]] CK_RV GetSlotInfo(CK_SLOT_INFO* info);
    void SetEvent();
    bool TakeEvent();
    void OnCardIn();
    void OnCardOut();
    // Shuts the token down and lets go of the reader; with stop_reader the
    // reader also stops receiving card events (its other slot goes too).
    void Close(bool stop_reader = true);

protected:
    ~CSlot() override;
    // Fills the image's texts, flags and versions.
    void fill_info(const std::string& description, CK_FLAGS flags);
    void set_token(CToken* token);
    // The PIN slots' rule: a token, the description "<prefix><reader name>"
    // (at most 63 bytes), flags by reader type and card.
    [[nodiscard]] CK_RV init_pin_slot(const char* prefix);

    std::recursive_mutex lock_; // guards token_, info_, closed_, event_, reader_
    CK_SLOT_ID id_ = 0;
    std::string name_;
    sComMember<CGlobals> globals_;
    sComMember<CToken> token_;
    CK_SLOT_INFO info_{};
    sComMember<CReader> reader_;
    bool closed_ = false;
    bool event_ = false;
};

class CEmptySlot final : public CSlot {
public:
    CK_RV Initialize() override;
    bool is_card_present() override { return false; }
    bool login_required() override { return true; }
};

class CVESKSlot final : public CSlot {
public:
    CK_RV Initialize() override;
    bool is_card_present() override { return true; }
    bool login_required() override;
};

class CPinOneSlot final : public CSlot {
public:
    CK_RV Initialize() override;
    std::uint8_t pin_number() const noexcept override { return 1; }
    bool is_card_present() override;
    bool login_required() override;
};

class CPinTwoSlot final : public CSlot {
public:
    CK_RV Initialize() override;
    std::uint8_t pin_number() const noexcept override { return 2; }
    bool is_card_present() override;
    bool login_required() override { return true; }
};

class CReader final : public ICardCallback, public sComBase {
public:
    CReader();
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    [[nodiscard]] std::uint32_t initialize(const char* name, std::uint32_t type);
    void add_slot(CSlot* slot);
    void remove_slot(CSlot* slot);
    bool is_card_present();
    bool login_required();
    // Whether the card answers that the PIN is still to be given; an error
    // reads as needed.
    bool pin_needed(std::uint8_t number);
    // Whether the reader has a PIN pad of its own.
    bool has_pin_pad();
    [[nodiscard]] std::uint32_t is_dual_pin_card(bool& dual);
    std::string get_card_name();
    std::string get_card_number();
    [[nodiscard]] std::uint32_t get_card(sComMember<ICardCard>& out);
    [[nodiscard]] std::uint32_t get_credentials(sComMember<ISecCredentials>& out);
    // The PIN as its UTF-8 bytes, without a terminating zero.
    [[nodiscard]] CK_RV verify_pin(const SecureBuffer& pin, std::uint8_t number);
    void unregister_callback();
    std::uint32_t reader_type() const noexcept { return reader_type_; }
    const std::string& name() const noexcept { return name_; }

    std::uint32_t reader_in(const char* reader) override;
    std::uint32_t reader_out(const char* reader) override;
    std::uint32_t reader_event(const char* reader, std::uint32_t code) override;
    std::uint32_t card_in(const char* reader) override;
    std::uint32_t card_out(const char* reader) override;

private:
    ~CReader() override;
    [[nodiscard]] std::uint32_t open_card();
    // Under lock_: opens the card when the reader holds one that is not
    // open yet (its arrival may not have been told yet).
    void open_if_inserted();
    std::vector<sComMember<CSlot>> slot_copy();

    std::recursive_mutex lock_; // guards reader_, card_, credentials_, slots_ and the card queries
    std::string name_;
    std::uint32_t reader_type_ = 0;
    sComMember<ICardReader> reader_;
    sComMember<ICardCard> card_;
    sComMember<ISecCredentials> credentials_;
    std::vector<sComMember<CSlot>> slots_;
    std::string callback_name_;
};

// A counting semaphore that stops at its maximum (further signals are lost).
class EventSemaphore {
public:
    void release(std::uint32_t n = 1);
    void acquire();

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::uint32_t count_ = 0;
};

class CGlobals final : public IBase, public sComBase {
public:
    explicit CGlobals(std::uint32_t hide_pin2);
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    [[nodiscard]] CK_RV Init(CK_VOID_PTR init_args);
    [[nodiscard]] CK_RV DetectSlots(bool hide_pin2);
    void AddSlot(sComMember<CSlot> slot);
    bool RemoveSlot(const std::string& name);
    [[nodiscard]] CK_RV GetSlot(CK_SLOT_ID id, sComMember<CSlot>& out);
    [[nodiscard]] CK_RV GetToken(CK_SLOT_ID id, sComMember<CToken>& out);
    [[nodiscard]] CK_RV GetSlotList(CK_BBOOL token_present, CK_SLOT_ID* list, CK_ULONG* count);
    // The handle tables. The session table holds a reference to each
    // session; the object table holds none (an object leaves it from its
    // destructor, and a lookup takes a reference only from a living object).
    [[nodiscard]] CK_RV AddSession(CP11Session* session, CK_SESSION_HANDLE& handle);
    [[nodiscard]] CK_RV GetSession(CK_SESSION_HANDLE handle, sComMember<CP11Session>& out);
    void RemoveSession(CK_SESSION_HANDLE handle);
    [[nodiscard]] CK_RV AddObject(CObj* object, CK_OBJECT_HANDLE& handle);
    [[nodiscard]] CK_RV GetObject(CK_OBJECT_HANDLE handle, sComMember<CObj>& out);
    void RemoveObject(CK_OBJECT_HANDLE handle);
    [[nodiscard]] CK_RV wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID* slot, bool& found);
    [[nodiscard]] CK_RV WaitEvent();
    [[nodiscard]] CK_RV SignalEvent();
    [[nodiscard]] CK_RV GetInfo(CK_INFO* info) const;
    void Finalize();
    bool finalizing() const noexcept;

private:
    ~CGlobals() override;
    CK_SLOT_ID next_slot_id();
    std::vector<sComMember<CSlot>> slot_copy();

    std::recursive_mutex lock_; // module lock: slots_, next_id_ and the handle tables
    const std::uint32_t hide_pin2_;
    CK_SLOT_ID next_id_ = 0;
    CK_INFO info_{};
    std::vector<sComMember<CSlot>> slots_;
    std::map<CK_SESSION_HANDLE, sComMember<CP11Session>> sessions_;
    CK_SESSION_HANDLE next_session_ = 1;
    std::map<CK_OBJECT_HANDLE, CObj*> objects_; // not counted
    CK_OBJECT_HANDLE next_object_ = 1;
    bool library_started_ = false;

    mutable std::mutex event_lock_; // guards finalizing_ and waiters_
    bool finalizing_ = false;
    int waiters_ = 0;
    EventSemaphore events_;
};

// The module state while initialised (a new reference), or null.
sComMember<CGlobals> current_state();

} // namespace vesk::p11
