// The request thread, the reset thread and the logon-helper monitor.
//
// The request and reset threads wait on the agent's own condition
// variables, never on anything another session's agent can set. The request
// thread looks at its lists under the lock before every wait, so a request
// queued while it finished the previous one is never left behind.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/app/logon_register.h"
#include "agent/app/threads.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"

namespace vesk::agent {

namespace {

// VeskInitialize for the life of a worker thread.
class LibraryUse {
public:
    LibraryUse() : rc_(VeskInitialize(0)) {}
    ~LibraryUse() {
        if (rc_ == 0) VeskShutdown();
    }
    std::uint32_t rc() const { return rc_; }

private:
    std::uint32_t rc_;
};

template <class Session>
void fill(Session& s, const SessionFields& f) {
    s.HOST = f.HOST;
    s.PORT = f.PORT;
    s.LOCATION = f.LOCATION;
    s.COOKIE = f.COOKIE;
    s.OPT = f.OPT;
}

void pause_100ms() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

void run_challenge(Workers& w, std::unique_lock<std::mutex>& g) {
    AgentState& st = w.state;
    while (!st.g_lOobChallangeList.empty() && !st.exit_threads) {
        // The record stays in the list, keeping challenges busy, until the
        // session has run; the main thread appends only to an empty list.
        const wChallangeData& r = *st.g_lOobChallangeList.front();
        const std::u16string host = field_text(r.HOST).value_or(u""), opt = field_text(r.OPT).value_or(u""),
                             other = field_text(r.OTHER).value_or(u"");
        g.unlock();
        VESK_TRACE(TRC_ERROR, "OOBThread:: globalOobEvent has data, recieved: HOST: %s, OPT: %s, OTHER: %s!\n",
                   narrow(host).c_str(), narrow(opt).c_str(), narrow(other).c_str());
        std::unique_ptr<COOBChallange> session = w.hooks.make_challenge ? w.hooks.make_challenge() : nullptr;
        if (session) {
            fill(*session, session_fields(host, opt));
            VESK_TRACE(TRC_ERROR,
                       "OOBThread:: recieved: g_pOobChallange->HOST: %s, g_pOobChallange->PORT: %d, "
                       "g_pOobChallange->LOCATION: %s, g_pOobChallange->COOKIE: %s, g_pOobChallange->OPT: %s, "
                       "OTHER DATA: %s\n",
                       narrow(session->HOST).c_str(), int(session->PORT), narrow(session->LOCATION).c_str(),
                       narrow(session->COOKIE).c_str(), narrow(session->OPT).c_str(), narrow(other).c_str());
            if (std::uint32_t rc = session->run())
                VESK_TRACE(TRC_ERROR, "OOBThread:: OOB Client returned error code: %d\n", int(rc));
        }
        VESK_TRACE(TRC_INFO, "OOBThread:: RUN: Challange done\n");
        session.reset();
        g.lock();
        st.g_lOobChallangeList.pop_front();
    }
    VESK_TRACE(TRC_ERROR, "OOBThread:: g_hOobChallangeEvent DONE!\n");
}

void run_rac(Workers& w, std::unique_lock<std::mutex>& g) {
    AgentState& st = w.state;
    while (!st.g_lOobRacList.empty() && !st.exit_threads) {
        const wRacData& r = *st.g_lOobRacList.front();
        const std::u16string host = field_text(r.HOST).value_or(u""), opt = field_text(r.OPT).value_or(u"");
        std::shared_ptr<COOBRac> session = w.hooks.make_rac ? w.hooks.make_rac() : nullptr;
        std::uint32_t rc = 0;
        if (session) {
            fill(*session, session_fields(host, opt));
            st.g_pOobRac = session;
        }
        g.unlock();
        if (session) {
            for (int p = kPictureRacEnterFirst; p < kPictureRacEnterFirst + 4; ++p) {
                w.tray.set_picture(p);
                pause_100ms();
            }
            w.tray.set_picture(kPictureRacIdle);
            rc = session->run();
            if (rc) VESK_TRACE(TRC_ERROR, "OOBThread:: OOB Client RAC returned error code: %d\n", int(rc));
            for (int p = kPictureRacExitFirst; p < kPictureRacExitFirst + 4; ++p) {
                w.tray.set_picture(p);
                pause_100ms();
            }
            w.tray.set_picture(kPictureBusyFirst);
        }
        g.lock();
        st.g_lOobRacList.pop_front();
        st.g_pOobRac.reset();
        VESK_TRACE(TRC_ERROR, "OOBThread:: RUN: Rac done, exitcode: %d\n", int(rc));
        // The reset thread may hold the session a moment longer; the last
        // reference deletes it.
        g.unlock();
        session.reset();
        g.lock();
    }
    VESK_TRACE(TRC_ERROR, "OOBThread:: g_hOobRacEvent DONE!\n");
}

} // namespace

std::uint32_t OOBThread(void* arg) {
    Workers& w = *static_cast<Workers*>(arg);
    VESK_TRACE(TRC_ERROR, "OOBThread:: MAIN\n");
    LibraryUse library;
    if (library.rc()) return library.rc();
    AgentState& st = w.state;
    std::unique_lock g(st.lock);
    VESK_TRACE(TRC_INFO, "OOBThread:: RUN: No data to handle...\n");
    for (;;) {
        st.request_wake.wait(g, [&] {
            return st.exit_threads || !st.g_lOobChallangeList.empty() || !st.g_lOobRacList.empty();
        });
        VESK_TRACE(TRC_ERROR, "OOBThread: Signal recieved!\n");
        if (st.exit_threads) break;
        if (!st.g_lOobRacList.empty()) {
            VESK_TRACE(TRC_ERROR, "OOBThread:: Thread recieved g_hOobRacEvent!\n");
            run_rac(w, g);
        } else {
            VESK_TRACE(TRC_INFO, "OOBThread:: Thread recieved globalOobEvent!\n");
            run_challenge(w, g);
        }
    }
    VESK_TRACE(TRC_ERROR, "OOBThread: Thread is exiting!\n");
    return 0;
}

std::uint32_t hOOBResetThread(void* arg) {
    Workers& w = *static_cast<Workers*>(arg);
    VESK_TRACE(TRC_ERROR, "hOOBResetThread:: MAIN\n");
    LibraryUse library;
    if (library.rc()) return library.rc();
    AgentState& st = w.state;
    std::unique_lock g(st.lock);
    VESK_TRACE(TRC_ERROR, "hOOBResetThread:: RUN: No data to handle...\n");
    for (;;) {
        st.reset_wake.wait(g, [&] { return st.exit_threads || st.resets != 0; });
        if (st.exit_threads) break;
        st.resets = 0;
        VESK_TRACE(TRC_ERROR, "g_hOobResetEvent detected!\n");
        // Held while it is stopped: the request thread's deletion waits for
        // the last reference.
        if (std::shared_ptr<COOBRac> rac = st.g_pOobRac.lock()) {
            g.unlock();
            VESK_TRACE(TRC_ERROR, "Notifying g_pOobRac with stop function!\n");
            rac->stop();
            rac.reset();
            g.lock();
        }
        VESK_TRACE(TRC_ERROR, "hOOBResetThread:: g_hOobResetEvent DONE!\n");
    }
    VESK_TRACE(TRC_ERROR, "hOOBResetThread: Thread is exiting!\n");
    return 0;
}

void KvappSignalStop(Workers& w) {
    std::shared_ptr<COOBRac> rac;
    {
        std::lock_guard g(w.state.lock);
        w.state.exit_threads = true;
        w.state.exit_monitor = true;
        rac = w.state.g_pOobRac.lock();
    }
    w.state.request_wake.notify_all();
    w.state.reset_wake.notify_all();
    const std::uint64_t one = 1;
    (void)!::write(w.monitor_wake, &one, sizeof one);
    if (rac) rac->stop();
    if (w.hooks.stop_sessions) w.hooks.stop_sessions();
}

void request_reset(AgentState& state) {
    VESK_TRACE(TRC_VERBOSE, "ID_DISCONNECT_RAC was detected!\n");
    VESK_TRACE(TRC_VERBOSE, "OnDisconnect function was called!\n");
    VESK_TRACE(TRC_VERBOSE, "ResetOob function was called!\n");
    std::lock_guard g(state.lock);
    ++state.resets;
    state.reset_wake.notify_all();
}

namespace {

// What the LogonHelper key holds now (its string values), to tell a change
// of the key from other writes to the hive.
std::vector<std::pair<std::string, std::string>> logon_helper_values() {
    std::vector<std::pair<std::string, std::string>> v;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "LogonHelper", 0) != vyx::CfgOk) return v;
    vyx::CfgKeyPtr key(raw);
    (void)vyx::CfgListStringValues(raw, &v);
    return v;
}

} // namespace

