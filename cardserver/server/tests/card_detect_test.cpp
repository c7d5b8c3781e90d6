// Card detection over fake card devices behind a simulator reader: the
// personalisation kind, the profile search, the fall-backs to the empty
// profile, and devices that are their own profile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardserver/server/card_detect.h"
#include "core/runtime/base/errors.h"
#include "testing/cardsim/sim_reader.h"

namespace vesk {
namespace {

using cardsim::Bytes;

// Drives detect_card with scripted fake devices behind a simulator reader and checks which profile
// comes back and which card commands were sent on the way. The fixture registers make_fake for two
// device types and points g_script at its own Script, from which the fakes take their answers and
// into which they log their calls. A test adjusts the script, has detect insert a card with a
// chosen ATR into a new reader, and compares result, error text and log. TearDown clears the
// registered makers, which would otherwise carry over into the next test.
constexpr const char* kSetcosAtr = "3B9F90801FC300681044050146495345310000000000";
// Leads to a row of type 6, for which make_fake builds a device that is its own profile.
// kSetcosAtr leads to type 1 and a plain device.
constexpr const char* kDotnetAtr = "3B0000417374726964";

// What the fake device answers; each call is logged.
struct Script {
    // The defaults describe a card with neither file 2FFF nor a PKCS#15 application, so an
    // untouched script ends in the empty profile.
    std::uint32_t select_2fff = kCardFileMissing;
    std::uint32_t read_rc = 0;
    // The kind is the fifth byte, here 1, which sends detection on to the profile search.
    Bytes nadrix = {0, 0, 0, 0, 1};
    std::uint32_t select_aid = E_FILE_NOT_FOUND;
    std::vector<std::string> calls;
};

// Success and a missing file are plain answers and leave the error record alone; any other code is
// reported as a real failure would be.
std::uint32_t fail(std::uint32_t rc) { return rc == 0 || rc == kCardFileMissing ? rc : VeskReportError(rc, "fake"); }

// Answers from the Script it is given and does not own, so the Script must outlive the device.
// Commands outside the script refuse with E_NOT_SUPPORTED, so a test notices when detection comes
// to depend on one.
class FakeDevice : public ICardCardDevice, public sComBase {
public:
    explicit FakeDevice(Script* s) : s_(s) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardDevice>(this, id, out);
    }
    // The comma expression sets the out parameter and then returns 0; the getters below use the
    // same form.
    std::uint32_t card_features(std::uint32_t& f) override { return f = 2, 0; }
    std::uint32_t card_name(char** n) override { return *n = VeskStringDup("Fake 1.0"), 0; }
    std::uint32_t card_number(char** n) override { return *n = VeskStringDup("0011AA"), 0; }
    std::uint32_t card_life_cycle(std::uint32_t& v) override { return v = 3, 0; }
    std::uint32_t card_status(std::uint32_t& v) override { return v = 1, 0; }
    // Gives the same scripted answer for any path. The log entry, such as "select 2FFF 0", is what
    // shows which file was asked for.
    std::uint32_t select_file_cmd(const Buffer& path, std::uint16_t mode) override {
        char* h = nullptr;
        (void)VeskBufferToHex(path, &h);
        s_->calls.push_back("select " + std::string(h) + " " + std::to_string(mode));
        VeskStringFree(h);
        return fail(s_->select_2fff);
    }
    std::uint32_t stat(CardFileInfo&) override { return no(); }
    std::uint32_t select_aid_cmd(const Buffer& aid) override {
        char* h = nullptr;
        (void)VeskBufferToHex(aid, &h);
        s_->calls.push_back("aid " + std::string(h));
        VeskStringFree(h);
        return fail(s_->select_aid);
    }
    std::uint32_t create_file_cmd(std::uint32_t, const CardFileCreateInfo&) override { return no(); }
    std::uint32_t delete_file_cmd(const Buffer&) override { return no(); }
    // Returns the whole scripted content whatever offset and length are asked for; these appear
    // only in the log.
    std::uint32_t read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) override {
        s_->calls.push_back("read " + std::to_string(offset) + " " + std::to_string(length));
        if (s_->read_rc) return fail(s_->read_rc);
        return out.assign(s_->nadrix.data(), s_->nadrix.size());
    }
    std::uint32_t write_cmd(std::uint32_t, const Buffer&) override { return no(); }
    std::uint32_t secure_write_cmd(std::uint32_t, const Buffer&) override { return no(); }
    std::uint32_t erase_cmd(std::uint32_t, std::uint32_t) override { return no(); }
    std::uint32_t secure_erase_cmd(std::uint32_t, std::uint32_t) override { return no(); }
    std::uint32_t verify_pin_cmd(std::uint32_t, const Buffer&) override { return no(); }
    std::uint32_t change_pin_cmd(std::uint32_t, const Buffer&, const Buffer&) override { return no(); }
    std::uint32_t unblock_cmd(std::uint32_t, const Buffer&, const Buffer&) override { return no(); }
    std::uint32_t get_pin_status_cmd(std::uint32_t, std::uint16_t&) override { return no(); }
    std::uint32_t pin_unblock_attempt_cmd(std::uint32_t, std::uint16_t&) override { return no(); }
    std::uint32_t get_public_key(std::uint32_t, const Buffer&, Buffer&) override { return no(); }
    std::uint32_t rsa_sign_cmd(const Buffer&, Buffer&) override { return no(); }
    std::uint32_t rsa_unwrap_cmd(const Buffer&, Buffer&) override { return no(); }
    std::uint32_t sym_encrypt_cmd(const Buffer&, Buffer&) override { return no(); }
    std::uint32_t write_options(std::uint32_t& v) override { return v = 0, 0; }
    std::uint32_t read_nadrix_file(Buffer&) override { return E_NOT_FOUND; }
    std::uint32_t issue_card() override { return VeskReportError(E_NOT_SUPPORTED, "%s", ""); }

protected:
    ~FakeDevice() = default;
    static std::uint32_t no() { return VeskReportError(E_NOT_SUPPORTED, "Not implemented"); }
    Script* s_;
};

