#pragma once
// The control panel pages of the client library: the smart card page, the
// soft EID page and the support page, property pages of the dialog model
// that a host (kvcpl) creates by class identifier or ProgID.
//
// The card pages follow readers and cards through a card-event callback
// that never touches the page: it queues a copy of the event in the page's
// inbox and wakes the page's host, which hands the page the event on its
// own thread (a callback that waited for the page could deadlock against a
// card call the page itself is waiting for). The periodic card refresh
// runs on a worker thread; its result goes through the same inbox.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/runtime/base/object_model.h"
#include "platform/ui/model/model.h"

struct QoapiCardHandle;

namespace vesk::kvapi::pages {

// Page dialogs and titles.
inline constexpr int kIddSmartCardPage = 2106;
inline constexpr int kIddSoftCardPage = 2222;
inline constexpr int kIddSupportPage = 2223;
inline constexpr int kIddSelectPin = 2107;
inline constexpr int kIddSelectPuk = 2224;

// Controls of the card pages.
inline constexpr int kIdcReaderList = 2220;
inline constexpr int kIdcCertList = 2219;
inline constexpr int kIdcRemove = 2202; // "&Remove" / "&Delete EID"
inline constexpr int kIdcProperties = 2204;
inline constexpr int kIdcChangePin = 2206;
inline constexpr int kIdcUnblockPin = 2208;
inline constexpr int kIdcExportEid = 2218;
inline constexpr int kIdcImportEid = 2223;
inline constexpr int kIdcSelectAuth = 2213;
inline constexpr int kIdcSelectSign = 2214;
// Controls of the support page.
inline constexpr int kIdcSaveLog = 21024;
inline constexpr int kIdcClearLog = 2224;
inline constexpr int kIdcSupportLink = 21026;

// The frame's Help button, which a host hands to the current page.
inline constexpr int kIdHelpButton = 9;

// Timers of the card pages.
inline constexpr int kWaitForReader = 1000;
inline constexpr int kWaitForCard = 2000;
inline constexpr std::uint64_t kTimerStepMs = 50;

// Card event codes of the pages.
inline constexpr int kEventCardIn = 1;
inline constexpr int kEventCardOut = 2;
inline constexpr int kEventReaderIn = 3;
inline constexpr int kEventReaderOut = 4;

inline constexpr const char* kSmartCardCallbackName = "qoc_application_name";
inline constexpr const char* kSoftCardCallbackName = "qoc_application_name_soft";

// Policies under Software\Policies\Kelvaro\Smartcard.
inline constexpr const char* kPolicyPath = "Kelvaro\\Smartcard";
inline constexpr const char* kDisableChangePin = "DisableChangePin";
inline constexpr const char* kDisableUnblockPin = "DisableUnblockPin";

// The status a reader that another client holds locked shows.
inline constexpr const char* kLockedText = "Locked";

// The reader functions of the core library the card pages use (tests put
// their own beside the core's).
class PageCardAccess {
public:
    virtual ~PageCardAccess() = default;
    [[nodiscard]] virtual std::uint32_t reader_count(std::uint16_t* count);
    [[nodiscard]] virtual std::uint32_t list_readers(IBase** iterator, std::uint32_t* type, char** name);
    [[nodiscard]] virtual std::uint32_t open_reader(const char* name, ICardReader** out);
    [[nodiscard]] virtual std::uint32_t register_callback(const char* name, ICardCallback* callback);
    virtual void unregister_callback(const char* name);
    [[nodiscard]] virtual std::uint32_t refresh_readers(std::uint32_t flags);
    [[nodiscard]] virtual std::uint32_t change_pin(QoapiCardHandle* handle, std::uint32_t type);
    [[nodiscard]] virtual std::uint32_t unblock_pin(QoapiCardHandle* handle, std::uint32_t type);
};
PageCardAccess& core_page_card_access();

// One row of the reader list.
struct CReaderItem {
    std::string reader_name;
    std::string card_name;
    int reader_free = 1;
    std::string status_text;
    std::uint32_t card_state = 8;
    std::uint32_t card_flags = 0;
    Ref<ICardReader> reader; // none for a reader another client holds locked
    bool locked = false;     // VeskOpenReader answered 5644
    std::uint32_t reader_type = 0;
    QoapiCardHandle* card = nullptr;
    int card_present = 0;
    // Grows with every event for the reader: a refresh that started before
    // the event is not applied over it.
    std::uint64_t generation = 0;
    CReaderItem() = default;
    CReaderItem(const CReaderItem&) = delete;
    CReaderItem& operator=(const CReaderItem&) = delete;
    ~CReaderItem();
};
using CSoftReaderItem = CReaderItem;

struct CCertItem {
    std::string reader_name;
    std::string cert_name;
    std::string serial;
    std::uint32_t cert_type = 0;
    bool removable = false;
};

// What the refresh worker found for one reader.
struct CardProbe {
    std::string reader_name;
    std::uint64_t generation = 0;
    int present = 0;
    QoapiCardHandle* card = nullptr; // owned by the probe until taken
    bool info = false;
    std::string card_name;
    std::uint32_t state = 8, flags = 0;
    std::uint16_t auth = 0, sign = 0;
};
// Opens the card in `reader` and reads its state (the card work of
// OpenCard and UpdateCardInfo, on any thread).
void probe_card(ICardReader* reader, CardProbe& probe);
void release_probe(CardProbe& probe);

// "Normal", "Blocked", ... of a card state and of remaining PIN tries.
std::string card_state_text(std::uint32_t state);
std::string pin_count_text(std::uint16_t tries);

// The machinery both card pages share.
class CCardPageBase : public ui::Page {
public:
    ~CCardPageBase() override;

