// The broker road of a sandboxed host on the software provider: kvbroker
// beside the module serves the one object the control signs through, over
// sCom; the origin rules and the consent in the broker.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/strings.h"
#include "core/runtime/startup/startup.h"
#include "webcontrol/broker.h"
#include "webcontrol/tests/signer_flow_fixture.h"

using namespace vesk;

namespace {

using namespace vesk::webcontrol;
using namespace vesk::webcontrol::testing;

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

// Up to the largest document (16 MiB): the data travel beside the properties.
TEST_F(SignerFlowBroker, LocalCallerSignsThroughTheBroker) {
    for (const std::size_t size : {std::size_t(20), std::size_t(16) << 20}) {
        SCOPED_TRACE(size);
        auto c = new_signer();
        c->set_chooser([](CSignerCtl&, CCertStore&) {
            ADD_FAILURE() << "the control's own process chose";
            return false;
        });
        ASSERT_EQ(put(c, "ShowDialog", "false"), ax::S_OK);
        ASSERT_EQ(put(c, "Format", "PKCS7SIGNED_Detached"), ax::S_OK);
        ASSERT_EQ(put(c, "DataToBeSigned", std::string(size, 'b')), ax::S_OK);
        ASSERT_EQ(sign(c), 0) << c->error_text();
        EXPECT_EQ(get(c, "Format"), "PKCS7SIGNED_Detached") << "the broker's properties came back";
        // A text longer than the property stream holds stays with the control.
        EXPECT_EQ(get(c, "DataToBeSigned").size(), size);
        write("m.der", signature_of(c));
        write("content.bin", c->data());
        openssl("cms -verify -binary -inform DER -in " + q("m.der") + " -content " + q("content.bin") + " -CAfile " +
                q("both.pem") + " -out " + q("out.bin"));
        EXPECT_FALSE(event_folders_left());
    }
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

