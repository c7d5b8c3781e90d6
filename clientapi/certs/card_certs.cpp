// The certificates of an opened card: listed, read, written and deleted.
#include <cstring>
#include <new>
#include <string_view>

#include "clientapi/card/card_handle.h"
#include "clientapi/certs/qoapi_cert.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "platform/ui/model/host.h"

namespace vesk::kvapi {

namespace {

constexpr std::u16string_view kStrImportCardCert = u"Import smart card certificate"; // 57375
constexpr std::u16string_view kStrDeleteCardCert = u"Delete smart card certificate"; // 7079

// The caller's iterator word points at one of these between calls.
struct CertListCell {
    IBase* iterator = nullptr;
};

[[nodiscard]] std::uint32_t no_card(const char* where) {
    return VeskReportError(E_INVALID_PARAMETER, "%s: no card", where);
}

[[nodiscard]] std::uint32_t card_credentials(QoapiCardHandle* h) {
    if (h->credentials) return 0;
    return h->card->identify(h->credentials.put());
}

std::uint32_t kind_of_name(std::string_view name) {
    if (name == "ca") return kQoapiCertCa;
    if (name == "auth") return kQoapiCertAuth;
    if (name == "sign") return kQoapiCertSign;
    if (name.starts_with("auth")) return kQoapiCertAuthSecondary;
    if (name.starts_with("sign")) return kQoapiCertSignSecondary;
    if (name.starts_with("ca")) return kQoapiCertCaSecondary;
    return kQoapiCertOther;
}

// The PIN dialog when the card wants PIN 1: 0 once it was verified.
[[nodiscard]] std::uint32_t pin_first(ICardCard* card, std::u16string_view title) {
    std::uint32_t needed = 0;
    if (std::uint32_t rc = card->pin_needed(kPinAuth, needed)) return rc;
    if (!needed) return 0;
    CSubmitPinDlg dialog(title, card);
    dialog.SetPinType(kPinAuth);
    const int result = RunDialog(dialog);
    if (result == ui::kIdOk) return 0;
    if (result == ui::kIdCancel || result == ui::kIdHostFailed) return kQoapiCanceled;
    return std::uint32_t(result);
}

// The card's own change, then its write. The credentials fetched before
// describe the card as it was, so they are fetched again on next use.
template <class Change>
[[nodiscard]] std::uint32_t change_card(QoapiCardHandle* h, std::u16string_view title, Change change) {
    ui::WaitCursor wait(ui::current_host());
    ICardCard* card = h->card.get();
    if (std::uint32_t rc = pin_first(card, title)) return rc;
    if (std::uint32_t rc = card_credentials(h)) return rc;
    std::uint32_t rc = change(card);
    if (!rc) rc = card->write();
    h->credentials.reset();
    return rc;
}

} // namespace

} // namespace vesk::kvapi

using namespace vesk;
using namespace vesk::kvapi;

