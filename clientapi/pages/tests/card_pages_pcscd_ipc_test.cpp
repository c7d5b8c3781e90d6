// The smart card page against the simulated MyEID in a private pcscd's vpcd
// reader, served by the card server that the session manager of a prepared
// root starts, with a soft EID beside it: the card's row, and its removal
// (cardsim-pcscd takes the cards out on SIGUSR1) arriving through the card
// server's event thread.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "clientapi/pages/pages.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/card_with_session_manager.h"
#include "testing/soft_eid_files.h"
#include "testing/temp_root.h"

namespace vesk::kvapi::pages {
namespace {

namespace fs = std::filesystem;
using namespace vesk::ui;
using namespace vesk::ui::step;
using namespace std::chrono_literals;

class SmartCardPagePcscd : public vesk::testing::CardRootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        ASSERT_EQ(vesk::testing::prepare_card_root(root_.path()), "");
        vesk::testing::make_soft_eid(paths::data_dir() / "Kelvaro" / "SoftCert" / "Asoft", scratch_.path(), "24680");
        start_card({"--pkcs15", "--bits", "1024"}, VESK_BIN_DIR);
        if (HasFatalFailure()) return;
        start_library();
    }
    void TearDown() override {
        set_current_host(nullptr);
        CardRootedTest::TearDown();
    }
    // cardsim-pcscd: the parent of the session manager it runs.
    pid_t card_process() {
        std::ifstream ready(scratch_.path() / "beside-card");
        long sessman = 0;
        ready >> sessman;
        std::ifstream stat("/proc/" + std::to_string(sessman) + "/stat");
        std::string pid, name, state;
        long parent = 0;
        stat >> pid >> name >> state >> parent;
        return pid_t(parent);
    }
    // Runs what the page was sent until `done`, within a generous bound.
    template <class Done>
    bool until(CCardPageBase& page, Done done) {
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            page.drain_inbox();
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::unique_ptr<ScriptedUiHost> host_;
};

TEST_F(SmartCardPagePcscd, ShowsTheCardInItsReaderAndFollowsItsRemovalFromTheCardServer) {
    TabbedFrame frame("Kelvaro");
    auto* page = new CSmartCardPage();
    frame.add_page(std::unique_ptr<CSmartCardPage>(page));
    // The readers are listed, the refresh is started; the frame then closes
    // and the page stays for the rest.
    host_ = std::make_unique<ScriptedUiHost>(std::vector<Step>{advance(50), advance(1000), cancel()});
    set_current_host(host_.get());
    (void)host_->run_modal(frame);
    set_current_host(nullptr);
    EXPECT_EQ(host_->verdict(), "");
    ASSERT_TRUE(until(*page, [&] { return page->refreshes_applied() >= 1; })) << "no refresh came back";
    CReaderItem* item = page->ReaderByName(card_->reader());
    ASSERT_NE(item, nullptr) << card_->reader();
    EXPECT_EQ(page->ReaderByName("Asoft"), nullptr) << "a soft reader on the smart card page";
    EXPECT_EQ(item->card_present, 1);
    EXPECT_NE(item->card, nullptr);
    EXPECT_FALSE(item->card_name.empty());
    ASSERT_EQ(::kill(card_process(), SIGUSR1), 0);
    EXPECT_TRUE(until(*page, [&] {
        CReaderItem* r = page->ReaderByName(card_->reader());
        return r && r->card_present == 0 && r->card == nullptr;
    })) << "the removal did not reach the page";
}

} // namespace
} // namespace vesk::kvapi::pages
