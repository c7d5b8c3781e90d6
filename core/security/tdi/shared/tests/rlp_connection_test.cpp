// The remote logon connection through libvesk.so with veskgss: an
// initiating connection (its process's credential the soft EID alice, named
// by the node) and an accepting one exchange their context tokens through
// the test's device until both hand the exported context to the driver.
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/security/tdi/helper.h"
#include "core/security/tdi/shared/tests/rlp_fixture.h"
#include "core/security/tdi/shared/tests/remote_device.h"
#include "core/security/tdi/tests/tdi_fakes.h"
#include "core/security/tdi/ui_service.h"

namespace vesk::tdi::test {
namespace {

// The device files calls by context, so the two ends need different numbers to keep their records
// and queues apart.
constexpr std::uint32_t kInitiator = 81, kAcceptor = 82;
// Used both to register the helper and to make the connections, so that a credential question of a
// connection finds the fake helper.
constexpr std::uint32_t kSession = 0;

using soft_test::q;
using soft_test::run_ok;

// Runs real connections against the recording device and a fake logon helper. A test writes its
// credentials and node first, then makes connections, posts events to them and waits on the
// device's record, since the events are handled in the connection's own time.
class RlpConnectionTest : public RlpEidTest {
protected:
    void SetUp() override {
        RlpEidTest::SetUp();
        set_module(VESK_GSS_LIBRARY);
        (void)tdi_register_connection_kind(ConnectionKind::remote_logon, &RLP_Connection::make);
        // Fills dev_ as well: device_ is the handle the connections use, dev_ the same device as
        // the test sees it, owned by the device layer.
        device_ = open_remote_device(&dev_);
        ASSERT_NE(device_, nullptr);
        helper_ = sComMember<FakeLogonHelper>::adopt(new FakeLogonHelper);
        ui_ = sComMember<UiServiceImpl>::adopt(new UiServiceImpl);
        ui_->set_helper(kSession, helper_.get());
        set_ui_service(ui_.get());
    }
    void TearDown() override {
        // Connections are shut down and released before the device is closed and the service taken
        // away, because they hold the plain device pointer and may still be calling it.
        for (auto& c : connections_) {
            c->close();
            static_cast<TConnection*>(c.get())->Shutdown();
        }
        connections_.clear();
        (void)TdiDeviceClose(device_);
        set_ui_service(nullptr);
        set_config(nullptr);
        (void)tdi_register_connection_kind(ConnectionKind::remote_logon, nullptr);
        RlpEidTest::TearDown();
    }

    RLP_Connection* connect(std::uint32_t context, bool outgoing) {
        ConnectionArgs a;
        a.device = device_;
        a.protocol = kProtoRlp;
        a.context = context;
        a.session = kSession;
        // The outgoing end carries this process's id, so the configuration and credentials the
        // test has set up apply to it; the accepting end has no local application and passes 0.
        a.pid = outgoing ? std::uint32_t(::getpid()) : 0;
        a.address = 0x7F000001;
        a.port = 7000;
        a.outgoing = outgoing ? 1 : 0;
        ITConnection* made = nullptr;
        EXPECT_EQ(TConnection::create(a, &made), 0u);
        EXPECT_NE(made, nullptr);
        if (!made) return nullptr;
        // The list takes over the reference that create returned. The plain pointer handed to the
        // test therefore stays valid until TearDown.
        connections_.push_back(sComMember<ITConnection>::adopt(made));
        return static_cast<RLP_Connection*>(static_cast<TConnection*>(made));
    }

    static void post(RLP_Connection* c, std::uint32_t type, std::uint16_t port = 0, std::uint32_t address = 0) {
        c->add_event(make_event(type, c->context(), port, address).get());
    }

    // What the context sent before a channel-disconnect marker it was given
    // last was handled.
    void settle(RLP_Connection* c) {
        // Counted before the marker is posted: if the answer came first and were counted in, the
        // wait for one more would run its full time. It relies on events being handled in the
        // order they were added. A failed assertion here leaves only this method, and the test
        // goes on.
        const std::size_t before = dev_->sent(c->context(), kFnRlpChannelDisconnect).size();
        post(c, kEvChannelDisconnect);
        ASSERT_TRUE(dev_->wait_for(c->context(), kFnRlpChannelDisconnect, before + 1));
    }

