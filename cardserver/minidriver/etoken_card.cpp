// The eToken: open, the card access frame with the applet selection, the
// token's tries, the one user PIN, the certificates of its two containers
// and its entry list.
#include "cardserver/minidriver/etoken_card.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "cardserver/minidriver/etoken_keys.h"
#include "cardserver/minidriver/root_store.h"
#include "cardserver/pcsc/pcsc.h"
#include "core/asn1/oid.h"
#include "core/cert/x509cert/name.h"
#include "core/asn1/stream.h"
#include "core/messages/pkcs7_records.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

using md::error_name;

constexpr std::uint32_t kTypePublicKey = 1;
constexpr std::uint32_t kTypePrivateKey = 2;
constexpr std::uint32_t kTypeCertificate = 3;
constexpr std::uint32_t kTypeSession = 7;
constexpr std::size_t kCmapSize = 2 * md::kContainerMapRecordSize; // 172
constexpr std::uint32_t kErrorFileNotFound = 2;

std::uint32_t card_gone() { return VeskReportError(E_CARD_NO_CARD, "The card has been removed"); }

std::uint32_t card_error(const char* format, std::uint32_t rc) {
    return VeskReportError(E_CARD_ERROR, format, error_name(rc).c_str());
}

std::uint32_t unknown_pin() { return VeskReportError(E_INVALID_PARAMETER, "Unknown pin ID"); }

std::uint32_t not_supported(const char* text) { return VeskReportError(E_NOT_SUPPORTED, "%s", text); }

std::uint32_t copy_text(const std::string& text, char** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "missing out parameter");
    *out = VeskStringDup(text.c_str());
    return *out ? 0 : VeskReportError(E_NO_MEMORY, "out of memory");
}

std::uint32_t profile_setting(const char* name, std::uint32_t fallback) {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Qorvel", "CardProfiles", "eToken", 0) != vyx::CfgOk) return fallback;
    vyx::CfgKeyPtr key(k);
    std::uint32_t v = 0, size = sizeof v;
    if (vyx::CfgGetValue(k, name, vyx::CfgTypeDword, 0, &v, &size) != vyx::CfgOk) return fallback;
    return v;
}

std::span<const std::uint8_t> text_bytes(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

// The iterator of list_objects: the position in the entry list.
class EntryIterator final : public IBase, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override { return query_interfaces<IBase>(this, id, out); }
    std::size_t next = 0;

private:
    ~EntryIterator() override = default;
};

} // namespace

// --- the link

std::uint32_t eTokenLink::query_interface(const IID& id, void** out) {
    return query_interfaces<ISecCredentialProvider>(this, id, out);
}
std::uint32_t eTokenLink::lookup(const char* name, std::uint32_t type, IBase** out) {
    return card ? card->lookup(name, type, out) : card_gone();
}
std::uint32_t eTokenLink::unregister_object(const char*, std::uint32_t) { return not_supported("remove"); }
std::uint32_t eTokenLink::list_objects(IBase** iterator, char** name, std::uint32_t& type) {
    return card ? card->list_objects(iterator, name, type) : card_gone();
}
std::uint32_t eTokenLink::process_pacs() { return 0; }

// --- the card access frame: reconnect with a reset, begin, select the
// applet; it ends with CardDeauthenticate and SCARD_LEAVE_CARD after success
// (leave() or deauthenticate()), else with a reset.

class eTokenCard::Frame {
public:
    Frame(eTokenCard& card, const char* reconnect_text) : card_(card) {
        pcsc::Winscard& sc = *card.sc_;
        CardData& d = card.md_.data();
        std::uint32_t protocol = 0;
        if (std::uint32_t rc = sc.reconnect(d.card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                            SCARD_RESET_CARD, protocol)) {
            VESK_TRACE(TRC_ERROR, "ETOKEN:SCardReconnect failed %s\n", error_name(rc).c_str());
            result_ = std::strchr(reconnect_text, '%') ? card_error(reconnect_text, rc)
                                                        : VeskReportError(E_CARD_ERROR, "%s", reconnect_text);
            return;
        }
        d.protocol = protocol;
        if (std::uint32_t rc = sc.begin_transaction(d.card)) {
            VESK_TRACE(TRC_ERROR, "ETOKEN:SCardBeginTransaction failed %s\n", error_name(rc).c_str());
            result_ = card_error("SCardBeginTransaction %s", rc);
            return;
        }
        begun_ = true;
        result_ = card.select_applet();
    }
    ~Frame() {
        if (begun_) (void)card_.sc_->end_transaction(card_.md_.data().card, SCARD_RESET_CARD);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    std::uint32_t result() const noexcept { return result_; }
    // Success: the user logged out, the card left as it is.
    void deauthenticate() {
        if (!begun_) return;
        const bool out = card_.md_->CardDeauthenticate(md::kUserName, 0) == 0;
        (void)card_.sc_->end_transaction(card_.md_.data().card, out ? SCARD_LEAVE_CARD : SCARD_RESET_CARD);
        begun_ = false;
    }
    // Success without an authentication to undo.
    void leave() {
        if (!begun_) return;
        (void)card_.sc_->end_transaction(card_.md_.data().card, SCARD_LEAVE_CARD);
        begun_ = false;
    }

private:
    using CardData = md::CardData;
    eTokenCard& card_;
    bool begun_ = false;
    std::uint32_t result_ = 0;
};

// --- life

eTokenCard::eTokenCard(ICardReaderDevice* reader, ICardCardServerEx* server, std::shared_ptr<pcsc::Winscard> winscard)
    : server_(server), reader_(reader), sc_(winscard ? std::move(winscard) : pcsc::pcsc_lite_winscard()) {
    link_.attach(new eTokenLink(this));
    card_number_ = "000000";
    drv::register_pin_cache(this);
}

eTokenCard::~eTokenCard() {
    drv::unregister_pin_cache(this);
    link_->card = nullptr;
    entries_.clear();
    credentials_.reset();
    md_.reset();
    if (card_) (void)sc_->disconnect(card_, SCARD_LEAVE_CARD);
    if (context_) (void)sc_->release_context(context_);
}

std::uint32_t eTokenCard::release() {
    const std::int32_t left = --count_;
    if (left == 0) delete this;
    return static_cast<std::uint32_t>(left);
}

std::uint32_t eTokenCard::query_interface(const IID& id, void** out) {
    if (!out) return kSComNoInterface;
    if (id == IBase::iid || id == ICardCardDevice::iid) {
        *out = static_cast<ICardCardDevice*>(this);
    } else if (id == ICardCard::iid || id == ICardCardProfile::iid) {
        *out = static_cast<ICardCardProfile*>(this);
    } else if (id == ISecCredentialProvider::iid) {
        return link_->query_interface(id, out);
    } else {
        *out = nullptr;
        return kSComNoInterface;
    }
    add_ref();
    return 0;
}

void eTokenCard::forget_pins() noexcept {
    std::lock_guard g(pin_lock_);
    user_pin_.clear();
}

bool eTokenCard::pin_cached() const {
    std::lock_guard g(pin_lock_);
    return !user_pin_.empty();
}

SecureBuffer eTokenCard::cached_pin() const {
    std::lock_guard g(pin_lock_);
    return user_pin_;
}

void eTokenCard::cache_pin(const char* pin) {
    std::lock_guard g(pin_lock_);
    if (pin)
        user_pin_.assign(pin, std::strlen(pin));
    else
        user_pin_.clear();
}

std::uint32_t eTokenCardCreate(ICardReaderDevice* reader, ICardCardServerEx* server, ICardCardDevice** out,
                               std::shared_ptr<pcsc::Winscard> winscard) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "eTokenCardCreate");
    auto* card = new (std::nothrow) eTokenCard(reader, server, std::move(winscard));
    if (!card) return VeskReportError(E_NO_MEMORY, "eTokenCard");
    *out = card;
    return 0;
}

