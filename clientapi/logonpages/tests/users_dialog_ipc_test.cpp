// The users dialog and its two small dialogs, scripted on the local
// directory with an agent that keeps its users there, raised through the
// broker daemon under dbusmock's polkitd: a soft EID's certificate
// registered, an account bound, unbound, the certificate deleted; files
// registered as authentication and secondary certificates; what the tree
// shows at the start.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "clientapi/certs/tests/cert_maker.h"
#include "clientapi/directory/qoapi_directory.h"
#include "clientapi/logoninit/tests/broker_daemon.h"
#include "clientapi/logonpages/users_dialog.h"
#include "clientapi/system/agent.h"
#include "clientapi/system/tests/fake_accounts.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "platform/ui/model/model.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/soft_eid_files.h"

namespace vesk::kvapi {
namespace {

using namespace vesk::ui::step;
using vesk::ui::ScriptedUiHost;

class UsersDialog : public testing::BrokerDaemonTest {
protected:
    void SetUp() override {
        BrokerDaemonTest::SetUp();
        if (HasFatalFailure()) return;
        allow("1 org.qorvel.adminbroker.StartQoAgent");
        const std::string ready = (root_.path() / "agent-ready").string();
        agent_ = std::make_unique<vesk::testing::ChildProcess>("directory_agent_helper", std::vector<std::string>{ready});
        ASSERT_EQ(vesk::testing::wait_for_line(ready), "ready");
        accounts_.computer = "WS1";
        accounts_.add("anna", kUserPrivUser);
        accounts_.add("bert", kUserPrivAdmin, 0, "HT:CN=Someone Else");
    }
    void TearDown() override {
        if (sessman_) {
            ::kill(sessman_->pid(), SIGTERM);
            (void)sessman_->wait(std::chrono::seconds(60));
            sessman_.reset();
        }
        if (agent_) {
            ::kill(agent_->pid(), SIGTERM);
            EXPECT_EQ(agent_->wait(std::chrono::seconds(60)), 0);
            agent_.reset();
        }
        BrokerDaemonTest::TearDown();
    }
    // The dialog run on the script; its verdict checked.
    void run(CUsersPage& dialog, std::vector<ui::Step> script) {
        ScriptedUiHost host(std::move(script));
        ui::set_current_host(&host);
        (void)host.run_modal(dialog);
        ui::set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        for (const std::string& l : host.log()) log_ += l + "\n";
    }
    // The session manager of the root, without a PC/SC reader: the soft
    // EID's reader is the only one, as on a machine without card readers.
    void start_session_manager(std::uint16_t readers = 1) {
        int status = -1;
        const std::string prepared = vesk::testing::run_command(
            vesk::testing::shell_quote(vesk::testing::helper_path("vesk-testroot")) + " " +
                vesk::testing::shell_quote(root_.path().string()) + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << prepared;
        sessman_ = std::make_unique<vesk::testing::ChildProcess>(std::string(VESK_BIN_DIR) + "/vesksm");
        std::uint16_t n = 0;
        std::uint32_t rc = 1;
        ASSERT_TRUE(vesk::testing::PrivateSystemBus::eventually([&] {
            (void)VeskRefreshReaders(0);
            rc = VeskReaderCount(&n);
            return rc == 0 && n == readers;
        })) << "readers: " << rc << " " << n << " " << VeskGetErrorDesc();
    }
    bool person_exists(const std::string& dn) {
        Ref<IDsObject> o;
        return VeskDsOpenObject(("local:///" + dn).c_str(), nullptr, o.put()) == 0 && o;
    }
    std::string agent_info(const char* what) {
        Ref<IAgentAdmin> agent;
        EXPECT_EQ(LocateKvAgent(&agent), 0u);
        Buffer out;
        if (!agent || agent->get_info(what, &out) != 0) return "?";
        return std::string(reinterpret_cast<const char*>(out.data), std::size_t(out.size));
    }

    testing::FakeAccounts accounts_;
    ScopedAccountsLayer layer_{&accounts_};
    std::unique_ptr<vesk::testing::ChildProcess> agent_, sessman_;
    std::string log_;
};

TEST_F(UsersDialog, RegistersASoftEidThenBindsUnbindsAndDeletes) {
    vesk::testing::TempDir scratch;
    vesk::testing::make_soft_eid(paths::data_dir() / "Kelvaro" / "SoftCert" / "alice", scratch.path(), "1234");
    start_session_manager();
    if (HasFatalFailure()) return;
    CUsersPage dialog;
    run(dialog, {expect_enabled(kIdcRegister, true), expect_enabled(kIdcBind, false),
                 // Register from the card in the soft EID's reader.
                 click(kIdcRegister), expect_enabled(kIdcFromCard, true), expect_enabled(kIdcAddCertReaders, true), ok(),
                 expect_enabled(kIdcBind, true), expect_enabled(kIdcDelete, true),
                 // Bind: "bert" is bound elsewhere, "anna" is free.
                 click(kIdcBind), select(kIdcAccounts, 1), expect_enabled(ui::kIdOk, false), select(kIdcAccounts, 0),
                 expect_enabled(ui::kIdOk, true), ok(), expect_enabled(kIdcUnbind, true),
                 expect_enabled(kIdcDelete, false),
                 // No to the question changes nothing; Yes unbinds.
                 click(kIdcUnbind), expect_message_box("Are you sure you want to unbind this account?", ui::kIdNo),
                 click(kIdcUnbind), expect_message_box("Are you sure you want to unbind this account?", ui::kIdYes),
                 // The last certificate deleted: nothing left to act on.
                 select(kIdcUserTree, 0), expect_enabled(kIdcDelete, true), click(kIdcDelete),
                 expect_message_box("Are you sure you want to delete this certificate?", ui::kIdYes),
                 expect_enabled(kIdcDelete, false), expect_enabled(kIdcBind, false), ok()});
    EXPECT_TRUE(dialog.nodes().empty());
    EXPECT_NE(log_.find("open \"Register Certificate\""), std::string::npos) << log_;
    EXPECT_NE(log_.find("open \"Bind account\""), std::string::npos) << log_;
    EXPECT_EQ(agent_info("#"), "auth");
    EXPECT_EQ(agent_info("anna"), "");
    EXPECT_FALSE(person_exists("CN=alice"));
}

TEST_F(UsersDialog, TheTreeShowsRegisteredCertificatesWithTheirBoundAccounts) {
    testing::CertMaker certs;
    Ref<ICertCertificate> cert = certs.load(certs.issue("anna", "0x21", "", "/C=SE/O=Qorvel/CN=Anna Berg"));
    ASSERT_TRUE(cert);
    {
        Ref<IDsObject> root;
        ASSERT_EQ(QOAPI_OpenDirectory("local:///", nullptr, root.put()), 0u);
        Ref<IDsContainer> dir = root.query<IDsContainer>();
        ASSERT_EQ(QOAPI_PublishCert(dir.get(), cert.get(), nullptr, 1, 0, nullptr, nullptr), 0u) << VeskGetErrorDesc();
    }
    accounts_.add("anna", kUserPrivUser, 0, "HT:CN=Anna Berg,O=Qorvel,C=SE");
    accounts_.add("cecil", kUserPrivUser, 0, "HT:cn=anna berg,o=qorvel,c=se");
    CUsersPage dialog;
    run(dialog, {expect_enabled(kIdcDelete, false), select(kIdcUserTree, 0), expect_enabled(kIdcBind, true),
                 expect_enabled(kIdcDelete, false), expect_enabled(kIdcUnbind, false), select(kIdcUserTree, 1),
                 expect_enabled(kIdcUnbind, true), expect_enabled(kIdcBind, false), ok()});
    ASSERT_EQ(dialog.nodes().size(), 3u);
    EXPECT_EQ(dialog.nodes()[0].parent, -1);
    EXPECT_EQ(dialog.nodes()[1].text, "anna");
    EXPECT_EQ(dialog.nodes()[1].data, "WS1\\anna");
    EXPECT_EQ(dialog.nodes()[2].text, "cecil");
    EXPECT_EQ(dialog.nodes()[2].parent, 0);
}

TEST_F(UsersDialog, BindingGoesThroughTheAgentAndUnbindingDropsTheComputerPart) {
    const char* dn = "CN=Anna Berg,O=Qorvel,C=SE";
    {
        ScriptedUiHost host({cancel()});
        ui::set_current_host(&host);
        std::string binding;
        EXPECT_EQ(BindLocalAccount(nullptr, dn, &binding), kQoapiCancelled);
        ui::set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(agent_info("anna"), "");
    }
    struct Case {
        const char* account; // as the tree keeps it
    } const cases[] = {{"WS1\\anna"}, {"anna"}, {"OTHER\\anna"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        ScriptedUiHost host({select(kIdcAccounts, 0), ok()});
        ui::set_current_host(&host);
        std::string binding;
        EXPECT_EQ(BindLocalAccount(nullptr, dn, &binding), 0u) << VeskGetErrorDesc();
        ui::set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(binding, "WS1\\anna");
        EXPECT_EQ(agent_info("anna"), dn);
        EXPECT_EQ(UnbindLocalAccount(nullptr, dn, c.account), 0u);
        EXPECT_EQ(agent_info("anna"), "");
    }
}

// ---- The register-certificate dialog

class AddCertDialogs : public UsersDialog {};

TEST_F(AddCertDialogs, FilesRegisterOneAuthenticationAndThenSecondaryCertificates) {
    testing::CertMaker certs;
    const std::string ext = "keyUsage=digitalSignature";
    const std::vector<std::string> files = {certs.issue("a", "0x31", ext, "/C=SE/O=Qorvel/CN=Anna"),
                                            certs.issue("b", "0x32", ext, "/C=SE/O=Qorvel/CN=Bert"),
                                            certs.issue("c", "0x33", ext, "/C=SE/O=Qorvel/CN=Anna")};
    CUsersPage dialog;
    run(dialog, {click(kIdcRegister), check(kIdcFromFile, true), expect_enabled(kIdcAddCertReaders, false), ok(),
                 expect_file_dialog(files),
                 // The same once more: already registered, no second item.
                 click(kIdcRegister), check(kIdcFromFile, true), ok(), expect_file_dialog({files[0]}), ok()});
    EXPECT_EQ(agent_info("#"), "auth,auth2,auth3,auth");
    ASSERT_EQ(dialog.nodes().size(), 2u);
    EXPECT_TRUE(person_exists("CN=Anna,O=Qorvel,C=SE"));
    EXPECT_TRUE(person_exists("CN=Bert,O=Qorvel,C=SE"));
}

TEST_F(AddCertDialogs, WithNoReaderTheFileIsChosen) {
    start_session_manager(0);
    if (HasFatalFailure()) return;
    CUsersPage dialog;
    run(dialog, {click(kIdcRegister), expect_enabled(kIdcAddCertReaders, false), expect_enabled(ui::kIdOk, true),
                 cancel(), ok()});
    EXPECT_NE(log_.find("open \"Register Certificate\""), std::string::npos) << log_;
}

TEST_F(UsersDialog, AnAgentThatCannotBeStartedIsShownOnce) {
    allow("0");
    CUsersPage dialog;
    run(dialog, {click(kIdcRegister), expect_message_box("", ui::kIdOk), ok()});
    EXPECT_NE(log_.find("message box \"Failed to start the KvAgent.: "), std::string::npos) << log_;
    EXPECT_EQ(log_.find("open \"Register Certificate\""), std::string::npos) << log_;
}

TEST_F(AddCertDialogs, CancellingTheFileChoiceRegistersNothing) {
    CUsersPage dialog;
    run(dialog, {click(kIdcRegister), check(kIdcFromFile, true), ok(), expect_file_dialog({}), ok()});
    EXPECT_TRUE(dialog.nodes().empty());
}

} // namespace
} // namespace vesk::kvapi
