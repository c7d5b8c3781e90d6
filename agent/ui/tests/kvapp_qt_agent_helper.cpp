// kvapp_qt_agent_helper: the agent on its Qt main loop with a challenge
// double that opens a dialog on the agent's host from the request thread.
// <VESK_ROOT>/sessions.log gets "dialog open" once the dialog is up,
// "challenge done" when it has ended (it ends once the file
// <VESK_ROOT>/close-dialog exists) and "refresh" for a configuration update.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/app/agent.h"
#include "agent/shell/agent_shell.h"
#include "agent/ui/qt/qt_main_loop.h"
#include "platform/ui/model/model.h"

namespace {

using namespace vesk::agent;
namespace fs = std::filesystem;

fs::path root() { return std::getenv("VESK_ROOT"); }
void note(const std::string& line) { std::ofstream(root() / "sessions.log", std::ios::app) << line << "\n"; }

// Looks for its file on a timer of the host.
class OpenDialog final : public vesk::ui::Dialog {
public:
    OpenDialog() {
        caption = "open while the agent works";
        add(vesk::ui::ControlKind::Button, vesk::ui::kIdCancel, "Cancel");
    }
    void on_init() override {
        set_timer(1, 20);
        note("dialog open");
    }
    void on_timer(int) override {
        if (fs::exists(root() / "close-dialog")) end(0);
    }
};

class DialogChallenge final : public COOBChallange {
public:
    std::uint32_t run() override {
        vesk::ui::IUiHost* host = vesk::ui::current_host();
        if (!host) {
            note("no host");
            return 1;
        }
        OpenDialog dialog;
        note("ended with " + std::to_string(host->run_modal(dialog)));
        note("challenge done");
        return 0;
    }
};

class IdleRac final : public COOBRac {
public:
    std::uint32_t run() override { return 0; }
    void stop() override {}
};

} // namespace

int main(int argc, char** argv) {
    AgentHooks hooks;
    hooks.make_challenge = [] { return std::make_unique<DialogChallenge>(); };
    hooks.make_rac = [] { return std::make_shared<IdleRac>(); };
    if (const char* shell = std::getenv("KVAPP_TEST_SHELL"))
        hooks.make_shell = [file = std::string(shell)] { return std::make_unique<RecordingShell>(file); };
    hooks.veskrun = (root() / "veskrun").string();
    hooks.refresh_cert_mover = [] { note("refresh"); };
    hooks.run_main_loop = vesk::agent::dialogs::RunMainLoopOnQt;
    return run_agent(argc, argv, hooks);
}
