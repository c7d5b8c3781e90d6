// The fake readers through the real card manager and the in-process card
// server's proxies: the PIN pad, the scripted card failures, and insertion
// and removal driven by the test.
#include <gtest/gtest.h>

#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/startup/startup.h"
#include "testing/fake_cards/fake_cards.h"
#include "testing/temp_root.h"

namespace vesk::fake_cards {
namespace {

class FakeCardsTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        reader_ = plan_.readers.emplace_back(make_reader("Pad Reader")).get();
        plan_.install();
        ASSERT_EQ(VeskInitialize(0), 0u);
        started_ = true;
    }
    void TearDown() override {
        if (started_) VeskShutdown();
    }
    sComMember<ICardCard> open_card() {
        sComMember<ICardReader> r;
        EXPECT_EQ(VeskOpenReader("Pad Reader", r.put()), 0u) << VeskGetErrorDesc();
        sComMember<ICardCard> c;
        if (r) {
            EXPECT_EQ(r->open_card(c.put()), 0u) << VeskGetErrorDesc();
        }
        return c;
    }
    FakeDriverPlan plan_;
    FakeReader* reader_ = nullptr;
    bool started_ = false;
};

TEST_F(FakeCardsTest, APinPadIsAnnouncedAndPolledUntilTheTypedPinIsChecked) {
    reader_->script().pinpad = true;
    reader_->script().pinpad_waits = 2;
    reader_->script().pinpad_pin = "1234";
    ASSERT_EQ(reader_->insert(iso_test_card()), 0u);
    sComMember<ICardReader> r;
    ASSERT_EQ(VeskOpenReader("Pad Reader", r.put()), 0u) << VeskGetErrorDesc();
    Buffer info;
    ASSERT_EQ(r->get_info(2, info), 0u) << VeskGetErrorDesc();
    ASSERT_GE(info.size, 1u);
    EXPECT_NE(info.data[0], 0);
    sComMember<ICardCard> c = open_card();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->verify_pin_pinpad(kPinAuth), 1u);
    EXPECT_EQ(c->verify_pin_pinpad(kPinAuth), 1u);
    EXPECT_EQ(c->verify_pin_pinpad(kPinAuth), 0u) << VeskGetErrorDesc();
    reader_->script().pinpad_waits = 1;
    reader_->script().pinpad_pin = "9999";
    EXPECT_EQ(c->verify_pin_pinpad(kPinAuth), 1u);
    EXPECT_EQ(c->verify_pin_pinpad(kPinAuth), E_CARD_WRONG_AUTHPIN);
}

TEST_F(FakeCardsTest, ScriptedFailuresFailOneCallEach) {
    ASSERT_EQ(reader_->insert(iso_test_card("SIM-0042")), 0u);
    sComMember<ICardCard> c = open_card();
    ASSERT_TRUE(c);
    CardScript& s = reader_->script();
    s.card_name_failures = 1;
    s.card_number_failures = 1;
    s.pin_remain_failures = 1;
    s.pin_files_failures = 1;
    LibString text;
    std::uint16_t n = 0;
    EXPECT_EQ(c->get_card_name(text.put()), E_CARD_ERROR);
    EXPECT_EQ(c->get_card_name(text.put()), 0u);
    EXPECT_EQ(c->get_card_number(text.put()), E_CARD_ERROR);
    EXPECT_EQ(c->get_card_number(text.put()), 0u);
    EXPECT_STREQ(text.c_str(), "SIM-0042");
    EXPECT_EQ(c->pin_remain(kPinAuth, n), E_CARD_ERROR);
    EXPECT_EQ(c->pin_remain(kPinAuth, n), 0u);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(c->pin_files(n), E_CARD_ERROR);
    EXPECT_NE(c->pin_files(n), E_CARD_ERROR) << "the simulator's own answer";
}

TEST_F(FakeCardsTest, InsertionAndRemovalReachTheCardsPresence) {
    sComMember<ICardReader> r;
    ASSERT_EQ(VeskOpenReader("Pad Reader", r.put()), 0u) << VeskGetErrorDesc();
    std::uint32_t present = 1;
    ASSERT_EQ(r->card_present(present), 0u);
    EXPECT_EQ(present, 0u);
    ASSERT_EQ(reader_->insert(iso_test_card()), 0u);
    ASSERT_EQ(r->card_present(present), 0u);
    EXPECT_EQ(present, 1u);
    ASSERT_EQ(reader_->remove_card(), 0u);
    ASSERT_EQ(r->card_present(present), 0u);
    EXPECT_EQ(present, 0u);
}

} // namespace
} // namespace vesk::fake_cards
