// The export wizard over a soft EID folder made with openssl: the file it
// writes as openssl reads it, the question before a file is replaced, the
// PIN tries it counts, and the folder checks before it opens.
#include "clientapi/frame/frame.h"
#include "clientapi/soft/soft_export.h"
#include "clientapi/soft/tests/soft_fixture.h"
#include "core/runtime/base/errors.h"
#include "platform/ui/script/scripted_host.h"

namespace vesk::kvapi::soft_test {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;

constexpr const char* kPin = "12345";
const std::string kName = "Anna Berg";

class SoftExport : public SoftFixture {
public: // the table of folder cases makes folders through these
    void SetUp() override {
        SoftFixture::SetUp();
        folder_ = store() / soft::soft_name_encode(kName);
        fs::create_directories(folder_);
    }
    // <base>.crt and, unless not wanted, <base>.key under the PIN, each with
    // a key of its own.
    void add_pair(const std::string& base, const std::string& usage, bool key = true,
                  const std::string& file = "") {
        make_user(base, "/CN=" + kName + "/O=" + base, usage, base + "k");
        const std::string name = file.empty() ? base : file;
        run("openssl x509 -in " + q(work_ / (base + ".pem")) + " -outform DER -out " + q(folder_ / (name + ".crt")));
        if (key)
            run("openssl pkcs12 -export -nocerts -inkey " + q(work_ / (base + "k.key.pem")) +
                " -keypbe PBE-SHA1-3DES -macalg sha1 -passout pass:" + kPin + " -out " + q(folder_ / (name + ".key")));
    }
    void add_ca() {
        make_ca();
        run("openssl x509 -in " + q(work_ / "ca.pem") + " -outform DER -out " + q(folder_ / "ca.crt"));
    }
    void make_eid() {
        add_pair("auth", "digitalSignature");
        add_pair("sign", "nonRepudiation");
        add_ca();
        ASSERT_TRUE(soft::soft_counter_write(kName, 3));
    }
    std::uint32_t run_export(std::vector<Step> script) {
        ScriptedUiHost host(std::move(script));
        set_current_host(&host);
        const std::uint32_t rc = RunSoftExportWizard(host, kName);
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        return rc;
    }
    // `openssl pkcs12 -info -nodes` of the file under the password.
    std::string openssl_info(const fs::path& file, const std::string& pin, int* status) {
        return vesk::testing::run_command("openssl pkcs12 -info -nodes -in " + q(file) + " -passin pass:" + pin +
                                              " 2>&1",
                                          status);
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    fs::path folder_;
};

TEST_F(SoftExport, ExportOpensWithOpensslUnderThePinWithTwoDistinctKeyIds) {
    make_eid();
    const fs::path out = work_ / "export.p12";
    EXPECT_EQ(run_export({expect_enabled(kIdNext, true), expect_enabled(kIdBack, false), type(kIdcExportPin, kPin),
                          next(), expect_page(kExportPageFile), expect_enabled(kIdNext, false),
                          type(kIdcExportPath, out.string()), next(), expect_page(kExportPageDone),
                          expect_text(kIdFinish, "Done"), expect_visible(kIdCancel, false),
                          expect_enabled(kIdBack, false), finish()}),
              0u);
    EXPECT_EQ(mode_of(out), 0600u);
    int status = 0;
    const std::string info = openssl_info(out, kPin, &status);
    ASSERT_EQ(status, 0) << info;
    // Each certificate with its own id, the CA's without any.
    EXPECT_NE(info.find("localKeyID: 01 \nsubject=CN = Anna Berg, O = auth"), std::string::npos) << info;
    EXPECT_NE(info.find("localKeyID: 02 \nsubject=CN = Anna Berg, O = sign"), std::string::npos) << info;
    EXPECT_NE(info.find("Bag Attributes: <No Attributes>\nsubject=CN = Soft Test CA"), std::string::npos) << info;
    EXPECT_EQ(count(info, "localKeyID: 01"), count(info, "localKeyID: 02"));
    EXPECT_EQ(count(info, "-----BEGIN CERTIFICATE-----"), 3u);
    EXPECT_EQ(count(info, "-----BEGIN PRIVATE KEY-----"), 2u);
    // The pair with id 01 is the authentication pair: its key is auth's.
    const std::string auth_key = run("openssl pkey -in " + q(work_ / "authk.key.pem"));
    const auto id01 = info.find("localKeyID: 01");
    const auto id02 = info.find("localKeyID: 02");
    const auto key_at = info.find(auth_key.substr(200, 60));
    ASSERT_NE(key_at, std::string::npos);
    EXPECT_TRUE(key_at > id01 && key_at < id02) << info;
    // The counter is full after the right PIN.
    EXPECT_EQ(counter(kName), 3u);
    // The wrong password does not open it.
    (void)openssl_info(out, "54321", &status);
    EXPECT_NE(status, 0);
}

TEST_F(SoftExport, BrowseProposesTheP12Extension) {
    make_eid();
    EXPECT_EQ(run_export({type(kIdcExportPin, kPin), next(), click(kIdcExportBrowse),
                          expect_file_dialog({(work_ / "saved").string()}),
                          expect_text(kIdcExportPath, (work_ / "saved.p12").string()), next(),
                          expect_page(kExportPageDone), finish()}),
              0u);
    EXPECT_EQ(mode_of(work_ / "saved.p12"), 0600u);
}

TEST_F(SoftExport, ExistingFileIsReplacedOnlyWhenTheUserSaysSo) {
    make_eid();
    const fs::path out = work_ / "kept.p12";
    std::ofstream(out) << "earlier file";
    ::chmod(out.c_str(), 0644);
    EXPECT_EQ(run_export({type(kIdcExportPin, kPin), next(), type(kIdcExportPath, out.string()), next(),
                          expect_message_box("already exists", kIdNo), expect_page(kExportPageFile), cancel()}),
              kSoftCancelled);
    {
        const auto b = file_bytes(out);
        EXPECT_EQ(std::string(b.begin(), b.end()), "earlier file");
    }
    EXPECT_EQ(run_export({type(kIdcExportPin, kPin), next(), type(kIdcExportPath, out.string()), next(),
                          expect_message_box("already exists", kIdYes), expect_page(kExportPageDone), finish()}),
              0u);
    EXPECT_EQ(mode_of(out), 0600u);
    int status = 0;
    (void)openssl_info(out, kPin, &status);
    EXPECT_EQ(status, 0);
}

TEST_F(SoftExport, WrongPinsCountAndThreeLockTheSoftEid) {
    make_eid();
    EXPECT_EQ(run_export({type(kIdcExportPin, "00000"), next(), expect_message_box("Invalid password!", 0),
                          expect_page(kExportPagePin), expect_length(kIdcExportPin, 5), clear(kIdcExportPin),
                          type(kIdcExportPin, kPin), next(), expect_page(kExportPageFile), cancel()}),
              kSoftCancelled);
    EXPECT_EQ(counter(kName), 3u); // the right PIN filled it again

    EXPECT_EQ(run_export({type(kIdcExportPin, "00000"), next(), expect_message_box("Invalid password!", 0),
                          next(), expect_message_box("Invalid password!", 0), next(),
                          expect_message_box("was blocked", 0), clear(kIdcExportPin), type(kIdcExportPin, kPin),
                          next(), expect_message_box("was blocked", 0), expect_page(kExportPagePin), cancel()}),
              kSoftCancelled);
    EXPECT_EQ(counter(kName), 0u);
}

TEST_F(SoftExport, EmptyPinFailsLikeAWrongOne) {
    make_eid();
    EXPECT_EQ(run_export({expect_enabled(kIdNext, true), next(), expect_message_box("Invalid password!", 0),
                          expect_page(kExportPagePin), cancel()}),
              kSoftCancelled);
    EXPECT_EQ(counter(kName), 2u);
}

TEST_F(SoftExport, FolderChecksBeforeTheWizardOpens) {
    struct Case {
        const char* what;
        std::function<void(SoftExport&)> make;
        std::uint32_t rc;
        std::string message; // "" for none
    };
    const Case cases[] = {
        {"auth and CA only", [](SoftExport& t) { t.add_pair("auth", "digitalSignature"), t.add_ca(); }, 0u, ""},
        {"sign.crt without sign.key",
         [](SoftExport& t) {
             t.add_pair("auth", "digitalSignature"), t.add_pair("sign", "nonRepudiation", false), t.add_ca();
         },
         kExportIncomplete, "(SIGN KEY FILE)"},
        {"Auth.crt in another case",
         [](SoftExport& t) { t.add_pair("auth", "digitalSignature", true, "Auth"), t.add_ca();
             t.add_pair("sign", "nonRepudiation"); fs::rename(t.folder_ / "Auth.key", t.folder_ / "auth.key"); },
         kExportKeyWithoutCert, "(AUTH CERT)"},
        {"no CA", [](SoftExport& t) { t.add_pair("auth", "digitalSignature"); }, kExportIncomplete, ""},
        {"no folder", [](SoftExport& t) { fs::remove_all(t.folder_); }, E_INTERNAL, ""},
        {"undecodable auth.crt",
         [](SoftExport& t) { t.add_pair("auth", "digitalSignature"), t.add_ca(); std::ofstream(t.folder_ / "auth.crt") << "x"; },
         kExportAuthFiles, ""},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        c.make(*this);
        std::vector<Step> script;
        if (!c.message.empty()) script.push_back(expect_message_box(c.message, 0));
        ScriptedUiHost host(script);
        set_current_host(&host);
        CSoftExportWizard wizard;
        EXPECT_EQ(wizard.OpenP12(kName), c.rc) << c.what;
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "") << c.what;
    }
}

} // namespace
} // namespace vesk::kvapi::soft_test
