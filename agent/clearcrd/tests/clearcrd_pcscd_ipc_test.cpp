// Formatting behind a real pcscd of its own, whose vsmartcard-vpcd reader
// holds a worker-card model served from this process; OpenSC's opensc-tool
// reads the new free-space file back as the judge.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/clearcrd/clearcrd_internal.h"
#include "agent/clearcrd/secure_channel.h"
#include "agent/clearcrd/tests/clearcrd_test_util.h"
#include "testing/cardsim/vicc.h"
#include "testing/cardsim/worker_terminal.h"

namespace vesk::clearcrd_test {
namespace {

using cardsim::PrivatePcscd;

// The data bytes of every answer opensc-tool printed, in order.
std::vector<Bytes> received_data(const std::string& out) {
    std::vector<Bytes> answers;
    std::istringstream in(out);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // An entry is opened for each answer even if no data follows, as after a SELECT that gives
        // only a status word. Positions in the result therefore match the order of the commands.
        if (line.rfind("Received", 0) == 0) {
            answers.emplace_back();
            inside = true;
            continue;
        }
        // The next command or an empty line ends the data, so the hex bytes of a command echoed by
        // the tool are not taken for an answer.
        if (line.rfind("Sending", 0) == 0 || line.empty()) {
            inside = false;
            continue;
        }
        if (!inside) continue;
        // Hex pairs, then the printable column after more blanks.
        std::istringstream words(line);
        std::string w;
        // Stops at the first word that is not exactly two hex digits, which is where the printable
        // column normally starts.
        while (words >> w && w.size() == 2 && std::isxdigit(static_cast<unsigned char>(w[0])) &&
               std::isxdigit(static_cast<unsigned char>(w[1])))
            answers.back().push_back(static_cast<std::uint8_t>(std::stoul(w, nullptr, 16)));
    }
    return answers;
}

class ClearcrdPcscd : public CapturedTest {
protected:
    // Null is also what each test here passes before it talks to pcscd. The call comes before the
    // base class's teardown, and it runs after a failed assertion as well.
    void TearDown() override {
        clearcrd::use_winscard(nullptr);
        CapturedTest::TearDown();
    }
};

TEST_F(ClearcrdPcscd, FormattedFreeSpaceReadsBackThroughOpensc) {
    // The terminal set an IP10 card is cleared with.
    cardsim::WorkerTerminal terminal;
    ASSERT_EQ(cardsim::make_worker_terminal(terminal), "");
    ASSERT_EQ(cardsim::install_worker_terminal(root_.path() / "terminal.pem", terminal), "");
    struct Case {
        const char* name;
        WorkerCard kind;
        // The number of UPDATE commands formatting should take for this kind, checked against the
        // card model's transcript.
        std::size_t updates;
    } cases[] = {{"IP9", WorkerCard::ip9, 113}, {"IP10", WorkerCard::ip10, 152}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each kind gets a daemon of its own in its own directory. The card is declared after the
        // daemon, so at the end of the round it is destroyed first, while pcscd still exists.
        PrivatePcscd pcscd(root_.path() / c.name);
        ASSERT_EQ(pcscd.start(), "");
        clearcrd::use_winscard(nullptr);
        auto card = cardsim::make_worker_card_model(c.kind, worker_options());
        cardsim::ViccCard vicc(card, pcscd.port());
        ASSERT_TRUE(pcscd.wait_for_card(0, 30000));
        const std::uint32_t rc = clearcrd::format_card(kPin, PrivatePcscd::reader_name(0).c_str());
        // Collected before the return code is checked, so that a failure message can show what
        // formatting printed.
        const std::string out = output();
        ASSERT_EQ(rc, 0u) << VeskGetErrorDesc() << "\n" << out;
        EXPECT_EQ(transcript(*card).update_total, int(c.updates));

        const Bytes records = free_space_records(c.kind);
        // The first APDU selects the PKCS#15 application by its AID, the second the free-space
        // file 5033. P2 is 0C in both, which asks for no file information back, so these two
        // answers carry no data.
        std::string command = "opensc-tool -r 0 -c default -s 00A4040C0CA000000063504B43532D3135 -s 00A4000C025033";
        // One READ BINARY per 240 bytes, with the offset in P1 and P2 and the length in Le. For
        // 500 bytes of records that would be 00B00000F0, 00B000F0F0 and 00B001E014.
        for (std::size_t offset = 0; offset < records.size(); offset += 240) {
            char apdu[32];
            std::snprintf(apdu, sizeof apdu, " -s 00B0%04X%02X", unsigned(offset),
                          unsigned(std::min<std::size_t>(240, records.size() - offset)));
            command += apdu;
        }
        int status = -1;
        const std::string tool = vesk::testing::run_command(command + " 2>&1", &status);
        ASSERT_EQ(status, 0) << tool;
        const auto answers = received_data(tool);
        ASSERT_GE(answers.size(), 3u) << tool;
        Bytes read;
        // Answers 0 and 1 belong to the two SELECTs; the file's data starts at index 2. The pieces
        // are joined in command order.
        for (std::size_t i = 2; i < answers.size(); ++i) read.insert(read.end(), answers[i].begin(), answers[i].end());
        EXPECT_EQ(read, records) << tool;
        EXPECT_EQ(asn1parse(read, root_.path(), c.name), "");
    }
}

// Many attempts of every kind behind pcscd: refused PINs, refused and
// successful generations. Afterwards opensc-tool takes the reader
// exclusively, which pcscd refuses while any handle of ours is left.
class ClearcrdKeygenPcscd : public ClearcrdPcscd {};

TEST_F(ClearcrdKeygenPcscd, ManyAttemptsLeaveNoHandleBehind) {
    PrivatePcscd pcscd(root_.path() / "pcscd");
    ASSERT_EQ(pcscd.start(), "");
    clearcrd::use_winscard(nullptr);
    cardsim::WorkerTerminal terminal;
    ASSERT_EQ(cardsim::make_worker_terminal(terminal), "");
    ASSERT_EQ(cardsim::install_worker_terminal(root_.path() / "terminal.pem", terminal), "");
    auto card = cardsim::make_worker_card_model(WorkerCard::ip10, worker_options());
    cardsim::trust_worker_terminal(*card, terminal);
    cardsim::ViccCard vicc(card, pcscd.port());
    ASSERT_TRUE(pcscd.wait_for_card(0, 30000));
    const std::string reader = PrivatePcscd::reader_name(0);
    ASSERT_EQ(clearcrd::format_card(kPin, reader.c_str()), 0u) << VeskGetErrorDesc();
    // The middle round makes the card refuse generation with 6A84, so the last round also shows
    // that a refused attempt does not stop a later one.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        card->set_generate_refusal(round == 1 ? 0x6A84 : 0);
        // A wrong PIN comes first in every round, always followed by an attempt with the right
        // one, so two wrong PINs never come in a row.
        EXPECT_EQ(clearcrd::generate_keys("00000000", reader.c_str()), clearcrd::kWrongPin);
        EXPECT_EQ(clearcrd::generate_keys(kPin, reader.c_str()), round == 1 ? clearcrd::kKeyGenerationFailed : 0u)
            << VeskGetErrorDesc();
    }
    (void)output();
    EXPECT_EQ(card->keys(), (std::set<std::uint8_t>{4, 10, 13}));
    const auto conf = root_.path() / "opensc.conf";
    // connect_exclusive makes OpenSC ask pcscd for the card exclusively. With its usual shared
    // connection the command would succeed even beside a forgotten handle, and the test would
    // prove nothing.
    std::ofstream(conf) << "app default {\n  reader_driver pcsc {\n    connect_exclusive = true;\n  }\n}\n";
    int status = -1;
    const std::string tool = vesk::testing::run_command(
        "OPENSC_CONF=" + vesk::testing::shell_quote(conf.string()) +
            " opensc-tool -r 0 -c default -s 00A4040C0CA000000063504B43532D3135 2>&1",
        &status);
    EXPECT_EQ(status, 0) << tool;
    // Shows that the SELECT reached the card and was answered, beyond the tool's own exit status.
    EXPECT_NE(tool.find("SW1=0x90, SW2=0x00"), std::string::npos) << tool;
}

