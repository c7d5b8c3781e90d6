// Documents fetched over https from a loopback server with a test CA: the
// status, transfers that break off, the size bound, TLS verification, and
// what a page may fetch.
#include <gtest/gtest.h>

#include "testing/http_server.h"
#include "testing/https_post_server.h"
#include "testing/temp_root.h"
#include "testing/tls_files.h"
#include "webcontrol/tests/signer_test_util.h"

using namespace vesk;
using namespace vesk::webcontrol;
using namespace vesk::webcontrol::testing;

namespace {

class SignerDataFetch : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        std::string problem;
        ASSERT_TRUE(vesk::testing::make_server_certificates(root_.path(), &problem)) << problem;
        const std::string dir = root_.path().string();
        server_ = std::make_unique<vesk::testing::HttpsPostServer>(root_.path(), dir + "/server.pem",
                                                                   dir + "/server.key");
        ASSERT_GT(server_->port(), 0);
        origin_ = "https://127.0.0.1:" + std::to_string(server_->port());
        set_ca_file(dir + "/ca.pem");
        set_allowed_origins({origin_});
    }

    // A control on a page of the server; DataURL set as the page would.
    Ref<CSignerCtl> page_control(Ref<ax::RecordingSite>* site) {
        auto c = new_signer();
        *site = place_on_page(c, origin_ + "/app/page.html");
        return c;
    }

    std::unique_ptr<vesk::testing::HttpsPostServer> server_;
    std::string origin_;
};

TEST_F(SignerDataFetch, FetchesTheDocumentOrGivesTheStatus) {
    struct Case {
        const char* url;
        std::uint32_t rc;
        std::size_t size; // of the data bytes afterwards
    };
    const Case cases[] = {
        {"/big/100000", 0, 100000},
        {"/status/404", 404, 2},      // data as it was
        {"/status/500", 500, 2},
        {"/cut/200000", 12030, 2},    // broke off after the status 200: nothing is signed
        {"/big/17825792", 223, 2},    // 17 MiB
        {"/big/16777216", 0, 16777216},
    };
    for (const Case& k : cases) {
        Ref<ax::RecordingSite> site;
        auto c = page_control(&site);
        ASSERT_EQ(put(c, "DataURL", k.url), ax::S_OK) << k.url;
        c->data() = {'o', 'k'};
        EXPECT_EQ(c->GetData(), k.rc) << k.url;
        EXPECT_EQ(c->data().size(), k.size) << k.url;
    }
}

TEST_F(SignerDataFetch, ServerOutsideTheTrustAnchorsIsRefused) {
    set_ca_file((root_.path() / "other-ca.pem").string());
    Ref<ax::RecordingSite> site;
    auto c = page_control(&site);
    ASSERT_EQ(put(c, "DataURL", "/big/10"), ax::S_OK);
    EXPECT_EQ(c->GetData(), 12029u);
    EXPECT_TRUE(c->data().empty());
}

TEST_F(SignerDataFetch, PageCannotFetchFilesOrOtherOrigins) {
    const std::string dir = root_.path().string();
    vesk::testing::HttpsPostServer other(root_.path(), dir + "/server.pem", dir + "/server.key", false, "other");
    ASSERT_GT(other.port(), 0);
    const std::string foreign = "https://127.0.0.1:" + std::to_string(other.port()) + "/big/10";
    for (const std::string& url : {std::string("file://") + dir + "/ca.pem", foreign,
                                   "http://127.0.0.1:" + std::to_string(server_->port()) + "/big/10"}) {
        Ref<ax::RecordingSite> site;
        auto c = page_control(&site);
        ax::ExcepInfo info;
        EXPECT_EQ(put(c, "DataURL", url, &info), ax::DISP_E_EXCEPTION) << url;
        EXPECT_NE(u8(info.description).find("AllowedSignerOrigins"), std::string::npos);
        // Set while no page was there, it is refused at the fetch.
        auto local = new_signer();
        ASSERT_EQ(put(local, "DataURL", url), ax::S_OK);
        auto late = place_on_page(local, origin_ + "/app/page.html");
        EXPECT_EQ(local->GetData(), 5u) << url;
        EXPECT_TRUE(local->data().empty());
    }
    // The same URLs are fine for a local program.
    auto local = new_signer();
    ASSERT_EQ(put(local, "DataURL", foreign), ax::S_OK);
    EXPECT_EQ(local->GetData(), 0u);
    EXPECT_EQ(local->data().size(), 10u);
}

TEST_F(SignerDataFetch, LoopbackPageListedWithHttpMayFetchOverHttp) {
    vesk::testing::HttpServer plain;
    ASSERT_GT(plain.port(), 0);
    plain.route("/doc.txt", {200, "", "plain document", 0, false});
    const std::string page = "http://127.0.0.1:" + std::to_string(plain.port());
    set_allowed_origins({page});
    auto c = new_signer();
    auto site = place_on_page(c, page + "/page.html");
    ASSERT_EQ(put(c, "DataURL", "doc.txt"), ax::S_OK);
    ASSERT_EQ(c->GetData(), 0u);
    EXPECT_EQ(std::string(c->data().begin(), c->data().end()), "plain document");
}

} // namespace
