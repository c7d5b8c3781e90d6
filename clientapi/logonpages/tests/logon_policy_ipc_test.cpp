// The logon policy page scripted on a property sheet, writing through the
// broker daemon under dbusmock's polkitd: what it shows of the policies,
// the refusal to switch password logon off without a bound administrator,
// the five writes of Apply, and a refused write that leaves nothing half
// written.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "clientapi/logoninit/tests/broker_daemon.h"
#include "clientapi/logonpages/logon_policy_page.h"
#include "core/runtime/os/registry_config.h"
#include "platform/ui/model/model.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/command.h"
#include "testing/pamtester.h"

namespace vesk::kvapi {
namespace {

using namespace vesk::ui::step;
using vesk::ui::ScriptedUiHost;

// Written without the leading "Software", which is the form the page's own read reaches after
// dropping that part.
constexpr const char* kLogon = "Policies\\Qorvel\\Logon";
constexpr const char* kProvider =
    "Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\{1187D356-C0A6-4A77-90A6-2975C6A9D1B4}";
constexpr const char* kWriteAction = "org.qorvel.adminbroker.RgWriteValue";

// Sets up a machine value directly in the configuration, past the broker, so it doesn't add to the
// counted write questions. A failed ASSERT leaves just this helper, not the test that called it.
void set_machine_dword(const char* path, const char* name, std::uint32_t v) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, nullptr, nullptr, path, vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
    vyx::CfgKeyPtr key(raw);
    ASSERT_EQ(vyx::CfgSetValue(raw, name, vyx::CfgTypeDword, 0, 0, &v, sizeof v), 0u);
}

// The tests take -1 as "no such value"; the wide signed type keeps it apart from every 32-bit
// value.
long long machine_dword(const char* path, const char* name) { return vesk::testing::machine_dword(path, name); }

// A card check that ran through: stage and code keep their defaults, Verified and 0, so only admin
// decides whether Apply's demand is met.
CardVerification verified(int admin, std::string result, std::string subject = "CN=Anna") {
    CardVerification v;
    v.admin = admin;
    v.result = std::move(result);
    v.subject = std::move(subject);
    return v;
}

class LogonPolicy : public testing::BrokerDaemonTest {
protected:
    // The page on a sheet, run on the script; the page for looking at after.
    CLogonPolicyPage51* run(std::vector<ui::Step> script, CardVerification card = verified(1, "_u:root_a:1")) {
        // The sheet owns the page and stays in the fixture, so the returned pointer is good until
        // the next run replaces the sheet.
        sheet_ = std::make_unique<ui::PropertySheet>();
        auto page = std::make_unique<CLogonPolicyPage51>([card] { return card; });
        CLogonPolicyPage51* p = page.get();
        sheet_->add_page(std::move(page));
        // Each script gets a closing Cancel, without which the modal run would have no step that
        // ends it. Scripts therefore don't bring their own.
        script.push_back(cancel());
        host_ = std::make_unique<ScriptedUiHost>(std::move(script));
        ui::set_current_host(host_.get());
        (void)host_->run_modal(*sheet_);
        ui::set_current_host(nullptr);
        return p;
    }
    std::string log() const {
        std::string all;
        for (const std::string& l : host_->log()) all += l + "\n";
        return all;
    }
    // Raising the page: the broker is asked to start the agent.
    static std::vector<ui::Step> raised(std::vector<ui::Step> then) {
        // The link must vanish and the password radio open up before the test's own steps run; a
        // raise that failed shows here and not as a puzzling later step.
        std::vector<ui::Step> s = {click(kIdcChangeSettings), expect_visible(kIdcChangeSettings, false),
                                   expect_enabled(kIdcPasswordEnable, true)};
        s.insert(s.end(), then.begin(), then.end());
        return s;
    }