// --- open

std::uint32_t eTokenCard::open(ICardReaderDevice* reader, ICardCardDevice*) {
    if (reader) reader_ = reader;
    if (!reader_) return VeskReportError(E_INVALID_PARAMETER, "open: missing reader");
    {
        LibString name;
        if (std::uint32_t rc = reader_->name(name.put())) return rc;
        reader_name_ = name.c_str() ? name.c_str() : "";
    }
    VESK_TRACE(TRC_INFO, "ETOKEN: Using reader %s\n", reader_name_.c_str());
    if (std::uint32_t rc = reader_->power_down()) return rc;
    change_forced_ = profile_setting("ChangeForced", 0);
    min_pin_length_ = profile_setting("MinPinLength", 4);

    if (sc_->establish_context(context_)) return VeskReportError(E_CARD_ERROR, "SCardEstablishContext failed");
    md::CardData data;
    data.version = md::kCardDataVersionSix;
    data.alloc = md::heap_alloc;
    data.realloc = md::heap_realloc;
    data.free = md::heap_free;
    data.winscard = sc_.get();
    data.context = context_;
    if (sc_->connect(context_, reader_name_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card_,
                     data.protocol))
        return VeskReportError(E_CARD_ERROR, "SCardConnect failed");
    data.card = card_;
    if (sc_->get_attrib(card_, SCARD_ATTR_ATR_STRING, data.atr)) return VeskReportError(E_CARD_ERROR, "SCardGetAttrib failed");
    const std::vector<std::string> names = pcsc::ListCardTypes(data.atr);
    if (names.empty()) return VeskReportError(E_CARD_ERROR, "SCardListCards failed");
    card_name_ = names[0];
    data.card_name = card_name_;

    // The module of the card type: the token's minidriver.
    std::string path;
    std::uint32_t rc = pcsc::GetCardTypeProviderName(card_name_, pcsc::kProviderCardModule, path);
    std::shared_ptr<md::CardModule> module;
    if (!rc) rc = md::CardModule::load(path, module);
    if (rc) {
        VESK_TRACE(TRC_ERROR, "ETOKEN:LoadLibrary failed 0x%x\n", rc);
        return VeskReportError(E_CARD_ERROR, "LoadLibrary failed 0x%x", rc);
    }
    if (std::uint32_t arc = md_.acquire(module, std::move(data))) {
        VESK_TRACE(TRC_ERROR, "ETOKEN:CardAcquireContext failed %s\n", error_name(arc).c_str());
        return card_error("CardAcquireContext %s", arc);
    }
    if (md_.data().version < md::kCardDataVersionFive) {
        VESK_TRACE(TRC_ERROR, "ETOKEN:Card minidriver only support version %d, we require version 5\n",
                   static_cast<int>(md_.data().version));
        md_.reset();
        return VeskReportError(E_CARD_ERROR, "Card minidriver version");
    }

    md::CardData& c = md_.data();
    if (std::uint32_t brc = sc_->begin_transaction(c.card)) return card_error("SCardBeginTransaction %s", brc);
    auto end = [&](std::uint32_t disposition) { (void)sc_->end_transaction(c.card, disposition); };
    std::vector<std::uint8_t> cardid;
    if (std::uint32_t frc = md_->CardReadFile(nullptr, md::szCARD_IDENTIFIER_FILE, 0, cardid)) {
        end(SCARD_RESET_CARD);
        return card_error("CardReadFile failed %s", frc);
    }
    static const char digits[] = "0123456789ABCDEF";
    card_number_.clear();
    for (std::uint8_t b : cardid) {
        card_number_ += digits[b >> 4];
        card_number_ += digits[b & 0x0F];
    }
    std::vector<std::uint8_t> map;
    if (std::uint32_t frc = md_->CardReadFile(md::szBASE_CSP_DIR, md::szCONTAINER_MAP_FILE, 0, map)) {
        end(SCARD_RESET_CARD);
        return card_error("CardReadFile failed %s", frc);
    }
    if (map.size() != kCmapSize) {
        VESK_TRACE(TRC_ERROR, "ETOKEN:cmapfile is %d bytes\n", static_cast<int>(map.size()));
        end(SCARD_RESET_CARD);
        return VeskReportError(E_CARD_ERROR, "cmapfile of wrong size");
    }
    const auto records = md::parse_container_map(map);
    auth_container_ = md::qualified_container_name(reader_name_, records[0].guid);
    sign_container_ = md::qualified_container_name(reader_name_, records[1].guid);
    VESK_TRACE(TRC_INFO, "VESK: eToken Auth container %s\n", auth_container_.c_str());
    VESK_TRACE(TRC_INFO, "VESK: eToken Sign container %s\n", sign_container_.c_str());
    end(SCARD_LEAVE_CARD);
    return 0;
}

