// Dialog 103 on the Qt host's real widgets (offscreen), as a local program
// shows it: rendered, walked, and kept as screenshots among the test outputs.
#include <gtest/gtest.h>

#include "platform/capi/sysstore/system_store.h"
#include "platform/ui/qt/tests/qt_script.h"
#include "testing/command.h"
#include "testing/temp_root.h"
#include "webcontrol/cert_and_data.h"
#include "webcontrol/consent.h"
#include "webcontrol/tests/signer_test_util.h"

// Fontconfig keeps its caches to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its name and reads the returned text as suppressions,
    // one to a line. This one covers leaks whose call stack passes through that library; others
    // are still reported.
    return "leak:libfontconfig.so\n";
}

using namespace vesk;

namespace {

using namespace vesk::webcontrol;
using namespace vesk::webcontrol::testing;
using namespace vesk::ui;
using namespace vesk::ui::step;

// Puts two certificates into "MY" before each test, then runs the dialog through show(), which
// drives it with scripted steps.
class SignerDialogQt : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        // Qt needs its application object before any widget is created.
        vesk::ui::testing::qt_app();
        // Two certificates of "MY" with key provider information: the list shows.
        for (const char* cn : {"Maria Example", "Maria Example (2)"}) {
            // The names hold spaces and parentheses, so the file paths are quoted for the shell.
            // The subject stands in plain single quotes, so a name with an apostrophe would break
            // the command.
            const std::string base = (dir_.path() / cn).string();
            int status = 0;
            vesk::testing::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + std::string(cn) +
                                           "' -keyout " + vesk::testing::shell_quote(base + ".key") + " -outform DER -out " +
                                           vesk::testing::shell_quote(base + ".der") + " 2>&1",
                                       &status);
            ASSERT_EQ(status, 0);
            sysstore::SystemStore my;
            ASSERT_EQ(my.open("MY"), 0u);
            sysstore::Properties p;
            // The entry only describes a key; the generated key file is not imported here. That is
            // enough because both tests end with Cancel and never sign.
            p.key_provider = sysstore::KeyProviderInfo{u"c", u"Microsoft Enhanced RSA and AES Cryptographic Provider", 24, 0, 1};
            ASSERT_EQ(my.add(vesk::testing::read_file(base + ".der"), p), 0u);
        }
    }
    int show(CCertAndData& dialog, std::vector<Step> script) {
        QtUiHost host;
        set_current_host(&host);
        vesk::ui::testing::QtScript run(host, std::move(script));
        const int result = run.run(dialog);
        // The host lives on this stack frame, so the global pointer is taken back before it goes
        // away.
        set_current_host(nullptr);
        // The script reports the steps that failed as text; empty means that they all held.
        EXPECT_EQ(run.verdict(), "");
        EXPECT_GE(run.shots().size(), 1u);
        return result;
    }
    vesk::testing::TempDir dir_;
};

TEST_F(SignerDialogQt, ChoiceWithTheDocument) {
    auto c = new_signer();
    ASSERT_EQ(put(c, "ViewDocument", "true"), ax::S_OK);
    ASSERT_EQ(put(c, "DataToBeSigned", "I agree to pay 100 EUR to Acme.\nMaria"), ax::S_OK);
    CCertStore store(u"", u"", false);
    // The list is filled before the dialog is built on the store. With both certificates in it,
    // the dialog asks for a choice as well as the PIN.
    store.ListCertificates();
    CCertAndData dialog(*c, store);
    EXPECT_EQ(show(dialog, {expect_text(kIdcInstruction, strings::kSelectAndPin), select(kIdcCertificates, 1),
                            type(kIdcPin, "1234"), expect_enabled(kIdOk, true), click(kIdCancel)}),
              kIdCancel);
}

TEST_F(SignerDialogQt, CollapsedDefaults) {
    auto c = new_signer();
    // Lower case on purpose: the filter has to match "Maria Example (2)" regardless of case and
    // leave out "Maria Example".
    ASSERT_EQ(put(c, "Subjects", "cn=maria example (2)"), ax::S_OK);
    CCertStore store(u"", u"cn=maria example (2)", false);
    store.ListCertificates();
    // The collapsed form depends on a single match, so any other count ends the test here. With
    // nothing to choose, the list is hidden and only the PIN is asked for.
    ASSERT_EQ(store.m_certificates.size(), 1u);
    CCertAndData dialog(*c, store);
    EXPECT_EQ(show(dialog, {expect_visible(kIdcCertificates, false), expect_text(kIdcInstruction, strings::kPinOnly),
                            click(kIdCancel)}),
              kIdCancel);
}

} // namespace
