// kvapp: the agent of a user session (see agent/app/agent.h).
#include <cstdio>
#include <cstdlib>

#include "agent/app/agent.h"
#include "agent/challenge/challenge_session.h"
#include "agent/p12wizard/wizard.h"
#include "agent/rac/rac_session.h"
#include "agent/shell/tray.h"
#include "agent/ui/qt/qt_main_loop.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "platform/ui/qt/qt_host.h"

namespace {

using namespace vesk::agent;

bool have_display() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || (platform && *platform);
}

// The import wizard on Qt widgets. Without a display it cannot be shown:
// the start ends with 1 instead of waiting for nobody.
int install_eid(const std::string& path) {
    if (!have_display()) {
        std::fprintf(stderr, "kvapp: InstallEID needs a display\n");
        VESK_TRACE(TRC_ERROR, "KVAPP: InstallEID needs a display\n");
        return 1;
    }
    return vesk::ui::run_with_qt_host(
        "kvapp", [&](vesk::ui::IUiHost& host) { return vesk::agent::p12wizard::KvappImportWizard(path, host); });
}

} // namespace

int main(int argc, char** argv) {
    AgentHooks hooks;
    // One clock for the sessions: the agent's stop ends a session's wait
    // between two polls (the process ends after a stop).
    static vesk::agent::challenge::StoppableClock session_clock;
    hooks.make_challenge = [] {
        return std::make_unique<vesk::agent::challenge::COOBChallange>(
            vesk::agent::challenge::SessionSetup{nullptr, nullptr, &session_clock});
    };
    hooks.stop_sessions = [] { session_clock.stop(); };
    hooks.make_rac = [] { return std::make_shared<vesk::agent::rac::RacSession>(); };
    // The card monitor asks logind whether the user's desktop is there.
    static const std::unique_ptr<vesk::agent::certmove::WorkstationProbe> desktop =
        vesk::agent::certmove::make_logind_probe();
    hooks.make_cert_mover = [](Tray& tray) {
        vesk::agent::certmove::MoverSetup setup;
        setup.tray = &tray;
        setup.probe = desktop.get();
        return std::make_unique<vesk::agent::certmove::CertMover>(setup);
    };
    hooks.install_eid = install_eid;
    // With a display the main loop is the Qt host's, on which the sessions'
    // dialogs run; without one the agent polls and shows none.
    if (have_display()) hooks.run_main_loop = vesk::agent::dialogs::RunMainLoopOnQt;
    return run_agent(argc, argv, hooks);
}
