// The logon helper's operations other than the PIN check (pin_entry.cpp):
// the instance, the backend choice, credential and reader selection, the
// remembered PrincipalId, messages and texts.
#include <chrono>
#include <cstring>
#include <list>
#include <thread>

#include "core/card/manager/card_manager.h"
#include "core/card/session/session.h"
#include "core/cert/x509cert/cert_time.h"
#include "core/cert/x509cert/name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/security/logonhelper/logon_helper_impl.h"
#include "core/security/logonhelper/texts.h"
#include "platform/ui/message_box.h"

namespace vesk {
namespace {

using logonhelper::text;
namespace lh = logonhelper;

// Lets a user pick a credential or reader, checks the PIN of the chosen card and shows messages,
// all through a user interface backend looked up afresh for each operation. An authentication
// choice refreshes the readers, lists the credentials, waits for a card if hardware is required
// and none is there, then takes the single, remembered or dialog choice and ends with the PIN
// check. With a callback the choice runs on a worker thread, and a process-wide lock lets one such
// selection run at a time. Without a callback it runs in the caller's thread under the helper's
// lock. Signing credentials are only chosen here; their PIN check is a separate call.
constexpr std::uint32_t kFlagHardwareOnly = 0x1;
// Skips the dialog when exactly one credential is listed. The PIN is still checked.
constexpr std::uint32_t kFlagSingle = 0x2;
// Tries the credential stored under PrincipalId before any dialog, and stores a dialog's choice
// once its PIN was accepted.
constexpr std::uint32_t kFlagRemember = 0x100;
// Also the delay before the first look at the readers, since the watch waits before it polls.
constexpr auto kWatchPeriod = std::chrono::milliseconds(500);

// The backend tests put in place; guarded by its lock.
struct TestBackend {
    std::mutex lock;
    std::shared_ptr<ui::IUiBackend> backend;
};
TestBackend& test_backend() {
    static TestBackend t;
    return t;
}

// A string value of Software\Qorvel\Vesk\LogonHelper ("" when unset).
std::string setting(const char* name, std::uint32_t hive) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "LogonHelper", hive) != vyx::CfgOk) return "";
    vyx::CfgKeyPtr key(raw);
    char buf[1024];
    // One byte is held back for the terminating zero. The index below is limited to 1023, so the
    // zero stays inside the buffer whatever size comes back.
    std::uint32_t size = sizeof buf - 1;
    if (vyx::CfgGetValue(key.get(), name, vyx::CfgTypeString, 0, buf, &size) != vyx::CfgOk) return "";
    buf[std::min<std::uint32_t>(size, sizeof buf - 1)] = 0;
    return buf;
}

// The asynchronous selections of the process run one after the other; their
// threads are joined once done (when the next one starts) and all of them
// before the library goes away.
struct Workers {
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Kept apart from list_lock so that a new selection can be queued while another one has its
    // dialog open.
    std::mutex run_lock;  // the worker lock: held by each selection for its whole run
    std::mutex list_lock; // guards threads
    std::list<Worker> threads;

    template <class F>
    void start(F&& body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::list<Worker> finished;
        {
            std::lock_guard g(list_lock);
            for (auto it = threads.begin(); it != threads.end();) {
                // Taken before the splice, which moves the node into the other list; stepping on
                // from it afterwards would walk `finished` instead.
                auto next = std::next(it);
                if (it->done->load()) finished.splice(finished.end(), threads, it);
                it = next;
            }
            threads.push_back(Worker{std::thread([done, body = std::forward<F>(body)]() mutable {
                                         body();
                                         // Set after the body has returned, so whoever sees it
                                         // true can join without waiting for a dialog.
                                         done->store(true);
                                     }),
                                     done});
        }
        // Joined after list_lock is released, so that other starts are not held up by it.
        for (Worker& w : finished) w.thread.join();
    }
    // Takes the list out under the lock and joins outside it, because a selection still running
    // may need list_lock to start another. A dialog that is still open holds up the end of the
    // process until it is answered.
    ~Workers() {
        std::list<Worker> all;
        {
            std::lock_guard g(list_lock);
            all.swap(threads);
        }
        for (Worker& w : all)
            if (w.thread.joinable()) w.thread.join();
    }
};
Workers& workers() {
    static Workers w;
    return w;
}