// --- the token's own commands

std::uint32_t eTokenCard::select_applet() {
    md::CardData& d = md_.data();
    std::uint8_t answer[258];
    std::size_t n = sizeof answer;
    static const std::uint8_t select_applet[] = {0x80, 0x1C, 0x00, 0x00, 0x00};
    if (std::uint32_t rc = sc_->transmit(d.card, d.protocol, select_applet, sizeof select_applet, answer, n))
        return card_error("SCardTransmit %s", rc);
    if (n >= 2 && answer[n - 2] == 0x90) return 0;
    static const std::uint8_t select_aid[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};
    n = sizeof answer;
    if (std::uint32_t rc = sc_->transmit(d.card, d.protocol, select_aid, sizeof select_aid, answer, n))
        return card_error("SCardTransmit %s", rc);
    return 0;
}

std::uint32_t eTokenCard::token_tries(std::uint16_t& tries) {
    Frame frame(*this, "SCardReconnect %s");
    if (std::uint32_t rc = frame.result()) return rc;
    md::CardData& d = md_.data();
    std::uint8_t answer[258];
    std::size_t n = sizeof answer;
    static const std::uint8_t select[] = {0x00, 0xA4, 0x08, 0x04, 0x04, 0x66, 0x66, 0x50, 0x00, 0x00};
    if (std::uint32_t rc = sc_->transmit(d.card, d.protocol, select, sizeof select, answer, n))
        return card_error("SCardTransmit %s", rc);
    if (n < 2 || answer[n - 2] != 0x90) return VeskReportError(E_CARD_ERROR, "Wrong answer from SELECT FILE");
    static const std::uint8_t info[] = {0x80, 0x07, 0x00, 0x11, 0x06, 0x10, 0x04, 0x04, 0x20, 0x23, 0x06, 0x00};
    n = sizeof answer;
    if (std::uint32_t rc = sc_->transmit(d.card, d.protocol, info, sizeof info, answer, n))
        return card_error("SCardTransmit %s", rc);
    if (n < 2 || answer[n - 2] != 0x90)
        return VeskReportError(E_CARD_ERROR, "Wrong answer from GET TEST OBJECT INFO");
    if (n < 18) return VeskReportError(E_CARD_ERROR, "Wrong answer from GET TEST OBJECT INFO");
    tries = answer[15];
    frame.leave();
    return 0;
}

// --- PINs

std::uint32_t eTokenCard::pin_remain(std::uint8_t pin, std::uint16_t& remain) {
    if (pin == 2) {
        remain = 3;
        return 0;
    }
    if (pin != 1) return unknown_pin();
    return token_tries(remain);
}

std::uint32_t eTokenCard::pin_unblock_remain(std::uint8_t pin, std::uint16_t& remain) {
    if (pin != 1 && pin != 2) return unknown_pin();
    remain = 10;
    return 0;
}

std::uint32_t eTokenCard::pin_needed(std::uint8_t pin, std::uint32_t& needed) {
    needed = pin == 1 && !pin_cached() ? 1 : 0;
    return 0;
}

std::uint32_t eTokenCard::pin_needed_ex(std::uint32_t kind, std::uint32_t& first, std::uint32_t& second) {
    first = kind == 1 && !pin_cached() ? 1 : 0;
    second = 0;
    return 0;
}

std::uint32_t eTokenCard::pin_length(std::uint8_t, std::uint16_t& minimum, std::uint16_t& maximum) {
    minimum = static_cast<std::uint16_t>(min_pin_length_);
    maximum = 8;
    return 0;
}

std::uint32_t eTokenCard::pin_files(std::uint16_t& count) {
    count = 2;
    return 0;
}

std::uint32_t eTokenCard::pin_change_status(std::uint8_t, std::uint32_t& status) {
    // Nothing sets the change-needed flag on a token, ChangeForced or not.
    status = 2;
    VESK_TRACE(TRC_DFLOW, "VESK: eToken pin_change_status %s.\n", "NOT_NEEDED");
    return 0;
}

std::uint32_t eTokenCard::pin_change_date(std::uint8_t, TTime&) {
    VESK_TRACE(TRC_DFLOW, "VESK: eTokenCard pin_change_date not implemented\n");
    return not_supported("Not implmented");
}

std::uint32_t eTokenCard::verify_pin(const char* pin, std::uint8_t ref) {
    if (!pin || !*pin) return VeskReportError(E_INVALID_PARAMETER, "Pin value is not valid");
    if (ref == 2 || ref == 3) return 1;
    if (ref != 1) return unknown_pin();
    cache_pin(nullptr);
    std::uint32_t failure = 0;
    {
        Frame frame(*this, "SCardReconnect failed %s");
        if (std::uint32_t rc = frame.result()) return rc;
        failure = md_->CardAuthenticatePin(md::kUserName, text_bytes(pin), nullptr);
        if (!failure) frame.deauthenticate();
    }
    if (failure) {
        std::uint16_t left = 0;
        if (std::uint32_t rc = token_tries(left)) return rc;
        VESK_TRACE(TRC_ERROR, "VESK: .NET card CardAuthenticatePin failed %s (%d remain)\n", error_name(failure).c_str(),
                   static_cast<int>(left));
        if (left > 0) return VeskReportError(E_CARD_WRONG_AUTHPIN, "%s", "");
        life_cycle_ = 0;
        return VeskReportError(E_CARD_BLOCKED, "%s", "");
    }
    cache_pin(pin);
    return list_private_keys();
}

