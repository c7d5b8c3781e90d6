// The machinery of the smart card and soft EID pages: the reader and
// certificate lists, the timers, the card-event inbox and the refresh
// worker.
#include <strings.h>

#include <algorithm>

#include "clientapi/card/card_handle.h"
#include "clientapi/certs/qoapi_cert.h"
#include "clientapi/frame/frame.h"
#include "clientapi/pages/pages.h"
#include "clientapi/qoapi_card.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi::pages {

using ui::CardEvent;
using ui::ControlKind;

namespace {

constexpr const char* kCardStatusFailed = "Failed to get smart card status. Restart the application and try again."; // 57385

} // namespace

// --- the core's reader functions

std::uint32_t PageCardAccess::reader_count(std::uint16_t* count) { return VeskReaderCount(count); }
std::uint32_t PageCardAccess::list_readers(IBase** iterator, std::uint32_t* type, char** name) {
    return VeskListReaders(iterator, type, name);
}
std::uint32_t PageCardAccess::open_reader(const char* name, ICardReader** out) { return VeskOpenReader(name, out); }
std::uint32_t PageCardAccess::register_callback(const char* name, ICardCallback* callback) {
    return VeskCardRegisterCallback(name, callback);
}
void PageCardAccess::unregister_callback(const char* name) { (void)VeskCardUnregisterCallback(name); }
std::uint32_t PageCardAccess::refresh_readers(std::uint32_t flags) { return VeskRefreshReaders(flags); }
std::uint32_t PageCardAccess::change_pin(QoapiCardHandle* handle, std::uint32_t type) {
    return QOAPI_ChangePin(handle, type);
}
std::uint32_t PageCardAccess::unblock_pin(QoapiCardHandle* handle, std::uint32_t type) {
    return QOAPI_UnblockPin(handle, type);
}
PageCardAccess& core_page_card_access() {
    static PageCardAccess core;
    return core;
}

CReaderItem::~CReaderItem() {
    if (card) (void)QOAPI_CloseCard(card);
}

// --- card work on any thread

void probe_card(ICardReader* reader, CardProbe& probe) {
    if (!reader) return;
    std::uint32_t present = 0;
    if (reader->card_present(present) != 0 || !present) return;
    probe.present = 1;
    if (QOAPI_OpenCardEx(probe.reader_name.c_str(), &probe.card) != 0) {
        probe.card = nullptr;
        return;
    }
    char* name = nullptr;
    std::uint32_t state = 0, flags = 0;
    const std::uint32_t rc = QOAPI_CardInfo(probe.card, &name, &state, &flags);
    LibString hold(name);
    if (rc != 0) return;
    if (QOAPI_CardPinRemain(probe.card, kQoapiPinAuth, &probe.auth) != 0) return;
    if (QOAPI_CardPinRemain(probe.card, kQoapiPinSign, &probe.sign) != 0) return;
    probe.card_name = name ? name : "";
    probe.state = state;
    probe.flags = flags;
    probe.info = true;
}

void release_probe(CardProbe& probe) {
    if (probe.card) (void)QOAPI_CloseCard(probe.card);
    probe.card = nullptr;
}

// --- the callback

std::uint32_t CCardPageBase::Callback::query_interface(const IID& id, void** out) {
    if (!out) return kSComNoInterface;
    if (id == IBase::iid || id == ICardCallback::iid) {
        *out = static_cast<ICardCallback*>(this);
        return 0;
    }
    *out = nullptr;
    return kSComNoInterface;
}

std::uint32_t CCardPageBase::Callback::queue(CardEvent::Kind kind, const char* reader) {
    CardEvent event;
    event.kind = kind;
    event.reader = reader ? reader : "";
    page_.queue(std::move(event));
    return 0;
}
std::uint32_t CCardPageBase::Callback::reader_in(const char* reader) {
    return queue(CardEvent::Kind::ReaderAdded, reader);
}
std::uint32_t CCardPageBase::Callback::reader_out(const char* reader) {
    return queue(CardEvent::Kind::ReaderRemoved, reader);
}
std::uint32_t CCardPageBase::Callback::reader_event(const char*, std::uint32_t) { return 0; }
std::uint32_t CCardPageBase::Callback::card_in(const char* reader) { return queue(CardEvent::Kind::Inserted, reader); }
std::uint32_t CCardPageBase::Callback::card_out(const char* reader) { return queue(CardEvent::Kind::Removed, reader); }

