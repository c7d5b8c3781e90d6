// PIN management over the simulator's MyEID card and its real driver: the
// PIN block by the AODF's attributes, verification and its bookkeeping, the
// retry rule on the card's own counters, the signature PIN's linger time on
// the test clock, and the change status kept in the AODF and the registry.
#include <cstring>
#include <fstream>

#include "cardserver/pkcs15/tests/pkcs15_myeid_fixture.h"
#include "core/runtime/os/trace.h"

namespace vesk::pkcs15_test {
namespace {

class Pkcs15Pins : public Pkcs15MyEidFixture {};

// TRC_INFO lines of this process go to a file of the test's root while it
// lives; the mask is switched off again after it.
class InfoTrace {
public:
    // The ASSERTs in set() return from set() alone, so a setting that fails is reported but the
    // constructor goes on. Both settings are written before DbgReset, the same order the
    // destructor keeps.
    explicit InfoTrace(std::filesystem::path file) : file_(std::move(file)) {
        // The path is stored with its terminating NUL, hence the size plus one.
        const std::string path = file_.string();
        set(nullptr, nullptr, "DbgTraceFile", vyx::CfgTypeString, path.c_str(), std::uint32_t(path.size() + 1));
        const std::uint32_t info = vyx::TRC_INFO.bits & 0xFF;
        set("Debug", "*", "DebugFlags", vyx::CfgTypeDword, &info, sizeof info);
        vyx::DbgReset();
    }
    // Only the flags go back to 0; the DbgTraceFile setting stays as the constructor wrote it.
    ~InfoTrace() {
        const std::uint32_t off = 0;
        set("Debug", "*", "DebugFlags", vyx::CfgTypeDword, &off, sizeof off);
        vyx::DbgReset();
    }
    // Lines ending in the text.
    int count(const std::string& text) const {
        // The file is read from its start on each call, so the count is cumulative over the
        // object's life. A file that cannot be opened also gives 0, so a zero proves something
        // only together with a later count above zero.
        std::ifstream in(file_);
        int n = 0;
        // Only the end of a line is compared, so whatever stands before the text does not matter.
        // The length test comes first because the unsigned subtraction would wrap on a shorter
        // line.
        for (std::string line; std::getline(in, line);)
            if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) ++n;
        return n;
    }

private:
    // A void helper, because gtest's ASSERT macros return without a value and cannot be used in a
    // constructor or destructor.
    static void set(const char* product, const char* path, const char* name, std::uint32_t type, const void* data,
                    std::uint32_t size) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", product, path, vyx::CfgFlagCreate | vyx::CfgFlagWrite), vyx::CfgOk);
        // The handle gets its owner before the next ASSERT, which may return early.
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, type, 0, 0, data, size), vyx::CfgOk);
    }
    std::filesystem::path file_;
};

const std::string kLingerTimeout = "VESK: PKCS#15 Sign PIN linger timeout";

// A k-byte PKCS#1 type 1 block over a SHA-256 digest of one byte.
Buffer signature_block(std::uint8_t seed) { return cardsim::buffer(cardsim::type1_block(128, Bytes(32, seed))); }