// Holds its own references to the helper, the callback and the credentials, since select_auth_cred
// returns to its caller before the worker has used them.
struct SelectAuthCredJob {
    std::vector<Ref<ISecCredentials>> list;
    Ref<CLogonHelper> helper;
    std::uint32_t thread_id = 0;
    Ref<ICredCallback> callback;
    std::uint32_t flags = 0;
    std::string process;
};

// The body of an asynchronous selection: chooses, reports to the callback, then drops the job.
void SelectAuthCredThread(std::shared_ptr<SelectAuthCredJob>& job) {
    // Held through the dialog, the PIN check and the callback. If two programs' requests arrive
    // together, the second dialog appears only after the first callback has returned.
    std::lock_guard run(workers().run_lock);
    Ref<ISecCredentials> chosen;
    std::uint32_t rc = job->helper->ChooseAuthCred(job->thread_id, job->flags, job->list, job->callback.get(),
                                                   chosen.put());
    // The callback gets either a credential with 0 or null with an error code, never both a
    // credential and an error.
    if (rc) chosen = nullptr;
    (void)job->callback->on_cred_callback(chosen.get(), rc);
    // `job` refers to the pointer inside the thread's closure, so this releases the helper,
    // callback and credentials while run_lock is still held, and not later when the thread ends.
    job.reset();
}

// The lines of a certificate in a choice: subject, issuer, validity.
ui::Choice certificate_entry(ICertCertificate* cert) {
    ui::Choice c;
    Ref<ICertName> subject, issuer;
    Ref<ICertUTCTime> from, to;
    LibString s, i, f, t;
    if (cert->get_subject(subject.put()) == 0 && subject) (void)subject->to_string(s.put());
    if (cert->get_issuer(issuer.put()) == 0 && issuer) (void)issuer->to_string(i.put());
    if (cert->get_not_before(from.put()) == 0 && from) (void)from->to_string(f.put());
    if (cert->get_not_after(to.put()) == 0 && to) (void)to->to_string(t.put());
    c.lines.push_back(std::string("Subject: ") + s.c_str());
    c.lines.push_back(std::string("Issuer: ") + i.c_str());
    c.lines.push_back(std::string("Valid from ") + f.c_str() + " to " + t.c_str());
    return c;
}

} // namespace

// The PIN check of the card that credentials hold as "card".
std::uint32_t CLogonHelper::CheckCredentialPin(ISecCredentials* credentials, std::uint32_t pin_type,
                                               ICredCallback* key, const char* missing) {
    if (!credentials) return VeskReportError(E_INVALID_PARAMETER, "no credentials");
    Ref<IBase> object;
    if (std::uint32_t rc = credentials->lookup("card", kCredSessionObject, object.put())) {
        VESK_TRACE(TRC_ERROR, "%s", missing);
        return rc;
    }
    Ref<ICardCard> card = object.query<ICardCard>();
    // An object was found under "card" but it does not offer the card interface; this is reported
    // as no card.
    if (!card) return VeskReportError(E_CARD_NO_CARD, "%s", "");
    return CheckPin(card.get(), pin_type, key);
}

// The backend put in place with logon_helper_set_backend wins; otherwise the settings are read and
// a new backend is made on every call, so a changed setting takes effect with the next operation.
// May return null, which callers must handle.
std::shared_ptr<ui::IUiBackend> current_backend() {
    {
        std::lock_guard g(test_backend().lock);
        // The returned pointer shares ownership, so a dialog in progress keeps its backend even if
        // another is set meanwhile.
        if (test_backend().backend) return test_backend().backend;
    }
    // The user's setting and the one from the default hive are passed separately, with what is
    // present to show a dialog on; choose_backend decides between them.
    const std::string name = ui::choose_backend(setting("Backend", vyx::CfgFlagUser), setting("Backend", 0),
                                                ui::desktop_present(), ui::terminal_present());
    return std::shared_ptr<ui::IUiBackend>(ui::make_backend(name, setting("Pinentry", 0)));
}

std::shared_ptr<ui::IUiBackend> logon_helper_current_backend() { return current_backend(); }

std::string logon_helper_backend() {
    std::shared_ptr<ui::IUiBackend> b = current_backend();
    return b ? b->name() : ui::kBackendNone;
}

void logon_helper_set_backend(std::shared_ptr<ui::IUiBackend> backend) {
    std::lock_guard g(test_backend().lock);
    test_backend().backend = std::move(backend);
}