std::uint32_t eTokenCard::change_pin(const char* old_pin, const char* new_pin, std::uint8_t ref) {
    if (ref == 2) return 0;
    if (ref != 1) return unknown_pin();
    if (!old_pin || !new_pin) return VeskReportError(E_INVALID_PARAMETER, "Pin value is not valid");
    {
        Frame frame(*this, "SCardReconnect failed %s");
        if (std::uint32_t rc = frame.result()) return rc;
        if (std::uint32_t rc = md_->CardChangeAuthenticator(md::kUserName, text_bytes(old_pin), text_bytes(new_pin), 0,
                                                            md::CARD_AUTHENTICATE_PIN_PIN, nullptr)) {
            VESK_TRACE(TRC_ERROR, "VESK: eToken CardChangeAuthenticator failed %s\n", error_name(rc).c_str());
            if (rc == SCARD_W_WRONG_CHV || rc == SCARD_W_CHV_BLOCKED)
                return VeskReportError(E_CARD_WRONG_AUTHPIN, "%s", "");
            return card_error("CardChangeAuthenticator failed %s", rc);
        }
        frame.deauthenticate();
    }
    cache_pin(new_pin);
    VESK_TRACE(TRC_VERBOSE, "VESK: .NET card change_pin informing card server about PIN change\n");
    return reader_event(1);
}

std::uint32_t eTokenCard::unblock_pin(const char* code, const char* new_pin, std::uint8_t ref) {
    if (ref != 1 && ref != 2) return unknown_pin();
    if (!code || !new_pin) return VeskReportError(E_INVALID_PARAMETER, "Pin value is not valid");
    {
        Frame frame(*this, "SCardReconnect %s");
        if (std::uint32_t rc = frame.result()) return rc;
        if (std::uint32_t rc = md_->CardUnblockPin(md::kUserName, text_bytes(code), text_bytes(new_pin), 0,
                                                   md::CARD_AUTHENTICATE_PIN_PIN)) {
            VESK_TRACE(TRC_ERROR, "VESK: eToken CardUnblockPin failed %s\n", error_name(rc).c_str());
            if (rc == SCARD_W_WRONG_CHV || rc == SCARD_W_CHV_BLOCKED) return VeskReportError(E_CARD_WRONG_PUK, "%s", "");
            return card_error("CardUnblockPin failed %s", rc);
        }
        frame.deauthenticate();
    }
    cache_pin(new_pin);
    VESK_TRACE(TRC_VERBOSE, "VESK: Informing card server about PIN change ...\n");
    return reader_event(ref == 1 ? 1 : 2);
}

std::uint32_t eTokenCard::reader_event(std::uint32_t code) {
    if (!server_) return 0;
    return server_->reader_event(reader_name_.c_str(), code);
}

// Both private keys once the user PIN is verified, each listed once.
std::uint32_t eTokenCard::list_private_keys() {
    if (keys_listed_) return 0;
    for (std::uint32_t key : {1u, 2u}) {
        sComMember<IBase> object;
        if (std::uint32_t rc = eTokenPrivateKeyCreate(link_.get(), key, object.put())) return rc;
        entries_.push_back(Entry{key == 1 ? "auth" : "sign", kTypePrivateKey, std::move(object)});
    }
    keys_listed_ = true;
    return 0;
}

// --- certificates and the entry list

std::uint32_t eTokenCard::read_certificates_from_card(sComMember<ICertCertificate>& auth,
                                                      sComMember<ICertCertificate>& sign) {
    life_cycle_ = 2;
    struct Side {
        const std::string& container;
        std::uint32_t spec;
        sComMember<ICertCertificate>& out;
    };
    for (const Side& s : {Side{auth_container_, md::AT_KEYEXCHANGE, auth}, Side{sign_container_, md::AT_SIGNATURE, sign}}) {
        md::SmartCardContext ctx;
        const std::uint32_t rc = md::SmartCardAcquireContext(ctx, s.container, md::kSmartCardProviderName,
                                                             md::PROV_RSA_FULL, md::CRYPT_SILENT, sc_.get());
        if (rc) {
            const bool auth_side = s.spec == md::AT_KEYEXCHANGE;
            if (auth_side && (rc == md::NTE_BAD_KEYSET || rc == kErrorFileNotFound))
                VESK_TRACE(TRC_ERROR, "ETOKEN:read_certificates_from_card:CryptAcquireContext ERROR_FILE_NOT_FOUND or  "
                                      "NTE_BAD_KEYSET\n");
            else if (!auth_side && rc == md::NTE_BAD_KEYSET)
                VESK_TRACE(TRC_ERROR, "ETOKEN:read_certificates_from_card:CryptAcquireContext NTE_BAD_KEYSET\n");
            else
                VESK_TRACE(TRC_ERROR, "ETOKEN:CryptAcquireContext failed %x\n", rc);
            if (!auth_side && rc != md::NTE_BAD_KEYSET) return VeskReportError(E_CARD_ERROR, "CryptAcquireContext failed");
            return VeskReportError(E_CARD_ERROR, "CryptAcquireContext");
        }
        if (ctx->get_user_key(s.spec) != 0) continue;
        VESK_TRACE(TRC_INFO, s.spec == md::AT_KEYEXCHANGE ? "ETOKEN:Key AT_KEYEXCHANGE found\n"
                                                          : "ETOKEN:Key AT_SIGNATURE found\n");
        std::vector<std::uint8_t> der;
        if (ctx->get_key_param(s.spec, md::KP_CERTIFICATE, der, 0) != 0 || der.empty()) continue;
        Buffer b;
        if (b.assign(der.data(), der.size())) return VeskReportError(E_NO_MEMORY, "read_certificates_from_card");
        if (VeskLoadCertificate(&b, s.out.put())) return VeskChainError(102, "Failed to load certificate");
    }
    if (auth) life_cycle_ = 3;
    return 0;
}

