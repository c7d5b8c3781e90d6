#pragma once
// The sign and authenticate PIN dialogs: one model with the role's
// constants. The dialog shows the card's remaining attempts, takes the PIN
// (at most 31 characters, refused beyond at entry and said so under the
// field) and on OK runs the response signature. The PIN stays in the
// field's zeroising buffer, is copied into one for the signing and is
// wiped when the dialog ends; it is never traced.
#include <cstdint>
#include <string>

#include "agent/certchoice/cert_store.h"
#include "agent/challenge/response_signature.h"
#include "platform/ui/model/model.h"

namespace vesk::agent::dialogs {

inline constexpr int kIddSigner = 114;
inline constexpr int kIddAuther = 116;

inline constexpr int kIdcPinGroup = 1036;
inline constexpr int kIdcPinLabel = 1037;
inline constexpr int kIdcPin = 1038;
inline constexpr int kIdcPinPrompt = 1027;
inline constexpr int kIdcPinStatus = 1041;
inline constexpr int kIdcTriesLabel = 1002;
inline constexpr int kIdcTries = 1001;
inline constexpr int kIdcPinHint = 1042; // the longest PIN, under the field

inline constexpr std::size_t kPinMaxChars = 31;

// The dialog's results.
inline constexpr int kPinSigned = 0;
inline constexpr int kPinCancelled = 1; // also: the attempts could not be read
inline constexpr int kPinBlocked = 3;
inline constexpr int kPinKeyNotFound = int(0x80090016u); // NTE_BAD_KEYSET: the card is gone

// The CSP code of a card's code, as the dialog tells them apart: a wrong
// PIN (5510, 5511) SCARD_W_WRONG_CHV, a blocked one (5519, 5520)
// SCARD_W_CHV_BLOCKED, no card (5501) NTE_BAD_KEYSET; others as they are.
std::uint32_t CspCodeOfCard(std::uint32_t rc);

// What differs between the two dialogs besides the signing role.
struct PinDialogKind {
    const challenge::DialogRole& role;
    int resource;
    int prompt; // string id
    const char* pin_label;
    const char* ok_text;
};
extern const PinDialogKind kSignerKind;
extern const PinDialogKind kAutherKind;

class CPinDialog : public vesk::ui::Dialog, public challenge::ResponseSignature {
public:
    // The store's m_selectedCert is the certificate to sign with; the
    // caller fills m_random, m_authnRequestId, m_date and m_card.
    CPinDialog(const PinDialogKind& kind, certchoice::CCertStore* store, std::string data);

    // 0 and the document when a signing succeeded; 1 and "" otherwise.
    int getSignature(std::string& out) const;
    void updatePinCounter();

    certchoice::CCertStore* m_certStore;
    std::uint16_t m_pinCounter = 0;

protected:
    void on_init() override;
    void on_change(int id) override;
    bool on_ok() override;
    bool on_cancel() override;

private:
    // A box owned by the dialog.
    int box(int text, int caption, vesk::ui::Icon icon, vesk::ui::Buttons buttons);
    int box(const std::string& text, int caption, vesk::ui::Icon icon, vesk::ui::Buttons buttons);
    const PinDialogKind& kind_;
};

class CSignerDialog final : public CPinDialog {
public:
    CSignerDialog(certchoice::CCertStore* store, std::string data) : CPinDialog(kSignerKind, store, std::move(data)) {}
};

class CAutherDialog final : public CPinDialog {
public:
    CAutherDialog(certchoice::CCertStore* store, std::string data) : CPinDialog(kAutherKind, store, std::move(data)) {}
};

} // namespace vesk::agent::dialogs
