/*
 * Lets the user pick a certificate, finds the card that holds it and has the PIN dialog sign with
 * it. DoSignDialogs fills the store and runs CCertAndData; on_ok goes from the chosen certificate
 * through its key identifier to the card, then to the PIN dialog. Card events enter through
 * Callback, which posts them to the host, and on_card_event rebuilds the list. The list joins
 * names from the store with names cached from inserted cards, so a row need not have a store
 * certificate behind it.
 */
#include "agent/ui/cert_select.h"

#include <algorithm>
#include <cstdio>

#include "agent/net/text_helpers.h"
#include "agent/ui/agent_strings.h"
#include "agent/ui/cert_view.h"
#include "agent/ui/pin_dialog.h"
#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "platform/capi/host/capi.h"

namespace vesk::agent::dialogs {

using vesk::ui::Buttons;
using vesk::ui::CardEvent;
using vesk::ui::Control;
using vesk::ui::ControlKind;
using vesk::ui::Icon;

namespace {

constexpr std::uint32_t kErrorCancelled = 1223;

// Text that cannot be converted becomes "".
std::string utf8_of(const std::u16string& s) { return vyx::WideToUtf8(s).value_or(""); }

// Bytes shown as UTF-8: each byte of a broken sequence becomes U+FFFD.
std::string shown_utf8(const std::string& bytes) {
    // One bad byte affects the whole string: the valid pair C3 A9 followed by FF comes out as
    // three U+FFFD, while ASCII characters stay.
    if (vyx::Utf8Valid(bytes)) return bytes;
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) out += char(c);
        else out += "\xEF\xBF\xBD";
    }
    return out;
}

// The credentials of the card in `reader`; null with a trace when there is
// none to read.
Ref<ISecCredentials> credentials_in(certmove::CardAccess& cards, const std::string& reader, Ref<ICardCard>* card_out,
                                    const char* who) {
    // An empty reader is normal while all readers are searched, so it returns null quietly; a card
    // that is present but cannot be opened is traced.
    Ref<ICardReader> r;
    if (cards.open_reader(reader.c_str(), r.put()) != 0 || !r) return {};
    std::uint32_t present = 0;
    if (r->card_present(present) != 0 || !present) return {};
    Ref<ICardCard> card;
    if (std::uint32_t rc = r->open_card(card.put()); rc != 0 || !card) {
        VESK_TRACE(TRC_ERROR, "%s: open_card failed: %s (0x%x)\n", who, VeskGetErrorDesc(), rc);
        return {};
    }
    Ref<ISecCredentials> creds;
    if (card->identify(creds.put()) != 0 || !creds) return {};
    // Handed over last, so the caller's card is set only together with usable credentials.
    if (card_out) *card_out = std::move(card);
    return creds;
}

// The DER of the certificate object `name`; empty when it has none.
Buffer certificate_der(ISecCredentials& creds, const char* name) {
    Ref<IBase> object;
    Ref<ICertCertificate> cert;
    Buffer der;
    if (creds.lookup(name, kCredCertificate, object.put()) != 0 || !object ||
        object->query_interface(ICertCertificate::iid, cert.put_void()) != 0 || !cert || cert->encode(der) != 0)
        return Buffer{};
    return der;
}

} // namespace

// The identifier is compared as text in VeskGetCertBySki, so both sides must go through the same
// BytesToHexString.
std::string GetSkiFromContext(const sysstore::StoredCertificate& cert) {
    std::vector<std::uint8_t> id;
    if (sysstore::key_identifier_property(cert, id) != 0 || id.empty()) return {};
    return net::BytesToHexString(id.data(), std::uint32_t(id.size()));
}

