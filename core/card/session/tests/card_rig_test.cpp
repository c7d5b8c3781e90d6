// Functions that need the session's card server: this process publishes a
// session manager of its own whose card server is an in-process server over
// simulator readers, beside the process's soft EIDs made with openssl.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/card/manager/card_manager.h"
#include "core/card/manager/session_manager.h"
#include "core/card/session/session.h"
#include "core/card/session/tests/fake_logon.h"
#include "core/card/soft/tests/soft_test_util.h"
#include "core/runtime/scom/rpc.h"
#include "testing/cardsim/sim_reader.h"
#include "testing/rig_session_manager.h"

using namespace vesk;
using namespace vesk::session_test;
using vesk::testing::RigSessionManager;

namespace {

class CardRigTest : public soft_test::SoftTest {
protected:
    void SetUp() override {
        SoftTest::SetUp();
        ASSERT_EQ(VeskInitialize(0), 0u);
        bind_card_proxy_types();
        register_session_manager_descriptor();
        // The session's card server: a reader with a simulator card and an
        // empty one, no soft readers.
        card_reader_ = sComMember<cardsim::SimReaderDevice>::adopt(new cardsim::SimReaderDevice("Card R", kReaderPcsc));
        empty_reader_ = sComMember<cardsim::SimReaderDevice>::adopt(new cardsim::SimReaderDevice("Empty R", kReaderPcsc));
        plan_.readers = {card_reader_, empty_reader_};
        ASSERT_EQ(VeskCreateLocalCardServer(session_server_.put()), 0u);
        LocalServerOptions options;
        options.soft_readers = false;
        ASSERT_EQ(local_card_server_configure(session_server_.get(), options), 0u);
        const ReaderDriverFactory sim{&cardsim::SimReaderDriver::make, &plan_};
        ASSERT_EQ(local_card_server_start(session_server_.get(), nullptr, {&sim, 1}), 0u);
        ASSERT_EQ(card_reader_->insert(std::make_shared<cardsim::IsoModel>()), 0u);
        LibString text;
        ASSERT_EQ(sComObjectToString(static_cast<IBase*>(static_cast<ICardCardServer*>(session_server_.get())),
                                     &ICardCardServer::iid, text.put()),
                  0u);
        manager_.attach(new RigSessionManager(text.c_str()));
        ASSERT_EQ(sComPublish(kSessionManagerName, kSComScopeMachine, &IVeskSessionManager::iid, manager_.get()), 0u);
    }
    void TearDown() override {
        VeskExitCardServer();
        (void)sComUnpublish(kSessionManagerName, manager_.get());
        manager_.reset();
        session_server_.reset();
        VeskShutdown();
        SoftTest::TearDown();
    }
    cardsim::SimDriverPlan plan_;
    sComMember<cardsim::SimReaderDevice> card_reader_, empty_reader_;
    Ref<ICardCardServerEx> session_server_;
    Ref<RigSessionManager> manager_;
};

std::vector<std::int32_t> credential_types(const std::vector<Ref<ISecCredentials>>& list) {
    std::vector<std::int32_t> out;
    for (const auto& c : list) {
        std::uint32_t principal = 0;
        std::int32_t type = -1;
        EXPECT_EQ(c->get_type(principal, type), 0u);
        out.push_back(type);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(CardRigTest, ListsTheCredentialsOfEveryCardAndOnlyPhysicalOnesOnRequest) {
    make_eid(root() / "alice");
    const struct {
        bool hardware_only;
        std::vector<std::int32_t> types;
    } cases[] = {
        {false, {kCredentialSoft, kCredentialCard}},
        {true, {kCredentialCard}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hardware_only);
        std::vector<Ref<ISecCredentials>> list;
        ASSERT_EQ(VeskListCredentials(list, c.hardware_only), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(credential_types(list), c.types);
    }
    // What the caller had stays; the walk appends.
    std::vector<Ref<ISecCredentials>> list(1);
    ASSERT_EQ(VeskListCredentials(list, true), 0u);
    EXPECT_EQ(list.size(), 2u);
}

ProviderLog g_log;
Ref<FakeProvider> g_made;
std::uint32_t make_recording(ISecLogonProvider** out) {
    g_made.attach(new FakeProvider(g_log));
    g_made->card_server_result = 0;
    *out = g_made.get();
    (*out)->add_ref();
    return 0;
}

TEST_F(CardRigTest, CreateSessionFallsBackToALocalSessionWithTheCallersCardServer) {
    ASSERT_TRUE(set_logon_provider_factory("Holtrane", &make_recording));
    Ref<FakeLogonManager> logon_manager;
    logon_manager.attach(new FakeLogonManager);
    Ref<ISecSessionControl> session;
    ASSERT_EQ(VeskCreateSession(logon_manager.get(), "Holtrane", session.put()), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(manager_->create_calls, 1);
    ASSERT_TRUE(session);
    ASSERT_TRUE(g_made);
    // The session works and its provider was given this process's card
    // server: the one the card manager hands out, which serves our readers.
    EXPECT_EQ(session->lock(), kProviderResult);
    Ref<ICardCardServer> mine;
    ASSERT_EQ(VeskGetCardServer(mine.put()), 0u);
    auto given = g_made->card_server.query<ICardCardServer>();
    ASSERT_TRUE(given);
    EXPECT_EQ(given.get(), mine.get());
    std::uint16_t count = 0;
    ASSERT_EQ(given->get_reader_count(count), 0u);
    EXPECT_EQ(count, 2u);
    session.reset();
    g_made.reset();
    (void)set_logon_provider_factory("Holtrane", nullptr);
}

} // namespace
