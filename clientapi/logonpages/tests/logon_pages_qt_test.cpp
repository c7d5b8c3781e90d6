// The logon policy page, the users dialog and its two small dialogs on the
// Qt host's real widgets (offscreen), each kept as a screenshot among the
// test outputs.
#include <memory>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "clientapi/certs/tests/cert_maker.h"
#include "clientapi/directory/qoapi_directory.h"
#include "clientapi/logonpages/logon_policy_page.h"
#include "clientapi/logonpages/users_dialog.h"
#include "clientapi/system/tests/fake_accounts.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "platform/ui/qt/tests/qt_script.h"

// Fontconfig keeps its caches to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its name and reads one suppression per line; this one
    // drops leaks with libfontconfig.so in their stack.
    return "leak:libfontconfig.so\n";
}

namespace vesk::kvapi {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;

class LogonPagesQt : public vesk::testing::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        vesk::ui::testing::qt_app();
        // Opened with the create flag just so that the key exists before VeskInitialize runs;
        // nothing is written to it.
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "LocalDirectory", vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        (void)vyx::CfgCloseKey(raw, 0);
        ASSERT_EQ(VeskInitialize(kVeskInitNoListener), 0u);
        accounts_.computer = "WS1";
        // The DN in the last argument matches the subject of the certificate that the users test
        // issues, which ties this account to that person. The second account has no such text.
        accounts_.add("anna", kUserPrivUser, 0, "HT:CN=Anna Berg,O=Qorvel,C=SE");
        accounts_.add("bert", kUserPrivAdmin);
    }
    void TearDown() override { VeskShutdown(); }
    // Runs a dialog on a real Qt host and returns its result. An empty verdict means that every
    // step held, and at least one screenshot must have been taken. The host is local, so it is
    // unset as the current one before it goes away.
    int show(Modal& model, std::vector<Step> script) {
        QtUiHost host;
        set_current_host(&host);
        vesk::ui::testing::QtScript run(host, std::move(script));
        const int result = run.run(model);
        set_current_host(nullptr);
        EXPECT_EQ(run.verdict(), "");
        EXPECT_GE(run.shots().size(), 1u);
        return result;
    }
    testing::FakeAccounts accounts_;
    // Declared after accounts_, whose address it holds, so it is destroyed first.
    ScopedAccountsLayer layer_{&accounts_};
};

TEST_F(LogonPagesQt, ShowsTheLogonPolicyPage) {
    PropertySheet sheet;
    CardVerification card;
    card.admin = 1;
    card.result = "_u:bert_a:1_u:anna_a:0";
    card.subject = "Anna Berg";
    sheet.add_page(std::make_unique<CLogonPolicyPage51>([card] { return card; }));
    // The page isn't raised, so the radios are disabled, but Test works all the same and fills the
    // status text for the screenshot.
    EXPECT_EQ(show(sheet, {expect_enabled(kIdcPasswordEnable, false), click(kIdcTestLogon), cancel()}), kIdCancel);
}

TEST_F(LogonPagesQt, ShowsTheUsersWithTheirBindingsAndTheBindDialog) {
    testing::CertMaker certs;
    Ref<ICertCertificate> cert = certs.load(certs.issue("anna", "0x21", "", "/C=SE/O=Qorvel/CN=Anna Berg"));
    ASSERT_TRUE(cert);
    Ref<IDsObject> root;
    ASSERT_EQ(QOAPI_OpenDirectory("local:///", nullptr, root.put()), 0u);
    Ref<IDsContainer> dir = root.query<IDsContainer>();
    // Published before the users page opens, so that the page finds the person when it reads the
    // directory.
    ASSERT_EQ(QOAPI_PublishCert(dir.get(), cert.get(), nullptr, 1, 0, nullptr, nullptr), 0u);
    CUsersPage users;
    EXPECT_EQ(show(users, {expect_enabled(kIdcRegister, true), ok()}), kIdOk);
    ASSERT_EQ(users.nodes().size(), 2u);

    CBindAccountNT bind;
    // With no account picked OK stays disabled, and after Cancel the account is empty.
    EXPECT_EQ(show(bind, {expect_enabled(kIdOk, false), cancel()}), kIdCancel);
    EXPECT_EQ(bind.account(), "");

    CAddCert add(users);
    EXPECT_EQ(show(add, {check(kIdcFromFile, true), expect_enabled(kIdcAddCertReaders, false), cancel()}), kIdCancel);
}

} // namespace
} // namespace vesk::kvapi
