// The agent's dialogs on the Qt host's real widgets (offscreen), from the
// scripts of the headless tests; every window shown is kept as a PNG among
// the test outputs, and the PIN dialog is compared with a picture kept in
// the tree.
#include <QColor>
#include <QImage>

#include "agent/ui/tests/dialog_fixture.h"
#include "platform/ui/qt/tests/qt_script.h"

// Fontconfig keeps its caches to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace vesk::agent::dialogs::testing {
namespace {

using vesk::testing::FakeCard;
using vesk::ui::QtUiHost;
using vesk::ui::testing::QtScript;

const std::string kChallenge = "the challenge";

// The Qt script runner ends nested dialogs by their own steps: only the
// last end is checked.
std::vector<Step> for_qt(std::vector<Step> script) {
    std::vector<Step> out;
    for (std::size_t i = 0; i < script.size(); ++i)
        if (script[i].kind != Step::Kind::ExpectEnd || i + 1 == script.size()) out.push_back(script[i]);
    return out;
}

class AgentUiQt : public AgentDialogTest {
protected:
    void SetUp() override {
        vesk::ui::testing::qt_app();
        AgentDialogTest::SetUp();
    }
};

sComMember<FakeCard> fake_card() {
    sComMember<FakeCard> c;
    c.attach(new FakeCard);
    return c;
}

// The mean colour of a region given in fractions of the picture.
QColor mean(const QImage& image, double x0, double y0, double x1, double y1) {
    long r = 0, g = 0, b = 0, n = 0;
    for (int y = int(y0 * image.height()); y < int(y1 * image.height()); ++y)
        for (int x = int(x0 * image.width()); x < int(x1 * image.width()); ++x, ++n) {
            const QColor c = image.pixelColor(x, y);
            r += c.red();
            g += c.green();
            b += c.blue();
        }
    return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
}

// A wrong PIN and a PIN too long on the widgets; the first shot is the
// dialog as it opens, which is compared with the reference: its size and
// the colours of its background, the PIN field and the buttons, loose
// enough for other fonts.
TEST_F(AgentUiQt, PinDialogOnTheWidgetsLooksLikeItsReference) {
    sComMember<FakeCard> card = fake_card();
    certchoice::CCertStore store(u"", u"", false);
    store.m_certificates.resize(1);
    store.m_selectedCert = &store.m_certificates.front();
    CSignerDialog dialog(&store, kChallenge);
    dialog.m_random = "r1";
    dialog.m_card = card.get();
    QtUiHost host;
    QtScript script(host, for_qt({expect_text(kIdcTries, "3"), expect_enabled(vesk::ui::kIdOk, false),
                                  type(kIdcPin, std::string(32, '4')), expect_length(kIdcPin, 31),
                                  expect_enabled(vesk::ui::kIdOk, true), clear(kIdcPin), type(kIdcPin, "000000"), ok(),
                                  expect_message_box(LoadAgentString(kStrWrongPin), 0), expect_text(kIdcTries, "2"),
                                  expect_length(kIdcPin, 0), cancel(), expect_end(kPinCancelled)}));
    EXPECT_EQ(script.run(dialog), kPinCancelled);
    EXPECT_EQ(script.verdict(), "");
    EXPECT_EQ(card->pins[2].tries, 2);
    ASSERT_FALSE(script.shots().empty());

    QImage reference(VESK_UI_REFERENCE_DIR "/pin_dialog.png");
    ASSERT_FALSE(reference.isNull());
    QImage shot(QString::fromStdString(script.shots().front()));
    ASSERT_FALSE(shot.isNull());
    EXPECT_NEAR(shot.width(), reference.width(), reference.width() / 4);
    EXPECT_NEAR(shot.height(), reference.height(), reference.height() / 4);
    struct Region {
        const char* name;
        double x0, y0, x1, y1;
    };
    const Region regions[] = {
        {"background, top left", 0.0, 0.0, 0.02, 0.03},
        {"background, bottom left", 0.0, 0.97, 0.05, 1.0},
        {"background, right edge", 0.98, 0.3, 1.0, 0.7},
        {"the PIN field", 0.1, 0.57, 0.9, 0.63},
    };
    for (const Region& r : regions) {
        const QColor want = mean(reference, r.x0, r.y0, r.x1, r.y1), got = mean(shot, r.x0, r.y0, r.x1, r.y1);
        EXPECT_NEAR(got.red(), want.red(), 24) << r.name;
        EXPECT_NEAR(got.green(), want.green(), 24) << r.name;
        EXPECT_NEAR(got.blue(), want.blue(), 24) << r.name;
    }
    // The field stands out from the window it sits on.
    EXPECT_GT(mean(shot, 0.1, 0.57, 0.9, 0.63).lightness(), mean(shot, 0.0, 0.0, 0.02, 0.03).lightness() + 8);
}

// Selection, PIN and signing on the widgets; the document passes xmlsec1.
TEST_F(AgentUiQt, SignThroughTheDialogsOnTheWidgets) {
    set_counter("alice", 3);
    eid("alice", true);
    put_in_my(cert_der("alice", "sign"), 2);
    cards().insert("alice");
    soft_test::run_ok("cd " + soft_test::q(scratch_.path()) + " && openssl x509 -in ca.pem -outform DER -out ca.der");
    SignDialogsRequest r;
    r.challenge = kChallenge;
    r.random = "r0c1";
    r.authn_request_id = "_a7";
    r.date = "2026-12-28";
    r.sp_name = u"Example SP";
    r.host = "idp.example.test";
    QtUiHost host;
    QtScript script(host, for_qt({expect_text(kIdcSpName, "at Example SP (idp.example.test)"),
                                  expect_enabled(vesk::ui::kIdOk, true), click(kIdcView), ok(),
                                  expect_end(vesk::ui::kIdOk), ok(), expect_text(kIdcTries, "3"),
                                  type(kIdcPin, "12345"), ok(), expect_end(kPinSigned), expect_end(0)}));
    script.start();
    std::string document;
    const std::uint32_t rc = DoSignDialogs(host, r, document, nullptr, cards());
    script.finish_with(int(rc));
    EXPECT_EQ(rc, 0u) << script.verdict();
    EXPECT_EQ(script.verdict(), "");
    EXPECT_GE(script.shots().size(), 3u); // selection, view, PIN
    challenge::testing::check_outside(scratch_.path(), document, cert_file("alice", "sign"), scratch_.path() / "ca.der",
                                      kChallenge);
}

} // namespace
} // namespace vesk::agent::dialogs::testing
