// The PC/SC device over the fake resource manager: power nesting and the
// delayed power-down, APDUs and their retries, removal, reset and sharing
// answers, the answer to reset and its historical bytes, and get_info.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "cardserver/pcsc/tests/pcsc_test_util.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "testing/command.h"

namespace vesk::pcsc_test {
namespace {

// The echo APDU: header 80 EE 00 00, length 02, data AB CD, and a last 00 that asks for an answer.
// The simulated card sends the data back with the status behind it, so the tests expect AB CD 90
// 00.
const Buffer kEcho = [] {
    Buffer b;
    const std::uint8_t a[] = {0x80, 0xEE, 0x00, 0x00, 0x02, 0xAB, 0xCD, 0x00};
    (void)b.assign(a, sizeof a);
    return b;
}();

class PcscDeviceTest : public FakePcscTest {
protected:
    // Reader "R" with a card, its card_in seen.
    sComMember<ICardReaderDevice> ready(Bytes atr = {0x3B, 0x02, 0x14, 0x50}) {
        fake_->add_reader("R", card(std::move(atr)));
        start();
        // An EXPECT and not an ASSERT, because the fatal form cannot be used in a function that
        // returns a value. If card_in is missing the test is marked failed but goes on.
        EXPECT_TRUE(server_->wait_for("card_in R"));
        return device("R");
    }
};

TEST_F(PcscDeviceTest, NestedPowerUpsKeepTheTransactionAndTheLastPowerDownDisconnectsTwoSecondsLater) {
    auto d = ready();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->power_up(), 0u);
    ASSERT_EQ(d->power_up(), 0u);
    ASSERT_EQ(d->power_down(), 0u);
    EXPECT_EQ(count_calls("end R"), 0u) << "one power_up is still open";
    Buffer r;
    ASSERT_EQ(d->command(1, kEcho, r), 0u);
    EXPECT_EQ(bytes(r), (Bytes{0xAB, 0xCD, 0x90, 0x00}));
    // The length of the call log before the last power_down. It is passed to time_of so that an
    // earlier disconnect of the same reader is not taken for the delayed one.
    const std::size_t mark = fake_->calls().size();
    ASSERT_EQ(d->power_down(), 0u);
    const long long ended = fake_->time_of("end R", mark);
    ASSERT_GE(ended, 0);
    ASSERT_TRUE(eventually([&] { return fake_->time_of("disconnect R unpower", mark) >= 0; }));
    const long long off = fake_->time_of("disconnect R unpower", mark);
    // The delay is measured from the end of the transaction. The upper bound leaves 1200 ms for
    // the timer to be noticed and run.
    EXPECT_GE(off - ended, 2000);
    EXPECT_LE(off - ended, 3200);
    // A power_down too many is ignored.
    EXPECT_EQ(d->power_down(), 0u);
}

// A card thread that holds the device's lock and sets its power-down timer
// while the monitor, rebuilding its reader table for a reader that came,
// waits for that lock: the monitor waits without the driver's lock, so the
// timer is set and both go on (they used to wait for each other for ever).
TEST_F(PcscDeviceTest, TimerSetUnderTheDeviceLockWhileTheMonitorWaitsForItGoesOn) {
    auto d = ready();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->power_up(), 0u);
    // Disconnects may already be logged from the time the card was first seen, so the check at the
    // end is for one more than this count.
    const std::size_t offs = count_calls("disconnect R unpower");
    // The monitor's verbose lines go to a file: it says when it must wait
    // for a device's lock.
    const std::string log = (root_.path() / "trace").string();
    // Text still buffered belongs to the old stderr and must leave before descriptor 2 is pointed
    // at the file.
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
    ::setenv("VESK_TRACE_STDERR", "1", 1);
    const std::uint32_t mask = vyx::DbgTraceMask.load();
    vyx::DbgTraceMask.store(mask | vyx::trace_levels::TRC_VERBOSE.bits);
    std::atomic<bool> monitor_waited{false};
    std::atomic<bool> first{true};
    // Runs inside command's transmit, on the card thread, so the device lock is held for as long
    // as this callback takes.
    fake_->on_transmit = [&](const std::string&) {
        // Only the first transmit sets the scene; a later one passes straight through.
        if (!first.exchange(false)) return;
        fake_->add_reader("B");
        // Holds the card thread here until the log shows that the monitor met the taken lock, or
        // until eventually gives up after 20 seconds. The result is checked only after the threads
        // have ended.
        monitor_waited = eventually([&] {
            const auto text = vesk::testing::read_file(log);
            return std::string(text.begin(), text.end()).find("VESK: PC/SC monitor thread has mutex") !=
                   std::string::npos;
        });
        // The device lock is held here (by command); the last power_down
        // sets the power-down timer.
        (void)d->power_down();
    };
    // The async policy forces a thread of its own. A deferred call would never report ready to
    // wait_for.
    auto call = std::async(std::launch::async, [&] {
        Buffer r;
        return d->command(1, kEcho, r);
    });
    // 60 seconds is well above the 20 that the callback may spend polling, so a slow monitor is
    // not mistaken for a deadlock.
    const bool ended = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Mask, environment and stderr are put back before the checks, so that their messages reach
    // the real stderr and not the trace file.
    vyx::DbgTraceMask.store(mask);
    ::unsetenv("VESK_TRACE_STDERR");
    ::dup2(saved, 2);
    ::close(saved);
    // A normal return would hang too: the destructor of a future from std::async waits for its
    // thread. _Exit runs no destructors and flushes nothing, hence the explicit flush before it.
    if (!ended) {
        ADD_FAILURE() << "the card thread and the monitor wait for each other";
        std::fflush(nullptr);
        std::_Exit(1); // the two threads never end
    }
    EXPECT_EQ(call.get(), 0u);
    // Without this check the test could pass although the two threads never competed for the lock.
    EXPECT_TRUE(monitor_waited) << "the monitor never waited for the device";
    EXPECT_TRUE(server_->wait_for("add_reader B"));
    EXPECT_TRUE(eventually([&] { return count_calls("disconnect R unpower") == offs + 1; }))
        << "the timer did not run";
    // The callback refers to locals of this test and must not outlive them.
    fake_->on_transmit = nullptr;
}