RegistryWatch::RegistryWatch() : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    const auto change_file = vyx::CfgChangeFile(0);
    if (!watch_ || ::inotify_add_watch(watch_.get(), change_file.parent_path().c_str(), IN_CLOSE_WRITE) < 0) {
        VESK_TRACE(TRC_ERROR, "Unable to open Software\\Qorvel\\Vesk\\LogonHelper key for monitoring. Code: (%d).\n",
                   errno);
        watch_.reset();
    }
    counter_ = vyx::CfgChangeCounter(0);
    values_ = logon_helper_values();
}

bool RegistryWatch::key_changed() {
    alignas(inotify_event) char buf[4096];
    while (watch_ && ::read(watch_.get(), buf, sizeof buf) > 0) {
    }
    const std::uint64_t now = vyx::CfgChangeCounter(0);
    if (now == counter_) return false;
    counter_ = now;
    auto fresh = logon_helper_values();
    if (fresh == values_) return false;
    values_ = std::move(fresh);
    return true;
}

std::uint32_t RegLogonhelperMonitor(void* arg) {
    Workers& w = *static_cast<Workers*>(arg);
    VESK_TRACE(TRC_ERROR, "KVAPP: Start RegLogonhelperMonitor\n");
    std::unique_ptr<RegistryWatch> own;
    RegistryWatch* watch = w.registry;
    if (!watch) watch = (own = std::make_unique<RegistryWatch>()).get();
    for (;;) {
        VESK_TRACE(TRC_ERROR, "Monitoring the registry for qotdihlp publishing.\n");
        pollfd fds[2] = {{w.monitor_wake, POLLIN, 0}, {watch->fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            VESK_TRACE(TRC_ERROR, "Error in WaitForSingleObject (%d).\n", errno);
            break;
        }
        VESK_TRACE(TRC_VERBOSE, "KVAPP: Signal recieved!\n");
        {
            std::lock_guard g(w.state.lock);
            if (w.state.exit_monitor) break;
        }
        if (!(fds[1].revents & POLLIN) || !watch->key_changed()) continue;
        VESK_TRACE(TRC_ERROR, "KVAPP: Signal from g_hRegEvent\n");
        VESK_TRACE(TRC_ERROR, "Change has occurred.\n");
        CAppRegister reg;
        (void)reg.ProcessRegList();
    }
    return 0;
}

} // namespace vesk::agent