    std::vector<std::uint32_t> functions(std::uint32_t context) {
        std::vector<std::uint32_t> out;
        for (const auto& c : dev_->calls(context))
            if (c.function != kFnRlpChannelDisconnect) out.push_back(c.function);
        return out;
    }

    // Initiator and acceptor joined, the exchange started.
    std::pair<RLP_Connection*, RLP_Connection*> start_pair() {
        RLP_Connection* i = connect(kInitiator, true);
        RLP_Connection* a = connect(kAcceptor, false);
        if (!i || !a) return {nullptr, nullptr};
        // Joined before any event is posted, because a token sent by a context without a peer is
        // recorded but delivered to nobody.
        dev_->join(kInitiator, i, kAcceptor, a);
        // The acceptor gets its event first, so it is already queued there when the initiator's
        // first token arrives.
        post(a, kEvAccept);
        post(i, kEvConnect);
        post(i, kEvConnectComplete);
        return {i, a};
    }

    ITdiDevice* device_ = nullptr;
    RemoteDevice* dev_ = nullptr;
    sComMember<FakeLogonHelper> helper_;
    sComMember<UiServiceImpl> ui_;
    std::vector<sComMember<ITConnection>> connections_;
};

TEST_F(RlpConnectionTest, BothEndsCompleteTheContextAndHandTheExportedContextToTheDriver) {
    named("alice");
    node(kFlagRemoteCard, "alice");
    auto [i, a] = start_pair();
    ASSERT_TRUE(i && a);
    ASSERT_TRUE(dev_->wait_for(kInitiator, kFnRlpReady)) << ::testing::PrintToString(functions(kInitiator));
    ASSERT_TRUE(dev_->wait_for(kAcceptor, kFnRlpReady)) << ::testing::PrintToString(functions(kAcceptor));
    // The ready call is recorded while the connection is still inside its handler. Settling lets
    // that handler finish, so the states read next are final.
    settle(i);
    settle(a);
    EXPECT_EQ(i->contextState(), RLP_Connection::kReady);
    EXPECT_EQ(a->contextState(), RLP_Connection::kReady);
    const Bytes ready_i = dev_->sent(kInitiator, kFnRlpReady).at(0), ready_a = dev_->sent(kAcceptor, kFnRlpReady).at(0);
    EXPECT_FALSE(ready_i.empty());
    EXPECT_FALSE(ready_a.empty());
    // Neither end reported an error.
    EXPECT_TRUE(dev_->sent(kAcceptor, kFnRlpErrorText).empty());
    EXPECT_TRUE(dev_->sent(kInitiator, kFnDisconnect).empty());
    EXPECT_TRUE(dev_->sent(kAcceptor, kFnDisconnect).empty());

    // A node for outgoing remote logon: the certificates go to the peer,
    // and no private part of the credential (the key stays a reference to
    // this side's card).
    const auto exported = dev_->sent(kInitiator, kFnRlpCredential);
    ASSERT_EQ(exported.size(), 1u);
    Ref<ISecCredentials> peer;
    // An empty credential plays the receiving side: if the exported bytes import into it and yield
    // a certificate, the peer can use them too.
    ASSERT_EQ(VeskCreateCredentials("peer", kPrincipalPerson, kCredentialSoft, peer.put()), 0u);
    Buffer blob;
    ASSERT_EQ(blob.assign(exported[0].data(), exported[0].size()), 0u);
    ASSERT_EQ(peer->import_(blob), 0u) << VeskGetErrorDesc();
    Ref<IBase> object;
    EXPECT_EQ(peer->lookup("auth", kCredCertificate, object.put()), 0u);
    // Windows of the private key's encoding after its public modulus.
    const Bytes pk1 = testing::read_file(scratch_ / "alice.auth.key.pem.pk1");
    ASSERT_GT(pk1.size(), 1000u);
    // Takes 16 bytes at 300, 364, 428 and so on. search returns the end when a sample does not
    // occur, so equality with end means that piece of the key was not sent.
    for (std::size_t at = 300; at + 16 < pk1.size(); at += 64)
        EXPECT_EQ(std::search(exported[0].begin(), exported[0].end(), pk1.begin() + std::ptrdiff_t(at),
                              pk1.begin() + std::ptrdiff_t(at + 16)),
                  exported[0].end())
            << at;
    EXPECT_TRUE(i->has_rch_client());

    // A card removal: the card-out notice.
    static_cast<TConnection*>(i)->card_out();
    // Read without a wait, so the test also holds card_out to sending the notice before it
    // returns.
    const auto notices = dev_->sent(kInitiator, kFnRchMessage);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], encode_rch_message(kRchVersion, kRchCardOut, "RmCrdIO"));

