// The .NET family on the simulator's minidriver models: the reader device
// is a simulator reader over the model and the card's own connection goes
// through the fake resource manager to the same model, with the card types
// of an installation and the simulator's card module. Signatures and
// decryptions are judged by libcrypto with the model's keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "cardserver/drivers/common/pin_caches.h"
#include "cardserver/drivers/dotnet/dotnet_card.h"
#include "cardserver/minidriver/smart_card_provider.h"
#include "core/card/credentials/credentials.h"
#include "core/cert/x509cert/name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "testing/cardsim/fake_winscard.h"
#include "testing/cardsim/minidriver_card_model.h"
#include "testing/cardsim/pcscd_rig.h"
#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using cardsim::Bytes;
using cardsim::commands;
using cardsim::MinidriverCardModel;

// The name of the reader in the fake resource manager; the recorded reader events are expected to
// carry it too.
constexpr const char* kReader = "Sim Reader 0";

// A null description becomes an empty string, since a std::string must not be built from a null
// pointer.
std::string last_text() { return VeskGetErrorDesc() ? VeskGetErrorDesc() : ""; }

// Enters one card type with its ATR, mask, provider and card module. The first value that cannot
// be set stops the rest, and its code is returned.
std::uint32_t put_type(const std::string& name, const Bytes& atr, const std::string& module) {
    vyx::CfgKey raw = nullptr;
    const std::string path = "CardTypes\\" + name;
    if (auto rc = vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate)) return rc;
    vyx::CfgKeyPtr key(raw);
    // FF for each byte of the ATR leaves no byte of it open, so the entry describes exactly this
    // model's ATR.
    const Bytes mask(atr.size(), 0xFF);
    std::uint32_t rc = vyx::CfgSetValue(raw, "ATR", vyx::CfgTypeBinary, 0, 0, atr.data(), static_cast<std::uint32_t>(atr.size()));
    if (!rc) rc = vyx::CfgSetValue(raw, "ATRMask", vyx::CfgTypeBinary, 0, 0, mask.data(), static_cast<std::uint32_t>(mask.size()));
    const std::string provider = md::kSmartCardProviderName;
    // The length counts the terminating zero as part of the stored string, hence the + 1 here and
    // for the module.
    if (!rc) rc = vyx::CfgSetValue(raw, "CryptoProvider", vyx::CfgTypeString, 0, 0, provider.c_str(), static_cast<std::uint32_t>(provider.size() + 1));
    if (!rc) rc = vyx::CfgSetValue(raw, "CardModule", vyx::CfgTypeString, 0, 0, module.c_str(), static_cast<std::uint32_t>(module.size() + 1));
    return rc;
}

// Sets a number in the .NET profile. The test that uses it does so before it makes its card
// object, so that the object finds the value in place.
std::uint32_t put_profile(const char* name, std::uint32_t value) {
    vyx::CfgKey raw = nullptr;
    if (auto rc = vyx::CfgOpenKey(&raw, "Qorvel", "CardProfiles", ".NET", vyx::CfgFlagWrite | vyx::CfgFlagCreate)) return rc;
    vyx::CfgKeyPtr key(raw);
    return vyx::CfgSetValue(raw, name, vyx::CfgTypeDword, 0, 0, &value, sizeof value);
}
std::uint32_t put_profile_text(const char* name, const std::string& value) {
    vyx::CfgKey raw = nullptr;
    if (auto rc = vyx::CfgOpenKey(&raw, "Qorvel", "CardProfiles", ".NET", vyx::CfgFlagWrite | vyx::CfgFlagCreate)) return rc;
    vyx::CfgKeyPtr key(raw);
    return vyx::CfgSetValue(raw, name, vyx::CfgTypeString, 0, 0, value.c_str(), static_cast<std::uint32_t>(value.size() + 1));
}

Bytes sha256(const Bytes& data) {
    // A SHA-256 digest has 32 bytes. SHA256 writes them without knowing the size of the target, so
    // the room must be there beforehand.
    Bytes d(32);
    SHA256(data.data(), data.size(), d.data());
    return d;
}

Bytes bytes_of(const Buffer& b) { return Bytes(b.data, b.data + b.size); }

// An entry list as "name/type" lines.
std::vector<std::string> entries(ISecCredentialProvider* p) {
    std::vector<std::string> out;
    // The iterator holds the place in the list: null starts it, and the same pointer goes back in
    // until the call returns nonzero. It belongs to this function, which releases it at the end.
    IBase* it = nullptr;
    for (;;) {
        char* name = nullptr;
        std::uint32_t type = 0;
        if (p->list_objects(&it, &name, type) != 0) break;
        out.push_back(std::string(name) + "/" + std::to_string(type));
        // The name is the caller's to free; the line above has already copied it into the list.
        VeskStringFree(name);
    }
    if (it) it->release();
    return out;
}