TEST_F(PcscDeviceTest, PowerUpWithinTheDelayTakesTheTransactionAgainOnTheSameConnection) {
    auto d = ready();
    // Time is held from here until after the second power_up, so that the two-second delay cannot
    // run out between the calls on a slow machine.
    fake_->freeze(true);
    ASSERT_EQ(d->power_up(), 0u);
    ASSERT_EQ(d->power_down(), 0u);
    const std::size_t connects = calls_of("connect R").size();
    ASSERT_EQ(d->power_up(), 0u);
    EXPECT_EQ(calls_of("connect R").size(), connects);
    // One transaction for each power_up, both on the one connection.
    EXPECT_EQ(count_calls("begin R"), 2u);
    const std::size_t offs = count_calls("disconnect R unpower");
    fake_->freeze(false);
    const std::uint64_t t = fake_->now_ms();
    // 5000 ms is more than twice the power-down delay, so a timer left over from the first
    // power_down would have disconnected by now.
    ASSERT_TRUE(eventually([&] { return fake_->now_ms() > t + 5000; }));
    EXPECT_EQ(count_calls("disconnect R unpower"), offs) << "the card is in use";
    ASSERT_EQ(d->power_down(), 0u);
    EXPECT_TRUE(eventually([&] { return count_calls("disconnect R unpower") == offs + 1; }));
}

TEST_F(PcscDeviceTest, CommandBeforePowerUpFails) {
    auto d = ready();
    Buffer r;
    EXPECT_EQ(d->command(1, kEcho, r), E_CARD_SCARD_READER);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Power to smartcard is not on!"), std::string::npos);
    // Power is on for the next two checks, so that the power error cannot hide the parameter
    // errors.
    ASSERT_EQ(d->power_up(), 0u);
    EXPECT_EQ(d->command(1, Buffer{}, r), E_INVALID_PARAMETER);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Empty card command"), std::string::npos);
    EXPECT_EQ(d->command(3, kEcho, r), E_INVALID_PARAMETER);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Wrong type of command"), std::string::npos);
    ASSERT_EQ(d->power_down(), 0u);
}