void CCardPageBase::queue(InboxEntry entry) {
    std::lock_guard<std::mutex> g(inbox_lock_);
    CardEvent wake;
    if (auto* e = std::get_if<CardEvent>(&entry)) wake = *e;
    inbox_.push_back(std::move(entry));
    // The host hands the wake-up to the frame's current page: this page
    // drains its inbox then, or when it is shown again, or at its timers.
    if (wake_host_ && wake_model_) wake_host_->post(*wake_model_, std::move(wake));
}

void CCardPageBase::drain_inbox() {
    for (;;) {
        InboxEntry entry;
        {
            std::lock_guard<std::mutex> g(inbox_lock_);
            if (inbox_.empty()) return;
            entry = std::move(inbox_.front());
            inbox_.pop_front();
        }
        if (auto* event = std::get_if<CardEvent>(&entry)) {
            int code = 0;
            switch (event->kind) {
            case CardEvent::Kind::Inserted: code = kEventCardIn; break;
            case CardEvent::Kind::Removed: code = kEventCardOut; break;
            case CardEvent::Kind::ReaderAdded: code = kEventReaderIn; break;
            case CardEvent::Kind::ReaderRemoved: code = kEventReaderOut; break;
            }
            OnWmUser(code, event->reader);
        } else {
            auto& probes = std::get<std::vector<CardProbe>>(entry);
            join_worker();
            for (CardProbe& p : probes) apply_probe(p);
            ++refreshes_applied_;
            UpdateItemText();
            show_selection_change();
            if (refresh_again_) {
                refresh_again_ = false;
                RefreshCards();
            }
        }
    }
}

// --- the page

CCardPageBase::CCardPageBase(const char* callback_name, const char* first_column, PageCardAccess& cards)
    : cards_(cards), callback_name_(callback_name) {
    ui::Control& readers = add(ControlKind::List, kIdcReaderList, "List1");
    readers.columns = {{{first_column, "Virtual PCD 00 00"}, 120}, {{"Card", "MyEID PKCS#15"}, 100}, {{"Status"}, 100}};
    ui::Control& certs = add(ControlKind::List, kIdcCertList, "List2");
    certs.columns = {{{"Name", "Secondary authentication"}, 100}, {{"Type"}, 100}, {{"Serial"}, 100}};
}

CCardPageBase::~CCardPageBase() {
    {
        std::lock_guard<std::mutex> g(inbox_lock_);
        wake_host_ = nullptr;
        wake_model_ = nullptr;
    }
    if (registered_) cards_.unregister_callback(callback_name_.c_str());
    join_worker();
    // Results nobody applied any more.
    std::lock_guard<std::mutex> g(inbox_lock_);
    for (auto& entry : inbox_)
        if (auto* probes = std::get_if<std::vector<CardProbe>>(&entry))
            for (CardProbe& p : *probes) release_probe(p);
    inbox_.clear();
    FreeAllReaders();
}

void CCardPageBase::join_worker() {
    if (worker_.joinable()) worker_.join();
}

void CCardPageBase::failed_card_status() {
    (void)KvMessageBox(this, std::u16string(ui::to_ui_text(kCardStatusFailed)), std::u16string_view(),
                       kMbOk | kMbIconInformation);
}

void CCardPageBase::on_init() {
    if (vyx::CfgGetPolicyDword(kPolicyPath, kDisableChangePin, 0)) show(kIdcChangePin, false);
    if (vyx::CfgGetPolicyDword(kPolicyPath, kDisableUnblockPin, 0)) show(kIdcUnblockPin, false);
    {
        std::lock_guard<std::mutex> g(inbox_lock_);
        wake_host_ = host();
        wake_model_ = owner();
    }
    if (std::uint32_t rc = cards_.register_callback(callback_name_.c_str(), &callback_)) {
        VESK_TRACE(TRC_ERROR, "CSmartCardPage::OnInitDialog: VeskCardRegisterCallback failed %u: %s\n", rc,
                   VeskGetErrorDesc());
        failed_card_status();
    } else {
        registered_ = true;
    }
    set_page_timer(kWaitForReader, kTimerStepMs);
}