// Holds one simulated card and the driver's objects over it. A test enters its settings, calls
// make and then open, or opened for both with a card type; certificates needs the card that make
// has set. A second card in the same test needs fresh first. private_key finds a key only after
// verify_pin with that key's PIN.
class DotnetCardTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override { sc_ = std::make_shared<cardsim::FakeWinscard>(); }
    // A new resource manager, once the card objects over the old one are gone.
    void fresh() {
        // The driver's interfaces go first, since make gave the driver a bare pointer to the
        // resource manager, which must live until they are gone. The recording server stays until
        // make replaces it, so the events start empty with each make.
        provider_.reset();
        profile_.reset();
        device_.reset();
        reader_.reset();
        sc_ = std::make_shared<cardsim::FakeWinscard>();
    }

    // The card types of an installation, as vesk-testroot enters them.
    void install(const std::string& type, const Bytes& atr) { ASSERT_EQ(put_type(type, atr, VESK_SIM_MINIDRIVER), 0u); }

    std::shared_ptr<MinidriverCardModel> dotnet(cardsim::ModelOptions o = cardsim::model_options(1024)) {
        return cardsim::make_dotnet_model(o);
    }
    std::shared_ptr<MinidriverCardModel> idprime() { return cardsim::make_idprime940_model(cardsim::model_options(2048)); }

    // A card object over the model, not yet opened.
    void make(std::shared_ptr<MinidriverCardModel> card, const char* type = nullptr) {
        card_ = std::move(card);
        // Without a type nothing is entered here, for tests that enter their own types or want a
        // card that no type describes.
        if (type) install(type, card_->atr());
        sc_->add_reader(kReader, card_);
        reader_ = cardsim::sim_reader(card_);
        server_ = sComMember<pcsc_test::RecordingServer>::adopt(new pcsc_test::RecordingServer);
        // An ASSERT that fails in a helper ends only the helper, not the test that called it, so
        // later failures in the same test may only follow from this one.
        ASSERT_EQ(DotnetCardCreate(reader_.get(), server_.get(), device_.put(), sc_.get()), 0u);
        ASSERT_EQ(device_->query_interface(ICardCardProfile::iid, reinterpret_cast<void**>(profile_.put())), 0u);
        ASSERT_EQ(device_->query_interface(ISecCredentialProvider::iid, reinterpret_cast<void**>(provider_.put())), 0u);
    }
    std::uint32_t open() {
        (void)reader_->power_up();
        // Only the result of open is handed on, not asserted, because some tests expect it to
        // fail.
        return profile_->open(reader_.get(), device_.get());
    }
    void opened(std::shared_ptr<MinidriverCardModel> card, const char* type = "Vesk simulator dotnet") {
        // The model is moved into the fixture, so a test reaches it through card_ afterwards
        // unless it kept a pointer of its own.
        make(std::move(card), type);
        ASSERT_EQ(open(), 0u) << last_text();
    }
    // Certificates over the model's keys in their containers' files.
    void certificates() {
        // The files are put on the card directly, not through the driver, so that identify finds
        // them as if the card had been issued before. Key 1 belongs to mscp/kxc00 and key 2 to
        // mscp/ksc01.
        auth_cert_ = cardsim::issue_certificate(*card_->key(1), "Dotnet Auth", nullptr, "", false, 11);
        sign_cert_ = cardsim::issue_certificate(*card_->key(2), "Dotnet Sign", nullptr, "", false, 12);
        card_->card_files()["mscp/kxc00"] = {auth_cert_, 1};
        card_->card_files()["mscp/ksc01"] = {sign_cert_, 1};
    }
    std::vector<std::string> events() { return server_->events(); }
    int count_calls(const std::string& prefix) {
        int n = 0;
        // rfind from position 0 can match only at the very start, so this counts the calls whose
        // text begins with the prefix.
        for (const auto& c : sc_->calls()) n += c.rfind(prefix, 0) == 0;
        return n;
    }
    sComMember<IAlgPrivateKey> private_key(const char* name) {
        sComMember<IBase> o;
        sComMember<IAlgPrivateKey> k;
        // Type 2 is a private key. When the lookup finds none, an empty pointer comes back, which
        // the tests check before they use it.
        if (provider_->lookup(name, 2, o.put()) == 0) (void)o->query_interface(IAlgPrivateKey::iid, reinterpret_cast<void**>(k.put()));
        return k;
    }

    // Members are destroyed in reverse order: the driver's interfaces go first, then the server
    // and the reader, then the model, and the resource manager last.
    std::shared_ptr<cardsim::FakeWinscard> sc_;
    std::shared_ptr<MinidriverCardModel> card_;
    sComMember<cardsim::SimReaderDevice> reader_;
    sComMember<pcsc_test::RecordingServer> server_;
    sComMember<ICardCardDevice> device_;
    sComMember<ICardCardProfile> profile_;
    sComMember<ISecCredentialProvider> provider_;
    Bytes auth_cert_, sign_cert_;
};