// Searches the readers in order and stops at the first card with a matching certificate. Returns 0
// with `out` set, 1 when no readable card has it, and another code when the readers cannot be
// listed; on_ok tells these apart.
std::uint32_t VeskGetCertBySki(const std::string& ski, Ref<ICardCard>& out, certmove::CardAccess& cards) {
    out.reset();
    std::uint16_t count = 0;
    std::vector<std::string> readers;
    if (cards.reader_count(count) != 0 || cards.list_readers(readers) != 0)
        return VeskReportError(capi::NTE_FAIL, "%s", "The readers cannot be listed");
    for (const std::string& reader : readers) {
        Ref<ICardCard> card;
        Ref<ISecCredentials> creds = credentials_in(cards, reader, &card, "VeskGetCertBySki");
        if (!creds) continue;
        // Holds the position of the listing between calls of list_objects. A match leaves the loop
        // early, so it is released after the loop if it is still set.
        IBase* it = nullptr;
        bool found = false;
        for (;;) {
            LibString name;
            std::uint32_t type = 0, flags = 0;
            if (creds->list_objects(&it, name.put(), type, flags) != 0) break;
            if (type != kCredCertificate || !name) continue;
            const Buffer der = certificate_der(*creds, name.c_str());
            std::vector<std::uint8_t> id;
            // A certificate that cannot be read or has no key identifier is passed over, and the
            // search goes on with the next object.
            if (!der.size || sysstore::key_identifier(der.span(), id) != 0) continue;
            if (net::BytesToHexString(id.data(), std::uint32_t(id.size())) == ski) {
                found = true;
                break;
            }
        }
        if (it) it->release();
        if (found) {
            VESK_TRACE(TRC_INFO, "VeskGetCertBySki:: Found the certificate with SKI %s\n", ski.c_str());
            return card->query_interface(ICardCard::iid, out.put_void());
        }
    }
    return 1;
}

// --- the callback

std::uint32_t CCertAndData::Callback::query_interface(const IID& id, void** out) {
    if (!out) return kSComNoInterface;
    if (id == IBase::iid || id == ICardCallback::iid) {
        *out = static_cast<ICardCallback*>(this);
        return 0;
    }
    *out = nullptr;
    return kSComNoInterface;
}

// Host and dialog change together under the lock, so post sees a matching pair. Once a call with
// nulls returns, no later event is posted to the dialog.
void CCertAndData::Callback::attach(vesk::ui::IUiHost* host, const vesk::ui::Modal* model) {
    std::lock_guard<std::mutex> g(lock_);
    host_ = host;
    model_ = model;
}

// Runs on whatever thread reports the event and touches no control; it hands the event to the
// host, and the work is done in on_card_event. Posting under the lock makes attach wait for a post
// in progress, so the dialog cannot go away in the middle.
void CCertAndData::Callback::post(CardEvent::Kind kind, const char* reader) {
    CardEvent event;
    event.kind = kind;
    event.reader = reader ? reader : "";
    std::lock_guard<std::mutex> g(lock_);
    threads_.push_back(std::this_thread::get_id());
    if (host_ && model_) host_->post(*model_, std::move(event));
}

// A new reader changes no certificates until a card is put in, so this is traced and not posted.
std::uint32_t CCertAndData::Callback::reader_in(const char* reader) {
    VESK_TRACE(TRC_INFO, "CCertAndData::reader_in: %s\n", reader ? reader : "");
    return 0;
}
std::uint32_t CCertAndData::Callback::reader_event(const char* reader, std::uint32_t code) {
    VESK_TRACE(TRC_INFO, "CCertAndData::reader_event: %s %u\n", reader ? reader : "", code);
    return 0;
}
// A reader pulled out takes its card along; on_card_event treats both alike.
std::uint32_t CCertAndData::Callback::reader_out(const char* reader) {
    post(CardEvent::Kind::ReaderRemoved, reader);
    return 0;
}
std::uint32_t CCertAndData::Callback::card_in(const char* reader) {
    post(CardEvent::Kind::Inserted, reader);
    return 0;
}
std::uint32_t CCertAndData::Callback::card_out(const char* reader) {
    post(CardEvent::Kind::Removed, reader);
    return 0;
}

// --- the dialog

