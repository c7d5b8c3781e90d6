// The import wizard on the scripted host, with PKCS#12 files made by the
// openssl CLI: the PFX walk, the file and password pages, and where the
// import puts each certificate and key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/p12wizard/pfx_file.h"
#include "agent/p12wizard/wizard.h"
#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/card/soft/soft_name.h"
#include "core/runtime/os/paths.h"
#include "platform/capi/sysstore/system_store.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::agent::p12wizard {
namespace {

namespace fs = std::filesystem;
using namespace vesk::ui;
using namespace vesk::ui::step;
using vesk::testing::shell_quote;

constexpr const char* kLegacy = " -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1";
constexpr const char* kPassword = "s3cret pass";

std::string q(const fs::path& p) { return shell_quote(p.string()); }

class ImportWizardTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        work_ = root_.path() / "work";
        fs::create_directories(work_);
    }

    std::string run(const std::string& cmd) {
        int status = 0;
        std::string out = vesk::testing::run_command(cmd + " 2>&1", &status);
        EXPECT_EQ(status, 0) << cmd << "\n" << out;
        return out;
    }
    // A key and a certificate for it: self-signed, or issued by `ca`.
    void make_cert(const std::string& base, const std::string& cn, bool is_ca, const std::string& ca = "") {
        const fs::path key = work_ / (base + ".key.pem"), cert = work_ / (base + ".pem");
        const std::string ext = is_ca ? "basicConstraints=critical,CA:TRUE" : "basicConstraints=CA:FALSE";
        if (ca.empty()) {
            run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj " + shell_quote("/CN=" + cn) + " -keyout " +
                q(key) + " -out " + q(cert) + " -addext " + shell_quote(ext) +
                " -addext keyUsage=digitalSignature,keyCertSign");
            return;
        }
        const fs::path csr = work_ / (base + ".csr"), extfile = work_ / (base + ".ext");
        std::ofstream(extfile) << ext << "\nkeyUsage=digitalSignature\n";
        run("openssl req -new -newkey rsa:2048 -nodes -subj " + shell_quote("/CN=" + cn) + " -keyout " + q(key) +
            " -out " + q(csr));
        run("openssl x509 -req -in " + q(csr) + " -CA " + q(work_ / (ca + ".pem")) + " -CAkey " +
            q(work_ / (ca + ".key.pem")) + " -CAcreateserial -days 30 -extfile " + q(extfile) + " -out " + q(cert));
    }
    // The PKCS#12 file of a key and its certificate (and `extra` certificates).
    fs::path make_p12(const std::string& base, const std::string& options = kLegacy, const std::string& extra = "",
                      const std::string& password = kPassword) {
        const fs::path out = work_ / (base + ".p12");
        run("openssl pkcs12 -export -inkey " + q(work_ / (base + ".key.pem")) + " -in " + q(work_ / (base + ".pem")) +
            (extra.empty() ? "" : " -certfile " + q(work_ / (extra + ".pem"))) + options + " -passout " +
            shell_quote("pass:" + password) + " -out " + q(out));
        return out;
    }
    fs::path concat(const std::string& name, const std::vector<fs::path>& parts, const std::string& tail = "") {
        const fs::path out = work_ / name;
        std::ofstream o(out, std::ios::binary);
        for (const auto& p : parts) {
            const auto bytes = vesk::testing::read_file(p);
            o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        o << tail;
        return out;
    }
    std::vector<std::uint8_t> der_of(const std::string& base) {
        const fs::path der = work_ / (base + ".der");
        run("openssl x509 -in " + q(work_ / (base + ".pem")) + " -outform DER -out " + q(der));
        return vesk::testing::read_file(der);
    }
    static std::vector<sysstore::StoredCertificate> store(const char* name) {
        sysstore::SystemStore s;
        std::vector<sysstore::StoredCertificate> out;
        EXPECT_EQ(s.open(name), 0u);
        EXPECT_EQ(s.enumerate(out), 0u);
        return out;
    }
    static fs::path soft_root() { return paths::data_dir() / "Kelvaro" / "SoftCert"; }
    static fs::path soft_eid(const std::string& name) { return soft_root() / soft::soft_name_encode(name); }

    // Runs the wizard for `path` under the script; the script's verdict.
    static std::string wizard(const std::string& path, std::vector<Step> script) {
        ScriptedUiHost host(std::move(script));
        EXPECT_EQ(KvappImportWizard(path, host), 0);
        return host.verdict();
    }
    // Welcome, the file as given, the password, Finish and its box.
    static std::vector<Step> straight(const std::string& final_box, std::vector<Step> on_finish = {}) {
        std::vector<Step> s = {expect_page(0), next(), expect_page(1), next(), expect_page(2),
                               type(kPasswordEdit, kPassword), next(), expect_page(3), finish()};
        for (auto& f : on_finish) s.push_back(std::move(f));
        s.push_back(expect_message_box(final_box, 0));
        s.push_back(expect_end(kIdOk));
        return s;
    }

    fs::path work_;
};