TEST_F(DotnetCardTest, OpenReadsTheSerialAndTheContainersOrFailsAtTheStepThatLacksWhatItNeeds) {
    make(dotnet());
    LibString number;
    ASSERT_EQ(device_->card_number(number.put()), 0u);
    // The number can be asked for before open; it is six zeros until a serial has been read.
    EXPECT_STREQ(number.c_str(), "000000");
    // No card type names a module: the first step that needs one fails.
    EXPECT_EQ(open(), 5500u);
    EXPECT_NE(last_text().find("SCardListCards failed"), std::string::npos) << last_text();

    struct Case {
        const char* what;
        std::function<void(MinidriverCardModel&)> change;
        const char* text;
    };
    // Each case takes away one thing that open needs and names the text of the step that misses
    // it. A container map record has 86 bytes, so two of them take 172 and 171 is the largest size
    // that is still too small.
    const Case cases[] = {
        {"container map of 171 bytes", [](MinidriverCardModel& m) { m.file("mscp/cmapfile")->resize(171); },
         "cmapfile to small"},
        {"no key-exchange key in the first two records",
         [](MinidriverCardModel& m) {
             Bytes& map = *m.file("mscp/cmapfile");
             // Bytes 84 and 85 end the first 86-byte record and hold the size of its key-exchange
             // key; zero means that the container has none.
             map[84] = map[85] = 0;
         },
         "No default container"},
        {"no serial", [](MinidriverCardModel& m) { m.card_files().erase("cardid"); }, "CardGetProperty failed"},
    };
    for (const Case& c : cases) {
        vesk::testing::TempRoot root;
        fresh();
        auto model = dotnet();
        // The model is changed before the driver is made over it, so open meets the changed card
        // from its first command on.
        c.change(*model);
        make(model, "Vesk simulator dotnet");
        EXPECT_EQ(open(), 5500u) << c.what;
        EXPECT_NE(last_text().find(c.text), std::string::npos) << c.what << ": " << last_text();
        // The transaction begun is ended.
        EXPECT_EQ(count_calls("begin"), count_calls("end")) << c.what;
        // Without this check the comparison above would also hold if no transaction had been begun
        // at all.
        EXPECT_EQ(count_calls("begin"), 1) << c.what;
    }

    // The second name when the first is the Instant EID's; the card number
    // is the hex of bytes 2 to 9 of the serial.
    vesk::testing::TempRoot root;
    fresh();
    auto model = idprime();
    // Both types carry the same ATR, so the ATR alone cannot decide between them. This one also
    // names no card module.
    ASSERT_EQ(put_type("EID (Instant EID IP10)", model->atr(), ""), 0u);
    install("IDPrime 940 SIS T=0", model->atr());
    make(model);
    ASSERT_EQ(open(), 0u) << last_text();
    LibString name;
    ASSERT_EQ(device_->card_name(name.put()), 0u);
    EXPECT_STREQ(name.c_str(), "IDPrime 940 SIS T=0");
    ASSERT_EQ(device_->card_number(number.put()), 0u);
    EXPECT_STREQ(number.c_str(), "1032547698BADCFE");
}

TEST_F(DotnetCardTest, DeviceViewAnswersItsOwnApplicationAndRefusesFilesAndBlocks) {
    opened(dotnet());
    // The log is emptied after opening, so the empty command list checked below shows that
    // select_aid_cmd answers without the card, be the identifier its own, a foreign one or empty.
    card_->log().clear();
    struct Case {
        Bytes aid;
        std::uint32_t rc;
    };
    for (const Case& c : {Case{Bytes(std::begin(kDotnetCardAid), std::end(kDotnetCardAid)), 0},
                          Case{Bytes{0xA0, 0x00, 0x00, 0x03, 0x97}, 102}, Case{{}, 504}}) {
        EXPECT_EQ(device_->select_aid_cmd(cardsim::buffer(c.aid)), c.rc);
    }
    EXPECT_EQ(commands(*card_), std::vector<std::string>{});
    EXPECT_EQ(device_->select_file_cmd(Buffer{}, 0), 504u);
    EXPECT_EQ(device_->select_file_cmd(cardsim::buffer(Bytes{0x3F, 0x00}), 0), 102u);
    EXPECT_EQ(device_->stat(*std::make_unique<CardFileInfo>()), 503u);
    EXPECT_EQ(last_text(), "Not supported The function stat is not supported by DOTNET carddriver!\n");
    // transform: over 256 bytes is refused, shorter blocks go out at 256.
    ASSERT_EQ(profile_->verify_pin("1234", 1), 0u);
    Buffer out;
    // 257 bytes is one more than the longest block taken. An empty block is refused too, but with
    // a code of its own.
    EXPECT_EQ(device_->rsa_unwrap_cmd(cardsim::buffer(Bytes(257, 1)), out), 500u);
    EXPECT_NE(last_text().find("transform"), std::string::npos);
    EXPECT_EQ(device_->rsa_unwrap_cmd(Buffer{}, out), 502u);
    card_->log().clear();
    // 128 bytes is the block of a 1024-bit key. The leading zeros keep its value below the
    // modulus, as raw RSA requires.
    Bytes block(128, 0);
    block[5] = 0x42;
    ASSERT_EQ(device_->rsa_unwrap_cmd(cardsim::buffer(block), out), 0u) << last_text();
    std::size_t loaded = 0;
    // Byte 4 of a command is the length of its data. Adding it up over the B0 42 commands gives
    // what was sent to the card: 256 bytes for a block of 128, so the driver filled it up.
    for (const auto& e : card_->log().entries())
        if (e.command.size() > 5 && e.command[0] == 0xB0 && e.command[1] == 0x42) loaded += e.command[4];
    EXPECT_EQ(loaded, 256u);
}