// A device that is its own profile: open is logged, the card slots refuse.
class FakeOwnProfile final : public FakeDevice, public ICardCardProfile {
public:
    using FakeDevice::FakeDevice;
    // Offers the profile interfaces beside the device one. Detection can thus find out by query
    // that this device needs no separate profile.
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardDevice, ICardCardProfile, ICardCard>(this, id, out);
    }
    // Both bases declare add_ref and release. Sending them to the one counter in FakeDevice keeps
    // the object's life the same through either interface.
    std::uint32_t add_ref() override { return FakeDevice::add_ref(); }
    std::uint32_t release() override { return FakeDevice::release(); }
    std::uint32_t open(ICardReaderDevice* r, ICardCardDevice* d) override {
        // Records whether the device was handed itself, and adds " noreader" when the reader is
        // null. A correct call therefore logs exactly "open self".
        s_->calls.push_back(std::string("open ") + (d == static_cast<ICardCardDevice*>(this) ? "self" : "other") +
                            (r ? "" : " noreader"));
        return 0;
    }
    std::uint32_t get_in_reader(char**) override { return no(); }
    std::uint32_t get_card_name(char** n) override { return *n = VeskStringDup("own"), 0; }
    std::uint32_t get_card_life_cycle(std::uint32_t&) override { return no(); }
    std::uint32_t get_card_status(std::uint32_t&) override { return no(); }
    std::uint32_t present(std::uint32_t&) override { return no(); }
    std::uint32_t get_reader(ICardReader**) override { return no(); }
    std::uint32_t get_card_number(char**) override { return no(); }
    std::uint32_t identify(ISecCredentials**) override { return no(); }
    std::uint32_t pin_remain(std::uint8_t, std::uint16_t&) override { return no(); }
    std::uint32_t pin_unblock_remain(std::uint8_t, std::uint16_t&) override { return no(); }
    std::uint32_t pin_needed(std::uint8_t, std::uint32_t&) override { return no(); }
    std::uint32_t pin_needed_ex(std::uint32_t, std::uint32_t&, std::uint32_t&) override { return no(); }
    std::uint32_t pin_length(std::uint8_t, std::uint16_t&, std::uint16_t&) override { return no(); }
    std::uint32_t pin_files(std::uint16_t&) override { return no(); }
    std::uint32_t pin_change_status(std::uint8_t, std::uint32_t&) override { return no(); }
    std::uint32_t pin_change_date(std::uint8_t, TTime&) override { return no(); }
    std::uint32_t verify_pin(const char*, std::uint8_t) override { return no(); }
    std::uint32_t change_pin(const char*, const char*, std::uint8_t) override { return no(); }
    std::uint32_t unblock_pin(const char*, const char*, std::uint8_t) override { return no(); }
    std::uint32_t create_object(std::uint32_t, IBase**) override { return no(); }
    std::uint32_t add_object(const char*, std::uint32_t, IBase*) override { return no(); }
    std::uint32_t delete_object(const char*, std::uint32_t) override { return no(); }
    std::uint32_t write() override { return no(); }
    std::uint32_t get_card_issuer(IBase**) override { return no(); }
    std::uint32_t get_card_device(ICardCardDevice**) override { return no(); }
    std::uint32_t read_nadrix_file(Buffer&) override { return no(); }
    std::uint32_t read_encrypted_pin(std::uint8_t, Buffer&) override { return no(); }
    std::uint32_t read_mothercard_publickey(Buffer&) override { return no(); }
    std::uint32_t set_pin_change_status(std::uint8_t, std::uint32_t&) override { return no(); }
    std::uint32_t verify_pin_pinpad(std::uint8_t) override { return no(); }