TEST_F(Pkcs15Pins, PinBlocksFollowTheAodfAttributes) {
    model_ = cardsim::make_myeid_model(cardsim::model_options(1024));
    const cardsim::Pkcs15Layout base = myeid_layout(*model_);
    const struct {
        const char* what;
        // The stored length counts bytes, so a BCD block of 2 holds four digits and "12345" is too
        // long for it. A pad of -1 leaves the fill to the type: F nibbles for BCD, 00 bytes for
        // ascii-numeric. With pad 0x20 the five UTF-8 bytes of the accented text get one pad byte
        // to reach 6.
        int type, stored, pad;
        // The id picks the error code for a PIN that is too long, and 3 takes another path: the
        // text is decoded as hex and neither padded nor measured by the attributes, so "0a1B2c"
        // gives three bytes although the stored length is 8.
        std::uint32_t id;
        const char* text;
        std::uint32_t rc;
        // Compared only when rc is 0; the failing rows leave it empty.
        const char* block; // hex
    } cases[] = {
        {"bcd of four digits", 0, 8, -1, 1, "1234", 0, "1234FFFFFFFFFFFF"},
        {"bcd of five digits", 0, 8, -1, 1, "12345", 0, "12345FFFFFFFFFFF"},
        {"ascii-numeric", 1, 8, -1, 1, "1234", 0, "3132333400000000"},
        {"utf8 with a pad character", 2, 6, 0x20, 1, "\xC3\xA9t\xC3\xA9", 0, "C3A974C3A920"},
        {"bcd with a pad character", 0, 4, 0x00, 1, "123", 0, "12300000"},
        {"an unsupported type", 3, 8, -1, 1, "1234", E_CARD_ERROR, ""},
        {"ascii longer than the block", 1, 8, -1, 1, "123456789", E_CARD_WRONG_AUTHPIN, ""},
        {"bcd longer than the block", 0, 2, -1, 1, "12345", E_CARD_WRONG_AUTHPIN, ""},
        {"signature PIN longer than the block", 1, 4, -1, 2, "12345", E_CARD_WRONG_SIGNPIN, ""},
        {"IK hex", 1, 8, -1, 3, "0a1B2c", 0, "0A1B2C"},
        {"IK bad hex", 1, 8, -1, 3, "0G", E_DATA_ERROR, ""},
        {"IK odd hex", 1, 8, -1, 3, "ABC", E_DATA_ERROR, ""},
    };
    // Counting from 10 keeps the suffix at two digits for the twelve rows (10 to 21), so the
    // serial keeps an even number of hex digits: the first is 0012345610.
    int row = 0;
    for (const auto& c : cases) {
        cardsim::Pkcs15Layout l = base;
        // A card of its own, so that no registry copy of another row's AODF serves.
        l.serial_hex = "00123456" + std::to_string(10 + row++);
        // The row's attributes go to all PINs of the layout, so the same loop serves rows for PIN
        // 1 and PIN 2.
        for (auto& p : l.pins) {
            p.pin_type = c.type;
            p.stored_length = c.stored;
            p.pad = c.pad;
        }
        open(l);
        SecureBuffer block;
        EXPECT_EQ(card().build_pin_block(c.text, c.id, block), c.rc) << c.what << ": " << VeskGetErrorDesc();
        if (c.rc == 0) {
            EXPECT_EQ(cardsim::to_hex(block.data(), block.size()), c.block) << c.what;
        }
    }
}

