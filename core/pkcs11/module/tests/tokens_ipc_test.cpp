// The card PIN tokens over the simulator's MyEID with the standard PKCS#15
// card (two PINs), detected as the card server does, behind the real card
// manager: their information, the objects of each PIN, log-in on the card
// and the PIN's tries.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core/pkcs11/module/tests/p11_calls.h"
#include "core/pkcs11/module/tests/slot_fixture.h"
#include "core/security/logonhelper/logon_helper.h"
#include "platform/ui/backend.h"
#include "testing/soft_eid_files.h"

namespace vesk::pkcs11_test {
namespace {

using fake_cards::kMyEidPin1;
using fake_cards::kMyEidPin2;

// These IDs hold as long as the MyEID's reader is the first one of the plan, as start_myeid()
// makes it.
constexpr CK_SLOT_ID kPin1 = 0, kPin2 = 1;

class Pkcs11TokensTest : public Pkcs11SlotFixture {
protected:
    // The MyEID in reader "M": PIN-1 slot 0, PIN-2 slot 1.
    FakeReader* start_myeid() {
        // The card goes in before start(), so it is there when C_Initialize builds the slots. The
        // reader is returned so that a test can script its behaviour while the module runs.
        FakeReader* m = reader("M", kReaderPcsc, CardKind::detected);
        // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void. A
        // failure is recorded and the test goes on.
        EXPECT_EQ(m->insert(fake_cards::myeid_pkcs15_card()), 0u);
        start();
        return m;
    }
    // The result is a set, so two objects with one label count once; tests that care about
    // duplicates compare numbers of objects instead.
    std::set<std::string> labels(CK_SESSION_HANDLE s) {
        std::set<std::string> out;
        for (CK_OBJECT_HANDLE o : p11().find(s)) {
            Bytes l = p11().attr(s, o, CKA_LABEL);
            // One closing NUL is cut, so a label stored with its terminator compares equal to the
            // plain text.
            if (!l.empty() && l.back() == 0) l.pop_back();
            out.insert(text(l));
        }
        return out;
    }
    // The wrapper is built at each call because f_ is null until SetUp has fetched the function
    // list.
    P11 p11() { return P11{f_}; }
};

TEST_F(Pkcs11TokensTest, TokenInformationShowsTheReaderTheCardAndALoginRequiredWithoutProtectedPath) {
    start_myeid();
    for (CK_SLOT_ID slot : {kPin1, kPin2}) {
        SCOPED_TRACE(slot);
        const CK_TOKEN_INFO info = p11().token_info(slot);
        EXPECT_EQ(field(info.label, 32), std::string(slot == kPin1 ? "(PIN1) M" : "(PIN2) M"));
        // The whole flag word is compared, so an extra flag fails as well, be it a protected path
        // or a low PIN count.
        EXPECT_EQ(info.flags, CK_FLAGS(CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED))
            << "no PIN pad and no dialog: the application asks for the PIN itself";
        EXPECT_EQ(info.ulMaxSessionCount, 100u);
        EXPECT_EQ(info.ulSessionCount, 0u);
        EXPECT_EQ(info.ulMaxPinLen, 8u);
        EXPECT_FALSE(field(info.manufacturerID, 32).empty());
        EXPECT_FALSE(field(info.serialNumber, 16).empty());
    }
    CK_SESSION_HANDLE s = p11().open(kPin1);
    // A null PIN asks for the protected path. With no PIN pad and the backend set to "none" by
    // SetUp there is none, so the call is refused as a bad argument.
    EXPECT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_ARGUMENTS_BAD);
}

TEST_F(Pkcs11TokensTest, EachPinsTokenListsItsOwnObjectsAndNeitherListsTheCaCertificates) {
    start_myeid();
    CK_SESSION_HANDLE one = p11().open(kPin1), two = p11().open(kPin2);
    // Before the log-in only public objects are listed.
    EXPECT_EQ(labels(one), (std::set<std::string>{"Authentication", "auth"}));
    EXPECT_TRUE(p11().find_class(one, CKO_PRIVATE_KEY).empty());
    ASSERT_EQ(p11().login(one, kMyEidPin1), CKR_OK) << VeskGetErrorDesc();
    ASSERT_EQ(p11().login(two, kMyEidPin2), CKR_OK) << VeskGetErrorDesc();
    EXPECT_EQ(labels(one), (std::set<std::string>{"Authentication", "auth"}));
    EXPECT_EQ(labels(two), (std::set<std::string>{"Signature", "sign"}));
    // The exact label sets rule out CA certificates, and these counts rule out an object listed
    // twice, which a set would hide.
    EXPECT_EQ(p11().find_class(one, CKO_CERTIFICATE).size(), 1u);
    EXPECT_EQ(p11().find_class(one, CKO_PUBLIC_KEY).size(), 1u);
    EXPECT_EQ(p11().find_class(one, CKO_PRIVATE_KEY).size(), 1u);
    // More sessions and log-ins detect again and add nothing twice.
    const std::size_t before = p11().find(one).size();
    CK_SESSION_HANDLE again = p11().open(kPin1);
    // A log-in while the token is already logged in succeeds and detects the card's objects again.
    ASSERT_EQ(p11().login(again, kMyEidPin1), CKR_OK);
    EXPECT_EQ(p11().find(again).size(), before);
}

TEST_F(Pkcs11TokensTest, PrivateKeysCarryTheIdModulusAndFlagsOfTheirCertificatesKey) {
    start_myeid();
    vesk::testing::TempDir scratch;
    for (CK_SLOT_ID slot : {kPin1, kPin2}) {
        SCOPED_TRACE(slot);
        CK_SESSION_HANDLE s = p11().open(slot);
        // Private keys are listed just after a log-in, so each slot needs its own PIN before the
        // search.
        ASSERT_EQ(p11().login(s, slot == kPin1 ? kMyEidPin1 : kMyEidPin2), CKR_OK);
        const auto certs = p11().find_class(s, CKO_CERTIFICATE);
        const auto keys = p11().find_class(s, CKO_PRIVATE_KEY);
        const auto pubs = p11().find_class(s, CKO_PUBLIC_KEY);
        ASSERT_EQ(certs.size(), 1u);
        ASSERT_EQ(keys.size(), 1u);
        ASSERT_EQ(pubs.size(), 1u);
        const Bytes id = p11().attr(s, certs[0], CKA_ID);
        // Two missing IDs would compare equal, so the certificate's ID must first be shown to
        // exist.
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(p11().attr(s, keys[0], CKA_ID), id);
        EXPECT_EQ(p11().attr(s, pubs[0], CKA_ID), id);
        const Bytes modulus = p11().attr(s, keys[0], CKA_MODULUS);
        // The expected modulus is taken by OpenSSL from the certificate's own bytes, so the key is
        // checked against a source outside the module.
        EXPECT_EQ(hex_upper(modulus), openssl_modulus(p11().attr(s, certs[0], CKA_VALUE), (scratch.path() / "c.der").string()));
        EXPECT_EQ(p11().attr(s, pubs[0], CKA_MODULUS), modulus);
        EXPECT_EQ(p11().attr(s, keys[0], CKA_PUBLIC_EXPONENT), p11().attr(s, pubs[0], CKA_PUBLIC_EXPONENT));
        const CK_ULONG bits = p11().ulong_attr(s, keys[0], CKA_MODULUS_BITS);
        EXPECT_EQ(bits, 1024u);
        // 1024 bits round up to 128 bytes, so the modulus must come without a leading zero byte,
        // which would make it 129.
        EXPECT_EQ((bits + 7) / 8, modulus.size());
        EXPECT_TRUE(p11().bool_attr(s, keys[0], CKA_PRIVATE));
        EXPECT_TRUE(p11().bool_attr(s, keys[0], CKA_SENSITIVE));
        EXPECT_FALSE(p11().bool_attr(s, keys[0], CKA_EXTRACTABLE));
        EXPECT_TRUE(p11().bool_attr(s, keys[0], CKA_SIGN));
        EXPECT_EQ(p11().bool_attr(s, keys[0], CKA_ALWAYS_AUTHENTICATE), slot == kPin2)
            << "every use of a signature key needs its PIN";
        EXPECT_EQ(p11().ulong_attr(s, keys[0], CKA_KEY_TYPE), CKK_RSA);
    }
}

// All steps use one session, and each row gives the state expected after it. A refused log-in
// doesn't end an earlier one: once the right PIN has been taken, the wrong PIN returns
// CKR_PIN_INCORRECT and the session stays in the user state.
TEST_F(Pkcs11TokensTest, EveryGivenPinIsCheckedOnTheCardWhateverTheCardServerRemembers) {
    start_myeid();
    CK_SESSION_HANDLE s = p11().open(kPin1);
    CK_SESSION_INFO info{};
    struct Step {
        const char* what;
        std::string pin;
        CK_USER_TYPE type;
        CK_RV rv;
        CK_STATE state;
    } steps[] = {
        {"no officer PIN on these cards", kMyEidPin1, CKU_SO, CKR_USER_TYPE_INVALID, CKS_RO_PUBLIC_SESSION},
        {"a wrong PIN", "9999", CKU_USER, CKR_PIN_INCORRECT, CKS_RO_PUBLIC_SESSION},
        {"the right PIN", kMyEidPin1, CKU_USER, CKR_OK, CKS_RO_USER_FUNCTIONS},
        {"a wrong PIN after the card took the right one", "9999", CKU_USER, CKR_PIN_INCORRECT, CKS_RO_USER_FUNCTIONS},
        {"the right PIN with more after a NUL", std::string(kMyEidPin1) + std::string(1, '\0') + "99", CKU_USER,
         CKR_PIN_INVALID, CKS_RO_USER_FUNCTIONS},
        {"an unknown user type", kMyEidPin1, 7, CKR_USER_TYPE_INVALID, CKS_RO_USER_FUNCTIONS},
        {"a context-specific log-in without an operation", kMyEidPin1, CKU_CONTEXT_SPECIFIC,
         CKR_OPERATION_NOT_INITIALIZED, CKS_RO_USER_FUNCTIONS},
    };
    for (const Step& st : steps) {
        EXPECT_EQ(p11().login(s, st.pin, st.type), st.rv) << st.what << ": " << VeskGetErrorDesc();
        // The state is read again after each step, refused ones included, and a failure ends the
        // test because info would still hold the previous step's state.
        ASSERT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK);
        EXPECT_EQ(info.state, st.state) << st.what;
    }
    EXPECT_EQ(f_->C_Logout(s), CKR_OK);
    ASSERT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
    // The log-out takes the private key out of the search again while the session stays open.
    EXPECT_TRUE(p11().find_class(s, CKO_PRIVATE_KEY).empty());
}