bool CCardPageBase::on_set_active() {
    // Events that came while another page was shown.
    drain_inbox();
    set_page_timer(kWaitForReader, kTimerStepMs);
    return true;
}

void CCardPageBase::on_card_event(const CardEvent&) { drain_inbox(); }

void CCardPageBase::set_page_timer(int id, std::uint64_t ms) {
    set_timer(id, ms);
    last_timer_ = id;
}

void CCardPageBase::on_timer(int id) {
    kill_timer(last_timer_);
    drain_inbox();
    if (id == kWaitForReader) ListReaders();
    else if (id == kWaitForCard) RefreshCards();
}

void CCardPageBase::on_change(int id) {
    if (id == kIdcReaderList) {
        UpdateCardButtons();
        UpdateCardContent();
        UpdateCertButtons();
    } else if (id == kIdcCertList) {
        UpdateCertButtons();
    }
}

void CCardPageBase::on_notify(int id, int) {
    // A double click in the certificate list.
    if (id == kIdcCertList) OnShowCertificate();
}

// Whole names only: a soft EID "Anna" must not take the events of "Anna Berg".
CReaderItem* CCardPageBase::ReaderByName(const std::string& name) {
    for (auto& r : readers_)
        if (::strcasecmp(r->reader_name.c_str(), name.c_str()) == 0) return r.get();
    return nullptr;
}

CReaderItem* CCardPageBase::SelectedReader() {
    const int row = selection(kIdcReaderList);
    if (row < 0 || std::size_t(row) >= readers_.size()) return nullptr;
    return readers_[std::size_t(row)].get();
}

const CCertItem* CCardPageBase::SelectedCert() const {
    const int row = selection(kIdcCertList);
    if (row < 0 || std::size_t(row) >= certs_.size()) return nullptr;
    return &certs_[std::size_t(row)];
}

void CCardPageBase::ListReaders() {
    std::uint16_t n = 0;
    if (cards_.reader_count(&n) != 0) {
        failed_card_status();
        return;
    }
    if (n == 0) {
        VESK_TRACE(TRC_INFO, "RDRCPL:CSmartCardPage:ListReaders : No reader(s) is installed in this system\n");
        return;
    }
    IBase* it = nullptr;
    std::uint32_t type = 0;
    char* raw = nullptr;
    while (cards_.list_readers(&it, &type, &raw) == 0) {
        LibString name(raw);
        raw = nullptr;
        const std::string reader = name.c_str() ? name.c_str() : "";
        if (!wants_reader_type(type) || ReaderByName(reader)) continue;
        if (auto item = MakeReaderItem(reader))
            AddReader(std::move(item));
        else
            VESK_TRACE(TRC_FATAL, "CSmartCardPage::OnReaderIn: Failed to create a readeritem for this reader\n");
    }
    if (it) it->release();
    set_page_timer(kWaitForCard, std::uint64_t(n) * kTimerStepMs);
}

std::unique_ptr<CReaderItem> CCardPageBase::MakeReaderItem(const std::string& name) {
    Ref<ICardReader> reader;
    const std::uint32_t rc = cards_.open_reader(name.c_str(), reader.put());
    auto item = std::make_unique<CReaderItem>();
    item->reader_name = name;
    if (rc == E_CARD_READER_LOCKED) {
        // Another client holds it: a row without a reader object, never
        // asked anything until it is listed again.
        item->locked = true;
        item->reader_free = 0;
        item->status_text = kLockedText;
        return item;
    }
    if (rc != 0 || !reader) return nullptr;
    std::uint32_t type = 0;
    if (reader->reader_type(type) != 0 || !wants_reader_type(type)) return nullptr;
    item->reader = std::move(reader);
    item->reader_type = type;
    return item;
}