private:
    ~FakeOwnProfile() override = default;
};

// The makers are plain function pointers and cannot carry a fixture pointer, so make_fake finds
// the current test's script here.
Script* g_script = nullptr;

std::uint32_t make_fake(std::uint32_t type, ICardReaderDevice*, ICardCardServerEx*, ICardCardDevice** out) {
    // The type alone decides between the two fakes, so a test picks one through the ATR it passes
    // to detect.
    if (type == kDeviceDotnet) {
        *out = static_cast<FakeDevice*>(new FakeOwnProfile(g_script));
    } else {
        *out = new FakeDevice(g_script);
    }
    return 0;
}

class CardDetect : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = &script;
        set_card_device_maker(kDeviceSetcos, make_fake);
        set_card_device_maker(kDeviceDotnet, make_fake);
    }
    void TearDown() override {
        set_card_device_maker(kDeviceSetcos, nullptr);
        set_card_device_maker(kDeviceDotnet, nullptr);
        // Cleared although SetUp does not set it: one test does, and the others rely on there
        // being no maker, which gives them the empty profile.
        set_pkcs15_profile_maker(nullptr);
        g_script = nullptr;
    }
    // The reader starts without a card of its own; a bare card model with the given ATR is then
    // inserted. The card only has to supply the ATR, as the fake devices answer the commands
    // themselves.
    sComMember<cardsim::SimReaderDevice> reader(const char* atr_hex) {
        cardsim::TestCardSetup setup;
        setup.own_card = false;
        auto r = sComMember<cardsim::SimReaderDevice>::adopt(
            new cardsim::SimReaderDevice("Fake Reader 0", kReaderPcsc, "pcsc", setup));
        auto card = std::make_shared<cardsim::IsoModel>();
        Buffer atr;
        EXPECT_EQ(VeskBufferFromHex(atr_hex, atr), 0u);
        card->set_atr(Bytes(atr.begin(), atr.end()));
        EXPECT_EQ(r->insert(card), 0u);
        return r;
    }
    std::uint32_t detect(const char* atr_hex, sComMember<ICardCardProfile>& out) {
        auto r = reader(atr_hex);
        std::uint32_t rc = detect_card(devices, profiles, r.get(), nullptr, out.put());
        // Checked for failures as well as successes, so each test that calls detect also proves
        // that power-up and power-down are balanced.
        EXPECT_EQ(r->power_depth(), 0) << "powered down on every path";
        return rc;
    }
    // Turns a failure into text, so that a failed comparison shows the error description instead
    // of a bare code.
    static std::string name_of(ICardCardProfile* p) {
        char* n = nullptr;
        if (p->get_card_name(&n)) return "error " + std::string(VeskGetErrorDesc());
        std::string s = n;
        VeskStringFree(n);
        return s;
    }

    Script script;
    std::vector<CardDeviceEntry> devices = make_card_device_list(card_device_table());
    std::vector<CardProfileEntry> profiles = make_card_profile_list(card_profile_table());
};

