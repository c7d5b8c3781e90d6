// The change-, unblock- and submit-PIN dialogs.
#include "clientapi/dialogs/pin_dialogs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "clientapi/frame/frame.h"
#include "clientapi/routines/text.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi {

namespace {

std::size_t chars_of(const SecureBuffer* b) {
    if (!b) return 0;
    // Password edits hold UTF-8 the host typed: count the lead bytes.
    return std::size_t(std::count_if(b->begin(), b->end(), [](std::uint8_t c) { return (c & 0xC0) != 0x80; }));
}

// A field's text with a NUL after it, for the card calls.
SecureBuffer c_text(const SecureBuffer* b) {
    const std::size_t n = b ? b->size() : 0;
    SecureBuffer out(n + 1);
    if (n) std::memcpy(out.data(), b->data(), n);
    return out;
}

const char* chars(const SecureBuffer& b) { return reinterpret_cast<const char*>(b.data()); }

void set_number(ui::Page& page, int id, long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    page.set_text(id, text);
}

// The machine's "PinRequirements" (Software\Qorvel\Holtrane\Bks); 0 when unset.
std::uint32_t pin_requirements() {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Holtrane", "Bks", 0) != vyx::CfgOk) return 0;
    vyx::CfgKeyPtr key(raw);
    std::uint32_t value = 0, size = sizeof value;
    if (vyx::CfgGetValue(raw, "PinRequirements", vyx::CfgTypeDword, 0, &value, &size) != vyx::CfgOk) return 0;
    return value;
}

int show_error(std::uint32_t code, const ui::Page* owner, std::u16string_view caption) {
    return ShowErrorCode(code, owner, caption, kMbIconError);
}

void add_pin_edit(ui::Page& page, int id) { page.add_edit(id, 0, true); }

} // namespace

int RunDialog(ui::Modal& dialog) {
    ui::IUiHost* host = ui::current_host();
    return host ? host->run_modal(dialog) : ui::kIdCancel;
}

// --- change PIN

template <int IDD>
CChangePinDlg<IDD>::CChangePinDlg(ICardCard* card, std::uint8_t pin) : m_pCard(card), m_uiPin(kSoft ? 1 : pin) {
    caption = IDD == kIddChangeSignPin ? "Change signature PIN" : "Change authentication PIN";
    add(ui::ControlKind::Static, -7,
        IDD == kIddChangeAuthPin   ? "Please enter the current authentication PIN and the new PIN of the smart card. "
                                     "Then press OK."
        : IDD == kIddChangeSignPin ? "Please enter the current signature PIN and the new PIN of the smart card. Then "
                                     "press OK."
                                   : "Please enter the current PIN and the new PIN of the EID. Then press OK.");
    add(ui::ControlKind::Static, -6, "Remaining PIN attempts:");
    add(ui::ControlKind::Static, kIdcTries, "?");
    add(ui::ControlKind::Static, -5, "&Old PIN:");
    add_pin_edit(*this, kIdcOldPin);
    add(ui::ControlKind::Static, -4, "&New PIN:");
    add_pin_edit(*this, kIdcNewPin);
    add(ui::ControlKind::Static, -3, "&Confirm new PIN:");
    add_pin_edit(*this, kIdcConfirmPin);
    add(ui::ControlKind::Static, -2, "Minimum PIN length:");
    add(ui::ControlKind::Static, kIdcMinLength, "?");
    ui::Control& ok = add(ui::ControlKind::Button, ui::kIdOk, "OK");
    ok.is_default = true;
    ok.enabled = false;
    add(ui::ControlKind::Button, ui::kIdCancel, "Cancel");
}

