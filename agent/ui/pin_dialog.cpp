/*
 * Runs the PIN prompt for signing or authentication, with a PinDialogKind supplying the texts and
 * the card's PIN reference. Opening the dialog reads the remaining attempts from the card, typing
 * enables OK, and OK signs and sorts the result code into closing, retrying or reporting. The card
 * must be set before the dialog runs, because a counter that cannot be read ends it as cancelled.
 * After a kPinSigned result the owner fetches the document through getSignature.
 */
#include "agent/ui/pin_dialog.h"

#include <cstdio>

#include "agent/ui/agent_strings.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "platform/capi/host/capi.h"

namespace vesk::agent::dialogs {

using vesk::ui::Buttons;
using vesk::ui::Control;
using vesk::ui::ControlKind;
using vesk::ui::Icon;

const PinDialogKind kSignerKind{challenge::kSignerRole, kIddSigner, kStrSignPrompt, "Enter signature PIN:", "Sign"};
const PinDialogKind kAutherKind{challenge::kAutherRole, kIddAuther, kStrAuthPrompt, "Enter authentication PIN:",
                                "Logon"};

namespace {
constexpr std::uint32_t kErrorCancelled = 1223;
}

// Folds card codes into their CSP equivalents so that on_ok tests one set. E_CARD_WRONG_SIGNPIN
// and E_CARD_WRONG_AUTHPIN both become SCARD_W_WRONG_CHV; unlisted codes, including 0 and the XML
// signature results, pass through unchanged.
std::uint32_t CspCodeOfCard(std::uint32_t rc) {
    switch (rc) {
    case E_CARD_WRONG_AUTHPIN:
    case E_CARD_WRONG_SIGNPIN: return capi::SCARD_W_WRONG_CHV;
    case E_CARD_AUTHPIN_BLOCKED:
    case E_CARD_SIGNPIN_BLOCKED: return capi::SCARD_W_CHV_BLOCKED;
    case E_CARD_NO_CARD: return capi::NTE_BAD_KEYSET;
    default: return rc;
    }
}

// The store is kept as a pointer and dereferenced on OK, so it must be non-null and outlive the
// dialog. The "0" attempts text is a placeholder until on_init reads the card.
CPinDialog::CPinDialog(const PinDialogKind& kind, certchoice::CCertStore* store, std::string data)
    : challenge::ResponseSignature(kind.role), m_certStore(store), kind_(kind) {
    m_data = std::move(data);
    caption = "Kelvaro";
    add(ControlKind::Static, kIdcPinPrompt, LoadAgentString(kind.prompt));
    add(ControlKind::Static, kIdcPinStatus);
    add(ControlKind::Static, kIdcPinGroup, "PIN");
    add(ControlKind::Static, kIdcTriesLabel, "Remaining PIN attempts:");
    add(ControlKind::Static, kIdcTries, "0");
    add(ControlKind::Static, kIdcPinLabel, kind.pin_label);
    add_edit(kIdcPin, kPinMaxChars, true);
    add(ControlKind::Static, kIdcPinHint, LoadAgentString(kStrPinLengthHint));
    Control& ok = add(ControlKind::Button, vesk::ui::kIdOk, kind.ok_text);
    ok.is_default = true;
    ok.enabled = false;
    add(ControlKind::Button, vesk::ui::kIdCancel, "Cancel");
}

int CPinDialog::getSignature(std::string& out) const {
    if (m_signature.empty()) {
        out.clear();
        return 1;
    }
    out = m_signature;
    return 0;
}

int CPinDialog::box(const std::string& text, int caption_id, Icon icon, Buttons buttons) {
    vesk::ui::IUiHost* h = host();
    // Without a host nothing can be shown, so the answer is the same as a dismissed box.
    if (!h) return vesk::ui::kIdCancel;
    return KvappMessageBoxFromStrings(*h, text, LoadAgentString(caption_id), icon, buttons);
}

int CPinDialog::box(int text, int caption_id, Icon icon, Buttons buttons) {
    return box(LoadAgentString(text), caption_id, icon, buttons);
}

void CPinDialog::on_init() {
    VESK_TRACE(TRC_FLOW, "%s::OnInitDialog\n", kind_.role.class_name);
    // Drops any result of an earlier run, so getSignature cannot return a stale document.
    m_signature.clear();
    caption = LoadAgentString(kStrProduct);
    set_text(kIdcPinPrompt, LoadAgentString(kind_.prompt));
    updatePinCounter();
}

// Refreshes both m_pinCounter and its label. on_init and the retry path of on_ok share it, so a
// card that stops answering closes the dialog in either case.
void CPinDialog::updatePinCounter() {
    std::uint16_t count = 0;
    if (!m_card || m_card->pin_remain(kind_.role.pin_reference, count) != 0) {
        VESK_TRACE(TRC_ERROR, "%s::updatePinCounter: Failed to get the pin counter!\n", kind_.role.class_name);
        m_pinCounter = 0;
        set_text(kIdcTries, "0");
        end(kPinCancelled);
        return;
    }
    m_pinCounter = count;
    set_text(kIdcTries, std::to_string(m_pinCounter));
}

void CPinDialog::on_change(int id) {
    if (id != kIdcPin) return;
    const SecureBuffer* pin = secret(kIdcPin);
    enable(vesk::ui::kIdOk, pin && pin->size() != 0);
}

bool CPinDialog::on_cancel() {
    end(kPinCancelled);
    return false;
}

// Returns false on every path: the dialog closes through end(), which carries the specific result,
// and otherwise stays open for another try.
bool CPinDialog::on_ok() {
    std::uint32_t rc = 0;
    {
        const SecureBuffer* field = secret(kIdcPin);
        // The inner scope limits this copy of the PIN to the signing call, so it is destroyed
        // before any message box opens.
        const SecureBuffer pin = field ? SecureBuffer(*field) : SecureBuffer();
        rc = CspCodeOfCard(CryptSignMessage(*m_certStore, pin));
    }
    switch (rc) {
    case 0:
        VESK_TRACE(TRC_VERBOSE, "%s::OnOK\n", kind_.role.class_name);
        end(kPinSigned);
        return false;
    case challenge::kXmlSignatureNotMade:
        (void)box(kStrXmlNotSigned, kStrOobError, Icon::Error, Buttons::OkCancel);
        return false;
    case challenge::kXmlSignatureNotVerified:
        (void)box(kStrXmlNotVerified, kStrOobError, Icon::Error, Buttons::OkCancel);
        return false;
    case capi::NTE_BAD_KEYSET:
        (void)box(kStrCardNotFound, kStrOobError, Icon::Error, Buttons::OkCancel);
        end(kPinKeyNotFound);
        return false;
    default: break;
    }
    // Starts from the last known count, so a failed read keeps the old value instead of looking
    // like zero attempts.
    std::uint16_t count = m_pinCounter;
    if (m_card && m_card->pin_remain(kind_.role.pin_reference, count) == 0) m_pinCounter = count;
    // Tested before the blocked case, so a cancelled CSP operation shows no message and leaves the
    // dialog open.
    if (rc == kErrorCancelled || rc == capi::SCARD_W_CANCELLED_BY_USER) {
        VESK_TRACE(TRC_VERBOSE, "%s::OnOK CSP cancelled by user\n", kind_.role.class_name);
        return false;
    }
    // The counter matters as well as the code: a wrong PIN on the last attempt may return
    // SCARD_W_WRONG_CHV, but the count read back is 0, so it is reported as blocked.
    if (rc == capi::SCARD_W_CHV_BLOCKED || m_pinCounter == 0) {
        (void)box(kStrBlocked, kStrOobError, Icon::Error, Buttons::OkCancel);
        end(kPinBlocked);
        return false;
    }
    std::string text;
    if (rc == capi::SCARD_W_WRONG_CHV) {
        text = LoadAgentString(kStrWrongPin);
    } else {
        // The table's "%x" stands for the code.
        text = LoadAgentString(kStrSignErrorCode);
        char code[16];
        std::snprintf(code, sizeof code, "%x", rc);
        // The placeholder is replaced as plain text, so the table string is never used as a
        // format. For 0x80090016 the user sees 80090016.
        if (const std::size_t at = text.find("%x"); at != std::string::npos) text.replace(at, 2, code);
    }
    (void)box(text, kStrOob, Icon::Error, Buttons::Ok);
    VESK_TRACE(TRC_INFO, "%s::OnOK CSP error: 0x%x\n", kind_.role.class_name, rc);
    user_clear(kIdcPin);
    updatePinCounter();
    set_focus(kIdcPin);
    return false;
}

} // namespace vesk::agent::dialogs
