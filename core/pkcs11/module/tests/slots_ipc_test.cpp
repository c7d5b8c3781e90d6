// The slot list over readers that come, go and come back, card events,
// the slot kinds' information and the card PIN road, with fake readers
// behind the real card manager.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>

#include "core/pkcs11/module/pkcs11_module.h"
#include "core/pkcs11/module/tests/slot_fixture.h"

namespace vesk::pkcs11_test {
namespace {

using Slots = std::vector<SlotView>;

// The listed name is the slot kind, a blank and the reader's name, so pin1(0, "A") stands for slot
// 0 shown as "(PIN1) A". SlotView compares ID and description together.
SlotView pin1(CK_SLOT_ID id, const std::string& reader) { return {id, "(PIN1) " + reader}; }
SlotView pin2(CK_SLOT_ID id, const std::string& reader) { return {id, "(PIN2) " + reader}; }
// A row without a reader still has an ID and is still listed, under this fixed description.
SlotView empty(CK_SLOT_ID id) { return {id, "Empty"}; }
// The object token's slot is listed with and without tokenPresent, and its ID 1000 lies in the
// range that reader slots grow into.
const SlotView kObjectToken{1000, "Kelvaro VESK Token"};

class Pkcs11SlotsTest : public Pkcs11SlotFixture {};

// Each step changes the readers and then compares the whole list, order included. A new reader
// fills the first pair of empty rows but gets fresh IDs: C turns rows 4 and 5 into 6 and 7. D
// finds no empty row and goes behind the object token as 8 and 9. A's return fills the first two
// rows again, now as 10 and 11.
TEST_F(Pkcs11SlotsTest, SlotTableFollowsReadersThatComeGoAndComeBackWithoutReusingIds) {
    reader("A");
    reader("B");
    start();
    // a_again is a second reader object with the name of the first one, so a table that matched
    // readers by name would hand back IDs 0 and 1 here.
    sComMember<FakeReader> c = later("C"), d = later("D"), a_again = later("A");
    struct Step {
        const char* what;
        std::function<void()> act;
        Slots list;
        std::vector<CK_SLOT_ID> events;
    } steps[] = {
        {"readers A and B at C_Initialize", [] {},
         {pin1(0, "A"), pin2(1, "A"), pin1(2, "B"), pin2(3, "B"), empty(4), empty(5), kObjectToken}, {}},
        {"reader C connected", [&] { ASSERT_EQ(driver().add(c.get()), 0u); },
         {pin1(0, "A"), pin2(1, "A"), pin1(2, "B"), pin2(3, "B"), pin1(6, "C"), pin2(7, "C"), kObjectToken}, {}},
        {"reader D connected", [&] { ASSERT_EQ(driver().add(d.get()), 0u); },
         {pin1(0, "A"), pin2(1, "A"), pin1(2, "B"), pin2(3, "B"), pin1(6, "C"), pin2(7, "C"), kObjectToken,
          pin1(8, "D"), pin2(9, "D")},
         {}},
        {"reader A disappears", [&] { ASSERT_EQ(driver().remove(plan_.readers[0].get()), 0u); },
         {empty(0), empty(1), pin1(2, "B"), pin2(3, "B"), pin1(6, "C"), pin2(7, "C"), kObjectToken, pin1(8, "D"),
          pin2(9, "D")},
         {0, 1}},
        {"reader A comes back", [&] { ASSERT_EQ(driver().add(a_again.get()), 0u); },
         {pin1(10, "A"), pin2(11, "A"), pin1(2, "B"), pin2(3, "B"), pin1(6, "C"), pin2(7, "C"), kObjectToken,
          pin1(8, "D"), pin2(9, "D")},
         {}},
    };
    // The steps build on each other: each expected list assumes the readers left by the steps
    // before it, so they can't be reordered or run alone.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        // Reading the events also clears them, so each step starts without leftovers. Arrivals of
        // readers without a card report nothing; the loss of reader A reports both of its slots.
        EXPECT_EQ(events(), s.events);
        EXPECT_EQ(slots(), s.list);
    }
    // A removed reader's slot is gone for good: its ID answers as an empty slot.
    CK_TOKEN_INFO info;
    EXPECT_EQ(f_->C_GetTokenInfo(0, &info), CKR_SLOT_ID_INVALID);
    // ID 4 belonged to an empty row until reader C took the row over as 6, so it is as unknown now
    // as ID 0, whose row became 10.
    EXPECT_EQ(f_->C_GetTokenInfo(4, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f_->C_GetTokenInfo(10, &info), CKR_TOKEN_NOT_PRESENT) << "the new PIN-1 slot's token, without a card";
}

// One reader name comes and goes until the ID counter reaches the object token's 1000. The n-th
// arrival takes 6 + 2(n - 1) and the ID after it, so the 497th gets 998 and 999. The 498th would
// start at 1000 and must start at 1001 instead.
TEST_F(Pkcs11SlotsTest, SlotIdsPassOverTheObjectTokensId) {
    start();
    // A reader that comes and goes takes two new IDs each time it comes:
    // 6 and 7 first, 998 and 999 on its 497th arrival, then 1001 and 1002.
    std::vector<SlotView> last;
    for (int arrival = 0; arrival < 498; ++arrival) {
        sComMember<FakeReader> r = later("Roaming");
        ASSERT_EQ(driver().add(r.get()), 0u);
        CK_ULONG n = 0;
        // PKCS#11 lets the slot list change at a size query, so each arrival is followed by one
        // before the reader goes again. Without it a reader could come and go unnoticed and take
        // no IDs.
        ASSERT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
        // Indexes 0 to 496 are the 497 arrivals that leave again; index 497 is the 498th, which
        // stays so that its slots can be listed.
        if (arrival < 497) {
            ASSERT_EQ(driver().remove(r.get()), 0u);
        } else {
            last = slots();
        }
    }
    std::set<CK_SLOT_ID> ids;
    // insert() reports false for an ID already in the set, so a reader slot that took 1000 would
    // show up as a duplicate.
    for (const SlotView& s : last) EXPECT_TRUE(ids.insert(s.id).second) << s.id << " twice";
    EXPECT_NE(std::find(last.begin(), last.end(), pin1(1001, "Roaming")), last.end());
    EXPECT_NE(std::find(last.begin(), last.end(), pin2(1002, "Roaming")), last.end());
    EXPECT_EQ(std::count(last.begin(), last.end(), kObjectToken), 1);
    CK_TOKEN_INFO info;
    // An unknown ID would give CKR_SLOT_ID_INVALID; this answer shows that 1001 is a live slot
    // that just has no card.
    EXPECT_EQ(f_->C_GetTokenInfo(1001, &info), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(Pkcs11SlotsTest, HideSignLeavesOutThePinTwoSlotsForThisProgramOnly) {
    // The setting's key is named after the running executable's file name, so the test reads that
    // name from the system and keeps working if the binary is renamed.
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename();
    auto set = [&](std::uint32_t v) {
        vyx::CfgKey k = nullptr;
        // A failing ASSERT in a lambda leaves just the lambda, not the test; the comparison of the
        // slot list would then report the missing setting.
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "pkcs11", program.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "HideSign", vyx::CfgTypeDword, 0, 0, &v, 4), vyx::CfgOk);
    };
    set(1);
    reader("A");
    reader("B");
    start();
    // With the PIN-2 slots hidden each reader takes one row, so B moves from 2 to 1. Empty rows
    // fill up to six rows before the object token, the same six as with two readers that show both
    // slots.
    const Slots hidden{pin1(0, "A"), pin1(1, "B"), empty(2), empty(3), empty(4), empty(5), kObjectToken};
    EXPECT_EQ(slots(), hidden);
    // A second C_Initialize only counts: the changed value is not read.
    set(0);
    // Each C_Initialize that succeeds needs a C_Finalize of its own, which is why TearDown repeats
    // C_Finalize until it stops returning CKR_OK.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(slots(), hidden);
}

TEST_F(Pkcs11SlotsTest, CardEventsFlagBothSlotsOfTheReaderAndTokenPresentFollowsTheCard) {
    FakeReader* a = reader("A");
    reader("B");
    start();
    // Readers that were there at C_Initialize without a card leave no event behind, so the events
    // read further down come from the card alone.
    EXPECT_EQ(events(), std::vector<CK_SLOT_ID>{});
    const Slots with_token_none{kObjectToken};
    EXPECT_EQ(slots(CK_TRUE), with_token_none);

    ASSERT_EQ(a->insert(fake_cards::iso_test_card()), 0u);
    EXPECT_EQ(events(), (std::vector<CK_SLOT_ID>{0, 1}));
    // The single-PIN card: a token in the PIN-1 slot only.
    EXPECT_EQ(flags(0), CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(flags(1), CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(slots(CK_TRUE), (Slots{pin1(0, "A"), kObjectToken}));
    CK_ULONG n = 0;
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 2u) << "the size query counts the slots with a token";
    CK_SLOT_ID one[1];
    n = 1;
    // The list has two entries and the buffer holds one, so the call fails and n comes back as the
    // size needed, 2, not as a number of IDs written.
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, one, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    CK_TOKEN_INFO info;
    EXPECT_EQ(f_->C_GetTokenInfo(0, &info), CKR_OK);
    EXPECT_EQ(f_->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT) << "no second PIN on the card";
    // Slots 0 to 3 belong to A and B, so 4 is an empty row. It is a listed slot and therefore
    // answers like a reader without a card, not like an unknown ID.
    EXPECT_EQ(f_->C_GetTokenInfo(4, &info), CKR_TOKEN_NOT_PRESENT);

    ASSERT_EQ(a->remove_card(), 0u);
    // Slot 1 showed no token at any time, yet it is flagged as well: events follow the reader's
    // card, not the token of the single slot.
    EXPECT_EQ(events(), (std::vector<CK_SLOT_ID>{0, 1}));
    EXPECT_EQ(slots(CK_TRUE), with_token_none);
    EXPECT_EQ(flags(0), CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
}

TEST_F(Pkcs11SlotsTest, ABlockedWaiterWakesWithTheSlotOfAnInsertedCard) {
    FakeReader* a = reader("A");
    start();
    // 99 is no slot's ID here, so the later check for 0 can't pass on a value the call left alone.
    CK_SLOT_ID slot = 99;
    // The future is declared after slot and is destroyed first. Its destructor waits for the
    // thread, so the call can't write to slot after it is gone, even when an ASSERT ends the test
    // early.
    auto waiter = std::async(std::launch::async, [&] { return f_->C_WaitForSlotEvent(0, &slot, nullptr); });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    ASSERT_EQ(a->insert(fake_cards::iso_test_card()), 0u);
    // The 60 seconds are an upper limit for a slow machine; wait_for returns as soon as the call
    // does.
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), CKR_OK);
    EXPECT_EQ(slot, 0u);
    // The other slot's flag stays for the next call.
    EXPECT_EQ(events(), std::vector<CK_SLOT_ID>{1});
}

TEST_F(Pkcs11SlotsTest, SlotKindsShowTheirReadersInTheirInformation) {
    // "(PIN1) " has 7 bytes and 56 more make 63, the longest description that still leaves the
    // 64th byte blank.
    const std::string long56(56, 'L');
    // 62 bytes of description, then a two-byte character across the 63rd.
    const std::string cut = std::string(55, 'M') + "\xC3\xA9xyz";
    reader("Soft EID", kReaderSoft)->insert(fake_cards::iso_test_card());
    reader(long56);
    reader(cut);
    FakeReader* detected = reader("MyEID Reader", kReaderPcsc, CardKind::detected);
    ASSERT_EQ(detected->insert(fake_cards::myeid_pkcs15_card()), 0u);
    start();
    struct Want {
        CK_SLOT_ID id;
        std::string description;
        CK_FLAGS flags;
    } want[] = {
        {0, "(PIN1) Soft EID", CKF_TOKEN_PRESENT},
        {1, "(PIN2) Soft EID", 0},
        {2, "(PIN1) " + long56, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT},
        {4, "(PIN1) " + std::string(55, 'M'), CKF_REMOVABLE_DEVICE | CKF_HW_SLOT},
        {6, "(PIN1) MyEID Reader", CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT},
        {7, "(PIN2) MyEID Reader", CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT},
        {1000, "Kelvaro VESK Token", CKF_TOKEN_PRESENT},
    };
    for (const Want& w : want) {
        CK_SLOT_INFO info;
        // The filler makes bytes that the call leaves unwritten visible: field() cuts trailing
        // blanks and nothing else, so a leftover 0xA5 or a NUL used as padding breaks the
        // comparison.
        std::memset(&info, 0xA5, sizeof info);
        ASSERT_EQ(f_->C_GetSlotInfo(w.id, &info), CKR_OK) << w.id;
        EXPECT_EQ(field(info.slotDescription, 64), w.description) << w.id;
        EXPECT_EQ(info.slotDescription[63], ' ') << w.id << ": the 64th byte is a blank";
        EXPECT_EQ(field(info.manufacturerID, 32), "Kelvaro") << w.id;
        EXPECT_EQ(info.flags, w.flags) << w.id;
        EXPECT_EQ(info.hardwareVersion.major, 5) << w.id;
    }
}

TEST_F(Pkcs11SlotsTest, APinTwoSlotShowsNoTokenWhileTheCardCannotTellItsPins) {
    FakeReader* m = reader("MyEID Reader", kReaderPcsc, CardKind::detected);
    ASSERT_EQ(m->insert(fake_cards::myeid_pkcs15_card()), 0u);
    start();
    EXPECT_EQ(flags(1) & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
    // One failure is scripted, and the next query of slot 1 meets it. The slot shows its token
    // again two queries later, so the failed answer is not remembered.
    m->script().pin_files_failures = 1;
    EXPECT_EQ(flags(1) & CKF_TOKEN_PRESENT, 0u) << "a failing pin_files reads as a single-PIN card";
    EXPECT_EQ(flags(0) & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
    EXPECT_EQ(flags(1) & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
    // tokenPresent lists what C_GetSlotInfo shows at that time.
    m->script().pin_files_failures = 1;
    CK_SLOT_ID ids[8];
    CK_ULONG n = 8;
    // The call goes straight to a buffer of 8. slots() would send a size query first, which counts
    // tokens too and could use up the one scripted failure.
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    EXPECT_EQ(std::vector<CK_SLOT_ID>(ids, ids + n), (std::vector<CK_SLOT_ID>{0, 1000}));
}

// The cases share the cards' try counters, so their order matters: three wrong PINs block PIN 1 of
// the test card, and the third still answers as incorrect. The right PIN is then refused as
// locked. Reader A has slots 0 and 1, the MyEID 2 and 3, and 4 is an empty row.
TEST_F(Pkcs11SlotsTest, PinVerificationMapsTheCardsAnswers) {
    FakeReader* a = reader("A");
    ASSERT_EQ(a->insert(fake_cards::iso_test_card()), 0u);
    FakeReader* m = reader("MyEID Reader", kReaderPcsc, CardKind::detected);
    ASSERT_EQ(m->insert(fake_cards::myeid_pkcs15_card()), 0u);
    start();
    auto verify = [&](CK_SLOT_ID slot, const std::string& pin) {
        return pkcs11_verify_slot_pin(slot, reinterpret_cast<const CK_UTF8CHAR*>(pin.data()), pin.size());
    };
    struct Case {
        const char* what;
        CK_SLOT_ID slot;
        std::string pin;
        CK_RV rv;
    } cases[] = {
        {"right PIN 1 of the test card", 0, "1234", CKR_OK},
        {"wrong PIN 1", 0, "9999", CKR_PIN_INCORRECT},
        {"wrong PIN 1 again", 0, "9999", CKR_PIN_INCORRECT},
        {"wrong PIN 1, third time", 0, "9999", CKR_PIN_INCORRECT},
        {"blocked", 0, "1234", CKR_PIN_LOCKED},
        {"right PIN 1 of the MyEID", 2, fake_cards::kMyEidPin1, CKR_OK},
        {"right PIN 2 of the MyEID", 3, fake_cards::kMyEidPin2, CKR_OK},
        {"PIN 1 on the PIN-2 slot", 3, fake_cards::kMyEidPin1, CKR_PIN_INCORRECT},
        {"an empty slot", 4, "1234", CKR_TOKEN_NOT_PRESENT},
        {"the object token", 1000, "1234", CKR_TOKEN_NOT_PRESENT},
        {"an unknown slot", 999, "1234", CKR_SLOT_ID_INVALID},
    };
    // The message is built after the comparison and just when it fails, so the error text shown
    // belongs to this case's call.
    for (const Case& c : cases) EXPECT_EQ(verify(c.slot, c.pin), c.rv) << c.what << ": " << VeskGetErrorDesc();
    EXPECT_EQ(pkcs11_verify_slot_pin(0, nullptr, 4), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(verify(2, "0000"), CKR_PIN_INCORRECT);
    // The text is fetched directly after the failed call; another module call in between could
    // replace it.
    const std::string text = VeskGetErrorDesc();
    EXPECT_NE(text.find("Verify PIN failed"), std::string::npos) << text;
    EXPECT_NE(text.find("Wrong authentication PIN"), std::string::npos) << "the card's own text is chained: " << text;
}

// Every file below a folder, read whole.
std::vector<std::pair<std::string, std::string>> files_below(const std::filesystem::path& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    // With an error code a missing folder gives an empty result instead of an exception when the
    // iterator is made. Callers must therefore check that they got some text.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        out.emplace_back(e.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return out;
}

std::string hex(const std::string& s, bool upper) {
    std::string out;
    // Two digits and the NUL that snprintf adds.
    char b[3];
    // A plain char above 0x7F would be negative on some platforms and print as more than two
    // digits. The letter L gives 4C or 4c, so the case matters to a search.
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, upper ? "%02X" : "%02x", c);
        out += b;
    }
    return out;
}

TEST_F(Pkcs11SlotsTest, WithEveryTraceLevelOnNoByteOfAPinReachesATraceLog) {
    // Every level of every module of the library and the programs it starts.
    auto set_flags = [](const char* module, std::uint32_t v) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Debug", module, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &v, 4), vyx::CfgOk);
    };
    // The flags are written before start(), so that the session manager and the module find them
    // when they start.
    set_flags("*", 0xFF);
    for (const char* m : {"vesk", "vesksm", "qocard", "vesk_pkcs11_slots_ipc_test"}) set_flags(m, 0xFFFFFFu);
    // Eight mixed characters are unlikely to turn up in a log by chance, whereas a short PIN of
    // digits could match part of a time or a handle.
    const std::string right = "Q7v#p9Lx", wrong = "W3r0ngPn";
    FakeReader* a = reader("A");
    ASSERT_EQ(a->insert(fake_cards::iso_test_card("SIM-0001", right)), 0u);
    start();
    auto verify = [&](const std::string& pin) {
        return pkcs11_verify_slot_pin(0, reinterpret_cast<const CK_UTF8CHAR*>(pin.data()), pin.size());
    };
    EXPECT_EQ(verify(wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(verify(right), CKR_OK);
    CK_SLOT_INFO info;
    EXPECT_EQ(f_->C_GetSlotInfo(0, &info), CKR_OK);
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);

    const auto logs = files_below(root_.path() / "log");
    std::string all;
    for (const auto& [path, text] : logs) all += text;
    // The searches below would also pass on an empty log, so this line first proves that verbose
    // tracing was written.
    ASSERT_NE(all.find(" P11: CReader::is_card_present: Returning true"), std::string::npos)
        << "the module's verbose lines are in the log";
    for (const std::string& pin : {right, wrong}) {
        // Each PIN is searched as plain text and as hex in both cases, since a dump of a buffer
        // would show it in one of those forms.
        for (const std::string& form : {pin, hex(pin, true), hex(pin, false)}) {
            for (const auto& [path, text] : logs) EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << path;
        }
    }
}

} // namespace
} // namespace vesk::pkcs11_test