template <int IDD>
void CChangePinDlg<IDD>::show_tries() {
    if (kSoft) {
        std::uint16_t auth = 0, sign = 0;
        const bool a = m_pCard->pin_remain(kPinAuth, auth) == 0, s = m_pCard->pin_remain(kPinSign, sign) == 0;
        if (a && auth)
            set_number(*this, kIdcTries, auth);
        else if (s && sign)
            set_number(*this, kIdcTries, sign);
        return;
    }
    std::uint16_t remain = 0;
    const bool ok = m_pCard->pin_remain(m_uiPin, remain) == 0;
    VESK_TRACE(TRC_VERBOSE, "CChangePinDlg<IDD>::TryToChangePin() -> m_pCard->pin_remain(m_uiPin,pins)%s\n",
               ok ? " OK" : " NOT OK");
    if (ok) set_number(*this, kIdcTries, remain);
}

template <int IDD>
void CChangePinDlg<IDD>::on_init() {
    if (!m_pCard) return;
    show_tries();
    if (m_uiPin == kPinAuth || m_uiPin == kPinSign) {
        std::uint16_t min = 0, max = 0;
        if (m_pCard->pin_length(m_uiPin, min, max) == 0) {
            min_length_ = min;
            max_length_ = max;
            set_number(*this, kIdcMinLength, min);
        }
    }
    requirements_ = pin_requirements();
    set_focus(kIdcOldPin);
}

template <int IDD>
void CChangePinDlg<IDD>::on_change(int id) {
    if (id != kIdcNewPin && id != kIdcConfirmPin && id != kIdcOldPin) return;
    auto length = [&](int field) { return std::min(chars_of(secret(field)), kPinFieldChars); };
    const std::size_t min = std::size_t(min_length_);
    enable(ui::kIdOk, length(kIdcOldPin) > 0 && length(kIdcNewPin) >= min && length(kIdcConfirmPin) >= min);
}

template <int IDD>
std::uint32_t CChangePinDlg<IDD>::map_failure(std::uint32_t rc, int* verdict) {
    *verdict = -1;
    switch (rc) {
    case E_CARD_WRONG_AUTHPIN:
    case E_CARD_WRONG_SIGNPIN:
    case E_CARD_WRONG_IK: {
        std::uint16_t first = 0, second = 0;
        bool known;
        if (kSoft) {
            const bool a = m_pCard->pin_remain(kPinAuth, first) == 0, s = m_pCard->pin_remain(kPinSign, second) == 0;
            known = a && s;
        } else {
            known = m_pCard->pin_remain(m_uiPin, first) == 0;
        }
        // A count the card cannot give is no verdict: the user may try
        // again, and the card's own block ends it.
        if (!known || first > 0 || second > 0) {
            *verdict = 1;
            return kQoapiWrongPinTryAgain;
        }
        return kSoft ? kQoapiSoftPinBlocked : m_uiPin == kPinAuth ? kQoapiAuthPinBlocked : kQoapiSignPinBlocked;
    }
    case E_CARD_AUTHPIN_FULL:
    case E_CARD_SIGNPIN_FULL:
    case E_CARD_MANKEY_NEEDED:
    case E_CARD_FULL: return kQoapiCardFull;
    case E_CARD_AUTHPIN_BLOCKED:
    case E_CARD_SIGNPIN_BLOCKED:
    case E_CARD_MANKEY_BLOCKED:
    case E_CARD_BLOCKED:
        return kSoft ? kQoapiSoftPinBlocked : m_uiPin == kPinAuth ? kQoapiAuthPinBlocked : kQoapiSignPinBlocked;
    default: return kQoapiPinChangeFailed;
    }
}

