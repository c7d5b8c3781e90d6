// Card logon through PAM: Debian's pamtester under libpam-wrapper with a
// service folder of the test's own, pam_vesk and the logon agent it starts,
// in a VESK_ROOT prepared by vesk-testroot with its own vesksm, against the
// MyEID model with its PKCS#15 application in the vpcd reader of a private
// pcscd. A rule in the machine hive maps the card's "auth" certificate (one
// this test issued for the card's key, under a CA it trusts) to the account.
// The test runs in an audit session of its own, which python-dbusmock's
// logind on a private system bus knows as "c1": vesksm holds the logon
// session and locks it there.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/messages/tests/ca_trust.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "platform/logon/logon_agent.h"
#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/cardsim/vicc.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/pamtester.h"
#include "testing/private_bus.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::shell_quote;

const std::string kBin = VESK_BIN_DIR;
constexpr const char* kPin = "Qz57w1";
constexpr const char* kAccount = "vesktest";
constexpr const char* kPassword = "pass-of-vesktest";
constexpr const char* kLogindSession = "c1";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";

std::string q(const fs::path& p) { return shell_quote(p.string()); }

void run_ok(const std::string& command) {
    int status = -1;
    const std::string out = run_command(command + " 2>&1", &status);
    ASSERT_EQ(status, 0) << command << "\n" << out;
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <class F>
bool until(F done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

class PamVeskTest : public testing::RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the session manager and the logon agent run as root";
        // An audit session of the test's own, which pamtester, the agent and
        // vesksm's callers inherit.
        std::ofstream("/proc/self/loginuid") << "0";
        ASSERT_EQ(vyx::OsGetSessionId(std::uint32_t(::getpid()), &session_), 0);
        ASSERT_NE(session_, 0u) << "no audit session";
        root_dir_ = root_.path();
        run_ok(shell_quote(testing::helper_path("vesk-testroot")) + " " + q(root_dir_));
        ASSERT_EQ(VeskInitialize(0), 0u) << VeskGetErrorDesc();
        initialised_ = true;
        register_logon_agent_descriptor();
        make_card();
        machine_values();
        start_logind();
        start_pcscd_and_sessman();
        write_service();
    }
    void TearDown() override {
        card_.reset();
        // vesksm stops its card servers on SIGTERM.
        if (sessman_) {
            ::kill(sessman_->pid(), SIGTERM);
            if (!sessman_->wait(std::chrono::seconds(30))) sessman_->kill();
        }
        // An agent left behind by a failed test ends with its session.
        if (Ref<IVeskLogonAgent> a = agent()) (void)a->close_session();
        pcscd_.reset();
        bus_.reset();
        if (initialised_) VeskShutdown();
    }

    // The card's own key under a certificate of this test's CA, whose CRL
    // the root holds; the card's other objects are the standard card's.
    void make_card() {
        const fs::path d = scratch_.path();
        run_ok("cd " + q(d) +
               " && openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=PamCA -keyout ca.key -out ca.pem"
               " -addext basicConstraints=critical,CA:TRUE"
               " && openssl genrsa -out user.key 1024"
               " && openssl req -new -key user.key -subj /CN=pam-card-user -out user.csr"
               " -addext keyUsage=digitalSignature,keyEncipherment -addext basicConstraints=CA:FALSE"
               " && openssl x509 -req -in user.csr -copy_extensions copyall -CA ca.pem -CAkey ca.key"
               " -set_serial 0x51 -days 30 -outform DER -out user.der");
        messages_test::trust_ca_with_crl(d, {});
        model_ = card_with(d / "user.key", d / "user.der");
        ASSERT_TRUE(model_);
    }
    // A card of the same CA whose certificate no rule maps.
    std::shared_ptr<cardsim::KeyCardModel> other_card() {
        const fs::path d = scratch_.path();
        run_ok("cd " + q(d) +
               " && openssl genrsa -out other.key 1024"
               " && openssl req -new -key other.key -subj /CN=pam-other-user -out other.csr"
               " -addext keyUsage=digitalSignature,keyEncipherment -addext basicConstraints=CA:FALSE"
               " && openssl x509 -req -in other.csr -copy_extensions copyall -CA ca.pem -CAkey ca.key"
               " -set_serial 0x52 -days 30 -outform DER -out other.der");
        return card_with(d / "other.key", d / "other.der");
    }
    std::shared_ptr<cardsim::KeyCardModel> card_with(const fs::path& key, const fs::path& cert) {
        cardsim::ModelOptions options = cardsim::pkcs15_card_options();
        options.key1 = key.string();
        options.pin1 = kPin;
        cardsim::Pkcs15Layout layout;
        std::shared_ptr<cardsim::KeyCardModel> model = cardsim::personalised_myeid(options, &layout);
        EXPECT_TRUE(model);
        if (!model || layout.certs.empty()) return nullptr;
        const std::vector<std::uint8_t> der = testing::read_file(cert);
        layout.certs[0].der.assign(der.begin(), der.end());
        layout.certs[0].file.clear();
        cardsim::FileNode* app = nullptr;
        for (auto& c : model->files().mf().children)
            if (c->fid == 0x5015) app = c.get();
        EXPECT_NE(app, nullptr);
        if (!app) return nullptr;
        cardsim::pkcs15_write_files(model->files(), *app, layout);
        return model;
    }
    // The rule and the machine role that applies it.
    void machine_values() {
        set("Qorvel", "Logon", nullptr, "MachineType", std::uint32_t(2));
        // Every trace on, so that the PIN check below reads full logs.
        for (const char* module : {"*", "vesk", "vesklogon", "pam_vesk"})
            set("Qorvel", "Debug", module, "DebugFlags", std::uint32_t(0xFF));
        const std::uint8_t cn[] = {0x55, 0x04, 0x03};
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Holtrane", "Rules\\pam", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "Oid", vyx::CfgTypeBinary, 0, 0, cn, sizeof cn), vyx::CfgOk);
        for (auto [name, value] : {std::pair{"Match", "pam-card-user"}, std::pair{"Account", kAccount},
                                   std::pair{"Description", "PAM test"}})
            ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, value, std::uint32_t(std::strlen(value) + 1)),
                      vyx::CfgOk);
    }
    // The machine's switch of local card logon, as the logon policy page
    // writes it.
    static void set_switch(std::uint32_t disabled) {
        set(nullptr, nullptr, kCardLogonSwitchKey, kCardLogonSwitchValue, disabled);
    }
    static void set(const char* vendor, const char* product, const char* path, const char* name, std::uint32_t v) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, vendor, product, path, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeDword, 0, 0, &v, sizeof v), vyx::CfgOk);
    }
    static void set(const char* vendor, const char* product, const char* path, const char* name, const std::string& v) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, vendor, product, path, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, v.c_str(), std::uint32_t(v.size() + 1)),
                  vyx::CfgOk);
    }
    // The login manager of the test's bus with the test's session in it; its
    // LockSession locks the session named, as logind's does (the session
    // object's Lock signal).
    void start_logind() {
        bus_ = std::make_unique<testing::PrivateSystemBus>(
            scratch_.path(), "logind",
            std::string("call ") + kLogind + " " + kLogindPath + " org.freedesktop.login1.Manager ListSessions");
        ASSERT_TRUE(bus_->ready()) << "the login manager mock did not come";
        const std::string session_path = std::string(kLogindPath) + "/session/" + kLogindSession;
        mock(kLogindPath, "AddSession", std::string("ssusb ") + kLogindSession + " seat0 0 root true");
        mock(session_path, "UpdateProperties",
             "sa{sv} org.freedesktop.login1.Session 1 Audit u " + std::to_string(session_));
        mock(kLogindPath, "AddMethod",
             "sssss org.freedesktop.login1.Manager LockSession s \"\" " +
                 shell_quote("objects['" + std::string(kLogindPath) +
                             "/session/' + args[0]].EmitSignal('org.freedesktop.login1.Session', 'Lock', '', [])"));
    }
    std::string mock(const std::string& path, const std::string& method, const std::string& args) {
        int status = -1;
        const std::string out = bus_->mock(kLogind, path, method, args, &status);
        EXPECT_EQ(status, 0) << method << " " << args << ": " << out;
        return out;
    }
    void insert_card() {
        card_ = std::make_unique<cardsim::ViccCard>(model_, pcscd_->port());
        ASSERT_TRUE(pcscd_->wait_for_card(0, 30000)) << "pcscd saw no card";
    }
    void start_pcscd_and_sessman() {
        pcscd_ = std::make_unique<cardsim::PrivatePcscd>(scratch_.path() / "pcscd");
        const std::string why = pcscd_->start();
        ASSERT_EQ(why, "");
        insert_card();
        // The socket variable came into this process's environment.
        sessman_ = std::make_unique<testing::ChildProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec env VESK_ROOT=" + q(root_dir_) + " " + shell_quote(kBin + "/vesksm") +
                                               " 2> " + q(scratch_.path() / "vesksm.log")});
        const std::string reader = cardsim::PrivatePcscd::reader_name(0);
        const std::string list =
            "VESK_ROOT=" + q(root_dir_) + " " + shell_quote(kBin + "/qocard-client") + " list 2>&1";
        std::string readers;
        ASSERT_TRUE(until(
            [&] {
                int s = -1;
                readers = run_command(list, &s);
                return s == 0 && readers.find(reader) != std::string::npos;
            },
            std::chrono::seconds(60)))
            << "the card server did not list " << reader << ": " << readers;
    }
    void write_service() {
        const fs::path dir = scratch_.path() / "pam.d";
        fs::create_directories(dir);
        std::ofstream out(dir / "vesk");
        const std::string module = kBin + "/pam_vesk.so";
        out << "auth required " << module << " agent=" << kBin << "/vesklogon\n"
            << "account required " << module << "\n"
            << "session required " << module << "\n";
    }
    // The service "vesk-password": the card first, and when the card does not
    // take part the password that pam_matrix (libpam-wrapper's password
    // module) keeps for kAccount in a file of the test's own.
    void write_password_service() {
        const std::string matrix = testing::pam_matrix_module();
        ASSERT_FALSE(matrix.empty()) << "libpam-wrapper's pam_matrix.so is missing";
        const fs::path passdb = scratch_.path() / "passdb";
        std::ofstream(passdb) << kAccount << ":" << kPassword << ":vesk-password\n";
        const std::string module = kBin + "/pam_vesk.so";
        const std::string db = " passdb=" + passdb.string() + "\n";
        std::ofstream out(scratch_.path() / "pam.d" / "vesk-password");
        out << "auth [success=done ignore=ignore default=die] " << module << " agent=" << kBin << "/vesklogon\n"
            << "auth required " << matrix << db << "account required " << module << "\n"
            << "account required " << matrix << db << "session required " << module << "\n"
            << "session required " << matrix << db;
    }
    // pamtester for the user and the operations, the PIN (or password) on
    // its standard input: its exit status.
    int pamtester(const std::string& user, const std::string& operations, const std::string& pin = kPin,
                  const std::string& service = "vesk") {
        const testing::PamTester tester{scratch_.path() / "pam.d", root_dir_, kBin + "/pam_vesk.so"};
        return tester.run(service, user, operations, pin, &last_output_);
    }
    Ref<IVeskLogonAgent> agent() {
        Ref<IVeskLogonAgent> a;
        if (sComConnect(logon_agent_name(session_).c_str(), &IVeskLogonAgent::iid, a.put_void())) a.reset();
        return a;
    }
    std::uint32_t agent_state() {
        std::uint32_t state = 0;
        Ref<IVeskLogonAgent> a = agent();
        if (!a || a->get_state(state)) return 0;
        return state;
    }
    int tries_left() { return model_->pin(1) ? model_->pin(1)->tries_left() : -1; }

    testing::TempDir scratch_;
    std::uint32_t session_ = 0;
    std::unique_ptr<testing::PrivateSystemBus> bus_;
    fs::path root_dir_;
    bool initialised_ = false;
    std::shared_ptr<cardsim::KeyCardModel> model_;
    std::unique_ptr<cardsim::PrivatePcscd> pcscd_;
    std::unique_ptr<cardsim::ViccCard> card_;
    std::unique_ptr<testing::ChildProcess> sessman_;
    std::string last_output_;
};

