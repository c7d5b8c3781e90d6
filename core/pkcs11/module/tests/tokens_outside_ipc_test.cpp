// The card PIN tokens as programs we did not write see them: opensc's
// pkcs11-tool and NSS's certutil over a soft EID and over the simulator's
// MyEID card with the standard PKCS#15 card in a private pcscd's vpcd
// reader, both served by the card server of the test's session manager; and
// a second process on the card that a first one logged in to.
#include <set>
#include <sstream>

#include "core/pkcs11/module/tests/outside_fixture.h"
#include "core/pkcs11/module/tests/p11_calls.h"

namespace vesk::pkcs11_test {
namespace {

// The default PIN of the soft EID; a test that needs the same PIN on the soft EID and on the card
// passes its own to make_alice.
const std::string kSoftPin = "12345";

// Where a test uses both tokens, the soft EID is written to disk before the session manager starts
// and the card goes in last. The slot numbers follow from the set-up: with alice she has slot 0
// and the card's two PINs have slots 2 and 3, while without her the card's PIN-1 token is at slot
// 0.
class Pkcs11TokensOutsideTest : public Pkcs11OutsideFixture {
protected:
    // A fatal assertion in here ends only this helper, so the tests look at HasFatalFailure()
    // before they go on.
    void make_alice(const std::string& pin = kSoftPin) {
        vesk::testing::TempDir scratch;
        make_soft_eid(root_.path() / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert" / "alice",
                      scratch.path(), pin);
    }
    // The arguments are appended as they stand: one string can carry several options, and the
    // caller quotes whatever needs it.
    std::string tool(const std::string& arguments, int* status) {
        return run("pkcs11-tool --module " + shell_quote(kLibrary) + " " + arguments, status);
    }
    P11 p11() { return P11{f_}; }
};

// The "ID:" values of pkcs11-tool's listing under each object of a kind
// (an object's lines follow its "<kind> Object;" line, indented).
std::multiset<std::string> ids_of(const std::string& listing, const std::string& kind) {
    // A multiset keeps repeated IDs, so two objects with one ID count as two and the size checks
    // notice a duplicate.
    std::multiset<std::string> out;
    std::istringstream in(listing);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // A line without the two leading blanks starts another object or is plain text. Either way
        // it decides anew whether the indented lines after it belong to the wanted kind.
        if (line.rfind("  ", 0) != 0) {
            inside = line.find(kind + " Object;") != std::string::npos;
            continue;
        }
        const auto at = line.find("ID:");
        // The ID counts only where it is the first word of its line; an "ID:" inside a label or
        // another value is passed over.
        if (!inside || at == std::string::npos || line.find_first_not_of(' ') != at) continue;
        // For "  ID:         45" the match is at 2, the search for the value starts at 5, behind
        // the colon, and the result is "45".
        out.insert(line.substr(line.find_first_not_of(' ', at + 3)));
    }
    return out;
}

TEST_F(Pkcs11TokensOutsideTest, PkcsToolListsTheObjectsOfTheSoftEidAndOfBothPinsOfTheVpcdCard) {
    make_alice();
    if (HasFatalFailure()) return;
    start_sessman();
    insert_myeid();
    struct Token {
        CK_SLOT_ID slot;
        std::string pin;
    } tokens[] = {{0, kSoftPin}, {2, fake_cards::kMyEidPin1}, {3, fake_cards::kMyEidPin2}};
    for (const Token& t : tokens) {
        SCOPED_TRACE(t.slot);
        int status = -1;
        const std::string listing =
            tool("--slot " + std::to_string(t.slot) + " --login --pin " + t.pin + " -O", &status);
        ASSERT_EQ(status, 0) << listing;
        const auto certs = ids_of(listing, "Certificate"), keys = ids_of(listing, "Private Key"),
                   pubs = ids_of(listing, "Public Key");
        // With exactly one certificate, the two comparisons below also prove that there is one
        // private and one public key, and that all three carry the same ID, which is how
        // applications pair them.
        ASSERT_EQ(certs.size(), 1u) << listing;
        EXPECT_EQ(keys, certs) << listing;
        EXPECT_EQ(pubs, certs) << listing;
        // Without the log-in the private key is not listed.
        const std::string open = tool("--slot " + std::to_string(t.slot) + " -O", &status);
        ASSERT_EQ(status, 0) << open;
        EXPECT_TRUE(ids_of(open, "Private Key").empty()) << open;
        EXPECT_EQ(ids_of(open, "Certificate"), certs) << open;
    }

    // Each private key's modulus is its certificate's, as OpenSSL reads it.
    vesk::testing::TempDir scratch;
    // From here on the module runs in this process, not in a pkcs11-tool child, so it needs its
    // own C_Initialize and its own log-ins.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    for (const Token& t : tokens) {
        SCOPED_TRACE(t.slot);
        CK_SESSION_HANDLE s = p11().open(t.slot);
        ASSERT_EQ(p11().login(s, t.pin), CKR_OK) << VeskGetErrorDesc();
        const auto certs = p11().find_class(s, CKO_CERTIFICATE);
        const auto keys = p11().find_class(s, CKO_PRIVATE_KEY);
        ASSERT_EQ(certs.size(), 1u);
        ASSERT_EQ(keys.size(), 1u);
        // Equal IDs show only that the objects claim to belong together; the modulus shows that
        // the key really is the one in the certificate.
        EXPECT_EQ(hex_upper(p11().attr(s, keys[0], CKA_MODULUS)),
                  openssl_modulus(p11().attr(s, certs[0], CKA_VALUE), (scratch.path() / "cert.der").string()));
    }
}

