// The card monitor on a desktop that the test locks and unlocks.
#include "agent/certmove/cert_mover.h"
#include "agent/certmove/tests/mover_fakes.h"

namespace vesk::agent::certmove::testing {
namespace {

// The tests here tell the mover's card monitor of cards through monitor(), while the fake desktop
// holds the workstation state they choose. A card reported on an unavailable desktop is listed in
// waiting() and is moved once the desktop unlocks, so what "MY" holds shows whether a card was
// held back or read. Each test starts with a refreshed mover that knows no reader; card() adds
// them.
class CardMonitorTest : public MoverTest {
protected:
    void SetUp() override {
        MoverTest::SetUp();
        ca_ = openssl_.self_signed("ca", "/CN=Test CA", true);
        MoverSetup setup;
        setup.cards = &cards_;
        setup.probe = &desktop_;
        mover_ = std::make_unique<CertMover>(setup);
        mover_->refresh();
    }
    void TearDown() override {
        // The mover holds pointers to cards_ and desktop_, so it ends first, while these and the
        // base fixture's setup are still there.
        mover_.reset();
        MoverTest::TearDown();
    }
    // A reader with a card of one authentication certificate; its thumbprint.
    std::string card(const std::string& reader) {
        TestCert c = openssl_.issued(reader, "/CN=" + reader, "ca");
        // Kept past this call: certs_.back() is the certificate of the latest card.
        certs_.push_back(c);
        // The reader comes empty (a reader event moves at once, whatever
        // the desktop), then the card is in it.
        FakeReader& r = cards_.add_reader(reader);
        mover_->post(reader, MOVE_READER_IN);
        // Without this wait the reader event could find the card already inserted and move it even
        // on a locked desktop.
        EXPECT_TRUE(mover_->wait_idle(std::chrono::seconds(20)));
        cards_.insert(r, {{"auth", 3, c.object.get()}});
        return c.fingerprint;
    }
    std::size_t in_my() { return store("MY").size(); }

    FakeCards cards_;
    FakeDesktop desktop_;
    TestCert ca_;
    std::vector<TestCert> certs_;
    std::unique_ptr<CertMover> mover_;
};

TEST_F(CardMonitorTest, ACardWaitsForTheDesktopInEveryUnavailableState) {
    for (WorkstationState locked : {WS_LOCKED, WS_NO_USER, WS_SCREEN_SAVER}) {
        SCOPED_TRACE(int(locked));
        desktop_.set(locked);
        card("R");
        mover_->monitor().card_in("R");
        // Checked with no wait in between: the reader must be listed by the time card_in returns.
        EXPECT_EQ(mover_->monitor().waiting(), std::vector<std::string>{"R"});
        // A held-back card is not queued work, so the mover gets idle although "R" still waits.
        ASSERT_TRUE(mover_->wait_idle(std::chrono::seconds(20)));
        EXPECT_EQ(in_my(), 0u);
        desktop_.set(WS_UNLOCKED);
        // The release follows the desktop change on another thread; wait_idle could return before
        // it is even posted.
        EXPECT_TRUE(eventually([&] { return in_my() == 1; }));
        EXPECT_TRUE(mover_->monitor().waiting().empty());
        mover_->monitor().card_out("R");
        ASSERT_TRUE(mover_->wait_idle(std::chrono::seconds(20)));
        EXPECT_EQ(in_my(), 0u);
        // The next state calls card("R") again and needs the reader to come empty.
        cards_.drop_reader("R");
    }
}

TEST_F(CardMonitorTest, ADesktopThatCannotBeExaminedDoesNotDelay) {
    // An unknown state counts as available: card_in posts the move at once and "R" is not listed.
    desktop_.set(WS_UNKNOWN);
    card("R");
    mover_->monitor().card_in("R");
    ASSERT_TRUE(mover_->wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(in_my(), 1u);
    EXPECT_TRUE(mover_->monitor().waiting().empty());
}

TEST_F(CardMonitorTest, WaitingReadersAreReleasedInArrivalOrder) {
    std::mutex lock;
    std::vector<std::string> order;
    MoverSetup setup;
    setup.cards = &cards_;
    setup.probe = &desktop_;
    // Posts may come from the monitor's thread, hence the lock. Reader events posted by card() are
    // filtered out.
    setup.on_post = [&](const std::string& reader, std::int16_t event) {
        std::lock_guard g(lock);
        if (event == MOVE_CARD_IN) order.push_back(reader);
    };
    mover_ = std::make_unique<CertMover>(setup);
    desktop_.set(WS_LOCKED);
    card("B");
    card("A");
    {
        std::lock_guard g(lock);
        order.clear();
    }
    // "B" comes before "A" so that a list sorted by name would fail the test.
    mover_->monitor().card_in("B");
    mover_->monitor().card_in("A");
    mover_->monitor().card_in("B"); // already waiting: nothing added
    EXPECT_EQ(mover_->monitor().waiting(), (std::vector<std::string>{"B", "A"}));
    desktop_.set(WS_UNLOCKED);
    // Two certificates in "MY" mean that both posts were made, so order is complete when it is
    // compared.
    EXPECT_TRUE(eventually([&] { return in_my() == 2; }));
    std::lock_guard g(lock);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "A"}));
}

