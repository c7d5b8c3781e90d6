#pragma once
// What the card server program's tests share (test code only): each test
// runs its own vesksm in its own VESK_ROOT, which starts qocard on demand;
// clients are qocard-client processes, helpers and the test process itself.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/card/manager/session_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "testing/as_nobody.h"
#include "testing/cardsim/sim_reader.h"
#include "testing/cardsim/vicc.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::testing::qocard_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::string kBin = VESK_BIN_DIR;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// True once `pred` holds; the bound is for a busy machine, not a measure.
template <class Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

inline std::uint32_t own_session() {
    std::uint32_t s = 0;
    if (vyx::OsGetSessionId(std::uint32_t(::getpid()), &s) != 0) s = 0;
    return s;
}

// True when the process ends within the limit (a zombie counts as ended).
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    vyx::Fd fd(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return true;
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, int(limit.count())) > 0;
}

inline bool alive(pid_t pid) { return !ends_within(pid, 0ms); }

using cardsim::ViccCard;

// A program of the tree with its output in a file.
class Program {
public:
    Program(const std::string& name, const std::string& args, const fs::path& out)
        : out_(out), child_("/bin/sh", {"-c", "exec " + shell_quote(kBin + "/" + name) + " " + args + " > " +
                                                  shell_quote(out.string()) + " 2>&1"}) {}
    std::string output() const { return slurp(out_); }
    ChildProcess& child() { return child_; }

private:
    fs::path out_;
    ChildProcess child_;
};

class QocardTest : public RootedTest {
protected:
    void SetUp() override {
        // As CI does: root, so that nobody can play the other user.
        ASSERT_EQ(::geteuid(), 0u) << "these tests run as root";
        share_root_with_every_user();
        // No pcscd but the test's own is ever reached.
        ::setenv("PCSCLITE_CSOCK_NAME", (root_.path() / "no-pcscd.comm").c_str(), 1);
        int status = 0;
        const std::string out = run_command(shell_quote(helper_path("vesk-testroot")) + " " +
                                                shell_quote(root_.path().string()) + " 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
    }
    void TearDown() override {
        stop_sessman();
        ::unsetenv("QOCARD_FAKE_OUT");
    }

    void start_sessman() {
        sessman_ = std::make_unique<ChildProcess>(kBin + "/vesksm");
        ASSERT_TRUE(eventually([&] { return sessman_pid() == std::uint32_t(sessman_->pid()); }))
            << "vesksm did not publish its object";
    }
    void stop_sessman() {
        if (!sessman_) return;
        ::kill(sessman_->pid(), SIGTERM);
        EXPECT_TRUE(sessman_->wait(20s).has_value());
        sessman_.reset();
    }

    // The machine scope's reference of the session manager (20 bytes).
    static bool sessman_ref(std::uint8_t (&ref)[20]) {
        vyx::CfgKey raw = nullptr;
        if (vyx::CfgOpenKey(&raw, "Qorvel", "sCom", "Objects", 0) != vyx::CfgOk) return false;
        vyx::CfgKeyPtr key(raw);
        std::uint32_t type = 0, size = sizeof ref;
        return vyx::CfgQueryValue(raw, kSessionManagerName, &type, ref, &size) == vyx::CfgOk && size == 20;
    }
    static std::uint32_t sessman_pid() {
        std::uint8_t ref[20];
        if (!sessman_ref(ref)) return 0;
        return std::uint32_t(ref[4]) | std::uint32_t(ref[5]) << 8 | std::uint32_t(ref[6]) << 16 |
               std::uint32_t(ref[7]) << 24;
    }
    static std::string sessman_ior() {
        std::uint8_t ref[20];
        if (!sessman_ref(ref)) return "";
        std::string out = "IOR:";
        char hex[3];
        for (std::uint8_t b : ref) {
            std::snprintf(hex, sizeof hex, "%02X", b);
            out += hex;
        }
        return out;
    }

    // The card server of a session, by its pidfile.
    pid_t card_server_pid(std::uint32_t session) const { return card_server_pid_of(session, 0); }
    // The card server of session 0 (no audit session) for a uid.
    pid_t card_server_pid_of(std::uint32_t session, std::uint32_t uid) const {
        std::string name = "cardserver-" + std::to_string(session);
        if (session == 0 && uid != 0) name += "-" + std::to_string(uid);
        const std::string text = slurp(root_.path() / "run" / (name + ".pid"));
        return text.empty() ? -1 : pid_t(std::stol(text));
    }

    // The card server of this session, started by a client's reader call;
    // -1 when none came.
    pid_t started_card_server() const {
        int status = -1;
        const std::string out = client("count", &status);
        EXPECT_EQ(status, 0) << out;
        return status == 0 ? card_server_pid(own_session()) : -1;
    }

    static std::string client(const std::string& args, int* status, const std::string& input = "") {
        std::string cmd = shell_quote(kBin + "/qocard-client") + " " + args + " 2>&1";
        if (!input.empty()) cmd = "printf " + shell_quote(input) + " | " + cmd;
        return run_command(cmd, status);
    }

    // How long clients wait for a card server start (the machine value).
    static void set_start_timeout(std::uint32_t ms) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "CardServer", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        EXPECT_EQ(vyx::CfgSetValue(k, "StartTimeout", vyx::CfgTypeDword, 0, 0, &ms, sizeof ms), vyx::CfgOk);
    }

    // The error lines of every program go to its log file.
    static void trace_errors() {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Debug", "*", vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        std::uint32_t flags = 0x02;
        EXPECT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &flags, 4), vyx::CfgOk);
    }

    // This process's in-process card server gets a fake soft reader driver
    // with one type-1 reader, "Soft A".
    static void use_fake_soft_driver(cardsim::SimDriverPlan& plan) {
        plan.readers.push_back(
            sComMember<cardsim::SimReaderDevice>::adopt(new cardsim::SimReaderDevice("Soft A", kReaderSoft)));
        const ReaderDriverFactory fake{&cardsim::SimReaderDriver::make, &plan};
        card_manager_set_local_drivers(&fake, 1);
    }

    std::unique_ptr<ChildProcess> sessman_;
};

// This test process as a client of the library.
class Library {
public:
    Library() {
        ok_ = VeskInitialize(0) == 0;
        bind_card_proxy_types();
        register_session_manager_descriptor();
    }
    ~Library() {
        if (ok_) VeskShutdown();
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

} // namespace vesk::testing::qocard_test
