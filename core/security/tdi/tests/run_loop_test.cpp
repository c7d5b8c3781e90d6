// The run loop's event table on a FakeTdiDevice: connections made by their
// creation events, an incoming TLS accept refused, events of unknown
// contexts, the configuration reload, unhandled codes and short records.
#include <gtest/gtest.h>

#include "core/runtime/os/registry_config.h"
#include "core/security/tdi/tests/tdi_fixture.h"

namespace vesk::tdi::test {
namespace {

using TdiRunLoopTest = TdiFixture;

TEST_F(TdiRunLoopTest, AConnectMakesAConnectionWhoseFirstEventIsItsCreation) {
    deliver(record(kEvConnect, 1, 10));
    deliver(record(kEvContext, 1, 10));
    ASSERT_EQ(tdi_context_count(), 1u);
    RecordingConnection* c = conn(10);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->wait_events(2));
    EXPECT_EQ(c->types_now(), (std::vector<std::int32_t>{kEvConnect, kEvContext}));
    EXPECT_FALSE(c->is_incoming());
}

TEST_F(TdiRunLoopTest, EventsOfEveryQueuedCodeReachTheConnectionInOrder) {
    deliver(record(kEvConnect, 4, 11));
    const std::vector<std::int32_t> queued = {3, 5, 6, 8, 10, 11, 12, 32, 33, 34};
    for (std::int32_t code : queued) deliver(record(std::uint32_t(code), 4, 11));
    RecordingConnection* c = conn(11);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->wait_events(queued.size() + 1));
    std::vector<std::int32_t> want = {kEvConnect};
    want.insert(want.end(), queued.begin(), queued.end());
    EXPECT_EQ(c->types_now(), want);
}

TEST_F(TdiRunLoopTest, AnIncomingTlsConnectionIsRefusedAndItsLaterEventsHaveNoConnection) {
    const std::string t1 = traced([&] { deliver(record(kEvAccept, 1, 12)); });
    EXPECT_NE(t1.find("QOTDIHLP:TConnection:create: Server side SSL/TLS is not yet supported"), std::string::npos) << t1;
    EXPECT_NE(t1.find("VESK: QOTDIHLP pConn is null, failed to create connection object"), std::string::npos) << t1;
    EXPECT_EQ(tdi_context_count(), 0u);
    const std::string t2 = traced([&] { deliver(record(kEvContext, 1, 12)); });
    EXPECT_NE(t2.find("VESK: QOTDIHLP no connection for context 12 exists"), std::string::npos) << t2;
}

TEST_F(TdiRunLoopTest, AnIncomingRemoteLogonConnectionIsMade) {
    deliver(record(kEvAccept, 4, 13));
    ASSERT_NE(conn(13), nullptr);
    EXPECT_TRUE(conn(13)->is_incoming());
}

TEST_F(TdiRunLoopTest, AProtocolWithoutKnownBitsMakesNothing) {
    const std::string t = traced([&] { deliver(record(kEvConnect, 8, 14)); });
    EXPECT_NE(t.find("QOTDIHLP:TConnection:create: Unsupported protocol"), std::string::npos) << t;
    EXPECT_NE(t.find("VESK: QOTDIHLP failed to create| connection object"), std::string::npos) << t;
    EXPECT_EQ(tdi_context_count(), 0u);
}

TEST_F(TdiRunLoopTest, CloseOfAnUnknownContextTracesAndChangesNothing) {
    deliver(record(kEvConnect, 1, 15));
    const std::string t = traced([&] { deliver(record(kEvClose, 1, 99)); });
    EXPECT_NE(t.find("VESK: QOTDILP no connection for context 99 exists"), std::string::npos) << t;
    EXPECT_EQ(tdi_context_count(), 1u);
}

TEST_F(TdiRunLoopTest, CloseMarksTheDriverSideClosedQueuesTheEventAndForgetsTheContext) {
    deliver(record(kEvConnect, 1, 16));
    sComMember<ITConnection> keep = tdi_connection(16);
    auto* c = static_cast<RecordingConnection*>(static_cast<TConnection*>(keep.get()));
    deliver(record(kEvClose, 1, 16));
    EXPECT_EQ(tdi_context_count(), 0u);
    ASSERT_TRUE(c->wait_events(2));
    EXPECT_EQ(c->types_now().back(), kEvClose);
    EXPECT_TRUE(c->tdi_closed());
    // The driver side is gone: nothing more is sent, and nothing throws.
    const std::size_t calls = fake_->calls().size();
    EXPECT_NO_THROW(c->tdi_send(kFnSend, "x", 1));
    c->tdi_disconnect();
    EXPECT_EQ(fake_->calls().size(), calls);
    c->close();
    c->Shutdown();
}

TEST_F(TdiRunLoopTest, UnhandledCodesAreTracedEvenWithAConnection) {
    deliver(record(kEvConnect, 1, 17));
    for (std::uint32_t code : {4u, 7u, 13u, 31u, 35u}) {
        const std::string t = traced([&] { deliver(record(code, 1, 17)); });
        char want[64];
        std::snprintf(want, sizeof want, "VESK: QOTDIHLP unhandled event - 0x%x", code);
        EXPECT_NE(t.find(want), std::string::npos) << t;
    }
    deliver(record(kEvContext, 1, 17));
    RecordingConnection* c = conn(17);
    ASSERT_TRUE(c->wait_events(2));
    EXPECT_EQ(c->types_now(), (std::vector<std::int32_t>{kEvConnect, kEvContext}));
}

TEST_F(TdiRunLoopTest, AShortRecordIsDropped) {
    auto bytes = record_bytes(record(kEvConnect, 1, 18));
    bytes.resize(100);
    deliver_bytes(bytes);
    deliver_bytes({});
    EXPECT_EQ(tdi_context_count(), 0u);
}

TEST_F(TdiRunLoopTest, RefreshReloadsTheConfigurationAndConnectionsKeepTheirNode) {
    auto set_flags = [](const char* path, std::uint32_t flags) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Qorvel Client", path, vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "flags", vyx::CfgTypeDword, 0, 0, &flags, 4), vyx::CfgOk);
    };
    set_flags("Remote Logon\\Config\\default\\default\\default", 0x400000);
    deliver(record(kEvRefresh, 0, 0));
    ASSERT_EQ(config()->nodes().size(), 1u);
    // An outgoing connection of this very process finds the node.
    deliver(record(kEvConnect, 1, 19, std::uint32_t(::getpid())));
    RecordingConnection* c = conn(19);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->config_node());
    const ConfigNode before = c->config_node();
    set_flags("Remote Logon\\Config\\default\\default\\default", 0x800000);
    deliver(record(kEvRefresh, 0, 0));
    EXPECT_EQ(config()->nodes()[0]->flags, 0x800000u);
    EXPECT_EQ(c->config_node(), before);
    EXPECT_EQ(c->config_node()->flags, 0x400000u);
}

} // namespace
} // namespace vesk::tdi::test
