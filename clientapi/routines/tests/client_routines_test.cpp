// The shared client routines: certificate kinds of certificates the openssl
// CLI makes, the display and print forms of names (one with a character
// beyond the first plane), the message formatter, local time text, the
// file-filter settings, the version triple and the restart marker.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "clientapi/routines/routines.h"
#include "clientapi/routines/text.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

using vesk::testing::TempDir;

// Certificates made by the openssl CLI in a folder of their own: a root CA
// and the certificates it issues or that sign themselves, each with an
// extension section of its own.
class CertFactory {
public:
    CertFactory() {
        sh("openssl req -new -x509 -newkey rsa:2048 -nodes -days 30 -keyout ca.key -out ca.pem -subj '/CN=Kvapi Test "
           "CA/O=Qorvel/C=SE'");
        sh("openssl req -new -newkey rsa:2048 -nodes -keyout ee.key -out ee.csr -subj '/CN=Leaf/O=Qorvel/C=SE'");
    }
    // A certificate of the leaf's key: issued by the CA (or self-signed)
    // with the extension lines given (none: a version 1 certificate).
    Ref<ICertCertificate> make(const std::string& name, const std::string& extensions, bool self_signed = false) {
        std::string ext;
        if (!extensions.empty()) {
            std::ofstream(dir_ / (name + ".cnf")) << "[e]\n" << extensions << "\n";
            ext = " -extfile " + name + ".cnf -extensions e";
        }
        const std::string signer = self_signed ? " -signkey ee.key" : " -CA ca.pem -CAkey ca.key";
        sh("openssl x509 -req -in ee.csr -days 30" + signer + ext + " -outform DER -out " + name + ".der");
        return load(name + ".der");
    }
    // A certificate of a fresh key with that subject, issued by the CA.
    Ref<ICertCertificate> make_named(const std::string& name, const std::string& subject) {
        sh("openssl req -new -utf8 -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj " +
           vesk::testing::shell_quote(subject));
        sh("openssl x509 -req -in " + name + ".csr -days 30 -CA ca.pem -CAkey ca.key -outform DER -out " + name +
           ".der");
        return load(name + ".der");
    }
    Ref<ICertCertificate> load(const std::string& file) {
        const std::vector<std::uint8_t> der = vesk::testing::read_file(dir_ / file);
        Buffer b;
        EXPECT_EQ(b.assign(der.data(), der.size()), 0u);
        Ref<ICertCertificate> cert;
        EXPECT_EQ(VeskLoadCertificate(&b, cert.put()), 0u) << VeskGetErrorDesc();
        return cert;
    }

private:
    void sh(const std::string& cmd) {
        int status = 0;
        (void)vesk::testing::run_command("cd " + dir_.path().string() + " && " + cmd + " 2>&1", &status);
        ASSERT_EQ(status, 0) << cmd;
    }
    TempDir dir_;
};