template <int IDD>
int CChangePinDlg<IDD>::TryToChangePin() {
    // 2: the attempt ends with the fields as they are.
    for (int field : {kIdcNewPin, kIdcOldPin, kIdcConfirmPin})
        if (chars_of(secret(field)) > kPinFieldChars) {
            set_focus(field);
            return 2;
        }
    const SecureBuffer* fresh = secret(kIdcNewPin);
    const SecureBuffer* old = secret(kIdcOldPin);
    const SecureBuffer* confirm = secret(kIdcConfirmPin);
    if (!fresh || !old || !confirm || fresh->empty() || old->empty() || confirm->empty()) return 1;
    if (fresh->size() != confirm->size() || !std::equal(fresh->begin(), fresh->end(), confirm->begin())) {
        show_error(kQoapiPinMismatch, this, kStrChangePinCaption);
        return 1;
    }
    const std::size_t length = chars_of(fresh);
    if (kSoft ? (max_length_ > 0 && length > std::size_t(max_length_)) : length > 8) {
        show_error(kSoft ? kQoapiSoftPinTooLong : kQoapiPinTooLong, this, kStrChangePinCaption);
        return 1;
    }
    if ((requirements_ & kPinDigitsOnly) &&
        !std::all_of(fresh->begin(), fresh->end(), [](std::uint8_t c) { return c >= '0' && c <= '9'; })) {
        show_error(kQoapiPinNotDigits, this, kStrChangePinCaption);
        return 1;
    }
    ui::WaitCursor wait(host());
    const SecureBuffer old_text = c_text(old), new_text = c_text(fresh);
    int verdict = 0;
    const std::uint8_t order[] = {kSoft ? kPinAuth : m_uiPin, kPinSign};
    for (std::size_t i = 0; i < (kSoft ? 2u : 1u); ++i) {
        const std::uint8_t pin = order[i];
        const char* what = pin == kPinAuth ? "CHANGE AUTH PIN" : "CHANGE SIGN PIN";
        VESK_TRACE(TRC_VERBOSE, "CChangePinDlg<IDD>::TryToChangePin() -> %s\n", what);
        const std::uint32_t rc = m_pCard->change_pin(chars(old_text), chars(new_text), pin);
        if (rc == 0) continue;
        VESK_TRACE(TRC_VERBOSE, "CChangePinDlg<IDD>::TryToChangePin() -> %s -> HR: %X\n", what, rc);
        const std::uint32_t code = map_failure(rc, &verdict);
        show_error(code, this, kStrChangePinCaption);
        if (verdict < 0) failure_ = code;
        return verdict;
    }
    return 0;
}

template <int IDD>
bool CChangePinDlg<IDD>::on_ok() {
    if (!m_pCard) return false;
    switch (TryToChangePin()) {
    case 0:
        for (int id : {kIdcNewPin, kIdcOldPin, kIdcConfirmPin, ui::kIdOk}) enable(id, false);
        KvMessageBox(this,
                     kSoft                    ? kStrPinChanged
                     : m_uiPin == kPinAuth    ? kStrAuthPinChanged
                                              : kStrSignPinChanged,
                     kStrPinChangeCaption, kMbIconInformation);
        return true;
    case 1:
        for (int id : {kIdcNewPin, kIdcOldPin, kIdcConfirmPin}) set_text(id, "");
        set_focus(kIdcOldPin);
        show_tries();
        on_change(kIdcOldPin);
        return false;
    case -1:
        VESK_TRACE(TRC_VERBOSE, " QOC: CChangePinDlg OnOK failed to change PIN.\n");
        return true;
    default: return false;
    }
}

template class CChangePinDlg<kIddChangeAuthPin>;
template class CChangePinDlg<kIddChangeSignPin>;
template class CChangePinDlg<kIddChangeSoftPin>;

// --- unblock PIN

template <int IDD>
CUnblockPinDlg<IDD>::CUnblockPinDlg(ICardCard* card, int pin) : card_(card), pin_(pin) {
    caption = IDD == kIddUnblockAuthPin ? "Unblock authentication PIN" : "Unblock signature PIN";
    add(ui::ControlKind::Static, -6,
        "Please enter the current PUK code and the new PIN of the smart card. Then press OK.");
    add(ui::ControlKind::Static, -5, "&PUK code:");
    add_pin_edit(*this, kIdcPuk);
    add(ui::ControlKind::Static, -4, "Minimum PIN length:");
    add(ui::ControlKind::Static, kIdcMinLength, "?");
    add(ui::ControlKind::Static, -3, "&New PIN:");
    add_pin_edit(*this, kIdcNewPin);
    add(ui::ControlKind::Static, -2, "&Confirm new PIN:");
    add_pin_edit(*this, kIdcConfirmPin);
    ui::Control& ok = add(ui::ControlKind::Button, ui::kIdOk, "OK");
    ok.is_default = true;
    ok.enabled = false;
    add(ui::ControlKind::Button, ui::kIdCancel, "Cancel");
}

