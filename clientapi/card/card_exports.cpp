// The card handle, card state and PIN exports of the client library.
#include <strings.h>

#include <cstring>
#include <memory>
#include <new>

#include "clientapi/card/card_handle.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "clientapi/frame/frame.h"
#include "clientapi/routines/text.h"
#include "core/card/manager/card_manager.h"
#include "core/cert/x509cert/attr_value.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"

namespace vesk::kvapi {

namespace {

constexpr std::uint32_t kQoapiNoReader = 0xE2000020;
constexpr std::uint32_t kQoapiSessionFailed = 0xE2000014;

// The logon session's card monitoring, switched off for a card swap: on
// again when this goes, on every way out, unless the opened handle keeps it
// off until QOAPI_CloseCard.
class MonitoringOff {
public:
    explicit MonitoringOff(ISecSession* session) : session_(session) {}
    ~MonitoringOff() { restore(); }
    MonitoringOff(const MonitoringOff&) = delete;
    MonitoringOff& operator=(const MonitoringOff&) = delete;
    void restore() {
        if (ISecSession* s = std::exchange(session_, nullptr)) (void)s->enable();
    }
    void keep() { session_ = nullptr; }

private:
    ISecSession* session_;
};

// Re-authenticates the session with a PIN (a string value), or with no
// value, which tells it that no PIN comes.
[[nodiscard]] std::uint32_t reauth(ISecSession* session, const SecureBuffer* pin) {
    if (!pin) return session->reauth(nullptr);
    Ref<ISComAny> value;
    if (std::uint32_t rc = sComCreateAny(value.put())) return rc;
    if (std::uint32_t rc = value->set_type(kAnyStringType)) return rc;
    SecureBuffer text(pin->size() + 1);
    if (pin->size()) std::memcpy(text.data(), pin->data(), pin->size());
    if (std::uint32_t rc = value->write_string(reinterpret_cast<const char*>(text.data()))) return rc;
    // The session takes a typed value by its address.
    ISComAny* given = value.get();
    return session->reauth(&given);
}

// The logon card back into its reader, and its PIN for the session. A card
// still in the reader (one that would not open) is waited out first: the
// logon PIN is for the logon card only.
void give_back_logon_card(QoapiCardHandle& h, MonitoringOff& off) {
    off.restore();
    if (WaitCard(h.reader.get(), h.reader_name.c_str(), 0, kStrRemoveCard) ||
        WaitCard(h.reader.get(), h.reader_name.c_str(), 1, kStrInsertOriginalCard)) {
        (void)reauth(h.session.get(), nullptr);
        return;
    }
    CSubmitPinDlg dialog(kStrEnterPin, h.session.get());
    const bool given = RunDialog(dialog) == ui::kIdOk;
    (void)reauth(h.session.get(), given ? &dialog.pin() : nullptr);
}

// A change or unblock dialog's end as the export's result.
[[nodiscard]] std::uint32_t dialog_result(int result, std::uint32_t failure) {
    if (result == ui::kIdOk) return failure;
    if (result == ui::kIdCancel || result == ui::kIdHostFailed) return kQoapiCanceled;
    return std::uint32_t(result);
}

// The submit-PIN dialog for a card: 0 after a verified PIN.
[[nodiscard]] std::uint32_t submit_pin(ICardCard* card, std::u16string_view title, int pin) {
    CSubmitPinDlg dialog(title, card);
    dialog.SetPinType(pin);
    return dialog_result(RunDialog(dialog), 0);
}

QoapiCardHandle* new_handle(const char* name) {
    auto* h = new (std::nothrow) QoapiCardHandle;
    if (!h) return nullptr;
    h->reader_name.reset(VeskStringDup(name));
    if (!h->reader_name) {
        delete h;
        return nullptr;
    }
    return h;
}

bool own_card_type(const char* name) {
    for (const char* prefix : {"TBC 80", "TBC 40", "TB 98S", "TBC 41"})
        if (::strncasecmp(name, prefix, 6) == 0) return true;
    return false;
}

[[nodiscard]] std::uint32_t select_reader(char** out, bool prefer_card, bool ex) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_SelectReader: no out pointer");
    *out = nullptr;
    auto none = [&] {
        if (ex) VESK_TRACE(TRC_INFO, "QOAPI_SelectReaderEx: No reader is available\n");
        KvMessageBox(nullptr, kStrNoReader, u"", kMbIconInformation);
        return kQoapiNoCardAccess;
    };
    auto hand_out = [&](const char* name) -> std::uint32_t {
        *out = VeskStringDup(name);
        if (!*out) return VeskReportError(E_NO_MEMORY, "%s", "QOAPI_SelectReader");
        if (ex) VESK_TRACE(TRC_INFO, "QOAPI_SelectReaderEx: Returning reader '%s'\n", name);
        return 0;
    };
    std::uint16_t count = 0;
    if (std::uint32_t rc = VeskReaderCount(&count)) return rc;
    if (count == 0) return none();
    if (count == 1) {
        IBase* iterator = nullptr;
        std::uint32_t type = 0;
        LibString name;
        if (VeskListReaders(&iterator, &type, name.put())) return none();
        if (iterator) iterator->release();
        return hand_out(name.c_str());
    }
    if (prefer_card) {
        IBase* iterator = nullptr;
        std::uint32_t type = 0;
        char* raw = nullptr;
        LibString with_card;
        int found = 0;
        while (found < 2 && VeskListReaders(&iterator, &type, &raw) == 0) {
            LibString name(raw);
            raw = nullptr;
            Ref<ICardReader> reader;
            std::uint32_t present = 0;
            if (VeskOpenReader(name.c_str(), reader.put()) || reader->card_present(present) || !present) continue;
            if (++found == 1) with_card = std::move(name);
        }
        if (iterator) iterator->release();
        if (found == 1) return hand_out(with_card.c_str());
    }
    CSelectReaderDlg dialog;
    const int result = RunDialog(dialog);
    if (result == ui::kIdOk) {
        LibString chosen(dialog.GetSelectedReader());
        if (chosen) return hand_out(chosen.c_str());
    }
    return result == ui::kIdCancel ? kQoapiCanceled : kQoapiNoCardAccess;
}

} // namespace

