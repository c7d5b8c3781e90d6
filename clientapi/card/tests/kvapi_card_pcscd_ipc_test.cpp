// The card exports and their dialogs against the simulated MyEID with its
// standard PKCS#15 card (PIN 1 "1234", PIN 2 "123456", PUK "12345678", three
// tries) in a private pcscd's vpcd reader, served by the card server that
// the session manager of a prepared root starts; and against a soft EID of
// the test's user, made by openssl, in its soft reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <optional>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "clientapi/card/card_handle.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/card_with_session_manager.h"
#include "testing/soft_eid_files.h"
#include "testing/temp_root.h"
#include "testing/trace_file.h"

namespace vesk::kvapi {
namespace {

namespace fs = std::filesystem;
using namespace vesk::ui;
using namespace vesk::ui::step;

const std::string kBin = VESK_BIN_DIR;
constexpr const char* kSoftReader = "Asoft";

class KvapiCardPcscd : public vesk::testing::CardRootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        ASSERT_EQ(vesk::testing::prepare_card_root(root_.path()), "");
        // A soft EID beside the card, with the counter its import writes.
        vesk::testing::make_soft_eid(paths::data_dir() / "Kelvaro" / "SoftCert" / kSoftReader, scratch_.path(),
                                     "24680");
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", (std::string("Kelvacard\\") + kSoftReader).c_str(),
                                  vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        const std::uint32_t tries = 3;
        ASSERT_EQ(vyx::CfgSetValue(k, "PinCounter", vyx::CfgTypeDword, 0, 0, &tries, sizeof tries), vyx::CfgOk);
        // Every trace line of this process into one file of the root.
        ASSERT_EQ(vesk::testing::trace_everything_to(trace_), "");
        start_card({"--pkcs15", "--bits", "1024"}, kBin);
        if (HasFatalFailure()) return;
        start_library();
    }
    void TearDown() override {
        set_current_host(nullptr);
        CardRootedTest::TearDown();
        // The next test's root names its own file (or none).
        vyx::DbgReset();
    }
    template <class Call>
    std::uint32_t with(std::vector<Step> script, Call call) {
        ScriptedUiHost host(std::move(script));
        set_current_host(&host);
        const std::uint32_t rc = call();
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        return rc;
    }
    // The trace of this process, which holds none of `pins`.
    void expect_no_pin_traced(const std::vector<std::string>& pins, const char* some_line) {
        std::ifstream in(trace_);
        std::stringstream text;
        text << in.rdbuf();
        const std::string log = text.str();
        EXPECT_NE(log.find(some_line), std::string::npos) << "nothing traced to " << trace_;
        for (const std::string& pin : pins) EXPECT_EQ(log.find(pin), std::string::npos) << pin << " in the trace";
    }
    const fs::path trace_ = root_.path() / "trace.log";
};

// The same root, card and soft EID for the dialogs' and the selection's suites.
class PinDialogsPcscd : public KvapiCardPcscd {};
class ReaderSelectPcscd : public KvapiCardPcscd {};

