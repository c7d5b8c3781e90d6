// WaitCard on the scripted host's manual clock: the dialog polls the reader
// once a second and ends when the wanted state comes, when the user
// cancels, or when the reader can no longer be asked.
#include <gtest/gtest.h>

#include "clientapi/dialogs/pin_dialogs.h"
#include "testing/fake_logon_card.h"
#include "clientapi/qoapi.h"
#include "platform/ui/script/scripted_host.h"

namespace vesk::kvapi {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;
using vesk::testing::FakeReader;

class WaitCardTest : public ::testing::Test {
protected:
    void SetUp() override { reader_.attach(new FakeReader); }
    std::uint32_t wait(std::vector<Step> script, int wanted, std::uint64_t at_ms = 0) {
        ScriptedUiHost host(std::move(script));
        ManualClock& clock = host.clock();
        if (at_ms) reader_->present = [&clock, at_ms, wanted] { return (clock.now_ms() >= at_ms) == (wanted == 1); };
        set_current_host(&host);
        const std::uint32_t rc = WaitCard(reader_.get(), "Virtual PCD 00 00", wanted, u"Insert card in reader");
        set_current_host(nullptr);
        reader_->present = [] { return true; };
        EXPECT_EQ(host.verdict(), "");
        log_ = host.log();
        return rc;
    }
    sComMember<FakeReader> reader_;
    std::vector<std::string> log_;
};

TEST_F(WaitCardTest, ACardAlreadyThereIsNoWait) {
    EXPECT_EQ(wait({}, 1), 0u);
    EXPECT_TRUE(log_.empty());
    EXPECT_EQ(reader_->polls, 1);
}

TEST_F(WaitCardTest, AnInsertionAfterThreeSecondsEndsTheDialogAtTheThirdPoll) {
    const std::uint32_t rc = wait({expect_text(kIdcWaitText, "Insert card in reader Virtual PCD 00 00."),
                                   advance(1000), advance(1000), expect_text(kIdcWaitText,
                                                                             "Insert card in reader Virtual PCD 00 00."),
                                   advance(1000), expect_end(kIdOk)},
                                  1, 3000);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(log_.front(), "open \"Insert card....\"");
    EXPECT_EQ(reader_->polls, 4);
}

TEST_F(WaitCardTest, CancelIsTheCancellationCode) {
    EXPECT_EQ(wait({advance(1000), cancel(), expect_end(kIdCancel)}, 1, 60000), kQoapiCanceled);
}

TEST_F(WaitCardTest, ARemovalIsWaitedForUnderItsOwnCaption) {
    EXPECT_EQ(wait({advance(999), advance(1), expect_end(kIdOk)}, 0, 1000), 0u);
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.front(), "open \"Remove card....\"");
}

TEST_F(WaitCardTest, AReaderThatCannotBeAskedEndsTheWait) {
    reader_->present_failure = E_CARD_NO_READER;
    EXPECT_EQ(wait({}, 1), kQoapiNoCardAccess);
    reader_->present_failure = 0;
    // It goes away while the dialog is open.
    ScriptedUiHost host({advance(1000)});
    reader_->present = [&] {
        if (host.clock().now_ms() >= 1000) reader_->present_failure = E_CARD_NO_READER;
        return false;
    };
    set_current_host(&host);
    EXPECT_EQ(WaitCard(reader_.get(), "Virtual PCD 00 00", 1, u"Insert card in reader"), kQoapiCanceled);
    set_current_host(nullptr);
    EXPECT_EQ(host.verdict(), "");
}

} // namespace
} // namespace vesk::kvapi
