// The remote card handler over the simulated MyEID of the fake readers,
// behind this process's card server: what the handler answers when the
// card fails a call, and the peer's raw operation with the card's key,
// checked with openssl against the card's certificate.
#include <gtest/gtest.h>

#include "core/card/manager/card_manager.h"
#include "core/card/soft/tests/soft_test_util.h"
#include "core/messages/pkcs12/tests/pkcs12_test_util.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "core/security/tdi/helper.h"
#include "core/security/tdi/rch_client.h"
#include "core/security/tdi/shared/tests/remote_device.h"
#include "core/security/tdi/tests/tdi_fakes.h"
#include "core/security/tdi/ui_service.h"
#include "testing/fake_cards/fake_cards.h"

namespace vesk::tdi::test {
namespace {

constexpr std::uint32_t kContext = 93;

class RemoteCardScriptedTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        reader_ = plan_.readers.emplace_back(fake_cards::make_reader("M", kReaderPcsc, fake_cards::CardKind::detected))
                      .get();
        plan_.install();
        ASSERT_EQ(VeskInitialize(0), 0u);
        started_ = true;
        ASSERT_EQ(reader_->insert(fake_cards::myeid_pkcs15_card()), 0u);
        sComMember<ICardReader> r;
        ASSERT_EQ(VeskOpenReader("M", r.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(r->open_card(card_.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(card_->identify(creds_.put()), 0u) << VeskGetErrorDesc();
        device_ = open_remote_device(&dev_);
        ASSERT_NE(device_, nullptr);
        connection_ = make_sink(device_, kContext);
        helper_ = sComMember<FakeLogonHelper>::adopt(new FakeLogonHelper);
        ui_ = sComMember<UiServiceImpl>::adopt(new UiServiceImpl);
        ui_->set_helper(0, helper_.get());
        set_ui_service(ui_.get());
        client_ = std::make_unique<CRchClient>(card_.get(), creds_.get(), connection_.get());
    }
    void TearDown() override {
        client_.reset();
        set_ui_service(nullptr);
        connection_.reset();
        if (device_) (void)TdiDeviceClose(device_);
        creds_.reset();
        card_.reset();
        // A detected card's profile and its credentials hold each other
        // until the server lets the card go.
        if (reader_ && reader_->card()) (void)reader_->remove_card();
        if (started_) VeskShutdown();
    }
    std::vector<Bytes> ask(const Bytes& request) {
        const std::size_t before = dev_->sent(kContext, kFnRchMessage).size();
        client_->ProcessMessage(request);
        auto all = dev_->sent(kContext, kFnRchMessage);
        return {all.begin() + std::ptrdiff_t(before), all.end()};
    }

    fake_cards::FakeDriverPlan plan_;
    fake_cards::FakeReader* reader_ = nullptr;
    bool started_ = false;
    sComMember<ICardCard> card_;
    sComMember<ISecCredentials> creds_;
    ITdiDevice* device_ = nullptr;
    RemoteDevice* dev_ = nullptr;
    sComMember<SinkConnection> connection_;
    sComMember<FakeLogonHelper> helper_;
    sComMember<UiServiceImpl> ui_;
    std::unique_ptr<CRchClient> client_;
};

TEST_F(RemoteCardScriptedTest, FailedCardCallsGetTheDefaultAnswers) {
    reader_->script().card_number_failures = 1;
    EXPECT_EQ(ask(encode_rch_message(kRchVersion, kRchSerialRequest, "")),
              std::vector<Bytes>{encode_rch_message(kRchVersion, kRchSerialReply, "RmCrdNr", text("00000000"))});
    reader_->script().pin_remain_failures = 1;
    EXPECT_EQ(ask(encode_rch_message(kRchVersion, kRchPinRemainRequest, "", Bytes{kPinAuth})),
              std::vector<Bytes>{encode_rch_message(kRchVersion, kRchPinRemainReply, "RmPinRemain", u32(0))});
    // Tries the card cannot count are no tries to spend remotely.
    reader_->script().pin_remain_failures = 1;
    const Bytes verify =
        encode_rch_message(kRchVersion, kRchVerifyPinRequest, "", cat(u32(kPinAuth), text(fake_cards::kMyEidPin1)));
    EXPECT_EQ(ask(verify), std::vector<Bytes>{encode_rch_message(kRchVersion, kRchVerifyPinReply, "RmCrdPin",
                                                                 u32(E_ACCESS_DENIED))});
    EXPECT_EQ(ask(verify),
              std::vector<Bytes>{encode_rch_message(kRchVersion, kRchVerifyPinReply, "RmCrdPin", u32(0))});
}

TEST_F(RemoteCardScriptedTest, ThePeersRawOperationWithTheCardsKeyIsTheCertificatesInverse) {
    const Bytes verify =
        encode_rch_message(kRchVersion, kRchVerifyPinRequest, "", cat(u32(kPinAuth), text(fake_cards::kMyEidPin1)));
    ASSERT_EQ(ask(verify),
              std::vector<Bytes>{encode_rch_message(kRchVersion, kRchVerifyPinReply, "RmCrdPin", u32(0))});
    // The card's certificate for openssl, and a block of the modulus' size.
    sComMember<IBase> object;
    ASSERT_EQ(creds_->lookup("auth", kCredCertificate, object.put()), 0u);
    sComMember<ICertCertificate> cert = object.query<ICertCertificate>();
    ASSERT_TRUE(cert);
    Buffer der;
    ASSERT_EQ(cert->encode(der), 0u);
    const auto dir = std::filesystem::path(std::getenv("VESK_ROOT"));
    pkcs12_test::write_file(dir / "auth.der", Bytes(der.begin(), der.end()));
    soft_test::run_ok("openssl x509 -inform DER -in " + soft_test::q(dir / "auth.der") + " -pubkey -noout > " +
                      soft_test::q(dir / "auth.pub"));
    const std::string bits = soft_test::run_ok("openssl pkey -pubin -in " + soft_test::q(dir / "auth.pub") +
                                               " -noout -text | head -1 | tr -dc 0-9");
    Bytes block(std::stoul(bits) / 8, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block.back() = 0x42;
    const auto replies = ask(encode_rch_message(kRchVersion, kRchKeyTransformRequest, "auth", block));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(helper_->shown_now().size(), 1u) << "the user's consent";
    const auto m = decode_rch_message(replies[0]);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->data.size(), block.size());
    pkcs12_test::write_file(dir / "out.bin", Bytes(m->data.begin(), m->data.end()));
    soft_test::run_ok("openssl pkeyutl -verifyrecover -pubin -inkey " + soft_test::q(dir / "auth.pub") +
                      " -pkeyopt rsa_padding_mode:none -in " + soft_test::q(dir / "out.bin") + " -out " +
                      soft_test::q(dir / "back.bin"));
    EXPECT_EQ(vesk::testing::read_file(dir / "back.bin"), block);
}

} // namespace
} // namespace vesk::tdi::test