TEST_F(DotnetCardTest, PinVerificationCostsOneTryCachesOnlyGoodPinsAndMarksTheInitialPin) {
    struct Case {
        const char* what;
        int tries;
        std::uint8_t ref;
        const char* pin;
        std::uint32_t rc;
        int left_on_card; // of the PIN's minidriver PIN
        std::uint32_t needed;
    };
    // A wrong PIN costs one try: five become four, and one becomes none, where the code changes
    // from 5510 to 5531. PIN 2 has its own code for a wrong value, 5511. Only a right PIN brings
    // needed to 0.
    const Case cases[] = {
        {"wrong PIN 1, five tries", 5, 1, "9999", 5510, 4, 1},
        {"wrong PIN 1, one try", 1, 1, "9999", 5531, 0, 1},
        {"wrong PIN 2", 3, 2, "9999", 5511, 2, 1},
        {"PIN 1", 3, 1, "1234", 0, 3, 0},
        {"PIN 2", 3, 2, "123456", 0, 3, 0},
    };
    for (const Case& c : cases) {
        // Each case starts with a new card and new settings, since the tries spent and the PINs
        // remembered in one case would change the next.
        vesk::testing::TempRoot root;
        fresh();
        cardsim::ModelOptions o = cardsim::model_options(1024);
        o.tries = c.tries;
        opened(dotnet(o));
        EXPECT_EQ(profile_->verify_pin(c.pin, c.ref), c.rc) << c.what << ": " << last_text();
        if (c.rc == 5531) {
            EXPECT_NE(last_text().find(".NET card blocked"), std::string::npos) << c.what;
        }
        // The driver's PIN 2 is number 3 on the card, while PIN 1 has the same number on both
        // sides.
        EXPECT_EQ(card_->md_pin(c.ref == 1 ? 1 : 3)->tries_left(), c.left_on_card) << c.what;
        // The 9 is none of the expected answers, so a call that leaves its output untouched cannot
        // pass.
        std::uint32_t needed = 9;
        ASSERT_EQ(profile_->pin_needed(c.ref, needed), 0u);
        EXPECT_EQ(needed, c.needed) << c.what;
        std::uint16_t remain = 9;
        if (c.left_on_card > 0) {
            ASSERT_EQ(profile_->pin_remain(c.ref, remain), 0u) << last_text();
            // No more than three tries are reported here: with four left on the card the answer is
            // min(4, 3) = 3.
            EXPECT_EQ(remain, std::min(c.left_on_card, 3)) << c.what;
        }
    }
    // Reference 3 takes the value of PIN 1. An empty PIN and reference 5 are both refused with
    // 500.
    EXPECT_EQ(profile_->verify_pin("1234", 3), 0u);
    EXPECT_EQ(profile_->verify_pin("", 1), 500u);
    EXPECT_EQ(profile_->verify_pin("1234", 5), 500u);
}

TEST_F(DotnetCardTest, InitialPinInOtherCaseAsksForAChangeThatAChangeToAnotherPinClears) {
    // The profile says AbC9 while the card's PIN is abc9, so the driver must compare without
    // regard to case to notice the initial PIN.
    ASSERT_EQ(put_profile_text("InitialPin", "AbC9"), 0u);
    for (std::uint32_t forced : {0u, 1u}) {
        ASSERT_EQ(put_profile("ChangeForced", forced), 0u);
        fresh();
        cardsim::ModelOptions o = cardsim::model_options(1024);
        o.pin1 = "abc9";
        opened(dotnet(o));
        std::uint32_t status = 0;
        ASSERT_EQ(profile_->pin_change_status(1, status), 0u);
        // The status is 2 before any verification, although the card has its initial PIN: the
        // driver has not been shown the PIN yet.
        EXPECT_EQ(status, 2u);
        ASSERT_EQ(profile_->verify_pin("abc9", 1), 0u) << last_text();
        ASSERT_EQ(profile_->pin_change_status(1, status), 0u);
        // Once the initial PIN has been presented the status is 1, or 3 when the profile forces
        // the change.
        EXPECT_EQ(status, forced ? 3u : 1u);
        // A change to the initial PIN again leaves the flag.
        ASSERT_EQ(profile_->change_pin("abc9", "ABC9", 1), 0u) << last_text();
        ASSERT_EQ(profile_->pin_change_status(1, status), 0u);
        EXPECT_EQ(status, forced ? 3u : 1u);
        ASSERT_EQ(profile_->change_pin("ABC9", "4321", 1), 0u) << last_text();
        ASSERT_EQ(profile_->pin_change_status(1, status), 0u);
        // Another PIN clears the mark and the status is 2 again, with ChangeForced set or not.
        EXPECT_EQ(status, 2u);
        // A wrong old PIN gives the same codes as a wrong verification: 5510 for PIN 1, 5511 for
        // PIN 2.
        EXPECT_EQ(profile_->change_pin("0000", "1111", 1), 5510u);
        EXPECT_EQ(profile_->change_pin("0000", "1111", 2), 5511u);
        // Two events for the two changes that worked. The verification and the two refused changes
        // add none.
        EXPECT_EQ(events(), std::vector<std::string>({std::string("reader_event ") + kReader + " 1", std::string("reader_event ") + kReader + " 1"}));
    }
}