void CCardPageBase::AddReader(std::unique_ptr<CReaderItem> item) {
    if (item->reader) {
        std::uint32_t locked = 0;
        if (item->reader->locked(locked) == 0) item->reader_free = locked ? 0 : 1;
        std::uint32_t type = 0;
        if (item->reader->reader_type(type) == 0) {
            if (type <= 4) item->reader_type = type;
            else VESK_TRACE(TRC_INFO, "CSmartCardPage::CheckReader :: ReaderType is not recognised by RdrCpl.\n");
        } else {
            VESK_TRACE(TRC_INFO, "CSmartCardPage::CheckReader :: Exception in reader_type.\n");
        }
    }
    const int selected = selection(kIdcReaderList);
    readers_.push_back(std::move(item));
    UpdateItemText();
    if (selected >= 0) set_selection(kIdcReaderList, selected);
}

void CCardPageBase::RemoveReader(CReaderItem* item) {
    const int selected = selection(kIdcReaderList);
    auto it = std::find_if(readers_.begin(), readers_.end(), [&](auto& r) { return r.get() == item; });
    if (it == readers_.end()) return;
    const int row = int(it - readers_.begin());
    readers_.erase(it);
    UpdateItemText();
    // The rows after it move up by one; the selection follows its row.
    if (selected == row) set_selection(kIdcReaderList, -1);
    else if (selected > row) set_selection(kIdcReaderList, selected - 1);
    else set_selection(kIdcReaderList, selected);
}

// The reader list's rows from the items: reader, card ("None"), status.
void CCardPageBase::UpdateItemText() {
    const int selected = selection(kIdcReaderList);
    std::vector<ui::Item> rows;
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        const CReaderItem& r = *readers_[i];
        rows.push_back({r.reader_name + "\t" + (r.card_name.empty() ? "None" : r.card_name) + "\t" + r.status_text,
                        -1, i});
    }
    set_items(kIdcReaderList, std::move(rows));
    if (selected >= 0 && std::size_t(selected) < readers_.size()) set_selection(kIdcReaderList, selected);
}

void CCardPageBase::ResetCard(CReaderItem* item) {
    if (item->card) (void)QOAPI_CloseCard(item->card);
    item->card = nullptr;
    item->card_present = 0;
    item->card_name.clear();
    item->status_text = item->locked ? kLockedText : "";
}

void CCardPageBase::apply_probe(CardProbe& probe) {
    CReaderItem* item = ReaderByName(probe.reader_name);
    if (!item || item->generation != probe.generation || item->locked) {
        release_probe(probe);
        return;
    }
    ResetCard(item);
    // A card that could not be opened or read shows as none.
    if (probe.card && probe.info) {
        item->card_present = probe.present;
        item->card = probe.card;
        probe.card = nullptr;
        item->card_name = probe.card_name;
        item->card_state = probe.state;
        item->card_flags = probe.flags;
        item->status_text = status_text(probe.state, probe.auth, probe.sign);
    } else {
        release_probe(probe);
    }
}

void CCardPageBase::OpenCard(CReaderItem* item) {
    if (!item) {
        VESK_TRACE(TRC_FATAL, "CSmartCardPage::OpenCard: no reader item\n");
        return;
    }
    ui::WaitCursor wait(host());
    ResetCard(item);
    if (!item->reader) return; // a locked reader is never asked
    CardProbe probe;
    probe.reader_name = item->reader_name;
    probe.generation = item->generation;
    probe_card(item->reader.get(), probe);
    apply_probe(probe);
}

void CCardPageBase::RefreshCards() {
    if (worker_.joinable()) {
        // One refresh at a time; another follows the one under way.
        refresh_again_ = true;
        return;
    }
    struct Job {
        std::string name;
        std::uint64_t generation;
        Ref<ICardReader> reader;
    };
    std::vector<Job> jobs;
    for (auto& r : readers_)
        if (r->reader) jobs.push_back({r->reader_name, r->generation, r->reader});
    worker_ = std::thread([this, jobs = std::move(jobs)]() mutable {
        std::vector<CardProbe> probes;
        for (Job& j : jobs) {
            CardProbe p;
            p.reader_name = j.name;
            p.generation = j.generation;
            probe_card(j.reader.get(), p);
            probes.push_back(std::move(p));
            j.reader.reset();
        }
        queue(std::move(probes));
    });
}

// Clears and sets the selection, so that the buttons and the certificate
// list follow what the refresh found.
void CCardPageBase::show_selection_change() {
    UpdateCardButtons();
    UpdateCardContent();
    UpdateCertButtons();
}

