// The simulator's generic model: selection by identifier and by path,
// access conditions, PIN blocking and unblocking, the warm reset, the echo
// command in short and extended form, the APDU log, and RSA signatures that
// openssl pkeyutl accepts.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/cardsim/cardsim.h"
#include "testing/command.h"

namespace vesk::cardsim {
namespace {

using vesk::testing::run_command;
using vesk::testing::shell_quote;
using vesk::testing::TempDir;

Bytes of(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Short form, or extended when the data needs it.
Bytes apdu(std::initializer_list<std::uint8_t> header, const Bytes& data = {}, int le = -1) {
    Bytes a(header);
    if (data.size() > 255) {
        a.insert(a.end(), {0x00, std::uint8_t(data.size() >> 8), std::uint8_t(data.size())});
        a.insert(a.end(), data.begin(), data.end());
        if (le >= 0) a.insert(a.end(), {std::uint8_t(le >> 8), std::uint8_t(le)});
        return a;
    }
    if (!data.empty()) {
        a.push_back(std::uint8_t(data.size()));
        a.insert(a.end(), data.begin(), data.end());
    }
    if (le >= 0) a.push_back(std::uint8_t(le));
    return a;
}

// MF 3F00 / DF 5015 / EF 4401 "public", EF 4402 PIN-protected; EF 2F02 in the MF;
// PIN 1 "1234", three tries, unblocking code "87654321".
class IsoModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        FileSystem& fs = card_.files();
        fs.add_ef(fs.mf(), 0x2F02, of("SIM-0001"));
        FileNode& app = fs.add_df(fs.mf(), 0x5015);
        fs.add_ef(app, 0x4401, of("public"));
        fs.add_ef(app, 0x4402, of("secret"), Access::by_pin(1), Access::by_pin(1));
        fs.add_record_ef(app, 0x4403, {of("one"), of("two")});
        card_.add_pin(1, Pin("1234", 3, "87654321", 2));
    }
    std::uint16_t sw(const Bytes& a) { return status_of(card_.transmit(a)); }
    Bytes data(const Bytes& a) {
        Bytes r = card_.transmit(a);
        EXPECT_GE(r.size(), 2u);
        return Bytes(r.begin(), r.end() - 2);
    }
    IsoModel card_;
};

TEST_F(IsoModelTest, SelectionByIdentifierAndPath) {
    const struct {
        const char* what;
        Bytes select;
        std::uint16_t sw;
        Bytes read; // READ BINARY afterwards, when the selection holds an EF
    } cases[] = {
        {"EF of the MF by identifier", apdu({0x00, 0xA4, 0x00, 0x00}, {0x2F, 0x02}), kSwOk, of("SIM-0001")},
        {"DF by identifier", apdu({0x00, 0xA4, 0x00, 0x00}, {0x50, 0x15}), kSwOk, {}},
        {"EF of the current DF", apdu({0x00, 0xA4, 0x00, 0x00}, {0x44, 0x01}), kSwOk, of("public")},
        {"path from the MF", apdu({0x00, 0xA4, 0x08, 0x00}, {0x50, 0x15, 0x44, 0x01}), kSwOk, of("public")},
        {"path from the MF with 3F00", apdu({0x00, 0xA4, 0x08, 0x00}, {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01}), kSwOk,
         of("public")},
        {"path from the current DF", apdu({0x00, 0xA4, 0x09, 0x00}, {0x44, 0x01}), kSwOk, of("public")},
        {"unknown identifier", apdu({0x00, 0xA4, 0x00, 0x00}, {0x12, 0x34}), kSwFileNotFound, {}},
        {"path through an EF", apdu({0x00, 0xA4, 0x08, 0x00}, {0x2F, 0x02, 0x44, 0x01}), kSwFileNotFound, {}},
        {"odd path", apdu({0x00, 0xA4, 0x08, 0x00}, {0x50}), kSwFileNotFound, {}},
        {"MF", apdu({0x00, 0xA4, 0x00, 0x00}), kSwOk, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sw(c.select), c.sw);
        if (!c.read.empty()) EXPECT_EQ(data({0x00, 0xB0, 0x00, 0x00, 0x00}), c.read);
    }
    // Records and offsets.
    ASSERT_EQ(sw(apdu({0x00, 0xA4, 0x08, 0x00}, {0x50, 0x15, 0x44, 0x03})), kSwOk);
    EXPECT_EQ(data({0x00, 0xB2, 0x02, 0x04, 0x00}), of("two"));
    EXPECT_EQ(sw({0x00, 0xB2, 0x03, 0x04, 0x00}), kSwRecordNotFound);
    ASSERT_EQ(sw(apdu({0x00, 0xA4, 0x09, 0x00}, {0x44, 0x01})), kSwOk);
    EXPECT_EQ(data({0x00, 0xB0, 0x00, 0x02, 0x02}), of("bl"));
    EXPECT_EQ(sw({0x00, 0xB0, 0x00, 0x07, 0x00}), kSwWrongOffset);
}

TEST_F(IsoModelTest, PinBlocksAtZeroAndTheUnblockingCodeSetsANewOne) {
    const Bytes verify_wrong = apdu({0x00, 0x20, 0x00, 0x01}, of("0000"));
    EXPECT_EQ(sw({0x00, 0x20, 0x00, 0x01}), kSwWrongTries | 3);
    EXPECT_EQ(sw(verify_wrong), kSwWrongTries | 2);
    EXPECT_EQ(sw(verify_wrong), kSwWrongTries | 1);
    EXPECT_EQ(sw(apdu({0x00, 0x20, 0x00, 0x01}, of("1234"))), kSwOk); // a right PIN refills the tries
    for (int left : {2, 1, 0}) EXPECT_EQ(sw(verify_wrong), kSwWrongTries | left);
    // Blocked: even the right PIN is refused, and so is a change.
    EXPECT_EQ(sw(apdu({0x00, 0x20, 0x00, 0x01}, of("1234"))), kSwBlocked);
    EXPECT_EQ(sw(apdu({0x00, 0x24, 0x00, 0x01}, of("12349999"))), kSwBlocked);
    EXPECT_EQ(sw(apdu({0x00, 0x2C, 0x00, 0x01}, of("11111111" "5555"))), kSwWrongTries | 1);
    EXPECT_EQ(sw(apdu({0x00, 0x2C, 0x00, 0x01}, of("87654321" "5555"))), kSwOk);
    EXPECT_EQ(sw(apdu({0x00, 0x20, 0x00, 0x01}, of("1234"))), kSwWrongTries | 2);
    EXPECT_EQ(sw(apdu({0x00, 0x20, 0x00, 0x01}, of("5555"))), kSwOk);
    EXPECT_EQ(sw(apdu({0x00, 0x24, 0x00, 0x01}, of("5555" "4321"))), kSwOk);
    EXPECT_EQ(sw(apdu({0x00, 0x20, 0x00, 0x01}, of("4321"))), kSwOk);
    EXPECT_EQ(sw(apdu({0x00, 0x20, 0x00, 0x07}, of("4321"))), kSwReferenceNotFound);
}

TEST_F(IsoModelTest, AccessConditionsFollowTheVerifiedPinUntilTheReset) {
    const Bytes select_secret = apdu({0x00, 0xA4, 0x08, 0x00}, {0x50, 0x15, 0x44, 0x02});
    ASSERT_EQ(sw(select_secret), kSwOk);
    EXPECT_EQ(sw({0x00, 0xB0, 0x00, 0x00, 0x00}), kSwSecurityNotSatisfied);
    EXPECT_EQ(sw(apdu({0x00, 0xD6, 0x00, 0x00}, of("S"))), kSwSecurityNotSatisfied);
    ASSERT_EQ(sw(apdu({0x00, 0x20, 0x00, 0x01}, of("1234"))), kSwOk);
    EXPECT_EQ(sw(apdu({0x00, 0xD6, 0x00, 0x00}, of("S"))), kSwOk);
    EXPECT_EQ(data({0x00, 0xB0, 0x00, 0x00, 0x00}), of("Secret"));
    card_.reset();
    // The reset forgets the PIN and the selection.
    EXPECT_EQ(sw({0x00, 0xB0, 0x00, 0x00, 0x00}), kSwNoCurrentEf);
    ASSERT_EQ(sw(select_secret), kSwOk);
    EXPECT_EQ(sw({0x00, 0xB0, 0x00, 0x00, 0x00}), kSwSecurityNotSatisfied);
    EXPECT_EQ(sw({0x00, 0x20, 0x00, 0x01}), kSwWrongTries | 3);
    // Power off: nothing answers.
    card_.power_off();
    EXPECT_TRUE(card_.transmit({0x00, 0x20, 0x00, 0x01}).empty());
    card_.reset();
    EXPECT_EQ(sw({0x00, 0x20, 0x00, 0x01}), kSwWrongTries | 3);
}

TEST_F(IsoModelTest, EchoAnswersShortAndExtendedCommandsAndTheLogCountsThem) {
    card_.log().clear();
    const std::uint64_t before = card_.log().count();
    Bytes big(1000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
    Bytes extended = {0x80, 0xEE, 0x00, 0x00, 0x00, std::uint8_t(big.size() >> 8), std::uint8_t(big.size())};
    extended.insert(extended.end(), big.begin(), big.end());
    extended.insert(extended.end(), {0x00, 0x00});
    const struct {
        const char* what;
        Bytes command;
        Bytes answer;
        std::uint16_t sw;
    } cases[] = {
        {"short", apdu({0x80, 0xEE, 0x00, 0x00}, of("hello"), 0), of("hello"), kSwOk},
        {"short, Le cuts", apdu({0x80, 0xEE, 0x00, 0x00}, of("hello"), 2), of("he"), kSwOk},
        {"extended", extended, big, kSwOk},
        {"no data", {0x80, 0xEE, 0x00, 0x00}, {}, kSwOk},
        {"Lc longer than the data", {0x80, 0xEE, 0x00, 0x00, 0x05, 0x01}, {}, kSwWrongLength},
        {"unknown instruction", {0x00, 0x99, 0x00, 0x00}, {}, kSwInsNotSupported},
        {"unknown class", {0xA0, 0xB0, 0x00, 0x00, 0x00}, {}, kSwClaNotSupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes r = card_.transmit(c.command);
        ASSERT_GE(r.size(), 2u);
        EXPECT_EQ(status_of(r), c.sw);
        EXPECT_EQ(Bytes(r.begin(), r.end() - 2), c.answer);
    }
    const auto entries = card_.log().entries();
    ASSERT_EQ(entries.size(), std::size(cases));
    EXPECT_EQ(card_.log().count(), before + std::size(cases));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].number, before + i + 1);
        EXPECT_EQ(entries[i].command, cases[i].command);
    }
}