// The code alone is not enough, because the fakes refuse with E_NOT_SUPPORTED too. Only the empty
// profile's wording tells them apart.
bool is_empty_profile(ICardCardProfile* p) {
    sComMember<ISecCredentials> creds;
    std::uint32_t rc = p->identify(creds.put());
    return rc == E_NOT_SUPPORTED && std::string(VeskGetErrorDesc()).find("This card is not formatted yet") !=
                                        std::string::npos;
}

// Each row scripts the two steps that read the kind and the application selection after them.
// Kinds 2, 3, 5, 8 and 9 are refused without a search, kind 0 gives the empty profile at once, and
// kinds 1 and 7 search. A missing file or a failed step also leads to the search, so the kind
// column has no effect in those rows.
TEST_F(CardDetect, PersonalisationKindChoosesTheProfile) {
    struct Case {
        std::uint32_t select;  // answer to selecting 2FFF
        std::uint32_t read_rc; // answer to reading it
        std::uint8_t kind;
        std::uint32_t aid;     // answer to selecting the PKCS#15 application
        std::uint32_t want;    // detect_card's result; 0 is the empty profile
        bool searched;         // the profile table was consulted
    } cases[] = {
        {0, 0, 0, 0, 0, false},                       // kind 0: empty even with a PKCS#15 application
        {0, 0, 2, 0, E_CARD_UNKNOWN, false},
        {0, 0, 3, 0, E_CARD_UNKNOWN, false},
        {0, 0, 5, 0, E_CARD_UNKNOWN, false},
        {0, 0, 8, 0, E_CARD_UNKNOWN, false},
        {0, 0, 9, 0, E_CARD_UNKNOWN, false},
        {kCardFileMissing, 0, 0, E_FILE_NOT_FOUND, 0, true}, // no file: kind 1, search, none applies
        {0, 0, 1, E_FILE_NOT_FOUND, 0, true},
        {0, 0, 7, E_FILE_NOT_FOUND, 0, true},
        {0, 5500, 0, E_FILE_NOT_FOUND, 0, true},      // failed read goes on to the search
        {5500, 0, 0, E_FILE_NOT_FOUND, 0, true},      // failed selection likewise
        {kCardFileMissing, 0, 0, kCardFileMissing, 0, true}, // blank card: 102 to the application
        {kCardFileMissing, 0, 0, 0, 0, true},         // PKCS#15 found, no profile maker yet: empty
        {kCardFileMissing, 0, 0, 5500, 5500, true},   // another failure of the search is returned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "select " << c.select << " read " << c.read_rc << " kind "
                                          << int(c.kind) << " aid " << c.aid);
        // Assigned in place, so g_script stays valid while the log of the previous row is emptied.
        script = Script{};
        script.select_2fff = c.select;
        script.read_rc = c.read_rc;
        // The first four bytes are 9, itself a refused kind. If detection took the kind from one
        // of them, the rows that expect 0 would fail with E_CARD_UNKNOWN.
        script.nadrix = {9, 9, 9, 9, c.kind};
        script.select_aid = c.aid;
        sComMember<ICardCardProfile> p;
        std::uint32_t rc = detect(kSetcosAtr, p);
        ASSERT_EQ(rc, c.want) << VeskGetErrorDesc();
        // The 2 in the message is the profile type kProfileNadrix, not the kind read from the
        // card, so the text is the same for kinds 3, 5, 8 and 9.
        if (c.want == E_CARD_UNKNOWN) { EXPECT_THAT(VeskGetErrorDesc(), ::testing::EndsWith("Unknown card profile 2")); }
        if (rc == 0) {
            EXPECT_TRUE(is_empty_profile(p.get()));
            // The empty profile passes on the device's own card_name.
            EXPECT_EQ(name_of(p.get()), "Fake 1.0");
        }
        ASSERT_FALSE(script.calls.empty());
        // The kind is asked for before anything else, with mode 0, whatever the row goes on to do.
        EXPECT_EQ(script.calls[0], "select 2FFF 0");
        bool searched = false;
        // The log entry must equal the AID value of the table's only profile row. This tells a
        // search that found nothing from one that never ran, as both can end in the empty profile.
        for (const auto& call : script.calls) searched |= call == "aid A000000063504B43532D3135";
        EXPECT_EQ(searched, c.searched);
    }
}

