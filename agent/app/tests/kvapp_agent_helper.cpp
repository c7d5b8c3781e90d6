// kvapp_agent_helper [argument...]: the agent with session doubles, for the
// tests across processes. What the sessions do goes to
// <VESK_ROOT>/sessions.log, one line each:
//   "challenge HOST PORT LOCATION COOKIE OPT" when one starts (it then runs
//   until the file <VESK_ROOT>/release-challenge exists), "challenge done";
//   "rac HOST PORT LOCATION COOKIE OPT" (it runs until stopped), "rac stop";
//   "refresh" for a configuration update.
// KVAPP_TEST_SHELL names the recording shell's file; unset, the agent's own
// shell choice. The installer program is <VESK_ROOT>/veskrun.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/app/agent.h"
#include "core/runtime/os/fd.h"

namespace {

using namespace vesk::agent;
namespace fs = std::filesystem;

fs::path root() { return std::getenv("VESK_ROOT"); }

void note(const std::string& line) { std::ofstream(root() / "sessions.log", std::ios::app) << line << "\n"; }

template <class Session>
std::string describe(const char* kind, const Session& s) {
    return std::string(kind) + " " + narrow(s.HOST) + " " + std::to_string(s.PORT) + " " + narrow(s.LOCATION) + " " +
           narrow(s.COOKIE) + " " + narrow(s.OPT);
}

// Waits until a file of that name is made in the root.
void wait_for_file(const char* name) {
    vyx::Fd in(::inotify_init1(IN_CLOEXEC));
    (void)::inotify_add_watch(in.get(), root().c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    while (!fs::exists(root() / name)) {
        alignas(inotify_event) char buf[4096];
        if (::read(in.get(), buf, sizeof buf) <= 0) return;
    }
}

class TestChallenge final : public COOBChallange {
public:
    std::uint32_t run() override {
        note(describe("challenge", *this));
        wait_for_file("release-challenge");
        note("challenge done");
        return 0;
    }
};

class TestRac final : public COOBRac {
public:
    std::uint32_t run() override {
        note(describe("rac", *this));
        std::unique_lock g(lock_);
        wake_.wait(g, [&] { return stopped_; });
        return 0;
    }
    void stop() override {
        note("rac stop");
        std::lock_guard g(lock_);
        stopped_ = true;
        wake_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

} // namespace

int main(int argc, char** argv) {
    AgentHooks hooks;
    hooks.make_challenge = [] { return std::make_unique<TestChallenge>(); };
    hooks.make_rac = [] { return std::make_shared<TestRac>(); };
    if (const char* shell = std::getenv("KVAPP_TEST_SHELL"))
        hooks.make_shell = [file = std::string(shell)] { return std::make_unique<RecordingShell>(file); };
    hooks.veskrun = (root() / "veskrun").string();
    hooks.refresh_cert_mover = [] { note("refresh"); };
    return run_agent(argc, argv, hooks);
}
