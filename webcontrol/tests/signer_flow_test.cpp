// The signing flow on the software provider: a certificate in the user's
// "MY" store with its key in a container, Sign and DoSign as a local
// program and as a page calls them, the signature checked by openssl cms,
// and the post body.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/cert/x509obj/certificate.h"
#include "core/store/certdb/store.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/registry_config.h"
#include "testing/child_process.h"
#include "platform/capi/host/message.h"
#include "platform/capi/sysstore/system_store.h"
#include "testing/command.h"
#include "platform/ui/backend.h"
#include "platform/ui/script/scripted_host.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/startup/startup.h"
#include "webcontrol/broker.h"
#include "webcontrol/cert_and_data.h"
#include "webcontrol/consent.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/tests/signer_test_util.h"

using namespace vesk;

namespace {

using namespace vesk::webcontrol;
using namespace vesk::webcontrol::testing;
using namespace vesk::capi;
using vesk::testing::read_file;
using vesk::testing::run_command;
using vesk::testing::shell_quote;
using Bytes = std::vector<std::uint8_t>;

std::time_t in_2051() { return 2556150245; } // 2051-01-01 01:44:05 UTC
std::time_t in_2030() { return 1900000000; } // 2030-03-17

class SignerFlow : public vesk::testing::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        int status = 0;
        std::string out = run_command("VESK_ROOT=" + shell_quote(root_.path().string()) + " " + VESK_CAPI_TOOL +
                                          " register-defaults " + VESK_CAPI_SOFT + " 2>&1",
                                      &status);
        ASSERT_EQ(status, 0) << out;
        openssl("req -x509 -newkey rsa:2048 -nodes -subj /CN=flow-ca -days 30 -keyout " + q("ca.key") + " -out " +
                q("ca.pem") + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
        // root -> flow-sub -> flow-signer: the intermediate travels only with IncludeCaCert.
        openssl("req -newkey rsa:2048 -nodes -subj /CN=flow-sub -keyout " + q("sub.key") + " -out " + q("sub.csr"));
        write("ext.cnf", Bytes(std::begin(kCaExt), std::end(kCaExt) - 1));
        openssl("x509 -req -in " + q("sub.csr") + " -CA " + q("ca.pem") + " -CAkey " + q("ca.key") +
                " -set_serial 8 -days 30 -extfile " + q("ext.cnf") + " -extensions v3_ca -out " + q("sub.pem"));
        openssl("x509 -in " + q("sub.pem") + " -outform DER -out " + q("sub.der"));
        openssl("x509 -in " + q("ca.pem") + " -outform DER -out " + q("ca.der"));
        // Where the suite's chain builder finds issuers and anchors.
        add_to_core_store("CertificateCache", read_file(path("sub.der")));
        Bytes both = read_file(path("sub.pem")), root = read_file(path("ca.pem"));
        both.insert(both.end(), root.begin(), root.end());
        write("both.pem", both);
        add_to_core_store("TrustedCertificates", read_file(path("ca.der")));
        add_signer("flow-signer", "flow");
    }
    // A certificate of the intermediate in "MY" with its key in a container
    // of the software provider, as the user's store holds it.
    void add_signer(const std::string& cn, const std::string& container) {
        const std::string key = cn + ".key", der = cn + ".der", blob_file = cn + ".blob";
        openssl("req -newkey rsa:2048 -nodes -subj /CN=" + cn + " -keyout " + q(key) + " -out " + q(cn + ".csr"));
        openssl("x509 -req -in " + q(cn + ".csr") + " -CA " + q("sub.pem") + " -CAkey " + q("sub.key") +
                " -set_serial " + std::to_string(++serial_) + " -days 30 -outform DER -out " + q(der));
        openssl("rsa -in " + q(key) + " -outform MSBLOB -out " + q(blob_file));
        Bytes blob = read_file(path(blob_file));
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextA(&prov, container.c_str(), kEnhancedAesProvider, PROV_RSA_AES, CRYPT_NEWKEYSET));
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &k));
        CryptDestroyKey(k);
        CryptReleaseContext(prov, 0);
        vesk::sysstore::SystemStore my;
        ASSERT_EQ(my.open("MY"), 0u);
        vesk::sysstore::Properties props;
        props.key_provider = vesk::sysstore::KeyProviderInfo{*vyx::Utf8ToWide(container),
                                                             u"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                                             PROV_RSA_AES, 0, AT_KEYEXCHANGE};
        ASSERT_EQ(my.add(read_file(path(der)), props), 0u);
    }
    static constexpr char kCaExt[] = "[v3_ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n";
    static void add_to_core_store(const char* name, const Bytes& der) {
        vyx::CfgKey key = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", name, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgCloseKey(key, 0);
        Buffer b;
        ASSERT_EQ(b.assign(der.data(), der.size()), 0u);
        Ref<ICertCertificate> cert;
        ASSERT_EQ(VeskLoadCertificate(&b, cert.put()), 0u);
        Ref<ICertCertificateStore> store;
        ASSERT_EQ(VeskOpenCertificateStore(name, store.put()), 0u);
        ASSERT_EQ(store->add(cert.get(), InfoAttrList{}), 0u);
    }
    std::string path(const std::string& leaf) const { return (dir_.path() / leaf).string(); }
    std::string q(const std::string& leaf) const { return shell_quote(path(leaf)); }
    std::string openssl(const std::string& args, int* status = nullptr) {
        int s = 0;
        std::string out = run_command("openssl " + args + " 2>&1", &s);
        if (status)
            *status = s;
        else
            EXPECT_EQ(s, 0) << "openssl " << args << ":\n" << out;
        return out;
    }
    void write(const std::string& leaf, const Bytes& b) {
        std::ofstream(path(leaf), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    // The signature's DER (Base64 true, UrlEncode false).
    Bytes signature_of(const Ref<CSignerCtl>& c) {
        ax::Bstr text;
        EXPECT_EQ(c->GetSignature(&text), ax::S_OK);
        Bytes der;
        EXPECT_TRUE(Pennarist::FromBase64Bstr(text, der));
        return der;
    }

    vesk::testing::TempDir dir_;
    int serial_ = 100;
};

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
        c->set_clock(k.clock);
        ASSERT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
        ASSERT_EQ(put(c, "Format", k.format), ax::S_OK);
        ASSERT_EQ(put(c, "IncludeCaCert", k.include_ca), ax::S_OK);
        ASSERT_EQ(put(c, "DataToBeSigned", "Zahlung \xC3\xA4 100"), ax::S_OK);
        ASSERT_EQ(sign(c), 0) << c->error_text();
        write("m.der", signature_of(c));
        write("content.bin", c->data());
        // Without IncludeCaCert the verifier is given the intermediate too;
        // with it, only the root.
        const bool chain = std::string(k.include_ca) == "true";
        std::string cmd = "cms -verify -binary -inform DER -in " + q("m.der") + " -CAfile " +
                          q(chain ? "ca.pem" : "both.pem") + " -out " + q("out.bin");
        if (std::string(k.format) == "1") cmd += " -content " + q("content.bin");
        openssl(cmd);
        EXPECT_EQ(read_file(path("out.bin")), c->data());
        const std::string printed = openssl("cms -cmsout -print -inform DER -in " + q("m.der"));
        EXPECT_NE(printed.find(k.printed_time), std::string::npos) << printed;
        EXPECT_NE(printed.find("algorithm: sha256"), std::string::npos);
        EXPECT_EQ(printed.find("algorithm: sha1 "), std::string::npos);
        EXPECT_EQ(printed.find("subject: CN=flow-sub") != std::string::npos, std::string(k.include_ca) == "true");
        EXPECT_EQ(printed.find("subject: CN=flow-ca"), std::string::npos) << "the self-issued root stays out";
    }
}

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
    set_allowed_origins({"https://sign.example"});
    auto c = new_signer();
    auto site = place_on_page(c, "https://sign.example/page.html");
    ASSERT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
    ASSERT_EQ(put(c, "DataToBeSigned", "x"), ax::S_OK);
    c->signature() = {1, 2, 3}; // an earlier signature
    EXPECT_EQ(sign(c), 1223);
    ax::Bstr text;
    EXPECT_EQ(c->GetSignature(&text), ax::S_OK);
    EXPECT_FALSE(text) << "no stale signature after a failure";
    // With consent the page signs, and the post goes to the page browser.
    bool asked = false;
    c->set_chooser([&](CSignerCtl& control, CCertStore& store) {
        asked = true;
        store.m_selectedCert = &store.m_certificates.front();
        return control.SignMessage(store, nullptr) == 0;
    });
    EXPECT_EQ(sign(c), 0);
    EXPECT_TRUE(asked);
    EXPECT_FALSE(signature_of(c).empty());
}

