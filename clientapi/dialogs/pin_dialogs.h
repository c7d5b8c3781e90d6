#pragma once
// The PIN and card dialogs of the client library, on the dialog model:
// change PIN, unblock PIN, submit PIN, wait for a card and reader
// selection. The exports and pages show them on the process's dialog host;
// every PIN, PUK and new PIN lives in the password edits' zeroising buffers
// (wiped when the dialog ends) and in SecureBuffers while a card call needs
// it, and never reaches a trace or a message.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/card/card_interfaces.h"
#include "core/card/session/session.h"
#include "core/runtime/os/secure_buffer.h"
#include "platform/ui/model/model.h"

namespace vesk::kvapi {

// Dialog resources.
inline constexpr int kIddChangeAuthPin = 6012;
inline constexpr int kIddChangeSignPin = 6013;
inline constexpr int kIddChangeSoftPin = 14188;
inline constexpr int kIddUnblockAuthPin = 14174;
inline constexpr int kIddUnblockSignPin = 14175;
inline constexpr int kIddSubmitPin = 3150;
inline constexpr int kIddWaitCard = 3151;
inline constexpr int kIddSelectReader = 3325;

// Controls.
inline constexpr int kIdcNewPin = 1014;
inline constexpr int kIdcConfirmPin = 1015;
inline constexpr int kIdcOldPin = 1016;
inline constexpr int kIdcMinLength = 1018;
inline constexpr int kIdcTries = 1026;
inline constexpr int kIdcPuk = 1047;
inline constexpr int kIdcPin = 1000;
inline constexpr int kIdcPinTries = 1001;
inline constexpr int kIdcWaitText = 1001;
inline constexpr int kIdcWaitAnimation = 1013;
inline constexpr int kIdcReaders = 1071;

// The library's strings these dialogs and the card exports show.
inline constexpr std::u16string_view kStrPinChanged = u"The PIN has been changed.";                   // 122
inline constexpr std::u16string_view kStrAuthPinChanged = u"The authentication PIN has been changed.";  // 57346
inline constexpr std::u16string_view kStrSignPinChanged = u"The signature PIN has been changed.";       // 57345
inline constexpr std::u16string_view kStrChangePinCaption = u"Change PIN";                             // 7111
inline constexpr std::u16string_view kStrUnblockPinCaption = u"Unblock PIN";                           // 7112
inline constexpr std::u16string_view kStrPinChangeCaption = u"Pin change";                             // 8087
inline constexpr std::u16string_view kStrRemoveCardCaption = u"Remove card....";                       // 7091
inline constexpr std::u16string_view kStrRemoveCard = u"Remove the card from reader";                  // 8024
inline constexpr std::u16string_view kStrInsertCard = u"Insert card in reader";                        // 3006
inline constexpr std::u16string_view kStrInsertOriginalCard = u"Insert the original card in reader";   // 3009
inline constexpr std::u16string_view kStrEnterPin = u"Enter PIN";                                      // 7062
inline constexpr std::u16string_view kStrAuthPinNeeded = u"Authentication PIN needed";                 // 7089
inline constexpr std::u16string_view kStrEnterAuthPin = u"Enter Auth PIN";                             // 57400
inline constexpr std::u16string_view kStrEnterSignPin = u"Enter Sign PIN";                             // 57401
inline constexpr std::u16string_view kStrNoReader =
    u"There is no reader connected to this system. Install reader(s) and try again."; // 57365
inline constexpr std::u16string_view kStrSelectReaderFailed = u"Failed to select reader."; // 57364

// Codes the dialogs show or end with.
inline constexpr std::uint32_t kQoapiNoCardAccess = 0xE2000010;
inline constexpr std::uint32_t kQoapiWrongPin = 0xE200000D;
inline constexpr std::uint32_t kQoapiCardBlocked = 0xE200000E;
inline constexpr std::uint32_t kQoapiWrongPinTryAgain = 0xE2000022;
inline constexpr std::uint32_t kQoapiPinMismatch = 0xE2000036;
inline constexpr std::uint32_t kQoapiAuthPinBlocked = 0xE2000037;
inline constexpr std::uint32_t kQoapiSignPinBlocked = 0xE2000038;
inline constexpr std::uint32_t kQoapiSoftPinBlocked = 0xE2000039;
inline constexpr std::uint32_t kQoapiCardFull = 0xE200003A;
inline constexpr std::uint32_t kQoapiPinChangeFailed = 0xE200003B;
inline constexpr std::uint32_t kQoapiPinTooLong = 0xE200003C;
inline constexpr std::uint32_t kQoapiWrongPuk = 0xE200005E;
inline constexpr std::uint32_t kQoapiUnblockFailed = 0xE200005F;
inline constexpr std::uint32_t kQoapiPinNotDigits = 0xE2000074;
inline constexpr std::uint32_t kQoapiSoftPinTooLong = 0xE2000086;

// "PinRequirements" bit: a new PIN of decimal digits only.
inline constexpr std::uint32_t kPinDigitsOnly = 0x100;
// Longest entry a PIN field is read with.
inline constexpr std::size_t kPinFieldChars = 17;

// Runs a dialog modally on the process's host; with no host nobody can
// answer, which counts as a cancellation.
int RunDialog(ui::Modal& dialog);

// The change-PIN dialog of resource IDD: 6012 the authentication PIN, 6013
// the signature PIN, 14188 a soft EID (PIN 1, then PIN 2).
template <int IDD>
class CChangePinDlg final : public ui::Dialog {
public:
    // `pin` is 1 or 2; the soft EID dialog always changes PIN 1 first.
    CChangePinDlg(ICardCard* card, std::uint8_t pin);