// Each retryable transmit answer has its own allowance; one more than the
// allowance fails with 5642 and closes the connection.
TEST_F(PcscDeviceTest, RetryableTransmitAnswersAreRetriedUpToTheirAllowance) {
    // allowance is the number of failing answers after which command still succeeds. sleep_each_ms
    // is the least wait per retry: five SCARD_F_COMM_ERROR answers take at least 5 * 2000 = 10000
    // ms.
    struct Case {
        std::uint32_t code;
        int allowance;
        bool restarts_transaction;
        std::uint32_t sleep_each_ms;
    };
    const Case cases[] = {
        {static_cast<std::uint32_t>(SCARD_E_UNSUPPORTED_FEATURE), 3, true, 0},
        {static_cast<std::uint32_t>(SCARD_F_COMM_ERROR), 5, true, 2000},
        {static_cast<std::uint32_t>(SCARD_E_NOT_TRANSACTED), 3, true, 0},
        {static_cast<std::uint32_t>(SCARD_E_COMM_DATA_LOST), 3, false, 0},
    };
    auto d = ready();
    for (const Case& c : cases) {
        SCOPED_TRACE(PcscErrorText(c.code));
        // Each round ends with a closed connection and no power_down, so this power_up also shows
        // that the device can be connected again after such a failure.
        ASSERT_EQ(d->power_up(), 0u);
        fake_->freeze(true);
        // Counted after power_up, so that only transactions begun by retries are in the
        // difference: 5 for SCARD_F_COMM_ERROR, 0 for SCARD_E_COMM_DATA_LOST.
        const std::size_t begins = count_calls("begin R");
        const std::uint64_t t = fake_->now_ms();
        fake_->fail("transmit", "R", c.code, c.allowance);
        Buffer r;
        ASSERT_EQ(d->command(1, kEcho, r), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(bytes(r), (Bytes{0xAB, 0xCD, 0x90, 0x00}));
        EXPECT_EQ(count_calls("begin R") - begins, c.restarts_transaction ? std::size_t(c.allowance) : 0u);
        EXPECT_GE(fake_->now_ms() - t, std::uint64_t(c.sleep_each_ms) * c.allowance);
        // The allowance starts afresh for each command: the retries used up by the successful one
        // above do not count against this one.
        fake_->fail("transmit", "R", c.code, c.allowance + 1);
        EXPECT_EQ(d->command(1, kEcho, r), E_CARD_SCARD_READER);
        EXPECT_NE(std::string(VeskGetErrorDesc()).find(PcscErrorText(c.code)), std::string::npos);
        EXPECT_EQ(d->command(1, kEcho, r), E_CARD_SCARD_READER) << "the connection is closed";
        EXPECT_NE(std::string(VeskGetErrorDesc()).find("Power to smartcard is not on!"), std::string::npos);
        fake_->freeze(false);
    }
}

TEST_F(PcscDeviceTest, CardRemovedDuringCommandGives5501AndLeavesTheDeviceUnconnected) {
    auto d = ready();
    ASSERT_EQ(d->power_up(), 0u);
    std::atomic<bool> once{true};
    fake_->on_transmit = [&](const std::string& reader) {
        // Takes the card out in the middle of the first transmit, so the loss is met by the
        // command itself and not by the monitor beforehand.
        if (once.exchange(false)) fake_->remove_card(reader);
    };
    Buffer r;
    EXPECT_EQ(d->command(1, kEcho, r), E_CARD_NO_CARD);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Card was removed"), std::string::npos);
    EXPECT_EQ(d->command(1, kEcho, r), E_CARD_SCARD_READER) << "not connected any more";
    EXPECT_TRUE(server_->wait_for("card_out R"));
    // A caller that still pairs its power_up with a power_down gets success, although the
    // connection is already gone.
    EXPECT_EQ(d->power_down(), 0u);
}

TEST_F(PcscDeviceTest, ResetByAnotherProcessIsReconnectedBeforeTheTransaction) {
    auto d = ready();
    ASSERT_EQ(d->power_up(), 0u);
    ASSERT_EQ(d->power_down(), 0u);
    // Keeps the delayed disconnect from running, so that the reset hits a connection that is still
    // open. After a disconnect, power_up would connect anew and have nothing to reconnect.
    fake_->freeze(true);
    fake_->reset_card("R");
    ASSERT_EQ(d->power_up(), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(count_calls("reconnect R"), 1u);
    Buffer r;
    EXPECT_EQ(d->command(1, kEcho, r), 0u);
    ASSERT_EQ(d->power_down(), 0u);
    fake_->freeze(false);
}

// A connection that pcsc-lite answers with SCARD_W_RESET_CARD is made again,
// once.
TEST_F(PcscDeviceTest, ConnectAnsweredResetIsTriedOnceMore) {
    auto d = ready();
    const std::size_t offs = count_calls("disconnect R unpower");
    fake_->fail("connect", "R", static_cast<std::uint32_t>(SCARD_W_RESET_CARD), 1);
    ASSERT_EQ(d->power_up(), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(d->power_down(), 0u);
    // The old connection must be gone first. Within the delay power_up would reuse it, and the
    // connect failures set next would never be met.
    ASSERT_TRUE(eventually([&] { return count_calls("disconnect R unpower") == offs + 1; }));
    // Two reset answers are one more than the single retry covers, so the error reaches the
    // caller.
    fake_->fail("connect", "R", static_cast<std::uint32_t>(SCARD_W_RESET_CARD), 2);
    EXPECT_EQ(d->power_up(), E_CARD_PCSC);
}

TEST_F(PcscDeviceTest, ExclusiveHolderElsewhereMakesPowerUpRetryForAMinuteThenFail) {
    auto d = ready();
    // 1000 failures are far more than a minute of attempts can use up, so the reader stays busy
    // throughout.
    fake_->fail("connect", "R", static_cast<std::uint32_t>(SCARD_E_SHARING_VIOLATION), 1000);
    const std::uint64_t t = fake_->now_ms();
    EXPECT_EQ(d->power_up(), E_CARD_PCSC);
    EXPECT_GE(fake_->now_ms() - t, 60000u);
    // With 500 ms between attempts a minute holds 60000 / 500 = 120 waits, and the first attempt
    // makes 121.
    EXPECT_EQ(calls_of("connect R").size() >= 121, true);
}

// An answer to reset may have 33 bytes; a reader whose handler does not
// answer SCARD_ATTR_ATR_STRING still gives it through SCardStatus.
TEST_F(PcscDeviceTest, LongestAnswerToResetIsKeptWholeAlsoWithoutTheAttribute) {
    // T0 = FF announces TA1, TB1, TC1 and TD1 and 15 historical bytes; TD1 = 00 ends the chain.
    // The loop below pads up to 33 bytes with each byte's own index, so a cut or shifted copy
    // shows.
    Bytes atr = {0x3B, 0xFF, 0x11, 0x22, 0x33, 0x00};
    while (atr.size() < 33) atr.push_back(static_cast<std::uint8_t>(atr.size()));
    fake_->add_reader("R", card(atr));
    // Set before the driver starts, so that the first read of the attribute already fails.
    fake_->fail("get_attrib", "R", static_cast<std::uint32_t>(SCARD_E_UNSUPPORTED_FEATURE), 1);
    start();
    ASSERT_TRUE(server_->wait_for("card_in R"));
    Buffer got;
    ASSERT_EQ(device("R")->get_atr(got), 0u);
    EXPECT_EQ(bytes(got), atr);
}

TEST(PcscHistoricalBytes, FollowTheInterfaceBytesThatT0AndTheTdChainAnnounce) {
    struct Case {
        const char* what;
        Bytes atr;
        Bytes historical;
    };
    // The high half of T0 and of each TD tells which of TA, TB, TC and TD follow; the low half of
    // T0 counts the historical bytes. In the TD chain row T0 = 82 gives TD1 and two historical
    // bytes, TD1 = 81 gives TD2, TD2 = 31 gives FE and 45, and AA BB remain. An answer shorter
    // than it announces gives an empty result, not a partial one.
    const Case cases[] = {
        {"no interface bytes", {0x3B, 0x02, 0x14, 0x50}, {0x14, 0x50}},
        {"T0 6x: TB1 and TC1 first", {0x3B, 0x62, 0x00, 0xFF, 0xAA, 0xBB}, {0xAA, 0xBB}},
        {"TD chain", {0x3B, 0x82, 0x81, 0x31, 0xFE, 0x45, 0xAA, 0xBB}, {0xAA, 0xBB}},
        {"TA1 TB1 TC1 TD1, then TA2", {0x3B, 0xF3, 0x11, 0x22, 0x33, 0x10, 0x44, 1, 2, 3}, {1, 2, 3}},
        {"cut short", {0x3B, 0x05, 0x01}, {}},
        {"TD chain runs off the end", {0x3B, 0x80}, {}},
    };
    for (const Case& c : cases) {
        const std::string h = HistoricalBytes(c.atr.data(), c.atr.size());
        EXPECT_EQ(Bytes(h.begin(), h.end()), c.historical) << c.what;
    }
}

TEST_F(PcscDeviceTest, HistoricalBytesComeFromTheSavedAnswerToReset) {
    auto d = ready({0x3B, 0x62, 0x00, 0xFF, 0xAA, 0xBB});
    Buffer h;
    ASSERT_EQ(d->get_historical_bytes(h), 0u);
    EXPECT_EQ(bytes(h), (Bytes{0xAA, 0xBB}));
    // The saved answer to reset goes with the card; the same device object then reports that there
    // is none.
    fake_->remove_card("R");
    ASSERT_TRUE(server_->wait_for("card_out R"));
    EXPECT_EQ(d->get_historical_bytes(h), E_CARD_NO_CARD);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("No ATR present"), std::string::npos);
}

TEST_F(PcscDeviceTest, InfoReadsTheCardTypesOfTheAnswerToResetFromTheMachineHive) {
    {
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "CardTypes\\Sim Card", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr k(raw);
        // The mask's last byte is 00, so the fourth byte is not compared: the registered 3B 02 14
        // 00 matches the card's 3B 02 14 50.
        const std::uint8_t atr[] = {0x3B, 0x02, 0x14, 0x00}, mask[] = {0xFF, 0xFF, 0xFF, 0x00};
        ASSERT_EQ(vyx::CfgSetValue(k.get(), "ATR", vyx::CfgTypeBinary, 0, 0, atr, sizeof atr), vyx::CfgOk);
        ASSERT_EQ(vyx::CfgSetValue(k.get(), "ATRMask", vyx::CfgTypeBinary, 0, 0, mask, sizeof mask), vyx::CfgOk);
        ASSERT_EQ(vyx::CfgSetValue(k.get(), "CryptoProvider", vyx::CfgTypeString, 0, 0, "Sim CSP", 8), vyx::CfgOk);
    }
    auto d = ready({0x3B, 0x02, 0x14, 0x50});
    Buffer b;
    ASSERT_EQ(d->get_info(0, b), 0u) << VeskGetErrorDesc();
    // Ten bytes: the eight of the name, its terminator, and a second zero that ends the list of
    // names.
    EXPECT_EQ(std::string(b.data, b.data + b.size), std::string("Sim Card\0\0", 10));
    ASSERT_EQ(d->get_info(1, b), 0u) << VeskGetErrorDesc();
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data), "Sim CSP");
    ASSERT_EQ(d->get_info(2, b), 0u);
    EXPECT_EQ(bytes(b), Bytes{0x00});
    (void)VeskReportError(E_CARD_ERROR, "before");
    // An unknown info number is an ordinary answer, so it must leave the error text of an earlier
    // failure as it was.
    const std::string before = VeskGetErrorDesc();
    EXPECT_EQ(d->get_info(7, b), E_NOT_FOUND);
    EXPECT_EQ(VeskGetErrorDesc(), before);
}