CCertAndData::CCertAndData(certchoice::CCertStore& store, bool authentication, certmove::CardAccess& cards)
    : store_(store), authentication_(authentication), cards_(cards) {
    caption = "Kelvaro";
    char name[32];
    // The prefix and at most 8 hex digits make 12 characters, well within the buffer. The name is
    // kept because the destructor must unregister with the same one.
    std::snprintf(name, sizeof name, "oob_%x", unsigned(reinterpret_cast<std::uintptr_t>(this) & 0xFFFFFFFFu));
    callback_name_ = name;
    add(ControlKind::Static, kIdcSpLabel, "I identify myself at:");
    add(ControlKind::Static, kIdcSpName, "SP_NAME");
    add(ControlKind::Static, kIdcSelectText);
    add(ControlKind::Static, kIdcSelectGroup, "Select EID");
    add(ControlKind::DropDown, kIdcCertList);
    add(ControlKind::Button, kIdcView, "View");
    add(ControlKind::Button, kIdcRefresh, "Refresh");
    Control& next = add(ControlKind::Button, vesk::ui::kIdOk, "Next");
    next.is_default = true;
    // Next stays off until filterCertificates or add_cached_names finds something to choose.
    next.enabled = false;
    add(ControlKind::Button, vesk::ui::kIdCancel, "Cancel");
    (void)cards_.register_callback(callback_name_.c_str(), &callback_);
}

CCertAndData::~CCertAndData() {
    // Detaching comes first: an event that arrives before the callback is unregistered then finds
    // no dialog to post to.
    callback_.attach(nullptr, nullptr);
    (void)cards_.unregister_callback(callback_name_.c_str());
}

// Keeps the code before ending, because DoSignDialogs returns signer_error() when the result is
// kSelectStoreFailed. Callers must stop after this, as the dialog has ended.
void CCertAndData::fail_store(std::uint32_t code) {
    VESK_TRACE(TRC_ERROR, "CCertAndData: the certificate store failed: %u\n", code);
    signer_error_ = code;
    end(kSelectStoreFailed);
}

// Lists the store again and finds the earlier selection by its thumbprint. The old pointer is
// dropped before the listing, since it points into m_certificates; pointers taken from that list
// should not be kept across a call of this method.
bool CCertAndData::relist() {
    const std::string selected = store_.m_selectedCert ? store_.m_selectedCert->thumbprint : std::string();
    store_.m_selectedCert = nullptr;
    try {
        store_.ListCertificates();
    } catch (const certchoice::SignerError& e) {
        fail_store(e.code);
        return false;
    }
    for (const auto& c : store_.m_certificates)
        if (!selected.empty() && c.thumbprint == selected) store_.m_selectedCert = &c;
    return true;
}

// False means that the store failed and the dialog has already ended, so callers return at once.
// Next follows the store alone here; add_cached_names may switch it on afterwards.
bool CCertAndData::filterCertificates() {
    if (!relist()) return false;
    enable(vesk::ui::kIdOk, !store_.m_certificates.empty());
    return true;
}

void CCertAndData::FillCertificateList() {
    std::vector<vesk::ui::Item> items;
    for (const auto& n : store_.m_names) items.push_back({utf8_of(n)});
    // The list is sorted.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.text < b.text; });
    // Taken before the move, which leaves `items` without its content. The first row is selected,
    // or -1 for an empty list.
    const bool any = !items.empty();
    set_items(kIdcCertList, std::move(items));
    set_selection(kIdcCertList, any ? 0 : -1);
}

// Goes from the shown text back to the certificate, because the list is sorted and its rows do not
// match the store's order: names Zoe, Ann are shown as Ann, Zoe, so row 0 must give certificate 1.
// A single certificate is taken whatever the selection. A row that came from a card and is not in
// the store gives null.
const sysstore::StoredCertificate* CCertAndData::GetSelectedCert() {
    if (!relist()) return nullptr;
    if (store_.m_certificates.size() == 1) return &store_.m_certificates.front();
    if (store_.m_certificates.empty()) return nullptr;
    const Control* list = control(kIdcCertList);
    if (!list || list->selection < 0 || std::size_t(list->selection) >= list->items.size()) return nullptr;
    const std::string& shown = list->items[std::size_t(list->selection)].text;
    for (std::size_t i = 0; i < store_.m_names.size() && i < store_.m_certificates.size(); ++i)
        if (utf8_of(store_.m_names[i]) == shown) return &store_.m_certificates[i];
    return nullptr;
}

void CCertAndData::DisableControls() {
    for (int id : {vesk::ui::kIdOk, vesk::ui::kIdCancel, kIdcRefresh, kIdcView, kIdcCertList}) enable(id, false);
}

