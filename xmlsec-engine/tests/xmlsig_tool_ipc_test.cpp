// vesk-xmlsig as users run it, beside the Debian xmlsec1 command with its
// OpenSSL engine: what one signs the other verifies, and what a change breaks
// fails in both.
#include <sys/wait.h>

#include <fstream>

#include "core/runtime/os/registry_config.h"
#include "xmlsec-engine/tests/xmlsig_test_util.h"

namespace vesk::xmlsig_test {
namespace {

using soft_test::q;
using soft_test::run_ok;

// The exit status of a command, or -1 if it did not exit by itself, for example when a signal
// ended it; output holds stdout and stderr together.
struct Outcome {
    int status;
    std::string output;
};

Outcome run(const std::string& cmd) {
    int status = 0;
    // stderr is merged in because the tests search the output for error reports. The redirection
    // binds to the last command of a pipeline, which is the program under test.
    std::string out = testing::run_command(cmd + " 2>&1", &status);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The template xmlsec1 fills: the agent's signature with the certificate in
// KeyInfo.
constexpr const char* kTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<oobresponse ID=\"r1\">\n<data>aGVsbG8=</data>\n<random>r1</random>\n"
    "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
    "<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
    "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
    "<Reference URI=\"\"><Transforms>"
    "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></Transforms>"
    "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><DigestValue/></Reference>"
    "</SignedInfo><SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo></Signature>\n"
    "</oobresponse>\n";

// Gives each test in.xml, the CA as DER and alice's issued files in the scratch and root
// directories, so that the command lines can name them straight away.
class XmlSigEngineCommandLineTest : public XmlSigTest {
protected:
    void SetUp() override {
        XmlSigTest::SetUp();
        (void)alice();
        write_text("in.xml", kDocument);
        // xmlsec1 is given the CA through --trusted-der, so the PEM file is converted once here.
        run_ok("cd " + q(scratch_.path()) + " && openssl x509 -in ca.pem -outform DER -out ca.der");
    }
    Path write_text(const std::string& leaf, const std::string& text) {
        const Path f = scratch_ / leaf;
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before a command reads it.
        std::ofstream(f, std::ios::binary) << text;
        return f;
    }
    std::string read_text(const std::string& leaf) {
        const Bytes b = testing::read_file(scratch_ / leaf);
        return std::string(b.begin(), b.end());
    }
    // The PIN goes to the program's standard input through a pipe, which keeps it off its argument
    // list. args is pasted in as it stands, so callers quote their paths with q. The program comes
    // last in the pipeline, so the status is its own and not that of printf.
    Outcome ours(const std::string& args, const std::string& pin = "") {
        return run((pin.empty() ? std::string() : "printf '%s\\n' " + testing::shell_quote(pin) + " | ") +
                   testing::shell_quote(VESK_XMLSIG) + " " + args);
    }
    Path der_of(const char* pair) { return root() / "alice" / (std::string(pair) + ".crt"); }
    // xmlsec1's signature of the template by alice's sign pair.
    void xmlsec1_sign(const std::string& out) {
        write_text("tmpl.xml", kTemplate);
        // The option takes the key and its certificate separated by a comma; the certificate is
        // what xmlsec1 writes into the empty X509Certificate of the template.
        run_ok("xmlsec1 --sign --privkey-pem " + q(alice().sign_key) + "," + q(alice().sign_pem) + " --output " +
               q(scratch_ / out) + " " + q(scratch_ / "tmpl.xml"));
    }
};

TEST_F(XmlSigEngineCommandLineTest, OurSignaturesVerifyWithXmlsec1) {
    struct Case {
        const char* pair;
        const char* extra;
    };
    // The order matters: the auth case runs last, so the out.xml left after the loop is the one
    // written with --keyname.
    for (const Case& c : {Case{"sign", ""}, Case{"auth", "--keyname"}}) {
        SCOPED_TRACE(c.pair);
        Outcome r = ours(std::string("sign --reader alice --key ") + c.pair + " " + c.extra + " " + q(scratch_ / "in.xml") +
                         " " + q(scratch_ / "out.xml"),
                     "12345");
        // Fatal, because the checks below all read the out.xml of this signature.
        ASSERT_EQ(r.status, 0) << r.output;
        // Three ways to the key: here from a certificate named on the command line, next from the
        // certificate inside the document checked against the CA, and last our own program with
        // KeyInfo.
        r = run("xmlsec1 --verify --pubkey-cert-der " + q(der_of(c.pair)) + " " + q(scratch_ / "out.xml"));
        EXPECT_EQ(r.status, 0) << r.output << read_text("out.xml");
        r = run("xmlsec1 --verify --trusted-der " + q(scratch_ / "ca.der") + " " + q(scratch_ / "out.xml"));
        EXPECT_EQ(r.status, 0) << r.output;
        r = ours("verify --keyinfo " + q(scratch_ / "out.xml"));
        EXPECT_EQ(r.status, 0) << r.output;
    }
    EXPECT_NE(read_text("out.xml").find("<KeyName>CN=alice</KeyName>"), std::string::npos) << read_text("out.xml");
}

// What --x509data asks for is what X509Data gets; SKI is not written, so
// asking for it signs nothing.
TEST_F(XmlSigEngineCommandLineTest, X509DataChoiceIsWritten) {
    struct Case {
        const char* choice;
        int status;
        const char* present;
        const char* absent;
    };
    // The serial number 0x01A2 appears in decimal: 256 + 160 + 2 = 418. The ski case has no texts
    // to look for because no file is expected.
    const Case cases[] = {
        {"cert", 0, "<X509Certificate>", "<X509SubjectName>"},
        {"subject", 0, "<X509SubjectName>CN=alice signature</X509SubjectName>", "<X509Certificate>"},
        {"issuer-serial", 0, "<X509SerialNumber>418</X509SerialNumber>", "<X509Certificate>"},
        {"ski", 1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        // Without this the output of the case before would still be there, and the check that ski
        // writes no file would fail.
        std::filesystem::remove(scratch_ / "out.xml");
        Outcome r = ours(std::string("sign --reader alice --key sign --x509data ") + c.choice + " " +
                             q(scratch_ / "in.xml") + " " + q(scratch_ / "out.xml"),
                         "12345");
        ASSERT_EQ(r.status, c.status) << r.output;
        if (c.status != 0) {
            EXPECT_NE(r.output.find("xmlSecVeskX509SKINodeWrite"), std::string::npos) << r.output;
            EXPECT_FALSE(std::filesystem::exists(scratch_ / "out.xml"));
            continue;
        }
        const std::string out = read_text("out.xml");
        EXPECT_NE(out.find(c.present), std::string::npos) << out;
        EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
        // The certificate is named here because a document with only a subject or an issuer and
        // serial number does not carry the key.
        r = run("xmlsec1 --verify --pubkey-cert-der " + q(der_of("sign")) + " " + q(scratch_ / "out.xml"));
        EXPECT_EQ(r.status, 0) << r.output;
    }
}

TEST_F(XmlSigEngineCommandLineTest, WrongPinSignsNothing) {
    Outcome r = ours("sign --reader alice --key sign " + q(scratch_ / "in.xml") + " " + q(scratch_ / "out.xml"), "54321");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "out.xml"));
}

TEST_F(XmlSigEngineCommandLineTest, Xmlsec1SignaturesVerifyWithOurs) {
    xmlsec1_sign("x.xml");
    // --cert takes the key from the file, while --keyinfo below has to find it in the document and
    // verify its certificate.
    Outcome r = ours("verify --cert " + q(der_of("sign")) + " " + q(scratch_ / "x.xml"));
    EXPECT_EQ(r.status, 0) << r.output;
    r = ours("verify --keyinfo " + q(scratch_ / "x.xml"));
    EXPECT_EQ(r.status, 0) << r.output;
    // Another certificate's key does not verify it.
    r = ours("verify --cert " + q(der_of("auth")) + " " + q(scratch_ / "x.xml"));
    EXPECT_EQ(r.status, 1) << r.output;
}

// A changed character fails both verifications, with the report of the part
// that found it.
TEST_F(XmlSigEngineCommandLineTest, ChangesFailBothVerifications) {
    xmlsec1_sign("x.xml");
    const std::string signed_text = read_text("x.xml");
    struct Case {
        const char* name;
        std::string (*change)(std::string);
        const char* report;
    };
    // Both changes keep the length and stay valid base64, so a check must fail and not the
    // parsing. Turning "aGVsbG8=" into "bGVsbG8=" changes the digested content and leaves
    // SignedInfo alone. The second change leaves the digest right and alters one character inside
    // the signature value; choosing B where an A stands makes sure that it differs.
    const Case cases[] = {
        {"content", [](std::string s) { return s.replace(s.find("aGVsbG8="), 1, "b"); },
         "data and digest do not match"},
        {"signature value",
         [](std::string s) {
             const auto at = s.find("<SignatureValue>") + std::strlen("<SignatureValue>") + 10;
             s[at] = s[at] == 'A' ? 'B' : 'A';
             return s;
         },
         "IAlgSign::final_verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text("changed.xml", c.change(signed_text));
        // From xmlsec1 any failure will do, while our program must exit with exactly 1 and name
        // the part that failed.
        Outcome x = run("xmlsec1 --verify --pubkey-cert-der " + q(der_of("sign")) + " " + q(scratch_ / "changed.xml"));
        EXPECT_NE(x.status, 0) << x.output;
        // The report must be the same whichever way the key was found.
        for (const std::string& how : {"--cert " + q(der_of("sign")), std::string("--keyinfo")}) {
            SCOPED_TRACE(how);
            Outcome r = ours("verify " + how + " " + q(scratch_ / "changed.xml"));
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_NE(r.output.find(c.report), std::string::npos) << r.output;
        }
    }
}

// xmlsec1's reports reach the trace log; so does the CRL that X509Data
// carried and the engine read and left aside.
TEST_F(XmlSigEngineCommandLineTest, ReportsAndIgnoredCrlsAreTraced) {
    const Path log = root_.path() / "trace.log";
    // hold closes the key at the end of each call. The settings have to be written before ours()
    // runs, since the program is a process of its own and reads them for itself.
    auto set = [](const char* path, const char* name, std::uint32_t type, const void* data, std::uint32_t size) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", path, nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, type, 0, 0, data, size), vyx::CfgOk);
    };
    // The string gets a name because both its pointer and its length are needed; the size passed
    // below counts the terminating zero too.
    const std::string log_path = log.string();
    set(nullptr, "DbgTraceFile", vyx::CfgTypeString, log_path.c_str(), std::uint32_t(log_path.size() + 1));
    const std::uint32_t all = 0xFFFFFFFF;
    set("Debug\\*", "DebugFlags", vyx::CfgTypeDword, &all, sizeof all);

    xmlsec1_sign("x.xml");
    std::string text = read_text("x.xml");
    // KeyInfo is not signed: a CRL added there leaves the signature valid.
    const auto at = text.find("</X509Data>");
    ASSERT_NE(at, std::string::npos);
    // The reference covers the document without its Signature element, and KeyInfo lies inside
    // that element, so neither the digest nor the signature sees the addition.
    text.insert(at, "<X509CRL>" + ca_crl_base64() + "</X509CRL>");
    write_text("crl.xml", text);
    Outcome r = ours("verify --keyinfo " + q(scratch_ / "crl.xml"));
    EXPECT_EQ(r.status, 0) << r.output;
    // The first match is the data element, which stands before the signature. This change does
    // touch signed content, so the same document now fails on its digest.
    text.replace(text.find("aGVsbG8="), 1, "b");
    write_text("changed.xml", text);
    r = ours("verify --keyinfo " + q(scratch_ / "changed.xml"));
    EXPECT_EQ(r.status, 1) << r.output;

    // Read after both runs, so that the log can hold the note on the CRL as well as the digest
    // report.
    const Bytes b = testing::read_file(log);
    const std::string trace(b.begin(), b.end());
    EXPECT_NE(trace.find("a CRL of X509Data was read and ignored"), std::string::npos) << trace;
    EXPECT_NE(trace.find("xmlsec: xmlSecVeskDigestVerify: sha1: : invalid data (12): data and digest do not match"),
              std::string::npos)
        << trace;
}

// --keyinfo verifies the certificate at the given time: long after its
// end it fails with the store's report.
TEST_F(XmlSigEngineCommandLineTest, KeyInfoVerificationTakesTheGivenTime) {
    xmlsec1_sign("x.xml");
    // 400 days are 34,560,000 seconds, well past the 30 days for which alice's signature
    // certificate is issued. The signature itself is unchanged, so it is the certificate check
    // that fails.
    Outcome r = ours("verify --keyinfo --time " + std::to_string(std::time(nullptr) + 400LL * 86400) + " " +
                 q(scratch_ / "x.xml"));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("could not be verified"), std::string::npos) << r.output;
}

TEST_F(XmlSigEngineCommandLineTest, WrongUsageExitsTwo) {
    // Among these are no command at all, a missing --reader, an unknown key name, verify with
    // neither or both of --cert and --keyinfo, and --time without --keyinfo. The named files need
    // not exist: status 2 and not 1 shows that the arguments were judged first.
    for (const char* args : {"", "sign --key sign in.xml out.xml", "sign --reader alice --key other a b",
                             "verify a.xml", "verify --cert c.der --keyinfo a.xml", "verify --cert c.der --time 5 a.xml",
                             "sign --reader alice --key sign --uri x a b"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(ours(args).status, 2);
    }
}

// The program reaches the crypto of the suite only: no OpenSSL library and
// no other xmlsec1 engine is among what it needs.
TEST_F(XmlSigEngineCommandLineTest, NeedsNoOpenSslNorOtherEngine) {
    Outcome r = run("readelf -d " + testing::shell_quote(VESK_XMLSIG));
    ASSERT_EQ(r.status, 0) << r.output;
    // Finding the library that must be there proves that readelf listed the dependencies, which
    // gives the absences below their meaning. The ".so" keeps the name from matching
    // libxmlsec1-openssl.
    EXPECT_NE(r.output.find("libxmlsec1.so"), std::string::npos) << r.output;
    for (const char* lib : {"libxmlsec1-openssl", "libssl", "libcrypto"})
        EXPECT_EQ(r.output.find(lib), std::string::npos) << lib << "\n" << r.output;
}

} // namespace
} // namespace vesk::xmlsig_test