TEST_F(Pkcs15Pins, VerificationCachesOnlyWhatTheCardAccepts) {
    open();
    // Refused before the card.
    EXPECT_EQ(card().verify_pin("", 2), E_CARD_WRONG_SIGNPIN);
    EXPECT_EQ(card().verify_pin(nullptr, 1), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(card().verify_pin("1234", 4), E_INVALID_PARAMETER);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Unknown pin ID"), std::string::npos) << VeskGetErrorDesc();
    // Nine characters against a stored length of 8: the PIN is refused, not shortened to its first
    // eight characters and sent, which would cost a try.
    EXPECT_EQ(card().verify_pin("123456789", 1), E_CARD_WRONG_AUTHPIN) << "cut to the block's length";
    EXPECT_EQ(apdus(), 0u);
    EXPECT_EQ(model_->pin(1)->tries_left(), 3);

    // A wrong PIN costs one try and leaves nothing cached.
    EXPECT_NE(card().verify_pin("9999", 1), 0u);
    EXPECT_EQ(model_->pin(1)->tries_left(), 2);
    EXPECT_EQ(card().m_pin1.needed, 1u);
    EXPECT_FALSE(card().m_pin1.has_cached);
    EXPECT_TRUE(card().m_pin1.cached.empty());

    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    // The accepted PIN restores the counter from 2 to 3.
    EXPECT_EQ(model_->pin(1)->tries_left(), 3);
    EXPECT_EQ(card().m_pin1.needed, 0u);
    // Built from pointer and size, so padding or a terminating NUL in the cache would make the
    // comparison fail: what is kept is the PIN text, not the padded block.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(card().m_pin1.cached.data()), card().m_pin1.cached.size()),
              kPin1);
    // Starts at 9, which is neither answer, so a call that succeeds without writing its result is
    // noticed.
    std::uint32_t needed = 9;
    ASSERT_EQ(card().pin_needed(1, needed), 0u);
    EXPECT_EQ(needed, 0u);
    ASSERT_EQ(card().pin_needed(2, needed), 0u);
    EXPECT_EQ(needed, 1u);
    EXPECT_EQ(card().pin_needed(5, needed), E_INVALID_PARAMETER);

    std::uint16_t tries = 0, min = 0, stored = 0, files = 0;
    // PIN 2 still has its three tries: the wrong PIN above was counted against PIN 1 only.
    ASSERT_EQ(card().pin_remain(2, tries), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(tries, 3u);
    ASSERT_EQ(card().pin_length(1, min, stored), 0u);
    EXPECT_EQ(min, 4u);
    EXPECT_EQ(stored, 8u);
    ASSERT_EQ(card().pin_files(files), 0u);
    EXPECT_EQ(files, 2u);
}

TEST_F(Pkcs15Pins, ANeededPinIsNotPresentedAgain) {
    open();
    Pkcs15Card::Lock lock(card());
    ASSERT_EQ(lock.result(), 0u);
    // Cleared once the lock is held, so anything sent while taking it is not counted against
    // reverify_pin.
    model_->log().clear();
    EXPECT_EQ(card().reverify_pin(1, false), E_CARD_AUTH_PIN_NEEDED);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Pincode 1 was not submitted"), std::string::npos)
        << VeskGetErrorDesc();
    EXPECT_EQ(card().reverify_pin(2, true), E_CARD_SIGN_PIN_NEEDED);
    EXPECT_EQ(apdus(), 0u);
}

// The card server's forget-PINs request reaches the profile: both PINs are
// needed again, nothing cached is presented, and the next verification
// caches anew.
TEST_F(Pkcs15Pins, TheCardServersForgetRequestWipesBothPins) {
    open();
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().verify_pin(kPin2, 2), 0u) << VeskGetErrorDesc();
    drv::forget_all_pins();
    std::uint32_t auth = 9, sign = 9;
    // With id 0 the call reports both PINs at once.
    ASSERT_EQ(card().pin_needed_ex(0, auth, sign), 0u);
    EXPECT_EQ(auth, 1u);
    EXPECT_EQ(sign, 1u);
    EXPECT_FALSE(card().m_pin1.has_cached);
    EXPECT_TRUE(card().m_pin1.cached.empty());
    EXPECT_TRUE(card().m_pin2.cached.empty());
    {
        // The lock lives in a block of its own and is released before verify_pin is called below.
        Pkcs15Card::Lock lock(card());
        ASSERT_EQ(lock.result(), 0u);
        model_->log().clear();
        EXPECT_EQ(card().reverify_pin(1, false), E_CARD_AUTH_PIN_NEEDED);
        EXPECT_EQ(apdus(), 0u) << "no PIN went to the card";
    }
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(card().m_pin1.needed, 0u);
    EXPECT_TRUE(card().m_pin1.has_cached);
}

// The card's PIN changed behind the profile's back: the first key
// operation costs one try and fails; after it the stale value is gone and
// nothing more is sent, so the card is not blocked by the profile.
TEST_F(Pkcs15Pins, AStalePinCostsOneTryAndIsThenForgotten) {
    open();
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().verify_pin(kPin2, 2), 0u) << VeskGetErrorDesc();
    Ref<IAlgPrivateKey> auth = key("auth"), sign = key("sign");
    ASSERT_TRUE(auth);
    ASSERT_TRUE(sign);
    // Changed directly in the model, so the profile still holds the old values as verified.
    ASSERT_EQ(model_->pin(1)->change(Bytes{'1', '2', '3', '4'}, Bytes{'4', '3', '2', '1'}), 0x9000);
    ASSERT_EQ(model_->pin(2)->change(Bytes{'1', '2', '3', '4', '5', '6'}, Bytes{'6', '5', '4', '3', '2', '1'}), 0x9000);
    // Without this the card would still count the PINs as verified, and the key operations would
    // not have to present the stale values.
    model_->pin(1)->forget();
    model_->pin(2)->forget();

    const struct {
        IAlgPrivateKey* key;
        std::uint8_t pin;
        std::uint32_t needed_rc;
    } cases[] = {{auth.get(), 1, E_CARD_AUTH_PIN_NEEDED}, {sign.get(), 2, E_CARD_SIGN_PIN_NEEDED}};
    // PIN 1's failure must leave PIN 2's cached value in place: the sign row expects its own try
    // to be spent, which needs the stale PIN 2 to be presented.
    for (const auto& c : cases) {
        Buffer out;
        EXPECT_NE(c.key->encrypt(signature_block(1), out), 0u);
        EXPECT_EQ(model_->pin(c.pin)->tries_left(), 2) << int(c.pin);
        model_->log().clear();
        // Were the stale value kept, each operation would present it again and the counter would
        // go 3, 2, 1, 0 until the PIN is blocked. Here it stops at 2.
        EXPECT_EQ(c.key->encrypt(signature_block(2), out), c.needed_rc) << int(c.pin);
        EXPECT_EQ(apdus(), 0u) << int(c.pin);
        EXPECT_EQ(model_->pin(c.pin)->tries_left(), 2) << int(c.pin);
    }
    EXPECT_TRUE(card().m_pin1.cached.empty());
    EXPECT_TRUE(card().m_pin2.cached.empty());
}