    std::unique_ptr<ui::PropertySheet> sheet_;
    std::unique_ptr<ScriptedUiHost> host_;
};

TEST_F(LogonPolicy, ShowsThePoliciesAndStaysDisabledUntilRaised) {
    struct Case {
        long long domain; // -1: no value
        // No value and the unknown value 3 both show as Disable (2), while 1 and 2 show as Windows
        // (0) and Kelvaccess (1).
        int shown;
    } const cases[] = {{-1, 2}, {1, 0}, {2, 1}, {3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        // The case without a value has to come first, since a value set by one case is still there
        // for the next.
        if (c.domain >= 0) set_machine_dword(kLogon, "DomainCardLogon", std::uint32_t(c.domain));
        CLogonPolicyPage51* page = run({expect_enabled(kIdcPasswordEnable, false), expect_enabled(kIdcLocalDisable, false),
                                        expect_enabled(kIdcBindUsers, false), expect_visible(kIdcChangeSettings, true)});
        EXPECT_EQ(host_->verdict(), "");
        EXPECT_EQ(page->settings().domain, c.shown);
        // The other three policies are set nowhere, so they read as 0 and show position 1,
        // Disable.
        EXPECT_EQ(page->settings().password, 1);
        EXPECT_EQ(page->settings().local, 1);
        EXPECT_EQ(page->settings().rules, 1);
        EXPECT_TRUE(page->checked(kIdcPasswordDisable));
    }
    // Showing the page four times must not ask for a single write.
    EXPECT_EQ(asked(kWriteAction), 0);
}

TEST_F(LogonPolicy, ApplyWritesExactlyTheFivePolicyValuesThroughTheBroker) {
    // The text gives the number of allowed actions and then their names. Starting the agent is
    // needed to raise the page, writing to apply it.
    allow("2 org.qorvel.adminbroker.RgWriteValue org.qorvel.adminbroker.StartQoAgent");
    struct Case {
        int local, domain, password; // the radios clicked
        // The cases build on each other: the first leaves password logon on, which is what makes
        // the second one, switching it off, ask for the card check.
        long long local_value, provider_disabled, domain_value, password_value;
    } const cases[] = {
        {kIdcLocalEnable, kIdcDomainWindows, kIdcPasswordEnable, 1, 0, 1, 1},
        {kIdcLocalDisable, kIdcDomainDisable, kIdcPasswordDisable, 0, 1, 0, 0},
    };
    int writes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        std::vector<ui::Step> steps = {check(c.local, true), check(c.domain, true), check(c.password, true),
                                       expect_enabled(kIdcBindUsers, c.local == kIdcLocalEnable),
                                       expect_enabled(ui::kIdApply, true), apply()};
        // Switching password logon off asks the card for a bound administrator first.
        if (c.password == kIdcPasswordDisable)
            for (const char* text : {"verifying that at least one user account", "has administrative privileges!"})
                steps.push_back(expect_message_box(text, ui::kIdOk));
        // Apply turns grey only after a successful save, so this step also shows that no error
        // stopped it.
        steps.push_back(expect_enabled(ui::kIdApply, false));
        CLogonPolicyPage51* page = run(raised(steps));
        EXPECT_EQ(host_->verdict(), "");
        EXPECT_FALSE(page->changes_pending());
        // The count of questions runs on across both cases, so 5 are expected after the first and
        // 10 after the second.
        writes += 5;
        EXPECT_EQ(asked(kWriteAction), writes) << polkit_calls();
        EXPECT_EQ(machine_dword(kLogon, "DomainCardLogon"), c.domain_value);
        EXPECT_EQ(machine_dword(kLogon, "LocalCardLogon"), c.local_value);
        // Runs opposite to LocalCardLogon: enabling local logon gives 1 there and 0 here.
        EXPECT_EQ(machine_dword(kProvider, "Disabled"), c.provider_disabled);
        EXPECT_EQ(machine_dword(kLogon, "WindowsPasswordLogon"), c.password_value);
        // The rules radios can't be clicked on this page, so the group stays on Disable and Apply
        // writes 0.
        EXPECT_EQ(machine_dword(kLogon, "RuleBasedCardLogon"), 0);
    }
}

TEST_F(LogonPolicy, ARefusedRaiseLeavesThePageAsItWas) {
    // No action is allowed, so the agent can't be started. The message box shows that Elevate
    // reached that step, and the page must stay closed afterwards.
    allow("0");
    CLogonPolicyPage51* page = run({click(kIdcChangeSettings), expect_message_box("Failed to start qoagent.", ui::kIdOk),
                                    expect_visible(kIdcChangeSettings, true), expect_enabled(kIdcPasswordEnable, false)});
    EXPECT_EQ(host_->verdict(), "");
    EXPECT_FALSE(page->elevated());
}

TEST_F(LogonPolicy, PasswordLogonStaysOnUnlessABoundAccountIsAnAdministrator) {
    // Password logon has to be on beforehand; otherwise switching it off is no change and
    // SaveSettings skips the card check.
    set_machine_dword(kLogon, "WindowsPasswordLogon", 1);
    allow("2 org.qorvel.adminbroker.RgWriteValue org.qorvel.adminbroker.StartQoAgent");
    CLogonPolicyPage51* page =
        run(raised({check(kIdcPasswordDisable, true), apply(),
                    expect_message_box("verifying that at least one user account bound to this card has administrative",
                                       ui::kIdOk),
                    expect_message_box("please bind an administrative account before trying again", ui::kIdOk),
                    expect_enabled(ui::kIdApply, true)}),
            verified(0, "_u:anna_a:0"));
    EXPECT_EQ(host_->verdict(), "");
    // The refused choice has jumped back to Enable, yet the page still counts as modified.
    EXPECT_TRUE(page->checked(kIdcPasswordEnable));
    EXPECT_FALSE(page->checked(kIdcPasswordDisable));
    EXPECT_TRUE(page->modified());
    EXPECT_EQ(asked(kWriteAction), 0) << "a value was written";
    EXPECT_EQ(machine_dword(kLogon, "WindowsPasswordLogon"), 1);
    // Still without a value: the refusal came before the first of the five writes, not halfway
    // through.
    EXPECT_EQ(machine_dword(kLogon, "LocalCardLogon"), -1);

    // With an administrator bound the change goes through.
    page = run(raised({check(kIdcPasswordDisable, true), apply(),
                       expect_message_box("verifying that at least one user account", ui::kIdOk),
                       expect_message_box("has administrative privileges!", ui::kIdOk),
                       expect_enabled(ui::kIdApply, false)}),
               verified(1, "_u:root_a:1"));
    EXPECT_EQ(host_->verdict(), "");
    EXPECT_EQ(machine_dword(kLogon, "WindowsPasswordLogon"), 0);
    // Five in all, since the refused run before this one asked for none.
    EXPECT_EQ(asked(kWriteAction), 5);
}

TEST_F(LogonPolicy, ARefusedWriteIsShownAndNothingIsHalfWritten) {
    // One of the first two values exists and the other, DomainCardLogon, doesn't, so the undo has
    // to use both of its ways: writing back and deleting.
    set_machine_dword(kLogon, "LocalCardLogon", 0);
    allow("2 org.qorvel.adminbroker.StartQoAgent org.qorvel.adminbroker.RgDeleteValue");
    // polkit refuses the third write (the card logon switch) and allows
    // every other question.
    control(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath, "AddMethod",
            "sssss org.freedesktop.PolicyKit1.Authority CheckAuthorization " +
                vesk::testing::shell_quote("(sa{sv})sa{ss}us") + " " + vesk::testing::shell_quote("(bba{ss})") + " " +
                vesk::testing::shell_quote("n = getattr(self, 'writes', 0) + (1 if args[1].endswith('RgWriteValue') else 0)\n"
                                           "self.writes = n\n"
                                           "ret = (not (args[1].endswith('RgWriteValue') and n == 3), False, {})"));
    // DomainCardLogon and LocalCardLogon are written as 1, then the provider's Disabled is
    // refused. The undo writes LocalCardLogon back to 0, which is the fourth write question and is
    // allowed, and deletes DomainCardLogon. Password logon was not on before, so no card check
    // comes up.
    CLogonPolicyPage51* page = run(raised({check(kIdcLocalEnable, true), check(kIdcDomainWindows, true), apply(),
                                           expect_message_box("", ui::kIdOk), expect_enabled(ui::kIdApply, true)}));
    EXPECT_EQ(host_->verdict(), "");
    // The title shows that the message came through ShowErrorCode with the page's title, not from
    // one of the untitled boxes.
    EXPECT_NE(log().find("message box \"Smart Card Logon: "), std::string::npos) << log();
    EXPECT_TRUE(page->modified());
    // Both flags must survive, so the user can press Apply again and Test stays held back.
    EXPECT_TRUE(page->changes_pending());
    // The two values written before the refusal are back as they were.
    EXPECT_EQ(machine_dword(kLogon, "DomainCardLogon"), -1);
    EXPECT_EQ(machine_dword(kLogon, "LocalCardLogon"), 0);
    // The refused value and the two after it were never written, so they are still missing.
    EXPECT_EQ(machine_dword(kProvider, "Disabled"), -1);
    EXPECT_EQ(machine_dword(kLogon, "WindowsPasswordLogon"), -1);
    EXPECT_EQ(machine_dword(kLogon, "RuleBasedCardLogon"), -1);
    // Three writes, two put back: one write and one delete.
    EXPECT_EQ(asked(kWriteAction), 4) << polkit_calls();
    EXPECT_EQ(asked("org.qorvel.adminbroker.RgDeleteValue"), 1) << polkit_calls();
}

TEST_F(LogonPolicy, TestListsTheBoundAccountsWithTheirPrivilege) {
    // The page isn't raised and nothing is pending, so Test goes straight to the check. Two
    // entries give the plural "Users", and the digit after each "_a:" gives the privilege.
    CLogonPolicyPage51* page = run({click(kIdcTestLogon)}, verified(1, "_u:root_a:1_u:anna_a:0", "Anna Berg"));
    EXPECT_EQ(host_->verdict(), "");
    EXPECT_EQ(page->text(kIdcStatusText),
              "Status: Verify logon succeeded!\r\n\r\nUsers bound to Anna Berg:\r\nAccount: root\t- Privilege: "
              "Administrator\r\nAccount: anna\t- Privilege: User\r\n");
    EXPECT_TRUE(page->control(kIdcStatusPicture)->visible);

    CardVerification none;
    // The check ends at the stage, so the empty result and subject are not looked at.
    none.stage = CardVerification::Stage::NoReader;
    page = run({click(kIdcTestLogon)}, none);
    EXPECT_EQ(page->text(kIdcStatusText), "Status: Aborted\r\nError: Could not find a reader\r\n");
}

TEST_F(LogonPolicy, TestAfterAChangeOnlyAsksForApply) {
    // Only starting the agent is allowed, because this test writes nothing.
    allow("1 org.qorvel.adminbroker.StartQoAgent");
    CLogonPolicyPage51* page =
        run(raised({check(kIdcLocalEnable, true), click(kIdcTestLogon),
                    expect_message_box("requires you to apply the changes before you can verify", ui::kIdOk)}));
    EXPECT_EQ(host_->verdict(), "");
    // VerifyLogon would put its "in progress" text here before doing anything else, so an empty
    // field shows that it didn't run.
    EXPECT_EQ(page->text(kIdcStatusText), "");
}

// The switch Apply writes is the one pam_vesk reads: switched off, the
// module takes no part and the stack asks for the password; switched on, it
// offers card logon (and, with no logon agent to be had here, fails the
// stack before any password is asked for).
TEST_F(LogonPolicy, TheLocalCardLogonSwitchOfApplyReachesPam) {
    allow("2 org.qorvel.adminbroker.RgWriteValue org.qorvel.adminbroker.StartQoAgent");
    const std::string matrix = vesk::testing::pam_matrix_module();
    ASSERT_FALSE(matrix.empty()) << "libpam-wrapper's pam_matrix.so is missing";
    const std::string module = std::string(VESK_BIN_DIR) + "/pam_vesk.so";
    vesk::testing::TempDir pam;
    // One line per user in pam_matrix's form of user, password and service; the service must match
    // the name of the policy file below.
    std::ofstream(pam / "passdb") << "anna:pass-of-anna:policy\n";
    // Success of the module ends the stack, ignore passes on to the password line, and any other
    // result fails at once. The agent is /bin/false, which exits with an error, so card logon
    // can't succeed here.
    std::ofstream(pam / "policy") << "auth [success=done ignore=ignore default=die] " << module
                                  << " agent=/bin/false\nauth required " << matrix
                                  << " passdb=" << (pam / "passdb").string() << "\n";
    const vesk::testing::PamTester tester{pam.path(), root_.path(), module};
    struct Case {
        int local;
        long long disabled;
        // With card logon on, the module fails the stack before the password counts; with it off,
        // the module is ignored and pam_matrix accepts the password.
        bool password_taken;
    } const cases[] = {{kIdcLocalEnable, 0, false}, {kIdcLocalDisable, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        // Password logon is kept on so that Apply doesn't bring up the card check, whose message
        // boxes this script doesn't expect.
        run(raised({check(kIdcPasswordEnable, true), check(c.local, true), apply(), expect_enabled(ui::kIdApply, false)}));
        EXPECT_EQ(host_->verdict(), "");
        EXPECT_EQ(machine_dword(kProvider, "Disabled"), c.disabled);
        std::string out;
        // The tester returns 0 when the logon succeeded, which must happen exactly when the
        // password was taken.
        EXPECT_EQ(tester.run("policy", "anna", "authenticate", "pass-of-anna", &out) == 0, c.password_taken) << out;
    }
}

} // namespace
} // namespace vesk::kvapi