TEST_F(SignerFlow, FailedDoSignReturnsNoSignature) {
    auto c = new_signer();
    ASSERT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
    ASSERT_EQ(put(c, "Issuers", "cn=nobody"), ax::S_OK); // no certificate passes
    c->signature() = {1, 2, 3};
    ax::Bstr signature = u"old";
    std::int32_t code = 0;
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
    Ref<CSignerCtl> page_signer(ScriptedBackend& ui) {
        set_allowed_origins({"https://sign.example"});
        auto c = new_signer();
        site_ = place_on_page(c, "https://sign.example/page.html");
        c->set_chooser(backend_chooser(ui, "https://sign.example"));
        EXPECT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
        EXPECT_EQ(put(c, "DataToBeSigned", "first line\nsecond line\n"), ax::S_OK);
        return c;
    }
    static std::vector<ScriptedBackend::Kind> kinds(const ScriptedBackend& ui) {
        std::vector<ScriptedBackend::Kind> out;
        for (const auto& p : ui.prompts()) {
            EXPECT_FALSE(p.unexpected) << p.title << ": " << p.text;
            out.push_back(p.kind);
        }
        return out;
    }
    Ref<ax::RecordingSite> site_;
};

using K = ScriptedBackend::Kind;

TEST_F(SignerHostConsent, ConsentNamesOriginCertificateAndDocument) {
    ScriptedBackend ui;
    ui.push(K::confirm);
    ui.push_pin("1234");
    auto c = page_signer(ui);
    ASSERT_EQ(sign(c), 0);
    EXPECT_EQ(kinds(ui), (std::vector<K>{K::confirm, K::pin}));
    write("doc.txt", c->data());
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
    openssl("cms -verify -binary -inform DER -in " + q("m.der") + " -CAfile " + q("both.pem") + " -out " + q("out.bin"));
}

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