TEST_F(IsoModelTest, SignaturesOfGeneratedAndLoadedKeysVerifyWithOpenssl) {
    TempDir dir;
    auto sh = [&](const std::string& cmd) {
        int status = 0;
        std::string out = run_command("cd " + shell_quote(dir.path().string()) + " && " + cmd + " 2>&1", &status);
        EXPECT_EQ(status, 0) << cmd << "\n" << out;
        return out;
    };
    sh("openssl genrsa -out loaded.pem 2048");
    auto loaded = RsaKeySlot::from_pem((dir / "loaded.pem").string());
    ASSERT_TRUE(loaded);
    card_.add_key(1, RsaKeySlot::generate(1024), 1);
    card_.add_key(2, std::move(loaded), 1);
    std::ofstream(dir / "data.txt") << "signed by the simulated card";
    sh("openssl dgst -sha256 -binary -out digest.bin data.txt");
    const Bytes digest = vesk::testing::read_file(dir / "digest.bin");
    ASSERT_EQ(digest.size(), 32u);
    // DigestInfo of SHA-256 in a PKCS#1 v1.5 type 1 block.
    const Bytes prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                          0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    for (std::uint8_t ref : {std::uint8_t(1), std::uint8_t(2)}) {
        SCOPED_TRACE(int(ref));
        RsaKeySlot* key = card_.key(ref);
        ASSERT_TRUE(key);
        Bytes block(key->bytes(), 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        const std::size_t t = prefix.size() + digest.size();
        block[block.size() - t - 1] = 0x00;
        std::copy(prefix.begin(), prefix.end(), block.end() - std::ptrdiff_t(t));
        std::copy(digest.begin(), digest.end(), block.end() - std::ptrdiff_t(digest.size()));

        ASSERT_EQ(sw(apdu({0x00, 0x22, 0x41, 0xB6}, {0x84, 0x01, ref})), kSwOk);
        EXPECT_EQ(sw(apdu({0x00, 0x2A, 0x9E, 0x9A}, block, 0)), kSwSecurityNotSatisfied);
        ASSERT_EQ(sw(apdu({0x00, 0x20, 0x00, 0x01}, of("1234"))), kSwOk);
        Bytes signature = data(apdu({0x00, 0x2A, 0x9E, 0x9A}, block, 0));
        ASSERT_EQ(signature.size(), key->bytes());
        const std::string sig = "sig" + std::to_string(ref), pub = "pub" + std::to_string(ref) + ".pem";
        std::ofstream(dir / sig, std::ios::binary).write(reinterpret_cast<const char*>(signature.data()),
                                                          std::streamsize(signature.size()));
        ASSERT_TRUE(key->write_public_pem((dir / pub).string()));
        const std::string out = sh("openssl pkeyutl -verify -pubin -inkey " + pub + " -in digest.bin -sigfile " + sig +
                                   " -pkeyopt digest:sha256");
        EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
        card_.reset();
    }
}

} // namespace
} // namespace vesk::cardsim
