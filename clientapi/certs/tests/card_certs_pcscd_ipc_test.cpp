// The card certificate exports against the simulated MyEID with its
// standard PKCS#15 card (PIN 1 "1234") in a private pcscd's vpcd reader,
// served by the card server of the session manager of a prepared root:
// listed, read, written behind the PIN dialog and deleted, with OpenSC's
// pkcs15-tool reading the card after each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "clientapi/card/card_handle.h"
#include "clientapi/certs/qoapi_cert.h"
#include "clientapi/certs/tests/cert_maker.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/card_with_session_manager.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

namespace fs = std::filesystem;
using namespace vesk::ui;
using namespace vesk::ui::step;
using vesk::testing::shell_quote;

// One entry of the card's list, in strings of its own, so it stays valid after the exported texts
// are freed.
struct Listed {
    std::uint32_t kind;
    std::string name;
    std::string serial;
};

// Opens the card once for each test. The steps build on each other: plugin, prepared root and
// OpenSC configuration first, then the card, the library and last the handle h_.
class KvapiCardCertsPcscd : public vesk::testing::CardRootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        ASSERT_EQ(vesk::testing::prepare_card_root(root_.path()), "");
        // Without file caching pkcs15-tool reads the card itself on each run; a cached copy could
        // hide what was just written or deleted. The temporary stream closes at the end of the
        // statement, so the file is complete before it is used.
        std::ofstream(conf_) << "app default {\n  debug = 0;\n  framework pkcs15 {\n    use_file_caching = no;\n"
                                "  }\n}\n";
        start_card({"--pkcs15", "--free-space", "4096", "--bits", "1024"}, VESK_BIN_DIR);
        // A fatal assertion inside a helper leaves only that helper, so SetUp has to stop by
        // itself.
        if (HasFatalFailure()) return;
        start_library();
        if (HasFatalFailure()) return;
        ASSERT_EQ(QOAPI_OpenCardEx(card_->reader().c_str(), &h_), 0u) << VeskGetErrorDesc();
    }
    void TearDown() override {
        set_current_host(nullptr);
        // The handle is still null when SetUp stopped early. An open card is closed before the
        // base class's TearDown runs.
        if (h_) {
            EXPECT_EQ(QOAPI_CloseCard(h_), 0u);
        }
        CardRootedTest::TearDown();
    }
    // Walks the whole list from a null iterator, frees both texts of each entry, and checks that
    // the end leaves the iterator and the serial null.
    std::vector<Listed> list() {
        std::vector<Listed> out;
        void* it = nullptr;
        // The bound turns an iterator that never ends into a test failure instead of a hang.
        for (int guard = 0; guard < 64; ++guard) {
            std::uint32_t kind = 0;
            char* name = nullptr;
            char* serial = nullptr;
            EXPECT_EQ(QOAPI_CardListCertsEx(h_, &it, &kind, &name, &serial), 0u) << VeskGetErrorDesc();
            if (!name) {
                EXPECT_EQ(it, nullptr);
                EXPECT_EQ(serial, nullptr);
                return out;
            }
            out.push_back({kind, name, serial ? serial : ""});
            EXPECT_EQ(QOAPI_FreeString(name), 0u);
            EXPECT_EQ(QOAPI_FreeString(serial), 0u);
        }
        ADD_FAILURE() << "the list does not end";
        return out;
    }
    // The result points into the given vector. With a temporary, as in find(list(), "ca2"), it may
    // only be compared within the same expression.
    static const Listed* find(const std::vector<Listed>& all, const std::string& name) {
        for (const Listed& l : all)
            if (l.name == name) return &l;
        return nullptr;
    }
    // pkcs15-tool's certificate list, through the card's private pcscd (its
    // socket is in the session manager's environment).
    std::string opensc_certificates() {
        std::string pid;
        std::ifstream(scratch_.path() / "beside-card") >> pid;
        std::ifstream env("/proc/" + pid + "/environ", std::ios::binary);
        std::string var, socket;
        // The entries of /proc/<pid>/environ end in a zero byte, not a newline. The 20 skipped
        // characters are the length of "PCSCLITE_CSOCK_NAME=".
        while (std::getline(env, var, '\0'))
            if (var.rfind("PCSCLITE_CSOCK_NAME=", 0) == 0) socket = var.substr(20);
        EXPECT_FALSE(socket.empty());
        int status = -1;
        const std::string out = vesk::testing::run_command(
            "PCSCLITE_CSOCK_NAME=" + shell_quote(socket) + " OPENSC_CONF=" + shell_quote(conf_.string()) +
                " pkcs15-tool --reader 0 --list-certificates 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    template <class Call>
    std::uint32_t with(std::vector<Step> script, Call call) {
        // The host lives only in this function, so it is unhooked before returning. An empty
        // script stands for a call that must show no dialog.
        ScriptedUiHost host(std::move(script));
        set_current_host(&host);
        const std::uint32_t rc = call();
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        return rc;
    }

    const fs::path conf_ = root_.path() / "opensc.conf";
    QoapiCardHandle* h_ = nullptr;
};

// The serials pkcs15-tool shows, as the hex of their INTEGER contents.
std::vector<std::string> opensc_serials(const std::string& listing) {
    std::vector<std::string> out;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // The 02 is the DER tag of an INTEGER, and the searched text is 20 characters long. A rest
        // of "02 12 34" first loses its length, giving "12 34", and then its blanks, giving
        // "1234".
        const std::size_t at = line.find("Encoded serial : 02 ");
        if (at == std::string::npos) continue;
        std::string bytes = line.substr(at + 20);
        bytes = bytes.substr(bytes.find(' ') + 1); // after the length
        bytes.erase(std::remove(bytes.begin(), bytes.end(), ' '), bytes.end());
        out.push_back(bytes);
    }
    return out;
}