TEST_F(PcscDeviceTest, DeviceNamesItselfAndLeavesCardObjectsToDetection) {
    auto d = ready();
    char* s = nullptr;
    ASSERT_EQ(d->driver_name(&s), 0u);
    EXPECT_STREQ(s, "pcsc");
    VeskStringFree(s);
    ASSERT_EQ(d->name(&s), 0u);
    EXPECT_STREQ(s, "R");
    VeskStringFree(s);
    // Both start at values other than the expected ones, so the checks fail if the calls succeed
    // without writing a result.
    std::uint32_t type = 9, present = 0;
    ASSERT_EQ(d->reader_type(type), 0u);
    EXPECT_EQ(type, 0u);
    ASSERT_EQ(d->card_present(present), 0u);
    EXPECT_EQ(present, 1u);
    ICardCard* c = nullptr;
    EXPECT_EQ(d->open_card(&c), kCardFileMissing);
}

TEST(PcscTexts, ErrorAndStateTextsAndTheMaskedTrace) {
    EXPECT_STREQ(PcscErrorText(0x8010001D), pcsc_stringify_error(static_cast<LONG>(0x8010001D)));
    EXPECT_STREQ(PcscErrorText(0x80100022), "Unknown PC/SC error");
    EXPECT_STREQ(PcscErrorText(5), "Unknown PC/SC error");
    // 0x22 is SCARD_STATE_CHANGED (0x02) and SCARD_STATE_PRESENT (0x20).
    EXPECT_EQ(ReaderStateText(0x22), "00000022 ( CHANGED PRESENT )");
    EXPECT_EQ(ReaderStateText(0x0), "00000000 ( )");
    // A VERIFY command with four data bytes. Masked, the header and the length 04 stay readable
    // and each data byte becomes XX, so the PIN's length shows but not its digits.
    const std::uint8_t verify[] = {0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34};
    EXPECT_EQ(TraceCommandText(verify, sizeof verify, true), "0020000104XXXXXXXX");
    EXPECT_EQ(TraceCommandText(verify, sizeof verify, false), "002000010431323334");
    const std::uint8_t plain[] = {0x01, 0x02, 0x90, 0x00};
    // Of a masked result only the two status bytes at the end are kept.
    EXPECT_EQ(TraceResultText(plain, sizeof plain, true), "9000");
    EXPECT_EQ(TraceResultText(plain, sizeof plain, false), "01029000");
}

} // namespace
} // namespace vesk::pcsc_test
