// The response signature with the simulated MyEID and its standard PKCS#15
// card (auth under PIN 1 "1234", sign under PIN 2 "123456", both issued by
// "Test CA 1", written as ca.der) in a private pcscd's vpcd reader, served by
// the card server that the session manager of a prepared root starts.
#include <optional>

#include <gtest/gtest.h>

#include "agent/challenge/tests/response_signature_test_util.h"
#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "testing/card_proxies.h"
#include "testing/card_with_session_manager.h"
#include "testing/temp_root.h"

namespace vesk::agent::challenge::testing {
namespace {

const std::string kChallenge = "<challenge>\r\n\x01\x02 on the card";

class ResponseSignatureCard : public vesk::testing::CardRootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        ASSERT_EQ(vesk::testing::prepare_card_root(root_.path()), "");
        start_card({"--pkcs15", "--bits", "1024", "--write-certs", certs_.string()}, VESK_BIN_DIR);
        if (HasFatalFailure()) return;
        // The card's keys come as proxies of the card server.
        vesk::testing::bind_card_and_key_proxy_types();
        start_library();
        if (HasFatalFailure()) return;
        Ref<ICardReader> reader;
        ASSERT_EQ(VeskOpenReader(card_->reader().c_str(), reader.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(reader->open_card(card.put()), 0u) << VeskGetErrorDesc();
    }
    void TearDown() override {
        card.reset();
        CardRootedTest::TearDown();
    }
    std::uint16_t remaining(std::uint8_t pin) {
        std::uint16_t n = 0xFFFF;
        EXPECT_EQ(card->pin_remain(pin, n), 0u) << VeskGetErrorDesc();
        return n;
    }
    Bytes der(const char* name) { return vesk::testing::read_file(certs_ / (std::string(name) + ".der")); }

    const std::filesystem::path certs_ = scratch_.path() / "card-certs";
    Ref<ICardCard> card;
};

TEST_F(ResponseSignatureCard, CardSignsDocumentsThatOutsideToolsAccept) {
    struct Case {
        const DialogRole* role;
        const char* pair;
        std::uint32_t key_spec;
        const char* pin;
        const char* wrong_pin;
    };
    for (const Case& c : {Case{&kSignerRole, "sign", 2, "123456", "000000"}, Case{&kAutherRole, "auth", 1, "1234", "9999"}}) {
        SCOPED_TRACE(c.pair);
        certchoice::CCertStore store(u"", u"", c.role == &kAutherRole);
        choose(der(c.pair), c.key_spec, store);
        if (HasFatalFailure()) return;
        ResponseSignature rs(*c.role);
        rs.m_card = card;
        rs.m_data = kChallenge;
        rs.m_random = "_card1";
        rs.m_authnRequestId = "req]]>1";
        rs.m_date = "28 < 29 & so on";

        // A wrong PIN costs the card one try and signs nothing.
        const std::uint16_t before = remaining(c.role->pin_reference);
        EXPECT_NE(rs.CryptSignMessage(store, SecureBuffer(std::string_view(c.wrong_pin))), 0u);
        EXPECT_TRUE(rs.m_signature.empty());
        EXPECT_EQ(remaining(c.role->pin_reference), before - 1);

        ASSERT_EQ(rs.CryptSignMessage(store, SecureBuffer(std::string_view(c.pin))), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(remaining(c.role->pin_reference), before);
        check_outside(scratch_.path(), rs.m_signature, certs_ / (std::string(c.pair) + ".der"), certs_ / "ca.der",
                      kChallenge);
        EXPECT_EQ(child_text(rs.m_signature, "authnrequestid"), "req]]>1");
        EXPECT_EQ(child_text(rs.m_signature, "date"), "28 < 29 & so on");
        EXPECT_NE(rs.m_signature.find("<KeyName>CN=Test User " + std::string(c.pair) + ",O=Qorvel test</KeyName>"),
                  std::string::npos)
            << rs.m_signature;
    }
}

} // namespace
} // namespace vesk::agent::challenge::testing
