// The soft EID keys: the PIN and its counter, private-key operations checked
// with openssl, and the PIN change that rewrites one key file.
#include <sys/resource.h>

#include <csignal>

#include "core/card/soft/tests/soft_test_util.h"

namespace vesk::soft_test {
namespace {

class SoftKeyTest : public SoftTest {
protected:
    void SetUp() override {
        SoftTest::SetUp();
        make_eid(root() / "alice");
        set_counter("alice", 3);
        card_ = card("alice");
        ASSERT_TRUE(card_);
    }
    void TearDown() override {
        card_.reset();
        SoftTest::TearDown();
    }
    std::uint16_t remain(std::uint8_t ref = kPinAuth) {
        std::uint16_t r = 99;
        EXPECT_EQ(card_->pin_remain(ref, r), 0u);
        return r;
    }
    std::uint32_t sign(const char* key_name, const std::string& data, Buffer& sig) {
        return sign_with(card_.get(), key_name, data, sig);
    }
    // Whether openssl accepts the signature under the certificate of `base`.
    bool openssl_verifies(const std::string& base, const std::string& data, const Buffer& sig) {
        const fs::path pub = scratch_ / (base + ".pub.pem"), msg = scratch_ / "msg", sg = scratch_ / "sig";
        run_ok("openssl x509 -in " + q(scratch_ / (base + ".cert.pem")) + " -pubkey -noout -out " + q(pub));
        std::ofstream(msg, std::ios::binary) << data;
        std::ofstream(sg, std::ios::binary).write(reinterpret_cast<const char*>(sig.data), sig.size);
        int status = 0;
        testing::run_command("openssl dgst -sha256 -verify " + q(pub) + " -signature " + q(sg) + " " + q(msg) +
                                 " 2>&1",
                             &status);
        return status == 0;
    }
    static bool openssl_opens(const fs::path& key, const std::string& pin) {
        int status = 0;
        testing::run_command("openssl pkcs12 -in " + q(key) + " -passin " + shell_quote("pass:" + pin) +
                                 " -noout 2>&1",
                             &status);
        return status == 0;
    }
    static std::size_t entries(const fs::path& dir) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
        return n;
    }
    Ref<ICardCard> card_;
};

TEST_F(SoftKeyTest, WrongPinsCountDownToZeroAndTheRightOneResetsToThree) {
    const std::uint16_t after[] = {2, 1, 0, 0};
    for (std::uint16_t expected : after) {
        EXPECT_EQ(card_->verify_pin("00000", kPinAuth), E_CARD_WRONG_AUTHPIN);
        EXPECT_EQ(remain(), expected);
    }
    std::uint32_t needed = 0;
    ASSERT_EQ(card_->pin_needed(kPinAuth, needed), 0u);
    EXPECT_EQ(needed, 1u);
    // The counter only informs: the right PIN still opens the key.
    EXPECT_EQ(card_->verify_pin("12345", kPinAuth), 0u);
    EXPECT_EQ(remain(), 3u);
    ASSERT_EQ(card_->pin_needed(kPinAuth, needed), 0u);
    EXPECT_EQ(needed, 0u);
}

TEST_F(SoftKeyTest, BothKeysShareOneCounter) {
    EXPECT_EQ(card_->verify_pin("00000", kPinSign), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(remain(kPinAuth), 2u);
    EXPECT_EQ(remain(kPinSign), 2u);
}

TEST_F(SoftKeyTest, AMissingCounterKeyReadsAsZeroAndDoesNotStopThePin) {
    make_eid(root() / "nocounter");
    card_ = card("nocounter");
    ASSERT_TRUE(card_);
    EXPECT_EQ(remain(), 0u);
    EXPECT_EQ(card_->verify_pin("12345", kPinAuth), 0u);
    EXPECT_EQ(remain(), 0u); // never created by the reader
}

TEST_F(SoftKeyTest, AuthenticationKeySignsAfterOnePinAndOpensslVerifies) {
    Buffer sig;
    EXPECT_EQ(sign("auth", "before the PIN", sig), E_CARD_AUTH_PIN_NEEDED);
    ASSERT_EQ(card_->verify_pin("12345", kPinAuth), 0u);
    for (const std::string data : {"first message", "second message"}) {
        Buffer s;
        ASSERT_EQ(sign("auth", data, s), 0u) << last_error();
        EXPECT_TRUE(openssl_verifies("auth", data, s)) << data;
    }
}

TEST_F(SoftKeyTest, SignatureKeyNeedsThePinForEveryOperation) {
    ASSERT_EQ(card_->verify_pin("12345", kPinSign), 0u);
    Buffer sig;
    ASSERT_EQ(sign("sign", "one signature", sig), 0u) << last_error();
    EXPECT_TRUE(openssl_verifies("sign", "one signature", sig));
    Buffer again;
    EXPECT_EQ(sign("sign", "a second one", again), E_CARD_AUTH_PIN_NEEDED);
}

TEST_F(SoftKeyTest, CaObjectRefusesEveryPrivateKeyOperation) {
    Ref<IAlgPrivateKey> ca = object<IAlgPrivateKey>(card_.get(), "ca", kCredPrivateKey);
    ASSERT_TRUE(ca);
    Buffer in, out, sig;
    ASSERT_EQ(in.assign("x", 1), 0u);
    EXPECT_EQ(sign("ca", "anything", sig), E_CARD_AUTH_PIN_NEEDED);
    EXPECT_EQ(ca->encrypt(in, out), E_CARD_AUTH_PIN_NEEDED);
    EXPECT_EQ(ca->unwrap(in, out), E_CARD_AUTH_PIN_NEEDED);
    EXPECT_EQ(ca->get_info("x", out), E_CARD_AUTH_PIN_NEEDED);
    EXPECT_EQ(ca->set_info("x", in), E_CARD_AUTH_PIN_NEEDED);
    Ref<IAlgKey> copy;
    EXPECT_EQ(ca->clone(copy.put()), E_NOT_SUPPORTED);
    EXPECT_EQ(ca->get_data(out), E_NOT_SUPPORTED);
    std::uint32_t bits = 0;
    EXPECT_EQ(ca->get_keysize(bits), 0u);
    EXPECT_EQ(bits, 2048u);
}

TEST_F(SoftKeyTest, ChangePinRewritesOnlyTheAuthenticationKeyFile) {
    const fs::path folder = root() / "alice";
    ASSERT_EQ(card_->change_pin("12345", "67890", kPinAuth), 0u) << last_error();
    EXPECT_TRUE(openssl_opens(folder / "auth.key", "67890"));
    EXPECT_FALSE(openssl_opens(folder / "auth.key", "12345"));
    EXPECT_TRUE(openssl_opens(folder / "sign.key", "12345"));
    EXPECT_EQ(fs::status(folder / "auth.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(folder), 5u); // no temporary file left behind
    EXPECT_EQ(remain(), 3u);
    // The key in memory and a new scan both take the new PIN.
    EXPECT_EQ(card_->verify_pin("67890", kPinAuth), 0u);
    ASSERT_EQ(server()->refresh_readers(0), 0u);
    EXPECT_EQ(card_->verify_pin("67890", kPinAuth), 0u);
}

TEST_F(SoftKeyTest, ChangePinWithAWrongOldPinLeavesTheFileUntouched) {
    const fs::path key = root() / "alice" / "auth.key";
    const auto before = read_file(key);
    EXPECT_EQ(card_->change_pin("00000", "67890", kPinAuth), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(read_file(key), before);
    EXPECT_EQ(remain(), 2u);
}

TEST_F(SoftKeyTest, ChangePinThatCannotWriteReportsMinusOneAndKeepsTheOldFile) {
    const fs::path folder = root() / "alice";
    const auto before = read_file(folder / "auth.key");
    // Writes beyond a few bytes fail, for root too.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::uint32_t rc = card_->change_pin("12345", "67890", kPinAuth);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(rc, 0xFFFFFFFFu);
    EXPECT_EQ(read_file(folder / "auth.key"), before);
    EXPECT_TRUE(openssl_opens(folder / "auth.key", "12345"));
    EXPECT_EQ(entries(folder), 5u); // no temporary file left behind
}

} // namespace
} // namespace vesk::soft_test