TEST_F(SignerHostConsent, ChoiceAmongCertificatesAndRetryWithoutAny) {
    add_signer("flow-second", "flow2");
    ScriptedBackend ui;
    ui.push_choice(1);
    ui.push(K::confirm);
    ui.push_pin("1234");
    auto c = page_signer(ui);
    ASSERT_EQ(sign(c), 0);
    EXPECT_EQ(kinds(ui), (std::vector<K>{K::choose, K::confirm, K::pin}));
    ASSERT_EQ(ui.prompts()[0].entries.size(), 2u);
    const std::string chosen = ui.prompts()[0].entries[1].lines[0];
    EXPECT_NE(ui.prompts()[1].text.find("Certificate: " + chosen), std::string::npos);
    write("m.der", signature_of(c));
    EXPECT_NE(openssl("cms -cmsout -print -inform DER -in " + q("m.der")).find("CN=" + chosen), std::string::npos);

    // No certificate passes the filter: Retry asks again, Cancel gives 1223.
    ScriptedBackend none;
    none.push(K::confirm);
    none.push(K::confirm, ScriptedBackend::Reply::cancel);
    auto d = page_signer(none);
    ASSERT_EQ(put(d, "Subjects", "cn=nobody"), ax::S_OK);
    EXPECT_EQ(sign(d), 1223);
    ASSERT_EQ(kinds(none), (std::vector<K>{K::confirm, K::confirm}));
    EXPECT_EQ(none.prompts()[0].text, strings::kNoCertificates);
}

} // namespace

