// The selection and sign dialogs with the simulated MyEID and its standard
// PKCS#15 card (sign under PIN 2 "123456", issued by "Test CA 1") in a
// private pcscd's vpcd reader, served by the card server of a prepared
// root, reached through the core library's card manager: the card is found
// by its certificate's key id, the document passes xmlsec1, and the card
// taken out while the dialog is open reaches the dialog on its own thread.
#include <signal.h>

#include <fstream>
#include <optional>

#include "agent/challenge/tests/response_signature_test_util.h"
#include "agent/ui/tests/dialog_fixture.h"
#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "testing/card_proxies.h"
#include "testing/card_with_session_manager.h"
#include "testing/temp_root.h"

namespace vesk::agent::dialogs::testing {
namespace {

const std::string kChallenge = "challenge for the card";

class AgentCertSelectCard : public vesk::testing::CardRootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        ASSERT_EQ(vesk::testing::prepare_card_root(root_.path()), "");
        start_card({"--pkcs15", "--bits", "1024", "--write-certs", certs_.string()}, VESK_BIN_DIR);
        if (HasFatalFailure()) return;
        vesk::testing::bind_card_and_key_proxy_types();
        start_library();
    }
    Bytes der(const char* name) { return vesk::testing::read_file(certs_ / (std::string(name) + ".der")); }
    // cardsim-pcscd takes its cards out on SIGUSR1; it is the parent of the
    // session manager it started (whose pid the ready file holds).
    void take_cards_out() {
        std::ifstream ready(scratch_.path() / "beside-card");
        pid_t sessman = 0;
        ASSERT_TRUE(ready >> sessman);
        std::ifstream stat("/proc/" + std::to_string(sessman) + "/stat");
        std::string pid, name, state;
        pid_t parent = 0;
        ASSERT_TRUE(stat >> pid >> name >> state >> parent);
        ASSERT_GT(parent, 1);
        ASSERT_EQ(::kill(parent, SIGUSR1), 0);
    }

    const std::filesystem::path certs_ = scratch_.path() / "card-certs";
};

TEST_F(AgentCertSelectCard, SignThroughTheDialogsWithTheCardAndTakeItOut) {
    certchoice::CCertStore scratch(u"", u"", false);
    challenge::testing::choose(der("sign"), 2, scratch);
    if (HasFatalFailure()) return;
    SignDialogsRequest r;
    r.challenge = kChallenge;
    r.random = "_card1";
    r.authn_request_id = "req1";
    r.date = "2026-12-28";
    r.sp_name = u"Card SP";
    r.host = "idp.example.test";
    {
        ScriptedUiHost host({ok(), type(kIdcPin, "123456"), ok(), expect_end(kPinSigned), expect_end(0)});
        std::string document;
        ASSERT_EQ(DoSignDialogs(host, r, document, nullptr, certmove::core_card_access()), 0u)
            << host.verdict() << VeskGetErrorDesc();
        EXPECT_EQ(host.verdict(), "");
        challenge::testing::check_outside(scratch_.path(), document, certs_ / "sign.der", certs_ / "ca.der",
                                          kChallenge);
    }
    // The card goes while the dialog is open: the event comes on the card
    // manager's thread and is handled on the dialog's.
    certchoice::CCertStore store(u"", u"", false);
    store.ListCertificates();
    CCertAndData dialog(store, false);
    std::thread taker([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!dialog.listening() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        take_cards_out();
    });
    ScriptedUiHost host({wait_posted(1), cancel(), expect_end(1)});
    EXPECT_EQ(host.run_modal(dialog), 1);
    taker.join();
    EXPECT_EQ(host.verdict(), "");
    ASSERT_GE(dialog.event_threads().size(), 1u);
    for (const std::thread::id& t : dialog.event_threads()) EXPECT_EQ(t, std::this_thread::get_id());
    const std::vector<std::thread::id> callers = dialog.callback_threads();
    ASSERT_GE(callers.size(), 1u);
    for (const std::thread::id& t : callers) EXPECT_NE(t, std::this_thread::get_id());
}

} // namespace
} // namespace vesk::agent::dialogs::testing
