// The rac3 card object on a simulated card (MyEID, SetCOS 4.4.1 or Instant
// EID IP10) with the standard PKCS#15 card (auth under PIN 1 "1234", sign
// under PIN 2 "123456", the SO PIN "12345678" unblocking both, three tries;
// certificates under "Test CA 1", written as DER) in a private pcscd's vpcd
// reader, served by the card
// server that the session manager of a prepared root starts. openssl,
// xmlsec1 and qocard-client judge what the card made; the user's answers
// come from the scripted host.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "agent/rac/card_object.h"
#include "agent/rac/rac_root.h"
#include "agent/rac/rac_session.h"
#include "algorithms/plugin/tests/plugin_loader.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "clientapi/qoapi.h"
#include "core/cert/x509obj/request.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/card_proxies.h"
#include "testing/card_with_session_manager.h"
#include "testing/command.h"
#include "testing/scripted_server.h"
#include "testing/temp_root.h"
#include "testing/tls_files.h"
#include "testing/trace_file.h"

namespace vesk::agent::rac {
namespace {

namespace fs = std::filesystem;
using namespace vesk::ui;
using vesk::testing::shell_quote;

// Directory of the built programs, set by the build. The fixture hands it to the card starter, and
// the certificate test runs qocard-client from it.
const std::string kBin = VESK_BIN_DIR;
// Control whose text the PKCS#7 test compares with the complete consent wording, not just a part
// of it.
constexpr int kIdcConsentText = 1001;

// Writes the high half of a byte first and in capitals, so 0x3a becomes "3A". The case matters:
// results are compared as text with the card object's own hex.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) out += digits[b >> 4], out += digits[b & 15];
    return out;
}
// Reads two digits per byte. The bound i + 1 < size drops an odd last digit, so "ABC" gives the
// single byte AB, and empty text gives no bytes. A pair such as "zz" makes std::stoi throw, which
// fails the test.
std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
// Takes the length from the string and not from a terminator, so data with a zero byte inside is
// encoded whole.
std::string base64_of(const std::string& s) {
    return vyx::Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), false);
}

// Writes one string setting; a null sub addresses the Kelvaro key itself rather than a key below
// it. An ASSERT in here returns from this helper alone, so the calling test goes on after a
// failure.
void kelvaro_value(const char* sub, const char* name, const std::string& value) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", sub, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr key(raw);
    // The size counts the terminating zero, hence the + 1.
    ASSERT_EQ(vyx::CfgSetValue(raw, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
              vyx::CfgOk);
}

// Writes the machine's list of permitted signature kinds, which the sign method consults for "xml"
// and "pkcs10foreignerKey". Values go in under t0, t1 and so on. A later call with fewer kinds
// overwrites just the first names and leaves the others standing.
void rac_sign_types(const std::vector<std::string>& kinds) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", "RacSignTypes", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr key(raw);
    int n = 0;
    for (const std::string& k : kinds) {
        // The names are counted up from zero: {"xml"} writes the single value t0 = "xml".
        const std::string name = "t" + std::to_string(n++);
        ASSERT_EQ(vyx::CfgSetValue(raw, name.c_str(), vyx::CfgTypeString, 0, 0, k.c_str(), std::uint32_t(k.size() + 1)),
                  vyx::CfgOk);
    }
}

