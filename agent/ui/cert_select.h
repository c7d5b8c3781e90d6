#pragma once
// The certificate selection dialog of a challenge: where the user
// authenticates or signs ("at <SP name> (<host>)", the host being the one
// the agent talks to, so that a server cannot pass itself off under
// another's name), the certificates that qualify, a view of one, and on
// Next the card that holds the chosen one and its PIN dialog.
//
// Card events come on the card manager's thread: the callback only hands a
// copy to the dialog's host and returns; the dialog works on them on its
// own thread. A store that cannot be read (SignerError) inside a handler or
// an event ends the dialog, and DoSignDialogs reports its code.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/certchoice/cert_store.h"
#include "agent/certmove/cert_mover.h"
#include "core/card/card_interfaces.h"
#include "core/runtime/base/object_model.h"
#include "platform/ui/model/model.h"

namespace vesk::agent::dialogs {

inline constexpr int kIddCertSelect = 115;

inline constexpr int kIdcSpLabel = 1004;
inline constexpr int kIdcSpName = 1039;
inline constexpr int kIdcSelectText = 1027;
inline constexpr int kIdcSelectGroup = 1028;
inline constexpr int kIdcCertList = 1029;
inline constexpr int kIdcView = 1030;
inline constexpr int kIdcRefresh = 1003;

// The dialog's results besides 0 (document made) and 1 (cancelled).
inline constexpr int kSelectStoreFailed = -2; // a SignerError; its code in signer_error()

inline constexpr const char* kBlockedCertificateText = "The certificate is blocked!";
inline constexpr const char* kBlockedCertificateCaption = "Title: ERROR";
inline constexpr const char* kUnknownCardName = "unknown";

// The certificate's key identifier (sysstore::key_identifier_property) as
// upper-case hex; "" when there is none.
std::string GetSkiFromContext(const sysstore::StoredCertificate& cert);

// The card in one of `cards`' readers whose credentials hold a certificate
// with key identifier `ski` (upper-case hex, computed as for the store):
// 0 and the card; 1 when no card holds it; 0x80090020 when the readers
// cannot be listed.
[[nodiscard]] std::uint32_t VeskGetCertBySki(const std::string& ski, Ref<ICardCard>& card,
                                             certmove::CardAccess& cards);

class CCertAndData final : public vesk::ui::Dialog {
public:
    CCertAndData(certchoice::CCertStore& store, bool authentication,
                 certmove::CardAccess& cards = certmove::core_card_access());
    ~CCertAndData() override;

    // Set by the owner before the dialog runs.
    std::string m_challenge, m_random, m_authNid, m_date;
    std::u16string m_spName; // one unit per UTF-8 byte (KvappWidenString)
    std::string m_host;      // the server the agent talks to
    // The answer document after a result of 0.
    std::string m_signedDocument;

    std::uint32_t signer_error() const { return signer_error_; }
    const std::string& callback_name() const { return callback_name_; }
    ICardCallback* callback() { return &callback_; }
    // True once the dialog has made its first list and while card events
    // reach it (it runs on a host).
    bool listening() { return started_ && callback_.attached(); }
    // (reader, card name) of the cards inserted while open.
    const std::vector<std::pair<std::string, std::string>>& card_names() const { return cache_; }
    // The threads the dialog handled card events on, and those the card
    // manager called the callback on.
    const std::vector<std::thread::id>& event_threads() const { return event_threads_; }
    std::vector<std::thread::id> callback_threads() { return callback_.threads(); }

    // The helpers of the dialog (its own thread only).
    bool filterCertificates();
    void FillCertificateList();
    const sysstore::StoredCertificate* GetSelectedCert();
    void DisableControls();
    void EnableControls();
    // 0 once the store holds a certificate; 2 when the user cancelled.
    int WaitForCertificates();

protected:
    void on_init() override;
    void on_command(int id) override;
    void on_card_event(const vesk::ui::CardEvent& event) override;
    bool on_ok() override;
    bool on_cancel() override;

private:
    // Hands card events to the dialog's host; never touches the dialog.
    class Callback final : public ICardCallback {
    public:
        std::uint32_t query_interface(const IID& id, void** out) override;
        std::uint32_t add_ref() override { return 1; }
        std::uint32_t release() override { return 1; }
        std::uint32_t reader_in(const char* reader) override;
        std::uint32_t reader_out(const char* reader) override;
        std::uint32_t reader_event(const char* reader, std::uint32_t code) override;
        std::uint32_t card_in(const char* reader) override;
        std::uint32_t card_out(const char* reader) override;
        void attach(vesk::ui::IUiHost* host, const vesk::ui::Modal* model);
        std::vector<std::thread::id> threads() {
            std::lock_guard<std::mutex> g(lock_);
            return threads_;
        }
        bool attached() {
            std::lock_guard<std::mutex> g(lock_);
            return host_ != nullptr;
        }

    private:
        void post(vesk::ui::CardEvent::Kind kind, const char* reader);
        std::mutex lock_;
        vesk::ui::IUiHost* host_ = nullptr;
        const vesk::ui::Modal* model_ = nullptr;
        std::vector<std::thread::id> threads_;
    };

    void card_in(const std::string& reader);
    void card_out(const std::string& reader);
    // Re-lists the store keeping the selection on the same certificate (or
    // none when it is gone): the PIN dialog signs with it while events are
    // handled between its presses.
    [[nodiscard]] bool relist();
    void add_cached_names();
    void fail_store(std::uint32_t code);
    void on_refresh();
    void on_view();
    std::string read_card_name(const std::string& reader);

    certchoice::CCertStore& store_;
    const bool authentication_;
    certmove::CardAccess& cards_;
    std::string callback_name_;
    Callback callback_;
    std::vector<std::pair<std::string, std::string>> cache_;
    std::vector<std::thread::id> event_threads_;
    std::uint32_t signer_error_ = 0;
    std::atomic<bool> started_{false}; // on_init made its first list
};

// What the challenge session hands the dialogs.
struct SignDialogsRequest {
    std::u16string issuers, subjects; // the server's filters
    bool authentication = false;
    std::string challenge, random, authn_request_id, date;
    std::u16string sp_name;
    std::string host;
};

// The session's DoSign without its notify: lists the store, runs the
// selection dialog and the PIN dialog behind it on `host`. 0 with the
// signed document; 1223 when the user cancelled (`*cancelled` set, the
// session then tells the server) or the dialog ended otherwise; the code
// of a SignerError.
[[nodiscard]] std::uint32_t DoSignDialogs(vesk::ui::IUiHost& host, const SignDialogsRequest& request,
                                          std::string& signed_document, bool* cancelled = nullptr,
                                          certmove::CardAccess& cards = certmove::core_card_access());

} // namespace vesk::agent::dialogs
