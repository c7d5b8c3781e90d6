// vesklogon: the logon agent of one logon session (root: it writes the PAC
// cache of the machine hive), started by pam_vesk when the session has none.
//
//   vesklogon <session> <uid>
//
// It registers the session over the card logon provider "logon2" with the
// session manager, which then holds the session object and locks the
// session through logind when the provider asks; without a session manager
// the agent holds the object itself. It serves IVeskLogonAgent to root and
// to <uid> under logon_agent_name(<session>), and is the provider's logon
// manager: a lock request that reaches it (its own session object only)
// runs the lock hook (the machine value Software\Qorvel\Logon
// "LockCommand", by default "loginctl lock-session", with the session
// appended as its last argument; no shell) and then locks the session.
// Whether the session is logged on or locked it asks the session object.
// "ready\n" goes to the descriptor VESK_LOGON_READY_FD names once the
// object is published. close_session, SIGTERM and SIGINT end it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/card/manager/card_manager.h"
#include "core/card/providers/identity_providers.h"
#include "core/card/session/session.h"
#include "core/cert/x509cert/attr_value.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/serving_threads.h"
#include "core/runtime/startup/startup.h"
#include "core/security/logon/logon2.h"
#include "core/security/logon/logon_context.h"
#include "platform/logon/logon_agent.h"

extern char** environ;

using namespace vesk;

namespace {

constexpr int kServingThreads = 4;
constexpr int kPollMs = 500;
// How long authenticate waits for the background read of the cards.
constexpr auto kCardWait = std::chrono::seconds(30);
constexpr const char* kDefaultLockCommand = "loginctl lock-session";

std::atomic<bool> g_stop{false};

// The lock hook's words: the machine value, else the default.
std::vector<std::string> lock_command() {
    std::string text = kDefaultLockCommand;
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Qorvel", "Logon", nullptr, 0) == vyx::CfgOk) {
        vyx::CfgKeyPtr key(k);
        char value[1024] = {};
        std::uint32_t size = sizeof value - 1;
        if (vyx::CfgGetValue(k, "LockCommand", vyx::CfgTypeString, 0, value, &size) == vyx::CfgOk && value[0])
            text = std::string(value, ::strnlen(value, sizeof value));
    }
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// True when a context's UPN (the part before '@') or rule account
// is `user`.
bool context_names(CContext2& context, const std::string& user) {
    for (const Ref<ICredentialProvider>& p : context.providers) {
        LibString kind;
        if (p->get_name(kind.put()) || !kind.get()) continue;
        const std::string k = kind.c_str();
        if (k != "UPN" && k != "RULE") continue;
        IBase* it = nullptr;
        for (;;) {
            LibString name;
            std::uint32_t type = 0;
            if (p->list_objects(&it, name.put(), type)) break;
            if (type != kCredIdentity) continue;
            Ref<IBase> object;
            if (p->lookup(name.c_str(), type, object.put())) continue;
            Ref<ISecIdentity> identity = object.query<ISecIdentity>();
            LibString userid;
            if (!identity || identity->get_userid(userid.put()) || !userid.get()) continue;
            std::string id = userid.c_str();
            if (k == "UPN") id = id.substr(0, id.find('@'));
            if (id == user) {
                if (it) it->release();
                return true;
            }
        }
    }
    return false;
}

class LogonAgent final : public IVeskLogonAgent, public ISecLogonManager, public sComBase {
public:
    LogonAgent(std::uint32_t session, std::uint32_t uid) : session_id_(session), uid_(uid) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IVeskLogonAgent, ISecLogonManager>(this, id, out);
    }

    // The session object over "logon2" with the session's card server: the
    // session manager's when it makes one, else one of this process.
    std::uint32_t make_session() {
        return VeskCreateSession(static_cast<ISecLogonManager*>(this), "logon2", session_.put());
    }
    void end_session() {
        if (!session_) return;
        (void)session_->logoff();
        // A session of this process lets go of the card server and of this
        // manager. The session manager's has no detach across processes
        // (an unknown method there); it goes when a later create_session of
        // the session replaces its manager.
        (void)session_->detach(1);
        session_.reset();
    }

