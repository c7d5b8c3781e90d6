// The form body of the post and its navigation, without a signing key: the
// signature bytes are set as a finished signature would leave them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_root.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/tests/signer_test_util.h"

using namespace vesk;

namespace {

using namespace vesk::webcontrol;
using namespace vesk::webcontrol::testing;

// Checks what the control would send and where, with the signature bytes written straight into the
// object so that no signing runs. The first test compares the form body under different property
// settings; the second follows a post through to the navigation a recorded page browser receives;
// the last covers an object with no site. Each case builds a new signer, so no property carries
// over from one to the next.
class SignerPost : public vesk::testing::RootedTest {};

// Bytes whose base64 text holds "+", "/" and "=": fb ef be -> "++++", ff ff -> "//8=".
const std::vector<std::uint8_t> kSignature = {0xFB, 0xEF, 0xBE, 0xFF, 0xFF};

TEST_F(SignerPost, BodiesFollowTheFieldOrderWithNamesAndValuesEncoded) {
    const struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> puts;
        // A std::string, unlike the other members, because the version row appends the module's
        // version at run time.
        std::string body;
    } cases[] = {
        {"defaults", {}, "SignedData=%2B%2B%2B%2B%2F%2F8%3D"},
        {"DER bytes", {{"Base64", "false"}}, "SignedData=%FB%EF%BE%FF%FF"},
        {"with the data", {{"DataReturnName", "doc"}}, "SignedData=%2B%2B%2B%2B%2F%2F8%3D&doc=a+b%26c%3D%C3%A4"},
        {"empty data name", {{"DataReturnName", ""}}, "SignedData=%2B%2B%2B%2B%2F%2F8%3D"},
        {"version", {{"VersionReturnName", "ver"}}, "SignedData=%2B%2B%2B%2B%2F%2F8%3D&ver=" + Pennarist::ModuleVersion()},
        {"extra field", {{"PostParams", "ref=a b&c"}}, "SignedData=%2B%2B%2B%2B%2F%2F8%3D&ref=a+b%26c"},
        {"extra without =", {{"PostParams", "ref"}}, "SignedData=%2B%2B%2B%2B%2F%2F8%3D"},
        {"empty signature name", {{"SignReturnName", ""}}, "=%2B%2B%2B%2B%2F%2F8%3D"},
        {"names encoded",
         {{"SignReturnName", "sig&x=1"}, {"DataReturnName", "d d"}, {"PostParams", "a%b=c"}},
         "sig%26x%3D1=%2B%2B%2B%2B%2F%2F8%3D&d+d=a+b%26c%3D%C3%A4&a%25b=c"},
        {"UrlEncode does not change the post", {{"UrlEncode", "true"}}, "SignedData=%2B%2B%2B%2B%2F%2F8%3D"},
    };
    for (const auto& k : cases) {
        auto c = new_signer();
        for (const auto& [name, value] : k.puts) ASSERT_EQ(put(c, name, value), ax::S_OK) << name;
        // As base64 this is "++++//8=", whose "+", "/" and "=" must be escaped: a bare "+" in a
        // form body reads as a space.
        c->signature() = kSignature;
        // The data is UTF-8, and its two bytes for "ä" are escaped one by one as %C3%A4, while the
        // space becomes "+".
        const std::string text = "a b&c=\xC3\xA4";
        c->data().assign(text.begin(), text.end());
        EXPECT_EQ(c->BuildPostData(), k.body) << k.what;
    }
}

TEST_F(SignerPost, NavigationGoesToThePageBrowserOrTheNamedFrame) {
    set_allowed_origins({"https://sign.example"});
    // An empty WindowName must reach the browser as a null target, which u8 shows as "<null>", and
    // not as an empty string.
    for (const char* window : {"", "result"}) {
        auto c = new_signer();
        auto site = place_on_page(c, "https://sign.example/dir/page.html");
        ASSERT_EQ(put(c, "PostURL", "post.cgi"), ax::S_OK);
        ASSERT_EQ(put(c, "WindowName", window), ax::S_OK);
        c->signature() = kSignature;
        EXPECT_EQ(c->PostSignature(), 0);
        ASSERT_EQ(site->browser()->navigations.size(), 1u);
        const auto& n = site->browser()->navigations[0];
        // The relative PostURL replaces what follows the last "/" of the page's path, so
        // "/dir/page.html" gives "/dir/post.cgi".
        EXPECT_EQ(u8(n.url), "https://sign.example/dir/post.cgi");
        EXPECT_EQ(u8(n.target), *window ? window : "<null>");
        EXPECT_EQ(std::string(n.post_data.begin(), n.post_data.end()), "SignedData=%2B%2B%2B%2B%2F%2F8%3D");
        EXPECT_EQ(u8(n.headers), "Content-Type: application/x-www-form-urlencoded\r\n");
        EXPECT_EQ(site->browser()->status_texts, std::vector<std::u16string>{u"Sends data"});
    }
}

TEST_F(SignerPost, WithoutABrowserTheResultIsMinusTwoAndTheSignatureStays) {
    auto c = new_signer();
    c->signature() = kSignature;
    // An absolute address needs no page to resolve against, which leaves the absent browser as the
    // condition under test.
    ASSERT_EQ(put(c, "PostURL", "https://sign.example/post"), ax::S_OK);
    EXPECT_EQ(c->PostSignature(), -2);
    EXPECT_EQ(c->signature(), kSignature);
}

} // namespace