    // The page's state, for hosts and tests.
    const std::vector<std::unique_ptr<CReaderItem>>& readers() const { return readers_; }
    const std::vector<CCertItem>& certs() const { return certs_; }
    CReaderItem* ReaderByName(const std::string& name);
    CReaderItem* SelectedReader();
    const CCertItem* SelectedCert() const;
    ICardCallback* callback() { return &callback_; }
    // Refreshes started and applied so far.
    int refreshes_applied() const { return refreshes_applied_; }

    // Runs what has queued up in the inbox (events and refresh results).
    void drain_inbox();

protected:
    CCardPageBase(const char* callback_name, const char* first_column, PageCardAccess& cards);

    void on_init() override;
    void on_timer(int id) override;
    void on_card_event(const ui::CardEvent& event) override;
    bool on_set_active() override;
    void on_change(int id) override;
    void on_notify(int id, int code) override;

    // What differs between the pages.
    virtual bool wants_reader_type(std::uint32_t type) const = 0;
    virtual std::string status_text(std::uint32_t state, std::uint16_t auth, std::uint16_t sign) const = 0;
    virtual void UpdateCardButtons() = 0;
    virtual void UpdateCertButtons() = 0;

    void ListReaders();
    std::unique_ptr<CReaderItem> MakeReaderItem(const std::string& name);
    void AddReader(std::unique_ptr<CReaderItem> item);
    void RemoveReader(CReaderItem* item);
    void OpenCard(CReaderItem* item);
    void ResetCard(CReaderItem* item);
    void UpdateItemText();
    void UpdateCardContent();
    void RefreshCards();
    void OnWmUser(int code, const std::string& name);
    void FreeAllReaders();
    void OnShowCertificate();
    void set_page_timer(int id, std::uint64_t ms);
    void show_selection_change();
    void apply_probe(CardProbe& probe);
    void failed_card_status();

    PageCardAccess& cards_;
    const std::string callback_name_;
    std::vector<std::unique_ptr<CReaderItem>> readers_; // in row order
    std::vector<CCertItem> certs_;                      // in row order (sorted by name)
    int last_timer_ = 0;
    int refreshes_applied_ = 0;

private:
    using InboxEntry = std::variant<ui::CardEvent, std::vector<CardProbe>>;
    // Queues copies of card events for the page; never waits for it.
    class Callback final : public ICardCallback {
    public:
        explicit Callback(CCardPageBase& page) : page_(page) {}
        std::uint32_t query_interface(const IID& id, void** out) override;
        std::uint32_t add_ref() override { return 1; }
        std::uint32_t release() override { return 1; }
        std::uint32_t reader_in(const char* reader) override;
        std::uint32_t reader_out(const char* reader) override;
        std::uint32_t reader_event(const char* reader, std::uint32_t code) override;
        std::uint32_t card_in(const char* reader) override;
        std::uint32_t card_out(const char* reader) override;

    private:
        std::uint32_t queue(ui::CardEvent::Kind kind, const char* reader);
        CCardPageBase& page_;
    };
    void queue(InboxEntry entry);
    void join_worker();