    // IVeskLogonAgent
    std::uint32_t authenticate(const char* user, const char* pin) override {
        if (std::uint32_t rc = admit()) return rc;
        if (!user || !pin) return VeskReportError(E_INVALID_PARAMETER, "%s", "No user or PIN");
        SecureBuffer kept(pin, std::strlen(pin) + 1);
        secure_wipe(const_cast<char*>(pin), std::strlen(pin));
        std::lock_guard g(operation_lock_);
        Ref<ISecCredentials> card = card_for(user);
        if (!card) {
            VESK_TRACE(TRC_ERROR, "VESK: No card names the user %s\n", user);
            return VeskReportError(E_ACCESS_DENIED, "No card for %s", user);
        }
        Ref<ISComAny> value;
        if (std::uint32_t rc = sComCreateAny(value.put())) return rc;
        if (std::uint32_t rc = value->set_type(kAnyStringType)) return rc;
        if (std::uint32_t rc = value->write_string(reinterpret_cast<const char*>(kept.data()))) return rc;
        kept.clear();
        ISComAny* typed = value.get();
        const bool locked = logged_on_ && !session_logged_on();
        if (std::uint32_t rc = session_->select_logon_credential(card.get())) return rc;
        if (locked) {
            if (user_ != user) return VeskReportError(E_ACCESS_DENIED, "The session of %s is locked", user_.c_str());
            if (std::uint32_t rc = session_->unlock(&typed)) return rc;
            VESK_TRACE(TRC_FLOW, "VESK: Session of %s unlocked\n", user);
        } else {
            Ref<ISecCredentials> out;
            if (std::uint32_t rc = session_->logon(&typed, out.put())) return rc;
            VESK_TRACE(TRC_FLOW, "VESK: %s logged on\n", user);
        }
        user_ = user;
        logged_on_ = true;
        return 0;
    }
    std::uint32_t check_user(const char* user) override {
        if (std::uint32_t rc = admit()) return rc;
        std::lock_guard g(operation_lock_);
        if (!user || !logged_on_ || user_ != user) return VeskReportError(E_ACCESS_DENIED, "Not logged on");
        return 0;
    }
    std::uint32_t close_session() override {
        if (std::uint32_t rc = admit()) return rc;
        {
            std::lock_guard g(operation_lock_);
            if (session_) (void)session_->logoff();
            logged_on_ = false;
            user_.clear();
        }
        VESK_TRACE(TRC_FLOW, "VESK: Logon session %u closed\n", session_id_);
        g_stop = true;
        return 0;
    }
    std::uint32_t get_state(std::uint32_t& state) override {
        if (std::uint32_t rc = admit()) return rc;
        state = !logged_on_ ? kLogonIdle : session_logged_on() ? kLogonLoggedOn : kLogonLocked;
        return 0;
    }

    // ISecLogonManager
    std::uint32_t status_update(std::int32_t status) override {
        VESK_TRACE(TRC_FLOW, "VESK: Logon status %d\n", status);
        {
            std::lock_guard g(status_lock_);
            status_ = status;
        }
        status_changed_.notify_all();
        return 0;
    }
    std::uint32_t lock_request() override {
        run_lock_hook();
        if (!session_) return 0;
        if (std::uint32_t rc = session_->lock()) return rc;
        VESK_TRACE(TRC_FLOW, "VESK: Session %u locked\n", session_id_);
        return 0;
    }
    std::uint32_t unlock_request() override { return 0; }
    std::uint32_t logoff_request() override { return 0; }
    std::uint32_t cancel_request() override { return 0; }
    std::uint32_t status_callback(const char* text) override {
        VESK_TRACE(TRC_FLOW, "VESK: Logon notice %s\n", text ? text : "");
        return 0;
    }

private:
    ~LogonAgent() override = default;

    std::uint32_t admit() const {
        std::uint32_t uid = 0;
        if (sComQuery(2, &uid, 4) != 0) return 0; // a call from inside the process
        if (uid == 0 || uid == uid_) return 0;
        VESK_TRACE(TRC_ERROR, "VESK: Logon agent call of user %u refused\n", uid);
        return VeskReportError(E_ACCESS_DENIED, "The logon agent serves user %u only", uid_);
    }

    // The provider is logged on (not locked, disconnected or idle): only
    // then does it hand out the session's credential.
    bool session_logged_on() {
        Ref<ISecCredentials> current;
        return session_ && session_->get_current_cred(current.put()) == 0 && current;
    }

    // True when the card in `reader`, whose session credential has the
    // identifier `id`, names the user. The logon context of the card lives
    // with the session object, in the session manager's process: the card is
    // read here again through this process's card server, for its verified
    // certificates' UPNs and rules, the part of its context that names
    // accounts of this machine.
    static bool card_names(const char* reader, const char* id, const std::string& user) {
        Ref<ICardReader> device;
        std::uint32_t present = 0;
        Ref<ICardCard> card;
        Ref<ISecCredentials> credential;
        LibString card_id;
        if (VeskOpenReader(reader, device.put()) || device->card_present(present) || !present ||
            device->open_card(card.put()) || card->identify(credential.put()) || !credential ||
            credential->get_id(card_id.put()) || !card_id.c_str() || std::strcmp(card_id.c_str(), id) != 0)
            return false;
        CContext2 probe;
        CertList certs;
        if (probe.ReadCertIdentities(credential.get(), certs, nullptr, nullptr)) return false;
        return context_names(probe, user);
    }

