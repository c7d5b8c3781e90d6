// The remote card request handler over a soft EID's card: the request
// table, the requests it leaves unanswered, and the limits on remote PIN
// verification.
#include <thread>

#include "core/card/soft/tests/soft_test_util.h"
#include "core/runtime/base/errors.h"
#include "core/security/tdi/rch_client.h"
#include "core/security/tdi/shared/tests/remote_device.h"

namespace vesk::tdi::test {
namespace {

constexpr std::uint32_t kContext = 91;

class RemoteCardTest : public soft_test::SoftTest {
protected:
    void SetUp() override {
        SoftTest::SetUp();
        make_eid(root() / "carol");
        set_counter("carol", 3);
        card_ = card("carol");
        ASSERT_TRUE(card_);
        ASSERT_EQ(card_->identify(creds_.put()), 0u);
        device_ = open_remote_device(&dev_);
        ASSERT_NE(device_, nullptr);
        connection_ = make_sink(device_, kContext);
        client_ = std::make_unique<CRchClient>(card_.get(), creds_.get(), connection_.get());
    }
    void TearDown() override {
        client_.reset();
        connection_.reset();
        (void)TdiDeviceClose(device_);
        card_.reset();
        creds_.reset();
        SoftTest::TearDown();
    }

    // The replies to one request.
    std::vector<Bytes> ask(const Bytes& request) {
        const std::size_t before = dev_->sent(kContext, kFnRchMessage).size();
        client_->ProcessMessage(request);
        auto all = dev_->sent(kContext, kFnRchMessage);
        return {all.begin() + std::ptrdiff_t(before), all.end()};
    }
    Bytes verify(const std::string& pin, std::uint16_t type = kRchVerifyPinRequest) {
        return encode_rch_message(kRchVersion, type, "", cat(u32(1), text(pin)));
    }
    std::uint16_t tries() {
        std::uint16_t n = 0;
        EXPECT_EQ(card_->pin_remain(1, n), 0u);
        return n;
    }