// The steps share one card and one PIN state, so their order matters: the cancelled calls must
// come before the PIN is given, and the deletion without a dialog after it.
TEST_F(KvapiCardCertsPcscd, ListReadWriteAndDelete) {
    // The card's four certificates, each with the serial OpenSC reads.
    const std::vector<Listed> before = list();
    ASSERT_EQ(before.size(), 4u);
    const std::vector<std::string> serials = opensc_serials(opensc_certificates());
    for (const auto& [name, kind] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"auth", kQoapiCertAuth}, {"sign", kQoapiCertSign}, {"ca", kQoapiCertCa}, {"ca2", kQoapiCertCaSecondary}}) {
        const Listed* l = find(before, name);
        ASSERT_NE(l, nullptr) << name;
        EXPECT_EQ(l->kind, kind) << name;
        // Looked up anywhere in OpenSC's list, so the two listings need not agree in their order.
        EXPECT_NE(std::find(serials.begin(), serials.end(), l->serial), serials.end()) << name << " " << l->serial;
    }

    // Reads by kind and by name.
    ICertCertificate* cert = nullptr;
    // Neither the null handle nor kind 7, which lies outside the card kinds 1 to 6, is usable.
    EXPECT_EQ(QOAPI_ReadCertFromCard(nullptr, 7, &cert, nullptr), kQoapiCertRegisterFailed);
    ASSERT_EQ(QOAPI_ReadCertFromCard(h_, kQoapiCertAuth, &cert, nullptr), 0u) << VeskGetErrorDesc();
    Buffer serial;
    ASSERT_EQ(cert->get_serial(serial), 0u);
    LibString hex;
    ASSERT_EQ(VeskBufferToHex(serial, hex.put()), 0u);
    EXPECT_EQ(hex.c_str(), find(before, "auth")->serial);
    EXPECT_EQ(QOAPI_FreeCert(cert), 0u);
    ASSERT_EQ(QOAPI_ReadCertFromCard(h_, kQoapiCertCaSecondary, &cert, "ca2"), 0u);
    EXPECT_EQ(QOAPI_FreeCert(cert), 0u);
    EXPECT_EQ(QOAPI_ReadCertFromCard(h_, kQoapiCertAuthSecondary, &cert, "auth9"), kQoapiCertNotOnCard);
    // cert still held the pointer freed just above, so null here shows that the failed read clears
    // its output.
    EXPECT_EQ(cert, nullptr);

    // The PIN dialog comes first; cancelled, nothing changes.
    EXPECT_EQ(with({expect_text(kIdcPinTries, "3"), cancel()}, [&] { return QOAPI_CardDeleteCert(h_, "ca2"); }),
              kQoapiCanceled);
    vesk::kvapi::testing::CertMaker certs;
    // The serial 0x1234 is what later tells this certificate from the four already on the card.
    Ref<ICertCertificate> added = certs.load(certs.issue("added", "0x1234", "keyUsage=digitalSignature"));
    ASSERT_TRUE(added);
    EXPECT_EQ(with({cancel()}, [&] { return QOAPI_CardWriteCert(h_, "auth2", added.get()); }), kQoapiCanceled);
    // Covers both cancelled calls: nothing was added and "ca2" was not removed.
    EXPECT_EQ(list().size(), 4u);
    EXPECT_NE(find(list(), "ca2"), nullptr);

    // Written after the PIN: listed by us and by OpenSC, and read back.
    ASSERT_EQ(with({type(kIdcPin, "1234"), ok()}, [&] { return QOAPI_CardWriteCert(h_, "auth2", added.get()); }), 0u)
        << VeskGetErrorDesc();
    const std::vector<Listed> after = list();
    EXPECT_EQ(after.size(), 5u);
    const Listed* written = find(after, "auth2");
    ASSERT_NE(written, nullptr);
    // The write call was given a name but no kind; an object named in the "auth…" form is listed
    // with the secondary kind.
    EXPECT_EQ(written->kind, kQoapiCertAuthSecondary);
    EXPECT_EQ(written->serial, "1234");
    const std::vector<std::string> now = opensc_serials(opensc_certificates());
    EXPECT_EQ(now.size(), 5u);
    EXPECT_NE(std::find(now.begin(), now.end(), "1234"), now.end());
    ASSERT_EQ(QOAPI_ReadCertFromCard(h_, kQoapiCertAuthSecondary, &cert, "auth2"), 0u);
    Buffer back;
    ASSERT_EQ(cert->encode(back), 0u);
    // The certificate comes back from the card byte for byte as it was issued.
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), certs.bytes("added.der"));
    EXPECT_EQ(QOAPI_FreeCert(cert), 0u);

    // Deleted: the PIN was given already, so no dialog.
    EXPECT_EQ(with({}, [&] { return QOAPI_CardDeleteCert(h_, "auth2"); }), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(find(list(), "auth2"), nullptr);
    const std::vector<std::string> gone = opensc_serials(opensc_certificates());
    // OpenSC must see the deletion too, which shows that it reached the card and not just the
    // library's own list.
    EXPECT_EQ(gone.size(), 4u);
    EXPECT_EQ(std::find(gone.begin(), gone.end(), "1234"), gone.end());
}

} // namespace
} // namespace vesk::kvapi
