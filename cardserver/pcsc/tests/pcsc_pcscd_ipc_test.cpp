// The PC/SC driver against a real pcscd of its own, whose vsmartcard-vpcd
// readers hold the simulator's iso card served from this process: the
// readers it reports, insertion and removal, APDUs short and extended, and
// pcscd going away and coming back.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "cardserver/pcsc/tests/pcsc_test_util.h"
#include "testing/cardsim/vicc.h"
#include "testing/child_process.h"

namespace vesk::pcsc_test {
namespace {

using cardsim::PrivatePcscd;
using cardsim::ViccCard;

// Each test gets a pcscd of its own under the temporary root. The driver is created without
// options, so no fake resource manager is involved.
class PcscdTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        pcscd_ = std::make_unique<PrivatePcscd>(root_.path() / "pcscd");
        // start gives the reason for a failure as text, and an empty string when pcscd is up.
        const std::string why = pcscd_->start();
        ASSERT_EQ(why, "");
        server_.attach(new RecordingServer);
        ASSERT_EQ(PcscDriverCreate(server_.get(), driver_.put()), 0u);
    }
    void TearDown() override {
        // The driver and the devices go before pcscd, so that they let go of their connections
        // while the service still runs.
        driver_.reset();
        // TearDown also runs when SetUp stopped at a failed assertion, and then there may be no
        // server yet.
        if (server_) server_->drop_devices();
        pcscd_.reset();
    }
    std::unique_ptr<PrivatePcscd> pcscd_;
    sComMember<RecordingServer> server_;
    sComMember<ICardReaderDriver> driver_;
};

// Asks pcsc-lite directly, past the driver, to have something independent to compare with. Every
// failure gives an empty list, so callers first assert that it is not empty.
std::vector<std::string> pcsc_lite_readers() {
    SCARDCONTEXT c = 0;
    std::vector<std::string> names;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c) != SCARD_S_SUCCESS) return names;
    char buf[4096];
    DWORD n = sizeof buf;
    // The listing is a row of zero-terminated names closed by an empty one. If it does not fit the
    // buffer the call fails and the list stays empty.
    if (SCardListReaders(c, nullptr, buf, &n) == SCARD_S_SUCCESS)
        for (const char* p = buf; *p; p += std::strlen(p) + 1) names.emplace_back(p);
    SCardReleaseContext(c);
    return names;
}

TEST_F(PcscdTest, ReportedReadersEqualPcscLitesListing) {
    const std::vector<std::string> listed = pcsc_lite_readers();
    ASSERT_FALSE(listed.empty());
    std::vector<std::string> expected;
    for (const auto& n : listed) expected.push_back("add_reader " + n);
    // Compared without waiting and in order: the readers present at the start are reported before
    // creation returns, and no card has been inserted yet.
    EXPECT_EQ(server_->events(), expected);
    EXPECT_NE(std::find(listed.begin(), listed.end(), PrivatePcscd::reader_name(0)), listed.end());
}

