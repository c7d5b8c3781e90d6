// The signing host's message reader and the parts of its replies.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webcontrol/host/native_message.h"

namespace {

using namespace vesk::webcontrol::host;

// The refused rows break these rules: no lone or reversed surrogates, no list as a property value,
// no raw control byte in a string, no trailing comma, no empty or non-text origin, nothing after
// the object, no cut UTF-8 sequence, no leading zero. An unknown member such as extra is skipped,
// and properties may be absent.
TEST(SignerHostMessages, RequestsAreReadStrictly) {
    const struct {
        const char* json;
        bool ok;
        std::vector<std::pair<std::string, std::string>> properties;
    } cases[] = {
        {R"({"origin":"https://a.example","properties":{"DataToBeSigned":"x\n\u00e4\ud83d\ude00","Format":1,"ViewData":false}})",
         true, {{"DataToBeSigned", "x\n\xC3\xA4\xF0\x9F\x98\x80"}, {"Format", "1"}, {"ViewData", "false"}}},
        {R"( {"extra":[1,{"a":null}],"origin":"https://a.example"} )", true, {}},
        {R"({"origin":"https://a.example","properties":{"x":"\ud83d"}})", false, {}},
        {R"({"origin":"https://a.example","properties":{"x":"\ude00\ud83d"}})", false, {}},
        {R"({"origin":"https://a.example","properties":{"x":["list"]}})", false, {}},
        {R"({"origin":"https://a.example","properties":{"x":"a)" "\x01" R"("}})", false, {}},
        {R"({"origin":"https://a.example",})", false, {}},
        {R"({"origin":""})", false, {}},
        {R"({"origin":1})", false, {}},
        {R"({"origin":"https://a.example"}{})", false, {}},
        {"{\"origin\":\"https://a.example\",\"properties\":{\"x\":\"\xC3\"}}", false, {}},
        {R"({"origin":"https://a.example","properties":{"x":01}})", false, {}},
        {"", false, {}},
    };
    for (const auto& k : cases) {
        Request r;
        std::string why;
        EXPECT_EQ(parse_request(k.json, r, why), k.ok) << k.json << ": " << why;
        if (k.ok) {
            EXPECT_EQ(r.origin, "https://a.example");
            EXPECT_EQ(r.properties, k.properties) << k.json;
        } else {
            // A refusal has to give a reason.
            EXPECT_FALSE(why.empty()) << k.json;
        }
    }
}

TEST(SignerHostMessages, LongSignaturesGoInPartsBelowTheLimit) {
    // Worst case for the escapes: control characters; and multi-byte text.
    for (const std::string& signature : {std::string(3 * kMaxMessage, '\x01'), std::string(kMaxMessage, 'A'),
                                         [] {
                                             std::string s;
                                             for (int i = 0; i < 400000; ++i) s += "\xC3\xA4";
                                             return s;
                                         }()}) {
        const auto parts = result_messages(0, signature);
        ASSERT_GT(parts.size(), 1u);
        std::size_t total = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_LT(parts[i].size(), kMaxMessage);
            // Only the final part may say more is false, since that is how the receiver knows the
            // signature is complete.
            const bool last = i + 1 == parts.size();
            EXPECT_NE(parts[i].find(last ? "\"more\":false" : "\"more\":true"), std::string::npos);
            total += parts[i].size();
        }
        // The sum also counts the JSON around each piece, so it has to exceed the raw signature.
        EXPECT_GT(total, signature.size());
    }
    // An empty signature still yields one message, so the result code arrives.
    EXPECT_EQ(result_messages(1223, ""), std::vector<std::string>{R"({"result":1223,"signature":"","more":false})"});
}

} // namespace