TEST_F(Pkcs15Pins, TheSignaturePinLingersForMultiSignTime) {
    for (std::uint32_t linger : {0u, 60u}) {
        // Set before open(), which takes the value over into m_multiSignTime.
        set_profile_setting("MultiSignTime", linger);
        open();
        ASSERT_EQ(card().m_multiSignTime, std::int32_t(linger));
        ASSERT_EQ(card().verify_pin(kPin2, 2), 0u) << VeskGetErrorDesc();
        Ref<IAlgPrivateKey> sign = key("sign");
        ASSERT_TRUE(sign);
        Buffer out;
        ASSERT_EQ(sign->encrypt(signature_block(1), out), 0u) << VeskGetErrorDesc();
        std::uint32_t needed = 9, auth_needed = 9, sign_needed = 9;
        // Without a linger time a single signature uses up the PIN, and the next one is refused
        // before any command is sent.
        if (linger == 0) {
            ASSERT_EQ(card().pin_needed(2, needed), 0u);
            EXPECT_EQ(needed, 1u);
            model_->log().clear();
            EXPECT_EQ(sign->encrypt(signature_block(2), out), E_CARD_SIGN_PIN_NEEDED);
            EXPECT_EQ(apdus(), 0u);
            continue;
        }
        InfoTrace trace(root_.path() / "trace.log");
        // Counted from the first signature at 0 s, its deadline is 60 s. The signature at 30 s
        // moves it to 90 s, so the check at 89 s passes only if the deadline was moved, and the
        // one at 91 s is past it.
        g_now += 30;
        ASSERT_EQ(sign->encrypt(signature_block(2), out), 0u) << "within the linger time: " << VeskGetErrorDesc();
        // The deadline runs from the latest signature.
        g_now += 59;
        ASSERT_EQ(card().pin_needed(2, needed), 0u);
        EXPECT_EQ(needed, 0u) << "59 s after the latest signature";
        EXPECT_EQ(trace.count(kLingerTimeout), 0);
        g_now += 2;
        // As it stands: the deadline is applied by the next use of PIN 2.
        ASSERT_EQ(card().pin_needed_ex(2, auth_needed, sign_needed), 0u);
        EXPECT_EQ(sign_needed, 0u);
        EXPECT_EQ(trace.count(kLingerTimeout), 0);
        // This query is what ends the PIN and writes the trace line. The pin_needed_ex calls
        // before and after it show the state on either side, so their order matters.
        ASSERT_EQ(card().pin_needed(2, needed), 0u);
        EXPECT_EQ(needed, 1u) << "61 s after the latest signature";
        EXPECT_EQ(trace.count(kLingerTimeout), 1);
        ASSERT_EQ(card().pin_needed_ex(2, auth_needed, sign_needed), 0u);
        EXPECT_EQ(sign_needed, 1u);
        model_->log().clear();
        EXPECT_EQ(sign->encrypt(signature_block(3), out), E_CARD_SIGN_PIN_NEEDED);
        EXPECT_EQ(apdus(), 0u);
        EXPECT_EQ(trace.count(kLingerTimeout), 1) << "the deadline ends once";
    }
}