    // The exported context is no context any more: closing deletes nothing.
    const std::size_t tokens = dev_->sent(kInitiator, kFnRlpContinueToken).size();
    post(i, kEvClose);
    post(a, kEvClose);
    // Polls the state because the close is handled in the connection's own time. 30000 rounds of
    // at least a millisecond give it half a minute or more, and the expectations below report a
    // timeout.
    for (int n = 0; n < 30000 && (i->contextState() != RLP_Connection::kDeleting ||
                                  a->contextState() != RLP_Connection::kDeleting);
         ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(i->contextState(), RLP_Connection::kDeleting);
    EXPECT_EQ(a->contextState(), RLP_Connection::kDeleting);
    EXPECT_EQ(dev_->sent(kInitiator, kFnRlpContinueToken).size(), tokens);
}

TEST_F(RlpConnectionTest, TheAcceptorSendsItsErrorTextForADefectiveTokenAndDisconnects) {
    RLP_Connection* a = connect(kAcceptor, false);
    ASSERT_TRUE(a);
    post(a, kEvAccept);
    // Queued before the event, since the event is what makes the connection fetch; with an empty
    // queue it would get no token at all.
    dev_->queue(kAcceptor, kFnRlpToken, {0x01, 0x02});
    post(a, kEvContext);
    // The error text is read right after this wait, which holds the connection to sending the text
    // before it disconnects.
    ASSERT_TRUE(dev_->wait_for(kAcceptor, kFnDisconnect));
    const auto texts = dev_->sent(kAcceptor, kFnRlpErrorText);
    ASSERT_EQ(texts.size(), 1u);
    // veskgss formats no status texts: the fallback with major and minor.
    const std::string text(texts[0].begin(), texts[0].end());
    // The terminating zero is sent too, so it has to be added to the expected string.
    EXPECT_EQ(text, std::string("Unknown VESKGSS Error 00010000.504") + '\0');
}

TEST_F(RlpConnectionTest, TheAcceptorSendsItsErrorTextForACredentialItDoesNotTrust) {
    named_untrusted("mallory");
    node(0, "mallory");
    auto [i, a] = start_pair();
    ASSERT_TRUE(i && a);
    ASSERT_TRUE(dev_->wait_for(kAcceptor, kFnDisconnect)) << ::testing::PrintToString(functions(kAcceptor));
    const auto texts = dev_->sent(kAcceptor, kFnRlpErrorText);
    ASSERT_EQ(texts.size(), 1u);
    const std::string text(texts[0].begin(), texts[0].end());
    // Only the start is compared: the major status is fixed, while the minor one after the dot is
    // left open. Searching backwards from position 0 can match only at the front.
    EXPECT_EQ(text.rfind("Unknown VESKGSS Error 000d0000.", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\0');
    EXPECT_TRUE(dev_->sent(kAcceptor, kFnRlpReady).empty());
}

TEST_F(RlpConnectionTest, StatesWithoutAContextSendNothing) {
    node(0, "alice");
    // Completion without a connect only traces; a close right after the
    // connect deletes nothing.
    RLP_Connection* i = connect(kInitiator, true);
    ASSERT_TRUE(i);
    post(i, kEvConnectComplete);
    // With no call to wait for, settling is what shows that the event was handled and sent
    // nothing, rather than being still in the queue.
    settle(i);
    EXPECT_EQ(i->contextState(), RLP_Connection::kNoContext);
    post(i, kEvConnect);
    settle(i);
    EXPECT_EQ(i->contextState(), RLP_Connection::kAwaitConnect);
    EXPECT_EQ(functions(kInitiator), std::vector<std::uint32_t>{});
    post(i, kEvClose);
    for (int n = 0; n < 30000 && !static_cast<TConnection*>(i)->closing(); ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The state stays where the connect left it instead of going to kDeleting, as there was no
    // context to delete.
    EXPECT_EQ(i->contextState(), RLP_Connection::kAwaitConnect);
    EXPECT_EQ(functions(kInitiator), std::vector<std::uint32_t>{});
}

TEST_F(RlpConnectionTest, ACloseWhileTheCredentialIsAskedForCancelsTheQuestion) {
    node(0, "");
    // The helper answers that the credential is not there yet, which keeps the question open and
    // leaves the close something to cancel.
    helper_->logon_result = E_CRED_NOT_READY;
    RLP_Connection* i = connect(kInitiator, true);
    ASSERT_TRUE(i);
    post(i, kEvConnect);
    post(i, kEvConnectComplete);
    // Makes sure the question has been asked before the close is posted; both counts below depend
    // on that order.
    settle(i);
    EXPECT_EQ(helper_->logons, 1);
    post(i, kEvClose);
    for (int n = 0; n < 30000 && !static_cast<TConnection*>(i)->closing(); ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(helper_->cancels, 1);
    // A credential that comes all the same starts nothing.
    auto late = sComMember<EmptyCredentials>::adopt(new EmptyCredentials);
    // Calls the connection directly, as a late answer would. It returns 0 like an accepted one, so
    // the empty call list is what shows that no exchange began.
    EXPECT_EQ(i->on_cred_callback(late.get(), 0), 0u);
    EXPECT_EQ(functions(kInitiator), std::vector<std::uint32_t>{});
}

TEST_F(RlpConnectionTest, ChannelAnswersCarryThePortAndTheAddress) {
    RLP_Connection* a = connect(kAcceptor, false);
    ASSERT_TRUE(a);
    post(a, kEvChannelConnect, 0x1F90, 0x0A000001);
    ASSERT_TRUE(dev_->wait_for(kAcceptor, kFnRlpChannelConnect));
    settle(a);
    // The port is widened to four bytes and the address follows, both lowest byte first: 0x1F90
    // gives 90 1F 00 00 and 0x0A000001 gives 01 00 00 0A.
    EXPECT_EQ(dev_->sent(kAcceptor, kFnRlpChannelConnect).at(0), (Bytes{0x90, 0x1F, 0, 0, 0x01, 0, 0, 0x0A}));
    // This is the answer to settle's marker, which is posted with port 0, hence four zero bytes
    // and no address.
    EXPECT_EQ(dev_->sent(kAcceptor, kFnRlpChannelDisconnect).at(0), (Bytes{0, 0, 0, 0}));
}

TEST(RlpConnectionMacRecord, SeventeenCharactersMakeTwentySixBytes) {
    const std::string r = rlp_mac_record("00-11-22-33-44-55");
    ASSERT_EQ(r.size(), 26u);
    // The last byte, 0x12, is 18: the 17 characters and their terminating zero, which with the
    // eight bytes here make 26. The length is given because the literal starts with a zero byte
    // and would otherwise yield an empty string.
    EXPECT_EQ(r.substr(0, 8), std::string("\x00\x00\x01\x01\x00\x00\x00\x12", 8));
    EXPECT_EQ(r.substr(8), std::string("00-11-22-33-44-55") + '\0');
}

TEST_F(RlpConnectionTest, RemoteCardRequestsWaitForTheCompleteContext) {
    named("alice");
    node(kFlagRemoteCard, "alice");
    // No peer: the initiator stays in the exchange after its first token.
    RLP_Connection* i = connect(kInitiator, true);
    ASSERT_TRUE(i);
    post(i, kEvConnect);
    post(i, kEvConnectComplete);
    // The first token shows that the context has been started; without a join it reaches nobody,
    // so no reply can complete it.
    ASSERT_TRUE(dev_->wait_for(kInitiator, kFnRlpContinueToken));
    dev_->queue(kInitiator, kFnRlpRemoteRequest, encode_rch_message(kRchVersion, kRchSerialRequest, ""));
    post(i, kEvGssRemoteMessage);
    settle(i);
    EXPECT_EQ(i->contextState(), RLP_Connection::kInitializing);
    EXPECT_TRUE(i->has_rch_client());
    // Not even the fetch was made: the request is still in the device's queue, not taken and
    // dropped.
    EXPECT_TRUE(dev_->sent(kInitiator, kFnRlpRemoteRequest).empty());
    EXPECT_TRUE(dev_->sent(kInitiator, kFnRchMessage).empty());
}

TEST_F(RlpConnectionTest, ThePeersKeyTransformNeedsTheUsersConsentOnce) {
    named("alice");
    node(kFlagRemoteCard, "alice");
    auto [i, a] = start_pair();
    ASSERT_TRUE(i && a);
    ASSERT_TRUE(dev_->wait_for(kInitiator, kFnRlpReady));
    settle(i);
    // A block below the modulus, transformed by the raw private-key operation.
    Bytes block(256, 0xFF);
    // The leading zero keeps the number below any modulus that fills all 256 bytes, as the raw
    // operation requires. The varied tail from byte 200 on would show a reply with its bytes
    // shifted or reversed.
    block[0] = 0x00;
    block[1] = 0x01;
    for (std::size_t n = 200; n < 256; ++n) block[n] = std::uint8_t(n);
    // The same request twice, each with its own event: two replies but one question shown means
    // that the first consent was remembered.
    for (int round = 0; round < 2; ++round) {
        dev_->queue(kInitiator, kFnRlpRemoteRequest, encode_rch_message(kRchVersion, kRchKeyTransformRequest, "auth", block));
        post(i, kEvGssRemoteMessage);
    }
    ASSERT_TRUE(dev_->wait_for(kInitiator, kFnRchMessage, 2));
    EXPECT_EQ(helper_->shown_now().size(), 1u);
    const auto replies = dev_->sent(kInitiator, kFnRchMessage);
    const auto reply = decode_rch_message(replies[0]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kRchKeyTransformReply);
    EXPECT_EQ(reply->name, "auth");
    ASSERT_EQ(reply->data.size(), 256u);
    // The raw operation adds no random padding, so the same block under the same key must give
    // identical bytes.
    EXPECT_EQ(replies[1], replies[0]);
    // openssl's raw private-key operation with alice's key gives the same.
    const auto in = scratch_ / "block.bin", out = scratch_ / "block.out";
    pkcs12_test::write_file(in, block);
    // Padding mode none makes openssl do the bare private-key operation on the whole block, which
    // makes it an independent check of the reply.
    run_ok("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:none -inkey " + q(scratch_ / "alice.auth.key.pem") +
           " -in " + q(in) + " -out " + q(out));
    EXPECT_EQ(Bytes(reply->data.begin(), reply->data.end()), testing::read_file(out));
}

TEST_F(RlpConnectionTest, ADeclinedConsentGetsTheFailedTransformAndIsNotAskedAgain) {
    named("alice");
    node(kFlagRemoteCard, "alice");
    // Set before the connections exist, so that the very first question is already declined.
    helper_->display_result = 1;
    auto [i, a] = start_pair();
    ASSERT_TRUE(i && a);
    ASSERT_TRUE(dev_->wait_for(kInitiator, kFnRlpReady));
    settle(i);
    for (int round = 0; round < 2; ++round) {
        dev_->queue(kInitiator, kFnRlpRemoteRequest,
                    encode_rch_message(kRchVersion, kRchKeyTransformRequest, "auth", Bytes(256, 0x01)));
        post(i, kEvGssRemoteMessage);
    }
    // Waiting for both replies also keeps the loop below from passing on an empty list.
    ASSERT_TRUE(dev_->wait_for(kInitiator, kFnRchMessage, 2));
    EXPECT_EQ(helper_->shown_now().size(), 1u);
    for (const Bytes& r : dev_->sent(kInitiator, kFnRchMessage)) {
        EXPECT_EQ(r.size(), 42u);
        const auto m = decode_rch_message(r);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, kRchKeyTransformReply);
        // The refusal is still a reply of the usual type; its data tells it apart, 10 bytes where
        // a transformed block has 256.
        EXPECT_EQ(m->data.size(), 10u);
    }
}

} // namespace
} // namespace vesk::tdi::test