    Callback callback_{*this};
    bool registered_ = false;
    // Guards the inbox and the host the wake-ups go to.
    std::mutex inbox_lock_;
    std::deque<InboxEntry> inbox_;
    ui::IUiHost* wake_host_ = nullptr;
    const ui::Modal* wake_model_ = nullptr;
    // The refresh worker; started and joined on the page's thread only.
    std::thread worker_;
    bool refresh_again_ = false;
};

// The smart card page: the readers that are not soft readers.
class CSmartCardPage final : public CCardPageBase {
public:
    explicit CSmartCardPage(PageCardAccess& cards = core_page_card_access());

protected:
    void on_command(int id) override;
    bool wants_reader_type(std::uint32_t type) const override { return type != kReaderSoft; }
    std::string status_text(std::uint32_t state, std::uint16_t auth, std::uint16_t sign) const override;
    void UpdateCardButtons() override;
    void UpdateCertButtons() override;

private:
    void OnDeleteCertificate();
    void OnChangePin();
    void OnUnblock();
};

// How the soft EID page reaches the import and export wizards: each gives
// the wizard's result code. By default the client library's own wizards
// on the process's dialog host; a host may set others, and with an empty
// launcher the page says the wizard is not available (the code 503,
// E_NOT_SUPPORTED, in the error record).
struct SoftEidLauncher {
    std::function<std::uint32_t()> import_wizard;
    std::function<std::uint32_t(const char* reader)> export_wizard;
};
void set_soft_eid_launcher(SoftEidLauncher launcher);
inline constexpr std::uint32_t kWizardNotAvailable = 503;

// The soft EID page: the soft readers only.
class CSoftCardPage final : public CCardPageBase {
public:
    explicit CSoftCardPage(PageCardAccess& cards = core_page_card_access());

protected:
    void on_command(int id) override;
    bool wants_reader_type(std::uint32_t type) const override { return type == kReaderSoft; }
    std::string status_text(std::uint32_t state, std::uint16_t auth, std::uint16_t sign) const override;
    void UpdateCardButtons() override;
    void UpdateCertButtons() override;

private:
    void OnRemove();
    void OnChangePin();
    void OnImportSoftwareEID();
    void OnExportP12();
};

// What removing a soft EID's folder left: the names of the entries that
// could not be removed (empty when the folder is gone).
struct RemoveOutcome {
    std::uint32_t code = 0; // 0, or why the folder could not be opened
    std::vector<std::string> left;
};
// Removes the soft EID folder `name` (encoded) under `parent`: every entry
// with unlinkat under the folder's own descriptor, never following a link,
// sub-folders likewise, then the folder.
RemoveOutcome remove_soft_eid_folder(const std::string& parent, const std::string& name);

// The two small PIN selection dialogs.
template <int IDD>
class CSelectPinDlgT final : public ui::Dialog {
public:
    CSelectPinDlgT(bool auth_allowed, bool sign_allowed);
    int m_selection = 0;
    bool m_auth = false, m_sign = false;

protected:
    void on_init() override;
    bool on_ok() override;
};
using CSelectPinDlg = CSelectPinDlgT<kIddSelectPin>;
using CSelectPukDlg = CSelectPinDlgT<kIddSelectPuk>;
extern template class CSelectPinDlgT<kIddSelectPin>;
extern template class CSelectPinDlgT<kIddSelectPuk>;

// The support page: the trace file the trace configuration names, cleared
// or copied, and the support web site.
class CSupportPage final : public ui::Page {
public:
    CSupportPage();
    // The trace file this process writes (empty when it writes none).
    static std::string trace_file();
    // The support site: machine value "SupportUrl" under
    // Software\Brovanta\Kelvaro, else the built-in address; https only.
    static std::string support_url();

protected:
    void on_init() override;
    void on_command(int id) override;
    void on_notify(int id, int code) override;

private:
    void OnTraceErace();
    void OnSaveTrace();
    void OpenLink();
};

// The page classes of the library, by class identifier.
struct PageClass {
    const char* clsid;
    const char* progid; // versioned
    const char* class_name;
    int dialog;
    const char* title;
    std::unique_ptr<ui::Page> (*make)();
};
const std::vector<PageClass>& page_classes();
// A new page for a class identifier (braces, either case), a ProgID with or
// without version, or a class name; null when none matches.
std::unique_ptr<ui::Page> CreatePageByName(const char* name);

} // namespace vesk::kvapi::pages

extern "C" {
// The library's page factory: a new page of class `clsid` in *out, which the
// caller deletes. 0, 0x80040111 (class not available) or 0x80004003.
__attribute__((visibility("default"))) std::uint32_t DllGetClassObject(const char* clsid, vesk::ui::Page** out);
}