// Falls back to the platform's message box when there is no backend or the backend could not show
// the text. The caller is not told which one was used.
void CLogonHelper::show_message(std::uint32_t kind, const std::string& caption, const std::string& text) {
    std::shared_ptr<ui::IUiBackend> backend = current_backend();
    ui::CancelToken token;
    if (backend && backend->message(kind, caption, text, token) == 0) return;
    ui::message_box(text, caption);
}

// Offers all readers, soft ones included, and hands the chosen name to the caller as a copy of its
// own. The name is also kept in selected_reader_.
std::uint32_t CLogonHelper::select_reader(const char*, std::uint32_t, char** reader) {
    if (!reader) return VeskReportError(E_INVALID_PARAMETER, "select_reader: no out parameter");
    std::vector<std::string> names;
    std::vector<ui::Choice> entries;
    IBase* iterator = nullptr;
    for (;;) {
        LibString name;
        std::uint32_t type = 0;
        if (VeskListReaders(&iterator, &type, name.put()) != 0) break;
        // `names` and `entries` grow together, so the index the dialog returns is valid for both.
        names.push_back(name.c_str());
        entries.push_back(ui::Choice{{name.c_str()}});
    }
    if (iterator) iterator->release();
    if (names.empty()) return VeskReportError(E_NOT_FOUND, "CLogonHelper:select_reader: no reader to choose from");
    std::shared_ptr<ui::IUiBackend> backend = current_backend();
    if (!backend) return VeskReportError(E_DIALOG_FAILED, "CLogonHelper:select_reader: no user interface");
    ui::CancelToken token;
    std::size_t chosen = 0;
    if (std::uint32_t rc = backend->choose("Select a reader", "", entries, token, chosen)) {
        VESK_TRACE(TRC_ERROR, "CLogonHelper:select_reader: reader selection failed <%d>\n", int(rc));
        return rc;
    }
    Ref<ICardReader> opened;
    // The chosen reader must open before it is remembered. The opened object is dropped on return;
    // only the name is kept.
    if (std::uint32_t rc = VeskOpenReader(names[chosen].c_str(), opened.put())) return rc;
    std::lock_guard g(reader_lock_);
    selected_reader_ = names[chosen];
    *reader = VeskStringDup(selected_reader_.c_str());
    return *reader ? 0 : VeskReportError(E_NO_MEMORY, "select_reader");
}

std::uint32_t CLogonHelper::select_auth_cred(const char* process, std::uint32_t thread_id, ISecCredentials** out,
                                             std::uint32_t flags, ICredCallback* callback) {
    VESK_TRACE(TRC_VERBOSE, "LOGONHLP:CLogonHelper:select_auth_cred: Processname: %s (thread id = %d)\n",
               process ? process : "", int(thread_id));
    // Held for the whole call, including the card wait and, without a callback, the dialogs. A
    // second caller of this method on the same helper waits until the first is through.
    std::lock_guard helper(helper_lock_);
    if (!callback && !out) return VeskReportError(E_INVALID_PARAMETER, "select_auth_cred: no out parameter");
    // Comes before the listing, so that the list is built from the readers as they are now.
    if (std::uint32_t rc = VeskRefreshReaders(1)) {
        VESK_TRACE(TRC_ERROR, "LOGONHLP:CLogonHelper::select_auth_cred: Error refreshing readers.\n");
        return rc;
    }
    const bool hardware = (flags & kFlagHardwareOnly) != 0;
    std::vector<Ref<ISecCredentials>> list;
    if (std::uint32_t rc = VeskListCredentials(list, hardware)) {
        VESK_TRACE(TRC_ERROR, "LOGONHLP:CLogonHelper::select_auth_cred: Error getting credential list. Error %x %s\n",
                   rc, VeskGetErrorDesc());
        return rc;
    }
    // Only a hardware-only request waits for a card. Otherwise an empty list goes on to the
    // choice, which reports E_NOT_FOUND.
    if (hardware && list.empty()) {
        if (std::uint32_t rc = WaitCard(thread_id)) {
            VESK_TRACE(TRC_ERROR, "LOGONHLP:Ui_LogonHelper_Impl::WaitCard: User canceled the WaitCard dialog\n");
            return rc;
        }
        // The first list was made before the card came, so it is read again. It may still be
        // empty, for instance when the card offers no credential.
        if (std::uint32_t rc = VeskListCredentials(list, hardware)) {
            VESK_TRACE(TRC_ERROR, "LOGONHLP:CLogonHelper::select_auth_cred: Error getting credential list\n");
            return rc;
        }
    }
    if (callback) {
        auto job = std::make_unique<SelectAuthCredJob>();
        job->list = list;
        job->helper = this;
        job->thread_id = thread_id;
        job->callback = callback;
        job->flags = flags;
        job->process = process ? process : "";
        workers().start([job = std::shared_ptr<SelectAuthCredJob>(std::move(job))]() mutable {
            SelectAuthCredThread(job);
        });
        // Not a failure here: the result goes to the callback, which may even have run before this
        // return. `out` is not written in this case.
        return E_CRED_NOT_READY;
    }
    return ChooseAuthCred(thread_id, flags, list, nullptr, out);
}