TEST_F(CardMonitorTest, ACardRemovedWhileLockedLeavesTheWaitingList) {
    desktop_.set(WS_LOCKED);
    card("R");
    mover_->monitor().card_in("R");
    EXPECT_EQ(mover_->monitor().waiting(), std::vector<std::string>{"R"});
    mover_->monitor().card_out("R");
    EXPECT_TRUE(mover_->monitor().waiting().empty());
    // A later card of another reader is still released on unlock: no stale
    // stop ends its monitor thread.
    card("S");
    mover_->monitor().card_in("S");
    desktop_.set(WS_UNLOCKED);
    EXPECT_TRUE(eventually([&] { return in_my() == 1; }));
    // The one certificate must be that of "S". The card of "R" is still in the fake reader, so a
    // leftover release of "R" would show here.
    EXPECT_EQ(store("MY")[0].thumbprint, certs_.back().fingerprint);
}

TEST_F(CardMonitorTest, ASecondCardInAfterAReleaseWaitsAgain) {
    desktop_.set(WS_LOCKED);
    card("R");
    mover_->monitor().card_in("R");
    desktop_.set(WS_UNLOCKED);
    ASSERT_TRUE(eventually([&] { return in_my() == 1; }));
    // This reports a removal but leaves the card in the fake reader, so the same card can be
    // announced again below.
    mover_->monitor().card_out("R");
    ASSERT_TRUE(mover_->wait_idle(std::chrono::seconds(20)));
    ASSERT_EQ(in_my(), 0u);
    desktop_.set(WS_LOCKED);
    mover_->monitor().card_in("R");
    EXPECT_EQ(mover_->monitor().waiting(), std::vector<std::string>{"R"});
    desktop_.set(WS_UNLOCKED);
    EXPECT_TRUE(eventually([&] { return in_my() == 1; }));
}

TEST_F(CardMonitorTest, CertificateEventsAreHandledWhileLocked) {
    card("R");
    desktop_.set(WS_LOCKED);
    // Code 3 has the card read without asking for the desktop, unlike card_in.
    mover_->monitor().reader_event("R", 3);
    ASSERT_TRUE(mover_->wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(in_my(), 1u);
    // These codes are answered with 0 and, as the checks below show, neither change "MY" nor make
    // "R" wait.
    for (std::uint32_t code : {0u, 1u, 2u, 5u, 6u, 7u}) EXPECT_EQ(mover_->monitor().reader_event("R", code), 0u);
    mover_->monitor().reader_event("R", 4);
    ASSERT_TRUE(mover_->wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(in_my(), 1u); // still on the card
    EXPECT_TRUE(mover_->monitor().waiting().empty());
}

TEST_F(CardMonitorTest, AnswersOnlyTheCallbackInterfaces) {
    void* out = nullptr;
    EXPECT_EQ(mover_->monitor().query_interface(ICardCallback::iid, &out), 0u);
    // The cast gives the address of the ICardCallback part, which need not be that of the whole
    // monitor object.
    EXPECT_EQ(out, static_cast<ICardCallback*>(&mover_->monitor()));
    EXPECT_EQ(mover_->monitor().query_interface(IBase::iid, &out), 0u);
    EXPECT_EQ(mover_->monitor().query_interface(ICardReader::iid, &out), 100u);
}

} // namespace
} // namespace vesk::agent::certmove::testing
