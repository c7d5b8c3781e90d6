// Which backend serves, the terminal backend on a pseudo-terminal the test
// types into, and the Assuan answer parser.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "platform/ui/assuan.h"
#include "platform/ui/backend.h"
#include "platform/ui/tests/prompts.h"
#include "platform/ui/tests/pty.h"

namespace vesk::ui {
namespace {

// Copies the bytes with their length, so that a NUL inside is compared too.
std::string as_text(const SecureBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The rows pin the order of precedence. The names "qt" and "gtk" give the same result as an empty
// setting: pinentry with a desktop, none with neither a desktop nor a terminal.
TEST(UiBackendChoiceTest, TheUserValueThenTheMachineValueThenTheDesktopThenTheTerminal) {
    struct Case {
        const char* user;
        const char* machine;
        bool desktop, terminal;
        const char* chosen;
    } cases[] = {
        {"terminal", "pinentry", true, true, "terminal"},
        {"", "terminal", true, true, "terminal"},
        {"none", "pinentry", true, true, "none"},
        {"qt", "", true, true, "pinentry"},
        {"", "", true, false, "pinentry"},
        {"", "", false, true, "terminal"},
        {"", "", false, false, "none"},
        {"", "gtk", false, false, "none"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_backend(c.user, c.machine, c.desktop, c.terminal), c.chosen)
            << c.user << "/" << c.machine << "/" << c.desktop << c.terminal;
    // "none" gives a null pointer and not a backend that refuses, so a caller has to test the
    // result before using it.
    EXPECT_EQ(make_backend("none", ""), nullptr);
    EXPECT_STREQ(make_backend("terminal", "")->name(), "terminal");
    EXPECT_STREQ(make_backend("pinentry", "")->name(), "pinentry");
}

// The backend gets the slave's name as its device, while the test types and reads at the master
// side. Both live as long as one test.
class UiBackendTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        backend_ = make_terminal_backend(pty_.name());
    }
    testing::Pty pty_;
    std::unique_ptr<IUiBackend> backend_;
};

TEST_F(UiBackendTerminalTest, AConfirmationShowsEveryLineAndGivesOkOrCancel) {
    // Both rounds share one terminal. wait_for searches on from its last match, so the second
    // round cannot be satisfied by the first round's question.
    for (auto [keys, code] : {std::pair{"o\r", 0u}, std::pair{"c\r", E_USER_CANCELED}}) {
        CancelToken token;
        // Starts as neither expected code, so that a 0 can only come from the call.
        std::uint32_t rc = 1;
        // confirm blocks until it is answered, so it runs on a second thread while this one plays
        // the user.
        std::thread t([&] { rc = backend_->confirm("Remote card request", "line one\nline two\nline three", token); });
        const bool asked = pty_.wait_for("? ");
        if (asked) pty_.type(keys);
        else token.cancel();
        // Without a question the token was fired instead of a key, so the join returns either way.
        // The assertion waits until after it, because leaving with a joinable thread would end the
        // whole test program.
        t.join();
        ASSERT_TRUE(asked) << pty_.seen();
        EXPECT_EQ(rc, code) << keys;
    }
    // The backend writes "\n" and leaves the terminal's output flags alone, so the master side
    // reads "\r\n".
    EXPECT_NE(pty_.seen().find("Remote card request\r\nline one\r\nline two\r\nline three\r\n"), std::string::npos)
        << pty_.seen();
}

TEST_F(UiBackendTerminalTest, APinIsReadWithoutEchoAndEscapeCancels) {
    PinPrompt p = testing::login_prompt();
    CancelToken token;
    SecureBuffer pin;
    std::uint32_t rc = 1;
    std::thread t([&] { rc = backend_->ask_pin(p, token, pin); });
    const bool asked = pty_.wait_for("PIN: ");
    // The DEL byte removes the x: 5, 8, x, DEL, 1, 3 gives "5813". The literal is split because
    // "\x7f13" would be read as one long hex escape.
    if (asked) pty_.type("58x\x7f" "13\r");
    else token.cancel();
    t.join();
    ASSERT_TRUE(asked) << pty_.seen();
    EXPECT_EQ(rc, 0u) << VeskGetErrorDesc();
    EXPECT_EQ(as_text(pin), "5813");
    EXPECT_NE(pty_.seen().find("Remaining PIN attempts: 3"), std::string::npos);
    // This works because none of the prompt's own texts contains "58".
    EXPECT_EQ(pty_.seen().find("58"), std::string::npos) << "the PIN was echoed";

    std::thread t2([&] { rc = backend_->ask_pin(p, token, pin); });
    const bool again = pty_.wait_for("PIN: ");
    // Escape arrives with two digits already typed, so the cancel has a partial PIN to discard.
    if (again) pty_.type("12\x1b");
    else token.cancel();
    t2.join();
    EXPECT_EQ(rc, E_USER_CANCELED);
}

// No key is typed, so only the token can end the prompt. It may fire just before or during the
// wait; both give the same code.
TEST_F(UiBackendTerminalTest, AFiredTokenEndsAWaitingPrompt) {
    CancelToken token;
    std::uint32_t rc = 1;
    std::thread t([&] { rc = backend_->wait_card("Waiting...", "Insert card in reader.", token); });
    ASSERT_TRUE(pty_.wait_for("Insert card in reader."));
    token.cancel();
    t.join();
    EXPECT_EQ(rc, E_USER_CANCELED);
}

TEST(PinEntryAssuanTest, AnswersAreReadStrictly) {
    using S = assuan::Response::Status;
    // `data` says whether D lines are allowed: "D 1234" is bad without it. In the first D row %25
    // becomes '%', %0a a line break, and the second D line is appended, giving "12%34\n56". An ERR
    // after data leaves the value empty. The row with a NUL passes its length of 9, as the string
    // would otherwise stop there. The last two rows straddle the limit: "D " plus kMaxLine digits
    // is two bytes over, kMaxLine - 2 digits fit exactly.
    struct Case {
        std::string bytes;
        bool data;
        S status;
        std::uint32_t code;
        std::string value;
    } cases[] = {
        {"OK Pleased to meet you\n", false, S::ok, 0, ""},
        {"OK\n", false, S::ok, 0, ""},
        {"S PROGRESS 1\n# note\nOK\n", false, S::ok, 0, ""},
        {"D 12%2534%0a\nD 56\nOK\n", true, S::ok, 0, "12%34\n56"},
        {"D\nOK\n", true, S::ok, 0, ""},
        {"ERR 83886179 Operation cancelled\n", true, S::err, 83886179, ""},
        {"ERR 5\n", false, S::err, 5, ""},
        {"D 1234\nERR 99 cancelled\n", true, S::err, 99, ""},
        {"OK", false, S::more, 0, ""},
        {"D 1234\n", false, S::bad, 0, ""},
        {"D 12%3\nOK\n", true, S::bad, 0, ""},
        {"D 12%g1\nOK\n", true, S::bad, 0, ""},
        {"D 12\r\nOK\n", true, S::bad, 0, ""},
        {std::string("D 1\0002\nOK\n", 9), true, S::bad, 0, ""},
        {"INQUIRE QUALITY x\n", true, S::bad, 0, ""},
        {"ERR x\n", false, S::bad, 0, ""},
        {"ERR 99999999999 big\n", false, S::bad, 0, ""},
        {"ERR12\n", false, S::bad, 0, ""},
        {"OKAY\n", false, S::bad, 0, ""},
        {"\n", false, S::bad, 0, ""},
        {"OK\nOK\n", false, S::bad, 0, ""},
        {"D " + std::string(assuan::kMaxLine, '1') + "\nOK\n", true, S::bad, 0, ""},
        {"D " + std::string(assuan::kMaxLine - 2, '1') + "\nOK\n", true, S::ok, 0, std::string(assuan::kMaxLine - 2, '1')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(0, 40)));
        // Whole and one byte at a time read the same.
        for (std::size_t step : {c.bytes.size(), std::size_t(1)}) {
            // A fresh parser for each step size, as its state carries over from one feed to the
            // next.
            assuan::Response r(c.data);
            for (std::size_t i = 0; i < c.bytes.size(); i += step)
                r.feed(c.bytes.data() + i, std::min(step, c.bytes.size() - i));
            EXPECT_EQ(r.status(), c.status);
            if (c.status == S::err) {
                EXPECT_EQ(r.error_code(), c.code);
            }
            // An unfinished answer has no final value yet, so its data is not compared.
            if (c.status != S::more) {
                EXPECT_EQ(as_text(r.data()), c.value);
            }
        }
    }
    // A raw line break would end the Assuan line early and a raw '%' would start an escape, so all
    // three are encoded.
    EXPECT_EQ(assuan::percent_encode("a%b\nc\rd"), "a%25b%0Ac%0Dd");
}

} // namespace
} // namespace vesk::ui