TEST_F(DotnetCardTest, UnblockSetsTheNewPinWithTheUnblockingCode) {
    cardsim::ModelOptions o = cardsim::model_options(1024);
    opened(dotnet(o));
    EXPECT_EQ(profile_->unblock_pin("00000000", "5555", 1), 5512u);
    EXPECT_NE(last_text().find("Wrong PUK was submitted"), std::string::npos);
    ASSERT_EQ(profile_->unblock_pin(o.puk.c_str(), "5555", 2), 0u) << last_text();
    std::uint32_t needed = 1;
    ASSERT_EQ(profile_->pin_needed(2, needed), 0u);
    // No verify_pin has run for PIN 2, yet it is not needed: the driver counts the new PIN as
    // presented after the unblocking.
    EXPECT_EQ(needed, 0u);
    // One event, for PIN 2; the attempt with the wrong code announces nothing.
    EXPECT_EQ(events(), std::vector<std::string>{std::string("reader_event ") + kReader + " 2"});
    // The new PIN is the card's.
    ASSERT_EQ(profile_->verify_pin("5555", 2), 0u) << last_text();
    std::uint16_t left = 0;
    ASSERT_EQ(profile_->pin_unblock_remain(1, left), 0u) << last_text();
    EXPECT_EQ(left, 3u);
}

TEST_F(DotnetCardTest, IdentifyListsCertificatesOrThePublicKeysOfABlankCardAndPrivateKeysOnceVerified) {
    opened(dotnet());
    sComMember<ISecCredentials> creds;
    ASSERT_EQ(profile_->identify(creds.put()), 0u) << last_text();
    LibString id;
    ASSERT_EQ(creds->get_id(id.put()), 0u);
    EXPECT_STREQ(id.c_str(), "Anonymous");
    // The number behind the name is the type: 1 a public key, 2 a private key, 3 a certificate. A
    // card without certificates lists its two public keys.
    EXPECT_EQ(entries(provider_.get()), (std::vector<std::string>{"auth/1", "sign/1"}));
    std::uint32_t state = 0;
    ASSERT_EQ(profile_->get_card_life_cycle(state), 0u);
    // State 2 is the card without certificates; with both of them in place it is 3 further down.
    EXPECT_EQ(state, 2u);
    ASSERT_EQ(profile_->verify_pin("1234", 1), 0u);
    // Verified a second time to show that the private key is still listed only once. PIN 1 brings
    // auth alone, not sign.
    ASSERT_EQ(profile_->verify_pin("1234", 1), 0u);
    EXPECT_EQ(entries(provider_.get()), (std::vector<std::string>{"auth/1", "sign/1", "auth/2"}));
    sComMember<IBase> card;
    ASSERT_EQ(provider_->lookup("CARD", 7, card.put()), 0u);
    // Key names are matched with their case: the entry is auth, so Auth is not found and the
    // answer is 3.
    EXPECT_EQ(provider_->lookup("Auth", 2, card.put()), 3u);

    fresh();
    make(dotnet());
    certificates();
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(profile_->identify(creds.put()), 0u) << last_text();
    ASSERT_EQ(creds->get_id(id.put()), 0u);
    EXPECT_NE(std::string(id.c_str()).find("Dotnet Auth"), std::string::npos) << id.c_str();
    EXPECT_EQ(entries(provider_.get()), (std::vector<std::string>{"auth/3", "sign/3"}));
    ASSERT_EQ(profile_->get_card_life_cycle(state), 0u);
    EXPECT_EQ(state, 3u);
    sComMember<IBase> object;
    ASSERT_EQ(provider_->lookup("auth", 3, object.put()), 0u);
    sComMember<ICertCertificate> cert;
    ASSERT_EQ(object->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(cert.put())), 0u);
    Buffer der;
    ASSERT_EQ(cert->encode(der), 0u);
    EXPECT_EQ(bytes_of(der), auth_cert_);
    // The card goes with its last reference, and its connection with it.
    object.reset();
    cert.reset();
    creds.reset();
    card.reset();
    provider_.reset();
    profile_.reset();
    device_.reset();
    EXPECT_EQ(sc_->open_contexts(), 0u);

    // A container certificate that does not load fails identify.
    fresh();
    make(dotnet());
    // A DER sequence that announces three bytes and holds only two, so no certificate can be
    // decoded from it.
    card_->card_files()["mscp/kxc00"] = {Bytes{0x30, 0x03, 0x02, 0x01}, 1};
    ASSERT_EQ(open(), 0u);
    EXPECT_NE(profile_->identify(creds.put()), 0u);
    EXPECT_FALSE(creds);
}