// Next is left out on purpose: its state depends on whether there is anything to choose.
void CCertAndData::EnableControls() {
    for (int id : {vesk::ui::kIdCancel, kIdcRefresh, kIdcView, kIdcCertList}) enable(id, true);
}

// Asks the user to retry until the store has a certificate. Returns 0 when there is one, and 2
// when the user gives up, no host is there to ask, or the store fails.
int CCertAndData::WaitForCertificates() {
    while (store_.m_certificates.empty()) {
        vesk::ui::MessageBoxRequest r;
        r.text = LoadAgentString(kStrNoCertificates);
        r.caption = LoadAgentString(kStrOob);
        r.buttons = Buttons::RetryCancel;
        r.icon = Icon::Question;
        r.task_modal = true;
        if (!host() || host()->message_box(r) != vesk::ui::kIdRetry) return 2;
        if (!filterCertificates()) return 2;
        FillCertificateList();
    }
    return 0;
}

void CCertAndData::on_init() {
    callback_.attach(host(), this);
    if (!filterCertificates()) return;
    std::string sp = shown_utf8(net::NarrowWString(m_spName));
    std::string at = LoadAgentString(kStrServiceAtHost);
    // "at %s (%s)": the SP name as the server gave it, then the host the
    // agent really talks to.
    if (const std::size_t a = at.find("%s"); a != std::string::npos) {
        // The second search starts behind the inserted name, so a "%s" in the server's name is not
        // filled with the host: for the name "%s" the text stays "at %s (%s)", and the search from
        // position 5 finds the placeholder at 7.
        at.replace(a, 2, sp);
        if (const std::size_t b = at.find("%s", a + sp.size()); b != std::string::npos) at.replace(b, 2, m_host);
    }
    if (authentication_) {
        caption = LoadAgentString(kStrProduct);
        set_text(vesk::ui::kIdOk, LoadAgentString(kStrNext));
        set_text(kIdcSpLabel, LoadAgentString(kStrIdentifyAt));
        set_text(kIdcSelectText, LoadAgentString(kStrSelectToAuthenticate));
    } else {
        caption = LoadAgentString(kStrOob);
        set_text(kIdcSpLabel, LoadAgentString(kStrSignAt));
        set_text(kIdcSelectText, LoadAgentString(kStrSelectToSign));
    }
    set_text(kIdcSpName, at);
    FillCertificateList();
    set_focus(vesk::ui::kIdOk);
    started_ = true;
}

void CCertAndData::on_command(int id) {
    if (id == kIdcRefresh) on_refresh();
    else if (id == kIdcView) on_view();
}

void CCertAndData::on_refresh() {
    if (!filterCertificates()) return;
    FillCertificateList();
    set_focus(kIdcCertList);
}

void CCertAndData::on_view() {
    // GetSelectedCert lists the store again, so the result can still be null after certificates
    // were found here.
    if (WaitForCertificates() == 2) return;
    const sysstore::StoredCertificate* cert = GetSelectedCert();
    if (!cert || !host()) return;
    CertViewFields fields;
    if (!ReadCertViewFields(cert->der, fields)) return;
    CCertView view(fields);
    (void)host()->run_modal(view);
}

bool CCertAndData::on_cancel() {
    // Result 1 is the one that DoSignDialogs reports as cancelled by the user.
    end(1);
    return false;
}