class SecureChannelPcscd : public ClearcrdPcscd {};

TEST_F(SecureChannelPcscd, CarriesSelectAndReadBinary) {
    PrivatePcscd pcscd(root_.path() / "pcscd");
    ASSERT_EQ(pcscd.start(), "");
    clearcrd::use_winscard(nullptr);
    auto card = cardsim::make_worker_card_model(WorkerCard::ip10, worker_options());
    cardsim::ViccCard vicc(card, pcscd.port());
    ASSERT_TRUE(pcscd.wait_for_card(0, 30000));
    // Declared before the connection guard, so it is destroyed after it: the connection goes
    // before the context it was made in.
    clearcrd::ContextGuard context;
    ASSERT_EQ(context.establish(), 0u);
    clearcrd::ConnectionGuard connection;
    clearcrd::CardType type = clearcrd::kUnknownCard;
    ASSERT_EQ(clearcrd::connect_card(PrivatePcscd::reader_name(0).c_str(), type), 0u);
    ASSERT_EQ(type, clearcrd::IP10);
    ASSERT_EQ(clearcrd::do_secure_channel(), 0u) << VeskGetErrorDesc();
    // SELECT of file 4406. Class byte 0C marks secure messaging.
    const Bytes select = {0x0C, 0xA4, 0x00, 0x0C, 0x02, 0x44, 0x06};
    Buffer answer;
    ASSERT_EQ(clearcrd::SecureCommand(select.data(), select.size(), 0, answer), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(testing::der_bytes::bytes(answer), (Bytes{0x90, 0x00}));
    // Reads 0x30 = 48 bytes from offset 0. That is a whole number of 16-byte blocks, so padding
    // adds a full block and the answer is 48 + 16 + 2 = 66 bytes long.
    const Bytes read = {0x0C, 0xB0, 0x00, 0x00, 0x30};
    ASSERT_EQ(clearcrd::SecureCommand(read.data(), read.size(), 0x30, answer), 0u) << VeskGetErrorDesc();
    const Bytes file = card->file({0x4406});
    // The plaintext keeps its padding block: 80, then zeros.
    Bytes padding(16, 0x00);
    padding[0] = 0x80;
    EXPECT_EQ(testing::der_bytes::bytes(answer), concat({Bytes(file.begin(), file.begin() + 0x30), padding, {0x90, 0x00}}));
    // Pins how far the send sequence counter has moved after one SELECT and one READ. One step
    // more or less on the way would give another value.
    EXPECT_EQ(clearcrd::secure_channel().ssc[15], 5);
    clearcrd::close_secure_channel();
}

} // namespace
} // namespace vesk::clearcrd_test