    // The code the dialog closed on after a failure it showed; 0 when the
    // PIN was changed or nothing was tried.
    std::uint32_t failure() const { return failure_; }
    // What the next OK does: 0 changed, 1 stay open, -1 failed and closed.
    int TryToChangePin();

    sComMember<ICardCard> m_pCard;
    std::uint8_t m_uiPin;

protected:
    void on_init() override;
    void on_change(int id) override;
    bool on_ok() override;

private:
    static constexpr bool kSoft = IDD == kIddChangeSoftPin;
    void show_tries();
    [[nodiscard]] std::uint32_t map_failure(std::uint32_t rc, int* verdict);
    int min_length_ = 0;
    int max_length_ = 0;
    std::uint32_t requirements_ = 0;
    std::uint32_t failure_ = 0;
};

extern template class CChangePinDlg<kIddChangeAuthPin>;
extern template class CChangePinDlg<kIddChangeSignPin>;
extern template class CChangePinDlg<kIddChangeSoftPin>;

// The unblock-PIN dialog of resource IDD: 14174 the authentication PIN,
// 14175 the signature PIN; the card's PUK sets a new PIN.
template <int IDD>
class CUnblockPinDlg final : public ui::Dialog {
public:
    CUnblockPinDlg(ICardCard* card, int pin);
    // One attempt with the fields as they stand: true when unblocked.
    bool TryToUnblock();

protected:
    void on_init() override;
    void on_change(int id) override;
    bool on_ok() override;

private:
    sComMember<ICardCard> card_;
    int pin_;
    int min_length_ = 0;
};

extern template class CUnblockPinDlg<kIddUnblockAuthPin>;
extern template class CUnblockPinDlg<kIddUnblockSignPin>;

// The submit-PIN dialog. For a card it verifies the PIN itself and ends
// with IDOK, IDCANCEL, 0xE200000E (blocked), 0xE200003A (card full) or a
// core code; for a session it only collects the PIN, which pin() holds
// after an IDOK.
class CSubmitPinDlg final : public ui::Dialog {
public:
    CSubmitPinDlg(std::u16string_view title, ICardCard* card);
    CSubmitPinDlg(std::u16string_view title, ISecSession* session);
    void SetPinType(int type) { pin_type_ = type; }
    // A card dialog keeps the PIN the card accepted only when asked to, for
    // a caller that passes it on.
    void KeepVerifiedPin() { keep_pin_ = true; }
    // The PIN given at the last OK (UTF-8), wiped with the dialog.
    const SecureBuffer& pin() const { return pin_; }

protected:
    void on_init() override;
    bool on_ok() override;

private:
    void show_tries();
    std::u16string title_;
    sComMember<ICardCard> card_;
    sComMember<ISecSession> session_;
    int pin_type_ = 1;
    bool keep_pin_ = false;
    SecureBuffer pin_;
};

// The dialog that polls a reader once a second until a card is in it
// (wanted 1) or it is empty (wanted 0); 1 when the state came, the reader's
// code when it could not be asked, IDCANCEL when the user gave up.
class CWaitCardDlg final : public ui::Dialog {
public:
    CWaitCardDlg(std::u16string_view message, ICardReader* reader, int wanted);

protected:
    void on_init() override;
    void on_timer(int id) override;

private:
    sComMember<ICardReader> reader_;
    int wanted_;
};

inline constexpr int kWaitCardTimer = 100;
inline constexpr std::uint64_t kWaitCardPeriodMs = 1000;

// Waits until the reader holds a card (wanted 1) or is empty (wanted 0):
// 0 at once when it already is, else after the wait dialog saw it;
// 0xE2000010 when the reader cannot be asked; 0xE2000011 otherwise.
[[nodiscard]] std::uint32_t WaitCard(ICardReader* reader, const char* reader_name, int wanted,
                                     std::u16string_view text);

// The reader selection dialog: the session's card-server readers (never a
// soft reader), sorted, the first preselected.
class CSelectReaderDlg final : public ui::Dialog {
public:
    CSelectReaderDlg();
    // A new core string with the chosen name (the caller frees it); null
    // when none was chosen.
    char* GetSelectedReader() const;

protected:
    void on_init() override;
    bool on_ok() override;

private:
    void SetUpReaderList();
    std::string selected_;
    bool chosen_ = false;
};

} // namespace vesk::kvapi