std::uint32_t eTokenCard::card_life_cycle(std::uint32_t& state) {
    if (life_cycle_ == 0) {
        sComMember<ICertCertificate> auth, sign;
        if (std::uint32_t rc = read_certificates_from_card(auth, sign)) return rc;
    }
    state = life_cycle_;
    return 0;
}

std::uint32_t eTokenCard::identify(ISecCredentials** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "identify");
    *out = nullptr;
    if (credentials_) return credentials_->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
    sComMember<ICertCertificate> auth, sign;
    if (std::uint32_t rc = read_certificates_from_card(auth, sign)) return rc;
    std::string principal = "Anonymous";
    if (auth) {
        sComMember<ICertName> subject;
        if (std::uint32_t rc = auth->get_subject(subject.put())) return rc;
        LibString text;
        if (std::uint32_t rc = subject->to_string(text.put())) return rc;
        principal = text.c_str() ? text.c_str() : "";
    }
    std::vector<Entry> found;
    if (auth) found.push_back(Entry{"auth", kTypeCertificate, sComMember<IBase>(auth.get())});
    if (sign) found.push_back(Entry{"sign", kTypeCertificate, sComMember<IBase>(sign.get())});
    if (!auth) {
        // A token waiting for its certificates offers its public keys.
        for (std::uint32_t key : {1u, 2u}) {
            sComMember<IBase> pub;
            if (std::uint32_t rc = eTokenPublicKeyCreate(link_.get(), key, pub.put())) return rc;
            found.push_back(Entry{key == 1 ? "auth" : "sign", kTypePublicKey, std::move(pub)});
        }
    }
    if (std::uint32_t rc = read_ca_certificates(found); rc != 0 && rc != E_NOT_FOUND) return rc;
    sComMember<ISecCredentials> creds;
    if (std::uint32_t rc = VeskCreateCredentials(principal.c_str(), 1, 1, creds.put())) return rc;
    if (std::uint32_t rc = creds->register_provider("dotnet", link_.get())) return rc;
    entries_.insert(entries_.begin(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    if (pin_cached())
        if (std::uint32_t rc = list_private_keys()) return rc;
    credentials_ = creds;
    return creds->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
}

std::uint32_t eTokenCard::lookup(const char* name, std::uint32_t type, IBase** out) {
    if (!name || !out) return VeskReportError(E_INVALID_PARAMETER, "lookup");
    *out = nullptr;
    if (type == kTypeSession && strcasecmp(name, "card") == 0)
        return query_interface(IBase::iid, reinterpret_cast<void**>(out));
    for (const Entry& e : entries_)
        if (e.type == type && e.name == name && e.object) return e.object->query_interface(IBase::iid, reinterpret_cast<void**>(out));
    return E_NOT_FOUND;
}

std::uint32_t eTokenCard::list_objects(IBase** iterator, char** name, std::uint32_t& type) {
    if (!iterator || !name) return VeskReportError(E_INVALID_PARAMETER, "list_objects");
    if (!*iterator) *iterator = new EntryIterator;
    auto* it = static_cast<EntryIterator*>(*iterator);
    if (it->next >= entries_.size()) return 2;
    const Entry& e = entries_[it->next++];
    type = e.type;
    return copy_text(e.name, name);
}

std::uint32_t eTokenCard::create_object(std::uint32_t, IBase** out) {
    if (out) *out = nullptr;
    return not_supported("");
}

std::uint32_t eTokenCard::add_object(const char*, std::uint32_t, IBase*) { return not_supported("add_object"); }

// Certificates stay on the token: nothing is removed, so nothing is
// reported as removed either.
std::uint32_t eTokenCard::delete_object(const char*, std::uint32_t type) {
    if (type != kTypeCertificate)
        return VeskReportError(E_INVALID_PARAMETER, "%s%s", "ETOKEN:eTokenCard:delete_object: ",
                               "Trying to delete wrong type of object\n");
    return VeskReportError(E_NOT_SUPPORTED, "%s%s", "ETOKEN:eTokenCard:delete_object: ",
                           "Certificates cannot be deleted from the token\n");
}

// The issuer certificates of "msroots", appended to `found`; 3 when the
// token has none.
std::uint32_t eTokenCard::read_ca_certificates(std::vector<Entry>& found) {
    std::vector<std::uint8_t> roots;
    {
        Frame frame(*this, "SCardReconnect");
        if (std::uint32_t rc = frame.result()) return rc;
        const std::uint32_t rc = md_->CardReadFile(md::szBASE_CSP_DIR, md::szROOT_STORE_FILE, 0, roots);
        if (rc == static_cast<std::uint32_t>(SCARD_E_FILE_NOT_FOUND) ||
            rc == static_cast<std::uint32_t>(SCARD_F_INTERNAL_ERROR)) {
            frame.leave();
            return E_NOT_FOUND;
        }
        if (rc) {
            VESK_TRACE(TRC_ERROR, "ETOKEN:CardReadFile failed %s\n", error_name(rc).c_str());
            return VeskReportError(E_CARD_ERROR, "CardReadFile failed for msroots");
        }
        frame.leave();
    }
    return md::list_root_store(roots, "ETOKEN", [&found](const std::string& name, ICertCertificate* cert) {
        found.push_back(Entry{name, kTypeCertificate, sComMember<IBase>(static_cast<IBase*>(cert))});
    });
}

// Issuing a token that has keys but no certificates: the listed
// certificates go into their containers and the first issuer into "msroots".
std::uint32_t eTokenCard::write() {
    if (!pin_cached()) return VeskReportError(E_CARD_AUTH_PIN_NEEDED, "%s", "");
    if (life_cycle_ == 0) {
        sComMember<ICertCertificate> auth, sign;
        if (std::uint32_t rc = read_certificates_from_card(auth, sign)) return rc;
    }
    if (std::uint32_t rc = md::issue_refusal(life_cycle_)) return rc;
    life_cycle_ = 0;
    if (std::uint32_t rc = write_container(auth_container_, md::AT_KEYEXCHANGE, "auth", "CryptGetUserKey failed")) return rc;
    if (std::uint32_t rc = write_container(sign_container_, md::AT_SIGNATURE, "sign", "CryptGetUserKey AT_SIGNATURE failed"))
        return rc;
    return write_roots();
}

std::uint32_t eTokenCard::write_container(const std::string& container, std::uint32_t spec, const char* name,
                                          const char* missing_key_text) {
    md::SmartCardContext ctx;
    if (std::uint32_t rc = user_context(container, ctx)) return rc;
    if (std::uint32_t rc = ctx->get_user_key(spec)) {
        VESK_TRACE(TRC_ERROR, "ETOKEN:CryptGetUserKey failed %x\n", rc);
        return VeskReportError(E_CARD_ERROR, "%s", missing_key_text);
    }
    sComMember<IBase> object;
    if (std::uint32_t rc = lookup(name, kTypeCertificate, object.put())) return rc;
    sComMember<ICertCertificate> cert;
    if (std::uint32_t rc = object->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(cert.put()))) return rc;
    Buffer der;
    if (std::uint32_t rc = cert->encode(der)) return rc;
    if (std::uint32_t rc = ctx->set_key_param(spec, md::KP_CERTIFICATE,
                                              std::span<const std::uint8_t>(der.data, static_cast<std::size_t>(der.size)), 0)) {
        VESK_TRACE(TRC_ERROR, "ETOKEN:CryptSetKeyParam failed %x\n", rc);
        return VeskReportError(E_CARD_ERROR, "CryptSetKeyParam failed");
    }
    return 0;
}