TEST_F(PinDialogsPcscd, ChangeBlockAndUnblockTheCardsPins) {
    QoapiCardHandle* h = nullptr;
    ASSERT_EQ(with({}, [&] { return QOAPI_OpenCard(card_->reader().c_str(), "Insert your card in", &h); }), 0u)
        << VeskGetErrorDesc();
    ASSERT_NE(h, nullptr);

    // The authentication PIN: a wrong old PIN counts down, then the change.
    EXPECT_EQ(with({expect_text(kIdcTries, "3"), type(kIdcOldPin, "90817263"), type(kIdcNewPin, "58371946"),
                    type(kIdcConfirmPin, "58371946"), ok(), expect_message_box("Wrong PIN!", 0),
                    expect_text(kIdcTries, "2"), type(kIdcOldPin, "1234"), type(kIdcNewPin, "58371946"),
                    type(kIdcConfirmPin, "58371946"), ok(),
                    expect_message_box("The authentication PIN has been changed.", 0)},
                   [&] { return QOAPI_ChangePin(h, kQoapiPinAuth); }),
              0u);
    std::uint16_t remain = 0;
    EXPECT_EQ(QOAPI_CardPinRemain(h, kQoapiPinAuth, &remain), 0u);
    EXPECT_EQ(remain, 3);

    // Three wrong signature PINs block it.
    EXPECT_EQ(with({type(kIdcPin, "61528394"), ok(), expect_message_box("Wrong PIN!", 0), expect_text(kIdcPinTries, "2"),
                    type(kIdcPin, "61528395"), ok(), expect_message_box("Wrong PIN!", 0),
                    expect_text(kIdcPinTries, "1"), type(kIdcPin, "61528396"), ok()},
                   [&] { return QOAPI_VerifyPin(h->card.get(), 0); }),
              0xE200000Eu);
    EXPECT_EQ(QOAPI_CardPinRemain(h, kQoapiPinSign, &remain), 0u);
    EXPECT_EQ(remain, 0);

    // The PUK: a wrong one is refused and the dialog stays; the right one
    // sets the new PIN, which then verifies.
    EXPECT_EQ(with({type(kIdcPuk, "83746529"), type(kIdcNewPin, "71625384"), type(kIdcConfirmPin, "71625384"), ok(),
                    expect_message_box("Wrong PUK code entered.", 0), type(kIdcPuk, "12345678"),
                    type(kIdcNewPin, "71625384"), type(kIdcConfirmPin, "71625384"), ok(),
                    expect_message_box("The signature PIN has been changed.", 0)},
                   [&] { return QOAPI_UnblockPin(h, kQoapiPinSign); }),
              0u);
    EXPECT_EQ(QOAPI_CardPinRemain(h, kQoapiPinSign, &remain), 0u);
    EXPECT_EQ(remain, 3);
    EXPECT_EQ(QOAPI_CloseCard(h), 0u);

    // A fresh handle: the new PINs are the card's.
    ASSERT_EQ(QOAPI_OpenCardEx(card_->reader().c_str(), &h), 0u);
    EXPECT_EQ(h->card->verify_pin("58371946", kPinAuth), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(h->card->verify_pin("71625384", kPinSign), 0u) << VeskGetErrorDesc();
    char* name = nullptr;
    std::uint32_t flags = 0;
    EXPECT_EQ(QOAPI_CardInfo(h, &name, nullptr, &flags), 0u) << VeskGetErrorDesc();
    EXPECT_NE(flags & kQoapiCardForeign, 0u) << name;
    EXPECT_EQ(QOAPI_FreeString(name), 0u);
    EXPECT_EQ(QOAPI_CloseCard(h), 0u);
    expect_no_pin_traced({"90817263", "58371946", "61528394", "61528395", "61528396", "83746529", "71625384"},
                         "CChangePinDlg<IDD>::TryToChangePin() -> CHANGE AUTH PIN");
}

TEST_F(ReaderSelectPcscd, OffersTheCardServersReadersSortedAndNeverTheSoftOne) {
    std::vector<std::string> hardware;
    bool soft_listed = false;
    IBase* it = nullptr;
    std::uint32_t type = 0;
    char* raw = nullptr;
    while (VeskListReaders(&it, &type, &raw) == 0) {
        LibString n(raw);
        if (type == kReaderSoft) soft_listed = soft_listed || std::string(n.c_str()) == kSoftReader;
        else hardware.push_back(n.c_str());
    }
    ASSERT_TRUE(soft_listed);
    ASSERT_GE(hardware.size(), 2u) << "vpcd's two readers";
    std::sort(hardware.begin(), hardware.end());
    EXPECT_EQ(QOAPI_HasSmartCard(), 1);
    // Without a handle the state is the number of readers, the soft one too.
    std::uint32_t count = 0;
    EXPECT_EQ(QOAPI_CardInfo(nullptr, nullptr, &count, nullptr), 0u);
    EXPECT_EQ(count, hardware.size() + 1);

    // OK at once takes the first in sort order (the soft reader would sort first).
    char* chosen = nullptr;
    EXPECT_EQ(with({ok(), expect_end(kIdOk)}, [&] { return QOAPI_SelectReader(&chosen); }), 0u);
    EXPECT_STREQ(chosen, hardware[0].c_str());
    EXPECT_EQ(QOAPI_FreeString(chosen), 0u);
    chosen = nullptr;
    EXPECT_EQ(with({select(kIdcReaders, 1), ok()}, [&] { return QOAPI_SelectReaderEx(&chosen, 0); }), 0u);
    EXPECT_STREQ(chosen, hardware[1].c_str());
    EXPECT_EQ(QOAPI_FreeString(chosen), 0u);
    EXPECT_EQ(with({cancel(), expect_end(kIdCancel)}, [&] { return QOAPI_SelectReader(&chosen); }), kQoapiCanceled);
    EXPECT_EQ(chosen, nullptr);
    // Preferring a card: the soft reader and the simulated card's reader
    // both hold one, so the user is asked.
    EXPECT_EQ(with({ok()}, [&] { return QOAPI_SelectReaderEx(&chosen, 1); }), 0u);
    EXPECT_STREQ(chosen, hardware[0].c_str());
    EXPECT_EQ(QOAPI_FreeString(chosen), 0u);
}

TEST_F(PinDialogsPcscd, ChangeBothPinsOfASoftEid) {
    QoapiCardHandle* h = nullptr;
    ASSERT_EQ(QOAPI_OpenCardEx(kSoftReader, &h), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(with({expect_text(kIdcTries, "3"), expect_text(kIdcMinLength, "5"), type(kIdcOldPin, "13579"),
                    type(kIdcNewPin, "97531"), type(kIdcConfirmPin, "97531"), ok(), expect_message_box("Wrong PIN!", 0),
                    expect_text(kIdcTries, "2"), type(kIdcOldPin, "24680"), type(kIdcNewPin, "12345678901234567"),
                    type(kIdcConfirmPin, "12345678901234567"), ok(),
                    expect_message_box("The PIN must not be longer than 16 characters.", 0),
                    type(kIdcOldPin, "24680"), type(kIdcNewPin, "97531"), type(kIdcConfirmPin, "97531"), ok(),
                    expect_message_box("The PIN has been changed.", 0)},
                   [&] { return QOAPI_ChangePin(h, kQoapiPinSoft); }),
              0u);
    EXPECT_EQ(QOAPI_CloseCard(h), 0u);
    // The key file now opens with the new PIN (openssl reads it).
    int status = -1;
    const std::string out = vesk::testing::run_command(
        "openssl pkcs12 -in " +
            vesk::testing::shell_quote(
                (paths::data_dir() / "Kelvaro" / "SoftCert" / kSoftReader / "auth.key").string()) +
            " -nocerts -nodes -passin pass:97531 -legacy 2>&1 || openssl pkcs12 -in " +
            vesk::testing::shell_quote(
                (paths::data_dir() / "Kelvaro" / "SoftCert" / kSoftReader / "auth.key").string()) +
            " -nocerts -nodes -passin pass:97531 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("PRIVATE KEY"), std::string::npos) << out;
}

} // namespace
} // namespace vesk::kvapi