void CCardPageBase::UpdateCardContent() {
    certs_.clear();
    set_items(kIdcCertList, {});
    CReaderItem* item = SelectedReader();
    if (!item || !item->card_present) return;
    ui::WaitCursor wait(host());
    if (!item->card) {
        VESK_TRACE(TRC_INFO, "CSmartCardPage::UpdateCardContent: Card handel is NULL, that is reader is blocked.\n");
        return;
    }
    void* it = nullptr;
    for (;;) {
        std::uint32_t type = 0;
        char* name = nullptr;
        char* serial = nullptr;
        if (QOAPI_CardListCertsEx(item->card, &it, &type, &name, &serial) != 0) break;
        LibString n(name), s(serial);
        if (!name) break;
        certs_.push_back({item->reader_name, name, serial ? serial : "", type, type >= 4 && type <= 6});
        if (!it) break;
    }
    std::sort(certs_.begin(), certs_.end(), [](const CCertItem& a, const CCertItem& b) {
        return ::strcasecmp(a.cert_name.c_str(), b.cert_name.c_str()) < 0;
    });
    std::vector<ui::Item> rows;
    for (std::size_t i = 0; i < certs_.size(); ++i) {
        const CCertItem& c = certs_[i];
        const char* kind = "Unknown certificate type";
        switch (c.cert_type) {
        case 1: kind = "CA Certificate"; break;
        case 2: kind = "Primary authentication certificate"; break;
        case 3: kind = "Primary signature certificate"; break;
        case 4: kind = "Secondary authentication certificate"; break;
        case 5: kind = "Secondary signature certificate"; break;
        case 6: kind = "Secondary CA certificate"; break;
        default: break;
        }
        rows.push_back({c.cert_name + "\t" + kind + "\t" + c.serial, -1, i});
    }
    set_items(kIdcCertList, std::move(rows));
}

void CCardPageBase::OnWmUser(int code, const std::string& name) {
    switch (code) {
    case kEventCardIn: {
        CReaderItem* item = ReaderByName(name);
        if (!item) {
            VESK_TRACE(TRC_INFO, "A new reader (with a card in it) has been inserted into the system. Cardevent "
                                 "arrives before reader's.\n");
            return;
        }
        ++item->generation;
        OpenCard(item);
        UpdateItemText();
        if (item == SelectedReader()) show_selection_change();
        return;
    }
    case kEventCardOut: {
        CReaderItem* item = ReaderByName(name);
        if (item) {
            ++item->generation;
            ResetCard(item);
            UpdateItemText();
        }
        if (item == SelectedReader()) show_selection_change();
        return;
    }
    case kEventReaderIn:
        if (ReaderByName(name)) return;
        if (auto item = MakeReaderItem(name))
            AddReader(std::move(item));
        else
            VESK_TRACE(TRC_FATAL, "CSmartCardPage::OnReaderIn: Failed to create a readeritem for this reader\n");
        return;
    case kEventReaderOut:
        if (CReaderItem* item = ReaderByName(name)) {
            const bool was_selected = item == SelectedReader();
            RemoveReader(item);
            // Nothing of the gone reader stays on show.
            if (was_selected) show_selection_change();
        } else {
            VESK_TRACE(TRC_INFO, "RDRCPL:OnReaderOut: No reader by name %s was presented in this system.\n",
                       name.c_str());
        }
        return;
    default: return;
    }
}

void CCardPageBase::FreeAllReaders() {
    readers_.clear();
    certs_.clear();
}

void CCardPageBase::OnShowCertificate() {
    const CCertItem* cert = SelectedCert();
    if (!cert) return;
    CReaderItem* item = ReaderByName(cert->reader_name);
    if (!item || !item->card) return;
    ui::WaitCursor wait(host());
    ICertCertificate* c = nullptr;
    const std::uint32_t rc = QOAPI_ReadCertFromCard(item->card, cert->cert_type, &c, cert->cert_name.c_str());
    if (rc != 0) {
        if (rc != kQoapiCanceled) (void)ShowErrorCode(rc, this, u"", kMbOk);
        return;
    }
    (void)QOAPI_ShowCertDlg(c);
    (void)QOAPI_FreeCert(c);
}

} // namespace vesk::kvapi::pages