TEST_F(DotnetCardTest, AddedCertificatesAreNumberedDeletionIsRefusedAndWriteIssuesACardInState2) {
    opened(dotnet());
    ASSERT_EQ(profile_->verify_pin("1234", 1), 0u);
    sComMember<ISecCredentials> creds;
    ASSERT_EQ(profile_->identify(creds.put()), 0u) << last_text();
    // Without its certificate a write fails with the lookup's result.
    EXPECT_EQ(profile_->write(), 3u);
    // EXPECT is used in the lambda because ASSERT returns without a value, which a function with a
    // result does not allow.
    auto load = [](const Bytes& der) {
        Buffer b = cardsim::buffer(der);
        sComMember<ICertCertificate> c;
        EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u);
        return c;
    };
    auth_cert_ = cardsim::issue_certificate(*card_->key(1), "Dotnet Auth", nullptr, "", false, 21);
    sign_cert_ = cardsim::issue_certificate(*card_->key(2), "Dotnet Sign", nullptr, "", false, 22);
    // The CA's key is made outside the card, which gets only the certificate.
    auto ca_key = cardsim::RsaKeySlot::generate(1024);
    const Bytes ca_cert = cardsim::issue_certificate(*ca_key, "Dotnet CA", nullptr, "", true, 1);
    for (const auto& [name, der] : {std::pair{"auth", auth_cert_}, std::pair{"sign", sign_cert_}, std::pair{"ca", ca_cert}}) {
        auto c = load(der);
        ASSERT_EQ(profile_->add_object(name, 3, static_cast<IBase*>(c.get())), 0u) << last_text();
    }
    auto again = load(auth_cert_);
    ASSERT_EQ(profile_->add_object("auth", 3, static_cast<IBase*>(again.get())), 0u);
    // The certificates take the place of the public keys that a blank card lists. A second
    // certificate for auth does not replace the first; it is listed as auth2.
    EXPECT_EQ(entries(provider_.get()), (std::vector<std::string>{"auth/2", "auth/3", "sign/3", "ca/3", "auth2/3"}));
    EXPECT_EQ(profile_->add_object("auth", 1, static_cast<IBase*>(again.get())), 503u);
    // Nothing is removed, so nothing is announced.
    EXPECT_EQ(profile_->delete_object("AUTH", 3), 503u);
    EXPECT_EQ(profile_->delete_object("auth", 2), 500u);
    // Four events for the four certificates added. The refused public key and the two refused
    // deletions add none.
    EXPECT_EQ(events(), std::vector<std::string>(4, std::string("reader_event ") + kReader + " 3"));
    EXPECT_EQ(entries(provider_.get()).size(), 5u);

    ASSERT_EQ(profile_->write(), 0u) << last_text();

    // The two certificates are on the card byte for byte, each in the file of its key's container.
    // The CA goes into mscp/msroots instead.
    EXPECT_EQ(*card_->file("mscp/kxc00"), auth_cert_);
    EXPECT_EQ(*card_->file("mscp/ksc01"), sign_cert_);
    ASSERT_TRUE(card_->file("mscp/msroots"));
    // PIN 1 was verified at the start, but after the write the card does not count it as verified
    // any more.
    EXPECT_FALSE(card_->md_pin(1)->verified());
    // The roots file is a PKCS#7 certificate bag that openssl reads.
    const auto folder = root_.path();
    {
        std::ofstream f(folder / "roots.p7b", std::ios::binary);
        f.write(reinterpret_cast<const char*>(card_->file("mscp/msroots")->data()),
                static_cast<std::streamsize>(card_->file("mscp/msroots")->size()));
    }
    // Starting at -1, the status cannot pass for success if the command never sets it. The
    // command's error output is joined to the normal one, so a failure prints its reason.
    int status = -1;
    const std::string printed = vesk::testing::run_command(
        "openssl pkcs7 -inform DER -in " + vesk::testing::shell_quote((folder / "roots.p7b").string()) + " -print_certs -noout 2>&1", &status);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("Dotnet CA"), std::string::npos) << printed;
    // Now in state 3: a second write is refused.
    EXPECT_EQ(profile_->write(), 5500u);
    EXPECT_NE(last_text().find(".NET card does not support secondary certificates"), std::string::npos) << last_text();

    // A fresh card object reads what was written, the CA from the roots file.
    fresh();
    // fresh drops the driver's objects but not card_, so this is the same card with the files just
    // written.
    auto model = card_;
    make(model);
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(profile_->identify(creds.put()), 0u) << last_text();
    // auth2 is missing: the file of the auth container holds the first certificate. No private key
    // is listed, as the new card object has not been shown a PIN.
    EXPECT_EQ(entries(provider_.get()), (std::vector<std::string>{"auth/3", "sign/3", "ca/3"}));
}

