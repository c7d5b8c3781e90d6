// rlp_host_helper
// The host service of the TDI helper for the remote logon tests across
// processes: registers the libssl engine and the remote logon kind, keeping
// a reference to every connection it makes, runs VeskTdiHelpRun, and calls
// VeskTdiHelpStop on SIGTERM. SIGUSR1 stands for a card removal: the
// process object of every connection made so far is told, as the card
// server tells it (the soft EID of the tests has no card that could go).
// Its exit code is VeskTdiHelpRun's result.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/security/tdi/process.h"
#include "core/security/tdi/rlp_connection.h"
#include "core/security/tdi/run.h"
#include "core/security/tls/ssl_facade.h"
#include "platform/sslengine/openssl_engine.h"

namespace {

using namespace vesk;
using namespace vesk::tdi;

std::mutex g_lock; // guards g_made
std::vector<sComMember<TConnection>> g_made;

TConnection* make(const ConnectionArgs& args) {
    TConnection* c = RLP_Connection::make(args);
    if (c) {
        std::lock_guard g(g_lock);
        g_made.emplace_back(c);
    }
    return c;
}

void card_removed() {
    std::vector<sComMember<TConnection>> made;
    {
        std::lock_guard g(g_lock);
        made = g_made;
    }
    for (auto& c : made)
        if (CProcess* p = c->process()) (void)static_cast<ICardCallback*>(p)->card_out("");
}

} // namespace

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (int sig = 0; sigwait(&set, &sig) == 0;) {
            if (sig == SIGUSR1) {
                card_removed();
                continue;
            }
            (void)VeskTdiHelpStop();
            return;
        }
    }).detach();
    ISslEngine* engine = nullptr;
    if (VeskCreateOpenSslEngine(&engine) != 0) return 90;
    (void)VeskRegisterSSLEngine(engine);
    engine->release();
    (void)tdi_register_connection_kind(ConnectionKind::remote_logon, &make);
    const std::int32_t rc = VeskTdiHelpRun();
    {
        std::lock_guard g(g_lock);
        g_made.clear();
    }
    std::fprintf(stderr, "rlp_host_helper: VeskTdiHelpRun returned %d\n", int(rc));
    std::fflush(stderr);
    ::_exit(rc > 255 ? 254 : int(rc));
}
