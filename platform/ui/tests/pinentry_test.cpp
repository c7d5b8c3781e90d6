// The pinentry backend against a stand-in that speaks the protocol from a
// script and records what it was sent, and against Debian's pinentry-tty
// on a pseudo-terminal the test types into.
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "platform/ui/backend.h"
#include "platform/ui/tests/prompts.h"
#include "platform/ui/tests/pty.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk::ui {
namespace {

std::string as_text(const SecureBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

using testing::login_prompt;

class PinEntryFakeProgramTest : public ::vesk::testing::RootedTest {
protected:
    void SetUp() override {
        script_ = (root_.path() / "script").string();
        log_ = (root_.path() / "log").string();
        ::setenv("FAKE_PINENTRY_SCRIPT", script_.c_str(), 1);
        ::setenv("FAKE_PINENTRY_LOG", log_.c_str(), 1);
        ::unsetenv("GPG_TTY");
        backend_ = make_pinentry_backend(::vesk::testing::helper_path("fake_pinentry_helper"));
    }
    void script(const std::string& lines) { std::ofstream(script_) << lines; }
    std::string log() {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string script_, log_;
    std::unique_ptr<IUiBackend> backend_;
};

TEST_F(PinEntryFakeProgramTest, TheTypedPinComesBackDecodedAfterTheDialogTexts) {
    script("D 12%2534\\nOK\n");
    CancelToken token;
    SecureBuffer pin;
    ASSERT_EQ(backend_->ask_pin(login_prompt(), token, pin), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(as_text(pin), "12%34");
    const std::string sent = log();
    // Each line is searched for on its own, so the order among them is not checked. The
    // description and the remaining attempts are expected as one SETDESC, joined by %0A.
    for (const char* line : {"SETTITLE PIN needed for authentication\n",
                             "SETDESC Enter authentication PIN for the smart card.%0ARemaining PIN attempts: 3\n",
                             "SETPROMPT PIN:\n", "SETERROR Wrong PIN!\n", "SETOK Login\n", "SETCANCEL Cancel\n",
                             "GETPIN\n", "BYE\n"})
        EXPECT_NE(sent.find(line), std::string::npos) << line << " in:\n" << sent;
}

TEST_F(PinEntryFakeProgramTest, AThreeLineConfirmationIsOneDescriptionAndOkAndCancelComeBack) {
    // Two answers for the two calls below: the first confirm takes OK, the second takes the ERR
    // line with the cancel code.
    script("OK\nERR 83886179 Operation cancelled <Pinentry>\n");
    CancelToken token;
    EXPECT_EQ(backend_->confirm("Remote card request", "Origin: a\nCertificate: b\nDigest: c", token), 0u);
    EXPECT_EQ(backend_->confirm("Remote card request", "Origin: a\nCertificate: b\nDigest: c", token),
              E_USER_CANCELED);
    const std::string sent = log();
    // CONFIRM is part of the searched text, so the full description has to come directly before
    // the question.
    EXPECT_NE(sent.find("SETDESC Origin: a%0ACertificate: b%0ADigest: c\nCONFIRM\n"), std::string::npos) << sent;
}

TEST_F(PinEntryFakeProgramTest, AChoiceIsOfferedOneEntryAtATime) {
    // "Not confirmed" turns down the first entry and moves on to the second, which OK accepts; the
    // expected index is therefore 1.
    script("ERR 83886194 Not confirmed\nOK\n");
    CancelToken token;
    std::vector<Choice> entries = {{{"Subject: CN=One", "Issuer: CN=CA"}}, {{"Subject: CN=Two", "Issuer: CN=CA"}}};
    // Starts outside the list, so that a call that never sets it is noticed.
    std::size_t chosen = 9;
    ASSERT_EQ(backend_->choose("Choose a certificate", "", entries, token, chosen), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(chosen, 1u);
    const std::string sent = log();
    EXPECT_NE(sent.find("SETNOTOK Next\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("SETDESC Subject: CN=One%0AIssuer: CN=CA%0A(1 of 2)\nCONFIRM\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("SETDESC Subject: CN=Two%0AIssuer: CN=CA%0A(2 of 2)\nCONFIRM\n"), std::string::npos) << sent;
}

TEST_F(PinEntryFakeProgramTest, StrayOrBrokenAnswersAndADeadProgramFailWithoutAPin) {
    // Each answer is one script line. "D 1234", OK and a further OK has to fail although a
    // complete PIN came first. Of the ERR codes, the cancel and the time-out count as the user's
    // cancel, the general error as a failed dialog.
    struct Case {
        const char* answer;
        std::uint32_t code;
    } cases[] = {
        {"DIE", E_DIALOG_FAILED},
        {"INQUIRE QUALITY 12", E_DIALOG_FAILED},
        {"D 12%ZZ\\nOK", E_DIALOG_FAILED},
        {"D 12%3", E_DIALOG_FAILED},
        {"HELLO", E_DIALOG_FAILED},
        {"ERR", E_DIALOG_FAILED},
        {"ERR 83886179 Operation cancelled", E_USER_CANCELED},
        {"ERR 83886142 Timeout", E_USER_CANCELED},
        {"ERR 83886081 General error", E_DIALOG_FAILED},
        {"D 1234\\nOK\\nOK", E_DIALOG_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        script(std::string(c.answer) + "\n");
        std::filesystem::remove(script_ + ".pos");
        CancelToken token;
        SecureBuffer pin;
        EXPECT_EQ(backend_->ask_pin(login_prompt(), token, pin), c.code);
        EXPECT_TRUE(pin.empty());
    }
    // With "D " this is a line of 1202 bytes, over the 1000 that the Assuan protocol allows. It
    // has to fail and not come back as a shortened PIN.
    const std::string long_line = "D " + std::string(1200, '1') + "\\nOK\n";
    script(long_line);
    std::filesystem::remove(script_ + ".pos");
    CancelToken token;
    SecureBuffer pin;
    EXPECT_EQ(backend_->ask_pin(login_prompt(), token, pin), E_DIALOG_FAILED);
    EXPECT_TRUE(pin.empty());
}

// Every kind of prompt ends when its token fires, also while the program
// never answers; the program is killed, not waited for.
TEST_F(PinEntryFakeProgramTest, ACancelledTokenEndsAProgramThatNeverAnswers) {
    struct Case {
        const char* name;
        const char* command;
        std::function<std::uint32_t(IUiBackend&, const CancelToken&)> call;
    } cases[] = {
        {"pin", "GETPIN",
         [](IUiBackend& b, const CancelToken& t) {
             SecureBuffer pin;
             return b.ask_pin(login_prompt(), t, pin);
         }},
        {"pad", "MESSAGE", [](IUiBackend& b, const CancelToken& t) { return b.show_pinpad(login_prompt(), t); }},
        {"confirm", "CONFIRM", [](IUiBackend& b, const CancelToken& t) { return b.confirm("T", "a\nb", t); }},
        {"wait card", "MESSAGE",
         [](IUiBackend& b, const CancelToken& t) { return b.wait_card("Waiting...", "Insert card in reader.", t); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script("HANG\n");
        std::filesystem::remove(script_ + ".pos");
        // Two cases wait for MESSAGE; an old log would let the second one's token fire before its
        // program has the request.
        std::filesystem::remove(log_);
        CancelToken token;
        // The prompt blocks this thread, so another one fires the token. It looks for the command
        // up to 3000 times, 10 ms apart, so about 30 seconds, and then cancels anyway: the call
        // still returns, and the last check reports the absent command.
        std::thread canceller([&] {
            // Once the program has the request.
            for (int i = 0; i < 3000 && log().find(c.command) == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            token.cancel();
        });
        EXPECT_EQ(c.call(*backend_, token), E_USER_CANCELED);
        canceller.join();
        EXPECT_NE(log().find(c.command), std::string::npos);
    }
}

// A program that cannot be started has to give the same code as a dialog that broke off, not a
// cancel.
TEST(PinEntryProgramTest, AMissingProgramFailsTheDialog) {
    CancelToken token;
    SecureBuffer pin;
    auto backend = make_pinentry_backend("/nonexistent/pinentry");
    EXPECT_EQ(backend->ask_pin(login_prompt(), token, pin), E_DIALOG_FAILED);
}

TEST(PinEntryProgramTest, ThePinTypedIntoPinentryTtyComesBack) {
    testing::Pty pty;
    ASSERT_TRUE(pty.ok());
    ::setenv("GPG_TTY", pty.name().c_str(), 1);
    auto backend = make_pinentry_backend("pinentry-tty");
    CancelToken token;
    SecureBuffer pin;
    std::uint32_t rc = 1;
    // ask_pin blocks until the PIN is typed, so it runs beside this thread, which waits for the
    // prompt on the pseudo-terminal named in GPG_TTY.
    std::thread asker([&] { rc = backend->ask_pin(login_prompt(), token, pin); });
    const bool prompted = pty.wait_for("PIN: ");
    if (prompted) pty.type("4321\r");
    else token.cancel();
    asker.join();
    ::unsetenv("GPG_TTY");
    // Checked only after the thread is joined and GPG_TTY is removed, since a failed ASSERT leaves
    // the test at once.
    ASSERT_TRUE(prompted) << pty.seen();
    EXPECT_EQ(rc, 0u) << VeskGetErrorDesc();
    EXPECT_EQ(as_text(pin), "4321");
    EXPECT_NE(pty.seen().find("Wrong PIN!"), std::string::npos);
    EXPECT_NE(pty.seen().find("Remaining PIN attempts: 3"), std::string::npos);
    // None of the prompt's texts contains these digits, so finding them would mean that the typed
    // PIN was shown.
    EXPECT_EQ(pty.seen().find("4321"), std::string::npos) << "the PIN was echoed";
}

} // namespace
} // namespace vesk::ui