TEST_F(DotnetCardTest, KeysRunOnTheCardWithTheirOwnPinAndUnwrapAnswersEveryBadBlockAlike) {
    opened(dotnet());
    ASSERT_EQ(profile_->verify_pin("1234", 1), 0u);
    auto auth = private_key("auth");
    ASSERT_TRUE(auth);
    std::uint32_t bits = 0;
    ASSERT_EQ(auth->get_keysize(bits), 0u);
    EXPECT_EQ(bits, 1024u);
    sComMember<IAlgKey> clone;
    ASSERT_EQ(auth->clone(clone.put()), 0u);
    // Both sides are taken as IAlgKey before they are compared, since pointers to different bases
    // of one object need not be equal.
    EXPECT_EQ(static_cast<void*>(clone.get()), static_cast<void*>(static_cast<IAlgKey*>(auth.get())));
    sComMember<IAlgPublicKey> pub;
    // The card has no certificate, so the auth key finds no public key and returns the lookup's 3.
    EXPECT_EQ(auth->get_public_key(pub.put()), 3u);
    Buffer data;
    EXPECT_EQ(auth->get_data(data), 503u);

    // unwrap of what libcrypto sealed to the card's key
    const Bytes secret{'k', 'e', 'y', '-', '1'};
    Buffer value;
    ASSERT_EQ(auth->unwrap(cardsim::buffer(cardsim::encrypt_to(*card_->key(1), secret)), value), 0u) << last_text();
    EXPECT_EQ(bytes_of(value), secret);
    // Malformed blocks, made with the raw public operation: one answer for all.
    const std::size_t k = 128;
    struct Bad {
        const char* what;
        Bytes block;
    };
    // no_zero has no zero byte to end its padding; type1 has 01 where 02 must stand. In short_ps
    // the zero at index 5 leaves three padding bytes, indexes 2 to 4, where PKCS#1 wants at least
    // eight. bare has none at all.
    Bytes no_zero(k, 0x11), type1(k, 0xFF), short_ps(k, 0x22), bare(k, 0);
    no_zero[0] = 0x00, no_zero[1] = 0x02;
    type1[0] = 0x00, type1[1] = 0x01, type1[100] = 0x00;
    short_ps[0] = 0x00, short_ps[1] = 0x02, short_ps[5] = 0x00;
    bare[1] = 0x02; // 02 then zeros: an empty padding string
    for (const Bad& b : {Bad{"no zero", no_zero}, Bad{"block type 1", type1}, Bad{"short padding", short_ps},
                         Bad{"empty padding", bare}}) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(card_->key(1)->evp(), nullptr);
        Bytes c(k);
        std::size_t n = k;
        // Without padding libcrypto encrypts each block as it stands, so the card's decryption
        // gives back just these bytes. All four begin with a zero byte, which keeps them below the
        // modulus.
        ASSERT_TRUE(ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, c.data(), &n, b.block.data(), b.block.size()) == 1);
        EVP_PKEY_CTX_free(ctx);
        EXPECT_EQ(auth->unwrap(cardsim::buffer(c), value), 1015u) << b.what;
        EXPECT_NE(last_text().find("Bad padding in unwrapped data"), std::string::npos) << b.what << last_text();
    }

    // The signature key wants PIN 2.
    sComMember<IBase> o;
    EXPECT_EQ(provider_->lookup("sign", 2, o.put()), 3u);
    const Bytes digest = sha256(Bytes{'m'});
    Buffer sig;
    // With only PIN 1 verified the signature key is not listed, and signing through the device
    // asks for PIN 2 with 5517.
    EXPECT_EQ(device_->rsa_sign_cmd(cardsim::buffer(cardsim::type1_block(k, digest)), sig), 5517u);
    ASSERT_EQ(profile_->verify_pin("123456", 2), 0u);
    auto sign = private_key("sign");
    ASSERT_TRUE(sign);
    // Key 2 is refused by its number, before any certificate is looked for: 503, not the 3 that
    // auth gave.
    EXPECT_EQ(sign->get_public_key(pub.put()), 503u);
    ASSERT_EQ(sign->encrypt(cardsim::buffer(cardsim::type1_block(k, digest)), sig), 0u) << last_text();
    EXPECT_EQ(cardsim::openssl_verify(*card_->key(2), digest, sig, root_.path()), "");
    // The card is not left verified for the next connection.
    EXPECT_FALSE(card_->md_pin(3)->verified());
    // A second operation without verification, after the card was reset.
    const int resets = card_->resets();
    // No verify_pin comes before this second signature: the driver still has PIN 2 and presents it
    // itself. Once the PINs are forgotten below, the same call fails.
    ASSERT_EQ(sign->encrypt(cardsim::buffer(cardsim::type1_block(k, digest)), sig), 0u) << last_text();
    EXPECT_GT(card_->resets(), resets);

    // Forgotten PINs are asked again; the objects stay usable.
    drv::forget_all_pins();
    EXPECT_EQ(sign->encrypt(cardsim::buffer(cardsim::type1_block(k, digest)), sig), 5517u);
    // Each key asks for its own PIN: 5516 stands for PIN 1, 5517 for PIN 2.
    EXPECT_EQ(auth->unwrap(cardsim::buffer(cardsim::encrypt_to(*card_->key(1), secret)), value), 5516u);
    ASSERT_EQ(profile_->verify_pin("123456", 2), 0u);
    EXPECT_EQ(sign->encrypt(cardsim::buffer(cardsim::type1_block(k, digest)), sig), 0u) << last_text();

    // Keys outlive their card and answer 5501.
    profile_.reset();
    provider_.reset();
    device_.reset();
    // The key's size is already stored, but encrypt asks the link for the card first and so stops
    // with 5501 before it looks at the block.
    EXPECT_EQ(sign->encrypt(cardsim::buffer(cardsim::type1_block(k, digest)), sig), 5501u);
}

