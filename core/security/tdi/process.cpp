// Process objects of the TDI helper and the watcher that forgets ended
// processes.
#include "core/security/tdi/process.h"

#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/card/manager/card_manager.h"
#include "core/card/session/session.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"
#include "core/security/tdi/helper.h"
#include "core/security/tdi/ui_service.h"
#include "core/security/tls/ssl_facade.h"

namespace vesk::tdi {
namespace {

int pidfd_open(std::uint32_t pid) { return int(::syscall(SYS_pidfd_open, pid_t(pid), 0)); }
int pidfd_signal(int fd, int sig) { return int(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// The lower-case file name of the process's executable, or "" when it
// cannot be read.
std::string image_name(std::uint32_t pid) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return "";
    std::string name = target.filename().string();
    // A replaced executable reads "<name> (deleted)".
    if (const auto p = name.find(" (deleted)"); p != std::string::npos) name.resize(p);
    if (name.size() > 259) name.resize(259);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

} // namespace

// --- CProcess ---------------------------------------------------------------

CProcess::CProcess(std::uint32_t session, std::uint32_t pid) : session_(session), pid_(pid) {
    if (pid == 0) {
        application_ = "No process";
        return;
    }
    if (pid == 4) {
        application_ = "system";
        return;
    }
    application_ = "not found";
    pidfd_.reset(pidfd_open(pid));
    if (!pidfd_) {
        VESK_TRACE(TRC_ERROR, "TDIH: CProcess::ctor: OpenProcess failed error %d PID: %d\n", errno, int(pid));
    } else if (std::string name = image_name(pid); !name.empty()) {
        application_ = name;
    }
    (void)init_reader();
    if (application_ == "ntvdm.exe") {
        no_input_attach_ = true;
        lower_priority_ = true;
    } else if (application_ == "vncviewer.exe") {
        no_input_attach_ = true;
    }
    VESK_TRACE(TRC_VERBOSE, "TDIH: CProcess:ctor: Process object created (pid = %d, session = %d, application = %s)\n",
               int(pid_), int(session_), application_.c_str());
}

CProcess::~CProcess() {
    VESK_TRACE(TRC_VERBOSE, "TDIH: CProcess:dtor: Process destroy (pid = %d, session = %d, application = %s)\n",
               int(pid_), int(session_), application_.c_str());
}

bool CProcess::alive() const {
    if (!pidfd_) return false;
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

bool CProcess::kill_on_card_out_set() const {
    std::lock_guard g(lock_);
    return kill_on_card_out_;
}

bool CProcess::credential_ready() const {
    std::lock_guard g(lock_);
    return credential_ready_;
}

sComMember<ISecCredentials> CProcess::credential() const {
    std::lock_guard g(lock_);
    return credential_;
}

void CProcess::register_client(IProcessClient* client) {
    std::lock_guard g(lock_);
    for (auto& c : clients_)
        if (c.get() == client) {
            VESK_TRACE(TRC_WARNING, "TDIH: CProcess::register_client: Client 0x%x already registered\n",
                       unsigned(reinterpret_cast<std::uintptr_t>(client)));
            return;
        }
    clients_.emplace_back(client);
    add_ref();
    if (!kill_on_card_out_) kill_on_card_out_ = client->kill_on_card_out();
}

void CProcess::unregister_client(IProcessClient* client) {
    bool found = false;
    {
        std::lock_guard g(lock_);
        auto it = std::find_if(clients_.begin(), clients_.end(), [&](auto& c) { return c.get() == client; });
        if (it != clients_.end()) {
            clients_.erase(it);
            found = true;
        } else {
            VESK_TRACE(TRC_WARNING, "TDIH: CProcess::unregister_client: Client 0x%x not registered\n",
                       unsigned(reinterpret_cast<std::uintptr_t>(client)));
        }
    }
    // The client's reference may be the last one.
    if (found) release();
}

void CProcess::hand_out(ISecCredentials** out) {
    if (out) credential_.copy_to(out);
}

std::uint32_t CProcess::get_credential(std::uint32_t thread_id, ISecCredentials** out, const ConfigNode& node,
                                       ICredCallback* waiter) {
    std::lock_guard g(lock_);
    VESK_TRACE(TRC_VERBOSE, "TDIH: CProcess::get_credential: Mutex obtained\n");
    if (credential_ready_ && credential_) {
        VESK_TRACE(TRC_VERBOSE, "TDIH: CProcess::get_credential: Returning credential (was already fully set up)\n");
        hand_out(out);
        return 0;
    }
    if (node && !node->application_credential.empty()) {
        sComMember<ISecCredentials> loaded;
        if (std::uint32_t rc = VeskLoadCredentials(node->application_credential.c_str(), loaded.put())) return rc;
        credential_ = loaded.get();
        credential_ready_ = true;
        hand_out(out);
        return 0;
    }
    if (credential_pending_) {
        waiters_.emplace_back(waiter);
        return E_CRED_NOT_READY;
    }
    sComMember<UiServiceImpl> ui = ui_service();
    if (!ui) return VeskReportError(E_DATA_ERROR, "The TDI helper has no UI service");
    const std::uint32_t window = dialog_thread(thread_id);
    if (!credential_) {
        const std::uint32_t rc = ui->logon(session_, node ? node->name.c_str() : "", window, nullptr,
                                           node ? node->selection_bits : 0, this);
        if (rc == E_CRED_NOT_READY) {
            credential_pending_ = true;
            waiters_.emplace_back(waiter);
            return rc;
        }
        if (rc != 0) return rc;
        // A selection that succeeded yet delivers nothing: no credential
        // may reach the engine as if one had been chosen.
        return VeskReportError(E_DATA_ERROR, "The logon helper gave no credential");
    }
    const std::uint32_t rc = ui->display_enter_pin(session_, credential_.get(), 1, window, this);
    if (rc == 0) {
        credential_ready_ = true;
        hand_out(out);
        return 0;
    }
    if (rc == E_CRED_NOT_READY) {
        credential_pending_ = true;
        waiters_.emplace_back(waiter);
    }
    return rc;
}

std::uint32_t CProcess::on_cred_callback(ISecCredentials* credentials, std::uint32_t status) {
    std::lock_guard g(lock_);
    if (credentials && !credential_ready_) {
        credential_ = credentials;
        credential_ready_ = true;
        (void)init_reader_locked();
    }
    std::vector<sComMember<ICredCallback>> waiters = std::move(waiters_);
    waiters_.clear();
    credential_pending_ = false;
    for (auto& w : waiters)
        if (w) (void)w->on_cred_callback(credentials, status);
    return 0;
}

std::uint32_t CProcess::remove_waiter(ICredCallback* waiter) {
    std::lock_guard g(lock_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](auto& w) { return w.get() == waiter; });
    if (it != waiters_.end()) waiters_.erase(it);
    if (waiters_.empty() && credential_pending_) {
        credential_pending_ = false;
        sComMember<UiServiceImpl> ui = ui_service();
        return ui ? ui->cancel_dialog(session_, this) : 0;
    }
    return 0;
}

void CProcess::cached_credential(ISecCredentials* credentials) {
    std::lock_guard g(lock_);
    if (card_server_) {
        VESK_TRACE(TRC_VERBOSE,
                   "TDIH: CProcess::cached_credential: We are logging on cached, but already has a card monitor\n");
        return;
    }
    credential_ = credentials;
    (void)init_reader_locked();
}

std::uint32_t CProcess::reinit_credential(const char* card_number, ISecCredentials** out) {
    std::lock_guard g(lock_);
    if (active_card_) {
        LibString number;
        if (std::uint32_t rc = active_card_->get_card_number(number.put())) return rc;
        if (::strcasecmp(number.c_str(), card_number ? card_number : "") == 0) {
            VESK_TRACE(TRC_INFO,
                       "TDIH: CProcess::reinit_credential: Active card has card number '%s', returning its credential\n",
                       number.c_str());
            hand_out(out);
            return 0;
        }
        VESK_TRACE(TRC_INFO,
                   "TDIH: CProcess::reinit_credential: Active card has card number '%s', this does not match previous "
                   "number '%s', re-init ...\n",
                   number.c_str(), card_number ? card_number : "");
        release_card_locked();
    }
    sComMember<ICardReader> reader;
    if (std::uint32_t rc = VeskOpenReaderWithCard(card_number ? card_number : "", reader.put())) {
        VESK_TRACE(TRC_WARNING, "TDIH: CProcess::reinit_credential: Could not find a card with number %s\n",
                   card_number ? card_number : "");
        return rc;
    }
    sComMember<ICardCard> card;
    if (std::uint32_t rc = reader->open_card(card.put())) return rc;
    LibString in_reader;
    if (std::uint32_t rc = card->get_in_reader(in_reader.put())) return rc;
    sComMember<ISecCredentials> identity;
    credential_.reset();
    if (std::uint32_t rc = card->identify(identity.put())) return rc;
    active_card_ = card.get();
    reader_name_ = in_reader.c_str();
    credential_ = identity.get();
    credential_ready_ = false;
    hand_out(out);
    return 0;
}

std::uint32_t CProcess::get_card(ICardCard** out) {
    std::lock_guard g(lock_);
    if (!active_card_) return VeskReportError(E_CARD_NO_CARD, "The process has no active card");
    active_card_.copy_to(out);
    return 0;
}

void CProcess::release_card_locked() {
    credential_ready_ = false;
    reader_name_.clear();
    active_card_.reset();
}

void CProcess::release_card(const char* reader) {
    std::lock_guard g(lock_);
    if (reader && *reader && ::strcasecmp(reader, reader_name_.c_str()) != 0) return;
    release_card_locked();
}

std::uint32_t CProcess::init_reader() {
    std::lock_guard g(lock_);
    return init_reader_locked();
}

std::uint32_t CProcess::init_reader_locked() {
    reader_name_.clear();
    if (card_server_) {
        (void)card_server_->disconnect_manager(this);
        card_server_.reset();
    }
    if (!credential_) {
        VESK_TRACE(TRC_VERBOSE, "TDIH: CProcess::init_reader: No credentials available\n");
        return 0;
    }
    VESK_TRACE(TRC_INFO, "TDIH: CProcess::init_reader: Get card object from the credential\n");
    sComMember<IBase> object;
    if (std::uint32_t rc = credential_->lookup("card", 7, object.put())) {
        VESK_TRACE(TRC_ERROR,
                   "TDIH: CProcess::init_reader: Failed to lookup \"card\" object in credential. Error: %d\n", int(rc));
        return rc;
    }
    sComMember<ICardCard> card = object.query<ICardCard>();
    if (!card) return VeskReportError(E_DATA_ERROR, "The credential's card object is no card");
    active_card_ = card.get();
    LibString name;
    if (std::uint32_t rc = card->get_in_reader(name.put())) return rc;
    reader_name_ = name.c_str();
    VESK_TRACE(TRC_VERBOSE, "TDIH: CProcess::init_reader: reader name is '%s'\n", reader_name_.c_str());
    sComMember<ICardReader> reader;
    if (std::uint32_t rc = card->get_reader(reader.put())) return rc;
    sComMember<ICardCardServer> server;
    if (std::uint32_t rc = reader->get_server(server.put())) return rc;
    if (std::uint32_t rc = server->connect_manager(this)) return rc;
    card_server_ = server.get();
    return 0;
}

std::uint32_t CProcess::card_in(const char* reader) {
    std::lock_guard g(lock_);
    for (auto& c : clients_) c->card_in(reader ? reader : "");
    return 0;
}

std::uint32_t CProcess::card_out(const char* reader) {
    VESK_TRACE(TRC_VERBOSE, "TDIH: CProcess:card_out: Card out on reader '%s' reported\n", reader ? reader : "");
    std::lock_guard g(lock_);
    if (!reader_name_.empty() && ::strcasecmp(reader_name_.c_str(), reader ? reader : "") != 0) {
        VESK_TRACE(TRC_VERBOSE, "TDIH: CProcess::card_out: This process' reader is '%s', ignoring event ...\n",
                   reader_name_.c_str());
        return 0;
    }
    release_card_locked();
    credential_.reset();
    // A client may unregister itself while it is told.
    std::vector<sComMember<IProcessClient>> clients = clients_;
    for (auto& c : clients) c->card_out();
    if (kill_on_card_out_) kill();
    (void)SSL_FlushClientCache();
    return 0;
}

int CProcess::ask_connect_alert(std::uint32_t thread_id, const ConfigNode& node) {
    {
        std::unique_lock g(alert_lock_);
        alert_cond_.wait(g, [&] { return alert_state_ != kAlertAsking; });
        if (alert_state_ == kAlertAccepted || alert_state_ == kAlertDeclined) return alert_state_;
        alert_state_ = kAlertAsking;
    }
    int answer = kAlertAccepted;
    if (node && !node->connect_alert_message.empty()) {
        sComMember<UiServiceImpl> ui = ui_service();
        const std::string caption = node->connect_alert_title.empty() ? "Information" : node->connect_alert_title;
        const std::uint32_t rc = ui ? ui->display(session_, 0, dialog_thread(thread_id),
                                                  node->connect_alert_message.c_str(), caption.c_str(), 2)
                                    : E_DATA_ERROR;
        answer = rc != 0 ? kAlertDeclined : kAlertAccepted;
    }
    {
        std::lock_guard g(alert_lock_);
        alert_state_ = answer;
    }
    alert_cond_.notify_all();
    return answer;
}

void CProcess::set_lower_priority() {
    if (!lower_priority_) return;
    VESK_TRACE(TRC_LOGIC, "TDIH: CProcess::set_lower_priority: Change priority for this application\n");
    if (::setpriority(PRIO_PROCESS, id_t(pid_), 19) != 0)
        VESK_TRACE(TRC_LOGIC, "TDIH: CProcess::set_lower_priority: SetPriorityClass failed error %d\n", errno);
}

void CProcess::restore_priority() {
    if (!lower_priority_) return;
    VESK_TRACE(TRC_LOGIC, "TDIH: CProcess::restore_priority: Change priority for this application\n");
    if (::setpriority(PRIO_PROCESS, id_t(pid_), 0) != 0)
        VESK_TRACE(TRC_LOGIC, "TDIH: CProcess::restore_priority: SetPriorityClass failed error %d\n", errno);
}

void CProcess::kill() {
    // Through the pidfd, so that a process that took over the pid is safe.
    if (!pidfd_) {
        VESK_TRACE(TRC_ERROR, "TDIH: CProcess::kill: Could not open process %s (pid = %d) (error = %d)\n",
                   application_.c_str(), int(pid_), ESRCH);
        return;
    }
    if (pidfd_signal(pidfd_.get(), SIGTERM) != 0)
        VESK_TRACE(TRC_ERROR, "TDIH: CProcess::kill: TerminateProcess failed error %d\n", errno);
}

void CProcess::detach() {
    // The pidfd stays open until the object goes: it still names the ended
    // process only, and the watcher may be polling it.
    std::lock_guard g(lock_);
    credential_.reset();
    credential_ready_ = false;
    if (card_server_) {
        (void)card_server_->disconnect_manager(this);
        card_server_.reset();
    }
}

// --- CProcMan ---------------------------------------------------------------

CProcMan::CProcMan() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CProcMan::~CProcMan() {
    stop();
    std::vector<CProcess*> left;
    {
        std::lock_guard g(lock_);
        left.swap(list_);
    }
    for (CProcess* p : left) p->release();
}

void CProcMan::wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void CProcMan::start() {
    std::lock_guard g(lock_);
    if (watcher_.joinable()) return;
    stop_ = false;
    watcher_ = std::thread([this] { run(); });
}

void CProcMan::stop() {
    {
        std::lock_guard g(lock_);
        stop_ = true;
    }
    wake();
    if (watcher_.joinable()) watcher_.join();
}

sComMember<CProcess> CProcMan::get_process(std::uint32_t session, std::uint32_t pid) {
    VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CProcMan::get_process: Acquiring process for session = %d, pid = %d\n",
               int(session), int(pid));
    sComMember<CProcess> found;
    CProcess* stale = nullptr;
    {
        std::lock_guard g(lock_);
        auto it = std::find_if(list_.begin(), list_.end(), [&](CProcess* p) { return p->pid() == pid; });
        if (it != list_.end()) {
            // A process that ended, or one of another session, is not the
            // one now known by this pid: its credential stays with it.
            if ((*it)->alive() && (*it)->session() == session) {
                VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CProcMan::get_process: Process for pid = %d found in process list\n",
                           int(pid));
                found = *it;
            } else {
                stale = *it;
                list_.erase(it);
            }
        }
    }
    if (stale) {
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CProcMan::remove: Removing process (pid = %d, name = %s)\n",
                   int(stale->pid()), stale->application().c_str());
        stale->detach();
        stale->release();
    }
    if (!found) {
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CProcMan::get_process: Creating new process object\n");
        CProcess* made = new CProcess(session, pid);
        found = made;
        if (made->handle() >= 0) {
            std::lock_guard g(lock_);
            list_.push_back(made); // the list takes the creation reference
            changed_.notify_all();
        } else {
            VESK_TRACE(TRC_WARNING, "QOTDIHLP:CProcMan::get_process: Application has no handle, don't add to list\n");
            made->release();
        }
    }
    wake();
    return found;
}