// Picks one credential of `list` and checks its PIN. `out` is written only on success, and the
// caller then owns the reference.
std::uint32_t CLogonHelper::ChooseAuthCred(std::uint32_t thread_id, std::uint32_t flags,
                                           const std::vector<Ref<ISecCredentials>>& list, ICredCallback* key,
                                           ISecCredentials** out) {
    const std::size_t n = list.size();
    Ref<ISecCredentials> candidate;
    bool from_dialog = false;
    // The only path that needs no backend and ignores the remembered credential. With two
    // credentials the flag has no effect.
    if ((flags & kFlagSingle) && n == 1) {
        candidate = list[0];
    } else {
        std::shared_ptr<ui::IUiBackend> backend = current_backend();
        const bool shift = backend && backend->shift_held();
        // Holding Shift forces the dialog, so a user can move away from a remembered credential.
        // Without a backend Shift counts as not held, and a remembered credential can still be
        // used.
        if ((flags & kFlagRemember) && n >= 1 && !shift) candidate = RegFindCredential(list);
        if (!candidate) {
            if (std::uint32_t rc = SelectCertDialog(list, "auth", candidate)) return rc;
            from_dialog = true;
        }
    }
    // The PIN check precedes the store below, so a choice whose PIN was cancelled or refused is
    // not remembered.
    if (std::uint32_t rc = display_enter_pin(candidate.get(), kPinAuth, thread_id, key)) return rc;
    // Stored only after a dialog: a remembered credential is already the stored one. A failed
    // store is traced and does not fail the selection.
    if (from_dialog && (flags & kFlagRemember) && n >= 1 && RegStoreCredentialID(candidate.get()) != 0)
        VESK_TRACE(TRC_ERROR, "Failed to store remembered credential\n");
    Ref<ISecCredentials> result = candidate.query<ISecCredentials>();
    *out = result.detach();
    return 0;
}

// Returns null when nothing is stored or the stored credential is not in `list`, for example
// because its card is not inserted. The caller then shows the dialog.
Ref<ISecCredentials> CLogonHelper::RegFindCredential(const std::vector<Ref<ISecCredentials>>& list) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel Client", nullptr, nullptr, vyx::CfgFlagUser | vyx::CfgFlagWrite) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "Error opening registry key\n");
        return nullptr;
    }
    vyx::CfgKeyPtr key(raw);
    char id[256];
    std::uint32_t size = sizeof id - 1;
    if (vyx::CfgGetValue(key.get(), "PrincipalId", vyx::CfgTypeString, 0, id, &size) != vyx::CfgOk) {
        VESK_TRACE(TRC_INFO, "Could not find PrincipalId in registry\n");
        return nullptr;
    }
    id[std::min<std::uint32_t>(size, sizeof id - 1)] = 0;
    for (const Ref<ISecCredentials>& c : list) {
        LibString cid;
        // The identifiers must match exactly, letter case included. If two credentials share one,
        // the first in the list is taken.
        if (c->get_id(cid.put()) == 0 && cid && std::strcmp(cid.get(), id) == 0) return c.query<ISecCredentials>();
    }
    return nullptr;
}