TEST_F(PamVeskTest, CardLogonLockOnRemovalUnlockAndLogoff) {
    const int full = tries_left();
    EXPECT_NE(pamtester("somebody", "authenticate"), 0) << last_output_;
    EXPECT_EQ(tries_left(), full) << "another user's attempt reached the card";
    EXPECT_NE(pamtester(kAccount, "authenticate", "000000"), 0) << last_output_;
    EXPECT_EQ(tries_left(), full - 1);
    ASSERT_EQ(pamtester(kAccount, "authenticate acct_mgmt open_session"), 0) << last_output_;
    EXPECT_EQ(agent_state(), 2u);

    // The card leaves: vesksm, which holds the session, has logind lock
    // exactly the test's session, and the session object locks.
    card_->remove();
    card_.reset();
    std::string calls;
    EXPECT_TRUE(until(
        [&] {
            calls = mock(kLogindPath, "GetCalls", "");
            return calls.find("\"LockSession\"") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << "logind was not asked to lock: " << calls;
    EXPECT_NE(calls.find(std::string("\"LockSession\" 1 s \"") + kLogindSession + "\""), std::string::npos) << calls;
    // logind's Lock signal reached vesksm's session table and its session.
    const std::string on_lock = "VESK: LogonManager OnLock Session " + std::to_string(session_) + " ";
    EXPECT_TRUE(until([&] { return slurp(root_dir_ / "log" / "vesksm.log").find(on_lock) != std::string::npos; },
                      std::chrono::seconds(60)))
        << slurp(root_dir_ / "log" / "vesksm.log");
    EXPECT_TRUE(until([&] { return agent_state() == 4u; }, std::chrono::seconds(60)));

    // Another card does not unlock it.
    card_ = std::make_unique<cardsim::ViccCard>(other_card(), pcscd_->port());
    ASSERT_TRUE(pcscd_->wait_for_card(0, 30000));
    EXPECT_NE(pamtester(kAccount, "authenticate"), 0) << last_output_;
    EXPECT_EQ(agent_state(), 4u);
    card_->remove();
    card_.reset();

    // Back with the PIN: unlocked.
    insert_card();
    EXPECT_TRUE(until([&] { return pamtester(kAccount, "authenticate") == 0; }, std::chrono::seconds(60)))
        << last_output_;
    EXPECT_EQ(agent_state(), 2u);

    ASSERT_EQ(pamtester(kAccount, "close_session"), 0) << last_output_;
    EXPECT_TRUE(until([&] { return !agent(); }, std::chrono::seconds(60))) << "the agent did not end";

    // No byte of the PIN in any log of the root.
    std::error_code ec;
    std::vector<std::string> logs;
    for (const auto& entry : fs::recursive_directory_iterator(root_dir_ / "log", ec)) {
        if (!entry.is_regular_file()) continue;
        const std::string text = slurp(entry.path());
        EXPECT_EQ(text.find(kPin), std::string::npos) << entry.path();
        if (text.find("VESK: ") != std::string::npos) logs.push_back(entry.path().filename().string());
    }
    // The agent's and pam_vesk's (in pamtester) traces were read.
    EXPECT_NE(std::find(logs.begin(), logs.end(), "vesklogon.log"), logs.end()) << ::testing::PrintToString(logs);
    EXPECT_NE(std::find(logs.begin(), logs.end(), "pamtester.log"), logs.end()) << ::testing::PrintToString(logs);
}

TEST_F(PamVeskTest, LocalCardLogonSwitchedOffLeavesThePasswordAlone) {
    write_password_service();
    ASSERT_FALSE(HasFatalFailure());
    const int full = tries_left();
    set_switch(1);
    // The card and its PIN are there, and no card logon is offered: the
    // PIN is no password, and nothing reached the card or started an agent.
    EXPECT_NE(pamtester(kAccount, "authenticate", kPin, "vesk-password"), 0) << last_output_;
    EXPECT_EQ(tries_left(), full);
    EXPECT_FALSE(agent()) << "an agent started for a logon the machine switched off";
    EXPECT_EQ(pamtester(kAccount, "authenticate acct_mgmt open_session close_session", kPassword, "vesk-password"), 0)
        << last_output_;
    EXPECT_FALSE(agent());
    EXPECT_NE(slurp(root_dir_ / "log" / "pamtester.log")
                  .find("VESK: pam_vesk: local card logon is disabled, no card logon offered"),
              std::string::npos);

    // Switched on again: the card logs on, in the same stack.
    set_switch(0);
    EXPECT_EQ(pamtester(kAccount, "authenticate acct_mgmt open_session", kPin, "vesk-password"), 0) << last_output_;
    EXPECT_EQ(agent_state(), 2u);
    // (pam_matrix closes only the sessions its own process opened.)
    EXPECT_EQ(pamtester(kAccount, "close_session"), 0) << last_output_;
    EXPECT_TRUE(until([&] { return !agent(); }, std::chrono::seconds(60))) << "the agent did not end";
}

} // namespace
} // namespace vesk
