#pragma once
// The agent of one user session: start-up, the single-instance hand-over,
// the request intake and the worker threads.
//
// One agent runs per user: it holds flock on kvapp.lock and listens on the
// UNIX socket kvapp.sock, both in the user's own lock folder of the runtime
// folder. A second start hands its request over that socket and ends. The
// machine's stop file kvapp.stop (in the machine runtime folder, honoured
// only when root owns it) stops every agent of every user.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/app/requests.h"
#include "agent/certmove/cert_mover.h"
#include "agent/app/sessions.h"
#include "agent/shell/agent_shell.h"

namespace vesk::agent {

class Tray;

// The agent's main loop as a dialog host's event loop runs it: the
// descriptors it waits on (asked again after each turn, as the tray's bus
// may change its own), `turn` to handle what is ready without waiting
// (false once the agent stops), and how long the loop may sleep before the
// next turn is due anyway (-1: no limit).
struct MainLoop {
    std::function<std::vector<int>()> fds;
    std::function<bool()> turn;
    std::function<int()> timeout_ms;
};

// What a build of the agent brings: its sessions, its shell and its
// installer step (tests bring doubles).
struct AgentHooks {
    ChallengeFactory make_challenge;
    RacFactory make_rac;
    // Told when the agent stops, from the stopping thread, so that a running
    // challenge session ends its wait; null: nothing to tell.
    std::function<void()> stop_sessions;
    // Null: the StatusNotifierItem shell when the desktop has a watcher,
    // else none.
    std::function<std::unique_ptr<IAgentShell>()> make_shell;
    // The program that runs the PKCS#11 installer (`veskrun <libvesk.so>
    // Install`); empty: veskrun beside this program.
    std::string veskrun;
    // The certificate mover over the agent's tray; null: none (RunCertMover
    // is not started).
    std::function<std::unique_ptr<certmove::CertMover>(Tray&)> make_cert_mover;
    // Told of each rescan on "config-update" (after the mover's own).
    std::function<void()> refresh_cert_mover;
    // "InstallEID <file>": the import wizard's exit code; null: refused with 1.
    std::function<int(const std::string& path)> install_eid;
    // Runs the main loop on the program's dialog host, so that dialogs and
    // the hand-over socket share one thread; null: the agent's own poll.
    std::function<int(const MainLoop& loop)> run_main_loop;
};

// The program: the exit code.
int run_agent(int argc, char** argv, const AgentHooks& hooks);

// Where the agent's socket, lock and stop file are.
std::filesystem::path agent_socket_path();
std::filesystem::path agent_lock_path();
std::filesystem::path agent_stop_path();

// The hand-over message: the kind as text ("1337", "1338" or
// "config-update"), a newline, then the record's bytes.
std::string handover_message(std::uint32_t kind, const void* record, std::size_t size);

// The requests awaiting the request thread and what the worker threads
// share. Lists are appended by the main thread and emptied by the request
// thread; a request stays in its list until its session has run, which
// keeps its kind busy.
class AgentState {
public:
    std::mutex lock; // guards everything below
    std::condition_variable request_wake; // the request thread: a list or the exit flag changed
    std::condition_variable reset_wake;   // the reset thread: a reset or the exit flag
    std::deque<std::unique_ptr<wChallangeData>> g_lOobChallangeList;
    std::deque<std::unique_ptr<wRacData>> g_lOobRacList;
    bool exit_threads = false;   // the request and reset threads end
    bool exit_monitor = false;   // the logon-helper monitor ends
    std::uint32_t resets = 0;    // reset requests not yet handled
    std::weak_ptr<COOBRac> g_pOobRac; // the running administration session
    bool rac_queued() {
        std::lock_guard g(lock);
        return !g_lOobRacList.empty();
    }
};

// Request intake: a hand-over message's kind and record bytes, checked and
// queued; false when refused (traced). A request whose server is not in the
// machine's allow-list is refused with its host in `refused_host`.
bool take_request(AgentState& state, const std::string& kind, const std::string& record,
                  std::string* refused_host = nullptr);

// The error text of a server that the allow-list does not admit.
std::string not_allowed_text(const std::string& host);

} // namespace vesk::agent