namespace {

// kvsigner-host over native messaging, its consent through the pinentry
// backend (a scripted pinentry program).
class SignerHost : public SignerFlow {
protected:
    void SetUp() override {
        // The host starts the library as an installed program does.
        int status = 0;
        const std::string out = run_command(shell_quote(vesk::testing::helper_path("vesk-testroot")) + " " +
                                                shell_quote(root_.path().string()) + " 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
        SignerFlow::SetUp();
        set_allowed_origins({"https://sign.example"});
        set_value("LogonHelper", "Backend", "pinentry");
        set_value("LogonHelper", "Pinentry", vesk::testing::helper_path("fake_pinentry_helper"));
    }
    static void set_value(const char* path, const char* name, const std::string& value) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", path, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
                  vyx::CfgOk);
    }
    static std::string frame(const std::string& json) {
        const std::uint32_t n = std::uint32_t(json.size());
        return std::string(reinterpret_cast<const char*>(&n), 4) + json;
    }
    // Runs the host on the input; its messages, and its exit status.
    std::vector<std::string> run_host(const std::string& input, const std::string& pinentry_script, int* status) {
        std::ofstream(path("in.bin"), std::ios::binary) << input;
        std::ofstream(path("pinentry.script")) << pinentry_script;
        std::filesystem::remove(path("pinentry.script.pos"));
        std::filesystem::remove(path("pinentry.log"));
        std::ofstream(path("pinentry.log")).flush();
        const std::string cmd = "FAKE_PINENTRY_SCRIPT=" + q("pinentry.script") + " FAKE_PINENTRY_LOG=" +
                                q("pinentry.log") + " " + KVSIGNER_HOST + " chrome-extension://x/ < " + q("in.bin") +
                                " > " + q("out.bin");
        run_command(cmd, status);
        const Bytes out = read_file(path("out.bin"));
        std::vector<std::string> messages;
        for (std::size_t at = 0; at + 4 <= out.size();) {
            std::uint32_t n = 0;
            std::memcpy(&n, out.data() + at, 4);
            at += 4;
            if (at + n > out.size()) {
                ADD_FAILURE() << "a cut message";
                break;
            }
            messages.emplace_back(out.begin() + long(at), out.begin() + long(at + n));
            at += n;
        }
        return messages;
    }
    std::string pinentry_log() {
        std::ifstream in(path("pinentry.log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(SignerHost, SignsAfterConsentAndHandsThePostToThePage) {
    const std::string request = R"({"origin":"https://sign.example","properties":{"DataToBeSigned":"pay 100\n",)"
                                R"("PostURL":"/post","DataReturnName":"doc","ShowDialog":false}})";
    int status = 0;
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
    EXPECT_NE(messages[0].find("&doc=pay+100%0A"), std::string::npos);
    EXPECT_EQ(messages[1].rfind(R"({"result":0,"signature":")", 0), 0u) << messages[1];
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
    std::string oversize(4, '\0');
    const std::uint32_t big = 1024 * 1024 + 1;
    std::memcpy(oversize.data(), &big, 4);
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
        auto messages = run_host(k.input, "OK\nD 1234\\nOK\n", &status);
        EXPECT_EQ(status == 0 ? 0 : 1, k.status);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind(k.reply, 0), 0u) << messages[0];
        EXPECT_EQ(pinentry_log(), "") << "no prompt for a refused message";
    }
}

TEST_F(SignerHost, InstallWritesTheManifests) {
    int status = 0;
    const std::string out =
        run_command("HOME=" + q("home") + " " + KVSIGNER_HOST + " --install --root " + q("machine") + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(::geteuid(), 0u) << "the machine-wide manifest is root's";
    for (const char* leaf : {"home/.config/chromium/NativeMessagingHosts/com.brovanta.kvsigner.json",
                             "home/.mozilla/native-messaging-hosts/com.brovanta.kvsigner.json",
                             "machine/etc/chromium/native-messaging-hosts/com.brovanta.kvsigner.json"}) {
        const Bytes b = read_file(path(leaf));
        const std::string text(b.begin(), b.end());
        EXPECT_NE(text.find("\"type\": \"stdio\""), std::string::npos) << leaf;
        EXPECT_NE(text.find(std::filesystem::canonical(KVSIGNER_HOST).string()), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(leaf).find("mozilla") != std::string::npos ? "allowed_extensions" : "allowed_origins"),
                  std::string::npos);
    }
    const std::string ldd = run_command(std::string("ldd ") + KVSIGNER_HOST + " " + VESK_KVSIGNER, &status);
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
        const std::string port = vesk::testing::wait_for_line(path("www/port"), std::chrono::seconds(30));
        ASSERT_FALSE(port.empty());
        set_allowed_origins({"https://" + allowed_host + ":" + port});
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
    EXPECT_NE(pinentry_log().find("https://127.0.0.1:"), std::string::npos) << "the consent names the origin";
}

TEST_F(SignerBrowser, PageOfAnotherOriginGetsAnErrorAndNoPrompt) {
    std::string post, result;
    browse("localhost", "127.0.0.1", &post, &result);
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
        CCertStore store(u"", u"", false);
        store.ListCertificates();
        CCertAndData dialog(*c, store);
        ui::ScriptedUiHost host({expect_visible(kIdcCertificates, k.certificates), expect_visible(kIdcDocumentText, k.text),
                                 expect_visible(kIdcDocumentGroup, k.document), cancel(), expect_end(ui::kIdCancel)});
        EXPECT_EQ(host.run_modal(dialog), ui::kIdCancel);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(dialog.width(), k.width);
        EXPECT_EQ(dialog.height(), k.height);
    }
}

TEST_F(SignerDialog, PinEnablesSignAndTheSignatureVerifies) {
    auto c = new_signer();
    ASSERT_EQ(put(c, "DataToBeSigned", "local text"), ax::S_OK);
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
    EXPECT_EQ(sign_with(c, {expect_visible(kIdcViewDocument, true), click(kIdcViewDocument),
                            expect_text(kIdcDocumentText, "shown here"), click(kIdcSaveDocument),
                            expect_file_dialog({saved}), cancel(), expect_end(ui::kIdCancel)}),
              1223);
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

namespace {

// The broker road of a sandboxed host: kvbroker beside the module signs,
// its consent through the pinentry backend (a scripted pinentry program).
class SignerFlowBroker : public SignerHost {
protected:
    void SetUp() override {
        SignerHost::SetUp();
        Pennarist::SetModulePath(std::filesystem::canonical(VESK_KVSIGNER).string());
        Pennarist::SetProtectedMode(true);
        broker_ = (std::filesystem::canonical(VESK_KVSIGNER).parent_path() / "kvbroker").string();
    }
    void TearDown() override {
        Pennarist::SetProtectedMode(false);
        Pennarist::SetModulePath("");
        ::unsetenv("FAKE_PINENTRY_SCRIPT");
        ::unsetenv("FAKE_PINENTRY_LOG");
        SignerHost::TearDown();
    }
    // The pinentry answers of the test, for the broker's prompts.
    void script_pinentry(const std::string& script) {
        std::ofstream(path("pinentry.script")) << script;
        std::ofstream(path("pinentry.log")).flush();
        ::setenv("FAKE_PINENTRY_SCRIPT", path("pinentry.script").c_str(), 1);
        ::setenv("FAKE_PINENTRY_LOG", path("pinentry.log").c_str(), 1);
    }
    // No call leaves its event folder behind.
    bool event_folders_left() const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_.path() / "run", ec))
            if (e.path().filename().string().rfind("kvsigner-", 0) == 0) return true;
        return false;
    }
    // The property stream of a local object with these properties.
    static Bytes stream_of(const std::vector<std::pair<std::string, std::string>>& properties) {
        auto c = new_signer();
        for (const auto& [name, value] : properties) EXPECT_EQ(put(c, name, value), ax::S_OK) << name;
        auto s = Ref<ax::MemoryStream>::adopt(new ax::MemoryStream());
        EXPECT_EQ(c->save(s.get(), false), ax::S_OK);
        return s->bytes();
    }
    std::string broker_;
};