template <int IDD>
void CUnblockPinDlg<IDD>::on_init() {
    if (card_ && (pin_ == kPinAuth || pin_ == kPinSign)) {
        std::uint16_t min = 0, max = 0;
        if (card_->pin_length(std::uint8_t(pin_), min, max) == 0) {
            min_length_ = min;
            set_number(*this, kIdcMinLength, min);
        }
    }
    set_focus(kIdcPuk);
}

template <int IDD>
void CUnblockPinDlg<IDD>::on_change(int id) {
    if (id != kIdcNewPin && id != kIdcConfirmPin && id != kIdcPuk) return;
    auto length = [&](int field) { return std::min(chars_of(secret(field)), kPinFieldChars); };
    const std::size_t fresh = length(kIdcNewPin), confirm = length(kIdcConfirmPin);
    enable(ui::kIdOk, length(kIdcPuk) > 0 && fresh >= std::size_t(min_length_) && confirm > 0 && confirm == fresh);
}

template <int IDD>
bool CUnblockPinDlg<IDD>::TryToUnblock() {
    struct Field {
        int id;
        std::size_t longest;
    };
    for (Field f : {Field{kIdcNewPin, 15}, Field{kIdcPuk, 31}, Field{kIdcConfirmPin, 15}})
        if (chars_of(secret(f.id)) > f.longest) {
            set_focus(f.id);
            return false;
        }
    const SecureBuffer* fresh = secret(kIdcNewPin);
    const SecureBuffer* puk = secret(kIdcPuk);
    const SecureBuffer* confirm = secret(kIdcConfirmPin);
    if (!fresh || !puk || !confirm || fresh->empty() || puk->empty() || confirm->empty()) return false;
    if (fresh->size() != confirm->size() || !std::equal(fresh->begin(), fresh->end(), confirm->begin())) {
        show_error(kQoapiPinMismatch, this, kStrUnblockPinCaption);
        return false;
    }
    if (chars_of(fresh) > 8) {
        show_error(kQoapiPinTooLong, this, kStrUnblockPinCaption);
        return false;
    }
    std::uint32_t rc;
    {
        ui::WaitCursor wait(host());
        const SecureBuffer puk_text = c_text(puk), new_text = c_text(fresh);
        rc = card_->unblock_pin(chars(puk_text), chars(new_text), std::uint8_t(pin_));
    }
    if (rc == 0) return true;
    const bool wrong = (rc >= E_CARD_WRONG_AUTHPIN && rc <= E_CARD_WRONG_IK) || rc == E_WRONG_PASSWORD;
    show_error(wrong ? kQoapiWrongPuk : kQoapiUnblockFailed, this, kStrUnblockPinCaption);
    return false;
}

template <int IDD>
bool CUnblockPinDlg<IDD>::on_ok() {
    if (!card_) return false;
    if (TryToUnblock()) {
        for (int id : {kIdcNewPin, kIdcPuk, kIdcConfirmPin, ui::kIdOk}) enable(id, false);
        KvMessageBox(this, pin_ == kPinAuth ? kStrAuthPinChanged : kStrSignPinChanged, kStrPinChangeCaption,
                     kMbIconInformation);
        return true;
    }
    for (int id : {kIdcNewPin, kIdcPuk, kIdcConfirmPin}) set_text(id, "");
    set_focus(kIdcPuk);
    on_change(kIdcPuk);
    return false;
}

template class CUnblockPinDlg<kIddUnblockAuthPin>;
template class CUnblockPinDlg<kIddUnblockSignPin>;

// --- submit PIN