// Only the entry "ca" goes to the token; the user PIN is presented first.
std::uint32_t eTokenCard::write_roots() {
    sComMember<IBase> object;
    if (lookup("ca", kTypeCertificate, object.put()) != 0) return 0;
    sComMember<ICertCertificate> cert;
    if (std::uint32_t rc = object->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(cert.put()))) return rc;
    Buffer der, bag;
    if (std::uint32_t rc = cert->encode(der)) return rc;
    if (std::uint32_t rc = md::make_root_store(der, "ETOKEN", bag)) return rc;
    const std::span<const std::uint8_t> bytes(bag.data, static_cast<std::size_t>(bag.size));
    Frame frame(*this, "SCardReconnect");
    if (std::uint32_t rc = frame.result()) return rc;
    const SecureBuffer pin = cached_pin();
    if (pin.empty()) return VeskReportError(E_CARD_AUTH_PIN_NEEDED, "%s", "");
    if (std::uint32_t rc = md_->CardAuthenticatePin(md::kUserName, pin.span(), nullptr)) {
        VESK_TRACE(TRC_ERROR, "ETOKEN:CardAuthenticatePin failed %s\n", error_name(rc).c_str());
        return VeskReportError(E_CARD_ERROR, "CardAuthenticateEx");
    }
    std::uint32_t rc = md_->CardWriteFile(md::szBASE_CSP_DIR, md::szROOT_STORE_FILE, 0, bytes);
    if (rc == static_cast<std::uint32_t>(SCARD_E_FILE_NOT_FOUND)) {
        if ((rc = md_->CardCreateFile(md::szBASE_CSP_DIR, md::szROOT_STORE_FILE, static_cast<std::uint32_t>(bytes.size()),
                                      md::CardFileAccessCondition::EveryoneReadUserWriteAc)))
            return card_error("CardCreateFile failed", rc);
        rc = md_->CardWriteFile(md::szBASE_CSP_DIR, md::szROOT_STORE_FILE, 0, bytes);
    }
    if (rc) return card_error("CardWriteFile failed", rc);
    frame.deauthenticate();
    return 0;
}

// --- the rest of the card view

std::uint32_t eTokenCard::get_in_reader(char** reader) { return reader_->name(reader); }
std::uint32_t eTokenCard::present(std::uint32_t& present) { return reader_->card_present(present); }
std::uint32_t eTokenCard::get_reader(ICardReader** out) {
    return reader_->query_interface(ICardReader::iid, reinterpret_cast<void**>(out));
}
std::uint32_t eTokenCard::get_card_issuer(IBase** out) {
    if (out) *out = nullptr;
    return not_supported("Not implmented");
}
std::uint32_t eTokenCard::get_card_device(ICardCardDevice** out) {
    return query_interface(ICardCardDevice::iid, reinterpret_cast<void**>(out));
}
std::uint32_t eTokenCard::read_nadrix_file(Buffer& out) {
    Frame frame(*this, "SCardReconnect %s");
    if (std::uint32_t rc = frame.result()) return rc;
    std::vector<std::uint8_t> data;
    if (std::uint32_t rc = md_->CardReadFile(nullptr, md::szNADRIX_FILE, 0, data)) return card_error("CardReadFile %s", rc);
    if (out.assign(data.data(), data.size())) return VeskReportError(E_NO_MEMORY, "read_nadrix_file");
    frame.leave();
    return 0;
}
std::uint32_t eTokenCard::read_encrypted_pin(std::uint8_t, Buffer&) { return not_supported("Not implmented"); }
std::uint32_t eTokenCard::read_mothercard_publickey(Buffer&) { return not_supported("Not implmented"); }
std::uint32_t eTokenCard::set_pin_change_status(std::uint8_t, std::uint32_t&) { return 0; }
std::uint32_t eTokenCard::verify_pin_pinpad(std::uint8_t) { return not_supported("verify_pin_pinpad"); }

// --- the device view

