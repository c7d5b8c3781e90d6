// Signing on a soft EID through the suite's CSP: the soft EID's signature
// certificate (from the test CA) in "MY" with kvcsp as its key provider, the card server and
// session manager of a prepared root behind it; the PIN from the scripted
// PIN entry backend (the browser's road) or typed into dialog 103 (a local
// program's road), the signature checked by openssl cms.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/security/logonhelper/logon_helper.h"
#include "csp/tests/csp_rig.h"
#include "platform/capi/sysstore/system_store.h"
#include "platform/ui/backend.h"
#include "webcontrol/cert_and_data.h"
#include "webcontrol/consent.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/tests/signer_flow_fixture.h"

namespace {

using namespace vesk;
using namespace vesk::webcontrol;
using namespace vesk::webcontrol::testing;
using vesk::ui::ScriptedBackend;
namespace fs = std::filesystem;

constexpr const char* kEid = "carol";
constexpr const char* kPin = "12345";

class SignerSoftEid : public ::testing::Test, public SignerCa {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the session manager runs as root";
        rig_.emplace();
        ASSERT_EQ(rig_->why(), "");
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        // Every prompt of this process is the script's; the CSP must ask none.
        backend_ = std::make_shared<ScriptedBackend>();
        logon_helper_set_backend(backend_);
        set_counter(3);
        make_ca();
        // The soft EID's certificates from the test CA, its keys under the
        // PIN as the import writes them; the folder appears whole.
        const fs::path soft = paths::data_dir() / "Kelvaro", staging = soft / "carol.new";
        fs::create_directories(staging);
        for (const auto& [base, usage] : {std::pair{"auth", "digitalSignature"}, std::pair{"sign", "nonRepudiation"}}) {
            const std::string cn = std::string("carol ") + base;
            issue(cn, usage);
            fs::copy_file(path(cn + ".der"), staging / (std::string(base) + ".crt"));
            openssl("pkcs12 -export -nocerts -inkey " + q(cn + ".key") +
                    " -keypbe PBE-SHA1-3DES -macalg sha1 -passout pass:" + kPin + " -out " +
                    shell_quote((staging / (std::string(base) + ".key")).string()));
        }
        fs::create_directories(soft / "SoftCert");
        fs::rename(staging, soft / "SoftCert" / kEid);
        ASSERT_EQ(vesk::csp::testing::wait_for_soft_card(kEid), "");
        // The signature certificate in "MY", its key in the CSP's container
        // named by the fingerprint, as the agent's certificate mover puts it.
        std::string fingerprint;
        for (char ch : openssl("x509 -noout -fingerprint -sha1 -in " + q("carol sign.pem")).substr(17))
            if (std::isxdigit(static_cast<unsigned char>(ch))) fingerprint += ch;
        ASSERT_EQ(fingerprint.size(), 40u);
        vesk::sysstore::SystemStore my;
        ASSERT_EQ(my.open("MY"), 0u);
        vesk::sysstore::Properties props;
        props.key_provider = vesk::sysstore::KeyProviderInfo{*vyx::Utf8ToWide(fingerprint), u"Kelvaro CSP",
                                                             capi::PROV_RSA_FULL, 0, capi::AT_SIGNATURE};
        ASSERT_EQ(my.add(read_file(path("carol sign.der")), props), 0u);
    }
    void TearDown() override { logon_helper_set_backend(nullptr); }

    static void set_counter(std::uint32_t tries) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", (std::string("Kelvacard\\") + kEid).c_str(),
                                  vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "PinCounter", vyx::CfgTypeDword, 0, 0, &tries, sizeof tries), vyx::CfgOk);
    }
    // The soft EID's PIN counter as the soft token keeps it.
    static std::uint32_t counter() {
        vyx::CfgKey k = nullptr;
        if (vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", (std::string("Kelvacard\\") + kEid).c_str(), vyx::CfgFlagUser) !=
            vyx::CfgOk)
            return 99;
        vyx::CfgKeyPtr key(k);
        std::uint32_t value = 99, size = sizeof value;
        (void)vyx::CfgGetValue(k, "PinCounter", vyx::CfgTypeDword, 0, &value, &size);
        return value;
    }
    // openssl cms -verify of the control's signature against the test CA:
    // the root alone when the message carries the intermediate, else both.
    // The printed message.
    std::string verify(const Ref<CSignerCtl>& c) {
        write("m.der", signature_of(c));
        write("content.bin", c->data());
        std::string cmd = "cms -verify -binary -inform DER -in " + q("m.der") + " -CAfile " +
                          q(c->properties().include_ca_cert ? "ca.pem" : "both.pem") + " -out " + q("out.bin");
        if (c->properties().format == 1) cmd += " -content " + q("content.bin");
        openssl(cmd);
        EXPECT_EQ(read_file(path("out.bin")), c->data());
        const std::string printed = openssl("cms -cmsout -print -inform DER -in " + q("m.der"));
        EXPECT_EQ(printed.find("subject: CN=flow-sub") != std::string::npos, c->properties().include_ca_cert) << printed;
        EXPECT_EQ(printed.find("subject: CN=flow-ca"), std::string::npos) << "the self-issued root stays out";
        return printed;
    }
    void expect_no_unexpected_prompt() const {
        for (const auto& p : backend_->prompts()) EXPECT_FALSE(p.unexpected) << p.title << ": " << p.text;
    }

    std::optional<vesk::csp::testing::CspRig> rig_;
    std::shared_ptr<ScriptedBackend> backend_;
};