TEST_F(Pkcs11TokensTest, PinCountFlagsFollowTheTriesLeft) {
    start_myeid();
    CK_SESSION_HANDLE s = p11().open(kPin2);
    // The mask leaves out the token's lasting flags, so the comparisons below see just the three
    // that depend on the tries.
    constexpr CK_FLAGS kCounts = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    EXPECT_EQ(p11().token_info(kPin2).flags & kCounts, 0u);
    // Three wrong PINs in a row move the token from low count to final try to locked. The values
    // are compared exactly, so each stage shows its own flag and not the earlier one as well.
    for (CK_FLAGS want : {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED}) {
        const CK_RV rv = p11().login(s, "000000");
        // Either answer is accepted, since the try that uses up the counter may be reported as a
        // wrong PIN or as a locked one. The flags decide the stage.
        EXPECT_TRUE(rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) << rv;
        EXPECT_EQ(p11().token_info(kPin2).flags & kCounts, want);
    }
    EXPECT_EQ(p11().login(s, kMyEidPin2), CKR_PIN_LOCKED);
    EXPECT_EQ(p11().token_info(kPin1).flags & kCounts, 0u) << "PIN 1 keeps its tries";
}

TEST_F(Pkcs11TokensTest, APinPadReaderOffersTheProtectedPathAndTakesThePinThere) {
    FakeReader* m = start_myeid();
    m->script().pinpad_pin = kMyEidPin1;
    m->script().pinpad_waits = 2;
    // The pad is switched on last, when the PIN and the number of waits it will serve are already
    // set. The card is in use by then, and the next token query must still show the new flag.
    m->script().pinpad = true;
    EXPECT_EQ(p11().token_info(kPin1).flags & CKF_PROTECTED_AUTHENTICATION_PATH, CKF_PROTECTED_AUTHENTICATION_PATH);
    CK_SESSION_HANDLE s = p11().open(kPin1);
    // The same null PIN that is a bad argument without a protected path is taken from the pad
    // here.
    EXPECT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK) << VeskGetErrorDesc();
    EXPECT_EQ(m->script().pinpad_waits.load(), 0) << "the pad was asked until the PIN was typed";
    EXPECT_EQ(p11().find_class(s, CKO_PRIVATE_KEY).size(), 1u);
    // A PIN typed into the application still goes to the card.
    EXPECT_EQ(p11().login(s, "9999"), CKR_PIN_INCORRECT);
    // The wrong PIN before it failed, so a good log-in is needed for the card server to hold the
    // PIN again in the part that follows.
    ASSERT_EQ(p11().login(s, kMyEidPin1), CKR_OK);
    // Once the card server holds the card's PIN, the pad is not asked again.
    m->script().pinpad_pin = "9999";
    m->script().pinpad_waits = 5;
    EXPECT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK) << VeskGetErrorDesc();
    EXPECT_EQ(m->script().pinpad_waits.load(), 5);
}