TEST_F(SignerFlowBroker, LocalCallerSignsThroughTheBroker) {
    auto c = new_signer();
    c->set_chooser([](CSignerCtl&, CCertStore&) {
        ADD_FAILURE() << "the control's own process chose";
        return false;
    });
    ASSERT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
    ASSERT_EQ(put(c, "Format", "PKCS7SIGNED_Detached"), ax::S_OK);
    ASSERT_EQ(put(c, "DataToBeSigned", "signed in the broker"), ax::S_OK);
    ASSERT_EQ(sign(c), 0) << c->error_text();
    EXPECT_EQ(get(c, "Format"), "PKCS7SIGNED_Detached") << "the broker's properties came back";
    write("m.der", signature_of(c));
    write("content.bin", c->data());
    openssl("cms -verify -binary -inform DER -in " + q("m.der") + " -content " + q("content.bin") + " -CAfile " +
            q("both.pem") + " -out " + q("out.bin"));
    EXPECT_FALSE(event_folders_left());
}

TEST_F(SignerFlowBroker, PageSignsOnlyWithConsentAskedByTheBroker) {
    set_allowed_origins({"https://sign.example"});
    script_pinentry("OK\nD 1234\\nOK\n");
    auto c = new_signer();
    auto site = place_on_page(c, "https://sign.example/page.html");
    ASSERT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
    ASSERT_EQ(put(c, "DataToBeSigned", "pay 100\n"), ax::S_OK);
    ASSERT_EQ(put(c, "PostURL", "/post"), ax::S_OK);
    ASSERT_EQ(sign(c), 0) << pinentry_log();
    const std::string log = pinentry_log();
    EXPECT_NE(log.find("https://sign.example asks you to sign"), std::string::npos) << log;
    EXPECT_NE(log.find("GETPIN"), std::string::npos) << log;
    ASSERT_EQ(site->browser()->navigations.size(), 1u) << "the page's control posts";
    EXPECT_EQ(*site->browser()->navigations[0].url, u"https://sign.example/post");
    write("m.der", signature_of(c));
    openssl("cms -verify -binary -inform DER -in " + q("m.der") + " -CAfile " + q("both.pem") + " -out " + q("out.txt"));
    EXPECT_EQ(read_file(path("out.txt")), (Bytes{'p', 'a', 'y', ' ', '1', '0', '0', '\n'}));

    // Cancelled at the consent: nothing signed, no post, the old signature gone.
    script_pinentry("ERR 83886179 Operation cancelled\n");
    std::filesystem::remove(path("pinentry.script.pos"));
    EXPECT_EQ(sign(c), 1223);
    EXPECT_TRUE(c->signature().empty());
    EXPECT_EQ(site->browser()->navigations.size(), 1u);
    EXPECT_FALSE(event_folders_left());
}