TEST_F(Pkcs15Pins, ChangeStatusLivesInTheAodfAndChangeForcedInTheRegistry) {
    model_ = cardsim::make_myeid_model(cardsim::model_options(1024));
    cardsim::Pkcs15Layout l = myeid_layout(*model_);
    l.pins[0].initialized = false;
    // Room for the lastPinChange the AODF gains.
    l.directory_fill = Bytes(48, 0x00);
    set_profile_setting("ChangeForced", 1);
    open(l);
    std::uint32_t status = 0;
    ASSERT_EQ(card().pin_change_status(1, status), 0u);
    EXPECT_EQ(status, 3u) << "never changed and ChangeForced";
    // PIN 2 keeps the layout's own flags and answers 2 although ChangeForced is 1.
    ASSERT_EQ(card().pin_change_status(2, status), 0u);
    EXPECT_EQ(status, 2u);
    TTime when{};
    EXPECT_EQ(card().pin_change_date(1, when), E_CARD_ERROR) << "no lastPinChange on the card";

    std::uint32_t zero = 0;
    EXPECT_EQ(card().set_pin_change_status(1, zero), E_NOT_SUPPORTED);
    // Status 2 means the initialized flag is set in the AODF; without the flag, ChangeForced
    // decides between 3 and 1. The last row repeats 2 to show that the flag can be set again after
    // it was cleared.
    const struct {
        std::uint32_t set;
        std::uint32_t status;
        std::int64_t forced;
    } cases[] = {{2, 2, 0}, {3, 3, 1}, {1, 1, 0}, {2, 2, 0}};
    for (const auto& c : cases) {
        std::uint32_t s = c.set;
        ASSERT_EQ(card().set_pin_change_status(1, s), 0u) << c.set << ": " << VeskGetErrorDesc();
        EXPECT_EQ(profile_setting("ChangeForced"), c.forced) << c.set;
        ASSERT_EQ(card().pin_change_status(1, status), 0u);
        EXPECT_EQ(status, c.status) << c.set;
        // What the card now holds: PIN 1's pinFlags, the first BIT STRING of
        // its PinAttributes (case-sensitive and needs-padding, initialized
        // only once changed).
        const std::string aodf = cardsim::to_hex(find_ef(cardsim::kFidAodf));
        // 03 02 is the tag and length of a two-byte BIT STRING. Four hex digits for these and two
        // for the unused-bits count put the flags byte at offset 6. 8C and 84 differ in 08, which
        // is bit 4, initialized.
        const std::size_t flags = aodf.find("0302", aodf.find("A1"));
        ASSERT_NE(flags, std::string::npos) << aodf;
        EXPECT_EQ(aodf.substr(flags + 6, 2), c.status == 2 ? "8C" : "84") << c.set << " " << aodf;
        // The date is there after every row, also those that clear the initialized flag. Only its
        // year is compared.
        ASSERT_EQ(card().pin_change_date(1, when), 0u) << VeskGetErrorDesc();
        TTime now{};
        ASSERT_EQ(VeskGetCurrentTime(now), 0u);
        EXPECT_EQ(when.year, now.year);
    }
}

TEST_F(Pkcs15Pins, ACardWithoutAPin2ObjectAnswersNotNeeded) {
    model_ = cardsim::make_myeid_model(cardsim::model_options(1024));
    cardsim::Pkcs15Layout l = myeid_layout(*model_);
    // PIN 2 is the last entry of the layout.
    l.pins.pop_back();
    open(l);
    std::uint32_t status = 0;
    ASSERT_EQ(card().pin_change_status(2, status), 0u);
    EXPECT_EQ(status, 2u);
    // Start at 1 to show that the failing call still sets both to 0.
    std::uint16_t min = 1, stored = 1;
    EXPECT_EQ(card().pin_length(2, min, stored), 102u);
    EXPECT_EQ(min, 0u);
    EXPECT_EQ(stored, 0u);
    // An id that names no PIN is an error, unlike PIN 2, which is a valid id whose object is
    // absent.
    EXPECT_EQ(card().pin_change_status(7, status), E_INVALID_PARAMETER);
}

} // namespace
} // namespace vesk::pkcs15_test
