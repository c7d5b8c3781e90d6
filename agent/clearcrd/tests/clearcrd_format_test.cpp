// Formatting worker cards through the fake resource manager: the commands
// each card type gets, the files afterwards (judged against the tables'
// images and by openssl), and the ways a format fails.
#include <gtest/gtest.h>

#include "agent/clearcrd/tests/clearcrd_test_util.h"
#include "testing/cardsim/vicc.h"
#include "testing/cardsim/worker_terminal.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"

namespace vesk::clearcrd_test {
namespace {

using clearcrd::format_card;

// Runs format_card on simulated cards and judges it by its return code and error text, by the
// commands the card logged and by the files left on it. The fixture prepares the terminal set; a
// test then inserts a card, may script faults through the card's interceptor or the fake's fail(),
// formats, and compares. Tests that go through several card types replace the fake for each and
// hand the new one to use_winscard, because the code under test reaches the reader through the
// process-wide session.
struct FormatCase {
    const char* name;
    WorkerCard kind;
    // File identifier to the number of UPDATE BINARY commands it gets. The whole map is compared,
    // so a write to a file not listed here fails the test too.
    std::map<std::uint16_t, int> updates;
    // The sum of the map, for IP8 11 + 13 + 2 + 80 = 106; change both together.
    int update_total;
    // Equals the number of files in the map for IP8, IP9B and IP10; IP9 needs 13 for its five. The
    // selection of the application is checked apart from this, as aid_selects.
    int selects;
    // Nine for IP10, one for each of the keys 4 to 12.
    int delete_keys;
};

// The UPDATE BINARY count per file is the file's cleared length in chunks of
// 240. IP9 adds one to 4402: the re-encoded entries with the key identifiers
// (under 240 bytes) after the 544-byte image.
const FormatCase kFormatCases[] = {
    {"IP8", WorkerCard::ip8, {{0x4403, 11}, {0x5033, 13}, {0x4405, 2}, {0x433F, 80}}, 106, 4, 0},
    {"IP9", WorkerCard::ip9, {{0x5033, 12}, {0x4405, 7}, {0x433F, 84}, {0x4402, 3 + 1}, {0x4406, 6}}, 112 + 1, 13, 0},
    {"IP9B", WorkerCard::ip9b, {{0x5033, 12}, {0x4405, 7}, {0x433F, 84}}, 103, 3, 0},
    {"IP10",
     WorkerCard::ip10,
     {{0x4407, 3}, {0x5033, 13}, {0x4405, 3}, {0x433F, 125}, {0x4408, 2}, {0x4406, 6}},
     152,
     6,
     9},
};

// The machine has its terminal set: an IP10 card is cleared only then.
class ClearcrdFormat : public FakeReaderTest {
protected:
    void SetUp() override {
        FakeReaderTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the set-up would go on with a fixture that is not ready.
        if (HasFatalFailure()) return;
        cardsim::WorkerTerminal terminal;
        ASSERT_EQ(cardsim::make_worker_terminal(terminal), "");
        ASSERT_EQ(cardsim::install_worker_terminal(root_.path() / "terminal.pem", terminal), "");
    }
};

TEST_F(ClearcrdFormat, EachCardTypeGetsTheTablesCommandsAndImages) {
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        // Each card type starts with a new fake, so no reader or call log carries over.
        // use_winscard must follow, since the session still holds the previous one.
        fake_ = std::make_shared<cardsim::FakeWinscard>();
        clearcrd::use_winscard(fake_);
        auto card = insert(c.kind);
        // Read before formatting: the comparison at the end shows that the file was not already in
        // its cleared state, which would let the fill check pass without a single write.
        const Bytes old_public = card->file({0x433F});
        const std::uint32_t rc = format_card(kPin, kReader);
        const std::string out = output();
        ASSERT_EQ(rc, 0u) << VeskGetErrorDesc() << "\n" << out;

        const Transcript t = transcript(*card);
        EXPECT_EQ(t.updates, c.updates);
        EXPECT_EQ(t.update_total, c.update_total);
        EXPECT_EQ(t.selects, c.selects);
        EXPECT_EQ(t.aid_selects, 1);
        EXPECT_EQ(t.verifies, 1);
        EXPECT_EQ(t.delete_keys, c.delete_keys);

        const Bytes free_space = card->file({0x5033});
        EXPECT_EQ(difference(free_space, free_space_image(c.kind)), "");
        // openssl parses the records as a judge independent of the tables, so DER that is
        // malformed in the code and in the expected image alike is still caught.
        EXPECT_EQ(asn1parse(leading_sequences(free_space), root_.path(), std::string(c.name) + "-5033"), "");
        EXPECT_EQ(difference(leading_sequences(free_space), free_space_records(c.kind)), "");

        const std::uint8_t fill = c.kind == WorkerCard::ip10 ? 0x00 : 0xFF;
        // These lengths give the 433F counts above: 19200 / 240 = 80, 30000 / 240 = 125, and 20000
        // takes 84 chunks, the last one of 80 bytes.
        const std::size_t public_length = c.kind == WorkerCard::ip8 ? 19200 : c.kind == WorkerCard::ip10 ? 30000 : 20000;
        EXPECT_EQ(card->file({0x433F}), Bytes(public_length, fill));
        EXPECT_NE(old_public, card->file({0x433F}));
        EXPECT_NE(out.find("=== Clearing \"public data\"\n"), std::string::npos) << out;
    }
}

TEST_F(ClearcrdFormat, Ip9DirectoryNamesTheFactoryKeysByTheHashOfTheirModulus) {
    // The identifiers are derived from the card's own keys, so both modulus lengths are tried and
    // the expected entries are computed from the inserted card, not from constants.
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        fake_ = std::make_shared<cardsim::FakeWinscard>();
        clearcrd::use_winscard(fake_);
        auto card = insert(WorkerCard::ip9, worker_options(kPin, bits));
        ASSERT_EQ(format_card(kPin, kReader), 0u) << VeskGetErrorDesc();
        const Bytes prkdf = card->file({0x4402});
        const Bytes entries = ip9_prkdf_entries(key_hash(*card->factory_key(1)), key_hash(*card->factory_key(2)));
        // The entries must start the file and 0xFF must fill the rest of the 544 bytes, so no
        // remains of the old directory may follow them.
        EXPECT_EQ(difference(prkdf, padded(entries, 544, 0xFF)), "");
        EXPECT_EQ(asn1parse(leading_sequences(prkdf), root_.path(), "ip9-4402"), "");
        EXPECT_EQ(card->file({0x4406}), Bytes(1320, 0xFF));
        EXPECT_EQ(card->file({0x5B01}), Bytes(300, 0xFF));
        EXPECT_EQ(card->file({0x5016, 0x5B05}), Bytes(300, 0xFF));
    }
}