std::uint32_t eTokenCard::card_features(std::uint32_t& features) {
    features = 2;
    return 0;
}
std::uint32_t eTokenCard::card_name(char** name) { return copy_text(card_name_, name); }
std::uint32_t eTokenCard::card_number(char** number) { return copy_text(card_number_, number); }
std::uint32_t eTokenCard::card_status(std::uint32_t& status) {
    std::uint16_t left = 0;
    if (std::uint32_t rc = pin_remain(1, left)) return rc;
    status = left == 0 ? 2 : 0;
    return 0;
}
std::uint32_t eTokenCard::select_aid_cmd(const Buffer& aid) {
    if (aid.size == 0) return VeskReportError(504, "select_aid_cmd");
    static const std::uint8_t own[] = {0xA0, 0x00, 0x00, 0x03, 0x97, 0x43, 0x49, 0x44, 0x5F, 0x01, 0x00};
    if (aid.size == sizeof own && std::memcmp(aid.data, own, sizeof own) == 0) return 0;
    return 102;
}
std::uint32_t eTokenCard::get_pin_status_cmd(std::uint32_t, std::uint16_t&) {
    return not_supported("The function get_pin_status_cmd is not supported by eToken carddriver!\n");
}
std::uint32_t eTokenCard::rsa_sign_cmd(const Buffer& block, Buffer& out) {
    if (block.size == 0) return VeskReportError(E_INTERNAL, "Bad param input");
    return transform(2, block, out);
}
std::uint32_t eTokenCard::rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) {
    if (cryptogram.size == 0) return VeskReportError(E_INTERNAL, "Bad param input");
    return transform(1, cryptogram, out);
}
std::uint32_t eTokenCard::get_public_key(std::uint32_t key_no, const Buffer&, Buffer& out) {
    return container_public_key(key_no, out);
}

namespace {
std::uint32_t device_not_supported(const char* op) {
    return VeskReportError(E_NOT_SUPPORTED, "The function %s is not supported by eToken carddriver!\n", op);
}
} // namespace

std::uint32_t eTokenCard::select_file_cmd(const Buffer&, std::uint16_t) { return device_not_supported("select_file_cmd"); }
std::uint32_t eTokenCard::stat(CardFileInfo&) { return device_not_supported("stat"); }
std::uint32_t eTokenCard::create_file_cmd(std::uint32_t, const CardFileCreateInfo&) {
    return device_not_supported("create_file_cmd");
}
std::uint32_t eTokenCard::delete_file_cmd(const Buffer&) { return device_not_supported("delete_file_cmd"); }
std::uint32_t eTokenCard::read_cmd(std::uint32_t, std::uint32_t, Buffer&) { return device_not_supported("read_cmd"); }
std::uint32_t eTokenCard::write_cmd(std::uint32_t, const Buffer&) { return device_not_supported("write_cmd"); }
std::uint32_t eTokenCard::secure_write_cmd(std::uint32_t, const Buffer&) {
    return device_not_supported("secure_write_cmd");
}
std::uint32_t eTokenCard::erase_cmd(std::uint32_t, std::uint32_t) { return device_not_supported("erase_cmd"); }
std::uint32_t eTokenCard::secure_erase_cmd(std::uint32_t, std::uint32_t) {
    return device_not_supported("secure_erase_cmd");
}
std::uint32_t eTokenCard::verify_pin_cmd(std::uint32_t, const Buffer&) { return device_not_supported("verify_pin_cmd"); }
std::uint32_t eTokenCard::change_pin_cmd(std::uint32_t, const Buffer&, const Buffer&) {
    return device_not_supported("change_pin_cmd");
}
std::uint32_t eTokenCard::unblock_cmd(std::uint32_t, const Buffer&, const Buffer&) {
    return device_not_supported("unblock_cmd");
}
std::uint32_t eTokenCard::pin_unblock_attempt_cmd(std::uint32_t, std::uint16_t&) {
    return device_not_supported("pin_unblock_attempt_cmd");
}
std::uint32_t eTokenCard::sym_encrypt_cmd(const Buffer&, Buffer&) { return device_not_supported("sym_encrypt_cmd"); }
std::uint32_t eTokenCard::write_options(std::uint32_t&) { return device_not_supported("write_options"); }
std::uint32_t eTokenCard::issue_card() { return device_not_supported("issue_card"); }

namespace {

constexpr std::uint32_t kKeyBits = 1024;
constexpr std::size_t kKeyBytes = kKeyBits / 8;

std::uint32_t provider_error(const char* format, std::uint32_t rc) {
    VESK_TRACE(TRC_ERROR, "ETOKEN:provider call failed %x\n", rc);
    return VeskReportError(E_CARD_ERROR, format, md::error_name(rc).c_str());
}

} // namespace

// --- the token's side

std::uint32_t eTokenCard::transform(std::uint32_t key, const Buffer& in, Buffer& out) {
    if (key == 2) {
        if (!pin_cached()) return VeskReportError(E_CARD_AUTH_PIN_NEEDED, "%s", "");
        return sign_with_provider(in, out);
    }
    if (in.size > kKeyBytes) return VeskReportError(E_INVALID_PARAMETER, "transform");
    if (!pin_cached()) return VeskReportError(E_CARD_AUTH_PIN_NEEDED, "%s", "");
    md::CardRsaDecryptInfo info;
    info.container_index = 0;
    info.key_spec = md::AT_KEYEXCHANGE;
    info.data.resize(kKeyBytes);
    for (std::size_t i = 0; i < in.size; ++i) info.data[i] = in.data[in.size - 1 - i];
    Frame frame(*this, "SCardReconnect");
    if (std::uint32_t rc = frame.result()) return rc;
    const SecureBuffer pin = cached_pin();
    if (pin.empty()) return VeskReportError(E_CARD_AUTH_PIN_NEEDED, "%s", "");
    if (std::uint32_t rc = md_->CardAuthenticatePin(md::kUserName, pin.span(), nullptr)) {
        VESK_TRACE(TRC_ERROR, "ETOKEN:CardAuthenticateEx failed %s\n", md::error_name(rc).c_str());
        return VeskReportError(E_CARD_ERROR, "CardAuthenticateEx");
    }
    if (std::uint32_t rc = md_->CardRSADecrypt(info)) {
        VESK_TRACE(TRC_ERROR, "ETOKEN:CardRSADecrypt failed %s\n", md::error_name(rc).c_str());
        return VeskReportError(E_CARD_ERROR, "CardRSADecrypt");
    }
    frame.deauthenticate();
    std::size_t n = info.data.size();
    while (n > 1 && info.data[n - 1] == 0) --n;
    if (out.resize(n)) return VeskReportError(E_NO_MEMORY, "transform");
    for (std::size_t i = 0; i < n; ++i) out.data[i] = info.data[n - 1 - i];
    return 0;
}