TEST_F(SignerFlowBroker, MissingBrokerGivesTheStartError) {
    std::filesystem::create_directories(path("elsewhere"));
    // A relative path would run whatever the working folder holds.
    for (const std::string& module : {path("elsewhere/kvsigner.so"), std::string("kvsigner.so")}) {
        SCOPED_TRACE(module);
        Pennarist::SetModulePath(module);
        auto c = new_signer();
        ASSERT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
        ASSERT_EQ(put(c, "DataToBeSigned", "x"), ax::S_OK);
        c->signature() = {1, 2, 3};
        EXPECT_EQ(sign(c), 2);
        EXPECT_TRUE(c->signature().empty());
        EXPECT_FALSE(event_folders_left());
    }
}

// The broker applies the control's rules to the page it is told of: no
// foreign origin, no file: document for a page, never a signature without
// consent; and it ends when its object is released.
TEST_F(SignerFlowBroker, BrokerKeepsThePageRules) {
    set_allowed_origins({"https://sign.example"});
    script_pinentry("ERR 83886179 Operation cancelled\n");
    const std::string module = std::filesystem::canonical(VESK_KVSIGNER).string();
    ASSERT_EQ(VeskInitialize(0), 0u);
    const struct {
        const char* what;
        const char16_t* page;
        std::uint32_t paged;
        std::vector<std::pair<std::string, std::string>> properties;
        std::int32_t loaded;
    } cases[] = {
        {"a page of an origin not listed", u"https://evil.example/", 5, {}, ax::E_ACCESSDENIED},
        {"a page naming a file: document", u"https://sign.example/page.html", 0,
         {{"DataURL", "file:///etc/passwd"}}, ax::E_FAIL},
        {"a page naming a document of another origin", u"https://sign.example/page.html", 0,
         {{"DataURL", "https://evil.example/doc.txt"}}, ax::E_FAIL},
        {"a page of a listed origin", u"https://sign.example/page.html", 0, {{"ShowDialog", "false"}}, ax::S_OK},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        BrokerProcess broker;
        ASSERT_EQ(broker.start(broker_, module), 0);
        std::int32_t hr = 0;
        IBrokerSignInternal* object = broker.object(&hr);
        ASSERT_TRUE(object) << std::hex << hr;
        EXPECT_EQ(object->SetPage(k.page), k.paged);
        EXPECT_EQ(object->SetPage(u""), 87u) << "the page is told once";
        const Bytes stream = stream_of(k.properties);
        ASSERT_EQ(object->Load(stream.data(), std::uint32_t(stream.size()), &hr), 0u);
        EXPECT_EQ(hr, k.loaded);
        if (k.loaded == ax::S_OK) {
            // One certificate and ShowDialog false: still the consent first.
            char* signature = nullptr;
            std::int32_t result = 0;
            const std::string data = *vyx::WideToUtf8(*Pennarist::ToBase64Bstr(Bytes{'x'}));
            ASSERT_EQ(object->DoSign(data.c_str(), &signature, &result, &hr), 0u);
            EXPECT_EQ(hr, ax::S_OK);
            EXPECT_EQ(result, 1223);
            EXPECT_TRUE(!signature || !*signature) << "no signature text";
            VeskStringFree(signature);
            EXPECT_NE(pinentry_log().find("CONFIRM"), std::string::npos) << pinentry_log();
        }
        EXPECT_EQ(broker.finish(), 0) << "the broker ends when its object is released";
    }
    VeskShutdown();
    EXPECT_FALSE(event_folders_left());
}

} // namespace