std::vector<std::uint32_t> CProcMan::listed() const {
    std::lock_guard g(lock_);
    std::vector<std::uint32_t> pids;
    for (CProcess* p : list_) pids.push_back(p->pid());
    return pids;
}

bool CProcMan::wait_unlisted(std::uint32_t pid, int timeout_ms) const {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
        return std::none_of(list_.begin(), list_.end(), [&](CProcess* p) { return p->pid() == pid; });
    });
}

void CProcMan::forget(CProcess* process) {
    {
        std::lock_guard g(lock_);
        auto it = std::find(list_.begin(), list_.end(), process);
        if (it == list_.end()) return;
        list_.erase(it);
    }
    VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CProcMan::remove: Removing process (pid = %d, name = %s)\n",
               int(process->pid()), process->application().c_str());
    process->detach();
    changed_.notify_all();
    process->release();
}

void CProcMan::run() {
    for (;;) {
        std::vector<sComMember<CProcess>> watched;
        {
            std::lock_guard g(lock_);
            if (stop_) return;
            // poll has no limit of 64 handles: every listed process is watched.
            for (CProcess* p : list_) {
                if (p->handle() < 0) {
                    VESK_TRACE(TRC_WARNING, "QOTDIHLP:CProcMan::Run: Application has closed but not removed from list\n");
                    continue;
                }
                watched.emplace_back(p);
            }
        }
        std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
        for (auto& p : watched) fds.push_back({p->handle(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            VESK_TRACE(TRC_ERROR, "QOTDIHLP:CProcMan::Run: Wait failed: Error = %d\n", errno);
            continue;
        }
        if (fds[0].revents) {
            std::uint64_t n = 0;
            (void)!::read(wake_.get(), &n, sizeof n);
            continue;
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents) forget(watched[i - 1].get());
    }
}

} // namespace vesk::tdi
