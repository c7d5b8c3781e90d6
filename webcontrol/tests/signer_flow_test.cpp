// The signing flow on the software provider: a certificate in the user's
// "MY" store with its key in a container, Sign and DoSign as a local
// program and as a page calls them, the signature checked by openssl cms,
// the post body, the signing host and the browser, and dialog 103.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/backend.h"
#include "platform/ui/script/scripted_host.h"
#include "webcontrol/cert_and_data.h"
#include "webcontrol/consent.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/tests/signer_flow_fixture.h"

using namespace vesk;

namespace {

using namespace vesk::webcontrol;
using namespace vesk::webcontrol::testing;

// Crosses Format ("0" attached, "1" detached) with IncludeCaCert. The clock changes together with
// IncludeCaCert, so the four runs also cover both encodings of the signing time: the 2030 rows
// must print a UTCTIME, the 2051 rows a GENERALIZEDTIME.
TEST_F(SignerFlow, LocalSignatureVerifiesWithOpenssl) {
    const struct {
        const char* what;
        const char* format;
        const char* include_ca;
        std::time_t (*clock)();
        const char* printed_time;
    } cases[] = {
        {"attached", "0", "false", in_2030, "UTCTIME:Mar 17 17:46:40 2030 GMT"},
        {"detached", "1", "false", in_2030, "UTCTIME:Mar 17 17:46:40 2030 GMT"},
        {"attached with the CA", "0", "true", in_2051, "GENERALIZEDTIME:Jan  1 01:44:05 2051 GMT"},
        {"detached with the CA", "1", "true", in_2051, "GENERALIZEDTIME:Jan  1 01:44:05 2051 GMT"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = new_signer();
        // The fixed clock makes the printed signing time predictable. It reaches the signature
        // alone: openssl judges the chain by the present time, which is why certificates issued
        // for 30 days still verify under a signing time in 2030 or 2051.
        c->set_clock(k.clock);
        // The control sits on no page here, so with the dialog off it signs without asking anyone.
        // PageNeverSignsWithoutConsent shows the same setting on a page.
        ASSERT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
        ASSERT_EQ(put(c, "Format", k.format), ax::S_OK);
        ASSERT_EQ(put(c, "IncludeCaCert", k.include_ca), ax::S_OK);
        ASSERT_EQ(put(c, "DataToBeSigned", "Zahlung \xC3\xA4 100"), ax::S_OK);
        ASSERT_EQ(sign(c), 0) << c->error_text();
        write("m.der", signature_of(c));
        // Taken from the control, not from the literal above, so the detached check and the
        // comparison below use the very bytes that were signed, whatever conversion the property
        // setter made.
        write("content.bin", c->data());
        // Without IncludeCaCert the verifier is given the intermediate too;
        // with it, only the root.
        const bool chain = std::string(k.include_ca) == "true";
        // With ca.pem alone the chain can be built only if the message itself carries flow-sub, so
        // a successful run with IncludeCaCert proves the intermediate was embedded. -binary keeps
        // openssl from translating line ends, which would change the digest.
        std::string cmd = "cms -verify -binary -inform DER -in " + q("m.der") + " -CAfile " +
                          q(chain ? "ca.pem" : "both.pem") + " -out " + q("out.bin");
        // A detached message holds no content, so openssl has to be handed the bytes to digest. An
        // attached one brings its own.
        if (std::string(k.format) == "1") cmd += " -content " + q("content.bin");
        openssl(cmd);
        // openssl writes the content it verified to out.bin. For the attached rows this shows that
        // the embedded document equals the control's data.
        EXPECT_EQ(read_file(path("out.bin")), c->data());
        const std::string printed = openssl("cms -cmsout -print -inform DER -in " + q("m.der"));
        EXPECT_NE(printed.find(k.printed_time), std::string::npos) << printed;
        EXPECT_NE(printed.find("algorithm: sha256"), std::string::npos);
        // The blank after sha1 matters: openssl prints the name followed by its OID, and without
        // the blank a longer name such as sha1WithRSAEncryption would match as well.
        EXPECT_EQ(printed.find("algorithm: sha1 "), std::string::npos);
        // The search includes the word "subject" because flow-sub is always printed as the leaf's
        // issuer. Only a subject line shows that its own certificate is in the message; the same
        // holds for flow-ca below.
        EXPECT_EQ(printed.find("subject: CN=flow-sub") != std::string::npos, std::string(k.include_ca) == "true");
        EXPECT_EQ(printed.find("subject: CN=flow-ca"), std::string::npos) << "the self-issued root stays out";
    }
}

// The encoding changes with the year 2050. The last two rows are one second apart: 2524607999 is
// 2049-12-31 23:59:59 and gives tag 0x17 with 13 characters and a two-digit year, the next second
// gives tag 0x18 with 15 characters and a four-digit year.
TEST_F(SignerFlow, SigningTimeEncodings) {
    const struct {
        std::time_t when;
        Bytes der;
    } cases[] = {
        {in_2030(), {0x17, 13, '3', '0', '0', '3', '1', '7', '1', '7', '4', '6', '4', '0', 'Z'}},
        {2524607999, {0x17, 13, '4', '9', '1', '2', '3', '1', '2', '3', '5', '9', '5', '9', 'Z'}},
        {2524608000, {0x18, 15, '2', '0', '5', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}},
    };
    for (const auto& k : cases) EXPECT_EQ(signing_time_value(k.when), k.der) << k.when;
}

TEST_F(SignerFlow, PageNeverSignsWithoutConsent) {
    // The origin is listed on purpose, so that the refusal below comes from the missing consent
    // and not from the origin check.
    set_allowed_origins({"https://sign.example"});
    auto c = new_signer();
    auto site = place_on_page(c, "https://sign.example/page.html");
    ASSERT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
    ASSERT_EQ(put(c, "DataToBeSigned", "x"), ax::S_OK);
    c->signature() = {1, 2, 3}; // an earlier signature
    // No chooser is set yet. On a page, ShowDialog=false does not mean signing silently: with
    // nobody to ask, the call ends with 1223, the code a cancelled dialog gives.
    EXPECT_EQ(sign(c), 1223);
    ax::Bstr text;
    EXPECT_EQ(c->GetSignature(&text), ax::S_OK);
    EXPECT_FALSE(text) << "no stale signature after a failure";
    // With consent the page signs, and the post goes to the page browser.
    bool asked = false;
    // The chooser stands in for the user. It has to select a certificate of the store it is handed
    // and run SignMessage itself; its return value tells sign() whether a signature was made.
    // front() is valid because SetUp put flow-signer into "MY".
    c->set_chooser([&](CSignerCtl& control, CCertStore& store) {
        asked = true;
        store.m_selectedCert = &store.m_certificates.front();
        return control.SignMessage(store, nullptr) == 0;
    });
    // The same control is used again, so the earlier refusal must leave nothing behind that blocks
    // a later signature.
    EXPECT_EQ(sign(c), 0);
    EXPECT_TRUE(asked);
    EXPECT_FALSE(signature_of(c).empty());
}

// The failure has to clear two places: the caller's out parameter and the control's own signature.
// Both are filled beforehand, as empty ones would pass the checks without any clearing.
TEST_F(SignerFlow, FailedDoSignReturnsNoSignature) {
    auto c = new_signer();
    ASSERT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
    ASSERT_EQ(put(c, "Issuers", "cn=nobody"), ax::S_OK); // no certificate passes
    c->signature() = {1, 2, 3};
    ax::Bstr signature = u"old";
    std::int32_t code = 0;
    // DoSign takes the document as Base64 and reports on two levels: the call itself succeeds with
    // S_OK, while the outcome of the signing arrives in code. A caller that looks only at the
    // HRESULT would miss the failure.
    ASSERT_EQ(c->DoSign(Pennarist::ToBase64Bstr(Bytes{'a'}), &signature, &code), ax::S_OK);
    EXPECT_EQ(code, 1223);
    EXPECT_FALSE(signature);
    EXPECT_TRUE(c->signature().empty());
}

} // namespace

namespace {

// A signature made for a post without a browser: -2, and the signature stays.
TEST_F(SignerFlow, PostWithoutABrowserKeepsTheSignature) {
    auto c = new_signer();
    ASSERT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
    ASSERT_EQ(put(c, "DataToBeSigned", "x"), ax::S_OK);
    // An absolute URL, since a control that is on no page has no address to resolve a relative one
    // against.
    ASSERT_EQ(put(c, "PostURL", "https://sign.example/post"), ax::S_OK);
    EXPECT_EQ(sign(c), -2);
    EXPECT_FALSE(signature_of(c).empty());
}

} // namespace

namespace {

using vesk::ui::ScriptedBackend;

// The signing host's road: the choices through a PIN entry backend.
class SignerHostConsent : public SignerFlow {
protected:
    // Gives a control on a listed page whose chooser asks through ui. The replies are taken from
    // ui during sign() and the prompts are read from it afterwards, so a test declares the backend
    // before the control and fills its script before signing.
    Ref<CSignerCtl> page_signer(ScriptedBackend& ui) {
        set_allowed_origins({"https://sign.example"});
        auto c = new_signer();
        // The site is kept in the fixture so that a test can look at the browser's navigations
        // after signing. A second call replaces it.
        site_ = place_on_page(c, "https://sign.example/page.html");
        c->set_chooser(backend_chooser(ui, "https://sign.example"));
        EXPECT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
        // 10 + 1 + 11 + 1 = 23 bytes, the size the consent text is expected to name.
        EXPECT_EQ(put(c, "DataToBeSigned", "first line\nsecond line\n"), ax::S_OK);
        return c;
    }
    // Besides collecting the kinds in order, it fails the test for a prompt the script did not
    // foresee, so a comparison of kinds also guards against extra questions.
    static std::vector<ScriptedBackend::Kind> kinds(const ScriptedBackend& ui) {
        std::vector<ScriptedBackend::Kind> out;
        for (const auto& p : ui.prompts()) {
            EXPECT_FALSE(p.unexpected) << p.title << ": " << p.text;
            out.push_back(p.kind);
        }
        return out;
    }
    // Belongs to the control of the latest page_signer() call.
    Ref<ax::RecordingSite> site_;
};

using K = ScriptedBackend::Kind;

// With a single certificate there is no choice to make: the consent comes first, then the PIN. The
// PIN must not be asked before the user has seen what is to be signed.
TEST_F(SignerHostConsent, ConsentNamesOriginCertificateAndDocument) {
    ScriptedBackend ui;
    ui.push(K::confirm);
    ui.push_pin("1234");
    auto c = page_signer(ui);
    ASSERT_EQ(sign(c), 0);
    EXPECT_EQ(kinds(ui), (std::vector<K>{K::confirm, K::pin}));
    write("doc.txt", c->data());
    // The digest is computed by openssl, independently of the code that writes the consent text.
    // With -r the line starts with the hash, and SHA-256 in hex is 64 characters; the file name
    // after it is cut off.
    std::string digest = openssl("dgst -sha256 -r " + q("doc.txt"));
    digest = digest.substr(0, 64);
    const std::string text = ui.prompts()[0].text;
    for (const std::string& part : {std::string("https://sign.example"), std::string("flow-signer"),
                                    std::string("text/plain, 23 bytes"), "SHA-256: " + digest,
                                    std::string("first line\nsecond line")})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
    EXPECT_EQ(ui.prompts()[1].pin.ok_label, "Sign");
    EXPECT_EQ(ui.prompts()[1].pin.description, strings::kPinOnly);
    write("m.der", signature_of(c));
    // IncludeCaCert is not set, so the message lacks the intermediate and both.pem has to supply
    // it.
    openssl("cms -verify -binary -inform DER -in " + q("m.der") + " -CAfile " + q("both.pem") + " -out " + q("out.bin"));
}

// Each row answers its prompts with ok up to the last, which is cancelled. No later prompt may
// appear, and a signature left from before must be gone.
TEST_F(SignerHostConsent, CancelAnywhereSignsNothing) {
    const struct {
        const char* what;
        std::vector<K> script; // the last one is cancelled
        std::vector<K> shown;
    } cases[] = {
        {"at the consent", {K::confirm}, {K::confirm}},
        {"at the PIN", {K::confirm, K::pin}, {K::confirm, K::pin}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedBackend ui;
        // For the row "at the PIN" i = 0 gives ok (1 is not 2) and i = 1 gives cancel (2 == 2).
        // For "at the consent" the first prompt is already the last.
        for (std::size_t i = 0; i < k.script.size(); ++i)
            ui.push(k.script[i], i + 1 == k.script.size() ? ScriptedBackend::Reply::cancel : ScriptedBackend::Reply::ok);
        auto c = page_signer(ui);
        c->signature() = {1, 2, 3};
        EXPECT_EQ(sign(c), 1223);
        EXPECT_EQ(kinds(ui), k.shown);
        EXPECT_TRUE(c->signature().empty());
        EXPECT_TRUE(site_->browser()->navigations.empty());
    }
}

// A second certificate adds a choice in front of the consent. The second half covers the opposite
// case, a filter that leaves nothing to choose from.
TEST_F(SignerHostConsent, ChoiceAmongCertificatesAndRetryWithoutAny) {
    add_signer("flow-second", "flow2");
    ScriptedBackend ui;
    // The index counts from 0, so this picks the entry read back as entries[1] below.
    ui.push_choice(1);
    ui.push(K::confirm);
    ui.push_pin("1234");
    auto c = page_signer(ui);
    ASSERT_EQ(sign(c), 0);
    EXPECT_EQ(kinds(ui), (std::vector<K>{K::choose, K::confirm, K::pin}));
    ASSERT_EQ(ui.prompts()[0].entries.size(), 2u);
    // The name is read from the prompt instead of being assumed, so the test does not depend on
    // the order in which the store lists the two certificates. The consent and the signature must
    // then both carry this name.
    const std::string chosen = ui.prompts()[0].entries[1].lines[0];
    EXPECT_NE(ui.prompts()[1].text.find("Certificate: " + chosen), std::string::npos);
    write("m.der", signature_of(c));
    EXPECT_NE(openssl("cms -cmsout -print -inform DER -in " + q("m.der")).find("CN=" + chosen), std::string::npos);

    // No certificate passes the filter: Retry asks again, Cancel gives 1223.
    ScriptedBackend none;
    // A confirm answered with ok is the Retry. The second confirm proves that the certificates
    // were looked up again; its cancel ends the loop.
    none.push(K::confirm);
    none.push(K::confirm, ScriptedBackend::Reply::cancel);
    auto d = page_signer(none);
    ASSERT_EQ(put(d, "Subjects", "cn=nobody"), ax::S_OK);
    EXPECT_EQ(sign(d), 1223);
    ASSERT_EQ(kinds(none), (std::vector<K>{K::confirm, K::confirm}));
    // The question about missing certificates is of the same kind as the consent, so the kinds
    // alone could not tell them apart. The text does.
    EXPECT_EQ(none.prompts()[0].text, strings::kNoCertificates);
}

} // namespace

namespace {
TEST_F(SignerHost, SignsAfterConsentAndHandsThePostToThePage) {
    // Inside the raw string \n stays a JSON escape, which the host turns into a real line end.
    // PostURL is relative and must come back resolved against the origin, and DataReturnName makes
    // the host add the document to the post under the name doc.
    const std::string request = R"({"origin":"https://sign.example","properties":{"DataToBeSigned":"pay 100\n",)"
                                R"("PostURL":"/post","DataReturnName":"doc","ShowDialog":false}})";
    int status = 0;
    // The script has two lines. OK answers the confirmation; the second keeps a literal
    // backslash-n, so that the PIN's data line and the OK that ends it stay together as one
    // answer.
    auto messages = run_host(frame(request), "OK\nD 1234\\nOK\n", &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(messages.size(), 2u) << (messages.empty() ? "" : messages[0]) << "\n" << pinentry_log();
    const std::string log = pinentry_log();
    EXPECT_NE(log.find("https://sign.example asks you to sign"), std::string::npos) << log;
    EXPECT_NE(log.find("CONFIRM"), std::string::npos);
    EXPECT_NE(log.find("GETPIN"), std::string::npos);
    // The post as the content script performs it, then the result.
    EXPECT_EQ(messages[0].rfind(R"({"navigate":{"url":"https://sign.example/post","target":"","body":"SignedData=)", 0), 0u)
        << messages[0];
    // The document travels form-encoded: "pay 100\n" becomes pay+100%0A.
    EXPECT_NE(messages[0].find("&doc=pay+100%0A"), std::string::npos);
    EXPECT_EQ(messages[1].rfind(R"({"result":0,"signature":")", 0), 0u) << messages[1];
    // 13 is the length of "signature":" with its quotes and colon, so from points at the first
    // Base64 character. Base64 has no quote character, so the next quote ends the value.
    const std::size_t from = messages[1].find("\"signature\":\"") + 13;
    const std::string text = messages[1].substr(from, messages[1].find('"', from) - from);
    Bytes der;
    ASSERT_TRUE(Pennarist::FromBase64Bstr(ax::Bstr(std::u16string(text.begin(), text.end())), der));
    write("m.der", der);
    openssl("cms -verify -binary -inform DER -in " + q("m.der") + " -CAfile " + q("both.pem") + " -out " + q("out.txt"));
    EXPECT_EQ(read_file(path("out.txt")), (Bytes{'p', 'a', 'y', ' ', '1', '0', '0', '\n'}));
}

TEST_F(SignerHost, RefusedMessagesSignNothingAndAskNothing) {
    const std::string good = R"({"origin":"https://sign.example","properties":{"DataToBeSigned":"x"}})";
    // Four bytes for the length prefix, filled in the machine's byte order as frame() does. The
    // prefix claims 1048577 bytes, one above the limit, while the body after it is far shorter:
    // the refusal has to come from the length alone, before the body is read.
    std::string oversize(4, '\0');
    const std::uint32_t big = 1024 * 1024 + 1;
    std::memcpy(oversize.data(), &big, 4);
    // The replies are compared as prefixes, so a row that stops at "error":" leaves the wording
    // open. The status separates two kinds of refusal: 1 when the message itself is malformed, 0
    // when a well-formed request is turned down.
    const struct {
        const char* what;
        std::string input;
        std::string reply;
        int status;
    } cases[] = {
        {"a length above 1 MiB", oversize + good, R"({"result":87,"error":"the message is longer than 1 MiB"})", 1},
        {"no JSON", frame("{\"origin\":"), R"({"result":87,"error":")", 1},
        {"text after the object", frame(good + "x"), R"({"result":87,"error":"text after the message"})", 1},
        {"no origin", frame(R"({"properties":{"DataToBeSigned":"x"}})"),
         R"({"result":87,"error":"the message names no origin"})", 1},
        {"an origin not listed", frame(R"({"origin":"https://evil.example","properties":{"DataToBeSigned":"x"}})"),
         R"({"result":5,"error":")", 0},
        {"a foreign document", frame(R"({"origin":"https://sign.example","properties":{"DataURL":"file:///etc/passwd"}})"),
         R"({"result":87,"error":"the property DataURL is refused)", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        int status = 0;
        // The script would consent and give a PIN. If the host did ask, the answers would be
        // there, so the empty log below is due to the host and not to a lack of replies.
        auto messages = run_host(k.input, "OK\nD 1234\\nOK\n", &status);
        // Only zero or not zero counts here; the exact failing value is not part of the test.
        EXPECT_EQ(status == 0 ? 0 : 1, k.status);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind(k.reply, 0), 0u) << messages[0];
        EXPECT_EQ(pinentry_log(), "") << "no prompt for a refused message";
    }
}

TEST_F(SignerHost, InstallWritesTheManifests) {
    int status = 0;
    // HOME is set for this one command, and --root moves the machine-wide folder into the scratch
    // folder, so nothing of the real user or system is touched.
    const std::string out =
        run_command("HOME=" + q("home") + " " + KVSIGNER_HOST + " --install --root " + q("machine") + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    // The machine-wide manifest is expected below, so the test has to run as root.
    ASSERT_EQ(::geteuid(), 0u) << "the machine-wide manifest is root's";
    for (const char* leaf : {"home/.config/chromium/NativeMessagingHosts/com.brovanta.kvsigner.json",
                             "home/.mozilla/native-messaging-hosts/com.brovanta.kvsigner.json",
                             "machine/etc/chromium/native-messaging-hosts/com.brovanta.kvsigner.json"}) {
        const Bytes b = read_file(path(leaf));
        const std::string text(b.begin(), b.end());
        EXPECT_NE(text.find("\"type\": \"stdio\""), std::string::npos) << leaf;
        // The manifest must name the host by its absolute path with links resolved, hence the
        // comparison with canonical().
        EXPECT_NE(text.find(std::filesystem::canonical(KVSIGNER_HOST).string()), std::string::npos) << text;
        // The two browser families name the permitted callers differently: Mozilla's manifests
        // list extension ids, Chromium's list extension origins.
        EXPECT_NE(text.find(std::string(leaf).find("mozilla") != std::string::npos ? "allowed_extensions" : "allowed_origins"),
                  std::string::npos);
    }
    const std::string broker = (std::filesystem::canonical(VESK_KVSIGNER).parent_path() / "kvbroker").string();
    // ldd also follows indirect dependencies, so Qt would show up even if another library pulled
    // it in. The status is checked as well, because an ldd that failed would print no Qt either.
    const std::string ldd =
        run_command(std::string("ldd ") + KVSIGNER_HOST + " " + VESK_KVSIGNER + " " + shell_quote(broker), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ldd.find("Qt"), std::string::npos) << ldd;
}

} // namespace

namespace {

// Real browser: headless Chromium with the extension, the host installed
// for a test user, a page from a loopback HTTPS server.
class SignerBrowser : public SignerHost {
protected:
    // The server's and the browser's answers: the post body and the page's result.
    // A signing page waits for the post; a refused one for the page's result.
    void browse(const std::string& page_host, const std::string& allowed_host, std::string* post, std::string* result) {
        // The host is installed into the same home whose .config/chromium is given to the browser
        // as its profile, and this is where Chromium looks for the user's manifests. An ASSERT
        // that fails in here ends browse() alone; the caller goes on with empty strings.
        const std::string home = path("home");
        int status = 0;
        std::string out = run_command("HOME=" + shell_quote(home) + " " + KVSIGNER_HOST + " --install --root " +
                                          q("machine") + " 2>&1",
                                      &status);
        ASSERT_EQ(status, 0) << out;
        openssl("req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
                " -keyout " + q("tls.key") + " -out " + q("tls.pem"));
        std::filesystem::create_directories(path("www"));
        vesk::testing::ChildProcess server("/usr/bin/python3", {std::string(VESK_TEST_SRCDIR) + "/browser_server.py",
                                                                path("tls.pem"), path("tls.key"), path("www")});
        // The server picks its port itself and writes it to a file. The allowed origin contains
        // the port, so it can be set only after this wait, and it must be set before the browser
        // starts.
        const std::string port = vesk::testing::wait_for_line(path("www/port"), std::chrono::seconds(30));
        ASSERT_FALSE(port.empty());
        set_allowed_origins({"https://" + allowed_host + ":" + port});
        // The script and the environment have to be ready before the browser is launched: the
        // browser starts the host, and the host passes these variables on to the pinentry program.
        std::ofstream(path("pinentry.script")) << "OK\nD 1234\\nOK\n";
        ::setenv("FAKE_PINENTRY_SCRIPT", path("pinentry.script").c_str(), 1);
        ::setenv("FAKE_PINENTRY_LOG", path("pinentry.log").c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        const std::string extension = std::string(VESK_TEST_SRCDIR) + "/../extension";
        vesk::testing::ChildProcess browser(
            "/usr/bin/chromium",
            {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--ignore-certificate-errors",
             "--user-data-dir=" + home + "/.config/chromium", "--disable-extensions-except=" + extension,
             "--load-extension=" + extension, "https://" + page_host + ":" + port + "/"});
        // Just one of the two outputs is filled. Equal hosts mean a page that may sign, where the
        // post is awaited; otherwise the page's error is awaited and post stays empty.
        if (page_host == allowed_host)
            *post = vesk::testing::wait_for_line(path("www/post"), std::chrono::seconds(90));
        else
            *result = vesk::testing::wait_for_line(path("www/result"), std::chrono::seconds(90));
        browser.kill();
        server.kill();
    }
};

TEST_F(SignerBrowser, PageSignsThroughTheExtensionAndTheServerGetsThePost) {
    std::string post, result;
    browse("127.0.0.1", "127.0.0.1", &post, &result);
    ASSERT_FALSE(post.empty()) << "page result: " << result << "\npinentry: " << pinentry_log();
    ASSERT_EQ(post.rfind("SignedData=", 0), 0u) << post;
    std::string text;
    // Decoding starts at 11, the length of "SignedData=". %2B becomes a plus and a bare plus a
    // blank, a difference that matters because plus is a Base64 character. The loop runs to the
    // end of the body, so it expects no further field after the signature.
    for (std::size_t i = 11; i < post.size(); ++i) {
        if (post[i] == '%' && i + 2 < post.size()) {
            text += char(std::stoi(post.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            text += post[i] == '+' ? ' ' : post[i];
        }
    }
    Bytes der;
    ASSERT_TRUE(Pennarist::FromBase64Bstr(ax::Bstr(std::u16string(text.begin(), text.end())), der)) << post;
    write("m.der", der);
    openssl("cms -verify -binary -inform DER -in " + q("m.der") + " -CAfile " + q("both.pem") + " -out " + q("out.txt"));
    const Bytes signed_text = read_file(path("out.txt"));
    EXPECT_EQ(std::string(signed_text.begin(), signed_text.end()), "pay 100 to Acme\n");
    // The port differs from run to run, so the check stops at the colon.
    EXPECT_NE(pinentry_log().find("https://127.0.0.1:"), std::string::npos) << "the consent names the origin";
}

TEST_F(SignerBrowser, PageOfAnotherOriginGetsAnErrorAndNoPrompt) {
    std::string post, result;
    browse("localhost", "127.0.0.1", &post, &result);
    // browse() has waited for the page's result by now, so the absence of a post is not just a
    // matter of looking too early.
    EXPECT_FALSE(std::filesystem::exists(path("www/post")));
    EXPECT_NE(result.find("\"result\":5"), std::string::npos) << result;
    EXPECT_EQ(pinentry_log(), "");
}

} // namespace

namespace {

using namespace vesk::ui::step;

// Dialog 103 on the scripted host, as a local program shows it.
class SignerDialog : public SignerFlow {};

TEST_F(SignerDialog, CollapseRules) {
    const struct {
        bool two;
        const char* view_cert;
        const char* view_data;
        const char* view_document;
        bool certificates, text, document;
        int width, height;
    } cases[] = {
        {false, "false", "true", "false", false, false, false, 246, 107},  // the defaults, one certificate
        {true, "false", "true", "false", true, false, false, 246, 147},    // two: the list stays
        {false, "true", "true", "false", true, false, false, 246, 147},    // ViewCert shows it for one
        {false, "false", "true", "true", false, true, true, 307, 235},     // the document group
        {false, "false", "false", "true", false, false, true, 307, 144},   // without its text
        {true, "true", "false", "false", true, false, false, 246, 147},    // 275 - 91 - (214 - 91 - 86)
    };
    bool second = false;
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.view_cert) + k.view_data + k.view_document + (k.two ? " two" : " one"));
        if (k.two && !second) {
            add_signer("flow-second", "flow2");
            second = true;
        }
        if (!k.two && second) continue;
        auto c = new_signer();
        ASSERT_EQ(put(c, "ViewCert", k.view_cert), ax::S_OK);
        ASSERT_EQ(put(c, "ViewData", k.view_data), ax::S_OK);
        ASSERT_EQ(put(c, "ViewDocument", k.view_document), ax::S_OK);
        ASSERT_EQ(put(c, "DataToBeSigned", "x"), ax::S_OK);
        // The dialog is run directly and not through sign(), so the test builds the store itself
        // and has to list the certificates before the dialog sees them. Empty filters let all of
        // them pass.
        CCertStore store(u"", u"", false);
        store.ListCertificates();
        CCertAndData dialog(*c, store);
        // The visibility steps come before cancel(), while the dialog is still open. The size is
        // read after the modal run, from the dialog object, which outlives it.
        ui::ScriptedUiHost host({expect_visible(kIdcCertificates, k.certificates), expect_visible(kIdcDocumentText, k.text),
                                 expect_visible(kIdcDocumentGroup, k.document), cancel(), expect_end(ui::kIdCancel)});
        EXPECT_EQ(host.run_modal(dialog), ui::kIdCancel);
        // An empty verdict means that the steps went through as scripted; otherwise it holds the
        // complaint.
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(dialog.width(), k.width);
        EXPECT_EQ(dialog.height(), k.height);
    }
}

TEST_F(SignerDialog, PinEnablesSignAndTheSignatureVerifies) {
    auto c = new_signer();
    ASSERT_EQ(put(c, "DataToBeSigned", "local text"), ax::S_OK);
    // Sign follows the PIN field both ways: off at the start, on after typing, off again once the
    // field is cleared. The PIN is therefore typed a second time before ok().
    const std::int32_t code =
        sign_with(c, {expect_text(kIdcInstruction, strings::kPinOnly), expect_enabled(ui::kIdOk, false),
                      type(kIdcPin, "1234"), expect_enabled(ui::kIdOk, true), clear(kIdcPin),
                      expect_enabled(ui::kIdOk, false), type(kIdcPin, "1234"), ok(), expect_end(ui::kIdOk)});
    ASSERT_EQ(code, 0);
    write("m.der", signature_of(c));
    openssl("cms -verify -binary -inform DER -in " + q("m.der") + " -CAfile " + q("both.pem") + " -out " + q("out.bin"));
}

TEST_F(SignerDialog, CancelAndRetryWithoutCertificates) {
    auto c = new_signer();
    ASSERT_EQ(put(c, "DataToBeSigned", "x"), ax::S_OK);
    EXPECT_EQ(sign_with(c, {cancel(), expect_end(ui::kIdCancel)}), 1223);
    EXPECT_TRUE(c->signature().empty());
    // No certificate passes: Retry lists again, Cancel leaves the dialog open.
    ASSERT_EQ(put(c, "Subjects", "cn=nobody"), ax::S_OK);
    // The PIN "1" is there just to enable the button, as the missing certificates are reported
    // only after ok(). The last cancel() closes the dialog, which the cancelled message box has
    // left open.
    EXPECT_EQ(sign_with(c, {type(kIdcPin, "1"), ok(), expect_message_box(strings::kNoCertificates, ui::kIdRetry),
                            expect_message_box(strings::kNoCertificates, ui::kIdCancel), cancel(),
                            expect_end(ui::kIdCancel)}),
              1223);
}

TEST_F(SignerDialog, DocumentViewAndSave) {
    auto c = new_signer();
    ASSERT_EQ(put(c, "ViewDocument", "true"), ax::S_OK);
    ASSERT_EQ(put(c, "ViewData", "false"), ax::S_OK);
    ASSERT_EQ(put(c, "DataToBeSigned", "shown here"), ax::S_OK);
    const std::string saved = path("saved.txt");
    // With ViewData off the text is not open at first; the click on the view button brings it up.
    // Saving is independent of signing: the file is written although the dialog is cancelled
    // afterwards.
    EXPECT_EQ(sign_with(c, {expect_visible(kIdcViewDocument, true), click(kIdcViewDocument),
                            expect_text(kIdcDocumentText, "shown here"), click(kIdcSaveDocument),
                            expect_file_dialog({saved}), cancel(), expect_end(ui::kIdCancel)}),
              1223);
    // Compared byte by byte, so the saved file must hold the document with nothing added, such as
    // a byte order mark or a line end.
    EXPECT_EQ(read_file(saved), (Bytes{'s', 'h', 'o', 'w', 'n', ' ', 'h', 'e', 'r', 'e'}));
    // Not a text type: no view, only Save.
    auto d = new_signer();
    ASSERT_EQ(put(d, "ViewDocument", "true"), ax::S_OK);
    ASSERT_EQ(put(d, "MimeType", "application/pdf"), ax::S_OK);
    ASSERT_EQ(put(d, "DataToBeSigned", "%PDF"), ax::S_OK);
    EXPECT_EQ(sign_with(d, {expect_visible(kIdcViewDocument, false), expect_visible(kIdcSaveDocument, true), cancel(),
                            expect_end(ui::kIdCancel)}),
              1223);
}

} // namespace