// The fill byte belongs to the file, not to the card type: 4407 and 4406 end as 0xFF, 4405 and the
// cleared part of 4408 as 0x00.
TEST_F(ClearcrdFormat, Ip10FilesTakeTheirFillBytesAndKeysFourToTwelveGo) {
    auto card = insert(WorkerCard::ip10);
    const Bytes old_directory = card->file({0x4408});
    ASSERT_EQ(format_card(kPin, kReader), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(card->file({0x4407}), Bytes(576, 0xFF));
    EXPECT_EQ(card->file({0x4405}), Bytes(576, 0x00));
    EXPECT_EQ(card->file({0x4406}), Bytes(1320, 0xFF));
    const Bytes directory = card->file({0x4408});
    ASSERT_EQ(directory.size(), old_directory.size());
    // Only the first 432 bytes of 4408 are cleared, in two chunks of 240 and 192; everything from
    // byte 432 on must be as it was before the format.
    EXPECT_EQ(Bytes(directory.begin(), directory.begin() + 432), Bytes(432, 0x00));
    EXPECT_EQ(Bytes(directory.begin() + 432, directory.end()), Bytes(old_directory.begin() + 432, old_directory.end()));
    // Key 13 lies outside the deleted range and has to survive.
    EXPECT_EQ(card->keys(), (std::set<std::uint8_t>{13}));
}

// In contrast to IP9, whose 4402 is rewritten, an IP9B card keeps both files byte for byte, so
// they are read before the format and compared after it.
TEST_F(ClearcrdFormat, Ip9bKeepsItsKeysAndKeyDirectory) {
    auto card = insert(WorkerCard::ip9b);
    const Bytes directory = card->file({0x4402}), key_file = card->file({0x5B01});
    ASSERT_EQ(format_card(kPin, kReader), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(card->file({0x4402}), directory);
    EXPECT_EQ(card->file({0x5B01}), key_file);
    EXPECT_EQ(difference(card->file({0x5033}), free_space_image(WorkerCard::ip9b)), "");
}

TEST_F(ClearcrdFormat, BuiltInDirectoryImagesAreTheTablesEntries) {
    // The images are built without a card, so each key identifier is expected as 20 zero bytes;
    // the IP9 test above checks the directory with real ones.
    const Bytes zero(20, 0x00);
    struct Case {
        clearcrd::CardType type;
        Bytes entries;
        std::size_t size;
        std::uint8_t fill;
    } cases[] = {{clearcrd::IP9, ip9_prkdf_entries(zero, zero), 544, 0xFF},
                 {clearcrd::IP10, ip10_prkdf_entries(zero, zero), 454, 0x00}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Buffer image;
        ASSERT_EQ(clearcrd::prkdf_image(c.type, image), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(difference(testing::der_bytes::bytes(image), padded(c.entries, c.size, c.fill)), "");
    }
    // IP8 has no such image, and asking for one is an error, not an empty result.
    Buffer none;
    EXPECT_EQ(clearcrd::prkdf_image(clearcrd::IP8, none), E_DATA_ERROR);
}

TEST_F(ClearcrdFormat, StatusWordOnTheFifthUpdateStopsTheClearingAndTheNextFormatRepeatsIt) {
    auto card = insert(WorkerCard::ip10);
    int updates = 0;
    // Returning nullopt lets the card model answer; a returned response replaces its answer. The
    // count rises only for instruction 0xD6, and only the fifth of them is refused.
    card->set_interceptor([&](const cardsim::Apdu& a) -> std::optional<Bytes> {
        if (a.ins == 0xD6 && ++updates == 5) return cardsim::response(0x6581);
        return std::nullopt;
    });
    EXPECT_EQ(format_card(kPin, kReader), clearcrd::kClearFailed);
    const std::string out = output();
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("6581"), std::string::npos) << VeskGetErrorDesc();
    // Nothing after the refused chunk: 3 for 4407, then the second chunk of 5033.
    EXPECT_EQ(transcript(*card).update_total, 5);
    // The title of a later file must not appear: the clearing stops at the refused chunk and does
    // not go on to the next file.
    EXPECT_EQ(out.find("=== Clearing \"Useful\" CDF"), std::string::npos) << out;

    card->set_interceptor(nullptr);
    // With the log emptied, the transcript below counts the second run alone. Its full 152 updates
    // show that the clearing starts over and does not resume at the failed chunk.
    card->log().clear();
    ASSERT_EQ(format_card(kPin, kReader), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(transcript(*card).update_total, 152);
    EXPECT_EQ(difference(card->file({0x5033}), free_space_image(WorkerCard::ip10)), "");
}

// Clearing deletes the IP10 keys that only the terminal set can make again:
// without a usable set nothing reaches the card. The other types make their
// keys without one and are cleared as before.
TEST_F(ClearcrdFormat, Ip10WithoutAUsableTerminalKeyFileIsRefusedBeforeAnythingIsSent) {
    const std::filesystem::path open_to_group = root_.path() / "group.pem";
    cardsim::WorkerTerminal terminal;
    ASSERT_EQ(cardsim::make_worker_terminal(terminal), "");
    struct Case {
        const char* name;
        WorkerCard kind;
        std::function<void()> arrange;
        std::uint32_t expected;
    } cases[] = {
        {"IP10, no file named", WorkerCard::ip10, [] {}, E_NOT_SUPPORTED},
        {"IP10, group readable", WorkerCard::ip10,
         [&] {
             ASSERT_EQ(cardsim::install_worker_terminal(open_to_group, terminal), "");
             // The group-read bit 040 alone makes st_mode & 077 non-zero, which the loader refuses
             // whatever the file contains.
             std::filesystem::permissions(open_to_group, std::filesystem::perms::group_read,
                                          std::filesystem::perm_options::add);
         },
         E_NOT_SUPPORTED},
        {"IP9, no file named", WorkerCard::ip9, [] {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = std::make_shared<cardsim::FakeWinscard>();
        clearcrd::use_winscard(fake_);
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        vyx::CfgKeyPtr key(raw);
        // Replaces what the fixture or an earlier case configured. It must come before arrange(),
        // which may set up a file of its own.
        ASSERT_EQ(vyx::CfgSetValue(raw, "TerminalAuthKeyFile", vyx::CfgTypeString, 0, 0, "", 1), 0u);
        c.arrange();
        auto card = insert(c.kind);
        EXPECT_EQ(format_card(kPin, kReader), c.expected) << VeskGetErrorDesc();
        (void)output();
        EXPECT_EQ(fake_->open_contexts(), 0u);
        if (c.expected == 0) {
            // That clearing took place is enough here; the exact IP9 counts are checked by the
            // table test.
            EXPECT_GT(transcript(*card).update_total, 0);
            continue;
        }
        // Both refusals show the same text, because the loader puts the actual reason only into
        // the trace.
        EXPECT_STREQ(VeskGetErrorDesc(), "Not supported terminal key not configured");
        EXPECT_TRUE(card->log().entries().empty()) << "not even the application's selection";
        // No PIN try may be spent on a format that is refused for the machine's configuration.
        EXPECT_EQ(card->pin_tries_left(), 3);
    }
}

TEST_F(ClearcrdFormat, ShortPinIsPaddedToEightBytesAndLongOneIsRefusedBeforeSending) {
    auto card = insert(WorkerCard::ip8, worker_options("1234"));
    EXPECT_EQ(format_card("1234", kReader), 0u) << VeskGetErrorDesc();
    // The four digits go out as 31 32 33 34 00 00 00 00 in hexadecimal.
    EXPECT_EQ(card->verify_data(), (std::vector<Bytes>{{'1', '2', '3', '4', 0x00, 0x00, 0x00, 0x00}}));

    card->log().clear();
    // Nine characters do not fit the eight-byte field. The unchanged call count shows that the PIN
    // is checked before even the resource manager is asked for anything.
    const std::size_t calls = fake_->calls().size();
    EXPECT_EQ(format_card("123456789", kReader), E_INVALID_PARAMETER);
    EXPECT_EQ(card->log().entries().size(), 0u);
    EXPECT_EQ(fake_->calls().size(), calls);
}

TEST_F(ClearcrdFormat, RefusedPinGivesEightAndLeavesTheCardUntouched) {
    auto card = insert(WorkerCard::ip10);
    const Bytes before = card->file({0x433F});
    // Here the card model itself judges the PIN, so its counter falls from 3 to 2. The PIN has to
    // be verified before the first write, or the public data would already be changed.
    EXPECT_EQ(format_card("87654321", kReader), clearcrd::kWrongPin);
    EXPECT_EQ(transcript(*card).update_total, 0);
    EXPECT_EQ(card->file({0x433F}), before);
    EXPECT_EQ(card->pin_tries_left(), 2);
}

TEST_F(ClearcrdFormat, MissingReaderGives5504) {
    insert(WorkerCard::ip8);
    EXPECT_EQ(format_card(kPin, "Another Reader"), E_READER_NOT_FOUND);
    const std::string out = output();
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Reader not found"), std::string::npos) << VeskGetErrorDesc();
    // One line end for the one reader compared, and no progress line.
    EXPECT_EQ(out, "\n");

    // No reader at all: pcsc-lite's own code for an empty list.
    fake_->remove_reader(kReader);
    EXPECT_EQ(format_card(kPin, kReader), E_READER_NOT_FOUND);
}

TEST_F(ClearcrdFormat, WantedReaderAmongThreeIsTheOnlyOneTouched) {
    auto first = cardsim::make_worker_card_model(WorkerCard::ip8, worker_options());
    auto third = cardsim::make_worker_card_model(WorkerCard::ip8, worker_options());
    // The wanted reader is added between two others that hold cards of the same type, so taking
    // the first or the last one would show up in their logs.
    fake_->add_reader("First", first);
    auto card = insert(WorkerCard::ip8);
    fake_->add_reader("Third", third);
    ASSERT_EQ(format_card(kPin, kReader), 0u) << VeskGetErrorDesc();
    const std::string out = output();
    EXPECT_EQ(first->log().entries().size(), 0u);
    EXPECT_EQ(third->log().entries().size(), 0u);
    EXPECT_EQ(transcript(*card).update_total, 106);
    // One line end per reader compared, besides the progress lines.
    int blank_lines = 0;
    // A line is blank when its line end stands where the line starts. In "a\n\nb\n" the ends are
    // found at 1, 2 and 4 for lines starting at 0, 2 and 3, so one is counted.
    for (std::size_t at = 0, eol; (eol = out.find('\n', at)) != std::string::npos; at = eol + 1)
        blank_lines += eol == at;
    EXPECT_EQ(blank_lines, 3) << out;
}

// The ways share one card and one fake and run in this order, so each must replace or remove the
// interceptor that the way before it left behind.
TEST_F(ClearcrdFormat, ContextConnectionAndTransactionAreReleasedOnEveryWayOut) {
    auto card = insert(WorkerCard::ip9);
    struct Way {
        const char* name;
        std::function<void()> arrange;
        std::uint32_t expected;
    } ways[] = {
        {"success", [] {}, 0},
        {"wrong PIN", [&] { card->set_interceptor([](const cardsim::Apdu& a) -> std::optional<Bytes> {
             // The interceptor answers in the card's place, so the model's own try counter is not
             // used up.
             if (a.ins == 0x20) return cardsim::response(0x63C2);
             return std::nullopt;
         }); }, clearcrd::kWrongPin},
        {"failed transmission", [&] {
             card->set_interceptor(nullptr);
             // Fails a single call. The first transmission is the selection of the application,
             // hence the code expected for this way.
             fake_->fail("transmit", kReader, SCARD_E_COMM_DATA_LOST, 1);
         }, clearcrd::kSelectAidFailed},
        {"refused update", [&] { card->set_interceptor([](const cardsim::Apdu& a) -> std::optional<Bytes> {
             if (a.ins == 0xD6) return cardsim::response(0x6581);
             return std::nullopt;
         }); }, clearcrd::kClearFailed},
        {"unreadable ATR", [&] {
             card->set_interceptor(nullptr);
             // The card is already connected when its ATR is read, so the disconnect is still due
             // although the format has hardly begun.
             fake_->fail("get_attrib", kReader, SCARD_E_COMM_DATA_LOST, 1);
         }, E_CARD_NO_CARD},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        w.arrange();
        // Marks the end of the log so far, so that only the calls of this way are counted.
        const std::size_t from = fake_->calls().size();
        EXPECT_EQ(format_card(kPin, kReader), w.expected) << VeskGetErrorDesc();
        EXPECT_EQ(fake_->open_contexts(), 0u);
        const Sessions n = sessions_since(from);
        EXPECT_EQ(n.connects, 1);
        EXPECT_EQ(n.disconnects, 1);
        EXPECT_EQ(n.begins, n.ends);
        // At most one, not exactly one: a way that ends before the transaction begins has neither
        // a begin nor an end.
        EXPECT_LE(n.begins, 1);
    }
}

TEST_F(ClearcrdFormat, RemovedCardIsWaitedForOnlyAsLongAsTheMachineAllows) {
    insert(WorkerCard::ip8);
    {
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        vyx::CfgKeyPtr key(raw);
        const std::uint32_t seconds = 5;
        ASSERT_EQ(vyx::CfgSetValue(raw, "WorkerCardWait", vyx::CfgTypeDword, 0, 0, &seconds, sizeof seconds), 0u);
    }
    // Far more refusals than the ten polls that fit into five seconds, so only the time limit can
    // end the wait.
    fake_->fail("connect", kReader, SCARD_W_REMOVED_CARD, 1000);
    const std::uint64_t start = fake_->now_ms();
    EXPECT_EQ(format_card(kPin, kReader), E_CARD_NO_CARD);
    const std::string out = output();
    const std::uint64_t waited = fake_->now_ms() - start;
    EXPECT_GE(waited, 5000u);
    // The limit plus one poll of 500 ms, measured on the fake's clock.
    EXPECT_LE(waited, 5500u);
    EXPECT_NE(out.find("Please insert card!\r"), std::string::npos);
    EXPECT_NE(out.find("No card in reader: Worker Reader 00\n"), std::string::npos) << out;
    EXPECT_EQ(fake_->open_contexts(), 0u);
}

TEST_F(ClearcrdFormat, StopEndsTheWaitForACard) {
    insert(WorkerCard::ip8);
    fake_->fail("connect", kReader, SCARD_W_REMOVED_CARD, 1000000);
    int sleeps = 0;
    fake_->on_sleep = [&](std::uint32_t) {
        // The stop is set during the third sleep; the next connect is refused, the flag is then
        // seen, and no fourth sleep follows.
        if (++sleeps == 3) clearcrd::request_stop();
    };
    EXPECT_EQ(format_card(kPin, kReader), E_CARD_NO_CARD);
    EXPECT_EQ(sleeps, 3);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("stopped"), std::string::npos) << VeskGetErrorDesc();
    // The callback refers to the local counter and must be gone before that counter is.
    fake_->on_sleep = nullptr;
}

TEST_F(ClearcrdFormat, CardInsertedDuringTheWaitIsFormatted) {
    auto card = insert(WorkerCard::ip8);
    // Four connects are refused and the fifth succeeds, so the prompt was shown and the line of 31
    // blanks must have wiped it.
    fake_->fail("connect", kReader, SCARD_W_REMOVED_CARD, 4);
    EXPECT_EQ(format_card(kPin, kReader), 0u) << VeskGetErrorDesc();
    const std::string out = output();
    EXPECT_EQ(transcript(*card).update_total, 106);
    EXPECT_NE(out.find(std::string(31, ' ') + "\r"), std::string::npos);
}

TEST_F(ClearcrdFormat, EmptyReaderIsNoSuccess) {
    // A reader without a card is added. The reader is found, so the result has to be the missing
    // card and not the missing reader.
    fake_->add_reader(kReader);
    EXPECT_EQ(format_card(kPin, kReader), E_CARD_NO_CARD);
    const std::string out = output();
    EXPECT_NE(out.find("No card in reader: Worker Reader 00\n"), std::string::npos) << out;
}

TEST_F(ClearcrdFormat, UnknownCardIsRefusedAtTheConnection) {
    auto iso = cardsim::make_model("iso");
    fake_->add_reader(kReader, iso);
    EXPECT_EQ(format_card(kPin, kReader), E_CARD_NO_CARD);
    const std::string out = output();
    EXPECT_NE(out.find("Unknown card\n"), std::string::npos) << out;
    // The connection itself succeeds; the card is turned away by its ATR alone, before any command
    // is sent to it.
    EXPECT_EQ(iso->log().entries().size(), 0u);
}

TEST_F(ClearcrdFormat, ResetCardIsReconnectedBeforeItsAtrIsRead) {
    auto card = insert(WorkerCard::ip8);
    // Only the first read fails, so the second, after the reconnect, returns the ATR and the
    // format goes on.
    fake_->fail("get_attrib", kReader, SCARD_W_RESET_CARD, 1);
    EXPECT_EQ(format_card(kPin, kReader), 0u) << VeskGetErrorDesc();
    const auto calls = fake_->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("reconnect ") + kReader), calls.end());
}

TEST_F(ClearcrdFormat, ThePinReachesNoTrace) {
    auto card = insert(WorkerCard::ip10, worker_options("7Qx93Zk1"));
    std::string trace;
    {
        TraceEverything traces(root_.path());
        ASSERT_EQ(format_card("7Qx93Zk1", kReader), 0u) << VeskGetErrorDesc();
        // Read while the trace object still exists, as it goes away at the end of this block.
        trace = traces.text();
    }
    // Without this, an empty trace would pass the search below without proving anything.
    EXPECT_NE(trace.find("clearcrd::format_card -> CORRECT PIN"), std::string::npos) << "the traces were on";
    // The PIN as text, as unbroken hexadecimal, and its first three bytes as hexadecimal with
    // spaces.
    for (const std::string& form : {std::string("7Qx93Zk1"), std::string("37517839335A6B31"), std::string("37 51 78")})
        EXPECT_EQ(trace.find(form), std::string::npos) << form;
}

} // namespace
} // namespace vesk::clearcrd_test