TEST_F(CardDetect, UnknownAtrIsRefusedAndAnEtokenReachesItsDriver) {
    sComMember<ICardCardProfile> p;
    // Three bytes are fewer than the shortest pattern in the table has, so every row is rejected
    // on length.
    EXPECT_EQ(detect("3B0102", p), E_CARD_UNKNOWN);
    EXPECT_THAT(VeskGetErrorDesc(), ::testing::EndsWith("Unknown card"));
    // The eToken driver opens its own connection, and no resource manager is here.
    ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/vesk-no-pcscd.comm", 1);
    EXPECT_EQ(detect("3BD518008131007D8073C8211000", p), E_CARD_ERROR);
    EXPECT_THAT(VeskGetErrorDesc(), ::testing::EndsWith("SCardEstablishContext failed"));
    // Neither ATR reached a fake: the first matched no row, and type 7 has no fake registered by
    // the fixture.
    EXPECT_TRUE(script.calls.empty());
}

TEST_F(CardDetect, DeviceThatIsItsOwnProfileOpensItselfWithoutTheNadrixFile) {
    sComMember<ICardCardProfile> p;
    ASSERT_EQ(detect(kDotnetAtr, p), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(name_of(p.get()), "own");
    // A single entry proves three things at once: file 2FFF was not selected, no application was
    // searched for, and open received both the device itself and a reader.
    EXPECT_EQ(script.calls, std::vector<std::string>{"open self"});
}

std::uint32_t refusing_pkcs15(ICardCardServerEx*, ICardCardProfile** out) {
    // Stands in for the PKCS#15 profile: an empty one whose open then fails.
    (void)out;
    // Fails without touching out, so the caller's pointer has to stay empty.
    return VeskReportError(5506, "no PKCS#15 application");
}

TEST_F(CardDetect, Pkcs15MakerIsUsedOnceSetAndItsFailureReturned) {
    set_pkcs15_profile_maker(refusing_pkcs15);
    // The application is found, so the search succeeds and detection goes on to the maker. File
    // 2FFF is missing by default, which counts as kind 1.
    script.select_aid = 0;
    sComMember<ICardCardProfile> p;
    // In the search, 5506 from a selection means only that the entry does not apply. Coming from
    // the maker, it ends detection and is returned unchanged instead of falling back to the empty
    // profile.
    EXPECT_EQ(detect(kSetcosAtr, p), 5506u);
    EXPECT_FALSE(p);
}

TEST_F(CardDetect, EmptyProfileAnswers) {
    sComMember<ICardCardProfile> p;
    ASSERT_EQ(detect(kSetcosAtr, p), 0u);
    std::uint32_t status = 0;
    EXPECT_EQ(p->pin_change_status(1, status), 0u);
    EXPECT_EQ(status, 2u);
    std::uint32_t lc = 0;
    EXPECT_EQ(p->get_card_life_cycle(lc), 0u);
    // 3 is the value that FakeDevice::card_life_cycle reports, so the profile must have asked its
    // device.
    EXPECT_EQ(lc, 3u);
    char* reader_name = nullptr;
    ASSERT_EQ(p->get_in_reader(&reader_name), 0u);
    EXPECT_STREQ(reader_name, "Fake Reader 0");
    VeskStringFree(reader_name);
    sComMember<ICardCardDevice> dev;
    EXPECT_EQ(p->get_card_device(dev.put()), 0u);
    EXPECT_TRUE(dev);
    std::uint16_t tries = 0;
    EXPECT_EQ(p->pin_remain(1, tries), E_NOT_SUPPORTED);
    EXPECT_EQ(p->verify_pin_pinpad(1), E_NOT_SUPPORTED);
    // This refusal is worded differently from the one identify gives, which is why
    // is_empty_profile looks at identify.
    EXPECT_THAT(VeskGetErrorDesc(), ::testing::Not(::testing::HasSubstr("formatted")));
    sComMember<ICardCard> card;
    // The same query that the card server makes on a detected profile before it hands out the
    // card.
    EXPECT_EQ(p->query_interface(ICardCard::iid, reinterpret_cast<void**>(card.put())), 0u);
    // 7 is none of the declared profile types. The refusal comes back even with null arguments,
    // and the message names the requested type.
    EXPECT_EQ(make_card_profile(7, nullptr, nullptr, nullptr, "", p.put()), E_CARD_UNKNOWN);
    EXPECT_THAT(VeskGetErrorDesc(), ::testing::EndsWith("Unknown card profile 7"));
}

} // namespace
} // namespace vesk
