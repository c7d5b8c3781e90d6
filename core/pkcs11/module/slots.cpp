// The slot base and the four slot kinds.
#include "core/pkcs11/module/module_impl.h"
#include "core/pkcs11/text/pkcs11_text.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::p11 {

using pkcs11::pad_copy;

CK_RV report(CK_RV rv, const char* text) { return VeskReportError(std::uint32_t(rv), "%s", text ? text : ""); }

// --- CSlot ------------------------------------------------------------------

CSlot::~CSlot() = default;

std::uint32_t CSlot::query_interface(const IID& id, void** out) {
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

void CSlot::Setup(CGlobals* globals, CK_SLOT_ID id, std::string name, CReader* reader) {
    std::lock_guard g(lock_);
    closed_ = false;
    event_ = false;
    id_ = id;
    name_ = std::move(name);
    globals_ = globals;
    reader_ = reader;
    if (reader) reader->add_slot(this);
}

CK_RV CSlot::GetToken(sComMember<CToken>& out) {
    std::lock_guard g(lock_);
    if (!token_) return report(CKR_TOKEN_NOT_PRESENT);
    out = token_;
    return CKR_OK;
}

sComMember<CReader> CSlot::reader() {
    std::lock_guard g(lock_);
    return reader_;
}

void CSlot::DropToken() {
    sComMember<CToken> gone;
    std::lock_guard g(lock_);
    gone = std::move(token_);
}

void CSlot::set_token(CToken* token) {
    sComMember<CToken> old;
    std::lock_guard g(lock_);
    old = std::move(token_);
    token_.attach(token);
}

CK_RV CSlot::GetSlotInfo(CK_SLOT_INFO* info) {
    if (!info) return report(CKR_ARGUMENTS_BAD, "pInfo is NULL");
    const bool present = is_card_present();
    std::lock_guard g(lock_);
    *info = info_;
    if (present) info->flags |= CKF_TOKEN_PRESENT;
    else info->flags &= ~CK_FLAGS(CKF_TOKEN_PRESENT);
    return CKR_OK;
}

void CSlot::fill_info(const std::string& description, CK_FLAGS flags) {
    std::lock_guard g(lock_);
    pad_copy(info_.slotDescription, sizeof info_.slotDescription, description);
    pad_copy(info_.manufacturerID, sizeof info_.manufacturerID, kManufacturer);
    info_.flags = flags;
    info_.hardwareVersion = {5, 0};
    info_.firmwareVersion = {5, 0};
}

void CSlot::SetEvent() {
    sComMember<CGlobals> globals;
    {
        std::lock_guard g(lock_);
        event_ = true;
        globals = globals_;
    }
    if (globals) (void)globals->SignalEvent();
}

bool CSlot::TakeEvent() {
    std::lock_guard g(lock_);
    return std::exchange(event_, false);
}

void CSlot::OnCardIn() {
    SetEvent();
    sComMember<CToken> token;
    {
        std::lock_guard g(lock_);
        token = token_;
    }
    if (token) token->RefreshInfo();
}

void CSlot::OnCardOut() {
    SetEvent();
    sComMember<CToken> token;
    {
        std::lock_guard g(lock_);
        token = token_;
    }
    if (token) token->CardRemoved();
}

void CSlot::Close(bool stop_reader) {
    sComMember<CReader> reader;
    {
        std::lock_guard g(lock_);
        if (closed_) return;
        closed_ = true;
        sComMember<CToken> token = token_;
        if (token) token->Shutdown();
        token_ = nullptr;
        reader = std::move(reader_);
    }
    if (!reader) return;
    reader->remove_slot(this);
    if (stop_reader) reader->unregister_callback();
}

// --- The slot kinds ---------------------------------------------------------

CK_RV CEmptySlot::Initialize() {
    fill_info(kEmptySlotName, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    return CKR_OK;
}

CK_RV CVESKSlot::Initialize() {
    set_token(new CVeskToken(this));
    sComMember<CToken> token;
    if (CK_RV rv = GetToken(token)) return rv;
    if (CK_RV rv = token->Reset()) return rv;
    fill_info("Kelvaro VESK Token", CKF_TOKEN_PRESENT);
    return CKR_OK;
}

bool CVESKSlot::login_required() {
    VESK_TRACE(TRC_VERBOSE, " P11: CVESKSlot::login_required: Returning false\n");
    return false;
}

CK_RV CSlot::init_pin_slot(const char* prefix) {
    if (pin_number() == kPinSign) set_token(new CPinTwoToken(this));
    else set_token(new CPinOneToken(this));
    sComMember<CToken> token;
    if (CK_RV rv = GetToken(token)) return rv;
    if (CK_RV rv = token->Reset()) return rv;
    std::string description = prefix + name_;
    description.resize(pkcs11::utf8_fit(description, 63));
    token->SetLabel(description);
    CK_FLAGS flags = reader_ && reader_->reader_type() == kReaderSoft ? 0 : CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (is_card_present()) flags |= CKF_TOKEN_PRESENT;
    fill_info(description, flags);
    return CKR_OK;
}

CK_RV CPinOneSlot::Initialize() {
    VESK_TRACE(TRC_DFLOW, " P11: CPinOneSlot::Initialize: Enter\n");
    return init_pin_slot("(PIN1) ");
}

bool CPinOneSlot::is_card_present() {
    sComMember<CReader> reader;
    {
        std::lock_guard g(lock_);
        reader = reader_;
    }
    return reader && reader->is_card_present();
}

bool CPinOneSlot::login_required() {
    sComMember<CReader> reader;
    {
        std::lock_guard g(lock_);
        reader = reader_;
    }
    return reader ? reader->login_required() : true;
}

CK_RV CPinTwoSlot::Initialize() { return init_pin_slot("(PIN2) "); }

bool CPinTwoSlot::is_card_present() {
    sComMember<CReader> reader;
    {
        std::lock_guard g(lock_);
        reader = reader_;
    }
    if (!reader || !reader->is_card_present()) return false;
    bool dual = false;
    return reader->is_dual_pin_card(dual) == 0 && dual;
}

} // namespace vesk::p11
