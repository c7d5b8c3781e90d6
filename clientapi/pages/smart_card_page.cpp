// The smart card page: readers that are not soft readers, their cards and
// certificates, PIN change and unblock.
#include "clientapi/card/card_handle.h"
#include "clientapi/certs/qoapi_cert.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "clientapi/frame/frame.h"
#include "clientapi/pages/pages.h"
#include "clientapi/qoapi_card.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi::pages {

using ui::Control;
using ui::ControlKind;

// Maps the numeric card state to the text both card pages show. The numbers have gaps: 1, 2, 4 and
// anything above 7 come out as "Unknown". State 3 is also tested directly by both
// UpdateCardButtons methods, so its meaning here and there must stay the same.
std::string card_state_text(std::uint32_t state) {
    switch (state) {
    case 0: return "Normal";
    case 3: return "Blocked";
    case 5: return "Saturated";
    case 6: return "Memory error";
    case 7: return "Invalid";
    default: return "Unknown";
    }
}

// Turns a count of remaining tries into text. The tests run upwards, so the last range covers 3 to
// 5 only: 2 gives "Two PINs left", 4 gives "Normal" and 6 gives "Unknown".
std::string pin_count_text(std::uint16_t tries) {
    if (tries == 0) return "Blocked";
    if (tries == 1) return "One PIN left";
    if (tries == 2) return "Two PINs left";
    if (tries <= 5) return "Normal";
    return "Unknown";
}

template <int IDD>
CSelectPinDlgT<IDD>::CSelectPinDlgT(bool auth_allowed, bool sign_allowed) : m_auth(auth_allowed), m_sign(sign_allowed) {
    // The same class body serves both dialogs; the resource id given as template argument decides
    // nothing here but the caption.
    caption = IDD == kIddSelectPin ? "Select PIN to change" : "Select PIN to unblock";
    Control& a = add(ControlKind::Radio, kIdcSelectAuth, "&Authentication PIN");
    a.group = 1;
    Control& s = add(ControlKind::Radio, kIdcSelectSign, "&Signature PIN");
    s.group = 1;
    add(ControlKind::Button, ui::kIdOk, "OK").is_default = true;
    add(ControlKind::Button, ui::kIdCancel, "Cancel");
}

// Preselects a radio button and then disables those whose PIN was not allowed by the constructor
// arguments. With only the signature PIN allowed, m_selection is moved to 1 as well, so the member
// and the checked button agree before the user touches anything.
template <int IDD>
void CSelectPinDlgT<IDD>::on_init() {
    if (m_auth) {
        set_check(m_selection == 1 ? kIdcSelectSign : kIdcSelectAuth, true);
    } else if (m_sign) {
        m_selection = 1;
        set_check(kIdcSelectSign, true);
    }
    enable(kIdcSelectAuth, m_auth);
    enable(kIdcSelectSign, m_sign);
}

template <int IDD>
bool CSelectPinDlgT<IDD>::on_ok() {
    // If neither button is checked, m_selection keeps its earlier value and OK still closes the
    // dialog. A caller therefore cannot conclude from OK alone that a permitted PIN was picked;
    // OnUnblock tests the choice again.
    if (checked(kIdcSelectAuth)) m_selection = 0;
    else if (checked(kIdcSelectSign)) m_selection = 1;
    return true;
}

// The member templates are defined in this source file, so other files can link only against the
// ids instantiated here. A further dialog id needs its own line.
template class CSelectPinDlgT<kIddSelectPin>;
template class CSelectPinDlgT<kIddSelectPuk>;

// Builds the controls with every button disabled. UpdateCardButtons and UpdateCertButtons enable
// them later from the selected reader and the selected certificate.
CSmartCardPage::CSmartCardPage(PageCardAccess& cards) : CCardPageBase(kSmartCardCallbackName, "Reader", cards) {
    title = "EID on Smart Card";
    add(ControlKind::Static, -1, "Installed smart card readers");
    add(ControlKind::Button, kIdcRemove, "&Remove").enabled = false;
    Control& props = add(ControlKind::Button, kIdcProperties, "&Properties");
    props.enabled = false;
    props.is_default = true;
    add(ControlKind::Button, kIdcChangePin, "&Change PIN").enabled = false;
    add(ControlKind::Button, kIdcUnblockPin, "&Unblock PIN").enabled = false;
}

// A low try count takes precedence over the card state. With auth 1 and sign 3 the text is "Auth:
// One PIN left : Sign: Normal" whatever the state; the state text appears only when both counts
// are at least 3.
std::string CSmartCardPage::status_text(std::uint32_t state, std::uint16_t auth, std::uint16_t sign) const {
    if (auth < 3 || sign < 3) return "Auth: " + pin_count_text(auth) + " : Sign: " + pin_count_text(sign);
    return card_state_text(state);
}

void CSmartCardPage::UpdateCardButtons() {
    CReaderItem* item = SelectedReader();
    if (!item || !item->card_present) {
        enable(kIdcChangePin, false);
        enable(kIdcUnblockPin, false);
        return;
    }
    // One changeable PIN is enough to enable the button, but the card state must be 0. OnChangePin
    // then works out which of the two PINs may be offered.
    enable(kIdcChangePin, (item->card_flags & (kQoapiAuthPinChanged | kQoapiSignPinChanged)) && item->card_state == 0);
    std::uint16_t sign = 3;
    // A failed read puts the count back to 3, so an unreadable signature PIN is not taken for a
    // blocked one. Only a count of 0 that was really read can enable unblocking in the next line.
    if (item->card && QOAPI_CardPinRemain(item->card, kQoapiPinSign, &sign) != 0) sign = 3;
    // The flag is required in both cases. With it set, state 3 enables the button, and so does
    // state 0 when the signature PIN has no tries left.
    enable(kIdcUnblockPin, (item->card_flags & kQoapiCardForeign) && (item->card_state == 3 || sign == 0));
}