extern "C" {

QOAPI_EXPORT std::uint32_t QOAPI_CardListCertsEx(QoapiCardHandle* handle, void** iterator, std::uint32_t* kind,
                                                 char** name, char** serial) {
    if (!handle || !handle->card) return no_card("QOAPI_CardListCerts");
    if (!iterator || !kind || !name)
        return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_CardListCerts: no out pointer");
    *name = nullptr;
    if (serial) *serial = nullptr;
    if (std::uint32_t rc = card_credentials(handle)) return rc;
    auto* cell = static_cast<CertListCell*>(*iterator);
    if (!cell) {
        cell = new (std::nothrow) CertListCell;
        if (!cell) return VeskReportError(E_NO_MEMORY, "%s", "QOAPI_CardListCerts");
        *iterator = cell;
    }
    for (;;) {
        char* raw = nullptr;
        std::uint32_t type = 0, flags = 0;
        if (handle->credentials->list_objects(&cell->iterator, &raw, type, flags)) {
            if (cell->iterator) cell->iterator->release();
            delete cell;
            *iterator = nullptr;
            return 0;
        }
        LibString object_name(raw);
        if (type != kCredCertificate || !object_name) continue;
        Ref<IBase> object;
        if (handle->credentials->lookup(object_name.get(), kCredCertificate, object.put()) || !object) continue;
        LibString hex;
        Ref<ICertCertificate> cert = object.query<ICertCertificate>();
        Buffer bytes;
        if (!cert || cert->get_serial(bytes)) VESK_TRACE(TRC_ERROR, "Failed to get serial\n");
        else if (VeskBufferToHex(bytes, hex.put())) VESK_TRACE(TRC_ERROR, "Failed to convert to hex\n");
        LibString copy(VeskStringDup(object_name.get()));
        if (!copy) return VeskReportError(E_NO_MEMORY, "%s", "QOAPI_CardListCerts");
        *kind = kind_of_name(object_name.get());
        *name = copy.release();
        if (serial) *serial = hex.release();
        return 0;
    }
}

QOAPI_EXPORT std::uint32_t QOAPI_CardListCerts(QoapiCardHandle* handle, void** iterator, std::uint32_t* kind,
                                               char** name) {
    return QOAPI_CardListCertsEx(handle, iterator, kind, name, nullptr);
}

QOAPI_EXPORT std::uint32_t QOAPI_ReadCertFromCard(QoapiCardHandle* handle, std::uint32_t kind,
                                                  ICertCertificate** out, const char* name) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_ReadCertFromCard: no out pointer");
    *out = nullptr;
    const char* wanted = nullptr;
    switch (kind) {
    case kQoapiCertCa: wanted = "ca"; break;
    case kQoapiCertAuth: wanted = "auth"; break;
    case kQoapiCertSign: wanted = "sign"; break;
    case kQoapiCertAuthSecondary:
    case kQoapiCertSignSecondary:
    case kQoapiCertCaSecondary: wanted = name; break;
    default:
        VESK_TRACE(TRC_VERBOSE, "QOAPI_ReadCertFromCard: QOAPI_ERR_CERT_REGISTER_FAILED\n");
        return kQoapiCertRegisterFailed;
    }
    if (!wanted) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_ReadCertFromCard: no object name");
    if (!handle || !handle->card) return no_card("QOAPI_ReadCertFromCard");
    if (!handle->credentials) {
        VESK_TRACE(TRC_VERBOSE, "QOAPI_ReadCertFromCard: Obtaining credential from card\n");
        if (std::uint32_t rc = card_credentials(handle)) return rc;
    }
    VESK_TRACE(TRC_VERBOSE, "QOAPI_ReadCertFromCard: Searching for \"%s\" certificate\n", wanted);
    Ref<IBase> object;
    if (std::uint32_t rc = handle->credentials->lookup(wanted, kCredCertificate, object.put()); rc || !object) {
        VESK_TRACE(TRC_VERBOSE, "QOAPI_ReadCertFromCard: Certificate not found on card (%d)\n", int(rc));
        return kQoapiCertNotOnCard;
    }
    Ref<ICertCertificate> cert = object.query<ICertCertificate>();
    if (!cert) return kQoapiCertNotOnCard;
    *out = cert.detach();
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_CardWriteCert(QoapiCardHandle* handle, const char* name, ICertCertificate* cert) {
    if (!handle || !handle->card) return no_card("QOAPI_CardWriteCert");
    if (!name || !*name || !cert)
        return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_CardWriteCert: no name or certificate");
    Ref<ICertCertificate> hold(cert);
    return change_card(handle, kStrImportCardCert,
                       [&](ICardCard* card) { return card->add_object(name, kCredCertificate, cert); });
}

QOAPI_EXPORT std::uint32_t QOAPI_CardDeleteCert(QoapiCardHandle* handle, const char* name) {
    if (!handle || !handle->card) return no_card("QOAPI_CardDeleteCert");
    if (!name || !*name) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_CardDeleteCert: no name");
    return change_card(handle, kStrDeleteCardCert,
                       [&](ICardCard* card) { return card->delete_object(name, kCredCertificate); });
}

} // extern "C"
