// kvapp_challenge_agent_helper: the agent with the real challenge session,
// for the test that hands it a URL through the kvapp program. Only the
// user is scripted: the dialogs run on a scripted host that chooses the
// certificate, expecting the SP line KVAPP_TEST_SP, and types the PIN
// KVAPP_TEST_PIN; the card manager holds the soft reader KVAPP_TEST_CARD
// of the root, inserted. KVAPP_TEST_SHELL names the recording shell's file;
// the installer program is <VESK_ROOT>/veskrun.
// Each session ends with one line in <VESK_ROOT>/sessions.log:
// "challenge <result> <what the script missed, or ok>".
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/app/agent.h"
#include "agent/challenge/challenge_session.h"
#include "agent/shell/agent_shell.h"
#include "agent/ui/cert_select.h"
#include "agent/ui/pin_dialog.h"
#include "agent/ui/tests/soft_cards.h"
#include "core/card/local/local_card_server.h"
#include "core/runtime/base/object_model.h"
#include "platform/ui/script/scripted_host.h"

namespace {

using namespace vesk;
using namespace vesk::agent;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void note(const std::string& line) {
    std::ofstream(std::filesystem::path(env("VESK_ROOT")) / "sessions.log", std::ios::app) << line << "\n";
}

// The session the request thread runs, with the test's user and cards. The
// scripted host is made on this thread, which makes it the dialogs' thread.
class ScriptedUserChallenge final : public agent::COOBChallange {
public:
    std::uint32_t run() override {
        using namespace vesk::ui::step;
        Ref<ICardCardServerEx> server;
        if (VeskCreateLocalCardServer(server.put()) || local_card_server_start(server.get(), nullptr, {})) {
            note("challenge - no card server");
            return 1;
        }
        dialogs::testing::SoftCards cards(server.get());
        cards.insert(env("KVAPP_TEST_CARD"));
        ui::ScriptedUiHost host({expect_text(dialogs::kIdcSpName, env("KVAPP_TEST_SP")), ok(),
                                 type(dialogs::kIdcPin, env("KVAPP_TEST_PIN")), ok(), expect_end(dialogs::kPinSigned),
                                 expect_end(0)});
        challenge::COOBChallange session({&host, &cards, nullptr});
        session.HOST = HOST;
        session.PORT = PORT;
        session.LOCATION = LOCATION;
        session.COOKIE = COOKIE;
        session.OPT = OPT;
        const std::uint32_t rc = session.run();
        const std::string verdict = host.verdict();
        note("challenge " + std::to_string(rc) + " " + (verdict.empty() ? "ok" : verdict));
        return rc;
    }
};

} // namespace

int main(int argc, char** argv) {
    AgentHooks hooks;
    hooks.make_challenge = [] { return std::make_unique<ScriptedUserChallenge>(); };
    if (const std::string shell = env("KVAPP_TEST_SHELL"); !shell.empty())
        hooks.make_shell = [shell] { return std::make_unique<RecordingShell>(shell); };
    hooks.veskrun = (std::filesystem::path(env("VESK_ROOT")) / "veskrun").string();
    return run_agent(argc, argv, hooks);
}