// Goes through selection, key identifier, card, remaining PIN tries and PIN dialog, in that order.
// A step that fails returns with the dialog still open, so the user can insert another card or
// choose again; end(0) is reached only with a signed document.
bool CCertAndData::on_ok() {
    const sysstore::StoredCertificate* cert = GetSelectedCert();
    // Listing the store may have failed and ended the dialog, which would otherwise look like a
    // missing selection.
    if (ended()) return false;
    store_.m_selectedCert = cert;
    if (!cert) {
        VESK_TRACE(TRC_ERROR, "CCertAndData::OnOK: ERROR no certificate is selected\n");
        return false;
    }
    const std::string ski = GetSkiFromContext(*cert);
    if (ski.empty()) {
        VESK_TRACE(TRC_ERROR, "CCertAndData::OnOK: ERROR the certificate has no key identifier\n");
        return false;
    }
    Ref<ICardCard> card;
    const std::uint32_t rc = VeskGetCertBySki(ski, card, cards_);
    if (rc == 1 || (rc == 0 && !card)) {
        VESK_TRACE(TRC_ERROR, "CCertAndData::OnOK: ERROR card is empty!\n");
        return false;
    }
    if (rc != 0) {
        VESK_TRACE(TRC_ERROR, "CCertAndData::OnOK: ERROR while getting the SKI from VeskGetCertBySki\n");
        return false;
    }
    // Starts at 0 and the call's result is ignored, so a card that reports no count is handled
    // like one with a blocked PIN. Authentication and signing have separate PINs, hence separate
    // counts.
    std::uint16_t remaining = 0;
    (void)card->pin_remain(authentication_ ? kPinAuth : kPinSign, remaining);
    if (remaining == 0) {
        if (host())
            (void)KvappMessageBoxFromStrings(*host(), kBlockedCertificateText, kBlockedCertificateCaption, Icon::Error,
                                             Buttons::Ok);
        return false;
    }
    int result = 0;
    std::string document;
    // Not 0 until getSignature succeeds, so a dialog that reports success without a document does
    // not end this one.
    int got = 1;
    {
        // The block limits the PIN dialog's life; the signature must be fetched before it closes.
        // Without a host the result counts as cancelled.
        CPinDialog pin(authentication_ ? kAutherKind : kSignerKind, &store_, m_challenge);
        pin.m_random = m_random;
        pin.m_authnRequestId = m_authNid;
        pin.m_date = m_date;
        pin.m_card = card;
        result = host() ? host()->run_modal(pin) : kPinCancelled;
        if (result == kPinSigned) got = pin.getSignature(document);
    }
    if (ended()) return false; // a store failure while the PIN dialog was open
    if (result == kPinSigned) {
        if (got == 0) {
            m_signedDocument = std::move(document);
            if (authentication_) VESK_TRACE(TRC_INFO, "CCertAndData::OnOK: EndDialog -> S_OK\n");
            end(0);
        }
        return false;
    }
    if (result == kPinKeyNotFound)
        VESK_TRACE(TRC_ERROR, "CCertAndData::OnOK: ERROR: NTE_BAD_KEYSET, Could not find the keys. Card is probably "
                              "remved from the system!\n");
    set_focus(vesk::ui::kIdOk);
    FillCertificateList();
    // Must follow FillCertificateList, which replaces all rows with the store's names and so drops
    // those of cards.
    add_cached_names();
    return false;
}

// Returns "" when the card gives no certificate, and the caller then adds no row. A certificate
// without a common name still gets a row, under kUnknownCardName.
std::string CCertAndData::read_card_name(const std::string& reader) {
    Ref<ISecCredentials> creds = credentials_in(cards_, reader, nullptr, "CCertAndData::card_in");
    if (!creds) return {};
    const char* object = authentication_ ? "auth" : "sign";
    const Buffer der = certificate_der(*creds, object);
    std::vector<std::uint8_t> subject;
    if (!der.size || !certchoice::CertNames(std::vector<std::uint8_t>(der.data, der.data + der.size), nullptr, &subject)) {
        VESK_TRACE(TRC_ERROR,
                   "CCertAndData::card_in: getThumbprints, CContext:FindReader: Failed to find certificate for %s\n",
                   reader.c_str());
        return {};
    }
    std::u16string cn;
    if (!certchoice::GetCommonName(subject, cn)) return kUnknownCardName;
    return shown_utf8(utf8_of(cn));
}

