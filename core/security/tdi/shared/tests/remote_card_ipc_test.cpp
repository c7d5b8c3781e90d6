// The remote card handler over the simulated MyEID with its PKCS#15
// application behind a private pcscd (cardsim-pcscd --pkcs15), served by
// qocard, which the vesksm of the test's root starts: the helper sends the
// requests through the card server and writes the replies.
#include <unistd.h>

#include <fstream>
#include <map>

#include "core/card/soft/tests/soft_test_util.h"
#include "core/runtime/base/errors.h"
#include "core/security/tdi/shared/tests/remote_device.h"
#include "testing/card_with_session_manager.h"
#include "testing/child_process.h"

namespace vesk::tdi::test {
namespace {

class RemoteCardMyEidTest : public soft_test::SoftTest {
protected:
    void SetUp() override {
        SoftTest::SetUp();
        ASSERT_EQ(::geteuid(), 0u) << "the session manager runs as root";
        soft_test::run_ok(testing::shell_quote(testing::helper_path("vesk-testroot")) + " " +
                          soft_test::q(root_.path()));
    }
    // The helper's lines: the first word -> the rest.
    static std::map<std::string, std::string> lines(const std::filesystem::path& file) {
        std::map<std::string, std::string> out;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            const auto blank = line.find(' ');
            if (blank != std::string::npos) out[line.substr(0, blank)] = line.substr(blank + 1);
        }
        return out;
    }
};

TEST_F(RemoteCardMyEidTest, TheRequestTableAndThePinLimitsOnTheCard) {
    testing::CardWithSessionManager card(root_.path(), scratch_.path(), VESK_BIN_DIR, {"--pkcs15"});
    ASSERT_EQ(card.start(), "");
    const auto out = scratch_ / "replies.txt";
    testing::ChildProcess helper("remote_card_helper", {root_.path().string(), card.reader(), out.string()});
    ASSERT_EQ(helper.wait(std::chrono::seconds(240)), 0);
    auto r = lines(out);

    // The card's number, or "00000000" when it cannot give one.
    const std::string number = r["card-number"];
    const std::string serial = number.rfind("0 ", 0) == 0 ? number.substr(2) : "00000000";
    EXPECT_EQ(r["serial"], hex(encode_rch_message(kRchVersion, kRchSerialReply, "RmCrdNr", text(serial))));
    EXPECT_EQ(r["present"], hex(encode_rch_message(kRchVersion, kRchPresentReply, "Present", u32(1))));
    EXPECT_EQ(r["pin-remain"], hex(encode_rch_message(kRchVersion, kRchPinRemainReply, "RmPinRemain", u32(3))));
    const auto pin_reply = [](std::uint32_t code) {
        return hex(encode_rch_message(kRchVersion, kRchVerifyPinReply, "RmCrdPin", u32(code)));
    };
    EXPECT_EQ(r["verify-133"], pin_reply(0));
    EXPECT_EQ(r["tries-after-right"], "3");
    for (const char* wrong : {"wrong-1", "wrong-2"}) {
        ASSERT_EQ(r[wrong].size(), 72u) << wrong;
        EXPECT_NE(r[wrong], pin_reply(0)) << wrong;
    }
    // The last try stays with the user: the right PIN is not tried.
    EXPECT_EQ(r["last-try"], pin_reply(E_ACCESS_DENIED));
    EXPECT_EQ(r["tries-after-wrong"], "1");
    EXPECT_EQ(r["tries-after-last-try"], "1");
}

} // namespace
} // namespace vesk::tdi::test