TEST(ImportWizardPfxWalk, SequenceHeaderBoundsTheBlob) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::size_t size;
    };
    const Case cases[] = {
        {{}, 0},
        {{0x30}, 0},
        {{0x30, 0x00}, 2},
        {{0x30, 0x02, 1, 2, 9}, 4},                // short form, trailing bytes left
        {{0x30, 0x03, 1, 2}, 0},                   // runs past the end
        {{0x30, 0x81, 0x02, 1, 2}, 5},             // long form, one byte
        {{0x30, 0x82, 0x00, 0x01, 7}, 5},          // long form, two bytes
        {{0x30, 0x82, 0x01}, 0},                   // length cut short
        {{0x30, 0x82, 0xff, 0xff, 0}, 0},          // longer than what is left
        {{0x30, 0x80, 0, 0}, 0},                   // indefinite
        {{0x30, 0x89, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0}, // nine length bytes
        {{0x31, 0x00}, 0},                         // not a SEQUENCE
    };
    for (const Case& c : cases) EXPECT_EQ(der_sequence_size(c.bytes), c.size) << ::testing::PrintToString(c.bytes);
}

TEST_F(ImportWizardTest, FilesThatAreNoPfxAreRefusedBeforeTheWizard) {
    const fs::path empty = work_ / "empty.p12", three = work_ / "three.p12", big = work_ / "big.p12";
    std::ofstream(empty).close();
    std::ofstream(three) << "\x30\x82\x10";
    make_cert("a", "Alice", false);
    // Over 16 MiB: a valid PFX at the start does not matter.
    concat("big.p12", {make_p12("a")});
    fs::resize_file(big, kMaxPfxFile + 1);
    for (const fs::path& p : {empty, three, big, work_ / "missing.p12"}) {
        EXPECT_EQ(wizard(p.string(), {expect_message_box(kNotPfxText, 0)}), "") << p;
        std::vector<std::uint8_t> data;
        EXPECT_NE(KvappReadPfxFile(p, data), 0u) << p;
        EXPECT_TRUE(data.empty());
    }
    EXPECT_FALSE(fs::exists(soft_root()));
}

TEST_F(ImportWizardTest, KeyBecomesSoftEidAndItsCertificateIsBoundInMy) {
    make_cert("a", "Alice", false);
    const fs::path p12 = make_p12("a");
    ASSERT_EQ(wizard(p12.string(), straight(kStringImported)), "");
    const fs::path eid = soft_eid("Alice");
    ASSERT_TRUE(fs::exists(eid / "auth.crt"));
    EXPECT_EQ(vesk::testing::read_file(eid / "auth.crt"), der_of("a"));
    // The key file opens with the typed password in OpenSSL.
    run("openssl pkcs12 -in " + q(eid / "auth.key") + " -nodes -passin " + shell_quote(std::string("pass:") + kPassword) +
        " -out " + q(work_ / "back.pem"));
    const auto my = store("MY");
    ASSERT_EQ(my.size(), 1u);
    EXPECT_EQ(my[0].der, der_of("a"));
    ASSERT_TRUE(my[0].properties.key_provider);
    EXPECT_EQ(my[0].properties.key_provider->container, u"Alice");
    EXPECT_EQ(my[0].properties.key_provider->provider, u"Kelvaro CSP");
    EXPECT_TRUE(store("ROOT").empty());
    EXPECT_TRUE(store("CA").empty());
}

TEST_F(ImportWizardTest, TwoPfxBackToBackImportBothAndATrailerIsLeft) {
    make_cert("a", "Alice", false);
    make_cert("b", "Bob", false);
    const fs::path both = concat("both.p12", {make_p12("a"), make_p12("b")});
    ASSERT_EQ(wizard(both.string(), straight(kStringImported)), "");
    EXPECT_TRUE(fs::exists(soft_eid("Alice") / "auth.key"));
    EXPECT_TRUE(fs::exists(soft_eid("Bob") / "auth.key"));
    EXPECT_EQ(store("MY").size(), 2u);
}

TEST_F(ImportWizardTest, SecondPartThatIsNoPfxImportsTheFirstOnly) {
    make_cert("a", "Alice", false);
    make_cert("b", "Bob", false);
    // A SEQUENCE that is no PFX, then a PFX after it that the walk never reaches.
    const fs::path mixed = concat("mixed.p12", {make_p12("a"), work_ / "b.pem"});
    ASSERT_EQ(wizard(mixed.string(), straight(kStringImported)), "");
    EXPECT_TRUE(fs::exists(soft_eid("Alice")));
    EXPECT_FALSE(fs::exists(soft_eid("Bob")));
    EXPECT_EQ(store("MY").size(), 1u);
}