TEST_F(Pkcs11TokensTest, ALoginWithoutAPinAsksOnceThroughTheLogonHelpersBackend) {
    start_myeid();
    auto backend = std::make_shared<ui::ScriptedBackend>();
    logon_helper_set_backend(backend);
    // The backend is set for the whole process. The guard's destructor takes it away on every way
    // out of the test body, early returns by ASSERT included, so later tests don't get this one's
    // prompts.
    struct Unset {
        ~Unset() { logon_helper_set_backend(nullptr); }
    } unset;
    EXPECT_EQ(p11().token_info(kPin1).flags & CKF_PROTECTED_AUTHENTICATION_PATH, CKF_PROTECTED_AUTHENTICATION_PATH)
        << "a backend that can ask offers the protected path";
    // The PKCS#15 profile reports both PINs as needed while neither is
    // verified, and the helper then asks both; with PIN 2 verified only the
    // token's own PIN is asked.
    CK_SESSION_HANDLE s2 = p11().open(kPin2);
    ASSERT_EQ(p11().login(s2, kMyEidPin2), CKR_OK);
    CK_SESSION_HANDLE s = p11().open(kPin1);
    // One answer is queued for the one prompt expected; the check of the prompt count then shows
    // that PIN 2 was not asked for.
    backend->push_pin(kMyEidPin1);
    EXPECT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK) << VeskGetErrorDesc();
    const auto prompts = backend->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, ui::ScriptedBackend::Kind::pin);
    EXPECT_EQ(p11().find_class(s, CKO_PRIVATE_KEY).size(), 1u);
    // Cancel at the prompt is the application's cancel, and leaves it logged out.
    EXPECT_EQ(f_->C_Logout(s), CKR_OK);
    // The cancel stays queued through the next log-in, which brings its own PIN and opens no
    // prompt. The log-in without a PIN after it takes the cancel.
    backend->push(ui::ScriptedBackend::Kind::pin, ui::ScriptedBackend::Reply::cancel);
    EXPECT_EQ(p11().login(s, "9999"), CKR_PIN_INCORRECT) << "a given PIN is still checked on the card";
    EXPECT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_FUNCTION_CANCELED) << VeskGetErrorDesc();
    EXPECT_TRUE(p11().find_class(s, CKO_PRIVATE_KEY).empty());
}