namespace {

void add_submit_controls(ui::Dialog& d) {
    d.caption = "PIN needed";
    d.add(ui::ControlKind::Static, -3, "Enter your PIN for the smart card.");
    d.add(ui::ControlKind::Static, -2, "Remaining PIN attempts:");
    d.add(ui::ControlKind::Static, kIdcPinTries, "3");
    d.add(ui::ControlKind::Static, -1, "&PIN:");
    d.add_edit(kIdcPin, 0, true);
    d.add(ui::ControlKind::Button, ui::kIdOk, "OK").is_default = true;
    d.add(ui::ControlKind::Button, ui::kIdCancel, "Cancel");
}

} // namespace

// The caption is the title from the start (the resource's "PIN needed" is
// replaced before the window shows).
CSubmitPinDlg::CSubmitPinDlg(std::u16string_view title, ICardCard* card) : title_(title), card_(card) {
    add_submit_controls(*this);
    caption = to_utf8(title_);
}

CSubmitPinDlg::CSubmitPinDlg(std::u16string_view title, ISecSession* session) : title_(title), session_(session) {
    add_submit_controls(*this);
    caption = to_utf8(title_);
}

void CSubmitPinDlg::show_tries() {
    std::uint16_t remain = 0;
    std::uint32_t rc = E_INVALID_PARAMETER;
    if (card_) {
        rc = card_->pin_remain(std::uint8_t(pin_type_), remain);
    } else if (session_) {
        rc = session_->pin_remain(std::uint32_t(pin_type_), remain);
    }
    if (rc) {
        VESK_TRACE(TRC_VERBOSE, "CSubmitPinDlg::OnInitDialog: Error %d.\n", int(rc));
        set_text(kIdcPinTries, "?");
        return;
    }
    set_number(*this, kIdcPinTries, std::int16_t(remain));
}

void CSubmitPinDlg::on_init() {
    VESK_TRACE(TRC_VERBOSE, card_ ? "CSubmitPinDlg::OnInitDialog: HAS CARD\n" : "CSubmitPinDlg::OnInitDialog: HAS SESSION\n");
    show_tries();
    set_focus(kIdcPin);
}

bool CSubmitPinDlg::on_ok() {
    const SecureBuffer* field = secret(kIdcPin);
    // A longer entry is not cut to fit: the user sees the field again.
    if (chars_of(field) > kPinFieldChars) {
        set_focus(kIdcPin);
        return false;
    }
    pin_.clear();
    if (field) pin_.assign(field->data(), field->size());
    if (!card_) return true;
    std::uint32_t rc;
    {
        ui::WaitCursor wait(host());
        const SecureBuffer text = c_text(&pin_);
        rc = card_->verify_pin(chars(text), std::uint8_t(pin_type_));
    }
    if (rc == 0) {
        if (!keep_pin_) pin_.clear();
        return true;
    }
    pin_.clear();
    // A card says "blocked" in more than one way: the general code, the
    // blocked PIN's own, or a wrong PIN that used up the last try. Each ends
    // the dialog, which would otherwise ask for a PIN no card accepts.
    if (rc == E_CARD_BLOCKED || rc == E_CARD_AUTHPIN_BLOCKED || rc == E_CARD_SIGNPIN_BLOCKED ||
        rc == E_CARD_MANKEY_BLOCKED) {
        end(int(kQoapiCardBlocked));
        return false;
    }
    if (rc == E_CARD_FULL) {
        end(int(kQoapiCardFull));
        return false;
    }
    std::uint16_t remain = 0;
    const std::uint32_t again = card_->pin_remain(std::uint8_t(pin_type_), remain);
    if (again == 0 && remain == 0) {
        end(int(kQoapiCardBlocked));
        return false;
    }
    show_error(kQoapiWrongPin, this, title_);
    if (again) {
        end(int(again));
        return false;
    }
    set_number(*this, kIdcPinTries, std::int16_t(remain));
    set_text(kIdcPin, "");
    set_focus(kIdcPin);
    return false;
}

} // namespace vesk::kvapi
