// A user's server without a runtime folder of its session, while nobody
// holds the abstract names of the next processes: it listens in the one
// place of its uid that root made for it, where root and other users find
// it. Runs alone: the names taken are those of whatever starts next.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/runtime/scom/tests/scom_remote_test_util.h"
#include "testing/as_nobody.h"

namespace vesk::testing {
namespace {

constexpr std::uint32_t kUser = 4321;

long last_pid() {
    std::ifstream in("/proc/sys/kernel/ns_last_pid");
    long pid = 0;
    in >> pid;
    return pid;
}

// Connects to "SCOM-<pid>" of the process and has one message echoed.
bool echoes(pid_t pid) {
    std::string name = "SCOM-" + std::to_string(pid);
    int h = vyx::IpcOpen(std::uint32_t(pid), name.c_str());
    if (h < 0) return false;
    bool ok = vyx::IpcWrite(h, "ping", 4) == 4;
    std::string got;
    for (int i = 0; ok && i < 100 && got.empty(); ++i) {
        vyx::IoFdSet set;
        set.set(h);
        vyx::IoTimeval tv{0, 100000};
        (void)vyx::IoSelect(h + 1, set.data(h + 1), nullptr, nullptr, &tv);
        vyx::IpcMsg* m = nullptr;
        int n = vyx::IpcRecv(h, &m);
        if (n > 0) got.assign(reinterpret_cast<const char*>(vyx::IpcMsgData(m)), std::size_t(n));
        if (m) vyx::IpcMsgFree(h, m);
        if (n == 0) break;
    }
    vyx::IpcClose(h);
    return got == "ping";
}

class HostileLocalUsersEndpoints : public HostileUserTest {};

TEST_F(HostileLocalUsersEndpoints, AServerWithoutARuntimeFolderIsFoundWhenTheAbstractNamesAreTaken) {
    // The machine's runtime folder as /run/qorvel is: root's, where no other
    // user can make anything.
    ASSERT_EQ(::chmod((root_.path() / "run").c_str(), 0755), 0);
    ASSERT_EQ(start_server().size(), 44u);
    const auto nobodys = root_.path() / "nobody";
    std::filesystem::create_directory(nobodys);
    std::filesystem::permissions(nobodys, std::filesystem::perms(0777));
    long first = last_pid() + 1;
    ChildProcess squatter("ipc_peer_helper", {"--nobody", "squat", std::to_string(first), "3000",
                                              (nobodys / "ipc").string(), (nobodys / "done").string()});
    ASSERT_FALSE(wait_for_text(nobodys / "done", std::chrono::seconds(60)).empty());

    // The user's server, started with no runtime folder from a session,
    // after one call of a root server (which makes the user's place).
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = xdg ? xdg : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    ChildProcess user("ipc_peer_helper",
                      {"--user", std::to_string(kUser), "own-endpoint", std::to_string(server_->pid())});
    if (xdg) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    EXPECT_GE(user.pid(), first);
    EXPECT_LT(user.pid(), first + 3000);

    bool reached = false;
    for (int i = 0; i < 200 && !reached && !user.wait(std::chrono::milliseconds(0)); ++i) {
        reached = echoes(user.pid());
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(reached) << "root did not reach the user's server";
    const pid_t pid = user.pid();
    EXPECT_EQ(run_as_nobody([pid] { return echoes(pid) ? 0 : 1; }), 0) << "another user did not reach it";

    struct stat st{};
    const auto place = root_.path() / "run" / ("ipc-" + std::to_string(kUser));
    ASSERT_EQ(::stat(place.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_TRUE(fresh_call());
}

} // namespace
} // namespace vesk::testing