void CSmartCardPage::UpdateCertButtons() {
    const CCertItem* cert = SelectedCert();
    enable(kIdcProperties, cert != nullptr);
    enable(kIdcRemove, cert && cert->removable);
}

void CSmartCardPage::on_command(int id) {
    switch (id) {
    case kIdcRemove: OnDeleteCertificate(); break;
    case kIdcProperties: OnShowCertificate(); break;
    case kIdcChangePin: OnChangePin(); break;
    case kIdcUnblockPin: OnUnblock(); break;
    case kIdHelpButton: (void)ShowHelpTopic(this, "SmartCardPage.htm"); break;
    default: break;
    }
}

void CSmartCardPage::OnDeleteCertificate() {
    const CCertItem* cert = SelectedCert();
    if (!cert) return;
    CReaderItem* item = ReaderByName(cert->reader_name);
    if (!item || !item->card) return;
    // Both names are copied before the question opens, because the certificate item and the reader
    // item may be gone when it returns. After this only the copies are used to find the reader and
    // name the certificate.
    const std::string reader = cert->reader_name, name = cert->cert_name;
    if (KvMessageBox(this, u"Are you sure you want to delete certificate from card?", u"Delete certificate from card",
                     kMbYesNo | kMbIconQuestion) != ui::kIdYes)
        return;
    // Events handled while the question was open may have taken the reader.
    item = ReaderByName(reader);
    if (!item || !item->card) return;
    ui::WaitCursor wait(host());
    // Any nonzero result is shown to the user and leaves the displayed content as it was; the
    // content is refreshed only after a successful delete.
    if (std::uint32_t rc = QOAPI_CardDeleteCert(item->card, name.c_str())) {
        (void)ShowErrorCode(rc, this, u"Delete certificate from card", kMbOk);
        return;
    }
    UpdateCardContent();
    set_page_timer(kWaitForReader, kTimerStepMs);
}

void CSmartCardPage::OnChangePin() {
    CReaderItem* item = SelectedReader();
    if (!item || !item->card) return;
    // The counts start at 0 and the call results are ignored. If a failed read leaves its count
    // alone, that PIN is treated as having no tries left and cannot be chosen below.
    std::uint16_t auth = 0, sign = 0;
    (void)QOAPI_CardPinRemain(item->card, kQoapiPinAuth, &auth);
    (void)QOAPI_CardPinRemain(item->card, kQoapiPinSign, &sign);
    std::uint32_t type = kQoapiPinAuth;
    // A card with a single PIN skips the selection dialog and goes on with the authentication type
    // set above.
    if (!(item->card_flags & kQoapiSinglePin)) {
        // A PIN is offered only if its flag is set and it still has tries. With both flags set,
        // auth 0 and sign 2, only the signature button is enabled.
        CSelectPinDlg select((item->card_flags & kQoapiAuthPinChanged) && auth != 0,
                             (item->card_flags & kQoapiSignPinChanged) && sign != 0);
        if (RunDialog(select) != ui::kIdOk) return;
        type = select.m_selection == 0 ? kQoapiPinAuth : kQoapiPinSign;
    }
    // The handle may go while the dialog is open (a card-out event): the
    // page then has none to pass.
    item = SelectedReader();
    if (!item || !item->card) return;
    const std::uint32_t rc = cards_.change_pin(item->card, type);
    // Cancelling is a normal way out of the PIN change, so it gets no error box.
    if (rc != 0 && rc != kQoapiCanceled) (void)ShowErrorCode(rc, this, u"Change PIN", kMbOk);
    set_page_timer(kWaitForReader, kTimerStepMs);
}

void CSmartCardPage::OnUnblock() {
    CReaderItem* item = SelectedReader();
    if (!item || !item->card) return;
    // The counts start at 1 here, not at 0 as in OnChangePin: zero means blocked in this method,
    // and a read that leaves its count alone must not make a working PIN look blocked.
    std::uint16_t auth = 1, sign = 1;
    (void)QOAPI_CardPinRemain(item->card, kQoapiPinAuth, &auth);
    (void)QOAPI_CardPinRemain(item->card, kQoapiPinSign, &sign);
    CSelectPukDlg select(auth == 0, sign == 0);
    if (RunDialog(select) != ui::kIdOk) return;
    item = SelectedReader();
    if (!item || !item->card) return;
    const std::string reader = item->reader_name;
    {
        ui::WaitCursor wait(host());
        // Checks that the PIN finally selected is one that had no tries left. If neither was
        // blocked, both radio buttons were disabled and OK can still arrive, in which case nothing
        // is sent to the card.
        const bool chosen = select.m_selection == 0 ? auth == 0 : sign == 0;
        if (chosen) {
            const std::uint32_t rc =
                cards_.unblock_pin(item->card, select.m_selection == 0 ? kQoapiPinAuth : kQoapiPinSign);
            if (rc != 0 && rc != kQoapiCanceled) (void)ShowErrorCode(rc, this, u"Unblock PIN", kMbOk);
        }
    }
    // The dialogs let events in: the reader may have gone meanwhile.
    if ((item = ReaderByName(reader))) {
        OpenCard(item);
        UpdateItemText();
    }
    set_page_timer(kWaitForReader, 500);
}

} // namespace vesk::kvapi::pages
