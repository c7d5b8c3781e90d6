// The card credential provider of the logon credentials.
#include "core/card/providers/card_credential_provider.h"

#include <strings.h>

#include <cstring>

#include "core/card/providers/registration_name.h"
#include "core/card/providers/san_upn.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"

namespace vesk {

CardCredentialProvider::CardCredentialProvider(ISecCredentials* logon, IBase* card)
    : logon_(logon), name_(provider_registration_name("clogon_")), card_(card) {
    if (logon_) (void)logon_->register_provider(name_.c_str(), this);
}

std::uint32_t CardCredentialProvider::query_interface(const IID& id, void** out) {
    return query_interfaces<ISecCredentialProvider>(this, id, out);
}

std::uint32_t CardCredentialProvider::take_card(Ref<ISecCredentials>& out) {
    out.reset();
    std::lock_guard g(lock_);
    if (!card_) {
        VESK_TRACE(TRC_ERROR, "VESK: No card credential available");
        return 0;
    }
    return card_->query_interface(ISecCredentials::iid, out.put_void());
}

std::uint32_t CardCredentialProvider::lookup(const char* name, std::uint32_t type, IBase** out) {
    if (!name || !out) return VeskReportError(E_INVALID_PARAMETER, "lookup: missing parameter");
    *out = nullptr;
    if (strcasecmp(name, "clogon:ccp") == 0) return query_interface(IBase::iid, reinterpret_cast<void**>(out));
    Ref<ISecCredentials> card;
    if (std::uint32_t rc = take_card(card)) return rc;
    if (!card) return VeskReportError(kSComNotFound, "Object not found");
    return card->lookup(name, type, out);
}

std::uint32_t CardCredentialProvider::unregister_object(const char* name, std::uint32_t type) {
    Ref<ISecCredentials> card;
    if (std::uint32_t rc = take_card(card)) return rc;
    if (!card) return VeskReportError(kSComNotFound, "Card credentials removed");
    return card->unregister_object(name, type);
}

std::uint32_t CardCredentialProvider::list_objects(IBase** iterator, char** name, std::uint32_t& type) {
    Ref<ISecCredentials> card;
    if (std::uint32_t rc = take_card(card)) return rc;
    if (!card) return VeskReportError(kSComNotFound, "Card credentials removed");
    std::uint32_t flags = 0;
    return card->list_objects(iterator, name, type, flags);
}

std::uint32_t CardCredentialProvider::unregister() {
    if (!logon_) return 0;
    return logon_->unregister_provider(name_.c_str());
}

std::uint32_t CardCredentialProvider::set_credential(IBase* card) {
    Ref<IBase> old;
    {
        std::lock_guard g(lock_);
        old = std::move(card_);
        card_ = card;
    }
    return 0;
}

std::uint32_t CardCredentialProvider::clear_credential() {
    Ref<IBase> old;
    {
        std::lock_guard g(lock_);
        old = std::move(card_);
        selected_.clear();
    }
    return 0;
}

std::string CardCredentialProvider::selected_identity() {
    std::lock_guard g(lock_);
    return selected_;
}

std::uint32_t CardCredentialProvider::select_identity(const char* upn) {
    const char* wanted = upn ? upn : "";
    // Held for the whole search: the card is not swapped during it.
    std::lock_guard g(lock_);
    if (!card_) {
        VESK_TRACE(TRC_ERROR, "VESK: No credential available");
        return VeskReportError(E_CARD_NO_CARD, "No card credential available");
    }
    Ref<ISecCredentials> card;
    if (std::uint32_t rc = card_->query_interface(ISecCredentials::iid, card.put_void())) return rc;
    IBase* iterator = nullptr;
    for (;;) {
        LibString name;
        std::uint32_t type = 0, flags = 0;
        if (card->list_objects(&iterator, name.put(), type, flags) != 0) break;
        if (type != kCredCertificate || std::strncmp(name.c_str(), "auth", 4) != 0) continue;
        Ref<IBase> object;
        if (card->lookup(name.c_str(), kCredCertificate, object.put()) != 0) continue;
        Ref<ICertCertificate> cert = object.query<ICertCertificate>();
        if (!cert) continue;
        const std::string found = certificate_upn(cert.get());
        if (found.empty() || strcasecmp(found.c_str(), wanted) != 0) continue;
        VESK_TRACE(TRC_VERBOSE, "VESK: UPN name '%s' found in certificate for '%s'", wanted, name.c_str());
        selected_ = name.c_str();
        if (iterator) iterator->release();
        return 0;
    }
    if (iterator) iterator->release();
    VESK_TRACE(TRC_ERROR, "VESK: No certificate having UPN name '%s' found", wanted);
    return VeskReportError(kSComNotFound, "No certificate mathing selected identity found");
}

} // namespace vesk