using K = ScriptedBackend::Kind;

class SignerFlowSoftEid : public SignerSoftEid {};

// The browser's road: a page's Sign, consent and PIN from the scripted PIN
// entry backend, the PIN to kvcsp as PP_SIGNATURE_PIN.
TEST_F(SignerFlowSoftEid, SignatureVerifiesWithOpenssl) {
    const struct {
        const char* what;
        const char* format;
        const char* include_ca;
        std::time_t (*clock)();
        const char* printed_time;
    } cases[] = {
        {"attached", "PKCS7SIGNED_Attached", "false", in_2030, "UTCTIME:Mar 17 17:46:40 2030 GMT"},
        {"detached", "PKCS7SIGNED_Detached", "false", in_2030, "UTCTIME:Mar 17 17:46:40 2030 GMT"},
        {"attached with IncludeCaCert", "PKCS7SIGNED_Attached", "true", in_2051,
         "GENERALIZEDTIME:Jan  1 01:44:05 2051 GMT"},
        {"detached with IncludeCaCert", "PKCS7SIGNED_Detached", "true", in_2051,
         "GENERALIZEDTIME:Jan  1 01:44:05 2051 GMT"},
    };
    set_allowed_origins({"https://sign.example"});
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedBackend ui;
        ui.push(K::confirm);
        ui.push_pin(kPin);
        auto c = new_signer();
        auto site = place_on_page(c, "https://sign.example/page.html");
        c->set_chooser(backend_chooser(ui, "https://sign.example"));
        c->set_clock(k.clock);
        ASSERT_EQ(put(c, "Format", k.format), ax::S_OK);
        ASSERT_EQ(put(c, "IncludeCaCert", k.include_ca), ax::S_OK);
        ASSERT_EQ(put(c, "DataToBeSigned", "Zahlung 100 an Acme\n"), ax::S_OK);
        ASSERT_EQ(sign(c), 0) << c->error_text();
        ASSERT_EQ(ui.prompts().size(), 2u);
        EXPECT_NE(ui.prompts()[0].text.find("Certificate: carol sign\n"), std::string::npos) << ui.prompts()[0].text;
        const std::string printed = verify(c);
        EXPECT_NE(printed.find(k.printed_time), std::string::npos) << printed;
        EXPECT_NE(printed.find("algorithm: sha256"), std::string::npos);
        EXPECT_EQ(printed.find("eContent: <ABSENT>") != std::string::npos, std::string(k.format).ends_with("Detached"))
            << printed;
    }
    EXPECT_EQ(counter(), 3u);
    expect_no_unexpected_prompt();
}

using namespace vesk::ui::step;

class SignerDialogSoftEid : public SignerSoftEid {};

// A wrong PIN: the soft EID counts it, the dialog says so and stays open
// with an empty PIN field; the second try signs and the counter is full again.
TEST_F(SignerDialogSoftEid, RetryAfterAWrongPin) {
    auto c = new_signer();
    ASSERT_EQ(put(c, "DataToBeSigned", "local text"), ax::S_OK);
    const std::vector<ui::Step> wrong = {type(kIdcPin, "99999"), ok(), expect_message_box(strings::kWrongPin, ui::kIdOk),
                                         expect_length(kIdcPin, 0), expect_enabled(ui::kIdOk, false)};
    std::vector<ui::Step> given_up = wrong;
    given_up.insert(given_up.end(), {cancel(), expect_end(ui::kIdCancel)});
    EXPECT_EQ(sign_with(c, given_up), 1223);
    EXPECT_EQ(counter(), 2u) << "the wrong PIN was counted";
    EXPECT_TRUE(c->signature().empty());

    std::vector<ui::Step> retried = wrong;
    retried.insert(retried.end(), {type(kIdcPin, kPin), ok(), expect_end(ui::kIdOk)});
    ASSERT_EQ(sign_with(c, retried), 0);
    EXPECT_EQ(counter(), 3u) << "the right PIN fills the counter again";
    verify(c);
    expect_no_unexpected_prompt();
}

} // namespace