TEST_F(PcscdTest, ViccConnectionGivesOneCardInEchoesComeBackWholeAndClosingGivesOneCardOut) {
    const std::string reader = PrivatePcscd::reader_name(0);
    // The base port belongs to reader 0; the next test reaches reader 1 through the port after it.
    ViccCard vicc(cardsim::make_model("iso"), pcscd_->port());
    ASSERT_TRUE(server_->wait_for("card_in " + reader));
    auto d = server_->device(reader);
    ASSERT_TRUE(d);
    // The card type that an installation registers for the model.
    vesk::testing::ChildProcess testroot("vesk-testroot", {root_.path().string()});
    // Must have finished before get_info, which looks up the card type under this root.
    ASSERT_EQ(testroot.wait(), 0);
    Buffer info;
    ASSERT_EQ(d->get_info(0, info), 0u) << VeskGetErrorDesc();
    // Twenty bytes: 18 for the name, its terminator and the zero that ends the list.
    EXPECT_EQ(std::string(info.data, info.data + info.size), std::string("Vesk simulator iso\0\0", 20));
    ASSERT_EQ(d->power_up(), 0u) << VeskGetErrorDesc();

    Buffer apdu, r;
    const std::uint8_t short_echo[] = {0x80, 0xEE, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00};
    ASSERT_FALSE(apdu.assign(short_echo, sizeof short_echo));
    ASSERT_EQ(d->command(1, apdu, r), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(r), (Bytes{0x01, 0x02, 0x03, 0x90, 0x00}));

    // 265 bytes do not fit a one-byte length, so the command must be extended: 00 announces it and
    // 01 09 is 265.
    Bytes data(265);
    // Neighbouring bytes differ by 7 modulo 256, so lost or shifted bytes show in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    Bytes ext = {0x80, 0xEE, 0x00, 0x00, 0x00, 0x01, 0x09};
    ext.insert(ext.end(), data.begin(), data.end());
    // In an extended command the expected length takes two bytes as well.
    ext.insert(ext.end(), {0x00, 0x00});
    ASSERT_FALSE(apdu.assign(ext.data(), ext.size()));
    ASSERT_EQ(d->command(1, apdu, r), 0u) << VeskGetErrorDesc();
    Bytes want = data;
    want.insert(want.end(), {0x90, 0x00});
    EXPECT_EQ(bytes(r), want);
    ASSERT_EQ(d->power_down(), 0u);

    vicc.remove();
    ASSERT_TRUE(server_->wait_for("card_out " + reader));
    // Gives a doubled event time to arrive before the counts are taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server_->count("card_in " + reader), 1);
    EXPECT_EQ(server_->count("card_out " + reader), 1);
}

TEST_F(PcscdTest, ViccProgramInsertsItsCardAndEndingItRemovesIt) {
    const std::string reader = PrivatePcscd::reader_name(1);
    auto vicc = std::make_unique<vesk::testing::ChildProcess>(
        "cardsim-vicc", std::vector<std::string>{"--port", std::to_string(pcscd_->port() + 1), "--model", "iso"});
    ASSERT_TRUE(server_->wait_for("card_in " + reader));
    Buffer atr;
    ASSERT_EQ(server_->device(reader)->get_atr(atr), 0u);
    EXPECT_EQ(bytes(atr), cardsim::make_model("iso")->atr());
    // Destroying the ChildProcess ends the program, which is what takes its card out of the
    // reader.
    vicc.reset();
    EXPECT_TRUE(server_->wait_for("card_out " + reader));
}

// The wrapper runs a command beside its own pcscd and card and passes the
// command's status on.
TEST(CardsimPcscd, RunsTheCommandWithTheReaderAndTheSocketOfItsPcscd) {
    // Exit status 7 comes only when both tests hold; otherwise the shell ends with the status of
    // the failed test.
    const std::string check =
        "test \"$CARDSIM_READER\" = 'Virtual PCD 00 00' && test -S \"$PCSCLITE_CSOCK_NAME\" && exit 7";
    vesk::testing::ChildProcess run("cardsim-pcscd", {"--model", "iso", "--", "/bin/sh", "-c", check});
    EXPECT_EQ(run.wait(), 7);
}

TEST_F(PcscdTest, StoppingPcscdRemovesItsReadersAndStartingItAgainAddsThem) {
    const std::vector<std::string> listed = pcsc_lite_readers();
    ASSERT_FALSE(listed.empty());
    pcscd_->stop();
    for (const auto& n : listed) EXPECT_TRUE(server_->wait_for("remove_reader " + n)) << n;
    ASSERT_EQ(pcscd_->start(), "");
    // The second sighting is awaited, because the add_reader from SetUp is still in the record.
    for (const auto& n : listed) EXPECT_TRUE(server_->wait_for("add_reader " + n, 2)) << n;
}

} // namespace
} // namespace vesk::pcsc_test