// Every file below a folder, read whole.
std::string all_logs(const std::filesystem::path& dir) {
    std::string all;
    // A folder that can't be opened gives an empty string and no exception, which the caller must
    // rule out before it searches.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

TEST_F(Pkcs11TokensTest, WithEveryTraceLevelOnNoByteOfALoginPinReachesATraceLog) {
    auto set_flags = [](const char* module, std::uint32_t v) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Debug", module, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &v, 4), vyx::CfgOk);
    };
    set_flags("*", 0xFF);
    for (const char* m : {"vesk", "vesksm", "qocard", "vesk_pkcs11_tokens_ipc_test"}) set_flags(m, 0xFFFFFFu);
    const std::string right = "Q7v#p9Lx", wrong = "W3r0ngPn";
    // A soft EID under that PIN: slot 0.
    vesk::testing::TempDir scratch;
    // The soft EID is laid out in the data folder of the current user before start(), so the
    // module finds it at C_Initialize. No reader is added to the plan; the folder's name, alice,
    // becomes the reader's name in slot 0.
    vesk::testing::make_soft_eid(root_.path() / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert" / "alice",
                                 scratch.path(), right);
    // A fatal failure inside a helper returns just from the helper, so the test has to stop itself
    // here.
    if (HasFatalFailure()) return;
    start();
    ASSERT_EQ(field(p11().token_info(0).label, 32), "(PIN1) alice");
    CK_SESSION_HANDLE s = p11().open(0);
    // Both outcomes are run, since a refused PIN and an accepted one can take different paths with
    // different trace lines.
    EXPECT_EQ(p11().login(s, wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(p11().login(s, right), CKR_OK) << VeskGetErrorDesc();
    EXPECT_EQ(p11().find_class(s, CKO_PRIVATE_KEY).size(), 1u);
    // The module is closed before the logs are read, so what it traces while closing is searched
    // too.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    const std::string logs = all_logs(root_.path() / "log");
    // This proves that the log-in was traced; without such lines the searches for the PINs would
    // pass on nothing.
    ASSERT_NE(logs.find(" P11: C_Login: Session = 0x"), std::string::npos) << "the module's lines are in the log";
    for (const std::string& pin : {right, wrong}) {
        EXPECT_EQ(logs.find(pin), std::string::npos) << pin;
        EXPECT_EQ(logs.find(hex_upper(bytes(pin))), std::string::npos) << pin;
    }
}

} // namespace
} // namespace vesk::pkcs11_test