std::uint32_t eTokenCard::user_context(const std::string& container, md::SmartCardContext& out) {
    md::SmartCardContext first;
    if (std::uint32_t rc = md::SmartCardAcquireContext(first, container, md::kSmartCardProviderName, md::PROV_RSA_FULL,
                                                       md::CRYPT_SILENT | md::CRYPT_DEFAULT_CONTAINER_OPTIONAL, sc_.get()))
        return provider_error("CryptAcquireContext %s", rc);
    const SecureBuffer pin = cached_pin();
    if (pin.empty()) return VeskReportError(E_CARD_AUTH_PIN_NEEDED, "%s", "");
    if (std::uint32_t rc = first->set_prov_param(md::PP_KEYEXCHANGE_PIN, pin.span(), 0))
        return provider_error("CryptSetProvParam %s", rc);
    if (std::uint32_t rc = md::SmartCardAcquireContext(out, container, md::kSmartCardProviderName, md::PROV_RSA_FULL,
                                                       md::CRYPT_SILENT, sc_.get()))
        return provider_error("CryptAcquireContext %s", rc);
    return 0;
}

std::uint32_t eTokenCard::sign_with_provider(const Buffer& block, Buffer& out) {
    // A PKCS#1 type 1 block: zeros, 01, the padding up to a zero, the digest part.
    std::size_t at = 0;
    while (at < block.size && block.data[at] == 0) ++at;
    if (at >= block.size || block.data[at] != 0x01)
        return VeskReportError(E_CARD_ERROR, "%s", "Can't encrypt non signature\n");
    const std::uint8_t* zero = static_cast<const std::uint8_t*>(std::memchr(block.data + at + 1, 0, block.size - at - 1));
    if (!zero) return VeskReportError(E_CARD_ERROR, "Invalid PKCS#1");
    Buffer digest_part;
    const std::size_t from = static_cast<std::size_t>(zero - block.data) + 1;
    if (digest_part.assign(block.data + from, block.size - from)) return VeskReportError(E_NO_MEMORY, "transform");

    md::SmartCardContext ctx;
    if (std::uint32_t rc = user_context(sign_container_, ctx)) return rc;
    md::SmartCardHash hash;
    std::vector<std::uint8_t> value;
    if (digest_part.size == 36) {
        if (std::uint32_t rc = ctx->create_hash(md::CALG_SSL3_SHAMD5, hash)) return provider_error("CryptCreateHash %s", rc);
        value.assign(digest_part.data, digest_part.data + digest_part.size);
    } else {
        DigestInfo info;
        Asn1DerStream stream(digest_part);
        if (std::uint32_t rc = info.decode(stream)) return rc;
        // SHA-1 only: a bare MD5 digest is as unsafe to sign as SHA-256 is
        // unknown to the provider's hash of this token.
        if (!info.m_digestAlgorithm.m_algorithm.equals(oidSha1)) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
        if (std::uint32_t rc = ctx->create_hash(md::CALG_SHA1, hash))
            return VeskReportError(E_INVALID_KEY_SIZE, "Failed to create hash - %x", rc);
        const auto d = info.m_digest.contents();
        value.assign(d.begin(), d.end());
    }
    if (std::uint32_t rc = hash.set_hash_param(md::HP_HASHVAL, value, 0)) return provider_error("CryptSetHashParam %s", rc);
    std::vector<std::uint8_t> signature;
    if (std::uint32_t rc = ctx->sign_hash(hash, md::AT_SIGNATURE, 0, signature)) return provider_error("CryptSignHash %s", rc);
    if (out.resize(signature.size())) return VeskReportError(E_NO_MEMORY, "transform");
    for (std::size_t i = 0; i < signature.size(); ++i) out.data[i] = signature[signature.size() - 1 - i];
    return 0;
}

std::uint32_t eTokenCard::container_public_key(std::uint32_t key, Buffer& out) {
    const std::string& container = key == 1 ? auth_container_ : sign_container_;
    const std::uint32_t spec = key == 1 ? md::AT_KEYEXCHANGE : md::AT_SIGNATURE;
    md::SmartCardContext first, ctx;
    if (const SecureBuffer pin = cached_pin(); !pin.empty()) {
        if (std::uint32_t rc = md::SmartCardAcquireContext(first, container, md::kSmartCardProviderName, md::PROV_RSA_FULL,
                                                           md::CRYPT_SILENT | md::CRYPT_DEFAULT_CONTAINER_OPTIONAL, sc_.get()))
            return provider_error("CryptAcquireContext", rc);
        if (std::uint32_t rc = first->set_prov_param(md::PP_KEYEXCHANGE_PIN, pin.span(), 0))
            return provider_error("CryptSetProvParam", rc);
    }
    std::uint32_t rc = md::SmartCardAcquireContext(ctx, container, md::kSmartCardProviderName, md::PROV_RSA_FULL,
                                                   md::CRYPT_SILENT, sc_.get());
    if (rc)
        rc = md::SmartCardAcquireContext(ctx, container, md::kSmartCardProviderName, md::PROV_RSA_FULL,
                                         md::CRYPT_NEWKEYSET, sc_.get());
    if (rc) return provider_error("CryptAcquireContext", rc);
    if (ctx->get_user_key(spec) != 0)
        if (std::uint32_t grc = ctx->gen_key(spec, kKeyBits << 16)) return provider_error("CryptGenKey", grc);
    first.reset();
    md::PublicKeyInfo info;
    if (std::uint32_t erc = ctx->export_public_key_info(spec, info)) return provider_error("CryptExportPublicKeyInfo", erc);
    if (out.assign(info.public_key.data(), info.public_key.size())) return VeskReportError(E_NO_MEMORY, "get_public_key");
    return 0;
}

} // namespace vesk