// Adds cached card names that the store does not have and the list does not show, so two readers
// with the same name give one row. New rows go to the end, outside the sorted part.
void CCertAndData::add_cached_names() {
    Control* list = control(kIdcCertList);
    if (!list) return;
    for (const auto& [reader, name] : cache_) {
        const bool in_store = std::any_of(store_.m_names.begin(), store_.m_names.end(),
                                          [&](const std::u16string& n) { return utf8_of(n) == name; });
        const bool listed = std::any_of(list->items.begin(), list->items.end(),
                                        [&](const vesk::ui::Item& i) { return i.text == name; });
        if (in_store || listed) continue;
        std::vector<vesk::ui::Item> items = list->items;
        items.push_back({name});
        // An empty list has selection -1; the first row added becomes the selected one.
        const int selection = list->selection < 0 ? 0 : list->selection;
        set_items(kIdcCertList, std::move(items));
        set_selection(kIdcCertList, selection);
        enable(vesk::ui::kIdOk, true);
        // set_items has replaced the rows, so the control is looked up again before the next name
        // is compared.
        list = control(kIdcCertList);
    }
}

void CCertAndData::card_in(const std::string& reader) {
    DisableControls();
    // The card is read before the list is rebuilt, so that its name is in the cache when
    // add_cached_names runs.
    const std::string name = read_card_name(reader);
    if (!name.empty()) cache_.emplace_back(reader, name);
    if (!filterCertificates()) return;
    FillCertificateList();
    add_cached_names();
    EnableControls();
    set_focus(vesk::ui::kIdCancel);
    set_focus(kIdcCertList);
    set_selection(kIdcCertList, control(kIdcCertList)->items.empty() ? -1 : 0);
}

// Rebuilds the list from the store and takes the removed card's names out by text, since the store
// may still list its certificate. Nothing is read from the card, which is gone; the cache knows
// which names came from this reader.
void CCertAndData::card_out(const std::string& reader) {
    DisableControls();
    if (!filterCertificates()) return;
    FillCertificateList();
    std::vector<vesk::ui::Item> items = control(kIdcCertList)->items;
    for (const auto& [r, name] : cache_)
        if (r == reader)
            std::erase_if(items, [&](const vesk::ui::Item& i) { return i.text == name; });
    // After the loop that still needs these entries, and before add_cached_names, which would put
    // the rows back.
    std::erase_if(cache_, [&](const auto& e) { return e.first == reader; });
    const bool any = !items.empty();
    set_items(kIdcCertList, std::move(items));
    set_selection(kIdcCertList, any ? 0 : -1);
    // The cards of other readers stay listed.
    add_cached_names();
    EnableControls();
    set_focus(vesk::ui::kIdCancel);
    set_focus(kIdcCertList);
}

void CCertAndData::on_card_event(const CardEvent& event) {
    event_threads_.push_back(std::this_thread::get_id());
    switch (event.kind) {
    case CardEvent::Kind::Inserted: card_in(event.reader); break;
    case CardEvent::Kind::Removed:
    case CardEvent::Kind::ReaderRemoved: card_out(event.reader); break;
    default: break;
    }
}

// Returns 0 with the document, the store's own error code, or kErrorCancelled for any other
// ending. `cancelled` is set just for result 1, so a caller can tell the user's choice from a
// dialog that ended otherwise.
std::uint32_t DoSignDialogs(vesk::ui::IUiHost& host, const SignDialogsRequest& request, std::string& signed_document,
                            bool* cancelled, certmove::CardAccess& cards) {
    if (cancelled) *cancelled = false;
    // Cleared first, so a failed run does not leave a document from an earlier one.
    signed_document.clear();
    certchoice::CCertStore store(request.issuers, request.subjects, request.authentication);
    try {
        // A store that already fails here returns its code without a dialog being shown.
        store.ListCertificates();
    } catch (const certchoice::SignerError& e) {
        return e.code;
    }
    // The dialog keeps references to the store and the card access, so both must outlive it.
    CCertAndData dialog(store, request.authentication, cards);
    dialog.m_challenge = request.challenge;
    dialog.m_random = request.random;
    dialog.m_authNid = request.authn_request_id;
    dialog.m_date = request.date;
    dialog.m_spName = request.sp_name;
    dialog.m_host = request.host;
    const int result = host.run_modal(dialog);
    if (result == kSelectStoreFailed) return dialog.signer_error();
    if (result == 0) {
        signed_document = dialog.m_signedDocument;
        return 0;
    }
    if (result == 1 && cancelled) *cancelled = true;
    return kErrorCancelled;
}

} // namespace vesk::agent::dialogs