TEST_F(Pkcs11TokensOutsideTest, PkcsToolShowsTheLabelsAndThePinCountFlagsAsTheTriesRunOut) {
    start_sessman();
    insert_myeid();
    const std::string reader = cardsim::PrivatePcscd::reader_name(0);
    int status = -1;
    std::string tokens = tool("-T", &status);
    ASSERT_EQ(status, 0) << tokens;
    // A token label has 32 bytes. "(PIN1) " takes 7 of them, which leaves 25 for the reader's
    // name.
    EXPECT_NE(tokens.find("token label        : (PIN1) " + reader.substr(0, 25)), std::string::npos) << tokens;
    EXPECT_NE(tokens.find("token label        : (PIN2) " + reader.substr(0, 25)), std::string::npos) << tokens;
    EXPECT_NE(tokens.find("login required"), std::string::npos) << tokens;
    // With all tries left none of the PIN count flags is set, so pkcs11-tool prints no line about
    // the user PIN.
    EXPECT_EQ(tokens.find("user PIN"), std::string::npos) << tokens;
    // Each turn spends one try on the card, so the order of the flags matters: 2 tries left give
    // the low count, 1 gives the final try and 0 gives the locked PIN.
    for (const char* flag : {"user PIN count low", "final user PIN try", "user PIN locked"}) {
        const std::string wrong = tool("--slot 0 --login --pin 0000 -O", &status);
        EXPECT_NE(status, 0) << wrong;
        // Only the common start of the error name is compared, because the answer may change from
        // an incorrect to a locked PIN along the way.
        EXPECT_NE(wrong.find("CKR_PIN_"), std::string::npos) << wrong;
        tokens = tool("--slot 0 -T", &status);
        ASSERT_EQ(status, 0) << tokens;
        EXPECT_NE(tokens.find(flag), std::string::npos) << tokens;
    }
}

TEST_F(Pkcs11TokensOutsideTest, ASecondProcessStaysLoggedOutAndHasItsOwnPinCheckedAfterTheFirstLoggedIn) {
    start_sessman();
    insert_myeid();
    // This process logs in to the PIN-1 token; the card server now holds the PIN.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = p11().open(0);
    ASSERT_EQ(p11().login(s, fake_cards::kMyEidPin1), CKR_OK) << VeskGetErrorDesc();
    ASSERT_EQ(p11().find_class(s, CKO_PRIVATE_KEY).size(), 1u);
    // The three flags are masked out together, so that a comparison with one of them also proves
    // that the other two are clear.
    constexpr CK_FLAGS kCounts = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    ASSERT_EQ(p11().token_info(0).flags & kCounts, 0u);

    int status = -1;
    const std::string tokens = tool("--slot 0 -T", &status);
    ASSERT_EQ(status, 0) << tokens;
    EXPECT_NE(tokens.find("login required"), std::string::npos) << tokens;
    const std::string open = tool("--slot 0 -O", &status);
    ASSERT_EQ(status, 0) << open;
    EXPECT_TRUE(ids_of(open, "Private Key").empty()) << open;
    // The PIN the card server holds from the first process must not stand in for this wrong one,
    // which has to be refused by the card.
    const std::string wrong = tool("--slot 0 --login --pin 9999 -O", &status);
    EXPECT_NE(status, 0) << wrong;
    EXPECT_NE(wrong.find("CKR_PIN_INCORRECT"), std::string::npos) << wrong;
    // Equality with the low-count flag alone means 2 tries are left: one wrong log-in cost exactly
    // one try.
    EXPECT_EQ(p11().token_info(0).flags & kCounts, CKF_USER_PIN_COUNT_LOW) << "the card's counter dropped once";
    const std::string right = tool("--slot 0 --login --pin " + std::string(fake_cards::kMyEidPin1) + " -O", &status);
    ASSERT_EQ(status, 0) << right;
    EXPECT_EQ(ids_of(right, "Private Key").size(), 1u) << right;
    EXPECT_EQ(p11().token_info(0).flags & kCounts, 0u) << "the right PIN gave the tries back";
}