    // The logon credential of the card that names the user, once the
    // background read of the cards present is done.
    Ref<ISecCredentials> card_for(const std::string& user) {
        const auto end = std::chrono::steady_clock::now() + kCardWait;
        std::map<std::string, bool> judged; // by credential identifier
        for (;;) {
            std::int32_t status = -1;
            if (session_->get_status(status) == 0 && status != 2) {
                IBase* it = nullptr;
                for (;;) {
                    LibString reader;
                    std::int32_t type = 0;
                    Ref<ISecCredentials> cred;
                    if (session_->list_logon_creds(&it, reader.put(), type, cred.put())) break;
                    LibString id;
                    if (cred->get_id(id.put()) || !id.c_str()) continue;
                    auto [at, fresh] = judged.try_emplace(id.c_str(), false);
                    if (fresh) at->second = card_names(reader.c_str(), id.c_str(), user);
                    if (at->second) {
                        if (it) it->release();
                        return cred;
                    }
                }
                // Cards are listed and none is the user's.
                if (status == 3) return nullptr;
            }
            std::unique_lock g(status_lock_);
            if (status_changed_.wait_until(
                    g, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs))) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= end)
                return nullptr;
        }
    }

    void run_lock_hook() {
        std::vector<std::string> words = lock_command();
        if (words.empty()) return;
        words.push_back(std::to_string(session_id_));
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            VESK_TRACE(TRC_ERROR, "VESK: Lock hook %s cannot run\n", argv[0]);
            return;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        VESK_TRACE(TRC_FLOW, "VESK: Lock hook %s ended with %d\n", argv[0], status);
    }

    const std::uint32_t session_id_;
    const std::uint32_t uid_;
    Ref<ISecSessionControl> session_;
    std::mutex operation_lock_; // one PAM operation at a time
    std::atomic<bool> logged_on_{false}; // a user logged on and not logged off
    std::string user_;                    // under operation_lock_
    std::mutex status_lock_;
    std::condition_variable status_changed_;
    std::int32_t status_ = -1;
};

void tell_ready() {
    const char* named = std::getenv("VESK_LOGON_READY_FD");
    if (!named) return;
    const int fd = std::atoi(named);
    ::unsetenv("VESK_LOGON_READY_FD");
    if (fd < 3) return;
    (void)!::write(fd, "ready\n", 6);
    ::close(fd);
}

std::uint32_t run(std::uint32_t session_id, std::uint32_t uid) {
    if (std::uint32_t rc = VeskInitialize(kVeskInitNoNesting | kVeskInitServingThreads)) return rc;
    std::uint32_t result = 0;
    {
        bind_card_proxy_types();
        // The session manager's session object comes as a proxy.
        scom_bind_interface<ISecSession>();
        scom_bind_interface<ISecSessionControl>();
        register_logon_agent_descriptor();
        sComMember<LogonAgent> agent;
        agent.attach(new LogonAgent(session_id, uid));
        result = [&]() -> std::uint32_t {
            if (std::uint32_t rc = agent->make_session()) return rc;
            const std::string name = logon_agent_name(session_id);
            if (std::uint32_t rc = sComPublish(name.c_str(), kSComScopeMachine, &IVeskLogonAgent::iid,
                                               static_cast<IVeskLogonAgent*>(agent.get())))
                return rc;
            if (uid != 0) {
                if (std::uint32_t rc = sComAllowUser(static_cast<IVeskLogonAgent*>(agent.get()), uid)) return rc;
            }
            ServingThreads serving(kServingThreads, kPollMs);
            tell_ready();
            sigset_t set;
            sigemptyset(&set);
            for (int s : {SIGTERM, SIGINT}) sigaddset(&set, s);
            const timespec period{0, kPollMs * 1000000L};
            while (!g_stop) {
                const int sig = sigtimedwait(&set, nullptr, &period);
                if (sig == SIGTERM || sig == SIGINT) break;
            }
            (void)sComUnpublish(name.c_str(), static_cast<IVeskLogonAgent*>(agent.get()));
            return 0;
        }();
        // pam_vesk leaves the agent no standard error to read.
        if (result) VESK_TRACE(TRC_ERROR, "VESK: Logon agent of session %u ends: %u %s\n", session_id, result,
                               VeskGetErrorDesc());
        agent->end_session();
    }
    VeskShutdown();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vesklogon SESSION UID\n");
        return 2;
    }
    char* end = nullptr;
    const unsigned long session = std::strtoul(argv[1], &end, 10);
    if (!*argv[1] || *end) return 2;
    const unsigned long uid = std::strtoul(argv[2], &end, 10);
    if (!*argv[2] || *end) return 2;
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const std::uint32_t rc = run(std::uint32_t(session), std::uint32_t(uid));
    if (rc) std::fprintf(stderr, "vesklogon: %u %s\n", rc, VeskGetErrorDesc());
    return int(rc);
}