std::uint32_t CLogonHelper::RegStoreCredentialID(ISecCredentials* credentials) {
    vyx::CfgKey raw = nullptr;
    if (std::uint32_t rc = vyx::CfgOpenKey(&raw, "Qorvel Client", nullptr, nullptr,
                                           vyx::CfgFlagUser | vyx::CfgFlagWrite)) {
        VESK_TRACE(TRC_ERROR, "CLogonHelper::RegStoreCredentialID: Error opening registry key\n");
        return rc;
    }
    vyx::CfgKeyPtr key(raw);
    LibString id;
    if (std::uint32_t rc = credentials->get_id(id.put())) {
        VESK_TRACE(TRC_ERROR, "CLogonHelper::RegStoreCredentialID: Failed to get principal_id from credential\n");
        return rc;
    }
    // The length includes the terminating zero.
    if (vyx::CfgSetValue(key.get(), "PrincipalId", vyx::CfgTypeString, 0, 0, id.c_str(),
                         static_cast<std::uint32_t>(std::strlen(id.c_str()) + 1)) != vyx::CfgOk)
        VESK_TRACE(TRC_ERROR, "CLogonHelper::RegStoreCredentialID: Error writing registry key\n");
    return 0;
}

// Offers the certificates whose object name begins with `prefix` and returns the credential that
// holds the chosen one. For "auth" an object named "auth2" qualifies too. The user picks among
// certificates, so a credential with two matching ones appears twice.
std::uint32_t CLogonHelper::SelectCertDialog(const std::vector<Ref<ISecCredentials>>& list, const char* prefix,
                                             Ref<ISecCredentials>& out) {
    VESK_TRACE(TRC_VERBOSE, "LOGONHLP:CLogonHelper::SelectCertDialog: Enter\n");
    std::vector<ui::Choice> entries;
    // Runs parallel to `entries`: owners[i] is the credential behind line i of the dialog.
    // Everything that skips a certificate must do so before both are extended.
    std::vector<Ref<ISecCredentials>> owners;
    std::vector<Buffer> seen;
    const std::size_t prefix_len = std::strlen(prefix);
    for (const Ref<ISecCredentials>& c : list) {
        IBase* iterator = nullptr;
        for (;;) {
            LibString name;
            std::uint32_t type = 0, flags = 0;
            if (c->list_objects(&iterator, name.put(), type, flags) != 0) break;
            if (type != kCredCertificate || std::strncmp(name.c_str(), prefix, prefix_len) != 0) continue;
            Ref<IBase> object;
            if (c->lookup(name.c_str(), kCredCertificate, object.put()) != 0) continue;
            Ref<ICertCertificate> cert = object.query<ICertCertificate>();
            if (!cert) continue;
            Buffer der;
            if (std::uint32_t rc = cert->encode(der)) {
                VESK_TRACE(TRC_ERROR, "CLogonHelper::AddCertsFromCred:Failed to encode certificate - %x %s\n", rc,
                           VeskGetErrorDesc());
                // A certificate that cannot be encoded cannot be compared with the others, so it
                // is left out and the rest are still offered.
                continue;
            }
            bool duplicate = false;
            // Compares the encoded bytes, so a certificate reachable through two credentials is
            // listed once and belongs to the first credential in the list.
            for (const Buffer& b : seen) duplicate = duplicate || b == der;
            if (duplicate) continue;
            entries.push_back(certificate_entry(cert.get()));
            owners.push_back(c);
            seen.push_back(std::move(der));
            VESK_TRACE(TRC_VERBOSE, "CLogonHelper::AddCertsFromCred:Cert added to store.\n");
        }
        if (iterator) iterator->release();
    }
    if (entries.empty()) {
        VESK_TRACE(TRC_WARNING, "LOGONHLP:CLogonHelper::SelectCertDialog: SelectCertDialog failed because no "
                                "credentials were provided. Error %x \n", E_NOT_FOUND);
        return VeskReportError(E_NOT_FOUND, "SelectCertDialog: no certificate to choose from");
    }
    std::shared_ptr<ui::IUiBackend> backend = current_backend();
    if (!backend) return VeskReportError(E_DIALOG_FAILED, "SelectCertDialog: no user interface");
    VESK_TRACE(TRC_LOGIC, "LOGONHLP:CLogonHelper::SelectCertDialog: Opening select cert dialog\n");
    ui::CancelToken token;
    std::size_t chosen = 0;
    if (std::uint32_t rc = backend->choose("Select a certificate", "", entries, token, chosen)) {
        if (rc == E_USER_CANCELED) VESK_TRACE(TRC_ERROR, "LOGONHLP:CLogonHelper::SelectCertDialog: Dialog canceled by user.\n");
        else VESK_TRACE(TRC_ERROR, "LOGONHLP:CLogonHelper::SelectCertDialog: Dialog failed with Error %x\n", rc);
        return rc;
    }
    out = owners[chosen];
    return 0;
}