    Ref<ICardCard> card_;
    Ref<ISecCredentials> creds_;
    ITdiDevice* device_ = nullptr;
    RemoteDevice* dev_ = nullptr;
    sComMember<SinkConnection> connection_;
    std::unique_ptr<CRchClient> client_;
};

TEST_F(RemoteCardTest, EachRequestGetsItsReplyAndBadOnesNone) {
    LibString number;
    ASSERT_EQ(card_->get_card_number(number.put()), 0u);
    std::uint32_t present = 0, needed = 0, auth = 0, sign = 0;
    ASSERT_EQ(card_->present(present), 0u);
    ASSERT_EQ(card_->pin_needed(1, needed), 0u);
    // The soft card answers no PIN_NEEDED_EX: the reply has both values 1.
    if (card_->pin_needed_ex(0, auth, sign) != 0) auth = sign = 1;
    Bytes too_long = encode_rch_message(kRchVersion, kRchSerialRequest, "", Bytes(kRchMaxData + 1, 0));
    Bytes beyond = encode_rch_message(kRchVersion, kRchPinNeededRequest, "", Bytes{1, 0, 0, 0, 0});
    beyond.pop_back();
    struct Case {
        const char* what;
        Bytes request;
        std::vector<Bytes> replies;
    };
    const Case cases[] = {
        {"serial", encode_rch_message(kRchVersion, kRchSerialRequest, ""),
         {encode_rch_message(kRchVersion, kRchSerialReply, "RmCrdNr", text(number.c_str()))}},
        {"present", encode_rch_message(kRchVersion, kRchPresentRequest, ""),
         {encode_rch_message(kRchVersion, kRchPresentReply, "Present", u32(present))}},
        {"PIN needed", encode_rch_message(kRchVersion, kRchPinNeededRequest, "", Bytes{1}),
         {encode_rch_message(kRchVersion, kRchPinNeededReply, "RmPinNeeded", u32(needed))}},
        {"three tries as 3", encode_rch_message(kRchVersion, kRchPinRemainRequest, "", Bytes{1}),
         {encode_rch_message(kRchVersion, kRchPinRemainReply, "RmPinRemain", u32(3))}},
        {"PIN needed ex", encode_rch_message(kRchVersion, kRchPinNeededExRequest, "", u32(0)),
         {encode_rch_message(kRchVersionEx, kRchPinNeededExReply, "RmPinNeededEx", cat(u32(auth), u32(sign)))}},
        {"a transform reply", encode_rch_message(kRchVersion, kRchKeyTransformReply, "auth"), {}},
        {"a card-out notice", encode_rch_message(kRchVersion, kRchCardOut, "RmCrdIO"), {}},
        {"a card-in notice", encode_rch_message(kRchVersion, kRchCardIn, "RmCrdIO"), {}},
        {"an unknown type", encode_rch_message(kRchVersion, 99, ""), {}},
        {"shorter than the header", Bytes(31, 0), {}},
        {"length beyond the bytes", beyond, {}},
        {"length above the limit", too_long, {}},
        {"a PIN without its NUL", encode_rch_message(kRchVersion, kRchVerifyPinRequest, "", cat(u32(1), {'1', '2'})),
         {}},
        {"a PIN request without data", encode_rch_message(kRchVersion, kRchVerifyPinRequest, ""), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(c.request), c.replies) << c.what;
    // The requests left no trace on the card.
    EXPECT_EQ(tries(), 3);
}

TEST_F(RemoteCardTest, BothVerificationTypesAndTheOldLayoutVerifyPinOne) {
    const Bytes ok = encode_rch_message(kRchVersion, kRchVerifyPinReply, "RmCrdPin", u32(0));
    EXPECT_EQ(ask(verify("12345")), std::vector<Bytes>{ok});
    EXPECT_EQ(ask(verify("12345", kRchVerifyPinRequestAlt)), std::vector<Bytes>{ok});
    // Version 0x0100: the PIN text at offset 4, whatever the id field says.
    EXPECT_EQ(ask(encode_rch_message(0x0100, kRchVerifyPinRequest, "", cat(u32(7), text("12345")))),
              std::vector<Bytes>{ok});
    EXPECT_EQ(tries(), 3);
}

TEST_F(RemoteCardTest, TheLastTryStaysWithTheUser) {
    for (int n = 0; n < 2; ++n) {
        const auto r = ask(verify("54321"));
        ASSERT_EQ(r.size(), 1u);
        const auto m = decode_rch_message(r[0]);
        ASSERT_TRUE(m);
        EXPECT_NE(m->data[0] | m->data[1], 0) << "the card's error";
    }
    ASSERT_EQ(tries(), 1);
    // Even the right PIN is not tried on the last try.
    EXPECT_EQ(ask(verify("12345")),
              std::vector<Bytes>{encode_rch_message(kRchVersion, kRchVerifyPinReply, "RmCrdPin", u32(E_ACCESS_DENIED))});
    EXPECT_EQ(tries(), 1);
}

TEST_F(RemoteCardTest, ThreeWrongRemotePinsEndVerificationOnTheConnection) {
    set_counter("carol", 10);
    for (int n = 0; n < kRchMaxWrongPins; ++n) ASSERT_EQ(ask(verify("54321")).size(), 1u);
    ASSERT_EQ(tries(), 10 - kRchMaxWrongPins);
    EXPECT_EQ(ask(verify("12345")),
              std::vector<Bytes>{encode_rch_message(kRchVersion, kRchVerifyPinReply, "RmCrdPin", u32(E_ACCESS_DENIED))});
    EXPECT_EQ(tries(), 10 - kRchMaxWrongPins);
    // The next connection's handler counts afresh.
    client_ = std::make_unique<CRchClient>(card_.get(), creds_.get(), connection_.get());
    EXPECT_EQ(ask(verify("12345")),
              std::vector<Bytes>{encode_rch_message(kRchVersion, kRchVerifyPinReply, "RmCrdPin", u32(0))});
}

TEST_F(RemoteCardTest, WithoutACardTheCardRequestsGetNoAnswer) {
    client_->set_card_and_credential(nullptr, creds_.get());
    for (std::uint16_t type : {kRchSerialRequest, kRchPresentRequest, kRchPinNeededRequest, kRchPinRemainRequest,
                               kRchPinNeededExRequest})
        EXPECT_EQ(ask(encode_rch_message(kRchVersion, type, "", u32(1))), std::vector<Bytes>{}) << type;
    EXPECT_EQ(ask(verify("12345")), std::vector<Bytes>{});
}

TEST_F(RemoteCardTest, CardReplacementAndRequestsTakeTurns) {
    std::uint32_t present = 0;
    ASSERT_EQ(card_->present(present), 0u);
    std::thread replacer([&] {
        for (int n = 0; n < 200; ++n) client_->set_card_and_credential(n % 2 ? nullptr : card_.get(), creds_.get());
    });
    for (int n = 0; n < 200; ++n) client_->ProcessMessage(encode_rch_message(kRchVersion, kRchPresentRequest, ""));
    replacer.join();
    for (const Bytes& r : dev_->sent(kContext, kFnRchMessage))
        EXPECT_EQ(r, encode_rch_message(kRchVersion, kRchPresentReply, "Present", u32(present)));
}

} // namespace
} // namespace vesk::tdi::test