// Brings up a simulated card and opens its rac3 object for each test. Derived fixtures change the
// card through model_name() and extra_card_args(). Tests work through get, set and call on the
// card object, and check the outcome with outside tools run by sh in the work folder.
class RacCardFixture : public vesk::testing::CardRootedTest {
protected:
    // The order counts: the root is prepared before the trace, the card and the library use it,
    // and the card runs before the library starts and its reader is opened.
    void SetUp() override {
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        ASSERT_EQ(vesk::testing::prepare_card_root(root_.path()), "");
        ASSERT_EQ(vesk::testing::trace_everything_to(trace_), "");
        fs::create_directories(work_);
        // The card writes its certificates as DER files into certs_, where der() finds them later
        // under names such as "auth" and "sign".
        std::vector<std::string> card_args{"--pkcs15", "--pkcs15-model", model_name(), "--bits", "1024",
                                           "--write-certs", certs_.string(), "--free-space", "4096"};
        // Calling the virtual functions here reaches the overrides of the derived fixture; from
        // the base constructor they would not.
        for (const std::string& a : extra_card_args()) card_args.push_back(a);
        start_card(std::move(card_args), kBin);
        // A fatal failure inside start_card ends that function and not this one, so it has to be
        // asked for before going on. The same holds for start_library below.
        if (HasFatalFailure()) return;
        vesk::testing::bind_card_and_key_proxy_types();
        start_library();
        if (HasFatalFailure()) return;
        // The root object comes first, then the card as its child under the reader's name.
        ASSERT_EQ(RacGetRootObject(tree_.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(tree_->open_object(card_->reader(), card.put()), 0u) << card_->reader();
        // openssl reads its -CAfile as PEM, while the card's CA certificate is written as DER.
        sh("openssl x509 -inform DER -in " + shell_quote((certs_ / "ca.der").string()) + " -out ca.pem");
    }
    // The family model that carries the card.
    virtual std::string model_name() const { return "myeid"; }
    // Appended after the common arguments; empty means the plain card.
    virtual std::vector<std::string> extra_card_args() const { return {}; }
    // Undoes SetUp from the top down: the card object goes before the tree, and the tree before
    // the base class takes down what it started. tree_ is null when SetUp stopped early or when a
    // test has closed it itself, so it is checked first.
    void TearDown() override {
        set_current_host(nullptr);
        card.reset();
        if (tree_) {
            std::string ignored;
            (void)tree_->call_method("close", {}, ignored);
            tree_.reset();
        }
        CardRootedTest::TearDown();
        // Done last, so that the teardown above can still be traced.
        vyx::DbgReset();
    }
    // Runs a command in the work folder, so tests can use bare file names, and expects exit status
    // 0. Standard error is joined to the output because tools may print their verdict there. In a
    // pipeline the status is that of the last command.
    std::string sh(const std::string& cmd) {
        int status = -1;
        std::string out = vesk::testing::run_command("cd " + shell_quote(work_.string()) + " && " + cmd + " 2>&1", &status);
        EXPECT_EQ(status, 0) << cmd << ": " << out;
        return out;
    }
    // A failed read marks the test as failed but does not stop it; the comparison that follows
    // then sees whatever text was left in v.
    std::string get(const std::string& name) {
        std::string v;
        const std::uint32_t rc = card->get_attribute(name, v);
        EXPECT_EQ(rc, 0u) << name << ": " << VeskGetErrorDesc();
        return v;
    }
    // Setting a PIN attribute makes the object hold it for later methods; the wrong PINs set in
    // the tests below cost no try until a method presents them.
    void set(const std::string& name, const std::string& value) {
        EXPECT_EQ(card->set_attribute(name, value), 0u) << name;
    }
    // A method with the user's answers; the script must run out exactly.
    std::uint32_t call(const std::string& method, const RacArgs& args, std::string& result,
                       std::vector<Step> script = {}) {
        // The host lives just for this call and is taken away before it is destroyed. With an
        // empty script the verdict also checks that no dialog was answered, which is how tests
        // show that a refusal came before the user was asked.
        ScriptedUiHost host(std::move(script));
        set_current_host(&host);
        const std::uint32_t rc = card->call_method(method, args, result);
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "") << method;
        return rc;
    }
    // Reads in binary mode, so line ends stay as they are. A missing file gives an empty string,
    // and the comparison in the test fails on it.
    std::string file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The stream is a temporary: it is flushed and closed at the end of the statement, so a
    // command run next finds the whole file.
    void put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(work_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // Writes the string by its length, so zero bytes inside it reach the file too.
    void put(const std::string& name, const std::string& text) {
        std::ofstream(work_ / name, std::ios::binary) << text;
    }
    std::string der(const char* name) { return (certs_ / (std::string(name) + ".der")).string(); }

    // These paths are built from scratch_ and root_ of the base class, which exist before the
    // members here are initialised.
    const fs::path certs_ = scratch_.path() / "card-certs";
    const fs::path work_ = scratch_.path() / "work";
    const fs::path trace_ = root_.path() / "trace.log";
    // Declared before card, so that card is released first if the members are destroyed with both
    // still set.
    sComMember<IRacObject> tree_;
    sComMember<IRacObject> card;
};

// Adds nothing to the base; the separate names group the argument checks and the signing tests
// into two suites, both on the default "myeid" card.
class RacCardMyEid : public RacCardFixture {};
class RacSignMyEid : public RacCardFixture {};

// The card families whose drivers serve the same PKCS#15 card, and where
// their answers differ.
struct CardCase {
    // Passed to the card simulator as its PKCS#15 model, and also the source of the test's name.
    const char* model;
    const char* card_type; // the driver's name of the card
    // Asking a blocked PIN for its unblocking tries.
    std::uint32_t unblock_tries_rc;
    // The value expected with that answer; empty where the call fails and leaves the text
    // untouched.
    const char* unblock_tries;
};
const CardCase kCardCases[] = {
    {"myeid", "Aventra MyEID", E_NOT_SUPPORTED, ""}, // the card does not tell them: passed on
    {"setcos44", "Setcos 4.4.1", 0, "10"},         // nor does this one: the driver assumes ten
    {"instant-ip10", "Instant EID IP10", 0, "3"},  // the card counts them
};

// Runs each TEST_P body once for each row of kCardCases, with the row's model as the card.
class RacCardOnModel : public RacCardFixture, public ::testing::WithParamInterface<CardCase> {
protected:
    std::string model_name() const override { return GetParam().model; }
};

// gtest allows just letters, digits and underscores in a parameter name, so the hyphen is removed:
// "instant-ip10" runs as "instantip10".
INSTANTIATE_TEST_SUITE_P(Cards, RacCardOnModel, ::testing::ValuesIn(kCardCases),
                         [](const ::testing::TestParamInfo<CardCase>& i) {
                             std::string n = i.param.model;
                             std::erase(n, '-');
                             return n;
                         });

// Reading the empty name gives the readable attributes as name=value pairs joined by bars. PINs
// can be set but not read back, and the card's certificates and keys appear as children.
TEST_P(RacCardOnModel, AttributesListTheCardAndPinsAreSetOnly) {
    const std::string all = get("");
    // rfind with position 0 tests the beginning of the text alone, so this also fixes the order of
    // the first attributes.
    EXPECT_EQ(all.rfind("card_present=true|hw=true|CardType=", 0), 0u) << all;
    EXPECT_NE(all.find("|pin1Status=normal|pin1Remaining=3|pin2Status=normal|pin2Remaining=3"), std::string::npos)
        << all;
    // The PINs have no reader and "sign" is a method, so none of them is listed. The unblocking
    // tries are left out because reading them fails while the PIN is not blocked, as the single
    // read below shows.
    for (const char* absent : {"auth_pin", "sign_pin", "pin3", "PIN1UnblockingAttemptsLeft", "sign="})
        EXPECT_EQ(all.find(absent), std::string::npos) << absent << " in " << all;
    EXPECT_EQ(get("CardType"), GetParam().card_type);
    EXPECT_FALSE(get("SerialNumber").empty());
    EXPECT_EQ(get("CardStatus"), "Normal");
    std::string v;
    EXPECT_EQ(card->get_attribute("PIN1UnblockingAttemptsLeft", v), E_NOT_FOUND);
    // "pin3" can be set like the other two, although the PIN methods refuse it as a PIN name.
    for (const char* pin : {"auth_pin", "sign_pin", "pin3"}) {
        EXPECT_EQ(card->set_attribute(pin, "1234"), 0u) << pin;
        EXPECT_EQ(card->get_attribute(pin, v), E_ACCESS_DENIED) << pin;
        EXPECT_NE(std::string(VeskGetErrorDesc()).find("Attribute is write only"), std::string::npos);
    }
    EXPECT_EQ(card->set_attribute("CardType", "x"), E_ACCESS_DENIED);
    // The children: the card's certificates (and keys) by their names.
    std::vector<std::string> names;
    ASSERT_EQ(card->list_children(names), 0u);
    // Asks just for these two names, since a card may list more children.
    for (const char* want : {"auth", "sign"}) EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    sComMember<IRacObject> child;
    ASSERT_EQ(card->open_object("auth", child.put()), 0u);
    std::string value;
    ASSERT_EQ(child->get_attribute("class", value), 0u);
    // The child called "auth" may be the certificate or the key. The value is compared only when
    // it is the certificate, as the key has no DER file to compare with.
    if (value == "cert") {
        ASSERT_EQ(child->get_attribute("value", value), 0u);
        EXPECT_EQ(value, hex_of(vesk::testing::read_file(der("auth"))));
    }
    // These drivers have no personalisation data file: left out.
    EXPECT_EQ(all.find("NdxFile"), std::string::npos);
}

// Follows the authentication PIN's counter: 3 at first, 2 after a wrong old PIN, 3 after a good
// change, still 3 after a refused unblock, 0 after the block and 3 again after the unblock.
TEST_P(RacCardOnModel, PinCountersChangeBlockAndUnblock) {
    std::string r;
    // No PIN has been set on the object yet, so there is no old PIN to present and the change
    // stops before the card.
    EXPECT_EQ(call("change_pin", {"auth", "4321"}, r), E_INVALID_PARAMETER);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Old PIN missing"), std::string::npos);
    set("auth_pin", "9999");
    // The PIN name is taken in any case: "AUTH", "Auth" and "auth" all mean the same PIN. The old
    // PIN 9999 held by the object is wrong and costs one try.
    EXPECT_EQ(call("change_pin", {"AUTH", "4321"}, r), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(get("pin1Remaining"), "2");
    set("auth_pin", "1234");
    // The right old PIN sets the counter back to 3. From here the card's PIN is 43215, and the
    // object is given it below.
    EXPECT_EQ(call("change_pin", {"Auth", "43215"}, r), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(r, "");
    EXPECT_EQ(get("pin1Remaining"), "3");
    set("auth_pin", "43215");
    // The unblocking code is wrong too, but the refusal is about the PIN not being blocked, so a
    // code is not spent on a usable PIN.
    EXPECT_EQ(call("unblock_pin", {"auth", "99999999", "1234"}, r), E_INVALID_PARAMETER);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("PIN not blocked"), std::string::npos);
    EXPECT_EQ(get("pin1Remaining"), "3") << "the unblocking code was not presented";

    // The question names the card by its serial number. The two scripts below give different parts
    // of the same text, so the script matches a part of the message.
    const std::string number = get("SerialNumber");
    // No: nothing presented.
    EXPECT_EQ(call("block_card", {}, r, {step::expect_message_box("block the authentication PIN of card " + number, kIdNo)}),
              0u);
    // A user's refusal is no error: the method returns 0 and the result text alone tells a caller
    // that nothing was done.
    EXPECT_EQ(r, kRacCanceled);
    EXPECT_EQ(get("pin1Remaining"), "3");
    // Yes: blocked.
    EXPECT_EQ(call("block_card", {}, r, {step::expect_message_box("of card " + number, kIdYes)}), 0u)
        << VeskGetErrorDesc();
    EXPECT_EQ(r, "");
    EXPECT_EQ(get("pin1Status"), "blocked");
    EXPECT_EQ(get("pin1Remaining"), "0");
    // Blocked, the unblocking tries are asked for.
    std::string left;
    // The answer depends on the driver: "myeid" fails with E_NOT_SUPPORTED and leaves the text
    // empty, while "setcos44" returns 0 and "10".
    EXPECT_EQ(card->get_attribute("PIN1UnblockingAttemptsLeft", left), GetParam().unblock_tries_rc);
    EXPECT_EQ(left, GetParam().unblock_tries);
    // Blocking the card touches the authentication PIN and leaves the signature PIN usable.
    EXPECT_EQ(get("pin2Status"), "normal");

    // The SO PIN serves as the unblocking code, and the last argument becomes the new PIN.
    EXPECT_EQ(call("unblock_pin", {"AUTH", "12345678", "1234"}, r), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(get("pin1Status"), "normal");
    EXPECT_EQ(get("pin1Remaining"), "3");
    set("auth_pin", "1234");
    // Before the block the PIN was 43215. Changing 1234 to 1234 succeeds only if 1234 is now the
    // card's PIN, so this proves the new value without altering it.
    EXPECT_EQ(call("change_pin", {"auth", "1234"}, r), 0u) << "the unblocked PIN is the new one";
}

// The personalisation data file 2FFF, which the Cryptoflex driver reads (the
// MyEID and SetCOS drivers have none); its fifth byte, 01, leaves the card to
// its PKCS#15 profile.
constexpr const char* kNadrixFileHex = "4E44580101A0B1C2D3E4F5061728394A";

// A card that carries the personalisation file, to set against the three models above that leave
// the attribute out.
class RacCardNdxFile : public RacCardFixture {
protected:
    std::string model_name() const override { return "cryptoflex"; }
    std::vector<std::string> extra_card_args() const override { return {"--mf-file", "2FFF", kNadrixFileHex}; }
};

TEST_F(RacCardNdxFile, IsTheCardsPersonalisationFileInHex) {
    EXPECT_EQ(get("NdxFile"), kNadrixFileHex);
    const std::string all = get("");
    // The bar in front makes sure that the whole attribute name matches and not the tail of a
    // longer one.
    EXPECT_NE(all.find(std::string("|NdxFile=") + kNadrixFileHex), std::string::npos) << all;
}

// Sends each method wrong arguments and compares both the code and the text. The auth PIN is set
// beforehand, so a refusal of a change cannot come from a missing old PIN. Note that "Cert" is
// refused: object types are compared with their case, unlike PIN names.
TEST_F(RacCardMyEid, ArgumentsAndNamesAreCheckedFirst) {
    set("auth_pin", "1234");
    struct Case {
        const char* method;
        RacArgs args;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {"change_pin", {"auth"}, 500, "Wrong number of arguments: <pinName>,<new>"},
        {"change_pin", {"pin3", "1"}, 500, "PIN name is invalid. Is should be either auth OR sign"},
        {"unblock_pin", {"auth", "1"}, 500, "Wrong number of arguments: <pinName>,<puk>,<new>"},
        {"unblock_pin", {"authx", "1", "2"}, 500, "PIN name is invalid. Is should be either auth OR sign"},
        {"block_card", {"x"}, 500, "Wrong number of arguments"},
        {"write", {"x"}, 500, "Wrong number of arguments"},
        {"create", {"cert", "x"}, 500, "Wrong number of arguments: <type>,<name>,<value>"},
        {"create", {"Cert", "x", "00"}, 500, "Can't create type Cert"},
        {"delete", {"cert"}, 500, "Wrong number of arguments: <type>,<name>"},
        {"delete", {"key", "auth"}, 500, "Can't delete type key"},
        {"sign", {"auth", "xml"}, 500, "Sign: wrong number of arguments: <certName>,<dataType>,<data>"},
        {"sign", {"aut", "xml", ""}, 500, "Cert name is invalid. Is should be either auth OR sign"},
        {"sign", {"auth", "pkcs12", ""}, 102, "The type of object is neither PKCS10, PKCS7 nor XMLPKCS7"},
        {"status", {}, 3, nullptr},
    };
    // No script is passed, so these refusals have to come without a dialog.
    for (const auto& c : cases) {
        std::string r;
        EXPECT_EQ(call(c.method, c.args, r), c.rc) << c.method;
        // The unknown method "status" has no expected text; its code alone is checked.
        if (c.text) {
            EXPECT_NE(std::string(VeskGetErrorDesc()).find(c.text), std::string::npos) << c.method;
        }
    }
    // Full counters on both PINs show that no wrong PIN was presented along the way.
    EXPECT_EQ(get("pin1Remaining"), "3");
    EXPECT_EQ(get("pin2Remaining"), "3");
}

// Changes the card through the object, and lists the result with qocard-client, a separate program
// that reads the card for itself. Each change is followed by "write" before the listing.
TEST_P(RacCardOnModel, CreateWriteAndDeleteACertificate) {
    // A self-signed certificate with a key of its own, so its subject cannot be confused with one
    // of the card's certificates.
    sh("openssl req -x509 -newkey rsa:1024 -nodes -days 2 -subj /CN=RacAdded -keyout added.key -outform DER "
       "-out added.der");
    const std::string hex = hex_of(vesk::testing::read_file(work_ / "added.der"));
    // The client is a new process, so it gets the test's root through VESK_ROOT and the reader by
    // name.
    const std::string certs = "VESK_ROOT=" + shell_quote(root_.path().string()) + " " +
                              shell_quote(kBin + "/qocard-client") + " certs " + shell_quote(card_->reader());
    // Checked before the change, so that finding the subject later can be put down to "create".
    EXPECT_EQ(sh(certs).find("CN=RacAdded"), std::string::npos);
    set("auth_pin", "1234");
    std::string r;
    // The PKCS#15 card takes certificates named after a key role or "ca".
    ASSERT_EQ(call("create", {"cert", "caAdded", hex}, r), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(call("write", {}, r), 0u) << VeskGetErrorDesc();
    const std::string listed = sh(certs);
    // The tab joins label and subject, which shows that the name given to "create" became the
    // label of this very certificate.
    EXPECT_NE(listed.find("caAdded\tCN=RacAdded"), std::string::npos) << listed;
    ASSERT_EQ(call("delete", {"cert", "caAdded"}, r), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(call("write", {}, r), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(sh(certs).find("CN=RacAdded"), std::string::npos);
}

// The object can exist without a card. Its attributes stay readable but empty, PINs can still be
// set, and the card methods fail with one common code.
TEST(RacCardWithoutCard, MethodsAnswer5501AndTheStateIsEmpty) {
    // adopt takes over the reference that new creates, so the object is released when the test
    // ends.
    auto object = sComMember<CRacCardObject>::adopt(new CRacCardObject(nullptr, true));
    std::string v;
    ASSERT_EQ(object->get_attribute("", v), 0u);
    // Without a card each name is listed with an empty value, the unblocking tries and NdxFile
    // included. With a card, attributes that cannot be read are left out instead.
    EXPECT_EQ(v,
              "card_present=false|hw=false|CardType=|SerialNumber=|CardStatus=|CardLifeCycle=|pin1Status=|"
              "pin1Remaining=|pin2Status=|pin2Remaining=|PIN1UnblockingAttemptsLeft=|PIN2UnblockingAttemptsLeft=|"
              "NdxFile=");
    ASSERT_EQ(object->set_attribute("auth_pin", "1234"), 0u);
    // The arguments have the right number and valid names, so the code that comes back can only be
    // about the missing card.
    struct Case {
        const char* method;
        RacArgs args;
    } cases[] = {{"sign", {"auth", "pkcs10", "00"}}, {"change_pin", {"auth", "1"}}, {"block_card", {}},
                 {"unblock_pin", {"auth", "1", "2"}}, {"create", {"cert", "a", "00"}}, {"delete", {"cert", "a"}},
                 {"write", {}}};
    for (const auto& c : cases) {
        std::string r;
        EXPECT_EQ(object->call_method(c.method, c.args, r), E_CARD_NO_CARD) << c.method;
    }
}

// --- signing ---------------------------------------------------------------------------------------

TEST_F(RacSignMyEid, Pkcs10OfTheCardsKeyVerifiesAndAForeignKeyNeedsThePolicy) {
    sh("openssl req -new -newkey rsa:1024 -nodes -subj /CN=Requester -keyout foreign.key -outform DER -out foreign.der");
    // The same request for the card's key (its signature is made anew).
    const auto bytes = vesk::testing::read_file(work_ / "foreign.der");
    // b takes the request as openssl made it; own receives it encoded again with the exchanged
    // key.
    Buffer b, own;
    ASSERT_EQ(b.assign(bytes.data(), bytes.size()), 0u);
    sComMember<ICertCertificateRequest> request;
    ASSERT_EQ(VeskLoadCertificateRequest(&b, request.put()), 0u);
    const auto cert_bytes = vesk::testing::read_file(der("auth"));
    Buffer cb;
    ASSERT_EQ(cb.assign(cert_bytes.data(), cert_bytes.size()), 0u);
    sComMember<ICertCertificate> cert;
    ASSERT_EQ(VeskLoadCertificate(&cb, cert.put()), 0u);
    sComMember<IAlgPublicKey> key;
    ASSERT_EQ(cert->get_public_key(key.put()), 0u);
    // Swapping the key makes the old signature invalid. That does no harm, because the card signs
    // the request anew.
    ASSERT_EQ(request->set_public_key(key.get()), 0u);
    ASSERT_EQ(request->encode(own), 0u);
    const std::string own_hex = hex_of(std::vector<std::uint8_t>(own.begin(), own.end()));
    const std::string foreign_hex = hex_of(bytes);

    set("auth_pin", "1234");
    std::string r;
    // One answer is enough: the consent. The PIN is already held, so no PIN dialog follows.
    ASSERT_EQ(call("sign", {"auth", "PKCS10", own_hex}, r, {step::ok()}), 0u) << VeskGetErrorDesc();
    // This kind takes hex and returns hex, while the xmlpkcs7 kinds return base64.
    put("signed.der", bytes_of_hex(r));
    // openssl checks the signature against the key inside the request. With the comparison below,
    // that key is the one in the auth certificate, so the card's auth key made the signature.
    EXPECT_NE(sh("openssl req -verify -inform DER -in signed.der -noout").find("verify OK"), std::string::npos);
    EXPECT_EQ(sh("openssl req -inform DER -in signed.der -pubkey -noout"),
              sh("openssl x509 -inform DER -in " + shell_quote(der("auth")) + " -pubkey -noout"));

    // Another key: refused before the user is asked.
    EXPECT_EQ(call("sign", {"auth", "pkcs10", foreign_hex}, r), 102u);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("differs from the certificate request's public key"),
              std::string::npos);
    // A foreign key: not without the machine's list, and then only with a yes.
    EXPECT_EQ(call("sign", {"auth", "pkcs10foreignerKey", foreign_hex}, r), E_ACCESS_DENIED);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find(kRacSignTypesKey), std::string::npos);
    // Written here with capitals and requested in lower case: the list is compared without regard
    // to case.
    rac_sign_types({"PKCS10foreignerKey"});
    ASSERT_EQ(call("sign", {"auth", "pkcs10foreignerKey", foreign_hex}, r, {step::ok()}), 0u) << VeskGetErrorDesc();
    put("foreign-signed.der", bytes_of_hex(r));
    // The signed request still carries the requester's key. Checking it with openssl's -verify
    // would use that key and not the card's, so just the keys are compared.
    EXPECT_EQ(sh("openssl req -inform DER -in foreign-signed.der -pubkey -noout"),
              sh("openssl req -inform DER -in foreign.der -pubkey -noout"));
}

// Signs the same data once without and once with its content inside, and has openssl verify both
// against the card's CA.
TEST_F(RacSignMyEid, NewPkcs7VerifiesWithOpensslDetachedAndEmbedded) {
    // The length is given because a zero byte would otherwise end the text. It counts 6 + 1 + 11 +
    // 2 + 8 = 28 bytes. The zero and the CR LF would show any step that treats the data as text.
    const std::string data("signed\0by the card\r\nand more", 28);
    put("data.bin", data);
    // The consent shows the digest in capitals, hence tr. The output still ends in a line break,
    // which the substr below cuts off.
    const std::string digest = sh("openssl dgst -sha256 -r data.bin | cut -c1-64 | tr a-f A-F");
    set("sign_pin", "123456");
    const std::string number = get("SerialNumber");
    // The second kind is written in capitals to show that case does not matter; the consent text
    // still names it in lower case.
    for (const char* kind : {"xmlpkcs7", "XMLPKCS7EMBEDDED"}) {
        SCOPED_TRACE(kind);
        const bool detached = std::string(kind) == "xmlpkcs7";
        std::string r;
        // The user has to see which card, kind, certificate and data are meant, so the whole text
        // is compared.
        const std::string consent = "The administration server asks card " + number + " to sign.\n\nKind: " +
                                    (detached ? "xmlpkcs7" : "xmlpkcs7embedded") +
                                    "\nCertificate: CN=Test User sign,O=Qorvel test (sign key)\nData: 28 bytes, "
                                    "SHA-256 " + digest.substr(0, 64) + "\n\nSign only if you expect this signature.";
        // "signature" is accepted as a name for the sign certificate here, although the shortened
        // "aut" is refused for the other one.
        ASSERT_EQ(call("sign", {"signature", kind, base64_of(data)}, r,
                       {step::expect_text(kIdcConsentText, consent), step::ok()}),
                  0u)
            << VeskGetErrorDesc();
        const auto cms = vyx::Base64DecodeStrict(r);
        ASSERT_TRUE(cms);
        put("out.der", *cms);
        // A detached signature lacks the content, so openssl needs it through -content. In both
        // branches -binary keeps line ends unchanged, and -purpose any drops the check that the
        // certificate is meant for e-mail signing.
        if (detached) {
            sh("openssl cms -verify -binary -inform DER -in out.der -content data.bin -CAfile ca.pem -purpose any "
               "-out got.bin");
        } else {
            sh("openssl cms -verify -binary -inform DER -in out.der -CAfile ca.pem -purpose any -out got.bin");
        }
        // got.bin is what openssl verified, so this covers the embedded content as well as the
        // detached one.
        EXPECT_EQ(file(work_ / "got.bin"), data);
        const std::string printed = sh("openssl cms -cmsout -print -inform DER -in out.der");
        EXPECT_NE(printed.find("signingTime"), std::string::npos);
        // The content must be absent exactly when the kind is detached; either mismatch fails.
        EXPECT_EQ(printed.find("eContent: <ABSENT>") != std::string::npos, detached) << printed;
    }
    EXPECT_EQ(get("pin2Remaining"), "3");
}

TEST_F(RacSignMyEid, Pkcs7ReplacesTheLastSignerAndKeepsItsSigningTime) {
    const std::string data = "prepared by the server";
    put("data.bin", data);
    // This signer is not issued by the test CA, so the later check against ca.pem could not
    // succeed if it were still in the result.
    sh("openssl req -x509 -newkey rsa:1024 -nodes -days 2 -subj /CN=Prepared -keyout p.key -out p.pem");
    sh("openssl cms -sign -binary -nodetach -in data.bin -signer p.pem -inkey p.key -outform DER -out prepared.der");
    // An old signing time in place of openssl's: the old signature breaks,
    // which does not matter, as the signer goes.
    auto bytes = vesk::testing::read_file(work_ / "prepared.der");
    const std::vector<std::uint8_t> oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05,
                                           0x31, 0x0F, 0x17, 0x0D};
    // If openssl encoded the attribute differently, the search would find nothing and the test
    // would stop here instead of writing past the end.
    auto at = std::search(bytes.begin(), bytes.end(), oid.begin(), oid.end());
    ASSERT_NE(at, bytes.end());
    const std::string old = "200102030405Z";
    // The 13 characters overwrite the 13 of the old time right after the pattern. Equal length
    // keeps the lengths in the surrounding DER correct. 200102030405Z stands for 2 January 2020,
    // 03:04:05, the time looked for below.
    std::copy(old.begin(), old.end(), at + std::ptrdiff_t(oid.size()));

    set("sign_pin", "123456");
    std::string r;
    ASSERT_EQ(call("sign", {"sign", "pkcs7", hex_of(bytes)}, r, {step::ok()}), 0u) << VeskGetErrorDesc();
    put("out.der", bytes_of_hex(r));
    sh("openssl cms -verify -binary -inform DER -in out.der -CAfile ca.pem -purpose any -out got.bin");
    EXPECT_EQ(file(work_ / "got.bin"), data);
    const std::string printed = sh("openssl cms -cmsout -print -inform DER -in out.der");
    // openssl pads a one-digit day with a space, hence the two spaces.
    EXPECT_NE(printed.find("Jan  2 03:04:05 2020 GMT"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("CN=Prepared"), std::string::npos) << "the replaced signer's certificate is gone";
    EXPECT_NE(printed.find("Test User sign"), std::string::npos);

    // A SignedData without a signing time, and data that is no SignedData.
    sh("openssl cms -sign -binary -nodetach -noattr -in data.bin -signer p.pem -inkey p.key -outform DER -out bare.der");
    // -noattr leaves out the signed attributes, so there is no time to take over and signing fails
    // after the consent.
    EXPECT_EQ(call("sign", {"sign", "pkcs7", hex_of(vesk::testing::read_file(work_ / "bare.der"))}, r, {step::ok()}),
              E_NOT_FOUND);
    EXPECT_EQ(call("sign", {"sign", "pkcs7", "3003020100"}, r, {step::ok()}) != 0, true);
}

// Signs XML with the auth key and has xmlsec1 check it with the public key of the auth
// certificate. This kind too needs the machine's permission.
TEST_F(RacSignMyEid, XmlSignatureWithoutReferenceUriVerifiesWithXmlsec1) {
    // The first document has no signature yet. The second has an empty one deeper inside, which
    // must give way to the new one.
    const std::vector<std::string> documents = {
        "<?xml version=\"1.0\"?>\n<doc><a>text &amp; more</a></doc>",
        "<doc><a>old</a><x><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo/>"
        "</ds:Signature></x></doc>",
    };
    set("auth_pin", "1234");
    std::string r;
    // No entry in the list yet, so the request is refused without asking the user.
    EXPECT_EQ(call("sign", {"auth", "xml", base64_of(documents[0])}, r), E_ACCESS_DENIED);
    rac_sign_types({"xml"});
    for (const std::string& doc : documents) {
        SCOPED_TRACE(doc);
        ASSERT_EQ(call("sign", {"auth", "Xml", base64_of(doc)}, r, {step::ok()}), 0u) << VeskGetErrorDesc();
        // The document goes in as base64, and the signed one comes back as hex.
        const auto bytes = bytes_of_hex(r);
        const std::string signed_doc(bytes.begin(), bytes.end());
        // The result must hold no URI attribute anywhere, so the signature's reference is made
        // without one.
        EXPECT_EQ(signed_doc.find("URI="), std::string::npos) << signed_doc;
        EXPECT_EQ(signed_doc.find("<ds:SignedInfo/>"), std::string::npos) << "the old signature is replaced";
        put("signed.xml", signed_doc);
        EXPECT_NE(sh("xmlsec1 --verify --pubkey-cert-der " + shell_quote(der("auth")) + " signed.xml").find("OK"),
                  std::string::npos);
    }
    // Not XML, and a document with a DOCTYPE: refused.
    for (const char* bad : {"not xml", "<!DOCTYPE d [<!ENTITY e \"x\">]><d>&e;</d>"})
        EXPECT_EQ(call("sign", {"auth", "xml", base64_of(bad)}, r, {step::ok()}), E_SIGN_ERROR) << bad;
}

// Shows the order of the steps: length and encoding are checked first, then consent is asked, and
// a PIN is sought after that. The wrong PIN set at the start would show up in the counter if it
// were presented.
TEST_F(RacSignMyEid, RefusedConsentCancelsBeforeAnyPinAndThePinDialogStandsIn) {
    set("sign_pin", "000000"); // wrong: any presentation would cost a try
    std::string r;
    // Cancelling the consent returns 0 with the cancel text as result, as with block_card.
    EXPECT_EQ(call("sign", {"sign", "xmlpkcs7", base64_of("data")}, r, {step::cancel()}), 0u);
    EXPECT_EQ(r, kRacCanceled);
    EXPECT_EQ(get("pin2Remaining"), "3");
    // Overlong data: refused before it is decoded.
    const std::string huge(kRacMaxInput + 1, 'A');
    EXPECT_EQ(call("sign", {"sign", "xmlpkcs7", huge}, r), E_DATA_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("longer than"), std::string::npos);
    // The asterisk is not a base64 character. No answer is scripted, so this is refused before the
    // consent.
    EXPECT_EQ(call("sign", {"sign", "xmlpkcs7", "not*base64"}, r), E_INVALID_DATA);
    // No held PIN: the card's PIN dialog, cancelled, then given.
    set("sign_pin", "");
    // An empty PIN counts as none held, so after the consent the card's own dialog appears.
    // Cancelling that one is an error, unlike cancelling the consent.
    EXPECT_EQ(call("sign", {"sign", "xmlpkcs7", base64_of("data")}, r, {step::ok(), step::cancel()}), kQoapiCanceled);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Wrong sign pin"), std::string::npos);
    // The first ok is for the consent; then the PIN is typed into the dialog and confirmed.
    EXPECT_EQ(call("sign", {"sign", "xmlpkcs7", base64_of("data")}, r,
                   {step::ok(), step::type(kvapi::kIdcPin, "123456"), step::ok()}),
              0u)
        << VeskGetErrorDesc();
    EXPECT_FALSE(r.empty());
    // Still 3: the held 000000 was never presented, and the typed PIN was right.
    EXPECT_EQ(get("pin2Remaining"), "3");
}

// A whole administration session that changes a PIN and signs, every trace
// level on: the signatures reach the server, neither the data nor the PINs
// the trace; an overlong input answers the server "Error:504:".
TEST_F(RacSignMyEid, ASessionThatSignsTracesNeitherDataNorPins) {
    const fs::path tls = scratch_.path() / "tls";
    fs::create_directories(tls);
    std::string problem;
    ASSERT_TRUE(vesk::testing::make_server_certificates(tls, &problem)) << problem;
    kelvaro_value(nullptr, "CaFile", (tls / "ca.pem").string());
    kelvaro_value(nullptr, "Version", "4.2.1");
    kelvaro_value("AllowedAdminServers", "lab", "127.0.0.1");
    rac_sign_types({"xml"});
    // The session makes its own tree.
    std::string ignored;
    (void)tree_->call_method("close", {}, ignored);
    card.reset();
    // With tree_ empty, TearDown skips closing it a second time.
    tree_.reset();

    // The PIN and the marker are unusual strings, so finding one in the trace cannot be a
    // coincidence.
    const std::string pin = "80417293";
    const std::string marker = "MarkerOfTheSignedData4711";
    const std::string reader = card_->reader();
    // Builds one server command. The values go into the XML unescaped, so they must not contain <
    // or &; the base64 text here keeps to that. For CALL the third parameter holds the method's
    // arguments joined by bars, so "sign|80417293" becomes two arguments.
    const auto run = [](const std::string& c, const std::string& p1, const std::string& p2, const std::string& p3) {
        std::string x = "<reply><mode>run</mode><command>" + c + "</command><param1>" + p1 + "</param1><param2>" +
                        p2 + "</param2><param3>" + p3 + "</param3></reply>";
        return vesk::testing::ScriptedExchange(x);
    };
    // The client sends the answer to a command with its next request. The answer to script entry 1
    // is therefore found in request 2, and that to entry 7 in request 8.
    const std::vector<vesk::testing::ScriptedExchange> script = {
        {"<reply><VersionCheck>OK</VersionCheck></reply>"},
        run("SET", reader, "auth_pin", "1234"),
        run("SET", reader, "sign_pin", "123456"),
        run("CALL", reader, "change_pin", "sign|" + pin),
        run("SET", reader, "sign_pin", pin),
        run("CALL", reader, "sign", "sign|xmlpkcs7embedded|" + base64_of(marker)),
        run("CALL", reader, "sign", "sign|xml|" + base64_of("<d>" + marker + "</d>")),
        run("CALL", reader, "sign", "sign|xmlpkcs7|" + std::string(kRacMaxInput + 1, 'A')),
        {"<reply><mode>exit</mode></reply>"},
    };
    vesk::testing::ScriptedServer server(scratch_.path(), (tls / "server.pem").string(), (tls / "server.key").string(),
                                         script, {"<reply><mode>exit</mode></reply>"});
    ASSERT_NE(server.port(), 0);
    // Three dialogs are expected: the server's wish to administer the card and the consents for
    // two signatures. The overlong third request is refused before its consent, and the PINs are
    // set by the server, so nobody types one.
    ScriptedUiHost host({step::expect_message_box("127.0.0.1 wants to administer your card", kIdYes), step::ok(),
                         step::ok()});
    set_current_host(&host);
    {
        // The inner block destroys the session while the scripted host is still in place.
        RacSession session([](std::uint32_t) {});
        session.HOST = u"127.0.0.1";
        session.PORT = std::uint32_t(server.port());
        session.LOCATION = u"rac/start";
        session.COOKIE = u"c-1";
        EXPECT_EQ(session.run(), 0u);
    }
    set_current_host(nullptr);
    EXPECT_EQ(host.verdict(), "");
    const auto got = server.requests();
    // Equal counts mean that each scripted reply was fetched once. The indexes used below depend
    // on it.
    ASSERT_EQ(got.size(), script.size());
    const auto response = [&](std::size_t i) {
        const std::string& body = got[i].body;
        const std::size_t from = body.find("<response>"), to = body.find("</response>");
        return from == std::string::npos || to == std::string::npos ? std::string("<none>")
                                                                    : body.substr(from + 10, to - from - 10);
    };
    // The SET commands answer "OK". Request 4 carries the result of change_pin, which is empty on
    // success.
    for (std::size_t i : {2, 3, 4, 5}) EXPECT_EQ(response(i).substr(0, 2), i == 4 ? "" : "OK") << got[i].body;
    EXPECT_GT(response(6).size(), 100u) << "the SignedData";
    EXPECT_EQ(response(6).find("Error"), std::string::npos) << response(6);
    EXPECT_EQ(response(7).find("Error"), std::string::npos) << response(7);
    // The error travels to the server as text, and the session itself goes on to its normal end.
    EXPECT_EQ(response(8).rfind("Error:504:", 0), 0u) << response(8);

    const std::string log = file(trace_);
    // Proves first that the signing was traced at all; with an empty log the search for secrets
    // below would pass without meaning.
    EXPECT_NE(log.find("RAC: sign xml with the sign key"), std::string::npos) << "nothing traced to " << trace_;
    // The signed data could also leak in encoded form, so its base64 and hex forms are searched
    // for too.
    for (const std::string& secret : {pin, marker, base64_of(marker), hex_of({marker.begin(), marker.end()})})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the trace";
}

} // namespace
} // namespace vesk::agent::rac