TEST_F(Pkcs11TokensOutsideTest, NssListsTheCertificatesOfTheSoftEidAndTheVpcdCard) {
    // One PIN file serves both PIN-1 tokens.
    make_alice(fake_cards::kMyEidPin1);
    if (HasFatalFailure()) return;
    start_sessman();
    insert_myeid();
    const fs::path db = root_.path() / "nssdb";
    fs::create_directories(db);
    int status = -1;
    std::string out = run_command("certutil -N -d sql:" + shell_quote(db.string()) + " --empty-password 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    // This enters the module in the new database; the certutil call below names only the database
    // and finds the library through it.
    out = run("modutil -force -dbdir sql:" + shell_quote(db.string()) + " -add Vesk -libfile " + shell_quote(kLibrary),
              &status);
    ASSERT_EQ(status, 0) << out;
    // NSS asks for each token's PIN from the file, the soft EID's first.
    const fs::path pins = root_.path() / "pins.txt";
    std::ofstream(pins) << fake_cards::kMyEidPin1 << "\n";
    out = run("certutil -L -h all -d sql:" + shell_quote(db.string()) + " -f " + shell_quote(pins.string()), &status);
    // NSS names a certificate on a token as the token's label, a colon and the certificate's
    // label.
    EXPECT_NE(out.find("(PIN1) alice:Authentication"), std::string::npos) << out;
    const std::string reader = cardsim::PrivatePcscd::reader_name(0);
    const std::string label = ("(PIN1) " + reader).substr(0, 32);
    // If the cut at 32 bytes falls right behind a blank, that blank cannot be told from the
    // label's padding, so it is dropped before the comparison.
    std::string trimmed = label;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    EXPECT_NE(out.find(trimmed + ":Authentication"), std::string::npos) << out;
}

TEST_F(Pkcs11TokensOutsideTest, TheVpcdCardsRemovalClosesTheSessionsAndItsReturnRefreshesTheToken) {
    start_sessman();
    insert_myeid();
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // The 101st session of a token is refused.
    std::vector<CK_SESSION_HANDLE> sessions;
    for (int i = 0; i < 100; ++i) sessions.push_back(p11().open(0));
    CK_SESSION_HANDLE extra = 0;
    EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &extra), CKR_SESSION_COUNT);
    ASSERT_EQ(p11().login(sessions[0], fake_cards::kMyEidPin1), CKR_OK) << VeskGetErrorDesc();
    CK_SESSION_INFO info{};
    ASSERT_EQ(f_->C_GetSessionInfo(sessions[99], &info), CKR_OK);
    // The log-in was made through session 0 but holds for the token, so the last session shows the
    // user's state as well.
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);

    card_->remove();
    // The card's removal arrives as an event; wait for it, within bounds.
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The loop also ends at the time limit without a complaint; the checks on all sessions below
    // then report the failure.
    while (f_->C_GetSessionInfo(sessions[99], &info) == CKR_OK && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    for (CK_SESSION_HANDLE s : sessions) EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
    CK_TOKEN_INFO token{};
    EXPECT_EQ(f_->C_GetTokenInfo(0, &token), CKR_TOKEN_NOT_PRESENT);

    card_.reset();
    insert_myeid();
    // The limit counts from the first deadline, so this wait ends at the latest two minutes after
    // the card was taken out.
    while (f_->C_GetTokenInfo(0, &token) != CKR_OK && std::chrono::steady_clock::now() < end + 60s)
        std::this_thread::sleep_for(20ms);
    token = p11().token_info(0);
    // The sessions closed by the removal must have been taken off the count too, or the full 100
    // would block every new one.
    EXPECT_EQ(token.ulSessionCount, 0u);
    EXPECT_EQ(token.flags & CKF_LOGIN_REQUIRED, CKF_LOGIN_REQUIRED);
    EXPECT_FALSE(field(token.serialNumber, 16).empty());
    CK_SESSION_HANDLE again = p11().open(0);
    ASSERT_EQ(f_->C_GetSessionInfo(again, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION) << "the log-in went with the card";
    EXPECT_EQ(p11().find_class(again, CKO_CERTIFICATE).size(), 1u);
}

} // namespace
} // namespace vesk::pkcs11_test