// The wait for a card (physical readers only): a watch beside the prompt
// asks each reader every 500 ms and ends the prompt when a card is in.
std::uint32_t CLogonHelper::WaitCard(std::uint32_t) {
    std::vector<Ref<ICardReader>> readers;
    IBase* iterator = nullptr;
    for (;;) {
        LibString name;
        std::uint32_t type = 0;
        if (VeskListReaders(&iterator, &type, name.put()) != 0) break;
        // A soft reader is no place to insert a card, so it must not end the wait.
        if (type == kReaderSoft) continue;
        Ref<ICardReader> r;
        // A reader that does not open is left out, and the others are still watched. With none
        // left the prompt stays up until the user ends it.
        if (VeskOpenReader(name.c_str(), r.put()) == 0 && r) readers.push_back(std::move(r));
    }
    if (iterator) iterator->release();
    std::shared_ptr<ui::IUiBackend> backend = current_backend();
    if (!backend) return VeskReportError(E_DIALOG_FAILED, "WaitCard: no user interface");

    ui::CancelToken token;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;      // guarded by m
    std::uint32_t found = E_WAIT_CARD_CANCEL; // written by the watch before it fires the token
    bool arrived = false;
    // The watch uses this function's locals by reference, so it has to be joined before any of
    // them goes out of scope.
    std::thread watch([&] {
        std::unique_lock g(m);
        // Returns true, and ends the loop, once `stop` is set; a timeout with `stop` still false
        // starts a pass over the readers. The notification below ends the wait at once instead of
        // after up to 500 ms.
        while (!cv.wait_for(g, kWatchPeriod, [&] { return stop; })) {
            for (const Ref<ICardReader>& r : readers) {
                std::uint32_t present = 0;
                if (std::uint32_t rc = r->card_present(present)) {
                    VESK_TRACE(TRC_ERROR, "WaitCardDlg_OnTimer: pReader->get_card_present(present) failed with error %d.\n",
                               int(rc));
                    // A reader that fails ends the wait with its own code, even if another reader
                    // could still receive a card.
                    found = rc;
                    arrived = true;
                    token.cancel();
                    return;
                }
                if (present) {
                    found = 0;
                    arrived = true;
                    // Ends the prompt on the other thread; its result is then overridden by
                    // `arrived`.
                    token.cancel();
                    return;
                }
            }
        }
    });
    std::uint32_t rc = backend->wait_card("Waiting...", "Insert card in reader.", token);
    {
        // The watch holds this lock while it polls, so this waits for a pass in progress. Setting
        // the flag under the lock keeps the watch from missing the notification between its test
        // and its wait.
        std::lock_guard g(m);
        stop = true;
    }
    cv.notify_all();
    // After the join `found` and `arrived` can be read without a lock, as their only writer has
    // ended.
    watch.join();
    // Checked before the prompt's own result: if the user cancels just as a card is found, the
    // card counts.
    if (arrived) return found ? VeskReportError(found, "WaitCard: reader failed") : 0;
    // The prompt ended with no card seen, by an OK or a cancel; both count as giving up the wait.
    // Other codes are failures of the prompt and are passed on.
    if (rc == 0 || rc == E_USER_CANCELED) return VeskReportError(E_WAIT_CARD_CANCEL, "%s", "");
    return rc;
}

// Chooses among hardware and soft credentials alike and asks for no PIN;
// authenticate_signature_cred does that for the chosen one.
std::uint32_t CLogonHelper::select_sign_cred(const char*, std::uint32_t, ISecCredentials** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "select_sign_cred: no out parameter");
    std::vector<Ref<ISecCredentials>> list;
    if (std::uint32_t rc = VeskListCredentials(list, false)) {
        VESK_TRACE(TRC_ERROR, "Error getting credential list\n");
        return rc;
    }
    Ref<ISecCredentials> chosen;
    if (std::uint32_t rc = SelectCertDialog(list, "sign", chosen)) {
        VESK_TRACE(TRC_ERROR, "Error getting credential with SelectCertDialog\n");
        return rc;
    }
    // Gives the caller a reference of its own; the one in `chosen` is released on return.
    return chosen->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CLogonHelper::display_enter_pin(ISecCredentials* credentials, std::uint16_t pin_type, std::uint32_t,
                                              ICredCallback* key) {
    return CheckCredentialPin(credentials, pin_type, key,
                              "LOGONHLP:CLogonHelper::display_enter_pin: Failed to find \"card\" object in credential\n");
}