TEST_F(ImportWizardTest, WrongPasswordKeepsThePage) {
    make_cert("a", "Alice", false);
    const fs::path p12 = make_p12("a");
    std::vector<Step> s = {next(), next(), type(kPasswordEdit, "wrong"), next(),
                           expect_message_box(kStringWrongPassword, 0), expect_page(2),
                           clear(kPasswordEdit), type(kPasswordEdit, kPassword), next(), expect_page(3), finish(),
                           expect_message_box(kStringImported, 0), expect_end(kIdOk)};
    EXPECT_EQ(wizard(p12.string(), std::move(s)), "");
}

TEST_F(ImportWizardTest, Pbes2FileShowsTheSuiteText) {
    make_cert("a", "Alice", false);
    const fs::path p12 = make_p12("a", "");
    std::vector<Step> s = {next(), next(), type(kPasswordEdit, kPassword), next(),
                           expect_message_box("Invalid encryption alg", 0), expect_page(2), cancel(),
                           expect_end(kIdCancel)};
    EXPECT_EQ(wizard(p12.string(), std::move(s)), "");
    EXPECT_FALSE(fs::exists(soft_root()));
}

TEST_F(ImportWizardTest, BackToTheFilePageReadsTheNewFile) {
    make_cert("a", "Alice", false);
    make_cert("b", "Bob", false);
    const fs::path first = make_p12("a", kLegacy, "", "other"), second = make_p12("b");
    std::vector<Step> s = {next(), next(), expect_page(2), back(), expect_page(1),
                           clear(kFilePath), type(kFilePath, (work_ / "nothing.p12").string()), next(),
                           expect_message_box(kStringNoFile, 0), expect_page(1),
                           clear(kFilePath), type(kFilePath, second.string()), next(), expect_page(2),
                           expect_text(kPasswordText, "To maintain security, the private key for b.p12 document was "
                                                      "protected with a password."),
                           type(kPasswordEdit, kPassword), next(), finish(), expect_message_box(kStringImported, 0),
                           expect_end(kIdOk)};
    EXPECT_EQ(wizard(first.string(), std::move(s)), "");
    EXPECT_TRUE(fs::exists(soft_eid("Bob")));
    EXPECT_FALSE(fs::exists(soft_eid("Alice")));
}

TEST_F(ImportWizardTest, BrowseUsesTheOpenFileDialogWithThePfxFilter) {
    make_cert("a", "Alice", false);
    const fs::path p12 = make_p12("a");
    ScriptedUiHost host({next(), click(kFileBrowse), expect_file_dialog({p12.string()}),
                         expect_text(kFilePath, p12.string()), cancel(), expect_end(kIdCancel)});
    EXPECT_EQ(KvappImportWizard(p12.string(), host), 0);
    EXPECT_EQ(host.verdict(), "");
    ASSERT_EQ(host.last_file_dialog().filters.size(), 1u);
    EXPECT_EQ(host.last_file_dialog().filters[0].name, kPfxFilterName);
    EXPECT_EQ(host.last_file_dialog().filters[0].patterns, kPfxFilterPatterns);
    EXPECT_FALSE(host.last_file_dialog().save);
}

TEST_F(ImportWizardTest, SelfIssuedCaReachesRootOnlyAfterYes) {
    make_cert("ca", "Test Root", true);
    make_cert("a", "Alice", false, "ca");
    const fs::path p12 = make_p12("a", kLegacy, "ca");
    const std::string thumb = sysstore::thumbprint(der_of("ca"));
    ASSERT_EQ(wizard(p12.string(), straight(kStringImported, {expect_message_box(thumb, kIdNo)})), "");
    EXPECT_TRUE(store("ROOT").empty());
    EXPECT_TRUE(store("CA").empty());
    ASSERT_EQ(wizard(p12.string(), straight(kStringImported, {expect_message_box(thumb, kIdYes)})), "");
    const auto root = store("ROOT");
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].der, der_of("ca"));
    EXPECT_EQ(store("MY").size(), 1u);
}

TEST_F(ImportWizardTest, IntermediateCaGoesToCa) {
    make_cert("ca", "Test Root", true);
    make_cert("mid", "Test Mid", true, "ca");
    make_cert("a", "Alice", false, "mid");
    const fs::path p12 = make_p12("a", kLegacy, "mid");
    ASSERT_EQ(wizard(p12.string(), straight(kStringImported)), "");
    const auto ca = store("CA");
    ASSERT_EQ(ca.size(), 1u);
    EXPECT_EQ(ca[0].der, der_of("mid"));
    EXPECT_TRUE(store("ROOT").empty());
}

TEST_F(ImportWizardTest, FailedImportIsShownAndTheWizardStillEnds) {
    make_cert("a", "Alice", false);
    const fs::path p12 = make_p12("a");
    // The soft EID root is a file: nothing can be written below it.
    fs::create_directories(soft_root().parent_path());
    std::ofstream(soft_root()) << "x";
    EXPECT_EQ(wizard(p12.string(), straight("soft EID")), "");
    EXPECT_TRUE(store("MY").empty());
}

} // namespace
} // namespace vesk::agent::p12wizard
