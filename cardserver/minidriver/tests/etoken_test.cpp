// The eToken over the simulator's card module and its etoken model behind the
// fake resource manager: open and the container map, the token's tries, the
// one user PIN with its cache, the entry list, and both keys judged by
// libcrypto with the model's keys; the applet is selected after every reset
// before the token is spoken to.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>

#include "cardserver/drivers/common/pin_caches.h"
#include "cardserver/minidriver/etoken_card.h"
#include "cardserver/pcsc/tests/pcsc_test_util.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "testing/cardsim/driver_rig.h"
#include "testing/cardsim/etoken_model.h"
#include "testing/cardsim/fake_winscard.h"
#include "testing/cardsim/sim_minidriver_apdus.h"
#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/cardsim/sim_reader.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using cardsim::Bytes;

// The same name goes to the SimReaderDevice in SetUp and to the fake resource manager in open, so
// that the driver finds the token under the name its reader reports. The event and connect checks
// below are built from it too.
constexpr const char* kReader = "Sim Reader 0";
constexpr const char* kPin = "1234";

Bytes to_bytes(const Buffer& b) { return Bytes(b.begin(), b.end()); }
// The failure check is EXPECT and not ASSERT because gtest's ASSERT macros return without a value
// and cannot stand in a function that returns a Buffer.
Buffer to_buffer(const Bytes& b) {
    Buffer out;
    EXPECT_EQ(out.assign(b.data(), b.size()), 0u);
    return out;
}

// libcrypto's PKCS#1 v1.5 verification with the digest named.
bool verifies(const cardsim::RsaKeySlot& key, const EVP_MD* md, const Bytes& digest, const Bytes& signature) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.evp(), nullptr);
    // Left-pads a short signature with zeros to the modulus length, as libcrypto takes only
    // full-length ones: 127 bytes for a 1024-bit key get one 00 in front. The std::min keeps the
    // unsigned subtraction from wrapping when the signature is longer than the key; such a
    // signature goes in unpadded and fails to verify.
    Bytes sig(key.bytes() - std::min(key.bytes(), signature.size()), 0);
    sig.insert(sig.end(), signature.begin(), signature.end());
    // The chain stops at the first failing step, so a context that could not be made counts as not
    // verified. With `md` null no digest is named, and libcrypto compares the bare content of the
    // block with `digest`; the 36-byte SSL3 value needs this, as it has no DigestInfo around it.
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    (!md || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1) &&
                    EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// A type 1 block of 128 bytes around `digest_part`.
Bytes type1(const Bytes& digest_part) {
    Bytes block{0x00, 0x01};
    // The fill takes what the two leading bytes, the 00 separator and the content leave of 128: a
    // 35-byte SHA-1 DigestInfo gets 90 bytes of FF, the 36-byte SSL3 value 89. The subtraction is
    // unsigned, so the content must not exceed 125 bytes.
    block.insert(block.end(), 128 - 3 - digest_part.size(), 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), digest_part.begin(), digest_part.end());
    return block;
}