int IsHoltraneReader(const char* reader) {
    if (!reader || !*reader) {
        VESK_TRACE(TRC_INFO, "QOAPI_IsHoltraneReader: Reader name is invalid!.\n");
        return 0;
    }
    Ref<ISecCredentials> credentials;
    if (VeskGetCredentials(credentials.put())) {
        VESK_TRACE(TRC_INFO, "QOAPI_IsHoltraneReader: No Credentials object was found!. VeskGetCredentials return "
                             "error!\n");
        return 0;
    }
    if (!credentials) {
        VESK_TRACE(TRC_INFO, "QOAPI_IsHoltraneReader: No Credentials object was found!.\n");
        return 0;
    }
    Ref<IBase> object;
    Ref<ICardCard> card;
    if (credentials->lookup("card", kCredSessionObject, object.put()) || !object) return 0;
    if (object->query_interface(ICardCard::iid, card.put_void()) || !card) {
        VESK_TRACE(TRC_FATAL, "QOAPI_IsHoltraneReader: Credentials object does'nt contain any card object!\n");
        return 0;
    }
    LibString in;
    if (card->get_in_reader(in.put()) || !in || ::strcasecmp(in.c_str(), reader) != 0) return 0;
    VESK_TRACE(TRC_INFO, "QOAPI_IsHoltraneReader: Reader %s: is a holtrane reader!.\n", reader);
    return 1;
}

} // namespace vesk::kvapi

using namespace vesk;
using namespace vesk::kvapi;