TEST(ClientRoutinesCertKind, KindsAndChecksOfOpenSslCertificates) {
    CertFactory f;
    struct Case {
        const char* name;
        std::string extensions;
        bool self_signed;
        int kind;
        // CheckCertificateKind for kinds 1 to 6: accepted or not.
        std::vector<bool> accepted;
    };
    const std::vector<Case> cases = {
        {"ca_flag", "basicConstraints=critical,CA:TRUE", false, 1, {1, 0, 0, 0, 0, 0}},
        {"self_signed_end_entity", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature", true, 1, {1, 0, 0, 0, 0, 0}},
        {"cert_sign_only", "keyUsage=keyCertSign", false, 1, {0, 1, 1, 1, 1, 1}},
        {"crl_sign", "keyUsage=digitalSignature,cRLSign", false, 1, {0, 1, 1, 1, 1, 1}},
        {"non_repudiation_only", "keyUsage=critical,nonRepudiation", false, 3, {0, 1, 1, 1, 1, 1}},
        {"signature_and_non_repudiation", "keyUsage=digitalSignature,nonRepudiation", false, 2, {0, 1, 1, 1, 1, 1}},
        {"no_key_usage", "subjectKeyIdentifier=hash", false, 2, {0, 1, 1, 1, 1, 1}},
        {"version_1", "", false, 2, {0, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<ICertCertificate> cert = f.make(c.name, c.extensions, c.self_signed);
        ASSERT_TRUE(cert);
        int kind = 0;
        ASSERT_EQ(GetCertificateKind(cert.get(), &kind), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(kind, c.kind);
        for (int k = 1; k <= 6; ++k)
            EXPECT_EQ(CheckCertificateKind(cert.get(), k), c.accepted[k - 1] ? 0u : E_DATA_ERROR) << "kind " << k;
    }
}

TEST(ClientRoutinesCertKind, BasicConstraintsRecordOfTheExtension) {
    CertFactory f;
    Ref<ICertCertificate> cert = f.make("path_length", "basicConstraints=critical,CA:TRUE,pathlen:2");
    ASSERT_TRUE(cert);
    Ref<ICertExtensionList> list;
    ASSERT_EQ(cert->get_extensions(list.put()), 0u);
    Ref<ICertExtension> ext;
    const std::uint8_t bc_oid[] = {0x55, 0x1D, 0x13};
    Buffer oid;
    ASSERT_EQ(oid.assign(bc_oid, sizeof bc_oid), 0u);
    ASSERT_EQ(list->find_extension(oid, ext.put()), 0u);
    BasicConstraintsRecord r;
    ASSERT_TRUE(ReadBasicConstraints(ext.get(), &r));
    EXPECT_TRUE(r.ca);
    EXPECT_TRUE(r.has_path_length);
    EXPECT_EQ(r.path_length, 2u);
    EXPECT_FALSE(ReadBasicConstraints(nullptr, &r));
}

TEST(ClientRoutinesCertKind, NoCertificateIsAnInvalidParameter) {
    int kind = 0;
    EXPECT_EQ(GetCertificateKind(nullptr, &kind), E_INVALID_PARAMETER);
    EXPECT_EQ(CheckCertificateKind(nullptr, 1), E_INVALID_PARAMETER);
}

TEST(ClientRoutinesDn, DisplayForms) {
    struct Case {
        std::u16string dn, display;
    };
    const std::vector<Case> cases = {
        {u"CN=Anna Berg,OU=Sales,C=SE", u"Anna Berg,Sales,SE"},
        {u"CN=Anna Berg+S=Berg,OU=Sales,O=Qorvel,L=Lund,C=SE", u"Anna Berg Berg,Sales,Qorvel,Lund,SE"},
        {u"GN=Anna,S=Berg,CN=Anna Berg,O=Qorvel", u"Anna Berg,Qorvel"},
        {u"CN=First,CN=Second", u"CN=First,CN=Second"},
        {u"OU=Sales,C=SE", u"OU=Sales,C=SE"},
        {u"CN=Anna,,O=Qorvel,", u"Anna,Qorvel"},
        {u"CN=A,E=a@example.com,C=SE", u"A,SE"},
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(to_utf8(FormatDnForDisplay(c.dn)), to_utf8(c.display)) << to_utf8(c.dn);
}

TEST(ClientRoutinesDn, PrintForms) {
    const std::u16string a38(38, u'a'), a39(39, u'a');
    const std::u16string p48 = u"CN=" + a38 + u"+SN=bcd";
    const std::u16string p49 = u"CN=" + a39 + u"+SN=bcd";
    ASSERT_EQ(p48.size(), 48u);
    ASSERT_EQ(p49.size(), 49u);
    struct Case {
        std::u16string dn, print;
    };
    const std::vector<Case> cases = {
        {u"CN=Anna,O=Qorvel,C=SE", u"Subject:\tCN=Anna\n\t\tO=Qorvel\n\t\tC=SE\n"},
        {p48 + u",C=SE", u"Subject:\t" + p48 + u"\n\t\tC=SE\n"},
        {p49 + u",C=SE", u"Subject:\tCN=" + a39 + u"\n\t\t   + SN=bcd\n\t\tC=SE\n"},
        {p49 + u"+UI=7", u"Subject:\tCN=" + a39 + u"\n\t\t   + SN=bcd\n\t\t   + UI=7\n"},
        {std::u16string(50, u'b'), u"Subject:\t" + std::u16string(50, u'b') + u"\n"},
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(to_utf8(FormatDnForPrint(u"Subject:", c.dn)), to_utf8(c.print));
}

TEST(ClientRoutinesDn, NameBeyondTheFirstPlaneFromACertificate) {
    CertFactory f;
    // U+1D4D0 MATHEMATICAL BOLD SCRIPT CAPITAL A and U+1F512 LOCK.
    Ref<ICertCertificate> cert = f.make_named("wide", "/C=SE/O=Qorvel/OU=\xF0\x9F\x94\x92 Vault/CN=\xF0\x9D\x93\x90nna");
    ASSERT_TRUE(cert);
    Ref<ICertName> subject;
    ASSERT_EQ(cert->get_subject(subject.put()), 0u);
    LibString text;
    ASSERT_EQ(subject->to_string(text.put()), 0u);
    const std::u16string dn = to_wide(text.c_str());
    const std::u16string display = FormatDnForDisplay(dn);
    EXPECT_EQ(display, u"\U0001D4D0nna,\U0001F512 Vault,Qorvel,SE");
    EXPECT_EQ(to_utf8(display), "\xF0\x9D\x93\x90nna,\xF0\x9F\x94\x92 Vault,Qorvel,SE");
    EXPECT_EQ(to_utf8(FormatDnForPrint(u"To:", dn)),
              "To:\tCN=\xF0\x9D\x93\x90nna\n\t\tOU=\xF0\x9F\x94\x92 Vault\n\t\tO=Qorvel\n\t\tC=SE\n");
    int kind = 0;
    ASSERT_EQ(GetCertificateKind(cert.get(), &kind), 0u);
    EXPECT_EQ(kind, kKindAuthentication);
}

TEST(ClientRoutinesText, Utf16ToUtf8KeepsPairsAndMarksLoneHalves) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {u"abc", "abc"},
        {u"\u00e5\u20ac", "\xC3\xA5\xE2\x82\xAC"},
        {u"\U0001F512", "\xF0\x9F\x94\x92"},
        {std::u16string{u'a', char16_t(0xD83D)}, "a\xEF\xBF\xBD"},
        {std::u16string{char16_t(0xDD12), u'b'}, "\xEF\xBF\xBD" "b"},
        {std::u16string{char16_t(0xDD12), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDD12)}, "\xEF\xBF\xBD\xF0\x9F\x94\x92"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_utf8(c.in), c.out);
    EXPECT_EQ(to_wide("a\xF0\x9F\x94\x92\xFF" "b"), u"a\U0001F512\uFFFDb");
}

TEST(ClientRoutinesText, MessageFormatter) {
    struct Case {
        std::u16string stored;
        bool max_width;
        std::u16string out;
    };
    const std::vector<Case> cases = {
        {u"%1\t%2\n", false, u"L\tP\n"},
        {u"One line.\r\n", true, u"One line."},
        {u"First.%n\r\nSecond.\r\n", true, u"First.\nSecond."},
        {u"One\r\nparagraph.\r\n", true, u"One paragraph."},
        {u"100%% sure%0 never", true, u"100% sure"},
        {u"%3 missing%n", true, u" missing\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_utf8(format_message(c.stored, {u"L", u"P"}, c.max_width)), to_utf8(c.out));
}

class ClientRoutinesTime : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (had_) ::setenv("TZ", saved_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    std::string saved_;
    bool had_ = false;
};

TEST_F(ClientRoutinesTime, FormatsLocalTime) {
    const std::time_t t = 1798432496; // 2026-12-28 04:34:56 UTC
    struct Case {
        std::u16string format, out;
    };
    const std::vector<Case> cases = {
        {u"%#c", u"Monday, December 28, 2026 04:34:56"},
        {u"%#x", u"Monday, December 28, 2026"},
        {u"%Y-%m-%d %H:%M", u"2026-12-28 04:34"},
        {u"%#H h", u"4 h"},
        {u"100%%", u"100%"},
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(to_utf8(FormatTime(t, c.format)), to_utf8(c.out)) << to_utf8(c.format);
    EXPECT_EQ(FormatTime(std::numeric_limits<std::time_t>::max(), u"%Y"), u"");
}

class ClientRoutinesSettings : public vesk::testing::RootedTest {};

TEST_F(ClientRoutinesSettings, FileFilterDefaultsAndRoundTrip) {
    FileFilterSettings s = ReadFileFilterSettings();
    EXPECT_EQ(s.filter, u"*.*");
    EXPECT_EQ(s.index, 1u);
    ASSERT_EQ(WriteFileFilterSettings(u"*.p12;*.pfx \U0001F512", 3), 0u);
    s = ReadFileFilterSettings();
    EXPECT_EQ(s.filter, u"*.p12;*.pfx \U0001F512");
    EXPECT_EQ(s.index, 3u);
    // A filter longer than the dialogs take leaves the default.
    ASSERT_EQ(WriteFileFilterSettings(std::u16string(kMaxUserFileFilter + 1, u'x'), 2), 0u);
    s = ReadFileFilterSettings();
    EXPECT_EQ(s.filter, u"*.*");
    EXPECT_EQ(s.index, 2u);
    ASSERT_EQ(WriteFileFilterSettings(std::u16string(kMaxUserFileFilter, u'x'), 2), 0u);
    EXPECT_EQ(ReadFileFilterSettings().filter.size(), kMaxUserFileFilter);
}

TEST_F(ClientRoutinesSettings, FilterPipesBecomeNuls) {
    std::u16string f = u"Certificates|*.cer|All|*.*|";
    FilterPipesToNuls(f);
    EXPECT_EQ(f, std::u16string(u"Certificates\0*.cer\0All\0*.*\0", 27));
}

TEST_F(ClientRoutinesSettings, VersionTriples) {
    struct Case {
        const char* text;
        std::uint32_t major, minor, build;
    };
    const std::vector<Case> cases = {
        {"1.5.2.6145", 1, 50, 6145}, {"1.4.3.100", 1, 43, 100}, {"2.7.1.9", 2, 41, 9},
        {"", 1, 40, 0},              {"1.5.2", 1, 40, 0},       {"1.5.2.6145.1", 1, 40, 0},
        {"1.70000.0.0", 1, 40, 0},   {"a.b.c.d", 1, 40, 0},
    };
    for (const Case& c : cases) {
        VersionTriple v = GetFileVersionTriple(c.text);
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.build, c.build) << c.text;
    }
}

TEST_F(ClientRoutinesSettings, MarkersOfTheMachine) {
    EXPECT_EQ(IsRebootPending(), 0);
    ASSERT_EQ(MarkRebootPending(), 0u);
    EXPECT_EQ(IsRebootPending(), 1);
    EXPECT_EQ(IsQorvelServerInstalled(), 0);
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Qorvel Server", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    (void)vyx::CfgCloseKey(k, 0);
    EXPECT_EQ(IsQorvelServerInstalled(), 1);
}

} // namespace
} // namespace vesk::kvapi