// Appends the digest as it comes, with no check against the prefix, so the caller has to pair a
// prefix with a digest of its own algorithm: 15 + 20 bytes for SHA-1, 18 + 16 for MD5, 19 + 32 for
// SHA-256.
Bytes digest_info(const char* prefix_hex, const Bytes& digest) {
    Bytes out = cardsim::from_hex(prefix_hex);
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

constexpr const char* kSha1Prefix = "3021300906052B0E03021A05000414";
constexpr const char* kMd5Prefix = "3020300C06082A864886F70D020505000410";
constexpr const char* kSha256Prefix = "3031300D060960864801650304020105000420";

// Fixture that holds one simulated token and the driver over it. SetUp only builds the parts; a
// test then shapes the model (certificates, container map, roots file) and calls open, which puts
// the token into the reader and creates the driver. Changes made to the model after open still
// reach the driver, since both share it.
class EtokenTest : public vesk::testing::RootedTest {
protected:
    // Tests with several rows call this again by hand to start a row with a new model, resource
    // manager, server and reader. Files and tries of the row before are gone then, while root_
    // stays the same folder.
    void SetUp() override {
        vesk::testing::ChildProcess testroot("vesk-testroot", {root_.path().string()});
        ASSERT_EQ(testroot.wait(), 0);
        sc_ = std::make_shared<cardsim::FakeWinscard>();
        model_ = cardsim::make_etoken_model(cardsim::model_options(1024));
        ASSERT_TRUE(model_);
        server_.attach(new pcsc_test::RecordingServer);
        reader_.attach(new cardsim::SimReaderDevice(kReader, kReaderPcsc));
    }
    // Certificates over the model's keys in both containers.
    void with_certificates() {
        // Container indexes start at 0 and the model's key numbers at 1: key 1 belongs to the key
        // exchange certificate of container 0, key 2 to the signature certificate of container 1.
        // Crossing them would pair a certificate with the wrong private key.
        model_->card_files()["mscp/kxc00"] = {cardsim::issue_certificate(*model_->key(1), "Token Holder", nullptr, "", false, 1), 1};
        model_->card_files()["mscp/ksc01"] = {cardsim::issue_certificate(*model_->key(2), "Token Holder Sign", nullptr, "", false, 2), 1};
    }
    // Gives back the first error of the three steps: creating the device, asking it for its
    // profile and opening the card. The tests for refused cards compare this code, so it asserts
    // nothing itself.
    std::uint32_t open() {
        sc_->add_reader(kReader, model_);
        ICardCardDevice* raw = nullptr;
        if (std::uint32_t rc = eTokenCardCreate(reader_.get(), server_.get(), &raw, sc_)) return rc;
        // device_ takes the pointer over before the next step can fail, so an early return does
        // not lose it.
        device_.attach(raw);
        if (std::uint32_t rc = raw->query_interface(ICardCardProfile::iid, reinterpret_cast<void**>(card_.put())))
            return rc;
        return card_->open(reader_.get(), device_.get());
    }
    // The private key `name` from the card's credentials.
    sComMember<IAlgPrivateKey> private_key(const char* name) {
        // Looks the key up as object type 2, a private key; type 3 is a certificate. The result is
        // empty when identify or the lookup fails, so callers check it before use. The keys are
        // listed only after the user PIN was verified, which therefore has to come first.
        sComMember<ISecCredentials> creds;
        EXPECT_EQ(card_->identify(creds.put()), 0u) << VeskGetErrorDesc();
        sComMember<IBase> object;
        sComMember<IAlgPrivateKey> key;
        if (!creds || creds->lookup(name, 2, object.put()) != 0) return key;
        EXPECT_EQ(object->query_interface(IAlgPrivateKey::iid, reinterpret_cast<void**>(key.put())), 0u);
        return key;
    }
    // Runs a token operation: after each reset of its frames the applet is
    // selected before anything else reaches the token.
    template <class F>
    void framed(F&& op) {
        // Both counters are compared with their values from before, so what open or earlier
        // operations did does not count. An ASSERT that fails inside `op` leaves only the lambda;
        // the two checks after it still run.
        const int resets = model_->resets(), unselected = model_->commands_without_applet();
        op();
        EXPECT_GE(model_->resets() - resets, 1);
        EXPECT_EQ(model_->commands_without_applet(), unselected);
    }

    // Members are destroyed in reverse order: the profile and the device go first, then the reader
    // and the server they were created with, and the model and the resource manager last. Keep new
    // members in that order.
    std::shared_ptr<cardsim::FakeWinscard> sc_;
    std::shared_ptr<cardsim::EtokenModel> model_;
    sComMember<pcsc_test::RecordingServer> server_;
    sComMember<cardsim::SimReaderDevice> reader_;
    sComMember<ICardCardDevice> device_;
    sComMember<ICardCardProfile> card_;
};

TEST_F(EtokenTest, OpenReadsTheCardNumberAndTheTwoContainersAndRefusesAnotherMapSize) {
    with_certificates();
    ASSERT_EQ(open(), 0u) << VeskGetErrorDesc();
    LibString number, name;
    ASSERT_EQ(card_->get_card_number(number.put()), 0u);
    EXPECT_EQ(std::string(number.c_str()), cardsim::to_hex(Bytes(std::begin(cardsim::kMinidriverSerial),
                                                                 std::end(cardsim::kMinidriverSerial))));
    ASSERT_EQ(card_->get_card_name(name.put()), 0u);
    EXPECT_STREQ(name.c_str(), cardsim::kEtokenCardType);

    struct Case {
        std::size_t records;
        std::uint32_t rc;
        const char* text;
    };
    const Case cases[] = {{3, E_CARD_ERROR, "cmapfile of wrong size"}, {1, E_CARD_ERROR, "cmapfile of wrong size"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        SetUp();
        Bytes map = model_->container_map();
        // A record of the map takes 86 bytes, so the two containers make 172. The rows cut the map
        // to 86 bytes or stretch it with zeros to 258; open must refuse both, a missing record as
        // well as a surplus one.
        map.resize(c.records * 86, 0);
        model_->card_files()["mscp/cmapfile"].content = map;
        EXPECT_EQ(open(), c.rc);
        EXPECT_NE(std::string(VeskGetErrorDesc()).find(c.text), std::string::npos) << VeskGetErrorDesc();
    }
}

TEST_F(EtokenTest, TriesComeFromTheTokenForPinOneAndAreFixedForTheRest) {
    ASSERT_EQ(open(), 0u) << VeskGetErrorDesc();
    struct Case {
        std::uint8_t ref;
        std::uint32_t rc;
        std::uint16_t remain, unblock;
        bool asks_token;
    };
    // Reference 2 reports the same figures as reference 1 but without a command to the token, and
    // reference 3 is refused as a parameter, also without one.
    const Case cases[] = {{1, 0, 3, 10, true}, {2, 0, 3, 10, false}, {3, E_INVALID_PARAMETER, 0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.ref));
        const auto before = model_->log().count();
        std::uint16_t remain = 0, unblock = 0;
        EXPECT_EQ(card_->pin_remain(c.ref, remain), c.rc);
        EXPECT_EQ(card_->pin_unblock_remain(c.ref, unblock), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(remain, c.remain);
            EXPECT_EQ(unblock, c.unblock);
        }
        // The log count was taken before both queries, so for reference 1 this shows that at least
        // one of them asked the token, and for the others that neither did.
        EXPECT_EQ(model_->log().count() != before, c.asks_token);
    }
    // A wrong PIN costs a try; the status stays 0 while tries remain.
    framed([&] { EXPECT_EQ(card_->verify_pin("9999", 1), E_CARD_WRONG_AUTHPIN); });
    std::uint16_t remain = 0;
    framed([&] { ASSERT_EQ(card_->pin_remain(1, remain), 0u); });
    EXPECT_EQ(remain, 2);
    // Starts at a value the card does not report here, so that the 0 below must have been written
    // by the call.
    std::uint32_t status = 9;
    ASSERT_EQ(card_->get_card_status(status), 0u);
    EXPECT_EQ(status, 0u);
    // The token allows three tries and one is already spent. This wrong PIN leaves one and is
    // still reported as wrong; the next one uses up the last, and the answer changes to blocked.
    EXPECT_EQ(card_->verify_pin("9999", 1), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(card_->verify_pin("9999", 1), E_CARD_BLOCKED);
    ASSERT_EQ(card_->get_card_status(status), 0u);
    EXPECT_EQ(status, 2u);
    // The token's tries through its own commands, not the model's PIN status.
    EXPECT_EQ(model_->md_pin(1)->tries_left(), 0);
}

// The tries the token gives for its user PIN against the token's own
// counter: after a right PIN, after two wrong ones and a right one, and once
// the PIN is blocked; asked twice, the same.
class PinTriesEtoken : public EtokenTest {};
// A right PIN sets the counter back: after two wrong ones a single try is left, and the right one
// brings it to 3 again. A count kept by the driver or a fixed 3 would fail on the blocked row.
TEST_F(PinTriesEtoken, FollowTheTokensOwnCounter) {
    struct Case {
        const char* what;
        std::vector<const char*> pins; // presented in order
        int left;                      // on the token afterwards
    } cases[] = {
        {"after a right PIN", {kPin}, 3},
        {"after two wrong PINs and a right one", {"9999", "9999", kPin}, 3},
        {"on a blocked PIN", {"9999", "9999", "9999"}, 0},
        {"before any PIN", {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the driver of the row before, then replaces only the resource manager and the
        // model; the server and the reader from SetUp serve all rows.
        card_.reset();
        device_.reset();
        sc_ = std::make_shared<cardsim::FakeWinscard>();
        model_ = cardsim::make_etoken_model(cardsim::model_options(1024));
        ASSERT_TRUE(model_);
        ASSERT_EQ(open(), 0u) << VeskGetErrorDesc();
        // The results are ignored because wrong PINs are meant to fail here; the model's counter
        // in the next line shows whether they had their effect.
        for (const char* pin : c.pins) (void)card_->verify_pin(pin, 1);
        ASSERT_EQ(model_->md_pin(1)->tries_left(), c.left);
        for (int ask = 0; ask < 2; ++ask) {
            // Set anew for each query, so that a call which succeeds without writing the count is
            // noticed. Asking twice also shows that the query itself costs no try.
            std::uint16_t remain = 99;
            ASSERT_EQ(card_->pin_remain(1, remain), 0u) << VeskGetErrorDesc();
            EXPECT_EQ(remain, model_->md_pin(1)->tries_left());
        }
    }
}

TEST_F(EtokenTest, OneUserPinServesBothKeysAndItsCacheFollowsVerifyChangeAndUnblock) {
    with_certificates();
    ASSERT_EQ(open(), 0u) << VeskGetErrorDesc();
    std::uint32_t needed = 0;
    ASSERT_EQ(card_->pin_needed(1, needed), 0u);
    EXPECT_EQ(needed, 1u);
    // Reference 2 is no PIN of its own: 1, nothing cached, nothing sent.
    const auto before = model_->log().count();
    EXPECT_EQ(card_->verify_pin(kPin, 2), 1u);
    EXPECT_EQ(card_->verify_pin(kPin, 3), 1u);
    EXPECT_EQ(model_->log().count(), before);
    ASSERT_EQ(card_->pin_needed(1, needed), 0u);
    EXPECT_EQ(needed, 1u);
    // Reports success for reference 2 but sends nothing, so the PIN stays as it was; the
    // verification with kPin further down depends on that.
    EXPECT_EQ(card_->change_pin(kPin, "5678", 2), 0u);
    EXPECT_EQ(model_->log().count(), before);
    struct Bad {
        const char* pin;
        std::uint8_t ref;
        std::uint32_t rc;
    };
    // An empty or null PIN and a reference above 3 are refused as parameters, unlike references 2
    // and 3, which gave 1 above.
    for (const Bad& b : {Bad{"", 1, E_INVALID_PARAMETER}, Bad{nullptr, 1, E_INVALID_PARAMETER}, Bad{kPin, 4, E_INVALID_PARAMETER}})
        EXPECT_EQ(card_->verify_pin(b.pin, b.ref), b.rc);

    // No user PIN: both keys refuse before reaching the token.
    sComMember<ISecCredentials> creds;
    ASSERT_EQ(card_->identify(creds.put()), 0u) << VeskGetErrorDesc();
    Buffer out;
    // 128 bytes is the length of the 1024-bit key, so the length is right and only the missing PIN
    // can be the reason for the refusal. The content does not matter, as it is never decrypted.
    EXPECT_EQ(device_->rsa_unwrap_cmd(to_buffer(Bytes(128, 1)), out), E_CARD_AUTH_PIN_NEEDED);
    EXPECT_EQ(device_->rsa_sign_cmd(to_buffer(type1(digest_info(kSha1Prefix, Bytes(20, 7)))), out), E_CARD_AUTH_PIN_NEEDED);

    framed([&] { ASSERT_EQ(card_->verify_pin(kPin, 1), 0u) << VeskGetErrorDesc(); });
    ASSERT_EQ(card_->pin_needed(1, needed), 0u);
    EXPECT_EQ(needed, 0u);
    // The token is never left authenticated.
    EXPECT_FALSE(model_->md_pin(1)->verified());
    // Both private keys once, whatever is verified again.
    ASSERT_EQ(card_->verify_pin(kPin, 1), 0u);
    // The position in the list lives in this pointer: null starts at the first entry and a nonzero
    // result ends the walk. That is why the provider can be queried anew in each round without
    // starting over. What is left in it afterwards has to be released.
    IBase* it = nullptr;
    std::vector<std::string> listed;
    for (;;) {
        LibString name;
        std::uint32_t type = 0;
        sComMember<ISecCredentialProvider> provider;
        ASSERT_EQ(device_->query_interface(ISecCredentialProvider::iid, reinterpret_cast<void**>(provider.put())), 0u);
        if (provider->list_objects(&it, name.put(), type)) break;
        listed.push_back(std::string(name.c_str()) + " " + std::to_string(type));
    }
    if (it) it->release();
    // The certificates (3) come from identify, and the private keys (2) join behind them once the
    // PIN is verified. The second verification must not list the keys again.
    EXPECT_EQ(listed, (std::vector<std::string>{"auth 3", "sign 3", "auth 2", "sign 2"}));

    // A failed verification leaves the cache empty.
    EXPECT_EQ(card_->verify_pin("0000", 1), E_CARD_WRONG_AUTHPIN);
    ASSERT_EQ(card_->pin_needed(1, needed), 0u);
    EXPECT_EQ(needed, 1u);
    EXPECT_EQ(device_->rsa_unwrap_cmd(to_buffer(Bytes(128, 1)), out), E_CARD_AUTH_PIN_NEEDED);

    // change_pin and unblock_pin cache the new PIN and tell the card server.
    ASSERT_EQ(card_->change_pin(kPin, "5678", 1), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card_->pin_needed(1, needed), 0u);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(card_->change_pin("0000", "1111", 1), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(card_->unblock_pin("00000000", "2468", 2), E_CARD_WRONG_PUK);
    // Unblocking names reference 2, yet it is the user PIN that gets the new value: the next line
    // asks the model's PIN 1 directly, past the driver's cache.
    ASSERT_EQ(card_->unblock_pin("12345678", "2468", 2), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(model_->md_pin(1)->verify(Bytes{'2', '4', '6', '8'}), cardsim::kSwOk);
    const auto events = server_->events();
    // Each event is expected exactly once, so the change with the wrong old PIN and the unblock
    // with the wrong PUK must not have sent one of their own.
    EXPECT_EQ(std::count(events.begin(), events.end(), std::string("reader_event ") + kReader + " 1"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), std::string("reader_event ") + kReader + " 2"), 1);
    EXPECT_EQ(card_->verify_pin("2468", 1), 0u);

    // The card server's forget-PINs request (SIGUSR1 to qocard) reaches the
    // token's cache: the PIN is needed again and the key refuses to work.
    drv::forget_all_pins();
    ASSERT_EQ(card_->pin_needed(1, needed), 0u);
    EXPECT_EQ(needed, 1u);
    EXPECT_EQ(device_->rsa_unwrap_cmd(to_buffer(Bytes(128, 1)), out), E_CARD_AUTH_PIN_NEEDED);
}

TEST_F(EtokenTest, KeyOneDecryptsOnTheTokenAndKeyTwoSignsTheHashItsBlockNames) {
    with_certificates();
    ASSERT_EQ(open(), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card_->verify_pin(kPin, 1), 0u) << VeskGetErrorDesc();
    auto auth = private_key("auth");
    auto sign = private_key("sign");
    ASSERT_TRUE(auth && sign);
    std::uint32_t bits = 0;
    ASSERT_EQ(sign->get_keysize(bits), 0u);
    EXPECT_EQ(bits, 1024u);
    sComMember<IAlgKey> clone;
    EXPECT_EQ(sign->clone(clone.put()), E_NOT_SUPPORTED);

    // Key 1: what libcrypto sealed to it, with the padding taken off.
    const Bytes message{'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
    Buffer plain;
    framed([&] {
        ASSERT_EQ(auth->unwrap(to_buffer(cardsim::encrypt_to(*model_->key(1), message)), plain), 0u) << VeskGetErrorDesc();
    });
    EXPECT_EQ(to_bytes(plain), message);
    // 129 bytes is one more than the 128-byte modulus, so the input is refused as a parameter.
    EXPECT_EQ(auth->unwrap(to_buffer(Bytes(129, 1)), plain), E_INVALID_PARAMETER);
    EXPECT_STREQ(VeskGetErrorDesc(), "Invalid parameter transform");

    // Key 2: SHA-1 and the 36-byte SSL3 value are signed, other hashes refused.
    Bytes sha1(20), md5(16), sha256(32);
    const Bytes data{'d', 'a', 't', 'a'};
    SHA1(data.data(), data.size(), sha1.data());
    SHA256(data.data(), data.size(), sha256.data());
    // Not a real pair of digests: the token signs the 36 bytes as they are, so any fixed content
    // will do. The same goes for `md5`, which stays zero because its block is refused.
    Bytes ssl3(36, 0x3C);
    struct Case {
        const char* what;
        Bytes block;
        std::uint32_t rc;
        const EVP_MD* md;
        Bytes signed_value;
    };
    // The signing call gets a whole padded block and has to tell the hash from its content: a
    // known prefix in front of the digest, or 36 bytes without one. The last two columns are used
    // only by the rows that succeed.
    const Case cases[] = {
        {"SHA-1", type1(digest_info(kSha1Prefix, sha1)), 0, EVP_sha1(), sha1},
        {"SSL3 MD5+SHA-1", type1(ssl3), 0, nullptr, ssl3},
        {"MD5", type1(digest_info(kMd5Prefix, md5)), E_NOT_IMPLEMENTED, nullptr, {}},
        {"SHA-256", type1(digest_info(kSha256Prefix, sha256)), E_NOT_IMPLEMENTED, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Buffer signature;
        ASSERT_EQ(sign->encrypt(to_buffer(c.block), signature), c.rc) << VeskGetErrorDesc();
        if (c.rc) continue;
        // The length is checked on its own because verifies would pad a shorter signature and
        // accept it.
        EXPECT_EQ(signature.size, 128u);
        EXPECT_TRUE(verifies(*model_->key(2), c.md, c.signed_value, to_bytes(signature)));
    }
    struct Refusal {
        const char* what;
        Bytes block;
        const char* text;
    };
    // Has the right length of 128 bytes, 2 + 126, and the right start, so that the missing 00
    // after the fill is the only thing wrong with it.
    Bytes no_zero{0x00, 0x01};
    no_zero.insert(no_zero.end(), 126, 0xFF);
    // A block that was signed above with only its type byte changed, so the refusal must come from
    // that byte.
    Bytes type2 = type1(ssl3);
    type2[1] = 0x02;
    for (const Refusal& r : {Refusal{"00 02", type2, "Smart card error Can't encrypt non signature\n"},
                             Refusal{"no zero", no_zero, "Smart card error Invalid PKCS#1"}}) {
        SCOPED_TRACE(r.what);
        Buffer signature;
        EXPECT_EQ(sign->encrypt(to_buffer(r.block), signature), E_CARD_ERROR);
        EXPECT_STREQ(VeskGetErrorDesc(), r.text);
    }
}

TEST_F(EtokenTest, CertificatesStayOnTheTokenAndNothingElseIsAdded) {
    with_certificates();
    ASSERT_EQ(open(), 0u) << VeskGetErrorDesc();
    sComMember<ISecCredentials> creds;
    ASSERT_EQ(card_->identify(creds.put()), 0u) << VeskGetErrorDesc();
    // The certificate (3) cannot be deleted and is found again below; the private key of the same
    // name (2) is refused as a parameter instead. Neither attempt may tell the server anything.
    EXPECT_EQ(card_->delete_object("auth", 3), E_NOT_SUPPORTED);
    EXPECT_EQ(card_->delete_object("auth", 2), E_INVALID_PARAMETER);
    EXPECT_TRUE(server_->events().empty());
    sComMember<IBase> object;
    EXPECT_EQ(creds->lookup("auth", 3, object.put()), 0u);
    EXPECT_EQ(card_->add_object("auth", 3, object.get()), E_NOT_SUPPORTED);
    sComMember<IBase> made;
    EXPECT_EQ(card_->create_object(3, made.put()), E_NOT_SUPPORTED);
    std::uint32_t status = 0;
    EXPECT_EQ(card_->pin_change_status(1, status), 0u);
    EXPECT_EQ(status, 2u);
}

// The last transaction end the fake saw: "end <reader>" or "end <reader> reset".
std::string last_end(const cardsim::FakeWinscard& sc) {
    const auto calls = sc.calls();
    // Searches from the newest call back and returns the whole entry, so the caller can see a
    // trailing "reset". The result is empty when no transaction has ended.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->rfind("end ", 0) == 0) return *it;
    return {};
}

// What the credentials list, as "name/type" in order.
std::vector<std::string> listed(ISecCredentialProvider* provider) {
    std::vector<std::string> out;
    IBase* it = nullptr;
    for (;;) {
        LibString name;
        std::uint32_t type = 0;
        if (provider->list_objects(&it, name.put(), type) != 0) break;
        out.push_back(std::string(name.c_str()) + "/" + std::to_string(type));
    }
    if (it) it->release();
    return out;
}

TEST_F(EtokenTest, IssuerCertificatesComeFromTheRootsFile) {
    // Two issuers in a certificate bag that openssl makes.
    auto ca1 = cardsim::RsaKeySlot::generate(1024), ca2 = cardsim::RsaKeySlot::generate(1024);
    // The first issuer is its own root and the second is issued by it. Their order in the bag
    // decides the names: the first becomes "ca", the second "ca2".
    const Bytes ca1_der = cardsim::issue_certificate(*ca1, "Token Root", nullptr, "", true, 7);
    const Bytes ca2_der = cardsim::issue_certificate(*ca2, "Token Issuing", ca1.get(), "Token Root", true, 8);
    const auto folder = root_.path();
    for (const auto& [file, der] : {std::pair{"ca1.der", ca1_der}, std::pair{"ca2.der", ca2_der}}) {
        std::ofstream f(folder / file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    }
    int status = -1;
    const std::string dir = vesk::testing::shell_quote(folder.string());
    // The && chain stops at the first openssl command that fails, so `status` speaks for all
    // three, and the captured output is shown when it is not 0.
    const std::string made = vesk::testing::run_command(
        "cd " + dir + " && openssl x509 -inform DER -in ca1.der -out ca1.pem && openssl x509 -inform DER -in ca2.der -out ca2.pem"
        " && openssl crl2pkcs7 -nocrl -certfile ca1.pem -certfile ca2.pem -outform DER -out roots.p7b 2>&1", &status);
    ASSERT_EQ(status, 0) << made;
    std::ifstream in(folder / "roots.p7b", std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being read as the
    // declaration of a function.
    const Bytes bag((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bag.empty());

    struct Row {
        const char* what;
        std::optional<cardsim::MinidriverCardModel::File> roots;
        std::uint32_t rc;
        const char* text;
        std::vector<Bytes> cas; // "ca", "ca2", ... by DER
        bool reset;             // the read's transaction ends with a reset
    };
    // A missing roots file is no error, but one that cannot be read or parsed makes identify fail.
    // Only the refused read ends its transaction with a reset; the file that is no bag was read
    // without trouble and fails later, when it is parsed.
    const Row rows[] = {
        {"no roots file", std::nullopt, 0, "", {}, false},
        {"two issuers", cardsim::MinidriverCardModel::File{bag, 1}, 0, "", {ca1_der, ca2_der}, false},
        {"not a bag", cardsim::MinidriverCardModel::File{Bytes{0x30, 0x03, 0x02, 0x01, 0x05}, 1}, E_CARD_ERROR,
         "CryptQueryObject failed", {}, false},
        {"unreadable without the PIN", cardsim::MinidriverCardModel::File{bag, cardsim::mdapdu::kAccessUserReadWrite},
         E_CARD_ERROR, "CardReadFile failed for msroots", {}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        with_certificates();
        if (r.roots) model_->card_files()["mscp/msroots"] = *r.roots;
        // Open succeeds in every row, also with a bad roots file, because that file matters only
        // to identify.
        ASSERT_EQ(open(), 0u) << VeskGetErrorDesc();
        sComMember<ISecCredentials> creds;
        ASSERT_EQ(card_->identify(creds.put()), r.rc) << VeskGetErrorDesc();
        EXPECT_EQ(last_end(*sc_) == std::string("end ") + kReader + " reset", r.reset) << last_end(*sc_);
        if (r.rc) {
            EXPECT_NE(std::string(VeskGetErrorDesc()).find(r.text), std::string::npos) << VeskGetErrorDesc();
            continue;
        }
        sComMember<ISecCredentialProvider> provider;
        ASSERT_EQ(device_->query_interface(ISecCredentialProvider::iid, reinterpret_cast<void**>(provider.put())), 0u);
        // No PIN is verified in this test, so the list holds certificates only: the two of the
        // token first, then the issuers, without a number for the first.
        std::vector<std::string> want{"auth/3", "sign/3"};
        for (std::size_t i = 0; i < r.cas.size(); ++i) want.push_back((i ? "ca" + std::to_string(i + 1) : "ca") + "/3");
        EXPECT_EQ(listed(provider.get()), want);
        for (std::size_t i = 0; i < r.cas.size(); ++i) {
            sComMember<IBase> object;
            sComMember<ICertCertificate> cert;
            const std::string name = i ? "ca" + std::to_string(i + 1) : "ca";
            ASSERT_EQ(creds->lookup(name.c_str(), 3, object.put()), 0u) << name;
            ASSERT_EQ(object->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(cert.put())), 0u);
            Buffer der;
            ASSERT_EQ(cert->encode(der), 0u);
            EXPECT_EQ(to_bytes(der), r.cas[i]) << name;
        }
    }
}

// The token is issued only while it has keys and no certificates; as
// nothing can be added to its list, such a token has nothing to write and
// its files stay as they were.
TEST_F(EtokenTest, WriteIssuesOnlyATokenWaitingForItsCertificates) {
    struct Row {
        const char* what;
        bool certificates;
        bool pin;
        std::uint32_t rc;
        const char* text;
    };
    // The first row has certificates as well as no PIN and still reports the PIN, so the PIN is
    // checked before the certificates. The last row gets past both checks and finds nothing to
    // write.
    const Row rows[] = {
        {"no user PIN", true, false, E_CARD_AUTH_PIN_NEEDED, ""},
        {"certificates on the token", true, true, E_CARD_ERROR, ".NET card does not support secondary certificates"},
        {"no certificate to write", false, true, E_NOT_FOUND, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        if (r.certificates) with_certificates();
        ASSERT_EQ(open(), 0u) << VeskGetErrorDesc();
        if (r.pin) {
            ASSERT_EQ(card_->verify_pin(kPin, 1), 0u) << VeskGetErrorDesc();
        }
        // This is a copy, so the comparison after the write is with the files as they were before
        // it.
        const auto files = model_->card_files();
        EXPECT_EQ(card_->write(), r.rc) << VeskGetErrorDesc();
        if (*r.text) {
            EXPECT_NE(std::string(VeskGetErrorDesc()).find(r.text), std::string::npos) << VeskGetErrorDesc();
        }
        EXPECT_EQ(model_->card_files().size(), files.size());
        EXPECT_EQ(model_->card_files().count("mscp/msroots"), 0u);
    }
}

TEST_F(EtokenTest, TokenWithoutAnAuthenticationContainerCannotIdentify) {
    ASSERT_EQ(open(), 0u) << VeskGetErrorDesc();
    // The container that open found is gone from the token.
    model_->containers()[0].guid = "SOMETHING-ELSE";
    // The map file holds its own bytes and does not follow containers(), so it has to be written
    // again after the name is changed. Without this the token would still show the old container.
    model_->card_files()["mscp/cmapfile"].content = model_->container_map();
    sComMember<ISecCredentials> creds;
    EXPECT_EQ(card_->identify(creds.put()), E_CARD_ERROR);
    EXPECT_STREQ(VeskGetErrorDesc(), "Smart card error CryptAcquireContext");
}

TEST_F(EtokenTest, ATokenThatAnswersOnlyItsAidIsStillReached) {
    model_->set_old_applet(true);
    ASSERT_EQ(open(), 0u) << VeskGetErrorDesc();
    const int before = model_->applet_selections();
    std::uint16_t remain = 0;
    ASSERT_EQ(card_->pin_remain(1, remain), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(remain, 3);
    // Exactly one more selection belongs to this one query: the selection made during open does
    // not carry over to it.
    EXPECT_EQ(model_->applet_selections(), before + 1);
}

TEST_F(EtokenTest, ASignatureLongerThanTheKeyItsSizeWasReadForIsRefused) {
    with_certificates();
    ASSERT_EQ(open(), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card_->verify_pin(kPin, 1), 0u) << VeskGetErrorDesc();
    auto sign = private_key("sign");
    ASSERT_TRUE(sign);
    Bytes sha1(20, 0x5A);
    const Bytes block = type1(digest_info(kSha1Prefix, sha1));
    Buffer signature;
    ASSERT_EQ(sign->encrypt(to_buffer(block), signature), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(signature.size, 128u);

    // Another program gives the signature container a 2048-bit key: the
    // token now answers 256 bytes for the key of 1024 bits read before.
    md::SmartCardContext ctx;
    // Goes through the same fake resource manager as the driver and so reaches the same token.
    // containers()[1] is the signature container, whose key `sign` is using.
    ASSERT_EQ(md::SmartCardAcquireContext(ctx, md::qualified_container_name(kReader, model_->containers()[1].guid),
                                          md::kSmartCardProviderName, md::PROV_RSA_FULL, md::CRYPT_SILENT, sc_.get()),
              0u);
    ASSERT_EQ(ctx->set_prov_param(md::PP_KEYEXCHANGE_PIN,
                                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kPin), 4), 0),
              0u);
    // The key size stands in the upper 16 bits of the flags, so 2048 is shifted by 16. The PIN set
    // just before is needed for this.
    ASSERT_EQ(ctx->gen_key(md::AT_SIGNATURE, 2048u << 16), 0u);
    ctx.reset();

    // `sign` still has the 1024 bits it read earlier, which allow 128 bytes, while the new key
    // answers with 256. The answer has to be refused and not copied or cut.
    EXPECT_EQ(sign->encrypt(to_buffer(block), signature), E_CARD_ERROR);
    EXPECT_STREQ(VeskGetErrorDesc(), "Smart card error The token answered 256 bytes; the key of 1024 bits takes at most 128");
    // The buffer still held the 128 bytes of the first signature, so a size of 0 shows that a
    // failed call leaves no old result behind.
    EXPECT_EQ(signature.size, 0u);
}

// A qualified name is "\\.\", the reader, a backslash and the container. Split at its last
// backslash, "\\.\Sim Reader 0\AUTH\CONTAINER" would give the reader "Sim Reader 0\AUTH", so the
// reader must not be taken from a name the card had a part in.
TEST_F(EtokenTest, AContainerNameWithABackslashStaysOnTheTokensReader) {
    with_certificates();
    // The card names its containers; the reader is the one the token is in.
    model_->containers()[0].guid = "AUTH\\CONTAINER";
    model_->containers()[1].guid = "SIGN\\CONTAINER";
    model_->card_files()["mscp/cmapfile"].content = model_->container_map();
    ASSERT_EQ(open(), 0u) << VeskGetErrorDesc();
    sComMember<ISecCredentials> creds;
    ASSERT_EQ(card_->identify(creds.put()), 0u) << VeskGetErrorDesc();
    LibString id;
    ASSERT_EQ(creds->get_id(id.put()), 0u);
    EXPECT_NE(std::string(id.c_str()).find("Token Holder"), std::string::npos) << id.c_str();
    // The blank at the end belongs to the match: without it a reader whose name merely begins with
    // this one would pass.
    const std::string ours = std::string("connect ") + kReader + " ";
    for (const std::string& call : sc_->calls()) {
        if (call.rfind("connect ", 0) == 0) {
            EXPECT_EQ(call.rfind(ours, 0), 0u) << call;
        }
    }
}

} // namespace
} // namespace vesk