extern "C" {

QOAPI_EXPORT std::uint32_t QOAPI_OpenCard(const char* reader, const char* prompt, QoapiCardHandle** out) {
    if (out) *out = nullptr;
    if (!reader || !*reader) {
        VESK_TRACE(TRC_INFO, "QOAPI_OpenCard: Reader name is Invalid.\n");
        return kQoapiNoReader;
    }
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_OpenCard: no out pointer");
    std::unique_ptr<QoapiCardHandle> h(new_handle(reader));
    if (!h) return VeskReportError(E_NO_MEMORY, "%s", "QOAPI_OpenCard");
    std::unique_ptr<MonitoringOff> off;
    Ref<ISecCredentials> credentials;
    if (IsHoltraneReader(reader) == 1 && VeskGetCredentials(credentials.put()) == 0 && credentials) {
        Ref<IBase> object, device;
        LibString device_name;
        if (credentials->lookup("session", kCredSessionObject, object.put()) || !object ||
            object->query_interface(ISecSession::iid, h->session.put_void()) || !h->session ||
            h->session->get_logon_device(device_name.put(), device.put()) || !device ||
            device->query_interface(ICardReader::iid, h->reader.put_void()) || !h->reader || h->session->disable())
            return kQoapiSessionFailed;
        off = std::make_unique<MonitoringOff>(h->session.get());
        if (WaitCard(h->reader.get(), reader, 0, kStrRemoveCard)) return kQoapiCanceled;
        if (WaitCard(h->reader.get(), reader, 1, kStrInsertCard)) {
            give_back_logon_card(*h, *off);
            return kQoapiCanceled;
        }
    } else {
        if (VeskOpenReader(reader, h->reader.put())) {
            VESK_TRACE(TRC_INFO, "QOAPI_OpenCard: Failed to open reader.\n");
            return kQoapiNoReader;
        }
        if (std::uint32_t rc = WaitCard(h->reader.get(), reader, 1, to_wide(prompt ? prompt : ""))) return rc;
    }
    if (h->reader->open_card(h->card.put()) == 0 && h->card) {
        if (off) off->keep();
        *out = h.release();
        return 0;
    }
    VESK_TRACE(TRC_INFO, "QOAPI_OpenCard: Failed to open card.\n");
    if (off) give_back_logon_card(*h, *off);
    return kQoapiNoReader;
}

QOAPI_EXPORT std::uint32_t QOAPI_OpenCardEx(const char* reader, QoapiCardHandle** out) {
    if (out) *out = nullptr;
    if (!reader || !*reader) return kQoapiNoReader;
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_OpenCardEx: no out pointer");
    std::unique_ptr<QoapiCardHandle> h(new_handle(reader));
    if (!h) return VeskReportError(E_NO_MEMORY, "%s", "QOAPI_OpenCardEx");
    if (std::uint32_t rc = VeskOpenReader(reader, h->reader.put())) {
        VESK_TRACE(TRC_INFO, "QOAPI_OpenCardEx: Openreader-> Error: %d\n", int(rc));
        return kQoapiNoReader;
    }
    if (std::uint32_t rc = h->reader->open_card(h->card.put()); rc || !h->card) {
        VESK_TRACE(TRC_INFO, "QOAPI_OpenCardEx: Opencard-> Error: %d\n", int(rc));
        return kQoapiNoReader;
    }
    *out = h.release();
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_CloseCard(QoapiCardHandle* handle) {
    if (!handle) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_CloseCard: no handle");
    std::unique_ptr<QoapiCardHandle> h(handle);
    h->credentials.reset();
    h->card.reset();
    if (!h->session) return 0;
    ISecSession* session = h->session.get();
    if (session->enable()) return kQoapiSessionFailed;
    if (WaitCard(h->reader.get(), h->reader_name.c_str(), 0, kStrRemoveCard) ||
        WaitCard(h->reader.get(), h->reader_name.c_str(), 1, kStrInsertOriginalCard)) {
        (void)reauth(session, nullptr);
        return kQoapiCanceled;
    }
    for (;;) {
        CSubmitPinDlg dialog(kStrEnterPin, session);
        if (RunDialog(dialog) != ui::kIdOk) {
            (void)reauth(session, nullptr);
            return kQoapiCanceled;
        }
        const std::uint32_t rc = reauth(session, &dialog.pin());
        if (rc == 0) return 0;
        if (rc == E_CARD_WRONG_AUTHPIN) {
            ShowErrorCode(kQoapiWrongPin, nullptr, kStrEnterPin, kMbIconError);
            continue;
        }
        return rc == E_CARD_BLOCKED ? kQoapiCardBlocked : kQoapiSessionFailed;
    }
}

QOAPI_EXPORT int QOAPI_CardPresent(const char* reader) {
    if (!reader || !*reader) return 0;
    Ref<ICardReader> r;
    std::uint32_t present = 0;
    if (VeskOpenReader(reader, r.put()) || !r || r->card_present(present)) return 0;
    return present ? 1 : 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_CardInfo(QoapiCardHandle* handle, char** name, std::uint32_t* state,
                                          std::uint32_t* flags) {
    ui::WaitCursor wait(ui::current_host());
    if (!handle) {
        if (!state) return 0;
        std::uint16_t count = 0;
        if (std::uint32_t rc = VeskReaderCount(&count)) return rc;
        *state = count;
        return 0;
    }
    ICardCard* card = handle->card.get();
    if (!card) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_CardInfo: the handle has no card");
    if (name) {
        *name = nullptr;
        if (std::uint32_t rc = card->get_card_name(name)) return rc;
    }
    if (state) {
        std::uint32_t status = 0;
        if (std::uint32_t rc = card->get_card_status(status)) return rc;
        static constexpr std::uint32_t kStates[] = {8, 0, 3, 5, 6, 7};
        *state = status >= 1 && status <= 5 ? kStates[status] : 8;
    }
    if (flags) {
        std::uint32_t f = kQoapiAuthPinChanged | kQoapiSignPinChanged;
        LibString card_name;
        if (std::uint32_t rc = card->get_card_name(card_name.put())) return rc;
        if (!own_card_type(card_name.c_str())) f |= kQoapiCardForeign;
        std::uint32_t life = 0, auth = 0, sign = 0;
        if (std::uint32_t rc = card->get_card_life_cycle(life)) return rc;
        if (life == 3) f |= kQoapiCardPersonalised;
        if (std::uint32_t rc = card->pin_change_status(kPinAuth, auth)) return rc;
        if (auth == 0) f &= ~kQoapiAuthPinChanged;
        if (std::uint32_t rc = card->pin_change_status(kPinSign, sign)) return rc;
        if (sign == 0) f &= ~kQoapiSignPinChanged;
        std::uint16_t files = 0;
        if (std::uint32_t rc = card->pin_files(files)) return rc;
        if (files == 1) f = (f & ~kQoapiSignPinChanged) | kQoapiSinglePin;
        *flags = f;
    }
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_CardPinRemain(QoapiCardHandle* handle, std::uint32_t type, std::uint16_t* remain) {
    if (!remain) return 0;
    if (!handle || !handle->card) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_CardPinRemain: no card");
    if (type > 0xFF) return VeskReportError(E_INVALID_PARAMETER, "QOAPI_CardPinRemain: no PIN of type %u", type);
    ui::WaitCursor wait(ui::current_host());
    const std::uint8_t pin = type == kQoapiPinSoft ? kPinAuth : std::uint8_t(type);
    return handle->card->pin_remain(pin, *remain);
}

QOAPI_EXPORT int QOAPI_HasSmartCard() {
    VESK_TRACE(TRC_LOGIC, "QOAPI : QOAPI_HasSmartCard : Entered.\n");
    IBase* iterator = nullptr;
    std::uint32_t type = 0;
    char* raw = nullptr;
    int found = 0;
    while (!found && VeskListReaders(&iterator, &type, &raw) == 0) {
        LibString name(raw);
        raw = nullptr;
        found = type != kReaderSoft;
    }
    if (iterator) iterator->release();
    return found;
}

QOAPI_EXPORT std::uint32_t QOAPI_SelectReader(char** reader) { return select_reader(reader, false, false); }

QOAPI_EXPORT std::uint32_t QOAPI_SelectReaderEx(char** reader, int prefer_card) {
    return select_reader(reader, prefer_card != 0, true);
}

QOAPI_EXPORT std::uint32_t QOAPI_ChangePin(QoapiCardHandle* handle, std::uint32_t type) {
    if (!handle || !handle->card) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_ChangePin: no card");
    ICardCard* card = handle->card.get();
    switch (type) {
    case kQoapiPinAuth: {
        CChangePinDlg<kIddChangeAuthPin> dialog(card, kPinAuth);
        const int result = RunDialog(dialog);
        return dialog_result(result, dialog.failure());
    }
    case kQoapiPinSign: {
        std::uint32_t needed = 0;
        if (std::uint32_t rc = card->pin_needed(kPinAuth, needed)) return rc;
        if (needed)
            if (std::uint32_t rc = submit_pin(card, kStrAuthPinNeeded, kPinAuth)) return rc;
        CChangePinDlg<kIddChangeSignPin> dialog(card, kPinSign);
        const int result = RunDialog(dialog);
        return dialog_result(result, dialog.failure());
    }
    case kQoapiPinSoft: {
        CChangePinDlg<kIddChangeSoftPin> dialog(card, kPinAuth);
        const int result = RunDialog(dialog);
        return dialog_result(result, dialog.failure());
    }
    default: return VeskReportError(E_INVALID_PARAMETER, "QOAPI_ChangePin: no PIN of type %u", type);
    }
}

QOAPI_EXPORT std::uint32_t QOAPI_UnblockPin(QoapiCardHandle* handle, std::uint32_t type) {
    if (!handle || !handle->card) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_UnblockPin: no card");
    if (type == kQoapiPinAuth) {
        CUnblockPinDlg<kIddUnblockAuthPin> dialog(handle->card.get(), kPinAuth);
        return dialog_result(RunDialog(dialog), 0);
    }
    if (type == kQoapiPinSign) {
        CUnblockPinDlg<kIddUnblockSignPin> dialog(handle->card.get(), kPinSign);
        return dialog_result(RunDialog(dialog), 0);
    }
    return VeskReportError(E_INVALID_PARAMETER, "QOAPI_UnblockPin: no PIN of type %u", type);
}

QOAPI_EXPORT std::uint32_t QOAPI_VerifyPin(ICardCard* card, std::uint8_t auth) {
    if (!card) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_VerifyPin: no card");
    const int pin = auth ? kPinAuth : kPinSign;
    std::uint32_t needed = 0;
    if (std::uint32_t rc = card->pin_needed(std::uint8_t(pin), needed)) return rc;
    if (!needed) return 0;
    return submit_pin(card, pin == kPinAuth ? kStrEnterAuthPin : kStrEnterSignPin, pin);
}

} // extern "C"