// The same check as display_enter_pin, but fixed to the signature PIN.
std::uint32_t CLogonHelper::authenticate_signature_cred(ISecCredentials* credentials, const char*, std::uint32_t,
                                                        ICredCallback* key) {
    return CheckCredentialPin(
        credentials, kPinSign, key,
        "LOGONHLP:CLogonHelper:authenticate_signature_cred: Can't lookup \"card\" object in credential\n");
}

// A confirmation that could not be shown is a failure (6605), never an OK.
std::uint32_t CLogonHelper::display(std::uint32_t, const char* text, const char* caption, std::uint32_t kind) {
    const std::string t = text ? text : "", c = caption ? caption : "";
    VESK_TRACE(TRC_VERBOSE, "LOGONHLP:CLogonHelper::display: \"%s\"\n", t.c_str());
    std::shared_ptr<ui::IUiBackend> backend = current_backend();
    ui::CancelToken token;
    if (kind == ui::kMessageConfirm) {
        if (!backend) return VeskReportError(E_DIALOG_FAILED, "display: no user interface");
        std::uint32_t rc = backend->confirm(c, t, token);
        // A declined confirmation returns 2, which sets it apart from the 0 of an accepted one and
        // from the error codes of a failed dialog.
        if (rc == E_USER_CANCELED) return 2;
        return rc;
    }
    // Plain messages do not depend on a backend: the message box steps in, and the method returns
    // 0 either way.
    if (!backend || backend->message(kind, c, t, token) != 0) ui::message_box(t, c);
    return 0;
}

std::uint32_t CLogonHelper::force_pin(std::uint16_t) {
    force_pin_ = true;
    return 0;
}

// Known card conditions get a fixed text. Any other code fills a template in which %1 stands for
// the code and %2 for the last error description.
std::uint32_t CLogonHelper::display_error(std::uint32_t code, std::uint32_t) {
    std::string message;
    if (code == E_CARD_NO_CARD) {
        message = text(lh::kTextCardNotFound);
    } else if (code == E_CARD_AUTHPIN_BLOCKED || code == E_CARD_SIGNPIN_BLOCKED || code == E_CARD_BLOCKED) {
        message = text(lh::kTextCardBlocked);
    } else if (code == E_CARD_FULL) {
        message = text(lh::kTextCardFull);
    } else {
        // Copied before the dialog code runs, as later calls may replace the last error.
        const std::string last = VeskGetErrorDesc() ? VeskGetErrorDesc() : "";
        // One pass over the template: a code of 57 turns "%1" into "57". Inserted text is not
        // scanned again, so a "%1" inside the description stays as it is. For a percent sign at
        // the very end p[1] is the terminating zero, and the sign is copied.
        for (const char* p = text(lh::kTextUnhandled); *p; ++p) {
            if (p[0] == '%' && p[1] == '1') {
                message += std::to_string(code);
                ++p;
            } else if (p[0] == '%' && p[1] == '2') {
                message += last;
                ++p;
            } else {
                message += *p;
            }
        }
        // The limit applies to the filled-in text, so a long description is cut at 255 bytes.
        if (message.size() > 255) message.resize(255);
    }
    show_message(ui::kMessageError, text(lh::kTextCaption), message);
    return 0;
}

std::uint32_t CLogonHelper::get_text(std::uint32_t id, char** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "get_text: no out parameter");
    std::uint32_t string_id = lh::get_text_string(id);
    // An id without a text maps to 0 and is refused, so the caller gets an error instead of an
    // empty string.
    if (!string_id) return VeskReportError(E_INTERNAL, "Unsupported get_text %d", int(id));
    *out = VeskStringDup(text(string_id));
    return *out ? 0 : VeskReportError(E_NO_MEMORY, "get_text");
}

} // namespace vesk

// Every successful call gives the caller a reference of its own to the same helper. Releasing it
// does not destroy the helper, whose first reference is never given up.
std::uint32_t VeskGetLogonHelper(vesk::IUiLogonHelper** out) {
    if (!out) return VeskReportError(vesk::E_INVALID_PARAMETER, "VeskGetLogonHelper: no out parameter");
    // Made once, also under concurrent first calls; it keeps its first
    // reference for the life of the process.
    static vesk::CLogonHelper* const instance = new vesk::CLogonHelper();
    return instance->query_interface(vesk::IUiLogonHelper::iid, reinterpret_cast<void**>(out));
}