TEST_F(DotnetCardTest, IdprimeSignsThroughCardSignDataWith2048BitKeysAndTriesAreThree) {
    opened(idprime(), "IDPrime 940 SIS T=0");
    ASSERT_EQ(profile_->verify_pin("123456", 2), 0u) << last_text();
    auto sign = private_key("sign");
    ASSERT_TRUE(sign);
    std::uint32_t bits = 0;
    ASSERT_EQ(sign->get_keysize(bits), 0u);
    EXPECT_EQ(bits, 2048u);
    const Bytes digest = sha256(Bytes{'i', 'd'});
    Buffer sig;
    card_->log().clear();
    // The block must be as long as the key: 2048 / 8 = 256 bytes.
    ASSERT_EQ(sign->encrypt(cardsim::buffer(cardsim::type1_block(256, digest)), sig), 0u) << last_text();
    EXPECT_EQ(cardsim::openssl_verify(*card_->key(2), digest, sig, root_.path()), "");
    ASSERT_EQ(card_->md_pin(1)->tries_left(), 3);
    (void)profile_->verify_pin("0000", 1);
    std::uint16_t remain = 0;
    ASSERT_EQ(profile_->pin_remain(1, remain), 0u);
    // The wrong PIN costs a try on the card, which goes from three to two, yet the driver still
    // answers three: for this card its answer does not follow the counter.
    EXPECT_EQ(remain, 3u);
    EXPECT_EQ(card_->md_pin(1)->tries_left(), 2);
}

// The tries the driver gives for either PIN of a classic card, which answers
// the tries call, against the card's own counter: after a right PIN, after two
// wrong ones and a right one, and once the PIN is blocked; asked twice, the same.
class PinTriesDotnet : public DotnetCardTest {};
TEST_F(PinTriesDotnet, FollowTheCardsOwnCounter) {
    // A null pointer stands for the right PIN, whose value depends on the reference. Two wrong
    // PINs leave one try and the right one restores three; a third wrong one leaves none.
    struct Case {
        const char* what;
        std::vector<const char*> pins; // presented in order, the right one last
        int left;                      // on the card afterwards
    } cases[] = {
        {"after a right PIN", {nullptr}, 3},
        {"after two wrong PINs and a right one", {"9999", "9999", nullptr}, 3},
        {"on a blocked PIN", {"9999", "9999", "9999"}, 0},
        {"before any PIN", {}, 3},
    };
    for (std::uint8_t ref : {std::uint8_t{1}, std::uint8_t{2}}) {
        for (const Case& c : cases) {
            // Adds the PIN and the case to each failure reported in this pass, also to those from
            // the helpers.
            SCOPED_TRACE(std::string("PIN ") + char('0' + ref) + " " + c.what);
            vesk::testing::TempRoot root;
            fresh();
            opened(dotnet());
            // The results are dropped because the wrong PINs are meant to fail; the counter
            // checked next shows whether they reached the card.
            for (const char* pin : c.pins) (void)profile_->verify_pin(pin ? pin : ref == 1 ? "1234" : "123456", ref);
            const int on_card = card_->md_pin(ref == 1 ? 1 : 3)->tries_left();
            ASSERT_EQ(on_card, c.left);
            // The counter was read before the loop, so a query that itself cost a try would show
            // in the second round.
            for (int ask = 0; ask < 2; ++ask) {
                std::uint16_t tries = 99;
                ASSERT_EQ(device_->get_pin_status_cmd(ref, tries), 0u) << last_text();
                EXPECT_EQ(tries, on_card);
                std::uint16_t remain = 99;
                ASSERT_EQ(profile_->pin_remain(ref, remain), 0u) << last_text();
                EXPECT_EQ(remain, on_card);
            }
        }
    }
}

TEST_F(DotnetCardTest, PublicKeyOfAnEmptyContainerIsGeneratedOnTheCard) {
    auto model = dotnet();
    // The container stays in the map, but without a key.
    model->drop_key(2);
    // The provider presents PIN 1; this card's signature container takes it.
    model->containers()[1].pin = 1;
    opened(model);
    sComMember<ISecCredentials> creds;
    ASSERT_EQ(profile_->identify(creds.put()), 0u) << last_text();
    sComMember<IBase> o;
    // The public key object is listed although the container is empty; the key is made only when
    // its data is asked for.
    ASSERT_EQ(provider_->lookup("sign", 1, o.put()), 0u);
    sComMember<IAlgPublicKey> pub;
    ASSERT_EQ(o->query_interface(IAlgPublicKey::iid, reinterpret_cast<void**>(pub.put())), 0u);
    Buffer der;
    // Without the PIN the generation fails and its error comes back.
    EXPECT_EQ(pub->get_data(der), 5500u);
    EXPECT_NE(last_text().find("CryptGenKey"), std::string::npos) << last_text();
    ASSERT_EQ(profile_->verify_pin("1234", 1), 0u);
    ASSERT_EQ(pub->get_data(der), 0u) << last_text();
    ASSERT_TRUE(card_->key(2));
    // 128 bytes are 1024 bits, the key size of this model.
    EXPECT_EQ(card_->key(2)->bytes(), 128u);
    // openssl reads the key and writes it again; equal bytes show that the driver's encoding is
    // the one openssl itself gives.
    EXPECT_EQ(cardsim::openssl_rsa_public_der(der, root_.path()), bytes_of(der));
    Bytes n, e;
    ASSERT_TRUE(card_->key(2)->public_numbers(n, e));
    // The modulus of the card's new key must appear inside the encoding, which shows that the data
    // is of that key and not of another.
    EXPECT_NE(cardsim::to_hex(bytes_of(der)).find(cardsim::to_hex(n)), std::string::npos);
}

} // namespace
} // namespace vesk
